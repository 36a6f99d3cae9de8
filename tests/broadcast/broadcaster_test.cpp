// The broadcaster against an in-memory host and the Feishu simulator: the
// chats a chain reaches, the thinking card's throttle and deferred flush, the
// cap on the thinking text, tool lines, the frequency-limit mend, and
// deferred flushes that must end with perception and with the broadcaster.

#include <thread>

#include <gtest/gtest.h>

#include "broadcast/broadcaster.h"
#include "chat/card.h"
#include "fakes/log_capture.h"
#include "feishusim/sim.h"
#include "support/json.h"

namespace {

using namespace std::chrono_literals;
using broadcast::Broadcaster;
using feishusim::Fault;
using support::Context;
using support::Result;
using support::Status;
namespace bj = boost::json;
namespace route = feishusim::route;

// Host services from memory: a routing table served in pages, a main chain,
// and call counters.
class MemoryHost : public sdk::HostServices {
public:
  std::mutex mu;
  std::vector<sdk::RoutingEntry> routes;
  std::string mainChain;
  bool failRouting = false;
  int routingCalls = 0, mainCalls = 0;

  void bind(const std::string& chat, const std::string& chain) {
    std::lock_guard lk(mu);
    routes.push_back({"feishu:chat:" + chat, chain});
  }

  Status emitPerception(const Context&, const bj::object&) override { return support::ok(); }
  Result<sdk::RoutingResolveResult> resolveRouting(const Context&, const std::string&) override {
    return sdk::RoutingResolveResult{};
  }
  Result<bool> deletePluginStorage(const Context&, const std::string&,
                                   const std::string&) override {
    return true;
  }
  Result<StoragePage> listPluginStorage(const Context&, const std::string&, const std::string&,
                                        std::int64_t) override {
    return StoragePage{};
  }
  Result<std::string> subscribeEvent(const Context&, const std::string& pattern,
                                     sdk::EventHandler, sdk::SubscribeOptions) override {
    return "sub-" + pattern;
  }
  Status unsubscribeEvent(const Context&, const std::string&) override { return support::ok(); }
  // The chat commands' calls; the broadcast makes none of them.
  Result<StorageGet> getPluginStorage(const Context&, const std::string&,
                                      const std::string&) override {
    return support::fail("unused");
  }
  Result<sdk::PluginStorageEntry> putPluginStorage(const Context&, const std::string&,
                                                   const std::string&, const bj::value&) override {
    return support::fail("unused");
  }
  Result<std::vector<sdk::LlmChannelView>> llmListChannels(const Context&) override {
    return support::fail("unused");
  }
  Result<SkillPage> listSkills(const Context&, const std::string&, std::int64_t) override {
    return support::fail("unused");
  }
  Result<sdk::ChainState> getChainState(const Context&, const std::string&) override {
    return support::fail("unused");
  }
  Result<std::vector<sdk::ChainState>> listChains(const Context&, const std::string&) override {
    return support::fail("unused");
  }
  Result<std::vector<sdk::ChainState>> searchChains(const Context&, const std::string&,
                                                    const std::string&) override {
    return support::fail("unused");
  }
  Result<sdk::RoutingBindResult> bindRouting(const Context&, const std::string&,
                                             const std::string&) override {
    return support::fail("unused");
  }
  Result<sdk::RoutingUnbindResult> unbindRouting(const Context&, const std::string&,
                                                 const std::string&) override {
    return support::fail("unused");
  }
  Result<RoutePage> listRouting(const Context&, const std::string& cursor,
                                std::int64_t limit) override {
    std::lock_guard lk(mu);
    ++routingCalls;
    if (failRouting)
      return tl::unexpected(support::Error("pluginbus: connection closed"));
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

// The markdown a card JSON shows.
std::string cardText(const std::string& cardJson) {
  auto card = support::json::parse(cardJson).value().as_object();
  return std::string(
      card.at("elements").as_array().at(0).at("text").at("content").as_string());
}

struct BroadcasterTest : ::testing::Test {
  feishusim::Simulator sim;
  MemoryHost host;
  chat::ChatActivity activity;
  std::shared_ptr<feishu::Client> client;
  std::atomic<bool> streamEnabled{true};
  std::unique_ptr<Broadcaster> b;
  Context ctx = Context::background();
  support::Canceler cancel;

  void SetUp() override {
    ASSERT_TRUE(sim.start());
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
        [this] { return broadcast::BroadcastSettings{client, streamEnabled.load()}; },
        activity, support::log::Logger(support::log::Format::Text, {}));
    b->open();
    b->subscribe(ctx, true);
  }
  void TearDown() override {
    cancel();
    b.reset();
  }

  // The card of a chat as the chat shows it; "" when none was sent.
  std::string shown(const std::string& chat) {
    // Messages are numbered om_1, om_2, ... by the simulator.
    for (int i = 1; i <= 100; ++i) {
      auto m = sim.message("om_" + std::to_string(i));
      if (!m)
        break;
      if (m->receiveId == chat)
        return cardText(m->content);
    }
    return "";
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

// Routing pages are read until one names the chain; a failed page ends the
// paging and the main-chain rule applies to what was read.
TEST_F(BroadcasterTest, RoutingPagesAndFailures) {
  for (int i = 0; i < 230; ++i)
    host.bind("oc_" + std::to_string(i), "other");
  host.bind("oc_late", "chain-a");
  EXPECT_EQ(b->pickStreamTarget(ctx, "chain-a"), std::vector<std::string>{"oc_late"});
  EXPECT_EQ(host.routingCalls, 3);

  host.mainChain = "main-chain";
  activity.record("oc_active");
  host.failRouting = true;
  EXPECT_EQ(b->pickStreamTarget(ctx, "main-chain"), std::vector<std::string>{"oc_active"});
  EXPECT_TRUE(b->pickStreamTarget(ctx, "chain-a").empty());
}

// Three stream events 100 ms apart: one send at once, then one deferred edit
// that shows all three texts. "done" renders at once and the chain's next
// stream starts from an empty text. (Each piece ends a word: a word still
// growing is held back until it ends.)
TEST_F(BroadcasterTest, ThrottledThinkingAndDone) {
  host.bind("oc_x", "0123456789-chain");
  b->onLlmStreamChunk(ctx, streamEvent("0123456789-chain", "one "));
  std::this_thread::sleep_for(100ms);
  b->onLlmStreamChunk(ctx, streamEvent("0123456789-chain", "two ", false, "why "));
  std::this_thread::sleep_for(100ms);
  b->onLlmStreamChunk(ctx, streamEvent("0123456789-chain", "three "));
  EXPECT_EQ(sim.requests(route::kSend).size(), 1u);
  EXPECT_EQ(sim.requests(route::kUpdate).size(), 0u);
  ASSERT_TRUE(sim.waitForRequests(route::kUpdate, 1, 3s));
  std::this_thread::sleep_for(1200ms); // no second flush follows
  EXPECT_EQ(sim.requests(route::kUpdate).size(), 1u);
  EXPECT_EQ(shown("oc_x"), "💭 01234567\n\none why two three ");

  b->onLlmStreamChunk(ctx, streamEvent("0123456789-chain", "end", true));
  EXPECT_EQ(sim.requests(route::kUpdate).size(), 2u); // at once, not deferred
  EXPECT_EQ(shown("oc_x"), "💭 01234567\n\none why two three end");
  b->onLlmStreamChunk(ctx, streamEvent("0123456789-chain", "fresh", true));
  EXPECT_EQ(shown("oc_x"), "💭 01234567\n\nfresh");
  EXPECT_EQ(sim.requests(route::kSend).size(), 1u);
}

// Events that carry a credential word are dropped whole and never show later
// (the dropped event ends with a word's end: a secret it begins would stay
// hidden where the next piece goes on); blank text sends nothing; events
// without a chain are ignored.
TEST_F(BroadcasterTest, SensitiveBlankAndMalformedStreamEvents) {
  host.bind("oc_x", "chain-a");
  b->onLlmStreamChunk(ctx, streamEvent("chain-a", "   \n "));
  b->onLlmStreamChunk(ctx, {"brain.llm.stream", bj::object{{"content", "x"}}, "", "", ""});
  b->onLlmStreamChunk(ctx, {"brain.llm.stream", bj::object{}, "", "", ""});
  EXPECT_EQ(sim.requests(route::kSend).size(), 0u);
  b->onLlmStreamChunk(ctx, streamEvent("chain-a", "fine ", false, "the PassWord is hunter2"));
  EXPECT_EQ(sim.requests(route::kSend).size(), 0u);
  b->onLlmStreamChunk(ctx, streamEvent("chain-a", "visible", true));
  EXPECT_EQ(shown("oc_x"), "💭 chain-a\n\n   \n visible");
}

// A long stream shows its first 3500 bytes and "…"; a character split by
// the cut shows as U+FFFD; what comes later does not change the text, and
// "done" starts the next stream afresh.
TEST_F(BroadcasterTest, ThinkingTextShowsTheFirst3500Bytes) {
  host.bind("oc_x", "c");
  std::string text = std::string(3499, 'a') + "界" + std::string(500, 'b');
  b->onLlmStreamChunk(ctx, streamEvent("c", text.substr(0, 2000)));
  b->onLlmStreamChunk(ctx, streamEvent("c", text.substr(2000), true));
  EXPECT_EQ(shown("oc_x"), "💭 c\n\n" + std::string(3499, 'a') + "\xEF\xBF\xBD…");

  // Many small pieces: the card keeps the start of the stream.
  for (int i = 0; i < 3000; ++i)
    b->onLlmStreamChunk(ctx, streamEvent("c", "0123456789"));
  b->onLlmStreamChunk(ctx, streamEvent("c", "THE END", true));
  std::string shownText = shown("oc_x");
  EXPECT_TRUE(shownText.starts_with("💭 c\n\n0123456789")) << shownText.substr(0, 40);
  EXPECT_TRUE(shownText.ends_with("0123456789…")) << shownText.substr(shownText.size() - 40);
  EXPECT_EQ(shownText.size(), std::string("💭 c\n\n…").size() + 3500);

  b->onLlmStreamChunk(ctx, streamEvent("c", "fresh", true));
  EXPECT_EQ(shown("oc_x"), "💭 c\n\nfresh");
}

// Twenty tool events leave the latest 14 lines below the thinking block, each
// rendered at once; send_message and unknown nodes add nothing.
TEST_F(BroadcasterTest, ToolLinesKeepTheLatestFourteen) {
  host.bind("oc_x", "c");
  b->onLlmStreamChunk(ctx, streamEvent("c", "plan", true));
  for (int i = 1; i <= 20; ++i) {
    b->onChainNodeEvent(ctx, toolEvent("c", "tool_call", {{"name", "t" + std::to_string(i)}}));
    if (i % 5 == 0) // stay under Feishu's 5 edits a second of one message
      std::this_thread::sleep_for(1s);
  }
  b->onChainNodeEvent(ctx, toolEvent("c", "tool_call", {{"tool_name", "send_message"}}));
  b->onChainNodeEvent(ctx, toolEvent("c", "tool_result", {{"name", "send_message"}}));
  b->onChainNodeEvent(ctx, toolEvent("c", "user_message", {{"name", "x"}}));
  b->onChainNodeEvent(ctx, {"chain.node.appended",
                            bj::object{{"chain_id", "c"}, {"node_type", "tool_call"},
                                       {"content", "not an object"}},
                            "", "", ""});
  b->onChainNodeEvent(ctx, toolEvent("c", "system", {{"text", "my secret"}}));
  EXPECT_EQ(sim.requests(route::kUpdate).size(), 20u);
  std::string want = "💭 c\n\nplan";
  for (int i = 7; i <= 20; ++i)
    want += "\n\n🔧 **t" + std::to_string(i) + "**";
  EXPECT_EQ(shown("oc_x"), want);
}

// Lines that together pass Feishu's card size limit: the oldest are left out
// so that the card still fits and the newest line shows.
TEST_F(BroadcasterTest, OversizedCardLeavesOutTheOldestLines) {
  host.bind("oc_x", "c");
  std::string big;
  for (int i = 0; i < 800; ++i)
    big += "界";
  for (int i = 1; i <= 14; ++i) {
    b->onChainNodeEvent(
        ctx, toolEvent("c", "tool_result", {{"name", "r" + std::to_string(i)}, {"output", big}}));
    if (i % 4 == 0)
      std::this_thread::sleep_for(1s);
  }
  auto m = sim.message("om_1");
  ASSERT_TRUE(m);
  EXPECT_LE(chat::escapedSize(m->content), std::size_t(chat::kCardContentBudget));
  std::string text = cardText(m->content);
  EXPECT_NE(text.find("**r14**"), std::string::npos);
  EXPECT_EQ(text.find("**r1**"), std::string::npos);
}

// A burst of lines beyond Feishu's five edits a second, one after another
// and from several threads at once: the client's pacer holds the edits back
// instead of having them refused, and the card ends with every line.
TEST_F(BroadcasterTest, ABurstOfLinesIsPacedAndEndsWithEveryLine) {
  fakes::LogCapture logs;
  host.bind("oc_x", "c");
  for (int i = 1; i <= 10; ++i)
    b->onChainNodeEvent(ctx, toolEvent("c", "tool_call", {{"name", "t" + std::to_string(i)}}));
  std::string want;
  for (int i = 1; i <= 10; ++i)
    want += (i > 1 ? "\n\n" : "") + ("🔧 **t" + std::to_string(i) + "**");
  // Each render returns once its edit is made: the card is final at once.
  EXPECT_EQ(shown("oc_x"), want);
  EXPECT_EQ(sim.message("om_1")->edits, 9);
  EXPECT_TRUE(logs.withMessage("feishu.broadcast_patch_failed").empty());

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
  std::string text = shown("oc_y");
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 3; ++i)
      EXPECT_NE(text.find("**p" + std::to_string(t) + std::to_string(i) + "**"), std::string::npos)
          << t << i << ": " << text;
  EXPECT_TRUE(logs.withMessage("feishu.broadcast_patch_failed").empty());
  EXPECT_TRUE(logs.withMessage("feishu.broadcast_send_failed").empty());
}

// A deferred flush that comes due after perception stopped does nothing; the
// broadcaster goes with a flush pending and with a flush racing new events.
TEST_F(BroadcasterTest, DeferredFlushEndsWithPerceptionAndBroadcaster) {
  host.bind("oc_x", "c");
  b->onLlmStreamChunk(ctx, streamEvent("c", "a "));
  b->onLlmStreamChunk(ctx, streamEvent("c", "b ")); // deferred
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
      b->onLlmStreamChunk(ctx, streamEvent("c", std::to_string(i) + " ", done));
    }
  });
  // One edit at once, then edits by the flush thread while events keep coming.
  ASSERT_TRUE(sim.waitForRequests(route::kUpdate, 3, 5s));
  stop = true;
  feeder.join();
  b->onLlmStreamChunk(ctx, streamEvent("c", "pending"));
  b.reset();
}

// Broadcast edits carry "update_multi"; the simulator refuses an edit of a
// card that was sent without it.
TEST_F(BroadcasterTest, BroadcastCardIsSharedSoEditsAreAccepted) {
  host.bind("oc_x", "c");
  b->onLlmStreamChunk(ctx, streamEvent("c", "a "));
  b->onLlmStreamChunk(ctx, streamEvent("c", "b", true));
  auto sent = sim.requests(route::kSend).at(0);
  EXPECT_EQ(std::string(sent.json->at("content").as_string()),
            R"({"config":{"update_multi":true,"wide_screen_mode":true},"elements":[{"tag":"div","text":{"content":"💭 c\n\na ","tag":"lark_md"}}]})");
  EXPECT_EQ(sim.message("om_1")->edits, 1);
}

} // namespace
