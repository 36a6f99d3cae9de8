/*
 * Builds Feishu cards as JSON objects from small blocks, turns them into text, and cuts long text
 * into pieces meant to fit one card each. Sizes are taken by really encoding a card and escaping
 * it once more, as it travels as a string inside the send request. splitForCards uses that measure
 * twice: first to work out the room left beside the card's frame, then to check the finished
 * pieces.
 */
#include "chat/card.h"

#include <algorithm>

#include "chat/split.h"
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

// A card that cannot be encoded yields "{}" rather than an error, so callers have no failure to
// check for.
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

// Quotes the text and takes off the two enclosing quotes: a"b is 3 bytes, 6 when quoted as "a\"b",
// and so counts as 4.
std::size_t escapedSize(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + text.size() / 4 + 2);
  support::json::appendQuoted(quoted, text);
  return quoted.size() - 2;
}

// Text inside a card is escaped twice, first in the card's JSON and then as part of the request's
// string, so one double quote in the markdown takes 4 bytes here.
std::size_t cardContentSize(const bj::object& card) { return escapedSize(cardJson(card)); }

bj::object buildRichMarkdownCard(const std::string& title, const std::string& content) {
  // Card JSON 2.0 knows only shared cards; the flag says so explicitly.
  bj::object card{{"schema", "2.0"}, {"config", bj::object{{"update_multi", true}}}};
  if (!title.empty())
    card["header"] = bj::object{{"title", plainText(title)}};
  card["body"] =
      bj::object{{"elements", bj::array{bj::object{{"tag", "markdown"}, {"content", content}}}}};
  return card;
}

std::string buildTextCardJson(TextCard style, const std::string& title,
                              const std::string& content) {
  return style == TextCard::Markdown ? cardJson(buildRichMarkdownCard(title, content))
                                     : buildMarkdownCardJson(title, content);
}

std::vector<std::string> splitForCards(std::string_view text, TextCard style,
                                       const std::string& title) {
  auto cardOf = [&](const std::string& content) {
    return style == TextCard::Markdown ? buildRichMarkdownCard(title, content)
                                       : buildMarkdownCard(title, content);
  };
  const std::size_t limit = std::size_t(kCardContentBudget);
  // What a card takes around its text; the same for every untitled card.
  static const std::size_t kRichFrame = cardContentSize(buildRichMarkdownCard("", ""));
  static const std::size_t kLarkMdFrame = cardContentSize(buildMarkdownCard("", ""));
  const std::size_t frame = !title.empty()                    ? cardContentSize(cardOf(""))
                            : style == TextCard::Markdown ? kRichFrame
                                                          : kLarkMdFrame;
  SplitLimits limits;
  // A long title can make the frame larger than the limit; the unsigned subtraction would then
  // wrap to a huge budget, hence the 0.
  limits.budget = limit > frame ? limit - frame : 0;
  if (style == TextCard::Markdown)
    limits.maxTables = kCardMaxTables;
  // A card's size is its frame plus its text's size; each piece is measured
  // whole once more, and the text cut finer should a piece still be over.
  for (;;) {
    auto pieces = splitMarkdown(text, limits);
    if (pieces.size() == 1 && pieces[0] == text)
      return pieces; // measured whole: frame and text add up exactly
    std::size_t over = 0;
    for (const auto& p : pieces)
      over = std::max(over, cardContentSize(cardOf(p)));
    // Cutting also stops when the excess would use up the whole budget, which keeps the
    // subtraction below from reaching 0 or wrapping; the pieces are then returned as they are.
    if (over <= limit || limits.budget <= over - limit)
      return pieces;
    // With the limit at 29696, a largest card of 29800 lowers the budget by 104 and the text is
    // cut again. The budget shrinks on each round, so the loop ends.
    limits.budget -= over - limit;
  }
}

} // namespace chat
