// The shared card JSON is checked through the text that is actually sent,
// parsed back, so both the structure and the serialisation are covered.

#include "chat/card.h"

#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/json.h"

namespace {

namespace bj = boost::json;

bj::object sent(const std::string& json) {
  auto v = support::json::parse(json);
  EXPECT_TRUE(v && v->is_object());
  return v ? v->as_object() : bj::object{};
}
bj::object sent(const bj::object& card) { return sent(chat::cardJson(card)); }

std::string str(const bj::value& v) { return std::string(v.as_string()); }

std::string markdown(const bj::value& el) {
  const auto& o = el.as_object();
  EXPECT_EQ(o.size(), 2u);
  EXPECT_EQ(str(o.at("tag")), "div");
  const auto& text = o.at("text").as_object();
  EXPECT_EQ(str(text.at("tag")), "lark_md");
  return str(text.at("content"));
}

void expectShell(const bj::object& card, const std::string& title) {
  EXPECT_EQ(*support::json::encode(card.at("config")), R"({"wide_screen_mode":true})");
  const auto& t = card.at("header").as_object().at("title").as_object();
  EXPECT_EQ(str(t.at("tag")), "plain_text");
  EXPECT_EQ(str(t.at("content")), title);
  EXPECT_EQ(card.size(), 3u);
}

// Guards against header/config/escaping mistakes in the one card every
// reply uses, and against a header appearing for an empty title.
TEST(Cards, MarkdownCardSerialisation) {
  EXPECT_EQ(chat::buildMarkdownCardJson("", "a <b> & c"),
            R"({"config":{"wide_screen_mode":true},"elements":[{"tag":"div","text":)"
            R"({"content":"a \u003cb\u003e \u0026 c","tag":"lark_md"}}]})");
  auto titled = sent(chat::buildMarkdownCard("标题", "正文"));
  expectShell(titled, "标题");
  ASSERT_EQ(titled.at("elements").as_array().size(), 1u);
  EXPECT_EQ(markdown(titled.at("elements").as_array()[0]), "正文");
  EXPECT_EQ(chat::buildMarkdownCardJson("标题", "正文"),
            chat::cardJson(chat::buildMarkdownCard("标题", "正文")));
}

// Guards against a broadcast card Feishu would not edit in place: the card
// must declare "update_multi" and carry the text as one markdown block.
TEST(Cards, BroadcastCard) {
  EXPECT_EQ(chat::buildBroadcastCardJson("**x** <y>"),
            R"({"config":{"update_multi":true,"wide_screen_mode":true},"elements":[{"tag":"div",)"
            R"("text":{"content":"**x** \u003cy\u003e","tag":"lark_md"}}]})");
}

// Guards against an answer card Feishu would refuse or render as text: card
// JSON 2.0 with its elements in body, one markdown element, no div; the
// lark_md style stays the markdown card.
TEST(Cards, TextCardStyles) {
  EXPECT_EQ(chat::buildTextCardJson(chat::TextCard::Markdown, "", "## 标题\n- a"),
            R"({"body":{"elements":[{"content":"## 标题\n- a","tag":"markdown"}]},)"
            R"("config":{"update_multi":true},"schema":"2.0"})");
  auto titled = sent(chat::buildRichMarkdownCard("标题", "x"));
  EXPECT_EQ(str(titled.at("header").at("title").at("content")), "标题");
  EXPECT_EQ(chat::buildTextCardJson(chat::TextCard::LarkMd, "", "x"),
            chat::buildMarkdownCardJson("", "x"));
}

} // namespace
