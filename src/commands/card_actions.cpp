// Card button actions: paging the chains card in place, and switching the
// chat's chain from a button.

#include "commands/cards.h"
#include "commands/commands.h"
#include "support/json.h"
#include "support/text.h"

namespace commands {

namespace {

using support::firstNonEmpty;
using support::mapAny;
using support::member;
using support::json::memberText;

// The action value: an object, or an object written as JSON text in
// "value" or (for a picked option) in "option".
std::optional<bj::object> actionValue(const bj::object& action) {
  // A real object wins over any text, so the parsing below runs only when "value" is not an object
  // itself.
  if (const bj::object* v = mapAny(member(action, "value")))
    return *v;
  for (std::string_view key : {"value", "option"}) {
    std::string text = support::toString(member(action, key));
    if (text.empty())
      continue;
    // Text that does not parse, or parses to something other than an object, is passed over, so an
    // unusable "value" still leaves "option" to be tried.
    if (auto parsed = support::json::parse(text); parsed && parsed->is_object())
      return std::move(parsed->as_object());
  }
  return std::nullopt;
}

// The event object of a card action; older envelopes are flat.
const bj::object& actionEvent(const bj::object& body) {
  // The result refers into body, or is body itself when it has no "event" object, so body must
  // outlive it.
  const bj::object* ev = mapAny(member(body, "event"));
  return ev != nullptr ? *ev : body;
}

// Ids on the event come before the one in its context; the result is empty when none of the three
// is present.
std::string chatIdOf(const bj::object& ev) {
  const bj::object* context = mapAny(member(ev, "context"));
  return firstNonEmpty({memberText(ev, "open_chat_id"), memberText(ev, "chat_id"),
                        memberText(context, "open_chat_id")});
}

} // namespace

// Collects every id that is not blank instead of choosing one. Ids are stored untrimmed and
// duplicates stay, so an id named both under "operator" and on the event appears twice.
CardActionOrigin cardActionOrigin(const bj::object& body) {
  const bj::object& ev = actionEvent(body);
  CardActionOrigin origin{chatIdOf(ev), {}};
  const bj::object* op = mapAny(member(ev, "operator"));
  for (std::string_view key : {"open_id", "user_id", "union_id"}) {
    std::string id = memberText(op, key);
    if (!support::trimSpace(id).empty())
      origin.operatorIds.push_back(std::move(id));
  }
  // Older envelopes name the operator on the event itself.
  for (std::string_view key : {"open_id", "user_id"}) {
    std::string id = memberText(&ev, key);
    if (!support::trimSpace(id).empty())
      origin.operatorIds.push_back(std::move(id));
  }
  return origin;
}

// Returns the new card as JSON for the caller to answer the click with. When the list cannot be
// read, the error goes to the chat as a message and the result is empty. page needs no check here,
// since buildChainsCard brings it into range.
std::string Commands::pageResponse(const Call& call, long long page) {
  auto list = currentList(call);
  if (!list) {
    sendCmdResponse(call, "❌ 获取思维链失败: " + list.error().message);
    return {};
  }
  bj::object body{{"card", bj::object{{"type", "raw"}, {"data", buildChainsCard(*list, page)}}}};
  // The list is given away only after the card has been built from it.
  recycle(std::move(*list));
  return chat::cardJson(body);
}

// Only "chains_page" yields a response text; the switching actions answer with a chat message and
// return an empty string, as does any action that is incomplete or unknown.
std::string Commands::handleCardAction(const support::Context& ctx, const bj::object& body) {
  const bj::object* ev = &actionEvent(body);
  const bj::object* action = mapAny(member(ev, "action"));
  if (action == nullptr)
    return {};
  const std::optional<bj::object> value = actionValue(*action);
  // A missing value gives an empty name, so past the check below value is set and *value may be
  // used.
  const std::string name = value ? support::toString(member(*value, "action")) : std::string();
  if (name.empty())
    return {};

  const bj::object* context = mapAny(member(ev, "context"));
  const bj::object* op = mapAny(member(ev, "operator"));
  const std::string chatId = chatIdOf(*ev);
  const std::string messageId =
      firstNonEmpty({memberText(ev, "open_message_id"), memberText(ev, "message_id"),
                     memberText(context, "open_message_id")});
  const std::string user = firstNonEmpty({memberText(op, "open_id"), memberText(op, "user_id")});
  const Call call{ctx, settings_(), chatId};

  log_.info("feishu.card_action", {{"action", name},
                                   {"chat_id", chatId},
                                   {"user", user},
                                   {"message_id", messageId},
                                   {"value", support::json::encode(*value).value_or("")}});
  // Checked after the log entry, so an action without a chat id still leaves a trace.
  if (chatId.empty())
    return {};

  if (name == "chains_page")
    return pageResponse(call, support::toInt64(member(*value, "page")));
  if (name == "switch_main") {
    (void)unbindChain(ctx, chatId);
    sendCmdResponse(call, "✅ 已切换回主链");
    return {};
  }
  if (name == "switch_chain") {
    const std::string id = support::toString(member(*value, "chain_id"));
    if (id.empty())
      return {};
    // A card stays in the chat while chains come and go, so the id on its button is looked up
    // before the binding is changed.
    auto chain = getChainById(ctx, id);
    if (!chain || chain->id.empty()) {
      sendCmdResponse(call, "❌ 思维链不存在: " + echoedInput(id));
      return {};
    }
    if (auto st = bindChain(ctx, chatId, id); !st) {
      sendCmdResponse(call, "❌ 绑定失败: " + st.error().message);
      return {};
    }
    sendCmdResponse(call, "✅ 已切换到: **" + chainLabel(&*chain) + "**");
    return {};
  }
  log_.debug("feishu.card_action_unknown", {{"action", name}});
  return {};
}

} // namespace commands
