// The simulator's card check, which stands in for Feishu's: a card Feishu
// could not build must be refused here too, or the plugin's malformed cards
// would pass every test and fail in production.

#include "feishusim/cards.h"

#include <gtest/gtest.h>

#include "feishu/client.h"
#include "feishusim/sim.h"

namespace {

using namespace std::chrono_literals;

// Guards against a simulator more lenient than Feishu about card JSON 2.0:
// the shape it requires, the tags it dropped, the markdown element's text,
// and the number of tables; and against one stricter than Feishu with the
// card JSON 1.0 cards and card references the bot sends.
TEST(SimCards, CheckedAsFeishuBuildsThem) {
  const std::string table = "| a | b |\n|---|---|\n| 1 | 2 |\n\n";
  auto rich = [](const std::string& elements) {
    return R"({"schema":"2.0","config":{"update_multi":true},"body":{"elements":)" + elements +
           "}}";
  };
  auto markdown = [&](const std::string& text) {
    return rich(R"([{"tag":"markdown","content":")" + text + R"("}])");
  };
  std::string threeTables, fourTables;
  for (int i = 0; i < 3; ++i)
    threeTables += "| a | b |\\n|---|---|\\n| 1 | 2 |\\n\\n";
  fourTables = threeTables + "| a | b |\\n|---|---|\\n| 1 | 2 |";
  struct Case {
    const char* name;
    std::string content;
    int cardError; // 0: accepted
  };
  const Case cases[] = {
      {"a rich markdown card", markdown("## x\\n- y\\n```\\nz\\n```"), 0},
      {"with a header", R"({"schema":"2.0","header":{"title":{"tag":"plain_text","content":"t"}},)"
                        R"("body":{"elements":[{"tag":"markdown","content":"x"}]}})", 0},
      {"three tables", markdown(threeTables), 0},
      {"tables in code do not count",
       markdown(threeTables + "```\\n| a | b |\\n|---|---|\\n```"), 0},
      {"four tables", markdown(fourTables), feishusim::kCardElementLimit},
      {"no body", R"({"schema":"2.0","elements":[{"tag":"markdown","content":"x"}]})",
       feishusim::kCardJsonInvalid},
      {"body without elements", R"({"schema":"2.0","body":{}})", feishusim::kCardJsonInvalid},
      {"elements not a list", rich(R"({"tag":"markdown"})"), feishusim::kCardJsonInvalid},
      {"markdown without content", rich(R"([{"tag":"markdown"}])"), feishusim::kCardJsonInvalid},
      {"markdown content not text", rich(R"([{"tag":"markdown","content":1}])"),
       feishusim::kCardJsonInvalid},
      {"an element without a tag", rich(R"([{"content":"x"}])"), feishusim::kCardJsonInvalid},
      {"an unknown tag", rich(R"([{"tag":"blink"}])"), feishusim::kCardJsonInvalid},
      {"a 1.0 action row", rich(R"([{"tag":"action","actions":[]}])"),
       feishusim::kCardSchemaV2Unsupported},
      {"a 1.0 note", rich(R"([{"tag":"note","elements":[]}])"),
       feishusim::kCardSchemaV2Unsupported},
      {"inside a container", rich(R"([{"tag":"column_set","columns":[{"tag":"column",)"
                                  R"("elements":[{"tag":"note"}]}]}])"),
       feishusim::kCardSchemaV2Unsupported},
      {"another schema", R"({"schema":"3.0","body":{"elements":[]}})", feishusim::kCardJsonInvalid},
      {"not an object", "[1]", feishusim::kCardJsonInvalid},
      {"a 1.0 card", R"({"config":{"wide_screen_mode":true},"elements":[{"tag":"div",)"
                     R"("text":{"tag":"lark_md","content":"## x"}},{"tag":"action","actions":[]}]})",
       0},
      {"a 1.0 card with four tables", R"({"elements":[{"tag":"markdown","content":")" +
                                          fourTables + R"("}]})", 0},
      {"a 1.0 element without a tag", R"({"elements":[{"text":"x"}]})",
       feishusim::kCardJsonInvalid},
      {"a card entity", R"({"type":"card","data":{"card_id":"c1"}})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = feishusim::checkCard(c.content, 3);
    EXPECT_EQ(refused ? refused->cardError : 0, c.cardError) << (refused ? refused->msg : "");
    if (refused) {
      EXPECT_EQ(refused->msg.rfind("Failed to create card content, ext=ErrCode: " +
                                       std::to_string(c.cardError) + "; ErrMsg: ",
                                   0),
                0u)
          << refused->msg;
    }
  }
  EXPECT_EQ(feishusim::countMarkdownTables(table + table), 2u);
}

// Over HTTP: a send and an edit with a card Feishu cannot build are refused
// with HTTP 400 and code 230099, and nothing is posted or changed.
TEST(SimCards, RefusedOnSendAndEdit) {
  feishusim::Simulator sim;
  ASSERT_TRUE(sim.start());
  sim.addChat("oc_1");
  feishu::Client client(sim.baseUrl(), "cli_test", "secret",
                        std::make_shared<feishu::HttpClient>(5000ms));
  const auto ctx = support::Context::background();
  const std::string good =
      R"({"schema":"2.0","config":{"update_multi":true},)"
      R"("body":{"elements":[{"tag":"markdown","content":"x"}]}})";
  const std::string bad =
      R"({"schema":"2.0","config":{"update_multi":true},"body":{"elements":[{"tag":"note"}]}})";
  auto refused = client.sendMessage(ctx, "oc_1", "chat_id", "interactive", bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().httpStatus, 400);
  EXPECT_EQ(refused.error().code, feishusim::kCardContentFailed);
  EXPECT_TRUE(sim.messages().empty());

  auto id = client.sendMessage(ctx, "oc_1", "chat_id", "interactive", good);
  ASSERT_TRUE(id) << id.error().message;
  auto edit = client.updateMessage(ctx, *id, bad);
  ASSERT_FALSE(edit);
  EXPECT_EQ(edit.error().code, feishusim::kCardContentFailed);
  EXPECT_NE(edit.error().message.find("200861"), std::string::npos) << edit.error().message;
  EXPECT_EQ(sim.message(*id)->content, good);
}

} // namespace
