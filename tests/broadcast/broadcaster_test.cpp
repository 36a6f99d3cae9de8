// The broadcaster against an in-memory host and the Feishu simulator: the
// chats a chain reaches; the card message with its throttle and deferred
// flush; the card entity with its streamed text, its lifetime and its
// fallback; the cap on the shown text; tool lines; and renders that must
// end with perception and with the broadcaster.

#include <thread>

#include <gtest/gtest.h>

#include "broadcast/broadcaster.h"
#include "chat/card.h"
#include "fakes/host_stub.h"
#include "fakes/log_capture.h"
#include "fakes/stream_card.h"
#include "feishusim/sim.h"
#include "support/json.h"

namespace {

using namespace std::chrono_literals;
using broadcast::Broadcaster;
using broadcast::CardMode;
using feishusim::Fault;
using support::Context;
using support::Result;
using support::Status;
namespace bj = boost::json;
namespace route = feishusim::route;

// Host services from memory: a routing table served in pages, a main chain,
// chains with aliases, and call counters.
class MemoryHost : public fakes::HostStub {
public:
  std::mutex mu;
  std::vector<sdk::RoutingEntry> routes;
  std::map<std::string, std::string> aliases;
  std::string mainChain;
  int mainCalls = 0, chainCalls = 0;

  void bind(const std::string& chat, const std::string& chain) {
    std::lock_guard lk(mu);
    routes.push_back({"feishu:chat:" + chat, chain});
  }

  using fakes::HostStub::subscribeEvent;
  Result<std::string> subscribeEvent(const Context&, const std::string& pattern,
                                     sdk::EventHandler, sdk::SubscribeOptions) override {
    return "sub-" + pattern;
  }
  Status unsubscribeEvent(const Context&, const std::string&) override { return support::ok(); }
  Result<RoutePage> listRouting(const Context&, const std::string& cursor,
                                std::int64_t limit) override {
    std::lock_guard lk(mu);
    size_t from = cursor.empty() ? 0 : std::stoul(cursor);
    RoutePage page;
    for (size_t i = from; i < routes.size() && page.routes.size() < size_t(limit); ++i)
      page.routes.push_back(routes[i]);
    if (from + page.routes.size() < routes.size())
      page.nextCursor = std::to_string(from + page.routes.size());
    return page;
  }
  Result<sdk::ChainState> getMainChain(const Context&) override {
    std::lock_guard lk(mu);
    ++mainCalls;
    if (mainChain.empty())
      return tl::unexpected(support::Error("NOT_FOUND: no main chain"));
    sdk::ChainState c;
    c.id = mainChain;
    c.isMain = true;
    return c;
  }
  Result<sdk::ChainState> getChainState(const Context&, const std::string& id) override {
    std::lock_guard lk(mu);
    ++chainCalls;
    sdk::ChainState c;
    c.id = id;
    if (auto it = aliases.find(id); it != aliases.end())
      c.alias = it->second;
    return c;
  }
};

sdk::RuntimeEvent streamEvent(const std::string& chain, const std::string& content,
                              bool done = false, const std::string& reasoning = "") {
  bj::object data{{"chain_id", chain}, {"content", content}};
  if (!reasoning.empty())
    data["reasoning"] = reasoning;
  if (done)
    data["done"] = true;
  return {"brain.llm.stream", std::move(data), "", "", ""};
}

sdk::RuntimeEvent toolEvent(const std::string& chain, const std::string& type,
                            bj::object content) {
  return {"chain.node.appended",
          bj::object{{"chain_id", chain}, {"node_type", type}, {"content", std::move(content)}},
          "", "", ""};
}

// Waits until pred holds, up to a few seconds.
template <class Pred> bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct BroadcasterTest : ::testing::Test {
  feishusim::Simulator sim;
  MemoryHost host;
  chat::RoutingTable routes{host, 0ms}; // lists anew for every event
  chat::ChainTitles titles{host};
  chat::ChatActivity activity;
  std::shared_ptr<feishu::Client> client;
  std::atomic<bool> streamEnabled{true};
  std::atomic<CardMode> mode{CardMode::Message};
  std::unique_ptr<Broadcaster> b;
  Context ctx = Context::background();
  support::Canceler cancel;

  void SetUp() override { start(); }
  void start(feishusim::Options options = {}, broadcast::BroadcastOptions bo = {}) {
    ASSERT_TRUE(sim.start(std::move(options)));
    // The chats the bot is in, so that its cards are not refused.
    for (const char* chat : {"oc_active", "oc_late", "oc_w", "oc_x", "oc_x2", "oc_y", "oc_z"})
      sim.addChat(chat);
    client = std::make_shared<feishu::Client>(sim.baseUrl(), "cli_a", "sec",
                                              std::make_shared<feishu::HttpClient>(5s));
    auto [c, k] = Context::background().withCancel();
    ctx = c;
    cancel = k;
    b = std::make_unique<Broadcaster>(
        host,
        [this] {
          return broadcast::BroadcastSettings{client, streamEnabled.load(), mode.load()};
        },
        activity, support::log::Logger(support::log::Format::Text, {}), nullptr, &routes,
        &titles, bo);
    b->open();
    b->subscribe(ctx, true);
  }
  void restart(feishusim::Options options, broadcast::BroadcastOptions bo = {}) {
    cancel();
    b.reset();
    sim.stop();
    start(std::move(options), bo);
  }
  void TearDown() override {
    cancel();
    b.reset();
  }

  void stream(const std::string& chain, const std::string& content, bool done = false,
              const std::string& reasoning = "") {
    b->onLlmStreamChunk(ctx, streamEvent(chain, content, done, reasoning));
  }

  // The first card message sent to a chat ("" id when none).
  std::string messageIn(const std::string& chat) {
    for (const auto& m : sim.messages())
      if (m.receiveId == chat)
        return m.id;
    return "";
  }
  // The broadcast card of a chat as the chat shows it.
  fakes::StreamCard shown(const std::string& chat) {
    b->waitIdle();
    auto id = messageIn(chat);
    if (id.empty())
      return {};
    return fakes::shownStreamCard(sim, id).value_or(fakes::StreamCard{});
  }
};

// A chain bound to chats reaches those chats only; the main chain reaches
// recently active chats that are bound to nothing; any other chain, no one.
TEST_F(BroadcasterTest, TargetsFollowBindingsAndRecentActivity) {
  auto now = std::chrono::steady_clock::now();
  host.mainChain = "main-chain";
  host.bind("oc_x", "chain-a");
  host.bind("oc_x2", "chain-a");
  host.bind("oc_w", "chain-b");
  activity.record("oc_y", now - 5min);
  activity.record("oc_z", now - 11min);
  activity.record("oc_w", now - 1min);
  activity.record("oc_x", now - 1min);

  struct Case {
    const char* chain;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"chain-a", {"oc_x", "oc_x2"}},
      {"main-chain", {"oc_y"}},
      {"chain-c", {}},
  };
  for (const auto& c : cases) {
    auto got = b->pickStreamTarget(ctx, c.chain);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.chain;
  }
  // The main chain was asked once; the next ask comes from the cache.
  EXPECT_EQ(host.mainCalls, 1);
}

// Card message: three stream events 100 ms apart give one send at once and
// one deferred edit that shows all three texts, reasoning and answer apart.
// "done" renders at once and shows that the chain finished; the chain's
// next stream starts from an empty text in the same card. (Each piece ends
// a word: a word still growing is held back until it ends.)
TEST_F(BroadcasterTest, CardMessageThrottlesThinkingAndShowsTheEnd) {
  host.bind("oc_x", "0123456789-chain");
  stream("0123456789-chain", "one ");
  b->waitIdle();
  std::this_thread::sleep_for(100ms);
  stream("0123456789-chain", "two ", false, "why ");
  std::this_thread::sleep_for(100ms);
  stream("0123456789-chain", "three ");
  std::this_thread::sleep_for(200ms); // the flush is due 900 ms after the send
  EXPECT_EQ(sim.requests(route::kSend).size(), 1u);
  EXPECT_EQ(sim.requests(route::kUpdate).size(), 0u);
  ASSERT_TRUE(sim.waitForRequests(route::kUpdate, 1, 3s));
  std::this_thread::sleep_for(1200ms); // no second flush follows
  EXPECT_EQ(sim.requests(route::kUpdate).size(), 1u);
  auto card = shown("oc_x");
  EXPECT_EQ(card.schema, "2.0");
  EXPECT_TRUE(card.updateMulti);
  EXPECT_FALSE(card.streaming);
  EXPECT_EQ(card.title, "💭 01234567"); // no alias, no purpose: the short id
  EXPECT_EQ(card.reasoning, "why ");
  EXPECT_EQ(card.answer, "one two three ");
  EXPECT_EQ(card.status, "⏳ 思考中…");

  stream("0123456789-chain", "end", true);
  b->waitIdle();
  EXPECT_EQ(sim.requests(route::kUpdate).size(), 2u); // at once, not deferred
  card = shown("oc_x");
  EXPECT_EQ(card.answer, "one two three end");
  EXPECT_EQ(card.status, "✅ 已完成");
  EXPECT_EQ(card.summary, "01234567 已完成");
  stream("0123456789-chain", "fresh", true);
  card = shown("oc_x");
  EXPECT_EQ(card.reasoning, "");
  EXPECT_EQ(card.answer, "fresh");
  EXPECT_EQ(sim.requests(route::kSend).size(), 1u);
}

// A tool line edits the card at once; thinking deferred before it keeps its
// distance from that edit rather than editing right after it.
TEST_F(BroadcasterTest, DeferredThinkingKeepsItsDistanceFromALineEdit) {
  host.bind("oc_x", "c");
  stream("c", "one ");
  b->waitIdle();
  std::this_thread::sleep_for(100ms);
  stream("c", "two "); // deferred to 900 ms after the send
  std::this_thread::sleep_for(600ms);
  b->onChainNodeEvent(ctx, toolEvent("c", "tool_call", {{"name", "t1"}}));
  ASSERT_TRUE(sim.waitForRequests(route::kUpdate, 1, 5s)); // at once, with "two"
  stream("c", "three "); // before the flush armed for "two" is due
  ASSERT_TRUE(sim.waitForRequests(route::kUpdate, 2, 5s));
  auto updates = sim.requests(route::kUpdate);
  EXPECT_GE(updates[1].receivedAt - updates[0].receivedAt, 850ms);
  auto card = shown("oc_x");
  EXPECT_EQ(card.answer, "one two three ");
  EXPECT_EQ(card.tools, "🔧 **t1**");
}

// The title names the chain by its alias, asked once per chain.
TEST_F(BroadcasterTest, TitleIsTheChainsAliasAskedOnce) {
  host.aliases["chain-a"] = "研究助手";
  host.bind("oc_x", "chain-a");
  stream("chain-a", "one ");
  stream("chain-a", "two", true);
  EXPECT_EQ(shown("oc_x").title, "💭 研究助手");
  EXPECT_EQ(host.chainCalls, 1);
}

// Events that carry a credential word are dropped whole and never show later
// (the dropped event ends with a word's end: a secret it begins would stay
// hidden where the next piece goes on); blank text sends nothing; events
// without a chain are ignored.
TEST_F(BroadcasterTest, SensitiveBlankAndMalformedStreamEvents) {
  host.bind("oc_x", "chain-a");
  stream("chain-a", "   \n ");
  b->onLlmStreamChunk(ctx, {"brain.llm.stream", bj::object{{"content", "x"}}, "", "", ""});
  b->onLlmStreamChunk(ctx, {"brain.llm.stream", bj::object{}, "", "", ""});
  b->waitIdle();
  EXPECT_EQ(sim.requests(route::kSend).size(), 0u);
  stream("chain-a", "fine ", false, "the PassWord is hunter2");
  b->waitIdle();
  EXPECT_EQ(sim.requests(route::kSend).size(), 0u);
  stream("chain-a", "visible", true);
  auto card = shown("oc_x");
  EXPECT_EQ(card.answer, "   \n visible");
  EXPECT_EQ(card.reasoning, "");
}

// A long stream shows its first 3500 bytes and "…"; a character split by
// the cut shows as U+FFFD; what comes later does not change the text, and
// "done" starts the next stream afresh. A piece the subscription cut short
// ends the shown text.
TEST_F(BroadcasterTest, ThinkingTextShowsTheFirst3500Bytes) {
  host.bind("oc_x", "c");
  std::string text = std::string(3499, 'a') + "界" + std::string(500, 'b');
  stream("c", text.substr(0, 2000));
  stream("c", text.substr(2000), true);
  EXPECT_EQ(shown("oc_x").answer, std::string(3499, 'a') + "\xEF\xBF\xBD…");

  // Many small pieces: the card keeps the start of the stream.
  for (int i = 0; i < 3000; ++i)
    stream("c", "0123456789");
  stream("c", "THE END", true);
  std::string answer = shown("oc_x").answer;
  EXPECT_TRUE(answer.starts_with("0123456789")) << answer.substr(0, 40);
  EXPECT_TRUE(answer.ends_with("0123456789…")) << answer.substr(answer.size() - 40);
  EXPECT_EQ(answer.size(), std::string("…").size() + 3500);

  stream("c", "fresh", true);
  EXPECT_EQ(shown("oc_x").answer, "fresh");

  // A 5 MB piece waits in the subscription cut to what a card can use.
  sdk::RuntimeEvent big = streamEvent("c", std::string(5 << 20, 'x') + " sk-" + std::string(40, 'k'));
  Broadcaster::trimStreamEvent(big);
  EXPECT_LE(big.data.at("content").as_string().size(), broadcast::kPieceKeep);
  EXPECT_FALSE(Broadcaster::endsStream(big));
  b->onLlmStreamChunk(ctx, big);
  stream("c", "later", true);
  answer = shown("oc_x").answer;
  EXPECT_EQ(answer, std::string(3500, 'x') + "…");
  EXPECT_TRUE(Broadcaster::endsStream(streamEvent("c", "", true)));
}

// Twenty tool events leave the latest 14 lines below the texts, each
// rendered at once; send_message and unknown nodes add nothing.
TEST_F(BroadcasterTest, ToolLinesKeepTheLatestFourteen) {
  host.bind("oc_x", "c");
  stream("c", "plan", true);
  b->waitIdle();
  for (int i = 1; i <= 20; ++i) {
    b->onChainNodeEvent(ctx, toolEvent("c", "tool_call", {{"name", "t" + std::to_string(i)}}));
    b->waitIdle();
  }
  b->onChainNodeEvent(ctx, toolEvent("c", "tool_call", {{"tool_name", "send_message"}}));
  b->onChainNodeEvent(ctx, toolEvent("c", "tool_result", {{"name", "send_message"}}));
  b->onChainNodeEvent(ctx, toolEvent("c", "user_message", {{"name", "x"}}));
  b->onChainNodeEvent(ctx, {"chain.node.appended",
                            bj::object{{"chain_id", "c"}, {"node_type", "tool_call"},
                                       {"content", "not an object"}},
                            "", "", ""});
  b->onChainNodeEvent(ctx, toolEvent("c", "system", {{"text", "my secret"}}));
  auto card = shown("oc_x");
  EXPECT_EQ(sim.requests(route::kUpdate).size(), 20u);
  std::string want;
  for (int i = 7; i <= 20; ++i)
    want += (want.empty() ? "" : "\n\n") + ("🔧 **t" + std::to_string(i) + "**");
  EXPECT_EQ(card.answer, "plan");
  EXPECT_EQ(card.tools, want);
}

// Lines that together pass Feishu's card size limit: the oldest are left out
// so that the card still fits and the newest line shows.
TEST_F(BroadcasterTest, OversizedCardLeavesOutTheOldestLines) {
  host.bind("oc_x", "c");
  std::string big;
  for (int i = 0; i < 800; ++i)
    big += "界";
  for (int i = 1; i <= 14; ++i)
    b->onChainNodeEvent(
        ctx, toolEvent("c", "tool_result", {{"name", "r" + std::to_string(i)}, {"output", big}}));
  auto card = shown("oc_x");
  auto m = sim.message(messageIn("oc_x"));
  ASSERT_TRUE(m);
  EXPECT_LE(chat::escapedSize(m->content), std::size_t(chat::kCardContentBudget));
  EXPECT_NE(card.tools.find("**r14**"), std::string::npos);
  EXPECT_EQ(card.tools.find("**r1**"), std::string::npos);
}

// A burst of lines beyond Feishu's five edits a second, from several threads
// at once: the pacer holds the edits back instead of having them refused,
// edits that wait collapse into the newest, and the card ends with every
// line.
TEST_F(BroadcasterTest, ABurstOfLinesIsPacedAndEndsWithEveryLine) {
  fakes::LogCapture logs;
  host.bind("oc_y", "d");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i)
        b->onChainNodeEvent(ctx, toolEvent("d", "tool_call",
                                           {{"name", "p" + std::to_string(t) + std::to_string(i)}}));
    });
  for (auto& th : threads)
    th.join();
  std::string text = shown("oc_y").tools;
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 3; ++i)
      EXPECT_NE(text.find("**p" + std::to_string(t) + std::to_string(i) + "**"), std::string::npos)
          << t << i << ": " << text;
  EXPECT_TRUE(logs.withMessage("feishu.broadcast_patch_failed").empty());
  EXPECT_TRUE(logs.withMessage("feishu.broadcast_send_failed").empty());
}

// While one chat's card hangs on Feishu, another chat's card is sent and
// edited.
TEST_F(BroadcasterTest, OneChatsHangingCardHoldsUpNoOther) {
  host.bind("oc_x", "slow");
  host.bind("oc_y", "quick");
  Fault hang = Fault::hang();
  hang.count = 1;
  ASSERT_TRUE(sim.setFault(route::kSend, hang));
  stream("slow", "stuck", true);
  ASSERT_TRUE(sim.waitForRequests(route::kSend, 1, 3s));
  stream("quick", "first ");
  ASSERT_TRUE(eventually([&] { return !messageIn("oc_y").empty(); }));
  b->onChainNodeEvent(ctx, toolEvent("quick", "tool_call", {{"name", "t1"}}));
  ASSERT_TRUE(eventually([&] {
    auto m = fakes::shownStreamCard(sim, messageIn("oc_y"));
    return m && m->tools.find("t1") != std::string::npos;
  }));
  EXPECT_TRUE(messageIn("oc_x").empty());
}

// A deferred flush that comes due after perception stopped does nothing; the
// broadcaster goes with a flush pending and with a flush racing new events.
TEST_F(BroadcasterTest, DeferredFlushEndsWithPerceptionAndBroadcaster) {
  host.bind("oc_x", "c");
  stream("c", "a ");
  b->waitIdle();
  stream("c", "b "); // deferred
  auto ids = b->close();
  EXPECT_EQ(ids.size(), 2u);
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(sim.requests(route::kUpdate).size(), 0u);

  // Started again: flushes work, and the broadcaster can go while one is
  // pending and while events race the flush thread.
  b->open();
  b->subscribe(ctx, true);
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    int i = 0;
    // A stream ends now and then, so that its text, capped at 3500 bytes,
    // keeps changing and keeps arming flushes.
    while (!stop) {
      const bool done = ++i % 200 == 0;
      stream("c", std::to_string(i) + " ", done);
    }
  });
  ASSERT_TRUE(sim.waitForRequests(route::kUpdate, 3, 5s));
  stop = true;
  feeder.join();
  stream("c", "pending");
  b.reset();
}

// ---- Card entities ----

struct CardEntityTest : BroadcasterTest {
  void SetUp() override {
    mode = CardMode::Auto;
    start();
  }
  std::string cardIdIn(const std::string& chat) {
    auto m = sim.message(messageIn(chat));
    if (!m)
      return "";
    auto content = support::json::parse(m->content);
    if (!content || !content->is_object())
      return "";
    const auto* data = content->as_object().if_contains("data");
    const auto* id = data && data->is_object() ? data->as_object().if_contains("card_id") : nullptr;
    return id && id->is_string() ? std::string(id->as_string()) : "";
  }
};

// A stream goes into a card entity: sent once by its id, the answer
// streamed with strictly increasing sequences, never more than 10
// operations of the card in a second, the final text exact, and "done"
// closing the stream with the chain's name in the summary.
TEST_F(CardEntityTest, StreamIsTypedIntoACardEntityAndClosedAtTheEnd) {
  fakes::LogCapture logs;
  host.aliases["c"] = "助手";
  host.bind("oc_x", "c");
  std::string want;
  for (int i = 0; i < 200; ++i) {
    std::string piece = "w" + std::to_string(i) + " ";
    want += piece;
    stream("c", piece);
    std::this_thread::sleep_for(5ms);
  }
  stream("c", "end", true);
  want += "end";
  auto card = shown("oc_x");
  EXPECT_EQ(sim.requests(route::kSend).size(), 1u);
  std::string cardId = cardIdIn("oc_x");
  ASSERT_FALSE(cardId.empty());
  EXPECT_EQ(card.answer, want);
  EXPECT_EQ(card.title, "💭 助手");
  EXPECT_FALSE(card.streaming);
  EXPECT_EQ(card.summary, "助手 已完成");
  EXPECT_EQ(card.status, "✅ 已完成");

  auto calls = sim.cardCalls();
  std::int64_t last = 0;
  std::size_t streamed = 0;
  for (const auto& call : calls) {
    EXPECT_EQ(call.code, 0) << call.route;
    if (call.route == "card_create")
      continue;
    ASSERT_TRUE(call.sequence);
    EXPECT_GT(*call.sequence, last);
    last = *call.sequence;
    streamed += call.route == "card_content";
  }
  EXPECT_GT(streamed, 3u); // typed out in steps, not in one piece at the end
  for (std::size_t i = 0; i < calls.size(); ++i) {
    std::size_t inSecond = 0;
    for (std::size_t j = i; j < calls.size() && calls[j].at - calls[i].at < 1s; ++j)
      inSecond += calls[j].route != "card_create";
    EXPECT_LE(inSecond, 10u);
  }
  EXPECT_TRUE(logs.withMessage("feishu.broadcast_patch_failed").empty());
  EXPECT_TRUE(logs.withMessage("feishu.broadcast_cardkit_fallback").empty());
}

// A stream that runs past Feishu's streaming limit goes on in a fresh card;
// the older card's summary says that it continues. The card also closes its
// stream itself when the limit is near.
struct StreamingLimitTest : CardEntityTest {
  void runPastTheLimit(std::chrono::milliseconds simLimit, broadcast::BroadcastOptions bo) {
    feishusim::Options o;
    o.streamingLimit = simLimit;
    restart(std::move(o), bo);
    host.bind("oc_x", "c");
    for (int i = 0; i < 15; ++i) {
      stream("c", "p" + std::to_string(i) + " ");
      std::this_thread::sleep_for(100ms);
    }
    stream("c", "end", true);
    b->waitIdle();
    auto messages = sim.messages();
    ASSERT_GE(messages.size(), 2u);
    auto first = fakes::shownStreamCard(sim, messages.front().id);
    auto last = fakes::shownStreamCard(sim, messages.back().id);
    ASSERT_TRUE(first && last);
    EXPECT_EQ(first->summary, "c 继续…");
    EXPECT_EQ(first->status, "⏩ 继续…");
    EXPECT_FALSE(first->streaming);
    EXPECT_TRUE(last->answer.starts_with("p0 p1 ")) << last->answer;
    EXPECT_TRUE(last->answer.ends_with("p14 end")) << last->answer;
    EXPECT_EQ(last->summary, "c 已完成");
  }
};

TEST_F(StreamingLimitTest, FeishuEndsTheStream) {
  runPastTheLimit(1000ms, {});
  std::size_t timedOut = 0;
  for (const auto& call : sim.cardCalls())
    timedOut += call.code == 200850;
  EXPECT_GE(timedOut, 1u);
}

TEST_F(StreamingLimitTest, TheCardClosesItsStreamBeforeFeishuDoes) {
  broadcast::BroadcastOptions bo;
  bo.streamingLimit = 1300ms;
  bo.streamingMargin = 300ms;
  runPastTheLimit(10min, bo);
  for (const auto& call : sim.cardCalls())
    EXPECT_EQ(call.code, 0) << call.route;
}

// Card entities refused: for the app (no permission) every chat falls back
// to the card message, logged once; mid-stream, the chat goes on in a card
// message that shows the whole text. With "cardkit" there is no fallback.
TEST_F(CardEntityTest, RefusedCardEntitiesFallBackToTheCardMessage) {
  fakes::LogCapture logs;
  host.bind("oc_x", "c");
  host.bind("oc_y", "c");
  stream("c", "one ");
  b->waitIdle();
  ASSERT_FALSE(cardIdIn("oc_x").empty());
  sim.setCardKitPermission(false);
  stream("c", "two", true);
  b->waitIdle();
  auto messages = sim.messages();
  ASSERT_EQ(messages.size(), 4u); // two card entities, then two card messages
  for (const auto& m : {messages[2], messages[3]}) {
    auto card = fakes::parseStreamCard(m.content);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->answer, "one two");
    EXPECT_FALSE(card->streaming);
  }
  EXPECT_EQ(logs.withMessage("feishu.broadcast_cardkit_fallback").size(), 1u);
  stream("c", "three", true);
  b->waitIdle();
  EXPECT_EQ(sim.messages().size(), 4u); // edited, not sent anew

  mode = CardMode::CardKit;
  host.bind("oc_z", "k");
  stream("k", "kept", true);
  b->waitIdle();
  EXPECT_TRUE(messageIn("oc_z").empty());
  EXPECT_FALSE(logs.withMessage("feishu.broadcast_send_failed").empty());
}

// The tool lines are one element updated whole.
TEST_F(CardEntityTest, ToolLinesUpdateTheirElement) {
  host.bind("oc_x", "c");
  stream("c", "plan ");
  b->waitIdle();
  for (int i = 1; i <= 16; ++i)
    b->onChainNodeEvent(ctx, toolEvent("c", "tool_call", {{"name", "t" + std::to_string(i)}}));
  auto card = shown("oc_x");
  std::string want;
  for (int i = 3; i <= 16; ++i)
    want += (want.empty() ? "" : "\n\n") + ("🔧 **t" + std::to_string(i) + "**");
  EXPECT_EQ(card.tools, want);
  EXPECT_EQ(sim.elementText(cardIdIn("oc_x"), "tools"), want);
  for (const auto& call : sim.cardCalls())
    EXPECT_EQ(call.code, 0) << call.route;
}

} // namespace
