#pragma once
// The Feishu bot: one object that the SDK session drives through the plugin
// roles. It holds the configuration and HTTP client (guarded by mu_), the
// tenant token cache (tokenMu_), and the per-chat state that intake,
// commands and the broadcast share.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "bot/config.h"
#include "feishu/http.h"
#include "intake/callback_server.h"
#include "intake/receiver.h"
#include "sdk/plugin.h"
#include "sdk/sdk.h"
#include "support/log.h"
#include "support/tasks.h"

namespace bot {

using sdk::Context;
using support::Result;
using support::Status;

inline constexpr const char* kPluginID = "feishu-bot";
inline constexpr const char* kPlatformName = "feishu";
inline constexpr const char* kDownloadToolName = "feishu_download";

// "feishu:chat:" followed by the chat id: the key a chat is bound under in
// the host's routing table.
std::string routingKeyForChat(const std::string& chatID);

class Plugin : public sdk::ToolPlugin,
               public sdk::PTPlugin,
               public sdk::Configurable,
               public intake::EventHandler {
public:
  Plugin();
  ~Plugin() override;

  // Set once by the entry point before the session starts serving.
  void setSDK(sdk::SDK* s) { sdk_ = s; }

  std::string PluginID() override { return kPluginID; }
  std::string PlatformName() override { return kPlatformName; }

  Status OnLoad(const Context& ctx, const bj::object& config) override;
  Status OnConfigUpdate(const Context& ctx, const bj::object& config) override;
  Status OnUnload(const Context& ctx) override;

  std::vector<sdk::ToolDef> GetTools() override;
  sdk::ToolOutcome Execute(const Context& ctx, const std::string& name,
                           const bj::object& args) override;

  sdk::SendOutcome SendMessage(const Context& ctx, const sdk::TransmissionTarget& target,
                               const sdk::UnifiedMessage& msg) override;
  Status StartPerception(const Context& ctx, sdk::PerceptionCallback emit) override;
  Status StopPerception(const Context& ctx) override;

  struct Snapshot {
    runtimeConfig cfg;
    std::shared_ptr<feishu::HttpClient> client;
    bool started = false;
  };
  Snapshot snapshot();

  const support::log::Logger& logger() const { return log_; }
  // Waits up to d for the bot's background tasks; true when all ended.
  bool WaitForTasks(std::chrono::milliseconds d) { return tasks_.joinFor(d); }

  // Tenant access token from the cache, fetched anew when it is within two
  // minutes of expiry.
  Result<std::string> tenantAccessToken(const Context& ctx, feishu::HttpClient& client,
                                        const runtimeConfig& cfg);
  // Fetches a token and deletes the message; failures are logged or silent.
  void deleteMessage(const Context& ctx, feishu::HttpClient& client, const std::string& chatID,
                     const std::string& messageID, const runtimeConfig& cfg);
  sdk::ToolResult executeFeishuDownload(const Context& ctx, const bj::object& args);
  Result<std::string> sendPart(const Context& ctx, feishu::HttpClient& client,
                               const std::string& token, const std::string& receiveID,
                               const bj::object& part, const runtimeConfig& cfg,
                               const std::string& receiveIDType);
  void cleanupPendingDeletes(const Context& ctx, std::shared_ptr<feishu::HttpClient> client,
                             runtimeConfig cfg);

  // Entry point of every verified Feishu event: card actions go to
  // handleCardAction, chat messages become a perception record that is
  // emitted to the host with the chat's bound chain as routing hint. The
  // error is set only when the emit to the host fails.
  Status buildAndEmitPerception(const Context& ctx, bj::object body);
  // Saves each media part of a message into the download directory and sets
  // its "file_path"; failures leave the part as it is.
  void autoDownloadMedia(const Context& ctx, const std::string& messageID,
                         std::vector<bj::object>& parts, const runtimeConfig& cfg,
                         feishu::HttpClient* client);
  // The latest card-action response, cleared by the call; empty when none.
  std::string takeCardActionData();
  // intake::EventHandler: events of the long connection.
  Status onEvent(const Context& ctx, bj::object body) override {
    return buildAndEmitPerception(ctx, std::move(body));
  }
  std::string takeCardActionResponse() override { return takeCardActionData(); }

  // Callback mode: serves the event and health paths on cfg's listen address
  // until ctx ends. A path that cannot be served, or a port that cannot be
  // bound, is logged and leaves the bot without an endpoint.
  void startCallbackServer(const Context& ctx, std::shared_ptr<feishu::HttpClient> client,
                           const runtimeConfig& cfg);
  // Health check: always 200 with the started flag, mode and event path.
  intake::HttpResponse handleHealth(const intake::HttpRequest& req);
  // One Feishu callback: method and started checks, the intake steps, the
  // URL-verification challenge, then buildAndEmitPerception.
  intake::HttpResponse handleEvent(const intake::HttpRequest& req);

private:
  void applyConfig(runtimeConfig cfg);
  // Event intake of the configured receive mode, until ctx ends.
  void runEventIntake(const Context& ctx, std::shared_ptr<feishu::HttpClient> client,
                      const runtimeConfig& cfg);
  void onLLMStreamChunk(const Context& ctx, const sdk::RuntimeEvent& event);
  void onChainNodeEvent(const Context& ctx, const sdk::RuntimeEvent& event);
  void subscribeLLMStream(const Context& ctx);
  void subscribeChainNodes(const Context& ctx);
  // Seams filled by the chat-command subsystem. A text message that begins
  // with "/": true when it was handled as a command and must not reach the host.
  bool handleCommand(const Context& ctx, const bj::object& cmd);
  // A card button action; returns the response body for Feishu.
  std::string handleCardAction(const Context& ctx, const bj::object& body);

  sdk::SDK* sdk_ = nullptr;
  support::log::Logger log_;
  std::mutex mu_;
  runtimeConfig cfg_ = defaultRuntimeConfig();
  std::shared_ptr<feishu::HttpClient> client_;
  bool started_ = false;
  std::mutex tokenMu_;
  std::string token_;
  std::chrono::steady_clock::time_point tokenExp_{};
  std::mutex searchMu_;
  std::map<std::string, std::string> searchCache_;
  std::string llmStreamSub_;
  std::string chainNodeSub_;
  std::mutex cardActionMu_;
  std::string cardActionData_;
  std::shared_mutex activityMu_;
  std::map<std::string, std::chrono::system_clock::time_point> activity_;
  std::string mainChainID_;
  std::chrono::steady_clock::time_point mainChainExpiry_{};
  // Background tasks (clean-up, intake); they end with the service context.
  support::TaskGroup tasks_;
};

} // namespace bot
