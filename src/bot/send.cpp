// Outbound delivery: each part of a host message becomes its own Feishu
// message, in order; text as a markdown card, images and files uploaded first.

#include "bot/plugin.h"
#include "chat/card.h"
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

chat::TextCard answerStyle(const RuntimeConfig& cfg) {
  return cfg.answerCard == "lark_md" ? chat::TextCard::LarkMd : chat::TextCard::Markdown;
}

// One part under the delivery's token: the id of the (last) message it
// became, empty when the part is skipped. A text too long for one card goes
// out as several cards, in order.
Result<std::string> sendOnePart(const Context& ctx, const feishu::Session& session,
                                const std::string& receiveId, const bj::object& part,
                                const std::string& receiveIdType, chat::TextCard style) {
  auto sent = [](feishu::ApiResult<std::string> r) -> Result<std::string> {
    if (!r)
      return tl::unexpected(r.error().toSupport());
    return std::move(*r);
  };
  std::string type = support::json::memberText(part, "type");
  if (type == "text") {
    std::string text = support::trim(support::json::memberText(part, "text"));
    if (text.empty())
      return std::string();
    std::string last;
    for (const auto& piece : chat::splitForCards(text, style)) {
      auto id = sent(session.sendMessage(ctx, receiveId, receiveIdType, "interactive",
                                         chat::buildTextCardJson(style, "", piece)));
      if (!id)
        return id;
      last = std::move(*id);
    }
    return last;
  }
  if (type == "image") {
    std::string path = support::json::memberText(part, "file_path");
    if (path.empty())
      return support::fail("image part missing file_path");
    auto key = session.uploadImage(ctx, path);
    if (!key)
      return tl::unexpected(key.error().toSupport());
    return sent(
        session.sendMessage(ctx, receiveId, receiveIdType, "image", keyContent("image_key", *key)));
  }
  if (type == "file") {
    std::string path = support::json::memberText(part, "file_path");
    if (path.empty())
      return support::fail("file part missing file_path");
    auto key = session.uploadFile(ctx, path, "stream");
    if (!key)
      return tl::unexpected(key.error().toSupport());
    return sent(
        session.sendMessage(ctx, receiveId, receiveIdType, "file", keyContent("file_key", *key)));
  }
  return std::string();
}
} // namespace

sdk::SendOutcome Plugin::sendMessage(const Context& ctx, const sdk::TransmissionTarget& target,
                                     const sdk::UnifiedMessage& msg) {
  auto snap = snapshot();
  if (!snap.started || !snap.client)
    return failed("feishu plugin not initialized");

  std::string receiveId, receiveIdType;
  if (target.platformChatId && !target.platformChatId->empty()) {
    receiveId = *target.platformChatId;
    receiveIdType = "chat_id";
  } else if (target.platformUserId && !target.platformUserId->empty()) {
    receiveId = *target.platformUserId;
    receiveIdType = snap.cfg.defaultReceiveIdType;
  } else {
    return failed("missing target chat_id or user_id");
  }

  // One token for the whole delivery. It is taken before any part, so that
  // a delivery that cannot get one fails with that error whatever its parts
  // hold, and every upload and send of the parts goes out under it: a
  // delivery costs one token request even when the cached token is too close
  // to expiry to be reused.
  auto session = snap.client->session(ctx);
  if (!session)
    return failed(session.error().message);

  std::optional<std::string> lastId;
  for (const auto& part : msg.parts) {
    auto id = sendOnePart(ctx, *session, receiveId, part, receiveIdType, answerStyle(snap.cfg));
    if (!id)
      return failed(id.error().message);
    if (!id->empty())
      lastId = *id;
  }
  if (msg.parts.empty())
    return failed("no sendable parts in message");
  sdk::SendResult r;
  r.success = true;
  r.platformMessageId = lastId;
  return {r, std::nullopt};
}

// One part on its own, under the token the client holds now.
Result<std::string> Plugin::sendPart(const Context& ctx, feishu::Client& client,
                                     const std::string& receiveId, const bj::object& part,
                                     const std::string& receiveIdType) {
  auto session = client.session(ctx);
  if (!session)
    return tl::unexpected(session.error().toSupport());
  return sendOnePart(ctx, *session, receiveId, part, receiveIdType, answerStyle(snapshot().cfg));
}

} // namespace bot
