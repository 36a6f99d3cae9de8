// End-to-end faults: the plugin executable under the fake host, Feishu played
// by the simulator, with one side misbehaving at a time, and the plugin
// stopped by a signal. Feishu's 5xx answers, hanging answers and refused
// connections are covered with delivery (delivery_e2e_test.cpp); malformed
// host frames with the lifecycle (lifecycle_e2e_test.cpp).

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "fakes/free_port.h"
#include "fakes/plugin_process.h"
#include "fakes/raw_client.h"
#include "feishusim/callback_client.h"
#include "feishusim/sim.h"
#include "support/json.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace bj = boost::json;
namespace fs = std::filesystem;
namespace route = feishusim::route;
using feishusim::Fault;

std::string messageEvent(const std::string& messageId, const std::string& type,
                         const bj::object& content) {
  return support::json::encode(
             bj::object{
                 {"schema", "2.0"},
                 {"header", bj::object{{"event_id", "ev_" + messageId},
                                       {"event_type", "im.message.receive_v1"}}},
                 {"event",
                  bj::object{
                      {"sender", bj::object{{"sender_id", bj::object{{"open_id", "ou_alice"}}}}},
                      {"message", bj::object{{"message_id", messageId},
                                             {"chat_id", "oc_chat"},
                                             {"chat_type", "group"},
                                             {"message_type", type},
                                             {"content", support::json::encode(content).value()}}}}}})
      .value();
}

std::string textEvent(const std::string& messageId, const std::string& text) {
  return messageEvent(messageId, "text", {{"text", text}});
}

std::string ackCode(const feishusim::ReceivedFrame& ack) {
  auto v = support::json::parse(ack.payload.value_or(""));
  if (!v || !v->is_object() || !v->as_object().contains("code"))
    return "";
  return support::json::encode(v->as_object().at("code")).value();
}

// A press of the chains card's page button in oc_chat.
std::string pageButtonEvent(const std::string& id, long long page) {
  return support::json::encode(
             bj::object{
                 {"schema", "2.0"},
                 {"header", bj::object{{"event_id", "ev_" + id},
                                       {"event_type", "card.action.trigger"},
                                       {"token", "tok"}}},
                 {"event",
                  bj::object{{"operator", bj::object{{"open_id", "ou_alice"}}},
                             {"action", bj::object{{"tag", "button"},
                                                   {"value", bj::object{{"action", "chains_page"},
                                                                        {"page", page}}}}},
                             {"context", bj::object{{"open_chat_id", "oc_chat"},
                                                    {"open_message_id", "om_card"}}}}}})
      .value();
}

// The plugin's peak resident memory, from /proc/<pid>/status.
std::size_t peakResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:"))
      return std::stoull(line.substr(6)) * 1024;
  return 0;
}

bj::object toChat(const std::string& id) { return {{"platform", "feishu"}, {"platform_chat_id", id}}; }
bj::object text(const std::string& t) { return {{"type", "text"}, {"text", t}}; }

struct FaultsE2E : ::testing::Test {
  feishusim::Simulator sim;
  std::unique_ptr<devhost::PluginProcess> p;
  fs::path dir;

  void SetUp() override {
    // The app may read every group message, so the events need no mention.
    ASSERT_TRUE(sim.start({.groupMessagePermission = true}));
    sim.addChat("oc_1");
    dir = fs::temp_directory_path() /
          ("feishu-faults-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    p.reset();
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir);
  }

  // Loads the plugin in long-connection mode against the simulator and waits
  // for the connection.
  void start(bj::object extra = {}, devhost::SpawnOptions opts = {}) {
    p = fakes::spawnPlugin(std::move(opts));
    ASSERT_TRUE(p);
    auto cfg = fakes::loopbackConfig(sim.baseUrl());
    cfg["stream_enabled"] = false;
    cfg["download_dir"] = (dir / "downloads").string();
    for (auto& kv : extra)
      cfg[kv.key()] = kv.value();
    auto load = host().request("lifecycle.load", bj::object{{"config", cfg}});
    ASSERT_TRUE(load && load->kind == "RESPONSE");
    ASSERT_TRUE(sim.waitForWsConnections(1, 10s)) << "the plugin never opened the long connection";
  }
  devhost::FakeHost& host() { return p->host(); }

  bool waitPerceptions(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    return host().waitUntil([&] { return host().perceptions().size() >= n; }, timeout);
  }
  bj::object send(const std::string& chat, const std::string& t) {
    auto r = host().request("transmission.send",
                            bj::object{{"target", toChat(chat)},
                                       {"message", bj::object{{"parts", bj::array{text(t)}}}}});
    EXPECT_TRUE(r && r->kind == "RESPONSE");
    return r && r->resultValue() ? r->resultValue()->as_object() : bj::object{};
  }
  bj::object download(const bj::object& args) {
    auto r = host().request("tool.execute", bj::object{{"name", "feishu_download"}, {"args", args}});
    EXPECT_TRUE(r && r->kind == "RESPONSE");
    return r && r->resultValue() ? r->resultValue()->as_object() : bj::object{};
  }
};

// A host that stops answering must not wedge the plugin: every call it makes
// ends by its own time-out (30 s, 10 s for the perception) with a CANCEL for
// the host, the event is acknowledged as failed, and an unload still runs
// its whole shutdown. Takes about a minute: those are the real time-outs.
TEST_F(FaultsE2E, HostStopsAnswering) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Call {
    std::string method;
    Clock::time_point sent;
    std::optional<Clock::time_point> cancelled;
  };
  std::mutex mu;
  std::map<std::string, Call> calls;
  host().setObserver([&](bool fromPlugin, const devhost::Envelope& env) {
    if (!fromPlugin)
      return;
    std::lock_guard lk(mu);
    if (env.kind == "REQUEST")
      calls[env.id] = Call{env.method, Clock::now(), std::nullopt};
    else if (env.kind == "CANCEL" && calls.count(env.id) != 0)
      calls[env.id].cancelled = Clock::now();
  });
  // The observer uses this test's locals: it goes before they do, however
  // the test ends.
  struct ObserverOff {
    devhost::FakeHost& h;
    ~ObserverOff() { h.setObserver(nullptr); }
  } observerOff{host()};
  host().setSilent(true);

  ASSERT_TRUE(sim.pushEvent("om_1", textEvent("om_1", "anyone there?")));
  auto unload = host().request("lifecycle.unload", std::nullopt, 5s);
  ASSERT_TRUE(unload);
  EXPECT_EQ(unload->kind, "RESPONSE");

  ASSERT_TRUE(sim.waitForAcks(1, 90s));
  EXPECT_EQ(ackCode(sim.acks()[0]), "500");
  ASSERT_TRUE(p->waitForLog("feishu.unloaded", 90s)) << "shutdown did not complete";
  // Each CANCEL went out before that log line, but the host reads it from
  // another pipe on another thread: it may be a moment behind.
  auto allCancelled = [&] {
    std::lock_guard lk(mu);
    return std::all_of(calls.begin(), calls.end(),
                       [](const auto& kv) { return kv.second.cancelled.has_value(); });
  };
  for (int i = 0; i < 500 && !allCancelled(); ++i)
    std::this_thread::sleep_for(10ms);

  std::map<std::string, std::chrono::seconds> expected = {
      {"routing.resolve", 30s}, {"perception.emit", 10s}, {"tool.unregister", 30s},
      {"event.unsubscribe", 30s}};
  std::lock_guard lk(mu);
  std::map<std::string, int> seen;
  for (const auto& [id, call] : calls) {
    SCOPED_TRACE(call.method);
    ++seen[call.method];
    EXPECT_TRUE(call.cancelled) << "no CANCEL for " << id;
    if (!call.cancelled)
      continue;
    auto waited = *call.cancelled - call.sent;
    auto limit = expected.count(call.method) ? expected[call.method] : 30s;
    EXPECT_GE(waited, limit - 100ms);
    EXPECT_LT(waited, limit + 5s);
  }
  for (const auto& [method, limit] : expected)
    EXPECT_EQ(seen[method], 1) << method;

  auto t0 = Clock::now();
  p->closeStdin();
  EXPECT_EQ(p->wait(5s), std::optional<int>(0));
  EXPECT_LT(Clock::now() - t0, 1s);
}

// A host reply over the 16 MiB frame limit (a host with 100,000 chains
// answering the chain list with 24 MB) is read past and costs only the call
// it answered: the plugin logs it once, stays up, does not hold the frame in
// memory, and answers the next card action that lists the chains. The
// skipped call itself ends by its 30-second time-out (the bus tests cover
// that with a short one); here it is cut short by the end of input.
TEST_F(FaultsE2E, HostReplyOverTheFrameLimitCostsOnlyThatCall) {
  constexpr std::size_t kReplyBytes = 24000000;
  devhost::SpawnOptions opts;
  opts.configureHost = [](devhost::FakeHost& h) {
    h.addChain({{"id", "c_main"},
                {"is_main", true},
                {"status", "active"},
                {"created_at", "2026-01-01T00:00:00Z"}});
    for (int i = 1; i <= 15; ++i)
      h.addChain({{"id", "c_" + std::to_string(i)},
                  {"status", "active"},
                  {"parent_chain_id", "c_main"},
                  {"alias", "child-" + std::to_string(i)},
                  {"created_at", "2026-02-01T00:00:00Z"}});
    h.setHandler("chain.list", [&h](const devhost::Envelope&) {
      h.clearHandler("chain.list"); // later lists come from the chains above
      return devhost::HostReply::oversized(kReplyBytes);
    });
  };
  p = fakes::spawnPlugin(opts);
  ASSERT_TRUE(p);
  const int port = fakes::freePort();
  auto cfg = fakes::loopbackConfig(sim.baseUrl());
  cfg["stream_enabled"] = false;
  cfg["receive_mode"] = "callback";
  cfg["listen_port"] = port;
  cfg["verification_token"] = "tok";
  auto load = host().request("lifecycle.load", bj::object{{"config", cfg}});
  ASSERT_TRUE(load && load->kind == "RESPONSE");
  ASSERT_TRUE(p->waitForLog("feishu.callback.starting", 5s));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/feishu/events";
  const std::size_t peakBefore = peakResidentBytes(p->pid());

  // The first press is sent and not waited for: its answer waits for the
  // skipped reply's call. The server may still be opening its port.
  std::unique_ptr<fakes::RawClient> first;
  for (auto until = Clock::now() + 10s; Clock::now() < until;) {
    first = std::make_unique<fakes::RawClient>(port);
    if (first->connected())
      break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(first->connected());
  const std::string body = pageButtonEvent("cb_1", 1);
  ASSERT_TRUE(first->send("POST /feishu/events HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         "Content-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body));
  ASSERT_TRUE(host().waitForAnswered("chain.list", 1, 10s));
  ASSERT_TRUE(p->waitForLog("pluginbus.frame_skipped", 10s));
  EXPECT_LT(peakResidentBytes(p->pid()), peakBefore + 8 * 1024 * 1024)
      << "the skipped frame was held in memory";

  auto second = feishusim::postCallbackEvent(url, pageButtonEvent("cb_2", 1));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->first, 200) << second->second;
  EXPECT_NE(second->second.find("第 2/2 页"), std::string::npos) << second->second;
  EXPECT_EQ(host().requests("chain.list").size(), 2u);

  p->closeStdin();
  EXPECT_EQ(p->wait(10s), std::optional<int>(0));
  std::vector<std::string> errors;
  for (const auto& l : p->stderrLines())
    if (l.find(" ERROR ") != std::string::npos || l.find("level=ERROR") != std::string::npos)
      errors.push_back(l);
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_NE(errors[0].find(" ERROR pluginbus.frame_skipped component=pluginbus.conn "
                           "conn=sdk-feishu-bot length=24000000 "
                           "err=\"invalid frame length 24000000\""),
            std::string::npos)
      << errors[0];
}

// The host closing the plugin's input while a request is still running:
// shutdown cancels the request, its Feishu call ends at once and the process
// is gone within a second, every thread with it (the entry would otherwise
// wait two seconds for the tasks before leaving).
TEST_F(FaultsE2E, InputClosedMidRequest) {
  struct Case {
    const char* name;
    std::string_view route;
    std::string method;
    bj::object params;
  };
  const Case cases[] = {
      {"transmission.send waiting for Feishu", route::kSend, "transmission.send",
       bj::object{{"target", toChat("oc_1")},
                  {"message", bj::object{{"parts", bj::array{text("hi")}}}}}},
      {"feishu_download waiting for Feishu", route::kResource, "tool.execute",
       bj::object{{"name", "feishu_download"},
                  {"args", bj::object{{"file_key", "file_1"}, {"message_id", "om_1"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.clear();
    start();
    ASSERT_TRUE(sim.setFault(c.route, Fault::hang()));
    host().send(c.method, c.params);
    ASSERT_TRUE(sim.waitForRequests(c.route, 1, 10s));
    auto t0 = Clock::now();
    p->closeStdin();
    EXPECT_EQ(p->wait(5s), std::optional<int>(0));
    EXPECT_LT(Clock::now() - t0, 1s);
    for (const auto& l : p->stderrLines())
      EXPECT_EQ(l.find("task.panic"), std::string::npos) << l;
    p.reset();
    sim.clearFaults();
  }
}

// SIGTERM and SIGINT end the plugin as the end of its input does: a delivery
// held at Feishu is cancelled and answered as failed while the host can still
// read, the shutdown runs once, and the process exits 0 within 5 s. (Either
// signal used to kill the process at once, the delivery unanswered.)
TEST_F(FaultsE2E, StopSignalsEndThePluginLikeTheEndOfInput) {
  for (int sig : {SIGTERM, SIGINT}) {
    const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
    SCOPED_TRACE(name);
    sim.clear();
    start();
    ASSERT_TRUE(sim.setFault(route::kSend, Fault::hang()));
    const std::string id =
        host().send("transmission.send",
                    bj::object{{"target", toChat("oc_1")},
                               {"message", bj::object{{"parts", bj::array{text("held")}}}}});
    ASSERT_TRUE(sim.waitForRequests(route::kSend, 1, 10s));
    const auto t0 = Clock::now();
    ASSERT_EQ(::kill(p->pid(), sig), 0);
    auto reply = host().waitReply(id, 5s);
    ASSERT_TRUE(reply) << reply.error().message;
    ASSERT_EQ(reply->kind, "RESPONSE");
    const bj::object res = reply->resultValue()->as_object();
    EXPECT_FALSE(res.at("success").as_bool()) << support::json::encode(res).value();
    EXPECT_FALSE(res.at("error").as_string().empty());
    EXPECT_EQ(p->wait(5s), std::optional<int>(0));
    EXPECT_LT(Clock::now() - t0, 5s);
    std::map<std::string, int> seen;
    for (const auto& l : p->stderrLines()) {
      for (const char* what : {"INFO plugin.signal_received signal=", "msg=feishu.unloaded",
                               "plugin.tasks_left_running", "task.panic", "pluginsdk.read_failed"})
        seen[what] += l.find(what) != std::string::npos;
      if (l.find("plugin.signal_received") != std::string::npos) {
        EXPECT_TRUE(l.ends_with("signal=" + name)) << l;
      }
    }
    EXPECT_EQ(seen["INFO plugin.signal_received signal="], 1);
    EXPECT_EQ(seen["msg=feishu.unloaded"], 1);
    EXPECT_EQ(seen["plugin.tasks_left_running"], 0);
    EXPECT_EQ(seen["task.panic"], 0);
    EXPECT_EQ(seen["pluginsdk.read_failed"], 0);
    p.reset();
    sim.clearFaults();
  }
}

// Feishu's connection breaks in the middle of an answer's body: the step
// fails with the transport's reason, nothing is reported as done, and the
// next request goes through.
TEST_F(FaultsE2E, FeishuResetsMidBody) {
  sim.addResource("file_1", std::string(4096, 'f'), "application/pdf");
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    const char* name;
    std::string_view route;
    bool isDownload;
  };
  const Case cases[] = {
      {"token answer", route::kToken, false},
      {"send answer", route::kSend, false},
      {"download body", route::kResource, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh token each time, so that the token route is asked.
    sim.setTokenAnswer({.expire = 1});
    ASSERT_TRUE(sim.setFault(c.route, Fault::cut()));
    bj::object res = c.isDownload ? download({{"file_key", "file_1"}, {"message_id", "om_1"}})
                                  : send("oc_1", "cut short");
    ASSERT_TRUE(res.contains("success")) << support::json::encode(res).value();
    EXPECT_FALSE(res.at("success").as_bool());
    std::string err = res.contains("error") ? std::string(res.at("error").as_string()) : "";
    // What the client saw of the half body before the reset varies.
    EXPECT_TRUE(err.ends_with(": Recv failure: Connection reset by peer") ||
                err.find(": transfer closed with ") != std::string::npos)
        << err;

    bj::object again = c.isDownload ? download({{"file_key", "file_1"}, {"message_id", "om_1"}})
                                    : send("oc_1", "whole");
    EXPECT_TRUE(again.contains("success") && again.at("success").as_bool())
        << support::json::encode(again).value();
  }
}

// The long connection drops after the first half of a fragmented event:
// the half is never emitted, and the whole event delivered again over the
// new connection becomes exactly one perception.
TEST_F(FaultsE2E, LongConnectionDropsInsideAFragmentedEvent) {
  feishusim::EndpointAnswer quick;
  quick.reconnectInterval = 1;
  sim.setEndpointAnswer(quick);
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string event = textEvent("om_frag", std::string(600, 'x') + " the whole text");
  feishusim::EventPush half;
  half.fragments = 2;
  half.order = {0};
  ASSERT_TRUE(sim.pushEvent("om_frag", event, half));
  ASSERT_TRUE(sim.waitForAcks(1, 10s));
  sim.dropConnections();
  ASSERT_TRUE(sim.waitForWsConnections(2, 15s)) << "the plugin did not reconnect";

  feishusim::EventPush whole;
  whole.fragments = 2;
  ASSERT_TRUE(sim.pushEvent("om_frag", event, whole));
  ASSERT_TRUE(waitPerceptions(1));
  ASSERT_TRUE(sim.waitForAcks(3, 10s));
  std::this_thread::sleep_for(200ms);
  auto recs = host().perceptions();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].at("text").as_string(), std::string(600, 'x') + " the whole text");
}

// A download folder the plugin may not write into: the tool says why and
// leaves nothing behind, and an image message still reaches the host, without
// a saved file. Root may write anywhere, so the plugin then runs as an
// ordinary user id.
TEST_F(FaultsE2E, DownloadFolderNotWritable) {
  fs::path downloads = dir / "downloads";
  fs::create_directories(downloads);
  fs::permissions(downloads, fs::perms::owner_read | fs::perms::owner_exec |
                                 fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  sim.addResource("file_1", "document", "application/pdf");
  sim.addResource("img_1", std::string("\x89PNG\r\n\x1a\n", 8) + "pixels", "image/png");
  devhost::SpawnOptions opts;
  if (::geteuid() == 0)
    opts.runAsUser = 65534;
  ASSERT_NO_FATAL_FAILURE(start({}, opts));

  auto res = download({{"file_key", "file_1"}, {"message_id", "om_1"}, {"file_name", "a.pdf"}});
  ASSERT_TRUE(res.contains("success"));
  EXPECT_FALSE(res.at("success").as_bool());
  std::string err(res.at("error").as_string());
  EXPECT_NE(err.find("Permission denied"), std::string::npos) << err;

  ASSERT_TRUE(sim.pushEvent("om_img", messageEvent("om_img", "image", {{"image_key", "img_1"}})));
  ASSERT_TRUE(waitPerceptions(1));
  auto rec = host().perceptions()[0];
  EXPECT_EQ(rec.at("content").as_string(), "[图片]");
  auto& parts = rec.at("content_parts").as_array();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_FALSE(parts[0].as_object().contains("file_path")) << support::json::encode(rec).value();
  EXPECT_TRUE(fs::is_empty(downloads));
}

} // namespace
