#pragma once
// Feishu interactive card bodies: the markdown card, the help card and the
// paged chains card, plus markdown splitting and chain labels. Pure functions.

#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "commands/texts.h"
#include "sdk/records.h"

namespace commands {

namespace bj = boost::json;

inline constexpr size_t kChainsPageSize = 10;
inline constexpr size_t kCardMarkdownLimit = 20000;

bj::object buildMarkdownCard(const std::string& title, const std::string& content);
std::string buildMarkdownCardJson(const std::string& title, const std::string& content);
bj::object buildHelpCard();
bj::object buildChainsCard(const ChainList& chains, long long page);
bj::object buildActionRow(bj::array buttons);
std::vector<std::string> splitMarkdownForCard(const std::string& text);
std::string chainLabel(const sdk::ChainState* chain);

// Compact JSON text of a card.
std::string cardJson(const bj::object& card);

// Feishu refuses a card message whose send request is larger than this.
inline constexpr long long kCardRequestLimit = 30 * 1024;
// What the card's text may take in that request, escaped as a JSON string;
// the rest is left for the request's other fields (receive id, type,
// de-duplication key).
inline constexpr long long kCardContentBudget = kCardRequestLimit - 1024;
// Bytes a text takes as a JSON string value in a request body, escaped the
// way the Feishu client writes it.
std::size_t escapedSize(std::string_view text);
// Bytes the card's JSON text takes escaped as a JSON string value.
std::size_t cardContentSize(const bj::object& card);
// The pages the chains card's picker offers, in order, when its options may
// add at most budget bytes: every page when they fit, else the first, the
// last, the shown one and the pages nearest it.
std::vector<long long> pickerPagesThatFit(long long pages, long long page, long long budget);

} // namespace commands
