/*
 * Builds the envelopes the plugin sends, writes them as JSON text and reads them back from text or
 * from an already parsed tree. Encoding runs every member through one Writer, leaves out most
 * members that are empty, and learns of a writer error when the finished text is taken. Decoding
 * checks the named fields first through ObjectReader and moves the result and params payloads over
 * last, once the checks have passed. The hello records at the end use the same Writer and
 * ObjectReader.
 */
#include "bus/envelope.h"

#include "support/uuid.h"

namespace bus {

using support::json::ObjectReader;
using support::json::Writer;

// The pointer aims into this envelope's own params, so it holds only until params is replaced or
// the envelope goes away.
const bj::value* Envelope::paramsValue() const {
  if (!params)
    return nullptr;
  return std::get_if<bj::value>(&*params);
}

const bj::value* Envelope::resultValue() const {
  if (!result)
    return nullptr;
  return std::get_if<bj::value>(&*result);
}

Envelope makeRequest(std::string method, std::optional<Payload> params) {
  Envelope e;
  e.jsonrpc = "2.0";
  e.id = support::randomUuid();
  e.kind = kind::kRequest;
  e.method = std::move(method);
  e.params = std::move(params);
  return e;
}

Envelope makeCancel(const std::string& requestId) {
  Envelope e;
  e.jsonrpc = "2.0";
  e.id = requestId;
  e.replyTo = requestId;
  e.kind = kind::kCancel;
  return e;
}

namespace {

// Counts a JSON null and empty raw text as absent, so encodeEnvelope writes no key for them:
// params of null go out exactly like no params at all.
bool payloadSet(const std::optional<Payload>& p) {
  if (!p)
    return false;
  if (const auto* v = std::get_if<bj::value>(&*p))
    return !v->is_null();
  return !std::get<support::json::RawJson>(*p).text.empty();
}

// Raw text must already be one complete JSON value, since it stands as the value of the key just
// written.
void writePayload(Writer& w, const Payload& p) {
  if (const auto* v = std::get_if<bj::value>(&p))
    w.value(*v);
  else
    w.raw(std::get<support::json::RawJson>(p).text);
}

} // namespace

Result<std::string> encodeEnvelope(const Envelope& e) {
  Writer w;
  w.beginObject();
  w.field("jsonrpc", e.jsonrpc);
  if (!e.id.empty())
    w.field("id", e.id);
  if (!e.replyTo.empty())
    w.field("reply_to", e.replyTo);
  w.field("kind", e.kind);
  if (!e.method.empty())
    w.field("method", e.method);
  if (payloadSet(e.result)) {
    w.key("result");
    writePayload(w, *e.result);
  }
  if (e.error) {
    w.key("error").beginObject();
    w.field("code", e.error->code);
    w.field("message", e.error->message);
    w.field("retryable", e.error->retryable);
    if (!e.error->details.empty()) {
      w.key("details").value(e.error->details);
    }
    w.endObject();
  }
  if (payloadSet(e.params)) {
    w.key("params");
    writePayload(w, *e.params);
  }
  // flags and meta are written even when nothing in them is set: a default envelope ends in
  // "flags":{},"meta":{}.
  w.key("flags").beginObject();
  if (e.flags.oneWay)
    w.field("one_way", true);
  if (e.flags.needsAck)
    w.field("needs_ack", true);
  if (e.flags.compress)
    w.field("compress", true);
  if (e.flags.urgent)
    w.field("urgent", true);
  w.endObject();
  w.key("meta").beginObject();
  if (!e.meta.pluginId.empty())
    w.field("plugin_id", e.meta.pluginId);
  if (!e.meta.traceId.empty())
    w.field("trace_id", e.meta.traceId);
  if (e.meta.seq != 0)
    w.key("seq").uinteger(e.meta.seq);
  if (e.meta.deadline)
    w.field("deadline", *e.meta.deadline);
  // The shared list wins over caps and saves encoding the same list for each request; an empty
  // string falls through to caps.
  if (e.meta.capsJson && !e.meta.capsJson->empty())
    w.key("caps").raw(*e.meta.capsJson);
  else if (!e.meta.caps.empty())
    w.key("caps").stringList(e.meta.caps);
  if (!e.meta.idemKey.empty())
    w.field("idem_key", e.meta.idemKey);
  w.endObject();
  w.endObject();
  auto text = w.take();
  if (!text)
    return support::wrap("encode envelope", text.error());
  return text;
}

namespace {

Status decodeFlags(const bj::value& v, Flags& f) {
  return ObjectReader(v, "Flags")
      .boolean("one_way", f.oneWay)
      .boolean("needs_ack", f.needsAck)
      .boolean("compress", f.compress)
      .boolean("urgent", f.urgent)
      .status();
}

// Fills caps but not capsJson, so a decoded envelope that is encoded again writes its caps from
// the list.
Status decodeMeta(const bj::value& v, Meta& m) {
  return ObjectReader(v, "Meta")
      .str("plugin_id", m.pluginId)
      .str("trace_id", m.traceId)
      .u64("seq", m.seq)
      .optStr("deadline", m.deadline)
      .strList("caps", m.caps)
      .str("idem_key", m.idemKey)
      .status();
}

Status decodeErrorPayload(const bj::value& v, std::optional<EnvelopeErrorPayload>& out) {
  EnvelopeErrorPayload p;
  auto st = ObjectReader(v, "EnvelopeErrorPayload")
                .str("code", p.code)
                .str("message", p.message)
                .boolean("retryable", p.retryable)
                .object("details", p.details)
                .status();
  // out is set only after the whole record decoded, so a bad error record leaves no half-filled
  // payload behind.
  if (st)
    out = std::move(p);
  return st;
}

} // namespace

Result<Envelope> decodeEnvelope(std::string_view text) {
  auto parsed = support::json::parseTransient(text);
  if (!parsed)
    return support::wrap("decode envelope", parsed.error());
  return decodeParsedEnvelope(std::move(*parsed));
}

// Takes the tree by value because the payloads are moved out of it. Frames that arrive in pieces
// enter here straight from FrameReader's parser, whole texts through decodeEnvelope, so both
// follow the same field rules.
Result<Envelope> decodeParsedEnvelope(bj::value parsed) {
  Envelope e;
  auto st = ObjectReader(parsed, "Envelope")
                .str("jsonrpc", e.jsonrpc)
                .str("id", e.id)
                .str("reply_to", e.replyTo)
                .str("kind", e.kind)
                .str("method", e.method)
                .record("error", e.error, decodeErrorPayload)
                .record("flags", e.flags, decodeFlags)
                .record("meta", e.meta, decodeMeta)
                .status();
  if (!st)
    return support::wrap("decode envelope", st.error());
  // The payloads are moved out of the parsed tree rather than copied.
  if (bj::object* o = parsed.if_object()) {
    // A null result counts as no result, matching payloadSet on the way out: {"result":null}
    // leaves e.result empty and resultValue() gives nullptr.
    if (auto it = o->find("result"); it != o->end() && !it->value().is_null())
      e.result = Payload(std::move(it->value()));
    if (auto it = o->find("params"); it != o->end() && !it->value().is_null())
      e.params = Payload(std::move(it->value()));
  }
  return e;
}

// plugin_id is written even when empty; the other members are dropped when empty or 0, so a record
// with only pluginId "p" becomes {"plugin_id":"p"}.
void writeJson(Writer& w, const HelloRequest& r) {
  w.beginObject();
  w.field("plugin_id", r.pluginId);
  if (!r.name.empty())
    w.field("name", r.name);
  if (!r.version.empty())
    w.field("version", r.version);
  if (r.protocolVersion != 0)
    w.field("protocol_version", r.protocolVersion);
  if (!r.transport.empty())
    w.field("transport", r.transport);
  if (!r.capsWanted.empty())
    w.key("caps_want").stringList(r.capsWanted);
  if (!r.capsProvides.empty())
    w.key("caps_provides").stringList(r.capsProvides);
  w.endObject();
}

// The fields are read straight into out, unlike in decodeErrorPayload, so rely on out only when
// the returned status is a success.
Status decodeHelloResponse(const bj::value& v, HelloResponse& out) {
  return ObjectReader(v, "HelloResponse")
      .i64("protocol_version", out.protocolVersion)
      .str("server_version", out.serverVersion)
      .str("server_time", out.serverTime)
      .strList("caps_granted", out.capsGranted)
      .i64("heartbeat_interval", out.heartbeatInterval)
      .i64("max_frame_bytes", out.maxFrameBytes)
      .status();
}

} // namespace bus
