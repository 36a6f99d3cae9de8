#include <atomic>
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
  // Milliseconds on the session's clock, moved only by the tests.
  std::shared_ptr<std::atomic<std::int64_t>> clockMs = std::make_shared<std::atomic<std::int64_t>>(0);
  InProcessSession s{std::make_shared<BarePlugin>(), [now = clockMs](sdk::Sdk& x) {
                       x.setCapsWanted({"event.subscribe"});
                       x.setClock([now] {
                         return support::Clock::time_point(std::chrono::milliseconds(now->load()));
                       });
                     }};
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

// A handler that blocks on its first event until released, and notes the
// ids of every event it gets. Shared with the handler, which may still be
// waking from release after the test body has returned.
struct Recorder {
  std::latch blocked{1}, release{1};
  std::once_flag released;
  std::mutex mu;
  std::vector<std::string> ids;
  // Kept only when asked, with whether each one's data is in storage of its
  // own rather than in that of the frame it came in.
  std::vector<sdk::RuntimeEvent> events;
  std::vector<bool> ownStorage;
  bool keepEvents = false;

  static sdk::EventHandler handler(const std::shared_ptr<Recorder>& r) {
    return [r](const Context&, const sdk::RuntimeEvent& e) {
      bool first;
      {
        std::lock_guard lk(r->mu);
        first = r->ids.empty();
        r->ids.push_back(e.eventId);
        if (r->keepEvents) {
          r->events.push_back(e);
          r->ownStorage.push_back(e.data.storage().get() == bj::storage_ptr().get());
        }
      }
      if (first) {
        r->blocked.count_down();
        r->release.wait();
      }
    };
  }
  void unblock() {
    std::call_once(released, [&] { release.count_down(); });
  }
  size_t count() {
    std::lock_guard lk(mu);
    return ids.size();
  }
};

bj::object textEvent(const std::string& id, size_t textBytes, bool done = false) {
  bj::object data{{"content", std::string(textBytes, 'x')}};
  if (done)
    data["done"] = true;
  return {{"type", "brain.llm.stream"}, {"data", std::move(data)}, {"event_id", id}};
}

std::vector<std::string> warnings(fakes::LogCapture& logs) {
  return logs.withMessage("pluginsdk.event_queue_full");
}

// A queue over its count or its bytes drops what arrives, while an event that
// still fits passes and an event the subscriber keeps is queued anyway; what
// is queued reaches the handler in the order it came.
TEST_F(Events, QueueBoundsDropButKeptEventsPass) {
  constexpr size_t kBig = 6 << 20; // two fit in the bytes bound, three do not
  struct Delivery {
    size_t textBytes;
    bool done;
    bool queued;
    int times = 1;
  };
  struct Case {
    const char* name;
    std::vector<Delivery> deliveries;
  };
  const Case cases[] = {
      {"by count",
       {{10, false, true, int(sdk::kEventQueueCapacity)},
        {10, false, false},
        {10, true, true},
        {10, false, false}}},
      {"by bytes",
       {{kBig, false, true, 2},
        {kBig, false, false},
        {10, false, true},
        {kBig, true, true},
        {10, false, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::LogCapture logs;
    auto r = std::make_shared<Recorder>();
    OnExit releaseOnExit{[r] { r->unblock(); }}; // also when an assertion returns early
    sdk::SubscribeOptions opts;
    opts.keep = [](const sdk::RuntimeEvent& e) { return e.data.contains("done"); };
    auto bg = Context::background();
    auto id = s.sdk().subscribeEvent(bg, std::string("bounds ") + c.name, Recorder::handler(r),
                                     opts);
    ASSERT_TRUE(id);
    ASSERT_TRUE(s.host().deliverEvent(*id, textEvent("blocker", 10)));
    r->blocked.wait();
    std::vector<std::string> want{"blocker"};
    int n = 0, dropped = 0;
    for (const auto& d : c.deliveries) {
      for (int i = 0; i < d.times; ++i) {
        std::string eventId = std::to_string(n++);
        ASSERT_TRUE(s.host().deliverEvent(*id, textEvent(eventId, d.textBytes, d.done)));
        if (d.queued)
          want.push_back(eventId);
        else
          ++dropped;
      }
    }
    ASSERT_TRUE(s.sdk().listChains(bg, "")); // a round trip after the events
    auto load = s.sdk().eventQueueLoad(*id);
    ASSERT_TRUE(load);
    EXPECT_EQ(load->events, want.size() - 1);
    EXPECT_FALSE(warnings(logs).empty());
    r->unblock();
    ASSERT_TRUE(s.host().waitUntil([&] { return r->count() == want.size(); }, 10s))
        << r->count() << " of " << want.size() << " handled";
    ASSERT_TRUE(s.sdk().listChains(bg, ""));
    std::lock_guard lk(r->mu);
    EXPECT_EQ(r->ids, want);
    EXPECT_EQ(dropped, 2);
    ASSERT_TRUE(s.sdk().unsubscribeEvent(bg, *id));
  }
}

// The subscriber's trim runs before an event waits: twenty large pieces that
// arrive while the handler is busy hold about what is left of them, not the
// twenty megabytes they came with (which the bytes bound would also refuse).
// Cut texts are copied out of the frame they were parsed in, which would
// otherwise stay whole in memory as long as any part of it lives.
TEST_F(Events, TrimRunsBeforeTheEventWaits) {
  constexpr size_t kPiece = 1 << 20, kShown = 3500;
  auto r = std::make_shared<Recorder>();
  r->keepEvents = true;
  OnExit releaseOnExit{[r] { r->unblock(); }};
  sdk::SubscribeOptions opts;
  opts.trim = [](sdk::RuntimeEvent& e) {
    if (auto* text = e.data.if_contains("content"); text && text->is_string()) {
      if (text->get_string().size() > kShown)
        text->get_string().resize(kShown);
    }
  };
  auto bg = Context::background();
  auto id = s.sdk().subscribeEvent(bg, "brain.llm.stream", Recorder::handler(r), opts);
  ASSERT_TRUE(id);
  ASSERT_TRUE(s.host().deliverEvent(*id, textEvent("blocker", 10)));
  r->blocked.wait();
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(s.host().deliverEvent(*id, textEvent(std::to_string(i), kPiece)));
  ASSERT_TRUE(s.sdk().listChains(bg, "")); // a round trip after the events
  auto load = s.sdk().eventQueueLoad(*id);
  ASSERT_TRUE(load);
  EXPECT_EQ(load->events, 20u);
  EXPECT_GE(load->bytes, 20 * kShown);
  EXPECT_LE(load->bytes, 20 * (kShown + 1024)) << "held bytes are those of the trimmed events";
  r->unblock();
  ASSERT_TRUE(s.host().waitUntil([&] { return r->count() == 21; }, 10s));
  std::lock_guard lk(r->mu);
  for (size_t i = 1; i < r->events.size(); ++i) {
    const auto& e = r->events[i];
    SCOPED_TRACE(e.eventId);
    EXPECT_EQ(e.eventId, std::to_string(i - 1));
    EXPECT_EQ(e.data.at("content").as_string().size(), kShown);
    EXPECT_TRUE(r->ownStorage[i]) << "a trimmed event still holds its whole frame";
  }
}

// A trim that throws drops its event with a warning; the session and the
// subscription go on.
TEST_F(Events, ThrowingTrimDropsOnlyItsEvent) {
  fakes::LogCapture logs;
  auto r = std::make_shared<Recorder>();
  r->unblock();
  sdk::SubscribeOptions opts;
  opts.trim = [](sdk::RuntimeEvent& e) {
    if (e.eventId == "bad")
      (void)e.data.at("missing"); // throws
  };
  auto id = s.sdk().subscribeEvent(Context::background(), "x", Recorder::handler(r), opts);
  ASSERT_TRUE(id);
  ASSERT_TRUE(s.host().deliverEvent(*id, textEvent("bad", 10)));
  ASSERT_TRUE(s.host().deliverEvent(*id, textEvent("good", 10)));
  ASSERT_TRUE(s.host().waitUntil([&] { return r->count() == 1; }, 10s));
  {
    std::lock_guard lk(r->mu);
    EXPECT_EQ(r->ids, std::vector<std::string>{"good"});
  }
  auto failed = logs.withMessage("pluginsdk.event_trim_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("subscription_id=" + *id), std::string::npos) << failed[0];
}

// Overflow warnings come at most once a second per subscription, each with
// the count of events dropped since the one before; drops left over from a
// burst are told with the next event that passes once the second is over.
TEST_F(Events, OverflowWarningsAreRateLimited) {
  fakes::LogCapture logs;
  auto r = std::make_shared<Recorder>();
  OnExit releaseOnExit{[r] { r->unblock(); }};
  auto bg = Context::background();
  auto id = s.sdk().subscribeEvent(bg, "x", Recorder::handler(r));
  ASSERT_TRUE(id);
  ASSERT_TRUE(s.host().deliverEvent(*id, event(0)));
  r->blocked.wait();
  int n = 1;
  auto deliver = [&](int count) {
    for (int i = 0; i < count; ++i)
      ASSERT_TRUE(s.host().deliverEvent(*id, event(n++)));
    ASSERT_TRUE(s.sdk().listChains(bg, "")); // a round trip after the events
  };
  auto dropCounts = [&] {
    std::vector<std::string> out;
    for (const auto& w : warnings(logs)) {
      EXPECT_NE(w.find("WARN pluginsdk.event_queue_full component=pluginsdk plugin=bare "
                       "subscription_id=" +
                       *id + " dropped="),
                std::string::npos)
          << w;
      auto at = w.find("dropped=");
      out.push_back(w.substr(at + 8, w.find_first_of(" \n", at) - at - 8));
    }
    return out;
  };
  deliver(int(sdk::kEventQueueCapacity) + 3);
  EXPECT_EQ(dropCounts(), (std::vector<std::string>{"1"})) << "the first drop is told at once";
  clockMs->fetch_add(1000);
  deliver(1);
  EXPECT_EQ(dropCounts(), (std::vector<std::string>{"1", "3"}));
  deliver(1); // within the second: held back
  EXPECT_EQ(dropCounts(), (std::vector<std::string>{"1", "3"}));
  r->unblock();
  ASSERT_TRUE(s.host().waitUntil(
      [&] { return r->count() == 1 + sdk::kEventQueueCapacity; }, 10s));
  clockMs->fetch_add(1000);
  deliver(1); // passes, and tells the drop held back
  EXPECT_EQ(dropCounts(), (std::vector<std::string>{"1", "3", "1"}));
  deliver(1); // passes with nothing to tell
  EXPECT_EQ(dropCounts().size(), 3u);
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
