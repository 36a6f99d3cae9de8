// Event subscriptions: the host pushes "event.deliver" EVENTs; each
// subscription has a bounded queue and one task, so the read loop never waits
// for a handler and one subscription's events are handled in order.

#include "sdk/sdk.h"

#include <algorithm>

namespace sdk {

using support::json::ObjectReader;

Result<std::string> Sdk::subscribeEvent(const Context& ctx, const std::string& pattern,
                                        EventHandler handler) {
  std::string id;
  if (auto st = subscribeEvents(ctx, "event.subscribe", pattern, std::move(handler), id); !st)
    return tl::unexpected(st.error());
  return id;
}

Status Sdk::unsubscribeEvent(const Context& ctx, const std::string& subscriptionId) {
  return unsubscribeEvents(ctx, "event.unsubscribe", subscriptionId);
}

Status Sdk::subscribeEvents(const Context& ctx, const std::string& method,
                            const std::string& pattern, EventHandler handler, std::string& id) {
  if (!connection())
    return tl::unexpected(bus::kConnectionClosed);
  if (!handler)
    return support::fail("nil event handler");
  auto r = callHost(ctx, method, bus::Payload(bj::value(bj::object{{"pattern", pattern}})));
  if (!r)
    return tl::unexpected(r.error());
  if (auto st = ObjectReader(*r, "subscribeResult").str("subscription_id", id).status(); !st)
    return st;
  if (id.empty())
    return support::fail("empty subscription id");
  std::lock_guard lk(mu_);
  eventHandlers_[id] = std::make_shared<const EventHandler>(std::move(handler));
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
    eventHandlers_.erase(id);
    handlersVersion_.fetch_add(1, std::memory_order_release);
    if (auto it = eventQueues_.find(id); it != eventQueues_.end()) {
      queue = it->second;
      eventQueues_.erase(it);
      queue->close();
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
  std::shared_ptr<EventQueue> queue;
  bool fresh = false;
  {
    std::lock_guard lk(mu_);
    if (eventHandlers_.find(id) == eventHandlers_.end())
      return;
    auto& q = eventQueues_[id];
    if (!q) {
      q = std::make_shared<EventQueue>(kEventQueueCapacity);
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
  // Offered outside mu_, which the queue tasks and every request take. Only
  // this read loop offers, so the events of a subscription keep their order.
  // A queue closed in between belongs to a subscription that just ended: its
  // events are dropped like those still queued, without a warning.
  // A queue's sleeping task is woken once the read loop has routed every
  // envelope at hand (or a batch has gathered), not for each event of a burst.
  if (!queue->tryPush(std::move(event), /*wakeNow=*/false)) {
    if (!queue->isClosed())
      log_.warn("pluginsdk.event_queue_full", {{"subscription_id", id}});
    return;
  }
  if (std::find(owedWakes_.begin(), owedWakes_.end(), queue) == owedWakes_.end())
    owedWakes_.push_back(std::move(queue));
}

void Sdk::wakeEventQueues() {
  for (auto& q : owedWakes_)
    q->wakeOwed();
  owedWakes_.clear();
}

void Sdk::runEventQueue(const std::string& id, std::shared_ptr<EventQueue> queue) {
  Context svc = serviceContext();
  std::shared_ptr<const EventHandler> handler;
  std::uint64_t seen = 0;
  for (;;) {
    std::optional<RuntimeEvent> event = queue->pop(svc);
    if (!event)
      return;
    // The handler is looked up again only after the subscriptions changed;
    // one removed in the meantime ends the task.
    if (!handler || handlersVersion_.load(std::memory_order_acquire) != seen) {
      std::lock_guard lk(mu_);
      seen = handlersVersion_.load(std::memory_order_relaxed);
      auto it = eventHandlers_.find(id);
      if (it == eventHandlers_.end())
        return;
      handler = it->second;
    }
    (*handler)(svc, *event);
  }
}

} // namespace sdk
