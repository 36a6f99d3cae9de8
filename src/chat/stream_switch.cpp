/*
 * Answers from an in-memory map under the lock, reads storage outside it on a miss, then locks
 * again and rechecks the entry before storing what was read.
 */
#include "chat/stream_switch.h"

namespace chat {

std::string streamSwitchKey(const std::string& chatId) { return "stream:" + chatId; }

boost::json::object streamSwitchValue(bool enabled) { return {{"enabled", enabled}}; }

std::optional<bool> parseStreamSwitch(const boost::json::value& stored) {
  const auto* o = stored.if_object();
  if (o == nullptr)
    return std::nullopt;
  auto it = o->find("enabled");
  if (it == o->end() || !it->value().is_bool())
    return std::nullopt;
  return it->value().get_bool();
}

StreamSwitches::StreamSwitches(Loader load) : load_(std::move(load)) {}

std::optional<bool> StreamSwitches::choice(const support::Context& ctx,
                                           const std::string& chatId) {
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(chatId);
    // A known entry answers even when its choice is empty, so a chat that made none is not read
    // again.
    if (it != entries_.end() && (it->second.known || Clock::now() < it->second.retryAt))
      return it->second.choice;
  }
  if (!load_)
    return std::nullopt;
  auto loaded = load_(ctx, chatId);
  std::lock_guard lk(mu_);
  Entry& e = entries_[chatId];
  // A choice the bot wrote while storage was being read is newer.
  if (e.known)
    return e.choice;
  if (!loaded) {
    // known stays false, so calls within the next 10 seconds get nothing without a read, and the
    // first one after that asks storage again.
    e.retryAt = Clock::now() + kRetryAfter;
    return std::nullopt;
  }
  e.choice = *loaded;
  e.known = true;
  return e.choice;
}

void StreamSwitches::remember(const std::string& chatId, bool enabled) {
  std::lock_guard lk(mu_);
  Entry& e = entries_[chatId];
  e.choice = enabled;
  e.known = true;
}

} // namespace chat
