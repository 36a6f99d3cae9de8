#pragma once
// The Feishu bot: one object that the SDK session drives through the plugin
// roles. It holds the configuration and the Feishu client (guarded by mu_)
// and the started flag, dispatches every Feishu event to the feature that
// takes it (the commands or perception), and runs the live broadcast. The
// features stand side by side: each gets what it needs from here, none
// knows another.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bot/config.h"
#include "broadcast/broadcaster.h"
#include "chat/activity.h"
#include "chat/chain_titles.h"
#include "chat/routing.h"
#include "chat/routing_table.h"
#include "chat/stream_switch.h"
#include "commands/commands.h"
#include "feishu/client.h"
#include "intake/callback_server.h"
#include "intake/receiver.h"
#include "perception/perceiver.h"
#include "sdk/host.h"
#include "sdk/plugin.h"
#include "support/log.h"
#include "support/tasks.h"

namespace bot {

using sdk::Context;
using support::Result;
using support::Status;

inline constexpr const char* kPluginId = "feishu-bot";
inline constexpr const char* kPlatformName = chat::kPlatformName;
inline constexpr const char* kDownloadToolName = "feishu_download";

using chat::routingKeyForChat;

class Plugin : public sdk::ToolPlugin,
               public sdk::PTPlugin,
               public sdk::Configurable,
               public intake::EventHandler {
public:
  // host serves every host call of the bot and its parts; it must outlive
  // the bot. Without one, host calls fail as on a closed connection.
  explicit Plugin(sdk::HostServices& host);
  Plugin();
  ~Plugin() override;

  std::string pluginId() override { return kPluginId; }
  std::string platformName() override { return kPlatformName; }

  Status onLoad(const Context& ctx, const bj::object& config) override;
  Status onConfigUpdate(const Context& ctx, const bj::object& config) override;
  Status onUnload(const Context& ctx) override;

  std::vector<sdk::ToolDef> getTools() override;
  sdk::ToolOutcome execute(const Context& ctx, const std::string& name,
                           const bj::object& args) override;

  sdk::SendOutcome sendMessage(const Context& ctx, const sdk::TransmissionTarget& target,
                               const sdk::UnifiedMessage& msg) override;
  Status startPerception(const Context& ctx, sdk::PerceptionCallback emit) override;
  Status stopPerception(const Context& ctx) override;

  struct Snapshot {
    RuntimeConfig cfg;
    std::shared_ptr<feishu::Client> client;
    bool started = false;
  };
  Snapshot snapshot();

  const support::log::Logger& logger() const { return log_; }
  // Waits up to d for the bot's background tasks; true when all ended.
  bool waitForTasks(std::chrono::milliseconds d) { return tasks_.joinFor(d); }

  sdk::ToolResult executeFeishuDownload(const Context& ctx, const bj::object& args);
  Result<std::string> sendPart(const Context& ctx, feishu::Client& client,
                               const std::string& receiveId, const bj::object& part,
                               const std::string& receiveIdType);
  void cleanupPendingDeletes(const Context& ctx, std::shared_ptr<feishu::Client> client);

  // Entry point of every verified Feishu event, from either receive mode.
  // The chat allow-list and the ignore-list apply first (to a card action's
  // chat and operator too); then a card action goes to the commands, a text
  // beginning with "/" to the commands and, when they do not take it, on to
  // perception like every other message; any other event type is ignored.
  // The value is the event's own response body (a card action's new card),
  // empty for every other event; the error is set only when a perception
  // could not be emitted. Safe to call for several events at once.
  Result<std::string> dispatchEvent(const Context& ctx, bj::object body);
  // The order an event keeps on the long connection: events with the same
  // key are handled one at a time in arrival order, events with different
  // keys side by side. A chat's messages share one key; its card actions
  // share another, so a button press never waits behind a slow message.
  // Nothing for an event dispatchEvent would take nothing from: another
  // event type, or a chat or sender the lists keep out.
  std::optional<std::string> orderKeyOf(const bj::object& body);
  // intake::EventHandler: events of the long connection.
  Result<std::string> onEvent(const Context& ctx, bj::object body) override {
    return dispatchEvent(ctx, std::move(body));
  }
  std::optional<std::string> orderKey(const bj::object& body) override {
    return orderKeyOf(body);
  }

  // Callback mode: serves the event and health paths on cfg's listen address
  // until ctx ends. A path that cannot be served, or a port that cannot be
  // bound, is logged and leaves the bot without an endpoint.
  void startCallbackServer(const Context& ctx, const RuntimeConfig& cfg);
  // Health check: always 200 with the started flag, mode and event path.
  intake::HttpResponse handleHealth(const intake::HttpRequest& req);
  // One Feishu callback: method and started checks, the intake steps, the
  // URL-verification challenge, then dispatchEvent.
  intake::HttpResponse handleEvent(const intake::HttpRequest& req);

private:
  void applyConfig(RuntimeConfig cfg);
  // Whether the allow-list admits the chat and the ignore-list none of the
  // sender's ids.
  bool admitted(const std::string& chatId, const std::vector<std::string>& senderIds);
  // Event intake of the configured receive mode, until ctx ends.
  void runEventIntake(const Context& ctx, std::shared_ptr<feishu::Client> client,
                      const RuntimeConfig& cfg);

  sdk::HostServices& host_;
  support::log::Logger log_;
  std::mutex mu_;
  RuntimeConfig cfg_ = defaultRuntimeConfig();
  std::shared_ptr<feishu::Client> client_;
  bool started_ = false;
  // One token cache for the bot's life: every client built for a new
  // configuration keeps using the token already fetched.
  const std::shared_ptr<feishu::TokenCache> tokens_ = std::make_shared<feishu::TokenCache>();
  // Outlives each client too: Feishu's frequency limits count every call of
  // the app, before and after a configuration update.
  const std::shared_ptr<feishu::Pacer> pacer_ = std::make_shared<feishu::Pacer>();
  // Each chat's own choice of the live broadcast: set by the commands, read
  // by the broadcast, loaded from the host's storage when first needed.
  chat::StreamSwitches streamSwitches_;
  // Who follows each chain, and what each chain is called: kept in memory
  // for the live broadcast, which asks for every event; the commands tell
  // the routing table of their binds and unbinds.
  chat::RoutingTable routingTable_;
  chat::ChainTitles chainTitles_;
  commands::Commands commands_;
  // Chat activity: written by perception, read by the broadcast.
  chat::ChatActivity activity_;
  broadcast::Broadcaster broadcaster_;
  perception::Perceiver perceiver_;
  // Background tasks (clean-up, intake); they end with the service context
  // or with the bot's own stop (unload, destruction), whichever comes first.
  support::TaskGroup tasks_;
  // Ends the contexts handed to the background tasks of each perception
  // start; guarded by mu_.
  std::vector<support::Canceler> stopTasks_;
  void stopBackgroundTasks();
};

} // namespace bot
