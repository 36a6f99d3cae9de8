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

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v)
    out += s;
  return out;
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

// Guards against splitting texts that fit, exceeding the byte limit, losing
// or reordering text, and cutting inside a line.
TEST(SplitMarkdown, Pieces) {
  const size_t limit = chat::kCardMarkdownLimit;
  ASSERT_EQ(limit, 20000u);

  EXPECT_EQ(chat::splitMarkdownForCard(""), std::vector<std::string>{""});
  std::string exact;
  while (exact.size() < limit)
    exact += exact.size() + 100 <= limit ? std::string(99, 'x') + "\n" : "y";
  ASSERT_EQ(exact.size(), limit);
  EXPECT_EQ(chat::splitMarkdownForCard(exact), std::vector<std::string>{exact})
      << "a text of exactly the limit is returned unchanged";

  // 200 lines of 100 bytes (20000) plus one byte.
  std::string lines;
  for (int i = 0; i < 200; ++i)
    lines += fmt::format("{:03}", i) + std::string(96, 'a') + "\n";
  std::string over = lines + "z";
  ASSERT_EQ(over.size(), limit + 1);
  auto pieces = chat::splitMarkdownForCard(over);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], lines);
  EXPECT_EQ(pieces[1], "z\n");

  // A line longer than the limit stands alone; short lines around it are kept.
  std::string longLine(25000, 'L');
  pieces = chat::splitMarkdownForCard("a\n" + longLine + "\nb");
  EXPECT_EQ(pieces, (std::vector<std::string>{"a\n", longLine + "\n", "b\n"}));

  // A trailing newline yields an empty last line, so one more "\n".
  pieces = chat::splitMarkdownForCard(lines + "z\n");
  EXPECT_EQ(pieces, (std::vector<std::string>{lines, "z\n\n"}));
}

// Property over multi-byte text: every piece respects the byte limit unless
// it is a single over-long line, ends with "\n", and together the pieces are
// the text plus one final "\n".
TEST(SplitMarkdown, PiecesReassembleAndRespectLimit) {
  std::string text;
  for (int i = 0; text.size() <= 3 * chat::kCardMarkdownLimit; ++i) {
    text += fmt::format("第{}行：", i);
    for (int k = 0; k < i % 97; ++k)
      text += "思维链";
    text += "\n";
    if (i % 50 == 0)
      text += "\n"; // empty lines
  }
  auto pieces = chat::splitMarkdownForCard(text);
  ASSERT_GE(pieces.size(), 4u);
  EXPECT_EQ(joined(pieces), text + "\n");
  for (size_t i = 0; i < pieces.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(pieces[i].size(), chat::kCardMarkdownLimit);
    EXPECT_EQ(pieces[i].back(), '\n');
    if (i + 1 < pieces.size()) {
      // The next line would not have fitted.
      size_t nextLine = pieces[i + 1].find('\n');
      EXPECT_GT(pieces[i].size() + nextLine + 1, chat::kCardMarkdownLimit);
    }
  }
}

} // namespace
