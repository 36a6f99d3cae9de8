// Cancellable sleep: a retry loop waits in it, so it must last its full time
// when nothing happens and end at once when the context ends.

#include "support/sleep.h"

#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using support::Context;

TEST(SleepFor, LastsItsTimeWhenNotCancelled) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(support::sleepFor(Context::background(), 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
}

TEST(SleepFor, EndsEarlyOnCancelOrDeadline) {
  {
    auto [ctx, cancel] = Context::background().withCancel();
    std::thread canceller([c = cancel] {
      std::this_thread::sleep_for(20ms);
      c();
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(support::sleepFor(ctx, 1h));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    canceller.join();
  }
  {
    auto ctx = Context::background().withTimeout(20ms);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(support::sleepFor(ctx, 1h));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  }
  {
    // Already ended: returns at once.
    auto [ctx, cancel] = Context::background().withCancel();
    cancel();
    EXPECT_FALSE(support::sleepFor(ctx, 1h));
  }
}

} // namespace
