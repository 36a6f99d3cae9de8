// Envelope decoder: the host's frames as the plugin reads them. Anything that
// decodes must encode, and the encoding must decode again to the same
// envelope. "The same" allows for two things: text that is not UTF-8 is
// written with replacement characters (so such input is compared from its
// first encoding on), and a decimal number may come back one unit in the
// last place off (Boost.JSON 1.81 parses numbers to within one unit, not
// always to the nearest double). A number too large for a double is read as
// infinity, which JSON cannot write: such an envelope decodes but cannot be
// encoded, and only that may make the encoding fail. The records the session reads out of
// params and results are decoded from whatever arrived, and the same bytes
// are read as a stream of length-prefixed frames.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "bus/envelope.h"
#include "bus/framing.h"
#include "sdk/records.h"
#include "support/stream.h"

namespace {

using support::Result;

// The fuzz input as a byte stream, handed out in small reads so a frame's
// prefix and body arrive in pieces as they do from a pipe.
class InputStream : public support::ByteStream {
public:
  explicit InputStream(std::string_view in) : in_(in) {}
  support::Result<size_t> read(char* buf, size_t n) override {
    size_t take = std::min({n, in_.size() - pos_, size_t(7)});
    std::memcpy(buf, in_.data() + pos_, take);
    pos_ += take;
    return take;
  }
  support::Status write(const char*, size_t) override { return support::ok(); }
  support::Status close() override { return support::ok(); }

private:
  std::string_view in_;
  size_t pos_ = 0;
};

bool hasNonFinite(const boost::json::value& v) {
  switch (v.kind()) {
  case boost::json::kind::double_:
    return !std::isfinite(v.get_double());
  case boost::json::kind::object:
    for (const auto& [key, value] : v.get_object())
      if (hasNonFinite(value))
        return true;
    return false;
  case boost::json::kind::array:
    for (const auto& item : v.get_array())
      if (hasNonFinite(item))
        return true;
    return false;
  default:
    return false;
  }
}

bool hasNonFinite(const bus::Envelope& env) {
  const boost::json::value* params = env.paramsValue();
  const boost::json::value* result = env.resultValue();
  return (params && hasNonFinite(*params)) || (result && hasNonFinite(*result)) ||
         (env.error && hasNonFinite(boost::json::value(env.error->details)));
}

double numberOf(const boost::json::value& v) {
  if (v.is_int64())
    return double(v.get_int64());
  if (v.is_uint64())
    return double(v.get_uint64());
  return v.get_double();
}

// Whether two numbers are equal or neighbours.
bool closeNumbers(double a, double b) {
  return a == b || std::nextafter(a, b) == b || (std::isnan(a) && std::isnan(b));
}

bool sameValue(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_number() && b.is_number())
    return closeNumbers(numberOf(a), numberOf(b));
  if (a.kind() != b.kind())
    return false;
  switch (a.kind()) {
  case boost::json::kind::object: {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size())
      return false;
    for (const auto& [key, value] : x) {
      const auto* other = y.if_contains(key);
      if (other == nullptr || !sameValue(value, *other))
        return false;
    }
    return true;
  }
  case boost::json::kind::array: {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size())
      return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (!sameValue(x[i], y[i]))
        return false;
    return true;
  }
  default:
    return a == b;
  }
}

bool samePayload(const std::optional<bus::Payload>& a, const std::optional<bus::Payload>& b) {
  if (a.has_value() != b.has_value())
    return false;
  if (!a)
    return true;
  const auto* x = std::get_if<boost::json::value>(&*a);
  const auto* y = std::get_if<boost::json::value>(&*b);
  return x && y && sameValue(*x, *y);
}

bool sameEnvelope(const bus::Envelope& a, const bus::Envelope& b) {
  const auto& f = a.flags;
  const auto& g = b.flags;
  const auto& m = a.meta;
  const auto& n = b.meta;
  const bool errorsMatch =
      a.error.has_value() == b.error.has_value() &&
      (!a.error ||
       (a.error->code == b.error->code && a.error->message == b.error->message &&
        a.error->retryable == b.error->retryable && sameValue(a.error->details, b.error->details)));
  return a.jsonrpc == b.jsonrpc && a.id == b.id && a.replyTo == b.replyTo && a.kind == b.kind &&
         a.method == b.method && errorsMatch && samePayload(a.result, b.result) &&
         samePayload(a.params, b.params) && f.oneWay == g.oneWay && f.needsAck == g.needsAck &&
         f.compress == g.compress && f.urgent == g.urgent && m.pluginId == n.pluginId &&
         m.traceId == n.traceId && m.seq == n.seq && m.deadline == n.deadline && m.caps == n.caps &&
         m.idemKey == n.idemKey;
}

// Whether each length prefix in the input, read as the frame reader reads
// them, declares at most a little more than the bytes that follow it.
bool prefixesFit(std::string_view in) {
  constexpr size_t kSlack = 64;
  size_t at = 0;
  for (int i = 0; i < 64 && in.size() - at >= 4; ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(in.data() + at);
    const size_t n = size_t(p[0]) << 24 | size_t(p[1]) << 16 | size_t(p[2]) << 8 | p[3];
    at += 4;
    if (n == 0)
      return true; // the reader stops here
    if (n > bus::kMaxFrameBytes)
      return true; // read past in pieces to the end, nothing set aside
    if (n > in.size() - at + kSlack)
      return false;
    if (n > in.size() - at)
      return true;
    at += n;
  }
  return true;
}

void decodeRecords(const bus::Envelope& env) {
  if (const boost::json::value* params = env.paramsValue()) {
    sdk::HookEvent hook;
    (void)sdk::decode(*params, hook);
    sdk::RuntimeEvent event;
    (void)sdk::decode(*params, event);
    if (const boost::json::object* o = params->if_object()) {
      sdk::TransmissionTarget target;
      sdk::UnifiedMessage message;
      if (const auto* t = o->if_contains("target"))
        (void)sdk::decode(*t, target);
      if (const auto* m = o->if_contains("message"))
        (void)sdk::decode(*m, message);
    }
  }
  if (const boost::json::value* result = env.resultValue()) {
    bus::HelloResponse hello;
    (void)bus::decodeHelloResponse(*result, hello);
    sdk::ChainState chain;
    (void)sdk::decode(*result, chain);
    sdk::RoutingResolveResult resolved;
    (void)sdk::decode(*result, resolved);
    sdk::PluginStorageEntry entry;
    (void)sdk::decode(*result, entry);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto env = bus::decodeEnvelope(in)) {
    decodeRecords(*env);
    auto text = bus::encodeEnvelope(*env);
    if (!text) {
      if (!hasNonFinite(*env))
        std::abort(); // a decoded envelope must be writable
      return 0;
    }
    auto again = bus::decodeEnvelope(*text);
    if (!again)
      std::abort();
    // Text that was not UTF-8 is compared from its first encoding on.
    const bool replaced = text->find("\\ufffd") != std::string::npos;
    const bus::Envelope* first = &*env;
    Result<bus::Envelope> reread;
    if (replaced) {
      auto textAgain = bus::encodeEnvelope(*again);
      if (!textAgain)
        std::abort();
      reread = bus::decodeEnvelope(*textAgain);
      if (!reread)
        std::abort();
      first = &*again;
    }
    if (!sameEnvelope(*first, replaced ? *reread : *again))
      std::abort();
  }

  // The same bytes as a stream of frames: every frame is either an envelope
  // or an error, and the reader stops at the first error other than a
  // skipped frame (one over the length limit), past which it reads on. The
  // reader sets aside a frame's declared length before its bytes arrive, so
  // inputs that declare far more than they hold (up to 16 MiB each) are left
  // out: they would only slow the run down, and a short frame tests the same
  // ending.
  if (!prefixesFit(in))
    return 0;
  bus::FrameReader reader(std::make_shared<InputStream>(in));
  for (int i = 0; i < 64; ++i) {
    auto frame = reader.readFrame();
    if (!frame && frame.error().code == support::ErrorCode::FrameSkipped)
      continue;
    if (!frame)
      break;
    if (frame->empty())
      std::abort(); // the length prefix is at least 1
    (void)bus::decodeEnvelope(*frame);
  }
  return 0;
}
