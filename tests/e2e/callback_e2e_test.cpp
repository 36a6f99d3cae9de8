// End-to-end: the plugin executable in callback mode, fed a Feishu event over
// HTTP on a loopback port, emitting the perception record to the fake host.

#include <atomic>
#include <chrono>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fakes/http_call.h"
#include "fakes/plugin_process.h"
#include "fakes/raw_client.h"
#include "feishusim/callback_client.h"
#include "support/json.h"

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

std::pair<long, std::string> call(const std::string& url, const std::string* body) {
  return fakes::httpCall(url, body);
}

// A loopback socket bound to an OS-chosen port; listening when asked.
struct BoundPort {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  explicit BoundPort(bool listen) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (listen)
      ::listen(fd, 1);
  }
  ~BoundPort() { release(); }
  void release() {
    if (fd >= 0)
      ::close(fd);
    fd = -1;
  }
};

// Waits (up to 10 s) until the server answers its health check.
void waitHealthy(const std::string& base) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (call(base + "/healthz", nullptr).first != 200 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
}

std::unique_ptr<devhost::PluginProcess> loadCallback(int port, std::string encryptKey = "",
                                                     bj::object extra = {}) {
  auto p = fakes::spawnPlugin();
  if (!p)
    return nullptr;
  auto cfg = fakes::loopbackConfig();
  cfg["stream_enabled"] = false;
  cfg["receive_mode"] = "callback";
  cfg["listen_host"] = "127.0.0.1";
  cfg["listen_port"] = port;
  cfg["verification_token"] = "tok";
  if (!encryptKey.empty())
    cfg["encrypt_key"] = encryptKey;
  for (auto& kv : extra)
    cfg[kv.key()] = kv.value();
  auto load = p->host().request("lifecycle.load", bj::object{{"config", cfg}});
  EXPECT_TRUE(load && load->kind == "RESPONSE");
  EXPECT_TRUE(p->waitForLog("feishu.perception.started", 5s));
  return p;
}

// Guards the whole inbound road in callback mode: the executable serves the
// configured port, verifies the token, and the event reaches the host as a
// perception record; the process still ends cleanly when its input ends.
TEST(CallbackE2E, PlainTextEventBecomesPerception) {
  BoundPort probe(false);
  int port = probe.port;
  probe.release();
  auto p = loadCallback(port);
  ASSERT_TRUE(p);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  waitHealthy(base);

  const std::string body = support::json::encode(bj::object{
      {"schema", "2.0"},
      {"header", bj::object{{"event_id", "ev_e2e"}, {"event_type", "im.message.receive_v1"}, {"token", "tok"}}},
      {"event", bj::object{{"sender", bj::object{{"sender_id", bj::object{{"open_id", "ou_bob"}}}}},
                           {"message", bj::object{{"message_id", "om_e2e"},
                                                  {"chat_id", "oc_e2e"},
                                                  {"chat_type", "p2p"},
                                                  {"message_type", "text"},
                                                  {"content", R"({"text":"hi from http"})"}}}}}}).value();
  auto [status, answer] = call(base + "/feishu/events", &body);
  EXPECT_EQ(status, 200) << answer;
  EXPECT_EQ(answer, "{\"ok\":true}\n");

  auto got = p->host().perceptions();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("text").as_string(), "hi from http");
  EXPECT_EQ(got[0].at("chat_id").as_string(), "oc_e2e");
  EXPECT_EQ(got[0].at("message_uid").as_string(), "om_e2e");

  p->closeStdin();
  EXPECT_EQ(p->wait(10s), std::optional<int>(0));
}

// An encrypted event with the configured key and token reaches the host;
// the same event under a wrong token is refused with 401.
TEST(CallbackE2E, EncryptedEventIsDecryptedAndVerified) {
  BoundPort probe(false);
  int port = probe.port;
  probe.release();
  auto p = loadCallback(port, "callback-key");
  ASSERT_TRUE(p);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  waitHealthy(base);

  auto event = [](const std::string& token) {
    return support::json::encode(bj::object{
        {"schema", "2.0"},
        {"header", bj::object{{"event_type", "im.message.receive_v1"}, {"token", token}}},
        {"event", bj::object{{"message", bj::object{{"message_id", "om_enc"},
                                                    {"chat_id", "oc_enc"},
                                                    {"message_type", "text"},
                                                    {"content", R"({"text":"sealed"})"}}}}}}).value();
  };
  auto wrong = feishusim::postCallbackEvent(base + "/feishu/events",
                                            feishusim::encryptedBody("callback-key", event("bad")));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->first, 401);
  EXPECT_EQ(wrong->second, "{\"error\":\"verification token mismatch\"}\n");

  auto right = feishusim::postCallbackEvent(base + "/feishu/events",
                                            feishusim::encryptedBody("callback-key", event("tok")));
  ASSERT_TRUE(right);
  EXPECT_EQ(right->first, 200) << right->second;
  auto got = p->host().perceptions();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("text").as_string(), "sealed");
  p->closeStdin();
  EXPECT_EQ(p->wait(10s), std::optional<int>(0));
}

// Guards the open door: an endpoint other machines can reach must check
// what is posted to it. Without either key it does not start at all, with
// one ERROR naming both; with either key, or on loopback, it serves.
TEST(CallbackE2E, ReachableEndpointWithoutKeysRefusesToStart) {
  struct Case {
    const char* host;
    const char* token;
    const char* key;
    bool serves;
  } cases[] = {
      {"0.0.0.0", "", "", false},
      {"0.0.0.0", "tok", "", true},
      {"0.0.0.0", "", "callback-key", true},
      {"127.0.0.1", "", "", true},
      {"localhost", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + std::string(" token=") + c.token + " key=" + c.key);
    BoundPort free(false);
    const int port = free.port;
    free.release();
    auto p = loadCallback(port, c.key,
                          bj::object{{"listen_host", c.host}, {"verification_token", c.token}});
    ASSERT_TRUE(p);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    if (c.serves) {
      // The endpoint starts; "localhost" may name ::1 alone on some machines,
      // so only the addresses 127.0.0.1 reaches are called.
      EXPECT_TRUE(p->waitForLog("feishu.callback.starting", 10s));
      if (std::string_view(c.host) != "localhost") {
        waitHealthy(base);
        EXPECT_EQ(call(base + "/healthz", nullptr).first, 200);
      }
      EXPECT_FALSE(p->waitForLog("feishu.callback.unprotected", 0ms));
      continue;
    }
    ASSERT_TRUE(p->waitForLog("feishu.callback.unprotected", 10s));
    int errors = 0;
    for (const auto& line : p->stderrLines())
      if (line.find("msg=feishu.callback.unprotected") != std::string::npos) {
        ++errors;
        EXPECT_NE(line.find("level=ERROR"), std::string::npos) << line;
        EXPECT_NE(line.find("verification_token"), std::string::npos) << line;
        EXPECT_NE(line.find("encrypt_key"), std::string::npos) << line;
      }
    EXPECT_EQ(errors, 1);
    EXPECT_NE(call(base + "/healthz", nullptr).first, 200) << "nothing may listen";
  }
}

// Guards a taken port: the plugin logs the server error and keeps running
// (it still answers the host and ends cleanly).
TEST(CallbackE2E, TakenPortIsLoggedAndPluginKeepsRunning) {
  BoundPort taken(true);
  auto p = loadCallback(taken.port);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->waitForLog("feishu.callback.server_error", 10s));
  bool found = false;
  for (const auto& line : p->stderrLines())
    if (line.find("msg=feishu.callback.server_error") != std::string::npos) {
      found = true;
      EXPECT_NE(line.find("level=ERROR"), std::string::npos) << line;
      EXPECT_NE(line.find("Address already in use"), std::string::npos) << line;
    }
  EXPECT_TRUE(found);
  auto cfg = p->host().request("lifecycle.config.get", std::nullopt, 10s);
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->kind, "RESPONSE");
  EXPECT_FALSE(p->wait(0ms).has_value()) << "the plugin must keep running";
  p->closeStdin();
  EXPECT_EQ(p->wait(10s), std::optional<int>(0));
}

// Guards the endpoint against one hostile request: a header field of 64 KiB
// or more once threw out of the server task, closing the port (health path
// included) until the next load. Now it is answered 431 and the endpoint
// keeps serving.
TEST(CallbackE2E, OversizedHeadIsRefusedAndEndpointStaysUp) {
  const int port = BoundPort(false).port;
  auto p = loadCallback(port);
  ASSERT_TRUE(p);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  waitHealthy(base);

  const std::string heads[] = {
      fakes::requestWithField("/feishu/events", "X-Big", std::string(70000, 'v')),
      fakes::requestWithField("/healthz", std::string(70000, 'n'), "v"),
  };
  for (const auto& head : heads) {
    fakes::RawClient client(port);
    ASSERT_TRUE(client.connected());
    client.send(head);
    auto got = client.readUntilClosed(5s);
    EXPECT_TRUE(got.data.starts_with("HTTP/1.1 431 ")) << got.data.substr(0, 200);
    EXPECT_EQ(call(base + "/healthz", nullptr).first, 200) << "the endpoint must keep serving";
  }
  for (const auto& line : p->stderrLines())
    EXPECT_EQ(line.find("task.panic"), std::string::npos) << line;
  p->closeStdin();
  EXPECT_EQ(p->wait(10s), std::optional<int>(0));
}

// Guards the endpoint's descriptors: with "callback_max_connections" 3, a
// fourth connection is answered 503 while three are held; a silent client
// and one dripping its head are closed 10 s after connecting, which frees
// their slots, while a kept-alive client stays open.
TEST(CallbackE2E, HeldConnectionsAreCappedAndReleased) {
  const int port = BoundPort(false).port;
  auto p = loadCallback(port, "", bj::object{{"callback_max_connections", 3}});
  ASSERT_TRUE(p);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  waitHealthy(base);

  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  fakes::RawClient silent(port);
  fakes::RawClient dripping(port);
  ASSERT_TRUE(dripping.send("POST /feishu/events HTTP/1.1\r\nHost: x\r\n"));
  fakes::RawClient kept(port);
  kept.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(kept.readUntilClosed(500ms).data.starts_with("HTTP/1.1 200 "));

  fakes::RawClient over(port);
  over.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  auto refused = over.readUntilClosed(5s);
  EXPECT_TRUE(refused.data.starts_with("HTTP/1.1 503 ")) << refused.data;
  EXPECT_NE(refused.data.find("too many connections"), std::string::npos) << refused.data;
  EXPECT_TRUE(refused.closed);

  // One header line a second keeps the dripping client busy but not alive.
  std::atomic<bool> dripClosed{false};
  std::thread drip([&] {
    for (int i = 0; i < 20 && !dripClosed; ++i) {
      std::this_thread::sleep_for(1s);
      if (!dripping.send("X-Line-" + std::to_string(i) + ": a\r\n"))
        return;
    }
  });
  auto gone = silent.readUntilClosed(15s);
  EXPECT_TRUE(gone.closed);
  EXPECT_GE(Clock::now() - t0, 9s);
  auto dripped = dripping.readUntilClosed(5s);
  dripClosed = true;
  drip.join();
  EXPECT_TRUE(dripped.closed);
  EXPECT_LT(Clock::now() - t0, 14s);

  EXPECT_EQ(call(base + "/healthz", nullptr).first, 200) << "freed slots must be served again";
  kept.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(kept.readUntilClosed(500ms).data.starts_with("HTTP/1.1 200 "))
      << "a kept-alive connection idle for less than a minute stays open";
  p->closeStdin();
  EXPECT_EQ(p->wait(10s), std::optional<int>(0));
}

} // namespace
