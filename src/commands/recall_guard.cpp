// Recalling a member's command message. Feishu lets a bot recall another
// member's message only in a group it owns or administers; everywhere else
// every attempt is refused. The first refusal in a chat is noted once and the
// bot stops trying there, instead of asking (and warning) after every command.

#include "commands/commands.h"

namespace commands {

namespace {

// A refusal that says the bot may not recall here, as opposed to a passing
// trouble (a frequency limit, a server fault) that a later command may not
// meet.
bool lastingRefusal(const feishu::Error& e) {
  return e.kind == feishu::Error::Kind::HttpStatus && !feishu::isRateLimited(e) &&
         e.httpStatus < 500;
}

} // namespace

void Commands::recallCommandMessage(const Call& call, const std::string& messageId) {
  {
    std::lock_guard lk(recallMu_);
    if (noRecallChats_.contains(call.chatId))
      return;
  }
  auto st = call.settings.client->recallMessage(call.ctx, messageId);
  if (st)
    return;
  if (!lastingRefusal(st.error())) {
    feishu::logDeleteFailed(log_, messageId, st.error());
    return;
  }
  bool first = false;
  {
    std::lock_guard lk(recallMu_);
    first = noRecallChats_.insert(call.chatId).second;
  }
  if (first)
    log_.info("feishu.command_recall_stopped",
              {{"chat_id", call.chatId},
               {"status", std::int64_t(st.error().httpStatus)},
               {"code", st.error().code},
               {"body", st.error().message}});
}

} // namespace commands
