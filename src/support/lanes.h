#pragma once
// Work per key: jobs that share a key run one at a time, in the order they
// were submitted; jobs of different keys run side by side. A job may block
// (on the host, on Feishu) without holding up any other key, because every
// key with work waiting gets a thread of its own while there are fewer than
// maxThreads of them; beyond that, keys wait their turn in the order they
// became ready. Threads are started on demand and end after lingering idle
// for a while, so a quiet bot keeps none.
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
  struct Lane {
    std::deque<std::function<void()>> jobs; // front runs first
    bool running = false;                   // a thread runs its front job
    bool queued = false;                    // it is in ready_
  };
  void work(std::list<std::thread>::iterator self);
  // Under mu_: wakes or starts threads for the ready keys beyond `taking`
  // (those a worker is about to take itself). False when no thread could be
  // started and none runs.
  bool staffLocked(std::size_t taking, std::string* refused);
  // Under mu_: forgets keys without jobs once there are many of them; a few
  // are kept so that busy keys do not allocate their queue for every job.
  void sweepLocked();

  const Options opts_;
  std::mutex mu_;
  std::condition_variable workCv_; // a lane became ready, or stopping
  std::condition_variable idleCv_; // pending_ reached 0, or a thread ended
  std::unordered_map<std::string, Lane> lanes_; // keys with jobs only
  std::deque<std::string> ready_;               // keys whose front job may run
  std::size_t pending_ = 0;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0; // threads waiting for work
  bool stopping_ = false;
  std::list<std::thread> finished_; // ended threads, joined by the next caller
  std::list<std::thread> running_;
};

} // namespace support
