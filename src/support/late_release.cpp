#include "support/late_release.h"

namespace support {

void LateRelease::release(std::shared_ptr<void> object) {
  {
    std::lock_guard lk(mu_);
    if (running_) {
      queue_.push_back(std::move(object));
      cv_.notify_one();
      return;
    }
  }
  object.reset(); // no runner: freed here, outside the lock
}

void LateRelease::run(const Context& ctx) {
  std::unique_lock lk(mu_);
  if (running_)
    return;
  running_ = true;
  for (;;) {
    cv_.wait(lk, ctx.token(), [&] { return !queue_.empty(); });
    std::vector<std::shared_ptr<void>> batch;
    batch.swap(queue_);
    if (ctx.done())
      running_ = false; // later hand-overs are freed by their callers
    lk.unlock();
    batch.clear();
    if (ctx.done())
      return;
    lk.lock();
  }
}

} // namespace support
