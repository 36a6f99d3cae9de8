#pragma once
// What the simulator knows of chats and their messages, to answer as Feishu
// does: a message goes only into a chat the bot is in, only messages Feishu
// issued can be edited or recalled, a member's message is recalled only by a
// bot that owns or administers its group, and a group message that does not
// mention the bot reaches it only when the app may read all group messages.
//
// Not thread-safe: the simulator calls it with its own lock held.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "feishusim/sim.h"

namespace feishusim {

// Feishu's answer to a call it refuses.
struct Refusal {
  int status = 400;
  std::int64_t code = 0;
  std::string msg;
};

// The codes and texts Feishu answers with.
namespace refusal {
inline constexpr std::int64_t kInvalidParameter = 230001; // an unknown message id, among others
inline constexpr std::int64_t kBotNotInChat = 230002;
inline constexpr std::int64_t kMessageRecalled = 230011;
inline constexpr std::int64_t kNoRecallPermission = 230026;
} // namespace refusal

// What a pushed event payload says about a message, when it is a message event.
struct EventMessage {
  std::string chatId;
  std::string chatType; // "p2p" or "group" (also when the event names none)
  std::string messageId;
  bool mentionsBot = false;
};
// Nothing when the payload is no "im.message.receive_v1" event with a chat.
std::optional<EventMessage> readEventMessage(std::string_view payloadJson,
                                             std::string_view botOpenId);

class ChatBook {
public:
  void addChat(const std::string& chatId, ChatSpec spec);
  std::optional<ChatSpec> chat(std::string_view chatId) const;
  void addMemberMessage(const std::string& messageId, const std::string& chatId);
  // The chat (and the member's message) an event names become known.
  void learn(const EventMessage& m);

  void setGroupMessagePermission(bool granted) { groupMessages_ = granted; }
  bool groupMessagePermission() const { return groupMessages_; }
  // Whether Feishu hands this message to the bot.
  bool delivers(const EventMessage& m) const;

  // A send to a chat the bot is not in. Only chat ids are checked; users
  // (open_id and the like) are taken to be within the app's availability.
  std::optional<Refusal> refuseSend(std::string_view receiveIdType,
                                    std::string_view receiveId) const;
  // An edit of a message the simulator never issued or that was recalled.
  std::optional<Refusal> refuseEdit(std::string_view messageId, bool issued) const;
  // A recall: of a message never issued nor announced, of one recalled
  // already, or of a member's message where the bot may not recall it.
  std::optional<Refusal> refuseRecall(std::string_view messageId, bool issued) const;
  void recordRecall(const std::string& messageId) { recalled_.insert(messageId); }

private:
  std::map<std::string, ChatSpec, std::less<>> chats_;
  std::map<std::string, std::string, std::less<>> memberMessages_; // id -> chat id
  std::set<std::string, std::less<>> recalled_;
  bool groupMessages_ = false;
};

} // namespace feishusim
