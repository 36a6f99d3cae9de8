#pragma once
// The simulator's check of a card message's content, as Feishu makes it when
// a card is sent or edited: a card JSON 2.0 card ("schema":"2.0") needs
// "body.elements", element tags that version knows ("note" and "action" are
// gone from it), a string "content" in every markdown element and no more
// markdown tables than Feishu shows in one card; a card without a schema
// (JSON 1.0) needs its "elements", when present, to be tagged objects.
// Feishu answers a card it cannot build with HTTP 400, code 230099 and a
// message naming the card error.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace feishusim {

inline constexpr int kCardContentFailed = 230099;
// Card errors named in that message.
inline constexpr int kCardJsonInvalid = 200621;
inline constexpr int kCardSchemaV2Unsupported = 200861;
inline constexpr int kCardElementLimit = 11310;

struct CardRefusal {
  int cardError = 0;
  std::string msg; // the answer's "msg"
};

// Why Feishu would refuse content as a card; nullopt when it builds the card.
std::optional<CardRefusal> checkCard(std::string_view content, std::size_t maxTables);

// Markdown tables in a text, outside fenced code blocks: a row with "|"
// followed by a delimiter row such as "|---|:-:|".
std::size_t countMarkdownTables(std::string_view markdown);

} // namespace feishusim
