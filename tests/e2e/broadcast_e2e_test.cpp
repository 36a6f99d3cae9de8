// End-to-end: the plugin executable mirrors the host's model stream and chain
// nodes into Feishu chats (the simulator), as one card per chat edited in
// place.

#include <thread>

#include <gtest/gtest.h>

#include "fakes/plugin_process.h"
#include "feishusim/sim.h"
#include "support/json.h"

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
namespace route = feishusim::route;

std::string chatMessage(const std::string& messageId, const std::string& chatId) {
  return support::json::encode(
             bj::object{
                 {"schema", "2.0"},
                 {"header",
                  bj::object{{"event_id", "ev_" + messageId}, {"event_type", "im.message.receive_v1"}}},
                 {"event",
                  bj::object{
                      {"sender", bj::object{{"sender_id", bj::object{{"open_id", "ou_alice"}}}}},
                      {"message", bj::object{{"message_id", messageId},
                                             {"chat_id", chatId},
                                             {"chat_type", "group"},
                                             {"message_type", "text"},
                                             {"content", R"({"text":"hello"})"}}}}}})
      .value();
}

bj::object streamData(const std::string& chain, const std::string& content, bool done = false,
                      const std::string& reasoning = "") {
  bj::object d{{"chain_id", chain}, {"content", content}, {"done", done}};
  if (!reasoning.empty())
    d["reasoning"] = reasoning;
  return d;
}

bj::object toolData(const std::string& chain, const std::string& name) {
  return {{"chain_id", chain},
          {"node_type", "tool_call"},
          {"content", bj::object{{"name", name}, {"args", bj::object{{"n", 1}}}}}};
}

struct BroadcastE2E : ::testing::Test {
  feishusim::Simulator sim;
  std::unique_ptr<devhost::PluginProcess> p;
  std::string streamSub, nodeSub;

  // The app may read every group message, so the events need no mention.
  void SetUp() override {
    ASSERT_TRUE(sim.start({.groupMessagePermission = true}));
    // Bound chats the bot is in without a message from them yet.
    for (const char* chat : {"oc_a", "oc_bound", "oc_x", "oc_y"})
      sim.addChat(chat);
  }
  void TearDown() override {
    if (p) {
      p->closeStdin();
      EXPECT_EQ(p->wait(10s), std::optional<int>(0));
    }
  }

  devhost::FakeHost& host() { return p->host(); }

  void load(bool streamEnabled = true) {
    p = fakes::spawnPlugin();
    ASSERT_TRUE(p);
    auto cfg = fakes::loopbackConfig(sim.baseUrl());
    cfg["stream_enabled"] = streamEnabled;
    auto res = host().request("lifecycle.load", bj::object{{"config", cfg}});
    ASSERT_TRUE(res && res->kind == "RESPONSE");
    ASSERT_TRUE(sim.waitForWsConnections(1, 10s));
    size_t want = streamEnabled ? 2 : 1;
    ASSERT_TRUE(host().waitForAnswered("event.subscribe", want, 10s));
    for (const auto& [id, pattern] : host().subscriptions()) {
      if (pattern == "brain.llm.stream")
        streamSub = id;
      if (pattern == "chain.node.appended")
        nodeSub = id;
    }
  }

  // A chat message over the long connection, so the chat counts as active.
  void chatSays(const std::string& chatId) {
    static int n = 0;
    size_t before = host().perceptions().size();
    const std::string id = "om_in" + std::to_string(++n);
    ASSERT_TRUE(sim.pushEvent(id, chatMessage(id, chatId)));
    ASSERT_TRUE(host().waitUntil([&] { return host().perceptions().size() > before; }, 10s));
  }

  void stream(const bj::object& data) {
    ASSERT_TRUE(host().deliverEvent(
        streamSub, bj::object{{"type", "brain.llm.stream"}, {"data", data}}));
  }
  void node(const bj::object& data) {
    ASSERT_TRUE(host().deliverEvent(
        nodeSub, bj::object{{"type", "chain.node.appended"}, {"data", data}}));
  }

  // Every broadcast card the simulator holds, by chat: the text it shows.
  std::map<std::string, std::string> cards() {
    std::map<std::string, std::string> out;
    for (int i = 1;; ++i) {
      auto m = sim.message("om_" + std::to_string(i));
      if (!m)
        break;
      auto card = support::json::parse(m->content).value().as_object();
      out[m->receiveId] =
          card.at("elements").as_array().at(0).at("text").at("content").as_string().c_str();
    }
    return out;
  }
  bool waitCard(const std::string& chat, const std::string& text, std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      if (cards()[chat] == text)
        return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  size_t count(std::string_view r) { return sim.requests(r).size(); }
};

// A bound chain's thinking reaches its chat only: three events 100 ms apart
// give one send and one deferred edit showing all three; "done" renders at
// once and the chain's next stream starts from an empty text.
TEST_F(BroadcastE2E, ThinkingCardInTheBoundChatOnly) {
  load();
  host().bindRoute("feishu:chat:oc_x", "chain-aaaaaaaa-1");
  chatSays("oc_y"); // active but unbound: follows the main chain only
  host().addChain(bj::object{{"id", "main-chain"}, {"is_main", true}, {"status", "active"}});

  stream(streamData("chain-aaaaaaaa-1", "one "));
  ASSERT_TRUE(sim.waitForRequests(route::kSend, 1, 5s));
  std::this_thread::sleep_for(100ms);
  stream(streamData("chain-aaaaaaaa-1", "two ", false, "hmm "));
  std::this_thread::sleep_for(100ms);
  stream(streamData("chain-aaaaaaaa-1", "three"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count(route::kUpdate), 0u);
  EXPECT_TRUE(waitCard("oc_x", "💭 chain-aa\n\none hmm two three", 3s));
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(count(route::kSend), 1u);
  EXPECT_EQ(count(route::kUpdate), 1u);

  stream(streamData("chain-aaaaaaaa-1", ".", true));
  EXPECT_TRUE(waitCard("oc_x", "💭 chain-aa\n\none hmm two three.", 500ms));
  stream(streamData("chain-aaaaaaaa-1", "again", true));
  EXPECT_TRUE(waitCard("oc_x", "💭 chain-aa\n\nagain", 500ms));
  EXPECT_EQ(cards().size(), 1u) << "only the bound chat gets a card";
}

// The main chain goes to recently active chats that are bound to nothing; a
// credential-bearing piece never shows.
TEST_F(BroadcastE2E, MainChainReachesActiveUnboundChats) {
  load();
  host().addChain(bj::object{{"id", "main-chain"}, {"is_main", true}, {"status", "active"}});
  host().bindRoute("feishu:chat:oc_bound", "other-chain");
  chatSays("oc_a");
  chatSays("oc_bound");

  stream(streamData("main-chain", "thinking", false, "the api_key is k-123"));
  stream(streamData("main-chain", "hello", true));
  ASSERT_TRUE(waitCard("oc_a", "💭 main-cha\n\nhello", 5s));
  std::this_thread::sleep_for(300ms);
  auto all = cards();
  EXPECT_EQ(all.size(), 1u);
  EXPECT_EQ(all.count("oc_bound"), 0u);
  for (const auto& r : sim.requests())
    EXPECT_EQ(r.body.find("k-123"), std::string::npos) << r.route;
}

// Twenty tool events leave the latest 14 lines; a burst of ten inside one
// second, beyond Feishu's per-message limit, is paced by the plugin: no edit
// is refused and the card ends showing its latest 14 lines.
TEST_F(BroadcastE2E, ToolLinesAndABurstAboveTheEditLimit) {
  load();
  host().bindRoute("feishu:chat:oc_x", "c1");
  auto line = [](int i) { return "🔧 **tool" + std::to_string(i) + "**\n```\nn=1\n```"; };
  for (int i = 1; i <= 20; ++i) {
    node(toolData("c1", "tool" + std::to_string(i)));
    if (i % 4 == 0)
      std::this_thread::sleep_for(1100ms);
  }
  node(toolData("c1", "send_message"));
  std::string want;
  for (int i = 7; i <= 20; ++i)
    want += (i > 7 ? "\n\n" : "") + line(i);
  ASSERT_TRUE(waitCard("oc_x", want, 5s));
  // At most one request per line (edits that wait together collapse).
  EXPECT_LE(count(route::kSend) + count(route::kUpdate), 20u);

  std::this_thread::sleep_for(1100ms);
  for (int i = 21; i <= 30; ++i)
    node(toolData("c1", "tool" + std::to_string(i)));
  want.clear();
  for (int i = 17; i <= 30; ++i)
    want += (i > 17 ? "\n\n" : "") + line(i);
  EXPECT_TRUE(waitCard("oc_x", want, 5s));
  EXPECT_FALSE(p->waitForLog("feishu.broadcast_patch_failed", 500ms));
  // Every edit that reached Feishu was accepted.
  std::size_t accepted = 0;
  for (const auto& m : sim.messages())
    accepted += std::size_t(m.edits);
  EXPECT_EQ(accepted, count(route::kUpdate));
}

// With "stream_enabled" false the stream is not subscribed and tool lines are
// dropped.
TEST_F(BroadcastE2E, StreamDisabled) {
  load(false);
  EXPECT_TRUE(streamSub.empty());
  host().bindRoute("feishu:chat:oc_x", "c1");
  node(toolData("c1", "tool1"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(count(route::kSend), 0u);
}

} // namespace
