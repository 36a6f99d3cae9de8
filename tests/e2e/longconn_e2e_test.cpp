// End-to-end over the long connection: the plugin executable in its default
// receive mode, bootstrapping against the Feishu simulator, reading event
// frames from the simulator's WebSocket and emitting perceptions to the fake
// host, then acknowledging each frame.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <set>

#include <gtest/gtest.h>

#include "fakes/plugin_process.h"
#include "feishusim/callback_client.h"
#include "feishusim/sim.h"
#include "support/json.h"

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
namespace fs = std::filesystem;

std::string textEvent(const std::string& messageId, const std::string& text,
                      const std::string& token = "") {
  bj::object header{{"event_id", "ev_" + messageId}, {"event_type", "im.message.receive_v1"}};
  if (!token.empty())
    header["token"] = token;
  return support::json::encode(
             bj::object{
                 {"schema", "2.0"},
                 {"header", header},
                 {"event",
                  bj::object{
                      {"sender", bj::object{{"sender_id", bj::object{{"open_id", "ou_alice"}}}}},
                      {"message",
                       bj::object{{"message_id", messageId},
                                  {"chat_id", "oc_chat"},
                                  {"chat_type", "group"},
                                  {"create_time", "1700000000123"},
                                  {"message_type", "text"},
                                  {"content",
                                   support::json::encode(bj::object{{"text", text}}).value()}}}}}})
      .value();
}

std::optional<std::string> ackCode(const feishusim::ReceivedFrame& ack) {
  if (!ack.payload)
    return std::nullopt;
  auto v = support::json::parse(*ack.payload);
  if (!v || !v->is_object())
    return std::nullopt;
  return support::json::encode(v->as_object().at("code")).value();
}

struct LongConnE2E : ::testing::Test {
  feishusim::Simulator sim;
  std::unique_ptr<devhost::PluginProcess> plugin;

  // The app may read every group message, so the events need no mention.
  void SetUp() override { ASSERT_TRUE(sim.start({.groupMessagePermission = true})); }

  void load(bj::object extra = {}) {
    plugin = fakes::spawnPlugin();
    ASSERT_TRUE(plugin);
    auto cfg = fakes::loopbackConfig(sim.baseUrl());
    cfg["stream_enabled"] = false;
    for (auto& kv : extra)
      cfg[kv.key()] = kv.value();
    auto res = plugin->host().request("lifecycle.load", bj::object{{"config", cfg}});
    ASSERT_TRUE(res && res->kind == "RESPONSE");
    ASSERT_TRUE(sim.waitForWsConnections(1, 10s)) << "the plugin never opened the long connection";
  }

  bool waitPerceptions(std::size_t n) {
    return plugin->host().waitUntil([&] { return plugin->host().perceptions().size() >= n; }, 10s);
  }

  void TearDown() override {
    if (plugin) {
      plugin->closeStdin();
      EXPECT_EQ(plugin->wait(10s), std::optional<int>(0));
    }
  }
};

// The whole inbound road: bootstrap with the app's credentials, dial, one
// text message in, a perception record out, a 200 acknowledgement back.
TEST_F(LongConnE2E, TextMessageBecomesPerceptionAndIsAcknowledged) {
  load();
  auto boot = sim.requests(feishusim::route::kWsEndpoint);
  ASSERT_GE(boot.size(), 1u);
  EXPECT_EQ(boot[0].body, R"({"AppID":"cli_test","AppSecret":"s3cr3t-value","ClientAssertion":""})");
  EXPECT_EQ(boot[0].header("locale"), "zh");
  EXPECT_EQ(boot[0].header("user-agent"), "toviranet-feishu-plugin");
  EXPECT_EQ(sim.wsConnections()[0].service, 7);

  auto seqs = sim.pushEvent("om_1", textEvent("om_1", "hello over ws"));
  ASSERT_TRUE(seqs);
  ASSERT_TRUE(sim.waitForAcks(1, 10s));
  auto ack = sim.acks()[0];
  EXPECT_EQ(ack.seqId, (*seqs)[0]);
  EXPECT_EQ(ack.service, 7);
  EXPECT_EQ(ackCode(ack), "200");
  EXPECT_EQ(ack.payload, R"({"code":200,"headers":null,"data":null})");
  ASSERT_TRUE(ack.header("biz_rt"));
  EXPECT_EQ(ack.headers.back().first, "biz_rt");
  EXPECT_EQ(ack.header("message_id"), "om_1");

  ASSERT_TRUE(waitPerceptions(1));
  auto rec = plugin->host().perceptions()[0];
  EXPECT_EQ(rec.at("text").as_string(), "hello over ws");
  EXPECT_EQ(rec.at("content").as_string(), "hello over ws");
  EXPECT_EQ(rec.at("chat_id").as_string(), "oc_chat");
  EXPECT_EQ(rec.at("message_uid").as_string(), "om_1");
  EXPECT_EQ(rec.at("platform_user_id").as_string(), "ou_alice");
  EXPECT_EQ(rec.at("routing_key").as_string(), "feishu:chat:oc_chat");
  EXPECT_EQ(rec.at("chat_context").at("is_group_chat"), bj::value(true));
  EXPECT_EQ(rec.at("timestamp").to_number<std::int64_t>(), 1700000000123LL * 1000000);
}

// Duplicates and fragments: the same event twice is handled once; three
// fragments sent as 2, 0, 1 are joined in slot order.
TEST_F(LongConnE2E, DuplicateIsHandledOnceAndFragmentsAreJoined) {
  load();
  feishusim::EventPush twice;
  twice.copies = 2;
  ASSERT_TRUE(sim.pushEvent("om_dup", textEvent("om_dup", "only once"), twice));
  ASSERT_TRUE(sim.waitForAcks(2, 10s));
  auto acks = sim.acks();
  EXPECT_EQ(ackCode(acks[0]), "200");
  EXPECT_EQ(ackCode(acks[1]), "200");
  // The copy is acknowledged at once, possibly before the first delivery.
  EXPECT_TRUE(acks[0].header("biz_rt") == "0" || acks[1].header("biz_rt") == "0");

  feishusim::EventPush split;
  split.fragments = 3;
  split.order = {2, 0, 1};
  ASSERT_TRUE(sim.pushEvent("om_frag", textEvent("om_frag", "joined from three pieces"), split));
  ASSERT_TRUE(sim.waitForAcks(5, 10s));
  acks = sim.acks();
  for (std::size_t i = 2; i < 5; ++i)
    EXPECT_EQ(ackCode(acks[i]), "200");
  EXPECT_EQ(acks[2].header("biz_rt"), "0");
  EXPECT_EQ(acks[3].header("biz_rt"), "0");

  ASSERT_TRUE(waitPerceptions(2));
  std::this_thread::sleep_for(100ms);
  auto recs = plugin->host().perceptions();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].at("text").as_string(), "only once");
  EXPECT_EQ(recs[1].at("text").as_string(), "joined from three pieces");
}

// An encrypted event with a token: decrypted, verified, emitted. One with the
// wrong token is acknowledged 500 and the connection stays up.
TEST_F(LongConnE2E, EncryptedEventIsDecryptedAndVerified) {
  load({{"encrypt_key", "enc-key"}, {"verification_token", "vt"}});
  const std::string good = feishusim::encryptedBody("enc-key", textEvent("om_enc", "secret hello", "vt"));
  const std::string bad = feishusim::encryptedBody("enc-key", textEvent("om_bad", "forged", "nope"));
  ASSERT_TRUE(sim.pushEvent("om_bad", bad));
  ASSERT_TRUE(sim.pushEvent("om_enc", good));
  ASSERT_TRUE(sim.waitForAcks(2, 10s));
  auto acks = sim.acks();
  EXPECT_EQ(ackCode(acks[0]), "500");
  EXPECT_EQ(ackCode(acks[1]), "200");
  ASSERT_TRUE(waitPerceptions(1));
  EXPECT_EQ(plugin->host().perceptions()[0].at("text").as_string(), "secret hello");
  EXPECT_TRUE(plugin->waitForLog("verification token mismatch", 5s));
}

// Bad frames are logged and skipped; the connection stays up for the next event.
TEST_F(LongConnE2E, BadFramesDoNotEndTheConnection) {
  load();
  ASSERT_TRUE(sim.pushRaw("\x08\x01\x10", true));     // cut short
  ASSERT_TRUE(sim.pushRaw("a text message", false)); // not binary
  ASSERT_TRUE(sim.pushEvent("om_after", textEvent("om_after", "still here")));
  ASSERT_TRUE(waitPerceptions(1));
  EXPECT_TRUE(plugin->waitForLog("feishu.websocket.frame_failed", 5s));
  EXPECT_TRUE(plugin->waitForLog("message_type=1", 5s));
  EXPECT_EQ(sim.wsConnectionCount(), 1u);
}

// A dropped connection is reported and dialled again after the first retry
// delay (5 s); events flow on the new connection.
TEST_F(LongConnE2E, ReconnectsAfterADroppedConnection) {
  load();
  sim.dropConnections();
  ASSERT_TRUE(plugin->waitForLog("feishu.websocket.disconnected", 5s));
  bool sawRetry = false;
  for (const auto& l : plugin->stderrLines())
    if (l.find("msg=feishu.websocket.disconnected") != std::string::npos) {
      EXPECT_NE(l.find("level=WARN"), std::string::npos) << l;
      EXPECT_NE(l.find("retry_in=5s"), std::string::npos) << l;
      EXPECT_NE(l.find("transport=websocket"), std::string::npos) << l;
      sawRetry = true;
    }
  EXPECT_TRUE(sawRetry);
  ASSERT_TRUE(sim.waitForWsConnections(2, 15s));
  ASSERT_TRUE(sim.pushEvent("om_again", textEvent("om_again", "after reconnect")));
  ASSERT_TRUE(waitPerceptions(1));
  EXPECT_EQ(plugin->host().perceptions()[0].at("text").as_string(), "after reconnect");
  EXPECT_EQ(sim.requests(feishusim::route::kWsEndpoint).size(), 2u);
}

// A far end that is gone while the socket stays open: pings go unanswered and
// nothing else arrives. After three ping intervals of silence (the default
// limit) the plugin says so, drops the connection and dials again; events
// flow on the new connection. Before, it held the dead connection for good.
TEST_F(LongConnE2E, SilentConnectionIsDroppedAndDialledAgain) {
  feishusim::EndpointAnswer answer;
  answer.pingInterval = 1;
  sim.setEndpointAnswer(answer);
  sim.setAnswerPings(false);
  load();
  ASSERT_TRUE(plugin->waitForLog("feishu.websocket.idle_timeout", 6s));
  EXPECT_GE(sim.pings().size(), 2u);
  sim.setAnswerPings(true);
  std::string idle, disconnected;
  ASSERT_TRUE(plugin->waitForLog("feishu.websocket.disconnected", 2s));
  for (const auto& l : plugin->stderrLines()) {
    if (l.find("msg=feishu.websocket.idle_timeout") != std::string::npos)
      idle = l;
    if (l.find("msg=feishu.websocket.disconnected") != std::string::npos)
      disconnected = l;
  }
  EXPECT_NE(idle.find("level=WARN"), std::string::npos) << idle;
  EXPECT_NE(idle.find("limit=3s"), std::string::npos) << idle;
  EXPECT_NE(idle.find("transport=websocket"), std::string::npos) << idle;
  EXPECT_NE(disconnected.find("err=\"websocket: no frame received for 3s\""), std::string::npos)
      << disconnected;
  ASSERT_TRUE(sim.waitForWsConnections(2, 10s));
  EXPECT_FALSE(sim.wsConnections().front().open) << "the silent connection was left open";
  ASSERT_TRUE(sim.pushEvent("om_after", textEvent("om_after", "after the silence")));
  ASSERT_TRUE(waitPerceptions(1));
  EXPECT_EQ(plugin->host().perceptions()[0].at("text").as_string(), "after the silence");
}

// "ws_idle_timeout_seconds" sets the limit whatever the ping interval.
TEST_F(LongConnE2E, IdleLimitComesFromTheConfiguration) {
  sim.setAnswerPings(false);
  load({{"ws_idle_timeout_seconds", 1}});
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(plugin->waitForLog("feishu.websocket.idle_timeout", 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(sim.pings().empty()) << "pings come every 120 s by default";
  bool sawLimit = false;
  for (const auto& l : plugin->stderrLines())
    sawLimit = sawLimit || (l.find("msg=feishu.websocket.idle_timeout") != std::string::npos &&
                            l.find("limit=1s") != std::string::npos);
  EXPECT_TRUE(sawLimit);
}

// An image message: the image is saved into the download directory before
// the perception is emitted, and the part carries the saved path.
TEST_F(LongConnE2E, ImageIsDownloadedBeforeTheEmit) {
  const fs::path dir = fs::temp_directory_path() / ("feishu-e2e-img-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\x7f');
  sim.addResource("img_v3_key", png, "image/png");
  load({{"download_dir", dir.string()}});

  auto event = bj::object{
      {"schema", "2.0"},
      {"header", bj::object{{"event_type", "im.message.receive_v1"}}},
      {"event", bj::object{{"sender", bj::object{{"sender_id", bj::object{{"open_id", "ou_alice"}}}}},
                           {"message", bj::object{{"message_id", "om_img"},
                                                  {"chat_id", "oc_chat"},
                                                  {"message_type", "image"},
                                                  {"content", R"({"image_key":"img_v3_key"})"}}}}}};
  ASSERT_TRUE(sim.pushEvent("om_img", support::json::encode(event).value()));
  ASSERT_TRUE(waitPerceptions(1));
  auto rec = plugin->host().perceptions()[0];
  EXPECT_EQ(rec.at("content").as_string(), "[图片]");
  auto& parts = rec.at("content_parts").as_array();
  ASSERT_EQ(parts.size(), 1u);
  ASSERT_TRUE(parts[0].as_object().contains("file_path")) << support::json::encode(rec).value();
  const std::string path(parts[0].at("file_path").as_string());
  EXPECT_TRUE(path.starts_with(dir.string())) << path;
  std::ifstream in(path, std::ios::binary);
  std::string saved((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(saved, png);
  // Images of a message are fetched by their key.
  auto res = sim.requests(feishusim::route::kImage);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].segments.back(), "img_v3_key");
  fs::remove_all(dir);
}

// Two messages carrying files of one name: each perception's file_path
// points at its own message's bytes, and the first file is not overwritten
// by the second.
TEST_F(LongConnE2E, AttachmentsNamedAlikeKeepTheirOwnBytes) {
  const fs::path dir =
      fs::temp_directory_path() / ("feishu-e2e-same-name-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  sim.addResource("file_first", "first,report\n1,2\n", "text/csv");
  sim.addResource("file_second", "second,report\n3,4,5\n", "text/csv");
  load({{"download_dir", dir.string()}});

  auto fileEvent = [](const std::string& messageId, const std::string& key) {
    return support::json::encode(
               bj::object{
                   {"schema", "2.0"},
                   {"header", bj::object{{"event_id", "ev_" + messageId},
                                         {"event_type", "im.message.receive_v1"}}},
                   {"event",
                    bj::object{
                        {"sender", bj::object{{"sender_id", bj::object{{"open_id", "ou_alice"}}}}},
                        {"message",
                         bj::object{{"message_id", messageId},
                                    {"chat_id", "oc_chat"},
                                    {"chat_type", "group"},
                                    {"message_type", "file"},
                                    {"content", support::json::encode(bj::object{
                                                    {"file_key", key}, {"file_name", "report.csv"}})
                                                    .value()}}}}}})
        .value();
  };
  ASSERT_TRUE(sim.pushEvent("om_f1", fileEvent("om_f1", "file_first")));
  ASSERT_TRUE(waitPerceptions(1));
  ASSERT_TRUE(sim.pushEvent("om_f2", fileEvent("om_f2", "file_second")));
  ASSERT_TRUE(waitPerceptions(2));

  auto pathOf = [&](std::size_t i) {
    const auto& parts = plugin->host().perceptions()[i].at("content_parts").as_array();
    EXPECT_EQ(parts.size(), 1u);
    return std::string(parts.at(0).at("file_path").as_string());
  };
  auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  const std::string first = pathOf(0), second = pathOf(1);
  EXPECT_NE(first, second);
  EXPECT_EQ(fs::path(first).filename(), "report.csv");
  EXPECT_EQ(fs::path(second).filename(), "report (2).csv");
  EXPECT_EQ(bytes(first), "first,report\n1,2\n");
  EXPECT_EQ(bytes(second), "second,report\n3,4,5\n");
  fs::remove_all(dir);
}

// Shutdown does not wait for Feishu: with the connection open and idle, the
// plugin ends promptly once its input closes.
TEST_F(LongConnE2E, ShutdownClosesAnIdleConnectionAtOnce) {
  load();
  auto t0 = std::chrono::steady_clock::now();
  plugin->closeStdin();
  EXPECT_EQ(plugin->wait(10s), std::optional<int>(0));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  plugin.reset();
}

// Bootstrap failures are retried with a doubling delay.
TEST_F(LongConnE2E, BootstrapWithoutUrlIsRetried) {
  feishusim::EndpointAnswer empty;
  empty.url = "";
  sim.setEndpointAnswer(empty);
  plugin = fakes::spawnPlugin();
  ASSERT_TRUE(plugin);
  auto cfg = fakes::loopbackConfig(sim.baseUrl());
  cfg["stream_enabled"] = false;
  ASSERT_TRUE(plugin->host().request("lifecycle.load", bj::object{{"config", cfg}}));
  ASSERT_TRUE(plugin->waitForLog("feishu.websocket.disconnected", 5s));
  std::string line;
  for (const auto& l : plugin->stderrLines())
    if (l.find("msg=feishu.websocket.disconnected") != std::string::npos)
      line = l;
  EXPECT_NE(line.find("err=\"websocket endpoint returned empty URL\""), std::string::npos) << line;
  EXPECT_NE(line.find("retry_in=5s"), std::string::npos) << line;
  EXPECT_EQ(sim.wsConnectionCount(), 0u);
}

// Guards against losing an event whose emit failed: it is acknowledged 500,
// which asks Feishu to deliver it again, and that redelivery must reach the
// host rather than be dropped as a duplicate. An event refused by the token
// check stays recorded, so its redelivery is acknowledged as a duplicate.
TEST_F(LongConnE2E, EventWhoseEmitFailedIsHandledWhenRedelivered) {
  load({{"verification_token", "vt"}});
  plugin->host().setHandler("perception.emit", [](const bus::Envelope&) {
    return devhost::HostReply::error("UNAVAILABLE", "host busy");
  });
  ASSERT_TRUE(sim.pushEvent("om_retry", textEvent("om_retry", "second time lucky", "vt")));
  ASSERT_TRUE(sim.waitForAcks(1, 15s));
  EXPECT_EQ(ackCode(sim.acks()[0]), "500");

  plugin->host().clearHandler("perception.emit");
  ASSERT_TRUE(sim.pushEvent("om_retry", textEvent("om_retry", "second time lucky", "vt")));
  ASSERT_TRUE(sim.waitForAcks(2, 10s));
  EXPECT_EQ(ackCode(sim.acks()[1]), "200");
  ASSERT_TRUE(waitPerceptions(1)) << "the redelivered event must reach the host";
  EXPECT_EQ(plugin->host().perceptions()[0].at("text").as_string(), "second time lucky");

  // A forged event fails the same way every time: its redelivery is only
  // acknowledged.
  ASSERT_TRUE(sim.pushEvent("om_forged", textEvent("om_forged", "forged", "wrong")));
  ASSERT_TRUE(sim.pushEvent("om_forged", textEvent("om_forged", "forged", "wrong")));
  ASSERT_TRUE(sim.waitForAcks(4, 10s));
  auto acks = sim.acks();
  // The copy may be acknowledged while the first delivery is still in hand.
  std::multiset<std::string> codes{ackCode(acks[2]).value_or(""), ackCode(acks[3]).value_or("")};
  EXPECT_EQ(codes, (std::multiset<std::string>{"200", "500"}));
  const auto& copy = ackCode(acks[2]) == "200" ? acks[2] : acks[3];
  EXPECT_EQ(copy.header("biz_rt"), "0");
  EXPECT_EQ(plugin->host().perceptions().size(), 1u);
}

} // namespace
