// Tenant access token cache.

#include "bot/plugin.h"
#include "feishu/api.h"

namespace bot {

namespace {
constexpr auto kRefreshMargin = std::chrono::seconds(120);
constexpr auto kFallbackLifetime = std::chrono::seconds(5400);
} // namespace

Result<std::string> Plugin::tenantAccessToken(const Context& ctx, feishu::HttpClient& client,
                                              const runtimeConfig& cfg) {
  {
    std::lock_guard lk(tokenMu_);
    if (!token_.empty() && tokenExp_ - std::chrono::steady_clock::now() > kRefreshMargin)
      return token_;
  }
  // The fetch runs unlocked: two callers that both find the cache stale both
  // fetch, and the later one's token stays cached. Both tokens are valid.
  auto reply = feishu::fetchTenantAccessToken(ctx, client, cfg.apiBase, cfg.appID, cfg.appSecret);
  if (!reply)
    return tl::unexpected(reply.error());
  auto now = std::chrono::steady_clock::now();
  auto exp = reply->expire > 0 ? now + std::chrono::seconds(reply->expire) : now + kFallbackLifetime;
  std::lock_guard lk(tokenMu_);
  token_ = reply->token;
  tokenExp_ = exp;
  return reply->token;
}

void Plugin::deleteMessage(const Context& ctx, feishu::HttpClient& client, const std::string&,
                           const std::string& messageID, const runtimeConfig& cfg) {
  if (messageID.empty())
    return;
  auto token = tenantAccessToken(ctx, client, cfg);
  if (!token)
    return;
  (void)feishu::feishuDeleteMessage(ctx, client, *token, messageID, cfg.apiBase, log_);
}

} // namespace bot
