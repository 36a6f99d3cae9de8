// Card bodies are checked through the JSON text that is actually sent, parsed
// back, so both the structure and the serialisation are covered.

#include "commands/cards.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/json.h"

namespace {

namespace bj = boost::json;
using sdk::ChainState;

// Checks the help card, the paged chain list card and the chain label rules against literal texts.
// Each card test passes a built card through sent(), takes its elements array and picks rows by
// position: chain lines first, then button rows of up to four, then navigation and picker rows
// when there is more than one page, and the footer last. The small helpers unwrap one element each
// and check its tag and member count on the way, so an extra JSON member fails even tests that
// only read a text. The tests share no mutable state and need no order.
const std::string kHint = "也可发送 `/switch <序号>`、`/switch <名称>` 或 `/switch <id>` 手动切换";

// The expectation does not stop the test. A text that fails to parse gives an empty object, and
// the caller's next at() throws on the missing key.
bj::object sent(const bj::object& card) {
  auto v = support::json::parse(chat::cardJson(card));
  EXPECT_TRUE(v && v->is_object());
  return v ? v->as_object() : bj::object{};
}

std::string str(const bj::value& v) { return std::string(v.as_string()); }

// Content of a markdown block element, after checking its shape.
std::string markdown(const bj::value& el) {
  const auto& o = el.as_object();
  EXPECT_EQ(o.size(), 2u);
  EXPECT_EQ(str(o.at("tag")), "div");
  const auto& text = o.at("text").as_object();
  EXPECT_EQ(str(text.at("tag")), "lark_md");
  return str(text.at("content"));
}

// Unlike markdown(), this takes the text object itself, not an element that wraps one. Titles,
// captions, the placeholder and option labels have this form.
std::string plain(const bj::value& v) {
  const auto& o = v.as_object();
  EXPECT_EQ(o.size(), 2u);
  EXPECT_EQ(str(o.at("tag")), "plain_text");
  return str(o.at("content"));
}

// Returns a reference into the parsed card, so the object from sent() must stay in a local
// variable while the result is used.
const bj::array& actions(const bj::value& el) {
  const auto& o = el.as_object();
  EXPECT_EQ(o.size(), 2u);
  EXPECT_EQ(str(o.at("tag")), "action");
  return o.at("actions").as_array();
}

// Both conditions matter: a lone chain also gives a row of one, but its tag is "button". The size
// check comes first so that an empty row is never indexed.
bool isSelectRow(const bj::value& el) {
  const auto& a = el.as_object().at("actions").as_array();
  return a.size() == 1 && str(a[0].as_object().at("tag")) == "select_static";
}

struct Button {
  // Comparing encoded text keeps JSON types apart: {"page":1} differs from {"page":"1"}.
  std::string caption, type, value; // value as compact JSON
};

Button button(const bj::value& v) {
  const auto& o = v.as_object();
  EXPECT_EQ(o.size(), 4u);
  EXPECT_EQ(str(o.at("tag")), "button");
  return {plain(o.at("text")), str(o.at("type")), *support::json::encode(o.at("value"))};
}

std::vector<Button> buttons(const bj::value& row) {
  std::vector<Button> out;
  for (const auto& b : actions(row))
    out.push_back(button(b));
  return out;
}

std::string pageValue(long long page) {
  // Doubled braces are fmt escapes, so pageValue(2) gives {"action":"chains_page","page":2}.
  // Buttons carry this as an object, picker options as a string.
  return fmt::format(R"({{"action":"chains_page","page":{}}})", page);
}

void expectShell(const bj::object& card, const std::string& title) {
  EXPECT_EQ(*support::json::encode(card.at("config")), R"({"wide_screen_mode":true})");
  EXPECT_EQ(plain(card.at("header").as_object().at("title")), title);
  EXPECT_EQ(card.at("header").as_object().size(), 1u);
  // The three members are config, header and elements; the last is only counted here and left to
  // each test.
  EXPECT_EQ(card.size(), 3u);
}

// Ids and aliases count from 1 while mainAt is a zero-based index; its default of -1 matches no
// chain.
std::vector<ChainState> makeChains(int n, int mainAt = -1) {
  std::vector<ChainState> out;
  for (int i = 0; i < n; ++i) {
    ChainState c;
    c.id = fmt::format("chain-{:02}-0000-0000-0000-000000000000", i + 1);
    // Chains numbered 1, 4, 7, 10, 13, 16 and so on are active, the others completed.
    c.status = i % 3 == 0 ? "active" : "completed";
    c.alias = fmt::format("alias {}", i + 1);
    c.isMain = i == mainAt;
    out.push_back(c);
  }
  return out;
}

TEST(Cards, HelpCard) {
  auto card = sent(commands::buildHelpCard());
  expectShell(card, "🤖 飞书 Bot 命令");
  const auto& els = card.at("elements").as_array();
  ASSERT_EQ(els.size(), 1u);
  // The whole text is compared at once, so a new, reworded or moved command needs the same edit
  // here. The angle brackets of the placeholder are sent with a backslash before each; the bar in
  // on|off is not escaped.
  EXPECT_EQ(markdown(els[0]), "**/help** — 显示此帮助\n"
                              "**/chains** — 列出所有思维链（带切换按钮）\n"
                              "**/chain** — 查看当前绑定的思维链\n"
                              "**/switch \\<序号/名称/id\\>** — 切换到指定思维链（序号为 /chains 列表中的编号）\n"
                              "**/main** — 切换回主链\n"
                              "**/settings** — 查看当前设置\n"
                              "**/accept_chains on|off** — 是否接受其他链消息\n"
                              "**/skills** — 列出可用技能\n"
                              "**/models** — 列出可用模型\n"
                              "**/stream on|off** — 查看或切换本聊天的流式广播");
}

// Guards against off-by-one page counts (10 vs 11 chains) and against
// navigation/picker rows appearing on a single page.
TEST(ChainsCard, SinglePageHasNoNavigation) {
  // The smallest and the fullest list that still fit one page.
  for (int n : {1, 10}) {
    SCOPED_TRACE(n);
    auto card = sent(commands::buildChainsCard(makeChains(n), 0));
    expectShell(card, "🧠 思维链列表");
    const auto& els = card.at("elements").as_array();
    // Rounds up to rows of four: 1 chain gives 4 / 4 = 1 row, 10 chains give 13 / 4 = 3 rows, the
    // last holding 10 - 8 = 2 buttons.
    size_t rows = (size_t(n) + 3) / 4;
    ASSERT_EQ(els.size(), 1 + rows + 1);
    for (size_t r = 0; r < rows; ++r)
      EXPECT_EQ(actions(els[1 + r]).size(), std::min<size_t>(4, n - 4 * r));
    // With a single page the footer is the bare hint, without a page counter.
    EXPECT_EQ(markdown(els.back()), kHint);
  }
}

TEST(ChainsCard, EmptyListIsOneEmptyPage) {
  // Page 5 of an empty list must fall back to the one page there is: an empty text block and the
  // footer, with no button row between.
  auto card = sent(commands::buildChainsCard({}, 5));
  const auto& els = card.at("elements").as_array();
  ASSERT_EQ(els.size(), 2u);
  EXPECT_EQ(markdown(els[0]), "");
  EXPECT_EQ(markdown(els[1]), kHint);
}

// Lines, numbering across pages, markers, labels and buttons of one page.
TEST(ChainsCard, LinesAndButtons) {
  // Page index 1 shows indexes 10 to 16, numbered 11 to 17, so the main chain at index 11 is
  // number 12.
  auto chains = makeChains(17, /*mainAt=*/11);
  // Index 12 would be active by makeChains; the capital letter must cost it the active mark.
  chains[12].status = "Active"; // exact match only
  chains[13].alias.reset();
  chains[13].purpose = "整理周报";
  // With neither alias nor purpose, number 15 is labelled by the first eight bytes of its id,
  // "chain-15".
  chains[14].alias = "";
  chains[14].purpose.reset();
  auto card = sent(commands::buildChainsCard(chains, 1));
  const auto& els = card.at("elements").as_array();
  EXPECT_EQ(markdown(els[0]), "💤 **11.** alias 11\n"
                              "💤 **12.** 主链 (主链)\n"
                              "💤 **13.** alias 13\n"
                              "💤 **14.** 整理周报\n"
                              "💤 **15.** chain-15\n"
                              "✅ **16.** alias 16\n"
                              "💤 **17.** alias 17");
  auto row1 = buttons(els[1]);
  auto row2 = buttons(els[2]);
  ASSERT_EQ(row1.size(), 4u);
  ASSERT_EQ(row2.size(), 3u) << "7 buttons make rows of 4 and 3";
  EXPECT_EQ(row1[0].caption, "切换到 11");
  EXPECT_EQ(row1[0].type, "default");
  EXPECT_EQ(row1[0].value,
            R"({"action":"switch_chain","chain_id":"chain-11-0000-0000-0000-000000000000"})");
  // The main chain's own alias is ignored, and its button uses a separate action that carries no
  // chain id.
  EXPECT_EQ(row1[1].caption, "回主链 (12)");
  EXPECT_EQ(row1[1].type, "primary");
  EXPECT_EQ(row1[1].value, R"({"action":"switch_main"})");
  for (const auto& b : row2) {
    EXPECT_EQ(b.type, "default");
    EXPECT_EQ(b.caption.rfind("切换到 ", 0), 0u) << b.caption;
  }
  EXPECT_EQ(row2[2].caption, "切换到 17");
}

// Guards against wrong navigation buttons per page position, wrong page
// numbers in their values, and values sent as strings instead of numbers.
TEST(ChainsCard, NavigationRowPerPage) {
  struct Case {
    const char* name;
    int chains;
    long long requested;
    // Page indexes are zero-based here and in nav, whose pairs hold a caption and the page it
    // leads to; only the footer counts from 1.
    long long shown;
    long long pages;
    std::vector<std::pair<std::string, long long>> nav;
  };
  // With three pages, next and last from the middle both lead to page 2; 31 chains make four
  // pages, where they differ as 2 and 3. The 30 chains fill three pages exactly, so a request for
  // 99 must land on index 2, not on an empty fourth page.
  const Case cases[] = {
      {"first of two", 11, 0, 0, 2, {{"下一页 ➡️", 1}, {"尾页 ⏭", 1}}},
      {"last of two", 11, 1, 1, 2, {{"⏮ 首页", 0}, {"⬅️ 上一页", 0}}},
      {"middle of three", 25, 1, 1, 3,
       {{"⏮ 首页", 0}, {"⬅️ 上一页", 0}, {"下一页 ➡️", 2}, {"尾页 ⏭", 2}}},
      {"second of four", 31, 1, 1, 4,
       {{"⏮ 首页", 0}, {"⬅️ 上一页", 0}, {"下一页 ➡️", 2}, {"尾页 ⏭", 3}}},
      {"negative clamps to first", 25, -3, 0, 3, {{"下一页 ➡️", 1}, {"尾页 ⏭", 2}}},
      {"too large clamps to last", 30, 99, 2, 3, {{"⏮ 首页", 0}, {"⬅️ 上一页", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto card = sent(commands::buildChainsCard(makeChains(c.chains), c.requested));
    const auto& els = card.at("elements").as_array();
    // Keeps the subtraction below from wrapping around, since size() is unsigned.
    ASSERT_GE(els.size(), 4u);
    // The first line shows the first chain of the shown page.
    EXPECT_NE(markdown(els[0]).find(fmt::format("**{}.**", c.shown * 10 + 1)), std::string::npos);
    // Counted from the end, because the number of button rows varies: navigation, picker, footer.
    const auto& navEl = els[els.size() - 3];
    ASSERT_FALSE(isSelectRow(navEl));
    auto nav = buttons(navEl);
    ASSERT_EQ(nav.size(), c.nav.size());
    for (size_t i = 0; i < nav.size(); ++i) {
      EXPECT_EQ(nav[i].caption, c.nav[i].first);
      EXPECT_EQ(nav[i].type, "default");
      EXPECT_EQ(nav[i].value, pageValue(c.nav[i].second));
    }
    EXPECT_EQ(markdown(els.back()),
              fmt::format("第 {}/{} 页 · {}", c.shown + 1, c.pages, kHint));
  }
}

// Guards against a missing or mislabelled option, the current marker on the
// wrong page, and option values that are not the JSON text of a page request.
TEST(ChainsCard, PagePicker) {
  // 205 chains make 21 pages, the last with five chains; index 3 is shown as page 4.
  auto card = sent(commands::buildChainsCard(makeChains(205), 3));
  const auto& els = card.at("elements").as_array();
  const auto& pickerRow = els[els.size() - 2];
  ASSERT_TRUE(isSelectRow(pickerRow));
  const auto& select = actions(pickerRow)[0].as_object();
  EXPECT_EQ(select.size(), 3u);
  EXPECT_EQ(plain(select.at("placeholder")), "跳转到页码（当前第 4/21 页）");
  const auto& options = select.at("options").as_array();
  ASSERT_EQ(options.size(), 21u) << "every page gets an option";
  for (size_t k = 0; k < options.size(); ++k) {
    SCOPED_TRACE(k);
    const auto& opt = options[k].as_object();
    EXPECT_EQ(opt.size(), 2u);
    EXPECT_EQ(plain(opt.at("text")), fmt::format("第 {} 页{}", k + 1, k == 3 ? "（当前）" : ""));
    // A select option's value is a string, so the page request is JSON text inside JSON and has to
    // be parsed a second time.
    ASSERT_TRUE(opt.at("value").is_string());
    EXPECT_EQ(str(opt.at("value")), pageValue(long(k)));
    auto inner = support::json::parse(str(opt.at("value")));
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->as_object().at("page").to_number<long long>(), long(k));
  }
  // 10 lines, 3 button rows, navigation, picker, footer.
  EXPECT_EQ(els.size(), 1u + 3 + 1 + 1 + 1);
}

// Guards the card size limit: thousands of pages would give a picker that
// makes the card larger than Feishu accepts. The trimmed picker keeps the
// first, the last and the shown page and a run of pages around the shown
// one, in order; the card stays within the limit wherever the shown page is.
TEST(ChainsCard, PagePickerKeepsTheCardWithinTheSizeLimit) {
  const auto chains = makeChains(20000); // 2000 pages
  // With a size allowance of 2^40 nothing is trimmed, which shows that the shorter pickers below
  // come from the budget and not from a fixed cap.
  EXPECT_GT(commands::pickerPagesThatFit(2000, 0, 1LL << 40).size(), 1999u);
  // A low estimate: it leaves out the backslashes that the six quotes inside each value need once
  // they are nested in a string.
  const long long untrimmedOptions = [] {
    long long n = 0;
    for (long long k = 0; k < 2000; ++k)
      n += long(fmt::format(R"({{"text":{{"tag":"plain_text","content":"第 {} 页"}},"value":"{}"}},)",
                            k + 1, pageValue(k))
                    .size());
    return n;
  }();
  EXPECT_GT(untrimmedOptions, chat::kCardRequestLimit) << "the fault: one option per page";

  // Both ends, their direct neighbours, and a page far from either.
  for (long long page : {0LL, 1LL, 777LL, 1998LL, 1999LL}) {
    SCOPED_TRACE(page);
    auto card = commands::buildChainsCard(chains, page);
    EXPECT_LE(long(chat::cardContentSize(card)), chat::kCardContentBudget);
    auto parsed = sent(card);
    const auto& els = parsed.at("elements").as_array();
    const auto& options = actions(els[els.size() - 2])[0].as_object().at("options").as_array();
    std::vector<long long> pages;
    for (const auto& o : options)
      pages.push_back(support::json::parse(str(o.at("value")))->as_object().at("page").to_number<long long>());
    // Stops here on a short list, so front() and back() below have elements to read.
    ASSERT_GT(pages.size(), 50u) << "the budget leaves room for many options";
    EXPECT_LT(pages.size(), 2000u);
    EXPECT_EQ(pages.front(), 0);
    EXPECT_EQ(pages.back(), 1999);
    EXPECT_TRUE(std::is_sorted(pages.begin(), pages.end()));
    EXPECT_TRUE(std::find(pages.begin(), pages.end(), page) != pages.end());
    // Between the ends, one unbroken run of pages that holds the shown one.
    std::vector<long long> inner;
    for (long long p : pages)
      if (p != 0 && p != 1999)
        inner.push_back(p);
    ASSERT_FALSE(inner.empty());
    // In ascending distinct pages the span equals the count only without a gap: 700 to 704 spans 5
    // and needs five entries.
    EXPECT_EQ(inner.back() - inner.front() + 1, long(inner.size()));
    if (page == 777) { // far from both ends: centred on the shown page
      // A run of even length has no exact middle: 700 to 853 gives 1553 / 2 = 776, one off 777.
      EXPECT_LE(std::abs((inner.front() + inner.back()) / 2 - page), 1);
    }
  }
}

// The order of choice is main, alias, purpose, then id; an empty text counts as absent.
TEST(ChainLabel, Rules) {
  auto chain = [](std::optional<std::string> alias, std::optional<std::string> purpose,
                  std::string id, bool isMain = false) {
    ChainState c;
    c.alias = std::move(alias);
    c.purpose = std::move(purpose);
    c.id = std::move(id);
    c.isMain = isMain;
    return c;
  };
  std::string han40;
  // Each character takes three bytes, so this alias has 120 bytes and must still be kept whole:
  // the limit of 40 counts characters.
  for (int i = 0; i < 40; ++i)
    han40 += "思";
  const std::string han41 = han40 + "维";
  const std::string id36 = "0123abcd-4567-89ef-0123-456789abcdef";
  struct Case {
    const char* name;
    ChainState c;
    std::string want;
  };
  // Spaces around an alias are kept as given. A cut text is 40 characters plus the ellipsis, and
  // an id is cut to eight bytes without one.
  const Case cases[] = {
      {"main beats alias", chain("别名", "目的", id36, true), "主链"},
      {"alias", chain("  别名 ", "目的", id36), "  别名 "},
      {"alias of 40 kept", chain(han40, std::nullopt, id36), han40},
      {"alias of 41 cut", chain(han41, std::nullopt, id36), han40 + "…"},
      {"empty alias falls to purpose", chain("", "写周报", id36), "写周报"},
      {"long purpose cut", chain(std::nullopt, std::string(50, 'p'), id36),
       std::string(40, 'p') + "…"},
      {"id prefix", chain(std::nullopt, "", id36), "0123abcd"},
      {"short id whole", chain(std::nullopt, std::nullopt, "abc"), "abc"},
      {"eight byte id whole", chain(std::nullopt, std::nullopt, "12345678"), "12345678"},
      {"empty id", chain(std::nullopt, std::nullopt, ""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(commands::chainLabel(&c.c), c.want);
  }
  // A null chain is valid input and has a label of its own.
  EXPECT_EQ(commands::chainLabel(nullptr), "未知");
}

} // namespace
