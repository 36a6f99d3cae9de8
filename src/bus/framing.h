#pragma once
// Length-prefixed frames: a 4-byte big-endian length (1 to 16 MiB) followed by
// the envelope's compact JSON text.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bus/envelope.h"
#include "support/json.h"
#include "support/stream.h"

namespace bus {

inline constexpr size_t kMaxFrameBytes = 16 * 1024 * 1024;
inline constexpr size_t kFrameBufferBytes = 65536;

class FrameReader {
public:
  explicit FrameReader(std::shared_ptr<support::ByteStream> s);
  // The next envelope. At a clean end of input the error has code Eof ("EOF");
  // inside a frame UnexpectedEof ("unexpected EOF").
  //
  // A frame whose length prefix is above kMaxFrameBytes is read past in
  // buffer-sized pieces, never held whole, and reported as an error with code
  // FrameSkipped ("invalid frame length N"; skippedLength() gives N). The
  // reader then stands at the next frame and may go on reading: one frame
  // the plugin does not take (a host's answer of 24 MB) costs that frame, not
  // the connection. Every other error, a prefix of 0 among them ("invalid
  // frame length 0"), leaves the reader unusable.
  Result<Envelope> readEnvelope();
  // The next frame body without decoding it; frames are skipped as above.
  Result<std::string> readFrame();
  // The length prefix of the frame last reported as FrameSkipped.
  std::uint32_t skippedLength() const { return skipped_; }
  // Whether the next frame already sits whole in the buffer, so that reading
  // it will not wait for input.
  bool hasWholeFrame() const;

  // Lets a caller read the "result" of its own reply as it arrives: for a
  // large frame whose "id" comes before its "result", pick is asked for a
  // sink by that id. A sink that takes the whole result is marked complete
  // and the decoded envelope carries no result; otherwise the envelope is
  // decoded as usual. Set before reading starts.
  using SinkPicker = std::function<std::shared_ptr<support::json::ValueSink>(std::string_view id)>;
  void setSinkPicker(SinkPicker pick) { pick_ = std::move(pick); }

private:
  Status readExact(char* dst, size_t n, bool atFrameStart);
  // Reads more input into the empty buffer; input that ends is an
  // unexpected end, since a frame is being read.
  Status refill();
  // Reads past n bytes of input without keeping them.
  Status discard(size_t n);
  // The next frame's length prefix, checked against the limits; a frame
  // outside them is read past (see readEnvelope).
  Result<std::uint32_t> readLength();
  // The n bytes of a frame body after its prefix.
  Result<std::string> readBody(std::uint32_t n);
  // Reads and decodes an n-byte body that does not sit whole in the buffer,
  // parsing each piece as it arrives.
  Result<Envelope> readAndDecode(std::uint32_t n);
  std::shared_ptr<support::ByteStream> stream_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  support::json::TransientParser parser_;
  SinkPicker pick_;
  std::uint32_t skipped_ = 0;
};

class FrameWriter {
public:
  explicit FrameWriter(std::shared_ptr<support::ByteStream> s);
  // Encodes and writes one whole frame; concurrent calls never interleave.
  Status writeEnvelope(const Envelope& env);
  // Writes an already-encoded body as one frame.
  Status writeFrame(std::string_view body);

private:
  std::shared_ptr<support::ByteStream> stream_;
  std::mutex mu_;
  std::string buf_;
};

} // namespace bus
