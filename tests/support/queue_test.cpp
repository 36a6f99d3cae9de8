// The bounded queue: order, capacity, the wake-ups of a waiting taker, and
// what close does to queued items.

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/queue.h"

namespace {

using support::BoundedQueue;
using support::Context;

// Notes its destruction (moved-from copies note nothing).
struct Tracked {
  struct Log {
    std::mutex mu;
    std::vector<int> destroyed;
  };
  int n = 0;
  std::shared_ptr<Log> log;
  Tracked(int n, std::shared_ptr<Log> log) : n(n), log(std::move(log)) {}
  Tracked(Tracked&& o) noexcept : n(o.n), log(std::move(o.log)) {}
  Tracked& operator=(Tracked&&) = delete;
  ~Tracked() {
    if (log) {
      std::lock_guard lk(log->mu);
      log->destroyed.push_back(n);
    }
  }
};

TEST(BoundedQueue, KeepsOrderAndRefusesBeyondCapacity) {
  BoundedQueue<int> q(3);
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(q.tryPush(i));
  EXPECT_FALSE(q.tryPush(4)) << "full";
  EXPECT_EQ(q.pop(Context::background()), 1);
  EXPECT_TRUE(q.tryPush(5)) << "room again after a pop";
  EXPECT_EQ(q.pop(Context::background()), 2);
  EXPECT_EQ(q.pop(Context::background()), 3);
  EXPECT_EQ(q.pop(Context::background()), 5);
  EXPECT_EQ(q.size(), 0u);
}

// A taker that sleeps on an empty queue wakes for each of the three reasons
// it may stop waiting, and returns what that reason calls for.
TEST(BoundedQueue, WaitingTakerWakesOnPushCloseOrContext) {
  struct Case {
    const char* name;
    std::function<void(BoundedQueue<int>&, const support::Canceler&)> wake;
    std::optional<int> want;
  };
  const Case cases[] = {
      {"push", [](BoundedQueue<int>& q, const support::Canceler&) { EXPECT_TRUE(q.tryPush(7)); }, 7},
      {"close", [](BoundedQueue<int>& q, const support::Canceler&) { q.close(); }, std::nullopt},
      {"context", [](BoundedQueue<int>&, const support::Canceler& cancel) { cancel(); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedQueue<int> q(4);
    auto [ctx, cancel] = Context::background().withCancel();
    auto taken = std::async(std::launch::async, [&q, ctx = ctx] { return q.pop(ctx); });
    // Long enough for the taker to be asleep in its wait, not still on its way in.
    EXPECT_EQ(taken.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    c.wake(q, cancel);
    ASSERT_EQ(taken.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "taker never woke";
    EXPECT_EQ(taken.get(), c.want);
  }
}

TEST(BoundedQueue, CloseDropsQueuedItemsAndRefusesMore) {
  auto log = std::make_shared<Tracked::Log>();
  BoundedQueue<Tracked> q(2);
  ASSERT_TRUE(q.tryPush(Tracked(1, log)));
  ASSERT_TRUE(q.tryPush(Tracked(2, log)));
  EXPECT_FALSE(q.tryPush(Tracked(3, log))) << "full";
  auto one = q.pop(Context::background());
  ASSERT_TRUE(one);
  EXPECT_EQ(one->n, 1);
  one.reset();
  q.close();
  EXPECT_TRUE(q.isClosed());
  EXPECT_FALSE(q.pop(Context::background())) << "item 2 was dropped";
  EXPECT_FALSE(q.tryPush(Tracked(4, log)));
  std::lock_guard lk(log->mu);
  std::sort(log->destroyed.begin(), log->destroyed.end());
  EXPECT_EQ(log->destroyed, (std::vector<int>{1, 2, 3, 4})) << "every item is destroyed once";
}

} // namespace
