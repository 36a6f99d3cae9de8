#pragma once
// Feishu's frequency limits as the simulator keeps them: sends to one chat
// (or user), edits of one message, and the calls of each API per app, each
// in a sliding window (no span of the window's length holds more accepted
// calls than the limit).
//
// Over an app's per-API limit the answer is HTTP 429 with
// {"code":99991400,"msg":...} and the headers "x-ogw-ratelimit-limit" (the
// limit that was reached) and "x-ogw-ratelimit-reset" (whole seconds until
// the window has room again); over a chat's send rate it is HTTP 400 with
// code 230020 and no such headers.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace feishusim {

// Each limit 0 means none.
struct RateLimits {
  std::size_t sendsPerChatPerSecond = 5;
  std::size_t editsPerMessagePerSecond = 5;
  std::size_t callsPerApiPerSecond = 50;
  std::size_t callsPerApiPerMinute = 1000;

  static RateLimits none() { return RateLimits{0, 0, 0, 0}; }
};

struct RateRefusal {
  int status = 0;
  std::string body; // the JSON answer
  std::vector<std::pair<std::string, std::string>> headers;
};

// Not thread-safe: the simulator calls it under its lock.
class RateKeeper {
public:
  using Time = std::chrono::steady_clock::time_point;

  // A call of `api` by `app` (the caller's token, or the app id of a token
  // request): refused when either of the app's windows of that API is full,
  // counted otherwise.
  std::optional<RateRefusal> admitCall(const RateLimits& limits, std::string_view app,
                                       std::string_view api, Time now);
  // A send that would post to `chat`: refused over the chat's rate, counted
  // otherwise.
  std::optional<RateRefusal> admitSend(const RateLimits& limits, std::string_view chat, Time now);

private:
  struct Window {
    std::deque<Time> times;
    // Whether one more call at now stays within limit; drops what has left the span.
    bool room(std::size_t limit, std::chrono::nanoseconds span, Time now);
  };
  std::map<std::string, Window, std::less<>> apiSecond_, apiMinute_, chats_;
};

} // namespace feishusim
