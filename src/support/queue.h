#pragma once
// A bounded FIFO queue. Offers never wait (a full queue refuses); takers wait
// until an item arrives, the queue is closed, or their context ends. An offer
// may leave the wake-up of a sleeping taker to a later wakeOwed(), so that a
// producer with more items at hand wakes the taker once for all of them.
// Besides the count, the queue may bound the bytes its items hold, each item
// weighed by the producer when it is offered.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "support/context.h"

namespace support {

template <class T>
class BoundedQueue {
public:
  explicit BoundedQueue(size_t capacity, size_t byteCapacity = std::numeric_limits<size_t>::max())
      : capacity_(capacity), byteCapacity_(byteCapacity) {}

  // False when the queue is full or closed. With wakeNow false a sleeping
  // taker is woken only by wakeOwed(), or once kWakeBatch items wait.
  bool tryPush(T item, bool wakeNow = true) { return tryPush(std::move(item), 0, wakeNow); }

  // An item that holds about `bytes`. False when the queue is closed, holds
  // its count of items, or would hold more than its bytes with this one; an
  // empty queue takes an item of any size, so that no item is refused for
  // being large alone.
  bool tryPush(T item, size_t bytes, bool wakeNow) {
    return push(std::move(item), bytes, /*always=*/false, wakeNow);
  }

  // Queues the item however full the queue is; it still counts toward both
  // bounds, so the offers after it are refused until the taker catches up.
  // False only when the queue is closed.
  bool pushAlways(T item, size_t bytes, bool wakeNow = true) {
    return push(std::move(item), bytes, /*always=*/true, wakeNow);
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
    T item = std::move(items_.front().item);
    bytes_ -= items_.front().bytes;
    items_.pop_front();
    return item;
  }

  // Wakes every taker; items still queued are dropped.
  void close() {
    std::deque<Entry> dropped; // destroyed after the lock
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      dropped.swap(items_);
      bytes_ = 0;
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

  // The bytes of the items waiting, as weighed when they were offered.
  size_t bytes() {
    std::lock_guard lk(mu_);
    return bytes_;
  }

private:
  struct Entry {
    T item;
    size_t bytes;
  };

  bool push(T item, size_t bytes, bool always, bool wakeNow) {
    bool wake;
    {
      std::lock_guard lk(mu_);
      if (closed_)
        return false;
      if (!always && (items_.size() >= capacity_ ||
                      (!items_.empty() && bytes_ + bytes > byteCapacity_)))
        return false;
      items_.push_back(Entry{std::move(item), bytes});
      bytes_ += bytes;
      // A busy taker finds the item without a wake-up.
      wake = waiting_ > 0 && (wakeNow || items_.size() >= kWakeBatch);
      wakeOwed_ = waiting_ > 0 && !wake;
    }
    if (wake)
      cv_.notify_one();
    return true;
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Entry> items_;
  size_t capacity_;
  size_t byteCapacity_;
  size_t bytes_ = 0;
  size_t waiting_ = 0;
  bool wakeOwed_ = false;
  bool closed_ = false;
  // Items that wake a sleeping taker even while its wake-up is deferred.
  static constexpr size_t kWakeBatch = 32;
};

} // namespace support
