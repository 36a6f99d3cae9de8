// The bounded queue: order, capacity, the wake-ups of a waiting taker, and
// the hand-back (items a taker is done with are destroyed by the producing
// thread at its next push).

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/queue.h"

namespace {

using support::BoundedQueue;
using support::Context;

// Notes the thread that destroys it (moved-from copies note nothing).
struct Tracked {
  struct Log {
    std::mutex mu;
    std::vector<std::pair<int, std::thread::id>> destroyed;
  };
  int n = 0;
  std::shared_ptr<Log> log;
  Tracked(int n, std::shared_ptr<Log> log) : n(n), log(std::move(log)) {}
  Tracked(Tracked&& o) noexcept : n(o.n), log(std::move(o.log)) {}
  Tracked& operator=(Tracked&&) = delete;
  ~Tracked() {
    if (log) {
      std::lock_guard lk(log->mu);
      log->destroyed.emplace_back(n, std::this_thread::get_id());
    }
  }
};

TEST(BoundedQueue, HandedBackItemsAreDestroyedOnThePushingThread) {
  auto log = std::make_shared<Tracked::Log>();
  BoundedQueue<Tracked> q(4);
  const auto producer = std::this_thread::get_id();
  ASSERT_TRUE(q.tryPush(Tracked(1, log)));
  ASSERT_TRUE(q.tryPush(Tracked(2, log)));
  std::thread taker([&] {
    auto first = q.pop(Context::background());
    ASSERT_TRUE(first);
    auto second = q.pop(Context::background(), first);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->n, 2);
    // Nothing follows; the hand-back of item 2 happens on the way into a
    // wait that the push below ends.
    auto third = q.pop(Context::background(), second);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->n, 3);
  });
  // Wait until the taker is blocked with both items handed back.
  while (q.size() != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lk(log->mu);
    EXPECT_TRUE(log->destroyed.empty()) << "handed-back items wait for the producer";
  }
  ASSERT_TRUE(q.tryPush(Tracked(3, log)));
  taker.join();
  std::lock_guard lk(log->mu);
  int byProducer = 0;
  for (auto& [n, who] : log->destroyed)
    if ((n == 1 || n == 2) && who == producer)
      ++byProducer;
  EXPECT_EQ(byProducer, 2);
}

// Without pushes, only a bounded number of finished items waits; the taker
// destroys the rest itself.
TEST(BoundedQueue, HandBackIsBoundedWhileTheProducerIsQuiet) {
  auto log = std::make_shared<Tracked::Log>();
  BoundedQueue<Tracked> q(1000);
  for (int i = 0; i < 1000; ++i)
    ASSERT_TRUE(q.tryPush(Tracked(i, log)));
  std::optional<Tracked> handled;
  for (int i = 0; i < 1000; ++i) {
    auto item = q.pop(Context::background(), handled);
    ASSERT_TRUE(item);
    handled.emplace(std::move(*item));
  }
  handled.reset();
  std::lock_guard lk(log->mu);
  EXPECT_GE(log->destroyed.size(), 1000u - 256u);
  EXPECT_LT(log->destroyed.size(), 1000u);
}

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

TEST(BoundedQueue, CloseDropsQueuedAndHandedBackItems) {
  auto log = std::make_shared<Tracked::Log>();
  BoundedQueue<Tracked> q(2);
  ASSERT_TRUE(q.tryPush(Tracked(1, log)));
  ASSERT_TRUE(q.tryPush(Tracked(2, log)));
  EXPECT_FALSE(q.tryPush(Tracked(3, log))) << "full";
  auto one = q.pop(Context::background());
  ASSERT_TRUE(one);
  auto two = q.pop(Context::background(), one);
  ASSERT_TRUE(two);
  two.reset();
  q.close();
  EXPECT_FALSE(q.pop(Context::background()));
  EXPECT_FALSE(q.tryPush(Tracked(4, log)));
  std::lock_guard lk(log->mu);
  EXPECT_EQ(log->destroyed.size(), 4u) << "every item is destroyed once";
}

} // namespace
