#pragma once
// When each chat last sent the bot a message that reached the host. The
// message intake writes it; the live broadcast reads it to find the chats
// that recently talked to the bot. Safe to use from any thread.

#include <chrono>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace chat {

class ChatActivity {
public:
  using Clock = std::chrono::steady_clock;

  void record(const std::string& chatId, Clock::time_point when = Clock::now());
  // The chats whose latest message came at or after since, in no set order.
  std::vector<std::string> activeSince(Clock::time_point since) const;

private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Clock::time_point> latest_;
};

} // namespace chat
