/*
 * Starts threads and keeps a list entry for each until it is joined. A task marks its own entry
 * finished and lowers active_ under mu_; spawn, joinAll and joinFor then move finished threads out
 * under the lock and join them after releasing it, so others need not wait for a thread to exit.
 */
#include "support/tasks.h"

#include <exception>
#include <new>
#include <system_error>

#include "support/log.h"
#include "support/thread_name.h"

namespace support {

void TaskGroup::reapLocked(std::list<std::thread>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished) {
      out.push_back(std::move(it->thread));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

Status TaskGroup::spawn(std::string name, std::function<void()> fn) {
  std::list<std::thread> done;
  std::string refused;
  {
    std::lock_guard lk(mu_);
    reapLocked(done);
    tasks_.emplace_back();
    // The thread keeps this iterator, which stays valid while other list entries are erased. It
    // cannot mark itself finished before this lock is released, and by then its handle is stored.
    auto it = std::prev(tasks_.end());
    ++active_;
    try {
      it->thread = std::thread([this, it, name, fn = std::move(fn)]() mutable {
        nameThisThread(name);
        try {
          fn();
        } catch (const std::exception& e) {
          log::defaultLogger().error("task.panic", {{"task", name}, {"err", e.what()}});
        } catch (...) {
          log::defaultLogger().error("task.panic", {{"task", name}, {"err", "unknown exception"}});
        }
        fn = nullptr; // release captures before the task counts as finished
        std::lock_guard lk(mu_);
        it->finished = true;
        --active_;
        cv_.notify_all();
      });
    } catch (const std::system_error& e) {
      refused = e.what();
    } catch (const std::bad_alloc& e) {
      refused = e.what();
    }
    if (!refused.empty()) {
      // No thread was started: the entry and the count are taken back, so
      // that joinAll does not wait for a task that never ran.
      tasks_.erase(it);
      --active_;
      cv_.notify_all();
    }
  }
  for (auto& t : done)
    t.join();
  if (refused.empty())
    return ok();
  log::defaultLogger().error("task.spawn_failed", {{"task", name}, {"err", refused}});
  return fail(refused);
}

void TaskGroup::joinAll() {
  std::list<std::thread> done;
  {
    std::unique_lock lk(mu_);
    // Must not be reached from a task of this group, which would wait for itself. The wait
    // releases mu_, so tasks can finish or spawn more meanwhile.
    cv_.wait(lk, [&] { return active_ == 0; });
    reapLocked(done);
  }
  for (auto& t : done)
    t.join();
}

bool TaskGroup::joinFor(std::chrono::milliseconds d) {
  std::list<std::thread> done;
  bool all;
  {
    std::unique_lock lk(mu_);
    // On a timeout the finished tasks are still joined below; running ones stay listed for a later
    // call.
    all = cv_.wait_for(lk, d, [&] { return active_ == 0; });
    reapLocked(done);
  }
  for (auto& t : done)
    t.join();
  return all;
}

size_t TaskGroup::running() {
  std::lock_guard lk(mu_);
  return active_;
}

} // namespace support
