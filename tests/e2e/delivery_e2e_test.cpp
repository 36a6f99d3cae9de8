// End-to-end: the plugin executable, the fake host and the Feishu simulator.

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/plugin_process.h"
#include "feishusim/sim.h"
#include "support/json.h"

namespace {

using namespace std::chrono_literals;
using feishusim::Fault;
namespace bj = boost::json;
namespace fs = std::filesystem;
namespace route = feishusim::route;

struct DeliveryE2E : ::testing::Test {
  feishusim::Simulator sim;
  std::unique_ptr<devhost::PluginProcess> p;
  fs::path dir;

  void SetUp() override {
    ASSERT_TRUE(sim.start());
    // The chats the bot is in; a send anywhere else is refused.
    sim.addChat("oc_1");
    sim.addChat("oc_team");
    dir = fs::temp_directory_path() /
          ("feishu-e2e-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    p.reset();
    fs::remove_all(dir);
  }

  bj::object config() {
    auto cfg = fakes::loopbackConfig(sim.baseUrl());
    cfg["download_dir"] = (dir / "downloads").string();
    cfg["stream_enabled"] = false;
    return cfg;
  }

  void start(bj::object cfg, std::function<void(devhost::FakeHost&)> arrange = {}) {
    p = fakes::spawnPlugin({.configureHost = arrange});
    ASSERT_TRUE(p);
    auto load = host().request("lifecycle.load", bj::object{{"config", cfg}});
    ASSERT_TRUE(load && load->kind == "RESPONSE");
    ASSERT_TRUE(p->waitForLog("feishu.perception.started", 5s));
  }
  devhost::FakeHost& host() { return p->host(); }

  devhost::Envelope send(bj::object target, bj::array parts) {
    auto r = host().request("transmission.send",
                            bj::object{{"target", target}, {"message", bj::object{{"parts", parts}}}});
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : devhost::Envelope{};
  }
  std::string file(const std::string& name, const std::string& content) {
    auto path = dir / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
};

bj::object toChat(const std::string& id) { return {{"platform", "feishu"}, {"platform_chat_id", id}}; }
bj::object text(const std::string& t) { return {{"type", "text"}, {"text", t}}; }

// Text, image, text: three messages in order, the image uploaded first, one
// token for the whole delivery, and the id of the last message in the result.
TEST_F(DeliveryE2E, TextImageTextLandAsThreeMessages) {
  start(config());
  auto png = file("chart.png", "\x89PNG fake image bytes");
  auto r = send(toChat("oc_team"), bj::array{text("  **hello**  "), bj::object{{"type", "image"}, {"file_path", png}}, text("bye")});
  auto sends = sim.requests(route::kSend);
  ASSERT_EQ(sends.size(), 3u);
  // The simulator numbers messages from om_1: the result names the third.
  EXPECT_EQ(host().rawResultOf(r), R"({"success":true,"platform_message_id":"om_3"})");
  auto result = r.resultValue()->as_object();
  EXPECT_TRUE(result.at("success").as_bool());
  auto sendIds = [&] {
    std::vector<std::string> ids;
    for (const auto& s : sends)
      ids.push_back(s.json->at("msg_type").as_string().c_str());
    return ids;
  }();
  EXPECT_EQ(sendIds, (std::vector<std::string>{"interactive", "image", "interactive"}));
  for (const auto& s : sends) {
    EXPECT_EQ(s.target, "/open-apis/im/v1/messages?receive_id_type=chat_id");
    EXPECT_EQ(s.json->at("receive_id").as_string(), "oc_team");
  }
  EXPECT_EQ(sends[0].json->at("content").as_string(),
            R"({"body":{"elements":[{"content":"**hello**","tag":"markdown"}]},"config":{"update_multi":true},"schema":"2.0"})");
  auto upload = sim.requests(route::kUploadImage);
  ASSERT_EQ(upload.size(), 1u);
  EXPECT_EQ(upload[0].part("image")->filename.value_or(""), "chart.png");
  EXPECT_EQ(upload[0].part("image")->data, "\x89PNG fake image bytes");
  EXPECT_EQ(sends[1].json->at("content").as_string(), R"({"image_key":"img_1"})");
  EXPECT_EQ(sim.requests(route::kToken).size(), 1u);
  // The result carries the third message's id (the simulator numbers them).
  EXPECT_EQ(result.at("platform_message_id").as_string().subview().substr(0, 3), "om_");
}

TEST_F(DeliveryE2E, RecipientAndPartRules) {
  auto cfg = config();
  cfg["default_receive_id_type"] = "Union_ID";
  start(cfg);
  struct Case {
    const char* name;
    bj::object target;
    bj::array parts;
    std::string result;     // exact raw result, or "" to skip
    std::string idType;     // expected receive_id_type of the last send, or ""
  };
  const Case cases[] = {
      {"user id uses the configured id type",
       {{"platform", "feishu"}, {"platform_user_id", "ou_1"}}, {text("x")}, "", "union_id"},
      {"chat id wins over user id",
       {{"platform", "feishu"}, {"platform_user_id", "ou_1"}, {"platform_chat_id", "oc_1"}}, {text("x")}, "", "chat_id"},
      {"empty chat id falls back to the user",
       {{"platform", "feishu"}, {"platform_user_id", "ou_2"}, {"platform_chat_id", ""}}, {text("x")}, "", "union_id"},
      {"no recipient", {{"platform", "feishu"}}, {text("x")},
       R"({"success":false,"error":"missing target chat_id or user_id"})", ""},
      {"only parts of another type", toChat("oc_1"), {bj::object{{"type", "video"}}}, R"({"success":true})", ""},
      {"no parts", toChat("oc_1"), {}, R"({"success":false,"error":"no sendable parts in message"})", ""},
      {"blank text then an image without a path", toChat("oc_1"),
       {text("   "), bj::object{{"type", "image"}}}, R"({"success":false,"error":"image part missing file_path"})", ""},
      {"file without a path", toChat("oc_1"), {bj::object{{"type", "file"}, {"file_path", ""}}},
       R"({"success":false,"error":"file part missing file_path"})", ""},
      {"missing local file", toChat("oc_1"), {bj::object{{"type", "file"}, {"file_path", "/nonexistent/f.txt"}}},
       R"({"success":false,"error":"open /nonexistent/f.txt: No such file or directory"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = sim.requests(route::kSend).size();
    auto r = send(c.target, c.parts);
    if (!c.result.empty()) {
      EXPECT_EQ(host().rawResultOf(r), c.result);
    }
    if (!c.idType.empty()) {
      auto sends = sim.requests(route::kSend);
      ASSERT_EQ(sends.size(), before + 1);
      EXPECT_EQ(sends.back().param("receive_id_type").value_or(""), c.idType);
    } else if (c.result.find("success\":false") != std::string::npos) {
      EXPECT_EQ(sim.requests(route::kSend).size(), before);
    }
  }
}

TEST_F(DeliveryE2E, FeishuFailuresBecomeResultErrors) {
  auto cfg = config();
  cfg["request_timeout_seconds"] = 1;
  start(cfg);
  std::string big(1000, 'b');
  struct Case {
    const char* name;
    const std::string_view routeName;
    Fault fault;
    std::string errorPrefix;
  };
  const Case cases[] = {
      {"send answer that is not JSON", route::kSend, Fault::respond(200, "<html>", "text/html"),
       "Feishu send decode failed: "},
      {"500 with a 1000-byte body", route::kSend, Fault::respond(500, big, "text/plain"),
       "Feishu send returned HTTP 500: " + big.substr(0, 300)},
      {"hang past the request time-out", route::kSend, Fault::hang(),
       "Post \"" + sim.baseUrl() +
           "/open-apis/im/v1/messages?receive_id_type=chat_id\": context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim.setFault(c.routeName, c.fault));
    auto start = std::chrono::steady_clock::now();
    auto r = send(toChat("oc_1"), {text("hi")});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    auto res = r.resultValue()->as_object();
    EXPECT_FALSE(res.at("success").as_bool());
    std::string err(res.at("error").as_string());
    EXPECT_TRUE(err.starts_with(c.errorPrefix)) << err;
    if (std::string(c.name).starts_with("500")) {
      EXPECT_EQ(err, c.errorPrefix);
    }
  }
}

// An image or file that Feishu refuses for its size fails the delivery with
// Feishu's answer in the error, and posts no message for that part.
TEST_F(DeliveryE2E, UploadsFeishuRefusesFailTheDelivery) {
  start(config());
  struct Case {
    const char* name;
    const char* type;
    std::size_t size;
    std::string error;
  };
  const Case cases[] = {
      {"image over 10 MB", "image", (10u << 20) + 1,
       R"(upload image HTTP 400: {"code":234006,"msg":"The file size exceed the max value."})"},
      {"empty file", "file", 0,
       R"(upload file HTTP 400: {"code":234010,"msg":"File's size can't be 0."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.clear();
    auto path = file(std::string("part.") + c.type, std::string(c.size, 'x'));
    auto r = send(toChat("oc_1"), {bj::object{{"type", c.type}, {"file_path", path}}});
    auto res = r.resultValue()->as_object();
    EXPECT_FALSE(res.at("success").as_bool());
    EXPECT_EQ(std::string(res.at("error").as_string()), c.error);
    EXPECT_TRUE(sim.requests(route::kSend).empty());
  }
}

TEST_F(DeliveryE2E, ConnectionRefused) {
  auto cfg = config();
  std::string base = sim.baseUrl();
  sim.stop();
  start(cfg);
  auto r = send(toChat("oc_1"), {text("hi")});
  std::string err(r.resultValue()->at("error").as_string());
  EXPECT_TRUE(err.starts_with("Post \"" + base + "/open-apis/auth/v3/tenant_access_token/internal\": ")) << err;
}

// One token serves several deliveries until it comes within two minutes of
// its expiry; then the next delivery fetches a new one.
TEST_F(DeliveryE2E, TokenIsCachedUntilNearExpiry) {
  sim.setTokenAnswer({.expire = 122});
  start(config());
  for (int i = 0; i < 3; ++i)
    send(toChat("oc_1"), {text("m" + std::to_string(i))});
  EXPECT_EQ(sim.requests(route::kToken).size(), 1u);
  std::this_thread::sleep_for(2200ms);
  send(toChat("oc_1"), {text("later")});
  EXPECT_EQ(sim.requests(route::kToken).size(), 2u);
  auto sends = sim.requests(route::kSend);
  EXPECT_EQ(sends.front().header("authorization").value_or(""), "Bearer t-1");
  EXPECT_EQ(sends.back().header("authorization").value_or(""), "Bearer t-2");
}

// A token with less than two minutes left is never reused, so each delivery
// fetches one; that one token then serves every upload and send of the
// delivery. Guards against parts that each look the token up again, which
// costs a token request per call once the cached token nears its expiry.
TEST_F(DeliveryE2E, ShortLivedTokenIsFetchedOncePerDelivery) {
  sim.setTokenAnswer({.expire = 60});
  start(config());
  auto png = file("chart.png", "\x89PNG fake image bytes");
  auto doc = file("notes.txt", "meeting notes");
  const bj::array parts{text("hello"), bj::object{{"type", "image"}, {"file_path", png}},
                        bj::object{{"type", "file"}, {"file_path", doc}}};
  for (int delivery = 1; delivery <= 2; ++delivery) {
    SCOPED_TRACE(delivery);
    sim.clear();
    auto r = send(toChat("oc_1"), parts);
    ASSERT_TRUE(r.resultValue()->at("success").as_bool()) << host().rawResultOf(r);
    EXPECT_EQ(sim.requests(route::kToken).size(), 1u);
    EXPECT_EQ(sim.requests(route::kSend).size(), 3u);
    // The simulator numbers its tokens t-1, t-2, ...
    const std::string bearer = "Bearer t-" + std::to_string(delivery);
    for (auto name : {route::kUploadImage, route::kUploadFile, route::kSend}) {
      for (const auto& req : sim.requests(name))
        EXPECT_EQ(req.header("authorization").value_or(""), bearer) << req.route;
    }
  }
}

// A host that gives up on a delivery (CANCEL) ends the Feishu call at once.
TEST_F(DeliveryE2E, CancelledRequestAbortsFeishuCall) {
  start(config());
  ASSERT_TRUE(sim.setFault(route::kSend, Fault::hang()));
  std::string id = host().send("transmission.send",
                               bj::object{{"target", toChat("oc_1")},
                                          {"message", bj::object{{"parts", bj::array{text("hi")}}}}});
  ASSERT_TRUE(sim.waitForRequests(route::kSend, 1, 5s));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(host().sendEnvelope(bus::makeCancel(id)));
  auto r = host().waitReply(id, 5s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  std::string err(r->resultValue()->at("error").as_string());
  EXPECT_TRUE(err.ends_with(": context canceled")) << err;
}

// Feishu stored the message but the reused connection closed before its
// answer: the resend must not post a second copy, and the delivery reports
// the one message it made.
TEST_F(DeliveryE2E, LostAnswerPostsTheMessageOnce) {
  start(config());
  send(toChat("oc_1"), {text("warm-up")}); // leaves a connection to reuse
  ASSERT_TRUE(sim.setFault(route::kSend, Fault::loseAnswer()));
  auto r = send(toChat("oc_1"), {text("only once")});
  auto res = r.resultValue()->as_object();
  ASSERT_TRUE(res.at("success").as_bool()) << host().rawResultOf(r);
  auto posted = sim.messages();
  ASSERT_EQ(posted.size(), 2u) << "a lost answer posted a copy";
  EXPECT_NE(posted[1].content.find("only once"), std::string::npos);
  EXPECT_EQ(res.at("platform_message_id").as_string(), posted[1].id);
  EXPECT_EQ(sim.requests(route::kSend).size(), 3u) << "the lost answer was not resent";
}

// A download that fails mid-body (cut off, past the request time-out, or
// cancelled by the host) leaves no truncated file under the name a later
// reader trusts, no temporary file, and an earlier file of that name intact.
TEST_F(DeliveryE2E, FailedDownloadLeavesNoPartialFile) {
  auto cfg = config();
  cfg["request_timeout_seconds"] = 1;
  start(cfg);
  sim.addResource("file_v2_doc", std::string(100000, 'd'), "application/pdf");
  const fs::path downloads = dir / "downloads";
  fs::create_directories(downloads);
  std::ofstream(downloads / "report.pdf") << "earlier complete report";
  bj::object args{{"file_key", "file_v2_doc"}, {"message_id", "om_1"}, {"file_name", "report.pdf"}};
  struct Case {
    const char* name;
    Fault fault;
    bool cancel;
    std::string error; // the tool's error ends with this
  };
  const Case cases[] = {
      {"body cut off", Fault::cutBody(5000), false, ""},
      {"body stalls past the request time-out", Fault::cutBody(5000).thenHang(), false,
       "context deadline exceeded (Client.Timeout exceeded while awaiting response)"},
      {"host cancels mid-body", Fault::cutBody(5000).thenHang(), true, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim.setFault(route::kResource, c.fault));
    std::string id = host().send("tool.execute", bj::object{{"name", "feishu_download"}, {"args", args}});
    if (c.cancel) {
      ASSERT_TRUE(sim.waitForRequests(route::kResource, 1, 5s));
      std::this_thread::sleep_for(200ms); // the first body bytes are in
      ASSERT_TRUE(host().sendEnvelope(bus::makeCancel(id)));
    }
    auto r = host().waitReply(id, 10s);
    ASSERT_TRUE(r) << r.error().message;
    auto res = r->resultValue()->as_object();
    EXPECT_FALSE(res.at("success").as_bool()) << host().rawResultOf(*r);
    std::string err(res.at("error").as_string());
    EXPECT_TRUE(err.ends_with(c.error)) << err;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(downloads))
      left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"report.pdf"});
    std::ifstream in(downloads / "report.pdf");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier complete report");
    sim.clear();
  }
  // A whole body lands next to the earlier file, which it leaves as it was.
  sim.clearFaults();
  auto ok = host().request("tool.execute", bj::object{{"name", "feishu_download"}, {"args", args}});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->resultValue()->at("success").as_bool()) << host().rawResultOf(*ok);
  EXPECT_EQ(fs::file_size(downloads / "report (2).pdf"), 100000u);
  std::ifstream earlier(downloads / "report.pdf");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(earlier), {}), "earlier complete report");
}

TEST_F(DeliveryE2E, DownloadToolSavesFiles) {
  start(config());
  sim.addResource("img_v2_abc", std::string(2048, 'x'), "image/png");
  sim.addResource("file_v2_doc", "document", "application/pdf");
  auto exec = [&](bj::object args) {
    auto r = host().request("tool.execute", bj::object{{"name", "feishu_download"}, {"args", args}});
    EXPECT_TRUE(r && r->kind == "RESPONSE");
    return r ? host().rawResultOf(*r) : std::string();
  };
  std::string downloads = (dir / "downloads").string();
  auto saved = exec({{"file_key", "img_v2_abc"}, {"resource_type", "image"}, {"file_name", "a.png"}});
  EXPECT_EQ(saved,
            R"x({"success":true,"output":"已下载到 )x" + downloads +
                R"x(/a.png (2048 bytes)","data":{"file_path":")x" + downloads +
                R"x(/a.png","size":2048}})x");
  EXPECT_EQ(fs::file_size(downloads + "/a.png"), 2048u);
  // The long connection talks to the simulator too, so look at the route only.
  EXPECT_EQ(sim.requests(route::kImage).back().target, "/open-apis/im/v1/images/img_v2_abc");

  // An empty resource type means "file"; the name comes from the content type.
  auto r = exec({{"file_key", "file_v2_doc"}, {"message_id", "om_1"}, {"resource_type", ""}});
  EXPECT_NE(r.find(downloads + "/file_v2_doc.pdf (8 bytes)"), std::string::npos) << r;
  EXPECT_EQ(sim.requests(route::kResource).back().target,
            "/open-apis/im/v1/messages/om_1/resources/file_v2_doc?type=file");

  // A name with directory parts is reduced to its last element.
  r = exec({{"file_key", "file_v2_doc"}, {"message_id", "om_1"}, {"file_name", "../../../escape.pdf"}});
  EXPECT_NE(r.find(downloads + "/escape.pdf"), std::string::npos) << r;
  EXPECT_FALSE(fs::exists(dir / "escape.pdf"));

  auto numberKey = exec({{"file_key", 42}});
  EXPECT_EQ(numberKey, R"({"success":false,"error":"file_key is required"})");
  auto blankKey = exec({{"file_key", "   "}});
  EXPECT_EQ(blankKey, R"({"success":false,"error":"file_key is required"})");
  r = exec({{"file_key", "missing"}, {"message_id", "om_1"}});
  EXPECT_NE(r.find(R"("error":"download HTTP 404: )"), std::string::npos) << r;
  EXPECT_FALSE(fs::exists(downloads + "/missing"));
}

// 250 pending deletions are cleaned in three pages; records without a message
// id or with a value that is not an object stay; an already-deleted message
// is tolerated silently.
TEST_F(DeliveryE2E, PendingDeletionsAreCleanedAtStart) {
  auto arrange = [](devhost::FakeHost& h) {
    for (int i = 0; i < 250; ++i) {
      std::string mid = fmt::format("om_{:03}", i);
      h.putStorage("pending_deletes", "oc_1:" + mid, bj::object{{"chat_id", "oc_1"}, {"message_id", mid}});
    }
    h.putStorage("pending_deletes", "oc_1:", bj::object{{"chat_id", "oc_1"}, {"message_id", ""}});
    h.putStorage("pending_deletes", "zz-string", "oc_1:om_x");
  };
  ASSERT_TRUE(sim.setFault(
      route::kRemove, Fault::respond(400, R"({"code":230001,"msg":"message already deleted"})")));
  start(config(), arrange);
  ASSERT_TRUE(p->waitForLog("feishu.cleanup_pending_deletes_done", 20s));
  EXPECT_EQ(sim.requests(route::kRemove).size(), 250u);
  EXPECT_EQ(sim.requests(route::kToken).size(), 1u);
  auto lists = host().requests("plugin.storage.list");
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(host().requests("plugin.storage.delete").size(), 250u);
  auto left = host().storage("pending_deletes");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(left.count("oc_1:") && left.count("zz-string"));
  auto lines = p->stderrLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("feishu.delete_failed") != std::string::npos; }),
            0);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("feishu.cleanup_pending_deletes_done") != std::string::npos; }),
            1);
}

} // namespace
