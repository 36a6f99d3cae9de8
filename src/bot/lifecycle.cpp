// Loading, reconfiguring and unloading the bot.

#include "bot/plugin.h"

namespace bot {

namespace {
support::log::Logger newBotLogger() {
  return support::log::Logger(support::log::Format::Text, {{"component", "plugin.feishu-bot"}});
}
} // namespace

std::string routingKeyForChat(const std::string& chatID) { return "feishu:chat:" + chatID; }

// The logger exists from construction, so that a session that stops an object
// it never loaded still writes its lines in the bot's format.
Plugin::Plugin() : log_(newBotLogger()) {}

Plugin::~Plugin() = default;

void Plugin::applyConfig(runtimeConfig cfg) {
  auto client = std::make_shared<feishu::HttpClient>(
      std::chrono::duration_cast<std::chrono::milliseconds>(cfg.requestTimeout));
  std::lock_guard lk(mu_);
  cfg_ = std::move(cfg);
  client_ = std::move(client);
}

Status Plugin::OnLoad(const Context&, const bj::object& config) {
  {
    std::lock_guard lk(searchMu_);
    searchCache_.clear();
  }
  {
    std::unique_lock lk(activityMu_);
    activity_.clear();
  }
  runtimeConfig cfg;
  if (auto built = buildRuntimeConfig(config)) {
    cfg = std::move(*built);
  } else {
    log_.warn("feishu.config_error", {{"err", built.error()}});
    cfg = defaultRuntimeConfig();
  }
  std::string apiBase = cfg.apiBase, downloadDir = cfg.downloadDir;
  applyConfig(std::move(cfg));
  log_.info("feishu.loaded", {{"api_base", apiBase}, {"download_dir", downloadDir}});
  return support::ok();
}

Status Plugin::OnConfigUpdate(const Context&, const bj::object& config) {
  runtimeConfig cfg;
  if (auto built = buildRuntimeConfig(config)) {
    cfg = std::move(*built);
  } else {
    log_.warn("feishu.config_update_degraded", {{"err", built.error()}});
    cfg = defaultRuntimeConfig();
  }
  applyConfig(std::move(cfg));
  log_.info("feishu.config_updated");
  return support::ok();
}

Status Plugin::OnUnload(const Context&) {
  log_.info("feishu.unloaded");
  return support::ok();
}

Plugin::Snapshot Plugin::snapshot() {
  std::lock_guard lk(mu_);
  return Snapshot{cfg_, client_, started_};
}

} // namespace bot
