#pragma once
// Keeps the bot's Feishu calls within Feishu's frequency limits: at most 5
// edits of one message and 5 sends to one chat per second, at most 10
// operations on one card entity per second, and at most 50 calls per second
// and 1,000 per minute of each API. A call that would pass a
// limit is delayed until it fits, never dropped; one that cannot fit before
// its deadline fails at once instead of waiting in vain.
//
// Each call reserves the earliest time at which every window it counts
// against has room (a sliding window: no span of the window's length holds
// more calls than its limit), then sleeps until that time without any lock.
// The windows are kept a little longer than Feishu's, so that calls that
// reach Feishu a few milliseconds apart from when they left still keep to
// its windows.
//
// Edits of one message that wait at the same time collapse: a later edit
// takes over the waiting one's reserved time, and the waiting one ends
// without a request of its own (Grant::Superseded), as its text would have
// been replaced at once anyway. An edit may carry an order (a version of
// the content, higher is newer): an edit with a lower order than the one
// waiting or the last one let through is superseded at once, so that a
// render that lost a race never overwrites a newer one.
//
// Operations on one card entity are neither collapsed nor reordered: each
// carries a sequence number the card must see increase, so they go one at
// a time, in the order they reached the pacer, each once the one before it
// has finished.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <tl/expected.hpp>

#include "support/context.h"

namespace feishu {

using PacerTime = std::chrono::steady_clock::time_point;

// Feishu's documented limits; tests and benchmarks may set others (0: no
// limit).
struct PacerLimits {
  std::size_t editsPerMessagePerSecond = 5;
  std::size_t sendsPerChatPerSecond = 5;
  std::size_t operationsPerCardPerSecond = 10;
  std::size_t callsPerApiPerSecond = 50;
  std::size_t callsPerApiPerMinute = 1000;
  // Added to the second and minute windows.
  std::chrono::milliseconds secondMargin{100};
  std::chrono::milliseconds minuteMargin{1000};
};

// The time the pacer reads and sleeps by. The steady clock unless a test
// gives one it moves by hand.
class PacerClock {
public:
  virtual ~PacerClock() = default;
  virtual PacerTime now() const = 0;
  // Blocks on cv (lk held on entry and on return) until this clock reaches
  // `until`, stop is requested or done() is true.
  virtual void waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv,
                         std::stop_token stop, PacerTime until,
                         const std::function<bool()>& done) = 0;
};

// What a call counts against besides its API's windows.
struct PacedCall {
  enum class Kind { Other, Send, Edit, Card };
  std::string_view api; // one pair of windows per API name
  Kind kind = Kind::Other;
  // Send: the receiving chat or user; Edit: the message id; Card: the card
  // entity's id
  std::string_view key;
  std::uint64_t order = 0; // Edit: version of the content; 0: none (arrival order)
};

class Pacer {
public:
  enum class Grant { Go, Superseded };
  enum class Refusal { Deadline, Cancelled };

  explicit Pacer(PacerLimits limits = {}, std::shared_ptr<PacerClock> clock = nullptr);
  ~Pacer();
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  PacerTime now() const;

  // Waits until the call may go, not before notBefore. Fails with Deadline
  // at once when that time lies past the deadline (a time on this pacer's
  // clock), and with Cancelled when the context ends while it waits. On
  // Superseded the call must make no request; on Go it makes its request
  // and then calls finish. An edit goes only while no other edit of its
  // message is in flight; a card operation only while no other operation
  // of its card is in flight and every one that came before it has gone.
  tl::expected<Grant, Refusal> acquire(const support::Context& ctx, const PacedCall& call,
                                       PacerTime deadline, PacerTime notBefore = {});

  // Ends a call that acquire let go: an edit's (a card operation's) request
  // has been answered (or failed), and the next edit of the message (the
  // next operation on the card) may go.
  void finish(const PacedCall& call);

  // Holds every call of the API until `until`: Feishu answered that its
  // window is full.
  void holdApi(std::string_view api, PacerTime until);

  // Calls waiting for their time now.
  std::size_t waiting() const;
  // Wakes the waiting calls to look at the clock again; a clock that jumps
  // calls it after each move.
  void clockMoved();

private:
  struct Window {
    std::size_t limit = 0;
    std::chrono::nanoseconds span{};
    std::deque<PacerTime> times; // reserved times, sorted
    void prune(PacerTime now);
    PacerTime earliest(PacerTime t) const;
    void add(PacerTime t);
    void remove(PacerTime t);
  };
  struct Waiter;
  struct KeyState {
    Window window;
    Waiter* pending = nullptr; // Edit: the edit waiting for this message
    std::uint64_t lastOrder = 0;
    // Edit, Card: a call of this message or card was let go and is not finished
    bool inFlight = false;
    std::deque<Waiter*> queue; // Card: the operations waiting, in arrival order
    std::size_t waiters = 0; // calls waiting that refer to this state
  };
  struct ApiState {
    Window second, minute;
    PacerTime heldUntil{};
  };

  ApiState& apiState(std::string_view api);
  KeyState* keyState(const PacedCall& call);
  PacerTime slotFrom(ApiState& api, KeyState* key, PacerTime t) const;
  void reserve(ApiState& api, KeyState* key, PacerTime t);
  void unreserve(ApiState& api, KeyState* key, PacerTime t);
  void sweepKeys(PacerTime now);

  const PacerLimits limits_;
  const std::shared_ptr<PacerClock> clock_;

  mutable std::mutex mu_;
  std::map<std::string, ApiState, std::less<>> apis_;
  std::unordered_map<std::string, KeyState> chats_, messages_, cards_;
  std::size_t sweepAt_ = kFirstSweep;
  std::unordered_set<Waiter*> waiters_; // every waiting call, to wake on clockMoved

  static constexpr std::size_t kFirstSweep = 1024;
};

} // namespace feishu
