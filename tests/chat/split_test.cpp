// The splitter that keeps every card within Feishu's request limit: where it
// cuts, what it adds so each piece renders on its own, and that nothing is
// lost, reordered or cut inside a UTF-8 sequence.

#include "chat/split.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chat/card.h"
#include "support/text.h"

namespace {

using Pieces = std::vector<std::string>;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

std::string joined(const Pieces& pieces) {
  std::string out;
  for (const auto& p : pieces)
    out += p;
  return out;
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto r = support::decodeRune(s, i);
    if (r.len == 0)
      return false;
    i += r.len;
  }
  return true;
}

// In the request a "\n" takes 3 bytes ("\\n"), a quote 4 ("\\\""), a letter 1.
TEST(RequestTextSize, CountsBothEscapes) {
  EXPECT_EQ(chat::requestTextSize("abc"), 3u);
  EXPECT_EQ(chat::requestTextSize("\n"), 3u);
  EXPECT_EQ(chat::requestTextSize("\""), 4u);
  EXPECT_EQ(chat::requestTextSize("<"), 7u); // \u003c, its backslash escaped again
  EXPECT_EQ(chat::requestTextSize("语"), 3u);
  EXPECT_EQ(chat::requestTextSize("a\"语\n"), chat::requestTextSize("a") +
                                                 chat::requestTextSize("\"") +
                                                 chat::requestTextSize("语") +
                                                 chat::requestTextSize("\n"));
}

// Guards against cuts in the wrong place: inside a paragraph that fitted,
// inside a UTF-8 sequence, a fence left open (the rest of the card shown as
// code, the next card's code as text), a table without its header, more
// tables than a card shows, and a size that ignores the request's escaping.
TEST(SplitMarkdown, Cases) {
  const std::size_t kNoTables = SIZE_MAX;
  struct Case {
    const char* name;
    std::string text;
    std::size_t budget;
    std::size_t maxTables;
    Pieces want;
  };
  const Case cases[] = {
      {"a text that fits is one piece, unchanged", "line\n\n```\ncode\n```", 100, 3,
       {"line\n\n```\ncode\n```"}},
      {"at the paragraph end that fills half a piece",
       "aaaaaaaaa\n\nbbbbbbbbb\n\nccccccccc", 30, kNoTables,
       {"aaaaaaaaa\n\nbbbbbbbbb\n\n", "ccccccccc"}},
      {"at a line end when the paragraph end comes early",
       "ab\n\ncccccccc\ncccccccc\ncccccccc\ndd", 40, kNoTables,
       {"ab\n\ncccccccc\ncccccccc\n", "cccccccc\ndd"}},
      {"a long line between characters", std::string(25, 'x'), 10, kNoTables,
       {std::string(10, 'x'), std::string(10, 'x'), std::string(5, 'x')}},
      {"never inside a UTF-8 sequence", repeat("语", 7), 10, kNoTables,
       {repeat("语", 3), repeat("语", 3), "语"}},
      {"escaped characters count as sent", std::string(6, '"'), 10, kNoTables,
       {"\"\"", "\"\"", "\"\""}},
      {"a fence closed and opened again with its info string",
       "```py\nl1\nl2\nl3\nl4\nl5\nl6\n```", 32, kNoTables,
       {"```py\nl1\nl2\nl3\nl4\n```", "```py\nl5\nl6\n```"}},
      {"a long closing fence is not carried into the next piece",
       "```\nl1\nl2\nl3\nl4\n```          ", 32, kNoTables, {"```\nl1\nl2\nl3\nl4\n```"}},
      {"a tilde fence keeps its own marker", "~~~~\nl1\nl2\nl3\nl4\nl5\nl6\n~~~~", 32,
       kNoTables, {"~~~~\nl1\nl2\nl3\nl4\n~~~~", "~~~~\nl5\nl6\n~~~~"}},
      {"a long code line cut inside its fence", "```\n" + std::string(40, 'x') + "\n```", 32,
       kNoTables,
       {"```\n" + std::string(20, 'x') + "\n```", "```\n" + std::string(20, 'x') + "\n```"}},
      {"a fence never ends a piece by its opening alone",
       std::string(20, 'a') + "\n```\n" + std::string(10, 'c') + "\n```", 32, kNoTables,
       {std::string(20, 'a') + "\n", "```\n" + std::string(10, 'c') + "\n```"}},
      {"a table cut in two repeats its header",
       "|h|\n|-|\n|1|\n|2|\n|3|\n|4|\n|5|\n|6|\n|7|\n|8|", 50, 3,
       {"|h|\n|-|\n|1|\n|2|\n|3|\n|4|\n|5|\n|6|\n", "|h|\n|-|\n|7|\n|8|"}},
      {"tables beyond the limit become code blocks",
       "|a|\n|-|\n|1|\n\n|b|\n|-|\n|2|\n\n|c|\n|-|\n|3|", 1000, 1,
       {"|a|\n|-|\n|1|\n\n```\n|b|\n|-|\n|2|\n```\n\n```\n|c|\n|-|\n|3|\n```"}},
      {"a table inside code is no table", "```\n|a|\n|-|\n```\n|b|\n|-|", 1000, 1,
       {"```\n|a|\n|-|\n```\n|b|\n|-|"}},
      {"tables are counted per piece",
       "| a | b |\n|---|:-:|\n" + repeat("| 1 | 2 |\n", 3) + "\n| c | d |\n|---|---|\n" +
           repeat("| 3 | 4 |\n", 3),
       110, 1,
       {"| a | b |\n|---|:-:|\n" + repeat("| 1 | 2 |\n", 3) + "\n",
        "| c | d |\n|---|---|\n" + repeat("| 3 | 4 |\n", 3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pieces = chat::splitMarkdown(c.text, {c.budget, c.maxTables});
    EXPECT_EQ(pieces, c.want);
    for (const auto& p : pieces) {
      EXPECT_LE(chat::requestTextSize(p), c.budget) << p;
      EXPECT_TRUE(validUtf8(p)) << p;
    }
  }
}

// Property over a long mixed text: within the budget, valid UTF-8, the
// pieces joined are the text, and each piece but the last was full enough
// that the next line would not have fitted (no needless cuts).
TEST(SplitMarkdown, LongTextReassembles) {
  std::string text;
  for (int i = 0; text.size() < 200000; ++i) {
    text += fmt::format("第{}行：{} \"quoted\" <tag> & more", i, repeat("思维链", i % 97));
    text += i % 50 == 0 ? "\n\n" : "\n";
    if (i % 300 == 0)
      text += repeat("长", 12000) + "\n"; // a line longer than a piece
  }
  const std::size_t budget = 20000;
  auto pieces = chat::splitMarkdown(text, {budget});
  ASSERT_GE(pieces.size(), 10u);
  EXPECT_EQ(joined(pieces), text);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(chat::requestTextSize(pieces[i]), budget);
    EXPECT_TRUE(validUtf8(pieces[i]));
    if (i + 1 < pieces.size()) {
      EXPECT_GT(2 * chat::requestTextSize(pieces[i]), budget) << "a piece less than half full";
    }
  }
}

// Guards against a card of either style passing Feishu's limit: the frame of
// the card (its JSON around the text) is counted too, measured on the card
// as sent.
TEST(SplitForCards, EveryCardWithinTheLimit) {
  std::string text;
  for (int i = 0; i < 1500; ++i)
    text += fmt::format("{:04} {}\n", i, repeat("答", 18));
  ASSERT_GT(text.size(), 80000u);
  for (auto style : {chat::TextCard::Markdown, chat::TextCard::LarkMd}) {
    SCOPED_TRACE(style == chat::TextCard::Markdown ? "markdown" : "lark_md");
    auto pieces = chat::splitForCards(text, style);
    ASSERT_GE(pieces.size(), 3u);
    EXPECT_EQ(joined(pieces), text);
    for (const auto& p : pieces) {
      auto card = chat::buildTextCardJson(style, "", p);
      EXPECT_LE(chat::escapedSize(card), std::size_t(chat::kCardContentBudget));
    }
  }
  // A short text is one card, as it was.
  EXPECT_EQ(chat::splitForCards("**hi**", chat::TextCard::Markdown), Pieces{"**hi**"});
}

} // namespace
