// Starting and stopping perception: the started flag, the pending-deletion
// clean-up, the event intake of the configured mode and the host event
// subscriptions that feed the live broadcast.

#include "bot/plugin.h"

namespace bot {

Status Plugin::startPerception(const Context& ctx, sdk::PerceptionCallback) {
  RuntimeConfig cfg;
  std::shared_ptr<feishu::Client> client;
  {
    std::lock_guard lk(mu_);
    cfg = cfg_;
    client = client_;
    started_ = true;
    broadcaster_.open();
  }
  tasks_.spawn("cleanup-pending-deletes",
               [this, ctx, client] { cleanupPendingDeletes(ctx, client); });
  tasks_.spawn("event-intake", [this, ctx, client, cfg] { runEventIntake(ctx, client, cfg); });
  // Command replies are deleted by one runner that ends with the service
  // context; a second start finds it running and returns at once.
  tasks_.spawn("command-reply-deletions", [this, ctx] { commands_.runReplyDeletions(ctx); });
  log_.info("feishu.perception.started", {{"mode", cfg.receiveMode}});
  broadcaster_.subscribe(ctx, cfg.streamEnabled);
  return support::ok();
}

Status Plugin::stopPerception(const Context&) {
  std::vector<std::string> subscriptions;
  {
    std::lock_guard lk(mu_);
    started_ = false;
    subscriptions = broadcaster_.close();
  }
  broadcaster_.unsubscribe(subscriptions);
  log_.info("feishu.perception.stopped");
  return support::ok();
}

// Intake of the configured receive mode, running until ctx ends: the
// callback server ("callback") or the long-connection receiver (any other
// mode, "websocket" by default).
void Plugin::runEventIntake(const Context& ctx, std::shared_ptr<feishu::Client> client,
                            const RuntimeConfig& cfg) {
  if (cfg.receiveMode == "callback") {
    startCallbackServer(ctx, cfg);
    return;
  }
  if (!client)
    return;
  // The long connection's bootstrap call, made with the bot's Feishu client.
  auto bootstrap = [client](const support::Context& c,
                            std::string body) -> support::Result<intake::BootstrapReply> {
    feishu::HttpRequest req;
    req.method = "POST";
    req.url = intake::wsEndpointUrl(client->apiBase());
    req.headers = {{"Content-Type", "application/json"},
                   {"locale", "zh"},
                   {"User-Agent", "toviranet-feishu-plugin"}};
    req.body = std::move(body);
    req.hasBody = true;
    auto res = client->call(c, std::move(req));
    if (!res)
      return tl::unexpected(res.error().toSupport());
    return intake::BootstrapReply{res->status, std::move(res->body)};
  };
  auto receiver = std::make_unique<intake::WebSocketReceiver>(
      *this, std::move(bootstrap),
      intake::ReceiverConfig{cfg.appId, cfg.appSecret, cfg.verificationToken, cfg.encryptKey,
                             cfg.wsIdleTimeoutSeconds},
      log_);
  auto st = receiver->run(ctx);
  if (!st && st.error().message.find("context canceled") == std::string::npos)
    log_.error("feishu.websocket.start_error", {{"err", st.error()}});
}

} // namespace bot
