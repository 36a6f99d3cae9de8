#pragma once
// A bounded FIFO queue. Offers never wait (a full queue refuses); takers wait
// until an item arrives, the queue is closed, or their context ends.

#include <atomic>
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
      size_.store(items_.size(), std::memory_order_release);
      wake = waiting_ > 0; // a busy taker finds the item without a wake-up
    }
    if (wake)
      cv_.notify_one();
    return true;
  }

  // The next item; nothing once the queue is closed and drained, or ctx ends.
  std::optional<T> pop(const Context& ctx) {
    // A producer that is mid-burst usually adds the next item within a few
    // microseconds; waiting that long without sleeping saves a sleep and a
    // wake-up per item, which dominate the cost of small items.
    for (int i = 0; i < kSpins && size_.load(std::memory_order_acquire) == 0 &&
                    !closedFlag_.load(std::memory_order_relaxed);
         ++i)
      spinPause();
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
    size_.store(items_.size(), std::memory_order_release);
    return item;
  }

  // Wakes every taker; items still queued are dropped.
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      closedFlag_.store(true);
      items_.clear();
      size_.store(0);
    }
    cv_.notify_all();
  }

  size_t size() {
    std::lock_guard lk(mu_);
    return items_.size();
  }

private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  static constexpr int kSpins = 2000;
  static void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  size_t capacity_;
  size_t waiting_ = 0;
  bool closed_ = false;
  // Mirrors of the size and the closed flag, read without the lock while spinning.
  std::atomic<size_t> size_{0};
  std::atomic<bool> closedFlag_{false};
};

} // namespace support
