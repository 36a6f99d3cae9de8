// Building the typed configuration from the loose map the host sends.

#include "bot/config.h"

#include <filesystem>
#include <functional>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/json.h"

namespace {

namespace bj = boost::json;
using bot::RuntimeConfig;
using Strings = std::set<std::string>;

// Parses extra and then sets both credentials, so any app_id or app_secret in extra is replaced.
// Tests about the credentials themselves therefore have to call bot::buildRuntimeConfig with their
// own map.
bj::object withCredentials(std::string_view extra = "{}") {
  auto v = support::json::parse(extra);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so cannot
  // be used in a function that returns one.
  EXPECT_TRUE(v && v->is_object()) << extra;
  bj::object o = v->as_object();
  o["app_id"] = "cli_app";
  o["app_secret"] = "secret";
  return o;
}

// Builds a configuration from extra plus valid credentials. A refused input is recorded as a test
// failure along with its text and error, and a default-constructed record is returned so that the
// caller can go on comparing fields.
RuntimeConfig build(std::string_view extra) {
  auto cfg = bot::buildRuntimeConfig(withCredentials(extra));
  EXPECT_TRUE(cfg) << extra << ": " << (cfg ? "" : cfg.error().message);
  return cfg ? *cfg : RuntimeConfig{};
}

// Expected absolute path for a path relative to the working directory. The cleaning is purely
// lexical, so the directory need not exist; with /work as the working directory, "media" gives
// "/work/media". Calls must see the same working directory as the code under test.
std::string inCwd(const std::string& rel) {
  return (std::filesystem::current_path() / rel).lexically_normal().string();
}

// Guards against blank credentials passing and against other keys being
// read (or causing a different error) when credentials are missing.
TEST(RuntimeConfig, CredentialsAreRequired) {
  const char* cases[] = {
      R"({})",
      R"({"app_id":"cli"})",
      R"({"app_secret":"s"})",
      R"({"app_id":"   ","app_secret":"s"})",
      R"({"app_id":"cli","app_secret":"\t\u3000"})",
      R"({"app_id":null,"app_secret":"s","listen_port":"bad","allowed_chats":5})",
      R"({"APP_ID":"cli","AppSecret":"s"})",
  };
  for (const char* doc : cases) {
    SCOPED_TRACE(doc);
    auto raw = support::json::parse(doc);
    ASSERT_TRUE(raw);
    // Called directly, since build() would supply the credentials whose absence is being tested.
    auto cfg = bot::buildRuntimeConfig(raw->as_object());
    // Must stop the test here if a configuration came back, because the next line reads the error.
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message, "feishu: app_id and app_secret are required");
  }
}

// Pins the value each of these fields takes when the host sends nothing but credentials. Changing
// a default means changing it here, and several fallback rows in KeyRules repeat the same values.
TEST(RuntimeConfig, DefaultsWithOnlyCredentials) {
  auto cfg = build("{}");
  EXPECT_EQ(cfg.appId, "cli_app");
  EXPECT_EQ(cfg.appSecret, "secret");
  EXPECT_EQ(cfg.receiveMode, "websocket");
  EXPECT_EQ(cfg.verificationToken, "");
  EXPECT_EQ(cfg.encryptKey, "");
  EXPECT_EQ(cfg.apiBase, "https://open.feishu.cn");
  EXPECT_EQ(cfg.listenHost, "127.0.0.1");
  EXPECT_EQ(cfg.listenPort, 8790);
  EXPECT_EQ(cfg.eventPath, "/feishu/events");
  EXPECT_EQ(cfg.healthPath, "/healthz");
  EXPECT_EQ(cfg.requestTimeout, std::chrono::seconds(15));
  EXPECT_EQ(cfg.defaultReceiveIdType, "open_id");
  EXPECT_TRUE(cfg.allowedChats.empty());
  EXPECT_TRUE(cfg.ignoredUsers.empty());
  // The default directory is relative, yet the built record already holds it joined to the working
  // directory.
  EXPECT_EQ(cfg.downloadDir, inCwd("data/feishu-downloads"));
  EXPECT_EQ(cfg.autoDeleteDelay, 30);
  EXPECT_TRUE(cfg.streamEnabled);

  // The bare default record has no download directory.
  auto def = bot::defaultRuntimeConfig();
  // The directory is filled in only when a configuration is built, so code that starts from the
  // bare record must not expect a usable path in it.
  EXPECT_EQ(def.downloadDir, "");
  EXPECT_EQ(def.apiBase, cfg.apiBase);
  EXPECT_EQ(def.listenPort, 8790);
  EXPECT_EQ(def.requestTimeout, std::chrono::seconds(15));
  EXPECT_TRUE(def.streamEnabled);
}

// Table of single-key inputs and the record field they must produce; each
// row guards one coercion, alias, trimming or fallback rule.
TEST(RuntimeConfig, KeyRules) {
  // One row of the table: doc is the host's map as JSON text, and check inspects the record built
  // from it. The checks are generic lambdas, whose auto& becomes a const RuntimeConfig& when
  // called through the std::function.
  struct Case {
    const char* name;
    const char* doc;
    std::function<void(const RuntimeConfig&)> check;
  };
  // The numeric keys differ in what they refuse. Text gives its leading digits, so "80a" is port
  // 80 and "30s" is 30 seconds, while "abc" ends at the default just as 0 does. A negative value
  // is kept for listen_port and auto_delete_delay_seconds, but callback_max_connections and
  // request_timeout_seconds replace it with their defaults, 512 and 15 seconds.
  const Case cases[] = {
      {"credentials trimmed", R"({"app_id":" cli ","app_secret":"\tsec\n"})",
       [](auto& c) { EXPECT_EQ(c.appId, "cli"); }},
      {"token and key trimmed", R"({"verification_token":" tok ","encrypt_key":" key "})",
       [](auto& c) {
         EXPECT_EQ(c.verificationToken, "tok");
         EXPECT_EQ(c.encryptKey, "key");
       }},
      {"receive_mode HTTP", R"({"receive_mode":"HTTP"})",
       [](auto& c) { EXPECT_EQ(c.receiveMode, "callback"); }},
      {"receive_mode padded callback", R"({"receive_mode":"  Callback "})",
       [](auto& c) { EXPECT_EQ(c.receiveMode, "callback"); }},
      {"receive_mode ws", R"({"receive_mode":"ws"})",
       [](auto& c) { EXPECT_EQ(c.receiveMode, "websocket"); }},
      {"receive_mode empty", R"({"receive_mode":""})",
       [](auto& c) { EXPECT_EQ(c.receiveMode, "websocket"); }},
      {"api_base trailing slashes", R"({"api_base":" https://open.larksuite.com/// "})",
       [](auto& c) { EXPECT_EQ(c.apiBase, "https://open.larksuite.com"); }},
      {"api_base blank keeps default", R"({"api_base":"  "})",
       [](auto& c) { EXPECT_EQ(c.apiBase, "https://open.feishu.cn"); }},
      {"listen_host blank", R"({"listen_host":"   "})",
       [](auto& c) { EXPECT_EQ(c.listenHost, "127.0.0.1"); }},
      {"listen_host trimmed", R"({"listen_host":" 0.0.0.0 "})",
       [](auto& c) { EXPECT_EQ(c.listenHost, "0.0.0.0"); }},
      {"listen_port string", R"({"listen_port":"8080"})",
       [](auto& c) { EXPECT_EQ(c.listenPort, 8080); }},
      {"listen_port leading digits", R"({"listen_port":"80a"})",
       [](auto& c) { EXPECT_EQ(c.listenPort, 80); }},
      {"listen_port abc", R"({"listen_port":"abc"})",
       [](auto& c) { EXPECT_EQ(c.listenPort, 8790); }},
      {"listen_port zero", R"({"listen_port":0})", [](auto& c) { EXPECT_EQ(c.listenPort, 8790); }},
      {"listen_port number", R"({"listen_port":9000})",
       [](auto& c) { EXPECT_EQ(c.listenPort, 9000); }},
      {"listen_port double truncated", R"({"listen_port":8080.9})",
       [](auto& c) { EXPECT_EQ(c.listenPort, 8080); }},
      {"listen_port negative kept", R"({"listen_port":-1})",
       [](auto& c) { EXPECT_EQ(c.listenPort, -1); }},
      {"event_path blank", R"({"event_path":" "})",
       [](auto& c) { EXPECT_EQ(c.eventPath, "/feishu/events"); }},
      {"event_path custom", R"({"event_path":" /hook "})",
       [](auto& c) { EXPECT_EQ(c.eventPath, "/hook"); }},
      {"no key for health path", R"({"health_path":"/h","healthPath":"/h"})",
       [](auto& c) { EXPECT_EQ(c.healthPath, "/healthz"); }},
      {"max connections absent", "{}",
       [](auto& c) { EXPECT_EQ(c.callbackMaxConnections, 512); }},
      {"max connections number", R"({"callback_max_connections":64})",
       [](auto& c) { EXPECT_EQ(c.callbackMaxConnections, 64); }},
      {"max connections text", R"({"callback_max_connections":"2000"})",
       [](auto& c) { EXPECT_EQ(c.callbackMaxConnections, 2000); }},
      {"max connections zero", R"({"callback_max_connections":0})",
       [](auto& c) { EXPECT_EQ(c.callbackMaxConnections, 512); }},
      {"max connections negative", R"({"callback_max_connections":-3})",
       [](auto& c) { EXPECT_EQ(c.callbackMaxConnections, 512); }},
      {"max connections not a number", R"({"callback_max_connections":"many"})",
       [](auto& c) { EXPECT_EQ(c.callbackMaxConnections, 512); }},
      {"timeout zero", R"({"request_timeout_seconds":0})",
       [](auto& c) { EXPECT_EQ(c.requestTimeout, std::chrono::seconds(15)); }},
      {"timeout negative", R"({"request_timeout_seconds":-5})",
       [](auto& c) { EXPECT_EQ(c.requestTimeout, std::chrono::seconds(15)); }},
      {"timeout 30s text", R"({"request_timeout_seconds":"30s"})",
       [](auto& c) { EXPECT_EQ(c.requestTimeout, std::chrono::seconds(30)); }},
      {"timeout number", R"({"request_timeout_seconds":45})",
       [](auto& c) { EXPECT_EQ(c.requestTimeout, std::chrono::seconds(45)); }},
      {"receive id Email", R"({"default_receive_id_type":"Email"})",
       [](auto& c) { EXPECT_EQ(c.defaultReceiveIdType, "email"); }},
      {"receive id padded chat_id", R"({"default_receive_id_type":" CHAT_ID "})",
       [](auto& c) { EXPECT_EQ(c.defaultReceiveIdType, "chat_id"); }},
      {"receive id phone", R"({"default_receive_id_type":"phone"})",
       [](auto& c) { EXPECT_EQ(c.defaultReceiveIdType, "open_id"); }},
      {"allowed_chats csv", R"({"allowed_chats":"a, b,,c"})",
       [](auto& c) {
         // Splitting at commas gives "a", " b", "" and "c"; trimming cleans the second piece and
         // the empty third one is dropped.
         EXPECT_EQ(c.allowedChats, (Strings{"a", "b", "c"}));
       }},
      {"allowed_chats json array text", R"({"allowed_chats":"[\" oc_1 \", \"oc_2 \"]"})",
       [](auto& c) {
         // Text that holds a JSON list of strings is decoded as that list, and each element is
         // trimmed, so no bracket or quote ends up in an id.
         EXPECT_EQ(c.allowedChats, (Strings{"oc_1", "oc_2"}));
       }},
      {"allowed_chats json numbers text", R"({"allowed_chats":"[1, 2]"})",
       [](auto& c) {
         // A JSON list of numbers inside text is not taken as a list. The text is split at its
         // comma instead, which leaves the brackets on the pieces. A real list holding numbers
         // behaves differently, as the mixed list row shows.
         EXPECT_EQ(c.allowedChats, (Strings{"[1", "2]"}));
       }},
      {"allowed_chats broken json text", R"({"allowed_chats":"[\"a\", b"})",
       [](auto& c) {
         // The closing bracket is missing, so the text does not parse as JSON and is split at the
         // comma, keeping the bracket and quotes as ordinary characters.
         EXPECT_EQ(c.allowedChats, (Strings{"[\"a\"", "b"}));
       }},
      {"allowed_chats empty list uses alias", R"({"allowed_chats":[],"allowed_chat_ids":"x,y"})",
       [](auto& c) {
         // An empty list counts as not set, so the alias is still consulted. A host therefore
         // cannot use an empty allowed_chats to override a filled allowed_chat_ids.
         EXPECT_EQ(c.allowedChats, (Strings{"x", "y"}));
       }},
      {"allowed_chats brackets text uses alias",
       R"({"allowed_chats":" [] ","allowed_chat_ids":["z"]})",
       [](auto& c) { EXPECT_EQ(c.allowedChats, Strings{"z"}); }},
      {"allowed_chats wins over alias", R"({"allowed_chats":["a"],"allowed_chat_ids":["b"]})",
       [](auto& c) { EXPECT_EQ(c.allowedChats, Strings{"a"}); }},
      {"allowed_chats list trimmed and deduplicated", R"({"allowed_chats":[" a ","","a","b"]})",
       [](auto& c) {
         // Trimming comes before the comparison, so " a " and "a" fall together, and the empty
         // element disappears.
         EXPECT_EQ(c.allowedChats, (Strings{"a", "b"}));
       }},
      {"allowed_chats mixed list", R"({"allowed_chats":[1, " x ", true, null, 2.5, ""]})",
       [](auto& c) {
         // Elements that are not strings are turned into text: 1 becomes "1", true becomes "true"
         // and 2.5 becomes "2.5". The null and the empty string both give empty text and are
         // dropped.
         EXPECT_EQ(c.allowedChats, (Strings{"1", "x", "true", "2.5"}));
       }},
      {"allowed_chats number ignored", R"({"allowed_chats":5})",
       [](auto& c) { EXPECT_TRUE(c.allowedChats.empty()); }},
      {"allowed_chats object ignored", R"({"allowed_chats":{"a":"b"}})",
       [](auto& c) { EXPECT_TRUE(c.allowedChats.empty()); }},
      {"ignored_users alias", R"({"ignored_users":null,"ignore_user_ids":"ou_1, ou_2"})",
       [](auto& c) {
         // A null counts as not set, just like an empty list, so the alias supplies the users.
         EXPECT_EQ(c.ignoredUsers, (Strings{"ou_1", "ou_2"}));
       }},
      {"ignored_users direct", R"({"ignored_users":["ou_3"],"ignore_user_ids":"ou_1"})",
       [](auto& c) { EXPECT_EQ(c.ignoredUsers, Strings{"ou_3"}); }},
      {"delete delay absent", R"({})", [](auto& c) { EXPECT_EQ(c.autoDeleteDelay, 30); }},
      {"delete delay zero", R"({"auto_delete_delay_seconds":0})",
       [](auto& c) { EXPECT_EQ(c.autoDeleteDelay, 30); }},
      {"delete delay negative kept", R"({"auto_delete_delay_seconds":-1})",
       [](auto& c) { EXPECT_EQ(c.autoDeleteDelay, -1); }},
      {"delete delay text", R"({"auto_delete_delay_seconds":"15"})",
       [](auto& c) { EXPECT_EQ(c.autoDeleteDelay, 15); }},
      {"stream false text", R"({"stream_enabled":"false"})",
       [](auto& c) { EXPECT_FALSE(c.streamEnabled); }},
      {"stream no", R"({"stream_enabled":"no"})", [](auto& c) { EXPECT_FALSE(c.streamEnabled); }},
      {"stream number zero", R"({"stream_enabled":0})",
       [](auto& c) { EXPECT_FALSE(c.streamEnabled); }},
      {"stream yes", R"({"stream_enabled":"yes"})", [](auto& c) { EXPECT_TRUE(c.streamEnabled); }},
      {"stream object", R"({"stream_enabled":{}})", [](auto& c) { EXPECT_TRUE(c.streamEnabled); }},
      {"keys are case sensitive", R"({"Receive_Mode":"callback","LISTEN_PORT":1})",
       [](auto& c) {
         // Both values would be accepted under the correctly spelled keys, since 1 is a non-zero
         // port. Seeing the defaults thus proves that the keys were not matched.
         EXPECT_EQ(c.receiveMode, "websocket");
         EXPECT_EQ(c.listenPort, 8790);
       }},
  };
  for (const auto& c : cases) {
    // The checks fail on a line inside a lambda, so the trace is what ties a failure to its row.
    SCOPED_TRACE(c.name);
    auto raw = support::json::parse(c.doc);
    ASSERT_TRUE(raw);
    bj::object o = raw->as_object();
    // Credentials are added only where the row has none. Using withCredentials() here would
    // overwrite the padded values of the "credentials trimmed" row and leave nothing to trim.
    if (!o.contains("app_id"))
      o["app_id"] = "cli_app";
    if (!o.contains("app_secret"))
      o["app_secret"] = "secret";
    auto cfg = bot::buildRuntimeConfig(o);
    // The record is dereferenced next, so a refused row has to end the test; the rows after it are
    // then not run.
    ASSERT_TRUE(cfg) << cfg.error().message;
    c.check(*cfg);
  }
}

// Guards against a relative directory staying relative (or being resolved
// against anything but the working directory), and against "." / ".." or
// trailing slashes surviving in the stored path.
TEST(RuntimeConfig, DownloadDirIsMadeAbsoluteAndClean) {
  struct Case {
    const char* name;
    const char* doc;
    std::string want;
  };
  // In the dotted row, " ./dl/../media/ " is trimmed, "dl/.." cancels out and the trailing slash
  // goes, leaving "media" under the working directory. The root row guards the one path whose
  // trailing slash must stay.
  const Case cases[] = {
      {"default", R"({})", inCwd("data/feishu-downloads")},
      {"blank", R"({"download_dir":"   "})", inCwd("data/feishu-downloads")},
      {"relative with dots", R"({"download_dir":" ./dl/../media/ "})", inCwd("media")},
      {"absolute kept", R"({"download_dir":"/var/tmp/feishu"})", "/var/tmp/feishu"},
      {"absolute cleaned", R"({"download_dir":"/var//tmp/./x/../feishu/"})", "/var/tmp/feishu"},
      {"root", R"({"download_dir":"/"})", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = build(c.doc);
    EXPECT_EQ(cfg.downloadDir, c.want);
    // Checked apart from the expected text, so a relative path is caught even if the expected
    // value were relative as well.
    EXPECT_TRUE(std::filesystem::path(cfg.downloadDir).is_absolute());
  }
}

TEST(RuntimeConfig, NormalizeReceiveModeAndIdType) {
  // Only "callback" and "http", after trimming and lower-casing, select callback mode. The match
  // is on the whole word, so "https" falls to websocket like any other text.
  const std::pair<const char*, const char*> modes[] = {
      {"callback", "callback"}, {"http", "callback"},   {" HTTP\t", "callback"},
      {"CallBack", "callback"}, {"websocket", "websocket"}, {"ws", "websocket"},
      {"", "websocket"},        {"https", "websocket"},
  };
  for (auto [in, want] : modes) {
    SCOPED_TRACE(in);
    EXPECT_EQ(bot::normalizeReceiveMode(in), want);
  }
  // The five known types are matched after trimming and lower-casing; anything else becomes
  // open_id. The spelling must be exact: "open-id" is not recognised and reaches open_id only
  // through that fallback.
  const std::pair<const char*, const char*> types[] = {
      {"open_id", "open_id"}, {"USER_ID", "user_id"}, {" union_id ", "union_id"},
      {"Email", "email"},     {"chat_id", "chat_id"}, {"phone", "open_id"},
      {"", "open_id"},        {"open-id", "open_id"},
  };
  for (auto [in, want] : types) {
    SCOPED_TRACE(in);
    EXPECT_EQ(bot::normalizeReceiveIdType(in), want);
  }
}

// The boolean coercion is exact and case-sensitive for text; other kinds
// follow "non-zero / present means true".
TEST(RuntimeConfig, ToBool) {
  struct Case {
    const char* name;
    bj::value in;
    bool want;
  };
  // Only null takes the fallback. Text outside the accepted words is false even though the
  // fallback is true, and neither case nor padding is forgiven, so "TRUE" and " yes" are false.
  // Negative zero compares equal to zero and is false, while an empty list or object is true
  // because it is present.
  const Case cases[] = {
      {"null", nullptr, true},
      {"true", true, true},
      {"false", false, false},
      {"int zero", 0, false},
      {"double zero", 0.0, false},
      {"negative zero", -0.0, false},
      {"int two", 2, true},
      {"fraction", -0.5, true},
      {"text true", "true", true},
      {"text 1", "1", true},
      {"text yes", "yes", true},
      {"text false", "false", false},
      {"text 0", "0", false},
      {"text no", "no", false},
      {"upper TRUE", "TRUE", false},
      {"padded yes", " yes", false},
      {"empty text", "", false},
      {"list", bj::array{}, true},
      {"object", bj::object{}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With true as the fallback, each row that expects false shows that the value itself decided
    // the result.
    EXPECT_EQ(bot::toBool(&c.in, true), c.want);
  }
  // A missing key arrives as a null pointer and yields the fallback, whichever it is. The JSON
  // null below is checked with false, to complement the table's null row, which uses true.
  EXPECT_TRUE(bot::toBool(nullptr, true));
  EXPECT_FALSE(bot::toBool(nullptr, false));
  bj::value null;
  EXPECT_FALSE(bot::toBool(&null, false));
}

TEST(RuntimeConfig, StringSetOfAbsentOrNull) {
  bj::value null;
  EXPECT_TRUE(bot::stringSet(nullptr).empty());
  EXPECT_TRUE(bot::stringSet(&null).empty());
  bj::value blank = "  ";
  EXPECT_TRUE(bot::stringSet(&blank).empty());
  // The space inside the brackets matters: split at commas, this text would give the single entry
  // "[ ]", so it has to be recognised as an empty list.
  bj::value spacedArray = "[ ]";
  EXPECT_TRUE(bot::stringSet(&spacedArray).empty());
}

// "ws_idle_timeout_seconds": 0 turns the long connection's watchdog off, so
// a value that is not a usable number must not turn it off by reading as 0;
// it keeps the default (three ping intervals) instead.
TEST(RuntimeConfig, WsIdleTimeout) {
  using Seconds = std::optional<std::int64_t>;
  struct Case {
    // An empty optional in want means that the default stays in force, which is distinct from 0,
    // the value that turns the watchdog off.
    const char* doc;
    Seconds want;
  };
  // Only a real zero, as a number or as "0", may give 0. The general integer coercion would read
  // "off", "", "-5" and true as 0 as well, so these rows guard against using it unchecked. Usable
  // values still follow the usual rules: 90.7 is cut to 90 and " 30s " gives 30. Negative numbers
  // are refused, unlike those for listen_port.
  const Case cases[] = {
      {R"({})", std::nullopt},
      {R"({"ws_idle_timeout_seconds":null})", std::nullopt},
      {R"({"ws_idle_timeout_seconds":600})", 600},
      {R"({"ws_idle_timeout_seconds":0})", 0},
      {R"({"ws_idle_timeout_seconds":-5})", std::nullopt},
      {R"({"ws_idle_timeout_seconds":90.7})", 90},
      {R"({"ws_idle_timeout_seconds":"45"})", 45},
      {R"({"ws_idle_timeout_seconds":" 30s "})", 30},
      {R"({"ws_idle_timeout_seconds":"0"})", 0},
      {R"({"ws_idle_timeout_seconds":"-5"})", std::nullopt},
      {R"({"ws_idle_timeout_seconds":"off"})", std::nullopt},
      {R"({"ws_idle_timeout_seconds":""})", std::nullopt},
      {R"({"ws_idle_timeout_seconds":true})", std::nullopt},
      {R"({"ws_idle_timeout_seconds":[60]})", std::nullopt},
      {R"({"ws_idle_timeout_seconds":{"s":60}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    // The comparison is between optionals, so a stored 0 and an unset value do not pass for each
    // other.
    EXPECT_EQ(build(c.doc).wsIdleTimeoutSeconds, c.want);
  }
  EXPECT_EQ(bot::defaultRuntimeConfig().wsIdleTimeoutSeconds, std::nullopt);
}

} // namespace
