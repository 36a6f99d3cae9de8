#pragma once
// A byte stream over an in-memory buffer: reads come from `input` in chunks
// of at most `chunk` bytes, writes are appended to `output`.

#include <mutex>
#include <string>

#include "support/stream.h"

namespace fakes {

class MemoryStream : public support::ByteStream {
public:
  explicit MemoryStream(std::string input = {}, size_t chunk = 1 << 20)
      : input_(std::move(input)), chunk_(chunk) {}

  support::Result<size_t> read(char* buf, size_t n) override {
    std::lock_guard lk(mu_);
    size_t take = std::min({n, chunk_, input_.size() - pos_});
    std::copy_n(input_.data() + pos_, take, buf);
    pos_ += take;
    return take;
  }
  support::Status write(const char* buf, size_t n) override {
    std::lock_guard lk(mu_);
    if (failWrites_)
      return support::fail("write: broken pipe");
    output_.append(buf, n);
    return support::ok();
  }
  support::Status close() override { return support::ok(); }

  std::string output() {
    std::lock_guard lk(mu_);
    return output_;
  }
  void failWrites() {
    std::lock_guard lk(mu_);
    failWrites_ = true;
  }

private:
  std::mutex mu_;
  std::string input_;
  size_t pos_ = 0;
  size_t chunk_;
  std::string output_;
  bool failWrites_ = false;
};

// The 4-byte big-endian prefix followed by body.
inline std::string frame(std::string_view body) {
  auto n = static_cast<uint32_t>(body.size());
  std::string out{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  out += body;
  return out;
}

inline std::string prefix(uint32_t n) { return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; }

} // namespace fakes
