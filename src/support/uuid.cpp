#include "support/uuid.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <random>

#include <openssl/rand.h>

namespace support {

std::string randomUuid() {
  std::array<std::uint8_t, 16> b{};
  if (RAND_bytes(b.data(), int(b.size())) != 1) {
    // The system generator failed; fall back to a seeded engine rather than abort.
    static std::mutex mu;
    static std::mt19937_64 engine{std::random_device{}()};
    std::lock_guard lk(mu);
    for (auto& x : b)
      x = std::uint8_t(engine());
  }
  b[6] = std::uint8_t((b[6] & 0x0F) | 0x40);
  b[8] = std::uint8_t((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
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

} // namespace support

namespace support {
std::string randomHex(size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(n)) != 1) {
    static std::mutex mu;
    static std::mt19937_64 engine{std::random_device{}()};
    std::lock_guard lk(mu);
    for (auto& c : bytes)
      c = char(engine());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}
} // namespace support
