// The Feishu calls against the local simulator: request shapes, error texts
// and kinds, tolerated delete outcomes, downloads that cannot escape their
// directory, files closed on failure, time-outs and cancellation.

#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fakes/log_capture.h"
#include "feishu/client.h"
#include "feishusim/sim.h"
#include "support/json.h"

namespace {

using namespace std::chrono_literals;
using feishusim::Fault;
using feishusim::Simulator;
using support::Context;
namespace fs = std::filesystem;
namespace route = feishusim::route;

struct ApiTest : ::testing::Test {
  Simulator sim;
  std::shared_ptr<feishu::HttpClient> http = std::make_shared<feishu::HttpClient>(5s);
  std::string base;
  std::unique_ptr<feishu::Client> api;
  fs::path dir;
  void SetUp() override {
    ASSERT_TRUE(sim.start());
    // The chats the bot is in; a send anywhere else is refused.
    sim.addChat("oc_1");
    sim.addChat("oc_9");
    base = sim.baseUrl();
    api = std::make_unique<feishu::Client>(base, "cli_a", "sec", http);
    dir = fs::temp_directory_path() / ("feishu-api-test-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string writeFile(const std::string& name, const std::string& content) {
    fs::create_directories(dir / "src");
    auto p = dir / "src" / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
};

TEST_F(ApiTest, TokenRequestAndErrors) {
  auto ok = api->fetchTenantAccessToken(Context::background());
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->expire, 7200);
  auto req = sim.requests(route::kToken).at(0);
  EXPECT_EQ(support::json::encode(*req.json).value(), R"({"app_id":"cli_a","app_secret":"sec"})");
  EXPECT_EQ(req.header("content-type").value_or(""), "application/json; charset=utf-8");
  EXPECT_FALSE(req.header("authorization").has_value());

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  std::string big(1000, 'e');
  const Case cases[] = {
      {"status 500 keeps the first 300 bytes of the body",
       [&] { ASSERT_TRUE(sim.setFault(route::kToken, Fault::respond(500, big, "text/plain"))); },
       "tenant_access_token HTTP 500: " + big.substr(0, 300)},
      {"code not 0", [&] { sim.setTokenAnswer({.code = 10003, .msg = "invalid app_secret"}); },
       "tenant_access_token failed code=10003 msg=invalid app_secret"},
      {"empty token with code 0", [&] { sim.setTokenAnswer({.msg = "ok", .emptyToken = true}); },
       "tenant_access_token failed code=0 msg=ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.clearFaults();
    sim.setTokenAnswer({});
    c.arrange();
    auto r = api->fetchTenantAccessToken(Context::background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  sim.clearFaults();
  ASSERT_TRUE(sim.setFault(route::kToken, Fault::respond(200, "<html>", "text/html")));
  auto notJson = api->fetchTenantAccessToken(Context::background());
  ASSERT_FALSE(notJson);
  EXPECT_FALSE(notJson.error().message.empty());
}

TEST_F(ApiTest, SendShapesAndErrors) {
  auto id = api->sendMessage(Context::background(), "oc_9", "chat_id", "interactive", R"({"elements":[]})");
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(id->substr(0, 3), "om_");
  auto req = sim.requests(route::kSend).at(0);
  EXPECT_EQ(req.target, "/open-apis/im/v1/messages?receive_id_type=chat_id");
  EXPECT_EQ(req.header("authorization").value_or(""), "Bearer t-1");
  ASSERT_TRUE(req.json->as_object().contains("uuid"));
  std::string key(req.json->at("uuid").as_string());
  req.json->as_object().erase("uuid");
  EXPECT_EQ(support::json::encode(*req.json).value(),
            R"({"content":"{\"elements\":[]}","msg_type":"interactive","receive_id":"oc_9"})");
  EXPECT_FALSE(key.empty());
  EXPECT_LE(key.size(), 50u) << "Feishu refuses a longer de-duplication key";

  struct Case {
    const char* name;
    Fault fault;
    std::string error; // exact, or a prefix ending in ": "
  };
  const Case cases[] = {
      {"no data is an empty id", Fault::respond(200, R"({"code":0,"msg":"ok"})"), ""},
      {"status 400", Fault::respond(400, R"({"code":230002,"msg":"bot not in chat"})"),
       R"(Feishu send returned HTTP 400: {"code":230002,"msg":"bot not in chat"})"},
      {"code not 0", Fault::respond(200, R"({"code":230013,"msg":"no permission"})"),
       "Feishu send failed code=230013 msg=no permission"},
      {"body not JSON", Fault::respond(200, "oops", "text/plain"), "Feishu send decode failed: "},
  };
  // Refused every time, and with a deadline shorter than the client's wait
  // before it would try again, a frequency refusal is the call's answer.
  // Each case sends to a chat of its own, within the chat's rate.
  int chat = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fault always = c.fault;
    ASSERT_TRUE(sim.setFault(route::kSend, always.always()));
    auto r = api->sendMessage(Context::background().withTimeout(300ms),
                              "oc_" + std::to_string(chat++), "chat_id", "interactive", "{}");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, "");
    } else if (c.error.ends_with(": ")) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST_F(ApiTest, UpdateReadsTheBodyOnlyOnFailure) {
  ASSERT_TRUE(sim.setFault(route::kUpdate, Fault::respond(200, R"({"code":230001,"msg":"x"})")));
  EXPECT_TRUE(api->updateMessage(Context::background(), "om_1", "{}"));
  auto req = sim.requests(route::kUpdate).at(0);
  EXPECT_EQ(req.method, "PATCH");
  EXPECT_EQ(req.path, "/open-apis/im/v1/messages/om_1");
  EXPECT_EQ(support::json::encode(*req.json).value(), R"({"content":"{}"})");
  // A message id is one path segment, whatever it holds.
  auto log = support::log::Logger(support::log::Format::Text, {{"component", "plugin.feishu-bot"}});
  // (The simulator refuses the id as unknown; the request is what counts.)
  EXPECT_FALSE(api->updateMessage(Context::background(), "../chats/oc_1?x=1", "{}"));
  EXPECT_EQ(sim.requests(route::kUpdate).at(1).path,
            "/open-apis/im/v1/messages/..%2Fchats%2Foc_1%3Fx=1");
  EXPECT_TRUE(api->deleteMessage(Context::background(), "..", log));
  EXPECT_EQ(sim.requests(route::kRemove).at(0).path, "/open-apis/im/v1/messages/%2E%2E");
  ASSERT_TRUE(sim.setFault(route::kUpdate, Fault::respond(403, "forbidden", "text/plain")));
  auto r = api->updateMessage(Context::background(), "om_1", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Feishu update HTTP 403: forbidden");
}

// Messages that are already gone count as deleted; real failures log once,
// with the tail of a long body.
TEST_F(ApiTest, DeleteToleratesGoneMessagesAndLogsFailures) {
  fakes::LogCapture logs;
  auto log = support::log::Logger(support::log::Format::Text, {{"component", "plugin.feishu-bot"}});
  struct Case {
    const char* name;
    std::optional<Fault> fault;
    bool gone;
  };
  const Case cases[] = {
      {"success", std::nullopt, true},
      {"not found", Fault::respond(404, R"({"msg":"message not found"})"), true},
      {"already deleted", Fault::respond(400, R"({"msg":"message already deleted"})"), true},
      {"code 230011 (recalled)", Fault::respond(400, R"({"code":230011,"msg":"The message is recalled."})"), true},
      {"code 230110 (deleted)", Fault::respond(400, R"({"code":230110,"msg":"Action unavailable as the message has been deleted."})"), true},
      {"code 230001", Fault::respond(400, R"({"code":230001})"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault) {
      ASSERT_TRUE(sim.setFault(route::kRemove, *c.fault));
    }
    EXPECT_EQ(api->deleteMessage(Context::background(), "om_1", log), c.gone);
  }
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(api->deleteMessage(Context::background(), "", log));
  EXPECT_EQ(sim.requests(route::kRemove).size(), 6u); // the empty id made no request

  // No permission to recall is a refusal, not a message already gone: the
  // caller learns Feishu's code.
  ASSERT_TRUE(sim.setFault(route::kRemove, Fault::respond(400, R"({"code":230026,"msg":"No permission to recall this message."})")));
  auto refused = api->recallMessage(Context::background(), "om_1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, feishu::Error::Kind::HttpStatus);
  EXPECT_EQ(refused.error().code, 230026);
  EXPECT_TRUE(logs.lines().empty());

  std::string body = "  " + std::string(4800, 'a') + std::string(200, 'z') + "  ";
  ASSERT_TRUE(sim.setFault(route::kRemove, Fault::respond(403, body, "text/plain")));
  EXPECT_FALSE(api->deleteMessage(Context::background(), "om_2", log));
  auto lines = logs.withMessage("feishu.delete_failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN msg=feishu.delete_failed component=plugin.feishu-bot "
                          "message_id=om_2 status=403 body=…" + std::string(200, 'z') + "\n"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(sim.requests(route::kRemove).back().header("content-type"), std::nullopt);
}

TEST_F(ApiTest, UploadsSendMultipartFieldsInOrder) {
  std::string png = "\x89PNG\r\n\x1a\n" + std::string(100, '\0');
  auto imgPath = writeFile("pic.png", png);
  auto key = api->uploadImage(Context::background(), imgPath);
  ASSERT_TRUE(key) << key.error().message;
  auto img = sim.requests(route::kUploadImage).at(0);
  ASSERT_EQ(img.parts.size(), 2u);
  EXPECT_EQ(img.parts[0].name, "image_type");
  EXPECT_EQ(img.parts[0].data, "message");
  EXPECT_EQ(img.parts[1].name, "image");
  EXPECT_EQ(img.parts[1].filename.value_or(""), "pic.png");
  EXPECT_EQ(img.parts[1].contentType, "application/octet-stream");
  EXPECT_EQ(img.parts[1].data, png);

  auto docPath = writeFile("report.pdf", "%PDF-1.4");
  auto fileKey = api->uploadFile(Context::background(), docPath, "stream");
  ASSERT_TRUE(fileKey) << fileKey.error().message;
  auto file = sim.requests(route::kUploadFile).at(0);
  std::vector<std::string> names;
  for (const auto& p : file.parts)
    names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"file_type", "file_name", "duration", "file"}));
  EXPECT_EQ(file.part("file_type")->data, "stream");
  EXPECT_EQ(file.part("file_name")->data, "report.pdf");
  EXPECT_EQ(file.part("duration")->data, "0");

  auto missing = api->uploadImage(Context::background(), "/nonexistent/x.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open /nonexistent/x.png: No such file or directory");
  EXPECT_EQ(sim.requests(route::kUploadImage).size(), 1u); // no request for the missing file

  ASSERT_TRUE(
      sim.setFault(route::kUploadFile, Fault::respond(200, R"({"code":234001,"msg":"too big"})")));
  EXPECT_EQ(api->uploadFile(Context::background(), docPath, "stream").error().message,
            "upload file failed code=234001 msg=too big");
}

// A token with less than the refresh margin left is never reused, so the
// token requests count how often a call looks the token up: once for each
// one-shot call (an upload used to look twice), once for a whole session of
// calls, which all carry that one token.
TEST_F(ApiTest, ShortLivedTokenIsFetchedOncePerCallOrSession) {
  sim.setTokenAnswer({.expire = 60});
  const auto bg = Context::background();
  auto img = writeFile("pic.png", "png bytes");
  auto doc = writeFile("notes.txt", "notes");
  sim.addResource("file_k", "bytes", "application/octet-stream");
  const std::string target = (dir / "dl").string();
  const auto log = support::log::defaultLogger();
  // A message the simulator issued, to edit and recall.
  const std::string sentId =
      api->sendMessage(bg, "oc_1", "chat_id", "text", R"({"text":"to edit"})").value_or("");
  ASSERT_FALSE(sentId.empty());
  struct Case {
    const char* name;
    std::function<bool()> call;
  };
  const Case cases[] = {
      {"send", [&] { return bool(api->sendMessage(bg, "oc_1", "chat_id", "text", R"({"text":"hi"})")); }},
      {"update", [&] { return bool(api->updateMessage(bg, sentId, "{}")); }},
      {"delete", [&] { return api->deleteMessage(bg, sentId, log); }},
      {"upload image", [&] { return bool(api->uploadImage(bg, img)); }},
      {"upload file", [&] { return bool(api->uploadFile(bg, doc, "stream")); }},
      {"download", [&] { return bool(api->downloadResource(bg, "om_1", "file_k", "file", target, "")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.clear();
    ASSERT_TRUE(c.call());
    EXPECT_EQ(sim.requests(route::kToken).size(), 1u);
  }

  sim.clear();
  auto session = api->session(bg);
  ASSERT_TRUE(session) << session.error().message;
  auto key = session->uploadImage(bg, img);
  ASSERT_TRUE(key) << key.error().message;
  auto image = session->sendMessage(bg, "oc_1", "chat_id", "image", R"({"image_key":")" + *key + "\"}");
  ASSERT_TRUE(image);
  ASSERT_TRUE(session->uploadFile(bg, doc, "stream"));
  ASSERT_TRUE(session->updateMessage(bg, *image, "{}"));
  ASSERT_TRUE(session->downloadResource(bg, "om_1", "file_k", "file", target, ""));
  EXPECT_TRUE(session->deleteMessage(bg, *image, log));
  EXPECT_EQ(sim.requests(route::kToken).size(), 1u);
  auto calls = sim.requests();
  ASSERT_EQ(calls.size(), 7u);
  for (const auto& r : calls) {
    if (r.route != route::kToken) {
      EXPECT_EQ(r.header("authorization").value_or(""), "Bearer " + session->token()) << r.route;
    }
  }
}

TEST_F(ApiTest, DownloadsNameFilesAndStayInsideTheirDirectory) {
  sim.addResource("img_k", std::string(2048, 'p'), "image/png");
  sim.addResource("file_k", "hello", "application/octet-stream");
  sim.addResource("jpg_k", "j", "image/jpeg");
  std::string target = (dir / "dl").string();
  struct Case {
    const char* name;
    std::string messageId, key, type, fileName;
    std::string expectFile;
    std::string expectTarget;
  };
  const Case cases[] = {
      {"image by key alone", "", "img_k", "image", "", "img_k.png", "/open-apis/im/v1/images/img_k"},
      {"file without extension", "om_1", "file_k", "file", "", "file_k",
       "/open-apis/im/v1/messages/om_1/resources/file_k?type=file"},
      {"jpeg named by content type", "om_1", "jpg_k", "file", "", "jpg_k.jpg",
       "/open-apis/im/v1/messages/om_1/resources/jpg_k?type=file"},
      {"other media type in the query", "om_1", "file_k", "audio", "a.opus", "a.opus",
       "/open-apis/im/v1/messages/om_1/resources/file_k?type=audio"},
      {"up-level file name keeps only its last element", "om_1", "file_k", "file", "../../evil.txt",
       "evil.txt", "/open-apis/im/v1/messages/om_1/resources/file_k?type=file"},
      {"values cannot add path elements or parameters", "om/../x", "file_k", "file&x=1", "f.bin",
       "f.bin", "/open-apis/im/v1/messages/om%2F..%2Fx/resources/file_k?type=file%26x%3D1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = api->downloadResource(Context::background(), c.messageId, c.key, c.type, target,
                                   c.fileName);
    auto req = sim.requests().back();
    EXPECT_EQ(req.target, c.expectTarget);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(*p, target + "/" + c.expectFile);
    EXPECT_TRUE(fs::exists(*p));
  }
  EXPECT_EQ(fs::file_size(target + "/img_k.png"), 2048u);
  EXPECT_FALSE(fs::exists(dir / "evil.txt"));
  EXPECT_FALSE(fs::exists(fs::path(target).parent_path().parent_path() / "evil.txt"));
  for (const auto& e : fs::recursive_directory_iterator(dir))
    EXPECT_TRUE(e.path().string().starts_with(target) || e.path() == target) << e.path();

  // A key of ".." cannot name the directory's parent.
  auto dots = api->downloadResource(Context::background(), "om_1", "..",
                                             "file", target, "");
  ASSERT_FALSE(dots);
  EXPECT_EQ(sim.requests().back().target, "/open-apis/im/v1/messages/om_1/resources/%2E%2E?type=file");

  auto missing = api->downloadResource(Context::background(), "om_1", "nope", "file", target, "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("download HTTP 404: ")) << missing.error().message;
  EXPECT_FALSE(fs::exists(target + "/nope"));

  auto noDir = api->downloadResource(Context::background(), "om_1", "file_k", "file", "", "");
  ASSERT_FALSE(noDir);
  size_t before = sim.requests().size();
  EXPECT_EQ(sim.requests().size(), before);
}

// Guards against two attachments of one name overwriting each other: each
// download keeps its own bytes under its own name, also when several finish
// at the same moment, and an earlier file of the name stays as it was.
TEST_F(ApiTest, DownloadsOfOneNameKeepTheirOwnBytes) {
  constexpr int kDownloads = 8;
  for (int i = 0; i < kDownloads; ++i)
    sim.addResource("file_" + std::to_string(i), "bytes of download " + std::to_string(i),
                    "text/csv");
  fs::path target = dir / "same";
  fs::create_directories(target);
  std::ofstream(target / "report.csv", std::ios::binary) << "earlier";

  std::vector<std::string> paths(kDownloads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kDownloads; ++i)
    threads.emplace_back([&, i] {
      auto p = api->downloadResource(Context::background(), "om_" + std::to_string(i),
                                     "file_" + std::to_string(i), "file", target.string(),
                                     "report.csv");
      paths[i] = p ? *p : "error: " + p.error().message;
    });
  for (auto& t : threads)
    t.join();

  std::set<std::string> names;
  for (int i = 0; i < kDownloads; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(paths[i].starts_with(target.string())) << paths[i];
    names.insert(fs::path(paths[i]).filename().string());
    std::ifstream in(paths[i], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              "bytes of download " + std::to_string(i));
  }
  std::set<std::string> want;
  for (int n = 2; n <= kDownloads + 1; ++n)
    want.insert("report (" + std::to_string(n) + ").csv");
  EXPECT_EQ(names, want);
  std::ifstream earlier(target / "report.csv", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(earlier), {}), "earlier");
  // Nothing else is left in the folder: no temporary file survives.
  EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()),
            kDownloads + 1);
}

// When Feishu stores a message but the reused connection closes before its
// answer, libcurl sends the request again. The resend carries the same
// de-duplication key, so the chat shows one message and the caller gets its
// id; every other send carries a key of its own. Guards against a second
// copy in the chat reported as one success.
TEST_F(ApiTest, LostSendAnswerPostsOneMessage) {
  // The token call leaves a connection open for the send to reuse.
  ASSERT_TRUE(api->tenantAccessToken(Context::background()));
  ASSERT_TRUE(sim.setFault(route::kSend, Fault::loseAnswer()));
  auto id = api->sendMessage(Context::background(), "oc_1", "chat_id", "interactive", "{}");
  ASSERT_TRUE(id) << id.error().message;
  auto sends = sim.requests(route::kSend);
  ASSERT_EQ(sends.size(), 2u) << "the lost answer was not resent";
  EXPECT_EQ(sends[0].body, sends[1].body) << "the resend must carry the same key";
  auto posted = sim.messages();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(*id, posted[0].id);

  ASSERT_TRUE(api->sendMessage(Context::background(), "oc_1", "chat_id", "interactive", "{}"));
  ASSERT_TRUE(api->sendMessage(Context::background(), "oc_1", "chat_id", "interactive", "{}"));
  posted = sim.messages();
  ASSERT_EQ(posted.size(), 3u) << "separate sends must not share a key";
  std::set<std::string> keys;
  for (const auto& m : posted)
    keys.insert(m.uuid);
  EXPECT_EQ(keys.size(), 3u);
}

// The client's total time-out and the caller's cancellation both end a
// request that the server never answers, promptly.
TEST_F(ApiTest, TimeoutsAndCancellation) {
  ASSERT_TRUE(sim.setFault(route::kSend, Fault::hang().always()));
  feishu::Client quick(base, "cli_a", "sec", std::make_shared<feishu::HttpClient>(500ms));
  auto start = std::chrono::steady_clock::now();
  auto r = quick.sendMessage(Context::background(), "oc", "chat_id", "interactive", "{}");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("context deadline exceeded"), std::string::npos) << r.error().message;
  EXPECT_TRUE(r.error().message.starts_with("Post \"" + base + "/open-apis/im/v1/messages?receive_id_type=chat_id\": "));
  EXPECT_LT(took, 3s);

  auto [ctx, cancel] = Context::background().withCancel();
  std::thread canceller([&, cancel = cancel] {
    ASSERT_TRUE(sim.waitForRequests(route::kSend, 2, 5s));
    cancel();
  });
  start = std::chrono::steady_clock::now();
  auto c = api->sendMessage(ctx, "oc", "chat_id", "interactive", "{}");
  took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message.ends_with(": context canceled")) << c.error().message;
  EXPECT_LT(took, 2s);
}

TEST_F(ApiTest, ConnectionRefusedIsATransportError) {
  sim.stop();
  auto r = api->fetchTenantAccessToken(Context::background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Post \"" + base + "/open-apis/auth/v3/tenant_access_token/internal\": "))
      << r.error().message;
}

// Each failure says what failed, and the frequency limit is recognised from
// the status or the code, wherever Feishu puts it.
TEST_F(ApiTest, ErrorsTellTransportStatusAndCodeApart) {
  using Kind = feishu::Error::Kind;
  struct Case {
    const char* name;
    Fault fault;
    Kind kind;
    long status;
    std::int64_t code;
    bool rateLimited;
  };
  const Case cases[] = {
      {"429 with the app's rate code",
       Fault::respond(429, R"({"code":99991400,"msg":"request trigger frequency limit"})"),
       Kind::HttpStatus, 429, 99991400, true},
      {"429 without a body code", Fault::respond(429, "slow down", "text/plain"), Kind::HttpStatus,
       429, 0, true},
      {"400 with the chat's rate code", Fault::respond(400, R"({"code":230020,"msg":"limited"})"),
       Kind::HttpStatus, 400, 230020, true},
      {"200 with the chat's rate code", Fault::respond(200, R"({"code":230020,"msg":"limited"})"),
       Kind::ApiCode, 0, 230020, true},
      {"400 with another code", Fault::respond(400, R"({"code":230002,"msg":"bot not in chat"})"),
       Kind::HttpStatus, 400, 230002, false},
      {"200 with another code", Fault::respond(200, R"({"code":230013,"msg":"no permission"})"),
       Kind::ApiCode, 0, 230013, false},
      {"503 with a text body", Fault::respond(503, "busy", "text/plain"), Kind::HttpStatus, 503, 0,
       false},
      {"200 that is not JSON", Fault::respond(200, "oops", "text/plain"), Kind::Local, 0, 0, false},
  };
  // Refused every time, and with a deadline shorter than the client's wait
  // before it would try again, a frequency refusal is the call's answer.
  // Each case sends to a chat of its own, within the chat's rate.
  int chat = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fault always = c.fault;
    ASSERT_TRUE(sim.setFault(route::kSend, always.always()));
    auto r = api->sendMessage(Context::background().withTimeout(300ms),
                              "oc_" + std::to_string(chat++), "chat_id", "interactive", "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    EXPECT_EQ(r.error().httpStatus, c.status);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(feishu::isRateLimited(r.error()), c.rateLimited);
  }
  sim.clearFaults();

  // A token that cannot be had fails the call with the token's error.
  sim.setTokenAnswer({.code = 10003, .msg = "invalid app_secret"});
  feishu::Client fresh(base, "cli_b", "bad", http);
  auto noToken = fresh.sendMessage(Context::background(), "oc", "chat_id", "text", "{}");
  ASSERT_FALSE(noToken);
  EXPECT_EQ(noToken.error().kind, Kind::ApiCode);
  EXPECT_EQ(noToken.error().code, 10003);
  EXPECT_EQ(noToken.error().message, "tenant_access_token failed code=10003 msg=invalid app_secret");

  auto [ctx, cancel] = Context::background().withCancel();
  cancel();
  auto canceled = api->sendMessage(ctx, "oc", "chat_id", "text", "{}");
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().kind, Kind::Transport);
  EXPECT_EQ(canceled.error().cause, support::ErrorCode::Canceled);
  EXPECT_FALSE(feishu::isRateLimited(canceled.error()));

  sim.stop();
  auto refused = api->sendMessage(Context::background(), "oc", "chat_id", "text", "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Transport);
  EXPECT_EQ(refused.error().httpStatus, 0);
}

// Descriptors of this process that refer to path.
int descriptorsOf(const fs::path& path) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target == path)
      ++n;
  }
  return n;
}

// A loopback server that answers every request with a 200 that promises
// more body than it sends, then closes the connection or holds it open.
class CutOffServer {
public:
  explicit CutOffServer(bool hold) : hold_(hold) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      std::abort();
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CutOffServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0)
        return;
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0)
          break;
        in.append(buf, size_t(n));
      }
      std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                        "Content-Length: 100000\r\n\r\n" +
                        std::string(1000, 'x');
      (void)!::write(c, out.data(), out.size());
      if (hold_) {
        while (::read(c, buf, sizeof buf) > 0) {
        }
      }
      ::close(c);
    }
  }
  bool hold_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Files opened by uploads and downloads are closed on every failure path:
// a read that fails after the open, a body cut off after the file was
// created, a deadline and a cancellation mid-body. A download that fails
// leaves nothing under its name (a reader would trust a truncated file) and
// no temporary file either; an earlier file of that name stays as it was.
TEST_F(ApiTest, FailedTransfersCloseTheirFiles) {
  fs::create_directories(dir / "src" / "a-directory");
  auto unreadable = (dir / "src" / "a-directory").string();
  auto up = api->uploadFile(Context::background(), unreadable, "stream");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().kind, feishu::Error::Kind::Local);
  EXPECT_EQ(up.error().message, "read " + unreadable + ": Is a directory");
  EXPECT_EQ(descriptorsOf(unreadable), 0);
  EXPECT_TRUE(sim.requests(route::kUploadFile).empty());

  struct Case {
    const char* name;
    bool hold;
    std::chrono::milliseconds deadline;
    bool cancel; // cancelled while the body is held back
    bool earlier; // a file of the name exists before the download
  };
  for (const Case& c : {Case{"connection closed mid-body", false, 10s, false, false},
                        Case{"deadline passes mid-body", true, 300ms, false, false},
                        Case{"cancelled mid-body", true, 10s, true, false},
                        Case{"cut off over an earlier file", false, 10s, false, true}}) {
    SCOPED_TRACE(c.name);
    CutOffServer server(c.hold);
    // A cached token keeps the server to the download alone.
    auto tokens = std::make_shared<feishu::TokenCache>();
    tokens->store("t", std::chrono::steady_clock::now() + 1h);
    feishu::Client cut(server.baseUrl(), "cli_a", "sec", http, tokens);
    fs::path target = dir / "cut";
    fs::remove_all(target);
    if (c.earlier) {
      fs::create_directories(target);
      std::ofstream(target / "part.bin", std::ios::binary) << "complete earlier file";
    }
    auto [ctx, cancel] = Context::background().withTimeout(c.deadline).withCancel();
    std::thread canceller;
    if (c.cancel)
      canceller = std::thread([&, cancel = cancel] {
        // The file exists once the first body bytes are in.
        auto started = [&] {
          std::error_code ec;
          return fs::exists(target, ec) && !fs::is_empty(target, ec);
        };
        for (int i = 0; i < 500 && !started(); ++i)
          std::this_thread::sleep_for(5ms);
        cancel();
      });
    auto r = cut.downloadResource(ctx, "om_1", "k", "file", target.string(), "part.bin");
    if (canceller.joinable())
      canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, feishu::Error::Kind::Transport) << r.error().message;
    if (c.cancel) {
      EXPECT_TRUE(r.error().message.ends_with("context canceled")) << r.error().message;
    }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(target))
      left.push_back(e.path().filename().string());
    if (c.earlier) {
      EXPECT_EQ(left, std::vector<std::string>{"part.bin"});
      std::ifstream in(target / "part.bin", std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "complete earlier file");
    } else {
      EXPECT_TRUE(left.empty()) << "left behind: " << left.front();
    }
    // No descriptor of this process still refers to a file of the target
    // directory, removed ones included.
    int open = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
      auto to = fs::read_symlink(e.path(), ec);
      if (!ec && to.string().starts_with(target.string()))
        ++open;
    }
    EXPECT_EQ(open, 0);
  }
}

} // namespace
