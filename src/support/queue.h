#pragma once
// A bounded FIFO queue. Offers never wait (a full queue refuses); takers wait
// until an item arrives, the queue is closed, or their context ends.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "support/context.h"

namespace support {

template <class T>
class BoundedQueue {
public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // False when the queue is full or closed. Items that takers handed back
  // (see pop) are destroyed here, on the producing thread.
  bool tryPush(T item) {
    // Per producing thread: exchanged with the handed-back items under the
    // lock, emptied after it. Both vectors keep their capacity.
    thread_local std::vector<T> finished;
    bool wake;
    {
      std::unique_lock lk(mu_, std::defer_lock);
      lockBriefly(lk);
      if (closed_ || items_.size() >= capacity_)
        return false;
      items_.push_back(std::move(item));
      size_.store(items_.size(), std::memory_order_release);
      wake = waiting_ > 0; // a busy taker finds the item without a wake-up
      if (!handedBack_.empty())
        handedBack_.swap(finished);
    }
    if (wake)
      cv_.notify_one();
    finished.clear();
    return true;
  }

  // The next item; nothing once the queue is closed and drained, or ctx ends.
  // A taker may hand back the item it finished with (handled is left empty):
  // it is destroyed by the next tryPush, so memory goes back to the allocator
  // on the thread that took it from there. Freeing on another thread than the
  // allocating one makes the two threads contend for the allocator's locks,
  // which at high rates costs more than the items' handling. At most
  // kMaxHandedBack items wait for a push, so a quiet producer after a burst
  // holds little; beyond that the taker destroys its items itself.
  std::optional<T> pop(const Context& ctx) {
    std::optional<T> none;
    return pop(ctx, none);
  }
  std::optional<T> pop(const Context& ctx, std::optional<T>& handled) {
    // A producer that is mid-burst usually adds the next item within a few
    // microseconds; waiting that long without sleeping saves a sleep and a
    // wake-up per item, which dominate the cost of small items.
    for (int i = 0; i < kSpins && size_.load(std::memory_order_acquire) == 0 &&
                    !closedFlag_.load(std::memory_order_relaxed);
         ++i)
      spinPause();
    std::optional<T> drop; // an item not handed back goes after the lock
    std::unique_lock lk(mu_, std::defer_lock);
    lockBriefly(lk);
    if (handled) {
      if (!closed_ && handedBack_.size() < kMaxHandedBack)
        handedBack_.push_back(std::move(*handled));
      else
        drop.emplace(std::move(*handled));
      handled.reset();
    }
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
      handedBack_.clear();
      size_.store(0);
    }
    cv_.notify_all();
  }

  bool isClosed() const { return closedFlag_.load(); }

  size_t size() {
    std::lock_guard lk(mu_);
    return items_.size();
  }

private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  std::vector<T> handedBack_;
  static constexpr int kSpins = 2000;
  static constexpr size_t kMaxHandedBack = 256;
  static void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  // The lock is held for a few dozen nanoseconds at a time, but a taker that
  // spun until an item appeared tries to take it while the producer still
  // holds it. Blocking there puts the taker to sleep and makes the producer
  // pay a wake-up on unlock; trying again for a moment almost always gets it.
  static constexpr int kLockSpins = 200;
  void lockBriefly(std::unique_lock<std::mutex>& lk) {
    for (int i = 0; i < kLockSpins; ++i) {
      if (lk.try_lock())
        return;
      spinPause();
    }
    lk.lock();
  }
  size_t capacity_;
  size_t waiting_ = 0;
  bool closed_ = false;
  // Mirrors of the size and the closed flag, read without the lock while spinning.
  std::atomic<size_t> size_{0};
  std::atomic<bool> closedFlag_{false};
};

} // namespace support
