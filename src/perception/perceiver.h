#pragma once
// A chat message on its way to the host: its media are saved locally, the
// chat's activity is recorded, and a perception record (sender, chat, text,
// content parts) is emitted to the host with the chat's bound chain as
// routing hint. Safe to call from several threads at once, for different
// messages.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "chat/activity.h"
#include "feishu/client.h"
#include "perception/message.h"
#include "sdk/host.h"
#include "support/context.h"
#include "support/log.h"
#include "support/result.h"

namespace perception {

namespace bj = boost::json;

// What perception reads of the bot's current configuration, per message.
struct PerceptionSettings {
  std::string downloadDir;
  std::shared_ptr<feishu::Client> client; // null: no media download
};

class Perceiver {
public:
  // activity records each chat whose message goes on to the host.
  Perceiver(sdk::HostServices& host, std::function<PerceptionSettings()> settings,
            chat::ChatActivity& activity, support::log::Logger log);

  // Saves the message's media, records the chat's activity and emits the
  // perception record. The error is set only when the emit fails.
  support::Status perceive(const support::Context& ctx, Message message);
  // Saves each media part of a message into dir and sets its "file_path";
  // failures leave the part as it is. One token is fetched per message that
  // has parts, even when none of them is a medium.
  void autoDownloadMedia(const support::Context& ctx, const std::string& messageId,
                         std::vector<bj::object>& parts, const std::string& dir,
                         feishu::Client* client);

private:
  sdk::HostServices& host_;
  std::function<PerceptionSettings()> settings_;
  chat::ChatActivity& activity_;
  support::log::Logger log_;
};

} // namespace perception
