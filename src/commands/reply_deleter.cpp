/*
 * Callers queue deletions under one mutex and raise a change counter, which wakes the runner. The
 * runner takes out whatever is due, releases the mutex, asks each entry's client to delete its
 * message, then looks again. Each entry shares ownership of its client, so the client outlives the
 * wait.
 */
#include "commands/reply_deleter.h"

namespace commands {

ReplyDeleter::ReplyDeleter(support::log::Logger log) : log_(std::move(log)) {}

void ReplyDeleter::schedule(const std::string& chatId, const std::string& messageId,
                            std::shared_ptr<feishu::Client> client,
                            std::chrono::milliseconds delay) {
  // A reply rejected here also leaves the chat's earlier waiting reply and its due time untouched.
  if (messageId.empty() || delay <= std::chrono::milliseconds::zero() || !client)
    return;
  {
    std::lock_guard lk(mu_);
    Deletion next{chatId, messageId, std::move(client), Clock::now() + delay};
    auto it = byChat_.find(chatId);
    if (it == byChat_.end()) {
      byChat_.emplace(chatId, std::move(next));
    } else {
      it->second.due = Clock::time_point::min();
      replaced_.push_back(std::move(it->second));
      it->second = std::move(next);
    }
    ++changes_;
  }
  cv_.notify_all();
}

// The caller must hold mu_. With entries due at 8 s and 15 s and now at 10 s, the first is
// returned and next becomes 15 s.
std::vector<ReplyDeleter::Deletion> ReplyDeleter::takeDueLocked(Clock::time_point now,
                                                                Clock::time_point& next) {
  std::vector<Deletion> due = std::move(replaced_);
  replaced_.clear();
  next = Clock::time_point::max();
  for (auto it = byChat_.begin(); it != byChat_.end();) {
    if (it->second.due <= now) {
      due.push_back(std::move(it->second));
      it = byChat_.erase(it);
      continue;
    }
    next = std::min(next, it->second.due);
    ++it;
  }
  return due;
}

void ReplyDeleter::run(const support::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (running_)
      return;
    running_ = true;
  }
  for (;;) {
    std::vector<Deletion> due;
    {
      std::unique_lock lk(mu_);
      for (;;) {
        if (ctx.done())
          break;
        Clock::time_point next;
        due = takeDueLocked(Clock::now(), next);
        if (!due.empty())
          break;
        // Read under the same lock that the wait releases, so a schedule call cannot slip in
        // unnoticed; an earlier due time ends the wait and next is recomputed.
        const std::uint64_t seen = changes_;
        auto changed = [&] { return changes_ != seen; };
        if (next == Clock::time_point::max())
          cv_.wait(lk, ctx.token(), changed);
        else
          cv_.wait_until(lk, ctx.token(), next, changed);
      }
      if (ctx.done()) {
        // Shutdown: what is not yet deleted stays in the chat.
        byChat_.clear();
        replaced_.clear();
        running_ = false;
        return;
      }
    }
    // The lock is released here, so schedule and pending do not wait for these calls.
    for (const auto& d : due)
      (void)d.client->deleteMessage(ctx, d.messageId, log_);
  }
}

std::size_t ReplyDeleter::pending() {
  std::lock_guard lk(mu_);
  return byChat_.size() + replaced_.size();
}

} // namespace commands
