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

// A member's text in a group chat.
std::string chatText(const std::string& messageId, const std::string& chatId,
                     const std::string& text) {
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
                                             {"content", support::json::encode(
                                                             bj::object{{"text", text}})
                                                             .value()}}}}}})
      .value();
}

std::string chatMessage(const std::string& messageId, const std::string& chatId) {
  return chatText(messageId, chatId, "hello");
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
  // Prepares the host of the next plugin process before it starts.
  std::function<void(devhost::FakeHost&)> prepareHost;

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
    devhost::SpawnOptions opts;
    opts.configureHost = prepareHost;
    p = fakes::spawnPlugin(opts);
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
  stream(streamData("chain-aaaaaaaa-1", "three "));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count(route::kUpdate), 0u);
  EXPECT_TRUE(waitCard("oc_x", "💭 chain-aa\n\none hmm two three ", 3s));
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(count(route::kSend), 1u);
  EXPECT_EQ(count(route::kUpdate), 1u);

  stream(streamData("chain-aaaaaaaa-1", "end", true));
  EXPECT_TRUE(waitCard("oc_x", "💭 chain-aa\n\none hmm two three end", 500ms));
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

  stream(streamData("main-chain", "thinking ", false, "the api_key is k-123"));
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

// ---- Secrets and each chat's own switch ----

// The texts of the cards in a chat, in sending order: every div's text.
std::vector<std::string> textsIn(feishusim::Simulator& sim, const std::string& chat) {
  std::vector<std::string> out;
  for (const auto& m : sim.messages()) {
    if (m.receiveId != chat)
      continue;
    auto card = support::json::parse(m.content);
    if (!card || !card->is_object())
      continue;
    std::string text;
    for (const auto& e : card->as_object().at("elements").as_array())
      if (const auto* t = e.as_object().if_contains("text"))
        text += std::string(t->at("content").as_string());
    out.push_back(text);
  }
  return out;
}

struct SecretsE2E : BroadcastE2E {
  // Fails when any request the simulator received, or any line the plugin
  // logged, holds one of the texts.
  void expectNowhere(const std::vector<std::string>& secrets) {
    for (const auto& r : sim.requests())
      for (const auto& secret : secrets)
        EXPECT_EQ(r.body.find(secret), std::string::npos) << secret << " in " << r.route;
    for (const auto& line : p->stderrLines())
      for (const auto& secret : secrets)
        EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in the log: " << line;
  }

  int commands = 0;
  // A chat member's command, and the bot's reply to it in that chat.
  std::string command(const std::string& chat, const std::string& text) {
    const std::string id = "om_cmd" + std::to_string(++commands);
    size_t before = textsIn(sim, chat).size();
    EXPECT_TRUE(sim.pushEvent(id, chatText(id, chat, text)));
    std::string reply;
    host().waitUntil(
        [&] {
          auto texts = textsIn(sim, chat);
          if (texts.size() <= before)
            return false;
          reply = texts.back();
          return true;
        },
        10s);
    return reply;
  }
  bool waitThinking(const std::string& chat, const std::string& text) {
    return host().waitUntil(
        [&] {
          auto texts = textsIn(sim, chat);
          return std::find(texts.begin(), texts.end(), text) != texts.end();
        },
        5s);
  }
  size_t thinkingCards(const std::string& chat) {
    size_t n = 0;
    for (const auto& t : textsIn(sim, chat))
      n += t.starts_with("💭") ? 1 : 0;
    return n;
  }
};

// Secrets split over stream pieces, none of which holds a whole keyword, are
// hidden in the card as accumulated; no piece of them reaches Feishu or the
// plugin's log, at any point of the stream.
TEST_F(SecretsE2E, SecretsSplitOverStreamPiecesNeverReachFeishuOrTheLog) {
  load();
  host().bindRoute("feishu:chat:oc_x", "c1");
  const std::vector<std::string> pieces = {
      "Connecting with pass",
      "word: hunter2 now. Then api",
      "_key=sk-proj-AbCdEfGh",
      "IjKlMnOpQrStUvWx, id AKIA",
      "IOSFODNN7EXAMPLE and ",
      "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADAN",
      "BgkqhkiG9w0BAQEFAASC\n-----END PRIV",
      "ATE KEY-----\njwt eyJhbGciOiJIUzI1",
      "NiJ9.eyJzdWIiOiIx.c2lnbmF0dXJl and Bearer abcd1234",
      "efgh5678 end",
  };
  for (const auto& piece : pieces) {
    stream(streamData("c1", piece));
    std::this_thread::sleep_for(150ms);
  }
  stream(streamData("c1", "", true));
  EXPECT_TRUE(waitCard("oc_x",
                       "💭 c1\n\nConnecting with password: [已隐藏] now. Then api_key=[已隐藏], id "
                       "[已隐藏] and [已隐藏]\njwt [已隐藏] and Bearer [已隐藏] end",
                       5s))
      << cards()["oc_x"];
  EXPECT_GE(count(route::kUpdate), 2u) << "the card was edited as the stream went on";
  expectNowhere({"hunter2", "sk-proj", "AbCdEfGh", "IjKlMnOp", "IOSFODNN7", "MIIEvQ", "BgkqhkiG9w0",
                 "eyJhbGci", "NiJ9", "c2lnbmF0dXJl", "abcd1234", "efgh5678"});
}

// Tool arguments, tool results and system lines are redacted as well.
TEST_F(SecretsE2E, ToolArgumentsResultsAndSystemLinesAreRedacted) {
  load();
  host().bindRoute("feishu:chat:oc_x", "c1");
  bj::object args{{"command", "mysql -u root -phunter2 shop -e 'select 1'"}};
  node({{"chain_id", "c1"},
        {"node_type", "tool_call"},
        {"content", bj::object{{"name", "terminal"}, {"args", args}}}});
  node({{"chain_id", "c1"},
        {"node_type", "tool_result"},
        {"content",
         bj::object{{"name", "terminal"},
                    {"args", args},
                    {"data", bj::object{{"exit_code", 0}}},
                    {"output", "AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n"
                               "PASSWORD=correct-horse\nok"}}}});
  node({{"chain_id", "c1"},
        {"node_type", "tool_result"},
        {"content", bj::object{{"name", "fetch"},
                               {"success", false},
                               {"error", "401 for Bearer ghp_abcdefghijklmnopqrstuvwxyz0123456789"}}}});
  node({{"chain_id", "c1"},
        {"node_type", "system"},
        {"content", bj::object{{"text", "Loaded sk-abcdefghijklmnopqrstuvwx0123 from the environment"}}}});
  const std::string call = "💻 **Terminal**\n```\n$ mysql -u root -p[已隐藏] shop -e 'select 1'\n```";
  const std::string result = "✅ 💻 **Terminal** `exit 0`\n```\n$ mysql -u root -p[已隐藏] shop -e "
                             "'select 1'\n```\nAWS_SECRET_ACCESS_KEY=[已隐藏]\nPASSWORD=[已隐藏]\nok";
  const std::string fetch = "❌ 🌐 **Fetch**\n⚠️ 401 for Bearer [已隐藏]\n";
  const std::string system = "⚙️ System\nLoaded [已隐藏] from the environment";
  EXPECT_TRUE(waitCard("oc_x", call + "\n\n" + result + "\n\n" + fetch + "\n\n" + system, 5s))
      << cards()["oc_x"];
  expectNowhere({"hunter2", "wJalrXUtnFEMI", "correct-horse", "ghp_abcdef", "sk-abcdefghij"});
}

// "/stream off" in one chat stops its broadcast while another chat that
// follows the same chain keeps it; the choice lives in the host's storage,
// so a new plugin process keeps it too. A choice the host fails to store is
// answered with an error and changes nothing.
TEST_F(SecretsE2E, StreamOffInOneChatSurvivesARestart) {
  auto bind = [](devhost::FakeHost& h) {
    h.bindRoute("feishu:chat:oc_a", "c1");
    h.bindRoute("feishu:chat:oc_b", "c1");
  };
  prepareHost = bind;
  load();
  EXPECT_EQ(command("oc_a", "/stream off"), "✅ 流式广播已关闭");
  EXPECT_EQ(support::json::encode(host().storage("settings")["stream:oc_a"].value).value(),
            R"({"enabled":false})");
  EXPECT_NE(command("oc_a", "/stream").find("当前状态: ❌ 关闭"), std::string::npos);
  EXPECT_NE(command("oc_a", "/settings").find("📡 流式广播: 关闭"), std::string::npos);
  EXPECT_NE(command("oc_b", "/settings").find("📡 流式广播: 开启"), std::string::npos);

  stream(streamData("c1", "first", true));
  node(toolData("c1", "tool1"));
  EXPECT_TRUE(waitThinking("oc_b", "💭 c1\n\nfirst\n\n🔧 **tool1**\n```\nn=1\n```"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(thinkingCards("oc_a"), 0u);

  // A new plugin process with the same host storage.
  auto saved = host().storage("settings");
  p->closeStdin();
  ASSERT_EQ(p->wait(10s), std::optional<int>(0));
  p.reset();
  prepareHost = [bind, saved](devhost::FakeHost& h) {
    bind(h);
    for (const auto& [key, entry] : saved)
      h.putStorage("settings", key, entry.value);
  };
  load();
  stream(streamData("c1", "second", true));
  EXPECT_TRUE(waitThinking("oc_b", "💭 c1\n\nsecond"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(thinkingCards("oc_a"), 0u) << "the choice was read back from storage";

  host().setHandler("plugin.storage.put", [](const bus::Envelope&) {
    return devhost::HostReply::error("UNAVAILABLE", "storage down");
  });
  EXPECT_EQ(command("oc_a", "/stream on"), "❌ 保存设置失败: UNAVAILABLE: storage down");
  stream(streamData("c1", "third", true));
  EXPECT_TRUE(waitThinking("oc_b", "💭 c1\n\nthird"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(thinkingCards("oc_a"), 0u) << "a choice not stored is not taken";
  EXPECT_TRUE(p->waitForLog("feishu.stream_setting_failed", 0ms));

  host().clearHandler("plugin.storage.put");
  EXPECT_EQ(command("oc_a", "/stream on"), "✅ 流式广播已开启");
  stream(streamData("c1", "fourth", true));
  EXPECT_TRUE(waitThinking("oc_a", "💭 c1\n\nfourth"));
}

} // namespace
