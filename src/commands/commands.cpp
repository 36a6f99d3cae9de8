#include "commands/commands.h"

namespace commands {

Commands::Commands(sdk::HostServices& host, support::log::Logger log)
    : host_(host), log_(std::move(log)) {}

bool Commands::handleCommand(const support::Context&, const bj::object&) {
  return false;
}

std::string Commands::handleCardAction(const support::Context&, const bj::object&) {
  return {};
}

} // namespace commands
