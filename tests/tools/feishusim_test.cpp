// Drives the simulator over real HTTP (libcurl, loopback only) the way the
// plugin's client will: keep-alive connections, JSON bodies, multipart uploads;
// and over a WebSocket client (Boost.Beast) for the long connection, with
// frames built and read by the generated protocol-buffers classes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "feishusim/callback_client.h"
#include "feishusim/sim.h"
#include "proto/ws_frame.pb.h"
#include "support/json.h"

// POSIX leaves it to the program to declare environ. Program hands it to posix_spawn, so the child
// simulator runs with the environment of the test.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using feishusim::Fault;
using feishusim::Simulator;
namespace bj = boost::json;
namespace route = feishusim::route;
using Clock = std::chrono::steady_clock;

// Runs during static initialisation, before a test can start a thread: curl_global_init is not
// thread-safe in every libcurl build, and curl_easy_init would otherwise call it from whichever
// thread came first. SimTest::SetUp checks the result.
const bool kCurlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

// The simulator's token route never issued this token (it hands out "t-1", "t-2"), yet requests
// with it are accepted, so tests need not fetch a token first. Leaving the header out of a send
// gives code 99991661.
const std::string kAuth = "Authorization: Bearer t-test";
const std::string kJson = "Content-Type: application/json";
// Holds the query as well as the path: a recorded request's target equals this whole string, while
// its path stops before the "?".
const std::string kSendPath = "/open-apis/im/v1/messages?receive_id_type=chat_id";
const std::string kTokenPath = "/open-apis/auth/v3/tenant_access_token/internal";

// One part of a multipart body. Whether it has a filename decides if the simulator sees a file or
// a plain field.
struct FormPart {
  // The argument order lets braces grow with need: {"file_type", "pdf"} is a plain field, a third
  // item adds a filename and a fourth the part's own content type.
  FormPart(std::string n, std::string d, std::optional<std::string> file = std::nullopt,
           std::string t = {})
      : name(std::move(n)), data(std::move(d)), filename(std::move(file)), type(std::move(t)) {}
  std::string name;
  std::string data;
  // nullopt writes no filename parameter at all, and the recorded part then has no filename
  // either, as MultipartUploadIsParsedInOrderAndDownloadable checks for "file_name".
  std::optional<std::string> filename;
  std::string type;
};

// A request as plain data, so that case tables can hold it and one Http can run many. Http looks
// at form first: when form is not empty, body is ignored.
struct Call {
  Call(std::string m, std::string p, std::vector<std::string> h = {}, std::string b = {})
      : method(std::move(m)), path(std::move(p)), headers(std::move(h)), body(std::move(b)) {}
  std::string method;
  std::string path;
  std::vector<std::string> headers;
  std::string body;
  std::vector<FormPart> form; // sent as multipart/form-data when not empty
  // Bounds the whole transfer, not just the connect. When it runs out the reply's code is
  // CURLE_OPERATION_TIMEDOUT, so a simulator that stays silent fails the test instead of blocking
  // it.
  long timeoutMs = 5000;
  bool waitForContinue = false; // send "Expect: 100-continue" and wait for the go-ahead
};

// Sets no Content-Type on purpose: libcurl writes multipart/form-data with the boundary it picked,
// which a fixed header could not name.
Call upload(std::string path, std::vector<FormPart> form) {
  Call c("POST", std::move(path), {kAuth});
  c.form = std::move(form);
  return c;
}

// What came back, including from a transfer that failed: the code tells how it ended, while status
// and body keep whatever had arrived by then.
struct Reply {
  CURLcode code = CURLE_OK;
  // Stays 0 when no response head arrived; a connection dropped before answering shows as
  // CURLE_GOT_NOTHING with status 0.
  long status = 0;
  std::string body;
  std::string contentType;
  // How many connections libcurl had to open for this transfer; 0 means that a kept-alive one was
  // reused.
  long newConnections = 0;

  // A body that is not JSON becomes a null value, so a chained at() throws and GoogleTest reports
  // the test as failed, while an EXPECT_EQ against an object simply does not match.
  bj::value json() const {
    auto v = support::json::parse(body);
    return v ? *v : bj::value();
  }
};

// One curl handle: successive calls reuse its connection when the server keeps it open.
class Http {
public:
  explicit Http(std::string base) : base_(std::move(base)), h_(curl_easy_init()) {}
  ~Http() { curl_easy_cleanup(h_); }
  // The handle has one owner; a copy would clean it up a second time.
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  // Blocks until the transfer ends. A curl handle must not be used by two threads at once, which
  // is why tests with concurrent requests build one Http in each thread.
  Reply operator()(const Call& c) {
    // The reset drops all options of the previous call, among them pointers to a body and a header
    // list that are gone by now, but keeps the handle's open connections. Without it options would
    // leak between calls; with a new handle instead, keep-alive could not be tested.
    curl_easy_reset(h_);
    Reply r;
    std::string url = base_ + c.path;
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_PROXY, ""); // never through a proxy: loopback only
    // Keeps libcurl from using signals for its timeouts, which would be unsound in tests that run
    // transfers on several threads.
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, c.timeoutMs);
    // Replaces only the method word on the request line. Whether a body is sent still follows from
    // the options set below, so the same code serves PATCH with a body and DELETE without one.
    curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, c.method.c_str());
    curl_slist* headers = nullptr;
    for (const auto& h : c.headers)
      headers = curl_slist_append(headers, h.c_str());
    // By default libcurl stops waiting for the go-ahead after a second and sends the body anyway.
    // The 60 s set here outlast the 10 s limit of the call that uses it, so a server that never
    // sends "100 Continue" makes that call time out instead of passing unnoticed.
    if (c.waitForContinue) {
      headers = curl_slist_append(headers, "Expect: 100-continue");
      curl_easy_setopt(h_, CURLOPT_EXPECT_100_TIMEOUT_MS, 60000L);
    }
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers);
    curl_mime* mime = nullptr;
    if (!c.form.empty()) {
      mime = curl_mime_init(h_);
      for (const auto& p : c.form) {
        curl_mimepart* part = curl_mime_addpart(mime);
        curl_mime_name(part, p.name.c_str());
        // Copies the bytes by their stated length, so a NUL inside the data is sent like any other
        // byte.
        curl_mime_data(part, p.data.data(), p.data.size());
        if (p.filename)
          curl_mime_filename(part, p.filename->c_str());
        if (!p.type.empty())
          curl_mime_type(part, p.type.c_str());
      }
      curl_easy_setopt(h_, CURLOPT_MIMEPOST, mime);
    } else if (!c.body.empty()) {
      // libcurl keeps this pointer without copying. That works because the Call outlives
      // curl_easy_perform; the explicit size keeps it from measuring the body as a C string.
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, c.body.data());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(c.body.size()));
    }
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Http::collect);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
    r.code = curl_easy_perform(h_);
    // Read whatever r.code says: a body cut short still has its status, so a test can expect 200
    // together with CURLE_PARTIAL_FILE.
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_getinfo(h_, CURLINFO_NUM_CONNECTS, &r.newConnections);
    char* ct = nullptr;
    // The string belongs to the handle and is null when the response had no Content-Type, so it is
    // tested and then copied before the next call.
    if (curl_easy_getinfo(h_, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct)
      r.contentType = ct;
    // Both must live until the transfer is over, and both free functions accept null. The handle
    // keeps the stale pointers until the reset at the start of the next call, so no transfer may
    // be run on it in between.
    curl_mime_free(mime);
    curl_slist_free_all(headers);
    return r;
  }

private:
  // Static because libcurl takes a plain function pointer; the string to fill comes in through
  // CURLOPT_WRITEDATA. It runs once per received piece, and returning fewer than size * n bytes
  // would make libcurl abort the transfer.
  static size_t collect(char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
  }
  std::string base_;
  CURL* h_;
};

// A send with the right route, token and content type, so a test that varies the body alone knows
// that a refusal comes from the body.
Call sendCall(std::string body) {
  return Call("POST", kSendPath, {kAuth, kJson}, std::move(body));
}

// The content member is JSON text inside a JSON string: after one parse it is still the string
// {"text":"hi"}, not an object. The receiving chat is one that SetUp adds.
const std::string kTextMessage =
    R"({"receive_id":"oc_chat","msg_type":"text","content":"{\"text\":\"hi\"}"})";

// GoogleTest builds a new fixture for every test, so each starts with its own simulator, no
// recorded requests and message ids from om_1. Tests that need other options call stop() and
// start() again; the chats added in SetUp are still known after that.
class SimTest : public ::testing::Test {
protected:
  // A failed ASSERT in SetUp makes GoogleTest skip the test body, so no test runs against a
  // simulator that did not start.
  void SetUp() override {
    ASSERT_TRUE(kCurlReady);
    auto st = sim_.start();
    ASSERT_TRUE(st) << st.error().message;
    // The chats the bot is in; a send anywhere else is refused.
    sim_.addChat("oc_chat");
    // Known too, so that table cases that send a faulty body to oc_1 are refused for the body and
    // not with the code for an unknown chat.
    sim_.addChat("oc_1");
  }
  Simulator sim_;
};

// The cases run in order on one simulator, as the token number grows with the answers: the first
// gets t-1 and the second t-2. The platform error carries no token member at all, unlike the empty
// token, which is present but "".
TEST_F(SimTest, TokenAnswerFollowsConfiguration) {
  struct Case {
    const char* name;
    feishusim::TokenAnswer answer;
    const char* want; // expected JSON body
  };
  const Case cases[] = {
      {"default", {}, R"({"code":0,"msg":"ok","tenant_access_token":"t-1","expire":7200})"},
      {"short expiry", {.expire = 60},
       R"({"code":0,"msg":"ok","tenant_access_token":"t-2","expire":60})"},
      {"platform error", {.code = 10014, .msg = "app secret invalid"},
       R"({"code":10014,"msg":"app secret invalid"})"},
      {"empty token", {.emptyToken = true},
       R"({"code":0,"msg":"ok","tenant_access_token":"","expire":7200})"},
  };
  Http http(sim_.baseUrl());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole answer, so nothing carries over from the case before: after an expiry of
    // 60, the last case is back at 7200.
    sim_.setTokenAnswer(c.answer);
    Reply r = http({"POST", kTokenPath, {kJson}, R"({"app_id":"cli_a","app_secret":"s3"})"});
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
    // Compares parsed values, so the order of members and the spacing of the answer do not matter.
    EXPECT_EQ(r.json(), bj::parse(c.want));
  }
  auto recorded = sim_.requests(route::kToken);
  ASSERT_EQ(recorded.size(), 4u);
  ASSERT_TRUE(recorded[0].json);
  EXPECT_EQ(recorded[0].json->at("app_id"), "cli_a");
  EXPECT_EQ(recorded[0].json->at("app_secret"), "s3");
}

TEST_F(SimTest, SendIsRecordedWithParsedJsonOverOneConnection) {
  Http http(sim_.baseUrl());
  Reply first = http(sendCall(kTextMessage));
  Reply second = http(sendCall(kTextMessage));
  ASSERT_EQ(first.code, CURLE_OK);
  EXPECT_EQ(first.json(), bj::parse(R"({"code":0,"msg":"success","data":{"message_id":"om_1"}})"));
  EXPECT_EQ(second.json().at("data").at("message_id"), "om_2");
  // Http kept the connection of the first send, so a count above 0 means the simulator closed it
  // after answering.
  EXPECT_EQ(second.newConnections, 0) << "keep-alive connection was not reused";

  auto sends = sim_.requests(route::kSend);
  ASSERT_EQ(sends.size(), 2u);
  const auto& r = sends[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, kSendPath);
  EXPECT_EQ(r.path, "/open-apis/im/v1/messages");
  EXPECT_EQ(r.param("receive_id_type"), "chat_id");
  // The map holds header names in lower case whatever the client wrote, so direct lookups need the
  // lower-case name; header() below finds one by its usual spelling.
  EXPECT_EQ(r.headers.at("authorization"), "Bearer t-test");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, kTextMessage);
  ASSERT_TRUE(r.json);
  EXPECT_EQ(r.json->at("receive_id"), "oc_chat");
  // One level of escaping is gone after parsing the body, and the content remains a string, as the
  // API expects it.
  EXPECT_EQ(r.json->at("content"), R"({"text":"hi"})");
  EXPECT_EQ(sim_.requests().size(), 2u);
  EXPECT_TRUE(sim_.requests(route::kToken).empty());
}

// Even a refused or unknown request is recorded, under the route it matched or "unknown". The
// table checks that name next to the answer, so a request refused by the wrong handler does not
// pass.
TEST_F(SimTest, RoutesAndRejectsLikeThePlatform) {
  struct Case {
    const char* name;
    Call call;
    long status;
    // nullopt for the 404 answers, where the loop then leaves the body unread.
    std::optional<int> code; // platform code in a JSON answer
    const char* route;
  };
  const std::string msg = "/open-apis/im/v1/messages";
  // The second case recalls om_1, so the later "update without content" names a recalled message.
  // It still expects 99992402 and not the 230011 of an edit after a recall: the body is checked
  // before the message is looked at.
  const Case cases[] = {
      {"update", {"PATCH", msg + "/om_1", {kAuth, kJson}, R"({"content":"{}"})"}, 200, 0, "update"},
      {"delete", {"DELETE", msg + "/om_1", {kAuth}}, 200, 0, "delete"},
      {"no receive_id_type", {"POST", msg, {kAuth, kJson}, kTextMessage}, 400, 99992402, "send"},
      {"content not JSON",
       {"POST", kSendPath, {kAuth, kJson},
        R"({"receive_id":"oc_1","msg_type":"text","content":"hi"})"},
       400, 99992402, "send"},
      {"unknown msg_type",
       {"POST", kSendPath, {kAuth, kJson},
        R"({"receive_id":"oc_1","msg_type":"card","content":"{}"})"},
       400, 99992402, "send"},
      {"no token", {"POST", kSendPath, {kJson}, kTextMessage}, 400, 99991661, "send"},
      {"not JSON typed", {"POST", kSendPath, {kAuth, "Content-Type: text/plain"}, kTextMessage},
       400, 99992402, "send"},
      {"update without content", {"PATCH", msg + "/om_1", {kAuth, kJson}, "{}"}, 400, 99992402,
       "update"},
      {"unknown path", {"GET", "/open-apis/im/v2/chats", {kAuth}}, 404, std::nullopt, "unknown"},
      {"wrong method", {"GET", msg, {kAuth}}, 404, std::nullopt, "unknown"},
      {"escaped fixed segment", {"POST", "/open-apis/im/v1/%6Dessages?receive_id_type=chat_id",
                                 {kAuth, kJson}, kTextMessage},
       404, std::nullopt, "unknown"},
      {"empty message id", {"DELETE", msg + "/", {kAuth}}, 404, std::nullopt, "unknown"},
  };
  Http http(sim_.baseUrl());
  // om_1, the message the edit and the recall name.
  ASSERT_EQ(http(sendCall(kTextMessage)).status, 200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the recorded requests, so exactly one is expected per case, but not the messages:
    // the first case edits om_1, which was posted before the loop.
    sim_.clear();
    Reply r = http(c.call);
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, c.status);
    if (c.code) {
      EXPECT_EQ(r.json().at("code"), *c.code) << r.body;
    }
    auto all = sim_.requests();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].route, c.route);
  }
}

// What Feishu refuses about chats and messages, each with its code: a send
// into a chat the bot is not in, an edit or a recall of an id Feishu never
// issued, a second recall, and a member's message recalled by a bot that
// does not administer its group (in a p2p chat never). A simulator that
// accepted these would hide a bot that tries them.
TEST_F(SimTest, RefusesWhatFeishuRefusesAboutChatsAndMessages) {
  sim_.addChat("oc_admin", {.botAdmin = true});
  sim_.addChat("oc_p2p", {.p2p = true, .botAdmin = true}); // no admin in a p2p chat
  sim_.addMemberMessage("om_member_plain", "oc_chat");
  sim_.addMemberMessage("om_member_admin", "oc_admin");
  sim_.addMemberMessage("om_member_p2p", "oc_p2p");
  Http http(sim_.baseUrl());
  // om_1, the bot's own message.
  ASSERT_EQ(http(sendCall(kTextMessage)).status, 200);
  // The id type goes into the query and the id itself into the body, so a case can address a chat
  // or a user with the same helper.
  auto send = [](const std::string& type, const std::string& to) {
    return Call("POST", "/open-apis/im/v1/messages?receive_id_type=" + type, {kAuth, kJson},
                R"({"receive_id":")" + to + R"(","msg_type":"text","content":"{\"text\":\"hi\"}"})");
  };
  const std::string msg = "/open-apis/im/v1/messages/";
  auto edit = [&](const std::string& id) {
    return Call("PATCH", msg + id, {kAuth, kJson}, R"({"content":"{\"text\":\"x\"}"})");
  };
  auto recall = [&](const std::string& id) { return Call("DELETE", msg + id, {kAuth}); };
  struct Case {
    const char* name;
    Call call;
    long status;
    int code;
  };
  // The order is part of the test. om_1 is edited, recalled, recalled again and edited again, and
  // om_member_admin is recalled twice; moving a row changes which state its request meets, and
  // with it the expected code.
  const Case cases[] = {
      {"send into a known group", send("chat_id", "oc_chat"), 200, 0},
      {"send into an unknown chat", send("chat_id", "oc_nowhere"), 400, 230002},
      {"send to a user by open_id", send("open_id", "ou_someone"), 200, 0},
      {"edit of an id never issued", edit("om_404"), 400, 230001},
      {"recall of an id never issued", recall("om_404"), 400, 230001},
      {"edit of the bot's message", edit("om_1"), 200, 0},
      {"recall of the bot's message", recall("om_1"), 200, 0},
      {"second recall of it", recall("om_1"), 400, 230011},
      {"edit after the recall", edit("om_1"), 400, 230011},
      {"member's message in a group the bot does not administer", recall("om_member_plain"), 400,
       230026},
      {"member's message in a p2p chat", recall("om_member_p2p"), 400, 230026},
      {"member's message in a group the bot administers", recall("om_member_admin"), 200, 0},
      {"that message again", recall("om_member_admin"), 400, 230011},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = http(c.call);
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json().at("code"), c.code) << r.body;
  }
}

// Group messages reach the bot when they mention it, or when the app may
// read all group messages; p2p messages always. A message event names its
// chat, which becomes one the bot may write to.
TEST_F(SimTest, GroupMessagesWithoutAMentionNeedThePermission) {
  // Builds a message event whose ids derive from the chat: "oc_g" gives message om_ev_oc_g and
  // event ev_oc_g.
  auto event = [&](const std::string& chat, const std::string& type, bool mentionBot) {
    bj::object message{{"message_id", "om_ev_" + chat},
                       {"chat_id", chat},
                       {"chat_type", type},
                       {"message_type", "text"},
                       {"content", R"({"text":"@_user_1 hi"})"}};
    // Both branches mention somebody, and only the open_id differs. A check that accepted just any
    // mention, and not one of the bot, would therefore fail the test.
    if (mentionBot)
      message["mentions"] = bj::array{bj::object{{"key", "@_user_1"},
                                                 {"id", bj::object{{"open_id", sim_.botOpenId()}}},
                                                 {"name", "bot"}}};
    else
      message["mentions"] = bj::array{bj::object{
          {"key", "@_user_1"}, {"id", bj::object{{"open_id", "ou_alice"}}}, {"name", "Alice"}}};
    return bj::serialize(bj::object{
        {"schema", "2.0"},
        {"header", bj::object{{"event_id", "ev_" + chat}, {"event_type", "im.message.receive_v1"}}},
        {"event", bj::object{{"message", std::move(message)}}}});
  };
  EXPECT_FALSE(sim_.groupMessagePermission());
  EXPECT_FALSE(sim_.delivers(event("oc_g", "group", false)));
  EXPECT_TRUE(sim_.delivers(event("oc_g", "group", true)));
  EXPECT_TRUE(sim_.delivers(event("oc_p", "p2p", false)));
  // Permission and mention matter for message events; a card action passes while the permission is
  // off, though it has neither chat nor mention.
  EXPECT_TRUE(sim_.delivers(R"({"header":{"event_type":"card.action.trigger"},"event":{}})"));
  // No client is connected, so this push would fail in any case. The text of the error shows that
  // it was refused for want of the permission and not for want of a connection.
  auto refused = sim_.pushEvent("om_x", event("oc_g", "group", false));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("not delivered"), std::string::npos)
      << refused.error().message;
  EXPECT_FALSE(sim_.chat("oc_g")) << "an event never delivered names no chat";
  sim_.setGroupMessagePermission(true);
  EXPECT_TRUE(sim_.delivers(event("oc_g", "group", false)));

  // A delivered event names its chat (the push itself fails: no connection).
  (void)sim_.pushEvent("om_y", event("oc_p", "p2p", false));
  ASSERT_TRUE(sim_.chat("oc_p"));
  // Taken from the event's chat_type, since the test never added this chat itself.
  EXPECT_TRUE(sim_.chat("oc_p")->p2p);
  Http http(sim_.baseUrl());
  Reply r = http(Call("POST", "/open-apis/im/v1/messages?receive_id_type=chat_id", {kAuth, kJson},
                      R"({"receive_id":"oc_p","msg_type":"text","content":"{\"text\":\"hi\"}"})"));
  EXPECT_EQ(r.status, 200) << r.body;
}

// Card edits, as Feishu answers them: a card edits in place only when it was
// sent with "update_multi" and the edit declares it too (else 400, code
// 230099, and the chat keeps the old card), and an edit over the 30 KB card
// limit is refused like such a send (400, code 230025); more than five accepted edits of
// one message within a second get the frequency-limit answer (400, code
// 230020), and the chat keeps showing the last accepted content.
TEST_F(SimTest, CardEditsNeedASharedCardAndStayWithinTheRate) {
  // Sharing is declared by the presence of update_multi: an unshared card leaves the member out
  // instead of setting it to false.
  auto card = [](bool shared, const std::string& text) {
    bj::object config{{"wide_screen_mode", true}};
    if (shared)
      config["update_multi"] = true;
    bj::object c{{"config", config},
                 {"elements", bj::array{bj::object{{"tag", "div"}, {"text", text}}}}};
    return bj::serialize(c);
  };
  auto sendCard = [&](bool shared) {
    return sendCall(bj::serialize(bj::object{
        {"receive_id", "oc_chat"}, {"msg_type", "interactive"}, {"content", card(shared, "v0")}}));
  };
  auto edit = [&](const std::string& id, bool shared, const std::string& text) {
    return Call("PATCH", "/open-apis/im/v1/messages/" + id, {kAuth, kJson},
                bj::serialize(bj::object{{"content", card(shared, text)}}));
  };
  Http http(sim_.baseUrl());
  // Fixes which id is which for the table below: om_1 was sent unshared, om_2 shared.
  ASSERT_EQ(http(sendCard(false)).json().at("data").at("message_id"), "om_1");
  ASSERT_EQ(http(sendCard(true)).json().at("data").at("message_id"), "om_2");

  struct Case {
    const char* name;
    std::string id;
    bool shared;
    long status;
    int code;
    std::string text;
  };
  // The three refused edits come first and must not use up the rate: only the last row is
  // accepted, and it counts as the first of the five edits allowed within the second. The
  // oversized text is 31 * 1024 = 31744 bytes before the rest of the card is added.
  const Case cases[] = {
      {"card sent without update_multi", "om_1", true, 400, 230099, "edited"},
      {"edit without update_multi", "om_2", false, 400, 230099, "edited"},
      {"edit over the card size limit", "om_2", true, 400, 230025, std::string(31 * 1024, 'x')},
      {"shared card, shared edit", "om_2", true, 200, 0, "edited"},
  };
  for (const auto& c : cases) {
    Reply r = http(edit(c.id, c.shared, c.text));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.json().at("code"), c.code) << c.name;
  }
  EXPECT_EQ(sim_.message("om_1")->edits, 0);
  EXPECT_NE(sim_.message("om_1")->content.find("v0"), std::string::npos);

  // Four more accepted edits fill the second; the sixth is refused and the
  // chat keeps the fifth text until a later edit gets through.
  for (int i = 2; i <= 5; ++i)
    EXPECT_EQ(http(edit("om_2", true, "e" + std::to_string(i))).status, 200) << i;
  // The accepted edits are "edited" and e2 to e5, five in all, so e6 is the sixth. No clock is
  // injected here, so all of them have to fall within one real second.
  Reply refused = http(edit("om_2", true, "e6"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json().at("code"), 230020);
  EXPECT_NE(sim_.message("om_2")->content.find("e5"), std::string::npos);
  // The counter covers accepted edits alone; the refused ones, e6 among them, left it at 5.
  EXPECT_EQ(sim_.message("om_2")->edits, 5);

  // Card JSON 2.0 cards are shared by default; one that says otherwise is not.
  auto card2 = [](const char* config, const std::string& text) {
    // The config argument is raw JSON text spliced in between two members, so it must be either
    // empty or a whole member with its trailing comma.
    return std::string(R"({"schema":"2.0",)") + config + R"("body":{"elements":[{"tag":"markdown","content":")" +
           text + R"("}]}})";
  };
  auto send2 = [&](const char* config) {
    return http(sendCall(bj::serialize(bj::object{
        {"receive_id", "oc_chat"}, {"msg_type", "interactive"}, {"content", card2(config, "v0")}})));
  };
  auto edit2 = [&](const std::string& id, const char* config) {
    return http(Call("PATCH", "/open-apis/im/v1/messages/" + id, {kAuth, kJson},
                     bj::serialize(bj::object{{"content", card2(config, "edited")}})));
  };
  // Copies the id into a string of its own within the same statement, because the parsed answer it
  // points into is a temporary that is gone at the semicolon.
  const std::string implicit(send2("").json().at("data").at("message_id").as_string());
  const std::string unshared(
      send2(R"("config":{"update_multi":false},)").json().at("data").at("message_id").as_string());
  EXPECT_EQ(edit2(implicit, "").status, 200);
  // The edit itself says nothing about sharing and so counts as shared. The refusal comes from the
  // card as it was sent, with update_multi set to false.
  EXPECT_EQ(edit2(unshared, "").json().at("code"), 230099);
  // Waits in real time for the one-second window of om_2's edits to pass, with 50 ms to spare.
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  EXPECT_EQ(http(edit("om_2", true, "e7")).status, 200);
  EXPECT_NE(sim_.message("om_2")->content.find("e7"), std::string::npos);
}

TEST_F(SimTest, MultipartUploadIsParsedInOrderAndDownloadable) {
  // Bytes that look like a boundary and a NUL must come through unchanged.
  const std::string pdf = std::string("%PDF\r\n--fake-boundary\r\n\0tail", 29);
  Http http(sim_.baseUrl());
  Reply r = http(upload("/open-apis/im/v1/files", {{"file_type", "pdf"},
                                                    {"file_name", "report final.pdf"},
                                                    {"duration", "3000"},
                                                    {"file", pdf, "r.pdf", "application/pdf"}}));
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.json(), bj::parse(R"({"code":0,"msg":"success","data":{"file_key":"file_1"}})"));

  auto up = sim_.requests(route::kUploadFile);
  ASSERT_EQ(up.size(), 1u);
  // An empty bodyError means that the multipart body was parsed to its end; otherwise it holds the
  // reason it was not.
  EXPECT_EQ(up[0].bodyError, "");
  ASSERT_EQ(up[0].parts.size(), 4u);
  std::vector<std::string> names;
  for (const auto& p : up[0].parts)
    names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"file_type", "file_name", "duration", "file"}));
  EXPECT_EQ(up[0].parts[1].data, "report final.pdf");
  EXPECT_FALSE(up[0].parts[1].filename);
  const feishusim::Part* file = up[0].part("file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->filename, "r.pdf");
  EXPECT_EQ(file->contentType, "application/pdf");
  EXPECT_EQ(file->data, pdf);

  // No message was sent in this test, so om_1 names nothing: the file is found by its key alone
  // and comes back with the content type of the uploaded part.
  Reply got = http({"GET", "/open-apis/im/v1/messages/om_1/resources/file_1?type=file", {kAuth}});
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.contentType, "application/pdf");
  EXPECT_EQ(got.body, pdf);

  Reply image = http(upload("/open-apis/im/v1/images", {{"image", "PNG", "a.png", "image/png"}}));
  EXPECT_EQ(image.status, 400) << "image_type is required";

  // A large upload whose client waits for "100 Continue" before sending the body.
  Call big = upload("/open-apis/im/v1/images", {{"image_type", "message"},
                                                {"image", std::string(3 << 20, 'x'), "big.png"}});
  // Makes Http send the Expect header and hold the 3 MiB body back until the simulator asks for
  // it.
  big.waitForContinue = true;
  big.timeoutMs = 10000;
  Reply bigReply = http(big);
  ASSERT_EQ(bigReply.code, CURLE_OK) << "no go-ahead for the body";
  // The first image key: the refused upload just before used none up.
  EXPECT_EQ(bigReply.json().at("data").at("image_key"), "img_1");
  EXPECT_EQ(sim_.requests(route::kUploadImage).back().part("image")->data.size(), 3u << 20);
}

// Feishu takes images up to 10 MB and files up to 30 MB, and neither empty;
// a refused upload stores nothing.
TEST_F(SimTest, UploadSizeLimits) {
  struct Case {
    const char* name;
    bool image;
    std::size_t size;
    long status;
    std::int64_t code;
  };
  // The limits count binary megabytes: 10 << 20 is 10485760 bytes, which is accepted, and 10485761
  // is not. They apply to the file part alone, since the form around it makes the whole body of an
  // accepted upload larger than the limit.
  const Case cases[] = {
      {"image of 10 MB", true, 10u << 20, 200, 0},
      {"image one byte over", true, (10u << 20) + 1, 400, 234006},
      {"empty image", true, 0, 400, 234010},
      {"file of 30 MB", false, 30u << 20, 200, 0},
      {"file one byte over", false, (30u << 20) + 1, 400, 234006},
      {"empty file", false, 0, 400, 234010},
  };
  Http http(sim_.baseUrl());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Call call = c.image ? upload("/open-apis/im/v1/images",
                                 {{"image_type", "message"}, {"image", std::string(c.size, 'i'), "a.png"}})
                        : upload("/open-apis/im/v1/files", {{"file_type", "stream"},
                                                            {"file_name", "a.bin"},
                                                            {"file", std::string(c.size, 'f'), "a.bin"}});
    // The bodies reach 30 MiB, so the default of five seconds could be too short on a slow
    // machine.
    call.timeoutMs = 30000;
    Reply r = http(call);
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, c.status) << r.body;
    const bj::value answer = r.json();
    EXPECT_EQ(answer.at("code"), c.code) << r.body;
    // if_contains gives null for a missing member. A success must carry a data object with the
    // key, and a refusal must not carry one.
    const bj::value* data = answer.as_object().if_contains("data");
    EXPECT_EQ(data != nullptr && data->is_object(), c.status == 200);
  }
}

// Sends bodies written out byte by byte, because libcurl would build only well-formed ones. The
// broken bodies must be recorded with a reason as well as refused.
TEST_F(SimTest, HandWrittenMultipartEdgeCases) {
  struct Case {
    const char* name;
    std::string body;
    bool parses;
  };
  // In the first body the wire form filename="a;b \"c\".png" has to come out as a;b "c".png. A
  // parser that split the header at each semicolon, or ended the value at the first inner quote,
  // would get it wrong.
  const Case cases[] = {
      {"preamble, quoted ; and escaped quote",
       "ignored preamble\r\n--XyZ\r\n"
       "Content-Disposition: form-data; name=\"image_type\"\r\n\r\nmessage\r\n--XyZ\r\n"
       "Content-Disposition: form-data; name=\"image\"; filename=\"a;b \\\"c\\\".png\"\r\n"
       "Content-Type: image/png\r\n\r\nPNG\r\n--XyZ--\r\n",
       true},
      {"no closing boundary",
       "--XyZ\r\nContent-Disposition: form-data; name=\"image_type\"\r\n\r\nmessage", false},
      {"part without a name", "--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n--XyZ--\r\n", false},
  };
  Http http(sim_.baseUrl());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.clear();
    // The boundary is quoted in the header but not in the body: the quotes are syntax, and the
    // delimiter lines read --XyZ.
    Reply r = http({"POST", "/open-apis/im/v1/images",
                    {kAuth, "Content-Type: multipart/form-data; boundary=\"XyZ\""}, c.body});
    ASSERT_EQ(r.code, CURLE_OK);
    auto rec = sim_.requests(route::kUploadImage);
    ASSERT_EQ(rec.size(), 1u);
    if (!c.parses) {
      EXPECT_EQ(r.status, 400);
      EXPECT_NE(rec[0].bodyError, "");
      continue;
    }
    EXPECT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(rec[0].parts.size(), 2u) << rec[0].bodyError;
    EXPECT_EQ(rec[0].parts[0].data, "message");
    EXPECT_EQ(rec[0].parts[1].filename, "a;b \"c\".png");
    EXPECT_EQ(rec[0].parts[1].data, "PNG");
  }
}

TEST_F(SimTest, ServesResourcesByKeyWithDecodedSegments) {
  // Four letters and the bytes 0, 1 and 2 make 7; the length is given so that the NUL does not end
  // the string early.
  const std::string audio = std::string("OggS\0\1\2", 7);
  sim_.addResource("file_v2_abc", audio, "audio/ogg");
  sim_.addResource("img_v2_k", "GIF89a", "image/gif");
  Http http(sim_.baseUrl());

  // The escaped slash belongs to the message id. The path must be split at its slashes before it
  // is decoded; the other way round, om%2Fx%20y would fall into two segments and the route would
  // not match.
  Reply r = http({"GET", "/open-apis/im/v1/messages/om%2Fx%20y/resources/file_v2_abc?type=file",
                  {kAuth}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "audio/ogg");
  EXPECT_EQ(r.body, audio);
  auto rec = sim_.requests(route::kResource);
  ASSERT_EQ(rec.size(), 1u);
  // The target is kept as it came, escapes included, while the segments are decoded.
  EXPECT_EQ(rec[0].target, "/open-apis/im/v1/messages/om%2Fx%20y/resources/file_v2_abc?type=file");
  EXPECT_EQ(rec[0].segments, (std::vector<std::string>{"open-apis", "im", "v1", "messages",
                                                       "om/x y", "resources", "file_v2_abc"}));

  Reply img = http({"GET", "/open-apis/im/v1/images/img_v2_k", {kAuth}});
  EXPECT_EQ(img.status, 200);
  EXPECT_EQ(img.contentType, "image/gif");
  EXPECT_EQ(img.body, "GIF89a");

  for (const char* path : {"/open-apis/im/v1/messages/om_1/resources/nope?type=file",
                           "/open-apis/im/v1/images/nope"}) {
    SCOPED_TRACE(path);
    Reply missing = http({"GET", path, {kAuth}});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.json().at("code"), 234003);
  }
  // The key exists, so this 400 is about the missing type parameter and differs from the 404 given
  // for an unknown key.
  Reply noType = http({"GET", "/open-apis/im/v1/messages/om_1/resources/file_v2_abc", {kAuth}});
  EXPECT_EQ(noType.status, 400);
}

TEST_F(SimTest, FaultsApplyToTheNextRequestsThenStop) {
  Http http(sim_.baseUrl());
  const std::string busy = R"({"code":99991400,"msg":"request trigger frequency limit"})";
  ASSERT_TRUE(sim_.setFault(route::kSend, Fault::respond(429, busy)));
  Reply limited = http(sendCall(kTextMessage));
  Reply normal = http(sendCall(kTextMessage));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, busy);
  EXPECT_EQ(limited.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(normal.status, 200);
  // A fault made with respond() takes the place of the route's work: the refused send posted
  // nothing, so the next one still gets the first id.
  EXPECT_EQ(normal.json().at("data").at("message_id"), "om_1") << "a replaced answer issues no id";

  // A queue: two plain-text 503s, then a dropped connection, then normal answers.
  ASSERT_TRUE(sim_.setFault(route::kToken, Fault::respond(503, "busy", "text/plain").times(2)));
  ASSERT_TRUE(sim_.addFault(route::kToken, Fault::close()));
  std::vector<std::pair<CURLcode, long>> seen;
  for (int i = 0; i < 4; ++i) {
    // libcurl resends once when a reused connection closes without an answer,
    // so the dropped one is made on a fresh connection.
    Http fresh(sim_.baseUrl());
    Reply r = (i == 2 ? fresh : http)(
        {"POST", kTokenPath, {kJson}, R"({"app_id":"a","app_secret":"b"})"});
    seen.emplace_back(r.code, r.status);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<CURLcode, long>>{
                      {CURLE_OK, 503}, {CURLE_OK, 503}, {CURLE_GOT_NOTHING, 0}, {CURLE_OK, 200}}));
  EXPECT_EQ(sim_.requests(route::kToken).size(), 4u) << "faulted requests are recorded too";

  ASSERT_TRUE(sim_.setFault(route::kRemove, Fault::respond(500, "{}").always()));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(http({"DELETE", "/open-apis/im/v1/messages/om_1", {kAuth}}).status, 500);
  sim_.clearFaults();
  // Succeeds because the three faulted requests never recalled the message; if one had, this would
  // be refused as a second recall.
  EXPECT_EQ(http({"DELETE", "/open-apis/im/v1/messages/om_1", {kAuth}}).status, 200);

  EXPECT_FALSE(sim_.setFault("sned", Fault::hang())) << "a misspelt route must not pass silently";
}

// Feishu posts at most one message per "uuid" within an hour and answers a
// repeat as it answered the first send. Guards against a simulator that posts
// the copy a resent request asks for (hiding a client that sends no key, or a
// new key per resend) and against one that accepts keys Feishu refuses.
TEST_F(SimTest, SendsWithOneUuidPostOneMessageWithinTheWindow) {
  // Options are taken by start(), and a running simulator refuses a second start, so the fixture's
  // own is stopped first.
  sim_.stop();
  feishusim::Options opts;
  // A window short enough to wait out in real time, yet long enough for the repeat right after the
  // first send to fall inside it.
  opts.dedupWindow = 400ms;
  // Every case sends to one chat at once: the chat's send rate is not what
  // is tested here.
  opts.rates = feishusim::RateLimits::none();
  ASSERT_TRUE(sim_.start(opts));
  Http http(sim_.baseUrl());
  auto body = [](std::string uuidMember) {
    return R"({"receive_id":"oc_chat","msg_type":"text","content":"{\"text\":\"hi\"}")" +
           uuidMember + "}";
  };
  const std::string longest(50, 'k');
  struct Case {
    const char* name;
    std::string uuidMember; // appended to the body's members
    long status;
    std::string messageId; // expected, or "" for a refusal
  };
  // The expected ids count posts, not requests: the repeat of u-1 answers om_1 again, and u-2 gets
  // om_2. Both sends with an empty key post, so the empty string is not remembered as a key.
  const Case cases[] = {
      {"first send with a key", R"(,"uuid":"u-1")", 200, "om_1"},
      {"repeat of that key posts nothing", R"(,"uuid":"u-1")", 200, "om_1"},
      {"another key", R"(,"uuid":"u-2")", 200, "om_2"},
      {"no key", "", 200, "om_3"},
      {"no key again", "", 200, "om_4"},
      {"an empty key counts as none", R"(,"uuid":"")", 200, "om_5"},
      {"an empty key again", R"(,"uuid":"")", 200, "om_6"},
      {"50 characters", R"(,"uuid":")" + longest + "\"", 200, "om_7"},
      {"51 characters", R"(,"uuid":")" + longest + "x\"", 400, ""},
      {"a key that is no string", R"(,"uuid":5)", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = http(sendCall(body(c.uuidMember)));
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.json(),
                bj::parse(R"({"code":0,"msg":"success","data":{"message_id":")" + c.messageId + "\"}}"));
    } else {
      EXPECT_EQ(r.json().at("code"), 99992402) << r.body;
    }
  }
  auto posted = sim_.messages();
  // Ten sends, less one repeat and two refusals, leave seven messages.
  ASSERT_EQ(posted.size(), 7u);
  EXPECT_EQ(posted[0].id, "om_1");
  EXPECT_EQ(posted[0].uuid, "u-1");
  EXPECT_EQ(posted[6].uuid, longest);
  // The request log has all ten, including the repeat and the refusals.
  EXPECT_EQ(sim_.requests(route::kSend).size(), std::size(cases));

  // Once the window has passed, the key posts again.
  std::this_thread::sleep_for(450ms);
  Reply later = http(sendCall(body(R"(,"uuid":"u-1")")));
  // The expired key posts a new message, the eighth, instead of answering om_1.
  EXPECT_EQ(later.json().at("data").at("message_id"), "om_8");
}

// The window counts from each key's own send, on the simulator's clock: when
// a whole batch of keys reaches the end of its window, all of them post
// again while younger keys still answer with their first message, and a key
// that posted again gets a new window. Guards the expiry of keys in time
// order against dropping too many, too few, or a key's newer entry.
TEST_F(SimTest, UuidWindowsExpireInTheOrderKeysWereSent) {
  sim_.stop();
  std::mutex clockMu;
  Clock::time_point now = Clock::now();
  // Takes the lock because the simulator reads the clock while serving requests, outside the
  // test's own thread.
  auto setTime = [&](Clock::time_point t) {
    std::lock_guard lk(clockMu);
    now = t;
  };
  feishusim::Options opts;
  opts.clock = [&] {
    std::lock_guard lk(clockMu);
    return now;
  };
  // Batches of hundreds of sends at one instant of the clock: the rates are
  // not what is tested here.
  opts.rates = feishusim::RateLimits::none();
  ASSERT_TRUE(sim_.start(opts));
  Http http(sim_.baseUrl());
  // The message id the simulator answers a send with this key with.
  auto sendWith = [&](const std::string& key) {
    Reply r = http(sendCall(R"({"receive_id":"oc_chat","msg_type":"text",)"
                            R"("content":"{\"text\":\"hi\"}","uuid":")" +
                            key + "\"}"));
    EXPECT_EQ(r.status, 200) << r.body;
    return std::string(r.json().at("data").at("message_id").as_string());
  };
  constexpr int kBatch = 200;
  const Clock::time_point t0 = now;
  // Holds the latest message of each key, not just the first: the steps below overwrite an entry
  // when its key posts again.
  std::map<std::string, std::string> first; // key -> the message it posted
  for (int i = 0; i < kBatch; ++i)
    first["a" + std::to_string(i)] = sendWith("a" + std::to_string(i));
  setTime(t0 + 30min);
  for (int i = 0; i < kBatch; ++i)
    first["b" + std::to_string(i)] = sendWith("b" + std::to_string(i));
  // Two batches of 200 distinct keys, so every send so far must have posted a message.
  ASSERT_EQ(sim_.messages().size(), std::size_t(2 * kBatch));

  const std::string last = std::to_string(kBatch - 1);
  struct Step {
    const char* name;
    std::chrono::milliseconds at; // after t0
    std::string key;
    bool posts; // a new message, or the key's first one
  };
  // Batch a was sent at 0 and batch b at 30 min, and a window lasts one hour with its end
  // excluded: a0 still answers at 1 h - 1 ms and posts at 1 h. That post opens a new window until
  // 2 h, so a0 answers again at 2 h - 1 ms. Batch b runs out at 1 h 30 min.
  const Step steps[] = {
      {"oldest key just inside its window", 1h - 1ms, "a0", false},
      {"newest key of the first batch just inside", 1h - 1ms, "a" + last, false},
      {"window over: the oldest key posts again", 1h, "a0", true},
      {"every key of the first batch expired with it", 1h, "a" + last, true},
      {"a younger key still answers", 1h, "b0", false},
      {"the second batch just inside its window", 1h + 30min - 1ms, "b" + last, false},
      {"the second batch expires", 1h + 30min, "b" + last, true},
      {"a key that posted again has a window of its own", 2h - 1ms, "a0", false},
      {"which ends in its turn", 2h, "a0", true},
  };
  std::size_t posted = sim_.messages().size();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    setTime(t0 + step.at); // never back: the steps are in time order
    std::string id = sendWith(step.key);
    if (step.posts) {
      EXPECT_NE(id, first[step.key]);
      // Later steps compare with the new message: the two last rows for a0 look at the window
      // opened by its second post.
      first[step.key] = id;
      ++posted;
    } else {
      EXPECT_EQ(id, first[step.key]);
    }
    // Checked after each step, so a copy posted while the old id was answered would show up as
    // well.
    EXPECT_EQ(sim_.messages().size(), posted);
  }
}

// A lost answer: the request takes effect, the client hears nothing. A cut
// body: the head promises more than is sent, then the connection closes or
// goes silent.
TEST_F(SimTest, LostAnswersAndCutBodies) {
  ASSERT_TRUE(sim_.setFault(route::kSend, Fault::loseAnswer()));
  // A new Http has no kept-alive connection. On a reused one libcurl would resend after a close
  // without an answer, and the single posted message expected below could become two.
  Reply lost = Http(sim_.baseUrl())(sendCall(kTextMessage));
  EXPECT_EQ(lost.code, CURLE_GOT_NOTHING);
  ASSERT_EQ(sim_.messages().size(), 1u) << "the send took effect before the answer was lost";
  EXPECT_EQ(sim_.messages()[0].id, "om_1");

  sim_.addResource("file_k", std::string(1000, 'f'), "application/octet-stream");
  const std::string path = "/open-apis/im/v1/messages/om_1/resources/file_k?type=file";
  struct Case {
    const char* name;
    Fault fault;
    CURLcode code;
  };
  // Ten of 1000 promised bytes arrive in both cases. An orderly close makes libcurl report a
  // partial file at once; silence is ended by the call's own 500 ms limit.
  const Case cases[] = {
      {"cut, then closed", Fault::cutBody(10), CURLE_PARTIAL_FILE},
      {"cut, then silent", Fault::cutBody(10).thenHang(), CURLE_OPERATION_TIMEDOUT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim_.setFault(route::kResource, c.fault));
    Call get("GET", path, {kAuth});
    get.timeoutMs = 500;
    Reply r = Http(sim_.baseUrl())(get);
    EXPECT_EQ(r.code, c.code);
    // The head came through whole before the body was cut, so the status is that of a success;
    // only the transfer code reveals the loss.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string(10, 'f'));
  }
  Reply whole = Http(sim_.baseUrl())({"GET", path, {kAuth}});
  EXPECT_EQ(whole.body.size(), 1000u) << "the fault applies once";
}

// A cut answer declares its whole length, delivers half of the body and then
// resets the connection, so a client sees a body broken off in the middle.
TEST_F(SimTest, CutAnswerBreaksOffInTheMiddleOfTheBody) {
  sim_.addResource("file_k", std::string(4096, 'k'), "application/pdf");
  ASSERT_TRUE(sim_.setFault(route::kResource, Fault::cut()));
  Http http(sim_.baseUrl());
  const Call get{"GET", "/open-apis/im/v1/messages/om_1/resources/file_k?type=file", {kAuth}};
  Reply cut = http(get);
  // The connection is reset here, which libcurl reports as a receive error, where the orderly
  // close of cutBody() gives CURLE_PARTIAL_FILE.
  EXPECT_EQ(cut.code, CURLE_RECV_ERROR);
  EXPECT_EQ(cut.status, 200);
  // Half of the 4096 bytes.
  EXPECT_EQ(cut.body, std::string(2048, 'k'));
  Reply whole = Http(sim_.baseUrl())(get);
  EXPECT_EQ(whole.code, CURLE_OK);
  EXPECT_EQ(whole.body.size(), 4096u);
}

TEST_F(SimTest, DelayHoldsTheAnswerWithoutBlockingOtherConnections) {
  ASSERT_EQ(Http(sim_.baseUrl())(sendCall(kTextMessage)).status, 200); // om_1, to edit
  // A delay only holds the request back: it is then served as usual, so the edit still answers
  // code 0. The fault on the next line replaces the answer and delays it too.
  ASSERT_TRUE(sim_.setFault(route::kUpdate, Fault::delayed(1000ms)));
  ASSERT_TRUE(sim_.setFault(route::kRemove, Fault::respond(502, "{}").after(200ms)));
  // Written by the thread and read only after join(). slowDone is atomic because the test looks at
  // it while the thread is still running.
  Reply slow;
  Clock::duration slowTook{};
  std::atomic<bool> slowDone{false};
  std::thread t([&] {
    Http http(sim_.baseUrl());
    auto t0 = Clock::now();
    slow = http({"PATCH", "/open-apis/im/v1/messages/om_1", {kAuth, kJson}, R"({"content":"{}"})"});
    slowTook = Clock::now() - t0;
    slowDone = true;
  });
  // A request is recorded when it arrives, before its delay is over. Waiting for that makes sure
  // the quick send below really overlaps the held one.
  ASSERT_TRUE(sim_.waitForRequests(route::kUpdate, 1, 5s));
  Http other(sim_.baseUrl());
  Reply quick = other(sendCall(kTextMessage));
  EXPECT_FALSE(slowDone) << "a delayed request held up another connection";
  EXPECT_EQ(quick.status, 200);
  t.join();
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.json().at("code"), 0);
  EXPECT_GE(slowTook, 1000ms);

  auto t0 = Clock::now();
  Reply delayedError = other({"DELETE", "/open-apis/im/v1/messages/om_1", {kAuth}});
  EXPECT_GE(Clock::now() - t0, 200ms);
  EXPECT_EQ(delayedError.status, 502);
}

TEST_F(SimTest, StopReleasesAHangingRequestPromptly) {
  std::mutex mu;
  std::vector<feishusim::Outcome::Kind> outcomes;
  sim_.stop();
  feishusim::Options opts;
  // Called while the simulator serves requests on two connections, hence the lock around the list.
  opts.onRequest = [&](const feishusim::Request&, const feishusim::Outcome& o) {
    std::lock_guard lock(mu);
    outcomes.push_back(o.kind);
  };
  ASSERT_TRUE(sim_.start(opts));
  ASSERT_TRUE(sim_.setFault(route::kSend, Fault::hang()));

  Reply hung;
  Clock::time_point hungDone;
  // The URL is copied when the lambda is created, in the test's thread, because stop() makes
  // baseUrl() empty while this thread may still be running.
  std::thread t([&, base = sim_.baseUrl()] {
    Http http(base);
    Call c = sendCall(kTextMessage);
    // Far beyond the bounds checked below, so the transfer can end in time only if stop() ends it.
    c.timeoutMs = 20000;
    hung = http(c);
    hungDone = Clock::now();
  });
  // Makes sure the request is already hanging when stop() is called; otherwise stop() might find
  // nothing to release.
  ASSERT_TRUE(sim_.waitForRequests(route::kSend, 1, 5s));
  Http other(sim_.baseUrl());
  EXPECT_EQ(other({"POST", kTokenPath, {kJson}, R"({"app_id":"a","app_secret":"b"})"}).status, 200)
      << "a hanging request blocked another connection";

  auto t0 = Clock::now();
  sim_.stop();
  EXPECT_LT(Clock::now() - t0, 1s);
  t.join();
  EXPECT_LT(hungDone - t0, 2s) << "the client was not released by stop()";
  EXPECT_NE(hung.code, CURLE_OK);
  // A timeout would mean that the client gave up by itself instead of being let go by the
  // simulator.
  EXPECT_NE(hung.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_FALSE(sim_.running());
  EXPECT_EQ(sim_.baseUrl(), "");
  // Reported from two connections, so in either order.
  std::lock_guard lock(mu);
  // Sorting makes the comparison independent of arrival order; the expected list is in the order
  // of the enum's values.
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<feishusim::Outcome::Kind>{feishusim::Outcome::Kind::Answered,
                                                             feishusim::Outcome::Kind::Hanging}));
}

TEST_F(SimTest, WaitForRequestsCountsConcurrentSenders) {
  // Twenty sends into one chat at once: the counting is tested, not the
  // chat's send rate.
  sim_.stop();
  feishusim::Options opts;
  opts.rates = feishusim::RateLimits::none();
  ASSERT_TRUE(sim_.start(opts));
  auto t0 = Clock::now();
  // Nothing has been sent, so the wait must use its whole timeout and then report failure, not
  // return early.
  EXPECT_FALSE(sim_.waitForRequests(route::kSend, 1, 100ms));
  EXPECT_GE(Clock::now() - t0, 100ms);

  constexpr int kThreads = 4, kEach = 5;
  std::vector<std::thread> senders;
  std::mutex mu;
  std::set<std::string> ids;
  for (int i = 0; i < kThreads; ++i)
    senders.emplace_back([&] {
      // One handle per thread, so the four senders also use four connections.
      Http http(sim_.baseUrl());
      for (int j = 0; j < kEach; ++j) {
        Reply r = http(sendCall(kTextMessage));
        // auto copies the string out of the parsed answer, which is a temporary and gone after
        // this line.
        auto id = r.json().at("data").at("message_id").as_string();
        std::lock_guard lock(mu);
        ids.insert(std::string(id));
      }
    });
  // Counts requests as they arrive, so the last answers may still be on their way. The ids are
  // complete, and may be read without the lock, only after the joins below.
  EXPECT_TRUE(sim_.waitForRequests(route::kSend, kThreads * kEach, 10s));
  for (auto& t : senders)
    t.join();
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach)) << "message ids were reused";

  sim_.clear();
  EXPECT_FALSE(sim_.waitForRequests(route::kSend, 1, 50ms)) << "clear() must reset the count";
}

// A host has to be a loopback address written out as such: wildcard addresses and the name
// "localhost" are refused along with a foreign address.
TEST(SimStart, RefusesNonLoopbackHostsAndASecondStart) {
  for (const char* host : {"0.0.0.0", "192.0.2.1", "localhost", "::"}) {
    Simulator sim;
    feishusim::Options o;
    o.host = host;
    EXPECT_FALSE(sim.start(o)) << host;
  }
  Simulator sim;
  ASSERT_TRUE(sim.start());
  EXPECT_FALSE(sim.start());
}

// The program, started as a child with its stdin and stdout on pipes.
class Program {
public:
  explicit Program(std::vector<std::string> args) {
    int in[2], out[2];
    // Close-on-exec keeps the test's pipe ends out of the child. If the child inherited the write
    // end of its own stdin, closing ours would never give it an end of file. The dup2 actions
    // produce descriptors 0 and 1 without the flag, so those stay open.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    args.insert(args.begin(), FEISHU_SIM_EXE);
    // posix_spawn wants a null-terminated array of mutable pointers. They point into args, which
    // must not change from here until the spawn.
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, FEISHU_SIM_EXE, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The child has its own copies. Keeping the write end of stdout open here would stop line()
    // from seeing the end of file when the child exits.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Program() {
    closeStdin();
    close(stdout_);
    // pid_ is -1 when the spawn failed or wait() has reaped the child, and kill() with -1 would
    // signal every process the test may reach. Otherwise the child is killed and reaped, so a
    // failed test leaves no process behind.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The next line of output, or "" if none came in time.
  std::string line(std::chrono::milliseconds timeout = 5s) {
    // One deadline for the whole call: the time left is worked out anew on each round, so output
    // that trickles in without a newline cannot extend it.
    auto deadline = Clock::now() + timeout;
    for (;;) {
      // The buffer is searched before polling, because one read may have brought several lines;
      // waiting for new output first would overlook those already here.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{stdout_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return "";
      char chunk[512];
      ssize_t n = read(stdout_, chunk, sizeof chunk);
      // End of file or an error. An unfinished last line is not returned but stays in the buffer.
      if (n <= 0)
        return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  void closeStdin() {
    if (stdin_ >= 0)
      close(stdin_);
    // Makes a second call harmless: the destructor calls this again, and by then the number could
    // belong to another descriptor.
    stdin_ = -1;
  }
  // To be called only before wait() has returned a status: after that pid_ is -1, which kill()
  // takes to mean every process the caller may signal.
  void signal(int sig) { kill(pid_, sig); }

  // Exit status, or -1 if it has not exited in time.
  int wait(std::chrono::milliseconds timeout = 5s) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      int status = 0;
      // WNOHANG makes this a poll, repeated every 10 ms, because waitpid itself has no timeout.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child is reaped and its number may be reused, so the destructor must not signal it
        // any more.
        pid_ = -1;
        // Follows the shell's convention for a death by signal: SIGTERM, 15, gives 143. A test
        // that expects 0 thus also checks that the program was not killed by the signal but ended
        // by itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::string buf_;
};

TEST(SimProgram, LogsRequestsAndExitsOnStdinEofOrSignal) {
  const std::string prefix = "feishu-sim listening on http://127.0.0.1:";
  {
    Program p({"--exit-on-stdin-eof"});
    std::string first = p.line();
    ASSERT_TRUE(first.starts_with(prefix)) << first;
    // The URL is the end of the first line; its port is known only from there.
    Http http(first.substr(first.find("http://")));
    EXPECT_EQ(http({"POST", kTokenPath, {kJson}, R"({"app_id":"a","app_secret":"b"})"}).status,
              200);
    EXPECT_EQ(http({"GET", "/nowhere?x=1"}).status, 404);
    // The log has one line per request in the order they were made, as each call waited for its
    // answer. It shows the target with its query and, in brackets, the matched route.
    EXPECT_EQ(p.line(), "POST /open-apis/auth/v3/tenant_access_token/internal -> 200 (token)");
    EXPECT_EQ(p.line(), "GET /nowhere?x=1 -> 404 (unknown)");
    p.closeStdin();
    EXPECT_EQ(p.wait(), 0);
  }
  {
    Program p({});
    // Also waits until the program is up, so that the signal does not reach it before it listens.
    ASSERT_TRUE(p.line().starts_with(prefix));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
  }
  {
    Program p({"--host", "0.0.0.0"});
    // The program prints nothing on stdout and exits, so line() returns at the end of file without
    // waiting out its timeout.
    EXPECT_EQ(p.line(), "");
    EXPECT_NE(p.wait(), 0);
  }
}

// ---------------------------------------------------------------------------
// Long connection

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Frame = feishu::wsproto::WsFrame;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The result of one read. A timeout is kept apart from an error because tests expect the one where
// nothing should arrive and the other where the connection should have ended.
struct WsRead {
  beast::error_code ec;
  bool timedOut = false;
  bool binary = false;
  std::string data;
  bool ok() const { return !ec && !timedOut; }
};

// A blocking WebSocket client on loopback. Reads are bounded by a timeout so a
// missing message fails the test instead of hanging it.
class WsClient {
public:
  // Dials "ws://127.0.0.1:PORT/..." and performs the handshake; error() and
  // response() tell how it went.
  explicit WsClient(const std::string& url) {
    auto u = boost::urls::parse_uri(url);
    if (!u) {
      ec_ = asio::error::invalid_argument;
      return;
    }
    std::string host = u->host_address();
    std::string port = u->port();
    std::string target(u->encoded_resource());
    asio::ip::tcp::endpoint ep(asio::ip::make_address(host),
                               static_cast<unsigned short>(std::stoi(port)));
    ws_.next_layer().connect(ep, ec_);
    // When the simulator refuses the upgrade, the error becomes upgrade_declined while response_
    // still holds the HTTP answer with its status and headers, which tests read afterwards.
    if (!ec_)
      ws_.handshake(response_, host + ":" + port, target.empty() ? "/" : target, ec_);
  }

  const beast::error_code& error() const { return ec_; }
  const websocket::response_type& response() const { return response_; }

  void send(const std::string& bytes, bool binary = true) {
    ws_.binary(binary);
    beast::error_code ec;
    ws_.write(asio::buffer(bytes), ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  void send(const Frame& f) { send(f.SerializeAsString()); }

  // Starts an asynchronous read and runs the io_context on this thread until a whole message has
  // arrived, the connection fails or the time is up. After a timeout the client cannot be used
  // again.
  WsRead read(std::chrono::milliseconds timeout = 5s) {
    WsRead r;
    bool done = false;
    buf_.clear();
    ws_.async_read(buf_, [&](beast::error_code ec, std::size_t) {
      r.ec = ec;
      done = true;
    });
    // An io_context that ran out of work stays stopped, so without this the second read would
    // return at once and look like a timeout.
    ioc_.restart();
    ioc_.run_for(timeout);
    if (!done) {
      r.timedOut = true;
      beast::error_code ignored;
      ws_.next_layer().close(ignored); // ends the read; the client is unusable afterwards
      ioc_.restart();
      // The handler writes to r and done, which live in this call. Running until the closed socket
      // has ended the read makes sure that it has fired before they go out of scope.
      ioc_.run();
      return r;
    }
    r.binary = ws_.got_binary();
    r.data = beast::buffers_to_string(buf_.data());
    return r;
  }

  // The next message, parsed as a frame.
  Frame readFrame(std::chrono::milliseconds timeout = 5s) {
    WsRead r = read(timeout);
    Frame f;
    EXPECT_TRUE(r.ok()) << (r.timedOut ? "timed out" : r.ec.message());
    EXPECT_TRUE(r.binary);
    EXPECT_TRUE(f.ParseFromString(r.data)) << "not a frame";
    return f;
  }

  void close() {
    beast::error_code ignored;
    ws_.close(websocket::close_code::normal, ignored);
  }
  websocket::close_reason closeReason() const { return ws_.reason(); }

private:
  // Declared before ws_, which is built on it and has to be destroyed first.
  asio::io_context ioc_;
  websocket::stream<asio::ip::tcp::socket> ws_{ioc_};
  beast::flat_buffer buf_;
  websocket::response_type response_;
  beast::error_code ec_;
};

// Keeps order and repeated keys, so comparing the result checks the exact header list and not just
// its contents.
Headers headersOf(const Frame& f) {
  Headers out;
  for (const auto& h : f.headers())
    out.emplace_back(h.key(), h.value());
  return out;
}

// Gives the first match. The marker for a missing header differs from "", since a header may be
// present with an empty value.
std::string headerOf(const Frame& f, const std::string& key) {
  for (const auto& h : f.headers())
    if (h.key() == key)
      return h.value();
  return "<absent>";
}

// A frame as a client sends it. Without a payload the field is left out of the message; an empty
// string writes it with length zero, which has_payload() on the far side can tell apart.
Frame makeFrame(std::int32_t method, std::int32_t service, const Headers& headers,
                std::optional<std::string> payload = std::nullopt, std::uint64_t seq = 0,
                std::uint64_t log = 0) {
  Frame f;
  f.set_seqid(seq);
  f.set_logid(log);
  f.set_service(service);
  f.set_method(method);
  for (const auto& [k, v] : headers) {
    auto* h = f.add_headers();
    h->set_key(k);
    h->set_value(v);
  }
  // Set to empty rather than left alone, so these optional fields are present on the wire, as they
  // are in the events the simulator pushes by default.
  f.set_payload_encoding("");
  f.set_payload_type("");
  f.set_logidnew("");
  if (payload)
    f.set_payload(*payload);
  return f;
}

// Polls pred until it holds; for states the simulator offers no wait for.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
  // The condition is tested before the clock, so it is tried at least once, even with a timeout of
  // zero.
  auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

const std::string kEndpointPath = "/callback/ws/endpoint";
const std::string kEndpointBody = R"({"AppID":"cli_a","AppSecret":"s3","ClientAssertion":""})";

class LongConnTest : public SimTest {
protected:
  // A client on the simulator's own URL, once the simulator has registered it.
  std::unique_ptr<WsClient> connect(const std::string& url = {}) {
    // The client can finish its handshake before the simulator has listed the connection, and a
    // push in that gap would go to an older connection or fail. The count includes closed
    // connections, so waiting for one more works after drops too.
    std::size_t before = sim_.wsConnectionCount();
    auto c = std::make_unique<WsClient>(url.empty() ? sim_.wsUrl() : url);
    EXPECT_FALSE(c->error()) << c->error().message();
    EXPECT_TRUE(sim_.waitForWsConnections(before + 1, 5s));
    return c;
  }
  std::string wsPrefix() const { return "ws://127.0.0.1:" + std::to_string(sim_.port()) + "/ws"; }
};

TEST_F(LongConnTest, EndpointAnswerFollowsConfiguration) {
  // The URL up to the service id, which cases vary or leave out.
  const std::string own = wsPrefix() + "?device_id=sim";
  EXPECT_EQ(sim_.wsUrl(), own + "&service_id=7");
  const std::string fullConfig =
      R"({"PingInterval":120,"ReconnectInterval":5,"ReconnectCount":-1,"ReconnectNonce":0})";
  struct Case {
    const char* name;
    feishusim::EndpointAnswer answer;
    std::string want;
  };
  // Each case replaces the whole answer, so options not named are at their defaults. Note the
  // three ways of having less: "data":null, "ClientConfig":null, and an object that merely lacks
  // the two intervals.
  const Case cases[] = {
      {"default",
       {},
       R"({"code":0,"msg":"ok","data":{"URL":")" + own + R"(&service_id=7","ClientConfig":)" +
           fullConfig + "}}"},
      {"platform error without data",
       {.code = 1000040343, .msg = "app not found", .nullData = true},
       R"({"code":1000040343,"msg":"app not found","data":null})"},
      {"other service, no client config",
       {.serviceId = 42, .nullClientConfig = true},
       R"({"code":0,"msg":"ok","data":{"URL":")" + own +
           R"(&service_id=42","ClientConfig":null}})"},
      {"no service id, intervals left out",
       {.includeServiceId = false, .pingInterval = std::nullopt, .reconnectInterval = std::nullopt},
       R"({"code":0,"msg":"ok","data":{"URL":")" + own +
           R"(","ClientConfig":{"ReconnectCount":-1,"ReconnectNonce":0}}})"},
      {"empty URL",
       {.url = ""},
       R"({"code":0,"msg":"ok","data":{"URL":"","ClientConfig":)" + fullConfig + "}}"},
  };
  Http http(sim_.baseUrl());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.setEndpointAnswer(c.answer);
    Reply r = http({"POST", kEndpointPath, {kJson}, kEndpointBody});
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), bj::parse(c.want)) << r.body;
  }
  // The URL offered to tests and the one in the endpoint's answer share this setting, so a client
  // that dials wsUrl() gets the same target as one that asked the endpoint.
  sim_.setEndpointAnswer({.includeServiceId = false});
  EXPECT_EQ(sim_.wsUrl(), own) << "wsURL follows the answer's service id setting";

  auto recorded = sim_.requests(route::kWsEndpoint);
  ASSERT_EQ(recorded.size(), std::size(cases));
  ASSERT_TRUE(recorded[0].json);
  EXPECT_EQ(*recorded[0].json, bj::parse(kEndpointBody));

  sim_.setEndpointAnswer({});
  // The body is read as JSON whatever its declared type; a body that lacks a
  // credential is refused.
  EXPECT_EQ(http({"POST", kEndpointPath, {"Content-Type: text/plain"}, kEndpointBody}).status, 200);
  // The app id alone does not do: without AppSecret the answer is the code for an invalid request.
  Reply noSecret = http({"POST", kEndpointPath, {kJson}, R"({"AppID":"cli_a"})"});
  EXPECT_EQ(noSecret.status, 400);
  EXPECT_EQ(noSecret.json().at("code"), 99992402);
  ASSERT_TRUE(sim_.setFault(route::kWsEndpoint, Fault::respond(503, "busy", "text/plain")));
  EXPECT_EQ(http({"POST", kEndpointPath, {kJson}, kEndpointBody}).status, 503);
}

TEST_F(LongConnTest, UpgradeIsRecordedAndAFaultCanRefuseIt) {
  auto client = connect();
  EXPECT_EQ(client->response().result_int(), 101);
  auto conns = sim_.wsConnections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].id, 0);
  EXPECT_EQ(conns[0].target, "/ws?device_id=sim&service_id=7");
  EXPECT_EQ(conns[0].service, 7);
  EXPECT_TRUE(conns[0].open);
  auto upgrades = sim_.requests(route::kWs);
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].header("upgrade"), "websocket");

  // Service ids come from each connection's own target.
  struct Case {
    const char* query;
    std::int32_t service;
  };
  // A missing id, one that is not a number and one too large for 32 bits all give service 0, and
  // the connection is accepted all the same.
  for (const Case& c : {Case{"?service_id=12", 12}, Case{"", 0}, Case{"?service_id=abc", 0},
                        Case{"?service_id=99999999999", 0}}) {
    SCOPED_TRACE(c.query);
    auto other = connect(wsPrefix() + c.query);
    EXPECT_EQ(sim_.wsConnections().back().service, c.service);
  }

  const std::string refusal = R"({"code":1000040350,"msg":"auth failed"})";
  ASSERT_TRUE(
      sim_.setFault(route::kWs, Fault::respond(403, refusal).header("Handshake-Status", "403")));
  WsClient refused(sim_.wsUrl());
  EXPECT_EQ(refused.error(), websocket::error::upgrade_declined);
  EXPECT_EQ(refused.response().result_int(), 403);
  EXPECT_EQ(refused.response()["Handshake-Status"], "403");
  // The first client and the four of the loop, although the loop's clients are gone again: closed
  // connections stay in the list.
  EXPECT_EQ(sim_.wsConnectionCount(), 5u) << "a refused upgrade is no connection";
  EXPECT_EQ(sim_.requests(route::kWs).size(), 6u) << "but it is recorded";

  Http http(sim_.baseUrl());
  Reply plain = http({"GET", "/ws?device_id=sim"});
  EXPECT_EQ(plain.status, 400) << "a plain GET is not an upgrade";
}

TEST_F(LongConnTest, PushedEventFragmentsFollowTheRequestedOrder) {
  // Multi-byte characters: fragments are cut by bytes, as on the wire.
  const std::string payload =
      R"({"schema":"2.0","header":{"event_type":"im.message.receive_v1"},"event":{"text":"飞书事件 0123456789"}})";
  struct Case {
    const char* name;
    feishusim::EventPush opts;
    std::vector<int> wantSeq; // "seq" header of each frame, in arrival order
  };
  // An order names the fragments to send, so {3, 1} out of 4 leaves two of them unsent for good.
  // Copies repeat the whole sequence: two fragments twice arrive as 0, 1, 0, 1 and not as 0, 0, 1,
  // 1.
  const Case cases[] = {
      {"out of order", {.fragments = 3, .order = {2, 0, 1}}, {2, 0, 1}},
      {"single", {}, {0}},
      {"duplicated", {.fragments = 2, .copies = 2}, {0, 1, 0, 1}},
      {"never completes", {.fragments = 4, .order = {3, 1}}, {3, 1}},
      {"fixed SeqID, card type", {.fragments = 2, .seqId = 99, .type = "card"}, {0, 1}},
  };
  auto client = connect();
  // Kept across all cases: no LogID may return, not even for a duplicate or for frames that share
  // a fixed SeqID.
  std::set<std::uint64_t> logIds;
  std::uint64_t lastSeq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.clear();
    auto seqs = sim_.pushEvent("om_evt", payload, c.opts);
    ASSERT_TRUE(seqs) << seqs.error().message;
    ASSERT_EQ(seqs->size(), c.wantSeq.size());
    std::map<int, std::string> pieces;
    for (std::size_t i = 0; i < c.wantSeq.size(); ++i) {
      Frame f = client->readFrame();
      EXPECT_EQ(f.seqid(), (*seqs)[i]);
      // An option of 0 means a fresh SeqID for each frame. The case with 99 gives it to both of
      // its frames, so it neither passes through nor moves the check for rising numbers.
      if (c.opts.seqId != 0) {
        EXPECT_EQ(f.seqid(), c.opts.seqId);
      } else {
        EXPECT_GT(f.seqid(), lastSeq) << "SeqIDs must be fresh";
        lastSeq = f.seqid();
      }
      EXPECT_TRUE(logIds.insert(f.logid()).second) << "LogID reused";
      EXPECT_EQ(f.method(), 1);
      EXPECT_EQ(f.service(), 7);
      // The trace id is not predictable, so it is taken from the frame itself: this checks that
      // the header is there, in last place, and that there are no others.
      EXPECT_EQ(headersOf(f),
                (Headers{{"type", c.opts.type},
                         {"message_id", "om_evt"},
                         {"sum", std::to_string(c.opts.fragments)},
                         {"seq", std::to_string(c.wantSeq[i])},
                         {"trace_id", headerOf(f, "trace_id")}}));
      EXPECT_TRUE(f.has_payload_encoding() && f.payload_encoding().empty());
      EXPECT_TRUE(f.has_payload_type() && f.payload_type().empty());
      EXPECT_FALSE(f.logidnew().empty());
      ASSERT_TRUE(f.has_payload());
      auto [it, fresh] = pieces.emplace(c.wantSeq[i], f.payload());
      if (!fresh) {
        EXPECT_EQ(it->second, f.payload()) << "a duplicate differs from the original";
      }
    }
    // Only complete sets are put together. The map is ordered by fragment index, so the pieces
    // join correctly whatever order they arrived in.
    if (static_cast<int>(pieces.size()) == c.opts.fragments) {
      std::string whole;
      for (const auto& [seq, piece] : pieces) {
        // The split is even to within a byte: no piece is longer than the rounded-down share plus
        // one.
        EXPECT_LE(piece.size(), payload.size() / c.opts.fragments + 1) << "uneven split";
        whole += piece;
      }
      EXPECT_EQ(whole, payload);
    }
    auto pushed = sim_.pushes();
    ASSERT_EQ(pushed.size(), seqs->size());
    for (std::size_t i = 0; i < pushed.size(); ++i)
      EXPECT_EQ(pushed[i].first, (*seqs)[i]);
  }

  sim_.clear();
  struct Bad {
    const char* name;
    feishusim::EventPush opts;
  };
  // The options are checked as a whole before anything is sent. The order {0, 3} starts with a
  // valid index, yet not even that fragment may go out.
  for (const Bad& b : {Bad{"no fragments", {.fragments = 0}},
                       Bad{"index past the end", {.fragments = 3, .order = {0, 3}}},
                       Bad{"negative index", {.fragments = 2, .order = {-1}}},
                       Bad{"no copies", {.copies = 0}}}) {
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(sim_.pushEvent("om_bad", payload, b.opts));
  }
  EXPECT_TRUE(sim_.pushes().empty()) << "a refused push sent something";
  // Comes last because a read that times out closes the client's socket.
  EXPECT_TRUE(client->read(100ms).timedOut);
}

TEST_F(LongConnTest, PingIsAnsweredWithPongCarryingTheConfiguredPayload) {
  const std::string config =
      R"({"ReconnectCount":3,"ReconnectInterval":10,"ReconnectNonce":0,"PingInterval":30})";
  for (const auto& pongConfig : {std::optional<std::string>{}, std::optional<std::string>{config}}) {
    SCOPED_TRACE(pongConfig.value_or("no payload"));
    sim_.clear();
    sim_.setPongConfig(pongConfig);
    auto client = connect();
    // A control frame of another type gets no answer: the first answer must
    // be the pong of the ping after it (whose service it echoes).
    client->send(makeFrame(0, 7, {{"type", "pang"}}));
    // The connection belongs to service 7 and the ping says 8, so the pong's 8 can only have been
    // copied from the ping.
    client->send(makeFrame(0, 8, {{"type", "ping"}}));
    Frame pong = client->readFrame();
    EXPECT_EQ(pong.method(), 0);
    EXPECT_EQ(pong.service(), 8);
    EXPECT_EQ(pong.seqid(), 0u);
    EXPECT_EQ(pong.logid(), 0u);
    EXPECT_EQ(headersOf(pong), (Headers{{"type", "pong"}}));
    EXPECT_EQ(pong.has_payload(), pongConfig.has_value());
    if (pongConfig) {
      EXPECT_EQ(pong.payload(), *pongConfig);
    }
    ASSERT_TRUE(sim_.waitForPings(1, 5s));
    auto pings = sim_.pings();
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0].service, 8);
    EXPECT_EQ(pings[0].connection, sim_.wsConnections().back().id);
    // The unanswered control frame is recorded among the received frames, although it is not
    // counted as a ping.
    EXPECT_EQ(sim_.received().size(), 2u);
  }
}

// A far end that is gone while its socket stays open: pings are recorded but
// get no pong, until pings are answered again.
TEST_F(LongConnTest, PingsCanGoUnanswered) {
  auto client = connect();
  sim_.setAnswerPings(false);
  client->send(makeFrame(0, 8, {{"type", "ping"}}));
  // Once the ping is known to have arrived, the silence that follows means that it was left
  // unanswered and not that it was still on its way.
  ASSERT_TRUE(sim_.waitForPings(1, 5s));
  WsRead silent = client->read(300ms);
  EXPECT_TRUE(silent.timedOut) << "an unanswered ping got an answer";

  sim_.setAnswerPings(true);
  // A new client is needed, as the timed-out read has closed the first one's socket.
  auto again = connect();
  again->send(makeFrame(0, 9, {{"type", "ping"}}));
  Frame pong = again->readFrame();
  EXPECT_EQ(headersOf(pong), (Headers{{"type", "pong"}}));
  EXPECT_EQ(sim_.pings().size(), 2u);
}

TEST_F(LongConnTest, AcksAndOtherMessagesAreRecorded) {
  auto client = connect();
  auto seqs = sim_.pushEvent("om_1", R"({"event":{}})");
  ASSERT_TRUE(seqs);
  Frame event = client->readFrame();

  EXPECT_FALSE(sim_.waitForAcks(1, 50ms));
  // An acknowledgement is the event's own frame sent back with a different payload, which is how
  // its SeqID, LogID and headers find their way to the simulator. The extra header comes after the
  // five of the event.
  Frame ack = event;
  auto* rt = ack.add_headers();
  rt->set_key("biz_rt");
  rt->set_value("3");
  ack.set_payload(R"({"code":200,"headers":null,"data":null})");
  client->send(ack);
  ASSERT_TRUE(sim_.waitForAcks(1, 5s));
  client->send("hello", false);
  // The length is given for a string of raw bytes that do not form a valid frame; sent as binary,
  // it differs from the text message before it only in kind.
  client->send(std::string("\xff\x01\x02", 3));
  // The SeqID is 0, so its field takes two bytes at the front, the tag and the value. Without them
  // the rest is still readable wire data but lacks a required field.
  client->send(makeFrame(1, 7, {}).SerializePartialAsString().substr(2)); // SeqID cut off
  // Waits for the three unreadable messages; the acknowledgement before them has been parsed and
  // does not match the predicate.
  ASSERT_TRUE(
      sim_.waitForReceived([](const feishusim::ReceivedFrame& f) { return !f.parsed; }, 3, 5s));

  auto acks = sim_.acks();
  ASSERT_EQ(acks.size(), 1u);
  const auto& a = acks[0];
  EXPECT_TRUE(a.parsed);
  EXPECT_EQ(a.seqId, seqs->front());
  EXPECT_EQ(a.logId, event.logid());
  EXPECT_EQ(a.service, 7);
  EXPECT_EQ(a.header("message_id"), "om_1");
  EXPECT_EQ(a.header("biz_rt"), "3");
  EXPECT_EQ(a.headers.size(), 6u);
  EXPECT_EQ(a.payload, R"({"code":200,"headers":null,"data":null})");
  EXPECT_EQ(a.logIdNew, event.logidnew());
  // The raw bytes are kept next to the decoded fields, so a test can check exactly what the client
  // put on the wire.
  EXPECT_EQ(a.bytes, ack.SerializeAsString());
  EXPECT_EQ(a.connection, 0);

  auto all = sim_.received();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_FALSE(all[1].binary);
  EXPECT_FALSE(all[1].parsed);
  EXPECT_EQ(all[1].bytes, "hello");
  EXPECT_TRUE(all[2].binary);
  EXPECT_FALSE(all[2].parsed);
  EXPECT_FALSE(all[3].parsed) << "a frame without its required SeqID";
  EXPECT_TRUE(sim_.pings().empty());
  EXPECT_FALSE(sim_.waitForAcks(2, 50ms));

  sim_.clear();
  EXPECT_TRUE(sim_.received().empty());
  EXPECT_TRUE(sim_.pushes().empty());
  // clear() also forgets the list of connections while the connections stay open, so this count no
  // longer tells whether a client is connected.
  EXPECT_EQ(sim_.wsConnectionCount(), 0u);
  EXPECT_FALSE(sim_.waitForAcks(1, 20ms)) << "clear() must reset the count";
  // The connection itself survives clear().
  client->send(ack);
  EXPECT_TRUE(sim_.waitForAcks(1, 5s));
}

TEST_F(LongConnTest, PushesGoToTheNewestOpenConnection) {
  EXPECT_FALSE(sim_.pushFrame({}));
  EXPECT_FALSE(sim_.pushRaw("x"));
  EXPECT_FALSE(sim_.pushEvent("om_1", "{}"));
  EXPECT_FALSE(sim_.closeNewest());

  auto older = connect();
  auto newer = connect(wsPrefix() + "?service_id=12");
  feishusim::OutFrame out;
  out.seqId = 5;
  out.logId = 6;
  out.method = 0;
  // A repeated key and an empty header have to come through as they are, in this order; a map on
  // either side would lose the second "a".
  out.headers = {{"a", "1"}, {"a", "2"}, {"", ""}};
  // For these optional fields nullopt leaves the field out of the frame, whereas "" would write it
  // empty.
  out.payloadEncoding = std::nullopt;
  out.payloadType = "gzip";
  out.logIdNew = std::nullopt;
  ASSERT_TRUE(sim_.pushFrame(out));
  Frame got = newer->readFrame();
  EXPECT_EQ(got.seqid(), 5u);
  EXPECT_EQ(got.logid(), 6u);
  EXPECT_EQ(got.method(), 0);
  EXPECT_EQ(got.service(), 12) << "the connection's own service id";
  EXPECT_EQ(headersOf(got), out.headers);
  EXPECT_FALSE(got.has_payload());
  EXPECT_FALSE(got.has_payload_encoding());
  EXPECT_EQ(got.payload_type(), "gzip");
  EXPECT_FALSE(got.has_logidnew());

  // An explicit service overrides the connection's own, 12, which was used while this was unset.
  out.service = 3;
  out.payload = "";
  ASSERT_TRUE(sim_.pushFrame(out));
  got = newer->readFrame();
  EXPECT_EQ(got.service(), 3);
  EXPECT_TRUE(got.has_payload()) << "an empty payload is still written";
  ASSERT_TRUE(sim_.pushRaw("plain text", false));
  ASSERT_TRUE(sim_.pushRaw(std::string("\0\1", 2)));
  WsRead text = newer->read();
  EXPECT_FALSE(text.binary);
  EXPECT_EQ(text.data, "plain text");
  WsRead raw = newer->read();
  EXPECT_TRUE(raw.binary);
  EXPECT_EQ(raw.data, std::string("\0\1", 2));
  EXPECT_EQ(sim_.pushes().size(), 2u) << "raw pushes carry no SeqID to record";

  // Once the newer one is gone, pushes fall back to the older one.
  newer->close();
  // The simulator learns of the close on its own side a little later. Without the wait the next
  // push could still pick the newer connection.
  ASSERT_TRUE(eventually([&] { return !sim_.wsConnections().back().open; }));
  ASSERT_TRUE(sim_.pushEvent("om_2", "{}"));
  EXPECT_EQ(headerOf(older->readFrame(), "message_id"), "om_2");
}

TEST_F(LongConnTest, DroppedAndClosedConnectionsEndTheClientsRead) {
  auto first = connect();
  auto second = connect();
  // Queued pushes must not keep a dropped connection alive.
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(sim_.pushEvent("om_" + std::to_string(i), std::string(1000, 'x')));
  sim_.dropConnections();
  // The connections count as closed as soon as the call returns, even though the clients have yet
  // to notice.
  EXPECT_FALSE(sim_.pushFrame({})) << "pushes fail once dropConnections returns";
  for (auto* c : {first.get(), second.get()}) {
    WsRead r;
    do
      r = c->read();
    while (r.ok()); // events queued before the drop may still arrive
    EXPECT_FALSE(r.timedOut) << "the read did not fail";
  }
  for (const auto& conn : sim_.wsConnections())
    EXPECT_FALSE(conn.open);

  // The simulator keeps serving; a proper close reaches the client with its code.
  auto third = connect();
  ASSERT_TRUE(sim_.pushEvent("om_last", "{}"));
  // The close waits its turn behind the queued event, which is therefore read first. Codes from
  // 4000 to 4999 are left to applications by the WebSocket standard.
  ASSERT_TRUE(sim_.closeNewest(4000));
  EXPECT_EQ(headerOf(third->readFrame(), "message_id"), "om_last") << "close overtook a push";
  WsRead end = third->read();
  EXPECT_EQ(end.ec, websocket::error::closed);
  EXPECT_EQ(third->closeReason().code, 4000);
  EXPECT_FALSE(sim_.pushRaw("x"));
}

TEST_F(LongConnTest, StopAndDestructionCloseLongConnectionsPromptly) {
  auto client = connect();
  auto t0 = Clock::now();
  sim_.stop();
  EXPECT_LT(Clock::now() - t0, 1s);
  WsRead r = client->read();
  EXPECT_FALSE(r.timedOut) << "stop() left the connection open";
  EXPECT_FALSE(sim_.pushRaw("x"));
  // The list of connections can still be read after stop() and shows them as closed.
  EXPECT_FALSE(sim_.wsConnections()[0].open);

  std::unique_ptr<WsClient> orphan;
  t0 = Clock::now();
  {
    Simulator local;
    ASSERT_TRUE(local.start());
    orphan = std::make_unique<WsClient>(local.wsUrl());
    ASSERT_FALSE(orphan->error());
    ASSERT_TRUE(local.waitForWsConnections(1, 5s));
    // The client is not reading, so a megabyte is more than is likely to be gone when the block
    // ends. The destructor must break off the write instead of waiting for a reader.
    ASSERT_TRUE(local.pushRaw(std::string(1 << 20, 'x'))); // still being written
  }
  EXPECT_LT(Clock::now() - t0, 2s);
  WsRead last;
  // Whatever was already delivered may still be read; what matters is that the reads end in an
  // error and not in a timeout.
  do
    last = orphan->read();
  while (last.ok());
  EXPECT_FALSE(last.timedOut);
}

TEST_F(LongConnTest, ConcurrentPushesArriveInSeqIdOrderAndAcksAreCounted) {
  constexpr int kThreads = 2, kEach = 1000;
  auto client = connect();
  std::vector<std::thread> pushers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    pushers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (!sim_.pushEvent("om_" + std::to_string(t) + "_" + std::to_string(i), R"({"n":1})"))
          ++failures;
    });
  // SeqIDs of a new simulator start at 1. With two threads pushing, frames arrive as 1, 2, 3 and
  // so on only if taking a number and queueing the frame happen as one step.
  std::uint64_t expected = 1;
  for (int i = 0; i < kThreads * kEach; ++i) {
    Frame f = client->readFrame();
    ASSERT_EQ(f.seqid(), expected++) << "frames left the queue out of order";
    f.set_payload(R"({"code":200})");
    // Sent back while the pushers are still at work, so reading, writing and pushing overlap on
    // one connection.
    client->send(f);
  }
  for (auto& t : pushers)
    t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(sim_.waitForAcks(kThreads * kEach, 10s));
  auto pushes = sim_.pushes();
  auto acks = sim_.acks();
  ASSERT_EQ(pushes.size(), acks.size());
  for (std::size_t i = 0; i < acks.size(); ++i) {
    // Pushes and acknowledgements were recorded in the same order, so entry i of both lists
    // belongs to the same event, and its push must not be timed after its acknowledgement.
    EXPECT_EQ(acks[i].seqId, pushes[i].first);
    EXPECT_LE(pushes[i].second, acks[i].at);
  }
}

// ---------------------------------------------------------------------------
// Callback mode

std::string unbase64(const std::string& s) {
  // Four characters decode to three bytes, padding included, so this is the most that
  // EVP_DecodeBlock writes.
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  EXPECT_GE(n, 0) << "not base64: " << s;
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  // EVP_DecodeBlock counts the bytes that padding stands for.
  for (std::size_t i = s.size(); i > 0 && s[i - 1] == '='; --i)
    out.pop_back();
  return out;
}

// Decrypts with OpenSSL directly; nullopt when the padding does not check out.
std::optional<std::string> decrypt(const std::string& key, const std::string& encrypted) {
  std::string raw = unbase64(encrypted);
  // The first 16 bytes are the IV and at least one cipher block must follow, hence 32; CBC output
  // always comes in whole blocks of 16.
  if (raw.size() < 32 || raw.size() % 16 != 0)
    return std::nullopt;
  // The AES-256 key is the SHA-256 digest of the configured key, which gives the 32 bytes needed
  // whatever the key's length.
  unsigned char k[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), k);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(raw.size(), '\0');
  int n = 0, tail = 0;
  auto* iv = reinterpret_cast<const unsigned char*>(raw.data());
  // The final step checks and strips the padding, so it is the one that usually fails for a wrong
  // key. out is as long as IV and ciphertext together, which leaves the spare block that OpenSSL
  // may need while decrypting.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k, iv) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, iv + 16,
                              static_cast<int>(raw.size() - 16)) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok)
    return std::nullopt;
  // n counts what the update step wrote and tail what the final step added; the rest of the buffer
  // is unused room.
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

TEST(CallbackClient, EncryptedEventsDecryptWithTheDigestKey) {
  const std::string key = "kudryavtsev";
  const std::string cases[] = {
      "",
      "{}",
      "0123456789abcdef", // exactly one block: a whole block of padding follows
      R"({"schema":"2.0","event":{"message":{"content":"{\"text\":\"你好\"}"}}})",
  };
  for (const auto& plain : cases) {
    SCOPED_TRACE(plain);
    std::string enc = feishusim::encryptEvent(key, plain);
    EXPECT_EQ(enc.size() % 4, 0u);
    EXPECT_EQ(enc.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    // The IV plus the padded text: padding always adds 1 to 16 bytes, so "" gives 16 + 16 = 32 and
    // the 16-byte text 16 + 32 = 48.
    EXPECT_EQ(unbase64(enc).size(), 16 + (plain.size() / 16 + 1) * 16);
    EXPECT_EQ(decrypt(key, enc), plain);
    // Holds both when decryption fails, as nullopt equals no string, and in the rare case that the
    // padding happens to fit and garbage comes out.
    EXPECT_NE(decrypt(key + "x", enc), plain);
    EXPECT_NE(feishusim::encryptEvent(key, plain), enc) << "the IV must be random";
  }
  auto body = bj::parse(feishusim::encryptedBody(key, "{\"a\":1}"));
  ASSERT_TRUE(body.is_object());
  EXPECT_EQ(body.as_object().size(), 1u);
  EXPECT_EQ(decrypt(key, std::string(body.at("encrypt").as_string())), "{\"a\":1}");
}

TEST_F(SimTest, PostCallbackEventReachesLoopbackOnly) {
  for (const char* url : {"http://192.0.2.1/cb", "http://example.com/cb", "http://localhost:8/cb",
                          "http://127.0.0.1@192.0.2.1/cb", "https://127.0.0.1/cb",
                          "http://[::ffff:127.0.0.1]/cb", "ftp://127.0.0.1/cb", "127.0.0.1/cb"}) {
    SCOPED_TRACE(url);
    auto t0 = Clock::now();
    auto r = feishusim::postCallbackEvent(url, "{}");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("refusing"), std::string::npos) << r.error().message;
    EXPECT_LT(Clock::now() - t0, 100ms) << "a connection was attempted";
  }

  const std::string body = feishusim::encryptedBody("k", R"({"type":"event_callback"})");
  // The simulator itself plays the receiver. It has no such route and answers 404, but it records
  // the request, which shows exactly what was posted.
  auto r = feishusim::postCallbackEvent(sim_.baseUrl() + "/callback/event?x=1", body,
                                        {{"X-Lark-Request-Nonce", "n1"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->first, 404);
  EXPECT_EQ(r->second, "404 page not found");
  auto got = sim_.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/callback/event?x=1");
  EXPECT_EQ(got[0].body, body);
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  EXPECT_EQ(got[0].header("x-lark-request-nonce"), "n1");
}

TEST(SimProgram, PrintsTheLongConnectionUrlOnRequest) {
  Program p({"--print-ws-url", "--exit-on-stdin-eof"});
  std::string first = p.line();
  ASSERT_TRUE(first.starts_with("feishu-sim listening on http://127.0.0.1:")) << first;
  // The port is whatever follows the last colon of the first line; the second line has to name the
  // same one.
  std::string port = first.substr(first.rfind(':') + 1);
  EXPECT_EQ(p.line(),
            "feishu-sim long connection at ws://127.0.0.1:" + port + "/ws?device_id=sim&service_id=7");
  p.closeStdin();
  EXPECT_EQ(p.wait(), 0);
}

} // namespace
