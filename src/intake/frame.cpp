/*
 * Translates between the bytes of the long connection and plain structs, in both directions, and
 * reads and writes the JSON records that go with them. Incoming bytes pass a hand-written wire
 * check, then the generated parser, then a check for required fields, and only then become a
 * WsFrame; outgoing frames are copied into the generated message and serialized. The JSON readers
 * share one settings decoder, so the bootstrap answer and a pong payload are read alike. Nothing
 * here keeps state between calls, and failures, exceptions from the protobuf steps included, come
 * back as error results.
 */
#include "intake/frame.h"

#include <charconv>
#include <climits>
#include <exception>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "proto/ws_frame.pb.h"
#include "support/base64.h"
#include "support/json.h"

namespace intake {

using support::Result;
namespace pb = feishu::wsproto;

namespace {

// Wire types of the known fields, indexed by field number (-1: unknown).
constexpr int kVarint = 0, kFixed64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5;
// Entry 0 is never compared, because checkWire rejects field number 0 before the lookup; a number
// past the table's end counts as unknown. A field added to the proto needs its entry here too, or
// its wire type goes unchecked.
constexpr int kFrameWireTypes[] = {-1, kVarint, kVarint, kVarint, kVarint, kLen,
                                   kLen, kLen,    kLen,    kLen};
constexpr int kHeaderWireTypes[] = {-1, kLen, kLen};
constexpr int kFrameHeadersField = 5;
// Bounds the stack of open groups, so that input made of group starts cannot make it grow with the
// message: the 101st nested start is refused.
constexpr size_t kMaxGroupDepth = 100;

// Walks the wire data ahead of the generated parser and checks what that
// parser lets through: a known field with another wire type (it would file
// it among the unknown fields) and a ten-byte varint carrying more than 64
// bits (it would drop the excess bits). Also fails on anything structurally
// broken; unknown fields of every wire type are stepped over. Headers are
// checked as embedded messages; contents of unknown fields are not looked into
// except for groups, whose nesting must be well formed.
support::Status checkWire(std::string_view b, bool header) {
  auto malformed = [] { return support::fail("invalid frame: malformed wire data"); };
  size_t i = 0;
  // Reads one base-128 number at i, lowest seven bits first, and leaves i behind it. The bytes AC
  // 02 give 0x2C + (2 << 7) = 300. It returns false when the input ends inside the number.
  auto varint = [&](std::uint64_t& v) -> bool {
    v = 0;
    for (int k = 0; k < 10; ++k) {
      if (i >= b.size())
        return false;
      auto c = static_cast<std::uint8_t>(b[i++]);
      // The tenth byte is shifted by 63, so only its lowest bit fits. The test also refuses a
      // continuation bit there, so no number runs to an eleventh byte.
      if (k == 9 && c > 1)
        return false; // bits beyond the 64th
      v |= std::uint64_t(c & 0x7F) << (7 * k);
      if ((c & 0x80) == 0)
        return true;
    }
    return false;
  };
  std::vector<std::uint64_t> groups; // field numbers of the open groups
  while (i < b.size()) {
    std::uint64_t tag = 0;
    if (!varint(tag))
      return malformed();
    // The low three bits of a tag are the wire type, the rest the field number: 0x2A is 42, so
    // type 2 and field 5, a frame header.
    const int wire = int(tag & 7);
    const std::uint64_t number = tag >> 3;
    if (number == 0)
      return malformed();
    // Inside an open group the numbers belong to that group's own message, so they are not held
    // against the tables.
    if (groups.empty()) {
      const int* known = header ? kHeaderWireTypes : kFrameWireTypes;
      const size_t count = header ? std::size(kHeaderWireTypes) : std::size(kFrameWireTypes);
      if (number < count && known[number] != wire)
        return support::failf("invalid frame: wrong wire type for {} field {}",
                              header ? "header" : "frame", number);
    }
    std::uint64_t n = 0;
    switch (wire) {
    case kVarint:
      if (!varint(n))
        return malformed();
      break;
    case kFixed64:
    case kFixed32: {
      size_t width = wire == kFixed64 ? 8 : 4;
      // i never passes b.size(), so this subtraction cannot wrap.
      if (b.size() - i < width)
        return malformed();
      i += width;
      break;
    }
    case kLen:
      // The length is compared with what is left rather than added to i, since a sum with a length
      // near 2^64 would overflow and pass.
      if (!varint(n) || n > b.size() - i)
        return malformed();
      // The recursion goes one level deep, as the header pass does not enter this branch. A group
      // opened inside a header must also close inside it.
      if (!header && groups.empty() && number == kFrameHeadersField)
        if (auto st = checkWire(b.substr(i, size_t(n)), true); !st)
          return st;
      i += size_t(n);
      break;
    case kStartGroup:
      if (groups.size() >= kMaxGroupDepth)
        return malformed();
      groups.push_back(number);
      break;
    case kEndGroup:
      // Groups close in reverse order of opening, so an end tag must carry the number of the
      // innermost open one.
      if (groups.empty() || groups.back() != number)
        return malformed();
      groups.pop_back();
      break;
    default:
      return malformed();
    }
  }
  // Empty input passes here; decodeFrame then reports its required fields as missing.
  return groups.empty() ? support::ok() : malformed();
}

// On failure out may be partly filled, so both callers use it only when the status is good.
support::Status decodeClientConfig(const support::json::bj::value& v, WsClientConfig& out) {
  support::json::ObjectReader r(v, "WsClientConfig");
  r.i64("ReconnectCount", out.reconnectCount)
      .i64("ReconnectInterval", out.reconnectInterval)
      .i64("ReconnectNonce", out.reconnectNonce)
      .i64("PingInterval", out.pingInterval);
  return r.status();
}

} // namespace

Result<std::string> encodeFrame(const WsFrame& frame) {
  try {
    pb::WsFrame msg;
    msg.set_seqid(frame.seqId);
    msg.set_logid(frame.logId);
    msg.set_service(frame.service);
    msg.set_method(frame.method);
    for (const auto& h : frame.headers) {
      pb::WsHeader* ph = msg.add_headers();
      ph->set_key(h.key);
      ph->set_value(h.value);
    }
    // Setting a proto2 optional field marks it present, so these three are
    // written even when empty, as the peer expects.
    msg.set_payload_encoding(frame.payloadEncoding);
    msg.set_payload_type(frame.payloadType);
    // An absent payload stays absent and an empty one is written as empty, which keeps the
    // difference decodeFrame reports.
    if (frame.payload)
      msg.set_payload(*frame.payload);
    msg.set_logidnew(frame.logIdNew);
    // The serializer refuses (and logs) messages of 2 GiB or more; refuse first.
    if (msg.ByteSizeLong() > size_t(INT_MAX))
      return support::fail("encode frame: frame too large");
    std::string out;
    // The partial form skips the check for required fields, all of which were set above.
    if (!msg.SerializePartialToString(&out))
      return support::fail("encode frame: serialization failed");
    return out;
  } catch (const std::exception& e) {
    return support::failf("encode frame: {}", e.what());
  }
}

Result<WsFrame> decodeFrame(std::string_view bytes) {
  // The parser takes its length as an int, so the cast further down relies on this limit.
  if (bytes.size() > size_t(INT_MAX))
    return support::fail("invalid frame: too large");
  // Must run before the parser: a SeqID of the wrong wire type would otherwise end up among the
  // unknown fields and be reported as missing.
  if (auto st = checkWire(bytes, false); !st)
    return tl::unexpected(st.error());
  try {
    pb::WsFrame msg;
    // The partial parse does not check required fields; that is done below
    // with a precise message (the checking parse would log to stderr instead).
    if (!msg.ParsePartialFromArray(bytes.data(), int(bytes.size())))
      return support::fail("invalid frame: malformed wire data");

    // Names are collected rather than failing at the first, so that one error lists them all;
    // empty input gives "SeqID, LogID, service, method".
    std::vector<std::string> missing;
    if (!msg.has_seqid())
      missing.emplace_back("SeqID");
    if (!msg.has_logid())
      missing.emplace_back("LogID");
    if (!msg.has_service())
      missing.emplace_back("service");
    if (!msg.has_method())
      missing.emplace_back("method");

    WsFrame f;
    f.headers.reserve(size_t(msg.headers_size()));
    for (int i = 0; i < msg.headers_size(); ++i) {
      const pb::WsHeader& h = msg.headers(i);
      if (!h.has_key())
        missing.push_back(fmt::format("headers[{}].key", i));
      if (!h.has_value())
        missing.push_back(fmt::format("headers[{}].value", i));
      // An incomplete header is added as well, but the frame is dropped below once anything is
      // missing.
      f.headers.push_back({h.key(), h.value()});
    }
    if (!missing.empty())
      return support::failf("invalid frame: missing required fields: {}",
                            fmt::join(missing, ", "));

    f.seqId = msg.seqid();
    f.logId = msg.logid();
    f.service = msg.service();
    f.method = msg.method();
    f.payloadEncoding = msg.payload_encoding();
    f.payloadType = msg.payload_type();
    if (msg.has_payload())
      f.payload = msg.payload();
    f.logIdNew = msg.logidnew();
    return f;
  } catch (const std::exception& e) {
    return support::failf("invalid frame: {}", e.what());
  }
}

std::string headerString(const WsFrame& frame, std::string_view key) {
  for (const auto& h : frame.headers)
    if (h.key == key)
      return h.value;
  // A header that is present but empty gives the same result, so callers cannot tell the two
  // apart.
  return {};
}

std::int64_t headerInt(const WsFrame& frame, std::string_view key) {
  // A value that does not parse does not end the search: with "sum" = "x" followed by "sum" = "3"
  // the result is 3.
  for (const auto& h : frame.headers) {
    if (h.key != key)
      continue;
    std::string_view s = h.value;
    // std::from_chars accepts a leading minus but no plus, so one plus is removed by hand; "++1"
    // still fails.
    if (!s.empty() && s.front() == '+') {
      s.remove_prefix(1);
      if (!s.empty() && s.front() == '-')
        continue; // "+-1" is not a number
    }
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole value must be consumed, so "12a" is refused, as is a number outside 64 bits.
    if (!s.empty() && ec == std::errc() && end == s.data() + s.size())
      return v;
  }
  return 0;
}

WsFrame pingFrame(std::int32_t serviceId) {
  WsFrame f;
  f.service = serviceId;
  f.method = kFrameControl;
  f.headers.push_back({"type", "ping"});
  return f;
}

// For code 200 and the data {} the text is {"code":200,"headers":null,"data":"e30="}.
std::string wsAckJson(int code, std::string_view cardActionData) {
  support::json::Writer w;
  w.beginObject().field("code", code).key("headers").null().key("data");
  if (cardActionData.empty())
    w.null();
  else
    w.string(support::base64Encode(cardActionData));
  w.endObject();
  return w.text();
}

WsFrame ackFrame(const WsFrame& received, int code, std::int64_t bizRtMillis,
                 std::string_view cardActionData) {
  // Copying keeps the ids and headers of the delivery being answered. The received payload is
  // overwritten below, so the receiver can drop it beforehand.
  WsFrame ack = received;
  if (bizRtMillis >= 0)
    ack.headers.push_back({"biz_rt", std::to_string(bizRtMillis)});
  ack.payload = wsAckJson(code, cardActionData);
  return ack;
}

// An empty clientAssertion, which is what the receiver passes, is written as "". The text holds
// the app secret in the clear.
std::string encodeWsEndpointRequest(const WsEndpointRequest& req) {
  support::json::Writer w;
  w.beginObject()
      .field("AppID", std::string_view(req.appId))
      .field("AppSecret", std::string_view(req.appSecret))
      .field("ClientAssertion", std::string_view(req.clientAssertion))
      .endObject();
  return w.text();
}

// Only the shape of the answer is checked; a nonzero code or an empty URL still decodes, and the
// caller has to test for them.
Result<WsEndpointResponse> decodeWsEndpointResponse(std::string_view json) {
  auto doc = support::json::parse(json);
  if (!doc)
    return tl::unexpected(doc.error());
  WsEndpointResponse out;
  support::json::ObjectReader r(*doc, "WsEndpointResponse");
  r.i64("code", out.code)
      .str("msg", out.msg)
      .record("data", out.data,
              [](const support::json::bj::value& v, std::optional<WsEndpointData>& data) {
                // Filled locally and moved out only on success, so data never holds a half-read
                // record; the nested ClientConfig is treated the same way.
                WsEndpointData d;
                support::json::ObjectReader dr(v, "WsEndpointData");
                dr.str("URL", d.url).record("ClientConfig", d.clientConfig,
                                            [](const support::json::bj::value& cv,
                                               std::optional<WsClientConfig>& cfg) {
                                              WsClientConfig c;
                                              auto st = decodeClientConfig(cv, c);
                                              if (st)
                                                cfg = c;
                                              return st;
                                            });
                if (dr.status())
                  data = std::move(d);
                return dr.status();
              });
  if (auto st = r.status(); !st)
    return tl::unexpected(st.error());
  return out;
}

// A null document gives all zeros, which the receiver's configure ignores, leaving the current
// intervals in force.
Result<WsClientConfig> decodeWsClientConfig(std::string_view json) {
  auto doc = support::json::parse(json);
  if (!doc)
    return tl::unexpected(doc.error());
  WsClientConfig out;
  if (auto st = decodeClientConfig(*doc, out); !st)
    return tl::unexpected(st.error());
  return out;
}

} // namespace intake
