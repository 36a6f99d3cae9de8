#pragma once
// Reply texts of the chat commands and the order of the chain list. Pure
// functions, so that every text can be checked on its own.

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

// 0 for "active", 1 for "completed", 2 for anything else.
int chainStatusRank(std::string_view status);
// The default chain list: the main chain and its direct children whose
// status is "active" or "completed"; the main chain first, then active
// before completed, then newest first. Sorts once.
std::vector<sdk::ChainState> filterAndOrderChains(std::vector<sdk::ChainState> chains,
                                                  const std::string& mainId);

std::string settingsText(const std::string& bindingLabel, bool accept, bool streamEnabled);
std::string acceptChainsSetText(bool accept);
std::string acceptChainsStateText(bool accept);
std::string skillsText(const std::vector<sdk::SkillInfo>& skills);
std::string modelsText(const std::vector<sdk::LlmChannelView>& channels);
std::string streamText(bool streamEnabled);

// The number a text of decimal digits only (at most nine) stands for; 0 for
// any other text (a sign, a blank, any other character).
std::size_t listPosition(std::string_view text);

} // namespace commands
