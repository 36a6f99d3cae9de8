#pragma once
// Frees objects on a runner thread: an answer built from a large structure
// (a host's list of thousands of records) goes out first, and the tens of
// thousands of heap blocks behind it are given back afterwards instead of
// before. Objects handed over while no runner works are freed at once by the
// caller.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "support/context.h"

namespace support {

class LateRelease {
public:
  // Takes the last reference to object, to be dropped on the runner.
  void release(std::shared_ptr<void> object);
  // Frees what is handed over until ctx ends, then what is left. Only one
  // runner works at a time; a second call returns at once.
  void run(const Context& ctx);

private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::shared_ptr<void>> queue_;
  bool running_ = false;
};

} // namespace support
