#pragma once
// Threads started for background work, kept so that their owner can wait for
// them. Every task's entry point catches exceptions and logs them, so no
// thread dies silently and none takes the process down.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "support/result.h"

namespace support {

class TaskGroup {
public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { joinAll(); }

  // Runs fn on a new thread. name appears in the log line if fn throws, and
  // names the thread for top -H and debuggers, cut to the 15 bytes the system
  // keeps (threadNameFor): a name that tells the task in 15 bytes reads best.
  // When the system refuses the thread (a process or memory limit), fn is
  // dropped without running, the group is left as it was, an ERROR line
  // "task.spawn_failed" is written and the error is the system's reason
  // ("Resource temporarily unavailable").
  [[nodiscard]] Status spawn(std::string name, std::function<void()> fn);
  // Waits for every task, including tasks spawned while waiting.
  void joinAll();
  // Waits up to d; true when every task has ended (and was joined).
  bool joinFor(std::chrono::milliseconds d);
  size_t running();

private:
  struct Task {
    std::thread thread;
    bool finished = false;
  };
  void reapLocked(std::list<std::thread>& out);
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Task> tasks_;
  size_t active_ = 0;
};

} // namespace support
