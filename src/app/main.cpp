// Process entry: the Feishu bot served to the host over standard input and output.

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <malloc.h>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "bot/plugin.h"
#include "sdk/sdk.h"
#include "support/log.h"
#include "support/thread_name.h"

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

// SIGTERM and SIGINT end the session as the end of standard input does: the
// same shutdown runs, running requests are cancelled and answered while the
// host can still read them, and the process exits 0. The signals are blocked
// before any thread starts, so every thread inherits the mask and only the
// waiting thread below takes them, with sigwait: the work that follows
// (logging, cancelling) is nothing a signal handler could do. Without that
// thread (the system refused it) the signals keep their default action.
void stopOnSignals(support::Canceler stopServing) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0)
    return;
  std::thread waiter;
  try {
    waiter = std::thread([signals, stopServing = std::move(stopServing)] {
      support::nameThisThread("signals");
      int sig = 0;
      if (sigwait(&signals, &sig) != 0)
        return;
      support::log::defaultLogger().info("plugin.signal_received",
                                         {{"signal", sig == SIGTERM ? "SIGTERM" : "SIGINT"}});
      stopServing();
      // A second signal while shutdown runs ends the process at once, by the
      // signal's own default action.
      if (sigwait(&signals, &sig) != 0)
        return;
      std::signal(sig, SIG_DFL);
      sigset_t just;
      sigemptyset(&just);
      sigaddset(&just, sig);
      pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
      ::raise(sig);
      ::_exit(128 + sig);
    });
  } catch (const std::system_error& e) {
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    support::log::defaultLogger().warn("plugin.signal_thread_refused", {{"err", e.what()}});
    return;
  }
  waiter.detach();
}
} // namespace

int main() {
  // A host that has gone away turns writes into errors rather than killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Every event lane is a thread, and glibc gives each thread its own
  // malloc arena by default; the memory each arena keeps adds up to several
  // megabytes over a burst in many chats. A few shared arenas suffice for
  // threads that mostly wait on the host.
  mallopt(M_ARENA_MAX, 4);
  auto [serveCtx, stopServing] = sdk::Context::background().withCancel();
  stopOnSignals(stopServing);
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
    auto served = session.serveStdio(serveCtx);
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
