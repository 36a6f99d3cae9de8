// Frame handling of the long-connection receiver: de-duplication, fragment
// reassembly, acknowledgements, pong configuration and the order events are
// handled in, driven through a fake connection and a manual clock so windows
// of 10 and 30 seconds pass at once.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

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
    std::lock_guard lk(mu);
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
  void holdReading() override {
    std::lock_guard lk(mu);
    held = true;
    ++holds;
  }
  void releaseReading() override {
    std::lock_guard lk(mu);
    held = false;
  }
  bool isHeld() {
    std::lock_guard lk(mu);
    return held;
  }
  // Acknowledgements are written from the workers: a copy under the lock.
  std::vector<WsFrame> acks() {
    std::lock_guard lk(mu);
    return written;
  }

  std::mutex mu;
  std::vector<WsFrame> written;
  bool failWrites = false;
  bool held = false;
  int holds = 0;
};

// Handles events in the test's thread's sight: every body is kept, and an
// event whose text names a gate waits until the test opens that gate. The
// order key is the event's "key" member ("" when it has none); the key
// "drop" stands for an event the handler takes nothing from.
class FakeSink : public intake::EventHandler {
public:
  support::Result<std::string> onEvent(const Context&, boost::json::object body) override {
    std::string gate;
    const boost::json::value whole(body);
    boost::system::error_code ec;
    if (auto* text = whole.find_pointer("/event/message/text", ec); text && text->is_string())
      gate = std::string(text->as_string());
    std::unique_lock lk(mu);
    bodies.push_back(body);
    started.push_back(gate);
    cv.notify_all();
    cv.wait(lk, [&] { return !closedGates.contains(gate); });
    if (!emitError.empty())
      return support::fail(emitError);
    return std::exchange(response, "");
  }
  std::optional<std::string> orderKey(const boost::json::object& body) override {
    auto it = body.find("key");
    std::string key =
        it != body.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
    if (key == "drop")
      return std::nullopt;
    return key;
  }

  void close(const std::string& gate) {
    std::lock_guard lk(mu);
    closedGates.insert(gate);
  }
  void open(const std::string& gate) {
    std::lock_guard lk(mu);
    closedGates.erase(gate);
    cv.notify_all();
  }
  // Waits until n events have started.
  bool waitStarted(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return started.size() >= n; });
  }
  std::vector<std::string> startedGates() {
    std::lock_guard lk(mu);
    return started;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> closedGates;
  std::vector<std::string> started;
  std::vector<boost::json::object> bodies;
  std::string emitError;
  std::string response; // returned for the next event only
};

struct Fixture : ::testing::Test {
  Clock::time_point t = Clock::now();
  FakeSink sink;
  std::shared_ptr<FakeConn> connPtr = std::make_shared<FakeConn>();
  FakeConn& conn = *connPtr;
  std::unique_ptr<intake::WebSocketReceiver> receiver = makeReceiver({});

  ~Fixture() override {
    // Events still waiting at a gate end before the sink goes.
    sink.open("");
    for (auto g : std::set<std::string>(sink.closedGates))
      sink.open(g);
    receiver.reset();
  }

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

  // Hands the frame over as the I/O thread does and returns at once.
  support::Status push(const WsFrame& f) {
    auto bytes = intake::encodeFrame(f);
    EXPECT_TRUE(bytes);
    return receiver->handleFrame(Context::background(), connPtr, *bytes);
  }
  // Hands the frame over and waits until every event in hand is done.
  support::Status deliver(const WsFrame& f) {
    auto st = push(f);
    receiver->waitIdle();
    return st;
  }

  static std::string event(std::string text, std::string key = "") {
    return R"({"schema":"2.0","key":")" + key +
           R"(","header":{"event_type":"im.message.receive_v1"},"event":{"message":{"text":")" +
           text + R"("}}})";
  }
};

TEST_F(Fixture, EventIsHandledAndAcknowledgedWithEveryFieldEchoed) {
  const WsFrame in = eventFrame("m1", event("hi"));
  ASSERT_TRUE(deliver(in));
  ASSERT_EQ(sink.bodies.size(), 1u);
  EXPECT_EQ(sink.bodies[0].at("schema").as_string(), "2.0");

  ASSERT_EQ(conn.acks().size(), 1u);
  const WsFrame ack = conn.acks()[0];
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
  ASSERT_EQ(conn.acks().size(), 2u);
  EXPECT_EQ(intake::headerString(conn.acks()[1], "biz_rt"), "0");
  EXPECT_EQ(conn.acks()[1].payload, R"({"code":200,"headers":null,"data":null})");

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

// An event the handler takes nothing from is acknowledged by the reading
// thread itself, before push returns, and counts as seen.
TEST_F(Fixture, EventTheHandlerDropsIsAcknowledgedAtOnce) {
  ASSERT_TRUE(push(eventFrame("d1", event("ignored", "drop"))));
  ASSERT_EQ(conn.acks().size(), 1u);
  EXPECT_EQ(conn.acks()[0].payload, R"({"code":200,"headers":null,"data":null})");
  EXPECT_EQ(receiver->eventsInHand(), 0u);
  EXPECT_TRUE(receiver->seenMessage("d1"));
  ASSERT_TRUE(deliver(eventFrame("d1", event("ignored", "drop"))));
  EXPECT_EQ(conn.acks().size(), 2u);
  EXPECT_TRUE(sink.bodies.empty());
}

// Guards against losing an event whose emit failed: the 500 asks Feishu to
// deliver it again, so the redelivery must be handled, not dropped as a
// duplicate. Once handled, the id counts as seen.
TEST_F(Fixture, FailedEventIsAcknowledged500AndHandledWhenRedelivered) {
  sink.emitError = "host gone";
  fakes::LogCapture logs;
  ASSERT_TRUE(deliver(eventFrame("bad", event("x"))));
  ASSERT_EQ(conn.acks().size(), 1u);
  EXPECT_EQ(conn.acks()[0].payload, R"({"code":500,"headers":null,"data":null})");
  auto warn = logs.withMessage("feishu.websocket.event_failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("err=\"host gone\""), std::string::npos) << warn[0];
  EXPECT_NE(warn[0].find("transport=websocket"), std::string::npos) << warn[0];
  EXPECT_FALSE(receiver->seenMessage("bad"));

  sink.emitError.clear();
  t += 15s;
  ASSERT_TRUE(deliver(eventFrame("bad", event("x"))));
  EXPECT_EQ(sink.bodies.size(), 2u) << "the redelivery must reach the handler";
  EXPECT_EQ(conn.acks()[1].payload, R"({"code":200,"headers":null,"data":null})");
  EXPECT_NE(intake::headerString(conn.acks()[1], "biz_rt"), "");

  ASSERT_TRUE(deliver(eventFrame("bad", event("x"))));
  EXPECT_EQ(sink.bodies.size(), 2u) << "a handled event is a duplicate afterwards";
  EXPECT_EQ(intake::headerString(conn.acks()[2], "biz_rt"), "0");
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
    ASSERT_EQ(conn.acks().size(), 1u);
    EXPECT_EQ(conn.acks()[0].payload, R"({"code":500,"headers":null,"data":null})");
    auto warn = logs.withMessage("feishu.websocket.event_failed");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_NE(warn[0].find(c.err), std::string::npos) << warn[0];
    // A refused event would be refused again: its redelivery counts as a
    // duplicate and is acknowledged 200 without being run again.
    EXPECT_TRUE(receiver->seenMessage("id-" + std::to_string(n - 1))) << c.err;
    ASSERT_TRUE(deliver(eventFrame("id-" + std::to_string(n - 1), c.payload)));
    ASSERT_EQ(conn.acks().size(), 2u);
    EXPECT_EQ(conn.acks()[1].payload, R"({"code":200,"headers":null,"data":null})") << c.err;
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
  ASSERT_EQ(conn.acks().size(), 2u);
  for (const auto& ack : conn.acks()) {
    EXPECT_EQ(intake::headerString(ack, "biz_rt"), "0");
    EXPECT_EQ(ack.payload, R"({"code":200,"headers":null,"data":null})");
  }
  EXPECT_EQ(intake::headerString(conn.acks()[0], "seq"), "2");
  EXPECT_EQ(intake::headerString(conn.acks()[1], "seq"), "0");

  ASSERT_TRUE(deliver(eventFrame("frag", parts[1], 3, 1)));
  ASSERT_EQ(sink.bodies.size(), 1u);
  EXPECT_EQ(boost::json::value(sink.bodies[0]).at_pointer("/event/message/text").as_string(),
            "split into three");
  EXPECT_EQ(conn.acks().size(), 3u);
  // The completed event counts as seen: a re-sent fragment is a duplicate.
  ASSERT_TRUE(deliver(eventFrame("frag", parts[0], 3, 0)));
  EXPECT_EQ(sink.bodies.size(), 1u);
}

TEST_F(Fixture, BrokenFragmentsAreDropped) {
  // An index outside 0..sum-1 is acknowledged and dropped.
  ASSERT_TRUE(deliver(eventFrame("f1", "x", 3, 3)));
  ASSERT_TRUE(deliver(eventFrame("f1", "x", 3, -1)));
  EXPECT_EQ(conn.acks().size(), 2u);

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
  EXPECT_TRUE(conn.acks().empty());
  EXPECT_TRUE(sink.bodies.empty());

  auto garbage = receiver->handleFrame(Context::background(), connPtr, "\xff\xff\xff");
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
  EXPECT_TRUE(conn.acks().empty());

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
  ASSERT_EQ(conn.acks().size(), 2u);
  EXPECT_EQ(conn.acks()[0].payload,
            R"({"code":200,"headers":null,"data":"eyJ0b2FzdCI6eyJ0eXBlIjoic3VjY2VzcyJ9fQ=="})");
  EXPECT_EQ(conn.acks()[1].payload, R"({"code":200,"headers":null,"data":null})");
}

// An event's acknowledgement is written by the worker that handled it; one
// that cannot be written (the connection broke meanwhile) is dropped, and
// Feishu delivers the event again on the next connection. An acknowledgement
// written on the reading thread itself (a duplicate's) reports the error.
TEST_F(Fixture, AcknowledgementThatCannotBeWrittenIsDroppedOrAnError) {
  conn.failWrites = true;
  ASSERT_TRUE(deliver(eventFrame("w1", event("x"))));
  EXPECT_EQ(sink.bodies.size(), 1u);
  EXPECT_EQ(receiver->eventsInHand(), 0u);
  auto st = deliver(eventFrame("w1", event("x")));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "websocket: write: broken pipe");
  EXPECT_EQ(sink.bodies.size(), 1u);
}

// Guards against one slow event holding every other: an event of another
// key is handled and acknowledged while the first still waits, and events
// of one key keep their arrival order.
TEST_F(Fixture, KeysRunSideBySideAndEachKeepsItsOrder) {
  sink.close("slow");
  ASSERT_TRUE(push(eventFrame("a1", event("slow", "chat-a"))));
  ASSERT_TRUE(sink.waitStarted(1));
  ASSERT_TRUE(push(eventFrame("a2", event("a-second", "chat-a"))));
  ASSERT_TRUE(push(eventFrame("b1", event("b-first", "chat-b"))));
  ASSERT_TRUE(push(eventFrame("b2", event("b-second", "chat-b"))));
  ASSERT_TRUE(sink.waitStarted(3));
  // Chat b is done while chat a's first event still waits, and a's second
  // has not started.
  for (int i = 0; i < 200 && conn.acks().size() < 2; ++i)
    std::this_thread::sleep_for(5ms);
  auto acks = conn.acks();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(intake::headerString(acks[0], "message_id"), "b1");
  EXPECT_EQ(intake::headerString(acks[1], "message_id"), "b2");
  EXPECT_EQ(sink.startedGates(), (std::vector<std::string>{"slow", "b-first", "b-second"}));
  EXPECT_EQ(receiver->eventsInHand(), 2u);

  sink.open("slow");
  receiver->waitIdle();
  EXPECT_EQ(sink.startedGates(),
            (std::vector<std::string>{"slow", "b-first", "b-second", "a-second"}));
  acks = conn.acks();
  ASSERT_EQ(acks.size(), 4u);
  EXPECT_EQ(intake::headerString(acks[2], "message_id"), "a1");
  EXPECT_EQ(intake::headerString(acks[3], "message_id"), "a2");
}

// Guards against handling an event twice when Feishu delivers it again
// while the first delivery is still in hand (it does so after 3 s without
// an acknowledgement): the redelivery is acknowledged at once as a
// duplicate, and the first delivery's own acknowledgement carries the
// outcome. A failed event stays open for a later redelivery.
TEST_F(Fixture, RedeliveryDuringHandlingIsHandledOnce) {
  sink.close("held");
  ASSERT_TRUE(push(eventFrame("m1", event("held", "c"))));
  ASSERT_TRUE(sink.waitStarted(1));
  ASSERT_TRUE(push(eventFrame("m1", event("held", "c"))));
  auto acks = conn.acks();
  ASSERT_EQ(acks.size(), 1u) << "the duplicate is acknowledged at once";
  EXPECT_EQ(intake::headerString(acks[0], "biz_rt"), "0");
  EXPECT_EQ(acks[0].payload, R"({"code":200,"headers":null,"data":null})");

  sink.emitError = "host gone";
  sink.open("held");
  receiver->waitIdle();
  acks = conn.acks();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[1].payload, R"({"code":500,"headers":null,"data":null})");
  EXPECT_EQ(sink.bodies.size(), 1u);

  sink.emitError.clear();
  ASSERT_TRUE(deliver(eventFrame("m1", event("again", "c"))));
  EXPECT_EQ(sink.bodies.size(), 2u) << "the failed event is handled when delivered again";
}

// Guards against unbounded memory under a burst: at the bound of events in
// hand, reading is held; it resumes once events are done.
TEST_F(Fixture, ReadingIsHeldAtTheBoundOfEventsInHand) {
  receiver = makeReceiver({.maxEventsInHand = 4});
  for (int i = 0; i < 4; ++i)
    sink.close("g" + std::to_string(i));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(push(eventFrame("h" + std::to_string(i), event("g" + std::to_string(i), "k" + std::to_string(i)))));
  EXPECT_FALSE(conn.isHeld());
  ASSERT_TRUE(push(eventFrame("h3", event("g3", "k3"))));
  EXPECT_TRUE(conn.isHeld());
  EXPECT_EQ(receiver->eventsInHand(), 4u);
  sink.open("g0");
  for (int i = 0; i < 400 && conn.isHeld(); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(conn.isHeld()) << "a quarter of the bound free again releases reading";
  EXPECT_EQ(conn.holds, 1);
  for (int i = 1; i < 4; ++i)
    sink.open("g" + std::to_string(i));
  receiver->waitIdle();
  EXPECT_EQ(conn.acks().size(), 4u);
}

// Guards against half-events filling memory: their bytes are bounded (the
// oldest go first) and they expire on time without another fragment.
TEST_F(Fixture, IncompleteFragmentsAreBoundedAndExpireOnTime) {
  receiver = makeReceiver({.maxFragmentBytes = 100});
  fakes::LogCapture logs;
  ASSERT_TRUE(deliver(eventFrame("old", std::string(60, 'a'), 2, 0)));
  t += 1s;
  ASSERT_TRUE(deliver(eventFrame("new", std::string(60, 'b'), 2, 0)));
  EXPECT_EQ(receiver->fragmentBytes(), 60u);
  auto dropped = logs.withMessage("feishu.websocket.fragments_dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_NE(dropped[0].find("message_id=old"), std::string::npos) << dropped[0];
  // The dropped event cannot complete any more; the kept one can.
  ASSERT_TRUE(deliver(eventFrame("old", "x", 2, 1)));
  EXPECT_TRUE(sink.bodies.empty());

  t += 11s;
  EXPECT_EQ(receiver->fragmentBytes(), 61u);
  EXPECT_FALSE(receiver->expireFragments()) << "nothing is left to expire later";
  EXPECT_EQ(receiver->fragmentBytes(), 0u);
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
