#pragma once
// One cancellation context type for every blocking call: cancel, deadline,
// parent/child propagation and callbacks on cancel (through std::stop_callback
// on token()). Cheap to copy; copies share state.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "support/result.h"

namespace support {

using Clock = std::chrono::steady_clock;

// A point in time with explicit "never" and "already". Not time_point::max(),
// because arithmetic on it overflows in many chrono implementations.
class Deadline {
public:
  static Deadline infinity() { return Deadline(Kind::Infinite, {}); }
  static Deadline zero() { return Deadline(Kind::Zero, {}); }
  static Deadline at(Clock::time_point t) { return Deadline(Kind::At, t); }
  static Deadline after(Clock::duration d) { return at(Clock::now() + d); }

  bool isInfinite() const { return kind_ == Kind::Infinite; }
  bool expired() const;
  // Time point for wait_until; far future when infinite.
  Clock::time_point time() const;
  Clock::duration remaining() const;
  bool operator<(const Deadline& o) const;

private:
  enum class Kind { Zero, At, Infinite };
  Deadline(Kind k, Clock::time_point t) : kind_(k), t_(t) {}
  Kind kind_;
  Clock::time_point t_;
};

class Canceler;

class Context {
public:
  // A context that is never cancelled and has no deadline.
  static Context background();

  // Derived context that ends after d, or with its parent, whichever is first.
  Context withTimeout(Clock::duration d) const;
  Context withDeadline(Deadline d) const;
  // Derived context cancelled by the returned Canceler or with its parent.
  std::pair<Context, Canceler> withCancel() const;

  bool done() const;
  // Success while live; "context canceled" or "context deadline exceeded" once done.
  Status err() const;
  std::stop_token token() const;
  Deadline deadline() const;

  struct State;

private:
  friend class Canceler;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Cancels the context it came from with "context canceled". Safe to call
// repeatedly and from any thread; a default-constructed Canceler does nothing.
class Canceler {
public:
  Canceler() = default;
  void operator()() const;
  void cancel() const { (*this)(); }

private:
  friend class Context;
  explicit Canceler(std::shared_ptr<Context::State> s) : state_(std::move(s)) {}
  std::shared_ptr<Context::State> state_;
};

// Blocks until ctx is done.
void waitDone(const Context& ctx);

} // namespace support
