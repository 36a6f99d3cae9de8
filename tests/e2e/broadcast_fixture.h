#pragma once
// The live broadcast end to end: the plugin executable under the development
// host, with the Feishu simulator on loopback. The fixture loads the plugin,
// feeds it the host's model stream and chain nodes, and reads back what each
// chat shows: its broadcast cards (card messages or card entities) and the
// bot's other cards (command replies).

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/plugin_process.h"
#include "fakes/stream_card.h"
#include "feishusim/sim.h"
#include "support/json.h"

namespace e2e {

using namespace std::chrono_literals;
namespace bj = boost::json;
namespace route = feishusim::route;

// A member's text in a group chat.
inline std::string chatText(const std::string& messageId, const std::string& chatId,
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

inline bj::object streamData(const std::string& chain, const std::string& content,
                             bool done = false, const std::string& reasoning = "") {
  bj::object d{{"chain_id", chain}, {"content", content}, {"done", done}};
  if (!reasoning.empty())
    d["reasoning"] = reasoning;
  return d;
}

inline bj::object toolData(const std::string& chain, const std::string& name) {
  return {{"chain_id", chain},
          {"node_type", "tool_call"},
          {"content", bj::object{{"name", name}, {"args", bj::object{{"n", 1}}}}}};
}

// The text of an ordinary card (not a broadcast card): the lark_md texts of
// a JSON 1.0 card, or the markdown of a JSON 2.0 card, joined. Empty for
// content that is no card.
inline std::string cardText(const std::string& json) {
  auto card = support::json::parse(json);
  if (!card || !card->is_object())
    return {};
  const bj::object& c = card->as_object();
  const bj::value* elements = c.if_contains("elements");
  if (const bj::value* body = c.if_contains("body"); body && body->is_object())
    elements = body->as_object().if_contains("elements");
  std::string text;
  if (elements == nullptr || !elements->is_array())
    return text;
  for (const auto& e : elements->as_array()) {
    if (!e.is_object())
      continue;
    const bj::object& o = e.as_object();
    const bj::value* content = nullptr;
    if (const bj::value* t = o.if_contains("text"); t && t->is_object())
      content = t->as_object().if_contains("content");
    else
      content = o.if_contains("content");
    if (content && content->is_string())
      text += std::string(content->as_string());
  }
  return text;
}

// Whether a card is the live broadcast's: a 💭 title and a status element.
inline bool isStreamCard(const fakes::StreamCard& c) {
  return c.title.starts_with("💭") && !c.status.empty();
}

// What the stream card shows, for failure messages.
inline std::string describe(const fakes::StreamCard& c) {
  return "title=[" + c.title + "] reasoning=[" + c.reasoning + "] answer=[" + c.answer +
         "] tools=[" + c.tools + "] status=[" + c.status + "] summary=[" + c.summary +
         "] streaming=" + (c.streaming ? "1" : "0");
}

struct BroadcastE2E : ::testing::Test {
  feishusim::Simulator sim;
  std::unique_ptr<devhost::PluginProcess> p;
  std::string streamSub, nodeSub;
  // Prepares the host of the next plugin process before it starts.
  std::function<void(devhost::FakeHost&)> prepareHost;
  // The "stream_card" key of the next load; empty: left out (auto).
  std::string cardMode;

  // The simulator's options; the app may read every group message, so the
  // events need no mention.
  virtual feishusim::Options simOptions() { return {.groupMessagePermission = true}; }

  void SetUp() override {
    ASSERT_TRUE(sim.start(simOptions()));
    // Bound chats the bot is in without a message from them yet.
    for (const char* chat : {"oc_a", "oc_b", "oc_bound", "oc_x", "oc_y"})
      sim.addChat(chat);
  }
  void TearDown() override {
    if (p) {
      p->closeStdin();
      EXPECT_EQ(p->wait(15s), std::optional<int>(0));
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
    if (!cardMode.empty())
      cfg["stream_card"] = cardMode;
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
    ASSERT_TRUE(sim.pushEvent(id, chatText(id, chatId, "hello")));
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

  // The messages the bot posted into a chat, in posting order.
  std::vector<feishusim::SentMessage> messagesIn(const std::string& chat) {
    std::vector<feishusim::SentMessage> out;
    for (auto& m : sim.messages())
      if (m.receiveId == chat)
        out.push_back(std::move(m));
    return out;
  }
  // The broadcast cards of a chat as it shows them now, in posting order,
  // with the message that carries each.
  std::vector<std::pair<feishusim::SentMessage, fakes::StreamCard>>
  streamCardsIn(const std::string& chat) {
    std::vector<std::pair<feishusim::SentMessage, fakes::StreamCard>> out;
    for (auto& m : messagesIn(chat))
      if (auto c = fakes::shownStreamCard(sim, m.id); c && isStreamCard(*c))
        out.emplace_back(std::move(m), std::move(*c));
    return out;
  }
  // The chat's newest broadcast card; nullopt when it has none.
  std::optional<fakes::StreamCard> latestCard(const std::string& chat) {
    auto all = streamCardsIn(chat);
    if (all.empty())
      return std::nullopt;
    return all.back().second;
  }
  // Every chat's newest broadcast card.
  std::map<std::string, fakes::StreamCard> latestCards() {
    std::map<std::string, fakes::StreamCard> out;
    for (const auto& m : sim.messages())
      if (auto c = fakes::shownStreamCard(sim, m.id); c && isStreamCard(*c))
        out[m.receiveId] = *c;
    return out;
  }
  // The texts of the bot's other cards in a chat (its command replies).
  std::vector<std::string> replyTextsIn(const std::string& chat) {
    std::vector<std::string> out;
    for (const auto& m : messagesIn(chat)) {
      if (!m.cardId.empty())
        continue;
      if (auto c = fakes::parseStreamCard(m.content); c && isStreamCard(*c))
        continue;
      out.push_back(cardText(m.content));
    }
    return out;
  }

  // Waits until the chat's newest broadcast card satisfies pred.
  bool waitCard(const std::string& chat,
                const std::function<bool(const fakes::StreamCard&)>& pred,
                std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      if (auto c = latestCard(chat); c && pred(*c))
        return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Waits until the chat's newest broadcast card shows this answer.
  bool waitAnswer(const std::string& chat, const std::string& answer,
                  std::chrono::milliseconds d) {
    return waitCard(chat, [&](const fakes::StreamCard& c) { return c.answer == answer; }, d);
  }
  // Waits until the chat's newest broadcast card shows the end of a stream
  // with this answer, its stream closed.
  bool waitFinished(const std::string& chat, const std::string& answer,
                    std::chrono::milliseconds d) {
    return waitCard(
        chat,
        [&](const fakes::StreamCard& c) {
          return c.answer == answer && c.status == "✅ 已完成" && !c.streaming;
        },
        d);
  }
  std::string shown(const std::string& chat) {
    auto c = latestCard(chat);
    return c ? describe(*c) : std::string("(no card)");
  }
  size_t count(std::string_view r) { return sim.requests(r).size(); }
  // Lines of the plugin's log that hold the text.
  size_t logCount(const std::string& text) {
    size_t n = 0;
    for (const auto& line : p->stderrLines())
      n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
};

} // namespace e2e
