#pragma once
// Names the calling thread for top -H, ps -L and debuggers. Linux keeps at
// most 15 bytes of a thread's name, so a longer one is cut there (never inside
// a UTF-8 sequence). Failures are ignored: a name is a help, not a need.

#include <string_view>

namespace support {

inline constexpr std::size_t kThreadNameMax = 15;

void nameThisThread(std::string_view name);

// The name as the system keeps it: at most kThreadNameMax bytes of name.
std::string_view threadNameFor(std::string_view name);

} // namespace support
