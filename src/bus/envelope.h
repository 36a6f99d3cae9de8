#pragma once
// The envelope carried in every frame between host and plugin, its
// sub-records, constructors and JSON form.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "support/json.h"
#include "support/result.h"

namespace bus {

namespace bj = boost::json;
using support::Result;
using support::Status;

namespace kind {
inline constexpr const char* kRequest = "REQUEST";
inline constexpr const char* kResponse = "RESPONSE";
inline constexpr const char* kError = "ERROR";
inline constexpr const char* kEvent = "EVENT";
inline constexpr const char* kCancel = "CANCEL";
inline constexpr const char* kAck = "ACK";
} // namespace kind

// A payload is a generic JSON value (always so when read from the wire) or
// already-encoded text (records whose member order must be kept).
using Payload = std::variant<bj::value, support::json::RawJson>;

struct Flags {
  bool oneWay = false;
  bool needsAck = false;
  bool compress = false;
  bool urgent = false;
};

struct Meta {
  std::string pluginId;
  std::string traceId;
  std::uint64_t seq = 0;
  std::optional<std::string> deadline; // RFC 3339 text
  std::vector<std::string> caps;
  // The encoded form of a caps list shared by every request of a connection
  // ("[...]"); written instead of caps when set.
  std::shared_ptr<const std::string> capsJson;
  std::string idemKey;
};

struct EnvelopeErrorPayload {
  std::string code;
  std::string message;
  bool retryable = false;
  bj::object details;
};

struct Envelope {
  std::string jsonrpc;
  std::string id;
  std::string replyTo;
  std::string kind;
  std::string method;
  std::optional<Payload> result;
  std::optional<EnvelopeErrorPayload> error;
  std::optional<Payload> params;
  Flags flags;
  Meta meta;

  // The params or result as a generic value; nullptr when absent or when the
  // payload is pre-encoded text.
  const bj::value* paramsValue() const;
  const bj::value* resultValue() const;
};

enum class EnvelopeDirection { In, Out };
inline const char* toString(EnvelopeDirection d) { return d == EnvelopeDirection::In ? "in" : "out"; }

// A fresh request: version-4 UUID id, kind REQUEST, the method and params.
Envelope makeRequest(std::string method, std::optional<Payload> params);
// A cancellation of the request id: id and reply_to both set to it.
Envelope makeCancel(const std::string& requestId);

// Handshake records.
struct HelloRequest {
  std::string pluginId;
  std::string name;
  std::string version;
  std::int64_t protocolVersion = 0;
  std::string transport;
  std::vector<std::string> capsWanted;
  std::vector<std::string> capsProvides;
};

struct HelloResponse {
  std::int64_t protocolVersion = 0;
  std::string serverVersion;
  std::string serverTime;
  std::vector<std::string> capsGranted;
  std::int64_t heartbeatInterval = 0;
  std::int64_t maxFrameBytes = 0;
};

struct HelloInfo {
  std::string pluginId;
  std::string name;
  std::string version;
  std::int64_t protocolVersion = 0;
  std::string transport;
  std::vector<std::string> capsWanted;
  std::vector<std::string> capsGranted;
  std::int64_t heartbeatIntervalMs = 0;
};

Result<std::string> encodeEnvelope(const Envelope& env);
Result<Envelope> decodeEnvelope(std::string_view text);
// Decodes an envelope from its already parsed text.
Result<Envelope> decodeParsedEnvelope(bj::value parsed);

void writeJson(support::json::Writer& w, const HelloRequest& r);
Status decodeHelloResponse(const bj::value& v, HelloResponse& out);

} // namespace bus
