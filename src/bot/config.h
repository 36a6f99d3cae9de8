#pragma once
// The bot's typed configuration, built from the loose map the host sends.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "support/result.h"

namespace bot {

namespace bj = boost::json;

// Origin of the public Feishu Open Platform API.
inline constexpr const char* kDefaultApiBase = "https://open.feishu.cn";
inline constexpr const char* kDefaultDownloadDir = "./data/feishu-downloads";

struct RuntimeConfig {
  std::string appId;
  std::string appSecret;
  std::string receiveMode = "websocket";
  std::string verificationToken;
  std::string encryptKey;
  std::string apiBase = kDefaultApiBase;
  std::string listenHost = "127.0.0.1";
  std::int64_t listenPort = 8790;
  std::string eventPath = "/feishu/events";
  std::string healthPath = "/healthz";
  // Callback connections served at once; more are answered 503.
  std::int64_t callbackMaxConnections = 512;
  std::chrono::seconds requestTimeout{15};
  std::string defaultReceiveIdType = "open_id";
  std::set<std::string> allowedChats;
  std::set<std::string> ignoredUsers;
  std::string downloadDir;
  std::int64_t autoDeleteDelay = 30;
  bool streamEnabled = true;
  // How answers are shown: "markdown" (a card JSON 2.0 card with a markdown
  // element) or "lark_md" (the lark_md markdown card of command replies).
  std::string answerCard = "markdown";
  // How the live broadcast shows a chain's stream: "cardkit" (a card entity
  // whose text Feishu types out), "message" (a card message edited in
  // place), or "auto" (a card entity while Feishu allows them, else the
  // edited message).
  std::string streamCard = "auto";
  // Silence after which the long connection is taken for broken, in
  // seconds; empty: three ping intervals; 0: never.
  std::optional<std::int64_t> wsIdleTimeoutSeconds;
};

RuntimeConfig defaultRuntimeConfig();

// The only error is "feishu: app_id and app_secret are required".
support::Result<RuntimeConfig> buildRuntimeConfig(const bj::object& raw);

std::set<std::string> stringSet(const bj::value* v);
std::string normalizeReceiveMode(std::string_view s);
std::string normalizeReceiveIdType(std::string_view s);
// "lark_md" (any case, trimmed) or else "markdown".
std::string normalizeAnswerCard(std::string_view s);
// "cardkit" or "message" (any case, trimmed), or else "auto".
std::string normalizeStreamCard(std::string_view s);
bool toBool(const bj::value* v, bool def);
// A number of seconds that is 0 or more: a JSON number, or a text that begins
// with a digit (read as the other integer settings are); anything else,
// negative values included, gives nothing (the default).
std::optional<std::int64_t> nonNegativeSeconds(const bj::value* v);

} // namespace bot
