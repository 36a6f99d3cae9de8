/*
 * Reads message events out of JSON payloads and judges, from in-memory tables, which messages
 * reach the bot and which sends, edits and recalls are refused. An event first becomes an
 * EventMessage, which learn() adds to the tables and delivers() checks. The refuse methods change
 * nothing: an empty result means the call may go ahead, and an accepted recall counts only once
 * recordRecall() has stored its id.
 */
#include "feishusim/chats.h"

#include <boost/json/object.hpp>

#include "support/json.h"

namespace feishusim {

namespace bj = boost::json;

namespace {

// Folds a null object, a missing key and a value that is no string into "", so lookups can be
// chained without checks in between. The result is a copy and does not depend on the parsed tree.
std::string textOf(const bj::object* o, std::string_view key) {
  if (o == nullptr)
    return {};
  const bj::value* v = o->if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The pointer refers into the caller's JSON tree and is valid only while that tree lives.
const bj::object* objectOf(const bj::object* o, std::string_view key) {
  if (o == nullptr)
    return nullptr;
  const bj::value* v = o->if_contains(key);
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

Refusal invalidMessageId(std::string_view id) {
  return Refusal{400, refusal::kInvalidParameter,
                 "Your request contains an invalid request parameter, ext=invalid message_id: " +
                     std::string(id)};
}

Refusal recalledAlready() {
  return Refusal{400, refusal::kMessageRecalled, "The message is recalled."};
}

} // namespace

std::optional<EventMessage> readEventMessage(std::string_view payloadJson,
                                             std::string_view botOpenId) {
  auto parsed = support::json::parse(payloadJson);
  if (!parsed || !parsed->is_object())
    return std::nullopt;
  const bj::object* body = &parsed->get_object();
  const bj::object* header = objectOf(body, "header");
  if (textOf(header, "event_type") != "im.message.receive_v1")
    return std::nullopt;
  const bj::object* message = objectOf(objectOf(body, "event"), "message");
  EventMessage m;
  m.chatId = textOf(message, "chat_id");
  if (m.chatId.empty())
    return std::nullopt;
  // Anything but "p2p", a missing type included, counts as a group.
  m.chatType = textOf(message, "chat_type") == "p2p" ? "p2p" : "group";
  m.messageId = textOf(message, "message_id");
  // message cannot be null here: a null one would have given an empty chat id above.
  if (const bj::value* list = message->if_contains("mentions"); list && list->is_array()) {
    for (const auto& v : list->get_array()) {
      const bj::object* mention = v.is_object() ? &v.get_object() : nullptr;
      // With an empty botOpenId, a mention that lacks an open_id would compare equal, hence the
      // first test.
      if (!botOpenId.empty() && textOf(objectOf(mention, "id"), "open_id") == botOpenId)
        m.mentionsBot = true;
    }
  }
  return m;
}

void ChatBook::addChat(const std::string& chatId, ChatSpec spec) {
  if (spec.p2p)
    spec.botAdmin = false; // a p2p chat has no administrators
  chats_[chatId] = spec;
}

std::optional<ChatSpec> ChatBook::chat(std::string_view chatId) const {
  auto it = chats_.find(chatId);
  if (it == chats_.end())
    return std::nullopt;
  return it->second;
}

void ChatBook::addMemberMessage(const std::string& messageId, const std::string& chatId) {
  memberMessages_[messageId] = chatId;
}

// Adds only what is still unknown: a chat set up through addChat() keeps its spec, and a known
// message keeps its chat. addMemberMessage(), by contrast, overwrites.
void ChatBook::learn(const EventMessage& m) {
  if (!chats_.contains(m.chatId))
    chats_[m.chatId] = ChatSpec{.p2p = m.chatType == "p2p"};
  if (!m.messageId.empty())
    memberMessages_.emplace(m.messageId, m.chatId);
}

bool ChatBook::delivers(const EventMessage& m) const {
  return m.chatType == "p2p" || m.mentionsBot || groupMessages_;
}

std::optional<Refusal> ChatBook::refuseSend(std::string_view receiveIdType,
                                            std::string_view receiveId) const {
  if (receiveIdType != "chat_id" || chats_.contains(receiveId))
    return std::nullopt;
  return Refusal{400, refusal::kBotNotInChat, "Bot/User can NOT be out of the chat."};
}

std::optional<Refusal> ChatBook::refuseEdit(std::string_view messageId, bool issued) const {
  if (!issued)
    return invalidMessageId(messageId);
  if (recalled_.contains(messageId))
    return recalledAlready();
  return std::nullopt;
}

std::optional<Refusal> ChatBook::refuseRecall(std::string_view messageId, bool issued) const {
  // Tested before the permission rules, since a group the bot administers would otherwise accept a
  // second recall of the same member message.
  if (recalled_.contains(messageId))
    return recalledAlready();
  if (issued)
    return std::nullopt;
  auto member = memberMessages_.find(messageId);
  if (member == memberMessages_.end())
    return invalidMessageId(messageId);
  auto spec = chat(member->second);
  // A member's message may belong to a chat that was never added; with no spec to grant the right,
  // the recall is refused.
  if (spec && !spec->p2p && spec->botAdmin)
    return std::nullopt;
  return Refusal{400, refusal::kNoRecallPermission, "No permission to recall this message."};
}

} // namespace feishusim
