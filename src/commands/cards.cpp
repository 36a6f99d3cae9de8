/*
 * Builds the help card and the chains card as JSON objects, along with the chain labels used on
 * cards and in replies. The chains card is assembled first with an empty page picker, then
 * measured, and the bytes left over decide which pages the picker offers. Page numbers count from
 * 0 in the code and in button values, and from 1 in the text users read. Buttons and picker
 * options carry the action names that Commands::handleCardAction acts on.
 */
#include "commands/cards.h"

#include <set>
#include <string_view>

#include <fmt/format.h>

#include "support/json.h"
#include "support/text.h"

namespace commands {

namespace {

using chat::actionRow;
using chat::button;
using chat::buildMarkdownCard;
using chat::cardContentSize;
using chat::cardJson;
using chat::cardShell;
using chat::escapedSize;
using chat::kCardContentBudget;
using chat::markdownBlock;
using chat::plainText;

bj::object pageValue(long long page) { return {{"action", "chains_page"}, {"page", page}}; }

// One option of the page picker: caption "第 k+1 页", the value as JSON text.
bj::object pageOption(long long k, bool current) {
  // The value is JSON text, not an object as on buttons, and actionValue parses it back. For k = 2
  // the caption reads "第 3 页" and the value holds page 2.
  return bj::object{
      {"text", plainText(fmt::format("第 {} 页{}", k + 1, current ? "（当前）" : ""))},
      {"value", fmt::format("{{\"action\":\"chains_page\",\"page\":{}}}", k)}};
}

// Decimal digits of a number that is not negative: 0 and 9 give 1, 10 gives 2.
long long digits(long long n) {
  long long d = 1;
  for (; n >= 10; n /= 10)
    ++d;
  return d;
}

} // namespace

bj::object buildHelpCard() {
  static const char* lines[] = {
      "**/help** — 显示此帮助",
      "**/chains** — 列出所有思维链（带切换按钮）",
      "**/chain** — 查看当前绑定的思维链",
      "**/switch \\<序号/名称/id\\>** — 切换到指定思维链（序号为 /chains 列表中的编号）",
      "**/main** — 切换回主链",
      "**/settings** — 查看当前设置",
      "**/accept_chains on|off** — 是否接受其他链消息",
      "**/skills** — 列出可用技能",
      "**/models** — 列出可用模型",
      "**/stream on|off** — 查看或切换本聊天的流式广播",
  };
  std::string content;
  for (const char* l : lines) {
    if (!content.empty())
      content += "\n";
    content += l;
  }
  return buildMarkdownCard("🤖 飞书 Bot 命令", content);
}

// The first that applies wins: main chain, alias, purpose, then the first 8 bytes of the id. An
// empty alias or purpose counts as absent, and the main chain's own alias is not shown.
std::string chainLabel(const sdk::ChainState* chain) {
  if (chain == nullptr)
    return "未知";
  if (chain->isMain)
    return "主链";
  if (chain->alias && !chain->alias->empty())
    return support::truncateRunes(*chain->alias, 40);
  if (chain->purpose && !chain->purpose->empty())
    return support::truncateRunes(*chain->purpose, 40);
  return chain->id.substr(0, std::min<size_t>(8, chain->id.size()));
}

std::string ambiguousAliasText(const std::string& name,
                               const std::vector<std::pair<std::size_t, sdk::ChainState>>& named) {
  std::string out = "⚠️ 有 " + std::to_string(named.size()) + " 条思维链名为「" +
                    support::truncateRunes(name, 40) + "」，请用序号或 id 切换:";
  for (const auto& [number, c] : named) {
    out += "\n";
    out += number > 0 ? fmt::format("`/switch {}`", number) : "`/switch " + c.id + "`";
    // The chains listed here can have the same label, so the start of the id and the status follow
    // it to tell them apart.
    out += " — " + chainLabel(&c) + " (" + c.id.substr(0, std::min<std::size_t>(8, c.id.size())) +
           ", " + c.status + ")";
  }
  return out;
}

bj::object buildChainsCard(const ChainList& chains, long long page) {
  const long long n = static_cast<long long>(chains.size());
  // Rounds up: 23 chains make 3 pages, and an empty list makes 0, raised to 1 so that page 0
  // exists. Asking for page 7 of those 3 gives page 2, showing items 20 to 22.
  long long pages = (n + kChainsPageSize - 1) / kChainsPageSize;
  if (pages < 1)
    pages = 1;
  // Negative pages must be gone before the multiplication below, because kChainsPageSize is
  // unsigned.
  if (page < 0)
    page = 0;
  if (page >= pages)
    page = pages - 1;
  long long from = page * kChainsPageSize;
  long long to = std::min<long long>(from + kChainsPageSize, n);

  std::string lines;
  bj::array buttons;
  for (long long i = from; i < to; ++i) {
    const auto& c = chains[size_t(i)];
    // Counts through the whole list, not the page, so the second page starts at 11; /switch takes
    // this same number.
    long long number = i + 1;
    if (!lines.empty())
      lines += "\n";
    lines += fmt::format("{} **{}.** {}{}", c.status == "active" ? "✅" : "💤", number,
                         chainLabel(&c), c.isMain ? " (主链)" : "");
    // The main chain's button removes the chat's binding instead of binding the chat to the main
    // chain's id.
    if (c.isMain)
      buttons.push_back(button(fmt::format("回主链 ({})", number), "primary",
                               bj::object{{"action", "switch_main"}}));
    else
      buttons.push_back(button(fmt::format("切换到 {}", number), "default",
                               bj::object{{"action", "switch_chain"}, {"chain_id", c.id}}));
  }

  bj::array elements;
  elements.push_back(markdownBlock(lines));
  // At most four buttons to a row: a full page of 10 gives rows of 4, 4 and 2.
  for (size_t i = 0; i < buttons.size(); i += 4) {
    bj::array row;
    for (size_t j = i; j < std::min(i + 4, buttons.size()); ++j)
      row.push_back(buttons[j]);
    elements.push_back(actionRow(std::move(row)));
  }
  const std::string hint = "也可发送 `/switch <序号>`、`/switch <名称>` 或 `/switch <id>` 手动切换";
  if (pages > 1) {
    bj::array nav;
    // With two or more pages at least one of the two pairs is added, so the row is never empty.
    if (page > 0) {
      nav.push_back(button("⏮ 首页", "default", pageValue(0)));
      nav.push_back(button("⬅️ 上一页", "default", pageValue(page - 1)));
    }
    if (page + 1 < pages) {
      nav.push_back(button("下一页 ➡️", "default", pageValue(page + 1)));
      nav.push_back(button("尾页 ⏭", "default", pageValue(pages - 1)));
    }
    elements.push_back(actionRow(std::move(nav)));

    bj::object select{{"tag", "select_static"},
                      {"placeholder", plainText(fmt::format("跳转到页码（当前第 {}/{} 页）",
                                                            page + 1, pages))},
                      {"options", bj::array()}};
    // This row must stay second from the end, because the filling step below finds the picker by
    // that position.
    elements.push_back(actionRow(bj::array{std::move(select)}));
    elements.push_back(markdownBlock(fmt::format("第 {}/{} 页 · {}", page + 1, pages, hint)));
  } else {
    elements.push_back(markdownBlock(hint));
  }
  bj::object card = cardShell("🧠 思维链列表", std::move(elements));
  if (pages > 1) {
    // The picker is the one part of the card that grows with the list; it
    // gets what the card's size limit leaves.
    auto pickerPages = pickerPagesThatFit(
        pages, page, kCardContentBudget - static_cast<long long>(cardContentSize(card)));
    bj::array& options = card["elements"]
                             .as_array()[card["elements"].as_array().size() - 2]
                             .as_object()["actions"]
                             .as_array()[0]
                             .as_object()["options"]
                             .as_array();
    options.reserve(pickerPages.size());
    for (long long k : pickerPages)
      options.push_back(pageOption(k, k == page));
  }
  return card;
}

std::vector<long long> pickerPagesThatFit(long long pages, long long page, long long budget) {
  // What an option costs in the sent text: the cost of page 0's option,
  // plus the extra digits of larger page numbers, plus the current marker.
  const long long base = static_cast<long long>(escapedSize(cardJson(pageOption(0, false)))) + 1;
  // What the "（当前）" suffix adds to an option; only the shown page pays it.
  const long long marker =
      static_cast<long long>(escapedSize(cardJson(pageOption(0, true)))) + 1 - base;
  auto cost = [&](long long k) {
    // The caption holds k + 1 and the value holds k, each one digit long for page 0. So k = 9
    // costs one byte more than base (10 and 9), and k = 10 costs two more (11 and 10).
    return base + (digits(k + 1) - 1) + (digits(k) - 1) + (k == page ? marker : 0);
  };
  long long all = 0;
  // Stops once the budget is passed, so a total above budget means that not every page fits, not
  // what all of them would cost.
  for (long long k = 0; k < pages && all <= budget; ++k)
    all += cost(k);
  std::vector<long long> out;
  if (all <= budget) {
    out.reserve(std::size_t(pages));
    for (long long k = 0; k < pages; ++k)
      out.push_back(k);
    return out;
  }
  // Too many pages for one card: the first, the last and the shown page,
  // then the pages nearest the shown one, as many as fit. The navigation
  // buttons still reach every page.
  std::set<long long> chosen{0, pages - 1, page};
  // These pages are charged to the budget but kept even when they exceed it. The set merges equal
  // ones, so on the first or last page there are only two.
  long long used = 0;
  for (long long k : chosen)
    used += cost(k);
  // Works outwards, the lower page first: from page 50 it tries 49, 51, 48, 52. The first page
  // that does not fit ends the search, and the set returns the pages in ascending order.
  for (long long d = 1; d < pages; ++d) {
    bool any = false;
    for (long long k : {page - d, page + d}) {
      if (k <= 0 || k >= pages - 1 || chosen.contains(k))
        continue;
      any = true;
      if (used + cost(k) > budget)
        return {chosen.begin(), chosen.end()};
      used += cost(k);
      chosen.insert(k);
    }
    // Both sides have reached the ends and this distance added nothing, so larger distances cannot
    // either.
    if (!any && page - d <= 0 && page + d >= pages - 1)
      break;
  }
  return {chosen.begin(), chosen.end()};
}

} // namespace commands
