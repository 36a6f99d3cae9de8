// The bot's perception start/stop against an in-process host session.

#include <gtest/gtest.h>

#include "bot/plugin.h"
#include "fakes/inproc.h"
#include "fakes/log_capture.h"

namespace {

using namespace std::chrono_literals;
using fakes::InProcessSession;
using support::Context;
namespace bj = boost::json;

struct BotSession {
  // The bot's host services: the session, once it is attached.
  sdk::HostLink link;
  std::shared_ptr<bot::Plugin> plugin = std::make_shared<bot::Plugin>(link);
  InProcessSession s{plugin, [this](sdk::Sdk& x) { link.attach(x); }};
  // Perception's context: the intake tasks it starts run until it ends.
  std::pair<Context, support::Canceler> run = Context::background().withCancel();
  // Perception's tasks call the session; they end before it is destroyed.
  ~BotSession() {
    run.second();
    (void)plugin->waitForTasks(10s);
  }
};

sdk::UnifiedMessage textMessage(const std::string& text) {
  sdk::UnifiedMessage m;
  m.parts.push_back(bj::object{{"type", "text"}, {"text", text}});
  return m;
}

sdk::TransmissionTarget chat(const std::string& id) {
  sdk::TransmissionTarget t;
  t.platform = "feishu";
  t.platformChatId = id;
  return t;
}

// Delivery refuses before perception starts and after it stops, without any
// network traffic (the API base points at a closed port; a call would fail
// with a different text).
TEST(BotPerception, SendRequiresStartedPerception) {
  BotSession b;
  ASSERT_TRUE(b.s.handshaken());
  auto before = b.plugin->sendMessage(Context::background(), chat("oc_1"), textMessage("hi"));
  EXPECT_EQ(before.result->error.value_or(""), "feishu plugin not initialized");

  bj::object cfg{{"app_id", "a"}, {"app_secret", "b"}, {"api_base", "http://127.0.0.1:9"},
                 {"stream_enabled", false}};
  ASSERT_TRUE(b.plugin->onLoad(Context::background(), cfg));
  auto loadedNotStarted =
      b.plugin->sendMessage(Context::background(), chat("oc_1"), textMessage("hi"));
  EXPECT_EQ(loadedNotStarted.result->error.value_or(""), "feishu plugin not initialized");

  ASSERT_TRUE(b.plugin->startPerception(b.run.first, nullptr));
  auto started = b.plugin->sendMessage(Context::background(), chat("oc_1"), textMessage("hi"));
  EXPECT_NE(started.result->error.value_or("").find("tenant_access_token"), std::string::npos)
      << started.result->error.value_or("");
  // Only the chain node subscription exists with the stream disabled.
  EXPECT_EQ(b.s.host().requests("event.subscribe").size(), 1u);

  ASSERT_TRUE(b.plugin->stopPerception(Context::background()));
  ASSERT_TRUE(b.plugin->stopPerception(Context::background()));
  EXPECT_EQ(b.s.host().requests("event.unsubscribe").size(), 1u); // none the second time
  auto after = b.plugin->sendMessage(Context::background(), chat("oc_1"), textMessage("hi"));
  EXPECT_EQ(after.result->error.value_or(""), "feishu plugin not initialized");
  EXPECT_FALSE(after.error.has_value());
}

TEST(BotPerception, SubscriptionFailuresAreLoggedAndStartStillSucceeds) {
  fakes::LogCapture logs;
  BotSession b;
  ASSERT_TRUE(b.s.handshaken());
  b.s.host().setHandler("event.subscribe", [](const devhost::Envelope&) {
    return devhost::HostReply::error("DENIED", "no events");
  });
  ASSERT_TRUE(
      b.plugin->onLoad(Context::background(),
                       {{"app_id", "a"}, {"app_secret", "b"}, {"api_base", "http://127.0.0.1:9"}}));
  ASSERT_TRUE(b.plugin->startPerception(b.run.first, nullptr));
  EXPECT_EQ(logs.withMessage("feishu.stream.subscribe_failed").size(), 1u);
  EXPECT_EQ(logs.withMessage("feishu.chain_event.subscribe_failed").size(), 1u);
  ASSERT_TRUE(b.plugin->stopPerception(Context::background()));
  EXPECT_TRUE(b.s.host().requests("event.unsubscribe").empty());
}

// A configuration update keeps the receive mode perception started with.
TEST(BotPerception, ConfigUpdateTakesEffectOnNextCall) {
  fakes::LogCapture logs;
  BotSession b;
  ASSERT_TRUE(b.s.handshaken());
  ASSERT_TRUE(
      b.plugin->onLoad(Context::background(),
                       {{"app_id", "a"}, {"app_secret", "b"}, {"api_base", "http://127.0.0.1:9"}}));
  ASSERT_TRUE(b.plugin->onConfigUpdate(Context::background(), {{"app_id", ""}}));
  EXPECT_EQ(logs.withMessage("feishu.config_update_degraded").size(), 1u);
  EXPECT_EQ(logs.withMessage("feishu.config_updated").size(), 1u);
  auto snap = b.plugin->snapshot();
  EXPECT_EQ(snap.cfg.receiveMode, "websocket");
  EXPECT_EQ(snap.cfg.listenPort, 8790);
  EXPECT_EQ(snap.cfg.downloadDir, "");
  EXPECT_EQ(snap.cfg.apiBase, "https://open.feishu.cn");
  ASSERT_TRUE(snap.client);
  EXPECT_EQ(snap.client->http().timeout(), 15s);
}

} // namespace

namespace {

// Perception stopped while the host was still answering a subscribe: the
// late subscription is removed instead of being left behind on the host.
TEST(BotPerception, SubscriptionAnsweredAfterStopIsRemoved) {
  BotSession b;
  ASSERT_TRUE(b.s.handshaken());
  std::mutex mu;
  std::optional<devhost::Envelope> held;
  b.s.host().setHandler("event.subscribe", [&](const devhost::Envelope& req) {
    std::lock_guard lk(mu);
    held = req;
    return devhost::HostReply::none();
  });
  ASSERT_TRUE(b.plugin->onLoad(Context::background(), {{"app_id", "a"},
                                                       {"app_secret", "b"},
                                                       {"api_base", "http://127.0.0.1:9"},
                                                       {"stream_enabled", false}}));
  std::thread starter([&] { (void)b.plugin->startPerception(b.run.first, nullptr); });
  // "Answered" counts once the handler has returned, so the request is held.
  ASSERT_TRUE(b.s.host().waitForAnswered("event.subscribe", 1, 5s));
  ASSERT_TRUE(b.plugin->stopPerception(Context::background()));
  EXPECT_TRUE(b.s.host().requests("event.unsubscribe").empty());
  {
    std::lock_guard lk(mu);
    ASSERT_TRUE(b.s.host().reply(*held, devhost::HostReply::ok(bj::object{{"subscription_id", "sub-late"}})));
  }
  starter.join();
  auto unsub = b.s.host().requests("event.unsubscribe");
  ASSERT_EQ(unsub.size(), 1u);
  EXPECT_EQ(unsub[0].paramsValue()->at("subscription_id").as_string(), "sub-late");
}

} // namespace
