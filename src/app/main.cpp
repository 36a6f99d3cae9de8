// Process entry: the Feishu bot served to the host over standard input and output.

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <unistd.h>

#include "bot/plugin.h"
#include "sdk/sdk.h"
#include "support/log.h"

namespace {
const std::vector<std::string> kWantedCaps = {
    "perception.emit",       "perception.route",        "transmission.send",
    "tool.register",         "tool.unregister",         "chain.state.get",
    "chain.list",            "chain.search",            "chain.main.get",
    "chain.child.create",    "chain.alias.set",         "routing.bind",
    "routing.resolve",       "routing.unbind",          "routing.list",
    "plugin.storage.get",    "plugin.storage.put",      "plugin.storage.delete",
    "plugin.storage.list",   "plugin.config.update",    "skill.list",
    "skill.active.list",     "skill.activate",          "skill.deactivate",
    "agent.event.subscribe", "agent.event.unsubscribe", "event.subscribe",
    "event.unsubscribe",     "llm.channel.list",        "llm.model.list",
    "llm.model.config.list", "llm.route.list",          "llm.assignment.list",
    "llm.assignment.set",    "system.log"};
} // namespace

int main() {
  // A host that has gone away turns writes into errors rather than killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The session is built with the bot and the bot with its host services:
  // the bot gets a link that the session is attached to before serving.
  sdk::HostLink host;
  auto plugin = std::make_shared<bot::Plugin>(host);
  int status = 0;
  bool tasksEnded = true;
  {
    sdk::Sdk session(plugin);
    session.setCapsWanted(kWantedCaps);
    host.attach(session);
    auto served = session.serveStdio(sdk::Context::background());
    if (!served) {
      std::string line = served.error().message + "\n";
      (void)!::write(STDERR_FILENO, line.data(), line.size());
      ::_exit(1); // the host may still hold standard input open
    }
    // Shutdown has cancelled every task's context; give them a moment to end,
    // then leave without waiting for any that still hang on the network.
    tasksEnded = session.waitForTasks(std::chrono::seconds(2)) &&
                 plugin->waitForTasks(std::chrono::seconds(2));
    if (!tasksEnded) {
      // Said, so that an exit that left work behind is not taken for a clean one.
      support::log::defaultLogger().warn("plugin.tasks_left_running",
                                         {{"waited", "2s"}});
      ::_exit(status);
    }
    host.detach();
  }
  return status;
}
