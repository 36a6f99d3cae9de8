#include "feishu/pacer.h"

#include <algorithm>
#include <optional>

namespace feishu {

namespace {

class SteadyClock final : public PacerClock {
public:
  PacerTime now() const override { return std::chrono::steady_clock::now(); }
  void waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv,
                 std::stop_token stop, PacerTime until,
                 const std::function<bool()>& done) override {
    cv.wait_until(lk, stop, until, done);
  }
};

} // namespace

struct Pacer::Waiter {
  std::condition_variable_any cv;
  PacerTime slot;
  std::uint64_t order = 0;
  bool superseded = false;
};

// ---- Windows ----

void Pacer::Window::prune(PacerTime now) {
  // A reserved time t - span or earlier never shares a window with a time
  // from now on.
  while (!times.empty() && times.front() <= now - span)
    times.pop_front();
}

// The earliest time from t on that keeps every span of the window's length
// within its limit once reserved. Only the groups of `limit` reserved times
// that would share a span with t can be broken by it; for each such group
// t must lie at least a span after its first time, as no time before that
// escapes it. With t after every reserved time (no call waits), one group
// is looked at.
PacerTime Pacer::Window::earliest(PacerTime t) const {
  const std::size_t n = limit;
  if (n == 0 || times.size() < n)
    return t;
  for (;;) {
    const std::size_t size = times.size();
    const std::size_t p = std::size_t(std::upper_bound(times.begin(), times.end(), t) - times.begin());
    const std::size_t first = p >= n ? p - n : 0;
    const std::size_t last = std::min(p, size - n);
    bool moved = false;
    for (std::size_t a = first; a <= last; ++a) {
      PacerTime lo = std::min(times[a], t);
      PacerTime hi = std::max(times[a + n - 1], t);
      if (hi - lo < span) {
        t = times[a] + span;
        moved = true;
        break;
      }
    }
    if (!moved)
      return t;
  }
}

void Pacer::Window::add(PacerTime t) {
  if (limit == 0)
    return;
  times.insert(std::upper_bound(times.begin(), times.end(), t), t);
}

void Pacer::Window::remove(PacerTime t) {
  if (auto it = std::lower_bound(times.begin(), times.end(), t); it != times.end() && *it == t)
    times.erase(it);
}

// ---- Pacer ----

Pacer::Pacer(PacerLimits limits, std::shared_ptr<PacerClock> clock)
    : limits_(limits), clock_(clock ? std::move(clock) : std::make_shared<SteadyClock>()) {}

Pacer::~Pacer() = default;

PacerTime Pacer::now() const { return clock_->now(); }

Pacer::ApiState& Pacer::apiState(std::string_view api) {
  auto it = apis_.find(api);
  if (it != apis_.end())
    return it->second;
  ApiState s;
  s.second.limit = limits_.callsPerApiPerSecond;
  s.second.span = std::chrono::seconds(1) + limits_.secondMargin;
  s.minute.limit = limits_.callsPerApiPerMinute;
  s.minute.span = std::chrono::minutes(1) + limits_.minuteMargin;
  return apis_.emplace(std::string(api), std::move(s)).first->second;
}

Pacer::KeyState* Pacer::keyState(const PacedCall& call) {
  if (call.kind == PacedCall::Kind::Other || call.key.empty())
    return nullptr;
  auto& map = call.kind == PacedCall::Kind::Edit ? messages_
              : call.kind == PacedCall::Kind::Card ? cards_
                                                   : chats_;
  auto [it, added] = map.try_emplace(std::string(call.key));
  if (added) {
    it->second.window.limit = call.kind == PacedCall::Kind::Edit ? limits_.editsPerMessagePerSecond
                              : call.kind == PacedCall::Kind::Card
                                  ? limits_.operationsPerCardPerSecond
                                  : limits_.sendsPerChatPerSecond;
    it->second.window.span = std::chrono::seconds(1) + limits_.secondMargin;
  }
  return &it->second;
}

// Forgets the chats, messages and cards with nothing reserved and nothing
// waiting, once there are twice as many as after the last sweep.
void Pacer::sweepKeys(PacerTime now) {
  if (chats_.size() + messages_.size() + cards_.size() < sweepAt_)
    return;
  for (auto* map : {&chats_, &messages_, &cards_}) {
    for (auto it = map->begin(); it != map->end();) {
      it->second.window.prune(now);
      if (it->second.pending == nullptr && !it->second.inFlight && it->second.waiters == 0 &&
          it->second.queue.empty() && it->second.window.times.empty())
        it = map->erase(it);
      else
        ++it;
    }
  }
  sweepAt_ = std::max(kFirstSweep, 2 * (chats_.size() + messages_.size() + cards_.size()));
}

// The earliest time from t on that has room in every window of the call.
PacerTime Pacer::slotFrom(ApiState& api, KeyState* key, PacerTime t) const {
  for (;;) {
    PacerTime before = t;
    t = api.second.earliest(t);
    t = api.minute.earliest(t);
    if (key != nullptr)
      t = key->window.earliest(t);
    if (t == before)
      return t;
  }
}

void Pacer::reserve(ApiState& api, KeyState* key, PacerTime t) {
  api.second.add(t);
  api.minute.add(t);
  if (key != nullptr)
    key->window.add(t);
}

void Pacer::unreserve(ApiState& api, KeyState* key, PacerTime t) {
  api.second.remove(t);
  api.minute.remove(t);
  if (key != nullptr)
    key->window.remove(t);
}

tl::expected<Pacer::Grant, Pacer::Refusal> Pacer::acquire(const support::Context& ctx,
                                                          const PacedCall& call,
                                                          PacerTime deadline,
                                                          PacerTime notBefore) {
  std::unique_lock lk(mu_);
  if (ctx.done())
    return tl::unexpected(Refusal::Cancelled);
  PacerTime now = clock_->now();
  sweepKeys(now);
  ApiState& api = apiState(call.api);
  api.second.prune(now);
  api.minute.prune(now);
  KeyState* key = keyState(call);
  if (key != nullptr)
    key->window.prune(now);
  const bool edit = key != nullptr && call.kind == PacedCall::Kind::Edit;
  const bool card = key != nullptr && call.kind == PacedCall::Kind::Card;

  Waiter me;
  me.order = call.order;
  bool tookOver = false;
  if (edit) {
    if (call.order != 0 && call.order < key->lastOrder)
      return Grant::Superseded;
    if (Waiter* w = key->pending) {
      if (call.order != 0 && w->order != 0 && call.order < w->order)
        return Grant::Superseded;
      // The waiting edit's time is taken over, with its reservation.
      if (w->slot >= notBefore && w->slot <= deadline) {
        w->superseded = true;
        w->cv.notify_all();
        key->pending = nullptr;
        me.slot = w->slot;
        tookOver = true;
      }
    }
  }
  if (!tookOver) {
    PacerTime t = slotFrom(api, key, std::max({now, notBefore, api.heldUntil}));
    if (t > deadline)
      return tl::unexpected(Refusal::Deadline);
    reserve(api, key, t);
    me.slot = t;
  }

  // An edit also waits for the message's edit in flight, so that the edits
  // of one message reach Feishu in the order they go; a card operation
  // waits for its card's operation in flight and for those that came
  // before it, so that they reach Feishu in the order they came.
  if (card)
    key->queue.push_back(&me);
  auto editFree = [&] {
    if (card)
      return !key->inFlight && key->queue.front() == &me;
    return !edit || !key->inFlight;
  };
  // Takes this card operation out of its card's queue; the one behind it
  // may be free to go now.
  auto leaveQueue = [&] {
    if (!card)
      return;
    auto it = std::find(key->queue.begin(), key->queue.end(), &me);
    if (it == key->queue.end())
      return;
    bool wasFront = it == key->queue.begin();
    key->queue.erase(it);
    if (wasFront && !key->queue.empty())
      key->queue.front()->cv.notify_all();
  };
  if (me.slot > now || !editFree()) {
    if (edit)
      key->pending = &me;
    if (key != nullptr)
      ++key->waiters;
    waiters_.insert(&me);
    std::optional<Refusal> refused;
    for (;;) {
      clock_->waitUntil(lk, me.cv, ctx.token(), me.slot, [&] { return me.superseded; });
      if (me.superseded)
        break;
      if (ctx.done()) {
        refused = Refusal::Cancelled;
        break;
      }
      now = clock_->now();
      if (now < me.slot)
        continue;
      if (!editFree()) {
        clock_->waitUntil(lk, me.cv, ctx.token(), deadline,
                          [&] { return me.superseded || editFree(); });
        if (me.superseded)
          break;
        if (ctx.done()) {
          refused = Refusal::Cancelled;
          break;
        }
        if (!editFree()) {
          refused = Refusal::Deadline;
          break;
        }
        // Going later than reserved: the time moves to where the windows
        // have room now.
        now = clock_->now();
        unreserve(api, key, me.slot);
        PacerTime t = slotFrom(api, key, std::max(now, me.slot));
        if (t > deadline) {
          me.slot = PacerTime{};
          refused = Refusal::Deadline;
          break;
        }
        reserve(api, key, t);
        me.slot = t;
        if (t > now)
          continue;
      }
      break;
    }
    waiters_.erase(&me);
    if (key != nullptr)
      --key->waiters;
    if (me.superseded)
      return Grant::Superseded; // the reservation went to the later edit
    if (edit && key->pending == &me)
      key->pending = nullptr;
    if (refused) {
      if (me.slot != PacerTime{})
        unreserve(api, key, me.slot);
      leaveQueue();
      return tl::unexpected(*refused);
    }
  }
  if (edit) {
    key->lastOrder = std::max(key->lastOrder, call.order);
    key->inFlight = true;
  }
  if (card) {
    // In flight before it leaves the queue, so that the next one waits
    // for finish.
    key->inFlight = true;
    leaveQueue();
  }
  return Grant::Go;
}

void Pacer::finish(const PacedCall& call) {
  if ((call.kind != PacedCall::Kind::Edit && call.kind != PacedCall::Kind::Card) ||
      call.key.empty())
    return;
  std::lock_guard lk(mu_);
  auto& map = call.kind == PacedCall::Kind::Edit ? messages_ : cards_;
  auto it = map.find(std::string(call.key));
  if (it == map.end())
    return;
  it->second.inFlight = false;
  if (Waiter* w = it->second.pending)
    w->cv.notify_all();
  if (!it->second.queue.empty())
    it->second.queue.front()->cv.notify_all();
}

void Pacer::holdApi(std::string_view api, PacerTime until) {
  std::lock_guard lk(mu_);
  ApiState& s = apiState(api);
  s.heldUntil = std::max(s.heldUntil, until);
}

std::size_t Pacer::waiting() const {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

void Pacer::clockMoved() {
  std::lock_guard lk(mu_);
  for (Waiter* w : waiters_)
    w->cv.notify_all();
}

} // namespace feishu
