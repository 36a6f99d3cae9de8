#include "broadcast/broadcaster.h"

namespace broadcast {

Broadcaster::Broadcaster(sdk::HostServices& host, support::log::Logger log)
    : host_(host), log_(std::move(log)) {}

void Broadcaster::open() {
  std::lock_guard lk(mu_);
  open_ = true;
}

std::vector<std::string> Broadcaster::close() {
  std::lock_guard lk(mu_);
  open_ = false;
  std::vector<std::string> ids;
  for (std::string* id : {&llmStreamSub_, &chainNodeSub_}) {
    if (!id->empty())
      ids.push_back(std::move(*id));
    id->clear();
  }
  return ids;
}

void Broadcaster::subscribe(const support::Context& ctx, bool streamEnabled) {
  if (streamEnabled)
    subscribeOne(
        ctx, "brain.llm.stream", "feishu.stream.subscribe_failed",
        [this](const support::Context& c, const sdk::RuntimeEvent& e) { onLlmStreamChunk(c, e); },
        &Broadcaster::llmStreamSub_);
  subscribeOne(
      ctx, "chain.node.appended", "feishu.chain_event.subscribe_failed",
      [this](const support::Context& c, const sdk::RuntimeEvent& e) { onChainNodeEvent(c, e); },
      &Broadcaster::chainNodeSub_);
}

void Broadcaster::subscribeOne(const support::Context& ctx, const char* pattern,
                               const char* failEvent, sdk::EventHandler handler,
                               std::string Broadcaster::*slot) {
  auto id = host_.subscribeEvent(ctx, pattern, std::move(handler));
  if (!id) {
    log_.warn(failEvent, {{"err", id.error()}});
    return;
  }
  // Perception may have stopped while the host answered.
  bool keep;
  {
    std::lock_guard lk(mu_);
    keep = open_;
    if (keep)
      this->*slot = *id;
  }
  if (!keep)
    (void)host_.unsubscribeEvent(support::Context::background(), *id);
}

void Broadcaster::unsubscribe(const std::vector<std::string>& ids) {
  for (const auto& id : ids)
    (void)host_.unsubscribeEvent(support::Context::background(), id);
}

void Broadcaster::onLlmStreamChunk(const support::Context&, const sdk::RuntimeEvent&) {}
void Broadcaster::onChainNodeEvent(const support::Context&, const sdk::RuntimeEvent&) {}

} // namespace broadcast
