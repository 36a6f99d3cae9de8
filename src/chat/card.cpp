#include "chat/card.h"

#include "support/json.h"

namespace chat {

bj::object plainText(const std::string& text) {
  return {{"tag", "plain_text"}, {"content", text}};
}

bj::object markdownBlock(const std::string& markdown) {
  return {{"tag", "div"}, {"text", bj::object{{"tag", "lark_md"}, {"content", markdown}}}};
}

bj::object button(const std::string& caption, const char* type, bj::object value) {
  return {{"tag", "button"},
          {"text", plainText(caption)},
          {"type", type},
          {"value", std::move(value)}};
}

bj::object actionRow(bj::array buttons) {
  return {{"tag", "action"}, {"actions", std::move(buttons)}};
}

bj::object cardShell(const std::string& title, bj::array elements) {
  bj::object card{{"config", bj::object{{"wide_screen_mode", true}}}};
  if (!title.empty())
    card["header"] = bj::object{{"title", plainText(title)}};
  card["elements"] = std::move(elements);
  return card;
}

std::string cardJson(const bj::object& card) {
  auto text = support::json::encode(card);
  return text ? *text : std::string("{}");
}

bj::object buildMarkdownCard(const std::string& title, const std::string& content) {
  return cardShell(title, bj::array{markdownBlock(content)});
}

std::string buildMarkdownCardJson(const std::string& title, const std::string& content) {
  return cardJson(buildMarkdownCard(title, content));
}

std::string buildBroadcastCardJson(const std::string& markdown) {
  bj::object card{
      {"config", bj::object{{"update_multi", true}, {"wide_screen_mode", true}}},
      {"elements", bj::array{markdownBlock(markdown)}},
  };
  return cardJson(card);
}

std::size_t escapedSize(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + text.size() / 4 + 2);
  support::json::appendQuoted(quoted, text);
  return quoted.size() - 2;
}

std::size_t cardContentSize(const bj::object& card) { return escapedSize(cardJson(card)); }

std::vector<std::string> splitMarkdownForCard(const std::string& text) {
  if (text.size() <= kCardMarkdownLimit)
    return {text};
  std::vector<std::string> pieces;
  std::string current;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view line(text.data() + start,
                          (nl == std::string::npos ? text.size() : nl) - start);
    if (!current.empty() && line.size() + current.size() + 1 > kCardMarkdownLimit) {
      pieces.push_back(std::move(current));
      current.clear();
    }
    current.append(line);
    current.push_back('\n');
    if (nl == std::string::npos)
      break;
    start = nl + 1;
  }
  if (!current.empty())
    pieces.push_back(std::move(current));
  return pieces;
}

} // namespace chat
