// Outbound delivery: each part of a host message becomes its own Feishu
// message, in order; text as a markdown card, images and files uploaded first.

#include "bot/plugin.h"
#include "commands/cards.h"
#include "feishu/api.h"
#include "support/json.h"
#include "support/text.h"

namespace bot {

namespace {
sdk::SendOutcome failed(std::string error) {
  sdk::SendResult r;
  r.success = false;
  r.error = std::move(error);
  return {r, std::nullopt};
}

std::string keyContent(const char* key, const std::string& value) {
  support::json::Writer w;
  w.beginObject().field(key, value).endObject();
  return w.text();
}
} // namespace

sdk::SendOutcome Plugin::SendMessage(const Context& ctx, const sdk::TransmissionTarget& target,
                                     const sdk::UnifiedMessage& msg) {
  auto snap = snapshot();
  if (!snap.started || !snap.client)
    return failed("feishu plugin not initialized");

  std::string receiveID, receiveIDType;
  if (target.platformChatID && !target.platformChatID->empty()) {
    receiveID = *target.platformChatID;
    receiveIDType = "chat_id";
  } else if (target.platformUserID && !target.platformUserID->empty()) {
    receiveID = *target.platformUserID;
    receiveIDType = snap.cfg.defaultReceiveIDType;
  } else {
    return failed("missing target chat_id or user_id");
  }

  auto token = tenantAccessToken(ctx, *snap.client, snap.cfg);
  if (!token)
    return failed(token.error().message);

  std::optional<std::string> lastID;
  for (const auto& part : msg.parts) {
    auto id = sendPart(ctx, *snap.client, *token, receiveID, part, snap.cfg, receiveIDType);
    if (!id)
      return failed(id.error().message);
    if (!id->empty())
      lastID = *id;
  }
  if (msg.parts.empty())
    return failed("no sendable parts in message");
  sdk::SendResult r;
  r.success = true;
  r.platformMessageID = lastID;
  return {r, std::nullopt};
}

Result<std::string> Plugin::sendPart(const Context& ctx, feishu::HttpClient& client,
                                     const std::string& token, const std::string& receiveID,
                                     const bj::object& part, const runtimeConfig& cfg,
                                     const std::string& receiveIDType) {
  std::string type = support::toString(support::member(part, "type"));
  if (type == "text") {
    std::string text = support::trim(support::toString(support::member(part, "text")));
    if (text.empty())
      return std::string();
    return feishu::feishuSendMessage(ctx, client, token, receiveID, cfg.apiBase, receiveIDType,
                                     "interactive", commands::buildMarkdownCardJSON("", text));
  }
  if (type == "image") {
    std::string path = support::toString(support::member(part, "file_path"));
    if (path.empty())
      return support::fail("image part missing file_path");
    auto key = feishu::feishuUploadImage(ctx, client, token, path, cfg.apiBase);
    if (!key)
      return tl::unexpected(key.error());
    return feishu::feishuSendMessage(ctx, client, token, receiveID, cfg.apiBase, receiveIDType,
                                     "image", keyContent("image_key", *key));
  }
  if (type == "file") {
    std::string path = support::toString(support::member(part, "file_path"));
    if (path.empty())
      return support::fail("file part missing file_path");
    auto key = feishu::feishuUploadFile(ctx, client, token, path, cfg.apiBase, "stream");
    if (!key)
      return tl::unexpected(key.error());
    return feishu::feishuSendMessage(ctx, client, token, receiveID, cfg.apiBase, receiveIDType,
                                     "file", keyContent("file_key", *key));
  }
  return std::string();
}

} // namespace bot
