// Envelope decoder: the host's frames as the plugin reads them. Anything that
// decodes must encode, and the encoding must decode to an envelope that
// encodes to the same text again. Bytes that are not UTF-8 are written as
// the escape \ufffd, which reads back as the character itself and is then
// written raw (and object keys, sorted as written, may change places), so
// such text is held to that only from its second encoding on. The records the session reads out of
// params and results are decoded from whatever arrived, and the same bytes
// are read as a stream of length-prefixed frames.
#include <algorithm>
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

// Whether each length prefix in the input, read as the frame reader reads
// them, declares at most a little more than the bytes that follow it.
bool prefixesFit(std::string_view in) {
  constexpr size_t kSlack = 64;
  size_t at = 0;
  for (int i = 0; i < 64 && in.size() - at >= 4; ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(in.data() + at);
    const size_t n = size_t(p[0]) << 24 | size_t(p[1]) << 16 | size_t(p[2]) << 8 | p[3];
    at += 4;
    if (n == 0 || n > bus::kMaxFrameBytes)
      return true; // the reader stops here without setting anything aside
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
    if (!text)
      std::abort(); // a decoded envelope must be writable
    auto again = bus::decodeEnvelope(*text);
    if (!again)
      std::abort();
    auto textAgain = bus::encodeEnvelope(*again);
    if (!textAgain)
      std::abort();
    if (text->find("\\ufffd") == std::string::npos) {
      if (*textAgain != *text)
        std::abort();
    } else {
      auto third = bus::decodeEnvelope(*textAgain);
      if (!third)
        std::abort();
      auto textThird = bus::encodeEnvelope(*third);
      if (!textThird || *textThird != *textAgain)
        std::abort();
    }
  }

  // The same bytes as a stream of frames: every frame is either an envelope
  // or an error, and the reader stops at the first error. The reader sets
  // aside a frame's declared length before its bytes arrive, so inputs that
  // declare far more than they hold (up to 16 MiB each) are left out: they
  // would only slow the run down, and a short frame tests the same ending.
  if (!prefixesFit(in))
    return 0;
  bus::FrameReader reader(std::make_shared<InputStream>(in));
  for (int i = 0; i < 64; ++i) {
    auto frame = reader.readFrame();
    if (!frame)
      break;
    if (frame->empty())
      std::abort(); // the length prefix is at least 1
    (void)bus::decodeEnvelope(*frame);
  }
  return 0;
}
