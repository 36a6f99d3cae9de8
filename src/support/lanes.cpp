#include "support/lanes.h"

#include <algorithm>
#include <exception>
#include <new>
#include <system_error>

#include "support/log.h"
#include "support/thread_name.h"

namespace support {

Lanes::Lanes(Options options) : opts_(std::move(options)) {}

Lanes::~Lanes() {
  std::list<Worker> toJoin;
  {
    std::unique_lock lk(mu_);
    stopping_ = true;
    workCv_.notify_all();
    watchCv_.notify_all();
    // Threads end once nothing is ready, so every job submitted runs first.
    idleCv_.wait(lk, [&] { return threads_ == 0; });
    toJoin.splice(toJoin.end(), finished_);
  }
  for (auto& w : toJoin)
    w.thread.join();
}

namespace {
// The Lanes whose job the calling thread runs, if any.
thread_local const Lanes* tCurrent = nullptr;
constexpr std::size_t kKeptIdleKeys = 64;
} // namespace

std::size_t Lanes::concurrencyLimit() const {
  if (opts_.concurrency == 0 || opts_.concurrency > opts_.maxThreads)
    return opts_.maxThreads;
  return opts_.concurrency;
}

std::size_t Lanes::runnableLocked(Clock::time_point t, Clock::time_point* nextStall) const {
  std::size_t runnable = 0;
  *nextStall = Clock::time_point::max();
  for (const Worker& w : running_) {
    if (!w.busy)
      continue;
    const auto stallsAt = w.since + opts_.stallAfter;
    if (stallsAt > t) {
      ++runnable;
      *nextStall = std::min(*nextStall, stallsAt);
    }
  }
  return runnable;
}

bool Lanes::mayTakeLocked(Clock::time_point* nextStall) const {
  const std::size_t limit = concurrencyLimit();
  // Below the limit even if no job has stalled: no need to look at the clock.
  if (busy_ < limit)
    return true;
  return runnableLocked(Clock::now(), nextStall) < limit;
}

bool Lanes::startThreadLocked(std::string* refused) {
  if (threads_ >= opts_.maxThreads)
    return false;
  running_.emplace_back();
  auto self = std::prev(running_.end());
  try {
    self->thread = std::thread([this, self] { work(self); });
    ++threads_;
    ++starting_;
    return true;
  } catch (const std::system_error& e) {
    *refused = e.what();
  } catch (const std::bad_alloc& e) {
    *refused = e.what();
  }
  running_.erase(self);
  return false;
}

bool Lanes::staffLocked(std::string* refused) {
  if (ready_.empty())
    return true;
  const std::size_t limit = concurrencyLimit();
  std::size_t runnable = busy_;
  if (busy_ >= limit) {
    Clock::time_point nextStall;
    runnable = runnableLocked(Clock::now(), &nextStall);
  }
  const std::size_t slots = runnable < limit ? limit - runnable : 0;
  const std::size_t run = std::min(ready_.size(), slots);
  // Keys left waiting need a thread that notices when a busy one stalls.
  const bool watch = ready_.size() > run && watching_ == 0;
  std::size_t wanted = run + (watch ? 1 : 0);
  // A thread that is starting takes a ready key (or watches) without being
  // woken; so does every idle thread once notified. One notified that has
  // not woken yet still counts as idle; the thread that takes a key looks
  // for threads for the rest, so none is left without.
  wanted -= std::min(wanted, starting_);
  if (idle_ >= wanted) {
    for (std::size_t i = 0; i < wanted; ++i)
      workCv_.notify_one();
    return true;
  }
  if (idle_ > 0)
    workCv_.notify_all();
  for (wanted -= idle_; wanted > 0; --wanted)
    if (!startThreadLocked(refused))
      break;
  // Beyond maxThreads the busy threads take the rest in turn.
  return refused->empty() || threads_ > 0;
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
  std::list<Worker> toJoin;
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
      if (tCurrent != this && !staffLocked(&refused)) {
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
  for (auto& w : toJoin)
    w.thread.join();
  return result;
}

void Lanes::work(WorkerIt self) {
  nameThisThread(opts_.threadName);
  tCurrent = this;
  std::unique_lock lk(mu_);
  --starting_;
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
    Clock::time_point nextStall;
    if (!mayTakeLocked(&nextStall)) {
      // As many jobs run as may: wait until one of them has run long enough
      // to count as blocked (or until stopping, to look again).
      ++watching_;
      watchCv_.wait_until(lk, nextStall);
      --watching_;
      continue;
    }
    std::string key = std::move(ready_.front());
    ready_.pop_front();
    auto it = lanes_.find(key);
    it->second.queued = false;
    it->second.running = true;
    std::function<void()> job = std::move(it->second.jobs.front());
    it->second.jobs.pop_front();
    self->busy = true;
    self->since = Clock::now();
    ++busy_;
    // The keys left need threads of their own, or one to watch them.
    std::string refused;
    if (!staffLocked(&refused) || !refused.empty()) {
      lk.unlock();
      log::defaultLogger().error("task.spawn_failed",
                                 {{"task", opts_.threadName}, {"err", refused}});
      lk.lock();
    }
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
    self->busy = false;
    --busy_;
    it = lanes_.find(key); // other keys may have come and gone meanwhile
    it->second.running = false;
    if (!it->second.jobs.empty()) {
      it->second.queued = true;
      ready_.push_back(std::move(key));
    }
    if (--pending_ == 0)
      idleCv_.notify_all();
    // This thread takes a ready key next, if it may; keys the job submitted
    // were left for this moment.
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
