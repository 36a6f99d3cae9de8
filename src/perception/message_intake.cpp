/*
 * Takes one Feishu event and either hands it to the commands, drops it, or emits it to the host as
 * a perception record. handleEvent sorts by event type first, then applies the chat and user
 * filters, and only then converts the content and downloads media. A text starting with "/" goes
 * to the commands before anything is recorded or emitted. What remains marks the chat as active,
 * gets a routing hint if the host knows a chain for the chat, and is emitted. Failed downloads and
 * routing lookups are logged and passed over, while a failed emit is returned.
 */
#include "perception/message_intake.h"

#include <chrono>
#include <string_view>

#include "intake/verify.h"
#include "perception/content.h"
#include "support/json.h"
#include "support/text.h"

namespace perception {

namespace {

using namespace std::chrono_literals;
using support::anySlice;
using support::Context;
using support::firstNonEmpty;
using support::mapAny;
using support::member;
using support::Status;
using support::toString;

// The host gets this long to accept a perception, whatever the caller's
// context allows, so that a slow host cannot hold an event without bound.
constexpr auto kEmitTimeout = 10s;

using support::json::memberText;

// Feishu sends the content as a JSON document inside a string; an object
// sent in its place is encoded back to text.
std::string contentText(const bj::value* v) {
  // Missing content and content that cannot be encoded both become an empty string, which the
  // conversion into parts treats as an empty object.
  if (v == nullptr)
    return {};
  if (v->is_string())
    return std::string(v->get_string());
  auto encoded = support::json::encode(*v);
  return encoded ? *encoded : std::string();
}

// Resource type of the download for a part type; empty when the part is not
// a downloadable medium.
std::string_view resourceTypeFor(std::string_view partType) {
  // The result refers to a literal and not to the argument, so it stays valid after the temporary
  // string a caller passes in is gone.
  if (partType == "image")
    return "image";
  if (partType == "file" || partType == "audio" || partType == "video" || partType == "sticker")
    return "file";
  return {};
}

} // namespace

std::string routingKeyForChat(const std::string& chatId) {
  return commands::routingKeyForChat(chatId);
}

MessageIntake::MessageIntake(sdk::HostServices& host, std::function<IntakeSettings()> settings,
                             commands::Commands& commands, ChatActivity& activity,
                             support::log::Logger log)
    : host_(host), settings_(std::move(settings)), commands_(commands), activity_(activity),
      log_(std::move(log)) {}

// Takes the body by value because the record finally swallows it whole. An empty result stands for
// an ignored event, a filtered one, a handled command and a successful emit alike; callers cannot
// tell them apart by the value.
support::Result<std::string> MessageIntake::handleEvent(const Context& ctx, bj::object body) {
  std::string eventType = intake::eventTypeOf(body);
  if (intake::isCardActionEvent(eventType))
    return commands_.handleCardAction(ctx, body);
  // An event without any type is taken for a message (older envelopes).
  if (!eventType.empty() && !intake::isMessageReceiveEvent(eventType)) {
    log_.debug("feishu.event_ignored", {{"event_type", eventType}});
    return std::string();
  }

  const bj::object* event = mapAny(member(body, "event"));
  if (event == nullptr)
    return std::string();
  const bj::object* header = mapAny(member(body, "header"));
  // Older, flatter envelopes carry the message fields on the event itself.
  const bj::object* msg = mapAny(member(event, "message"));
  // From here on msg is not null. In the flat case it is the event itself, and the paired lookups
  // below simply read the same object twice.
  if (msg == nullptr)
    msg = event;
  const bj::object* sender = mapAny(member(event, "sender"));
  const bj::object* senderIds = mapAny(member(sender, "sender_id"));

  const bj::array* mentions = anySlice(member(msg, "mentions"));
  if (mentions == nullptr || mentions->empty())
    mentions = anySlice(member(event, "mentions"));
  std::string chatId =
      firstNonEmpty({memberText(msg, "chat_id"), memberText(msg, "open_chat_id"),
                     memberText(event, "chat_id"), memberText(event, "open_chat_id")});

  // Read once per event, so that one event sees one consistent configuration. The copy also shares
  // ownership of the client, which keeps the raw pointer given to autoDownloadMedia valid even if
  // the configuration is replaced meanwhile.
  IntakeSettings settings = settings_();
  // With a list in place, a message without a chat id is dropped as well, unless the list holds
  // the empty string.
  if (!settings.allowedChats.empty() && !settings.allowedChats.contains(chatId))
    return std::string();

  std::string senderId =
      firstNonEmpty({memberText(senderIds, "open_id"), memberText(senderIds, "user_id"),
                     memberText(senderIds, "union_id"), memberText(event, "open_id"),
                     memberText(event, "user_id"), memberText(event, "union_id"),
                     memberText(event, "sender_id")});
  // A message without a sender id cannot be ignored by user; it goes on under the id
  // "feishu-unknown".
  if (!senderId.empty() && settings.ignoredUsers.contains(senderId))
    return std::string();

  std::string senderName = firstNonEmpty({memberText(sender, "name"), memberText(sender, "sender_name")});
  std::string platformUserId = senderId.empty() ? std::string("feishu-unknown") : senderId;
  if (senderName.empty())
    senderName = feishuMentionName(mentions, platformUserId);

  // Holds only the ids the envelope really names, so a missing key means an unknown id, never an
  // empty one.
  bj::object profile{{"platform_user_id", platformUserId}};
  for (std::string_view key : {"open_id", "user_id", "union_id"}) {
    if (std::string id = memberText(senderIds, key); !id.empty())
      profile[key] = std::move(id);
  }
  if (std::string senderType = memberText(sender, "sender_type"); !senderType.empty())
    profile["sender_type"] = std::move(senderType);
  if (!senderName.empty()) {
    profile["name"] = senderName;
    profile["sender_name"] = senderName;
  }

  std::string messageType = firstNonEmpty(
      {memberText(msg, "message_type"), memberText(event, "message_type"), memberText(event, "msg_type")});
  if (messageType.empty())
    messageType = "text";
  std::string content =
      contentText(intake::firstNonEmptyRaw({member(msg, "content"), member(event, "content")}));
  // The header's event id comes last, so a message that carries no id of its own can still be told
  // apart in the record and the log.
  std::string messageId =
      firstNonEmpty({memberText(msg, "message_id"), memberText(event, "message_id"),
                     memberText(event, "open_message_id"), memberText(header, "event_id")});

  auto parts = feishuMessagePartsToMaps(messageType, content, messageId);
  // Adds "file_path" to the parts in place and reports no failure, so the message goes on with
  // whatever could be saved. It runs before the command check, so a command message passes through
  // it too.
  autoDownloadMedia(ctx, messageId, parts, settings.downloadDir, settings.client.get());

  std::string messageText = extractPlainText(parts);
  if (messageText.empty())
    messageText = firstNonEmpty({memberText(msg, "text"), memberText(event, "text")});
  // Media-only messages get their text here, for example "[图片]" for a single image.
  if (messageText.empty())
    messageText = describePartsFromMaps(messageType, parts);
  if (messageText.empty())
    messageText = "[Feishu message] " + messageType;

  auto when = parseFeishuTime(firstNonEmpty({memberText(msg, "create_time"), memberText(event, "create_time"),
                                             memberText(header, "create_time"), memberText(&body, "ts")}))
                  .value_or(std::chrono::system_clock::now());

  // Only a "/" in the very first position makes a command.
  if (messageType == "text" && messageText.starts_with('/')) {
    bj::object cmd{{"text", messageText}, {"chat_id", chatId}, {"message_id", messageId}};
    // True ends the event before activity or record. On false the same text continues to the host
    // as an ordinary message.
    if (commands_.handleCommand(ctx, cmd))
      return std::string();
  }

  std::string chatType = firstNonEmpty({memberText(msg, "chat_type"), memberText(event, "chat_type")});
  if (chatType.empty())
    chatType = "group";
  // Anything but "p2p" counts as a group, including the default for a missing chat type.
  bool isGroup = chatType != "p2p";

  // Placed after the filters and the command check, so dropped messages and handled commands do
  // not count as activity. A message whose emit fails later does count.
  activity_.record(chatId);
  std::string routingKey = routingKeyForChat(chatId);
  bj::value contentParts = nullptr;
  // Without parts the record carries null, not an empty array. The parts are moved out here, so
  // whatever needs them, such as the text, must be derived earlier.
  if (!parts.empty()) {
    bj::array list;
    list.reserve(parts.size());
    for (auto& p : parts)
      list.emplace_back(std::move(p));
    contentParts = std::move(list);
  }
  // Nanoseconds since the epoch: a create time of "1700000000" seconds becomes
  // 1,700,000,000,000,000,000, which fits the signed 64-bit limit of about 9.22 * 10^18.
  std::int64_t timestamp =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  // "raw_data" takes the body last: msg, event, header and sender point into it.
  bj::object record{
      {"source", kPlatformName},
      {"platform", kPlatformName},
      {"type", messageType},
      {"message_type", messageType},
      {"sender", platformUserId},
      {"user_id", platformUserId},
      {"platform_user_id", platformUserId},
      {"chat_id", chatId},
      {"platform_chat_id", chatId},
      {"content", messageText},
      {"text", messageText},
      {"message_uid", messageId},
      {"content_parts", std::move(contentParts)},
      {"chat_context",
       bj::object{{"chat_id", chatId}, {"chat_type", chatType}, {"is_group_chat", isGroup}}},
      {"routing_key", routingKey},
      {"timestamp", timestamp},
      {"sender_name", senderName},
      {"user_name", senderName},
      {"sender_profile", std::move(profile)},
  };
  record["raw_data"] = std::move(body);

  // The hint is optional. If the lookup fails, finds nothing or yields an empty chain id, the
  // record goes out without "routing_hint".
  auto route = host_.resolveRouting(ctx, routingKey);
  if (!route) {
    log_.warn("feishu.routing.resolve_failed",
              {{"err", route.error()}, {"routing_key", routingKey}});
  } else if (route->found && !route->chainId.empty()) {
    record["routing_hint"] = route->chainId;
    log_.debug("feishu.routing.resolved",
               {{"routing_key", routingKey}, {"chain_id", route->chainId}});
  }

  // Starts from the background context, so an event whose caller gave up during the downloads is
  // still offered to the host. Of the failures on the message path, only this one reaches the
  // caller.
  if (auto st = host_.emitPerception(Context::background().withTimeout(kEmitTimeout), record); !st)
    return tl::unexpected(st.error());
  log_.debug("feishu.perception_emitted", {{"message_uid", messageId}, {"chat_id", chatId}});
  return std::string();
}

void MessageIntake::autoDownloadMedia(const Context& ctx, const std::string& messageId,
                                      std::vector<bj::object>& parts, const std::string& dir,
                                      feishu::Client* client) {
  // A null client is the setting for no media download, and without a message id there is nothing
  // to request a resource by.
  if (messageId.empty() || parts.empty() || client == nullptr)
    return;
  // One token per message that has parts, even when none of them is a medium.
  auto token = client->tenantAccessToken(ctx);
  // The token is not passed on to the downloads; failing to get one means that none is tried and
  // the parts stay without "file_path".
  if (!token) {
    log_.debug("feishu.auto_download.token_failed", {{"err", token.error().toSupport()}});
    return;
  }
  for (auto& part : parts) {
    std::string fileId = toString(member(part, "file_id"));
    std::string_view resourceType = resourceTypeFor(toString(member(part, "type")));
    if (fileId.empty() || resourceType.empty())
      continue;
    // The download keeps the file inside the directory whatever the
    // message-supplied name holds.
    auto path = client->downloadResource(ctx, messageId, fileId, std::string(resourceType), dir,
                                         toString(member(part, "file_name")));
    // One failed medium does not stop the rest, so a message may end up with some parts saved and
    // others not.
    if (!path) {
      log_.debug("feishu.auto_download.failed",
                 {{"file_id", fileId}, {"err", path.error().toSupport()}});
      continue;
    }
    part["file_path"] = *path;
  }
}

} // namespace perception
