// End-to-end: the plugin executable against the simulator, which keeps
// Feishu's frequency limits. An answer of more parts than a chat takes in a
// second arrives whole and in order without one refusal, and a refusal that
// names when the window resets is waited out and made again once, posting
// one message.

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/plugin_process.h"
#include "feishusim/sim.h"
#include "support/json.h"

namespace {

using namespace std::chrono_literals;
using feishusim::Fault;
namespace bj = boost::json;
namespace route = feishusim::route;
using Clock = std::chrono::steady_clock;

struct PacingE2E : ::testing::Test {
  feishusim::Simulator sim;
  std::unique_ptr<devhost::PluginProcess> p;
  std::mutex mu;
  std::vector<std::string> refusals; // "route status" of every answer of 400 or above

  void SetUp() override {
    feishusim::Options opts;
    opts.onRequest = [this](const feishusim::Request& r, const feishusim::Outcome& o) {
      if (o.status >= 400) {
        std::lock_guard lk(mu);
        refusals.push_back(r.route + " " + std::to_string(o.status));
      }
    };
    ASSERT_TRUE(sim.start(opts));
    sim.addChat("oc_team");
    auto cfg = fakes::loopbackConfig(sim.baseUrl());
    cfg["stream_enabled"] = false;
    p = fakes::spawnPlugin({});
    ASSERT_TRUE(p);
    auto load = p->host().request("lifecycle.load", bj::object{{"config", cfg}});
    ASSERT_TRUE(load && load->kind == "RESPONSE");
    ASSERT_TRUE(p->waitForLog("feishu.perception.started", 5s));
  }
  devhost::Envelope send(const std::string& chat, bj::array parts) {
    auto r = p->host().request(
        "transmission.send",
        bj::object{{"target", bj::object{{"platform", "feishu"}, {"platform_chat_id", chat}}},
                   {"message", bj::object{{"parts", parts}}}});
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : devhost::Envelope{};
  }
  std::vector<std::string> refused() {
    std::lock_guard lk(mu);
    return refusals;
  }
};

bj::object text(const std::string& t) { return {{"type", "text"}, {"text", t}}; }

// Twelve parts into one chat, at most five a second: every part arrives, in
// order, with no refusal, and the result names the last.
TEST_F(PacingE2E, AnAnswerOfManyPartsKeepsWithinTheChatsRate) {
  bj::array parts;
  for (int i = 1; i <= 12; ++i)
    parts.push_back(text("part " + std::to_string(i)));
  const auto start = Clock::now();
  auto r = send("oc_team", parts);
  EXPECT_GE(Clock::now() - start, 2s); // five, five more a second later, two more
  EXPECT_EQ(p->host().rawResultOf(r), R"({"success":true,"platform_message_id":"om_12"})");
  auto messages = sim.messages();
  ASSERT_EQ(messages.size(), 12u);
  for (int i = 0; i < 12; ++i)
    EXPECT_NE(messages[size_t(i)].content.find("part " + std::to_string(i + 1) + "\""),
              std::string::npos)
        << i << ": " << messages[size_t(i)].content;
  EXPECT_TRUE(refused().empty()) << refused().front();
}

// Feishu answers 429 with code 99991400 and x-ogw-ratelimit-reset: the send
// waits that second and is made once more under the same uuid; one message.
TEST_F(PacingE2E, ARefusalWithItsResetIsWaitedOutAndMadeOnceMore) {
  ASSERT_TRUE(sim.setFault(
      route::kSend, Fault::respond(429, R"({"code":99991400,"msg":"request trigger frequency limit"})")
                        .header("x-ogw-ratelimit-limit", "50")
                        .header("x-ogw-ratelimit-reset", "1")));
  auto r = send("oc_team", bj::array{text("hello")});
  EXPECT_EQ(p->host().rawResultOf(r), R"({"success":true,"platform_message_id":"om_1"})");
  auto sends = sim.requests(route::kSend);
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_GE(sends[1].receivedAt - sends[0].receivedAt, 1s);
  EXPECT_EQ(sends[0].json->at("uuid"), sends[1].json->at("uuid"));
  EXPECT_EQ(sim.messages().size(), 1u);
}

} // namespace
