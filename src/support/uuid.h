#pragma once
#include <string>

namespace support {
// A random version-4 UUID in canonical lower-case 8-4-4-4-12 form.
std::string randomUuid();
} // namespace support

namespace support {
// n random bytes as lower-case hexadecimal (2n characters).
std::string randomHex(size_t n);
} // namespace support
