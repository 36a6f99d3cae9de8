// Objects handed to the late-release runner are freed on the runner, not by
// the caller; without a runner, and once the runner's context has ended,
// they are freed at once by the caller, so nothing is kept after shutdown.

#include "support/late_release.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using support::Context;
using support::LateRelease;

// An object that reports the thread it was freed on.
std::shared_ptr<void> tracked(std::promise<std::thread::id>& freedOn) {
  return std::shared_ptr<int>(new int(0), [&freedOn](int* p) {
    delete p;
    freedOn.set_value(std::this_thread::get_id());
  });
}

TEST(LateRelease, FreesOnTheRunnerWhileItWorksAndInTheCallerOtherwise) {
  LateRelease r;
  const auto caller = std::this_thread::get_id();

  std::promise<std::thread::id> before;
  r.release(tracked(before));
  EXPECT_EQ(before.get_future().get(), caller);

  auto [ctx, cancel] = Context::background().withCancel();
  std::thread runner([&r, ctx = ctx] { r.run(ctx); });
  // The runner is up once something handed over is freed elsewhere.
  std::thread::id freedOn = caller;
  for (int i = 0; i < 1000 && freedOn == caller; ++i) {
    std::promise<std::thread::id> during;
    auto f = during.get_future();
    r.release(tracked(during));
    freedOn = f.get();
    if (freedOn == caller)
      std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(freedOn, runner.get_id());
  // A second runner returns at once.
  r.run(ctx);

  cancel.cancel();
  runner.join();
  std::promise<std::thread::id> after;
  r.release(tracked(after));
  EXPECT_EQ(after.get_future().get(), caller);
}

} // namespace
