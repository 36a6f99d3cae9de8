// Drives the simulator over real HTTP (libcurl, loopback only) the way the
// plugin's client will: keep-alive connections, JSON bodies, multipart uploads.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "feishusim/sim.h"
#include "support/json.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using feishusim::Fault;
using feishusim::Simulator;
namespace bj = boost::json;
namespace route = feishusim::route;
using Clock = std::chrono::steady_clock;

const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

const std::string kAuth = "Authorization: Bearer t-test";
const std::string kJson = "Content-Type: application/json";
const std::string kSendPath = "/open-apis/im/v1/messages?receive_id_type=chat_id";
const std::string kTokenPath = "/open-apis/auth/v3/tenant_access_token/internal";

struct FormPart {
  FormPart(std::string n, std::string d, std::optional<std::string> file = std::nullopt,
           std::string t = {})
      : name(std::move(n)), data(std::move(d)), filename(std::move(file)), type(std::move(t)) {}
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::string type;
};

struct Call {
  Call(std::string m, std::string p, std::vector<std::string> h = {}, std::string b = {})
      : method(std::move(m)), path(std::move(p)), headers(std::move(h)), body(std::move(b)) {}
  std::string method;
  std::string path;
  std::vector<std::string> headers;
  std::string body;
  std::vector<FormPart> form; // sent as multipart/form-data when not empty
  long timeoutMs = 5000;
  bool waitForContinue = false; // send "Expect: 100-continue" and wait for the go-ahead
};

Call upload(std::string path, std::vector<FormPart> form) {
  Call c("POST", std::move(path), {kAuth});
  c.form = std::move(form);
  return c;
}

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string contentType;
  long newConnections = 0;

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
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  Reply operator()(const Call& c) {
    curl_easy_reset(h_);
    Reply r;
    std::string url = base_ + c.path;
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_PROXY, ""); // never through a proxy: loopback only
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, c.timeoutMs);
    curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, c.method.c_str());
    curl_slist* headers = nullptr;
    for (const auto& h : c.headers)
      headers = curl_slist_append(headers, h.c_str());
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
        curl_mime_data(part, p.data.data(), p.data.size());
        if (p.filename)
          curl_mime_filename(part, p.filename->c_str());
        if (!p.type.empty())
          curl_mime_type(part, p.type.c_str());
      }
      curl_easy_setopt(h_, CURLOPT_MIMEPOST, mime);
    } else if (!c.body.empty()) {
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, c.body.data());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(c.body.size()));
    }
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Http::collect);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
    r.code = curl_easy_perform(h_);
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_getinfo(h_, CURLINFO_NUM_CONNECTS, &r.newConnections);
    char* ct = nullptr;
    if (curl_easy_getinfo(h_, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct)
      r.contentType = ct;
    curl_mime_free(mime);
    curl_slist_free_all(headers);
    return r;
  }

private:
  static size_t collect(char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
  }
  std::string base_;
  CURL* h_;
};

Call sendCall(std::string body) {
  return Call("POST", kSendPath, {kAuth, kJson}, std::move(body));
}

const std::string kTextMessage =
    R"({"receive_id":"oc_chat","msg_type":"text","content":"{\"text\":\"hi\"}"})";

class SimTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(curlReady);
    auto st = sim.start();
    ASSERT_TRUE(st) << st.error().message;
  }
  Simulator sim;
};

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
  Http http(sim.baseURL());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.setTokenAnswer(c.answer);
    Reply r = http({"POST", kTokenPath, {kJson}, R"({"app_id":"cli_a","app_secret":"s3"})"});
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), bj::parse(c.want));
  }
  auto recorded = sim.requests(route::token);
  ASSERT_EQ(recorded.size(), 4u);
  ASSERT_TRUE(recorded[0].json);
  EXPECT_EQ(recorded[0].json->at("app_id"), "cli_a");
  EXPECT_EQ(recorded[0].json->at("app_secret"), "s3");
}

TEST_F(SimTest, SendIsRecordedWithParsedJsonOverOneConnection) {
  Http http(sim.baseURL());
  Reply first = http(sendCall(kTextMessage));
  Reply second = http(sendCall(kTextMessage));
  ASSERT_EQ(first.code, CURLE_OK);
  EXPECT_EQ(first.json(), bj::parse(R"({"code":0,"msg":"success","data":{"message_id":"om_1"}})"));
  EXPECT_EQ(second.json().at("data").at("message_id"), "om_2");
  EXPECT_EQ(second.newConnections, 0) << "keep-alive connection was not reused";

  auto sends = sim.requests(route::send);
  ASSERT_EQ(sends.size(), 2u);
  const auto& r = sends[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, kSendPath);
  EXPECT_EQ(r.path, "/open-apis/im/v1/messages");
  EXPECT_EQ(r.param("receive_id_type"), "chat_id");
  EXPECT_EQ(r.headers.at("authorization"), "Bearer t-test");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, kTextMessage);
  ASSERT_TRUE(r.json);
  EXPECT_EQ(r.json->at("receive_id"), "oc_chat");
  EXPECT_EQ(r.json->at("content"), R"({"text":"hi"})");
  EXPECT_EQ(sim.requests().size(), 2u);
  EXPECT_TRUE(sim.requests(route::token).empty());
}

TEST_F(SimTest, RoutesAndRejectsLikeThePlatform) {
  struct Case {
    const char* name;
    Call call;
    long status;
    std::optional<int> code; // platform code in a JSON answer
    const char* route;
  };
  const std::string msg = "/open-apis/im/v1/messages";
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
  Http http(sim.baseURL());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.clear();
    Reply r = http(c.call);
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, c.status);
    if (c.code) {
      EXPECT_EQ(r.json().at("code"), *c.code) << r.body;
    }
    auto all = sim.requests();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].route, c.route);
  }
}

TEST_F(SimTest, MultipartUploadIsParsedInOrderAndDownloadable) {
  // Bytes that look like a boundary and a NUL must come through unchanged.
  const std::string pdf = std::string("%PDF\r\n--fake-boundary\r\n\0tail", 29);
  Http http(sim.baseURL());
  Reply r = http(upload("/open-apis/im/v1/files", {{"file_type", "pdf"},
                                                    {"file_name", "report final.pdf"},
                                                    {"duration", "3000"},
                                                    {"file", pdf, "r.pdf", "application/pdf"}}));
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.json(), bj::parse(R"({"code":0,"msg":"success","data":{"file_key":"file_1"}})"));

  auto up = sim.requests(route::uploadFile);
  ASSERT_EQ(up.size(), 1u);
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

  Reply got = http({"GET", "/open-apis/im/v1/messages/om_1/resources/file_1?type=file", {kAuth}});
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.contentType, "application/pdf");
  EXPECT_EQ(got.body, pdf);

  Reply image = http(upload("/open-apis/im/v1/images", {{"image", "PNG", "a.png", "image/png"}}));
  EXPECT_EQ(image.status, 400) << "image_type is required";

  // A large upload whose client waits for "100 Continue" before sending the body.
  Call big = upload("/open-apis/im/v1/images", {{"image_type", "message"},
                                                {"image", std::string(3 << 20, 'x'), "big.png"}});
  big.waitForContinue = true;
  big.timeoutMs = 10000;
  Reply bigReply = http(big);
  ASSERT_EQ(bigReply.code, CURLE_OK) << "no go-ahead for the body";
  EXPECT_EQ(bigReply.json().at("data").at("image_key"), "img_1");
  EXPECT_EQ(sim.requests(route::uploadImage).back().part("image")->data.size(), 3u << 20);
}

TEST_F(SimTest, HandWrittenMultipartEdgeCases) {
  struct Case {
    const char* name;
    std::string body;
    bool parses;
  };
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
  Http http(sim.baseURL());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.clear();
    Reply r = http({"POST", "/open-apis/im/v1/images",
                    {kAuth, "Content-Type: multipart/form-data; boundary=\"XyZ\""}, c.body});
    ASSERT_EQ(r.code, CURLE_OK);
    auto rec = sim.requests(route::uploadImage);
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
  const std::string audio = std::string("OggS\0\1\2", 7);
  sim.addResource("file_v2_abc", audio, "audio/ogg");
  sim.addResource("img_v2_k", "GIF89a", "image/gif");
  Http http(sim.baseURL());

  Reply r = http({"GET", "/open-apis/im/v1/messages/om%2Fx%20y/resources/file_v2_abc?type=file",
                  {kAuth}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "audio/ogg");
  EXPECT_EQ(r.body, audio);
  auto rec = sim.requests(route::resource);
  ASSERT_EQ(rec.size(), 1u);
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
  Reply noType = http({"GET", "/open-apis/im/v1/messages/om_1/resources/file_v2_abc", {kAuth}});
  EXPECT_EQ(noType.status, 400);
}

TEST_F(SimTest, FaultsApplyToTheNextRequestsThenStop) {
  Http http(sim.baseURL());
  const std::string busy = R"({"code":99991400,"msg":"request trigger frequency limit"})";
  ASSERT_TRUE(sim.setFault(route::send, Fault::respond(429, busy)));
  Reply limited = http(sendCall(kTextMessage));
  Reply normal = http(sendCall(kTextMessage));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, busy);
  EXPECT_EQ(limited.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(normal.status, 200);
  EXPECT_EQ(normal.json().at("data").at("message_id"), "om_1") << "a replaced answer issues no id";

  // A queue: two plain-text 503s, then a dropped connection, then normal answers.
  ASSERT_TRUE(sim.setFault(route::token, Fault::respond(503, "busy", "text/plain").times(2)));
  ASSERT_TRUE(sim.addFault(route::token, Fault::close()));
  std::vector<std::pair<CURLcode, long>> seen;
  for (int i = 0; i < 4; ++i) {
    // libcurl resends once when a reused connection closes without an answer,
    // so the dropped one is made on a fresh connection.
    Http fresh(sim.baseURL());
    Reply r = (i == 2 ? fresh : http)(
        {"POST", kTokenPath, {kJson}, R"({"app_id":"a","app_secret":"b"})"});
    seen.emplace_back(r.code, r.status);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<CURLcode, long>>{
                      {CURLE_OK, 503}, {CURLE_OK, 503}, {CURLE_GOT_NOTHING, 0}, {CURLE_OK, 200}}));
  EXPECT_EQ(sim.requests(route::token).size(), 4u) << "faulted requests are recorded too";

  ASSERT_TRUE(sim.setFault(route::remove, Fault::respond(500, "{}").always()));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(http({"DELETE", "/open-apis/im/v1/messages/om_1", {kAuth}}).status, 500);
  sim.clearFaults();
  EXPECT_EQ(http({"DELETE", "/open-apis/im/v1/messages/om_1", {kAuth}}).status, 200);

  EXPECT_FALSE(sim.setFault("sned", Fault::hang())) << "a misspelt route must not pass silently";
}

TEST_F(SimTest, DelayHoldsTheAnswerWithoutBlockingOtherConnections) {
  ASSERT_TRUE(sim.setFault(route::update, Fault::delayed(1000ms)));
  ASSERT_TRUE(sim.setFault(route::remove, Fault::respond(502, "{}").after(200ms)));
  Reply slow;
  Clock::duration slowTook{};
  std::atomic<bool> slowDone{false};
  std::thread t([&] {
    Http http(sim.baseURL());
    auto t0 = Clock::now();
    slow = http({"PATCH", "/open-apis/im/v1/messages/om_1", {kAuth, kJson}, R"({"content":"{}"})"});
    slowTook = Clock::now() - t0;
    slowDone = true;
  });
  ASSERT_TRUE(sim.waitForRequests(route::update, 1, 5s));
  Http other(sim.baseURL());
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
  sim.stop();
  feishusim::Options opts;
  opts.onRequest = [&](const feishusim::Request&, const feishusim::Outcome& o) {
    std::lock_guard lock(mu);
    outcomes.push_back(o.kind);
  };
  ASSERT_TRUE(sim.start(opts));
  ASSERT_TRUE(sim.setFault(route::send, Fault::hang()));

  Reply hung;
  Clock::time_point hungDone;
  std::thread t([&, base = sim.baseURL()] {
    Http http(base);
    Call c = sendCall(kTextMessage);
    c.timeoutMs = 20000;
    hung = http(c);
    hungDone = Clock::now();
  });
  ASSERT_TRUE(sim.waitForRequests(route::send, 1, 5s));
  Http other(sim.baseURL());
  EXPECT_EQ(other({"POST", kTokenPath, {kJson}, R"({"app_id":"a","app_secret":"b"})"}).status, 200)
      << "a hanging request blocked another connection";

  auto t0 = Clock::now();
  sim.stop();
  EXPECT_LT(Clock::now() - t0, 1s);
  t.join();
  EXPECT_LT(hungDone - t0, 2s) << "the client was not released by stop()";
  EXPECT_NE(hung.code, CURLE_OK);
  EXPECT_NE(hung.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_FALSE(sim.running());
  EXPECT_EQ(sim.baseURL(), "");
  // Reported from two connections, so in either order.
  std::lock_guard lock(mu);
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<feishusim::Outcome::Kind>{feishusim::Outcome::Kind::Answered,
                                                             feishusim::Outcome::Kind::Hanging}));
}

TEST_F(SimTest, WaitForRequestsCountsConcurrentSenders) {
  auto t0 = Clock::now();
  EXPECT_FALSE(sim.waitForRequests(route::send, 1, 100ms));
  EXPECT_GE(Clock::now() - t0, 100ms);

  constexpr int kThreads = 4, kEach = 5;
  std::vector<std::thread> senders;
  std::mutex mu;
  std::set<std::string> ids;
  for (int i = 0; i < kThreads; ++i)
    senders.emplace_back([&] {
      Http http(sim.baseURL());
      for (int j = 0; j < kEach; ++j) {
        Reply r = http(sendCall(kTextMessage));
        auto id = r.json().at("data").at("message_id").as_string();
        std::lock_guard lock(mu);
        ids.insert(std::string(id));
      }
    });
  EXPECT_TRUE(sim.waitForRequests(route::send, kThreads * kEach, 10s));
  for (auto& t : senders)
    t.join();
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach)) << "message ids were reused";

  sim.clear();
  EXPECT_FALSE(sim.waitForRequests(route::send, 1, 50ms)) << "clear() must reset the count";
}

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
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    args.insert(args.begin(), FEISHU_SIM_EXE);
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, FEISHU_SIM_EXE, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Program() {
    closeStdin();
    close(stdout_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The next line of output, or "" if none came in time.
  std::string line(std::chrono::milliseconds timeout = 5s) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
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
      if (n <= 0)
        return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  void closeStdin() {
    if (stdin_ >= 0)
      close(stdin_);
    stdin_ = -1;
  }
  void signal(int sig) { kill(pid_, sig); }

  // Exit status, or -1 if it has not exited in time.
  int wait(std::chrono::milliseconds timeout = 5s) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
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
    Http http(first.substr(first.find("http://")));
    EXPECT_EQ(http({"POST", kTokenPath, {kJson}, R"({"app_id":"a","app_secret":"b"})"}).status,
              200);
    EXPECT_EQ(http({"GET", "/nowhere?x=1"}).status, 404);
    EXPECT_EQ(p.line(), "POST /open-apis/auth/v3/tenant_access_token/internal -> 200 (token)");
    EXPECT_EQ(p.line(), "GET /nowhere?x=1 -> 404 (unknown)");
    p.closeStdin();
    EXPECT_EQ(p.wait(), 0);
  }
  {
    Program p({});
    ASSERT_TRUE(p.line().starts_with(prefix));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
  }
  {
    Program p({"--host", "0.0.0.0"});
    EXPECT_EQ(p.line(), "");
    EXPECT_NE(p.wait(), 0);
  }
}

} // namespace
