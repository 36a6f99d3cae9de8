#pragma once
// How a Feishu chat is named to the host.

#include <string>
#include <string_view>

namespace chat {

// The platform name the bot registers with the host and writes into every
// perception record.
inline constexpr const char* kPlatformName = "feishu";

// "feishu:chat:" followed by the chat id: the key a chat is bound under in
// the host's routing table. A chat without a binding follows the main chain.
inline constexpr std::string_view kChatKeyPrefix = "feishu:chat:";

inline std::string routingKeyForChat(const std::string& chatId) {
  return std::string(kChatKeyPrefix) + chatId;
}

} // namespace chat
