// Inbound events: every verified Feishu event goes to the message intake.

#include "bot/plugin.h"

namespace bot {

Status Plugin::buildAndEmitPerception(const Context& ctx, bj::object body) {
  return intake_.handleEvent(ctx, std::move(body));
}

std::string Plugin::takeCardActionData() { return intake_.takeCardActionData(); }

} // namespace bot
