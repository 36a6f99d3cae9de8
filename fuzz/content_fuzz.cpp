// Message content conversion: a Feishu message's content of any type becomes
// parts, a plain text and a description of its media. The first byte picks
// the message type, the rest is the content. Every part must carry a known
// "type"; the time parser and the mention lookup run on the same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "perception/content.h"
#include "support/json.h"

namespace {

constexpr std::string_view kTypes[] = {
    "text",    "post",        "image",      "file",       "audio",         "media", "video",
    "sticker", "interactive", "share_chat", "share_user", "merge_forward", "system"};
constexpr std::string_view kPartTypes[] = {"text", "image", "file", "audio", "video", "sticker"};

bool knownPartType(const boost::json::object& part) {
  const auto* t = part.if_contains("type");
  if (t == nullptr || !t->is_string())
    return false;
  for (std::string_view k : kPartTypes)
    if (t->as_string() == k)
      return true;
  return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::string_view type = kTypes[data[0] % std::size(kTypes)];
  const std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);

  perception::Parts parts = perception::feishuMessagePartsToMaps(type, content, "om_fuzz");
  for (const auto& part : parts)
    if (!knownPartType(part))
      std::abort();
  (void)perception::extractPlainText(parts);
  (void)perception::describePartsFromMaps(type, parts);
  (void)perception::extractTextContent(content, type);
  (void)perception::parseFeishuTime(content);

  // The content as a message's mention list, looked up by a few ids.
  if (auto v = support::json::parse(content); v && v->is_array())
    for (std::string_view id : {"ou_1", "", "u_1"})
      (void)perception::feishuMentionName(&v->as_array(), id);
  return 0;
}
