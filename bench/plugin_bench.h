#pragma once
// What the benchmark tools that drive the real plugin executable share: the
// executable to run, starting it through the development host up to a loaded
// configuration, the long connection and the live-broadcast subscriptions,
// and the CPU time the plugin has used.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include <boost/json.hpp>

#include "feishusim/sim.h"
#include "host.h"

namespace bench {

// The plugin executable: the one built with the tool (FEISHU_BOT_EXE at
// build time) unless the environment variable FEISHU_BOT_EXE names another,
// so that the same tool can measure an older build.
inline std::string pluginExe() {
  const char* exe = std::getenv("FEISHU_BOT_EXE");
  return exe && *exe ? exe : FEISHU_BOT_EXE;
}

// Spawns the plugin, waits for its handshake, lets beforeLoad arrange the
// host, and loads config. Says what failed on stderr and gives nullptr.
inline std::unique_ptr<devhost::PluginProcess>
startPlugin(devhost::SpawnOptions opts, const boost::json::object& config,
            const std::function<void(devhost::FakeHost&)>& beforeLoad = {}) {
  using namespace std::chrono_literals;
  auto plugin = devhost::PluginProcess::spawn(std::move(opts));
  if (!plugin) {
    std::fprintf(stderr, "spawn: %s\n", plugin.error().message.c_str());
    return nullptr;
  }
  auto& host = (*plugin)->host();
  if (!host.waitForAnswered("system.hello", 1, 10s)) {
    std::fprintf(stderr, "no handshake\n");
    return nullptr;
  }
  if (beforeLoad)
    beforeLoad(host);
  if (auto r = host.request("lifecycle.load", boost::json::object{{"config", config}});
      !r || r->kind != "RESPONSE") {
    std::fprintf(stderr, "load failed\n");
    return nullptr;
  }
  return std::move(*plugin);
}

// The plugin's long connection is up and its two live-broadcast
// subscriptions are made; their ids are returned through the arguments.
inline bool waitForBroadcast(feishusim::Simulator& sim, devhost::FakeHost& host,
                             std::string& streamSub, std::string& nodeSub) {
  using namespace std::chrono_literals;
  if (!sim.waitForWsConnections(1, 10s) || !host.waitForAnswered("event.subscribe", 2, 10s)) {
    std::fprintf(stderr, "no long connection or no subscriptions\n");
    return false;
  }
  for (const auto& [id, pattern] : host.subscriptions())
    (pattern == "brain.llm.stream" ? streamSub : nodeSub) = id;
  return true;
}

// CPU time a process has used so far, user and system over all its threads,
// in microseconds (the kernel counts it in clock ticks).
inline double cpuMicrosOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: fields are counted
  // from after its closing parenthesis, where the state (field 3) begins.
  auto close = stat.rfind(')');
  if (close == std::string::npos)
    return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14)
      utime = std::strtoull(field.c_str(), nullptr, 10);
    else if (i == 15)
      stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  static const double kTicksPerSecond = double(sysconf(_SC_CLK_TCK));
  return double(utime + stime) * 1e6 / kTicksPerSecond;
}

} // namespace bench
