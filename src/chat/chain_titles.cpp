#include "chat/chain_titles.h"

#include <algorithm>

#include "support/text.h"

namespace chat {

ChainTitles::ChainTitles(sdk::HostServices& host, Now now) : host_(host), now_(std::move(now)) {}

std::string ChainTitles::shortId(const std::string& chainId) {
  return chainId.substr(0, std::min<std::size_t>(8, chainId.size()));
}

std::string ChainTitles::titleOf(const Entry& e, const std::string& chainId) {
  if (!e.alias.empty())
    return e.alias;
  if (!e.purpose.empty())
    return e.purpose;
  return shortId(chainId);
}

ChainTitles::Entry& ChainTitles::entry(const std::string& chainId) {
  auto [it, made] = entries_.try_emplace(chainId);
  if (made) {
    order_.push_back(chainId);
    while (entries_.size() > kMaxChains) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
  }
  return it->second;
}

std::string ChainTitles::title(const support::Context& ctx, const std::string& chainId) {
  if (chainId.empty())
    return {};
  std::uint64_t aliasVersion = 0;
  {
    std::lock_guard lk(mu_);
    if (auto it = entries_.find(chainId); it != entries_.end()) {
      const Entry& e = it->second;
      // An alias the bot set needs no look-up; neither does a chain whose
      // look-up failed a moment ago.
      if (!e.alias.empty() || e.known || now_() < e.retryAt)
        return titleOf(e, chainId);
      aliasVersion = e.aliasVersion;
    }
  }
  auto chain = host_.getChainState(ctx, chainId);
  std::lock_guard lk(mu_);
  Entry& e = entry(chainId);
  if (!chain) {
    // A look-up cut short by the caller's own context says nothing of the
    // host; the next caller tries at once.
    if (!e.known && !ctx.done())
      e.retryAt = now_() + kRetryAfter;
    return titleOf(e, chainId);
  }
  e.purpose = support::trim(chain->purpose.value_or(""));
  // An alias the bot set while the host was being asked is newer than the
  // host's answer.
  if (e.aliasVersion == aliasVersion)
    e.alias = support::trim(chain->alias.value_or(""));
  e.known = true;
  return titleOf(e, chainId);
}

void ChainTitles::noteAlias(const std::string& chainId, const std::string& alias) {
  if (chainId.empty())
    return;
  std::lock_guard lk(mu_);
  Entry& e = entry(chainId);
  e.alias = support::trim(alias);
  ++e.aliasVersion;
}

} // namespace chat
