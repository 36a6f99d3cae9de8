#include "support/stream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace support {

FdStream::FdStream(int in, int out, bool ownsFds) : in_(in), out_(out), owns_(ownsFds) {}

FdStream::~FdStream() {
  if (owns_) {
    if (out_ >= 0)
      ::close(out_);
    if (in_ >= 0 && in_ != out_)
      ::close(in_);
  }
}

Result<size_t> FdStream::read(char* buf, size_t n) {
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
  int e = errno;
  ::close(null);
  if (r < 0)
    return failf("close: {}", std::strerror(e));
  return ok();
}

} // namespace support
