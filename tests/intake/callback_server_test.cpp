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

#include "fakes/raw_client.h"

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

// Guards the server against request heads it cannot hold: a field value or
// name of 64 KiB and more once made the HTTP parser throw out of the server
// and close the port. Such heads are answered 431 and the server goes on.
TEST(CallbackServer, OversizedHeadIsAnswered431AndServingGoesOn) {
  Recorder rec;
  Running s(recordingRoutes(rec));
  const int port = s.server->port();
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"value of 70000 bytes", fakes::requestWithField("/healthz", "X-Big", std::string(70000, 'v'))},
      {"value of 65535 bytes", fakes::requestWithField("/healthz", "X-Big", std::string(65535, 'v'))},
      {"name of 70000 bytes", fakes::requestWithField("/healthz", std::string(70000, 'n'), "v")},
      {"head just over the limit",
       fakes::requestWithField("/healthz", "X-Big", std::string(intake::kCallbackHeaderLimit, 'v'))},
  };
  for (const auto& c : cases) {
    fakes::RawClient client(port);
    ASSERT_TRUE(client.connected()) << c.what;
    client.send(c.request);
    auto got = client.readUntilClosed(5s);
    EXPECT_TRUE(got.data.starts_with("HTTP/1.1 431 ")) << c.what << ": " << got.data;
    EXPECT_NE(got.data.find("{\"error\":\"request header fields too large\"}\n"), std::string::npos)
        << c.what;
    EXPECT_TRUE(got.closed) << c.what;
    auto health = call("GET", s.url("/healthz"));
    EXPECT_EQ(health.status, 200) << c.what << ": " << health.curlError;
  }
  // A head just under the limit is served.
  fakes::RawClient fits(port);
  fits.send(fakes::requestWithField("/healthz", "X-Big", std::string(intake::kCallbackHeaderLimit - 200, 'v')));
  EXPECT_TRUE(fits.readUntilClosed(500ms).data.starts_with("HTTP/1.1 200 "));
  EXPECT_EQ(s.result.wait_for(0s), std::future_status::timeout) << "serve must still be running";
}

// Guards the last line of defence: an exception that escapes a connection's
// I/O (here the parser's, with the head limit raised past what it can hold)
// closes that connection and is reported; other connections, and new ones,
// are served on.
TEST(CallbackServer, ExceptionInConnectionIsReportedAndServingGoesOn) {
  Recorder rec;
  std::mutex mu;
  std::vector<std::string> faults;
  CallbackServerOptions opts;
  opts.headerLimit = 1 << 20;
  opts.onFault = [&](const std::string& what) {
    std::lock_guard lk(mu);
    faults.push_back(what);
  };
  Running s(recordingRoutes(rec), opts);
  CURL* kept = curl_easy_init();
  ASSERT_EQ(call("GET", s.url("/healthz"), std::nullopt, kept).status, 200);

  for (int i = 0; i < 3; ++i) {
    fakes::RawClient client(s.server->port());
    client.send(fakes::requestWithField("/healthz", "X-Big", std::string(70000, 'v')));
    EXPECT_TRUE(client.readUntilClosed(5s).closed) << "the failed connection must be closed";
  }
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(faults.size(), 3u);
    EXPECT_EQ(faults[0], "field value too large");
  }
  auto again = call("GET", s.url("/healthz"), std::nullopt, kept);
  EXPECT_EQ(again.status, 200) << again.curlError;
  EXPECT_EQ(again.newConnections, 0) << "a kept-alive connection must survive another's failure";
  EXPECT_EQ(call("POST", s.url("/feishu/events"), "{}").status, 200);
  curl_easy_cleanup(kept);
  s.stop();
  ASSERT_EQ(s.result.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(s.result.get());
}

// Guards against clients that hold a connection for ever: one that never
// completes its head (silent, or dripping a byte at a time), one that stalls
// its body, and one idling between keep-alive requests are each closed after
// their time-out, and a stalled body never reaches the handler.
TEST(CallbackServer, StalledConnectionsAreClosedAfterTheirTimeOuts) {
  Recorder rec;
  CallbackServerOptions opts;
  opts.headTimeout = 300ms;
  opts.bodyTimeout = 600ms;
  opts.idleTimeout = 900ms;
  Running s(recordingRoutes(rec), opts);
  const int port = s.server->port();
  using Clock = std::chrono::steady_clock;

  auto closedWithin = [](fakes::RawClient& c, std::chrono::milliseconds lo,
                         std::chrono::milliseconds hi, Clock::time_point from) {
    auto got = c.readUntilClosed(hi + 2s);
    auto took = Clock::now() - from;
    EXPECT_TRUE(got.closed);
    EXPECT_GE(took, lo);
    EXPECT_LT(took, hi + 2s);
    return got;
  };

  auto t0 = Clock::now();
  fakes::RawClient silent(port);
  fakes::RawClient dripping(port);
  std::thread drip([&] {
    const std::string head = "POST /feishu/events HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    dripping.send(head);
    for (int i = 0; i < 40; ++i) {
      if (!dripping.send("a"))
        return;
      std::this_thread::sleep_for(25ms);
    }
  });
  auto dripped = closedWithin(dripping, 300ms, 300ms, t0);
  drip.join();
  EXPECT_EQ(dripped.data, "") << "an unfinished head gets no answer";
  closedWithin(silent, 300ms, 300ms, t0);

  fakes::RawClient stalled(port);
  auto t1 = Clock::now();
  stalled.send("POST /feishu/events HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  closedWithin(stalled, 600ms, 600ms, t1);
  EXPECT_FALSE(rec.last().has_value()) << "a stalled body must not reach the handler";

  // Between keep-alive requests the idle time-out applies, not the head's:
  // a second request sent after more than the head time-out is served.
  fakes::RawClient idle(port);
  const std::string get = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  idle.send(get);
  auto first = idle.readUntilClosed(200ms);
  ASSERT_TRUE(first.data.starts_with("HTTP/1.1 200 ")) << first.data;
  std::this_thread::sleep_for(500ms);
  auto t2 = Clock::now();
  idle.send(get);
  auto second = idle.readUntilClosed(200ms);
  ASSERT_TRUE(second.data.starts_with("HTTP/1.1 200 ")) << second.data;
  auto rest = closedWithin(idle, 900ms, 900ms, t2);
  EXPECT_EQ(rest.data, "");
}

// Guards the connection cap: connections beyond it are answered 503 and
// closed, and a slot freed by a closed connection is taken again.
TEST(CallbackServer, ConnectionsBeyondTheCapAre503) {
  Recorder rec;
  CallbackServerOptions opts;
  opts.maxConnections = 2;
  Running s(recordingRoutes(rec), opts);
  const int port = s.server->port();
  const std::string get = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";

  auto a = std::make_unique<fakes::RawClient>(port);
  fakes::RawClient b(port);
  // Both are served and kept open.
  for (fakes::RawClient* c : {a.get(), &b}) {
    c->send(get);
    EXPECT_TRUE(c->readUntilClosed(300ms).data.starts_with("HTTP/1.1 200 "));
  }
  fakes::RawClient over(port);
  over.send(get);
  auto refusedAnswer = over.readUntilClosed(5s);
  EXPECT_TRUE(refusedAnswer.closed);
  EXPECT_TRUE(refusedAnswer.data.starts_with("HTTP/1.1 503 ")) << refusedAnswer.data;
  EXPECT_NE(refusedAnswer.data.find("{\"error\":\"too many connections\"}\n"), std::string::npos);

  a.reset();
  auto until = std::chrono::steady_clock::now() + 5s;
  Reply r;
  while ((r = call("GET", s.url("/healthz"))).status != 200 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(r.status, 200) << "the freed slot must be served again";
}

} // namespace
