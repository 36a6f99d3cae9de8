/*
 * Checks the frame codec, the header lookups, the acknowledgement builder and the small JSON
 * messages of the long connection by comparing exact bytes, texts and error messages. Frame
 * fixtures are written as hex text: hex() turns them into bytes for the decoder, and toHex() turns
 * encoder output back into text so that a mismatch can be read byte by byte. Most tests walk a
 * table of cases and name the current one with SCOPED_TRACE. The frames from dataFrame() and
 * pingFrame(7) are shared starting points, and the expected bytes of several tests depend on their
 * values.
 */
#include "intake/frame.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/json.h"

namespace {

using intake::WsFrame;
using intake::WsHeader;

// "08 00 2a" -> bytes.
std::string hex(std::string_view h) {
  // hi holds the first digit of a pair until the second arrives, and -1 means none is waiting. For
  // "2a", 2 is stored, then 2 << 4 | 10 gives the byte 42.
  std::string out;
  int hi = -1;
  for (char c : h) {
    if (c == ' ')
      continue;
    // Only lowercase digits are accepted, so a fixture written with "2A" fails the check below.
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    // The ASSERT macros need a function returning void, so a bad fixture is reported here without
    // ending the conversion.
    EXPECT_GE(d, 0) << "bad hex fixture";
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(char(hi << 4 | d));
      hi = -1;
    }
  }
  // A digit still waiting at the end means the fixture had half a byte too many.
  EXPECT_LT(hi, 0) << "odd hex fixture";
  return out;
}

std::string toHex(std::string_view b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The bytes must be unsigned: where char is signed, 0xff would be negative and index before the
  // start of digits.
  for (unsigned char c : b) {
    if (!out.empty())
      out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Ping of service 7: fields 1-4, the "type"="ping" header, then empty 6, 7, 9.
const char* kPing7 = "08 00 10 00 18 07 20 00 2a 0c 0a 04 74 79 70 65 12 04 70 69 6e 67 "
                     "32 00 3a 00 4a 00";

// The string fields all differ, so swapping two of them changes the encoded bytes. The literal
// bytes in ExactBytes and AckFrame repeat these values and must change along with them.
WsFrame dataFrame() {
  WsFrame f;
  f.seqId = 1;
  f.logId = 2;
  f.service = 3;
  f.method = intake::kFrameData;
  f.headers = {{"a", "b"}};
  f.payloadEncoding = "x";
  f.payloadType = "y";
  f.payload = "{}";
  f.logIdNew = "z";
  return f;
}

// Guards the exact wire bytes the peer expects: field order, the empty string
// fields that must still be written, and no payload field in a ping.
TEST(EncodeFrame, ExactBytes) {
  struct Case {
    const char* name;
    WsFrame frame;
    std::string want;
  };
  WsFrame emptyPayload = intake::pingFrame(7);
  // Assigning "" makes the optional payload present but empty, which must be written as 42 00,
  // while the plain ping leaves the field out altogether.
  emptyPayload.payload = "";
  WsFrame emptyHeader;
  emptyHeader.headers = {{"", ""}};
  WsFrame extremes;
  // Seven bits go into each varint byte, so 64 set bits take nine ff bytes (63 bits) and a final
  // 01. The 300 below is 2 * 128 + 44, written low part first as ac 02.
  extremes.seqId = UINT64_MAX;
  extremes.logId = 300;
  extremes.service = -1; // int32 varints are sign-extended to ten bytes
  extremes.method = 1;
  // A tag byte is the field number times eight plus the wire type, so 2a is field 5 with type 2.
  // The empty payload case cuts kPing7 after 26 bytes of three characters each, just before its
  // closing 4a 00, to put field 8 in front of field 9.
  const std::vector<Case> cases = {
      {"ping", intake::pingFrame(7), hex(kPing7)},
      {"data frame with payload", dataFrame(),
       hex("08 01 10 02 18 03 20 01 2a 06 0a 01 61 12 01 62 32 01 78 3a 01 79 42 02 7b 7d "
           "4a 01 7a")},
      {"present empty payload is written",
       emptyPayload, hex(std::string(kPing7).substr(0, 3 * 26) + "42 00 4a 00")},
      {"empty header key and value are written", emptyHeader,
       hex("08 00 10 00 18 00 20 00 2a 04 0a 00 12 00 32 00 3a 00 4a 00")},
      {"varint extremes", extremes,
       hex("08 ff ff ff ff ff ff ff ff ff 01 10 ac 02 18 ff ff ff ff ff ff ff ff ff 01 20 01 "
           "32 00 3a 00 4a 00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = intake::encodeFrame(c.frame);
    // ASSERT leaves the whole test, since the dereference below needs a value; later cases then do
    // not run.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(toHex(*got), toHex(c.want));
    // And the bytes read back to the same frame.
    auto back = intake::decodeFrame(*got);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, c.frame);
  }
}

// Guards each way a frame can be malformed. The wrong-wire-type and 65-bit
// varint cases are let through by the generated parser (it files the field as
// unknown, or drops the excess bits), so they need the decoder's own check.
TEST(DecodeFrame, RejectsMalformedFrames) {
  struct Case {
    const char* name;
    // A std::string keeps the zero bytes that nearly every fixture contains; a C string would end
    // at the first one.
    std::string bytes;
    std::string want;
  };
  // Wrong-type cases keep the field number and change the low three bits of the tag: 30 is field 6
  // as a varint, 45 is field 8 as fixed32, 0b opens field 1 as a group. Nine varint bytes carry 63
  // bits, so a tenth byte may only add one more; 02 there sets a 65th bit. That limit also holds
  // for unknown fields and for lengths inside a header. Missing fields are gathered into one
  // message, with the index of each header concerned.
  const std::vector<Case> cases = {
      {"empty input", "", "invalid frame: missing required fields: SeqID, LogID, service, method"},
      {"missing SeqID", hex("10 00 18 07 20 00"),
       "invalid frame: missing required fields: SeqID"},
      {"missing method", hex("08 00 10 00 18 07 32 00"),
       "invalid frame: missing required fields: method"},
      {"header without value", hex("08 00 10 00 18 07 20 00 2a 06 0a 04 74 79 70 65"),
       "invalid frame: missing required fields: headers[0].value"},
      {"second header without key", hex("08 00 10 00 18 07 20 00 2a 02 12 00 2a 02 12 00"),
       "invalid frame: missing required fields: headers[0].key, headers[1].key"},
      {"string field as varint", hex("08 00 10 00 18 07 20 00 30 00"),
       "invalid frame: wrong wire type for frame field 6"},
      {"required field as bytes", hex("08 00 10 00 18 07 22 00"),
       "invalid frame: wrong wire type for frame field 4"},
      {"headers as varint", hex("08 00 10 00 18 07 20 00 28 01"),
       "invalid frame: wrong wire type for frame field 5"},
      {"payload as fixed32", hex("08 00 10 00 18 07 20 00 45 00 00 00 00"),
       "invalid frame: wrong wire type for frame field 8"},
      {"header key as varint", hex("08 00 10 00 18 07 20 00 2a 04 08 00 12 00"),
       "invalid frame: wrong wire type for header field 1"},
      {"truncated tag data", hex(kPing7).substr(0, hex(kPing7).size() - 1),
       "invalid frame: malformed wire data"},
      {"length past the end", hex("08 00 10 00 18 07 20 00 42 05 7b 7d"),
       "invalid frame: malformed wire data"},
      {"header length past the end", hex("08 00 10 00 18 07 20 00 2a 0c 0a 04 74 79"),
       "invalid frame: malformed wire data"},
      {"truncated varint", hex("08 00 10 00 18 07 20 80"), "invalid frame: malformed wire data"},
      {"varint of eleven bytes", hex("08 ff ff ff ff ff ff ff ff ff ff 01 10 00 18 00 20 00"),
       "invalid frame: malformed wire data"},
      {"varint of 65 bits", hex("08 ff ff ff ff ff ff ff ff ff 02 10 00 18 00 20 00"),
       "invalid frame: malformed wire data"},
      {"65-bit varint in an unknown field", hex("08 00 10 00 18 00 20 00 78 80 80 80 80 80 80 80 80 80 7f"),
       "invalid frame: malformed wire data"},
      {"65-bit length inside a header", hex("08 00 10 00 18 00 20 00 2a 0b 0a ff ff ff ff ff ff ff ff ff 02"),
       "invalid frame: malformed wire data"},
      {"known field as group", hex("0b 0c 08 00 10 00 18 00 20 00"),
       "invalid frame: wrong wire type for frame field 1"},
      {"unclosed unknown group", hex("08 00 10 00 18 00 20 00 7b 08 01"),
       "invalid frame: malformed wire data"},
      {"field number zero", hex("00 00 08 00 10 00 18 00 20 00"),
       "invalid frame: malformed wire data"},
      {"stray end group", hex("08 00 10 00 18 00 20 00 7c"), "invalid frame: malformed wire data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = intake::decodeFrame(c.bytes);
    // A frame that decodes has no error to read, so the case is recorded as failed and the loop
    // goes on to the next one.
    if (got.has_value()) {
      ADD_FAILURE() << "decoded " << toHex(c.bytes);
      continue;
    }
    EXPECT_EQ(got.error().message, c.want);
  }
}

// Guards against rejecting (or keeping) fields the bot does not know: newer
// peers may add some, in the frame and in headers, of every wire type.
TEST(DecodeFrame, SkipsUnknownFields) {
  // Field numbers from 16 up need a two-byte tag: field 100 with type 2 is 802, or 6 * 128 + 34,
  // written a2 06. The header's length 0e counts its unknown field too: 6 bytes of key, 6 of value
  // and 2 for field 3.
  const std::string bytes = hex(
      "78 05 "                        // field 15, varint
      "08 00 10 00 18 07 20 00 "
      "2a 0e 0a 04 74 79 70 65 12 04 70 69 6e 67 18 09 " // header with field 3
      "a2 06 03 61 62 63 "            // field 100, bytes
      "85 01 01 02 03 04 "            // field 16, fixed32
      "89 01 01 02 03 04 05 06 07 08 " // field 17, fixed64
      "93 01 08 01 94 01 "            // field 18, group
      "32 00 3a 00 4a 00");
  auto got = intake::decodeFrame(bytes);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, intake::pingFrame(7));
  // Re-encoding writes only the known fields.
  EXPECT_EQ(toHex(intake::encodeFrame(*got).value()), toHex(hex(kPing7)));

  // Known fields in any order, optional fields absent.
  auto reordered = intake::decodeFrame(hex("20 01 18 02 10 03 08 04"));
  ASSERT_TRUE(reordered.has_value()) << reordered.error().message;
  // The bytes run backwards from field 4 to field 1 with values 1 to 4, so SeqID, which comes
  // last, must read 4 and method, which comes first, must read 1.
  EXPECT_EQ(reordered->seqId, 4u);
  EXPECT_EQ(reordered->method, 1);
  // An absent payload stays distinguishable from an empty one, whereas an absent payloadEncoding
  // simply reads as "".
  EXPECT_FALSE(reordered->payload.has_value());
  EXPECT_EQ(reordered->payloadEncoding, "");
}

TEST(FrameHeaders, Lookups) {
  WsFrame f;
  f.headers = {{"type", "event"}, {"sum", "abc"}, {"sum", "3"},   {"seq", "-2"},
               {"plus", "+5"},    {"sp", " 5"},   {"big", "9223372036854775808"},
               {"big", "1"},      {"neg", "-9223372036854775808"}, {"bad", "+-1"},
               {"mixed", "12x"},  {"type", "pong"}, {"Type", "X"}, {"empty", ""}};
  struct Case {
    const char* key;
    const char* text;
    // Zero stands both for a missing key and for a key with no usable number, so headerInt alone
    // cannot tell these from a real 0.
    std::int64_t number;
  };
  // The two lookups treat repeated keys differently: the text is taken from the first match, while
  // the number search moves on past values that do not parse. The first "big" is one above
  // INT64_MAX, so its number comes from the second, 1; the same digits with a minus sign are
  // exactly INT64_MIN and fit.
  const Case cases[] = {
      {"type", "event", 0},      // first of two, exact key
      {"Type", "X", 0},          // keys are case-sensitive
      {"sum", "abc", 3},         // text: first; number: first that parses
      {"seq", "-2", -2},         {"plus", "+5", 5},
      {"sp", " 5", 0},           // no trimming
      {"big", "9223372036854775808", 1}, // out of range is not a number
      {"neg", "-9223372036854775808", INT64_MIN},
      {"bad", "+-1", 0},         {"mixed", "12x", 0},
      {"empty", "", 0},          {"missing", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("key=") + c.key);
    EXPECT_EQ(intake::headerString(f, c.key), c.text);
    EXPECT_EQ(intake::headerInt(f, c.key), c.number);
  }
}

// Guards the acknowledgement: every received field echoed, "biz_rt" appended
// after the received headers (even when one is already there), payload replaced.
TEST(AckFrame, EchoesFrameAndAppendsBizRt) {
  WsFrame received = dataFrame();
  received.headers = {{"type", "event"}, {"message_id", "m1"}, {"biz_rt", "7"}};
  received.payload = R"({"schema":"2.0"})";

  WsFrame ack = intake::ackFrame(received, 200, 0, "");
  // Starting from a copy of the received frame makes the comparison cover the fields this test
  // never mentions.
  WsFrame want = received;
  want.headers.push_back({"biz_rt", "0"});
  want.payload = R"({"code":200,"headers":null,"data":null})";
  EXPECT_EQ(ack, want);

  WsFrame failed = intake::ackFrame(received, 500, 1234, R"({"toast":{}})");
  // The handling time is sent as decimal text, and being appended last it follows the "7" that was
  // already there.
  EXPECT_EQ(failed.headers.back(), (WsHeader{"biz_rt", "1234"}));
  EXPECT_EQ(failed.payload, R"({"code":500,"headers":null,"data":"eyJ0b2FzdCI6e319"})");

  // A negative handling time adds no header.
  EXPECT_EQ(intake::ackFrame(received, 200, -1, "").headers, received.headers);

  // On the wire: the received bytes' fields, the extra header, the ack payload.
  const std::string ackJson = R"({"code":200,"headers":null,"data":null})";
  auto bytes = intake::encodeFrame(intake::ackFrame(dataFrame(), 200, 5, ""));
  ASSERT_TRUE(bytes.has_value());
  // The first fixture ends with 42, the payload tag, and the length follows as one raw byte. That
  // works because the JSON is 39 characters long; from 128 on, the length would need a two-byte
  // varint. The added header is 0b long: 8 bytes for the key "biz_rt" and 3 for the value "5".
  EXPECT_EQ(toHex(*bytes),
            toHex(hex("08 01 10 02 18 03 20 01 2a 06 0a 01 61 12 01 62 "
                      "2a 0b 0a 06 62 69 7a 5f 72 74 12 01 35 32 01 78 3a 01 79 42") +
                  char(ackJson.size()) + ackJson + hex("4a 01 7a")));
}

TEST(WsAckJson, Texts) {
  struct Case {
    int code;
    std::string data;
    const char* want;
  };
  // Empty data becomes null, not an empty string. The other lengths cover each base64 padding: 7
  // bytes end in "==", 2 bytes in "=", 3 bytes in none. The bytes fb ff give "+/8=", which pins
  // the standard alphabet instead of the URL-safe one with "-" and "_".
  const Case cases[] = {
      {200, "", R"({"code":200,"headers":null,"data":null})"},
      {500, "", R"({"code":500,"headers":null,"data":null})"},
      {200, R"({"a":1})", R"({"code":200,"headers":null,"data":"eyJhIjoxfQ=="})"},
      {200, "ab", R"({"code":200,"headers":null,"data":"YWI="})"},
      {200, "abc", R"({"code":200,"headers":null,"data":"YWJj"})"},
      {200, std::string("\xfb\xff", 2), R"({"code":200,"headers":null,"data":"+/8="})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(intake::wsAckJson(c.code, c.data), c.want);
  }
}

TEST(WsEndpointRequest, WritesAllKeysInOrder) {
  EXPECT_EQ(intake::encodeWsEndpointRequest({"cli_1", "s<&>\"", ""}),
            R"({"AppID":"cli_1","AppSecret":"s\u003c\u0026\u003e\"","ClientAssertion":""})");
  EXPECT_EQ(intake::encodeWsEndpointRequest({}),
            R"({"AppID":"","AppSecret":"","ClientAssertion":""})");
}

TEST(WsEndpointResponse, Reads) {
  auto full = intake::decodeWsEndpointResponse(
      R"({"code":0,"msg":"ok","data":{"URL":"wss://h/ws?service_id=5","ClientConfig":)"
      R"({"ReconnectCount":3,"ReconnectInterval":10,"ReconnectNonce":30,"PingInterval":90}}})");
  ASSERT_TRUE(full.has_value()) << full.error().message;
  EXPECT_EQ(full->code, 0);
  EXPECT_EQ(full->msg, "ok");
  ASSERT_TRUE(full->data.has_value());
  EXPECT_EQ(full->data->url, "wss://h/ws?service_id=5");
  ASSERT_TRUE(full->data->clientConfig.has_value());
  EXPECT_EQ(full->data->clientConfig->reconnectCount, 3);
  EXPECT_EQ(full->data->clientConfig->reconnectInterval, 10);
  EXPECT_EQ(full->data->clientConfig->reconnectNonce, 30);
  EXPECT_EQ(full->data->clientConfig->pingInterval, 90);

  struct Shape {
    const char* json;
    std::int64_t code;
    bool data;
    bool config;
  };
  // A null counts as absent at each level, while {} counts as present with default values. A
  // number such as 2.0 is accepted for an integer field because it has no fractional part; 1.5 is
  // refused further down.
  const Shape shapes[] = {
      {R"({})", 0, false, false},
      {"null", 0, false, false},
      {R"({"code":1000040345,"msg":"system busy","data":null})", 1000040345, false, false},
      {R"({"code":0,"data":{}})", 0, true, false},
      {R"({"code":0,"data":{"URL":"u","ClientConfig":null}})", 0, true, false},
      {R"({"code":0,"data":{"URL":"u","ClientConfig":{}}})", 0, true, true},
      {R"({"code":2.0,"unknown":[1]})", 2, false, false},
  };
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.json);
    auto got = intake::decodeWsEndpointResponse(s.json);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->code, s.code);
    EXPECT_EQ(got->data.has_value(), s.data);
    // Checking data first makes a response without it count as having no config, instead of
    // dereferencing an empty optional.
    EXPECT_EQ(got->data && got->data->clientConfig.has_value(), s.config);
  }

  struct Bad {
    const char* json;
    const char* want;
  };
  // The message names the innermost type being read: a wrong value inside ClientConfig is reported
  // against WsClientConfig, not the outer response. Numbers are quoted in the message, strings are
  // not.
  const Bad bad[] = {
      {R"({"code":"0"})",
       "json: cannot unmarshal string into field WsEndpointResponse.code of type int64"},
      {R"([1])", "json: cannot unmarshal array into value of type WsEndpointResponse"},
      {R"({"data":[1]})", "json: cannot unmarshal array into value of type WsEndpointData"},
      {R"({"data":{"URL":5}})",
       "json: cannot unmarshal number 5 into field WsEndpointData.URL of type string"},
      {R"({"data":{"ClientConfig":{"PingInterval":1.5}}})",
       "json: cannot unmarshal number 1.5 into field WsClientConfig.PingInterval of type int64"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.json);
    auto got = intake::decodeWsEndpointResponse(b.json);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, b.want);
  }
  auto notJson = intake::decodeWsEndpointResponse("<html>");
  ASSERT_FALSE(notJson.has_value());
  // The expected text is taken from the parser itself, so this checks that its error passes
  // through unchanged without fixing the wording.
  EXPECT_EQ(notJson.error().message, support::json::parse("<html>").error().message);
}

TEST(WsClientConfig, ReadsPongPayload) {
  auto cfg = intake::decodeWsClientConfig(R"({"PingInterval":90,"ReconnectInterval":-1})");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
  EXPECT_EQ(cfg->pingInterval, 90);
  // Negative values pass through the decoder as they are, so range checks are left to its caller;
  // a key that is not sent reads as 0.
  EXPECT_EQ(cfg->reconnectInterval, -1);
  EXPECT_EQ(cfg->reconnectCount, 0);
  EXPECT_FALSE(intake::decodeWsClientConfig(R"({"PingInterval":"90"})").has_value());
  EXPECT_FALSE(intake::decodeWsClientConfig("").has_value());
}

} // namespace
