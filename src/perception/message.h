#pragma once
// A Feishu chat message read out of its event body: who sent it into which
// chat, its type, its content converted into parts and its plain text. The
// fields are read with fallbacks for the several envelope shapes Feishu has
// used. Pure functions, safe on any thread.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "perception/content.h"

namespace perception {

namespace bj = boost::json;

struct Message {
  std::string chatId;
  std::string chatType;       // "group" when the event names none
  std::string senderId;       // empty when the sender has no id
  std::string platformUserId; // the sender id, or "feishu-unknown"
  std::string senderName;     // may be empty
  bj::object senderProfile;
  std::string messageType;    // "text" when the event names none
  std::string messageId;
  Parts parts;                // media parts without "file_path" yet
  std::string text;           // never empty; mention keys replaced by names
  std::string keyedText;      // the text as sent, with its mention keys
  std::vector<Mention> mentions;
  std::chrono::system_clock::time_point time;
  bj::object body;            // the whole event body as received
};

// The message of a message event body; nothing when the body has no "event"
// object.
std::optional<Message> readMessage(bj::object body);

// The chat id of a message event body, read as readMessage reads it; empty
// when there is none.
std::string messageChatId(const bj::object& body);
// The sender id of a message event body, read as readMessage reads it;
// empty when there is none.
std::string messageSenderId(const bj::object& body);

} // namespace perception
