// The callback HTTP server on its own: routing, the body limit, keep-alive,
// concurrency and graceful shutdown, driven over loopback with libcurl.

#include "intake/callback_server.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/object.hpp>

namespace {

using namespace std::chrono_literals;
using intake::CallbackRoutes;
using intake::CallbackServer;
using intake::CallbackServerOptions;
using intake::HttpRequest;
using intake::HttpResponse;
using support::Context;
namespace bj = boost::json;

struct Reply {
  long status = 0;
  std::string body;
  std::string contentType;
  std::string curlError; // set when the exchange failed
  long newConnections = 0;
};

size_t collect(char* p, size_t n, size_t m, void* out) {
  static_cast<std::string*>(out)->append(p, n * m);
  return n * m;
}

// One HTTP exchange. Passing a handle reuses its connection (keep-alive).
Reply call(const std::string& method, const std::string& url, std::optional<std::string> body = {},
           CURL* reuse = nullptr, long timeoutMs = 15000) {
  CURL* h = reuse != nullptr ? reuse : curl_easy_init();
  curl_easy_reset(h);
  Reply r;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->size()));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    r.curlError = curl_easy_strerror(rc);
  } else {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    char* ct = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct);
    r.contentType = ct != nullptr ? ct : "";
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &r.newConnections);
  }
  if (reuse == nullptr)
    curl_easy_cleanup(h);
  return r;
}

// True when a TCP connection to the port is refused.
bool refused(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
  return rc != 0;
}

// A server on 127.0.0.1 with an OS-chosen port, serving on its own thread
// until stop() or the end of the test.
struct Running {
  std::unique_ptr<CallbackServer> server;
  std::pair<Context, support::Canceler> ctx = Context::background().withCancel();
  std::promise<support::Status> done;
  std::future<support::Status> result = done.get_future();
  std::thread thread;

  Running(CallbackRoutes routes, CallbackServerOptions opts = {}) {
    opts.host = "127.0.0.1";
    opts.port = 0;
    server = std::make_unique<CallbackServer>(opts, std::move(routes));
    auto st = server->listen();
    EXPECT_TRUE(st) << st.error().message;
    thread = std::thread([this] { done.set_value(server->serve(ctx.first)); });
  }
  ~Running() {
    stop();
    thread.join();
  }
  void stop() { ctx.second.cancel(); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server->port()) + path;
  }
};

// A handler that records what it saw and answers with the path it served.
struct Recorder {
  std::mutex mu;
  std::vector<HttpRequest> seen;
  intake::HttpHandler handler(std::string name) {
    return [this, name](const HttpRequest& r) {
      std::lock_guard lk(mu);
      seen.push_back(r);
      return intake::writeJson(200, bj::object{{"route", name}, {"method", r.method}});
    };
  }
  std::optional<HttpRequest> last() {
    std::lock_guard lk(mu);
    if (seen.empty())
      return std::nullopt;
    return seen.back();
  }
};

CallbackRoutes recordingRoutes(Recorder& rec) {
  return CallbackRoutes{"/healthz", rec.handler("health"), "/feishu/events", rec.handler("event")};
}

// Guards exact-path routing: prefixes, trailing slashes and sub-paths must
// not reach a handler, the query is ignored, and every method is routed.
TEST(CallbackServer, RoutesExactPathsForEveryMethod) {
  Recorder rec;
  Running s(recordingRoutes(rec));
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    long status;
    const char* body;
  };
  const Case cases[] = {
      {"health GET", "GET", "/healthz", 200, R"({"method":"GET","route":"health"})"},
      {"health DELETE", "DELETE", "/healthz", 200, R"({"method":"DELETE","route":"health"})"},
      {"event POST", "POST", "/feishu/events", 200, R"({"method":"POST","route":"event"})"},
      {"event GET reaches the handler", "GET", "/feishu/events", 200, R"({"method":"GET","route":"event"})"},
      {"event with query", "POST", "/feishu/events?x=1", 200, R"({"method":"POST","route":"event"})"},
      {"trailing slash", "POST", "/feishu/events/", 404, R"({"error":"not found"})"},
      {"sub-path", "GET", "/healthz/x", 404, R"({"error":"not found"})"},
      {"prefix", "POST", "/feishu", 404, R"({"error":"not found"})"},
      {"root", "GET", "/", 404, R"({"error":"not found"})"},
      {"case differs", "GET", "/HEALTHZ", 404, R"({"error":"not found"})"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, s.url(c.path), std::string(c.method) == "POST" ? std::optional<std::string>("{}") : std::nullopt);
    ASSERT_EQ(r.curlError, "") << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, std::string(c.body) + "\n") << c.name;
    EXPECT_EQ(r.contentType, "application/json") << c.name;
  }
}

// Guards the answer encoding: sorted keys, escaped <, > and &, the status
// passed through, and the body handed to the handler byte for byte.
TEST(CallbackServer, WritesSortedEscapedJsonAndPassesBody) {
  Recorder rec;
  CallbackRoutes routes = recordingRoutes(rec);
  routes.event = [&rec](const HttpRequest& r) {
    {
      std::lock_guard lk(rec.mu);
      rec.seen.push_back(r);
    }
    return intake::writeJson(202, bj::object{{"z", 1}, {"a", "<b>&"}});
  };
  Running s(std::move(routes));
  std::string body = std::string("{\"x\":\"\0\xff\",\"y\":1}", 16);
  auto r = call("POST", s.url("/feishu/events"), body);
  ASSERT_EQ(r.curlError, "");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "{\"a\":\"\\u003cb\\u003e\\u0026\",\"z\":1}\n");
  auto seen = rec.last();
  ASSERT_TRUE(seen.has_value());
  ASSERT_TRUE(seen->body.has_value());
  EXPECT_EQ(*seen->body, body);
  EXPECT_EQ(seen->path, "/feishu/events");
}

// Guards the 2 MiB limit at its edge: exactly the limit is read in full, one
// byte more reaches the handler as a read error (and the client still gets
// the handler's answer); the connection stays usable after a good request.
TEST(CallbackServer, BodyLimitIsExactAndKeepAliveReusesConnection) {
  Recorder rec;
  CallbackRoutes routes = recordingRoutes(rec);
  routes.event = [&rec](const HttpRequest& r) {
    {
      std::lock_guard lk(rec.mu);
      rec.seen.push_back(r);
    }
    if (!r.body)
      return intake::writeJson(400, bj::object{{"error", r.body.error().message}});
    return intake::writeJson(200, bj::object{{"size", r.body->size()}});
  };
  Running s(std::move(routes));
  CURL* h = curl_easy_init();

  auto exact = call("POST", s.url("/feishu/events"), std::string(intake::kCallbackBodyLimit, 'a'), h);
  ASSERT_EQ(exact.curlError, "");
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(exact.body, "{\"size\":2097152}\n");

  auto again = call("GET", s.url("/healthz"), std::nullopt, h);
  ASSERT_EQ(again.curlError, "");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.newConnections, 0) << "keep-alive: the second request must reuse the connection";

  auto over = call("POST", s.url("/feishu/events"), std::string(intake::kCallbackBodyLimit + 1, 'a'), h);
  ASSERT_EQ(over.curlError, "");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "{\"error\":\"body limit exceeded\"}\n");
  auto seen = rec.last();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->method, "POST");
  EXPECT_FALSE(seen->body.has_value());

  // Chunked upload without a declared length hits the limit while reading.
  struct curl_slist* hdrs = curl_slist_append(nullptr, "Transfer-Encoding: chunked");
  std::string big(intake::kCallbackBodyLimit + 1, 'b');
  curl_easy_reset(h);
  std::string out;
  curl_easy_setopt(h, CURLOPT_URL, s.url("/feishu/events").c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 15000L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, big.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(big.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  ASSERT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(out, "{\"error\":\"body limit exceeded\"}\n");
}

// Guards against serialising requests: while one request's handler is
// blocked, another request on another connection is answered.
TEST(CallbackServer, SlowRequestDoesNotBlockOthers) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  CallbackRoutes routes{"/healthz",
                        [](const HttpRequest&) {
                          return intake::writeJson(200, bj::object{{"ok", true}});
                        },
                        "/feishu/events",
                        [&](const HttpRequest&) {
                          entered.set_value();
                          released.wait();
                          return intake::writeJson(200, bj::object{{"slow", true}});
                        }};
  Running s(std::move(routes));
  auto slow = std::async(std::launch::async, [&] { return call("POST", s.url("/feishu/events"), "{}"); });
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

  auto start = std::chrono::steady_clock::now();
  auto fast = call("GET", s.url("/healthz"), std::nullopt, nullptr, 5000);
  EXPECT_EQ(fast.curlError, "");
  EXPECT_EQ(fast.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the slow request must still be running";

  release.set_value();
  auto r = slow.get();
  EXPECT_EQ(r.body, "{\"slow\":true}\n");
}

// Guards graceful shutdown: once the context ends no new connection is
// accepted, a running request still gets its answer with its context live,
// an idle keep-alive connection does not hold the shutdown up, and serve
// returns success.
TEST(CallbackServer, ShutdownFinishesRunningRequestAndRefusesNew) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> ctxLiveAtEnd{false};
  CallbackRoutes routes{"/healthz",
                        [](const HttpRequest&) {
                          return intake::writeJson(200, bj::object{{"ok", true}});
                        },
                        "/feishu/events",
                        [&](const HttpRequest& r) {
                          entered.set_value();
                          released.wait();
                          ctxLiveAtEnd = !r.ctx.done();
                          return intake::writeJson(200, bj::object{{"finished", true}});
                        }};
  CallbackServerOptions opts;
  opts.shutdownGrace = 10s;
  Running s(std::move(routes), opts);
  const auto port = s.server->port();

  CURL* idle = curl_easy_init();
  ASSERT_EQ(call("GET", s.url("/healthz"), std::nullopt, idle).status, 200);

  auto running = std::async(std::launch::async, [&] { return call("POST", s.url("/feishu/events"), "{}"); });
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

  s.stop();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!refused(port) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(refused(port)) << "new connections must be refused once shutdown begins";
  EXPECT_EQ(s.result.wait_for(200ms), std::future_status::timeout)
      << "serve must wait for the running request";

  release.set_value();
  auto r = running.get();
  EXPECT_EQ(r.curlError, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"finished\":true}\n");
  EXPECT_TRUE(ctxLiveAtEnd.load()) << "a request's context must stay live during the grace period";
  ASSERT_EQ(s.result.wait_for(3s), std::future_status::ready)
      << "an idle keep-alive connection must not hold the shutdown up";
  auto st = s.result.get();
  EXPECT_TRUE(st) << st.error().message;
  curl_easy_cleanup(idle);
}

// Guards the end of the grace period: a request that outlives it has its
// context cancelled and its connection closed, and serve returns.
TEST(CallbackServer, ShutdownGraceEndsStuckRequests) {
  std::promise<void> entered;
  std::atomic<bool> sawCancel{false};
  CallbackRoutes routes{
      "/healthz", nullptr, "/feishu/events", [&](const HttpRequest& r) {
        entered.set_value();
        auto until = std::chrono::steady_clock::now() + 20s;
        while (!r.ctx.done() && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(5ms);
        sawCancel = r.ctx.done();
        return intake::writeJson(200, bj::object{{"late", true}});
      }};
  CallbackServerOptions opts;
  opts.shutdownGrace = 200ms;
  Running s(std::move(routes), opts);
  auto stuck = std::async(std::launch::async, [&] { return call("POST", s.url("/feishu/events"), "{}"); });
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  auto start = std::chrono::steady_clock::now();
  s.stop();
  ASSERT_EQ(s.result.wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(sawCancel.load());
  auto r = stuck.get();
  EXPECT_NE(r.curlError, "") << "the connection must be closed without an answer, got " << r.status;
}

// Guards the error path of listen: a port already taken is reported with
// the address and the reason, and serve on such a server returns the same.
TEST(CallbackServer, PortAlreadyTakenIsAnError) {
  Recorder rec;
  Running first(recordingRoutes(rec));
  CallbackServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = first.server->port();
  CallbackServer second(opts, recordingRoutes(rec));
  auto st = second.listen();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "listen tcp 127.0.0.1:" + std::to_string(opts.port) + ": bind: Address already in use");
  CallbackServer third(opts, recordingRoutes(rec));
  auto served = third.serve(Context::background());
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().message, st.error().message);
}

// Guards a context that has already ended: serve returns at once.
TEST(CallbackServer, ServeWithEndedContextReturns) {
  Recorder rec;
  CallbackServerOptions opts;
  opts.host = "127.0.0.1";
  CallbackServer server(opts, recordingRoutes(rec));
  auto [ended, cancel] = Context::background().withCancel();
  cancel();
  auto f = std::async(std::launch::async, [&, ctx = ended] { return server.serve(ctx); });
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

} // namespace
