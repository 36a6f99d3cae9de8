// Inbound events turned into perception records, driven in-process against a
// host session and the local Feishu simulator.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "bot/plugin.h"
#include "fakes/inproc.h"
#include "fakes/log_capture.h"
#include "feishusim/sim.h"
#include "support/json.h"

namespace {

using namespace std::chrono_literals;
using fakes::InProcessSession;
using support::Context;
namespace bj = boost::json;
namespace fs = std::filesystem;
namespace route = feishusim::route;

bj::object parseObject(std::string_view text) { return support::json::parse(text).value().as_object(); }
std::string encode(const bj::value& v) { return support::json::encode(v).value(); }

// A schema 2.0 message event as Feishu sends it.
bj::object messageEvent(const std::string& chatId, const std::string& msgType,
                        const std::string& content, const std::string& messageId = "om_1") {
  return bj::object{
      {"schema", "2.0"},
      {"header", bj::object{{"event_id", "ev_1"},
                            {"event_type", "im.message.receive_v1"},
                            {"create_time", "1600000000000"},
                            {"token", "tok"}}},
      {"event",
       bj::object{{"sender", bj::object{{"sender_id", bj::object{{"open_id", "ou_alice"},
                                                                 {"user_id", "u_alice"},
                                                                 {"union_id", "on_alice"}}},
                                        {"sender_type", "user"}}},
                  {"message", bj::object{{"message_id", messageId},
                                         {"chat_id", chatId},
                                         {"chat_type", "group"},
                                         {"message_type", msgType},
                                         {"content", content},
                                         {"create_time", "1700000000123"}}}}}};
}

bj::object textEvent(const std::string& chatId, const std::string& text) {
  return messageEvent(chatId, "text", encode(bj::object{{"text", text}}));
}

bj::object& message(bj::object& body) { return body["event"].as_object()["message"].as_object(); }

struct Inbound : ::testing::Test {
  feishusim::Simulator sim;
  fs::path dir;
  // The bot's host services: the session, once it is attached.
  sdk::HostLink link;
  std::shared_ptr<bot::Plugin> plugin = std::make_shared<bot::Plugin>(link);
  std::unique_ptr<InProcessSession> s;

  void SetUp() override {
    ASSERT_TRUE(sim.start());
    // The chats the bot is in, so that its answers there are not refused.
    for (const char* chat : {"oc_bound", "oc_elsewhere", "oc_flat", "oc_free", "oc_ok",
                             "oc_other_ok", "oc_team", "oc_0", "oc_1"})
      sim.addChat(chat);
    dir = fs::temp_directory_path() /
          ("feishu-inbound-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    s = std::make_unique<InProcessSession>(plugin, [this](sdk::Sdk& x) { link.attach(x); });
    ASSERT_TRUE(s->handshaken());
  }
  void TearDown() override {
    s.reset();
    fs::remove_all(dir);
  }

  void load(bj::object extra = {}) {
    bj::object cfg{{"app_id", "cli_test"},
                   {"app_secret", "secret"},
                   {"api_base", sim.baseUrl()},
                   {"download_dir", (dir / "downloads").string()},
                   {"stream_enabled", false}};
    for (auto& kv : extra)
      cfg[kv.key()] = kv.value();
    ASSERT_TRUE(plugin->onLoad(Context::background(), cfg));
  }
  devhost::FakeHost& host() { return s->host(); }
  std::vector<bj::object> perceptions() { return host().perceptions(); }

  // Runs one event; the emit must succeed.
  void deliver(bj::object body) {
    auto st = plugin->dispatchEvent(Context::background(), std::move(body));
    ASSERT_TRUE(st) << st.error().message;
  }
  bj::object only() {
    auto p = perceptions();
    EXPECT_EQ(p.size(), 1u);
    return p.empty() ? bj::object{} : p.back();
  }
};

// Guards every key of the record: names, types (timestamp an integer of
// nanoseconds, content_parts a list), the sender profile, the chat context
// and raw_data carrying the whole body.
TEST_F(Inbound, SchemaTwoMessageBecomesExactRecord) {
  load();
  auto body = textEvent("oc_team", "hello bot");
  message(body)["mentions"] = bj::array{
      bj::object{{"key", "@_user_1"}, {"name", " Alice "}, {"id", bj::object{{"open_id", "ou_alice"}}}}};
  deliver(body);
  bj::object want{
      {"source", "feishu"},
      {"platform", "feishu"},
      {"type", "text"},
      {"message_type", "text"},
      {"sender", "ou_alice"},
      {"user_id", "ou_alice"},
      {"platform_user_id", "ou_alice"},
      {"chat_id", "oc_team"},
      {"platform_chat_id", "oc_team"},
      {"content", "hello bot"},
      {"text", "hello bot"},
      {"message_uid", "om_1"},
      {"content_parts", bj::array{bj::object{{"type", "text"}, {"text", "hello bot"}, {"format", "plain"}}}},
      {"chat_context", bj::object{{"chat_id", "oc_team"}, {"chat_type", "group"}, {"is_group_chat", true}}},
      {"raw_data", body},
      {"routing_key", "feishu:chat:oc_team"},
      {"timestamp", std::int64_t(1700000000123) * 1000000},
      // The sender object has no name, so it comes from the mention.
      {"sender_name", "Alice"},
      {"user_name", "Alice"},
      {"sender_profile", bj::object{{"platform_user_id", "ou_alice"}, {"open_id", "ou_alice"},
                                    {"user_id", "u_alice"}, {"union_id", "on_alice"},
                                    {"sender_type", "user"}, {"name", "Alice"}, {"sender_name", "Alice"}}},
  };
  auto got = only();
  EXPECT_EQ(encode(got), encode(want));
  ASSERT_TRUE(got.contains("timestamp"));
  EXPECT_TRUE(got.at("timestamp").is_int64()) << "timestamp must be an integer, not a double";
  EXPECT_EQ(host().requests("routing.resolve").size(), 1u);
}

// Guards the filters and the routing of non-message events: none of these
// may reach the host, ask the host for a route or fetch a token.
TEST_F(Inbound, FilteredAndIgnoredEventsEmitNothing) {
  load({{"allowed_chats", bj::array{"oc_ok", "oc_other_ok"}}, {"ignored_users", bj::array{"ou_bad"}}});
  auto fromBad = textEvent("oc_ok", "hi");
  fromBad["event"].as_object()["sender"] = bj::object{{"sender_id", bj::object{{"open_id", "ou_bad"}}}};
  auto noChat = textEvent("oc_ok", "hi");
  message(noChat).erase("chat_id");
  auto memberAdded = textEvent("oc_ok", "hi");
  memberAdded["header"].as_object()["event_type"] = "im.chat.member.user.added_v1";
  auto cardWithMessage = textEvent("oc_ok", "hi");
  cardWithMessage["header"].as_object()["event_type"] = "card.action.trigger";

  struct Case {
    const char* name;
    bj::object body;
  };
  const Case cases[] = {
      {"chat outside the allow-list", textEvent("oc_elsewhere", "hi")},
      {"allow-list set and chat id missing", noChat},
      {"sender on the ignore-list", fromBad},
      {"no event object", parseObject(R"({"header":{"event_type":"im.message.receive_v1"}})")},
      {"no type and no event", parseObject(R"({"schema":"2.0"})")},
      {"other event type", memberAdded},
      {"card action even with a message inside", cardWithMessage},
  };
  for (const auto& c : cases) {
    auto st = plugin->dispatchEvent(Context::background(), c.body);
    EXPECT_TRUE(st) << c.name << ": " << st.error().message;
    EXPECT_EQ(perceptions().size(), 0u) << c.name;
    EXPECT_EQ(host().requests("routing.resolve").size(), 0u) << c.name;
    EXPECT_EQ(sim.requests(route::kToken).size(), 0u) << c.name;
  }
  // The second allowed chat passes: the filter is not "first entry only".
  deliver(textEvent("oc_other_ok", "hi"));
  EXPECT_EQ(only().at("chat_id").as_string(), "oc_other_ok");
}

// A card action goes to the commands, whose response (empty for an unknown
// action) is the event's value; nothing reaches the host.
TEST_F(Inbound, CardActionReturnsItsResponseAndEmitsNothing) {
  load();
  auto body = parseObject(R"({"schema":"2.0","header":{"event_type":"card.action.trigger"},
    "event":{"operator":{"open_id":"ou_alice"},"action":{"value":{"cmd":"switch"}},
             "context":{"open_chat_id":"oc_team","open_message_id":"om_card"}}})");
  auto response = plugin->dispatchEvent(Context::background(), body);
  ASSERT_TRUE(response);
  EXPECT_EQ(*response, "");
  EXPECT_TRUE(perceptions().empty());
  EXPECT_TRUE(host().requests("routing.resolve").empty());
}

// Guards the "feishu-unknown" stand-in: it names the sender everywhere and is
// never compared with the ignore-list.
TEST_F(Inbound, SenderWithoutIdsIsUnknownAndNeverIgnored) {
  load({{"ignored_users", bj::array{"feishu-unknown"}}});
  auto body = textEvent("oc_team", "hi");
  body["event"].as_object()["sender"] = bj::object{{"sender_type", "app"}};
  deliver(body);
  auto got = only();
  for (const char* key : {"sender", "user_id", "platform_user_id"})
    EXPECT_EQ(got.at(key).as_string(), "feishu-unknown") << key;
  EXPECT_EQ(encode(got.at("sender_profile")),
            R"({"platform_user_id":"feishu-unknown","sender_type":"app"})");
  EXPECT_EQ(got.at("sender_name").as_string(), "");
}

// Guards the chat type rule: only exactly "p2p" is a direct chat.
TEST_F(Inbound, ChatTypeDecidesGroupChat) {
  load();
  struct Case {
    const char* name;
    std::optional<std::string> chatType;
    const char* wantType;
    bool wantGroup;
  };
  const Case cases[] = {
      {"p2p", "p2p", "p2p", false},
      {"group", "group", "group", true},
      {"missing means group", std::nullopt, "group", true},
      {"case matters", "P2P", "P2P", true},
  };
  for (const auto& c : cases) {
    auto body = textEvent("oc_" + std::string(c.name), "hi");
    if (c.chatType)
      message(body)["chat_type"] = *c.chatType;
    else
      message(body).erase("chat_type");
    deliver(body);
    auto p = perceptions();
    ASSERT_FALSE(p.empty()) << c.name;
    auto ctxObj = p.back().at("chat_context").as_object();
    EXPECT_EQ(ctxObj.at("chat_type").as_string(), c.wantType) << c.name;
    EXPECT_EQ(ctxObj.at("is_group_chat").as_bool(), c.wantGroup) << c.name;
  }
}

// Guards the routing hint: set from the host's binding, absent (not empty)
// without one, and a failing lookup still lets the message through.
TEST_F(Inbound, RoutingHintFollowsHostBinding) {
  fakes::LogCapture logs;
  load();
  ASSERT_TRUE(s->sdk().bindRouting(Context::background(), "feishu:chat:oc_bound", "chain-42"));
  deliver(textEvent("oc_bound", "hi"));
  deliver(textEvent("oc_free", "hi"));
  auto p = perceptions();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].at("routing_hint").as_string(), "chain-42");
  EXPECT_FALSE(p[1].contains("routing_hint")) << encode(p[1]);
  EXPECT_TRUE(logs.withMessage("feishu.routing.resolve_failed").empty());

  host().setHandler("routing.resolve", [](const devhost::Envelope&) {
    return devhost::HostReply::error("UNAVAILABLE", "routing down");
  });
  deliver(textEvent("oc_bound", "still here"));
  p = perceptions();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_FALSE(p[2].contains("routing_hint"));
  EXPECT_EQ(p[2].at("text").as_string(), "still here");
  auto warn = logs.withMessage("feishu.routing.resolve_failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("level=WARN"), std::string::npos) << warn[0];
  EXPECT_NE(warn[0].find(R"(err="UNAVAILABLE: routing down")"), std::string::npos) << warn[0];
  EXPECT_NE(warn[0].find("routing_key=feishu:chat:oc_bound"), std::string::npos) << warn[0];
}

// Guards that a host refusal of the emit is returned to the transport, and
// that the activity (and everything before it) still happened.
TEST_F(Inbound, EmitFailureIsReturned) {
  load();
  host().setHandler("perception.emit", [](const devhost::Envelope&) {
    return devhost::HostReply::error("OVERLOADED", "try later");
  });
  auto st = plugin->dispatchEvent(Context::background(), textEvent("oc_team", "hi"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "OVERLOADED: try later");
  EXPECT_EQ(host().requests("perception.emit").size(), 1u);
}

// Guards that the emit runs under its own context: a caller whose context is
// already over (the transport gave up) still gets the message to the host.
// The lookup and downloads use the caller's context and fail.
TEST_F(Inbound, EmitDoesNotUseTheCallersContext) {
  fakes::LogCapture logs;
  load();
  auto [ctx, cancel] = Context::background().withCancel();
  cancel();
  auto st = plugin->dispatchEvent(ctx, textEvent("oc_team", "late"));
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(only().at("text").as_string(), "late");
  EXPECT_EQ(logs.withMessage("feishu.routing.resolve_failed").size(), 1u);
}

// Guards the time sources: 13 digits are milliseconds, 10 digits seconds, and
// the header's time serves only when the message has none.
TEST_F(Inbound, TimestampFromCreateTime) {
  load();
  struct Case {
    const char* name;
    std::optional<std::string> messageTime;
    std::int64_t want;
  };
  const Case cases[] = {
      {"13 digits are milliseconds", "1700000000123", 1700000000123LL * 1000000},
      {"10 digits are seconds", "1700000000", 1700000000LL * 1000000000},
      {"header time when the message has none", std::nullopt, 1600000000000LL * 1000000},
  };
  for (const auto& c : cases) {
    auto body = textEvent("oc_team", "hi");
    if (c.messageTime)
      message(body)["create_time"] = *c.messageTime;
    else
      message(body).erase("create_time");
    deliver(body);
    auto p = perceptions();
    ASSERT_FALSE(p.empty()) << c.name;
    EXPECT_EQ(p.back().at("timestamp").as_int64(), c.want) << c.name;
  }
  // Nothing parsable anywhere: the current time.
  auto body = textEvent("oc_team", "hi");
  message(body).erase("create_time");
  body["header"].as_object().erase("create_time");
  auto before = std::chrono::system_clock::now();
  deliver(body);
  auto after = std::chrono::system_clock::now();
  auto ns = [](auto t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  auto got = perceptions().back().at("timestamp").as_int64();
  EXPECT_GE(got, ns(before));
  EXPECT_LE(got, ns(after));
}

// Guards that media is saved before the emit, so the record carries the
// local path, and that the text falls back to the media description.
TEST_F(Inbound, ImageIsDownloadedBeforeEmit) {
  load();
  sim.addResource("img_v2_cat", "\x89PNG cat bytes", "image/png");
  deliver(messageEvent("oc_team", "image", R"({"image_key":"img_v2_cat"})", "om_img"));
  auto got = only();
  EXPECT_EQ(got.at("content").as_string(), "[图片]");
  EXPECT_EQ(got.at("text").as_string(), "[图片]");
  auto parts = got.at("content_parts").as_array();
  ASSERT_EQ(parts.size(), 1u);
  auto part = parts[0].as_object();
  EXPECT_EQ(part.at("type").as_string(), "image");
  EXPECT_EQ(part.at("file_id").as_string(), "img_v2_cat");
  ASSERT_TRUE(part.contains("file_path")) << encode(part);
  std::string path(part.at("file_path").as_string());
  EXPECT_EQ(fs::path(path).parent_path(), dir / "downloads");
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str(), "\x89PNG cat bytes");
  EXPECT_EQ(sim.requests(route::kImage).size(), 1u);
  EXPECT_EQ(sim.requests(route::kToken).size(), 1u);
}

// Guards per-part downloads: each image of a post is fetched as an image and
// gets its own path; a named file message is saved under its name.
TEST_F(Inbound, PostImagesAndNamedFileAreDownloaded) {
  load();
  sim.addResource("img_a", "AAAA", "image/png");
  sim.addResource("img_b", "BBBB", "image/jpeg");
  auto post = encode(parseObject(R"({"zh_cn":{"title":"两张图","content":[
      [{"tag":"img","image_key":"img_a"}],[{"tag":"text","text":"和"},{"tag":"img","image_key":"img_b"}]]}})"));
  deliver(messageEvent("oc_team", "post", post, "om_post"));
  auto got = only();
  EXPECT_EQ(got.at("text").as_string(), "两张图\n和");
  auto parts = got.at("content_parts").as_array();
  ASSERT_EQ(parts.size(), 4u) << encode(parts);
  std::vector<std::string> paths;
  for (const auto& p : parts) {
    const auto& o = p.as_object();
    if (o.at("type").as_string() == "image") {
      ASSERT_TRUE(o.contains("file_path")) << encode(o);
      paths.emplace_back(o.at("file_path").as_string());
    } else {
      EXPECT_FALSE(o.contains("file_path")) << encode(o);
    }
  }
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(fs::path(paths[0]).filename(), "img_a.png");
  EXPECT_EQ(fs::path(paths[1]).filename(), "img_b.jpg");
  auto images = sim.requests(route::kImage);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].segments.back(), "img_a");
  EXPECT_EQ(images[1].segments.back(), "img_b");
  EXPECT_EQ(sim.requests(route::kToken).size(), 1u) << "one token per message";

  sim.clear();
  sim.addResource("file_doc", "%PDF-1.4", "application/pdf");
  deliver(messageEvent("oc_team", "file", R"({"file_key":"file_doc","file_name":"报告.pdf"})", "om_file"));
  auto fileParts = perceptions().back().at("content_parts").as_array();
  ASSERT_EQ(fileParts.size(), 1u);
  std::string filePath(fileParts[0].as_object().at("file_path").as_string());
  EXPECT_TRUE(filePath.ends_with("/报告.pdf")) << filePath;
  auto res = sim.requests(route::kResource);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].param("type").value_or(""), "file");
  EXPECT_EQ(res[0].segments, (std::vector<std::string>{"open-apis", "im", "v1", "messages", "om_file",
                                                       "resources", "file_doc"}));
}

// Guards the download failure paths: no token means no download attempt and
// the parts stay without a path; the perception is emitted either way.
TEST_F(Inbound, DownloadFailuresLeavePartsWithoutPath) {
  load();
  sim.addResource("img_x", "XXXX", "image/png");
  feishusim::TokenAnswer refuse;
  refuse.code = 99991663;
  refuse.msg = "app ticket invalid";
  sim.setTokenAnswer(refuse);
  deliver(messageEvent("oc_team", "image", R"({"image_key":"img_x"})", "om_1"));
  EXPECT_EQ(sim.requests(route::kToken).size(), 1u);
  EXPECT_TRUE(sim.requests(route::kImage).empty());
  auto part = only().at("content_parts").as_array().at(0).as_object();
  EXPECT_FALSE(part.contains("file_path")) << encode(part);

  // With a token, a missing resource fails only that part.
  sim.setTokenAnswer({});
  sim.addResource("img_ok", "OK", "image/png");
  auto post = encode(parseObject(
      R"({"zh_cn":{"content":[[{"tag":"img","image_key":"img_missing"},{"tag":"img","image_key":"img_ok"}]]}})"));
  deliver(messageEvent("oc_team", "post", post, "om_2"));
  auto parts = perceptions().back().at("content_parts").as_array();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_FALSE(parts[0].as_object().contains("file_path")) << encode(parts);
  EXPECT_TRUE(parts[1].as_object().contains("file_path")) << encode(parts);
}

// Guards the token rule and the empty-message-id rule: a text message still
// asks for a token (and downloads nothing); without a message id nothing is
// fetched at all.
TEST_F(Inbound, TokenRequestsForTextAndNoMessageId) {
  load();
  deliver(textEvent("oc_team", "plain words"));
  EXPECT_EQ(sim.requests(route::kToken).size(), 1u);
  EXPECT_EQ(sim.requests().size(), 1u) << "only the token request";
  EXPECT_FALSE(only().at("content_parts").as_array().at(0).as_object().contains("file_path"));

  sim.clear();
  auto noId = messageEvent("oc_team", "image", R"({"image_key":"img_1"})", "");
  noId["header"].as_object().erase("event_id");
  deliver(noId);
  EXPECT_TRUE(sim.requests().empty());
  EXPECT_EQ(perceptions().back().at("message_uid").as_string(), "");
}

// Guards the fallbacks for content the conversion cannot use, and the
// content_parts null when there are no parts.
TEST_F(Inbound, TextFallbacksAndNullParts) {
  load();
  struct Case {
    const char* name;
    bj::object body;
    const char* wantText;
    bool wantNullParts;
  };
  auto postNoLocale = messageEvent("oc_team", "post", R"({"title":"t","content":[]})");
  auto withFallbackText = messageEvent("oc_team", "post", R"({})");
  message(withFallbackText)["text"] = "fallback text";
  auto objectContent = messageEvent("oc_team", "text", "");
  message(objectContent)["content"] = bj::object{{"text", "from an object"}};
  auto flat = parseObject(R"({"event":{"open_chat_id":"oc_flat","open_id":"ou_flat",
      "msg_type":"text","content":"{\"text\":\"old envelope\"}","open_message_id":"om_flat"}})");
  const Case cases[] = {
      {"post without locale", postNoLocale, "[Feishu message] post", true},
      {"fallback text field", withFallbackText, "fallback text", true},
      {"post title only", messageEvent("oc_team", "post", R"({"zh_cn":{"title":"只有标题","content":[]}})"),
       "只有标题", false},
      {"content sent as an object", objectContent, "from an object", false},
      {"older flat envelope without type", flat, "old envelope", false},
  };
  for (const auto& c : cases) {
    deliver(c.body);
    auto p = perceptions();
    ASSERT_FALSE(p.empty()) << c.name;
    EXPECT_EQ(p.back().at("text").as_string(), c.wantText) << c.name;
    EXPECT_EQ(p.back().at("content").as_string(), c.wantText) << c.name;
    ASSERT_TRUE(p.back().contains("content_parts")) << c.name;
    EXPECT_EQ(p.back().at("content_parts").is_null(), c.wantNullParts) << c.name;
  }
  auto last = perceptions().back();
  EXPECT_EQ(last.at("chat_id").as_string(), "oc_flat");
  EXPECT_EQ(last.at("platform_user_id").as_string(), "ou_flat");
  EXPECT_EQ(last.at("message_uid").as_string(), "om_flat");
}

// Slash texts go through the command seam: a command in the table is
// answered in the chat and never reaches the host; anything else (a word not
// in the table, a blank before or after the slash) goes on like any text.
TEST_F(Inbound, SlashTextsReachTheHostUnlessTheyAreCommands) {
  load();
  deliver(textEvent("oc_team", "/CHAINS"));
  EXPECT_TRUE(perceptions().empty());
  EXPECT_EQ(sim.requests(route::kSend).size(), 1u) << "the command is answered";
  for (const char* text : {" /chains", "/ chains", "/nosuchcommand arg"}) {
    deliver(textEvent("oc_team", text));
    auto p = perceptions();
    ASSERT_FALSE(p.empty()) << text;
    EXPECT_EQ(p.back().at("text").as_string(), text) << text;
  }
  EXPECT_EQ(perceptions().size(), 3u);
  EXPECT_EQ(sim.requests(route::kSend).size(), 1u);
}

// Guards the shared state under concurrent calls (the callback server runs
// one per request): every event arrives and the data race checker stays quiet.
TEST_F(Inbound, ConcurrentEventsAllArrive) {
  load();
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      auto st = plugin->dispatchEvent(Context::background(),
                                               textEvent("oc_" + std::to_string(i % 2), "hi"));
      if (!st)
        ++failures;
    });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(perceptions().size(), size_t(kThreads));
}

} // namespace
