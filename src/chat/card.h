#pragma once
// The Feishu card JSON the bot sends into chats: the markdown card every
// reply uses, the building blocks the feature cards are made of, the
// broadcast card that is edited in place, and the size measures that keep a
// card within what Feishu accepts. Pure functions.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace chat {

namespace bj = boost::json;

// Feishu refuses a card message whose send request is larger than this.
inline constexpr long long kCardRequestLimit = 30 * 1024;
// What the card's text may take in that request, escaped as a JSON string;
// the rest is left for the request's other fields (receive id, type,
// de-duplication key).
inline constexpr long long kCardContentBudget = kCardRequestLimit - 1024;

// {"tag":"plain_text","content":text}
bj::object plainText(const std::string& text);
// {"tag":"div","text":{"tag":"lark_md","content":markdown}}
bj::object markdownBlock(const std::string& markdown);
// A button whose press sends value back as the card action's value.
bj::object button(const std::string& caption, const char* type, bj::object value);
// {"tag":"action","actions":buttons}
bj::object actionRow(bj::array buttons);
// {"config":{"wide_screen_mode":true},"header":{"title":...},"elements":...};
// no header for an empty title.
bj::object cardShell(const std::string& title, bj::array elements);

bj::object buildMarkdownCard(const std::string& title, const std::string& content);
std::string buildMarkdownCardJson(const std::string& title, const std::string& content);

// How a text is shown in a card. Markdown: a card JSON 2.0 card whose body is
// one markdown element, in which Feishu renders headings, lists, code
// blocks, quotes, links and tables (clients from 7.20 show it). LarkMd: the
// markdown card above, a div of lark_md text, which renders text formatting
// only and shows block markdown as it was typed.
enum class TextCard { Markdown, LarkMd };
// Markdown tables one card may show; a further table of the card is sent as
// a fenced code block. Feishu documents no number; reports disagree.
inline constexpr std::size_t kCardMaxTables = 3;

// {"schema":"2.0","config":{"update_multi":true},"header":{"title":...},
//  "body":{"elements":[{"tag":"markdown","content":markdown}]}}; no header
// for an empty title.
bj::object buildRichMarkdownCard(const std::string& title, const std::string& content);
// The card of the style holding content.
std::string buildTextCardJson(TextCard style, const std::string& title, const std::string& content);
// The text as the contents of cards of the style, in order, each card's send
// request within Feishu's limit (see splitMarkdown). A text that fits is the
// one piece, unchanged.
std::vector<std::string> splitForCards(std::string_view text, TextCard style,
                                       const std::string& title = "");

// The broadcast card: one markdown block, no header. Feishu edits a card in
// place only when the card declares "update_multi" both as sent and in every
// edit, so the broadcast card always carries it:
// {"config":{"update_multi":true,"wide_screen_mode":true},
//  "elements":[{"tag":"div","text":{"content":markdown,"tag":"lark_md"}}]}
std::string buildBroadcastCardJson(const std::string& markdown);

// Compact JSON text of a card.
std::string cardJson(const bj::object& card);
// Bytes a text takes as a JSON string value in a request body, escaped the
// way the Feishu client writes it.
std::size_t escapedSize(std::string_view text);
// Bytes the card's JSON text takes escaped as a JSON string value.
std::size_t cardContentSize(const bj::object& card);

} // namespace chat
