/*
 * Decides whether one more call or send fits a frequency limit, by keeping the times of accepted
 * ones in sliding windows that are looked up by key. Both admit methods ask room() first, which
 * drops expired times, and record the new time only once the checks have passed, so a refusal uses
 * up no quota. The caller supplies the time, which must not run backwards, because room() drops
 * only from the front.
 */
#include "feishusim/rates.h"

#include <boost/json/object.hpp>

#include "support/json.h"

namespace feishusim {

namespace {

constexpr int kRequestRateLimit = 99991400;
constexpr int kChatRateLimit = 230020;

RateRefusal refusal(int status, int code, const char* msg,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto body = support::json::encode(boost::json::object{{"code", code}, {"msg", msg}});
  return RateRefusal{status, body ? *body : std::string("{}"), std::move(headers)};
}

template <class Map> auto& slot(Map& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end())
    it = map.emplace(std::string(key), typename Map::mapped_type{}).first;
  return it->second;
}

} // namespace

bool RateKeeper::Window::room(std::size_t limit, std::chrono::nanoseconds span, Time now) {
  // A call exactly one span old has already left: with a span of 1 s, a call at 0.0 s no longer
  // counts at 1.0 s.
  while (!times.empty() && now - times.front() >= span)
    times.pop_front();
  return limit == 0 || times.size() < limit;
}

std::optional<RateRefusal> RateKeeper::admitCall(const RateLimits& limits, std::string_view app,
                                                 std::string_view api, Time now) {
  // The newline keeps the two parts apart, so that "ab" with "c" and "a" with "bc" get different
  // windows.
  std::string key = std::string(app) + '\n' + std::string(api);
  struct Check {
    Window& window;
    std::size_t limit;
    std::chrono::nanoseconds span;
  };
  Check checks[] = {{slot(apiSecond_, key), limits.callsPerApiPerSecond, std::chrono::seconds(1)},
                    {slot(apiMinute_, key), limits.callsPerApiPerMinute, std::chrono::minutes(1)}};
  for (auto& c : checks) {
    if (c.window.room(c.limit, c.span, now))
      continue;
    // The window has room again once its oldest call has left the span.
    auto left = c.window.times.front() + c.span - now;
    auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
    return refusal(429, kRequestRateLimit, "request trigger frequency limit",
                   {{"x-ogw-ratelimit-limit", std::to_string(c.limit)},
                    {"x-ogw-ratelimit-reset", std::to_string(std::max<long long>(1, seconds))}});
  }
  // Counted in a second pass, since a call that the minute window refuses must not fill the second
  // window.
  for (auto& c : checks)
    if (c.limit != 0)
      c.window.times.push_back(now);
  return std::nullopt;
}

std::optional<RateRefusal> RateKeeper::admitSend(const RateLimits& limits, std::string_view chat,
                                                 Time now) {
  Window& w = slot(chats_, chat);
  if (!w.room(limits.sendsPerChatPerSecond, std::chrono::seconds(1), now))
    return refusal(400, kChatRateLimit,
                   "The chat has received messages too frequently, please try again later.");
  if (limits.sendsPerChatPerSecond != 0)
    w.times.push_back(now);
  return std::nullopt;
}

} // namespace feishusim
