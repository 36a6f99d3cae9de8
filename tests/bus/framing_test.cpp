#include <algorithm>
#include <regex>
#include <thread>
#include <vector>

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
      {"length above 16 MiB, input ends inside the frame read past", fakes::prefix(16777217) + "{}",
       "unexpected EOF"},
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
    EXPECT_NE(e.error().code, support::ErrorCode::FrameSkipped); // reading cannot go on
  }
}

// Input made of pieces, some of them long runs of one byte that are never
// held whole. Records the largest read asked of it.
class PiecesStream : public support::ByteStream {
public:
  struct Piece {
    std::string bytes;
    size_t fill = 0; // when bytes is empty: this many spaces
  };
  explicit PiecesStream(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}

  support::Result<size_t> read(char* buf, size_t n) override {
    largestRead = std::max(largestRead, n);
    while (at_ < pieces_.size()) {
      const Piece& p = pieces_[at_];
      const size_t size = p.bytes.empty() ? p.fill : p.bytes.size();
      if (off_ == size) {
        ++at_;
        off_ = 0;
        continue;
      }
      size_t take = std::min(n, size - off_);
      if (p.bytes.empty())
        std::fill_n(buf, take, ' ');
      else
        std::copy_n(p.bytes.data() + off_, take, buf);
      off_ += take;
      return take;
    }
    return size_t(0);
  }
  support::Status write(const char*, size_t) override { return support::ok(); }
  support::Status close() override { return support::ok(); }

  size_t largestRead = 0;

private:
  std::vector<Piece> pieces_;
  size_t at_ = 0, off_ = 0;
};

// A frame over the length limit is read past without being held, and the
// frame after it is read as usual: one oversized host answer must not cost
// the connection. Guards against skipping that reads the body into memory
// (asking the stream for more than a buffer at a time), against losing step
// with the stream, and against a buffer or streaming parser left in a state
// that spoils the next frame.
TEST(FrameReader, FrameOverTheLimitIsReadPastAndTheNextOneRead) {
  const std::string small = R"({"jsonrpc":"2.0","id":"after","kind":"RESPONSE","result":"ok"})";
  // Larger than the buffer: read through the streaming parser.
  const std::string large = R"({"jsonrpc":"2.0","id":"after","kind":"RESPONSE","result":")" +
                            std::string(200000, 'y') + R"("})";
  struct Case {
    const char* name;
    std::uint32_t length;
    const std::string& following;
  };
  const Case cases[] = {
      {"one byte over 16 MiB", 16777217, small},
      {"24 MB, then a frame larger than the buffer", 24000000, large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The skipped body: the start of a reply, then blanks up to its length.
    const std::string head = R"({"jsonrpc":"2.0","id":"big","kind":"RESPONSE","result":)";
    auto in = std::make_shared<PiecesStream>(std::vector<PiecesStream::Piece>{
        {fakes::prefix(c.length) + head}, {"", c.length - head.size()}, {frame(c.following)}});
    bus::FrameReader r(in);

    auto skipped = r.readEnvelope();
    ASSERT_FALSE(skipped);
    EXPECT_EQ(skipped.error().code, support::ErrorCode::FrameSkipped);
    EXPECT_EQ(skipped.error().message, "invalid frame length " + std::to_string(c.length));
    EXPECT_EQ(r.skippedLength(), c.length);
    auto e = r.readEnvelope();
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ(e->id, "after");
    ASSERT_NE(e->resultValue(), nullptr);
    EXPECT_EQ(e->resultValue()->as_string().size(), c.following == small ? 2u : 200000u);
    auto end = r.readEnvelope();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().code, support::ErrorCode::Eof);
    EXPECT_LE(in->largestRead, bus::kFrameBufferBytes);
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
