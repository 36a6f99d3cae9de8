#pragma once
// Deletes command replies after a delay. A chat has at most one reply
// waiting: a new reply takes over the chat's slot, and the reply it replaces
// is deleted at once, so that no reply stays in the chat for good. One runner
// thread sleeps until the earliest deletion is due; it ends with its context,
// and deletions not yet due then are dropped.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "feishu/client.h"
#include "support/context.h"
#include "support/log.h"

namespace commands {

class ReplyDeleter {
public:
  using Clock = std::chrono::steady_clock;

  explicit ReplyDeleter(support::log::Logger log);

  // Deletes messageId from the chat once delay has passed, unless the
  // chat's next reply comes first (then messageId is deleted at once).
  void schedule(const std::string& chatId, const std::string& messageId,
                std::shared_ptr<feishu::Client> client, std::chrono::milliseconds delay);
  // Runs the deletions until ctx ends. Only one runner works at a time; a
  // second call returns at once.
  void run(const support::Context& ctx);
  // Deletions waiting (the chats' slots and replaced replies).
  std::size_t pending();

private:
  struct Deletion {
    std::string chatId;
    std::string messageId;
    std::shared_ptr<feishu::Client> client;
    Clock::time_point due;
  };
  // Takes the deletions that are due; the earliest later due time is left
  // in next (max() when none).
  std::vector<Deletion> takeDueLocked(Clock::time_point now, Clock::time_point& next);

  support::log::Logger log_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, Deletion> byChat_; // the one waiting reply per chat
  std::vector<Deletion> replaced_;         // replies to delete at once
  std::uint64_t changes_ = 0;
  bool running_ = false;
};

} // namespace commands
