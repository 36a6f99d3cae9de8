// Frame decoder: anything that decodes must encode, decode again to the same
// frame and re-encode to the same bytes; the lookups and the acknowledgement
// builder must cope with whatever decoded.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "intake/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto frame = intake::decodeFrame(in);
  if (!frame)
    return 0;

  auto bytes = intake::encodeFrame(*frame);
  if (!bytes)
    std::abort();
  auto again = intake::decodeFrame(*bytes);
  if (!again || !(*again == *frame))
    std::abort();
  auto bytesAgain = intake::encodeFrame(*again);
  if (!bytesAgain || *bytesAgain != *bytes)
    std::abort();

  (void)intake::headerString(*frame, "type");
  (void)intake::headerInt(*frame, "sum");
  (void)intake::headerInt(*frame, "seq");
  if (frame->payload)
    (void)intake::decodeWsClientConfig(*frame->payload);

  auto ack = intake::ackFrame(*frame, 200, 0, frame->payload.value_or(""));
  if (ack.headers.size() != frame->headers.size() + 1)
    std::abort();
  auto ackBytes = intake::encodeFrame(ack);
  if (!ackBytes)
    std::abort();
  auto ackBack = intake::decodeFrame(*ackBytes);
  if (!ackBack || !(*ackBack == ack))
    std::abort();
  return 0;
}
