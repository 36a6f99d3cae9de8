/*
 * Turns the host's loosely typed settings into a RuntimeConfig. buildRuntimeConfig starts from the
 * defaults, stops at once when the credentials are missing, then sets field after field through
 * the small converters above it, which accept several JSON shapes for one setting. An unusable
 * value usually gives way to a default instead of failing the build. Some are let through for
 * their user to judge: startCallbackServer checks the port's range and the event path. The
 * functions keep no state between calls.
 */
#include "bot/config.h"

#include <filesystem>

#include "support/json.h"
#include "support/text.h"

namespace bot {

using support::firstNonEmpty;
using support::member;
using support::toInt64;
using support::toString;
using support::trim;

RuntimeConfig defaultRuntimeConfig() {
  return RuntimeConfig{};
}

// Takes a JSON array, a text holding a JSON array, or comma-separated text. Blank entries are
// dropped and duplicates merge, so [" a ", "a", ""] gives just {"a"}. Null, absent and other kinds
// give an empty set.
std::set<std::string> stringSet(const bj::value* v) {
  std::set<std::string> out;
  if (v == nullptr || v->is_null())
    return out;
  auto addTrimmed = [&](std::string_view s) {
    auto t = support::trimSpace(s);
    if (!t.empty())
      out.emplace(t);
  };
  if (v->is_array()) {
    for (const auto& item : v->get_array())
      addTrimmed(item.is_string() ? std::string(item.get_string()) : toString(item));
    return out;
  }
  if (!v->is_string())
    return out;
  std::string s = trim(v->get_string());
  if (s.empty() || s == "[]")
    return out;
  // Text in brackets is read as JSON only if every element is a string; otherwise it goes on to
  // the comma split below as it stands.
  if (s.front() == '[') {
    auto parsed = support::json::parse(s);
    if (parsed && parsed->is_array()) {
      bool allStrings = true;
      for (const auto& item : parsed->get_array())
        allStrings = allStrings && item.is_string();
      if (allStrings) {
        for (const auto& item : parsed->get_array())
          addTrimmed(item.get_string());
        return out;
      }
    }
  }
  for (auto& piece : support::splitCsv(s))
    out.insert(std::move(piece));
  return out;
}

std::string normalizeReceiveMode(std::string_view s) {
  std::string m = support::toLower(support::trimSpace(s));
  if (m == "callback" || m == "http")
    return "callback";
  return "websocket";
}

std::string normalizeReceiveIdType(std::string_view s) {
  std::string t = support::toLower(support::trimSpace(s));
  if (t == "open_id" || t == "user_id" || t == "union_id" || t == "email" || t == "chat_id")
    return t;
  return "open_id";
}

std::string normalizeAnswerCard(std::string_view s) {
  return support::toLower(support::trimSpace(s)) == "lark_md" ? "lark_md" : "markdown";
}

std::string normalizeStreamCard(std::string_view s) {
  std::string v = support::toLower(support::trimSpace(s));
  return v == "cardkit" || v == "message" ? v : "auto";
}

// The default applies only to an absent or null value. Text is compared exactly, so "True" and ""
// are false whatever the default, while an array or object counts as true.
bool toBool(const bj::value* v, bool def) {
  if (v == nullptr || v->is_null())
    return def;
  switch (v->kind()) {
  case bj::kind::bool_:
    return v->get_bool();
  case bj::kind::int64:
    return v->get_int64() != 0;
  case bj::kind::uint64:
    return v->get_uint64() != 0;
  case bj::kind::double_:
    return v->get_double() != 0;
  case bj::kind::string: {
    auto s = v->get_string();
    return s == "true" || s == "1" || s == "yes";
  }
  default:
    return true;
  }
}

std::optional<std::int64_t> nonNegativeSeconds(const bj::value* v) {
  if (v == nullptr)
    return std::nullopt;
  // The kind is checked before converting because toInt64 returns a bare integer, and 0 has its
  // own meaning for the idle timeout (never). Text "-5" fails the digit test here; the number -5
  // fails the sign test below.
  bool number = v->is_int64() || v->is_uint64() || v->is_double();
  if (v->is_string()) {
    auto t = support::trimSpace(v->get_string());
    number = !t.empty() && t.front() >= '0' && t.front() <= '9';
  }
  if (!number)
    return std::nullopt;
  std::int64_t n = toInt64(v);
  if (n < 0)
    return std::nullopt;
  return n;
}

support::Result<RuntimeConfig> buildRuntimeConfig(const bj::object& raw) {
  RuntimeConfig cfg = defaultRuntimeConfig();
  auto text = [&](std::string_view key) { return support::json::memberText(raw, key); };

  cfg.appId = trim(text("app_id"));
  cfg.appSecret = trim(text("app_secret"));
  if (cfg.appId.empty() || cfg.appSecret.empty())
    return support::fail("feishu: app_id and app_secret are required");

  cfg.verificationToken = trim(text("verification_token"));
  cfg.encryptKey = trim(text("encrypt_key"));
  cfg.receiveMode = normalizeReceiveMode(firstNonEmpty({text("receive_mode"), "websocket"}));

  std::string apiBase = trim(text("api_base"));
  if (!apiBase.empty()) {
    while (!apiBase.empty() && apiBase.back() == '/')
      apiBase.pop_back();
    cfg.apiBase = apiBase;
  }

  cfg.listenHost = firstNonEmpty({trim(text("listen_host")), "127.0.0.1"});
  std::int64_t port = toInt64(member(raw, "listen_port"));
  // Only 0 selects the default. A port such as 70000 is kept and later refused by
  // startCallbackServer.
  cfg.listenPort = port == 0 ? 8790 : port;
  cfg.eventPath = firstNonEmpty({trim(text("event_path")), "/feishu/events"});
  cfg.healthPath = "/healthz";
  std::int64_t maxConnections = toInt64(member(raw, "callback_max_connections"));
  // Must stay positive: startCallbackServer casts it to an unsigned size, where -1 would become an
  // enormous limit.
  cfg.callbackMaxConnections = maxConnections > 0 ? maxConnections : 512;

  std::int64_t timeout = toInt64(member(raw, "request_timeout_seconds"));
  cfg.requestTimeout = std::chrono::seconds(timeout > 0 ? timeout : 15);

  cfg.defaultReceiveIdType =
      normalizeReceiveIdType(firstNonEmpty({text("default_receive_id_type"), "open_id"}));

  cfg.allowedChats = stringSet(member(raw, "allowed_chats"));
  // The second key counts only when the first yields no entries, so the two lists are never
  // merged. If both are empty, admitted() lets every chat in.
  if (cfg.allowedChats.empty())
    cfg.allowedChats = stringSet(member(raw, "allowed_chat_ids"));
  cfg.ignoredUsers = stringSet(member(raw, "ignored_users"));
  if (cfg.ignoredUsers.empty())
    cfg.ignoredUsers = stringSet(member(raw, "ignore_user_ids"));

  std::string dir = firstNonEmpty({trim(text("download_dir")), kDefaultDownloadDir});
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir, ec);
  // Normalizing works on the text alone, so "./data/x" under "/srv" becomes "/srv/data/x". If the
  // absolute path cannot be found, the configured text is used.
  cfg.downloadDir = ec ? dir : abs.lexically_normal().string();
  // Normalizing keeps a trailing slash, so it is removed here; the size test preserves the root
  // "/".
  while (cfg.downloadDir.size() > 1 && cfg.downloadDir.back() == '/')
    cfg.downloadDir.pop_back();

  std::int64_t delay = toInt64(member(raw, "auto_delete_delay_seconds"));
  cfg.autoDeleteDelay = delay == 0 ? 30 : delay;
  cfg.streamEnabled = toBool(member(raw, "stream_enabled"), true);
  cfg.answerCard = normalizeAnswerCard(text("answer_card"));
  cfg.streamCard = normalizeStreamCard(text("stream_card"));
  cfg.wsIdleTimeoutSeconds = nonNegativeSeconds(member(raw, "ws_idle_timeout_seconds"));
  return cfg;
}

} // namespace bot
