// The simulator's frequency limits, as Feishu answers them: a chat's sends
// (400, code 230020, no rate headers), an app's calls of one API by the
// second and by the minute (429, code 99991400, x-ogw-ratelimit-limit and
// x-ogw-ratelimit-reset), each app and each API counted apart, and limits
// that a test may lift.

#include <mutex>

#include <gtest/gtest.h>

#include "feishu/http.h"
#include "feishusim/sim.h"
#include "support/json.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::Context;

struct RatesTest : ::testing::Test {
  feishusim::Simulator sim;
  feishu::HttpClient http{5s};
  std::mutex clockMu;
  Clock::time_point now = Clock::now();

  void start(feishusim::RateLimits limits = {}) {
    feishusim::Options opts;
    opts.rates = limits;
    opts.clock = [this] {
      std::lock_guard lk(clockMu);
      return now;
    };
    ASSERT_TRUE(sim.start(opts));
    // The chats the bot is in.
    for (const char* chat : {"oc_x", "oc_y"})
      sim.addChat(chat);
    for (int n = 0; n < 1200; ++n)
      sim.addChat("oc_" + std::to_string(n));
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lk(clockMu);
    now += d;
  }
  feishu::HttpResponse send(const std::string& chat, const std::string& token = "t-a") {
    feishu::HttpRequest req;
    req.method = "POST";
    req.url = sim.baseUrl() + "/open-apis/im/v1/messages?receive_id_type=chat_id";
    req.headers = {{"Authorization", "Bearer " + token},
                   {"Content-Type", "application/json; charset=utf-8"}};
    req.body = R"({"receive_id":")" + chat + R"(","msg_type":"text","content":"{\"text\":\"hi\"}"})";
    req.hasBody = true;
    auto r = http.perform(Context::background(), req);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : feishu::HttpResponse{};
  }
  feishu::HttpResponse remove(const std::string& id, const std::string& token = "t-a") {
    feishu::HttpRequest req;
    req.method = "DELETE";
    req.url = sim.baseUrl() + "/open-apis/im/v1/messages/" + id;
    req.headers = {{"Authorization", "Bearer " + token}};
    auto r = http.perform(Context::background(), req);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : feishu::HttpResponse{};
  }
  static std::int64_t code(const feishu::HttpResponse& r) {
    auto v = support::json::parse(r.body);
    return v && v->is_object() && v->as_object().contains("code")
               ? v->as_object().at("code").to_number<std::int64_t>()
               : -1;
  }
};

TEST_F(RatesTest, AChatTakesFiveSendsPerSecond) {
  start();
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(send("oc_1").status, 200) << i;
  auto refused = send("oc_1");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(code(refused), 230020);
  EXPECT_EQ(refused.header("x-ogw-ratelimit-reset"), "");
  EXPECT_EQ(send("oc_2").status, 200); // another chat
  EXPECT_EQ(sim.messages().size(), 6u);
  advance(999ms);
  EXPECT_EQ(send("oc_1").status, 400);
  advance(1ms);
  EXPECT_EQ(send("oc_1").status, 200);
}

TEST_F(RatesTest, AnAppTakesFiftyCallsOfOneApiPerSecondAndAThousandPerMinute) {
  start();
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(send("oc_" + std::to_string(i)).status, 200) << i;
  auto refused = send("oc_x");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(code(refused), 99991400);
  EXPECT_EQ(refused.header("x-ogw-ratelimit-limit"), "50");
  EXPECT_EQ(refused.header("x-ogw-ratelimit-reset"), "1");
  // Another API, and another app's token, have windows of their own.
  EXPECT_EQ(remove("om_1").status, 200);
  EXPECT_EQ(send("oc_x", "t-b").status, 200);

  // 50 a second for 20 seconds fill the minute.
  int n = 50;
  for (int s = 1; s < 20; ++s) {
    advance(1s);
    for (int i = 0; i < 50; ++i, ++n)
      ASSERT_EQ(send("oc_" + std::to_string(n)).status, 200) << s << " " << i;
  }
  advance(1s);
  refused = send("oc_y");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header("x-ogw-ratelimit-limit"), "1000");
  EXPECT_EQ(refused.header("x-ogw-ratelimit-reset"), "40"); // the first 50 leave at 60 s
  advance(39999ms);
  EXPECT_EQ(send("oc_y").status, 429);
  advance(1ms);
  EXPECT_EQ(send("oc_y").status, 200);
}

TEST_F(RatesTest, LiftedLimitsLetABurstThrough) {
  start(feishusim::RateLimits::none());
  for (int i = 0; i < 60; ++i)
    ASSERT_EQ(send("oc_1").status, 200) << i;
}

} // namespace
