// The receiver's connection life against the Feishu simulator: bootstrap
// errors, the doubling retry delay, pings, pong settings, and cancellation.
// Intervals run on a shortened second so the schedule shows in milliseconds.

#include <thread>

#include <gtest/gtest.h>

#include "../fakes/log_capture.h"
#include "feishu/http.h"
#include "feishusim/sim.h"
#include "intake/receiver.h"

namespace {

using support::Context;
using namespace std::chrono_literals;

class NullSink : public intake::EventHandler {
public:
  support::Result<std::string> onEvent(const Context&, boost::json::object) override {
    return std::string();
  }
  std::optional<std::string> orderKey(const boost::json::object&) override {
    return std::string();
  }
};

// The bootstrap call as the bot makes it, against the simulator.
intake::BootstrapCall httpBootstrap(std::string apiBase) {
  return [client = std::make_shared<feishu::HttpClient>(5s),
          url = intake::wsEndpointUrl(apiBase)](const Context& ctx, std::string body)
             -> support::Result<intake::BootstrapReply> {
    feishu::HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = std::move(body);
    req.hasBody = true;
    auto res = client->perform(ctx, req);
    if (!res)
      return tl::unexpected(res.error());
    return intake::BootstrapReply{res->status, std::move(res->body)};
  };
}

struct RunFixture : ::testing::Test {
  feishusim::Simulator sim;
  NullSink sink;
  fakes::LogCapture logs;

  void SetUp() override { ASSERT_TRUE(sim.start()); }

  std::unique_ptr<intake::WebSocketReceiver>
  make(std::chrono::nanoseconds second, std::optional<std::int64_t> idleTimeoutSeconds = {}) {
    intake::ReceiverTiming timing;
    timing.second = second;
    return std::make_unique<intake::WebSocketReceiver>(
        sink, httpBootstrap(sim.baseUrl() + "//"),
        intake::ReceiverConfig{"cli_run", "secret", "", "", idleTimeoutSeconds},
        support::log::Logger(support::log::Format::Text, {}), timing);
  }

  // Runs the receiver on a thread until the returned guard is destroyed.
  struct Running {
    std::pair<Context, support::Canceler> ctx = Context::background().withCancel();
    std::thread th;
    support::Status result;
    Running(intake::WebSocketReceiver& r) : th([this, &r] { result = r.run(ctx.first); }) {}
    ~Running() { stop(); }
    void stop() {
      ctx.second();
      if (th.joinable())
        th.join();
    }
  };

  std::vector<std::string> disconnects() { return logs.withMessage("feishu.websocket.disconnected"); }
};

TEST_F(RunFixture, BootstrapErrorsAreRetriedWithADoublingDelay) {
  // Each answer is used for one bootstrap call; the last one stays.
  ASSERT_TRUE(sim.addFault(feishusim::route::kWsEndpoint,
                           feishusim::Fault::respond(503, std::string(400, 'x'))));
  ASSERT_TRUE(
      sim.addFault(feishusim::route::kWsEndpoint,
                   feishusim::Fault::respond(200, R"({"code":1000040345,"msg":"no permission"})")));
  ASSERT_TRUE(sim.addFault(feishusim::route::kWsEndpoint, feishusim::Fault::respond(200, "[1,2")));
  feishusim::EndpointAnswer empty;
  empty.url = "";
  sim.setEndpointAnswer(empty);

  auto r = make(10ms);
  Running run(*r);
  ASSERT_TRUE(sim.waitForRequests(feishusim::route::kWsEndpoint, 6, 10s));
  run.stop();
  EXPECT_EQ(run.result.error().message, "context canceled");

  auto lines = disconnects();
  ASSERT_GE(lines.size(), 5u);
  const char* wantErr[] = {
      "err=\"websocket endpoint HTTP 503: " ,
      "err=\"websocket endpoint failed code=1000040345 msg=no permission\"",
      "err=",
      "err=\"websocket endpoint returned empty URL\"",
      "err=\"websocket endpoint returned empty URL\"",
  };
  // 5, 10, 20, 40, 80 "seconds" of 10 ms.
  const char* wantRetry[] = {"retry_in=50ms", "retry_in=100ms", "retry_in=200ms", "retry_in=400ms",
                             "retry_in=800ms"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_NE(lines[i].find(wantErr[i]), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find(wantRetry[i]), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("level=WARN"), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("transport=websocket"), std::string::npos) << lines[i];
  }
  // The 503 body is cut to 300 bytes.
  EXPECT_NE(lines[0].find(std::string(300, 'x') + "\""), std::string::npos);
  EXPECT_EQ(lines[0].find(std::string(301, 'x')), std::string::npos);

  auto boot = sim.requests(feishusim::route::kWsEndpoint);
  EXPECT_EQ(boot[0].path, "/callback/ws/endpoint"); // trailing "/" of the base removed
}

TEST_F(RunFixture, PingsCarryTheServiceIdAndPongsSetTheNextInterval) {
  feishusim::EndpointAnswer answer;
  answer.serviceId = 4242;
  answer.pingInterval = 2; // "seconds" of 50 ms
  sim.setEndpointAnswer(answer);
  sim.setPongConfig(R"({"PingInterval":6,"ReconnectInterval":1})");
  auto r = make(50ms);
  Running run(*r);
  ASSERT_TRUE(sim.waitForPings(3, 10s));
  for (const auto& p : sim.pings()) {
    EXPECT_EQ(p.service, 4242);
    EXPECT_EQ(p.seqId, 0u);
    EXPECT_EQ(p.logId, 0u);
    EXPECT_FALSE(p.payload.has_value());
    EXPECT_EQ(p.headers, (std::vector<std::pair<std::string, std::string>>{{"type", "ping"}}));
  }
  // The pong's interval is recorded but this connection keeps its ticker.
  EXPECT_EQ(r->pingInterval(), 300ms);
  auto pings = sim.pings();
  auto gap = pings[2].at - pings[1].at;
  EXPECT_LT(gap, 250ms);
  EXPECT_GT(gap, 50ms);
}

TEST_F(RunFixture, UrlWithoutServiceIdPingsWithZero) {
  feishusim::EndpointAnswer answer;
  answer.includeServiceId = false;
  answer.pingInterval = 1;
  sim.setEndpointAnswer(answer);
  auto r = make(20ms);
  Running run(*r);
  ASSERT_TRUE(sim.waitForPings(1, 10s));
  EXPECT_EQ(sim.pings()[0].service, 0);
}

TEST_F(RunFixture, RefusedUpgradeNamesTheStatus) {
  ASSERT_TRUE(
      sim.setFault(feishusim::route::kWs, feishusim::Fault::respond(403, "forbidden").always()));
  auto r = make(10ms);
  Running run(*r);
  ASSERT_TRUE(sim.waitForRequests(feishusim::route::kWsEndpoint, 2, 10s));
  run.stop();
  auto lines = disconnects();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_NE(lines[0].find("err=\"websocket dial HTTP 403: websocket: bad handshake\""),
            std::string::npos)
      << lines[0];
}

// Cancelling the run while the connection waits for Feishu ends it at once,
// and nothing is logged as a disconnection.
TEST_F(RunFixture, CancelEndsAnIdleConnectionAtOnce) {
  auto r = make(1s);
  Running run(*r);
  ASSERT_TRUE(sim.waitForWsConnections(1, 10s));
  std::this_thread::sleep_for(50ms);
  auto t0 = std::chrono::steady_clock::now();
  run.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(run.result.error().message, "context canceled");
  EXPECT_TRUE(disconnects().empty());
}

// A connection the server drops is dialled again after the delay; a close
// message from the server counts the same.
TEST_F(RunFixture, DroppedAndClosedConnectionsAreDialledAgain) {
  auto r = make(10ms);
  Running run(*r);
  ASSERT_TRUE(sim.waitForWsConnections(1, 10s));
  sim.dropConnections();
  ASSERT_TRUE(sim.waitForWsConnections(2, 10s));
  ASSERT_TRUE(sim.closeNewest(1000));
  ASSERT_TRUE(sim.waitForWsConnections(3, 10s));
  auto lines = disconnects();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[0].find("retry_in=50ms"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("err=\"websocket: close received\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("retry_in=100ms"), std::string::npos) << lines[1];
}

// The watchdog: a connection on which no frame of any kind arrives for the
// idle limit is closed and dialled again, and says why. Guards against a
// half-open connection held for good, and against a watchdog that drops
// healthy connections: one whose pings are answered, one told by a pong to
// ping more often than it does, or one whose watchdog is turned off.
TEST_F(RunFixture, SilentConnectionsAreDroppedAndHealthyOnesKept) {
  struct Case {
    const char* name;
    std::chrono::milliseconds second;
    std::int64_t pingInterval; // seconds, from the bootstrap answer
    std::optional<std::string> pong; // pong payload
    bool answerPings;
    std::optional<std::int64_t> idleTimeout; // the setting
    const char* limit; // logged limit, or nullptr when the connection must stay
  };
  const Case cases[] = {
      {"pings unanswered: three intervals", 20ms, 2, {}, false, {}, "120ms"},
      {"pings unanswered: the setting", 20ms, 2, {}, false, 10, "200ms"},
      {"pings answered", 100ms, 2, {}, true, {}, nullptr},
      {"a pong asks for pings more often than this connection sends them", 100ms, 4,
       R"({"PingInterval":1})", true, {}, nullptr},
      {"watchdog off", 20ms, 2, {}, false, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.clear();
    feishusim::EndpointAnswer answer;
    answer.pingInterval = c.pingInterval;
    sim.setEndpointAnswer(answer);
    sim.setPongConfig(c.pong);
    sim.setAnswerPings(c.answerPings);
    // Lines of this case only.
    const auto idleBefore = logs.withMessage("feishu.websocket.idle_timeout").size();
    const auto downBefore = disconnects().size();
    auto since = [](std::vector<std::string> all, std::size_t from) {
      all.erase(all.begin(), all.begin() + std::ptrdiff_t(std::min(from, all.size())));
      return all;
    };
    auto r = make(c.second, c.idleTimeout);
    Running run(*r);
    ASSERT_TRUE(sim.waitForWsConnections(1, 10s));
    if (c.limit == nullptr) {
      // Several ping intervals, well past any limit the case could wrongly use.
      ASSERT_TRUE(sim.waitForPings(5, 10s));
      EXPECT_TRUE(since(logs.withMessage("feishu.websocket.idle_timeout"), idleBefore).empty());
      EXPECT_EQ(sim.wsConnectionCount(), 1u);
      continue;
    }
    ASSERT_TRUE(sim.waitForWsConnections(2, 10s)) << "the silent connection was not replaced";
    run.stop();
    auto idle = since(logs.withMessage("feishu.websocket.idle_timeout"), idleBefore);
    ASSERT_FALSE(idle.empty());
    EXPECT_NE(idle[0].find("level=WARN"), std::string::npos) << idle[0];
    EXPECT_NE(idle[0].find(std::string("limit=") + c.limit), std::string::npos) << idle[0];
    auto lines = since(disconnects(), downBefore);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find(std::string("err=\"websocket: no frame received for ") + c.limit + "\""),
              std::string::npos)
        << lines[0];
    EXPECT_FALSE(sim.wsConnections().front().open);
  }
}

} // namespace
