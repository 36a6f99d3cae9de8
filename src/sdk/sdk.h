#pragma once
// The plugin side of the host session: handshake, dispatch of the host's
// requests to the plugin object's roles, the host services the plugin calls,
// event subscriptions, and shutdown.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bus/conn.h"
#include "sdk/host.h"
#include "sdk/plugin.h"
#include "sdk/records.h"
#include "support/context.h"
#include "support/log.h"
#include "support/queue.h"
#include "support/stream.h"
#include "support/tasks.h"

namespace sdk {

inline constexpr std::chrono::seconds kHostCallTimeout{30};
// The bounds of one subscription's queue: events and their estimated bytes.
inline constexpr size_t kEventQueueCapacity = 4096;
inline constexpr size_t kEventQueueBytes = size_t(16) << 20;
// A subscription's overflow warnings come at most this often, each with the
// count of events dropped since the one before.
inline constexpr std::chrono::seconds kEventDropWarningEvery{1};

// Capabilities asked for when a plugin sets none and the environment names none.
const std::vector<std::string>& defaultCaps();

class Sdk : public HostServices {
public:
  explicit Sdk(std::shared_ptr<Plugin> plugin);
  ~Sdk();
  Sdk(const Sdk&) = delete;
  Sdk& operator=(const Sdk&) = delete;

  void setCapsWanted(std::vector<std::string> caps);
  Status serveStdio(const Context& ctx);
  // Serves the host over rw until reading ends; fails only when rw is missing
  // or the handshake fails. When ctx ends, the session ends as it does at the
  // end of input: rw's input is ended (ByteStream::endInput), and the call
  // returns once reading has stopped and shutdown has run.
  Status serveRw(const Context& ctx, std::shared_ptr<support::ByteStream> rw);

  bj::object config();
  void setConfig(const bj::object& cfg);
  std::vector<std::string> capsGranted();
  std::vector<std::string> registeredToolNames();
  std::vector<std::string> registeredHookIds();

  Status registerTools(const Context& ctx, const std::vector<ToolDef>& tools);
  Status registerHooks(const Context& ctx, const std::vector<HookDefinition>& hooks);
  Status unregisterTools(const Context& ctx, const std::vector<std::string>& names);
  Status unregisterHooks(const Context& ctx, const std::vector<std::string>& ids);

  // Host services. Errors come back unchanged from the connection.
  Status emitPerception(const Context& ctx, const bj::object& record) override;
  Result<StorageGet> getPluginStorage(const Context& ctx, const std::string& ns,
                                      const std::string& key) override;
  Result<PluginStorageEntry> putPluginStorage(const Context& ctx, const std::string& ns,
                                              const std::string& key,
                                              const bj::value& value) override;
  Result<bool> deletePluginStorage(const Context& ctx, const std::string& ns,
                                   const std::string& key) override;
  Result<StoragePage> listPluginStorage(const Context& ctx, const std::string& ns,
                                        const std::string& cursor, std::int64_t limit) override;
  Result<std::vector<LlmChannelView>> llmListChannels(const Context& ctx) override;
  Result<SkillPage> listSkills(const Context& ctx, const std::string& cursor,
                               std::int64_t limit) override;
  Result<ChainState> getChainState(const Context& ctx, const std::string& chainId) override;
  Result<std::vector<ChainState>> listChains(const Context& ctx,
                                             const std::string& status) override;
  Result<std::vector<ChainState>> listChainsWatched(const Context& ctx, const std::string& status,
                                                    const ChainWatcher& watch) override;
  Result<std::vector<ChainState>> searchChains(const Context& ctx, const std::string& query,
                                               const std::string& status) override;
  Result<ChainState> getMainChain(const Context& ctx) override;
  // Keeps the larger of the given list and the one kept before, for the next
  // chain list reply to be read into.
  void recycleChains(std::vector<ChainState> chains) override;
  Result<RoutingBindResult> bindRouting(const Context& ctx, const std::string& routingKey,
                                        const std::string& chainId) override;
  Result<RoutingResolveResult> resolveRouting(const Context& ctx,
                                              const std::string& routingKey) override;
  Result<RoutingUnbindResult> unbindRouting(const Context& ctx, const std::string& routingKey,
                                            const std::string& expectedChainId) override;
  Result<RoutePage> listRouting(const Context& ctx, const std::string& cursor,
                                std::int64_t limit) override;

  using HostServices::subscribeEvent;
  Result<std::string> subscribeEvent(const Context& ctx, const std::string& pattern,
                                     EventHandler handler, SubscribeOptions options) override;
  Status unsubscribeEvent(const Context& ctx, const std::string& subscriptionId) override;

  // What waits in a subscription's queue: its events and their estimated
  // bytes (the event in the handler's hands is not counted). Nothing before
  // the subscription's first event arrives or after it ends.
  struct EventQueueLoad {
    size_t events = 0;
    size_t bytes = 0;
  };
  std::optional<EventQueueLoad> eventQueueLoad(const std::string& subscriptionId);

  // The clock that paces the overflow warnings; set before serving.
  void setClock(std::function<support::Clock::time_point()> now) { now_ = std::move(now); }

  // Waits up to d for every task the session started; true when all ended.
  bool waitForTasks(std::chrono::milliseconds d) { return tasks_.joinFor(d); }

private:
  struct Subscription {
    EventHandler handler;
    SubscribeOptions options;
  };
  // A subscription's waiting events. The drop count and the time of the last
  // warning belong to the read loop, the queue's only producer.
  struct EventQueue {
    support::BoundedQueue<RuntimeEvent> events{kEventQueueCapacity, kEventQueueBytes};
    std::uint64_t unreported = 0;
    std::optional<support::Clock::time_point> lastWarning;
  };

  std::shared_ptr<bus::Conn> connection();
  void setConnection(std::shared_ptr<bus::Conn> c);
  Context serviceContext();
  std::vector<std::string> resolveCapsWanted();
  Status hello(const Context& ctx);
  void handleIncoming(bus::Envelope env);
  void refuseRequest(const std::string& id, const std::string& method, const support::Error& why);
  void handleRequest(bus::Envelope env);
  Result<support::json::RawJson> dispatch(const Context& ctx, const bus::Envelope& env);
  Result<support::json::RawJson> handleLifecycleLoad(const Context& ctx, const bj::value* params);
  Result<support::json::RawJson> handleConfigUpdate(const Context& ctx, const bj::value* params);
  Result<support::json::RawJson> handleToolExecute(const Context& ctx, const bj::value* params);
  Result<support::json::RawJson> handleHookExecute(const Context& ctx, const bj::value* params);
  Result<support::json::RawJson> handleTransmissionSend(const Context& ctx,
                                                        const bj::value* params);
  void shutdown(const Context& ctx);
  void handleEvent(bus::Envelope env);
  // Read loop only: trims the event for its subscriber and offers it.
  void offerEvent(const std::string& id, const Subscription& sub,
                  const std::shared_ptr<EventQueue>& queue, RuntimeEvent event);
  // Read loop only: counts a dropped event, if any, and warns of the drops
  // not yet reported unless the subscription's last warning is too recent.
  void reportDrops(const std::string& id, EventQueue& queue, bool dropped);
  // Read loop only: wakes the event queues that got events since the last call.
  void wakeEventQueues();
  void runEventQueue(const std::string& id, std::shared_ptr<EventQueue> queue);
  Result<bj::value> callHost(const Context& ctx, const std::string& method,
                             std::optional<bus::Payload> params,
                             std::shared_ptr<support::json::ValueSink> resultSink = nullptr);
  Status subscribeEvents(const Context& ctx, const std::string& method,
                         const std::string& pattern, Subscription sub, std::string& id);
  Status unsubscribeEvents(const Context& ctx, const std::string& method, const std::string& id);

  std::shared_ptr<Plugin> plugin_;
  support::log::Logger log_;
  std::mutex mu_;
  std::mutex spareMu_;
  std::vector<ChainState> spareChains_; // storage for the next chain list
  Result<std::vector<ChainState>> readChainList(const Context& ctx, const std::string& method,
                                                bus::Payload params,
                                                const ChainWatcher& watch = nullptr);
  std::optional<bj::object> cfg_;
  std::vector<std::string> toolNames_;
  std::vector<std::string> hookIds_;
  std::vector<std::string> capsWanted_;
  std::vector<std::string> capsGranted_;
  std::optional<Context> serviceCtx_;
  support::Canceler serviceCancel_;
  std::shared_ptr<support::ByteStream> rw_;
  std::shared_mutex connMu_;
  std::shared_ptr<bus::Conn> conn_;
  std::unordered_map<std::string, support::Canceler> running_;
  // Shared so the queue task and the read loop can take a subscription
  // without copying it or holding mu_ while they call it.
  std::unordered_map<std::string, std::shared_ptr<const Subscription>> subscriptions_;
  std::unordered_map<std::string, std::shared_ptr<EventQueue>> eventQueues_;
  // Queues offered an event by the read loop whose takers are not woken yet;
  // touched only on the read loop's thread.
  std::vector<std::shared_ptr<EventQueue>> owedWakes_;
  // Bumped under mu_ whenever subscriptions_ changes, so a queue task looks
  // its handler up again only then instead of taking mu_ for every event.
  std::atomic<std::uint64_t> handlersVersion_{0};
  std::atomic<bool> stopped_{false};
  std::function<support::Clock::time_point()> now_ = [] { return support::Clock::now(); };
  support::TaskGroup tasks_;
};

} // namespace sdk
