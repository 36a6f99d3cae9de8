// Every verified Feishu event, from either receive mode, is sent its way
// here: card actions and slash commands to the commands, chat messages to
// perception, anything else away.

#include "bot/plugin.h"
#include "intake/verify.h"
#include "perception/message.h"

namespace bot {

bool Plugin::admitted(const std::string& chatId, const std::vector<std::string>& senderIds) {
  std::lock_guard lk(mu_);
  const RuntimeConfig& cfg = cfg_;
  if (!cfg.allowedChats.empty() && !cfg.allowedChats.contains(chatId))
    return false;
  for (const auto& id : senderIds)
    if (!id.empty() && cfg.ignoredUsers.contains(id))
      return false;
  return true;
}

namespace {

// The command a text message carries, empty when it carries none. A "/" in
// the very first position makes a command; in a group, where members must
// mention the bot, the mentions the text begins with are passed over first.
std::string_view commandText(const perception::Message& m) {
  if (m.messageType != "text")
    return {};
  std::string_view text = m.keyedText;
  if (m.chatType != "p2p")
    text = perception::skipLeadingMentions(text, m.mentions);
  return text.starts_with('/') ? text : std::string_view();
}

} // namespace

Result<std::string> Plugin::dispatchEvent(const Context& ctx, bj::object body) {
  const std::string eventType = intake::eventTypeOf(body);
  if (intake::isCardActionEvent(eventType)) {
    // A button press names its chat and its operator, both from outside:
    // the same lists that keep a chat's messages out keep its cards out.
    auto origin = commands::cardActionOrigin(body);
    if (!admitted(origin.chatId, origin.operatorIds))
      return std::string();
    return commands_.handleCardAction(ctx, body);
  }
  // An event without any type is taken for a message (older envelopes).
  if (!eventType.empty() && !intake::isMessageReceiveEvent(eventType)) {
    log_.debug("feishu.event_ignored", {{"event_type", eventType}});
    return std::string();
  }
  auto message = perception::readMessage(std::move(body));
  if (!message)
    return std::string();
  // A message is matched by the one sender id its envelope names first.
  if (!admitted(message->chatId, {message->senderId}))
    return std::string();
  if (std::string_view command = commandText(*message); !command.empty()) {
    bj::object cmd{{"text", command},
                   {"chat_id", message->chatId},
                   {"message_id", message->messageId}};
    if (commands_.handleCommand(ctx, cmd))
      return std::string();
  }
  if (auto st = perceiver_.perceive(ctx, std::move(*message)); !st)
    return tl::unexpected(st.error());
  return std::string();
}

std::optional<std::string> Plugin::orderKeyOf(const bj::object& body) {
  const std::string eventType = intake::eventTypeOf(body);
  if (intake::isCardActionEvent(eventType)) {
    auto origin = commands::cardActionOrigin(body);
    if (!admitted(origin.chatId, origin.operatorIds))
      return std::nullopt;
    return "action:" + origin.chatId;
  }
  if (!eventType.empty() && !intake::isMessageReceiveEvent(eventType)) {
    log_.debug("feishu.event_ignored", {{"event_type", eventType}});
    return std::nullopt;
  }
  std::string chatId = perception::messageChatId(body);
  if (!admitted(chatId, {perception::messageSenderId(body)}))
    return std::nullopt;
  return "chat:" + chatId;
}

} // namespace bot
