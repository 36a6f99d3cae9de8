// The playground over real HTTP (libcurl, loopback only) and with the plugin
// executable on the simulator's long connection. The browser test drives the
// page itself; these cases guard the server side: what the simulator reports,
// what the page's server refuses, and the events the person's actions become.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "fakes/plugin_process.h"
#include "feishusim/playground.h"
#include "feishusim/sim.h"
#include "support/json.h"

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

// The status stays 0 when the transfer itself fails, because call() reads the response code only
// after CURLE_OK. A dead server therefore can't pass for a 403 or a 400.
struct Answer {
  long status = 0;
  std::string body;
  std::vector<std::string> headers;
  // Starting rfind at 0 tests only the beginning of each line. The match is case-sensitive and
  // ignores what follows, so "Content-Type: image/png" also matches a line that goes on with
  // parameters or its line ending.
  bool hasHeader(const std::string& prefix) const {
    for (const auto& h : headers)
      if (h.rfind(prefix, 0) == 0)
        return true;
    return false;
  }
};

// libcurl may deliver one body in several pieces, so each is appended. The data has no terminating
// zero, and returning anything but the full byte count would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}
// libcurl hands over one complete header line per call, status line included, with the line ending
// still attached.
size_t collectHeader(char* data, size_t size, size_t n, void* out) {
  static_cast<std::vector<std::string>*>(out)->emplace_back(data, size * n);
  return size * n;
}

// Each request uses its own handle, so no option, header or connection carries over to the next
// one. The call blocks for at most ten seconds, and the body is sent only for POST and PATCH.
Answer call(const std::string& method, const std::string& url, const std::string& body = "",
            std::vector<std::string> headers = {}) {
  Answer a;
  CURL* h = curl_easy_init();
  curl_slist* list = nullptr;
  // The append returns the list head, which must be kept. A header given here replaces the one
  // libcurl would write itself, which is how a test can connect to loopback and still claim
  // another Host or Content-Length.
  for (const auto& x : headers)
    list = curl_slist_append(list, x.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, ""); // loopback only, never through a proxy
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
  // This changes only the method word on the request line; for PATCH it is the POSTFIELDS option
  // below that makes libcurl send a body.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  if (method == "POST" || method == "PATCH") {
    // libcurl keeps this pointer without copying, so the body must live until the transfer ends,
    // as the reference parameter does. The explicit size spares libcurl a strlen, which would cut
    // a body at its first zero byte.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &collectHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &a.headers);
  if (curl_easy_perform(h) == CURLE_OK)
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  // The header list must outlast the transfer, so it is freed only here.
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  return a;
}

// Sends a one-element card and returns the new message's id, or an empty string when the reply is
// not a JSON object with "data". The card is encoded twice, since "content" is a string that
// itself holds JSON.
std::string sendCard(const std::string& base, const std::string& chat, const std::string& text) {
  bj::object card{{"config", bj::object{{"update_multi", true}}},
                  {"elements", bj::array{bj::object{{"tag", "markdown"}, {"content", text}}}}};
  std::string body = support::json::encode(bj::object{
                                               {"receive_id", chat},
                                               {"msg_type", "interactive"},
                                               {"content", support::json::encode(card).value()}})
                         .value();
  auto a = call("POST", base + "/open-apis/im/v1/messages?receive_id_type=chat_id", body,
                {"Authorization: Bearer t", "Content-Type: application/json"});
  auto v = support::json::parse(a.body);
  if (!v || !v->is_object() || !v->as_object().contains("data"))
    return {};
  return std::string(v->at("data").at("message_id").as_string());
}

// Every send, edit and delete the simulator accepts reaches the observer in
// order; requests it refuses or that a fault answers do not.
TEST(SimulatorMessageObserver, ReportsAcceptedChangesInOrderOnly) {
  // The mutex and the record are declared before the simulator, so they outlive it and the
  // callback that refers to them. The lock covers reports that arrive on a thread other than the
  // test's.
  std::mutex mu;
  std::vector<std::pair<feishusim::MessageChange::Kind, std::string>> seen;
  feishusim::Simulator sim;
  feishusim::Options opts;
  opts.onMessage = [&](const feishusim::MessageChange& c) {
    std::lock_guard lock(mu);
    seen.emplace_back(c.kind, c.message.id + "|" + c.message.receiveId + "|" + c.message.content);
  };
  ASSERT_TRUE(sim.start(opts));
  sim.addChat("oc_1");
  const std::string base = sim.baseUrl();
  std::string id = sendCard(base, "oc_1", "one");
  // The later requests spell out om_1 in their paths, so the test stops here if the first id is
  // different.
  ASSERT_EQ(id, "om_1");

  std::string edit = support::json::encode(bj::object{
                                               {"content", R"({"config":{"update_multi":true},"elements":[]})"}})
                         .value();
  auto edited = call("PATCH", base + "/open-apis/im/v1/messages/om_1", edit,
                     {"Authorization: Bearer t", "Content-Type: application/json"});
  EXPECT_EQ(edited.status, 200) << edited.body;
  // Refused: the edit does not declare a shared card.
  auto refused = call("PATCH", base + "/open-apis/im/v1/messages/om_1", R"({"content":"{}"})",
                      {"Authorization: Bearer t", "Content-Type: application/json"});
  EXPECT_EQ(refused.status, 400);
  // The fault covers the send route only, so the delete requests below are unaffected. Its "{}"
  // reply has no "data", which sendCard turns into an empty id.
  ASSERT_TRUE(sim.setFault(feishusim::route::kSend, feishusim::Fault::respond(500, "{}")));
  EXPECT_EQ(sendCard(base, "oc_1", "lost"), "");
  EXPECT_EQ(call("DELETE", base + "/open-apis/im/v1/messages/om_1", "", {"Authorization: Bearer t"})
                .status,
            200);
  // Refused: recalled already.
  EXPECT_EQ(call("DELETE", base + "/open-apis/im/v1/messages/om_1", "", {"Authorization: Bearer t"})
                .status,
            400);
  // The record is read below without the lock, so the simulator is stopped first.
  sim.stop();

  using Kind = feishusim::MessageChange::Kind;
  // Six requests were made: two sends, two edits and two deletes. One of each kind was accepted,
  // which leaves three reports.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, Kind::Sent);
  // The sent card went through the JSON encoder, so only its id, chat and text are looked for. The
  // edit's content was written by hand and must come back byte for byte.
  EXPECT_NE(seen[0].second.find("om_1|oc_1|"), std::string::npos);
  EXPECT_NE(seen[0].second.find("one"), std::string::npos);
  EXPECT_EQ(seen[1].first, Kind::Edited);
  EXPECT_EQ(seen[1].second, R"(om_1|oc_1|{"config":{"update_multi":true},"elements":[]})");
  // A deletion carries the message id alone; the chat and content fields are empty, hence the two
  // bare separators.
  EXPECT_EQ(seen[2], std::make_pair(Kind::Deleted, std::string("om_1||")));
}

// The playground holds on to the simulator, so the simulator is declared first and destroyed last.
struct PlaygroundTest : ::testing::Test {
  feishusim::Simulator sim;
  feishusim::Playground pg{sim};
  std::string url; // "http://127.0.0.1:PORT/"

  void SetUp() override {
    feishusim::Options opts;
    // The observer is part of the start options, so it has to be set before the simulator starts.
    // It is what feeds the bot's messages, edits and deletions to the playground.
    opts.onMessage = [this](const feishusim::MessageChange& c) { pg.onMessage(c); };
    ASSERT_TRUE(sim.start(opts));
    ASSERT_TRUE(pg.start());
    url = pg.url();
  }
  void TearDown() override {
    // The source of the reports stops before the playground that receives them.
    sim.stop();
    pg.stop();
  }
};

// What the page's server refuses, and how it serves stored bytes: only
// loopback hosts and origins, uploads within Feishu's 30 MB, uploads that
// are not raster images only as downloads.
TEST_F(PlaygroundTest, RefusesForeignSitesOversizedUploadsAndInlineMarkup) {
  sim.addResource("img_x", "PNG", "image/png");
  sim.addResource("file_x", "<script>alert(1)</script>", "text/html");
  sim.addResource("svg_x", "<svg onload=alert(1)/>", "image/svg+xml");
  auto chat = pg.createChat("t", "group");
  ASSERT_TRUE(chat);
  const std::string port = url.substr(url.rfind(':') + 1, url.size() - url.rfind(':') - 2);

  // The path is appended to the base URL, which already ends in a slash. An empty bodyHas matches
  // any body, so those rows check the status alone.
  struct Case {
    const char* name;
    std::string method, path, body;
    std::vector<std::string> headers;
    long status;
    std::string bodyHas;
  };
  // Some rows sit just past a limit. The upload declares 31457281 bytes, one over 30 << 20, with
  // an empty body, so the refusal must come from the declared length. The longer port adds a zero,
  // as 8080 to 80800, to catch a comparison by prefix. The encoded slash in "..%2F" keeps libcurl
  // from resolving the dots before sending.
  const Case cases[] = {
      {"page", "GET", "", "", {}, 200, "<title>"},
      {"page for another host name (DNS rebinding)", "GET", "", "", {"Host: evil.example:" + port}, 403, ""},
      {"state for another host name", "GET", "api/state", "", {"Host: evil.example"}, 403, ""},
      {"post from another site", "POST", "api/chats", R"({"name":"x","type":"p2p"})",
       {"Origin: http://evil.example", "Content-Type: application/json"}, 403, ""},
      {"post from another local port", "POST", "api/chats", R"({"name":"x","type":"p2p"})",
       {"Origin: http://localhost:1", "Content-Type: application/json"}, 403, ""},
      {"post from the page over another scheme", "POST", "api/chats", R"({"name":"x","type":"p2p"})",
       {"Origin: https://127.0.0.1:" + port, "Content-Type: application/json"}, 403, ""},
      {"post from the page", "POST", "api/chats", R"({"name":"x","type":"p2p"})",
       {"Origin: http://127.0.0.1:" + port, "Content-Type: application/json"}, 200, "oc_"},
      {"post from the page under its other name", "POST", "api/chats", R"({"name":"x","type":"p2p"})",
       {"Origin: http://localhost:" + port, "Content-Type: application/json"}, 200, "oc_"},
      {"post from the page's host on a longer port", "POST", "api/chats",
       R"({"name":"x","type":"p2p"})",
       {"Origin: http://127.0.0.1:" + port + "0", "Content-Type: application/json"}, 403, ""},
      {"live channel from another local port", "GET", "api/live", "",
       {"Origin: http://127.0.0.1:1", "Connection: Upgrade", "Upgrade: websocket",
        "Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="}, 403, ""},
      {"live channel from another site", "GET", "api/live", "",
       {"Origin: http://evil.example", "Connection: Upgrade", "Upgrade: websocket",
        "Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="}, 403, ""},
      {"upload over 30 MB", "POST", "api/chats/" + *chat + "/uploads?kind=file&name=a", "",
       {"Content-Length: " + std::to_string((30 << 20) + 1)}, 400, "234006"},
      {"chat of the wrong type", "POST", "api/chats", R"({"name":"x","type":"channel"})",
       {"Content-Type: application/json"}, 400, "p2p or group"},
      {"message to an unknown chat", "POST", "api/chats/oc_none/messages", R"({"text":"hi"})",
       {"Content-Type: application/json"}, 400, "unknown chat"},
      {"action on no card", "POST", "api/actions",
       R"({"chat_id":"oc_none","message_id":"om_9","value":{"action":"x"}})",
       {"Content-Type: application/json"}, 400, "no card"},
      {"missing resource", "GET", "api/resources/nothing", "", {}, 404, "234003"},
      {"page files are a fixed list", "GET", "..%2Fsim.cpp", "", {}, 404, ""},
  };
  // The checks in the loop don't stop the test, so one failing row leaves the others to run, and
  // the trace names the row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call(c.method, url + c.path, c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_NE(a.body.find(c.bodyHas), std::string::npos) << a.body;
  }

  auto image = call("GET", url + "api/resources/img_x");
  // The stored bytes are not a real image, so this also shows that the declared type decides how a
  // resource is served.
  EXPECT_EQ(image.body, "PNG");
  EXPECT_TRUE(image.hasHeader("Content-Type: image/png"));
  // HTML and SVG can both carry script that would run with the page's own origin. The generic
  // type, the attachment header and nosniff together keep a browser from rendering them.
  for (const char* key : {"file_x", "svg_x"}) {
    SCOPED_TRACE(key);
    auto a = call("GET", url + "api/resources/" + key);
    EXPECT_TRUE(a.hasHeader("Content-Type: application/octet-stream"));
    EXPECT_TRUE(a.hasHeader("Content-Disposition: attachment"));
    EXPECT_TRUE(a.hasHeader("X-Content-Type-Options: nosniff"));
  }
  auto page = call("GET", url);
  EXPECT_TRUE(page.hasHeader("Content-Security-Policy: default-src 'self'"));
}

// Without a bot on the long connection a message cannot be delivered: the
// person is told, and the message does not stay on the page as if sent.
TEST_F(PlaygroundTest, MessageToAnAbsentBotIsTakenBack) {
  auto chat = pg.createChat("", "p2p");
  ASSERT_TRUE(chat);
  auto said = pg.say(*chat, "hello");
  // No plugin is started in this test, so the simulator has no long connection to deliver on.
  ASSERT_FALSE(said);
  EXPECT_NE(said.error().message.find("not connected"), std::string::npos);
  auto list = pg.messages(*chat);
  // The message stays in the list but is marked deleted, so code that reads the list must look at
  // the flag.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].deleted);
}

// The playground's chats are the simulator's: a group can make the bot its
// administrator (a p2p chat never). Its setting for group messages is the
// app's permission: on by default, so typing needs no mention; off, a group
// text without a mention stays in the chat and never reaches the bot.
TEST_F(PlaygroundTest, ChatsAndTheGroupMessageSettingAreTheSimulators) {
  auto admin = pg.createChat("ops", "group", true);
  auto p2p = pg.createChat("dm", "p2p", true);
  auto plain = pg.createChat("team", "group");
  ASSERT_TRUE(admin && p2p && plain);
  EXPECT_TRUE(sim.chat(*admin)->botAdmin);
  // Asking for an administrator in a p2p chat is not an error: the chat is created and the request
  // has no effect.
  EXPECT_FALSE(sim.chat(*p2p)->botAdmin);
  EXPECT_TRUE(sim.chat(*p2p)->p2p);
  EXPECT_FALSE(sim.chat(*plain)->botAdmin);
  EXPECT_NE(call("GET", url + "api/state").body.find(R"("group_messages":true)"), std::string::npos);
  EXPECT_TRUE(sim.groupMessagePermission());

  auto off = call("POST", url + "api/settings", R"({"group_messages":false})",
                  {"Content-Type: application/json"});
  EXPECT_EQ(off.status, 200) << off.body;
  // The setting is checked in the simulator and in the page's state, so the two can't drift apart
  // unnoticed.
  EXPECT_FALSE(sim.groupMessagePermission());
  EXPECT_NE(call("GET", url + "api/state").body.find(R"("group_messages":false)"), std::string::npos);
  // No bot is connected: only a message that is not delivered can succeed.
  auto said = pg.say(*plain, "no mention here");
  ASSERT_TRUE(said) << said.error().message;
  auto list = pg.messages(*plain);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].deleted);
  // Success alone would not prove that the text was held back; the empty push list does.
  EXPECT_TRUE(sim.pushes().empty());
  EXPECT_FALSE(pg.say(*plain, "@feishu-bot now") ) << "a mention is delivered (and fails here)";
  // The value must be a JSON boolean; a string is refused, not converted.
  EXPECT_EQ(call("POST", url + "api/settings", R"({"group_messages":"yes"})",
                 {"Content-Type: application/json"}).status,
            400);
}

// With the plugin on the long connection: a text with a mention reaches the
// host as the perception of the chat, "/chains" answers with a card, and the
// page button's answer replaces that card in place.
TEST_F(PlaygroundTest, TextsAndCardActionsReachThePluginAndItsAnswersShow) {
  devhost::SpawnOptions spawn;
  spawn.configureHost = [](devhost::FakeHost& h) {
    h.addChain(bj::object{{"id", "c_main"}, {"is_main", true}, {"status", "active"},
                          {"created_at", "2026-01-01T00:00:00Z"}});
    // Twelve children, 10 to 21, join the main chain so that the list needs a second page.
    // Two-digit numbers also keep the seconds in created_at valid.
    for (int i = 10; i < 22; ++i)
      h.addChain(bj::object{{"id", "c_" + std::to_string(i)},
                            {"status", "active"},
                            {"alias", "child " + std::to_string(i)},
                            {"parent_chain_id", "c_main"},
                            {"created_at", "2026-02-01T00:00:" + std::to_string(i) + "Z"}});
  };
  auto plugin = fakes::spawnPlugin(spawn);
  ASSERT_TRUE(plugin);
  auto& host = plugin->host();
  ASSERT_TRUE(host.request("lifecycle.load", bj::object{{"config", fakes::loopbackConfig(sim.baseUrl())}}));
  // Loading the plugin does not mean it has connected yet, and a text sent before that would fail
  // as it does with an absent bot.
  ASSERT_TRUE(sim.waitForWsConnections(1, 10s));

  auto chat = pg.createChat("team", "group");
  ASSERT_TRUE(chat);
  ASSERT_TRUE(pg.say(*chat, "@feishu-bot hi there"));
  ASSERT_TRUE(host.waitUntil([&] { return !host.perceptions().empty(); }, 10s));
  // Taken as a copy, because the references below point into it.
  const auto p = host.perceptions().front();
  EXPECT_EQ(p.at("chat_id").as_string(), *chat);
  EXPECT_EQ(p.at("chat_context").at("chat_type").as_string(), "group");
  EXPECT_NE(std::string(p.at("text").as_string()).find("hi there"), std::string::npos);
  const auto& raw = p.at("raw_data").at("event").at("message");
  // The typed "@feishu-bot" travels as the placeholder "@_user_1" in the content, and the mentions
  // list maps it back to the name.
  EXPECT_EQ(raw.at("mentions").at(0).at("name").as_string(), "feishu-bot");
  EXPECT_NE(std::string(raw.at("content").as_string()).find("@_user_1 hi there"), std::string::npos);

  // No mention is needed here, because group messages are delivered by default.
  ASSERT_TRUE(pg.say(*chat, "/chains"));
  // The playground has no waiting call of its own; looks every 20 ms.
  auto cardShows = [&](const std::string& text) {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms))
      for (const auto& m : pg.messages(*chat))
        if (m.fromBot && m.msgType == "interactive" && m.content.find(text) != std::string::npos)
          return true;
    return false;
  };
  // The lambda after the assertion runs only on failure and prints every message in the chat.
  ASSERT_TRUE(cardShows("第 1/2 页")) << [&] {
    std::string all;
    for (const auto& m : pg.messages(*chat))
      all += m.id + " " + m.msgType + " " + m.content + "\n";
    return all;
  }();
  std::string cardId;
  for (const auto& m : pg.messages(*chat))
    if (m.fromBot && m.content.find("第 1/2 页") != std::string::npos)
      cardId = m.id;
  // The button's page number counts from zero while the card's text counts from one, so page 1
  // brings up "2/2".
  ASSERT_TRUE(pg.act(*chat, cardId, R"({"tag":"button","value":{"action":"chains_page","page":1}})"));
  ASSERT_TRUE(cardShows("第 2/2 页"));
  // Counts by the title, which doesn't depend on the page shown. An answer sent as a new message
  // would leave the old card in place and make this two.
  size_t cards = 0;
  for (const auto& m : pg.messages(*chat))
    cards += m.fromBot && m.msgType == "interactive" && m.content.find("思维链列表") != std::string::npos;
  EXPECT_EQ(cards, 1u) << "the answer replaces the pressed card";

  // Closing its input is the plugin's signal to end. This happens while the simulator is still
  // running, and the plugin must exit with 0 within ten seconds.
  plugin->closeStdin();
  EXPECT_EQ(plugin->wait(10s), 0);
}

} // namespace
