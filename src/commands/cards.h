#pragma once
// The command cards: the help card and the paged chains card, and chain
// labels. Built from the shared card blocks of chat/card.h. Pure functions.

#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "chat/card.h"
#include "commands/texts.h"
#include "sdk/records.h"

namespace commands {

namespace bj = boost::json;

inline constexpr size_t kChainsPageSize = 10;

bj::object buildHelpCard();
bj::object buildChainsCard(const ChainList& chains, long long page);
std::string chainLabel(const sdk::ChainState* chain);
// The reply to /switch with a name several chains share: each with its
// number in the chat's list (0: not in it, shown by its id instead).
std::string ambiguousAliasText(const std::string& name,
                               const std::vector<std::pair<std::size_t, sdk::ChainState>>& named);

// The pages the chains card's picker offers, in order, when its options may
// add at most budget bytes: every page when they fit, else the first, the
// last, the shown one and the pages nearest it.
std::vector<long long> pickerPagesThatFit(long long pages, long long page, long long budget);

} // namespace commands
