/*
 * Keeps one time per chat, replaced on each record under the exclusive lock; activeSince scans
 * them all under the shared lock.
 */
#include "chat/activity.h"

#include <mutex>

namespace chat {

void ChatActivity::record(const std::string& chatId, Clock::time_point when) {
  std::unique_lock lk(mu_);
  latest_[chatId] = when;
}

std::vector<std::string> ChatActivity::activeSince(Clock::time_point since) const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  for (const auto& [chat, when] : latest_)
    if (when >= since)
      out.push_back(chat);
  return out;
}

} // namespace chat
