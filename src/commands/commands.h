#pragma once
// Chat commands and card button actions. A text message that begins with
// "/" is offered here before it reaches the host; a card action's response
// body comes from here. No command is handled yet: every text goes on to the
// host and every card action gets an empty response.

#include <string>

#include <boost/json/object.hpp>

#include "sdk/host.h"
#include "support/context.h"
#include "support/log.h"

namespace commands {

namespace bj = boost::json;

class Commands {
public:
  Commands(sdk::HostServices& host, support::log::Logger log);

  // cmd holds "text", "chat_id" and "message_id". True when the text was
  // handled as a command and must not reach the host.
  bool handleCommand(const support::Context& ctx, const bj::object& cmd);
  // The response body Feishu gets for a card button action.
  std::string handleCardAction(const support::Context& ctx, const bj::object& body);

private:
  sdk::HostServices& host_;
  support::log::Logger log_;
};

} // namespace commands
