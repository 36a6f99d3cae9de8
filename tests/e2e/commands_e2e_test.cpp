// End-to-end chat commands: the plugin executable under the fake host, Feishu
// played by the simulator. Commands arrive as chat messages over the long
// connection (or the callback endpoint), replies and deletions are read back
// from the simulator's recorded requests, bindings from the host's routing
// table.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fakes/free_port.h"
#include "fakes/plugin_process.h"
#include "feishu/client.h"
#include "feishusim/callback_client.h"
#include "feishusim/sim.h"
#include "support/base64.h"
#include "support/json.h"

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
namespace route = feishusim::route;

constexpr const char* kChat = "oc_chat";

std::string encode(const bj::value& v) { return support::json::encode(v).value(); }
bj::object parseObject(std::string_view text) {
  auto v = support::json::parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->as_object() : bj::object{};
}

std::string textEvent(const std::string& messageId, const std::string& text,
                      const std::string& token = "") {
  bj::object header{{"event_id", "ev_" + messageId}, {"event_type", "im.message.receive_v1"}};
  if (!token.empty())
    header["token"] = token;
  return encode(bj::object{
      {"schema", "2.0"},
      {"header", header},
      {"event",
       bj::object{{"sender", bj::object{{"sender_id", bj::object{{"open_id", "ou_alice"}}}}},
                  {"message", bj::object{{"message_id", messageId},
                                         {"chat_id", kChat},
                                         {"chat_type", "group"},
                                         {"message_type", "text"},
                                         {"content", encode(bj::object{{"text", text}})}}}}}});
}

// A button press (value object) or a picked option (option text).
std::string cardActionEvent(const std::string& id, bj::object action,
                            const std::string& token = "") {
  bj::object header{{"event_id", "ev_" + id}, {"event_type", "card.action.trigger"}};
  if (!token.empty())
    header["token"] = token;
  return encode(bj::object{
      {"schema", "2.0"},
      {"header", header},
      {"event", bj::object{{"operator", bj::object{{"open_id", "ou_alice"}}},
                           {"action", std::move(action)},
                           {"context", bj::object{{"open_chat_id", kChat},
                                                  {"open_message_id", "om_card"}}}}}});
}

bj::object pageButton(long long page) {
  return {{"tag", "button"}, {"value", bj::object{{"action", "chains_page"}, {"page", page}}}};
}

// A chain record as the host keeps it.
bj::object chain(const std::string& id, const std::string& alias, const std::string& created,
                 const std::string& status = "active", const std::string& parent = "c_main") {
  bj::object c{{"id", id},         {"is_main", id == "c_main"}, {"status", status},
               {"alias", alias},   {"created_at", created},     {"updated_at", created}};
  if (id != "c_main")
    c["parent_chain_id"] = parent;
  return c;
}

// The main chain and n active children, child i created on day i, so the
// list shows the main chain and then child n, n-1, ... 1.
std::function<void(devhost::FakeHost&)> chainsHost(int n) {
  return [n](devhost::FakeHost& h) {
    h.addChain(chain("c_main", "", "2026-01-01T00:00:00Z"));
    h.setMainChain("c_main");
    for (int i = 1; i <= n; ++i) {
      char id[16], created[32];
      std::snprintf(id, sizeof id, "c_%05d", i);
      std::snprintf(created, sizeof created, "2026-02-01T00:00:00.%05dZ", i);
      h.addChain(chain(id, std::string("child-") + (id + 2), created));
    }
  };
}

// The card a send request carried, and the text of all its markdown blocks.
bj::object sentCard(const feishusim::Request& r) {
  return parseObject(r.json->as_object().at("content").as_string());
}
std::string cardText(const bj::object& card) {
  std::string out;
  for (const auto& e : card.at("elements").as_array()) {
    const auto& o = e.as_object();
    if (o.at("tag").as_string() == "div")
      out += std::string(o.at("text").at("content").as_string()) + "\n";
  }
  return out;
}
std::string deletedId(const feishusim::Request& r) { return r.segments.back(); }

// The card carried back in an acknowledgement's "data".
bj::object ackedCard(const feishusim::ReceivedFrame& ack) {
  auto payload = parseObject(ack.payload.value_or("{}"));
  EXPECT_TRUE(payload.at("data").is_string()) << *ack.payload;
  if (!payload.at("data").is_string())
    return {};
  auto body = support::base64Decode(payload.at("data").as_string());
  EXPECT_TRUE(body);
  auto response = parseObject(body.value_or("{}"));
  EXPECT_EQ(response.at("card").at("type").as_string(), "raw");
  return response.at("card").at("data").as_object();
}

struct CommandsE2E : ::testing::Test {
  feishusim::Simulator sim;
  std::unique_ptr<devhost::PluginProcess> plugin;
  int frames = 0;

  // The app may read every group message, so the events need no mention.
  void SetUp() override {
    ASSERT_TRUE(sim.start({.groupMessagePermission = true}));
    // The bot administers the group, so it may recall members' command messages.
    sim.addChat("oc_chat", {.botAdmin = true});
  }

  void load(std::function<void(devhost::FakeHost&)> host, bj::object extra = {}) {
    devhost::SpawnOptions opts;
    opts.configureHost = std::move(host);
    plugin = fakes::spawnPlugin(opts);
    ASSERT_TRUE(plugin);
    auto cfg = fakes::loopbackConfig(sim.baseUrl());
    cfg["stream_enabled"] = false;
    cfg["auto_delete_delay_seconds"] = 1;
    for (auto& kv : extra)
      cfg[kv.key()] = kv.value();
    auto res = plugin->host().request("lifecycle.load", bj::object{{"config", cfg}});
    ASSERT_TRUE(res && res->kind == "RESPONSE");
    ASSERT_TRUE(sim.waitForWsConnections(1, 10s)) << "the plugin never opened the long connection";
  }

  // Pushes one event frame and waits for its acknowledgement.
  feishusim::ReceivedFrame push(const std::string& messageId, const std::string& payload) {
    EXPECT_TRUE(sim.pushEvent(messageId, payload));
    ++frames;
    EXPECT_TRUE(sim.waitForAcks(std::size_t(frames), 20s)) << messageId;
    auto acks = sim.acks();
    return acks.empty() ? feishusim::ReceivedFrame{} : acks.back();
  }
  feishusim::ReceivedFrame say(const std::string& messageId, const std::string& text) {
    return push(messageId, textEvent(messageId, text));
  }

  std::vector<feishusim::Request> sends() { return sim.requests(route::kSend); }
  std::vector<std::string> deleted() {
    std::vector<std::string> out;
    for (const auto& r : sim.requests(route::kRemove))
      out.push_back(deletedId(r));
    return out;
  }
  bool waitDeleted(const std::string& id, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (const auto& d : deleted())
        if (d == id)
          return true;
      auto left = until - std::chrono::steady_clock::now();
      if (left <= 0s)
        return false;
      sim.waitForRequests(route::kRemove, deleted().size() + 1,
                          std::chrono::duration_cast<std::chrono::milliseconds>(left));
    }
  }
  // The reply text of the last send (a markdown card).
  std::string lastReply() {
    auto s = sends();
    return s.empty() ? std::string() : cardText(sentCard(s.back()));
  }

  void TearDown() override {
    if (plugin) {
      plugin->closeStdin();
      EXPECT_EQ(plugin->wait(10s), std::optional<int>(0));
    }
  }
};

// "/chains" answers with the chains card, removes the command message and
// reaches the host as nothing; "下一页 ➡️" over the long connection redraws
// page 2 in that frame's acknowledgement, and the next event's
// acknowledgement carries nothing.
TEST_F(CommandsE2E, ChainsCardPagesInTheAcknowledgement) {
  load(chainsHost(12));
  auto ack = say("om_cmd", "/CHAINS");
  EXPECT_EQ(ack.payload, R"({"code":200,"headers":null,"data":null})");
  ASSERT_EQ(sends().size(), 1u);
  auto card = sentCard(sends()[0]);
  EXPECT_EQ(card.at("header").at("title").at("content").as_string(), "🧠 思维链列表");
  std::string text = cardText(card);
  EXPECT_NE(text.find("✅ **1.** 主链 (主链)"), std::string::npos) << text;
  EXPECT_NE(text.find("**2.** child-00012"), std::string::npos) << text;
  EXPECT_NE(text.find("第 1/2 页"), std::string::npos) << text;
  EXPECT_TRUE(waitDeleted("om_cmd", 5s));
  EXPECT_TRUE(plugin->host().perceptions().empty());

  // The button exactly as the card carries it.
  bj::object next;
  for (const auto& e : card.at("elements").as_array())
    if (e.at("tag") == "action")
      for (const auto& b : e.at("actions").as_array())
        if (b.as_object().contains("text") && b.at("text").at("content") == "下一页 ➡️")
          next = b.as_object();
  ASSERT_FALSE(next.empty());
  auto pageAck = push("card_1", cardActionEvent("card_1", next));
  std::string page2 = cardText(ackedCard(pageAck));
  EXPECT_NE(page2.find("**11.** child-00003"), std::string::npos) << page2;
  EXPECT_NE(page2.find("**13.** child-00001"), std::string::npos) << page2;
  EXPECT_NE(page2.find("第 2/2 页"), std::string::npos) << page2;
  EXPECT_EQ(sends().size(), 1u) << "paging sends no message";

  // The page picker's option value is JSON text; page 0 redraws page 1.
  auto optionAck = push("card_2", cardActionEvent("card_2", {{"tag", "select_static"},
                                                             {"option", R"({"action":"chains_page","page":0})"}}));
  EXPECT_NE(cardText(ackedCard(optionAck)).find("第 1/2 页"), std::string::npos);

  auto after = say("om_plain", "hello");
  EXPECT_EQ(after.payload, R"({"code":200,"headers":null,"data":null})");
}

// A text with mentions as Feishu sends it: keys in the text, names in the
// mentions list.
std::string mentionEvent(const std::string& messageId, const std::string& chatId,
                         const std::string& chatType, const std::string& text,
                         const std::vector<std::pair<std::string, std::string>>& mentioned) {
  bj::array mentions;
  for (std::size_t i = 0; i < mentioned.size(); ++i)
    mentions.push_back(bj::object{{"key", "@_user_" + std::to_string(i + 1)},
                                  {"id", bj::object{{"open_id", mentioned[i].first}}},
                                  {"name", mentioned[i].second},
                                  {"tenant_key", "t"}});
  return encode(bj::object{
      {"schema", "2.0"},
      {"header", bj::object{{"event_id", "ev_" + messageId}, {"event_type", "im.message.receive_v1"}}},
      {"event",
       bj::object{{"sender", bj::object{{"sender_id", bj::object{{"open_id", "ou_alice"}}}}},
                  {"message", bj::object{{"message_id", messageId},
                                         {"chat_id", chatId},
                                         {"chat_type", chatType},
                                         {"message_type", "text"},
                                         {"content", encode(bj::object{{"text", text}})},
                                         {"mentions", std::move(mentions)}}}}}});
}

// In a group, where members must mention the bot, "@bot /help" is the help
// command (a text that only begins with a mention must not reach the host as
// chat); a text with two mentions reaches the host with the members' names
// in its text, content and parts, while raw_data keeps what Feishu sent.
TEST_F(CommandsE2E, MentionedCommandsAndMentionNames) {
  load(chainsHost(1));
  const std::string bot = sim.botOpenId();
  push("om_help", mentionEvent("om_help", kChat, "group", "@_user_1 /help", {{bot, "feishu-bot"}}));
  ASSERT_EQ(sends().size(), 1u) << "the mentioned command is answered";
  EXPECT_NE(encode(sentCard(sends()[0])).find("/chains"), std::string::npos);
  EXPECT_TRUE(plugin->host().perceptions().empty());
  EXPECT_TRUE(waitDeleted("om_help", 5s));

  // Not a command: the slash is not right after the leading mentions.
  push("om_talk", mentionEvent("om_talk", kChat, "group", "@_user_1 @_user_2 what is the status? /x",
                               {{bot, "feishu-bot"}, {"ou_bob", "Bob"}}));
  ASSERT_TRUE(plugin->host().waitUntil([&] { return !plugin->host().perceptions().empty(); }, 10s));
  const auto p = plugin->host().perceptions().front();
  const std::string want = "@feishu-bot @Bob what is the status? /x";
  EXPECT_EQ(p.at("text").as_string(), want);
  EXPECT_EQ(p.at("content").as_string(), want);
  EXPECT_EQ(p.at("content_parts").at(0).at("text").as_string(), want);
  EXPECT_EQ(p.at("raw_data").at("event").at("message").at("content").as_string(),
            R"({"text":"@_user_1 @_user_2 what is the status? /x"})");
  EXPECT_EQ(sends().size(), 1u);
}

// Feishu never lets a bot recall a member's message in a p2p chat: the
// first command there tries once, is refused, and no later command asks
// again (one INFO line, no warning); the bot's own replies are still deleted.
TEST_F(CommandsE2E, CommandsInOneP2pChatTryOneRecall) {
  load(chainsHost(1));
  const std::vector<std::string> commands = {"om_p1", "om_p2", "om_p3"};
  for (const auto& id : commands)
    push(id, mentionEvent(id, "oc_dm", "p2p", "/chain", {}));
  ASSERT_EQ(sends().size(), 3u);
  // The last reply goes after its one-second delay.
  const std::string lastReplyId = "om_3";
  ASSERT_TRUE(waitDeleted(lastReplyId, 5s));
  int memberRecalls = 0;
  for (const auto& d : deleted())
    if (d.starts_with("om_p"))
      ++memberRecalls;
  EXPECT_EQ(memberRecalls, 1) << "one recall of a member's message, not one per command";
  EXPECT_EQ(deleted().front(), "om_p1");
  auto lines = plugin->stderrLines();
  int stopped = 0, warned = 0;
  for (const auto& l : lines) {
    if (l.find("feishu.command_recall_stopped") != std::string::npos) {
      ++stopped;
      EXPECT_NE(l.find("level=INFO"), std::string::npos) << l;
      EXPECT_NE(l.find("chat_id=oc_dm"), std::string::npos) << l;
      EXPECT_NE(l.find("code=230026"), std::string::npos) << l;
    }
    if (l.find("feishu.delete_failed") != std::string::npos)
      ++warned;
  }
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(warned, 0);
}

// "/switch <id>" binds the chat in the host's routing table and the next
// ordinary message carries the routing hint; "/main" removes the binding.
TEST_F(CommandsE2E, SwitchBindsTheChatAndRoutesItsMessages) {
  load(chainsHost(3));
  say("om_s1", "/switch c_00002");
  EXPECT_EQ(plugin->host().routes()["feishu:chat:oc_chat"], "c_00002");
  EXPECT_EQ(lastReply(), "✅ 已切换到: child-00002\n");
  say("om_chain", "/chain");
  EXPECT_EQ(lastReply(), "🔗 当前绑定: child-00002\n");

  say("om_msg", "what now?");
  ASSERT_TRUE(plugin->host().waitUntil([&] { return !plugin->host().perceptions().empty(); }, 10s));
  auto rec = plugin->host().perceptions()[0];
  EXPECT_EQ(rec.at("routing_hint").as_string(), "c_00002");

  say("om_main", "/main");
  EXPECT_EQ(lastReply(), "✅ 已切换回主链\n");
  EXPECT_TRUE(plugin->host().routes().empty());
  say("om_unknown", "/c_00002");
  EXPECT_TRUE(plugin->host().waitUntil([&] { return plugin->host().perceptions().size() == 2; }, 10s))
      << "an unknown command word goes on to the host";
}

// The chains card's footer says "/switch <序号>": a number that names no
// chain id picks that position of the chat's list (its search result while
// a search is active); positions outside the list are not found.
TEST_F(CommandsE2E, SwitchByListNumber) {
  load(chainsHost(12));
  say("om_l", "/chains");
  say("om_s", "/switch 2");
  EXPECT_EQ(plugin->host().routes()["feishu:chat:oc_chat"], "c_00012");
  EXPECT_EQ(lastReply(), "✅ 已切换到: child-00012\n");

  say("om_s0", "/switch 14");
  EXPECT_EQ(lastReply(), "❌ 思维链不存在: 14\n");
  EXPECT_EQ(plugin->host().routes()["feishu:chat:oc_chat"], "c_00012");

  say("om_q", "/chains query child-0000");
  say("om_s2", "/switch 3");
  EXPECT_EQ(plugin->host().routes()["feishu:chat:oc_chat"], "c_00003")
      << "the search result is listed in the host's order";

  // A button press switches with the label in bold.
  push("card_s", cardActionEvent("card_s", {{"tag", "button"},
                                            {"value", bj::object{{"action", "switch_chain"},
                                                                 {"chain_id", "c_00007"}}}}));
  EXPECT_EQ(lastReply(), "✅ 已切换到: **child-00007**\n");
  EXPECT_EQ(plugin->host().routes()["feishu:chat:oc_chat"], "c_00007");
}

// "/switch <name>" takes the name the list shows: the alias, found with the
// host's search and compared without ASCII case; a name two chains share is
// answered with both and their list numbers, and nothing is bound.
TEST_F(CommandsE2E, SwitchByAlias) {
  load([](devhost::FakeHost& h) {
    chainsHost(3)(h);
    h.addChain(chain("c_twin_a", "twin", "2026-03-01T00:00:00Z"));
    h.addChain(chain("c_twin_b", "Twin", "2026-03-02T00:00:00Z"));
    h.addChain(chain("c_han", "研究助手", "2026-03-03T00:00:00Z"));
  });
  say("om_a1", "/switch CHILD-00002");
  EXPECT_EQ(plugin->host().routes()["feishu:chat:oc_chat"], "c_00002");
  EXPECT_EQ(lastReply(), "✅ 已切换到: child-00002\n");

  say("om_a2", "/switch 研究助手");
  EXPECT_EQ(plugin->host().routes()["feishu:chat:oc_chat"], "c_han");

  say("om_a3", "/switch twin");
  EXPECT_EQ(plugin->host().routes()["feishu:chat:oc_chat"], "c_han") << "nothing is guessed";
  const std::string reply = lastReply();
  EXPECT_NE(reply.find("有 2 条思维链名为「twin」"), std::string::npos) << reply;
  // The list shows the main chain first, then the newest: 研究助手, Twin, twin, ...
  EXPECT_NE(reply.find("`/switch 3` — Twin (c_twin_b"), std::string::npos) << reply;
  EXPECT_NE(reply.find("`/switch 4` — twin (c_twin_a"), std::string::npos) << reply;
  say("om_a4", "/switch 4");
  EXPECT_EQ(plugin->host().routes()["feishu:chat:oc_chat"], "c_twin_a");

  // A part of a name is not a name.
  say("om_a5", "/switch child");
  EXPECT_EQ(lastReply(), "❌ 思维链不存在: child\n");
}

// Replies are deleted after the configured delay; a reply of three pieces
// is sent as three cards and only the third is deleted.
TEST_F(CommandsE2E, RepliesAreDeletedAfterTheDelay) {
  load([](devhost::FakeHost& h) {
    h.setHandler("skill.list", [](const bus::Envelope&) {
      bj::array skills;
      for (int i = 0; i < 45; ++i)
        skills.push_back(bj::object{{"name", std::string(1400, char('a' + i % 26))},
                                    {"description", "d"}});
      return devhost::HostReply::ok(bj::object{{"skills", skills}, {"next_cursor", "more"}});
    });
  });
  auto start = std::chrono::steady_clock::now();
  say("om_sk", "/skills");
  auto s = sends();
  ASSERT_EQ(s.size(), 3u);
  ASSERT_TRUE(waitDeleted("om_3", 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  std::this_thread::sleep_for(300ms);
  auto gone = deleted();
  EXPECT_EQ(gone, (std::vector<std::string>{"om_sk", "om_3"}));
  auto skillCall = plugin->host().requests("skill.list");
  ASSERT_EQ(skillCall.size(), 1u);
  EXPECT_EQ(encode(*skillCall[0].paramsValue()), R"({"cursor":"","limit":50})");
}

// A chat's next reply takes over its pending deletion and the reply it
// replaces is deleted at once; with a delay of 0 replies stay, while
// command messages still go.
TEST_F(CommandsE2E, NextReplyDeletesTheReplacedOneAtOnce) {
  load(chainsHost(1), {{"auto_delete_delay_seconds", 60}});
  say("om_a", "/chain");
  say("om_b", "/stream");
  EXPECT_TRUE(waitDeleted("om_1", 5s)) << "the first reply waits no longer";
  std::this_thread::sleep_for(200ms);
  for (const auto& d : deleted())
    EXPECT_NE(d, "om_2") << "the latest reply waits for its delay";

  auto cfg = fakes::loopbackConfig(sim.baseUrl());
  cfg["stream_enabled"] = false;
  cfg["auto_delete_delay_seconds"] = -1;
  auto updated =
      plugin->host().request("lifecycle.config.update", bj::object{{"new_config", cfg}});
  ASSERT_TRUE(updated && updated->kind == "RESPONSE");
  say("om_c", "/settings");
  EXPECT_TRUE(waitDeleted("om_c", 5s));
  EXPECT_EQ(lastReply(), "⚙️ **当前设置**\n\n🔗 绑定思维链: 主链（默认）\n📨 接受其他链消息: 关闭\n📡 "
                         "流式广播: 关闭\n\n使用 /accept_chains on|off 切换是否接受其他链消息\n");
  say("om_d", "/accept_chains YES");
  EXPECT_EQ(lastReply(), "✅ 接受其他链消息已开启\n");
  EXPECT_EQ(encode(plugin->host().storage("settings")["accept_chains:oc_chat"].value),
            R"({"accept":true})");
  say("om_e", "/setting");
  EXPECT_NE(lastReply().find("📨 接受其他链消息: 开启"), std::string::npos) << lastReply();
  std::this_thread::sleep_for(1200ms);
  for (const auto& d : deleted())
    EXPECT_NE(d, "om_4") << "a delay below 1 keeps replies";
}

// A failing host call becomes the reply text, never silence.
TEST_F(CommandsE2E, HostFailuresBecomeReplies) {
  load([](devhost::FakeHost& h) {
    for (const char* m : {"chain.list", "skill.list", "llm.channel.list"})
      h.setHandler(m, [](const bus::Envelope&) {
        return devhost::HostReply::error("UNAVAILABLE", "host busy");
      });
    h.addChain(chain("c_main", "", "2026-01-01T00:00:00Z"));
    h.setMainChain("c_main");
  });
  const std::pair<const char*, const char*> cases[] = {
      {"/chains", "❌ 获取思维链失败: UNAVAILABLE: host busy\n"},
      {"/subchains", "❌ 获取子链列表失败: UNAVAILABLE: host busy\n"},
      {"/skills", "❌ 获取技能失败: UNAVAILABLE: host busy\n"},
      {"/models", "❌ 获取渠道失败: UNAVAILABLE: host busy\n"},
      {"/switch nope", "❌ 思维链不存在: nope\n"},
  };
  int i = 0;
  for (auto [command, reply] : cases) {
    say("om_f" + std::to_string(i++), command);
    EXPECT_EQ(lastReply(), reply) << command;
  }
  // Paging falls back to a reply too, with an empty response.
  auto ack = push("card_f", cardActionEvent("card_f", pageButton(1)));
  EXPECT_EQ(ack.payload, R"({"code":200,"headers":null,"data":null})");
  EXPECT_EQ(lastReply(), "❌ 获取思维链失败: UNAVAILABLE: host busy\n");
}

// Thousands of chains: the simulator, like Feishu, refuses a card request
// over 30 KB, which a picker with one option per page would exceed; the
// chains card keeps within it and its picker keeps the first, the last and
// the pages around the shown one.
TEST_F(CommandsE2E, ChainsCardStaysWithinTheCardSizeLimit) {
  load(chainsHost(5000));
  // The fault the limit guards against.
  feishu::Client client(sim.baseUrl(), "cli_test", "s3cr3t-value",
                        std::make_shared<feishu::HttpClient>(10000ms));
  auto big = client.sendMessage(support::Context::background(), kChat, "chat_id", "interactive",
                                encode(bj::object{{"elements", std::string(31 * 1024, 'x')}}));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code, 230025);
  EXPECT_EQ(big.error().httpStatus, 400);
  sim.clear();

  say("om_big", "/chains");
  ASSERT_EQ(sends().size(), 1u);
  EXPECT_LE(sends()[0].body.size(), 30u * 1024);
  auto ack = push("card_last", cardActionEvent("card_last", pageButton(9999)));
  auto last = ackedCard(ack);
  EXPECT_NE(cardText(last).find("第 501/501 页"), std::string::npos);
  EXPECT_LE(encode(last).size(), 30u * 1024);
  const auto& elements = last.at("elements").as_array();
  const auto& options =
      elements[elements.size() - 2].at("actions").as_array()[0].at("options").as_array();
  EXPECT_LT(options.size(), 501u);
  EXPECT_EQ(options.front().at("text").at("content").as_string(), "第 1 页");
  EXPECT_EQ(options.back().at("text").at("content").as_string(), "第 501 页（当前）");
  EXPECT_EQ(options[options.size() - 2].at("text").at("content").as_string(), "第 500 页");
}

using fakes::freePort;

// In callback mode a page button is answered with the redrawn card itself;
// a switch button, whose reply is a new message, with {"ok":true}.
TEST(CommandsCallbackE2E, PageButtonIsAnsweredWithTheRedrawnCard) {
  feishusim::Simulator sim;
  ASSERT_TRUE(sim.start());
  // Events reach the bot by callback, not through the simulator.
  sim.addChat("oc_chat", {.botAdmin = true});
  devhost::SpawnOptions opts;
  opts.configureHost = chainsHost(15);
  auto p = fakes::spawnPlugin(opts);
  ASSERT_TRUE(p);
  const int port = freePort();
  auto cfg = fakes::loopbackConfig(sim.baseUrl());
  cfg["stream_enabled"] = false;
  cfg["receive_mode"] = "callback";
  cfg["listen_port"] = port;
  cfg["verification_token"] = "tok";
  auto load = p->host().request("lifecycle.load", bj::object{{"config", cfg}});
  ASSERT_TRUE(load && load->kind == "RESPONSE");
  ASSERT_TRUE(p->waitForLog("feishu.callback.starting", 5s));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/feishu/events";

  std::pair<long, std::string> answer;
  for (int i = 0; i < 100; ++i) {
    auto r = feishusim::postCallbackEvent(url, cardActionEvent("cb_1", pageButton(1), "tok"));
    if (r) {
      answer = *r;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(answer.first, 200) << answer.second;
  auto body = parseObject(answer.second);
  EXPECT_EQ(body.at("card").at("type").as_string(), "raw");
  EXPECT_NE(cardText(body.at("card").at("data").as_object()).find("第 2/2 页"), std::string::npos)
      << answer.second;

  auto sw = feishusim::postCallbackEvent(
      url, cardActionEvent("cb_2",
                           {{"tag", "button"},
                            {"value", R"({"action":"switch_chain","chain_id":"c_00004"})"}},
                           "tok"));
  ASSERT_TRUE(sw);
  EXPECT_EQ(sw->first, 200);
  EXPECT_EQ(sw->second, "{\"ok\":true}\n");
  EXPECT_EQ(p->host().routes()["feishu:chat:oc_chat"], "c_00004");
  p->closeStdin();
  EXPECT_EQ(p->wait(10s), std::optional<int>(0));
}

} // namespace

// Guards against replies that repeat what a member typed growing past
// Feishu's card limit (a 100 KB argument answered with a 100 KB card, which
// Feishu refuses, so the member got nothing): the echo is cut with "…" and
// the reply is one card.
TEST_F(CommandsE2E, EchoedInputIsCut) {
  load(chainsHost(1));
  const std::string huge(100 * 1024, 'z');
  const std::string cut = std::string(100, 'z') + "…";
  struct Case {
    const char* name;
    std::string command;
    std::string reply;
  };
  const Case cases[] = {
      {"a chain id that names no chain", "/switch " + huge, "❌ 思维链不存在: " + cut + "\n"},
      {"a search that finds nothing", "/chains query " + huge, "📭 没有匹配「" + cut + "」的思维链\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = sends().size();
    say("om_echo_" + std::to_string(++n), c.command);
    auto s = sends();
    ASSERT_EQ(s.size(), before + 1);
    EXPECT_EQ(lastReply(), c.reply);
    EXPECT_LE(s.back().body.size(), 30u * 1024);
  }
}
