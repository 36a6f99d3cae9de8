#pragma once
// Turns the content of a Feishu message into the host's content parts, a
// plain text and a short description of media; also reads Feishu time values
// and finds a sender's display name among a message's mentions.
//
// Feishu sends a message's content as a JSON document inside a string whose
// shape depends on the message type ("text", "post", "image", ...). A part is
// a string-keyed map with "type" ("text", "image", "file", "audio", "video",
// "sticker") and the keys of that type: "text", "format" ("plain") and, for
// links, "href" on text parts; "file_id" and, on file parts, "file_name" on
// media parts. The media download later adds "file_path".
//
// Every function here is pure and safe to call from any thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace perception {

namespace bj = boost::json;

using Parts = std::vector<bj::object>;

// The parts of a message of this type. The content is parsed as a JSON
// object (empty or unparsable content counts as an empty object). Message
// types are compared exactly. The message id is accepted and not used.
Parts feishuMessagePartsToMaps(std::string_view messageType, std::string_view rawContent,
                               std::string_view messageId);

// A text for message types without a dedicated conversion: the document's
// "text", else the "title" of its "zh_cn" or "en_us" post body, else the
// trimmed content itself (so cards and shared chats reach the host as their
// JSON text).
std::string extractTextContent(std::string_view rawContent, std::string_view messageType);

// The non-empty "text" of every part whose "type" is "text", one per line.
std::string extractPlainText(const Parts& parts);

// "[图片]", "[文件: name]" and the like for the media parts, joined by a
// blank; text parts add nothing. The message type is not used.
std::string describePartsFromMaps(std::string_view messageType, const Parts& parts);

// A Feishu time value: a decimal integer is seconds since the Unix epoch up
// to and including 1,000,000,000,000 and milliseconds above that; otherwise
// an RFC 3339 date-time. Nothing when the text is blank, is neither, or names
// a moment the clock cannot represent (outside about 1678 to 2262); callers
// then use the current time.
std::optional<std::chrono::system_clock::time_point> parseFeishuTime(std::string_view text);

// The trimmed "name" of the first mention whose id equals userId. A
// mention's id is taken from its "id" object ("open_id", "user_id",
// "union_id") before its own "key" and "user_id". Empty when the list or the
// user id is empty or nothing matches.
std::string feishuMentionName(const bj::array* mentions, std::string_view userId);

// A mention of a message: its key as the text carries it ("@_user_1") and
// the trimmed name of the member it names (empty when it has none).
struct Mention {
  std::string key;
  std::string name;
};
// The mentions of a message's "mentions" list that have a key, in order.
std::vector<Mention> readMentions(const bj::array* mentions);
// The text with each mention key, standing as a whole word, replaced by "@"
// and the mention's name; keys of mentions without a name stay. In "@" and a
// key (a post's mention element) the name replaces both.
std::string replaceMentionKeys(std::string_view text, const std::vector<Mention>& mentions);
// The same for the "text" of every text part.
void replaceMentionKeys(Parts& parts, const std::vector<Mention>& mentions);
// The text after the mention keys it begins with and the blanks around
// them; the text itself when it begins with no mention key.
std::string_view skipLeadingMentions(std::string_view text, const std::vector<Mention>& mentions);

} // namespace perception
