#include "support/lanes.h"

#include <exception>
#include <new>
#include <system_error>

#include "support/log.h"
#include "support/thread_name.h"

namespace support {

Lanes::Lanes(Options options) : opts_(std::move(options)) {}

Lanes::~Lanes() {
  std::list<std::thread> toJoin;
  {
    std::unique_lock lk(mu_);
    stopping_ = true;
    workCv_.notify_all();
    // Threads end once nothing is ready, so every job submitted runs first.
    idleCv_.wait(lk, [&] { return threads_ == 0; });
    toJoin.splice(toJoin.end(), finished_);
  }
  for (auto& t : toJoin)
    t.join();
}

namespace {
// The Lanes whose job the calling thread runs, if any.
thread_local const Lanes* tCurrent = nullptr;
constexpr std::size_t kKeptIdleKeys = 64;
} // namespace

bool Lanes::staffLocked(std::size_t taking, std::string* refused) {
  if (ready_.size() <= taking)
    return true;
  std::size_t needed = ready_.size() - taking;
  // Every idle thread takes a ready key when it wakes. One that was notified
  // and has not woken yet still counts as idle, so a burst may start a
  // thread more than it needs, never one fewer.
  if (idle_ >= needed) {
    for (std::size_t i = 0; i < needed; ++i)
      workCv_.notify_one();
    return true;
  }
  if (idle_ > 0)
    workCv_.notify_all();
  for (needed -= idle_; needed > 0 && threads_ < opts_.maxThreads; --needed) {
    running_.emplace_back();
    auto self = std::prev(running_.end());
    try {
      *self = std::thread([this, self] { work(self); });
      ++threads_;
    } catch (const std::system_error& e) {
      *refused = e.what();
    } catch (const std::bad_alloc& e) {
      *refused = e.what();
    }
    if (!refused->empty()) {
      running_.erase(self);
      return threads_ > 0;
    }
  }
  // Beyond maxThreads the busy threads take the rest in turn.
  return true;
}

void Lanes::sweepLocked() {
  if (lanes_.size() <= 2 * kKeptIdleKeys)
    return;
  std::size_t idleKeys = 0;
  for (auto it = lanes_.begin(); it != lanes_.end();) {
    if (it->second.jobs.empty() && !it->second.running && !it->second.queued &&
        ++idleKeys > kKeptIdleKeys)
      it = lanes_.erase(it);
    else
      ++it;
  }
}

Status Lanes::submit(const std::string& key, std::function<void()> job) {
  std::list<std::thread> toJoin;
  Status result;
  std::string refused;
  {
    std::lock_guard lk(mu_);
    toJoin.splice(toJoin.end(), finished_);
    if (!lanes_.contains(key))
      sweepLocked();
    Lane& lane = lanes_[key];
    lane.jobs.push_back(std::move(job));
    ++pending_;
    if (!lane.running && !lane.queued) {
      lane.queued = true;
      ready_.push_back(key);
      // From a job of these lanes the running thread takes the key up when
      // the job returns; from outside a thread must be found now.
      if (tCurrent != this && !staffLocked(0, &refused)) {
        // Nobody will ever run it: the job goes back to the caller.
        ready_.pop_back();
        lane.jobs.pop_back();
        lane.queued = false;
        --pending_;
        result = fail(refused);
      }
    }
  }
  if (!refused.empty())
    log::defaultLogger().error("task.spawn_failed", {{"task", opts_.threadName}, {"err", refused}});
  for (auto& t : toJoin)
    t.join();
  return result;
}

void Lanes::work(std::list<std::thread>::iterator self) {
  nameThisThread(opts_.threadName);
  tCurrent = this;
  std::unique_lock lk(mu_);
  for (;;) {
    if (ready_.empty()) {
      if (stopping_)
        break;
      ++idle_;
      const bool woken =
          workCv_.wait_for(lk, opts_.linger, [&] { return !ready_.empty() || stopping_; });
      --idle_;
      if (!woken)
        break; // idle for the whole linger time
      continue;
    }
    std::string key = std::move(ready_.front());
    ready_.pop_front();
    auto it = lanes_.find(key);
    it->second.queued = false;
    it->second.running = true;
    std::function<void()> job = std::move(it->second.jobs.front());
    it->second.jobs.pop_front();
    lk.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      log::defaultLogger().error("task.panic", {{"task", opts_.threadName}, {"err", e.what()}});
    } catch (...) {
      log::defaultLogger().error("task.panic",
                                 {{"task", opts_.threadName}, {"err", "unknown exception"}});
    }
    job = nullptr; // its captures go before the job counts as done
    lk.lock();
    it = lanes_.find(key); // other keys may have come and gone meanwhile
    it->second.running = false;
    if (!it->second.jobs.empty()) {
      it->second.queued = true;
      ready_.push_back(std::move(key));
    }
    if (--pending_ == 0)
      idleCv_.notify_all();
    // This thread takes one ready key next; the others need threads of
    // their own (keys the job submitted were left for this moment).
    std::string refused;
    if (!staffLocked(ready_.empty() ? 0 : 1, &refused) || !refused.empty()) {
      lk.unlock();
      log::defaultLogger().error("task.spawn_failed",
                                 {{"task", opts_.threadName}, {"err", refused}});
      lk.lock();
    }
  }
  --threads_;
  tCurrent = nullptr;
  // The thread's own handle moves to finished_, to be joined by the next
  // submit or by the destructor; after this nothing of *this is touched but
  // the lock, which the waiting destructor takes only once it is released.
  finished_.splice(finished_.end(), running_, self);
  idleCv_.notify_all();
}

void Lanes::waitIdle() {
  std::unique_lock lk(mu_);
  idleCv_.wait(lk, [&] { return pending_ == 0; });
}

std::size_t Lanes::pending() {
  std::lock_guard lk(mu_);
  return pending_;
}

std::size_t Lanes::threads() {
  std::lock_guard lk(mu_);
  return threads_;
}

} // namespace support
