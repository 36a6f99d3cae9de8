#pragma once
// The live broadcast: while perception runs, the bot subscribes to the
// host's model stream ("brain.llm.stream", when streaming is enabled) and
// chain activity ("chain.node.appended"), and mirrors both into the chats
// that follow the chain. Each such chat gets one card (stream_card.h): the
// chain's name, its reasoning and its answer apart, its 14 most recent tool
// and system lines, and whether it is still thinking.
//
// The card is shown one of two ways, as the configuration chooses:
// - a card entity (Feishu's CardKit): sent once by its id, then changed
//   element by element; text streamed into the reasoning and answer
//   elements is typed out. Feishu ends a card's streaming 10 minutes after
//   it was turned on, so the card closes its stream before that and a chain
//   that goes on thinking continues in a fresh card; the end of a stream
//   closes it too. Updates of all cards share Feishu's per-app budget: the
//   more cards stream at once, the further apart each card's updates are.
// - a card message, sent once and then edited whole, thinking text at most
//   once every 900 ms.
// With "auto", a chat uses a card entity until Feishu refuses one (for the
// app: no permission, no such API; or for that card), and then the edited
// message, from that moment on.
//
// Events only update what each chat's card should show; every chat's card
// is rendered by a job of its own (support::Lanes keyed by chat), so one
// chat whose Feishu calls hang holds up no other chat, and a render always
// shows the newest state: what arrives while a render runs is taken up by
// the next one. The end of a stream and every tool line render at once;
// thinking text waits for the card's next free time, which a deferred
// flush (one thread per perception run) takes up.

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "broadcast/redact.h"
#include "broadcast/stream_card.h"
#include "chat/activity.h"
#include "chat/chain_titles.h"
#include "chat/routing_table.h"
#include "chat/stream_switch.h"
#include "feishu/client.h"
#include "sdk/host.h"
#include "support/context.h"
#include "support/lanes.h"
#include "support/log.h"
#include "support/tasks.h"

namespace broadcast {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

inline constexpr size_t kMaxLines = 14;
inline constexpr size_t kThinkingLimit = 3500; // bytes, of the reasoning and of the answer
inline constexpr auto kEditInterval = std::chrono::milliseconds(900);
inline constexpr auto kActiveWindow = std::chrono::seconds(600);
inline constexpr auto kMainChainTtl = std::chrono::seconds(10);
inline constexpr std::size_t kTitleRunes = 40; // characters of a card's title
// Of a streamed piece no more than this waits in the subscription's queue:
// a card shows the first kThinkingLimit bytes of a stream.
inline constexpr size_t kPieceKeep = 64 * 1024;

enum class CardMode { Auto, CardKit, Message };
// "cardkit", "message", anything else Auto.
CardMode cardModeNamed(std::string_view name);

// What the broadcast reads of the bot's current configuration, per event.
struct BroadcastSettings {
  std::shared_ptr<feishu::Client> client; // null: nothing is shown
  bool streamEnabled = false;
  CardMode cardMode = CardMode::Auto;
};

struct BroadcastOptions {
  // Feishu turns a card entity's streaming off this long after it was
  // turned on; the card closes its stream `streamingMargin` before.
  std::chrono::milliseconds streamingLimit = std::chrono::minutes(10);
  std::chrono::milliseconds streamingMargin = std::chrono::seconds(30);
  // Streamed updates the app makes per second over all its cards, within
  // Feishu's 1,000 a minute for the API.
  double updatesPerSecond = 15;
  // The quickest a card entity's text is updated again (Feishu takes 10
  // operations per second on one card).
  std::chrono::milliseconds minUpdateInterval{100};
  std::size_t renderThreads = 64;
};

class Broadcaster {
public:
  // switches, when given, holds each chat's own choice of the broadcast;
  // routes and titles, when given, are shared with the commands, which
  // report the bot's own binds and aliases to them.
  Broadcaster(sdk::HostServices& host, std::function<BroadcastSettings()> settings,
              const chat::ChatActivity& activity, support::log::Logger log,
              chat::StreamSwitches* switches = nullptr, chat::RoutingTable* routes = nullptr,
              chat::ChainTitles* titles = nullptr, BroadcastOptions options = {});
  ~Broadcaster();
  Broadcaster(const Broadcaster&) = delete;
  Broadcaster& operator=(const Broadcaster&) = delete;

  // Marks perception as running / stopped. The bot calls both under the
  // same lock as its own started flag, so that their order matches; close
  // hands back the subscriptions to remove (outside that lock) and drops
  // every deferred flush.
  void open();
  std::vector<std::string> close();

  // Subscribes to the host events and starts the deferred-flush thread,
  // which ends with ctx or close; a subscription the host grants after close
  // is removed again instead of being left behind.
  void subscribe(const support::Context& ctx, bool streamEnabled);
  void unsubscribe(const std::vector<std::string>& ids);

  void onLlmStreamChunk(const support::Context& ctx, const sdk::RuntimeEvent& event);
  void onChainNodeEvent(const support::Context& ctx, const sdk::RuntimeEvent& event);

  // The chats that follow a chain: those bound to it in the host's routing
  // table; for the main chain without bound chats, every chat active in the
  // last 600 seconds that is bound to no chain.
  std::vector<std::string> pickStreamTarget(const support::Context& ctx,
                                            const std::string& chainId);
  // The main chain's id, asked from the host at most once every 10 seconds;
  // empty when the host has none or cannot be asked.
  std::string cachedMainChainId(const support::Context& ctx);

  // The chain id's first 8 bytes.
  static std::string chainLabelById(const std::string& chainId);

  // Whether the chat shows the broadcast: the configured switch, and the
  // chat's own choice when it made one.
  bool getStreamEnabled(const support::Context& ctx, const std::string& chatId,
                        const BroadcastSettings& settings);

  // Waits until no render is queued, running or deferred to a later time
  // (a deferred render counts only while perception runs).
  void waitIdle();

  // Shrinks a stream event's pieces to what a card can use; keeps the
  // events that end a stream.
  static void trimStreamEvent(sdk::RuntimeEvent& event);
  static bool endsStream(const sdk::RuntimeEvent& event);

private:
  // What a chat's card should show, written by the events.
  struct Wanted {
    std::string chainId;
    std::string reasoning, answer; // shown texts, cut to what a card shows
    std::deque<std::string> lines;
    StreamPhase phase = StreamPhase::Thinking;
    std::uint64_t change = 0; // bumped by every change
  };
  // The card entity calls, each of which Feishu limits on its own.
  enum class CardApi { Create, Content, Element, Settings, Count };
  // How a chat's card is shown; only the chat's render job touches it.
  struct Shown {
    CardMode mode = CardMode::Auto; // Auto until the first render decides
    CardMode configured = CardMode::Auto; // the configuration at the render
    std::string title;
    std::string titleChain; // the chain the title was looked up for
    // Card message.
    std::string messageId;
    std::uint64_t version = 0;
    // Card entity.
    std::string cardId;
    std::int64_t sequence = 0;
    Clock::time_point createdAt{};
    Clock::time_point streamingSince{};
    bool streaming = false;
    StreamView view; // what the entity shows now
    bool fellBack = false; // this chat gave up card entities
    std::array<int, int(CardApi::Count)> ops{}; // calls of each API by the current render
    std::int64_t nextSequence(CardApi api) {
      ++ops[int(api)];
      return ++sequence;
    }
  };
  struct ChatCard {
    Wanted want;
    bool queued = false;    // a render job is queued or running
    bool urgent = false;    // the next render goes at once
    std::uint64_t rendered = 0; // the change the last render took up
    Clock::time_point nextAt{}; // before this, a render that is not urgent waits
    Clock::time_point lastRender{};
    std::shared_ptr<feishu::Client> client;
    CardMode configured = CardMode::Auto;
    Shown shown;
  };
  struct Session {
    // The texts as accumulated, redacted: only their first kThinkingLimit
    // bytes are ever shown, so each redactor stops once it has settled one
    // byte more (which tells that the text is longer).
    Redactor reasoning{kThinkingLimit + 1};
    Redactor answer{kThinkingLimit + 1};
    // A piece was cut short: the text shown ends there.
    bool reasoningCut = false, answerCut = false;
    std::size_t renderedReasoning = 0, renderedAnswer = 0;
  };

  void subscribeOne(const support::Context& ctx, const char* pattern, const char* failEvent,
                    sdk::EventHandler handler, sdk::SubscribeOptions options,
                    std::string Broadcaster::*slot);
  void broadcastLine(const support::Context& ctx, const std::string& chainId,
                     const std::string& line);
  // Under stateMu_: the chat's card, made on first use.
  ChatCard& cardLocked(const std::string& chatId);
  // Under stateMu_: queues the chat's render job unless one is queued.
  void scheduleLocked(const std::string& chatId, ChatCard& card);
  void renderJob(const std::string& chatId);
  // One render of the chat's card; false when it should not count as shown.
  void renderMessage(const support::Context& ctx, const std::string& chatId, ChatCard& card,
                     const StreamView& view, feishu::Client& client);
  // False when the chat falls back to the card message.
  bool renderEntity(const support::Context& ctx, const std::string& chatId, ChatCard& card,
                    const StreamView& view, feishu::Client& client);
  bool createEntity(const support::Context& ctx, const std::string& chatId, ChatCard& card,
                    const StreamView& view, feishu::Client& client);
  void closeEntity(const support::Context& ctx, ChatCard& card, StreamPhase phase,
                   feishu::Client& client);
  // Whether a refusal sends the chat (or, for the app, every chat) back to
  // the card message; logs that once.
  bool fallBack(const std::string& chatId, ChatCard& card, const feishu::Error& e);
  // Under stateMu_: how long the chat's card entity waits for its next
  // update after one now.
  std::chrono::milliseconds entityInterval(const std::string& chatId, const Shown& shown);
  void armFlushLocked(const std::string& chatId, Clock::time_point due);
  void runFlusher(support::Context ctx, std::uint64_t generation);

  sdk::HostServices& host_;
  std::function<BroadcastSettings()> settings_;
  const chat::ChatActivity& activity_;
  support::log::Logger log_;
  chat::StreamSwitches* switches_;
  std::unique_ptr<chat::RoutingTable> ownRoutes_;
  chat::RoutingTable* routes_;
  std::unique_ptr<chat::ChainTitles> ownTitles_;
  chat::ChainTitles* titles_;
  const BroadcastOptions options_;

  // Subscriptions.
  std::mutex mu_;
  bool open_ = false;
  std::string llmStreamSub_;
  std::string chainNodeSub_;

  // Main-chain cache.
  std::mutex mainMu_;
  std::string mainChainId_;
  Clock::time_point mainChainExpiry_{};

  // Stream sessions, cards and deferred flushes. Never held across a host
  // or Feishu call.
  std::mutex stateMu_;
  std::condition_variable_any stateCv_;
  std::unordered_map<std::string, Session> sessions_;
  std::unordered_map<std::string, std::shared_ptr<ChatCard>> cards_;
  std::map<std::string, Clock::time_point> pending_;
  std::unordered_map<std::string, Clock::time_point> entityActive_; // card entities rendered lately
  bool cardKitRefused_ = false; // Feishu refused card entities for the app
  bool running_ = false;          // perception runs: flushes may be armed
  support::Context renderCtx_ = support::Context::background();
  std::vector<support::Canceler> renderCancels_; // one per perception run
  std::uint64_t generation_ = 0;  // bumped by close and destruction: ends the flusher
  std::uint64_t armed_ = 0;       // bumped on every arm: wakes the flusher
  std::uint64_t flusherGeneration_ = ~std::uint64_t(0); // generation of the running flusher

  support::TaskGroup tasks_;
  std::unique_ptr<support::Lanes> lanes_; // last: its jobs end before the state above goes
};

} // namespace broadcast
