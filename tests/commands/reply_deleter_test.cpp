// The reply deleter against the Feishu simulator: deletions after their
// delay, a replaced reply at once, and nothing left running or pending once
// the context ends.

#include "commands/reply_deleter.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "feishusim/sim.h"

namespace {

using namespace std::chrono_literals;
using support::Context;
namespace route = feishusim::route;

struct ReplyDeleterTest : ::testing::Test {
  feishusim::Simulator sim;
  std::shared_ptr<feishu::Client> client;
  commands::ReplyDeleter deleter{support::log::Logger(support::log::Format::Text, {})};

  void SetUp() override {
    ASSERT_TRUE(sim.start());
    for (const char* chat : {"oc_a", "oc_b", "oc_c"})
      sim.addChat(chat);
    client = std::make_shared<feishu::Client>(sim.baseUrl(), "cli", "secret",
                                              std::make_shared<feishu::HttpClient>(5000ms));
  }
  std::vector<std::string> deleted() {
    std::vector<std::string> out;
    for (const auto& r : sim.requests(route::kRemove))
      out.push_back(r.segments.back());
    return out;
  }
};

// Guards the one-slot-per-chat rule and its timing: the replaced reply goes
// at once, the latest after its delay, another chat's on its own clock.
TEST_F(ReplyDeleterTest, DeletesAfterTheDelayAndReplacedRepliesAtOnce) {
  auto [ctx, cancel] = Context::background().withCancel();
  std::thread runner([&, c = ctx] { deleter.run(c); });

  const auto start = std::chrono::steady_clock::now();
  deleter.schedule("oc_a", "om_a1", client, 10s);
  deleter.schedule("oc_b", "om_b1", client, 300ms);
  deleter.schedule("oc_a", "om_a2", client, 600ms);
  deleter.schedule("oc_a", "", client, 600ms);       // nothing to delete
  deleter.schedule("oc_c", "om_c1", client, 0ms);    // replies stay
  ASSERT_TRUE(sim.waitForRequests(route::kRemove, 1, 5s));
  EXPECT_EQ(deleted()[0], "om_a1");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 290ms);

  ASSERT_TRUE(sim.waitForRequests(route::kRemove, 3, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
  EXPECT_EQ(deleted(), (std::vector<std::string>{"om_a1", "om_b1", "om_a2"}));
  EXPECT_EQ(deleter.pending(), 0u);

  cancel.cancel();
  runner.join();
}

// Guards shutdown: the runner ends as soon as its context does, drops what
// is not yet due, and a second runner started meanwhile returns at once.
TEST_F(ReplyDeleterTest, EndsWithItsContextAndDropsPendingDeletions) {
  auto [ctx, cancel] = Context::background().withCancel();
  auto first = std::async(std::launch::async, [&, c = ctx] { deleter.run(c); });
  deleter.schedule("oc_a", "om_late", client, 60s);
  std::this_thread::sleep_for(50ms);
  auto second = std::async(std::launch::async, [&, c = ctx] { deleter.run(c); });
  EXPECT_EQ(second.wait_for(5s), std::future_status::ready) << "a second runner must not wait";

  cancel.cancel();
  EXPECT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(deleter.pending(), 0u);
  EXPECT_TRUE(deleted().empty());

  // A new service context gets a new runner.
  auto [ctx2, cancel2] = Context::background().withCancel();
  std::thread again([&, c = ctx2] { deleter.run(c); });
  deleter.schedule("oc_a", "om_next", client, 10ms);
  EXPECT_TRUE(sim.waitForRequests(route::kRemove, 1, 5s));
  cancel2.cancel();
  again.join();
}

} // namespace
