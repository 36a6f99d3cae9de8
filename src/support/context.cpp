#include "support/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "support/thread_name.h"

namespace support {

bool Deadline::expired() const {
  switch (kind_) {
  case Kind::Zero:
    return true;
  case Kind::Infinite:
    return false;
  case Kind::At:
    return Clock::now() >= t_;
  }
  return false;
}

Clock::time_point Deadline::time() const {
  switch (kind_) {
  case Kind::Zero:
    return Clock::time_point::min();
  case Kind::Infinite:
    return Clock::now() + std::chrono::hours(24 * 365);
  case Kind::At:
    return t_;
  }
  return t_;
}

Clock::duration Deadline::remaining() const {
  switch (kind_) {
  case Kind::Zero:
    return Clock::duration::zero();
  case Kind::Infinite:
    return std::chrono::hours(24 * 365);
  case Kind::At: {
    auto left = t_ - Clock::now();
    return left < Clock::duration::zero() ? Clock::duration::zero() : left;
  }
  }
  return Clock::duration::zero();
}

bool Deadline::operator<(const Deadline& o) const {
  if (kind_ == o.kind_)
    return kind_ == Kind::At && t_ < o.t_;
  if (kind_ == Kind::Zero)
    return true;
  if (kind_ == Kind::Infinite)
    return false;
  return o.kind_ == Kind::Infinite; // At < Infinite, At > Zero
}

namespace {
class TimerService;
}

struct Context::State {
  std::atomic<ErrorCode> reason{ErrorCode::None};
  std::stop_source src;
  bool cancellable = true;
  Deadline deadline = Deadline::infinity();
  std::shared_ptr<State> parent;
  // Propagates the parent's cancellation; destroyed before the state is freed,
  // so the raw pointer it captures never dangles.
  std::optional<std::stop_callback<std::function<void()>>> parentLink;
  // Entry in the timer service, guarded by the service's mutex.
  std::optional<std::multimap<Clock::time_point, std::pair<std::weak_ptr<State>, State*>>::iterator>
      timer;
  std::atomic<bool> hasTimer{false};

  void cancel(ErrorCode why);
  ~State();
};

namespace {

// Fires context deadlines. One thread for the whole process, started on first use.
class TimerService {
public:
  // The raw pointer lets the timer thread clear the entry's handle in a state
  // whose last owner is already gone: while the entry is still in the map,
  // that state's destructor has not yet finished removing it (it waits for
  // the lock), so the state is still alive.
  using Map = std::multimap<Clock::time_point, std::pair<std::weak_ptr<Context::State>, Context::State*>>;

  // Never destroyed: contexts may outlive static destruction at process exit.
  static TimerService& instance() {
    static TimerService* service = new TimerService;
    return *service;
  }

  void add(const std::shared_ptr<Context::State>& s, Clock::time_point when) {
    std::lock_guard lk(mu_);
    s->timer = timers_.emplace(when, std::make_pair(std::weak_ptr<Context::State>(s), s.get()));
    if (!started_) {
      started_ = true;
      std::thread([this] {
        nameThisThread("ctx-timer");
        run();
      }).detach();
    }
    // The thread is woken only when it would otherwise sleep past this
    // deadline. Deadlines of short-lived contexts usually lie after the one it
    // waits for, so creating them costs no wake-up.
    if (when < wakeAt_) {
      wakeAt_ = when;
      cv_.notify_one();
    }
  }

  void remove(Context::State* s) {
    std::lock_guard lk(mu_);
    if (s->timer) {
      timers_.erase(*s->timer);
      s->timer.reset();
    }
  }

private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (timers_.empty()) {
        wakeAt_ = Clock::time_point::max();
        cv_.wait(lk);
        continue;
      }
      auto first = timers_.begin();
      if (Clock::now() < first->first) {
        // Wait on a copy: the entry may be removed (and freed) while the
        // lock is released during the wait. A removed entry is not a reason
        // to wake early: the thread wakes at its time and looks again.
        const Clock::time_point when = first->first;
        wakeAt_ = when;
        cv_.wait_until(lk, when, [&] { return wakeAt_ < when; });
        continue;
      }
      std::shared_ptr<Context::State> s = first->second.first.lock();
      // Clear the state's handle in every case, so that its destructor does
      // not erase the entry a second time.
      first->second.second->timer.reset();
      timers_.erase(first);
      if (s) {
        lk.unlock();
        s->cancel(ErrorCode::DeadlineExceeded);
        s.reset();
        lk.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Map timers_;
  bool started_ = false;
  // The time the thread sleeps until (max while it waits for a first entry).
  Clock::time_point wakeAt_ = Clock::time_point::max();
};

} // namespace

void Context::State::cancel(ErrorCode why) {
  ErrorCode expected = ErrorCode::None;
  if (!reason.compare_exchange_strong(expected, why))
    return;
  if (hasTimer.load())
    TimerService::instance().remove(this);
  src.request_stop();
}

Context::State::~State() {
  parentLink.reset();
  if (hasTimer.load())
    TimerService::instance().remove(this);
}

Context Context::background() {
  static const std::shared_ptr<State> kBg = [] {
    auto s = std::make_shared<State>();
    s->cancellable = false;
    return s;
  }();
  return Context(kBg);
}

static std::shared_ptr<Context::State> deriveFrom(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  s->deadline = parent->deadline;
  if (parent->cancellable) {
    s->parent = parent;
    Context::State* raw = s.get();
    Context::State* p = parent.get();
    s->parentLink.emplace(parent->src.get_token(), std::function<void()>([raw, p] {
                            ErrorCode why = p->reason.load();
                            raw->cancel(why == ErrorCode::None ? ErrorCode::Canceled : why);
                          }));
  }
  return s;
}

std::pair<Context, Canceler> Context::withCancel() const {
  auto s = deriveFrom(s_);
  return {Context(s), Canceler(s)};
}

Context Context::withTimeout(Clock::duration d) const {
  return withDeadline(Deadline::after(d));
}

Context Context::withDeadline(Deadline d) const {
  auto s = deriveFrom(s_);
  if (!(d < s->deadline))
    return Context(s); // the parent's earlier deadline already ends it
  s->deadline = d;
  if (d.expired()) {
    s->cancel(ErrorCode::DeadlineExceeded);
  } else if (!d.isInfinite() && s->reason.load() == ErrorCode::None) {
    s->hasTimer.store(true);
    TimerService::instance().add(s, d.time());
  }
  return Context(s);
}

bool Context::done() const { return s_->reason.load() != ErrorCode::None; }

Status Context::err() const {
  switch (s_->reason.load()) {
  case ErrorCode::None:
    return ok();
  case ErrorCode::DeadlineExceeded:
    return fail("context deadline exceeded", ErrorCode::DeadlineExceeded);
  default:
    return fail("context canceled", ErrorCode::Canceled);
  }
}

std::stop_token Context::token() const { return s_->src.get_token(); }

Deadline Context::deadline() const { return s_->deadline; }

void waitDone(const Context& ctx) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait(lk, ctx.token(), [] { return false; });
}

void Canceler::operator()() const {
  if (state_)
    state_->cancel(ErrorCode::Canceled);
}

} // namespace support
