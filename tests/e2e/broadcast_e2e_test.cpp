// End-to-end: the plugin executable mirrors the host's model stream and chain
// nodes into Feishu chats (the simulator), as one card per chat changed in
// place: the chain's name, its reasoning and its answer apart, its latest
// tool lines and a status line.

#include "e2e/broadcast_fixture.h"

namespace {

using namespace e2e;

// A bound chain's thinking reaches its chat only: three events 100 ms apart
// give one send and one deferred edit showing all three; "done" renders at
// once and the chain's next stream starts from an empty text. The card
// message is edited at most once every 900 ms while the chain thinks.
TEST_F(BroadcastE2E, ThinkingCardInTheBoundChatOnly) {
  cardMode = "message";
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
  EXPECT_EQ(count(route::kUpdate), 0u) << "the edit waits for the message's next free time";
  EXPECT_TRUE(waitCard(
      "oc_x",
      [](const fakes::StreamCard& c) {
        return c.answer == "one two three " && c.reasoning == "hmm " && c.title == "💭 chain-aa" &&
               c.status == "⏳ 思考中…" && c.summary == "chain-aa 思考中…" && c.updateMulti &&
               c.schema == "2.0";
      },
      3s))
      << shown("oc_x");
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(count(route::kSend), 1u);
  EXPECT_EQ(count(route::kUpdate), 1u);
  EXPECT_TRUE(sim.cardCalls().empty()) << "the card message mode makes no card entity";

  stream(streamData("chain-aaaaaaaa-1", "end", true));
  EXPECT_TRUE(waitCard(
      "oc_x",
      [](const fakes::StreamCard& c) {
        return c.answer == "one two three end" && c.reasoning == "hmm " &&
               c.status == "✅ 已完成" && c.summary == "chain-aa 已完成";
      },
      5s))
      << shown("oc_x");
  const size_t edits = count(route::kUpdate);
  stream(streamData("chain-aaaaaaaa-1", "again", true));
  EXPECT_TRUE(waitCard(
      "oc_x",
      [](const fakes::StreamCard& c) {
        return c.answer == "again" && c.reasoning.empty() && c.status == "✅ 已完成";
      },
      5s))
      << shown("oc_x");
  // The end of a stream is not held back by the throttle: the edit that
  // shows it follows the previous one sooner than 900 ms.
  auto updates = sim.requests(route::kUpdate);
  ASSERT_EQ(updates.size(), edits + 1);
  EXPECT_LT(updates.back().receivedAt - updates[edits - 1].receivedAt, 900ms);
  EXPECT_EQ(latestCards().size(), 1u) << "only the bound chat gets a card";
  EXPECT_EQ(count(route::kSend), 1u) << "the card message is sent once and then edited";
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
  ASSERT_TRUE(waitCard(
      "oc_a",
      [](const fakes::StreamCard& c) {
        return c.answer == "hello" && c.reasoning.empty() && c.title == "💭 main-cha" &&
               c.status == "✅ 已完成";
      },
      5s))
      << shown("oc_a");
  std::this_thread::sleep_for(300ms);
  auto all = latestCards();
  EXPECT_EQ(all.size(), 1u);
  EXPECT_EQ(all.count("oc_bound"), 0u);
  for (const auto& r : sim.requests())
    EXPECT_EQ(r.body.find("k-123"), std::string::npos) << r.route;
}

// Twenty tool events leave the latest 14 lines; a burst of ten inside one
// second, beyond Feishu's per-message limit, is paced by the plugin: no edit
// is refused and the card ends showing its latest 14 lines.
TEST_F(BroadcastE2E, ToolLinesAndABurstAboveTheEditLimit) {
  cardMode = "message";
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
  auto showsLines = [&](const fakes::StreamCard& c) {
    return c.tools == want && c.title == "💭 c1" && c.answer.empty();
  };
  ASSERT_TRUE(waitCard("oc_x", showsLines, 5s)) << shown("oc_x");
  // At most one request per line (edits that wait together collapse).
  EXPECT_LE(count(route::kSend) + count(route::kUpdate), 20u);

  std::this_thread::sleep_for(1100ms);
  for (int i = 21; i <= 30; ++i)
    node(toolData("c1", "tool" + std::to_string(i)));
  want.clear();
  for (int i = 17; i <= 30; ++i)
    want += (i > 17 ? "\n\n" : "") + line(i);
  EXPECT_TRUE(waitCard("oc_x", showsLines, 5s)) << shown("oc_x");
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
  EXPECT_TRUE(sim.cardCalls().empty());
}

// ---- Secrets and each chat's own switch ----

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
    size_t before = replyTextsIn(chat).size();
    EXPECT_TRUE(sim.pushEvent(id, chatText(id, chat, text)));
    std::string reply;
    host().waitUntil(
        [&] {
          auto texts = replyTextsIn(chat);
          if (texts.size() <= before)
            return false;
          reply = texts.back();
          return true;
        },
        10s);
    return reply;
  }
  // Waits until one of the chat's broadcast cards shows this answer (and
  // these tool lines).
  bool waitThinking(const std::string& chat, const std::string& answer,
                    const std::string& tools = "") {
    return host().waitUntil(
        [&] {
          for (const auto& [m, c] : streamCardsIn(chat))
            if (c.answer == answer && c.tools == tools)
              return true;
          return false;
        },
        5s);
  }
  size_t thinkingCards(const std::string& chat) { return streamCardsIn(chat).size(); }
};

// Both ways of showing the card: the edited card message and the card
// entity whose text is streamed.
struct SecretsStreamE2E : SecretsE2E, ::testing::WithParamInterface<const char*> {};

// Secrets split over stream pieces, none of which holds a whole keyword, are
// hidden in the card as accumulated; no piece of them reaches Feishu or the
// plugin's log, at any point of the stream.
TEST_P(SecretsStreamE2E, SecretsSplitOverStreamPiecesNeverReachFeishuOrTheLog) {
  cardMode = GetParam();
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
  EXPECT_TRUE(waitFinished("oc_x",
                           "Connecting with password: [已隐藏] now. Then api_key=[已隐藏], id "
                           "[已隐藏] and [已隐藏]\njwt [已隐藏] and Bearer [已隐藏] end",
                           5s))
      << shown("oc_x");
  if (cardMode == "message")
    EXPECT_GE(count(route::kUpdate), 2u) << "the card was edited as the stream went on";
  else
    EXPECT_GE(count(route::kCardContent), 2u) << "the text was streamed as the stream went on";
  expectNowhere({"hunter2", "sk-proj", "AbCdEfGh", "IjKlMnOp", "IOSFODNN7", "MIIEvQ", "BgkqhkiG9w0",
                 "eyJhbGci", "NiJ9", "c2lnbmF0dXJl", "abcd1234", "efgh5678"});
}

INSTANTIATE_TEST_SUITE_P(CardModes, SecretsStreamE2E, ::testing::Values("message", "cardkit"),
                         [](const auto& info) { return std::string(info.param); });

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
  const std::string want = call + "\n\n" + result + "\n\n" + fetch + "\n\n" + system;
  EXPECT_TRUE(waitCard("oc_x", [&](const fakes::StreamCard& c) { return c.tools == want; }, 5s))
      << shown("oc_x");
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
  EXPECT_TRUE(waitThinking("oc_b", "first", "🔧 **tool1**\n```\nn=1\n```")) << shown("oc_b");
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
  EXPECT_TRUE(waitThinking("oc_b", "second")) << shown("oc_b");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(thinkingCards("oc_a"), 0u) << "the choice was read back from storage";

  host().setHandler("plugin.storage.put", [](const bus::Envelope&) {
    return devhost::HostReply::error("UNAVAILABLE", "storage down");
  });
  EXPECT_EQ(command("oc_a", "/stream on"), "❌ 保存设置失败: UNAVAILABLE: storage down");
  stream(streamData("c1", "third", true));
  EXPECT_TRUE(waitThinking("oc_b", "third")) << shown("oc_b");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(thinkingCards("oc_a"), 0u) << "a choice not stored is not taken";
  EXPECT_TRUE(p->waitForLog("feishu.stream_setting_failed", 0ms));

  host().clearHandler("plugin.storage.put");
  EXPECT_EQ(command("oc_a", "/stream on"), "✅ 流式广播已开启");
  stream(streamData("c1", "fourth", true));
  EXPECT_TRUE(waitThinking("oc_a", "fourth")) << shown("oc_a");
}

} // namespace
