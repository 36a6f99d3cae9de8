// Event subscriptions: the host pushes "event.deliver" EVENTs; each
// subscription has a queue bounded by count and by bytes and one task, so the
// read loop never waits for a handler and one subscription's events are
// handled in order.

#include "sdk/sdk.h"

#include <algorithm>
#include <exception>

namespace sdk {

using support::json::ObjectReader;

namespace {

// A rough cost of one JSON node (the value, its entry in its container, the
// allocation of its text) besides the text itself.
constexpr size_t kNodeBytes = 32;
// Events that hold less are kept in the storage they came in even when
// trimmed, since copying them out would free little.
constexpr size_t kCopyTrimmedAbove = 16 * 1024;

size_t estimateBytes(const bj::value& v) {
  switch (v.kind()) {
  case bj::kind::string:
    return kNodeBytes + v.get_string().size();
  case bj::kind::array: {
    size_t n = kNodeBytes;
    for (const auto& e : v.get_array())
      n += estimateBytes(e);
    return n;
  }
  case bj::kind::object: {
    size_t n = kNodeBytes;
    for (const auto& kv : v.get_object())
      n += kv.key().size() + estimateBytes(kv.value());
    return n;
  }
  default:
    return kNodeBytes;
  }
}

// The bytes an event holds: the lengths of its texts and keys and a cost per node.
size_t estimateBytes(const RuntimeEvent& e) {
  size_t n = sizeof(RuntimeEvent) + e.type.size() + e.source.size() + e.eventId.size() +
             e.timestamp.size();
  for (const auto& kv : e.data)
    n += kNodeBytes + kv.key().size() + estimateBytes(kv.value());
  return n;
}

// The event with its data copied out of the storage it came in. The data of
// a delivered event lives in the arena its whole frame was parsed into, and
// an arena frees nothing until the last of its values goes: a five-megabyte
// text cut to a few kilobytes would otherwise keep all five megabytes while
// it waits.
RuntimeEvent withOwnStorage(RuntimeEvent& e) {
  return RuntimeEvent{std::move(e.type), bj::object(e.data, bj::storage_ptr()),
                      std::move(e.source), std::move(e.eventId), std::move(e.timestamp)};
}

} // namespace

Result<std::string> Sdk::subscribeEvent(const Context& ctx, const std::string& pattern,
                                        EventHandler handler, SubscribeOptions options) {
  std::string id;
  if (auto st = subscribeEvents(ctx, "event.subscribe", pattern,
                                Subscription{std::move(handler), std::move(options)}, id);
      !st)
    return tl::unexpected(st.error());
  return id;
}

std::optional<Sdk::EventQueueLoad> Sdk::eventQueueLoad(const std::string& subscriptionId) {
  std::shared_ptr<EventQueue> queue;
  {
    std::lock_guard lk(mu_);
    auto it = eventQueues_.find(subscriptionId);
    if (it == eventQueues_.end())
      return std::nullopt;
    queue = it->second;
  }
  // Two readings of a queue that may change in between: each is exact, the
  // pair only nearly so while events flow.
  return EventQueueLoad{queue->events.size(), queue->events.bytes()};
}

Status Sdk::unsubscribeEvent(const Context& ctx, const std::string& subscriptionId) {
  return unsubscribeEvents(ctx, "event.unsubscribe", subscriptionId);
}

Status Sdk::subscribeEvents(const Context& ctx, const std::string& method,
                            const std::string& pattern, Subscription sub, std::string& id) {
  if (!connection())
    return tl::unexpected(bus::kConnectionClosed);
  if (!sub.handler)
    return support::fail("nil event handler");
  auto r = callHost(ctx, method, bus::Payload(bj::value(bj::object{{"pattern", pattern}})));
  if (!r)
    return tl::unexpected(r.error());
  if (auto st = ObjectReader(*r, "subscribeResult").str("subscription_id", id).status(); !st)
    return st;
  if (id.empty())
    return support::fail("empty subscription id");
  std::lock_guard lk(mu_);
  subscriptions_[id] = std::make_shared<const Subscription>(std::move(sub));
  handlersVersion_.fetch_add(1, std::memory_order_release);
  return support::ok();
}

Status Sdk::unsubscribeEvents(const Context& ctx, const std::string& method,
                              const std::string& id) {
  if (!connection())
    return tl::unexpected(bus::kConnectionClosed);
  if (id.empty())
    return support::ok();
  auto r = callHost(ctx, method, bus::Payload(bj::value(bj::object{{"subscription_id", id}})));
  std::shared_ptr<EventQueue> queue;
  {
    std::lock_guard lk(mu_);
    subscriptions_.erase(id);
    handlersVersion_.fetch_add(1, std::memory_order_release);
    if (auto it = eventQueues_.find(id); it != eventQueues_.end()) {
      queue = it->second;
      eventQueues_.erase(it);
      queue->events.close();
    }
  }
  if (!r)
    return tl::unexpected(r.error());
  return support::ok();
}

void Sdk::handleEvent(bus::Envelope env) {
  if (env.method != "event.deliver")
    return;
  std::string id;
  RuntimeEvent fields;
  static const bj::value kNull;
  bj::value* params = env.params ? std::get_if<bj::value>(&*env.params) : nullptr;
  // The event's data map is taken out of the envelope before the other fields
  // are decoded, and later moved into the event by construction: that keeps
  // the tree's own storage, where assigning to a map with other storage would
  // copy it.
  std::optional<bj::object> data;
  if (bj::object* p = params ? params->if_object() : nullptr) {
    if (auto ev = p->find("event"); ev != p->end()) {
      if (bj::object* eo = ev->value().if_object()) {
        if (auto d = eo->find("data"); d != eo->end() && d->value().is_object()) {
          data.emplace(std::move(d->value().get_object()));
          eo->erase(d);
        }
      }
    }
  }
  auto st =
      ObjectReader(params ? *params : kNull, "eventDeliverParams")
          .str("subscription_id", id)
          .record("event", fields, [](const bj::value& v, RuntimeEvent& e) { return decode(v, e); })
          .status();
  if (!st) {
    log_.warn("pluginsdk.event_decode_failed", {{"err", st.error()}});
    return;
  }
  RuntimeEvent event{
      std::move(fields.type), data ? bj::object(std::move(*data)) : std::move(fields.data),
      std::move(fields.source), std::move(fields.eventId), std::move(fields.timestamp)};
  std::shared_ptr<const Subscription> sub;
  std::shared_ptr<EventQueue> queue;
  bool fresh = false;
  {
    std::lock_guard lk(mu_);
    auto it = subscriptions_.find(id);
    if (it == subscriptions_.end())
      return;
    sub = it->second;
    auto& q = eventQueues_[id];
    if (!q) {
      q = std::make_shared<EventQueue>();
      fresh = true;
    }
    queue = q;
  }
  // Started outside mu_. A queue whose task the system refused is taken away
  // again with its event, so that the subscription's next event tries anew
  // rather than filling a queue that nobody reads.
  if (fresh) {
    if (!tasks_.spawn("events " + id, [this, id, q = queue] { runEventQueue(id, q); })) {
      std::lock_guard lk(mu_);
      if (auto it = eventQueues_.find(id); it != eventQueues_.end() && it->second == queue)
        eventQueues_.erase(it);
      return;
    }
  }
  offerEvent(id, *sub, queue, std::move(event));
}

void Sdk::offerEvent(const std::string& id, const Subscription& sub,
                     const std::shared_ptr<EventQueue>& queue, RuntimeEvent event) {
  // The subscriber's own calls are made outside mu_, like every callback.
  // One that throws would end the read loop and the session with it: the
  // event is dropped instead.
  size_t bytes = estimateBytes(event);
  bool keep = false;
  bool copyOut = false;
  try {
    if (sub.options.trim) {
      size_t before = bytes;
      sub.options.trim(event);
      bytes = estimateBytes(event);
      // Left in its arena, a trimmed event still holds what it held before.
      copyOut = before >= kCopyTrimmedAbove && bytes <= before / 2;
      if (!copyOut)
        bytes = std::max(bytes, before);
    }
    keep = sub.options.keep && sub.options.keep(event);
  } catch (const std::exception& e) {
    log_.warn("pluginsdk.event_trim_failed", {{"subscription_id", id}, {"err", e.what()}});
    return;
  }
  // Offered outside mu_, which the queue tasks and every request take. Only
  // this read loop offers, so the events of a subscription keep their order.
  // A queue closed in between belongs to a subscription that just ended: its
  // events are dropped like those still queued, without a warning.
  // A queue's sleeping task is woken once the read loop has routed every
  // envelope at hand (or a batch has gathered), not for each event of a burst.
  auto& events = queue->events;
  RuntimeEvent held = copyOut ? withOwnStorage(event) : std::move(event);
  bool queued = keep ? events.pushAlways(std::move(held), bytes, /*wakeNow=*/false)
                     : events.tryPush(std::move(held), bytes, /*wakeNow=*/false);
  if (!queued) {
    if (!events.isClosed())
      reportDrops(id, *queue, /*dropped=*/true);
    return;
  }
  reportDrops(id, *queue, /*dropped=*/false);
  if (std::find(owedWakes_.begin(), owedWakes_.end(), queue) == owedWakes_.end())
    owedWakes_.push_back(queue);
}

void Sdk::reportDrops(const std::string& id, EventQueue& queue, bool dropped) {
  if (dropped)
    ++queue.unreported;
  if (queue.unreported == 0)
    return;
  // Drops left over from a burst are told with the next event that passes a
  // second later, so that a count is not held back until the next overflow.
  auto now = now_();
  if (queue.lastWarning && now - *queue.lastWarning < kEventDropWarningEvery)
    return;
  queue.lastWarning = now;
  log_.warn("pluginsdk.event_queue_full",
            {{"subscription_id", id}, {"dropped", std::exchange(queue.unreported, 0)}});
}

void Sdk::wakeEventQueues() {
  for (auto& q : owedWakes_)
    q->events.wakeOwed();
  owedWakes_.clear();
}

void Sdk::runEventQueue(const std::string& id, std::shared_ptr<EventQueue> queue) {
  Context svc = serviceContext();
  std::shared_ptr<const Subscription> sub;
  std::uint64_t seen = 0;
  for (;;) {
    std::optional<RuntimeEvent> event = queue->events.pop(svc);
    if (!event)
      return;
    // The handler is looked up again only after the subscriptions changed;
    // one removed in the meantime ends the task.
    if (!sub || handlersVersion_.load(std::memory_order_acquire) != seen) {
      std::lock_guard lk(mu_);
      seen = handlersVersion_.load(std::memory_order_relaxed);
      auto it = subscriptions_.find(id);
      if (it == subscriptions_.end())
        return;
      sub = it->second;
    }
    sub->handler(svc, *event);
  }
}

} // namespace sdk
