// Log values of any length: short ones written exactly as before, long ones
// cut at a character boundary with a marker that gives their full length.

#include <string>

#include <gtest/gtest.h>

#include "support/log.h"

namespace {

using support::log::appendPair;
using support::log::Format;
using support::log::kMaxValueBytes;
using support::log::Level;
using support::log::Logger;

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i)
    out += s;
  return out;
}

std::string pair(std::string_view value) {
  std::string out;
  appendPair(out, "k", value);
  return out;
}

TEST(LogValues, LongValuesAreCutOnACharacterBoundaryWithTheirLength) {
  ASSERT_EQ(kMaxValueBytes, 1024u) << "the cases below are written for this limit";
  const std::string a1024(1024, 'a');
  struct Case {
    const char* name;
    std::string value;
    std::string want; // what follows "k="
  };
  const Case cases[] = {
      {"short value as before", "om_1", "om_1"},
      {"short value with quotes as before", R"(say "hi")", R"("say \"hi\"")"},
      {"empty value as before", "", R"("")"},
      {"exactly the limit is whole", a1024, a1024},
      {"a character ending at the limit is whole", "a" + repeat("飞", 341),
       "a" + repeat("飞", 341)},
      {"one byte over", a1024 + "b", "\"" + a1024 + "…(truncated, 1025 bytes)\""},
      {"a megabyte", std::string(1 << 20, 'x'),
       "\"" + std::string(1024, 'x') + "…(truncated, 1048576 bytes)\""},
      // 341 characters of 3 bytes end at 1023; the 342nd would straddle 1024.
      {"3-byte characters", repeat("飞", 400),
       "\"" + repeat("飞", 341) + "…(truncated, 1200 bytes)\""},
      {"2-byte characters", "a" + repeat("é", 600),
       "\"a" + repeat("é", 511) + "…(truncated, 1201 bytes)\""},
      {"4-byte characters", "a" + repeat("🤖", 300),
       "\"a" + repeat("🤖", 255) + "…(truncated, 1201 bytes)\""},
      // The cut keeps 1024 raw bytes; the escapes come after.
      {"escaped characters", repeat("line\n", 300),
       "\"" + repeat("line\\n", 204) + "line…(truncated, 1500 bytes)\""},
      {"bytes that form no character are cut between",
       std::string(1023, 'a') + std::string(8, '\xff'),
       "\"" + std::string(1023, 'a') + "\\xff…(truncated, 1031 bytes)\""},
      {"stray continuation bytes are cut between", std::string(1022, 'a') + std::string(8, '\x80'),
       "\"" + std::string(1022, 'a') + "\\x80\\x80…(truncated, 1030 bytes)\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pair(c.value), "k=" + c.want);
  }
}

// Every way a value reaches a line is held to the limit: a record's own
// attributes, a logger's fixed ones, and the message name in both formats.
TEST(LogValues, EveryPartOfARecordIsHeldToTheLimit) {
  const std::string huge(1 << 20, 'v');
  const std::string cutHuge = "\"" + std::string(1024, 'v') + "…(truncated, 1048576 bytes)\"";
  Logger text = Logger(Format::Text, {{"component", "plugin.feishu-bot"}}).with({{"base", huge}});
  std::string line =
      text.format(Level::Info, "feishu.card_action", {{"value", huge}, {"chat_id", "oc_1"}});
  EXPECT_TRUE(line.ends_with(
      " level=INFO msg=feishu.card_action component=plugin.feishu-bot base=" + cutHuge +
      " value=" + cutHuge + " chat_id=oc_1\n"))
      << line.substr(0, 200);
  EXPECT_LT(line.size(), 2 * kMaxValueBytes + 200);

  line = text.format(Level::Warn, huge, {});
  EXPECT_NE(line.find(" level=WARN msg=" + cutHuge + " component="), std::string::npos)
      << line.substr(0, 200);

  // The default format writes the message as it is; a long one is cut too.
  line = Logger(Format::Default, {}).format(Level::Error, huge, {{"k", "v"}});
  EXPECT_TRUE(
      line.ends_with(" ERROR " + std::string(1024, 'v') + "…(truncated, 1048576 bytes) k=v\n"))
      << line.substr(0, 200);
}

} // namespace
