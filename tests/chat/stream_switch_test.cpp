// A chat's own broadcast switch: read from storage once and then from
// memory, a write of the bot's own wins over a read that was under way, a
// failed read is tried again only after a pause, and the stored value's
// shape.

#include <gtest/gtest.h>

#include "chat/stream_switch.h"
#include "support/json.h"

namespace {

using chat::StreamSwitches;
using support::Context;

TEST(StreamSwitchTest, LoadsOnceThenAnswersFromMemory) {
  int loads = 0;
  StreamSwitches switches([&](const Context&, const std::string& chat)
                              -> support::Result<std::optional<bool>> {
    ++loads;
    if (chat == "oc_off")
      return std::optional<bool>(false);
    return std::optional<bool>();
  });
  auto ctx = Context::background();
  EXPECT_FALSE(switches.enabled(ctx, "oc_off", true));
  EXPECT_FALSE(switches.enabled(ctx, "oc_off", true));
  EXPECT_TRUE(switches.enabled(ctx, "oc_none", true)) << "no choice follows the fallback";
  EXPECT_FALSE(switches.enabled(ctx, "oc_none", false));
  EXPECT_EQ(loads, 2);
  switches.remember("oc_off", true);
  EXPECT_TRUE(switches.enabled(ctx, "oc_off", false));
  EXPECT_EQ(loads, 2);
}

// The bot stores "off" while the broadcast is reading the older "on": the
// read must not bring the old value back.
TEST(StreamSwitchTest, OwnWriteDuringALoadWins) {
  StreamSwitches* self = nullptr;
  StreamSwitches switches([&](const Context&, const std::string& chat)
                              -> support::Result<std::optional<bool>> {
    self->remember(chat, false);
    return std::optional<bool>(true);
  });
  self = &switches;
  EXPECT_EQ(switches.choice(Context::background(), "oc_a"), std::optional<bool>(false));
}

TEST(StreamSwitchTest, FailedLoadIsRetriedOnlyAfterAPause) {
  int loads = 0;
  StreamSwitches switches([&](const Context&, const std::string&)
                              -> support::Result<std::optional<bool>> {
    ++loads;
    return support::fail("storage down");
  });
  auto ctx = Context::background();
  EXPECT_EQ(switches.choice(ctx, "oc_a"), std::nullopt);
  EXPECT_EQ(switches.choice(ctx, "oc_a"), std::nullopt);
  EXPECT_EQ(loads, 1) << "the broadcast must not ask the host on every event";
}

TEST(StreamSwitchTest, StoredValueShape) {
  EXPECT_EQ(chat::streamSwitchKey("oc_1"), "stream:oc_1");
  EXPECT_EQ(support::json::encode(chat::streamSwitchValue(true)).value(), R"({"enabled":true})");
  EXPECT_EQ(chat::parseStreamSwitch(boost::json::object{{"enabled", false}}), false);
  EXPECT_EQ(chat::parseStreamSwitch(boost::json::object{{"enabled", "no"}}), std::nullopt);
  EXPECT_EQ(chat::parseStreamSwitch(boost::json::value("x")), std::nullopt);
}

} // namespace
