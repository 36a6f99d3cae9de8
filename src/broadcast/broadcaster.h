#pragma once
// The live broadcast: while perception runs, the bot subscribes to the
// host's model stream ("brain.llm.stream", when streaming is enabled) and
// chain activity ("chain.node.appended"), and mirrors both into the chats
// that follow the chain. Each such chat gets one card, sent once and then
// edited in place: the chain's latest thinking text above its 14 most recent
// tool and system lines.
//
// Thinking text edits a card at most once every 900 ms; what arrives in
// between is shown by one deferred flush per chat. The end of a stream and
// every tool line render at once. The Feishu client's pacer keeps the edits
// within Feishu's rate for one message: edits that must wait collapse into
// the latest, and each render carries the card's version, so an older render
// that reaches the client after a newer one is dropped there instead of
// overwriting it. Deferred flushes run on one thread per perception run,
// which ends with perception, with the service context or with the
// broadcaster.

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
#include "feishu/client.h"
#include "chat/activity.h"
#include "chat/stream_switch.h"
#include "sdk/host.h"
#include "support/context.h"
#include "support/log.h"
#include "support/tasks.h"

namespace broadcast {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

inline constexpr size_t kMaxLines = 14;
inline constexpr size_t kThinkingLimit = 3500; // bytes
inline constexpr auto kEditInterval = std::chrono::milliseconds(900);
inline constexpr auto kActiveWindow = std::chrono::seconds(600);
inline constexpr auto kMainChainTtl = std::chrono::seconds(10);
inline constexpr std::int64_t kRoutingPageSize = 100;

// What the broadcast reads of the bot's current configuration, per event.
struct BroadcastSettings {
  std::shared_ptr<feishu::Client> client; // null: nothing is shown
  bool streamEnabled = false;
};

class Broadcaster {
public:
  // switches, when given, holds each chat's own choice of the broadcast.
  Broadcaster(sdk::HostServices& host, std::function<BroadcastSettings()> settings,
              const chat::ChatActivity& activity, support::log::Logger log,
              chat::StreamSwitches* switches = nullptr);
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

  // Sets a chat's thinking block / appends a line, then renders the card.
  void updateThinkingCard(const support::Context& ctx,
                          const std::shared_ptr<feishu::Client>& client,
                          const std::string& chatId, const std::string& block, bool force);
  void appendBroadcastLine(const support::Context& ctx,
                           const std::shared_ptr<feishu::Client>& client,
                           const std::string& chatId, const std::string& line);
  // Sends or edits the chat's card. Unless force, an edit within 900 ms of
  // the last one is deferred to the chat's flush.
  void renderBroadcast(const support::Context& ctx, const std::shared_ptr<feishu::Client>& client,
                       const std::string& chatId, bool force);

  // The chain id's first 8 bytes.
  static std::string chainLabelById(const std::string& chainId);

  // Whether the chat shows the broadcast: the configured switch, and the
  // chat's own choice when it made one.
  bool getStreamEnabled(const support::Context& ctx, const std::string& chatId,
                        const BroadcastSettings& settings);

private:
  struct CardState {
    std::string messageId;
    std::deque<std::string> lines;
    std::string thinkText;
    std::optional<Clock::time_point> lastEdit;
    std::uint64_t version = 0; // bumped by every render that takes the card's content
    bool sending = false;            // the card's first send is under way
    bool changedWhileSending = false; // a render came meanwhile
  };
  struct Session {
    // The text as accumulated, redacted: only its first kThinkingLimit
    // bytes are ever shown, so the redactor stops once it has settled one
    // byte more (which tells that the text is longer).
    Redactor redactor{kThinkingLimit + 1};
    std::size_t rendered = 0; // settled bytes the cards last got
  };
  struct PendingFlush {
    Clock::time_point due;
    std::shared_ptr<feishu::Client> client;
  };

  void subscribeOne(const support::Context& ctx, const char* pattern, const char* failEvent,
                    sdk::EventHandler handler, std::string Broadcaster::*slot);
  void broadcastToolEvent(const support::Context& ctx, const std::string& chainId,
                          const std::string& nodeType, const bj::object& content);
  void broadcastSystemEvent(const support::Context& ctx, const std::string& chainId,
                            const std::string& line);
  // Arms the chat's deferred flush unless one is pending; stateMu_ held.
  void armFlushLocked(const std::string& chatId, const std::shared_ptr<feishu::Client>& client);
  void markEdited(const std::string& chatId);
  void runFlusher(support::Context ctx, std::uint64_t generation);

  sdk::HostServices& host_;
  std::function<BroadcastSettings()> settings_;
  const chat::ChatActivity& activity_;
  support::log::Logger log_;
  chat::StreamSwitches* switches_;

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
  std::unordered_map<std::string, CardState> cards_;
  std::map<std::string, PendingFlush> pending_;
  bool running_ = false;          // perception runs: flushes may be armed
  std::uint64_t generation_ = 0;  // bumped by close and destruction: ends the flusher
  std::uint64_t armed_ = 0;       // bumped on every arm: wakes the flusher
  std::uint64_t flusherGeneration_ = ~std::uint64_t(0); // generation of the running flusher

  support::TaskGroup tasks_; // last: joined before the state above goes
};

} // namespace broadcast
