// Host classification and ASCII case folding: they decide whether a
// connection may skip the proxy, so a wrong answer sends traffic elsewhere.

#include "support/ascii.h"
#include "support/net.h"

#include <gtest/gtest.h>

namespace {

TEST(AsciiLower, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(support::asciiLower("WSS://Example.COM:443"), "wss://example.com:443");
  // Bytes outside A-Z stay, UTF-8 sequences included.
  EXPECT_EQ(support::asciiLower("\xC3\x84-@[`{"), "\xC3\x84-@[`{");
  EXPECT_EQ(support::asciiLower(""), "");
}

TEST(IsLoopbackHost, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"api.localhost", true},
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"notlocalhost", false},     // suffix without the dot
      {"localhost.example", false},
      {"[::1]", false},            // brackets are not part of a host
      {"10.0.0.1", false},
      {"128.0.0.1", false},
      {"::2", false},
      {"", false},
      {"open.feishu.cn", false},
  };
  for (const auto& [host, want] : cases)
    EXPECT_EQ(support::isLoopbackHost(host), want) << host;
}

} // namespace
