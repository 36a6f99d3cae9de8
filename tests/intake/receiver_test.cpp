// Frame handling of the long-connection receiver: de-duplication, fragment
// reassembly, acknowledgements and pong configuration, driven through a fake
// connection and a manual clock so windows of 10 and 30 seconds pass at once.

#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "../fakes/log_capture.h"
#include "intake/receiver.h"
#include "support/text.h"

namespace {

using intake::WsFrame;
using support::Context;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records every message sent; reads are not used by handleFrame. The
// receiver queues its acknowledgements without waiting for their writes, so
// the waiting writes are refused here.
class FakeConn : public intake::WsConnection {
public:
  support::Result<intake::WsMessage> read() override { return support::fail("unused"); }
  support::Status serve(const MessageHandler&) override { return support::fail("unused"); }
  support::Status sendBinary(std::string data) override {
    if (failWrites)
      return support::fail("websocket: write: broken pipe");
    auto f = intake::decodeFrame(data);
    EXPECT_TRUE(f) << "the receiver sent an undecodable frame";
    if (f)
      written.push_back(*f);
    return support::ok();
  }
  support::Status writeBinary(std::string_view) override {
    ADD_FAILURE() << "the receiver waited for a write";
    return support::fail("unused");
  }
  support::Status writeText(std::string_view) override { return support::fail("unused"); }
  void closeNow() override {}
  std::optional<std::chrono::steady_clock::time_point> quietSince() override {
    return std::chrono::steady_clock::now();
  }

  std::vector<WsFrame> written;
  bool failWrites = false;
};

class FakeSink : public intake::EventHandler {
public:
  support::Result<std::string> onEvent(const Context&, boost::json::object body) override {
    bodies.push_back(std::move(body));
    if (!emitError.empty())
      return support::fail(emitError);
    return std::exchange(response, "");
  }

  std::vector<boost::json::object> bodies;
  std::string emitError;
  std::string response; // returned for the next event only
};

struct Fixture : ::testing::Test {
  Clock::time_point t = Clock::now();
  FakeSink sink;
  FakeConn conn;
  std::unique_ptr<intake::WebSocketReceiver> receiver = makeReceiver({});

  std::unique_ptr<intake::WebSocketReceiver> makeReceiver(intake::ReceiverConfig cfg) {
    intake::ReceiverTiming timing;
    timing.now = [this] { return t; };
    // Frame handling never bootstraps.
    auto noBootstrap = [](const Context&, std::string) -> support::Result<intake::BootstrapReply> {
      return support::fail("unused");
    };
    return std::make_unique<intake::WebSocketReceiver>(
        sink, noBootstrap, cfg, support::log::Logger(support::log::Format::Text, {}), timing);
  }

  static WsFrame eventFrame(std::string id, std::string payload, int sum = 1, int seq = 0,
                            std::string type = "event") {
    WsFrame f;
    f.seqId = 41;
    f.logId = 42;
    f.service = 7;
    f.method = intake::kFrameData;
    f.headers = {{"type", type}, {"message_id", id}, {"sum", std::to_string(sum)},
                 {"seq", std::to_string(seq)}, {"trace_id", "t-1"}};
    f.payloadEncoding = "json";
    f.payloadType = "event";
    f.logIdNew = "log-new";
    f.payload = std::move(payload);
    return f;
  }

  support::Status deliver(const WsFrame& f) {
    auto bytes = intake::encodeFrame(f);
    EXPECT_TRUE(bytes);
    return receiver->handleFrame(Context::background(), conn, *bytes);
  }

  static std::string event(std::string text) {
    return R"({"schema":"2.0","header":{"event_type":"im.message.receive_v1"},"event":{"message":{"text":")" +
           text + R"("}}})";
  }
};

TEST_F(Fixture, EventIsHandledAndAcknowledgedWithEveryFieldEchoed) {
  const WsFrame in = eventFrame("m1", event("hi"));
  ASSERT_TRUE(deliver(in));
  ASSERT_EQ(sink.bodies.size(), 1u);
  EXPECT_EQ(sink.bodies[0].at("schema").as_string(), "2.0");

  ASSERT_EQ(conn.written.size(), 1u);
  const WsFrame& ack = conn.written[0];
  WsFrame want = in;
  want.headers.push_back({"biz_rt", ack.headers.back().value});
  want.payload = R"({"code":200,"headers":null,"data":null})";
  EXPECT_EQ(ack, want);
  EXPECT_EQ(ack.headers.back().key, "biz_rt");
  EXPECT_GE(std::stoll(ack.headers.back().value), 0);
}

TEST_F(Fixture, DuplicateWithinThirtySecondsIsOnlyAcknowledged) {
  ASSERT_TRUE(deliver(eventFrame("dup", event("once"))));
  t += 29s;
  ASSERT_TRUE(deliver(eventFrame("dup", event("once"))));
  EXPECT_EQ(sink.bodies.size(), 1u);
  ASSERT_EQ(conn.written.size(), 2u);
  EXPECT_EQ(intake::headerString(conn.written[1], "biz_rt"), "0");
  EXPECT_EQ(conn.written[1].payload, R"({"code":200,"headers":null,"data":null})");

  // Thirty seconds after it was handled, the id is forgotten.
  t += 2s;
  ASSERT_TRUE(deliver(eventFrame("dup", event("once"))));
  EXPECT_EQ(sink.bodies.size(), 2u);

  // An id marked twice at the same instant and then aged out is forgotten
  // cleanly (its queue entries must not outlive the id).
  receiver->markSeen("same-tick");
  receiver->markSeen("same-tick");
  EXPECT_TRUE(receiver->seenMessage("same-tick"));
  t += 31s;
  EXPECT_FALSE(receiver->seenMessage("same-tick"));
  receiver->markSeen("same-tick");
  EXPECT_TRUE(receiver->seenMessage("same-tick"));

  // Frames without a message id are never taken for duplicates.
  ASSERT_TRUE(deliver(eventFrame("", event("a"))));
  ASSERT_TRUE(deliver(eventFrame("", event("a"))));
  EXPECT_EQ(sink.bodies.size(), 4u);
}

// Guards against losing an event whose emit failed: the 500 asks Feishu to
// deliver it again, so the redelivery must be handled, not dropped as a
// duplicate. Once handled, the id counts as seen.
TEST_F(Fixture, FailedEventIsAcknowledged500AndHandledWhenRedelivered) {
  sink.emitError = "host gone";
  fakes::LogCapture logs;
  ASSERT_TRUE(deliver(eventFrame("bad", event("x"))));
  ASSERT_EQ(conn.written.size(), 1u);
  EXPECT_EQ(conn.written[0].payload, R"({"code":500,"headers":null,"data":null})");
  auto warn = logs.withMessage("feishu.websocket.event_failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("err=\"host gone\""), std::string::npos) << warn[0];
  EXPECT_NE(warn[0].find("transport=websocket"), std::string::npos) << warn[0];
  EXPECT_FALSE(receiver->seenMessage("bad"));

  sink.emitError.clear();
  t += 15s;
  ASSERT_TRUE(deliver(eventFrame("bad", event("x"))));
  EXPECT_EQ(sink.bodies.size(), 2u) << "the redelivery must reach the handler";
  EXPECT_EQ(conn.written[1].payload, R"({"code":200,"headers":null,"data":null})");
  EXPECT_NE(intake::headerString(conn.written[1], "biz_rt"), "");

  ASSERT_TRUE(deliver(eventFrame("bad", event("x"))));
  EXPECT_EQ(sink.bodies.size(), 2u) << "a handled event is a duplicate afterwards";
  EXPECT_EQ(intake::headerString(conn.written[2], "biz_rt"), "0");
}

TEST_F(Fixture, IntakeErrorsFailTheEvent) {
  struct Case {
    intake::ReceiverConfig cfg;
    std::string payload;
    std::string err;
  } cases[] = {
      {{}, "not json", "invalid event JSON: "},
      {{}, R"({"encrypt":"abc"})", "encrypted event received but encrypt_key is not configured"},
      {{.encryptKey = "k"}, R"({"encrypt":"!!!"})", "decrypt failed: illegal base64 data at input byte 0"},
      {{.verificationToken = "right"}, R"({"token":"wrong"})", "verification token mismatch"},
  };
  int n = 0;
  for (const auto& c : cases) {
    fakes::LogCapture logs;
    receiver = makeReceiver(c.cfg);
    conn.written.clear();
    ASSERT_TRUE(deliver(eventFrame("id-" + std::to_string(n++), c.payload)));
    ASSERT_EQ(conn.written.size(), 1u);
    EXPECT_EQ(conn.written[0].payload, R"({"code":500,"headers":null,"data":null})");
    auto warn = logs.withMessage("feishu.websocket.event_failed");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_NE(warn[0].find(c.err), std::string::npos) << warn[0];
    // A refused event would be refused again: its redelivery counts as a
    // duplicate and is acknowledged 200 without being run again.
    EXPECT_TRUE(receiver->seenMessage("id-" + std::to_string(n - 1))) << c.err;
    ASSERT_TRUE(deliver(eventFrame("id-" + std::to_string(n - 1), c.payload)));
    ASSERT_EQ(conn.written.size(), 2u);
    EXPECT_EQ(conn.written[1].payload, R"({"code":200,"headers":null,"data":null})") << c.err;
    EXPECT_EQ(logs.withMessage("feishu.websocket.event_failed").size(), 1u) << c.err;
  }
  EXPECT_TRUE(sink.bodies.empty());
}

TEST_F(Fixture, FragmentsOutOfOrderAreJoinedInSlotOrder) {
  const std::string whole = event("split into three");
  const std::string parts[] = {whole.substr(0, 20), whole.substr(20, 20), whole.substr(40)};
  for (int seq : {2, 0}) {
    ASSERT_TRUE(deliver(eventFrame("frag", parts[seq], 3, seq)));
    EXPECT_TRUE(sink.bodies.empty());
  }
  ASSERT_EQ(conn.written.size(), 2u);
  for (const auto& ack : conn.written) {
    EXPECT_EQ(intake::headerString(ack, "biz_rt"), "0");
    EXPECT_EQ(ack.payload, R"({"code":200,"headers":null,"data":null})");
  }
  EXPECT_EQ(intake::headerString(conn.written[0], "seq"), "2");
  EXPECT_EQ(intake::headerString(conn.written[1], "seq"), "0");

  ASSERT_TRUE(deliver(eventFrame("frag", parts[1], 3, 1)));
  ASSERT_EQ(sink.bodies.size(), 1u);
  EXPECT_EQ(boost::json::value(sink.bodies[0]).at_pointer("/event/message/text").as_string(),
            "split into three");
  EXPECT_EQ(conn.written.size(), 3u);
  // The completed event counts as seen: a re-sent fragment is a duplicate.
  ASSERT_TRUE(deliver(eventFrame("frag", parts[0], 3, 0)));
  EXPECT_EQ(sink.bodies.size(), 1u);
}

TEST_F(Fixture, BrokenFragmentsAreDropped) {
  // An index outside 0..sum-1 is acknowledged and dropped.
  ASSERT_TRUE(deliver(eventFrame("f1", "x", 3, 3)));
  ASSERT_TRUE(deliver(eventFrame("f1", "x", 3, -1)));
  EXPECT_EQ(conn.written.size(), 2u);

  // A fragment that never arrives: the entry is dropped once it is older than
  // ten seconds and another fragmented frame comes in.
  ASSERT_TRUE(deliver(eventFrame("lost", event("a").substr(0, 10), 2, 0)));
  t += 11s;
  ASSERT_TRUE(deliver(eventFrame("other", "zz", 2, 0)));
  ASSERT_TRUE(deliver(eventFrame("lost", event("a").substr(10), 2, 1)));
  EXPECT_TRUE(sink.bodies.empty());

  // A frame whose sum disagrees with the entry's does not touch it.
  ASSERT_TRUE(deliver(eventFrame("mixed", event("b").substr(0, 5), 2, 0)));
  ASSERT_TRUE(deliver(eventFrame("mixed", "??", 3, 1)));
  EXPECT_TRUE(sink.bodies.empty());
  ASSERT_TRUE(deliver(eventFrame("mixed", event("b").substr(5), 2, 1)));
  EXPECT_EQ(sink.bodies.size(), 1u);

  // An empty fragment counts once: sending it again does not complete the
  // event with a slot missing.
  ASSERT_TRUE(deliver(eventFrame("empty", "", 3, 0)));
  ASSERT_TRUE(deliver(eventFrame("empty", "", 3, 0)));
  ASSERT_TRUE(deliver(eventFrame("empty", "", 3, 0)));
  EXPECT_EQ(sink.bodies.size(), 1u);

  // A fragment count too large to hold is dropped, not allocated.
  ASSERT_TRUE(deliver(eventFrame("huge", "x", 1 << 30, 0)));
}

TEST_F(Fixture, FramesThatAreNotEventsGetNoAcknowledgement) {
  ASSERT_TRUE(deliver(eventFrame("c1", event("x"), 1, 0, "card")));
  WsFrame odd = eventFrame("c2", event("x"));
  odd.method = 5;
  ASSERT_TRUE(deliver(odd));
  EXPECT_TRUE(conn.written.empty());
  EXPECT_TRUE(sink.bodies.empty());

  auto garbage = receiver->handleFrame(Context::background(), conn, "\xff\xff\xff");
  ASSERT_FALSE(garbage);
  EXPECT_NE(garbage.error().message.find("invalid frame"), std::string::npos);
}

TEST_F(Fixture, PongCarriesANewClientConfiguration) {
  WsFrame pong;
  pong.method = intake::kFrameControl;
  pong.headers = {{"type", "pong"}};
  pong.payload = R"({"PingInterval":90,"ReconnectInterval":0,"ReconnectCount":3})";
  ASSERT_TRUE(deliver(pong));
  EXPECT_EQ(receiver->pingInterval(), 90s);
  EXPECT_EQ(receiver->reconnectInterval(), 5s);
  EXPECT_TRUE(conn.written.empty());

  pong.payload = R"({"ReconnectInterval":12})";
  ASSERT_TRUE(deliver(pong));
  EXPECT_EQ(receiver->pingInterval(), 90s);
  EXPECT_EQ(receiver->reconnectInterval(), 12s);

  // A ping from the peer, or a pong without settings, changes nothing.
  for (auto [type, payload] : {std::pair{"ping", R"({"PingInterval":1})"}, {"pong", "not json"},
                               {"pong", R"({"PingInterval":-4})"}}) {
    pong.headers = {{"type", type}};
    pong.payload = payload;
    ASSERT_TRUE(deliver(pong));
  }
  EXPECT_EQ(receiver->pingInterval(), 90s);
}

// The response rides on its own event's acknowledgement only: the next
// event's acknowledgement carries no data.
TEST_F(Fixture, CardActionResponseRidesInItsOwnAcknowledgement) {
  sink.response = R"({"toast":{"type":"success"}})";
  ASSERT_TRUE(deliver(eventFrame("card-1", R"({"header":{"event_type":"card.action.trigger"}})")));
  ASSERT_TRUE(deliver(eventFrame("next-1", event("x"))));
  ASSERT_EQ(conn.written.size(), 2u);
  EXPECT_EQ(conn.written[0].payload,
            R"({"code":200,"headers":null,"data":"eyJ0b2FzdCI6eyJ0eXBlIjoic3VjY2VzcyJ9fQ=="})");
  EXPECT_EQ(conn.written[1].payload, R"({"code":200,"headers":null,"data":null})");
}

TEST_F(Fixture, AcknowledgementThatCannotBeWrittenIsAnError) {
  conn.failWrites = true;
  auto st = deliver(eventFrame("w1", event("x")));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "websocket: write: broken pipe");
  EXPECT_EQ(sink.bodies.size(), 1u);
}

TEST(ServiceId, FromUrl) {
  struct Case {
    const char* url;
    std::int32_t want;
  } cases[] = {
      {"wss://x.feishu.cn/ws?device_id=1&service_id=12345", 12345},
      {"wss://x/ws?service_id=7&service_id=8", 7},
      {"wss://x/ws?service_id=%2B9", 9},
      {"wss://x/ws?service_id=-3", -3},
      {"wss://x/ws", 0},
      {"wss://x/ws?service_id=", 0},
      {"wss://x/ws?service_id=abc", 0},
      {"wss://x/ws?service_id=2147483648", 0},
      {"wss://x/ws?service_id=1.5", 0},
      {"wss://x/ws?service_id=+-1", 0},
      {"::not a url", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(intake::serviceIdFromUrl(c.url), c.want) << c.url;
}

TEST(FormatDuration, GoStyle) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {{0s, "0s"},           {5s, "5s"},          {120s, "2m0s"},
               {80s, "1m20s"},       {1500ms, "1.5s"},    {50ms, "50ms"},
               {1500us, "1.5ms"},    {999ns, "999ns"},    {3723s, "1h2m3s"},
               {-5s, "-5s"},         {2us, "2\u00b5s"}};
  for (const auto& c : cases)
    EXPECT_EQ(support::formatDuration(c.d), c.want);
}

// The bootstrap call is the bot's; the receiver encodes its body and reads its
// answer. Guards against a transport error being reworded, a non-200 status
// being parsed as an answer, and an answer without a URL being dialled.
TEST(ReceiverEndpoint, ReadsTheBootstrapAnswer) {
  struct Case {
    const char* name;
    support::Result<intake::BootstrapReply> reply;
    std::string wantErr; // empty: success
  } cases[] = {
      {"transport error", support::fail("dial tcp: connection refused"),
       "dial tcp: connection refused"},
      {"status", intake::BootstrapReply{502, "bad gateway"}, "websocket endpoint HTTP 502: bad gateway"},
      {"code", intake::BootstrapReply{200, R"({"code":7,"msg":"no"})"},
       "websocket endpoint failed code=7 msg=no"},
      {"no url", intake::BootstrapReply{200, R"({"code":0,"data":{"URL":""}})"},
       "websocket endpoint returned empty URL"},
      {"ok", intake::BootstrapReply{200, R"({"code":0,"data":{"URL":"wss://h/ws?service_id=5","ClientConfig":{"PingInterval":9}}})"},
       ""},
  };
  FakeSink sink;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sentBody;
    auto r = std::make_unique<intake::WebSocketReceiver>(
        sink,
        [&](const Context&, std::string body) {
          sentBody = std::move(body);
          return c.reply;
        },
        intake::ReceiverConfig{.appId = "cli_a", .appSecret = "s\"x"},
        support::log::Logger(support::log::Format::Text, {}));
    auto got = r->endpoint(Context::background());
    EXPECT_EQ(sentBody, R"({"AppID":"cli_a","AppSecret":"s\"x","ClientAssertion":""})");
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.wantErr);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->first, "wss://h/ws?service_id=5");
    ASSERT_TRUE(got->second);
    EXPECT_EQ(got->second->pingInterval, 9);
  }
}

TEST(ReceiverEndpoint, UrlUnderTheApiBase) {
  EXPECT_EQ(intake::wsEndpointUrl("https://open.feishu.cn"),
            "https://open.feishu.cn/callback/ws/endpoint");
  EXPECT_EQ(intake::wsEndpointUrl("http://127.0.0.1:9//"), "http://127.0.0.1:9/callback/ws/endpoint");
}

} // namespace
