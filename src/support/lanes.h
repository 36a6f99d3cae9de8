#pragma once
// Work per key: jobs that share a key run one at a time, in the order they
// were submitted; jobs of different keys run side by side. A job may block
// (on the host, on Feishu) without holding up any other key.
//
// Threads are started on demand and end after lingering idle for a while,
// so a quiet bot keeps none. How many run jobs at once is kept near
// `concurrency`: a handful of busy threads take the ready keys in turn
// without sleeping in between, which costs far less than waking a thread of
// its own for every key. A job that has run for `stallAfter` is taken for
// blocked and no longer counts, so while jobs block more threads join, up to
// maxThreads; a key never waits long behind jobs that wait for someone
// else. Beyond maxThreads, keys wait their turn in the order they became
// ready.
//
// A job that submits to another key hands that key to its own thread: the
// key is taken up when the job returns, by this thread if it is free then,
// so that a job that sorts work onto other keys costs no wake-up of another
// thread. Such a job should return soon after its submits.
//
// Nothing here bounds the number of jobs waiting: the submitter does (the
// long-connection receiver pauses reading when it holds too many events).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "support/result.h"

namespace support {

class Lanes {
public:
  struct Options {
    std::size_t maxThreads = 256;
    // How long an idle thread waits for work before it ends.
    std::chrono::milliseconds linger{5000};
    // Name of every thread (cut to 15 bytes).
    std::string threadName = "lane";
    // Jobs run at once while none of them blocks; 0: as many as maxThreads.
    std::size_t concurrency = 0;
    // How long a job runs before it is taken for blocked.
    std::chrono::microseconds stallAfter{5000};
  };

  Lanes() : Lanes(Options{}) {}
  explicit Lanes(Options options);
  // Waits for every job submitted, then for the threads.
  ~Lanes();
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  // Queues job behind the jobs of the same key. An error only when no
  // thread is left to run it (the system refused a new one and none runs):
  // then the job is dropped without running.
  [[nodiscard]] Status submit(const std::string& key, std::function<void()> job);
  // Waits until no job is queued or running.
  void waitIdle();
  // Jobs queued or running.
  std::size_t pending();
  // Threads alive (busy or lingering).
  std::size_t threads();

private:
  using Clock = std::chrono::steady_clock;
  struct Lane {
    std::deque<std::function<void()>> jobs; // front runs first
    bool running = false;                   // a thread runs its front job
    bool queued = false;                    // it is in ready_
  };
  struct Worker {
    std::thread thread;
    bool busy = false;      // runs a job
    Clock::time_point since; // when that job started
  };
  using WorkerIt = std::list<Worker>::iterator;
  void work(WorkerIt self);
  // Under mu_: busy threads whose job has not yet run for stallAfter at t,
  // and the time the earliest of them turns stalled.
  std::size_t runnableLocked(Clock::time_point t, Clock::time_point* nextStall) const;
  // Under mu_: whether a thread may start another job now.
  bool mayTakeLocked(Clock::time_point* nextStall) const;
  std::size_t concurrencyLimit() const;
  // Under mu_: wakes or starts threads for the ready keys, as many as may
  // run now, and one to watch for stalls when keys are left waiting. False
  // when no thread could be started and none runs.
  bool staffLocked(std::string* refused);
  // Under mu_: false when maxThreads run or the system refused (refused is
  // set then).
  bool startThreadLocked(std::string* refused);
  // Under mu_: forgets keys without jobs once there are many of them; a few
  // are kept so that busy keys do not allocate their queue for every job.
  void sweepLocked();

  const Options opts_;
  std::mutex mu_;
  std::condition_variable workCv_;  // a lane became ready, or stopping
  std::condition_variable watchCv_; // stopping (the watcher wakes on time)
  std::condition_variable idleCv_; // pending_ reached 0, or a thread ended
  std::unordered_map<std::string, Lane> lanes_; // keys with jobs only
  std::deque<std::string> ready_;               // keys whose front job may run
  std::size_t pending_ = 0;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;     // threads waiting for work
  std::size_t busy_ = 0;     // threads running a job
  std::size_t watching_ = 0; // threads waiting for a busy one to stall
  std::size_t starting_ = 0; // threads started that have not yet looked for work
  bool stopping_ = false;
  std::list<Worker> finished_; // ended threads, joined by the next caller
  std::list<Worker> running_;
};

} // namespace support
