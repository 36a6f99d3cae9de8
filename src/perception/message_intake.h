#pragma once
// A verified Feishu event on its way to the host: card actions go to the
// command handling, chat messages become a perception record (sender,
// chat, text, content parts with their media saved locally) that is emitted
// to the host with the chat's bound chain as routing hint. A text that
// begins with "/" is offered to the commands first.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "commands/commands.h"
#include "perception/chat_activity.h"
#include "feishu/client.h"
#include "sdk/host.h"
#include "support/context.h"
#include "support/log.h"
#include "support/result.h"

namespace perception {

namespace bj = boost::json;

inline constexpr const char* kPlatformName = "feishu";

// "feishu:chat:" followed by the chat id: the key a chat is bound under in
// the host's routing table.
std::string routingKeyForChat(const std::string& chatId);

// What the intake reads of the bot's current configuration, per event.
struct IntakeSettings {
  std::set<std::string> allowedChats; // empty: every chat
  std::set<std::string> ignoredUsers;
  std::string downloadDir;
  std::shared_ptr<feishu::Client> client; // null: no media download
};

class MessageIntake {
public:
  // activity records each chat whose message goes on to the host.
  MessageIntake(sdk::HostServices& host, std::function<IntakeSettings()> settings,
                commands::Commands& commands, ChatActivity& activity, support::log::Logger log);

  // One verified event. The value is the event's own response body: a card
  // action's new card, empty for every other event. The error is set only
  // when the emit to the host fails.
  support::Result<std::string> handleEvent(const support::Context& ctx, bj::object body);
  // Saves each media part of a message into dir and sets its "file_path";
  // failures leave the part as it is. One token is fetched per message that
  // has parts, even when none of them is a medium.
  void autoDownloadMedia(const support::Context& ctx, const std::string& messageId,
                         std::vector<bj::object>& parts, const std::string& dir,
                         feishu::Client* client);

private:
  sdk::HostServices& host_;
  std::function<IntakeSettings()> settings_;
  commands::Commands& commands_;
  ChatActivity& activity_;
  support::log::Logger log_;
};

} // namespace perception
