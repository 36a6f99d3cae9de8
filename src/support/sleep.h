#pragma once
// Cancellable sleep.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/context.h"

namespace support {

// Sleeps for d or until ctx ends, whichever comes first, without spinning.
// False when ctx has ended.
inline bool sleepFor(const Context& ctx, Clock::duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait_for(lk, ctx.token(), d, [] { return false; });
  return !ctx.done();
}

} // namespace support
