#include "commands/texts.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "support/text.h"

namespace commands {

std::string_view stateWord(bool on) { return on ? "开启" : "关闭"; }

std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  std::size_t i = 0;
  while (i < text.size()) {
    support::Rune r = support::decodeRune(text, i);
    std::size_t len = r.len == 0 ? 1 : r.len;
    if (r.len != 0 && support::isSpace(r.cp)) {
      if (!current.empty())
        words.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(i, len));
    }
    i += len;
  }
  if (!current.empty())
    words.push_back(std::move(current));
  return words;
}

bool parseAcceptArgument(std::string_view arg) {
  std::string lower = support::toLower(arg);
  return lower == "on" || lower == "true" || lower == "1" || lower == "yes";
}

int chainStatusRank(std::string_view status) {
  if (status == "active")
    return 0;
  if (status == "completed")
    return 1;
  return 2;
}

namespace {

// Sort key of one chain: the main chain first, then by status rank, then the
// newest first. The creation time's first 32 bytes are packed into
// big-endian words, so that most comparisons are four integer compares
// instead of a string compare; longer texts fall back to the whole text.
struct ChainOrderKey {
  int group;
  std::array<std::uint64_t, 4> created;
  std::string_view createdAt;
  std::size_t index;
};

std::array<std::uint64_t, 4> packPrefix(std::string_view s) {
  std::array<std::uint64_t, 4> words{};
  const std::size_t n = std::min<std::size_t>(s.size(), 32);
  for (std::size_t i = 0; i < n; ++i)
    words[i / 8] |= std::uint64_t(static_cast<unsigned char>(s[i])) << (56 - 8 * (i % 8));
  return words;
}

// Whether a was created after b, comparing the texts as strings.
bool createdLater(const ChainOrderKey& a, const ChainOrderKey& b) {
  if (a.created != b.created)
    return a.created > b.created;
  if (a.createdAt.size() <= 32 && b.createdAt.size() <= 32)
    return a.createdAt.size() > b.createdAt.size(); // equal up to the shorter one's end
  return a.createdAt > b.createdAt;
}

} // namespace

std::vector<sdk::ChainState> filterAndOrderChains(std::vector<sdk::ChainState> chains,
                                                  const std::string& mainId) {
  // Sorts small keys and moves each chain once, rather than swapping whole
  // records through the sort.
  std::vector<ChainOrderKey> keys;
  keys.reserve(chains.size());
  for (std::size_t i = 0; i < chains.size(); ++i) {
    const auto& c = chains[i];
    if (c.status != "active" && c.status != "completed")
      continue;
    if (!(c.isMain || (c.parentChainId && *c.parentChainId == mainId)))
      continue;
    keys.push_back(ChainOrderKey{(c.isMain ? 0 : 4) + chainStatusRank(c.status),
                                 packPrefix(c.createdAt), c.createdAt, i});
  }
  std::sort(keys.begin(), keys.end(), [](const ChainOrderKey& a, const ChainOrderKey& b) {
    if (a.group != b.group)
      return a.group < b.group;
    return createdLater(a, b);
  });
  std::vector<sdk::ChainState> out;
  out.reserve(keys.size());
  for (const auto& k : keys)
    out.push_back(std::move(chains[k.index]));
  return out;
}

std::string settingsText(const std::string& bindingLabel, bool accept, bool streamEnabled) {
  return fmt::format("⚙️ **当前设置**\n\n🔗 绑定思维链: {}\n📨 接受其他链消息: {}\n📡 流式广播: "
                     "{}\n\n使用 /accept_chains on|off 切换是否接受其他链消息",
                     bindingLabel, stateWord(accept), stateWord(streamEnabled));
}

std::string acceptChainsSetText(bool accept) {
  return fmt::format("✅ 接受其他链消息已{}", stateWord(accept));
}

std::string acceptChainsStateText(bool accept) {
  return fmt::format("📨 接受其他链消息: {}\n\n使用 /accept_chains on|off 切换", stateWord(accept));
}

std::string skillsText(const std::vector<sdk::SkillInfo>& skills) {
  if (skills.empty())
    return "📭 暂无可用技能";
  std::string out = "🎯 **可用技能**\n\n";
  for (const auto& s : skills) {
    std::string desc = s.description.empty() ? s.whenToUse : s.description;
    if (desc.size() > 60)
      desc = support::truncateRunes(desc, 57);
    out += fmt::format("• /{} — {}\n", s.name, desc);
  }
  return out;
}

std::string modelsText(const std::vector<sdk::LlmChannelView>& channels) {
  if (channels.empty())
    return "📭 暂无可用渠道";
  std::string out = "🤖 **LLM 渠道**\n\n";
  for (const auto& c : channels)
    out += fmt::format("{} {} ({}) — {} models\n", c.enabled ? "✅" : "❌", c.name, c.provider,
                       c.modelCount);
  return out;
}

std::string streamText(bool streamEnabled) {
  return fmt::format("📡 **流式思考广播**\n\n当前状态: {}\n\n开启后，绑定到此聊天的思维链思考过程和"
                     "工具调用会实时广播到本聊天，自动删除。",
                     streamEnabled ? "✅ 开启" : "❌ 关闭");
}

std::size_t listPosition(std::string_view text) {
  if (text.empty() || text.size() > 9)
    return 0;
  std::size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return 0;
    n = n * 10 + std::size_t(c - '0');
  }
  return n;
}

} // namespace commands
