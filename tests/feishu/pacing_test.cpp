// The client's calls under its pacer against the simulator, which keeps
// Feishu's frequency limits: bursts that would pass them arrive without one
// refusal, refusals Feishu still answers are waited out and made again (a
// send under the same uuid, so it posts once), and a call that cannot go
// before its deadline fails with the time-out's transport error.

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "feishu/client.h"
#include "feishusim/sim.h"
#include "support/json.h"

namespace {

using namespace std::chrono_literals;
using feishusim::Fault;
using support::Context;
using Clock = std::chrono::steady_clock;
namespace route = feishusim::route;

const std::string kCard = R"({"config":{"update_multi":true},"elements":[]})";

std::string cardWith(int n) {
  return R"({"config":{"update_multi":true},"elements":[{"tag":"div","text":{"tag":"lark_md","content":")" +
         std::to_string(n) + R"("}}]})";
}

struct PacingTest : ::testing::Test {
  feishusim::Simulator sim;
  std::mutex refusedMu;
  std::vector<std::string> refused; // route and status of each answer of 400 or above
  std::shared_ptr<feishu::Client> client;

  void SetUp() override {
    feishusim::Options opts;
    opts.onRequest = [this](const feishusim::Request& r, const feishusim::Outcome& o) {
      if (o.status >= 400) {
        std::lock_guard lk(refusedMu);
        refused.push_back(r.route + " " + std::to_string(o.status));
      }
    };
    ASSERT_TRUE(sim.start(opts));
    // The chats the bot is in: those named below, and the many of the burst.
    for (const char* chat : {"oc_card", "oc_one", "oc_retry", "oc_edit", "oc", "oc_full"})
      sim.addChat(chat);
    for (int n = 0; n < 400; ++n)
      sim.addChat("oc_" + std::to_string(n));
    client = makeClient(5s);
  }
  std::shared_ptr<feishu::Client> makeClient(std::chrono::milliseconds timeout) {
    return std::make_shared<feishu::Client>(sim.baseUrl(), "cli_a", "sec",
                                            std::make_shared<feishu::HttpClient>(timeout));
  }
  std::vector<std::string> refusals() {
    std::lock_guard lk(refusedMu);
    return refused;
  }
  static std::string uuidOf(const feishusim::Request& r) {
    return std::string(r.json->as_object().at("uuid").as_string());
  }
};

// Sends to one chat, edits of one card and sends to many chats from several
// threads at once: each call succeeds and the simulator refuses none.
TEST_F(PacingTest, BurstsKeepWithinEveryRate) {
  auto card = client->sendMessage(Context::background(), "oc_card", "chat_id", "interactive", kCard);
  ASSERT_TRUE(card) << card.error().message;
  std::atomic<int> failed{0};
  std::atomic<std::uint64_t> order{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        if (!client->sendMessage(Context::background(), "oc_one", "chat_id", "interactive", kCard))
          ++failed;
        std::uint64_t o = ++order;
        if (!client->updateMessage(Context::background(), *card, cardWith(int(o)), o))
          ++failed;
        for (int k = 0; k < 15; ++k)
          if (!client->sendMessage(Context::background(), "oc_" + std::to_string(t * 100 + i * 15 + k),
                                   "chat_id", "interactive", kCard))
            ++failed;
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_TRUE(refusals().empty()) << refusals().front();
  // 12 sends to one chat take more than two seconds at five a second, and
  // 193 sends in all more than three at fifty.
  EXPECT_GE(Clock::now() - start, 3s);
  // The card shows the newest content.
  EXPECT_EQ(sim.message(*card)->content, cardWith(12));
}

TEST_F(PacingTest, RefusalsAreWaitedOutAndTheSameSendMadeAgain) {
  struct Case {
    const char* name;
    Fault fault;
    std::chrono::milliseconds atLeast;
  };
  const Case cases[] = {
      {"429 with x-ogw-ratelimit-reset",
       Fault::respond(429, R"({"code":99991400,"msg":"request trigger frequency limit"})")
           .header("x-ogw-ratelimit-limit", "50")
           .header("x-ogw-ratelimit-reset", "1"),
       1000ms},
      {"400 with code 230020 and no headers",
       Fault::respond(400, R"({"code":230020,"msg":"frequency limit"})"), 400ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.clear();
    const auto posted = sim.messages().size();
    ASSERT_TRUE(sim.setFault(route::kSend, c.fault));
    const auto start = Clock::now();
    auto r = client->sendMessage(Context::background(), "oc_retry", "chat_id", "interactive", kCard);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_GE(Clock::now() - start, c.atLeast);
    auto sends = sim.requests(route::kSend);
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(uuidOf(sends[0]), uuidOf(sends[1]));
    EXPECT_GE(sends[1].receivedAt - sends[0].receivedAt, c.atLeast);
    EXPECT_EQ(sim.messages().size(), posted + 1);
  }

  auto r = client->sendMessage(Context::background(), "oc_edit", "chat_id", "interactive", kCard);
  ASSERT_TRUE(r);

  // An edit refused with 230020 is made again too.
  ASSERT_TRUE(sim.setFault(route::kUpdate, Fault::respond(400, R"({"code":230020,"msg":"limited"})")));
  auto edited = client->updateMessage(Context::background(), *r, cardWith(1));
  ASSERT_TRUE(edited) << edited.error().message;
  EXPECT_EQ(sim.requests(route::kUpdate).size(), 2u);
  EXPECT_EQ(sim.message(*r)->content, cardWith(1));
}

// A refusal whose wait would pass the call's deadline is the call's answer:
// one request, Feishu's error text.
TEST_F(PacingTest, ARefusalPastTheDeadlineIsReturned) {
  ASSERT_TRUE(sim.setFault(
      route::kSend, Fault::respond(429, R"({"code":99991400,"msg":"limit"})")
                        .header("x-ogw-ratelimit-reset", "30")));
  auto r = client->sendMessage(Context::background(), "oc", "chat_id", "interactive", kCard);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, R"(Feishu send returned HTTP 429: {"code":99991400,"msg":"limit"})");
  EXPECT_EQ(r.error().httpStatus, 429);
  EXPECT_EQ(sim.requests(route::kSend).size(), 1u);
}

// A call whose turn comes after its deadline fails at once with the error a
// request that ran out of time gives, and makes no request.
TEST_F(PacingTest, ACallThatCannotGoBeforeItsDeadlineFails) {
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(client->sendMessage(Context::background(), "oc_full", "chat_id", "interactive", kCard));
  const std::string url = sim.baseUrl() + "/open-apis/im/v1/messages?receive_id_type=chat_id";

  auto ctx = Context::background().withTimeout(300ms);
  auto byContext = client->sendMessage(ctx, "oc_full", "chat_id", "interactive", kCard);
  ASSERT_FALSE(byContext);
  EXPECT_EQ(byContext.error().kind, feishu::Error::Kind::Transport);
  EXPECT_EQ(byContext.error().cause, support::ErrorCode::DeadlineExceeded);
  EXPECT_EQ(byContext.error().message, "Post \"" + url + "\": context deadline exceeded");

  // The request time-out bounds the wait as well; the pacer is the app's,
  // shared by the clients of later configurations.
  feishu::Client shortTimeout(sim.baseUrl(), "cli_a", "sec",
                              std::make_shared<feishu::HttpClient>(500ms), client->tokenCache(),
                              client->pacer());
  auto byTimeout = shortTimeout.sendMessage(Context::background(), "oc_full", "chat_id",
                                            "interactive", kCard);
  ASSERT_FALSE(byTimeout);
  EXPECT_EQ(byTimeout.error().message,
            "Post \"" + url +
                "\": context deadline exceeded (Client.Timeout exceeded while awaiting response)");
  EXPECT_EQ(sim.requests(route::kSend).size(), 5u);

  // Cancelled while waiting: the context's error.
  auto [cancelCtx, cancel] = Context::background().withCancel();
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto cancelled = client->sendMessage(cancelCtx, "oc_full", "chat_id", "interactive", kCard);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().cause, support::ErrorCode::Canceled);
  EXPECT_EQ(cancelled.error().message, "Post \"" + url + "\": context canceled");
  EXPECT_EQ(sim.requests(route::kSend).size(), 5u);
}

} // namespace
