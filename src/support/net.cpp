/*
 * Lower-cases the host, matches localhost names as text, and parses anything else as an address
 * literal without a name lookup.
 */
#include "support/net.h"

#include <string>

#include <boost/asio/ip/address.hpp>

#include "support/ascii.h"

namespace support {

bool isLoopbackHost(std::string_view host) {
  const std::string h = asciiLower(host);
  if (h == "localhost" || h.ends_with(".localhost"))
    return true;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(h, ec);
  return !ec && addr.is_loopback();
}

} // namespace support
