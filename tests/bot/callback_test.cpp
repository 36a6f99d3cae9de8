// The bot in callback mode: its HTTP answers for each outcome of an event,
// the health check, and the start-up failures, against an in-process host
// session. All traffic stays on 127.0.0.1.

#include <array>
#include <chrono>
#include <optional>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fakes/free_port.h"
#include "bot/plugin.h"
#include "fakes/inproc.h"
#include "fakes/log_capture.h"
#include "support/json.h"

namespace {

using namespace std::chrono_literals;
using fakes::InProcessSession;
using support::Context;
namespace bj = boost::json;

struct Reply {
  long status = 0;
  std::string body;
  std::string curlError;
};

size_t collect(char* p, size_t n, size_t m, void* out) {
  static_cast<std::string*>(out)->append(p, n * m);
  return n * m;
}

Reply call(const std::string& method, const std::string& url, std::optional<std::string> body = {}) {
  CURL* h = curl_easy_init();
  Reply r;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->size()));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK)
    r.curlError = curl_easy_strerror(rc);
  else
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(h);
  return r;
}

using fakes::freePort;

// ---- encrypted bodies as Feishu builds them: base64(IV || AES-256-CBC) ----

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  out.resize(size_t(n));
  return out;
}

std::string encryptedBody(std::string_view key, std::string_view plain) {
  std::array<unsigned char, 32> k{};
  unsigned int klen = 0;
  EVP_Digest(key.data(), key.size(), k.data(), &klen, EVP_sha256(), nullptr);
  const std::string iv = "0123456789abcdef";
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, k.data(),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  std::string out(plain.size() + 32, '\0');
  int n = 0, t = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_EncryptUpdate(c, o, &n, reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()));
  EVP_EncryptFinal_ex(c, o + n, &t);
  EVP_CIPHER_CTX_free(c);
  out.resize(size_t(n + t));
  return R"({"encrypt":")" + base64(iv + out) + R"("})";
}

std::string encode(const bj::value& v) { return support::json::encode(v).value(); }

std::string textEvent(const std::string& chatId, const std::string& text,
                      const std::string& token = "tok",
                      const std::string& eventType = "im.message.receive_v1") {
  return encode(bj::object{
      {"schema", "2.0"},
      {"header", bj::object{{"event_id", "ev_1"}, {"event_type", eventType}, {"token", token}}},
      {"event",
       bj::object{{"sender", bj::object{{"sender_id", bj::object{{"open_id", "ou_alice"}}}}},
                  {"message", bj::object{{"message_id", "om_1"},
                                         {"chat_id", chatId},
                                         {"chat_type", "group"},
                                         {"message_type", "text"},
                                         {"content", encode(bj::object{{"text", text}})}}}}}});
}

std::string parserError(std::string_view text) {
  auto v = support::json::parse(text);
  return v ? std::string() : v.error().message;
}

// The bot loaded in callback mode on a free loopback port, perception
// started on a context the fixture ends.
struct Callback : ::testing::Test {
  // The bot's host services: the session, once it is attached.
  sdk::HostLink link;
  std::shared_ptr<bot::Plugin> plugin = std::make_shared<bot::Plugin>(link);
  std::unique_ptr<InProcessSession> s;
  std::pair<Context, support::Canceler> run = Context::background().withCancel();
  int port = freePort();

  void SetUp() override {
    s = std::make_unique<InProcessSession>(plugin, [this](sdk::Sdk& x) { link.attach(x); });
    ASSERT_TRUE(s->handshaken());
  }
  void TearDown() override {
    run.second.cancel();
    EXPECT_TRUE(plugin->waitForTasks(10s)) << "the callback server must end with its context";
    s.reset();
  }

  void load(bj::object extra = {}) {
    bj::object cfg{{"app_id", "cli_test"},     {"app_secret", "secret"}, {"api_base", "http://127.0.0.1:9"},
                   {"stream_enabled", false},  {"receive_mode", "callback"}, {"listen_host", "127.0.0.1"},
                   {"listen_port", port},      {"verification_token", "tok"}, {"encrypt_key", "ekey"}};
    for (auto& kv : extra)
      cfg[kv.key()] = kv.value();
    ASSERT_TRUE(plugin->onLoad(Context::background(), cfg));
  }
  // Starts perception and waits until the health path answers.
  void start() {
    ASSERT_TRUE(plugin->startPerception(run.first, nullptr));
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (call("GET", url("/healthz")).status == 200)
        return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the callback server did not come up";
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  Reply post(const std::string& body) { return call("POST", url("/feishu/events"), body); }
  devhost::FakeHost& host() { return s->host(); }
};

// Guards the answer table for everything decided before an event reaches
// the bot's logic: each rejection has its status and exact text, and none
// emits a perception.
TEST_F(Callback, RejectionsAnswerTheirStatusAndText) {
  load();
  start();
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    long status;
    std::string answer;
  };
  const std::string bad = "{\"a\":";
  const Case cases[] = {
      {"GET on the event path", "GET", "", 405, R"({"error":"POST required"})"},
      {"PUT on the event path", "PUT", "{}", 405, R"({"error":"POST required"})"},
      {"lower-case post", "post", "{}", 405, R"({"error":"POST required"})"},
      {"invalid JSON", "POST", bad, 400, encode(bj::object{{"error", "invalid JSON: " + parserError(bad)}})},
      {"JSON array", "POST", "[1]", 400, ""},
      {"wrong token", "POST", textEvent("oc_1", "hi", "nope"), 401, R"({"error":"verification token mismatch"})"},
      {"challenge with wrong token", "POST", R"({"type":"url_verification","challenge":"c1","token":"nope"})", 401,
       R"({"error":"verification token mismatch"})"},
      {"undecryptable", "POST", R"({"encrypt":"@@@"})", 400, ""},
      {"encrypted with another key", "POST", encryptedBody("other", textEvent("oc_1", "hi")), 400, ""},
      {"body one byte over 2 MiB", "POST", std::string(2 * 1024 * 1024 + 1, ' '), 400,
       R"({"error":"body limit exceeded"})"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, url("/feishu/events"), c.method == "GET" ? std::nullopt : std::optional(c.body));
    ASSERT_EQ(r.curlError, "") << c.name;
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer + "\n") << c.name;
    }
  }
  // The texts without a fixed value still name their step.
  EXPECT_NE(call("POST", url("/feishu/events"), "[1]").body.find("invalid JSON: "), std::string::npos);
  EXPECT_NE(post(R"({"encrypt":"@@@"})").body.find("decrypt failed: "), std::string::npos);
  EXPECT_NE(post(encryptedBody("other", textEvent("oc_1", "hi"))).body.find("decrypted JSON invalid: "),
            std::string::npos);
  EXPECT_TRUE(host().perceptions().empty());
}

// Guards the health answer: every method, the exact object, and the started
// flag read fresh per request (it follows stopPerception).
TEST_F(Callback, HealthReportsStateOnEveryMethod) {
  load({{"event_path", "/hook"}});
  start();
  for (const char* m : {"GET", "POST", "DELETE"}) {
    auto r = call(m, url("/healthz"), std::string(m) == "POST" ? std::optional<std::string>("x") : std::nullopt);
    EXPECT_EQ(r.status, 200) << m;
    EXPECT_EQ(r.body, R"({"event_path":"/hook","mode":"callback","ok":true,"platform":"feishu","started":true})"
                      "\n")
        << m;
  }
  ASSERT_TRUE(plugin->stopPerception(Context::background()));
  EXPECT_EQ(call("GET", url("/healthz")).body,
            R"({"event_path":"/hook","mode":"callback","ok":true,"platform":"feishu","started":false})"
            "\n");
  EXPECT_EQ(call("POST", url("/feishu/events"), "{}").status, 404) << "only the configured event path is served";
}

// Guards the started check: before startPerception nothing listens; after
// stopPerception the server still runs but refuses every event, even a
// challenge with the right token, before looking at the body.
TEST_F(Callback, EventsAfterStopAre503) {
  load();
  start();
  ASSERT_TRUE(plugin->stopPerception(Context::background()));
  const std::string bodies[] = {
      R"({"type":"url_verification","challenge":"c1","token":"tok"})",
      textEvent("oc_1", "hi"),
      "not json",
      std::string(2 * 1024 * 1024 + 1, ' '),
  };
  for (const auto& b : bodies) {
    auto r = post(b);
    EXPECT_EQ(r.status, 503) << b.substr(0, 60);
    EXPECT_EQ(r.body, "{\"error\":\"feishu plugin not started\"}\n") << b.substr(0, 60);
  }
  EXPECT_EQ(call("GET", url("/feishu/events")).status, 405) << "the method check comes first";
  EXPECT_TRUE(host().perceptions().empty());
}

// Guards the started flag being read per request, not copied at start: a
// server whose plugin is not started answers 503.
TEST_F(Callback, EventBeforeStartIs503) {
  load();
  intake::HttpRequest req;
  req.method = "POST";
  req.body = std::string(R"({"type":"url_verification","challenge":"c1","token":"tok"})");
  auto r = plugin->handleEvent(req);
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.json, R"({"error":"feishu plugin not started"})");
}

// Guards the challenge: answered with the value (plain and encrypted), logged,
// and never emitted.
TEST_F(Callback, ChallengeIsEchoed) {
  fakes::LogCapture logs;
  load();
  start();
  auto plain = post(R"({"type":"url_verification","challenge":"c<1>","token":"tok"})");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "{\"challenge\":\"c\\u003c1\\u003e\"}\n");
  auto enc = post(encryptedBody("ekey", R"({"type":"url_verification","challenge":"c2","token":"tok"})"));
  EXPECT_EQ(enc.status, 200);
  EXPECT_EQ(enc.body, "{\"challenge\":\"c2\"}\n");
  EXPECT_EQ(logs.withMessage("feishu.callback.challenge").size(), 2u);
  EXPECT_TRUE(host().perceptions().empty());
}

// Guards the road to the host: a message event (plain or encrypted) is
// emitted and answered {"ok":true}; an ignored event type and a body of
// exactly 2 MiB are answered {"ok":true} without an emit.
TEST_F(Callback, MessageEventsReachTheHost) {
  load();
  start();
  auto r = post(textEvent("oc_team", "hello bot"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  auto got = host().perceptions();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("text").as_string(), "hello bot");
  EXPECT_EQ(got[0].at("chat_id").as_string(), "oc_team");

  auto enc = post(encryptedBody("ekey", textEvent("oc_team", "secret hello")));
  EXPECT_EQ(enc.status, 200);
  EXPECT_EQ(enc.body, "{\"ok\":true}\n");
  got = host().perceptions();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].at("text").as_string(), "secret hello");

  auto ignored = post(textEvent("oc_team", "x", "tok", "im.chat.member.user.added_v1"));
  EXPECT_EQ(ignored.status, 200);
  EXPECT_EQ(ignored.body, "{\"ok\":true}\n");

  // Exactly 2 MiB: a JSON object padded with white space to the limit.
  std::string big = R"({"token":"tok","type":"other"})";
  big.append(2 * 1024 * 1024 - big.size(), ' ');
  auto atLimit = post(big);
  EXPECT_EQ(atLimit.status, 200) << atLimit.body;
  EXPECT_EQ(atLimit.body, "{\"ok\":true}\n");
  EXPECT_EQ(host().perceptions().size(), 2u);
}

// Guards the 500 answer: an emit the host refuses is reported with its text.
TEST_F(Callback, EmitFailureIs500) {
  load();
  start();
  host().setHandler("perception.emit", [](const devhost::Envelope&) {
    return devhost::HostReply::error("BUSY", "host is busy");
  });
  auto r = post(textEvent("oc_team", "hello"));
  EXPECT_EQ(r.status, 500);
  auto v = support::json::parse(r.body);
  ASSERT_TRUE(v && v->is_object()) << r.body;
  auto text = std::string(v->as_object().at("error").as_string());
  EXPECT_NE(text.find("host is busy"), std::string::npos) << text;
}

// Guards the start-up failures: a port that is taken and an event path that
// cannot be served are logged, startPerception still succeeds, and the
// intake task ends with the context.
TEST_F(Callback, StartFailuresAreLogged) {
  fakes::LogCapture logs;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  load();
  ASSERT_TRUE(plugin->startPerception(run.first, nullptr));
  auto until = std::chrono::steady_clock::now() + 10s;
  while (logs.withMessage("feishu.callback.server_error").empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  auto errs = logs.withMessage("feishu.callback.server_error");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_NE(errs[0].find("level=ERROR"), std::string::npos) << errs[0];
  EXPECT_NE(errs[0].find("Address already in use"), std::string::npos) << errs[0];
  auto starting = logs.withMessage("feishu.callback.starting");
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_NE(starting[0].find("addr=127.0.0.1:" + std::to_string(port)), std::string::npos) << starting[0];
  EXPECT_NE(starting[0].find("event_path=/feishu/events"), std::string::npos) << starting[0];
  ::close(fd);
  ASSERT_TRUE(plugin->stopPerception(Context::background()));

  struct Case {
    const char* name;
    const char* path;
  };
  for (const Case& c : {Case{"no leading slash", "feishu/events"}, Case{"same as health", "/healthz"}}) {
    fakes::LogCapture inner;
    bot::Plugin p;
    auto [ctx, cancel] = Context::background().withCancel();
    ASSERT_TRUE(p.onLoad(Context::background(), {{"app_id", "a"},
                                                 {"app_secret", "b"},
                                                 {"api_base", "http://127.0.0.1:9"},
                                                 {"stream_enabled", false},
                                                 {"receive_mode", "callback"},
                                                 {"listen_port", freePort()},
                                                 {"event_path", c.path}}));
    ASSERT_TRUE(p.startPerception(ctx, nullptr));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (inner.withMessage("feishu.callback.invalid_event_path").empty() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    auto lines = inner.withMessage("feishu.callback.invalid_event_path");
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find("level=ERROR"), std::string::npos) << c.name;
    EXPECT_TRUE(inner.withMessage("feishu.callback.starting").empty()) << c.name << ": must not serve";
    (void)p.stopPerception(Context::background());
    cancel();
    EXPECT_TRUE(p.waitForTasks(10s)) << c.name;
  }
}

} // namespace
