#pragma once
// ASCII-only text helpers for protocol tokens (schemes, host names, header
// names), where locale-dependent case mapping would be wrong.

#include <string>
#include <string_view>

namespace support {

// s with the letters A-Z turned into a-z; every other byte unchanged.
inline std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z')
      c = char(c - 'A' + 'a');
  return out;
}

} // namespace support
