// The sliding window of recently handled event ids.

#include <functional>
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "intake/recent_ids.h"

namespace {

using intake::RecentIds;
using Clock = RecentIds::Clock;
using namespace std::chrono_literals;

TEST(RecentIds, KeepsAnIdUntilItsExpiryAndARepeatExtendsIt) {
  const auto t0 = Clock::time_point{} + 1h;
  RecentIds ids;
  EXPECT_FALSE(ids.contains("om_1"));
  ids.add("om_1", t0 + 30s);
  ids.add("a-much-longer-message-id-than-fits-inline-0001", t0 + 31s);
  ids.add("", t0 + 31s); // empty ids are never recorded
  EXPECT_EQ(ids.size(), 2u);

  ids.pruneBefore(t0 + 30s); // the expiry itself still counts as inside
  EXPECT_TRUE(ids.contains("om_1"));
  ids.add("om_1", t0 + 40s); // seen again: kept for longer
  ids.pruneBefore(t0 + 35s);
  EXPECT_TRUE(ids.contains("om_1"));
  EXPECT_FALSE(ids.contains("a-much-longer-message-id-than-fits-inline-0001"));
  EXPECT_EQ(ids.size(), 1u);
  ids.pruneBefore(t0 + 41s);
  EXPECT_FALSE(ids.contains("om_1"));
  EXPECT_EQ(ids.size(), 0u);
}

// White box: ids picked by their home slot in the first, 64-slot table, so that
// a probe run crosses the table's end: A sits at 62, B at 63, C (home 63)
// wraps to 0. Removing A must leave C reachable from its home.
TEST(RecentIds, RemovalKeepsAProbeRunThatWrapsAroundReachable) {
  auto withHome = [](std::size_t slot, int skip) {
    for (int n = 0;; ++n) {
      std::string id = "om_wrap_" + std::to_string(n);
      if ((std::hash<std::string_view>{}(id) & 63) == slot && skip-- == 0)
        return id;
    }
  };
  const std::string a = withHome(62, 0), b = withHome(63, 0), c = withHome(63, 1);
  const auto t0 = Clock::time_point{} + 1h;
  RecentIds ids;
  ids.add(a, t0 + 1s);
  ids.add(b, t0 + 2s);
  ids.add(c, t0 + 2s);
  ASSERT_EQ(ids.slotCount(), 64u);
  ids.pruneBefore(t0 + 1500ms);
  EXPECT_FALSE(ids.contains(a));
  EXPECT_TRUE(ids.contains(b));
  EXPECT_TRUE(ids.contains(c));
}

// Random adds, repeats and prunes checked against a plain map, with the
// position counter starting just below its wrap-around. Ids come from a small
// pool so that repeats and long probe runs (and their removal) are common.
TEST(RecentIds, AgreesWithAPlainMapThroughGrowthRemovalAndWrapAround) {
  for (std::uint32_t firstSeq : {0u, 0x7fffff00u}) {
    SCOPED_TRACE(firstSeq);
    std::mt19937 rng(42);
    RecentIds ids(firstSeq);
    std::map<std::string, Clock::time_point> model;
    auto now = Clock::time_point{} + 1h;
    auto latest = now;
    for (int step = 0; step < 60000; ++step) {
      now += std::chrono::milliseconds(rng() % 3);
      const std::string id = "om_" + std::to_string(rng() % 5000) + (rng() % 2 ? "" : "-long-suffix-x");
      if (rng() % 4 == 0) {
        ids.pruneBefore(now);
        std::erase_if(model, [&](const auto& kv) { return kv.second < now; });
      }
      // A window that swings between 0.2 and 30 seconds grows and shrinks the table.
      const auto window = std::chrono::milliseconds((step / 5000) % 2 ? 200 : 30000);
      const auto expires = now + window;
      if (expires < latest)
        continue; // expiries are only ever given in order
      latest = expires;
      ids.add(id, expires);
      model[id] = expires;
      if (step % 97 == 0) {
        ASSERT_EQ(ids.size(), model.size()) << "step " << step;
        for (const auto& [present, _] : model)
          ASSERT_TRUE(ids.contains(present)) << present << " at step " << step;
        for (int probe = 0; probe < 50; ++probe) {
          const std::string q = "om_" + std::to_string(rng() % 5000) + (probe % 2 ? "" : "-long-suffix-x");
          ASSERT_EQ(ids.contains(q), model.count(q) == 1) << q << " at step " << step;
        }
      }
    }
    ids.pruneBefore(now + 1h);
    EXPECT_EQ(ids.size(), 0u);
    EXPECT_LE(ids.slotCount(), 64u) << "the table is given back after the window empties";
  }
}

} // namespace
