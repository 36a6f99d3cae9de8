#pragma once
// Starts the built plugin executable under a FakeHost.

#include <gtest/gtest.h>

#include "host.h"

namespace fakes {

// Unless waitHello is false, returns once the handshake has been answered, so
// that closing the plugin's input afterwards cannot cut the handshake short.
inline std::unique_ptr<devhost::PluginProcess> spawnPlugin(devhost::SpawnOptions opts = {},
                                                           bool waitHello = true) {
  if (opts.exe.empty())
    opts.exe = FEISHU_BOT_EXE;
  auto p = devhost::PluginProcess::spawn(opts);
  if (!p) {
    ADD_FAILURE() << "spawn: " << p.error().message;
    return nullptr;
  }
  if (waitHello && !(*p)->host().waitForAnswered("system.hello", 1, std::chrono::seconds(10))) {
    ADD_FAILURE() << "the plugin's handshake was not answered";
    return nullptr;
  }
  return std::move(*p);
}

// A load configuration that keeps every Feishu call on loopback.
inline boost::json::object loopbackConfig(const std::string& apiBase = "http://127.0.0.1:9") {
  return {{"app_id", "cli_test"}, {"app_secret", "s3cr3t-value"}, {"api_base", apiBase}};
}

} // namespace fakes
