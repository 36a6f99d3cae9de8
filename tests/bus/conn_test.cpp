#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bus/conn.h"
#include "fakes/log_capture.h"
#include "fakes/memory_stream.h"
#include "fakes/tree_sink.h"

namespace bus {
// Reaches the connection's routing step directly, so that a reply can be
// delivered twice while the first is still in its slot, without racing the caller.
struct ConnTestAccess {
  static void registerPending(Conn& c, const std::string& id) {
    auto slot = std::make_shared<Conn::Slot>();
    std::lock_guard lk(c.mu_);
    c.pending_.emplace(id, slot);
  }
  static void deliver(Conn& c, Envelope e) { c.deliver(std::move(e)); }
};
} // namespace bus

namespace {

using bus::Conn;
using bus::Envelope;
using namespace std::chrono_literals;
using support::Context;

// A connection over pipes with the peer's side in the test's hands.
struct Wire {
  std::shared_ptr<Conn> conn;
  std::unique_ptr<bus::FrameReader> peerIn;  // what the connection wrote
  std::unique_ptr<bus::FrameWriter> peerOut; // what the connection will read
  std::shared_ptr<support::FdStream> peerInStream, peerOutStream;
  std::thread readLoop;
  std::mutex mu;
  std::vector<Envelope> incoming;

  Wire() {
    int toConn[2], fromConn[2];
    EXPECT_EQ(pipe2(toConn, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(fromConn, O_CLOEXEC), 0);
    auto stream = std::make_shared<support::FdStream>(toConn[0], fromConn[1], true);
    conn = std::make_shared<Conn>("sdk-test", stream, [this](Envelope e) {
      std::lock_guard lk(mu);
      incoming.push_back(std::move(e));
    });
    conn->setPluginId("test-plugin");
    peerInStream = std::make_shared<support::FdStream>(fromConn[0], -1, true);
    peerOutStream = std::make_shared<support::FdStream>(-1, toConn[1], true);
    peerIn = std::make_unique<bus::FrameReader>(peerInStream);
    peerOut = std::make_unique<bus::FrameWriter>(peerOutStream);
    readLoop = std::thread([c = conn] { c->readLoop(Context::background()); });
  }
  ~Wire() {
    (void)peerOutStream->close();
    readLoop.join();
    (void)conn->close();
  }
  Envelope nextFromConn() { return peerIn->readEnvelope().value(); }
  void reply(const Envelope& req, const char* kind = "RESPONSE") {
    Envelope r;
    r.jsonrpc = "2.0";
    r.id = req.id;
    r.kind = kind;
    r.method = req.method;
    r.result = bus::Payload(boost::json::value(boost::json::object{{"ok", true}}));
    ASSERT_TRUE(peerOut->writeEnvelope(r));
  }
  std::vector<Envelope> incomingCopy() {
    std::lock_guard lk(mu);
    return incoming;
  }
};

TEST(Conn, ReplyIsMatchedToItsCallAndMetaIsStamped) {
  Wire w;
  w.conn->setCapsGranted({"a.b", "c.d"});
  std::thread peer([&] {
    Envelope req = w.nextFromConn();
    EXPECT_EQ(req.method, "chain.list");
    EXPECT_EQ(req.meta.pluginId, "test-plugin");
    EXPECT_EQ(req.meta.caps, (std::vector<std::string>{"a.b", "c.d"}));
    w.reply(req);
  });
  auto r = w.conn->call(Context::background(), "chain.list", std::nullopt, 5s);
  peer.join();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->kind, "RESPONSE");
  EXPECT_TRUE(r->resultValue()->at("ok").as_bool());
}

TEST(Conn, HostErrorBecomesCodeAndMessage) {
  Wire w;
  std::thread peer([&] {
    Envelope req = w.nextFromConn();
    Envelope r;
    r.jsonrpc = "2.0";
    r.id = req.id;
    r.kind = "ERROR";
    r.error = bus::EnvelopeErrorPayload{"NOT_FOUND", "no such chain", false, {}};
    ASSERT_TRUE(w.peerOut->writeEnvelope(r));
  });
  auto r = w.conn->call(Context::background(), "chain.state.get", std::nullopt, 5s);
  peer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "NOT_FOUND: no such chain");
  EXPECT_EQ(r.error().code, support::ErrorCode::Remote);
}

// A call given up on sends a CANCEL naming the request, and a late reply is dropped quietly.
TEST(Conn, TimeoutAndCancellationSendCancel) {
  fakes::LogCapture logs;
  Wire w;
  {
    auto r = w.conn->call(Context::background(), "slow", std::nullopt, 100ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "context deadline exceeded");
    Envelope req = w.nextFromConn();
    Envelope cancel = w.nextFromConn();
    EXPECT_EQ(cancel.kind, "CANCEL");
    EXPECT_EQ(cancel.id, req.id);
    EXPECT_EQ(cancel.replyTo, req.id);
    w.reply(req); // too late: no pending call, no log line
  }
  {
    auto [ctx, cancel] = Context::background().withCancel();
    std::thread canceller([&, cancel = cancel] {
      (void)w.nextFromConn();
      cancel();
    });
    auto r = w.conn->call(ctx, "slow", std::nullopt, std::chrono::milliseconds(0));
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "context canceled");
    EXPECT_EQ(w.nextFromConn().kind, "CANCEL");
  }
  EXPECT_TRUE(logs.withMessage("pluginbus.pending_response_dropped").empty());
}

TEST(Conn, SecondReplyForAFullSlotIsDroppedWithWarning) {
  fakes::LogCapture logs;
  Conn c("sdk-x", std::make_shared<support::FdStream>(-1, -1, false), nullptr);
  bus::ConnTestAccess::registerPending(c, "id-1");
  Envelope r;
  r.id = "id-1";
  r.kind = "RESPONSE";
  r.method = "m";
  bus::ConnTestAccess::deliver(c, r);
  bus::ConnTestAccess::deliver(c, r);
  r.id = "unknown";
  bus::ConnTestAccess::deliver(c, r); // unknown id: silent
  auto lines = logs.withMessage("pluginbus.pending_response_dropped");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN pluginbus.pending_response_dropped component=pluginbus.conn "
                          "conn=sdk-x id=id-1 kind=RESPONSE method=m"),
            std::string::npos)
      << lines[0];
}

TEST(Conn, EventsGoToStreamHandlerOrIncoming) {
  Wire w;
  std::vector<std::string> streamed;
  std::thread peer([&] {
    Envelope req = w.nextFromConn();
    Envelope ev;
    ev.jsonrpc = "2.0";
    ev.kind = "EVENT";
    ev.replyTo = req.id;
    ev.method = "partial";
    ASSERT_TRUE(w.peerOut->writeEnvelope(ev));
    ev.replyTo = "nobody";
    ev.method = "orphan";
    ASSERT_TRUE(w.peerOut->writeEnvelope(ev));
    w.reply(req);
  });
  auto r = w.conn->callStream(Context::background(), "stream", std::nullopt, 5s,
                              [&](const Envelope& e) { streamed.push_back(e.method); });
  peer.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(streamed, std::vector<std::string>{"partial"});
  auto in = w.incomingCopy();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].method, "orphan");
}

// When the input ends, every waiting call wakes with the connection error,
// the plain end of input is not logged, and later calls write nothing.
TEST(Conn, EndOfInputFailsWaitingCallsAndRefusesNewOnes) {
  fakes::LogCapture logs;
  Wire w;
  std::vector<std::thread> callers;
  std::atomic<int> closedErrors{0};
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      auto r = w.conn->call(Context::background(), "wait", std::nullopt, 10s);
      if (!r && r.error().message == "pluginbus: connection closed")
        ++closedErrors;
    });
  }
  for (int i = 0; i < 3; ++i)
    (void)w.nextFromConn();
  (void)w.peerOutStream->close();
  for (auto& t : callers)
    t.join();
  EXPECT_EQ(closedErrors.load(), 3);
  auto r = w.conn->call(Context::background(), "late", std::nullopt, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "pluginbus: connection closed");
  EXPECT_EQ(r.error().code, support::ErrorCode::ConnectionClosed);
  EXPECT_TRUE(logs.lines().empty());
  (void)w.conn->close(); // a second close acts once and still succeeds
  (void)w.conn->close();
  // Nothing more was written after the three requests.
  (void)w.peerInStream; // the conn's output is closed now: the peer sees the end
  auto more = w.peerIn->readEnvelope();
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().code, support::ErrorCode::Eof);
}

// A reply over the frame limit (a host with 100,000 chains answering a chain
// list) is read past and logged, and the connection stays: the call it
// answered ends by its own time-out with a CANCEL, as if the host had not
// answered, and the next call, which reads its large reply into a sink as it
// arrives, is answered.
TEST(Conn, OversizedReplyIsSkippedAndTheConnectionStays) {
  fakes::LogCapture logs;
  Wire w;
  std::string firstId;
  std::thread peer([&] {
    Envelope req = w.nextFromConn();
    firstId = req.id;
    // The skipped frame carries the call's id, like a real answer would.
    const std::uint32_t length = 16777217;
    std::string chunk = fakes::prefix(length) + R"({"jsonrpc":"2.0","id":")" + req.id +
                        R"(","kind":"RESPONSE","result":")";
    size_t left = length - (chunk.size() - 4);
    ASSERT_TRUE(w.peerOutStream->write(chunk.data(), chunk.size()));
    chunk.assign(bus::kFrameBufferBytes, 'x');
    while (left > 0) {
      size_t n = std::min(left, chunk.size());
      ASSERT_TRUE(w.peerOutStream->write(chunk.data(), n));
      left -= n;
    }
  });
  auto r = w.conn->call(Context::background(), "chain.list", std::nullopt, 300ms);
  peer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "context deadline exceeded");
  EXPECT_FALSE(w.conn->closed());
  Envelope cancel = w.nextFromConn();
  EXPECT_EQ(cancel.kind, "CANCEL");
  EXPECT_EQ(cancel.id, firstId);

  std::thread answer([&] {
    Envelope req = w.nextFromConn();
    Envelope reply;
    reply.jsonrpc = "2.0";
    reply.id = req.id;
    reply.kind = "RESPONSE";
    reply.result = bus::Payload(boost::json::value(std::string(300000, 'c')));
    ASSERT_TRUE(w.peerOut->writeEnvelope(reply));
  });
  auto sink = std::make_shared<fakes::TreeSink>();
  auto second = w.conn->call(Context::background(), "chain.list", std::nullopt, 5s, sink);
  answer.join();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(sink->complete());
  EXPECT_EQ(sink->value().as_string().size(), 300000u);

  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find(" ERROR pluginbus.frame_skipped component=pluginbus.conn conn=sdk-test "
                          "length=16777217 err=\"invalid frame length 16777217\""),
            std::string::npos)
      << lines[0];
}

TEST(Conn, MalformedFrameClosesLikeEndOfInput) {
  fakes::LogCapture logs;
  Wire w;
  std::thread caller([&] {
    auto r = w.conn->call(Context::background(), "wait", std::nullopt, 10s);
    EXPECT_EQ(r.error().message, "pluginbus: connection closed");
  });
  (void)w.nextFromConn();
  std::string bad = std::string("\0\0\0\x05", 4) + "hello";
  ASSERT_TRUE(w.peerOutStream->write(bad.data(), bad.size()));
  caller.join();
  EXPECT_TRUE(w.conn->closed());
  EXPECT_TRUE(logs.lines().empty()); // the read error is a DEBUG record, never written
}

} // namespace
