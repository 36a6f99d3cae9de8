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

// The byte bound refuses an item that would take the queue over it while a
// smaller one still fits; an empty queue takes any single item; a forced
// item goes in over both bounds and still counts, so that later offers wait
// for the taker; a pop gives its bytes back.
TEST(BoundedQueue, BytesBoundAndForcedItems) {
  struct Step {
    char op; // 't' tryPush, 'a' pushAlways, 'p' pop
    int item;
    size_t bytes;
    bool ok; // the push's result, or for a pop that it gave this item
    size_t bytesAfter;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"over the bytes refused, smaller still fits",
       {{'t', 1, 60, true, 60}, {'t', 2, 50, false, 60}, {'t', 3, 40, true, 100},
        {'t', 4, 1, false, 100}, {'p', 1, 0, true, 40}, {'t', 5, 50, true, 90}}},
      {"empty queue takes an item larger than the bound",
       {{'t', 1, 500, true, 500}, {'t', 2, 1, false, 500}, {'p', 1, 0, true, 0},
        {'t', 3, 1, true, 1}}},
      {"forced item over the bytes, then in order",
       {{'t', 1, 90, true, 90}, {'a', 2, 80, true, 170}, {'t', 3, 1, false, 170},
        {'p', 1, 0, true, 80}, {'p', 2, 0, true, 0}}},
      {"forced item over the count",
       {{'t', 1, 1, true, 1}, {'t', 2, 1, true, 2}, {'t', 3, 1, true, 3}, {'t', 4, 1, false, 3},
        {'a', 5, 1, true, 4}, {'p', 1, 0, true, 3}, {'t', 6, 1, false, 3}, {'p', 2, 0, true, 2},
        {'t', 7, 1, true, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedQueue<int> q(3, 100);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(testing::Message() << "step " << i);
      if (s.op == 'p')
        EXPECT_EQ(q.pop(Context::background()), std::optional<int>(s.item));
      else if (s.op == 'a')
        EXPECT_EQ(q.pushAlways(s.item, s.bytes, true), s.ok);
      else
        EXPECT_EQ(q.tryPush(s.item, s.bytes, true), s.ok);
      EXPECT_EQ(q.bytes(), s.bytesAfter);
    }
  }
  BoundedQueue<int> closed(3, 100);
  closed.close();
  EXPECT_FALSE(closed.pushAlways(1, 1)) << "a closed queue refuses even a forced item";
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
