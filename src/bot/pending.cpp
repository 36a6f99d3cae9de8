// Clean-up of the messages listed in the host storage namespace
// "pending_deletes", run at every start of perception.

#include "bot/plugin.h"
#include "support/json.h"
#include "support/text.h"

namespace bot {

namespace {
constexpr const char* kPendingNamespace = "pending_deletes";
constexpr std::int64_t kPendingPageSize = 100;
} // namespace

// Pages through the namespace and, for each entry that names a message, asks Feishu to delete the
// message and then drops the entry. Both results are ignored, so one failed call does not hold up
// the entries after it.
void Plugin::cleanupPendingDeletes(const Context& ctx, std::shared_ptr<feishu::Client> client) {
  // Without a client nothing is listed, so the entries stay for a later start.
  if (!client)
    return;
  std::string cursor;
  for (;;) {
    auto page = host_.listPluginStorage(ctx, kPendingNamespace, cursor, kPendingPageSize);
    if (!page) {
      log_.warn("feishu.cleanup_pending_deletes_list_error", {{"err", page.error()}});
      return;
    }
    for (const auto& entry : page->entries) {
      const bj::object* value = support::mapAny(&entry.value);
      // An entry that is not an object, or has no message_id, is passed over and stays in storage.
      if (value == nullptr)
        continue;
      std::string messageId = support::json::stringMember(*value, "message_id");
      if (messageId.empty())
        continue;
      (void)client->deleteMessage(ctx, messageId, log_);
      (void)host_.deletePluginStorage(ctx, kPendingNamespace, entry.key);
    }
    if (page->nextCursor.empty())
      break;
    cursor = page->nextCursor;
  }
  log_.info("feishu.cleanup_pending_deletes_done");
}

} // namespace bot
