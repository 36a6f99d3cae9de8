// Starting and stopping perception: the started flag, the pending-deletion
// clean-up, the event intake of the configured mode and the host event
// subscriptions that feed the live broadcast.

#include "bot/plugin.h"

namespace bot {

Status Plugin::StartPerception(const Context& ctx, sdk::PerceptionCallback) {
  runtimeConfig cfg;
  std::shared_ptr<feishu::HttpClient> client;
  {
    std::lock_guard lk(mu_);
    cfg = cfg_;
    client = client_;
    started_ = true;
  }
  tasks_.spawn("cleanup-pending-deletes",
               [this, ctx, client, cfg] { cleanupPendingDeletes(ctx, client, cfg); });
  tasks_.spawn("event-intake", [this, ctx, client, cfg] { runEventIntake(ctx, client, cfg); });
  log_.info("feishu.perception.started", {{"mode", cfg.receiveMode}});
  if (cfg.streamEnabled)
    subscribeLLMStream(ctx);
  subscribeChainNodes(ctx);
  return support::ok();
}

Status Plugin::StopPerception(const Context&) {
  std::string llmSub, chainSub;
  {
    std::lock_guard lk(mu_);
    started_ = false;
    llmSub.swap(llmStreamSub_);
    chainSub.swap(chainNodeSub_);
  }
  for (const auto& id : {llmSub, chainSub}) {
    if (!id.empty() && sdk_ != nullptr)
      (void)sdk_->UnsubscribeEvent(Context::background(), id);
  }
  log_.info("feishu.perception.stopped");
  return support::ok();
}

void Plugin::subscribeLLMStream(const Context& ctx) {
  if (sdk_ == nullptr)
    return;
  auto id = sdk_->SubscribeEvent(ctx, "brain.llm.stream",
                                 [this](const Context& c, const sdk::RuntimeEvent& e) {
                                   onLLMStreamChunk(c, e);
                                 });
  if (!id) {
    log_.warn("feishu.stream.subscribe_failed", {{"err", id.error()}});
    return;
  }
  // Perception may have stopped while the host answered; a subscription
  // made too late is removed again instead of being left behind.
  bool keep;
  {
    std::lock_guard lk(mu_);
    keep = started_;
    if (keep)
      llmStreamSub_ = *id;
  }
  if (!keep)
    (void)sdk_->UnsubscribeEvent(Context::background(), *id);
}

void Plugin::subscribeChainNodes(const Context& ctx) {
  if (sdk_ == nullptr)
    return;
  auto id = sdk_->SubscribeEvent(ctx, "chain.node.appended",
                                 [this](const Context& c, const sdk::RuntimeEvent& e) {
                                   onChainNodeEvent(c, e);
                                 });
  if (!id) {
    log_.warn("feishu.chain_event.subscribe_failed", {{"err", id.error()}});
    return;
  }
  // Perception may have stopped while the host answered; a subscription
  // made too late is removed again instead of being left behind.
  bool keep;
  {
    std::lock_guard lk(mu_);
    keep = started_;
    if (keep)
      chainNodeSub_ = *id;
  }
  if (!keep)
    (void)sdk_->UnsubscribeEvent(Context::background(), *id);
}

// Intake of the configured receive mode, running until ctx ends: the
// callback server ("callback") or the long-connection receiver (any other
// mode, "websocket" by default).
void Plugin::runEventIntake(const Context& ctx, std::shared_ptr<feishu::HttpClient> client,
                            const runtimeConfig& cfg) {
  if (cfg.receiveMode == "callback") {
    startCallbackServer(ctx, std::move(client), cfg);
    return;
  }
  // The long connection's bootstrap call, made with the bot's HTTP client.
  auto bootstrap = [client = std::move(client), url = intake::wsEndpointUrl(cfg.apiBase)](
                       const support::Context& c,
                       std::string body) -> support::Result<intake::BootstrapReply> {
    feishu::HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/json"},
                   {"locale", "zh"},
                   {"User-Agent", "toviranet-feishu-plugin"}};
    req.body = std::move(body);
    req.hasBody = true;
    auto res = client->Do(c, req);
    if (!res)
      return tl::unexpected(res.error());
    return intake::BootstrapReply{res->status, std::move(res->body)};
  };
  auto receiver = intake::newWebSocketReceiver(
      *this, std::move(bootstrap),
      intake::ReceiverConfig{cfg.appID, cfg.appSecret, cfg.verificationToken, cfg.encryptKey},
      log_);
  auto st = receiver->Run(ctx);
  if (!st && st.error().message.find("context canceled") == std::string::npos)
    log_.error("feishu.websocket.start_error", {{"err", st.error()}});
}

// Broadcast seams: handlers of the "brain.llm.stream" and
// "chain.node.appended" subscriptions. Events are accepted and not yet shown.
void Plugin::onLLMStreamChunk(const Context&, const sdk::RuntimeEvent&) {}
void Plugin::onChainNodeEvent(const Context&, const sdk::RuntimeEvent&) {}

} // namespace bot
