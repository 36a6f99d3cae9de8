// Cancellation contexts. Timing checks only use generous upper bounds (a
// deadline must fire "eventually", within seconds), never tight windows.

#include "support/context.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using support::Context;
using support::ErrorCode;

constexpr auto kPatience = 10s; // upper bound for anything that must happen "soon"

// Polls until ctx is done or the patience runs out.
bool doneWithin(const Context& ctx, std::chrono::milliseconds limit = kPatience) {
  auto until = support::Clock::now() + limit;
  while (!ctx.done()) {
    if (support::Clock::now() > until)
      return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

void expectCanceled(const Context& ctx) {
  EXPECT_TRUE(ctx.done());
  auto err = ctx.err();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "context canceled");
  EXPECT_EQ(err.error().code, ErrorCode::Canceled);
  EXPECT_TRUE(ctx.token().stop_requested());
}

void expectDeadlineExceeded(const Context& ctx) {
  EXPECT_TRUE(ctx.done());
  auto err = ctx.err();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "context deadline exceeded");
  EXPECT_EQ(err.error().code, ErrorCode::DeadlineExceeded);
  EXPECT_TRUE(ctx.token().stop_requested());
}

void expectLive(const Context& ctx) {
  EXPECT_FALSE(ctx.done());
  EXPECT_TRUE(ctx.err());
  EXPECT_FALSE(ctx.token().stop_requested());
}

TEST(Context, BackgroundIsNeverDone) {
  auto bg = Context::background();
  expectLive(bg);
  EXPECT_TRUE(bg.deadline().isInfinite());
  EXPECT_FALSE(bg.deadline().expired());
}

// Guards against cancellation flowing the wrong way (child to parent or to a
// sibling) or not reaching grandchildren.
TEST(Context, CancelPropagatesDownwardOnly) {
  auto [parent, cancelParent] = Context::background().withCancel();
  auto [child, cancelChild] = parent.withCancel();
  auto [sibling, cancelSibling] = parent.withCancel();
  auto [grandchild, cancelGrandchild] = child.withCancel();
  EXPECT_TRUE(child.deadline().isInfinite());

  cancelChild();
  expectCanceled(child);
  expectCanceled(grandchild);
  expectLive(parent);
  expectLive(sibling);
  expectLive(Context::background());

  cancelParent();
  cancelParent(); // repeated cancels are harmless
  expectCanceled(parent);
  expectCanceled(sibling);

  support::Canceler none;
  none(); // a default canceler does nothing
  none.cancel();
}

// A context derived from an already cancelled parent starts out done, also
// through a deadline-derived link.
TEST(Context, DerivedFromCancelledParentIsDoneImmediately) {
  auto [parent, cancel] = Context::background().withCancel();
  cancel();
  auto [child, unused] = parent.withCancel();
  expectCanceled(child);
  expectCanceled(parent.withTimeout(1h));
}

TEST(Context, StopCallbackRunsOnCancel) {
  auto [ctx, cancel] = Context::background().withCancel();
  std::atomic<int> calls{0};
  std::stop_callback cb(ctx.token(), [&] { calls++; });
  EXPECT_EQ(calls.load(), 0);
  cancel();
  cancel();
  EXPECT_EQ(calls.load(), 1);
}

// Guards against the timer never firing, firing with the wrong reason, or
// not reaching callbacks registered on the token.
TEST(Context, TimeoutEndsWithDeadlineExceededAndFiresCallbacks) {
  auto ctx = Context::background().withTimeout(30ms);
  EXPECT_FALSE(ctx.deadline().isInfinite());
  std::promise<void> fired;
  std::stop_callback cb(ctx.token(), [&] { fired.set_value(); });
  ASSERT_EQ(fired.get_future().wait_for(kPatience), std::future_status::ready);
  expectDeadlineExceeded(ctx);
  EXPECT_TRUE(ctx.deadline().expired());
}

TEST(Context, ZeroOrNegativeTimeoutIsDoneAtOnce) {
  expectDeadlineExceeded(Context::background().withTimeout(0s));
  expectDeadlineExceeded(Context::background().withTimeout(-5s));
  expectDeadlineExceeded(Context::background().withDeadline(support::Deadline::zero()));
}

// Guards against a child getting a later deadline than its parent, and
// against the child missing the parent's deadline reason.
TEST(Context, ChildDeadlineIsTheEarlierOfParentAndOwn) {
  auto parent = Context::background().withTimeout(50ms);
  auto laterChild = parent.withTimeout(1h);
  EXPECT_FALSE(parent.deadline() < laterChild.deadline());
  EXPECT_FALSE(laterChild.deadline() < parent.deadline());
  auto [cancelChild, unused] = parent.withCancel();
  EXPECT_FALSE(cancelChild.deadline() < parent.deadline()) << "withCancel inherits the deadline";

  ASSERT_TRUE(doneWithin(laterChild));
  expectDeadlineExceeded(laterChild);
  expectDeadlineExceeded(parent);
  ASSERT_TRUE(doneWithin(cancelChild));
  expectDeadlineExceeded(cancelChild);
}

TEST(Context, ShorterChildDeadlineLeavesParentRunning) {
  auto [parent, cancel] = Context::background().withCancel();
  auto longer = parent.withTimeout(1h);
  auto shorter = longer.withTimeout(20ms);
  EXPECT_TRUE(shorter.deadline() < longer.deadline());
  ASSERT_TRUE(doneWithin(shorter));
  expectDeadlineExceeded(shorter);
  expectLive(longer);
  expectLive(parent);
  cancel();
  expectCanceled(longer);
}

// Guards against a deadline firing later overwriting the first reason, and
// against the timer thread touching the entry of a timer removed by the
// cancel while it waits for it (caught by the address sanitizer).
TEST(Context, FirstReasonWins) {
  auto [parent, cancel] = Context::background().withCancel();
  auto timed = parent.withTimeout(30ms);
  cancel();
  expectCanceled(timed);
  std::this_thread::sleep_for(100ms);
  expectCanceled(timed);

  auto expired = Context::background().withTimeout(10ms);
  ASSERT_TRUE(doneWithin(expired));
  auto [child, cancelChild] = expired.withCancel();
  cancelChild();
  expectDeadlineExceeded(child);
}

TEST(Context, WaitDoneReturnsOnceCancelledFromAnotherThread) {
  auto [ctx, cancel] = Context::background().withCancel();
  std::atomic<bool> returned{false};
  std::thread waiter([&, c = ctx] {
    support::waitDone(c);
    returned = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load());
  cancel();
  waiter.join();
  EXPECT_TRUE(returned.load());

  support::waitDone(ctx); // already done: returns at once
  support::waitDone(Context::background().withTimeout(10ms));
}

// Contexts dropped before their deadline must not leave a timer that later
// touches freed state (caught by the address sanitizer), and the timer
// service must keep serving later deadlines.
TEST(Context, DroppedTimedContextsAreHarmless) {
  for (int i = 0; i < 200; ++i) {
    auto ctx = Context::background().withTimeout(std::chrono::milliseconds(i % 20));
    auto [child, cancel] = ctx.withCancel();
    if (i % 3 == 0)
      cancel();
  }
  std::this_thread::sleep_for(50ms);
  auto later = Context::background().withTimeout(10ms);
  ASSERT_TRUE(doneWithin(later));
  expectDeadlineExceeded(later);
}

// Many threads cancelling, deriving and dropping contexts while the root is
// cancelled: every context derived from the root must end up cancelled
// (those not cancelled by their own canceler only through the root), and
// the thread sanitizer must see no race.
TEST(Context, ConcurrentCancelAndDerive) {
  // Named members rather than a structured binding: the threads' lambdas
  // capture root, and clang cannot capture a structured binding.
  auto rootPair = Context::background().withCancel();
  Context& root = rootPair.first;
  auto& cancelRoot = rootPair.second;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  std::vector<std::vector<std::pair<Context, Context>>> derived(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load())
        std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        auto [c, cancel] = root.withCancel();
        auto timed = c.withTimeout(std::chrono::milliseconds(1 + i % 5));
        derived[t].emplace_back(c, timed);
        if (i % 2)
          cancel();
      }
    });
  }
  threads.emplace_back([&, cancel = cancelRoot] {
    while (!go.load())
      std::this_thread::yield();
    std::this_thread::sleep_for(1ms);
    cancel();
  });
  go = true;
  for (auto& th : threads)
    th.join();
  expectCanceled(root);
  for (const auto& list : derived) {
    for (const auto& [c, timed] : list) {
      expectCanceled(c);
      EXPECT_TRUE(doneWithin(timed));
    }
  }
}

} // namespace
