#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "bus/envelope.h"
#include "bus/framing.h"
#include "fakes/memory_stream.h"

namespace {

using bus::Envelope;
using fakes::frame;
using fakes::MemoryStream;

std::string encode(const Envelope& e) { return bus::encodeEnvelope(e).value(); }

// The wire text of envelopes is what the host parses; member order and
// omission rules must not drift.
TEST(EnvelopeJson, MinimalEnvelopeHasEmptyFlagsAndMeta) {
  Envelope e;
  e.jsonrpc = "2.0";
  e.kind = "ACK";
  EXPECT_EQ(encode(e), R"({"jsonrpc":"2.0","kind":"ACK","flags":{},"meta":{}})");
}

TEST(EnvelopeJson, FullEnvelopeKeepsDeclaredOrder) {
  Envelope e;
  e.jsonrpc = "2.0";
  e.id = "i";
  e.replyTo = "r";
  e.kind = "ERROR";
  e.method = "m";
  e.result = bus::Payload(boost::json::value(boost::json::object{}));
  e.error = bus::EnvelopeErrorPayload{"INTERNAL", "boom <&>", false, {{"b", 1}, {"a", 2}}};
  e.params = bus::Payload(boost::json::value(boost::json::object{{"z", 1.5}, {"a", "x"}}));
  e.flags.urgent = true;
  e.flags.oneWay = true;
  e.meta.pluginId = "p";
  e.meta.seq = 7;
  e.meta.caps = {"a", "b"};
  EXPECT_EQ(encode(e),
            R"({"jsonrpc":"2.0","id":"i","reply_to":"r","kind":"ERROR","method":"m","result":{},)"
            R"("error":{"code":"INTERNAL","message":"boom \u003c\u0026\u003e","retryable":false,)"
            R"("details":{"a":2,"b":1}},"params":{"a":"x","z":1.5},"flags":{"one_way":true,)"
            R"("urgent":true},"meta":{"plugin_id":"p","seq":7,"caps":["a","b"]}})");
}

TEST(EnvelopeJson, ConstructorsMakeRequestIdsAndCancels) {
  Envelope req = bus::makeRequest("chain.list", std::nullopt);
  EXPECT_TRUE(std::regex_match(
      req.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << req.id;
  EXPECT_NE(req.id, bus::makeRequest("chain.list", std::nullopt).id);
  EXPECT_EQ(req.kind, "REQUEST");
  EXPECT_EQ(req.jsonrpc, "2.0");

  Envelope c = bus::makeCancel(req.id);
  EXPECT_EQ(encode(c), R"({"jsonrpc":"2.0","id":")" + req.id + R"(","reply_to":")" + req.id +
                           R"(","kind":"CANCEL","flags":{},"meta":{}})");
}

TEST(EnvelopeJson, DecodeKeepsPayloadsAndIgnoresUnknownKeys) {
  auto e = bus::decodeEnvelope(
      R"({"jsonrpc":"2.0","id":"1","kind":"REQUEST","method":"x","params":{"n":1.5,"s":"t"},"extra":[1],"meta":{"plugin_id":"h"}})");
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(e->id, "1");
  ASSERT_NE(e->paramsValue(), nullptr);
  EXPECT_EQ(e->paramsValue()->at("n").as_double(), 1.5);
  EXPECT_EQ(e->meta.pluginId, "h");
}

// A frame reader must reject malformed input with the named error and never
// read past what the prefix announces.
TEST(FrameReader, ErrorsByInput) {
  struct Case {
    const char* name;
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {"clean end before a frame", "", "EOF"},
      {"end inside the prefix", std::string("\0\0", 2), "unexpected EOF"},
      {"end inside the body", fakes::prefix(10) + "{\"a\"", "unexpected EOF"},
      {"length zero", fakes::prefix(0) + "{}", "invalid frame length 0"},
      {"length above 16 MiB", fakes::prefix(16777217), "invalid frame length 16777217"},
      {"body is not JSON", frame("not json"), "decode envelope: "},
      {"body is a JSON array", frame("[1,2]"), "decode envelope: "},
      {"field of the wrong type", frame(R"({"id":5,"kind":"REQUEST"})"), "decode envelope: "},
      // Bodies larger than the read buffer are parsed piece by piece.
      {"large body cut short", fakes::prefix(300000) + "{\"result\":\"" + std::string(100000, 'x'),
       "unexpected EOF"},
      {"large body is not JSON", frame("[" + std::string(300000, ' ') + "}"), "decode envelope: "},
      {"large body ends early", frame("{\"id\":\"" + std::string(300000, 'x') + "\"}{}"),
       "decode envelope: "},
      {"large body incomplete", frame("{\"id\":\"" + std::string(300000, 'x')), "decode envelope: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus::FrameReader r(std::make_shared<MemoryStream>(c.input, 3));
    auto e = r.readEnvelope();
    ASSERT_FALSE(e);
    if (c.error.ends_with(": "))
      EXPECT_TRUE(e.error().message.starts_with(c.error)) << e.error().message;
    else
      EXPECT_EQ(e.error().message, c.error);
  }
}

TEST(FrameReader, CleanEndBetweenFramesIsPlainEof) {
  std::string body = R"({"jsonrpc":"2.0","kind":"ACK"})";
  bus::FrameReader r(std::make_shared<MemoryStream>(frame(body) + frame(body), 7));
  ASSERT_TRUE(r.readEnvelope());
  ASSERT_TRUE(r.readEnvelope());
  auto end = r.readEnvelope();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().code, support::ErrorCode::Eof);
}

// The largest legal frame is read whole, the same size as the writer's limit.
TEST(Framing, SixteenMebibyteLimitOnBothSides) {
  const size_t limit = 16777216;
  Envelope e;
  e.jsonrpc = "2.0";
  e.kind = "ACK";
  // Encoded form: {"jsonrpc":"2.0","kind":"ACK","method":"xxx","flags":{},"meta":{}}
  size_t overhead = encode(e).size() + std::string(R"(,"method":"")").size();
  e.method.assign(limit - overhead, 'x');

  auto out = std::make_shared<MemoryStream>();
  bus::FrameWriter w(out);
  ASSERT_TRUE(w.writeEnvelope(e));
  std::string written = out->output();
  ASSERT_EQ(written.size(), limit + 4);
  EXPECT_EQ(written.substr(0, 4), fakes::prefix(uint32_t(limit)));

  bus::FrameReader r(std::make_shared<MemoryStream>(written, 1 << 16));
  auto back = r.readEnvelope();
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->method.size(), e.method.size());

  e.method.push_back('x');
  auto tooBig = std::make_shared<MemoryStream>();
  bus::FrameWriter w2(tooBig);
  auto st = w2.writeEnvelope(e);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "frame too large: 16777217 (max 16777216)");
  EXPECT_TRUE(tooBig->output().empty());
}

TEST(FrameWriter, EncodingFailureIsReportedAndNothingWritten) {
  Envelope e;
  e.jsonrpc = "2.0";
  e.kind = "RESPONSE";
  e.result = bus::Payload(boost::json::value(std::numeric_limits<double>::quiet_NaN()));
  auto out = std::make_shared<MemoryStream>();
  auto st = bus::FrameWriter(out).writeEnvelope(e);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("encode envelope: ")) << st.error().message;
  EXPECT_TRUE(out->output().empty());
}

// Concurrent writers must never interleave bytes of two frames.
TEST(FrameWriter, ConcurrentLargeFramesStayWhole) {
  auto out = std::make_shared<MemoryStream>();
  bus::FrameWriter w(out);
  auto writer = [&](char fill) {
    for (int i = 0; i < 20; ++i) {
      Envelope e;
      e.jsonrpc = "2.0";
      e.kind = "EVENT";
      e.method.assign(200000 + i, fill);
      ASSERT_TRUE(w.writeEnvelope(e));
    }
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  bus::FrameReader r(std::make_shared<MemoryStream>(out->output(), 4096));
  int frames = 0;
  for (;;) {
    auto e = r.readEnvelope();
    if (!e) {
      EXPECT_EQ(e.error().code, support::ErrorCode::Eof) << e.error().message;
      break;
    }
    ++frames;
    char fill = e->method[0];
    EXPECT_EQ(e->method.find_first_not_of(fill), std::string::npos);
  }
  EXPECT_EQ(frames, 40);
}

} // namespace
