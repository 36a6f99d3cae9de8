// Reply texts and the default chain list's order, as tables.

#include "commands/texts.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using commands::filterAndOrderChains;
using sdk::ChainState;

ChainState chain(std::string id, std::string status, std::string created,
                 std::optional<std::string> parent = "main", bool isMain = false) {
  ChainState c;
  c.id = std::move(id);
  c.status = std::move(status);
  c.createdAt = std::move(created);
  c.parentChainId = std::move(parent);
  c.isMain = isMain;
  return c;
}

std::vector<std::string> ids(const commands::ChainList& chains) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < chains.size(); ++i)
    out.push_back(chains[i].id);
  return out;
}

// Guards the filter (direct children of the main chain, active or completed
// only) and the order (main first, active before completed, newest first).
TEST(ChainList, FilterAndOrder) {
  std::vector<ChainState> host = {
      chain("done-new", "completed", "2026-03-01"),
      chain("active-old", "active", "2026-01-01"),
      chain("grandchild", "active", "2026-05-01", "active-old"),
      chain("failed", "failed", "2026-06-01"),
      chain("Active-case", "Active", "2026-06-01"),
      chain("orphan", "active", "2026-06-01", std::nullopt),
      chain("active-new", "active", "2026-02-01"),
      chain("main", "completed", "2025-01-01", std::nullopt, true),
      chain("done-old", "completed", "2026-01-15"),
  };
  EXPECT_EQ(ids(filterAndOrderChains(host, "main")),
            (std::vector<std::string>{"main", "active-new", "active-old", "done-new", "done-old"}));
  // Without a main chain id only chains marked main are kept.
  EXPECT_EQ(ids(filterAndOrderChains(host, "")), (std::vector<std::string>{"main"}));
}

std::vector<ChainState> chainsCreatedAt(const std::vector<std::string>& times) {
  std::vector<ChainState> host;
  for (std::size_t i = 0; i < times.size(); ++i)
    host.push_back(chain("c" + std::to_string(i), "active", times[i]));
  return host;
}

// The ids of chainsCreatedAt(times) in plain string order of the times, newest first.
std::vector<std::string> newestFirst(const std::vector<std::string>& times) {
  std::vector<std::size_t> order(times.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return times[a] > times[b]; });
  std::vector<std::string> want;
  for (auto i : order)
    want.push_back("c" + std::to_string(i));
  return want;
}

// The newest-first order compares creation times as whole strings, whatever
// their length: texts longer than the packed prefix, texts that are a prefix
// of another, and bytes above 0x7f; and times that all share a long prefix
// and differ only past the packed bytes, or in a byte above 0x7f.
TEST(ChainList, CreationTimesCompareAsStrings) {
  const std::string base = "2026-02-01T00:00:00.000000000+08:00"; // 35 bytes
  const std::vector<std::vector<std::string>> sets = {
      {base, base + "1", base.substr(0, 32), base.substr(0, 31), base.substr(0, 33) + "1",
       base.substr(0, 34) + "\xff", "2026-02-01T00:00:00.000000001", "2026-02-01", "",
       "\xc3\xa9"},
      {base, base.substr(0, 20) + "00000000+08:01", base.substr(0, 20) + "00000000+08:00:01",
       base.substr(0, 20) + "00000001", base.substr(0, 20) + "0000000\x80",
       base.substr(0, 20) + "00000000", base.substr(0, 20) + "0000000", base + "\x01"},
  };
  for (const auto& times : sets)
    EXPECT_EQ(ids(filterAndOrderChains(chainsCreatedAt(times), "main")), newestFirst(times));
}

// Thousands of chains with creation times that share long prefixes, tie,
// differ in length or only late in the text: the order matches a plain sort
// by the rules (main first, active before completed, newest first by string
// compare), and every kept chain appears once, also when the chains are told
// one by one in another order and some twice.
TEST(ChainList, LargeListsFollowThePlainOrder) {
  std::mt19937 rng(7);
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  const char* statuses[] = {"active", "completed", "failed"};
  const char* parents[] = {"main", "main", "main", "other"};
  for (int round = 0; round < 4; ++round) {
    std::vector<ChainState> host;
    for (int i = 0; i < 3000; ++i) {
      std::string t = round % 2 ? "2026-02-01T00:00:" : "";
      const int len = pick(round < 2 ? 12 : 40);
      for (int k = 0; k < len; ++k)
        t += "09\x7f\x80"[pick(round < 2 ? 2 : 4)];
      host.push_back(chain("c" + std::to_string(i), statuses[pick(3)], t, parents[pick(4)],
                           pick(500) == 0));
    }
    auto rank = [](const ChainState& c) {
      return (c.isMain ? 0 : 4) + commands::chainStatusRank(c.status);
    };
    std::vector<ChainState> want;
    for (const auto& c : host)
      if ((c.status == "active" || c.status == "completed") &&
          (c.isMain || (c.parentChainId && *c.parentChainId == "main")))
        want.push_back(c);
    std::stable_sort(want.begin(), want.end(), [&](const ChainState& a, const ChainState& b) {
      if (rank(a) != rank(b))
        return rank(a) < rank(b);
      return a.createdAt > b.createdAt;
    });
    // Told in any order, some places twice, the order is the same.
    commands::ChainOrder told("main");
    for (std::size_t i = host.size(); i-- > 0;) {
      told.add(host[i], i);
      if (i % 7 == 0)
        told.add(host[i], i);
    }
    auto got = round % 2 ? std::move(told).finish(host) : filterAndOrderChains(host, "main");
    ASSERT_EQ(got.size(), want.size());
    std::vector<std::string> gotIds, wantIds;
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(rank(got[i]), rank(want[i])) << i;
      ASSERT_EQ(got[i].createdAt, want[i].createdAt) << i;
      gotIds.push_back(got[i].id);
      wantIds.push_back(want[i].id);
    }
    std::sort(gotIds.begin(), gotIds.end());
    std::sort(wantIds.begin(), wantIds.end());
    EXPECT_EQ(gotIds, wantIds);
  }
}

TEST(Texts, Replies) {
  struct Case {
    const char* name;
    std::string got, want;
  };
  std::vector<sdk::SkillInfo> skills(3);
  skills[0].name = "plan";
  skills[0].description = std::string(60, 'x');
  skills[1].name = "当";
  skills[1].whenToUse = "when asked";
  skills[2].name = "long";
  std::string cut; // 57 characters, 171 bytes
  for (int i = 0; i < 57; ++i)
    cut += "字";
  skills[2].description = cut + "字"; // 58 characters, 174 bytes
  std::vector<sdk::LlmChannelView> channels(2);
  channels[0] = {1, "local", "devhost", "openai", "", true, 3, std::nullopt};
  channels[1] = {2, "off", "acme", "openai", "", false, 0, std::nullopt};

  const Case cases[] = {
      {"settings", commands::settingsText("主链（默认）", true, false),
       "⚙️ **当前设置**\n\n🔗 绑定思维链: 主链（默认）\n📨 接受其他链消息: 开启\n📡 流式广播: "
       "关闭\n\n使用 /accept_chains on|off 切换是否接受其他链消息"},
      {"accept set", commands::acceptChainsSetText(false), "✅ 接受其他链消息已关闭"},
      {"accept state", commands::acceptChainsStateText(true),
       "📨 接受其他链消息: 开启\n\n使用 /accept_chains on|off 切换"},
      {"skills", commands::skillsText(skills),
       "🎯 **可用技能**\n\n• /plan — " + std::string(60, 'x') + "\n• /当 — when asked\n• /long — " +
           cut + "…\n"},
      {"no skills", commands::skillsText({}), "📭 暂无可用技能"},
      {"models", commands::modelsText(channels),
       "🤖 **LLM 渠道**\n\n✅ local (devhost) — 3 models\n❌ off (acme) — 0 models\n"},
      {"no models", commands::modelsText({}), "📭 暂无可用渠道"},
      {"stream on", commands::streamText(true),
       "📡 **流式思考广播**\n\n当前状态: ✅ 开启\n\n开启后，绑定到此聊天的思维链思考过程和工具调用会"
       "实时广播到本聊天，自动删除。\n\n使用 /stream on|off 切换"},
      {"stream off", commands::streamText(false),
       "📡 **流式思考广播**\n\n当前状态: ❌ 关闭\n\n开启后，绑定到此聊天的思维链思考过程和工具调用会"
       "实时广播到本聊天，自动删除。\n\n使用 /stream on|off 切换"},
      {"stream set on", commands::streamSetText(true, true), "✅ 流式广播已开启"},
      {"stream set off", commands::streamSetText(false, true), "✅ 流式广播已关闭"},
      {"stream set on, configured off", commands::streamSetText(true, false),
       "✅ 流式广播已开启\n\n⚠️ 机器人的配置已关闭流式广播（stream_enabled），本聊天暂时收不到广播"},
      {"stream set off, configured off", commands::streamSetText(false, false), "✅ 流式广播已关闭"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Texts, Arguments) {
  struct Split {
    std::string text;
    std::vector<std::string> words;
  };
  const Split splits[] = {
      {"/chains query foo  bar", {"/chains", "query", "foo", "bar"}},
      {"/switch\u3000abc\t\n", {"/switch", "abc"}}, // ideographic space
      {"/main\u00a0x", {"/main", "x"}},
      {"   ", {}},
      {"/ chains", {"/", "chains"}},
  };
  for (const auto& c : splits)
    EXPECT_EQ(commands::splitWords(c.text), c.words) << c.text;

  for (const char* on : {"on", "ON", "Yes", "1", "true", "TRUE"})
    EXPECT_TRUE(commands::parseAcceptArgument(on)) << on;
  for (const char* off : {"off", "no", "2", "enable", ""})
    EXPECT_FALSE(commands::parseAcceptArgument(off)) << off;
  // /stream switches only on a word that says on or off; any other word
  // shows the state rather than turning the broadcast off by accident.
  for (const char* on : {"on", "ON", "Yes", "1", "true"})
    EXPECT_EQ(commands::parseStreamArgument(on), true) << on;
  for (const char* off : {"off", "OFF", "no", "0", "false"})
    EXPECT_EQ(commands::parseStreamArgument(off), false) << off;
  for (const char* other : {"status", "2", "enable", ""})
    EXPECT_EQ(commands::parseStreamArgument(other), std::nullopt) << other;

  const std::pair<const char*, std::size_t> positions[] = {
      {"2", 2}, {"010", 10}, {"0", 0}, {"-1", 0}, {"+3", 0}, {"2a", 0}, {"", 0},
      {"１", 0}, {"999999999", 999999999}, {"1234567890", 0},
  };
  for (auto [text, n] : positions)
    EXPECT_EQ(commands::listPosition(text), n) << text;
}

} // namespace
