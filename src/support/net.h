#pragma once
// Network address helpers.

#include <string_view>

namespace support {

// Whether host names this machine: "localhost" or a name under
// ".localhost" (any letter case), or a loopback IPv4/IPv6 address literal.
// Brackets around an IPv6 literal are not accepted.
bool isLoopbackHost(std::string_view host);

} // namespace support
