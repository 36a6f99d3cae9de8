#pragma once
// Each chat's own choice of the live broadcast: "/stream on" and "/stream
// off" store it in the host's plugin storage, which outlives the plugin, and
// the broadcast reads it for every chat it would show a card in. The
// in-memory copy is filled from storage the first time a chat is asked
// about and kept current by the bot's own writes, so the broadcast asks the
// host once per chat, not once per event. Safe to use from any thread; no
// lock is held while the host is asked.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "support/context.h"
#include "support/result.h"

namespace chat {

inline constexpr std::string_view kSettingsNamespace = "settings";

// The storage key of a chat's choice: "stream:" and the chat id.
std::string streamSwitchKey(const std::string& chatId);
// The stored value, {"enabled": true|false}.
boost::json::object streamSwitchValue(bool enabled);
// The choice a stored value holds: nothing for a value of another shape.
std::optional<bool> parseStreamSwitch(const boost::json::value& stored);

class StreamSwitches {
public:
  using Clock = std::chrono::steady_clock;
  // Reads a chat's stored choice: nothing when the chat made none, an error
  // when storage could not be read.
  using Loader = std::function<support::Result<std::optional<bool>>(const support::Context&,
                                                                    const std::string& chatId)>;
  // A failed read counts as no choice and is tried again after this long.
  static constexpr auto kRetryAfter = std::chrono::seconds(10);

  explicit StreamSwitches(Loader load);

  // The chat's choice, nothing when it made none (or storage cannot tell).
  std::optional<bool> choice(const support::Context& ctx, const std::string& chatId);
  // Whether the chat shows the broadcast: its choice, else fallback.
  bool enabled(const support::Context& ctx, const std::string& chatId, bool fallback) {
    return choice(ctx, chatId).value_or(fallback);
  }
  // A choice the bot has just stored for the chat.
  void remember(const std::string& chatId, bool enabled);

private:
  struct Entry {
    std::optional<bool> choice;
    bool known = false;         // choice came from storage or from remember
    Clock::time_point retryAt{}; // when !known: the next read
  };
  Loader load_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

} // namespace chat
