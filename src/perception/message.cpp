/*
 * Reads a chat message out of a Feishu event body, looking for its values in several places and
 * taking the first that is not empty. readMessage settles who wrote in which chat, converts the
 * content into parts, derives the text from them and fills gaps with defaults. messageChatId and
 * messageSenderId use the same helpers, so an id asked for beforehand equals the one in the
 * finished Message. The lookups yield pointers into the body, which therefore moves into the
 * result only at the end.
 */
#include "perception/message.h"

#include <string_view>

#include "intake/verify.h"
#include "support/json.h"
#include "support/text.h"

namespace perception {

namespace {

using support::anySlice;
using support::firstNonEmpty;
using support::mapAny;
using support::member;
using support::json::memberText;

// Older, flatter envelopes carry the message fields on the event itself.
const bj::object* messageOf(const bj::object* event) {
  // When the event stands in for a missing message object, the later lookups in msg and then in
  // event read the same object twice, which changes nothing.
  const bj::object* msg = mapAny(member(event, "message"));
  return msg != nullptr ? msg : event;
}

std::string chatIdOf(const bj::object* event, const bj::object* msg) {
  return firstNonEmpty({memberText(msg, "chat_id"), memberText(msg, "open_chat_id"),
                        memberText(event, "chat_id"), memberText(event, "open_chat_id")});
}

// The first id the envelope names for the sender.
std::string senderIdOf(const bj::object* event, const bj::object* senderIds) {
  // Ids in the nested sender object win over those on the event: a nested "user_id" of "u1" beats
  // an event "open_id" of "ou_2", although "open_id" is the first choice within each group.
  return firstNonEmpty({memberText(senderIds, "open_id"), memberText(senderIds, "user_id"),
                        memberText(senderIds, "union_id"), memberText(event, "open_id"),
                        memberText(event, "user_id"), memberText(event, "union_id"),
                        memberText(event, "sender_id")});
}

const bj::object* senderIdsOf(const bj::object* event) {
  return mapAny(member(mapAny(member(event, "sender")), "sender_id"));
}

// Feishu sends the content as a JSON document inside a string; an object
// sent in its place is encoded back to text.
std::string contentText(const bj::value* v) {
  if (v == nullptr)
    return {};
  // A string is taken as it is. Encoding it would add quotes and escapes, and the content parser
  // would then meet a JSON string instead of an object.
  if (v->is_string())
    return std::string(v->get_string());
  auto encoded = support::json::encode(*v);
  return encoded ? *encoded : std::string();
}

} // namespace

std::string messageChatId(const bj::object& body) {
  const bj::object* event = mapAny(member(body, "event"));
  if (event == nullptr)
    return {};
  return chatIdOf(event, messageOf(event));
}

std::string messageSenderId(const bj::object& body) {
  const bj::object* event = mapAny(member(body, "event"));
  if (event == nullptr)
    return {};
  return senderIdOf(event, senderIdsOf(event));
}

std::optional<Message> readMessage(bj::object body) {
  const bj::object* event = mapAny(member(body, "event"));
  if (event == nullptr)
    return std::nullopt;
  const bj::object* header = mapAny(member(body, "header"));
  const bj::object* msg = messageOf(event);
  const bj::object* sender = mapAny(member(event, "sender"));
  const bj::object* senderIds = senderIdsOf(event);

  Message m;
  const bj::array* mentions = anySlice(member(msg, "mentions"));
  // An empty list on the message counts like a missing one, so the event's list still gets its
  // chance.
  if (mentions == nullptr || mentions->empty())
    mentions = anySlice(member(event, "mentions"));
  m.chatId = chatIdOf(event, msg);
  m.senderId = senderIdOf(event, senderIds);
  m.senderName = firstNonEmpty({memberText(sender, "name"), memberText(sender, "sender_name")});
  m.platformUserId = m.senderId.empty() ? std::string("feishu-unknown") : m.senderId;
  // The mention list can name the sender only if the sender is also mentioned in the message;
  // otherwise the name stays empty.
  if (m.senderName.empty())
    m.senderName = feishuMentionName(mentions, m.platformUserId);

  m.senderProfile = bj::object{{"platform_user_id", m.platformUserId}};
  for (std::string_view key : {"open_id", "user_id", "union_id"}) {
    if (std::string id = memberText(senderIds, key); !id.empty())
      m.senderProfile[key] = std::move(id);
  }
  if (std::string senderType = memberText(sender, "sender_type"); !senderType.empty())
    m.senderProfile["sender_type"] = std::move(senderType);
  if (!m.senderName.empty()) {
    m.senderProfile["name"] = m.senderName;
    m.senderProfile["sender_name"] = m.senderName;
  }

  m.messageType = firstNonEmpty({memberText(msg, "message_type"),
                                 memberText(event, "message_type"), memberText(event, "msg_type")});
  if (m.messageType.empty())
    m.messageType = "text";
  const std::string content =
      contentText(intake::firstNonEmptyRaw({member(msg, "content"), member(event, "content")}));
  m.messageId = firstNonEmpty({memberText(msg, "message_id"), memberText(event, "message_id"),
                               memberText(event, "open_message_id"), memberText(header, "event_id")});

  // The text comes from the parts before their media are saved: saving only
  // adds a local path to a medium, never text.
  m.parts = feishuMessagePartsToMaps(m.messageType, content, m.messageId);
  m.mentions = readMentions(mentions);
  // Must run before the parts are rewritten below, because keyedText has to keep the mention keys
  // as sent.
  m.keyedText = extractPlainText(m.parts);
  if (m.keyedText.empty())
    m.keyedText = firstNonEmpty({memberText(msg, "text"), memberText(event, "text")});
  // The host reads names where the text holds mention keys.
  replaceMentionKeys(m.parts, m.mentions);
  // Built from keyedText, not from the rewritten parts, so that the fallback text gets its names
  // too. With "@_user_1" naming Ann, "@_user_1 hi" stays in keyedText and becomes "@Ann hi" here.
  m.text = replaceMentionKeys(m.keyedText, m.mentions);
  if (m.text.empty())
    m.text = describePartsFromMaps(m.messageType, m.parts);
  // Last resort that keeps the text from being empty: a "text" message without any content ends up
  // as "[Feishu message] text".
  if (m.text.empty())
    m.text = "[Feishu message] " + m.messageType;

  // Only the first non-empty value is parsed. If it is no valid time, the later fields are not
  // tried and the current time is used. "1700000000" (seconds) and "1700000000000" (above the
  // limit, so milliseconds) give the same moment.
  m.time = parseFeishuTime(firstNonEmpty({memberText(msg, "create_time"),
                                          memberText(event, "create_time"),
                                          memberText(header, "create_time"), memberText(&body, "ts")}))
               .value_or(std::chrono::system_clock::now());
  m.chatType = firstNonEmpty({memberText(msg, "chat_type"), memberText(event, "chat_type")});
  if (m.chatType.empty())
    m.chatType = "group";
  // Last: every pointer above points into the body.
  m.body = std::move(body);
  return m;
}

} // namespace perception
