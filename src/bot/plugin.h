#pragma once
// The Feishu bot: one object that the SDK session drives through the plugin
// roles. It holds the configuration and the Feishu client (guarded by mu_)
// and the started flag, and hands the work to its parts: the message intake
// (perception), the commands and the live broadcast.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bot/config.h"
#include "broadcast/broadcaster.h"
#include "commands/commands.h"
#include "feishu/client.h"
#include "intake/callback_server.h"
#include "intake/receiver.h"
#include "perception/message_intake.h"
#include "sdk/host.h"
#include "sdk/plugin.h"
#include "support/log.h"
#include "support/tasks.h"

namespace bot {

using sdk::Context;
using support::Result;
using support::Status;

inline constexpr const char* kPluginId = "feishu-bot";
inline constexpr const char* kPlatformName = perception::kPlatformName;
inline constexpr const char* kDownloadToolName = "feishu_download";

using perception::routingKeyForChat;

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

  // Entry point of every verified Feishu event; see perception::MessageIntake.
  // The value is the event's own response body (a card action's new card),
  // empty for every other event.
  Result<std::string> buildAndEmitPerception(const Context& ctx, bj::object body);
  // intake::EventHandler: events of the long connection.
  Result<std::string> onEvent(const Context& ctx, bj::object body) override {
    return buildAndEmitPerception(ctx, std::move(body));
  }

  // Callback mode: serves the event and health paths on cfg's listen address
  // until ctx ends. A path that cannot be served, or a port that cannot be
  // bound, is logged and leaves the bot without an endpoint.
  void startCallbackServer(const Context& ctx, const RuntimeConfig& cfg);
  // Health check: always 200 with the started flag, mode and event path.
  intake::HttpResponse handleHealth(const intake::HttpRequest& req);
  // One Feishu callback: method and started checks, the intake steps, the
  // URL-verification challenge, then buildAndEmitPerception.
  intake::HttpResponse handleEvent(const intake::HttpRequest& req);

private:
  void applyConfig(RuntimeConfig cfg);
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
  commands::Commands commands_;
  // Chat activity: written by the intake, read by the broadcast.
  perception::ChatActivity activity_;
  broadcast::Broadcaster broadcaster_;
  perception::MessageIntake intake_;
  // Background tasks (clean-up, intake); they end with the service context
  // or with the bot's own stop (unload, destruction), whichever comes first.
  support::TaskGroup tasks_;
  // Ends the contexts handed to the background tasks of each perception
  // start; guarded by mu_.
  std::vector<support::Canceler> stopTasks_;
  void stopBackgroundTasks();
};

} // namespace bot
