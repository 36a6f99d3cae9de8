// Clean-up of the messages listed in the host storage namespace
// "pending_deletes", run at every start of perception.

#include "bot/plugin.h"
#include "support/text.h"

namespace bot {

namespace {
constexpr const char* kPendingNamespace = "pending_deletes";
constexpr std::int64_t kPendingPageSize = 100;

std::string textMember(const bj::object& o, std::string_view key) {
  const bj::value* v = support::member(o, key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}
} // namespace

void Plugin::cleanupPendingDeletes(const Context& ctx, std::shared_ptr<feishu::HttpClient> client,
                                   runtimeConfig cfg) {
  if (sdk_ == nullptr || !client)
    return;
  std::string cursor;
  for (;;) {
    auto page = sdk_->ListPluginStorage(ctx, kPendingNamespace, cursor, kPendingPageSize);
    if (!page) {
      log_.warn("feishu.cleanup_pending_deletes_list_error", {{"err", page.error()}});
      return;
    }
    for (const auto& entry : page->entries) {
      const bj::object* value = support::mapAny(&entry.value);
      if (value == nullptr)
        continue;
      std::string chatID = textMember(*value, "chat_id");
      std::string messageID = textMember(*value, "message_id");
      if (messageID.empty())
        continue;
      deleteMessage(ctx, *client, chatID, messageID, cfg);
      (void)sdk_->DeletePluginStorage(ctx, kPendingNamespace, entry.key);
    }
    if (page->nextCursor.empty())
      break;
    cursor = page->nextCursor;
  }
  log_.info("feishu.cleanup_pending_deletes_done");
}

} // namespace bot
