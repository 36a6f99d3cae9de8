#pragma once
// Feishu interactive card bodies: the markdown card, the help card and the
// paged chains card, plus markdown splitting and chain labels. Pure functions.

#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "sdk/records.h"

namespace commands {

namespace bj = boost::json;

inline constexpr size_t kChainsPageSize = 10;
inline constexpr size_t kCardMarkdownLimit = 20000;

bj::object buildMarkdownCard(const std::string& title, const std::string& content);
std::string buildMarkdownCardJson(const std::string& title, const std::string& content);
bj::object buildHelpCard();
bj::object buildChainsCard(const std::vector<sdk::ChainState>& chains, long long page);
bj::object buildActionRow(bj::array buttons);
std::vector<std::string> splitMarkdownForCard(const std::string& text);
std::string chainLabel(const sdk::ChainState* chain);

// Compact JSON text of a card.
std::string cardJson(const bj::object& card);

} // namespace commands
