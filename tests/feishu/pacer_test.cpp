// The pacer on a clock moved by hand: each window (per message, per chat,
// per card, per API by the second and by the minute) lets through what fits
// and holds back the next call; waiting calls go at their time, collapse
// when they edit the same message, go one at a time and in order on one
// card, end when their context does, and never start a wait they cannot
// finish before their deadline.

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "feishu/pacer.h"

namespace {

using namespace std::chrono_literals;
using feishu::PacedCall;
using feishu::Pacer;
using feishu::PacerTime;
using support::Context;

// A clock that moves only when told, and tells the pacer when it does.
class ManualClock final : public feishu::PacerClock {
public:
  PacerTime now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  void waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv,
                 std::stop_token stop, PacerTime until,
                 const std::function<bool()>& done) override {
    cv.wait(lk, stop, [&] { return done() || now() >= until; });
  }
  void advance(std::chrono::nanoseconds d, Pacer& pacer) {
    {
      std::lock_guard lk(mu_);
      now_ += d;
    }
    pacer.clockMoved();
  }

private:
  mutable std::mutex mu_;
  PacerTime now_ = PacerTime(std::chrono::hours(1000));
};

feishu::PacerLimits exactLimits() {
  feishu::PacerLimits l;
  l.secondMargin = 0ms;
  l.minuteMargin = 0ms;
  return l;
}

PacedCall edit(std::string_view id, std::uint64_t order = 0) {
  return PacedCall{"update", PacedCall::Kind::Edit, id, order};
}
PacedCall send(std::string_view chat) { return PacedCall{"send", PacedCall::Kind::Send, chat}; }
PacedCall other(std::string_view api) { return PacedCall{api}; }
PacedCall cardOperation(std::string_view cardId) {
  return PacedCall{"cardkit.content", PacedCall::Kind::Card, cardId};
}

struct Fixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Pacer pacer;
  explicit Fixture(feishu::PacerLimits limits = exactLimits()) : pacer(limits, clock) {}

  // Whether the call may go right now: with the deadline now, a call that
  // would have to wait is refused at once.
  bool goesNow(const PacedCall& call) {
    auto g = pacer.acquire(Context::background(), call, clock->now());
    if (g && *g == Pacer::Grant::Go)
      pacer.finish(call);
    return g.has_value();
  }
  void advance(std::chrono::nanoseconds d) { clock->advance(d, pacer); }
  // Blocks (briefly, in real time) until n calls wait.
  bool waitForWaiting(std::size_t n) {
    for (int i = 0; i < 5000 && pacer.waiting() != n; ++i)
      std::this_thread::sleep_for(1ms);
    return pacer.waiting() == n;
  }
};

// A step of a case: move the clock, then make `count` calls that must all
// go (or, with goes false, the first of which must be held back).
struct Step {
  std::chrono::milliseconds advance;
  std::function<PacedCall(int)> call;
  int count;
  bool goes;
};

TEST(PacerTest, WindowsLetThroughWhatFitsAndHoldBackTheNext) {
  auto sameMessage = [](int) { return edit("om_1"); };
  auto sameChat = [](int) { return send("oc_1"); };
  std::vector<std::string> names;
  for (int i = 0; i < 2000; ++i)
    names.push_back("oc_" + std::to_string(i));
  std::atomic<int> next{0};
  auto newChat = [&](int) { return send(names[size_t(next++) % names.size()]); };
  auto deletion = [](int) { return other("delete"); };
  auto sameCard = [](int) { return cardOperation("7300000000000000001"); };
  feishu::PacerLimits noCardWindow = exactLimits();
  noCardWindow.operationsPerCardPerSecond = 0;
  struct Case {
    const char* name;
    feishu::PacerLimits limits;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"5 edits of one message per second",
       exactLimits(),
       {{0ms, sameMessage, 5, true},
        {0ms, sameMessage, 1, false},
        {0ms, [](int) { return edit("om_2"); }, 1, true},
        {999ms, sameMessage, 1, false},
        {1ms, sameMessage, 5, true},
        {0ms, sameMessage, 1, false}}},
      {"5 sends to one chat per second",
       exactLimits(),
       {{0ms, sameChat, 5, true},
        {0ms, sameChat, 1, false},
        {0ms, [](int) { return send("oc_2"); }, 5, true},
        {500ms, sameChat, 1, false},
        {500ms, sameChat, 5, true}}},
      {"50 calls of one API per second, other APIs apart",
       exactLimits(),
       {{0ms, newChat, 50, true},
        {0ms, newChat, 1, false},
        {0ms, deletion, 50, true},
        {999ms, newChat, 1, false},
        {1ms, newChat, 50, true}}},
      {"1,000 calls of one API per minute",
       exactLimits(),
       {{0ms, newChat, 50, true},  {1000ms, newChat, 50, true}, {1000ms, newChat, 50, true},
        {1000ms, newChat, 50, true}, {1000ms, newChat, 50, true}, {1000ms, newChat, 50, true},
        {1000ms, newChat, 50, true}, {1000ms, newChat, 50, true}, {1000ms, newChat, 50, true},
        {1000ms, newChat, 50, true}, {1000ms, newChat, 50, true}, {1000ms, newChat, 50, true},
        {1000ms, newChat, 50, true}, {1000ms, newChat, 50, true}, {1000ms, newChat, 50, true},
        {1000ms, newChat, 50, true}, {1000ms, newChat, 50, true}, {1000ms, newChat, 50, true},
        {1000ms, newChat, 50, true}, {1000ms, newChat, 50, true}, // 1,000 in 20 s
        {1000ms, newChat, 1, false},
        {39999ms, newChat, 1, false}, // 59.999 s after the first
        {1ms, newChat, 50, true},
        {0ms, newChat, 1, false}}},
      {"10 operations on one card per second, other cards apart",
       exactLimits(),
       {{0ms, sameCard, 10, true},
        {0ms, sameCard, 1, false},
        {0ms, [](int) { return cardOperation("7300000000000000002"); }, 10, true},
        {999ms, sameCard, 1, false},
        {1ms, sameCard, 10, true},
        {0ms, sameCard, 1, false}}},
      {"no card window when its limit is 0, the API's still holds",
       noCardWindow,
       {{0ms, sameCard, 50, true}, {0ms, sameCard, 1, false}}},
      {"the default windows keep a margin over Feishu's second",
       feishu::PacerLimits{},
       {{0ms, sameMessage, 5, true},
        {1000ms, sameMessage, 1, false},
        {99ms, sameMessage, 1, false},
        {1ms, sameMessage, 1, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.limits);
    int stepNo = 0;
    for (const auto& step : c.steps) {
      SCOPED_TRACE("step " + std::to_string(stepNo++));
      f.advance(step.advance);
      if (!step.goes) {
        EXPECT_FALSE(f.goesNow(step.call(0)));
        continue;
      }
      for (int i = 0; i < step.count; ++i)
        ASSERT_TRUE(f.goesNow(step.call(i))) << "call " << i;
    }
  }
}

TEST(PacerTest, HeldApiWaitsForTheReset) {
  Fixture f;
  f.pacer.holdApi("send", f.clock->now() + 3s);
  EXPECT_FALSE(f.goesNow(send("oc_1")));
  EXPECT_TRUE(f.goesNow(other("delete")));
  f.advance(2999ms);
  EXPECT_FALSE(f.goesNow(send("oc_1")));
  f.advance(1ms);
  EXPECT_TRUE(f.goesNow(send("oc_1")));
}

// A call that must wait sleeps until its time, not longer and not shorter.
TEST(PacerTest, AHeldCallGoesAtItsTime) {
  Fixture f;
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(f.goesNow(send("oc_1")));
  auto sixth = std::async(std::launch::async, [&] {
    return f.pacer.acquire(Context::background(), send("oc_1"), f.clock->now() + 10s);
  });
  ASSERT_TRUE(f.waitForWaiting(1));
  f.advance(999ms);
  EXPECT_EQ(sixth.wait_for(20ms), std::future_status::timeout);
  f.advance(1ms);
  auto g = sixth.get();
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, Pacer::Grant::Go);
}

// Edits that wait for one message collapse into the latest: the earlier
// ends at once without a request, and the latest goes at the earlier's time.
TEST(PacerTest, WaitingEditsOfOneMessageCollapseIntoTheLatest) {
  Fixture f;
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(f.goesNow(edit("om_1")));
  auto deadline = f.clock->now() + 10s;
  auto first = std::async(std::launch::async, [&] {
    return f.pacer.acquire(Context::background(), edit("om_1"), deadline);
  });
  ASSERT_TRUE(f.waitForWaiting(1));
  auto second = std::async(std::launch::async, [&] {
    return f.pacer.acquire(Context::background(), edit("om_1"), deadline);
  });
  auto g1 = first.get(); // ends without the clock moving
  ASSERT_TRUE(g1);
  EXPECT_EQ(*g1, Pacer::Grant::Superseded);
  ASSERT_TRUE(f.waitForWaiting(1));
  // Another message's edits are not touched.
  EXPECT_TRUE(f.goesNow(edit("om_2")));
  f.advance(1s);
  auto g2 = second.get();
  ASSERT_TRUE(g2);
  EXPECT_EQ(*g2, Pacer::Grant::Go);
  f.pacer.finish(edit("om_1"));
  // The taken-over time was one reservation: the window holds 5, not 6.
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(f.goesNow(edit("om_1"))) << i;
  EXPECT_FALSE(f.goesNow(edit("om_1")));
}

// With orders, an older content never replaces a newer one: it is
// superseded by the newer edit waiting or already made.
TEST(PacerTest, AnOlderEditIsSupersededByANewerOne) {
  Fixture f;
  auto deadline = f.clock->now() + 10s;
  auto g = f.pacer.acquire(Context::background(), edit("om_1", 7), deadline);
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, Pacer::Grant::Go);
  f.pacer.finish(edit("om_1", 7));
  auto stale = f.pacer.acquire(Context::background(), edit("om_1", 6), deadline);
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, Pacer::Grant::Superseded);

  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(f.goesNow(edit("om_1", 8)));
  auto newer = std::async(std::launch::async, [&] {
    return f.pacer.acquire(Context::background(), edit("om_1", 10), deadline);
  });
  ASSERT_TRUE(f.waitForWaiting(1));
  auto older = f.pacer.acquire(Context::background(), edit("om_1", 9), deadline);
  ASSERT_TRUE(older);
  EXPECT_EQ(*older, Pacer::Grant::Superseded);
  EXPECT_EQ(f.pacer.waiting(), 1u);
  f.advance(1s);
  auto gn = newer.get();
  ASSERT_TRUE(gn);
  EXPECT_EQ(*gn, Pacer::Grant::Go);
}

// An edit waits while another edit of its message is in flight, so the
// edits of one message cannot overtake each other on the way.
TEST(PacerTest, AnEditWaitsForTheEditInFlight) {
  Fixture f;
  auto g = f.pacer.acquire(Context::background(), edit("om_1"), f.clock->now() + 10s);
  ASSERT_TRUE(g); // in flight: not finished
  auto next = std::async(std::launch::async, [&] {
    return f.pacer.acquire(Context::background(), edit("om_1"), f.clock->now() + 10s);
  });
  ASSERT_TRUE(f.waitForWaiting(1));
  EXPECT_EQ(next.wait_for(20ms), std::future_status::timeout);
  f.pacer.finish(edit("om_1"));
  auto gn = next.get();
  ASSERT_TRUE(gn);
  EXPECT_EQ(*gn, Pacer::Grant::Go);
  f.pacer.finish(edit("om_1"));

  // In flight past the waiting edit's deadline: the wait ends there.
  ASSERT_TRUE(f.pacer.acquire(Context::background(), edit("om_2"), f.clock->now() + 10s));
  auto late = std::async(std::launch::async, [&] {
    return f.pacer.acquire(Context::background(), edit("om_2"), f.clock->now() + 2s);
  });
  ASSERT_TRUE(f.waitForWaiting(1));
  f.advance(2s);
  auto gl = late.get();
  ASSERT_FALSE(gl);
  EXPECT_EQ(gl.error(), Pacer::Refusal::Deadline);
}

// Operations on one card carry sequence numbers the card must see rise:
// they go one at a time and in the order they came, even when the window
// has room for several, and one that gives up waiting does not hold up
// those behind it.
TEST(PacerTest, CardOperationsGoOneAtATimeInArrivalOrder) {
  Fixture f;
  const PacedCall op = cardOperation("7300000000000000001");
  auto acquireOp = [&](const Context& ctx) {
    return f.pacer.acquire(ctx, op, f.clock->now() + 10s);
  };
  ASSERT_TRUE(acquireOp(Context::background())); // in flight: not finished
  auto [ctx, cancel] = Context::background().withCancel();
  auto second = std::async(std::launch::async, [&, c = ctx] { return acquireOp(c); });
  ASSERT_TRUE(f.waitForWaiting(1));
  auto third = std::async(std::launch::async, [&] { return acquireOp(Context::background()); });
  ASSERT_TRUE(f.waitForWaiting(2));
  auto fourth = std::async(std::launch::async, [&] { return acquireOp(Context::background()); });
  ASSERT_TRUE(f.waitForWaiting(3));
  EXPECT_TRUE(f.goesNow(cardOperation("7300000000000000002"))) << "another card is not held";

  // The second gives up; the third is now first in line but the first
  // operation is still in flight.
  cancel();
  auto g2 = second.get();
  ASSERT_FALSE(g2);
  EXPECT_EQ(g2.error(), Pacer::Refusal::Cancelled);
  EXPECT_EQ(third.wait_for(20ms), std::future_status::timeout);

  f.pacer.finish(op);
  auto g3 = third.get();
  ASSERT_TRUE(g3);
  EXPECT_EQ(*g3, Pacer::Grant::Go);
  EXPECT_EQ(fourth.wait_for(20ms), std::future_status::timeout) << "the third is in flight";
  f.pacer.finish(op);
  auto g4 = fourth.get();
  ASSERT_TRUE(g4);
  EXPECT_EQ(*g4, Pacer::Grant::Go);
  f.pacer.finish(op);
  EXPECT_EQ(f.pacer.waiting(), 0u);
}

TEST(PacerTest, DeadlinesAndCancellation) {
  Fixture f;
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(f.goesNow(send("oc_1")));
  // Its time (1 s on) lies past the deadline: refused at once, no wait.
  auto g = f.pacer.acquire(Context::background(), send("oc_1"), f.clock->now() + 999ms);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), Pacer::Refusal::Deadline);
  EXPECT_EQ(f.pacer.waiting(), 0u);

  // A waiting call ends when its context is cancelled, and gives its time back.
  auto [ctx, cancel] = Context::background().withCancel();
  auto waiting = std::async(std::launch::async, [&, c = ctx] {
    return f.pacer.acquire(c, send("oc_1"), f.clock->now() + 10s);
  });
  ASSERT_TRUE(f.waitForWaiting(1));
  cancel();
  auto gw = waiting.get();
  ASSERT_FALSE(gw);
  EXPECT_EQ(gw.error(), Pacer::Refusal::Cancelled);
  f.advance(1s);
  EXPECT_TRUE(f.goesNow(send("oc_1")));

  auto [done, cancelDone] = Context::background().withCancel();
  cancelDone();
  auto gd = f.pacer.acquire(done, send("oc_2"), f.clock->now() + 10s);
  ASSERT_FALSE(gd);
  EXPECT_EQ(gd.error(), Pacer::Refusal::Cancelled);
}

// Many threads editing a few messages and sending to a few chats at once,
// on the steady clock: every call ends, and none is refused.
TEST(PacerConcurrencyTest, ManyCallersAllEnd) {
  Pacer pacer;
  std::atomic<int> went{0}, superseded{0}, refused{0};
  std::atomic<std::uint64_t> order{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        std::string key = (t % 2 ? "om_" : "oc_") + std::to_string(t % 3);
        PacedCall call = t % 2 ? edit(key, ++order) : send(key);
        auto g = pacer.acquire(Context::background(), call, pacer.now() + 10s);
        if (!g) {
          ++refused;
          continue;
        }
        if (*g == Pacer::Grant::Go) {
          ++went;
          pacer.finish(call);
        } else {
          ++superseded;
        }
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(went + superseded, 48);
  EXPECT_EQ(pacer.waiting(), 0u);
}

} // namespace
