// End-to-end: the live broadcast as a card entity (Feishu's CardKit), with
// the plugin executable, the development host and the simulator: streamed
// text within the card's rate, the end of a stream, the card's streaming
// time limit, the card message Feishu's refusal falls back to, many chats at
// once, a chat whose Feishu calls hang, and the memory huge pieces take.

#include <atomic>
#include <fstream>

#include "e2e/broadcast_fixture.h"

namespace {

using namespace e2e;
using feishusim::CardCall;
using feishusim::Fault;

// The resident memory of a process, in KiB; 0 when it cannot be read.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedMemory = true;
#else
constexpr bool kSanitizedMemory = false;
#endif


struct StreamCardE2E : BroadcastE2E {
  // The CardKit calls the card accepted, in the order answered.
  std::vector<CardCall> acceptedCalls(const std::string& cardId) {
    std::vector<CardCall> out;
    for (auto& c : sim.cardCalls())
      if (c.cardId == cardId && c.code == 0 && c.route != route::kCardCreate)
        out.push_back(std::move(c));
    return out;
  }
  // Fails unless the accepted calls carry strictly increasing sequences and
  // no second holds more than Feishu's 10 operations on one card.
  void expectWithinCardRules(const std::string& cardId) {
    auto calls = acceptedCalls(cardId);
    std::int64_t last = 0;
    for (const auto& c : calls) {
      ASSERT_TRUE(c.sequence) << c.route << " without a sequence";
      EXPECT_GT(*c.sequence, last) << c.route << " of card " << cardId;
      last = c.sequence.value_or(last);
    }
    for (size_t i = 0; i < calls.size(); ++i) {
      size_t inSecond = 0;
      for (size_t j = i; j < calls.size() && calls[j].at - calls[i].at < 1s; ++j)
        ++inSecond;
      EXPECT_LE(inSecond, 10u) << "operations of card " << cardId << " in the second from call "
                               << i;
    }
  }
};

// A stream of 200 pieces reaches the chat as one card entity, sent once by
// its id: its text streamed in calls whose sequences only grow, never more
// than ten a second; "done" shows the exact answer and closes the stream
// with the chain's alias in the title and the summary.
TEST_F(StreamCardE2E, TwoHundredPiecesStreamIntoOneCardEntity) {
  load();
  host().addChain(bj::object{{"id", "chain-writer-1"}, {"alias", "writer"}, {"status", "active"}});
  host().bindRoute("feishu:chat:oc_x", "chain-writer-1");
  std::string want;
  for (int i = 0; i < 200; ++i) {
    std::string piece = "w" + std::to_string(i) + " ";
    want += piece;
    stream(streamData("chain-writer-1", piece, i == 199, i % 50 == 0 ? "r" + std::to_string(i) : ""));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(waitFinished("oc_x", want, 30s)) << shown("oc_x");

  auto sent = messagesIn("oc_x");
  ASSERT_EQ(sent.size(), 1u) << "the card is sent once";
  const std::string cardId = sent[0].cardId;
  ASSERT_FALSE(cardId.empty()) << "the message carries a card entity: " << sent[0].content;
  auto entity = sim.card(cardId);
  ASSERT_TRUE(entity);
  EXPECT_FALSE(entity->streaming) << "done closes the card's stream";
  EXPECT_EQ(entity->summary, "writer 已完成");
  auto card = fakes::shownStreamCard(sim, sent[0].id).value();
  EXPECT_EQ(card.title, "💭 writer");
  EXPECT_EQ(card.reasoning, "r0r50r100r150");
  EXPECT_EQ(card.status, "✅ 已完成");
  EXPECT_TRUE(card.tools.empty());

  expectWithinCardRules(cardId);
  size_t streamed = 0;
  for (const auto& c : acceptedCalls(cardId))
    streamed += c.route == route::kCardContent ? 1 : 0;
  EXPECT_GE(streamed, 3u) << "the text was streamed as it came, not only at the end";
  EXPECT_EQ(count(route::kUpdate), 0u) << "a card entity is never edited as a message";
  EXPECT_EQ(logCount("feishu.broadcast_patch_failed"), 0u);
  EXPECT_EQ(logCount("feishu.broadcast_cardkit_fallback"), 0u);
}

// Feishu ends a card's streaming a while after it was turned on (here 1.5 s
// instead of 10 minutes): the chain goes on in a fresh card, and the old
// card's summary and status say that it continues.
struct ShortStreamingE2E : StreamCardE2E {
  feishusim::Options simOptions() override {
    auto o = StreamCardE2E::simOptions();
    o.streamingLimit = 1500ms;
    return o;
  }
};

TEST_F(ShortStreamingE2E, AStreamPastTheLimitContinuesInAFreshCard) {
  load();
  host().addChain(bj::object{{"id", "chain-essay-1"}, {"purpose", "long essay"}});
  host().bindRoute("feishu:chat:oc_x", "chain-essay-1");
  std::string want;
  for (int i = 0; i < 40; ++i) {
    std::string piece = "s" + std::to_string(i) + " ";
    want += piece;
    stream(streamData("chain-essay-1", piece));
    std::this_thread::sleep_for(100ms);
  }
  stream(streamData("chain-essay-1", "end", true));
  want += "end";
  ASSERT_TRUE(waitFinished("oc_x", want, 30s)) << shown("oc_x");

  auto cards = streamCardsIn("oc_x");
  ASSERT_GE(cards.size(), 2u) << "the stream went on in a second card";
  const auto& [firstMessage, first] = cards.front();
  EXPECT_FALSE(firstMessage.cardId.empty());
  EXPECT_EQ(first.summary, "long essay 继续…") << describe(first);
  EXPECT_EQ(first.status, "⏩ 继续…") << describe(first);
  EXPECT_FALSE(first.streaming);
  EXPECT_TRUE(want.starts_with(first.answer)) << describe(first);
  const auto& [lastMessage, last] = cards.back();
  EXPECT_NE(lastMessage.cardId, firstMessage.cardId);
  EXPECT_EQ(last.title, "💭 long essay");
  EXPECT_EQ(last.summary, "long essay 已完成") << describe(last);
  EXPECT_FALSE(last.streaming);
  for (const auto& [m, c] : cards)
    expectWithinCardRules(m.cardId);
}

// An app without the CardKit permission gets the card message: sent once,
// then edited, showing the whole text; the fallback is logged once for the
// app, however many chats meet the refusal, and CardKit is not asked again.
TEST_F(StreamCardE2E, RefusedCardKitFallsBackToTheCardMessage) {
  sim.setCardKitPermission(false);
  load();
  host().bindRoute("feishu:chat:oc_x", "c1");
  host().bindRoute("feishu:chat:oc_y", "c1");
  stream(streamData("c1", "first "));
  ASSERT_TRUE(waitAnswer("oc_x", "first ", 10s)) << shown("oc_x");
  std::this_thread::sleep_for(1000ms);
  stream(streamData("c1", "second "));
  std::this_thread::sleep_for(1000ms);
  stream(streamData("c1", "third", true));
  for (const char* chat : {"oc_x", "oc_y"}) {
    ASSERT_TRUE(waitFinished(chat, "first second third", 10s)) << chat << ": " << shown(chat);
    auto sent = messagesIn(chat);
    ASSERT_EQ(sent.size(), 1u) << chat;
    EXPECT_TRUE(sent[0].cardId.empty()) << chat;
    EXPECT_GE(sent[0].edits, 1) << chat;
  }
  ASSERT_TRUE(p->waitForLog("feishu.broadcast_cardkit_fallback", 0ms));
  EXPECT_EQ(logCount("feishu.broadcast_cardkit_fallback"), 1u);
  for (const auto& line : p->stderrLines())
    if (line.find("feishu.broadcast_cardkit_fallback") != std::string::npos) {
      EXPECT_NE(line.find(" scope=app"), std::string::npos) << line;
      EXPECT_NE(line.find("level=WARN"), std::string::npos) << line;
    }
  EXPECT_LE(sim.cardCalls().size(), 2u) << "at most one refused card per chat";
}

// A refusal in the middle of a stream: the chat goes on in a card message
// that shows the whole text, not only what came after the refusal.
TEST_F(StreamCardE2E, RefusalMidStreamSwitchesToACardMessageWithTheWholeText) {
  load();
  host().bindRoute("feishu:chat:oc_x", "c1");
  stream(streamData("c1", "before the refusal, "));
  ASSERT_TRUE(waitAnswer("oc_x", "before the refusal, ", 10s)) << shown("oc_x");
  ASSERT_FALSE(messagesIn("oc_x").at(0).cardId.empty());

  sim.setCardKitPermission(false);
  stream(streamData("c1", "after it, "));
  std::this_thread::sleep_for(300ms);
  stream(streamData("c1", "the end", true));
  ASSERT_TRUE(waitFinished("oc_x", "before the refusal, after it, the end", 10s))
      << shown("oc_x");
  auto sent = messagesIn("oc_x");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[1].cardId.empty()) << "the second card is a card message";
  EXPECT_EQ(logCount("feishu.broadcast_cardkit_fallback"), 1u);
  EXPECT_EQ(logCount(" scope=app"), 1u);
}

// With "cardkit" configured there is no fallback: a refused card entity
// shows nothing and is logged as a failed send.
TEST_F(StreamCardE2E, CardKitModeDoesNotFallBack) {
  sim.setCardKitPermission(false);
  cardMode = "cardkit";
  load();
  host().bindRoute("feishu:chat:oc_x", "c1");
  stream(streamData("c1", "never shown", true));
  EXPECT_TRUE(p->waitForLog("feishu.broadcast_send_failed", 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(messagesIn("oc_x").empty());
  EXPECT_EQ(logCount("feishu.broadcast_cardkit_fallback"), 0u);
}

// Bursts of 3,000 stream events for ten chains, each followed by three
// chats: the pieces queue up, the cards share Feishu's budget, and the ends
// of all streams come at once; still every card ends showing its chain's
// exact final text, finished.
TEST_F(StreamCardE2E, EveryEndArrivesUnderLoad) {
  constexpr int kChains = 10, kChats = 30, kRounds = 300;
  for (int i = 0; i < kChats; ++i)
    sim.addChat("oc_l" + std::to_string(i));
  load();
  for (int i = 0; i < kChats; ++i)
    host().bindRoute("feishu:chat:oc_l" + std::to_string(i),
                     "chain-load-" + std::to_string(i % kChains));
  std::vector<std::string> want(kChains);
  auto burst = [&](int from, int to) {
    for (int round = from; round < to; ++round)
      for (int c = 0; c < kChains; ++c) {
        std::string piece = "p" + std::to_string(round) + " ";
        want[size_t(c)] += piece;
        stream(streamData("chain-load-" + std::to_string(c), piece, round == kRounds - 1));
      }
  };
  // The first half makes every chat's card; the second half streams into
  // live cards and ends them all.
  burst(0, kRounds / 2);
  ASSERT_TRUE(host().waitUntil([&] { return latestCards().size() == size_t(kChats); }, 60s))
      << latestCards().size() << " cards";
  burst(kRounds / 2, kRounds);

  auto allDone = [&] {
    auto latest = latestCards();
    for (int i = 0; i < kChats; ++i) {
      auto it = latest.find("oc_l" + std::to_string(i));
      if (it == latest.end() || it->second.answer != want[size_t(i % kChains)] ||
          it->second.status != "✅ 已完成" || it->second.streaming)
        return false;
    }
    return true;
  };
  EXPECT_TRUE(host().waitUntil(allDone, 90s));
  for (int i = 0; i < kChats; ++i) {
    const std::string chat = "oc_l" + std::to_string(i);
    auto c = latestCard(chat);
    ASSERT_TRUE(c) << chat;
    EXPECT_EQ(c->answer, want[size_t(i % kChains)]) << chat;
    EXPECT_EQ(c->status, "✅ 已完成") << chat;
    EXPECT_FALSE(c->streaming) << chat;
    EXPECT_EQ(c->summary, "chain-lo 已完成") << chat;
  }
  EXPECT_EQ(logCount("pluginsdk.event_queue_full"), 0u);
  for (const auto& m : sim.messages())
    if (!m.cardId.empty())
      expectWithinCardRules(m.cardId);
}

// One chat whose Feishu call hangs holds up no other chat: while the first
// chat's card hangs in its creation, the second chat's card is made and
// changes as its chain streams.
TEST_F(StreamCardE2E, AHangingChatDoesNotStallAnother) {
  load();
  host().bindRoute("feishu:chat:oc_x", "c-stuck");
  host().bindRoute("feishu:chat:oc_y", "c-free");
  ASSERT_TRUE(sim.setFault(route::kCardCreate, Fault::hang()));
  stream(streamData("c-stuck", "stuck "));
  ASSERT_TRUE(sim.waitForRequests(route::kCardCreate, 1, 10s));

  std::string want;
  for (int i = 0; i < 10; ++i) {
    std::string piece = "f" + std::to_string(i) + " ";
    want += piece;
    stream(streamData("c-free", piece));
    std::this_thread::sleep_for(200ms);
  }
  stream(streamData("c-free", "", true));
  EXPECT_TRUE(waitFinished("oc_y", want, 15s)) << shown("oc_y");
  auto sent = messagesIn("oc_y");
  ASSERT_EQ(sent.size(), 1u);
  size_t streamed = 0;
  for (const auto& c : acceptedCalls(sent[0].cardId))
    streamed += c.route == route::kCardContent ? 1 : 0;
  EXPECT_GE(streamed, 2u) << "the free chat's card changed while the other hung";
  EXPECT_TRUE(messagesIn("oc_x").empty()) << "the stuck chat's card is still hanging";
}

// Twenty pieces of 5 MB each, with no end of the stream: the plugin keeps
// what a card shows, not the pieces, so its resident memory stays within
// 40 MB of where it was; the card shows the first 3,500 bytes and "…".
TEST_F(StreamCardE2E, HugePiecesDoNotGrowMemory) {
  load();
  host().bindRoute("feishu:chat:oc_x", "c-big");
  host().bindRoute("feishu:chat:oc_y", "c-mark");
  // Both paths warmed up before the measurement starts.
  stream(streamData("c-mark", "warm "));
  stream(streamData("c-big", "x "));
  ASSERT_TRUE(waitAnswer("oc_y", "warm ", 10s)) << shown("oc_y");
  ASSERT_TRUE(waitAnswer("oc_x", "x ", 10s)) << shown("oc_x");

  const long before = p->residentKiB();
  ASSERT_GT(before, 0);
  std::atomic<long> peak{before};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      long now = p->residentKiB();
      if (now > peak)
        peak = now;
      std::this_thread::sleep_for(10ms);
    }
  });

  const std::string words = "lorem ipsum dolor sit amet, consectetur adipiscing elit. ";
  std::string big;
  big.reserve(5u << 20);
  while (big.size() + words.size() <= (5u << 20))
    big += words;
  for (int i = 0; i < 20; ++i)
    stream(streamData("c-big", big));
  // Stream events are handled in order: the marker shows once every piece
  // before it was.
  stream(streamData("c-mark", "done "));
  const bool marked = waitAnswer("oc_y", "warm done ", 30s);
  std::this_thread::sleep_for(500ms);
  const long after = p->residentKiB();
  sampling = false;
  sampler.join();
  ASSERT_TRUE(marked) << shown("oc_y");

  // AddressSanitizer keeps freed memory in quarantine (256 MB by default),
  // so the resident size says nothing about what the plugin holds there; the
  // plain build checks it.
  if (!kSanitizedMemory) {
    EXPECT_LE(after - before, 40 * 1024) << "KiB before " << before << ", after " << after;
    EXPECT_LE(peak - before, 40 * 1024) << "KiB before " << before << ", peak " << peak;
  }
  const std::string text = "x " + big;
  EXPECT_TRUE(waitAnswer("oc_x", text.substr(0, 3500) + "…", 10s)) << shown("oc_x");
  EXPECT_EQ(logCount("pluginsdk.event_queue_full"), 0u);
}

} // namespace
