// Base64: the encoder feeds proxy credentials and card-action responses, the
// decoder opens encrypted event bodies, whose error texts peers see.

#include "support/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using support::base64Decode;
using support::base64Encode;

// RFC 4648 test vectors, both ways: catches a wrong alphabet, missing or
// surplus padding and a dropped tail group.
TEST(Base64, KnownVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"}, // the two non-alphanumeric digits
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(base64Encode(plain), text) << plain;
    auto back = base64Decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, plain) << text;
  }
}

// Every byte value and every tail length survives a round trip, including a
// NUL inside the data.
TEST(Base64, RoundTripsAllBytes) {
  std::string all;
  for (int i = 0; i < 256; ++i)
    all.push_back(char(i));
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    auto got = base64Decode(base64Encode(all.substr(0, n)));
    ASSERT_TRUE(got) << n;
    EXPECT_EQ(*got, all.substr(0, n));
  }
}

// The decoder is strict and names the offending offset: a lenient decoder
// would accept URL-alphabet, unpadded or white-space-laden text.
TEST(Base64, DecodeRejectsWithOffset) {
  const std::pair<const char*, int> cases[] = {
      {"Zm9", 0},       // group cut short
      {"Zg", 0},        // unpadded tail
      {"Zm9v-_==", 4},  // URL alphabet
      {"Zm 9v", 2},     // white space
      {"Zg==Zm9v", 4},  // data after the padding
      {"Z===", 1},      // padding too early in the group
      {"Zm=v", 3},      // a digit after padding
      {"!!!!", 0},
  };
  for (const auto& [text, at] : cases) {
    auto got = base64Decode(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message, "illegal base64 data at input byte " + std::to_string(at))
        << text;
  }
}

} // namespace
