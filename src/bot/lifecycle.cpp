// Loading, reconfiguring and unloading the bot.

#include "bot/plugin.h"

namespace bot {

namespace {
support::log::Logger makeBotLogger() {
  return support::log::Logger(support::log::Format::Text, {{"component", "plugin.feishu-bot"}});
}

// Host services of a bot built without any: never attached, so every call
// fails as on a closed connection.
sdk::HostServices& unattachedHost() {
  static sdk::HostLink link;
  return link;
}
} // namespace

// The logger exists from construction, so that a session that stops an object
// it never loaded still writes its lines in the bot's format.
Plugin::Plugin(sdk::HostServices& host)
    : host_(host), log_(makeBotLogger()),
      streamSwitches_([&host](const Context& ctx, const std::string& chatId)
                          -> Result<std::optional<bool>> {
        auto got = host.getPluginStorage(ctx, std::string(chat::kSettingsNamespace),
                                         chat::streamSwitchKey(chatId));
        if (!got)
          return tl::unexpected(got.error());
        if (!got->found || !got->entry)
          return std::optional<bool>();
        return chat::parseStreamSwitch(got->entry->value);
      }),
      routingTable_(host), chainTitles_(host),
      commands_(
          host,
          [this] {
            auto snap = snapshot();
            return commands::CommandSettings{std::move(snap.client),
                                             std::chrono::seconds(snap.cfg.autoDeleteDelay),
                                             snap.cfg.streamEnabled};
          },
          log_, &streamSwitches_, &routingTable_),
      broadcaster_(
          host,
          // Read for every event: only the three fields, not a copy of the
          // whole configuration.
          [this] {
            std::lock_guard lk(mu_);
            return broadcast::BroadcastSettings{client_, cfg_.streamEnabled,
                                                broadcast::cardModeNamed(cfg_.streamCard)};
          },
          activity_, log_, &streamSwitches_, &routingTable_, &chainTitles_),
      perceiver_(
          host,
          // Read per message: only the two fields, not a copy of the whole
          // configuration.
          [this] {
            std::lock_guard lk(mu_);
            return perception::PerceptionSettings{cfg_.downloadDir, client_};
          },
          activity_, log_) {}

Plugin::Plugin() : Plugin(unattachedHost()) {}

// The background tasks may still run when the last owner lets go of a bot
// whose caller never cancelled their context: they are stopped here and
// joined before any member they use is destroyed.
Plugin::~Plugin() {
  stopBackgroundTasks();
  tasks_.joinAll();
}

// A new configuration gets a new Feishu client; the token already fetched
// stays cached across it, and the pacer keeps counting the calls made.
void Plugin::applyConfig(RuntimeConfig cfg) {
  auto http = std::make_shared<feishu::HttpClient>(
      std::chrono::duration_cast<std::chrono::milliseconds>(cfg.requestTimeout));
  auto client = std::make_shared<feishu::Client>(cfg.apiBase, cfg.appId, cfg.appSecret,
                                                 std::move(http), tokens_, pacer_);
  std::lock_guard lk(mu_);
  cfg_ = std::move(cfg);
  client_ = std::move(client);
}

Status Plugin::onLoad(const Context&, const bj::object& config) {
  RuntimeConfig cfg;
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

Status Plugin::onConfigUpdate(const Context&, const bj::object& config) {
  RuntimeConfig cfg;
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

Status Plugin::onUnload(const Context&) {
  stopBackgroundTasks();
  log_.info("feishu.unloaded");
  return support::ok();
}

Plugin::Snapshot Plugin::snapshot() {
  std::lock_guard lk(mu_);
  return Snapshot{cfg_, client_, started_};
}

} // namespace bot
