// End-to-end over the long connection: what one chat's slow event does to
// the others. Each chat's messages reach the host in arrival order; a slow
// download, a slow host or a stuck handler in one chat holds no other chat,
// no button press, no acknowledgement of another event and not the
// connection's watchdog. Faults guarded against: one event at a time on the
// connection's own thread, which made every chat wait for the slowest and
// every acknowledgement miss Feishu's 3-second limit.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/plugin_process.h"
#include "feishusim/sim.h"
#include "support/json.h"
#include "support/text.h"

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;
using feishusim::route::kImage;

std::string encode(const bj::value& v) { return support::json::encode(v).value(); }

std::string messageEvent(const std::string& messageId, const std::string& chatId,
                         const std::string& type, const bj::object& content) {
  return encode(bj::object{
      {"schema", "2.0"},
      {"header", bj::object{{"event_id", "ev_" + messageId}, {"event_type", "im.message.receive_v1"}}},
      {"event",
       bj::object{{"sender", bj::object{{"sender_id", bj::object{{"open_id", "ou_alice"}}}}},
                  {"message", bj::object{{"message_id", messageId},
                                         {"chat_id", chatId},
                                         {"chat_type", "group"},
                                         {"message_type", type},
                                         {"content", encode(content)}}}}}});
}

std::string textEvent(const std::string& messageId, const std::string& chatId,
                      const std::string& text) {
  return messageEvent(messageId, chatId, "text", {{"text", text}});
}

std::string pageButtonEvent(const std::string& id, const std::string& chatId,
                            const std::string& operatorId = "ou_alice") {
  return encode(bj::object{
      {"schema", "2.0"},
      {"header", bj::object{{"event_id", "ev_" + id}, {"event_type", "card.action.trigger"}}},
      {"event",
       bj::object{{"operator", bj::object{{"open_id", operatorId}}},
                  {"action", bj::object{{"tag", "button"},
                                        {"value", bj::object{{"action", "chains_page"}, {"page", 0}}}}},
                  {"context", bj::object{{"open_chat_id", chatId}, {"open_message_id", "om_card"}}}}}});
}

bj::object mainChain() {
  return {{"id", "c_main"},   {"is_main", true},
          {"status", "active"}, {"created_at", "2026-01-01T00:00:00Z"},
          {"updated_at", "2026-01-01T00:00:00Z"}};
}

std::string ackField(const feishusim::ReceivedFrame& ack, const char* key) {
  auto v = support::json::parse(ack.payload.value_or(""));
  if (!v || !v->is_object() || !v->as_object().contains(key))
    return "";
  return encode(v->as_object().at(key));
}

// Answers the plugin's requests of one method after a delay chosen per
// request, each from a thread of its own, so that one slow answer holds
// neither the host's reader nor the other answers. Records when each
// request reached the host.
class SlowHost {
public:
  using Delay = std::function<std::chrono::milliseconds(const bj::object& params)>;
  SlowHost(devhost::FakeHost& host, const std::string& method, Delay delay, bj::value result)
      : host_(host), method_(method) {
    host.setHandler(method, [this, delay, result](const bus::Envelope& req) {
      const bj::object* params = support::mapAny(req.paramsValue());
      const auto d = delay(params ? *params : bj::object{});
      std::lock_guard lk(mu_);
      arrivals_.push_back({Clock::now(), params ? *params : bj::object{}});
      threads_.emplace_back([this, req, d, result] {
        std::this_thread::sleep_for(d);
        (void)host_.reply(req, devhost::HostReply::ok(result));
      });
      return devhost::HostReply::none();
    });
  }
  ~SlowHost() {
    host_.clearHandler(method_);
    std::lock_guard lk(mu_);
    for (auto& t : threads_)
      t.join();
  }
  struct Arrival {
    Clock::time_point at;
    bj::object params;
  };
  std::vector<Arrival> arrivals() {
    std::lock_guard lk(mu_);
    return arrivals_;
  }

private:
  devhost::FakeHost& host_;
  std::string method_;
  std::mutex mu_;
  std::vector<Arrival> arrivals_;
  std::vector<std::thread> threads_;
};

std::string recordField(const bj::object& emitParams, const char* key) {
  const auto* msg = support::mapAny(support::member(emitParams, "message"));
  return msg ? support::toString(support::member(*msg, key)) : "";
}

struct EventOrderE2E : ::testing::Test {
  std::filesystem::path downloads =
      std::filesystem::temp_directory_path() /
      ("event-order-" + std::to_string(::getpid()) + "-" +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  feishusim::Simulator sim;
  std::unique_ptr<devhost::PluginProcess> plugin;

  // The app may read every group message, so the events need no mention.
  void SetUp() override { ASSERT_TRUE(sim.start({.groupMessagePermission = true})); }

  void load(bj::object extra = {}) {
    plugin = fakes::spawnPlugin();
    ASSERT_TRUE(plugin);
    auto cfg = fakes::loopbackConfig(sim.baseUrl());
    cfg["stream_enabled"] = false;
    cfg["download_dir"] = downloads.string();
    for (auto& kv : extra)
      cfg[kv.key()] = kv.value();
    auto res = plugin->host().request("lifecycle.load", bj::object{{"config", cfg}});
    ASSERT_TRUE(res && res->kind == "RESPONSE");
    ASSERT_TRUE(sim.waitForWsConnections(1, 10s)) << "the plugin never opened the long connection";
  }

  // The acknowledgement of the frame that carried messageId, once it came.
  std::optional<feishusim::ReceivedFrame> waitAck(const std::string& messageId,
                                                  std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    do {
      for (const auto& a : sim.acks())
        if (a.header("message_id") == messageId)
          return a;
      std::this_thread::sleep_for(10ms);
    } while (Clock::now() < until);
    return std::nullopt;
  }

  bool waitEmits(std::size_t n, std::chrono::milliseconds timeout) {
    return plugin->host().waitForRequests("perception.emit", n, timeout);
  }

  void TearDown() override {
    if (plugin) {
      plugin->closeStdin();
      EXPECT_EQ(plugin->wait(10s), std::optional<int>(0));
    }
    std::error_code ec;
    std::filesystem::remove_all(downloads, ec);
  }
};

// A 6 s image download in chat A: chat B's text reaches the host meanwhile,
// and a page button pressed in chat A itself is answered with its card.
TEST_F(EventOrderE2E, SlowDownloadHoldsNoOtherChatAndNoButton) {
  load();
  plugin->host().addChain(mainChain());
  plugin->host().setMainChain("c_main");
  sim.addResource("img_slow", std::string(2048, 'x'), "image/png");
  ASSERT_TRUE(sim.setFault(kImage, feishusim::Fault::delayed(6s)));
  ASSERT_TRUE(sim.pushEvent("om_img", messageEvent("om_img", "oc_a", "image", {{"image_key", "img_slow"}})));
  ASSERT_TRUE(sim.waitForRequests(kImage, 1, 5s)) << [&] {
    std::string routes;
    for (const auto& r : sim.requests())
      routes += r.route + " " + r.target + "\n";
    for (const auto& l : plugin->stderrLines())
      routes += l + "\n";
    return routes;
  }();

  const auto t0 = Clock::now();
  ASSERT_TRUE(sim.pushEvent("om_b", textEvent("om_b", "oc_b", "meanwhile in b")));
  ASSERT_TRUE(sim.pushEvent("card_a", pageButtonEvent("card_a", "oc_a")));
  ASSERT_TRUE(waitEmits(1, 2s)) << "chat b waited for chat a's download";
  EXPECT_LT(Clock::now() - t0, 2s);
  auto emits = plugin->host().requests("perception.emit");
  EXPECT_EQ(recordField(*support::mapAny(emits[0].paramsValue()), "chat_id"), "oc_b");

  auto button = waitAck("card_a", 2s);
  ASSERT_TRUE(button) << "the button press waited for its chat's download";
  EXPECT_EQ(ackField(*button, "code"), "200");
  EXPECT_NE(ackField(*button, "data"), "null") << "the answer carries the redrawn card";
  auto b = waitAck("om_b", 1s);
  ASSERT_TRUE(b);
  EXPECT_EQ(ackField(*b, "code"), "200");
  EXPECT_FALSE(waitAck("om_img", 0ms)) << "the image is still downloading";

  ASSERT_TRUE(waitEmits(2, 10s)) << "the image message must still arrive";
  auto img = waitAck("om_img", 5s);
  ASSERT_TRUE(img);
  EXPECT_EQ(ackField(*img, "code"), "200");
}

// A host that takes 3 s to resolve chat A's routing holds chat A only.
TEST_F(EventOrderE2E, HostSlowForOneChatHoldsOnlyThatChat) {
  load();
  SlowHost resolve(plugin->host(), "routing.resolve",
                   [](const bj::object& p) {
                     return std::chrono::milliseconds(
                         support::toString(support::member(p, "routing_key")) == "feishu:chat:oc_a" ? 3000 : 0);
                   },
                   bj::object{{"found", false}});
  ASSERT_TRUE(sim.pushEvent("om_a", textEvent("om_a", "oc_a", "slow chat")));
  ASSERT_TRUE(plugin->host().waitForRequests("routing.resolve", 1, 5s));
  const auto t0 = Clock::now();
  ASSERT_TRUE(sim.pushEvent("om_b", textEvent("om_b", "oc_b", "quick chat")));
  ASSERT_TRUE(waitEmits(1, 2s)) << "chat b waited for chat a's host call";
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_EQ(recordField(*support::mapAny(plugin->host().requests("perception.emit")[0].paramsValue()),
                        "chat_id"),
            "oc_b");
  ASSERT_TRUE(waitEmits(2, 10s));
  ASSERT_TRUE(waitAck("om_a", 5s));
}

// Forty chats whose emits each take 3 s: all forty are in the host's hands
// long before the first answer, every one is acknowledged 200 once, and none
// is lost or doubled.
TEST_F(EventOrderE2E, FortyChatsWaitingOnTheHostRunSideBySide) {
  load();
  SlowHost emit(plugin->host(), "perception.emit",
                [](const bj::object&) { return std::chrono::milliseconds(3000); },
                bj::object{{"accepted", true}});
  const auto t0 = Clock::now();
  for (int i = 0; i < 40; ++i) {
    const std::string id = "om_" + std::to_string(i);
    ASSERT_TRUE(sim.pushEvent(id, textEvent(id, "oc_" + std::to_string(i), "hi " + std::to_string(i))));
  }
  ASSERT_TRUE(waitEmits(40, 2500ms)) << "chats waited for each other's host calls";
  EXPECT_LT(Clock::now() - t0, 2900ms);
  ASSERT_TRUE(sim.waitForAcks(40, 15s));
  std::set<std::string> acked, emitted;
  for (const auto& a : sim.acks()) {
    EXPECT_EQ(ackField(a, "code"), "200");
    acked.insert(*a.header("message_id"));
  }
  for (const auto& arrival : emit.arrivals())
    emitted.insert(recordField(arrival.params, "message_uid"));
  EXPECT_EQ(acked.size(), 40u);
  EXPECT_EQ(emitted.size(), 40u);
  EXPECT_EQ(emit.arrivals().size(), 40u) << "an event was emitted twice";
}

// Thirty messages to two chats, with host answers of varying delay: each
// chat's messages reach the host in the order they were sent.
TEST_F(EventOrderE2E, EachChatKeepsItsOrder) {
  load();
  SlowHost emit(plugin->host(), "perception.emit",
                [](const bj::object& p) {
                  const auto text = recordField(p, "text");
                  return std::chrono::milliseconds((std::hash<std::string>{}(text) % 7) * 15);
                },
                bj::object{{"accepted", true}});
  std::map<std::string, std::vector<std::string>> sent;
  for (int i = 0; i < 30; ++i) {
    const std::string chat = i % 3 == 0 ? "oc_x" : "oc_y";
    const std::string id = "om_" + std::to_string(i);
    const std::string text = chat + " #" + std::to_string(i);
    sent[chat].push_back(text);
    ASSERT_TRUE(sim.pushEvent(id, textEvent(id, chat, text)));
  }
  ASSERT_TRUE(sim.waitForAcks(30, 20s));
  std::map<std::string, std::vector<std::string>> got;
  for (const auto& arrival : emit.arrivals())
    got[recordField(arrival.params, "chat_id")].push_back(recordField(arrival.params, "text"));
  EXPECT_EQ(got, sent);
}

// Feishu delivers an event again when its acknowledgement is late; a copy
// that arrives while the first is still in hand is acknowledged at once and
// not handled a second time.
TEST_F(EventOrderE2E, RedeliveryDuringHandlingIsHandledOnce) {
  load();
  SlowHost emit(plugin->host(), "perception.emit",
                [](const bj::object&) { return std::chrono::milliseconds(1500); },
                bj::object{{"accepted", true}});
  const std::string body = textEvent("om_re", "oc_a", "once please");
  ASSERT_TRUE(sim.pushEvent("om_re", body));
  ASSERT_TRUE(waitEmits(1, 5s));
  const auto t0 = Clock::now();
  ASSERT_TRUE(sim.pushEvent("om_re", body));
  ASSERT_TRUE(sim.waitForAcks(1, 1s));
  EXPECT_LT(Clock::now() - t0, 1s);
  auto copy = sim.acks()[0];
  EXPECT_EQ(ackField(copy, "code"), "200");
  EXPECT_EQ(copy.header("biz_rt"), "0");
  ASSERT_TRUE(sim.waitForAcks(2, 5s));
  EXPECT_EQ(ackField(sim.acks()[1], "code"), "200");
  EXPECT_NE(sim.acks()[1].header("biz_rt"), "0") << "the first delivery carries its handling time";
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(emit.arrivals().size(), 1u);
}

// A dead connection is noticed while every handler is stuck on the host:
// the watchdog counts the peer's silence, not the plugin's own work.
TEST_F(EventOrderE2E, WatchdogFiresWhileEveryHandlerIsStuck) {
  feishusim::EndpointAnswer answer;
  answer.pingInterval = 1;
  sim.setEndpointAnswer(answer);
  load();
  plugin->host().setHandler("perception.emit",
                            [](const bus::Envelope&) { return devhost::HostReply::none(); });
  for (int i = 0; i < 3; ++i) {
    const std::string id = "om_stuck" + std::to_string(i);
    ASSERT_TRUE(sim.pushEvent(id, textEvent(id, "oc_" + std::to_string(i), "stuck")));
  }
  ASSERT_TRUE(waitEmits(3, 5s));
  sim.setAnswerPings(false);
  // Three ping intervals of silence; the stuck emits hold on for 10 s.
  ASSERT_TRUE(plugin->waitForLog("feishu.websocket.idle_timeout", 7s))
      << "the watchdog waited for the handlers";
  sim.setAnswerPings(true);
  ASSERT_TRUE(sim.waitForWsConnections(2, 15s));
}

// A card action names its chat and operator from outside: a chat off the
// allow-list, or an operator on the ignore-list, gets no answer card and
// nothing is sent; an allowed press is answered.
TEST_F(EventOrderE2E, CardActionsObeyTheAllowAndIgnoreLists) {
  load({{"allowed_chats", bj::array{"oc_ok"}}, {"ignored_users", bj::array{"ou_mallory"}}});
  plugin->host().addChain(mainChain());
  plugin->host().setMainChain("c_main");
  struct Case {
    const char* name;
    std::string chat, op;
    bool answered;
  } cases[] = {
      {"chat off the allow-list", "oc_other", "ou_alice", false},
      {"operator on the ignore-list", "oc_ok", "ou_mallory", false},
      {"allowed", "oc_ok", "ou_alice", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "card_" + std::to_string(n++);
    ASSERT_TRUE(sim.pushEvent(id, pageButtonEvent(id, c.chat, c.op)));
    auto ack = waitAck(id, 5s);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ackField(*ack, "code"), "200");
    EXPECT_EQ(ackField(*ack, "data") != "null", c.answered) << ackField(*ack, "data");
  }
  EXPECT_TRUE(plugin->host().requests("chain.list").size() == 1u)
      << "only the allowed press reads the chain list";
  EXPECT_TRUE(sim.requests(feishusim::route::kSend).empty());
}

} // namespace
