#include "support/uuid.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>

#include <openssl/rand.h>
#include <unistd.h>

namespace support {

namespace {

// Fills dst from the system generator; should it fail, from a seeded engine
// rather than abort.
void systemBytes(unsigned char* dst, std::size_t n) {
  if (RAND_bytes(dst, int(n)) == 1)
    return;
  static std::mutex mu;
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard lk(mu);
  for (std::size_t i = 0; i < n; ++i)
    dst[i] = static_cast<unsigned char>(engine());
}

// Random bytes drawn from the system generator a block at a time: every host
// request takes a fresh id, and one generator call per id costs more than
// the rest of composing the request. The block belongs to one thread, is
// dropped in a forked child, and bytes handed out are wiped from it.
void randomBytes(unsigned char* dst, std::size_t n) {
  struct Pool {
    std::array<unsigned char, 4096> bytes{};
    std::size_t pos = 4096;
    pid_t pid = 0;
  };
  thread_local Pool pool;
  if (n > pool.bytes.size()) {
    systemBytes(dst, n);
    return;
  }
  const pid_t pid = ::getpid();
  if (pool.pid != pid || pool.bytes.size() - pool.pos < n) {
    systemBytes(pool.bytes.data(), pool.bytes.size());
    pool.pos = 0;
    pool.pid = pid;
  }
  std::memcpy(dst, pool.bytes.data() + pool.pos, n);
  std::memset(pool.bytes.data() + pool.pos, 0, n);
  pool.pos += n;
}

constexpr char kHex[] = "0123456789abcdef";

} // namespace

std::string randomUuid() {
  std::array<std::uint8_t, 16> b{};
  randomBytes(b.data(), b.size());
  b[6] = std::uint8_t((b[6] & 0x0F) | 0x40);
  b[8] = std::uint8_t((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
  return out;
}

std::string randomHex(size_t n) {
  std::string bytes(n, '\0');
  randomBytes(reinterpret_cast<unsigned char*>(bytes.data()), n);
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

} // namespace support
