#include <latch>
#include <mutex>

#include <gtest/gtest.h>

#include "fakes/inproc.h"
#include "fakes/log_capture.h"
#include "support/json.h"

namespace {

using namespace std::chrono_literals;
using devhost::HostReply;
using fakes::InProcessSession;
using support::Context;
namespace bj = boost::json;

using fakes::BarePlugin;

bj::object event(int n) { return {{"type", "t"}, {"data", bj::object{{"n", n}}}, {"event_id", std::to_string(n)}}; }

// Runs f when the scope ends, so that a blocked handler is released even when
// an assertion returns from the test early.
struct OnExit {
  std::function<void()> f;
  ~OnExit() { f(); }
};

struct Events : ::testing::Test {
  InProcessSession s{std::make_shared<BarePlugin>(),
                     [](sdk::Sdk& x) { x.setCapsWanted({"event.subscribe"}); }};
  void SetUp() override { ASSERT_TRUE(s.handshaken()); }
};

// Events of one subscription reach its handler one at a time and in order,
// while another subscription's handler runs in parallel.
TEST_F(Events, InOrderPerSubscriptionAndParallelAcross) {
  std::mutex mu;
  std::vector<int> seenA;
  // Shared with the handler, which may still be waking from release after
  // the test body has returned.
  auto bBlocked = std::make_shared<std::latch>(1);
  auto release = std::make_shared<std::latch>(1);
  auto a = s.sdk().subscribeEvent(Context::background(), "a.*",
                                  [&](const Context&, const sdk::RuntimeEvent& e) {
                                    std::lock_guard lk(mu);
                                    seenA.push_back(int(e.data.at("n").as_int64()));
                                  });
  auto b = s.sdk().subscribeEvent(Context::background(), "b.*",
                                  [bBlocked, release](const Context&, const sdk::RuntimeEvent&) {
                                    bBlocked->count_down();
                                    release->wait();
                                  });
  ASSERT_TRUE(a && b);
  OnExit releaseOnExit{[release] { release->count_down(); }}; // also on an early return
  ASSERT_TRUE(s.host().deliverEvent(*b, event(0)));
  bBlocked->wait(); // b's handler is stuck; a must still flow
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(s.host().deliverEvent(*a, event(i)));
  ASSERT_TRUE(s.host().waitUntil([&] {
    std::lock_guard lk(mu);
    return seenA.size() == 200;
  }, 10s));
  std::lock_guard lk(mu);
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(seenA[size_t(i)], i);
}

TEST_F(Events, FullQueueDropsWithOneWarningPerEvent) {
  fakes::LogCapture logs;
  // Shared with the handler, which outlives an early return of the test body.
  struct State {
    std::latch blocked{1}, release{1};
    std::atomic<int> handled{0};
  };
  auto st = std::make_shared<State>();
  auto id = s.sdk().subscribeEvent(Context::background(), "x",
                                   [st](const Context&, const sdk::RuntimeEvent&) {
                                     if (st->handled++ == 0) {
                                       st->blocked.count_down();
                                       st->release.wait();
                                     }
                                   });
  ASSERT_TRUE(id);
  auto release = [st, once = std::make_shared<std::once_flag>()] {
    std::call_once(*once, [&] { st->release.count_down(); });
  };
  OnExit releaseOnExit{release}; // also when an assertion returns early
  ASSERT_TRUE(s.host().deliverEvent(*id, event(0)));
  st->blocked.wait();
  for (int i = 1; i <= 4096 + 3; ++i)
    ASSERT_TRUE(s.host().deliverEvent(*id, event(i)));
  ASSERT_TRUE(s.host().waitUntil(
      [&] { return logs.withMessage("pluginsdk.event_queue_full").size() == 3; }, 10s));
  auto warn = logs.withMessage("pluginsdk.event_queue_full").at(0);
  EXPECT_NE(warn.find("WARN pluginsdk.event_queue_full component=pluginsdk plugin=bare subscription_id=" + *id),
            std::string::npos)
      << warn;
  release();
  ASSERT_TRUE(s.host().waitUntil([&] { return st->handled.load() == 4097; }, 10s));
}

// A queue task keeps using the handler it looked up until the subscriptions
// change: a handler that replaced it under the same id takes the next event,
// and once the subscription is removed its queued events are neither handled
// nor reported as overflow.
TEST_F(Events, QueueTaskFollowsHandlerChanges) {
  fakes::LogCapture logs;
  s.host().setHandler("event.subscribe", [](const devhost::Envelope&) {
    return HostReply::ok(bj::object{{"subscription_id", "fixed"}});
  });
  struct State {
    std::latch blocked{1}, release{1};
    std::mutex mu;
    std::vector<std::string> seen;
    void add(std::string s) {
      std::lock_guard lk(mu);
      seen.push_back(std::move(s));
    }
    std::vector<std::string> get() {
      std::lock_guard lk(mu);
      return seen;
    }
  };
  auto st = std::make_shared<State>();
  auto bg = Context::background();
  auto first = s.sdk().subscribeEvent(bg, "x", [st](const Context&, const sdk::RuntimeEvent& e) {
    st->add("A" + e.eventId);
    if (e.eventId == "1") {
      st->blocked.count_down();
      st->release.wait();
    }
  });
  ASSERT_TRUE(first);
  auto release = [st, once = std::make_shared<std::once_flag>()] {
    std::call_once(*once, [&] { st->release.count_down(); });
  };
  OnExit releaseOnExit{release};
  ASSERT_TRUE(s.host().deliverEvent("fixed", event(1)));
  ASSERT_TRUE(s.host().deliverEvent("fixed", event(2)));
  st->blocked.wait();
  auto second = s.sdk().subscribeEvent(
      bg, "x", [st](const Context&, const sdk::RuntimeEvent& e) { st->add("B" + e.eventId); });
  ASSERT_TRUE(second);
  release();
  ASSERT_TRUE(s.host().waitUntil([&] { return st->get().size() == 2; }, 5s));
  EXPECT_EQ(st->get(), (std::vector<std::string>{"A1", "B2"}));

  // Removed while events are still arriving: nothing more is handled.
  ASSERT_TRUE(s.sdk().unsubscribeEvent(bg, "fixed"));
  for (int i = 3; i < 50; ++i)
    ASSERT_TRUE(s.host().deliverEvent("fixed", event(i)));
  ASSERT_TRUE(s.sdk().listChains(bg, "")); // a round trip after the events
  EXPECT_EQ(st->get().size(), 2u);
  EXPECT_TRUE(logs.withMessage("pluginsdk.event_queue_full").empty());
}

TEST_F(Events, UndeliverableEventsAreDropped) {
  fakes::LogCapture logs;
  std::atomic<int> handled{0};
  // Before the subscription exists: no handler, dropped silently.
  ASSERT_TRUE(s.host().deliverEvent("sub-1", event(1)));
  auto id = s.sdk().subscribeEvent(Context::background(), "x",
                                   [&](const Context&, const sdk::RuntimeEvent&) { ++handled; });
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "sub-1");
  // An "event" that is a string cannot be converted.
  devhost::Envelope bad;
  bad.jsonrpc = "2.0";
  bad.kind = "EVENT";
  bad.method = "event.deliver";
  bad.params = bus::Payload(bj::value(bj::object{{"subscription_id", *id}, {"event", "oops"}}));
  ASSERT_TRUE(s.host().sendEnvelope(bad));
  // Another method is ignored.
  bad.method = "event.other";
  bad.params = bus::Payload(bj::value(bj::object{{"subscription_id", *id}, {"event", event(2)}}));
  ASSERT_TRUE(s.host().sendEnvelope(bad));
  ASSERT_TRUE(s.host().deliverEvent(*id, event(3)));
  ASSERT_TRUE(s.host().waitUntil([&] { return handled.load() == 1; }, 5s));
  ASSERT_TRUE(s.host().waitUntil([&] { return logs.withMessage("pluginsdk.event_decode_failed").size() == 1; }, 5s));
}

TEST_F(Events, SubscribeAndUnsubscribeRules) {
  auto bg = Context::background();
  EXPECT_EQ(s.sdk().subscribeEvent(bg, "x", nullptr).error().message, "nil event handler");
  s.host().setHandler("event.subscribe", [](const devhost::Envelope&) {
    return HostReply::ok(bj::object{{"subscription_id", ""}});
  });
  EXPECT_EQ(s.sdk()
                .subscribeEvent(bg, "x", [](const Context&, const sdk::RuntimeEvent&) {})
                .error()
                .message,
            "empty subscription id");
  s.host().clearHandler("event.subscribe");
  EXPECT_EQ(s.host().requests("event.subscribe").size(), 1u); // the nil handler sent nothing

  EXPECT_TRUE(s.sdk().unsubscribeEvent(bg, ""));
  EXPECT_TRUE(s.host().requests("event.unsubscribe").empty());

  std::atomic<int> handled{0};
  auto id =
      s.sdk().subscribeEvent(bg, "x", [&](const Context&, const sdk::RuntimeEvent&) { ++handled; });
  ASSERT_TRUE(id);
  EXPECT_EQ(s.host().subscriptions().at(*id), "x");
  // Removal happens locally even when the host call fails.
  s.host().setHandler("event.unsubscribe", [](const devhost::Envelope&) {
    return HostReply::error("GONE", "unknown subscription");
  });
  EXPECT_EQ(s.sdk().unsubscribeEvent(bg, *id).error().message, "GONE: unknown subscription");
  ASSERT_TRUE(s.host().deliverEvent(*id, event(1)));
  ASSERT_TRUE(s.sdk().listChains(bg, "")); // a round trip after the event
  EXPECT_EQ(handled.load(), 0);
}

} // namespace
