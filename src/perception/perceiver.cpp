/*
 * Delivers an already parsed message to the host as a perception record. perceive first saves the
 * media, which adds local paths to the parts, then records the chat's activity, builds the record,
 * asks the host for the chat's chain and emits. Failures while saving media or resolving the route
 * are only logged; the emit decides the returned status.
 */
#include "perception/perceiver.h"

#include <chrono>
#include <string_view>

#include "chat/routing.h"
#include "support/json.h"
#include "support/text.h"

namespace perception {

namespace {

using namespace std::chrono_literals;
using support::Context;
using support::member;
using support::Status;
using support::toString;

// The host gets this long to accept a perception, whatever the caller's
// context allows, so that a slow host cannot hold an event without bound.
constexpr auto kEmitTimeout = 10s;

// Resource type of the download for a part type; empty when the part is not
// a downloadable medium.
std::string_view resourceTypeFor(std::string_view partType) {
  // For example, a "sticker" part is fetched as "file", while a "text" part gives an empty type
  // and is skipped by autoDownloadMedia.
  if (partType == "image")
    return "image";
  if (partType == "file" || partType == "audio" || partType == "video" || partType == "sticker")
    return "file";
  return {};
}

} // namespace

Perceiver::Perceiver(sdk::HostServices& host, std::function<PerceptionSettings()> settings,
                     chat::ChatActivity& activity, support::log::Logger log)
    : host_(host), settings_(std::move(settings)), activity_(activity), log_(std::move(log)) {}

Status Perceiver::perceive(const Context& ctx, Message m) {
  // The local copy shares ownership of the client, so the raw pointer passed on the next line
  // outlives a configuration change during the downloads.
  const PerceptionSettings settings = settings_();
  autoDownloadMedia(ctx, m.messageId, m.parts, settings.downloadDir, settings.client.get());

  // Recorded before the emit, so a message the host refuses still counts as activity of its chat.
  activity_.record(m.chatId);
  const std::string routingKey = chat::routingKeyForChat(m.chatId);
  bj::value contentParts = nullptr;
  // Must follow the downloads, since the parts are moved away here and a path added later would
  // not reach the record. No parts leave null, not an empty array.
  if (!m.parts.empty()) {
    bj::array list;
    list.reserve(m.parts.size());
    for (auto& p : m.parts)
      list.emplace_back(std::move(p));
    contentParts = std::move(list);
  }
  const std::int64_t timestamp =
      std::chrono::duration_cast<std::chrono::nanoseconds>(m.time.time_since_epoch()).count();
  const bool isGroup = m.chatType != "p2p";
  // The strings are copied because the log after the emit still reads the message and chat ids.
  // The profile and the body are moved, as nothing reads them afterwards.
  bj::object record{
      {"source", chat::kPlatformName},
      {"platform", chat::kPlatformName},
      {"type", m.messageType},
      {"message_type", m.messageType},
      {"sender", m.platformUserId},
      {"user_id", m.platformUserId},
      {"platform_user_id", m.platformUserId},
      {"chat_id", m.chatId},
      {"platform_chat_id", m.chatId},
      {"content", m.text},
      {"text", m.text},
      {"message_uid", m.messageId},
      {"content_parts", std::move(contentParts)},
      {"chat_context",
       bj::object{{"chat_id", m.chatId}, {"chat_type", m.chatType}, {"is_group_chat", isGroup}}},
      {"routing_key", routingKey},
      {"timestamp", timestamp},
      {"sender_name", m.senderName},
      {"user_name", m.senderName},
      {"sender_profile", std::move(m.senderProfile)},
      {"raw_data", std::move(m.body)},
  };

  // Uses the caller's context, unlike the emit. If that context has ended, a failed lookup costs
  // only the hint, and the record is still emitted.
  auto route = host_.resolveRouting(ctx, routingKey);
  if (!route) {
    log_.warn("feishu.routing.resolve_failed",
              {{"err", route.error()}, {"routing_key", routingKey}});
  } else if (route->found && !route->chainId.empty()) {
    record["routing_hint"] = route->chainId;
    log_.debug("feishu.routing.resolved",
               {{"routing_key", routingKey}, {"chain_id", route->chainId}});
  }

  if (auto st = host_.emitPerception(Context::background().withTimeout(kEmitTimeout), record); !st)
    return tl::unexpected(st.error());
  log_.debug("feishu.perception_emitted", {{"message_uid", m.messageId}, {"chat_id", m.chatId}});
  return support::ok();
}

void Perceiver::autoDownloadMedia(const Context& ctx, const std::string& messageId,
                                      std::vector<bj::object>& parts, const std::string& dir,
                                      feishu::Client* client) {
  if (messageId.empty() || parts.empty() || client == nullptr)
    return;
  // One token per message that has parts, even when none of them is a
  // medium; every download of the message uses it.
  auto session = client->session(ctx);
  // Without a session no part is tried, and the message goes on with its media unsaved.
  if (!session) {
    log_.debug("feishu.auto_download.token_failed", {{"err", session.error().toSupport()}});
    return;
  }
  for (auto& part : parts) {
    std::string fileId = toString(member(part, "file_id"));
    std::string_view resourceType = resourceTypeFor(toString(member(part, "type")));
    if (fileId.empty() || resourceType.empty())
      continue;
    // The download keeps the file inside the directory whatever the
    // message-supplied name holds.
    auto path = session->downloadResource(ctx, messageId, fileId, std::string(resourceType), dir,
                                          toString(member(part, "file_name")));
    // A failure concerns this part alone; the loop goes on with the next one using the same
    // session.
    if (!path) {
      log_.debug("feishu.auto_download.failed",
                 {{"file_id", fileId}, {"err", path.error().toSupport()}});
      continue;
    }
    // Set only after a successful download, so the host can take a missing "file_path" to mean
    // that no local copy was made.
    part["file_path"] = *path;
  }
}

} // namespace perception
