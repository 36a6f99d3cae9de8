// The card entity calls against the local simulator: a streaming card from
// creation to its closing summary, the refusals a caller must tell apart
// (CardKit unavailable, streaming ended, a fault of one call), the retry
// of a card's rate answer, and the per-card pace.

#include <atomic>
#include <functional>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "feishu/cardkit.h"
#include "feishusim/sim.h"
#include "support/json.h"

namespace {

using namespace std::chrono_literals;
using feishusim::Fault;
using feishusim::Simulator;
using support::Context;
namespace bj = boost::json;
namespace route = feishusim::route;

std::string encode(const bj::value& v) {
  return support::json::encode(v).value();
}

// A JSON 2.0 card as a live broadcast streams into: the reasoning, the
// answer and the tool lines, each a markdown element of its own.
std::string streamingCard(bool updateMulti = true) {
  bj::array elements;
  for (const char* id : {"reasoning", "answer", "tools"})
    elements.push_back(bj::object{{"tag", "markdown"}, {"element_id", id}, {"content", ""}});
  return encode(bj::object{
      {"schema", "2.0"},
      {"config", bj::object{{"streaming_mode", true},
                            {"update_multi", updateMulti},
                            {"summary", bj::object{{"content", "[thinking]"}}}}},
      {"header", bj::object{{"title", bj::object{{"tag", "plain_text"}, {"content", "research"}}}}},
      {"body", bj::object{{"elements", std::move(elements)}}}});
}

std::string streamingOff(const std::string& summary) {
  return encode(bj::object{{"config", bj::object{{"streaming_mode", false},
                                                 {"summary", bj::object{{"content", summary}}}}}});
}

// Shorter than Feishu's ten minutes; a test jumps past it with offsetMs.
constexpr std::chrono::milliseconds kStreamingLimit = 1min;

struct CardKitCallTest : ::testing::Test {
  Simulator sim;
  // Added to the steady clock for the simulator, so that a test can jump
  // past the streaming time limit; it only grows.
  std::atomic<std::int64_t> offsetMs{0};
  std::mutex mu;
  std::vector<feishusim::CardChange> changes;
  std::unique_ptr<feishu::Client> api;
  const Context ctx = Context::background();

  void SetUp() override {
    feishusim::Options o;
    o.clock = [this] {
      return std::chrono::steady_clock::now() + std::chrono::milliseconds(offsetMs.load());
    };
    o.streamingLimit = kStreamingLimit;
    o.onCard = [this](const feishusim::CardChange& c) {
      std::lock_guard lk(mu);
      changes.push_back(c);
    };
    ASSERT_TRUE(sim.start(o));
    sim.addChat("oc_1");
    api = std::make_unique<feishu::Client>(sim.baseUrl(), "cli_a", "sec",
                                           std::make_shared<feishu::HttpClient>(5s));
  }

  std::string create(const std::string& json = streamingCard()) {
    auto id = feishu::createCard(ctx, *api, json);
    EXPECT_TRUE(id) << id.error().message;
    return id.value_or("");
  }
};

// A card from creation to its end, as a broadcast drives it: each call's
// request has Feishu's shape, streamed text grows in place, an element is
// replaced whole, and the settings close the stream with a summary.
TEST_F(CardKitCallTest, StreamsIntoACardAndClosesIt) {
  const std::string cardId = create();
  ASSERT_FALSE(cardId.empty());
  auto createReq = sim.requests(route::kCardCreate).at(0);
  EXPECT_EQ(createReq.header("authorization").value_or(""), "Bearer t-1");
  EXPECT_EQ(encode(*createReq.json),
            encode(bj::object{{"data", streamingCard()}, {"type", "card_json"}}));

  auto messageId =
      api->sendMessage(ctx, "oc_1", "chat_id", "interactive", feishu::cardEntityContent(cardId));
  ASSERT_TRUE(messageId) << messageId.error().message;
  EXPECT_EQ(sim.message(*messageId)->cardId, cardId);

  std::int64_t sequence = 0;
  const std::string reasoning[] = {"Looking", "Looking at the", "Looking at the sources."};
  for (const auto& text : reasoning) {
    auto st = feishu::streamCardText(ctx, *api, cardId, "reasoning", text, ++sequence);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(sim.elementText(cardId, "reasoning"), text);
  }
  ASSERT_TRUE(feishu::streamCardText(ctx, *api, cardId, "answer", "The answer", ++sequence));
  const std::string tools = R"({"tag":"markdown","element_id":"tools","content":"search: done"})";
  auto st = feishu::updateCardElement(ctx, *api, cardId, "tools", tools, ++sequence);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(sim.elementText(cardId, "tools"), "search: done");
  st = feishu::updateCardSettings(ctx, *api, cardId, streamingOff("The answer"), ++sequence);
  ASSERT_TRUE(st) << st.error().message;

  auto card = sim.card(cardId);
  ASSERT_TRUE(card);
  EXPECT_FALSE(card->streaming);
  EXPECT_EQ(card->summary, "The answer");
  EXPECT_EQ(card->sequence, sequence);
  EXPECT_EQ(sim.elementText(cardId, "reasoning"), "Looking at the sources.");
  EXPECT_EQ(sim.elementText(cardId, "answer"), "The answer");
  EXPECT_EQ(sim.shownCard(*messageId), card->json);

  // Every operation accepted, in the order sent, with rising sequences.
  auto calls = sim.cardCalls();
  ASSERT_EQ(calls.size(), 7u);
  std::int64_t last = 0;
  for (std::size_t i = 1; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].route);
    EXPECT_EQ(calls[i].code, 0);
    EXPECT_EQ(calls[i].cardId, cardId);
    ASSERT_TRUE(calls[i].sequence);
    EXPECT_GT(*calls[i].sequence, last);
    last = *calls[i].sequence;
  }
  EXPECT_EQ(calls[5].route, route::kCardElementUpdate);
  EXPECT_EQ(calls[6].route, route::kCardSettings);
  {
    std::lock_guard lk(mu);
    int typedOut = 0;
    for (const auto& c : changes)
      typedOut += c.elementId == "reasoning" && c.appended;
    EXPECT_EQ(typedOut, 3) << "growing text is typed out, not replaced";
  }

  // The request shapes: the whole text, the element as JSON text, the
  // settings as JSON text, each with a uuid of its own.
  auto content = sim.requests(route::kCardContent).at(2);
  EXPECT_EQ(content.method, "PUT");
  EXPECT_EQ(content.target,
            "/open-apis/cardkit/v1/cards/" + cardId + "/elements/reasoning/content");
  EXPECT_EQ(content.json->at("content").as_string(), "Looking at the sources.");
  EXPECT_EQ(content.json->at("sequence").as_int64(), 3);
  auto element = sim.requests(route::kCardElementUpdate).at(0);
  EXPECT_EQ(element.target, "/open-apis/cardkit/v1/cards/" + cardId + "/elements/tools");
  EXPECT_EQ(element.json->at("element").as_string(), tools);
  auto settings = sim.requests(route::kCardSettings).at(0);
  EXPECT_EQ(settings.method, "PATCH");
  EXPECT_EQ(settings.target, "/open-apis/cardkit/v1/cards/" + cardId + "/settings");
  EXPECT_EQ(settings.json->at("settings").as_string(), streamingOff("The answer"));
  std::set<std::string> uuids;
  for (auto r : {route::kCardContent, route::kCardElementUpdate, route::kCardSettings})
    for (const auto& req : sim.requests(r)) {
      std::string uuid(req.json->at("uuid").as_string());
      EXPECT_FALSE(uuid.empty());
      EXPECT_LE(uuid.size(), 64u) << "Feishu refuses a longer uuid";
      uuids.insert(uuid);
    }
  EXPECT_EQ(uuids.size(), 6u) << "each operation has a uuid of its own";
  EXPECT_FALSE(sim.requests(route::kCardCreate).at(0).json->as_object().contains("uuid"));
}

// What a caller branches on: CardKit missing altogether (fall back to
// ordinary cards), a stream that has ended (stop streaming into that card),
// and anything else (a fault of this card or call).
TEST_F(CardKitCallTest, RefusalsAreToldApart) {
  struct Case {
    const char* name;
    std::function<feishu::Error()> run;
    std::int64_t code;
    bool unavailable;
    bool ended;
  };
  auto failure = [](auto result) {
    EXPECT_FALSE(result);
    return result ? feishu::Error{} : result.error();
  };
  const Case cases[] = {
      {"no cardkit:card:write permission",
       [&] {
         sim.setCardKitPermission(false);
         auto e = failure(feishu::createCard(ctx, *api, streamingCard()));
         sim.setCardKitPermission(true);
         return e;
       },
       feishu::kCodeScopeMissing, true, false},
      {"no CardKit route at the API base",
       [&] {
         EXPECT_TRUE(sim.setFault(route::kCardCreate,
                                  Fault::respond(404, "404 page not found", "text/plain")));
         auto e = failure(feishu::createCard(ctx, *api, streamingCard()));
         sim.clearFaults();
         return e;
       },
       0, true, false},
      {"update_multi false at create",
       [&] { return failure(feishu::createCard(ctx, *api, streamingCard(false))); },
       feishusim::cardkit::kCardInvalid, false, false},
      {"a repeated sequence",
       [&] {
         std::string id = create();
         EXPECT_TRUE(feishu::streamCardText(ctx, *api, id, "answer", "a", 5));
         return failure(feishu::streamCardText(ctx, *api, id, "answer", "ab", 5));
       },
       feishusim::cardkit::kSequenceNotIncreasing, false, false},
      {"a lower sequence",
       [&] {
         std::string id = create();
         EXPECT_TRUE(feishu::streamCardText(ctx, *api, id, "answer", "a", 5));
         return failure(feishu::updateCardElement(ctx, *api, id, "tools",
                                                  R"({"tag":"markdown","content":"x"})", 4));
       },
       feishusim::cardkit::kSequenceNotIncreasing, false, false},
      {"streaming past its time limit",
       [&] {
         std::string id = create();
         EXPECT_TRUE(feishu::streamCardText(ctx, *api, id, "answer", "a", 1));
         offsetMs += kStreamingLimit.count();
         return failure(feishu::streamCardText(ctx, *api, id, "answer", "ab", 2));
       },
       feishu::kCodeStreamingTimeout, false, true},
      {"streaming after the settings turned it off",
       [&] {
         std::string id = create();
         EXPECT_TRUE(feishu::updateCardSettings(ctx, *api, id, streamingOff("done"), 1));
         return failure(feishu::streamCardText(ctx, *api, id, "answer", "late", 2));
       },
       feishu::kCodeStreamingClosed, false, true},
      {"an element the card does not have",
       [&] {
         std::string id = create();
         return failure(feishu::streamCardText(ctx, *api, id, "footer", "x", 1));
       },
       feishusim::cardkit::kElementNotFound, false, false},
      {"an empty card id is refused before any request",
       [&] {
         sim.clear();
         auto e = failure(feishu::streamCardText(ctx, *api, "", "answer", "x", 1));
         EXPECT_TRUE(sim.cardCalls().empty());
         return e;
       },
       0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feishu::Error e = c.run();
    EXPECT_EQ(e.code, c.code) << e.message;
    EXPECT_EQ(feishu::isCardKitUnavailable(e), c.unavailable) << e.message;
    EXPECT_EQ(feishu::isStreamingEnded(e), c.ended) << e.message;
    EXPECT_FALSE(feishu::isRateLimited(e)) << e.message;
    EXPECT_TRUE(e.message.starts_with("Feishu card ")) << e.message;
  }
}

// A card's rate answer is waited out and the same request made again; its
// uuid stays, so the card changes once.
TEST_F(CardKitCallTest, ACardRateAnswerIsRetriedWithTheSameUuid) {
  const std::string id = create();
  ASSERT_TRUE(sim.setFault(
      route::kCardContent,
      Fault::respond(400,
                     encode(bj::object{{"code", feishusim::cardkit::kCardRateLimit},
                                       {"msg", "card operation frequency exceeds the limit"}}))));
  auto st = feishu::streamCardText(ctx, *api, id, "answer", "once", 1);
  ASSERT_TRUE(st) << st.error().message;
  auto reqs = sim.requests(route::kCardContent);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, reqs[1].body);
  EXPECT_EQ(sim.elementText(id, "answer"), "once");
}

// Calls as fast as one caller can make them stay within 10 operations on
// one card in any second, as Feishu counts them: none is refused.
TEST_F(CardKitCallTest, QuickStreamingKeepsToTheCardsPace) {
  const std::string id = create();
  sim.clear();
  std::string text;
  for (std::int64_t seq = 1; seq <= 30; ++seq) {
    text += "word ";
    auto st = feishu::streamCardText(ctx, *api, id, "answer", text, seq);
    ASSERT_TRUE(st) << "call " << seq << ": " << st.error().message;
  }
  auto calls = sim.cardCalls();
  ASSERT_EQ(calls.size(), 30u) << "a refusal was retried";
  for (std::size_t i = 0; i + 10 < calls.size(); ++i) {
    EXPECT_EQ(calls[i].code, 0);
    EXPECT_GE(calls[i + 10].at - calls[i].at, 1s) << "calls " << i << " to " << i + 10;
  }
  EXPECT_EQ(sim.elementText(id, "answer"), text);
}

} // namespace
