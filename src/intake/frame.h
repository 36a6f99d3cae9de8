#pragma once
// Frames of Feishu's long connection and the JSON records that travel in them
// or in the bootstrap call. The wire format is the peer's and is followed
// exactly: every binary WebSocket message holds one protocol-buffers WsFrame
// (proto/ws_frame.proto); events, pong configurations and acknowledgements
// travel as JSON in its payload.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace intake {

// Frame kinds (WsFrame::method).
inline constexpr std::int32_t kFrameControl = 0;
inline constexpr std::int32_t kFrameData = 1;

struct WsHeader {
  std::string key;
  std::string value;
  bool operator==(const WsHeader&) const = default;
};

struct WsFrame {
  std::uint64_t seqId = 0;
  std::uint64_t logId = 0;
  std::int32_t service = 0;
  std::int32_t method = 0;
  std::vector<WsHeader> headers; // in wire order
  std::string payloadEncoding;
  std::string payloadType;
  std::optional<std::string> payload; // absent: the payload field is not written
  std::string logIdNew;
  bool operator==(const WsFrame&) const = default;
};

// Encodes a frame in field-number order. The string fields payload_encoding,
// payload_type and LogIDNew, and every header's key and value, are written
// even when empty; payload only when present.
support::Result<std::string> encodeFrame(const WsFrame& frame);

// Decodes one frame. Unknown fields are skipped. Fails ("invalid frame: ...")
// on malformed wire data (a length or varint past the end, a varint over ten
// bytes), on a known field with the wrong wire type, and on a missing required
// field (SeqID, LogID, service, method; a header's key or value). A decoded
// frame that carried field 8, even empty, has a payload.
support::Result<WsFrame> decodeFrame(std::string_view bytes);

// Value of the first header with exactly this key; "" when there is none.
std::string headerString(const WsFrame& frame, std::string_view key);
// Value of the first header with this key whose value is a decimal integer
// (optional "+" or "-", then digits, within 64 bits); 0 when none is.
std::int64_t headerInt(const WsFrame& frame, std::string_view key);

// Keep-alive frame: SeqID and LogID 0, the connection's service id, a control
// frame with the single header "type" = "ping", empty strings, no payload.
WsFrame pingFrame(std::int32_t serviceId);

// Payload of an acknowledgement: {"code":<code>,"headers":null,"data":<d>}
// with d the standard base64 of cardActionData, or null when it is empty.
std::string wsAckJson(int code, std::string_view cardActionData);

// Acknowledgement of a received data frame: the frame unchanged, with a
// "biz_rt" header (handling time in milliseconds) appended after its headers
// when bizRtMillis is 0 or more, and the payload replaced by wsAckJson.
WsFrame ackFrame(const WsFrame& received, int code, std::int64_t bizRtMillis,
                 std::string_view cardActionData);

// Body of the bootstrap call; all three keys are always written.
struct WsEndpointRequest {
  std::string appId;
  std::string appSecret;
  std::string clientAssertion;
};
// {"AppID":..,"AppSecret":..,"ClientAssertion":..} in that order.
std::string encodeWsEndpointRequest(const WsEndpointRequest& req);

// Client settings from the bootstrap answer or a pong payload. Absent keys
// read as 0; intervals are in seconds, and only values above 0 are meant to
// be applied.
struct WsClientConfig {
  std::int64_t reconnectCount = 0;
  std::int64_t reconnectInterval = 0;
  std::int64_t reconnectNonce = 0;
  std::int64_t pingInterval = 0;
};

struct WsEndpointData {
  std::string url;                           // "URL"
  std::optional<WsClientConfig> clientConfig; // "ClientConfig"; absent or null -> none
};

struct WsEndpointResponse {
  std::int64_t code = 0;
  std::string msg;
  std::optional<WsEndpointData> data; // absent or null -> none
};

// Readers of the JSON records. The document must be an object (or null, read
// as empty); errors are the JSON parser's text or "json: cannot unmarshal ..."
// for a member of the wrong type.
support::Result<WsEndpointResponse> decodeWsEndpointResponse(std::string_view json);
support::Result<WsClientConfig> decodeWsClientConfig(std::string_view json);

} // namespace intake
