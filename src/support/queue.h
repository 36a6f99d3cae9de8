#pragma once
// A bounded FIFO queue. Offers never wait (a full queue refuses); takers wait
// until an item arrives, the queue is closed, or their context ends.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "support/context.h"

namespace support {

template <class T>
class BoundedQueue {
public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // False when the queue is full or closed.
  bool tryPush(T item) {
    bool wake;
    {
      std::lock_guard lk(mu_);
      if (closed_ || items_.size() >= capacity_)
        return false;
      items_.push_back(std::move(item));
      wake = waiting_ > 0; // a busy taker finds the item without a wake-up
    }
    if (wake)
      cv_.notify_one();
    return true;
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
  bool closed_ = false;
};

} // namespace support
