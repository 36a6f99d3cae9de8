#pragma once
// A bounded FIFO queue. Offers never wait (a full queue refuses); takers wait
// until an item arrives, the queue is closed, or their context ends. An offer
// may leave the wake-up of a sleeping taker to a later wakeOwed(), so that a
// producer with more items at hand wakes the taker once for all of them.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "support/context.h"

namespace support {

template <class T>
class BoundedQueue {
public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // False when the queue is full or closed. With wakeNow false a sleeping
  // taker is woken only by wakeOwed(), or once kWakeBatch items wait.
  bool tryPush(T item, bool wakeNow = true) {
    bool wake;
    {
      std::lock_guard lk(mu_);
      if (closed_ || items_.size() >= capacity_)
        return false;
      items_.push_back(std::move(item));
      // A busy taker finds the item without a wake-up.
      wake = waiting_ > 0 && (wakeNow || items_.size() >= kWakeBatch);
      wakeOwed_ = waiting_ > 0 && !wake;
    }
    if (wake)
      cv_.notify_one();
    return true;
  }

  // Wakes a taker that sleeps although items wait for it.
  void wakeOwed() {
    bool wake;
    {
      std::lock_guard lk(mu_);
      wake = std::exchange(wakeOwed_, false) && waiting_ > 0 && !items_.empty();
    }
    if (wake)
      cv_.notify_one();
  }

  // The next item; nothing once the queue is closed and drained, or ctx ends.
  std::optional<T> pop(const Context& ctx) {
    std::unique_lock lk(mu_);
    if (items_.empty() && !closed_) {
      ++waiting_;
      cv_.wait(lk, ctx.token(), [&] { return !items_.empty() || closed_; });
      --waiting_;
    }
    if (items_.empty() || ctx.done())
      return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Wakes every taker; items still queued are dropped.
  void close() {
    std::deque<T> dropped; // destroyed after the lock
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      dropped.swap(items_);
    }
    cv_.notify_all();
  }

  bool isClosed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

  size_t size() {
    std::lock_guard lk(mu_);
    return items_.size();
  }

private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  size_t capacity_;
  size_t waiting_ = 0;
  bool wakeOwed_ = false;
  bool closed_ = false;
  // Items that wake a sleeping taker even while its wake-up is deferred.
  static constexpr size_t kWakeBatch = 32;
};

} // namespace support
