// Inbound events: every verified Feishu event goes to the message intake.

#include "bot/plugin.h"

namespace bot {

Result<std::string> Plugin::buildAndEmitPerception(const Context& ctx, bj::object body) {
  return intake_.handleEvent(ctx, std::move(body));
}

} // namespace bot
