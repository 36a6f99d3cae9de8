// A chain's title: alias, else purpose, else short id, looked up once per
// chain; a failed look-up retried only after a pause; the bot's own alias
// changes taken in without a look-up; memory bounded.

#include <atomic>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "chat/chain_titles.h"
#include "fakes/host_stub.h"

namespace {

using chat::ChainTitles;
using support::Context;
using namespace std::chrono_literals;

struct TestClock {
  // Starts an hour past the clock's zero point and moves only through advance(), whose load and
  // store are two steps, so one thread at a time may advance it.
  std::atomic<ChainTitles::Clock::duration> t{std::chrono::hours(1)};
  void advance(ChainTitles::Clock::duration d) { t = t.load() + d; }
  // The returned function keeps a pointer to this clock, so the clock must outlive the ChainTitles
  // that uses it.
  ChainTitles::Now fn() {
    return [this] { return ChainTitles::Clock::time_point(t.load()); };
  }
};

class ChainHost : public fakes::HostStub {
public:
  std::map<std::string, sdk::ChainState> chains;
  std::map<std::string, int> lookups;
  int total = 0;
  bool failing = false;
  // Runs inside the look-up, after it is counted and before the answer is chosen, so a test can
  // act while title() is still waiting.
  std::function<void(const std::string&)> onLookup;

  void add(const std::string& id, std::optional<std::string> alias,
           std::optional<std::string> purpose) {
    sdk::ChainState c;
    c.id = id;
    c.alias = std::move(alias);
    c.purpose = std::move(purpose);
    chains[id] = c;
  }
  Result<sdk::ChainState> getChainState(const Context&, const std::string& id) override {
    // Counted before the failure check, so failed look-ups show up in the totals too.
    ++lookups[id];
    ++total;
    if (onLookup)
      onLookup(id);
    if (failing)
      return support::fail("host busy");
    if (auto it = chains.find(id); it != chains.end())
      return it->second;
    // An unknown chain is a successful answer without alias or purpose, not a failure, so its
    // title is the short id and no retry pause applies.
    sdk::ChainState bare;
    bare.id = id;
    return bare;
  }
};

TEST(ChainTitlesTest, AliasElsePurposeElseShortIdLookedUpOnce) {
  struct Case {
    const char* id;
    std::optional<std::string> alias, purpose;
    const char* title;
  };
  // Alias and purpose are trimmed, and one left blank counts as absent: " \t" with no purpose
  // falls through to the first eight characters of the id, "chain-00", while "abc" is shorter and
  // stays whole.
  const Case cases[] = {
      {"chain-0001-aaaa", "  Ops bot ", "deploy", "Ops bot"},
      {"chain-0002-aaaa", std::nullopt, " nightly report\n", "nightly report"},
      {"chain-0003-aaaa", "", "from purpose", "from purpose"},
      {"chain-0004-aaaa", " \t", std::nullopt, "chain-00"},
      {"chain-0005-aaaa", std::nullopt, "   ", "chain-00"},
      {"abc", std::nullopt, std::nullopt, "abc"},
  };
  ChainHost host;
  for (const auto& c : cases)
    host.add(c.id, c.alias, c.purpose);
  ChainTitles titles(host);
  auto ctx = Context::background();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(titles.title(ctx, c.id), c.title);
    EXPECT_EQ(titles.title(ctx, c.id), c.title);
    EXPECT_EQ(host.lookups[c.id], 1);
  }
  EXPECT_EQ(ChainTitles::shortId("0123456789"), "01234567");
}

TEST(ChainTitlesTest, FailedLookupGivesTheShortIdAndIsRetriedAfterAPause) {
  ChainHost host;
  host.add("chain-0001-aaaa", "Ops", std::nullopt);
  host.failing = true;
  TestClock clock;
  ChainTitles titles(host, clock.fn());
  auto ctx = Context::background();
  EXPECT_EQ(titles.title(ctx, "chain-0001-aaaa"), "chain-00");
  clock.advance(ChainTitles::kRetryAfter - 1ms);
  EXPECT_EQ(titles.title(ctx, "chain-0001-aaaa"), "chain-00");
  EXPECT_EQ(host.total, 1) << "a failing host must not be asked for every card";

  host.failing = false;
  // Together with the step above, exactly kRetryAfter has now passed since the failure, so the
  // pause ends at that very moment, not after it.
  clock.advance(1ms);
  EXPECT_EQ(titles.title(ctx, "chain-0001-aaaa"), "Ops");
  EXPECT_EQ(titles.title(ctx, "chain-0001-aaaa"), "Ops");
  EXPECT_EQ(host.total, 2);
}

TEST(ChainTitlesTest, OwnAliasChangesNeedNoLookup) {
  ChainHost host;
  host.add("chain-a", "old", "the purpose");
  ChainTitles titles(host);
  auto ctx = Context::background();
  EXPECT_EQ(titles.title(ctx, "chain-a"), "old");
  titles.noteAlias("chain-a", "  new ");
  EXPECT_EQ(titles.title(ctx, "chain-a"), "new");
  // A blank alias counts as removed. The purpose must have been kept from the first look-up, as
  // the total below allows no second one.
  titles.noteAlias("chain-a", " ");
  EXPECT_EQ(titles.title(ctx, "chain-a"), "the purpose") << "a removed alias leaves the purpose";
  titles.noteAlias("chain-never-seen", "fresh");
  EXPECT_EQ(titles.title(ctx, "chain-never-seen"), "fresh");
  EXPECT_EQ(host.total, 1);
}

// The bot sets an alias while the host is still answering with the old one:
// the answer must not bring the old alias back.
TEST(ChainTitlesTest, OwnAliasDuringALookupWins) {
  ChainHost host;
  host.add("chain-a", "old", std::nullopt);
  ChainTitles titles(host);
  // Called on the thread that is inside title(), so a plain mutex held across the host call and
  // needed by noteAlias would deadlock here. The host still answers "old" afterwards.
  host.onLookup = [&](const std::string& id) { titles.noteAlias(id, "mine"); };
  EXPECT_EQ(titles.title(Context::background(), "chain-a"), "mine");
}

TEST(ChainTitlesTest, ForgetsTheOldestChainBeyondTheBound) {
  ChainHost host;
  ChainTitles titles(host);
  auto ctx = Context::background();
  // The <= makes kMaxChains + 1 distinct chains, one more than fits, so chain-0 has to go.
  for (std::size_t i = 0; i <= ChainTitles::kMaxChains; ++i)
    titles.title(ctx, "chain-" + std::to_string(i));
  ASSERT_EQ(host.total, int(ChainTitles::kMaxChains) + 1);
  // Asked before chain-0, because looking chain-0 up again adds an entry and could push chain-1
  // out.
  titles.title(ctx, "chain-1");
  EXPECT_EQ(host.total, int(ChainTitles::kMaxChains) + 1) << "a recent chain is kept";
  titles.title(ctx, "chain-0");
  EXPECT_EQ(host.lookups["chain-0"], 2) << "the oldest is forgotten";
}

} // namespace
