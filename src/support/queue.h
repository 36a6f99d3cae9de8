#pragma once
// A bounded FIFO queue. Offers never wait (a full queue refuses); takers wait
// until an item arrives, the queue is closed, or their context ends.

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
      std::lock_guard lk(mu_);
      if (closed_ || items_.size() >= capacity_)
        return false;
      items_.push_back(std::move(item));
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
    std::optional<T> drop; // an item not handed back goes after the lock
    std::unique_lock lk(mu_);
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
    return item;
  }

  // Wakes every taker; items still queued are dropped.
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      items_.clear();
      handedBack_.clear();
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
  std::vector<T> handedBack_;
  static constexpr size_t kMaxHandedBack = 256;
  size_t capacity_;
  size_t waiting_ = 0;
  bool closed_ = false;
};

} // namespace support
