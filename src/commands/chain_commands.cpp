// Listing, searching and switching chains, and the settings and catalogue
// commands. Every failure of a host call ends the command with a reply.

#include <fmt/format.h>

#include "commands/cards.h"
#include "commands/commands.h"
#include "commands/texts.h"
#include "support/text.h"

namespace commands {

namespace {
constexpr std::int64_t kSkillPageSize = 50;

// Whether two names are the same when ASCII letters are compared without
// case (other characters must match exactly).
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && support::toLower(a) == support::toLower(b);
}

std::string joinWords(const std::vector<std::string>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (!out.empty())
      out += ' ';
    out += words[i];
  }
  return out;
}
} // namespace

support::Result<ChainList>
Commands::getFilteredChains(const support::Context& ctx) {
  auto main = host_.getMainChain(ctx);
  if (!main)
    return tl::unexpected(main.error());
  // The order is worked out chain by chain as the list arrives (the state
  // is shared with the reading thread, which may outlive a failed call).
  auto order = std::make_shared<ChainOrder>(main->id);
  auto chains = host_.listChainsWatched(
      ctx, "", [order](const sdk::ChainState& c, std::size_t place) { order->add(c, place); });
  if (!chains)
    return tl::unexpected(chains.error());
  return std::move(*order).finish(std::move(*chains));
}

support::Result<sdk::ChainState> Commands::getChainById(const support::Context& ctx,
                                                        const std::string& chainId) {
  return host_.getChainState(ctx, chainId);
}

void Commands::cmdHelp(const Call& call) { sendCard(call, buildHelpCard()); }

void Commands::cmdListChains(const Call& call, const Args& args) {
  if (args.size() >= 2 && support::toLower(args[0]) == "query") {
    const std::string query = joinWords(args, 1);
    auto found = host_.searchChains(call.ctx, query, "");
    if (!found) {
      sendCmdResponse(call, "❌ 搜索思维链失败: " + found.error().message);
      return;
    }
    if (found->empty()) {
      sendCmdResponse(call, "📭 没有匹配「" + echoedInput(query) + "」的思维链");
      return;
    }
    ChainList shown(std::move(*found));
    sendCard(call, buildChainsCard(shown, 0));
    recycle(std::move(shown));
    setSearchQuery(call.chatId, query);
    return;
  }
  setSearchQuery(call.chatId, "");
  auto list = getFilteredChains(call.ctx);
  if (!list) {
    sendCmdResponse(call, "❌ 获取思维链失败: " + list.error().message);
    return;
  }
  if (list->empty()) {
    sendCmdResponse(call, "📭 暂无思维链");
    return;
  }
  sendCard(call, buildChainsCard(*list, 0));
  recycle(std::move(*list));
}

void Commands::cmdSubChains(const Call& call) {
  std::string parent;
  if (auto [bound, found] = getBoundChainId(call.ctx, call.chatId); found && !bound.empty()) {
    parent = bound;
  } else {
    auto main = host_.getMainChain(call.ctx);
    if (!main || main->id.empty()) {
      sendCmdResponse(call, "❌ 无法获取主链信息");
      return;
    }
    parent = main->id;
  }
  auto chains = host_.listChains(call.ctx, "");
  if (!chains) {
    sendCmdResponse(call, "❌ 获取子链列表失败: " + chains.error().message);
    return;
  }
  std::vector<sdk::ChainState> children;
  for (auto& c : *chains)
    if (c.parentChainId && *c.parentChainId == parent)
      children.push_back(std::move(c));
  if (children.empty()) {
    sendCmdResponse(call, "📭 当前链没有子链");
    return;
  }
  ChainList shown(std::move(children));
  sendCard(call, buildChainsCard(shown, 0));
  recycle(std::move(shown));
  host_.recycleChains(std::move(*chains));
}

void Commands::cmdCurrentChain(const Call& call) {
  auto [bound, found] = getBoundChainId(call.ctx, call.chatId);
  if (!found || bound.empty()) {
    sendCmdResponse(call, "🔗 当前绑定: 主链（默认）");
    return;
  }
  auto chain = getChainById(call.ctx, bound);
  if (!chain || chain->id.empty()) {
    sendCmdResponse(call, "🔗 当前绑定: " + echoedInput(bound));
    return;
  }
  sendCmdResponse(call, "🔗 当前绑定: " + chainLabel(&*chain));
}

std::vector<std::pair<std::size_t, sdk::ChainState>>
Commands::chainsNamed(const Call& call, const std::string& name) {
  std::vector<std::pair<std::size_t, sdk::ChainState>> named;
  auto found = host_.searchChains(call.ctx, name, "");
  if (!found)
    return named;
  for (auto& c : *found)
    if (c.alias && sameName(*c.alias, name))
      named.emplace_back(0, std::move(c));
  if (named.size() < 2)
    return named;
  // The numbers are those of the chat's list, which /switch <number> takes.
  if (auto list = currentList(call)) {
    for (auto& [number, c] : named)
      for (std::size_t i = 0; i < list->size(); ++i)
        if ((*list)[i].id == c.id)
          number = i + 1;
    recycle(std::move(*list));
  }
  return named;
}

support::Result<ChainList> Commands::currentList(const Call& call) {
  if (std::string query = getSearchQuery(call.chatId); !query.empty()) {
    auto found = host_.searchChains(call.ctx, query, "");
    if (found && !found->empty())
      return ChainList(std::move(*found));
  }
  return getFilteredChains(call.ctx);
}

void Commands::cmdSwitchChain(const Call& call, const Args& args) {
  if (args.empty()) {
    cmdListChains(call, {});
    return;
  }
  const std::string& target = args[0];
  auto chain = getChainById(call.ctx, target);
  const bool noSuchId = (!chain && chain.error().code == support::ErrorCode::Remote) ||
                        (chain && chain->id.empty());
  std::string bindId = target;
  if (noSuchId) {
    // The chains card tells users to send the number a chain has in the
    // list, so a number that names no chain id picks from the chat's list.
    if (std::size_t n = listPosition(target); n > 0) {
      if (auto list = currentList(call); list && n <= list->size()) {
        chain = (*list)[n - 1];
        bindId = chain->id;
      }
    }
  }
  if (noSuchId && (!chain || chain->id.empty())) {
    // Neither an id nor a list number: the name the list shows, looked up
    // with the host's search. Several chains of that name are listed with
    // their numbers rather than one of them picked.
    auto named = chainsNamed(call, target);
    if (named.size() > 1) {
      sendCmdResponse(call, ambiguousAliasText(target, named));
      return;
    }
    if (named.size() == 1) {
      chain = named.front().second;
      bindId = chain->id;
    }
  }
  if (!chain || chain->id.empty()) {
    sendCmdResponse(call, "❌ 思维链不存在: " + echoedInput(target));
    return;
  }
  if (auto st = bindChain(call.ctx, call.chatId, bindId); !st) {
    sendCmdResponse(call, "❌ 绑定失败: " + st.error().message);
    return;
  }
  sendCmdResponse(call, "✅ 已切换到: " + chainLabel(&*chain));
}

void Commands::cmdSwitchToMain(const Call& call) {
  (void)unbindChain(call.ctx, call.chatId);
  sendCmdResponse(call, "✅ 已切换回主链");
}

void Commands::cmdSettings(const Call& call) {
  const bool accept = getAcceptOtherChains(call.ctx, call.chatId);
  std::string label = "主链（默认）";
  if (auto [bound, found] = getBoundChainId(call.ctx, call.chatId); found && !bound.empty()) {
    if (auto chain = getChainById(call.ctx, bound); chain && !chain->id.empty())
      label = chainLabel(&*chain);
  }
  sendCmdResponse(call, settingsText(label, accept, chatStreamEnabled(call)));
}

void Commands::cmdAcceptChains(const Call& call, const Args& args) {
  if (args.empty()) {
    sendCmdResponse(call, acceptChainsStateText(getAcceptOtherChains(call.ctx, call.chatId)));
    return;
  }
  const bool accept = parseAcceptArgument(args[0]);
  setAcceptOtherChains(call.ctx, call.chatId, accept);
  sendCmdResponse(call, acceptChainsSetText(accept));
}

void Commands::cmdSkills(const Call& call) {
  auto page = host_.listSkills(call.ctx, "", kSkillPageSize);
  if (!page) {
    sendCmdResponse(call, "❌ 获取技能失败: " + page.error().message);
    return;
  }
  sendCmdResponse(call, skillsText(page->skills));
}

void Commands::cmdModels(const Call& call) {
  auto channels = host_.llmListChannels(call.ctx);
  if (!channels) {
    sendCmdResponse(call, "❌ 获取渠道失败: " + channels.error().message);
    return;
  }
  sendCmdResponse(call, modelsText(*channels));
}

// "/stream on" and "/stream off" set the chat's own choice; without an
// argument, or with one that is neither, the chat's state is shown.
void Commands::cmdStream(const Call& call, const Args& args) {
  std::optional<bool> wanted = args.empty() ? std::nullopt : parseStreamArgument(args[0]);
  if (!wanted) {
    sendCmdResponse(call, streamText(chatStreamEnabled(call)));
    return;
  }
  if (auto st = setStreamChoice(call, *wanted); !st) {
    log_.warn("feishu.stream_setting_failed", {{"chat_id", call.chatId}, {"err", st.error()}});
    sendCmdResponse(call, streamSetFailedText(st.error().message));
    return;
  }
  sendCmdResponse(call, streamSetText(*wanted, call.settings.streamEnabled));
}

} // namespace commands
