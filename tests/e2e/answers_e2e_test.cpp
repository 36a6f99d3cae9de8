// End-to-end answers: the plugin executable delivers the host's texts into
// the simulator, which checks every card as Feishu does (size, card JSON 2.0
// shape, tables per card).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fakes/plugin_process.h"
#include "feishusim/sim.h"
#include "support/json.h"

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
namespace route = feishusim::route;

bj::object parseObject(std::string_view text) {
  auto v = support::json::parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->as_object() : bj::object{};
}

// The card a send request carried.
bj::object sentCard(const feishusim::Request& r) {
  return parseObject(r.json->as_object().at("content").as_string());
}

// The text of a rich answer card: its one markdown element.
std::string richText(const bj::object& card) {
  const auto& elements = card.at("body").at("elements").as_array();
  EXPECT_EQ(elements.size(), 1u);
  return std::string(elements.at(0).at("content").as_string());
}

struct AnswersE2E : ::testing::Test {
  feishusim::Simulator sim;
  std::unique_ptr<devhost::PluginProcess> p;

  void SetUp() override {
    ASSERT_TRUE(sim.start());
    sim.addChat("oc_team");
  }
  void TearDown() override {
    if (p) {
      p->closeStdin();
      EXPECT_EQ(p->wait(10s), std::optional<int>(0));
    }
  }

  bj::object config(bj::object extra = {}) {
    auto cfg = fakes::loopbackConfig(sim.baseUrl());
    cfg["stream_enabled"] = false;
    for (auto& kv : extra)
      cfg[kv.key()] = kv.value();
    return cfg;
  }
  void start(bj::object cfg) {
    p = fakes::spawnPlugin({});
    ASSERT_TRUE(p);
    auto load = p->host().request("lifecycle.load", bj::object{{"config", cfg}});
    ASSERT_TRUE(load && load->kind == "RESPONSE");
    ASSERT_TRUE(p->waitForLog("feishu.perception.started", 5s));
  }
  void update(bj::object cfg) {
    auto r = p->host().request("lifecycle.config.update", bj::object{{"new_config", cfg}});
    ASSERT_TRUE(r && r->kind == "RESPONSE");
  }
  // Delivers one text part to a chat; the raw result.
  std::string answer(const std::string& text) {
    auto r = p->host().request(
        "transmission.send",
        bj::object{{"target", bj::object{{"platform", "feishu"}, {"platform_chat_id", "oc_team"}}},
                   {"message", bj::object{{"parts", bj::array{bj::object{{"type", "text"},
                                                                         {"text", text}}}}}}});
    EXPECT_TRUE(r) << r.error().message;
    return r ? p->host().rawResultOf(*r) : std::string();
  }
};

// Guards against a long answer lost whole: one card over Feishu's 30 KB
// limit is refused and the chat got nothing. The answer arrives as several
// cards in order, each accepted, and the result names the last.
TEST_F(AnswersE2E, LongAnswerArrivesAsSeveralCards) {
  start(config());
  std::string text;
  for (int i = 0; i < 1500; ++i)
    text += fmt::format("{:04} 第{}行的回答内容，足够长的一行文字 text\n", i, i);
  text.pop_back();
  ASSERT_GT(text.size(), 85000u);
  ASSERT_LT(text.size(), 95000u);

  auto result = answer(text);
  auto sends = sim.requests(route::kSend);
  ASSERT_GE(sends.size(), 4u);
  std::string joined;
  for (const auto& s : sends) {
    EXPECT_LE(s.body.size(), 30u * 1024);
    joined += richText(sentCard(s));
  }
  EXPECT_EQ(joined, text);
  auto posted = sim.messages();
  ASSERT_EQ(posted.size(), sends.size()) << "every card was accepted";
  EXPECT_EQ(result, R"({"success":true,"platform_message_id":")" + posted.back().id + R"("})");
}

// Guards against answers shown as raw markdown: by default a card JSON 2.0
// card with one markdown element carrying the text as written; with
// "answer_card" "lark_md" the lark_md card of before. Unknown values keep
// the default.
TEST_F(AnswersE2E, AnswerCardStyles) {
  const std::string rich = "## 结果\n\n- 第一\n- 第二\n\n```cpp\nint x = 1;\n```\n\n"
                           "| a | b |\n|---|---|\n| 1 | 2 |";
  const std::string richCard =
      support::json::encode(bj::object{
                                {"body", bj::object{{"elements", bj::array{bj::object{
                                                                     {"content", rich},
                                                                     {"tag", "markdown"}}}}}},
                                {"config", bj::object{{"update_multi", true}}},
                                {"schema", "2.0"}})
          .value();
  const std::string plainCard =
      support::json::encode(
          bj::object{{"config", bj::object{{"wide_screen_mode", true}}},
                     {"elements", bj::array{bj::object{
                                      {"tag", "div"},
                                      {"text", bj::object{{"content", rich}, {"tag", "lark_md"}}}}}}})
          .value();
  start(config());
  struct Case {
    const char* name;
    std::optional<std::string> setting;
    const std::string& card;
  };
  const Case cases[] = {
      {"default", std::nullopt, richCard},
      {"lark_md", "lark_md", plainCard},
      {"spelled loosely", " LARK_MD ", plainCard},
      {"markdown", "markdown", richCard},
      {"an unknown value keeps the default", "html", richCard},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bj::object extra;
    if (c.setting)
      extra["answer_card"] = *c.setting;
    update(config(extra));
    const std::size_t before = sim.requests(route::kSend).size();
    answer(rich);
    auto sends = sim.requests(route::kSend);
    ASSERT_EQ(sends.size(), before + 1);
    EXPECT_EQ(sends.back().json->at("content").as_string(), c.card);
  }
}

// Guards against a card Feishu refuses for its tables: a card shows at most
// three; the fourth and fifth of an answer that fits one card go as code
// blocks, and the simulator (which refuses a fourth table) accepts it.
TEST_F(AnswersE2E, TablesBeyondThreeBecomeCodeBlocks) {
  start(config());
  std::string text;
  for (int t = 1; t <= 5; ++t)
    text += fmt::format("表 {}\n\n| k | v |\n|---|---|\n| {} | x |\n\n", t, t);
  text = text.substr(0, text.size() - 2);
  auto result = answer(text);
  EXPECT_NE(result.find(R"("success":true)"), std::string::npos) << result;
  auto sends = sim.requests(route::kSend);
  ASSERT_EQ(sends.size(), 1u);
  const std::string shown = richText(sentCard(sends[0]));
  EXPECT_NE(shown.find("| 3 | x |\n\n表 4"), std::string::npos) << shown;
  EXPECT_NE(shown.find("```\n| k | v |\n|---|---|\n| 4 | x |\n```"), std::string::npos) << shown;
  EXPECT_NE(shown.find("```\n| k | v |\n|---|---|\n| 5 | x |\n```"), std::string::npos) << shown;
}

} // namespace
