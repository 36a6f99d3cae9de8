#include "commands/texts.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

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

ChainList::ChainList(std::vector<sdk::ChainState> records) : records_(std::move(records)) {
  order_.resize(records_.size());
  for (std::size_t i = 0; i < order_.size(); ++i)
    order_[i] = static_cast<std::uint32_t>(i);
}

namespace {

// Sort key of one chain: its group (the main chain first, then by status
// rank) and eight bytes of its creation time, taken after the prefix that
// every creation time of its group shares (timestamps of one day share the
// date), inverted so that ascending order is newest first. Keys are sorted
// by radix, in time linear in the list; chains whose keys are equal are then
// ordered by their whole creation times.
struct ChainOrderKey {
  std::uint64_t newest; // inverted creation-time bytes
  std::uint32_t group;
  std::uint32_t index;
};

std::uint64_t packEight(std::string_view s, std::size_t from) {
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    w <<= 8;
    if (from + i < s.size())
      w |= static_cast<unsigned char>(s[from + i]);
  }
  return w;
}

// Stable least-significant-digit radix sort by (group, newest): eight passes
// over the key's bytes and one over the group, each skipped when every key
// has the same digit there.
void radixSort(std::vector<ChainOrderKey>& keys) {
  std::vector<ChainOrderKey> spare(keys.size());
  for (int pass = 0; pass < 9; ++pass) {
    auto digit = [pass](const ChainOrderKey& k) -> unsigned {
      return pass < 8 ? unsigned(k.newest >> (8 * pass)) & 0xff : k.group;
    };
    std::array<std::uint32_t, 256> count{};
    for (const auto& k : keys)
      ++count[digit(k)];
    if (count[digit(keys.front())] == keys.size())
      continue;
    std::uint32_t at = 0;
    for (auto& c : count)
      at += std::exchange(c, at);
    for (const auto& k : keys)
      spare[count[digit(k)]++] = k;
    keys.swap(spare);
  }
}

} // namespace

void ChainOrder::add(const sdk::ChainState& c, std::size_t place) {
  if (place >= seen_.size()) {
    seen_.resize(place + 1);
    if (seen_.capacity() > keys_.capacity())
      keys_.reserve(seen_.capacity());
  }
  if (seen_[place])
    return; // told again (the list was read a second time): the same chain
  seen_[place] = true;
  if (c.status != "active" && c.status != "completed")
    return;
  if (!(c.isMain || (c.parentChainId && *c.parentChainId == mainId_)))
    return;
  const int g = (c.isMain ? 0 : 4) + chainStatusRank(c.status);
  const std::string_view t = c.createdAt;
  Group& group = groups_[std::size_t(g)];
  if (!group.seen) {
    group.seen = true;
    group.first.assign(t);
    group.shared = t.size();
  } else {
    const std::size_t n = std::min(group.shared, t.size());
    std::size_t k = 0;
    while (k < n && t[k] == group.first[k])
      ++k;
    group.shared = k;
  }
  Kept kept{};
  kept.place = std::uint32_t(place);
  kept.group = std::uint8_t(g);
  kept.size = std::uint8_t(std::min<std::size_t>(t.size(), kPrefix));
  kept.whole = t.size() <= kPrefix;
  std::memcpy(kept.prefix, t.data(), kept.size);
  keys_.push_back(kept);
}

ChainList ChainOrder::finish(std::vector<sdk::ChainState> chains) && {
  std::vector<ChainOrderKey> keys;
  keys.reserve(keys_.size());
  for (const Kept& k : keys_) {
    const std::size_t from = groups_[k.group].shared;
    // The eight bytes after the shared prefix, from the copy when it holds
    // them, else from the record itself.
    std::string_view t(k.prefix, k.size);
    if (!k.whole && from + 8 > kPrefix)
      t = chains[k.place].createdAt;
    keys.push_back(ChainOrderKey{~packEight(t, from), k.group, k.place});
  }
  keys_ = {};
  if (keys.empty())
    return ChainList(std::move(chains), {});
  radixSort(keys);
  // Equal keys: the times agree on the packed bytes and differ, if at all,
  // further on.
  for (std::size_t i = 0; i < keys.size();) {
    std::size_t j = i + 1;
    while (j < keys.size() && keys[j].group == keys[i].group && keys[j].newest == keys[i].newest)
      ++j;
    if (j - i > 1)
      std::sort(keys.begin() + std::ptrdiff_t(i), keys.begin() + std::ptrdiff_t(j),
                [&](const ChainOrderKey& a, const ChainOrderKey& b) {
                  return chains[a.index].createdAt > chains[b.index].createdAt;
                });
    i = j;
  }
  std::vector<std::uint32_t> order(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i)
    order[i] = keys[i].index;
  return ChainList(std::move(chains), std::move(order));
}

ChainList filterAndOrderChains(std::vector<sdk::ChainState> chains, const std::string& mainId) {
  ChainOrder order(mainId);
  for (std::size_t i = 0; i < chains.size(); ++i)
    order.add(chains[i], i);
  return std::move(order).finish(std::move(chains));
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
                     "工具调用会实时广播到本聊天，自动删除。\n\n使用 /stream on|off 切换",
                     streamEnabled ? "✅ 开启" : "❌ 关闭");
}

std::string echoedInput(std::string_view typed) {
  return support::truncateRunes(typed, kEchoedInputLimit);
}

std::string streamSetText(bool enabled, bool configuredOn) {
  std::string text = enabled ? "✅ 流式广播已开启" : "✅ 流式广播已关闭";
  if (enabled && !configuredOn)
    text += "\n\n⚠️ 机器人的配置已关闭流式广播（stream_enabled），本聊天暂时收不到广播";
  return text;
}

std::string streamSetFailedText(const std::string& err) { return "❌ 保存设置失败: " + err; }

std::optional<bool> parseStreamArgument(std::string_view arg) {
  std::string lower = support::toLower(arg);
  if (lower == "on" || lower == "true" || lower == "1" || lower == "yes")
    return true;
  if (lower == "off" || lower == "false" || lower == "0" || lower == "no")
    return false;
  return std::nullopt;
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
