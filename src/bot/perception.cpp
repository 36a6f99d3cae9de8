// Starting and stopping perception: the started flag, the pending-deletion
// clean-up, the event intake of the configured mode and the host event
// subscriptions that feed the live broadcast.

#include "bot/plugin.h"

namespace bot {

Status Plugin::startPerception(const Context& ctx, sdk::PerceptionCallback) {
  RuntimeConfig cfg;
  std::shared_ptr<feishu::Client> client;
  // The background tasks of this start end with the caller's context or
  // with the bot's own stop, so that an unload or the bot's destruction ends
  // the intake even when the caller's context is never cancelled.
  auto [tasksCtx, stop] = ctx.withCancel();
  {
    std::lock_guard lk(mu_);
    cfg = cfg_;
    client = client_;
    started_ = true;
    broadcaster_.open();
    stopTasks_.push_back(stop);
  }
  // A task the system refuses to start is logged at ERROR by the task group;
  // perception goes on with the others.
  (void)tasks_.spawn("pending-deletes",
                     [this, ctx = tasksCtx, client] { cleanupPendingDeletes(ctx, client); });
  (void)tasks_.spawn("event-intake",
                     [this, ctx = tasksCtx, client, cfg] { runEventIntake(ctx, client, cfg); });
  // Command replies are deleted by one runner that ends with the service
  // context; a second start finds it running and returns at once.
  (void)tasks_.spawn("reply-deletions",
                     [this, ctx = tasksCtx] { commands_.runReplyDeletions(ctx); });
  log_.info("feishu.perception.started", {{"mode", cfg.receiveMode}});
  broadcaster_.subscribe(tasksCtx, cfg.streamEnabled);
  return support::ok();
}

void Plugin::stopBackgroundTasks() {
  std::vector<support::Canceler> stops;
  {
    std::lock_guard lk(mu_);
    stops.swap(stopTasks_);
  }
  for (auto& stop : stops)
    stop();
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
