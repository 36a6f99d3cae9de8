#pragma once
// Reply texts of the chat commands and the order of the chain list. Pure
// functions, so that every text can be checked on its own.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/records.h"

namespace commands {

// "开启" or "关闭".
std::string_view stateWord(bool on);
// Splits at runs of Unicode white space; no empty words.
std::vector<std::string> splitWords(std::string_view text);
// Whether an /accept_chains argument means on: "on", "true", "1" or "yes",
// in any case.
bool parseAcceptArgument(std::string_view arg);

// A list of chains in display order. The records stay where the host's
// reply put them and the order is a list of their places, so that ordering
// thousands of chains moves no records.
class ChainList {
public:
  ChainList() = default;
  // The records in the order given (a search result, a chain's children).
  ChainList(std::vector<sdk::ChainState> records); // NOLINT: a list in its own order
  ChainList(std::vector<sdk::ChainState> records, std::vector<std::uint32_t> order)
      : records_(std::move(records)), order_(std::move(order)) {}

  std::size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  const sdk::ChainState& operator[](std::size_t i) const { return records_[order_[i]]; }
  // The records, in the host's order, for the host to reuse their storage.
  std::vector<sdk::ChainState> takeRecords() && { return std::move(records_); }

private:
  std::vector<sdk::ChainState> records_;
  std::vector<std::uint32_t> order_;
};

// 0 for "active", 1 for "completed", 2 for anything else.
int chainStatusRank(std::string_view status);
// Builds the default chain list's order (filterAndOrderChains) from the
// chains as they are read, one at a time, so that most of the work is done
// while a large list is still arriving; finish then only sorts small keys.
class ChainOrder {
public:
  explicit ChainOrder(std::string mainId) : mainId_(std::move(mainId)) {}
  // The chain at place in the list. A place told again is ignored.
  void add(const sdk::ChainState& chain, std::size_t place);
  // The list in display order; chains holds every place told.
  ChainList finish(std::vector<sdk::ChainState> chains) &&;

private:
  static constexpr std::size_t kPrefix = 32; // creation-time bytes kept per chain
  static constexpr std::size_t kGroups = 8;  // main or not, times three status ranks
  struct Kept {
    char prefix[kPrefix];
    std::uint32_t place;
    std::uint8_t group;
    std::uint8_t size; // bytes in prefix
    bool whole;        // prefix is the whole creation time
  };
  struct Group {
    bool seen = false;
    std::string first;      // the first creation time of the group
    std::size_t shared = 0; // bytes every creation time of the group shares
  };
  std::string mainId_;
  std::vector<Kept> keys_;
  std::vector<bool> seen_;
  std::array<Group, kGroups> groups_;
};

// The default chain list: the main chain and its direct children whose
// status is "active" or "completed"; the main chain first, then active
// before completed, then newest first. Sorts once.
ChainList filterAndOrderChains(std::vector<sdk::ChainState> chains, const std::string& mainId);

std::string settingsText(const std::string& bindingLabel, bool accept, bool streamEnabled);
std::string acceptChainsSetText(bool accept);
std::string acceptChainsStateText(bool accept);
std::string skillsText(const std::vector<sdk::SkillInfo>& skills);
std::string modelsText(const std::vector<sdk::LlmChannelView>& channels);
std::string streamText(bool streamEnabled);
// The answer to "/stream on|off": the chat's new choice, and a note when the
// bot's configuration keeps the broadcast off for every chat.
std::string streamSetText(bool enabled, bool configuredOn);
std::string streamSetFailedText(const std::string& err);
// "on", "true", "1", "yes" -> on; "off", "false", "0", "no" -> off (any
// case); nothing for any other word.
std::optional<bool> parseStreamArgument(std::string_view arg);

// What a member typed, as a reply repeats it: at most kEchoedInputLimit
// characters, a longer text cut with "…", so that a reply quoting a huge
// argument still fits one card.
inline constexpr std::size_t kEchoedInputLimit = 100;
std::string echoedInput(std::string_view typed);

// The number a text of decimal digits only (at most nine) stands for; 0 for
// any other text (a sign, a blank, any other character).
std::size_t listPosition(std::string_view text);

} // namespace commands
