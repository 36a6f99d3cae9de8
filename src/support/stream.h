#pragma once
// Byte streams the host connection runs over.

#include <atomic>
#include <cstddef>
#include <memory>

#include "support/result.h"

namespace support {

class ByteStream {
public:
  virtual ~ByteStream() = default;
  // Reads up to n bytes; 0 means the input has ended.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  // Writes all n bytes.
  virtual Status write(const char* buf, size_t n) = 0;
  virtual Status close() = 0;
  // Makes reading end as it does at the end of input: a read waiting now
  // returns 0, and so does every later one. May be called from any thread.
  // A stream that cannot end its input early ignores it.
  virtual void endInput() {}
};

// A stream over two file descriptors. close() ends only the output side (the
// peer then sees the end of its input); the input side stays open until
// destruction, because closing a descriptor that another thread is blocked
// reading on does not wake it and invites descriptor reuse. close() may race
// with writes from other threads: the output descriptor is swapped for
// /dev/null rather than freed, so a late write never lands in a file that
// reused its number. endInput() works through a second descriptor that
// every read waits on beside the input.
class FdStream : public ByteStream {
public:
  FdStream(int in, int out, bool ownsFds);
  ~FdStream() override;
  Result<size_t> read(char* buf, size_t n) override;
  Status write(const char* buf, size_t n) override;
  Status close() override;
  void endInput() override;

private:
  int in_;
  int out_;
  bool owns_;
  std::atomic<bool> outClosed_{false};
  // An eventfd that becomes readable when the input is ended; -1 when the
  // system refused one (then only reads that start later see the end).
  int inputEnd_ = -1;
  std::atomic<bool> inputEnded_{false};
};

// Standard input and output; close() does nothing, so no part of the program
// ever closes the process's standard streams.
class StdioStream : public FdStream {
public:
  StdioStream() : FdStream(0, 1, false) {}
  Status close() override { return ok(); }
};

} // namespace support
