// Identifiers drawn from the block-buffered generator: well formed, and never
// repeated across threads or across a block's refill.

#include "support/uuid.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

bool isVersion4(const std::string& u) {
  if (u.size() != 36)
    return false;
  for (size_t i = 0; i < u.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (u[i] == '-'))
      return false;
    if (!dash && std::string("0123456789abcdef").find(u[i]) == std::string::npos)
      return false;
  }
  return u[14] == '4' && std::string("89ab").find(u[19]) != std::string::npos;
}

TEST(RandomIds, WellFormedAndDistinctAcrossThreads) {
  // 4 threads x 1000 identifiers: each thread refills its block several times.
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  for (auto& list : got)
    threads.emplace_back([&list] {
      for (int i = 0; i < 1000; ++i)
        list.push_back(support::randomUuid());
    });
  for (auto& t : threads)
    t.join();
  std::set<std::string> all;
  for (const auto& list : got)
    for (const auto& u : list) {
      EXPECT_TRUE(isVersion4(u)) << u;
      all.insert(u);
    }
  EXPECT_EQ(all.size(), 4000u);

  // Larger than a block, and several sizes in a row, all distinct.
  std::set<std::string> hex;
  for (size_t n : {1, 15, 30, 4095, 4096, 5000, 30, 30}) {
    auto h = support::randomHex(n);
    EXPECT_EQ(h.size(), 2 * n);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    hex.insert(h);
  }
  EXPECT_EQ(hex.size(), 8u); // the three 30-byte draws differ too
}

} // namespace
