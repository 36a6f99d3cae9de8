// Conversion of Feishu message content into parts, texts and times.

#include <gtest/gtest.h>

#include "perception/content.h"
#include "support/json.h"

namespace {

namespace bj = boost::json;
using namespace std::chrono;
using perception::Parts;

// Parts as compact JSON with sorted keys, so a table can state them exactly.
std::string encodeParts(const Parts& parts) {
  // Elements go in by position, so the encoded text pins the order of the parts as well as their
  // content: two correct parts in the wrong order fail the comparison.
  bj::array a;
  for (const auto& p : parts)
    a.emplace_back(p);
  return support::json::encode(a).value();
}

// Inverse of encodeParts: lets a table state input parts as JSON text. The text must be a JSON
// list holding nothing but objects, since as_array() and as_object() do not convert other kinds.
Parts partsFromJson(std::string_view text) {
  Parts out;
  // The document needs a name of its own. Looping directly over parse(text).value().as_array()
  // would leave the loop reading a list whose owning temporary is already destroyed.
  bj::value doc = support::json::parse(text).value();
  for (const auto& v : doc.as_array())
    out.push_back(v.as_object());
  return out;
}

// A full post body: zh_cn with every element kind (and entries that must be
// skipped) next to an en_us body that must never be read.
constexpr const char* kPost = R"({
  "en_us": {"title": "English", "content": [[{"tag": "text", "text": "never"}]]},
  "zh_cn": {"title": "标题", "content": [
    [{"tag": "text", "text": "第一行"}, {"tag": "text", "text": ""}, "not an element",
     {"tag": "a", "href": "https://example.com/x"}],
    "not a paragraph",
    [{"tag": "a", "text": "链接", "href": "https://example.com/y"},
     {"tag": "at", "user_name": "小明"}, {"tag": "at", "user_id": "ou_1", "user_name": "ignored"},
     {"tag": "img", "image_key": "img_1"}, {"tag": "img"}, {"tag": "emotion", "emoji_type": "SMILE"},
     {"tag": "Text", "text": "tags are exact"}]
  ]}})";

// Guards against wrong part shapes per message type, a second locale leaking
// into a post, case-insensitive type matching and the text fallback rules.
TEST(PerceptionContent, PartsPerMessageType) {
  // The list in want is compared as text, so its keys must be written in sorted order and without
  // blanks, or a correct result still fails.
  struct Case {
    const char* name;
    const char* type;
    std::string content;
    const char* want; // JSON list of parts, keys sorted
  };
  // In the kPost row the empty text, the two bare strings, the image without key, the emotion and
  // the "Text" tag leave no part. A link without text shows its href, and a user_id beats a
  // user_name, hence "@ou_1" and not "@ignored". Content of type text becomes plain text only if
  // it does not parse as JSON: "just words" is kept, while 42 parses and yields an empty list. The
  // type "Image" matches no known type, so its whole JSON becomes a text part.
  const Case cases[] = {
      {"text document", "text", R"({"text":"hello @_user_1"})",
       R"([{"format":"plain","text":"hello @_user_1","type":"text"}])"},
      {"text that is plain text, not JSON", "text", "just words",
       R"([{"format":"plain","text":"just words","type":"text"}])"},
      {"text document without text", "text", "{}", "[]"},
      {"text that is a JSON number is JSON, not text", "text", "42", "[]"},
      {"text with empty content", "text", "", "[]"},
      {"post uses zh_cn only, each element a part", "post", kPost,
       R"([{"format":"plain","text":"标题","type":"text"},)"
       R"({"format":"plain","text":"第一行","type":"text"},)"
       R"({"format":"plain","href":"https://example.com/x","text":"https://example.com/x","type":"text"},)"
       R"({"format":"plain","href":"https://example.com/y","text":"链接","type":"text"},)"
       R"({"format":"plain","text":"@小明","type":"text"},)"
       R"({"format":"plain","text":"@ou_1","type":"text"},)"
       R"({"file_id":"img_1","type":"image"}])"},
      {"post falls back to en_us when zh_cn is not an object", "post",
       R"({"zh_cn":"x","en_us":{"title":"","content":[[{"tag":"text","text":"hi"}]]}})",
       R"([{"format":"plain","text":"hi","type":"text"}])"},
      {"post without locale wrapper", "post", R"({"title":"t","content":[[{"tag":"text","text":"x"}]]})",
       "[]"},
      {"image", "image", R"({"image_key":"img_v2_1"})", R"([{"file_id":"img_v2_1","type":"image"}])"},
      {"image without key", "image", R"({})", "[]"},
      {"file with name", "file", R"({"file_key":"file_1","file_name":"a.pdf"})",
       R"([{"file_id":"file_1","file_name":"a.pdf","type":"file"}])"},
      {"file without name", "file", R"({"file_key":"file_1"})",
       R"([{"file_id":"file_1","file_name":"","type":"file"}])"},
      {"audio", "audio", R"({"file_key":"a_1","duration":3})", R"([{"file_id":"a_1","type":"audio"}])"},
      {"media becomes video", "media", R"({"file_key":"v_1","image_key":"thumb"})",
       R"([{"file_id":"v_1","type":"video"}])"},
      {"video", "video", R"({"file_key":"v_2"})", R"([{"file_id":"v_2","type":"video"}])"},
      {"sticker", "sticker", R"({"file_key":"s_1"})", R"([{"file_id":"s_1","type":"sticker"}])"},
      {"card keeps its trimmed JSON", "interactive", "  {\"elements\":[]}\n",
       R"([{"format":"plain","text":"{\"elements\":[]}","type":"text"}])"},
      {"other type with a text", "share_chat", R"({"text":"shared"})",
       R"([{"format":"plain","text":"shared","type":"text"}])"},
      {"types compare case-sensitively", "Image", R"({"image_key":"k"})",
       R"([{"format":"plain","text":"{\"image_key\":\"k\"}","type":"text"}])"},
      {"other type with empty content", "system", "", "[]"},
  };
  // Comparing the full encoding also catches surplus keys and tells an empty value from a missing
  // one: a file without name must carry "file_name":"". The id "om_1" appears in no expected list,
  // so it must not leak into the parts.
  for (const auto& c : cases)
    EXPECT_EQ(encodeParts(perception::feishuMessagePartsToMaps(c.type, c.content, "om_1")), c.want)
        << c.name;
}

// Guards the order of the fallbacks and the early stop on a post body
// without title when the message type is known.
TEST(PerceptionContent, ExtractTextContent) {
  struct Case {
    const char* name;
    const char* content;
    const char* type;
    const char* want;
  };
  // The expected order is text, the zh_cn title, the en_us title, then the trimmed input itself.
  // The same body {"zh_cn":{"title":""},"en_us":{"title":"e"}} gives "" for type post but "e" for
  // an empty type. A zh_cn that is not an object does not stop the search, even when the type is
  // known.
  const Case cases[] = {
      {"blank", "  \n", "text", ""},
      {"not JSON is trimmed", "  hi there ", "text", "hi there"},
      {"JSON that is not an object", " [1,2] ", "x", "[1,2]"},
      {"text wins", R"({"text":"t","zh_cn":{"title":"z"}})", "post", "t"},
      {"zh_cn title", R"({"zh_cn":{"title":"z"},"en_us":{"title":"e"}})", "post", "z"},
      {"zh_cn without title stops when the type is known",
       R"({"zh_cn":{"title":""},"en_us":{"title":"e"}})", "post", ""},
      {"zh_cn without title goes on when the type is empty",
       R"({"zh_cn":{"title":""},"en_us":{"title":"e"}})", "", "e"},
      {"zh_cn not an object is skipped", R"({"zh_cn":"x","en_us":{"title":"e"}})", "post", "e"},
      {"neither gives the JSON text", R"( {"chat_id":"oc_1"} )", "share_chat", R"({"chat_id":"oc_1"})"},
  };
  // Content comes first here and the type second, the reverse of feishuMessagePartsToMaps. Both
  // are strings, so swapped arguments would still compile.
  for (const auto& c : cases)
    EXPECT_EQ(perception::extractTextContent(c.content, c.type), c.want) << c.name;
}

// Guards against media or empty texts reaching the plain text, and against a
// wrong separator.
TEST(PerceptionContent, PlainTextAndDescription) {
  // Three of the five parts must drop out, each for its own reason: the image although it carries
  // a text, the empty text, and "Text" because the type is matched exactly.
  auto parts = partsFromJson(R"([
    {"type":"text","text":"one"}, {"type":"image","file_id":"img_1","text":"not text"},
    {"type":"text","text":""}, {"type":"Text","text":"wrong type"}, {"type":"text","text":"two"}])");
  // Had the empty text been kept as a line, the result would be "one\n\ntwo".
  EXPECT_EQ(perception::extractPlainText(parts), "one\ntwo");
  EXPECT_EQ(perception::extractPlainText({}), "");

  struct Case {
    const char* name;
    const char* parts;
    const char* want;
  };
  // Labels follow the order of the parts, and a skipped part leaves no extra blank: the text
  // between image and video still gives "[图片] [视频]". A file shows its name, then its id when the
  // name is empty. With neither, its label and separator both vanish, so the next label starts the
  // string.
  const Case cases[] = {
      {"every media kind, joined by blanks",
       R"([{"type":"audio"},{"type":"image"},{"type":"text","text":"x"},{"type":"video"},)"
       R"({"type":"sticker"},{"type":"file","file_id":"f_1","file_name":"a.pdf"}])",
       "[语音] [图片] [视频] [表情] [文件: a.pdf]"},
      {"file without name shows its key", R"([{"type":"file","file_id":"f_1","file_name":""}])",
       "[文件: f_1]"},
      {"file with neither adds nothing", R"([{"type":"file"},{"type":"image"}])", "[图片]"},
      {"text only", R"([{"type":"text","text":"x"}])", ""},
      {"none", "[]", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(perception::describePartsFromMaps("post", partsFromJson(c.parts)), c.want) << c.name;
}

// Guards the seconds/milliseconds boundary, RFC 3339 offsets and fractions,
// and that an unrepresentable moment is not turned into an overflowed one.
TEST(PerceptionContent, ParseFeishuTime) {
  using TP = system_clock::time_point;
  // Builds expected moments from nanoseconds and casts to the clock's own tick, which is coarser
  // on some platforms and would not convert implicitly. The rows go no finer than milliseconds.
  auto ns = [](std::int64_t n) { return TP(duration_cast<TP::duration>(nanoseconds(n))); };
  // An empty want means the text must be refused.
  struct Case {
    const char* name;
    const char* text;
    std::optional<TP> want;
  };
  // Values above 1e12 count as milliseconds. 1e12 itself is seconds, or 1e21 nanoseconds, far over
  // the signed 64-bit limit of about 9.22e18, so it is refused. The largest int64 parses as a
  // number but overflows once scaled from milliseconds, while twenty nines already fail as an
  // integer. Offsets are subtracted: 06:13:20.5+08:00 is 22:13:20.5 UTC on the day before, and
  // -01:00 adds an hour.
  const Case cases[] = {
      {"10 digits are seconds", "1700000000", ns(1700000000LL * 1000000000)},
      {"13 digits are milliseconds", "1700000000123", ns(1700000000123LL * 1000000)},
      {"1e12 itself is seconds, beyond the clock (as milliseconds it would be 2001)", "1000000000000",
       std::nullopt},
      {"just above 1e12 is milliseconds", "1000000000001", ns(1000000000001LL * 1000000)},
      {"blanks around are trimmed", " \t1700000000\n", ns(1700000000LL * 1000000000)},
      {"signed values", "-5", ns(-5LL * 1000000000)},
      {"plus sign", "+7", ns(7LL * 1000000000)},
      {"RFC 3339 UTC", "2023-11-14T22:13:20Z", ns(1700000000LL * 1000000000)},
      {"RFC 3339 with offset and fraction", "2023-11-15T06:13:20.5+08:00",
       ns(1700000000LL * 1000000000 + 500000000)},
      {"RFC 3339 with negative offset", "2023-11-14T21:13:20-01:00", ns(1700000000LL * 1000000000)},
      {"leap day", "2024-02-29T00:00:00Z", ns(1709164800LL * 1000000000)},
      {"no such day", "2023-02-29T00:00:00Z", std::nullopt},
      {"no zone", "2023-11-14T22:13:20", std::nullopt},
      {"a word", "yesterday", std::nullopt},
      {"digits then junk", "1700000000abc", std::nullopt},
      {"blank", "   ", std::nullopt},
      {"milliseconds beyond the clock", "9223372036854775807", std::nullopt},
      {"beyond int64", "99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = perception::parseFeishuTime(c.text);
    // This must be an ASSERT: the block below dereferences both optionals and relies on them being
    // filled together. A mismatch ends the test, so later rows do not run.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      // Tick counts are compared because a failure then prints readable numbers.
      EXPECT_EQ(got->time_since_epoch().count(), c.want->time_since_epoch().count()) << c.name;
    }
  }
  // The largest seconds value that still fits is accepted exactly.
  auto edge = perception::parseFeishuTime("9223372036");
  // Stops before the dereference below if the value was refused.
  ASSERT_TRUE(edge.has_value());
  // 9223372036 seconds is 9.223372036e18 nanoseconds, just under the int64 maximum of
  // 9223372036854775807. One second more would overflow.
  EXPECT_EQ(duration_cast<seconds>(edge->time_since_epoch()).count(), 9223372036);
}

// Guards the id precedence inside a mention and that blank names never match.
TEST(PerceptionContent, MentionName) {
  // Plain auto makes this an independent array, so its address stays valid for the lookups below.
  auto mentions = support::json::parse(R"([
    "not a mention",
    {"key":"@_user_1","name":"  ","id":{"open_id":"ou_blank"}},
    {"key":"@_user_2","name":" 李雷 ","id":{"open_id":"ou_a","user_id":"u_a"}},
    {"key":"ou_key","name":"按 key"},
    {"user_id":"u_plain","name":"按 user_id"},
    {"key":"@_user_3","name":"Han","id":{"open_id":"","union_id":"on_h"}},
    {"key":"@_user_4","name":"Fallback","id":{}}
  ])").value().as_array();
  struct Case {
    const char* name;
    const char* user;
    const char* want;
  };
  // A mention answers to a single id. With a filled id object that is open_id, or union_id if
  // open_id is empty; otherwise it is the key, then the top-level user_id. So 李雷 is found by
  // "ou_a" but not by "u_a" or "@_user_2", whereas "@_user_4" works because its id object is
  // empty.
  const Case cases[] = {
      {"open_id in the id object, name trimmed", "ou_a", "李雷"},
      {"the id object's open_id hides its user_id", "u_a", ""},
      {"blank name never matches", "ou_blank", ""},
      {"key when there is no id object", "ou_key", "按 key"},
      {"user_id when there is no key", "u_plain", "按 user_id"},
      {"union_id when open_id is empty", "on_h", "Han"},
      {"the key when the id object is empty", "@_user_4", "Fallback"},
      {"the key is hidden by the id object", "@_user_2", ""},
      {"no match", "ou_nobody", ""},
      {"empty user id", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(perception::feishuMentionName(&mentions, c.user), c.want) << c.name;
  // A null list is a valid argument and yields an empty name.
  EXPECT_EQ(perception::feishuMentionName(nullptr, "ou_a"), "");
}

// Guards mention keys read as names: whole keys only ("@_user_1" is not in
// "@_user_10"), a mention without a name keeps its key, a post's "@" and key
// become one "@name", only text parts change; and the leading mentions a
// group command follows are passed over, blanks included.
TEST(PerceptionContent, MentionKeysReadAsNames) {
  auto list = support::json::parse(R"([
    {"key":"@_user_1","name":" 李雷 ","id":{"open_id":"ou_a"}},
    {"key":"@_user_10","name":"Bob"},
    {"key":"@_user_2","name":""},
    {"name":"no key"},
    "not a mention"
  ])").value().as_array();
  const auto mentions = perception::readMentions(&list);
  // The string and the entry without a key are dropped. The entry with an empty name stays,
  // because its key must still be recognised when leading mentions are skipped.
  ASSERT_EQ(mentions.size(), 3u);
  struct Case {
    const char* name;
    std::string in, want;
  };
  // Replacing "@_user_1" as a bare prefix would turn "@_user_10" into "@李雷0". A following letter
  // or digit therefore blocks the match, while a comma or the end of the text allows it. In
  // "@@_user_1" the extra "@" is absorbed, giving "@李雷" and not "@@李雷".
  const Case cases[] = {
      {"one mention", "@_user_1 what is the status?", "@李雷 what is the status?"},
      {"longest key wins", "@_user_10 and @_user_1", "@Bob and @李雷"},
      {"key followed by a letter is another word", "@_user_1x", "@_user_1x"},
      {"key followed by punctuation", "hi @_user_1, ok", "hi @李雷, ok"},
      {"no name keeps the key", "@_user_2 hi", "@_user_2 hi"},
      {"post mention element", "@@_user_1", "@李雷"},
      {"no mentions in the text", "plain @ sign", "plain @ sign"},
      {"unknown key", "@_user_3", "@_user_3"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(perception::replaceMentionKeys(c.in, mentions), c.want) << c.name;

  // The file id equals a known key on purpose, so a replacement that ignored the part type would
  // show.
  Parts parts{bj::object{{"type", "text"}, {"text", "@_user_1 hi"}, {"format", "plain"}},
              bj::object{{"type", "file"}, {"file_id", "@_user_1"}}};
  // This overload edits the parts in place, unlike the string one above, whose result is returned.
  perception::replaceMentionKeys(parts, mentions);
  EXPECT_EQ(parts[0].at("text").as_string(), "@李雷 hi");
  EXPECT_EQ(parts[1].at("file_id").as_string(), "@_user_1");

  // Blanks go only together with a mention: " /help" keeps its leading blank, while those before,
  // between and after leading mentions are removed. The no-break space is the two UTF-8 bytes c2
  // a0, so testing single bytes for ASCII blanks would miss it.
  const Case skips[] = {
      {"one leading mention", "@_user_1 /help", "/help"},
      {"several, blanks and a no-break space", " @_user_1\xc2\xa0@_user_10  /chains x", "/chains x"},
      {"a key without a name still counts", "@_user_2 /help", "/help"},
      {"no leading mention leaves the text", " /help", " /help"},
      {"mention later in the text", "hi @_user_1 /help", "hi @_user_1 /help"},
  };
  // The inputs still hold raw keys, which is what the match relies on; text already passed through
  // replaceMentionKeys would have names in their place.
  for (const auto& c : skips)
    EXPECT_EQ(perception::skipLeadingMentions(c.in, mentions), c.want) << c.name;
}

} // namespace
