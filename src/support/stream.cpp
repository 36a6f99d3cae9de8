/*
 * Wraps two descriptors as a blocking byte stream whose reads can be ended from another thread. A
 * read first checks a flag, then polls the input together with an eventfd that endInput makes
 * readable, and then calls read. Writing and closing share an atomic flag that turns later writes
 * away.
 */
#include "support/stream.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace support {

FdStream::FdStream(int in, int out, bool ownsFds) : in_(in), out_(out), owns_(ownsFds) {
  if (in_ >= 0)
    inputEnd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

FdStream::~FdStream() {
  if (inputEnd_ >= 0)
    ::close(inputEnd_);
  if (owns_) {
    if (out_ >= 0)
      ::close(out_);
    if (in_ >= 0 && in_ != out_)
      ::close(in_);
  }
}

void FdStream::endInput() {
  // The flag is set before the eventfd is signalled, and exchange lets only the first call signal.
  if (inputEnded_.exchange(true) || inputEnd_ < 0)
    return;
  const std::uint64_t one = 1;
  (void)!::write(inputEnd_, &one, sizeof one);
}

Result<size_t> FdStream::read(char* buf, size_t n) {
  if (inputEnded_.load())
    return size_t(0);
  if (inputEnd_ >= 0) {
    // Sleeps until there is input (or its end, or an error, which the read
    // below then reports) or until endInput.
    pollfd fds[2] = {{in_, POLLIN, 0}, {inputEnd_, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR)
        return failf("poll: {}", std::strerror(errno));
    }
    // Nothing drains the eventfd, so it stays readable for every later poll. It is checked before
    // the input, so an ended stream returns 0 even with bytes waiting.
    if (fds[1].revents != 0)
      return size_t(0);
  }
  for (;;) {
    ssize_t r = ::read(in_, buf, n);
    if (r >= 0)
      return size_t(r);
    if (errno == EINTR)
      continue;
    return failf("read: {}", std::strerror(errno));
  }
}

Status FdStream::write(const char* buf, size_t n) {
  if (outClosed_.load())
    return fail("write: file already closed");
  while (n > 0) {
    ssize_t r = ::write(out_, buf, n);
    if (r < 0) {
      if (errno == EINTR)
        continue;
      return failf("write: {}", std::strerror(errno));
    }
    buf += r;
    n -= size_t(r);
  }
  return ok();
}

Status FdStream::close() {
  if (!owns_ || out_ < 0 || outClosed_.exchange(true))
    return ok();
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0)
    return failf("close: {}", std::strerror(errno));
  // dup3 closes the pipe's write end and keeps the number valid in one step.
  int r = ::dup3(null, out_, O_CLOEXEC);
  // Saved at once, since closing null may overwrite errno.
  int e = errno;
  ::close(null);
  if (r < 0)
    return failf("close: {}", std::strerror(e));
  return ok();
}

} // namespace support
