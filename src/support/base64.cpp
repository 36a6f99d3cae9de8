#include "support/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <openssl/evp.h>

namespace support {

namespace {

int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

} // namespace

std::string base64Encode(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length; encode in whole 3-byte groups so a
  // very large input is split without changing the text.
  constexpr std::size_t kChunk = std::size_t(3) << 20;
  std::size_t written = 0;
  for (std::size_t at = 0; at < in.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, in.size() - at);
    written += std::size_t(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                        reinterpret_cast<const unsigned char*>(in.data() + at), int(n)));
  }
  out.resize(written);
  return out;
}

// The decoder is hand-written rather than OpenSSL's: EVP_DecodeBlock accepts
// white space and unpadded input and does not say where the text went wrong.
Result<std::string> base64Decode(std::string_view in) {
  auto illegal = [](std::size_t at) { return failf("illegal base64 data at input byte {}", at); };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    std::array<int, 4> d{};
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (i + k >= in.size())
        return illegal(i); // a group cut short: padding is required
      char c = in[i + k];
      if (c == '=' && k >= 2) {
        ++pad;
        continue;
      }
      d[k] = base64Digit(c);
      if (d[k] < 0 || pad > 0)
        return illegal(i + k);
    }
    if (pad > 0 && i + 4 != in.size())
      return illegal(i + 4); // nothing may follow the padding
    std::uint32_t bits = (std::uint32_t(d[0]) << 18) | (std::uint32_t(d[1]) << 12) |
                         (std::uint32_t(d[2]) << 6) | std::uint32_t(d[3]);
    out.push_back(char(bits >> 16));
    if (pad < 2)
      out.push_back(char((bits >> 8) & 0xFF));
    if (pad < 1)
      out.push_back(char(bits & 0xFF));
  }
  return out;
}

} // namespace support
