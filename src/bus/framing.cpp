#include "bus/framing.h"

#include <cstring>

namespace bus {

using support::ErrorCode;

FrameReader::FrameReader(std::shared_ptr<support::ByteStream> s)
    : stream_(std::move(s)), buf_(kFrameBufferBytes) {}

Status FrameReader::readExact(char* dst, size_t n, bool atFrameStart) {
  size_t got = 0;
  while (got < n) {
    if (pos_ == len_) {
      // Large remainders bypass the buffer.
      if (n - got >= buf_.size()) {
        auto r = stream_->read(dst + got, n - got);
        if (!r)
          return tl::unexpected(r.error());
        if (*r == 0) {
          if (atFrameStart && got == 0)
            return support::fail("EOF", ErrorCode::Eof);
          return support::fail("unexpected EOF", ErrorCode::UnexpectedEof);
        }
        got += *r;
        continue;
      }
      auto r = stream_->read(buf_.data(), buf_.size());
      if (!r)
        return tl::unexpected(r.error());
      if (*r == 0) {
        if (atFrameStart && got == 0)
          return support::fail("EOF", ErrorCode::Eof);
        return support::fail("unexpected EOF", ErrorCode::UnexpectedEof);
      }
      pos_ = 0;
      len_ = *r;
    }
    size_t take = std::min(n - got, len_ - pos_);
    std::memcpy(dst + got, buf_.data() + pos_, take);
    pos_ += take;
    got += take;
  }
  return support::ok();
}

Status FrameReader::refill() {
  auto r = stream_->read(buf_.data(), buf_.size());
  if (!r)
    return tl::unexpected(r.error());
  if (*r == 0)
    return support::fail("unexpected EOF", ErrorCode::UnexpectedEof);
  pos_ = 0;
  len_ = *r;
  return support::ok();
}

Status FrameReader::discard(size_t n) {
  while (n > 0) {
    if (pos_ == len_) {
      if (auto st = refill(); !st)
        return st;
    }
    size_t take = std::min(n, len_ - pos_);
    pos_ += take;
    n -= take;
  }
  return support::ok();
}

Result<std::uint32_t> FrameReader::readLength() {
  unsigned char prefix[4];
  if (auto st = readExact(reinterpret_cast<char*>(prefix), 4, true); !st)
    return tl::unexpected(st.error());
  std::uint32_t n = (std::uint32_t(prefix[0]) << 24) | (std::uint32_t(prefix[1]) << 16) |
                    (std::uint32_t(prefix[2]) << 8) | std::uint32_t(prefix[3]);
  // No writer of frames sends an empty one: a prefix of 0 means the stream
  // is broken (zeros where frames should be), and reading on would only
  // turn each further 4 bytes of it into another skipped frame.
  if (n == 0)
    return support::failf("invalid frame length {}", n);
  if (n > kMaxFrameBytes) {
    // The prefix still tells where the next frame begins: reading on past
    // this one keeps the stream in step.
    if (auto st = discard(n); !st)
      return tl::unexpected(st.error());
    skipped_ = n;
    return support::fail(fmt::format("invalid frame length {}", n), ErrorCode::FrameSkipped);
  }
  return n;
}

Result<std::string> FrameReader::readBody(std::uint32_t n) {
  std::string body(n, '\0');
  if (auto st = readExact(body.data(), n, false); !st)
    return tl::unexpected(st.error());
  return body;
}

Result<std::string> FrameReader::readFrame() {
  auto n = readLength();
  if (!n)
    return tl::unexpected(n.error());
  return readBody(*n);
}

bool FrameReader::hasWholeFrame() const {
  const size_t have = len_ - pos_;
  if (have < 4)
    return false;
  const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
  const std::uint32_t n = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                          (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
  return have - 4 >= n;
}

Result<Envelope> FrameReader::readEnvelope() {
  auto n = readLength();
  if (!n)
    return tl::unexpected(n.error());
  // A frame that already sits whole in the buffer is decoded in place.
  if (len_ - pos_ >= *n) {
    std::string_view body(buf_.data() + pos_, *n);
    pos_ += *n;
    return decodeEnvelope(body);
  }
  return readAndDecode(*n);
}

Result<Envelope> FrameReader::readAndDecode(std::uint32_t n) {
  // A large reply (a host's list of thousands of records) is parsed while
  // the rest of it is still being written, rather than after its last byte.
  std::shared_ptr<support::json::ValueSink> sink;
  std::string sinkId;
  support::json::TransientParser::Route route{
      "id", "result", [&](std::string_view id) -> support::json::ValueSink* {
        sink = pick_(id);
        sinkId = id;
        return sink.get();
      }};
  parser_.begin(n, pick_ ? &route : nullptr);
  size_t left = n;
  while (left > 0) {
    if (pos_ == len_) {
      if (auto st = refill(); !st)
        return tl::unexpected(st.error());
    }
    size_t take = std::min(left, len_ - pos_);
    parser_.write(std::string_view(buf_.data() + pos_, take));
    pos_ += take;
    left -= take;
  }
  auto parsed = parser_.finish();
  if (!parsed)
    return support::wrap("decode envelope", parsed.error());
  auto env = decodeParsedEnvelope(std::move(*parsed));
  // The sink's records are the reply's only when the envelope decoded and is
  // the one it was picked for.
  if (env && sink && parser_.routed() && env->id == sinkId)
    sink->setComplete();
  return env;
}

FrameWriter::FrameWriter(std::shared_ptr<support::ByteStream> s) : stream_(std::move(s)) {
  buf_.reserve(kFrameBufferBytes);
}

Status FrameWriter::writeEnvelope(const Envelope& env) {
  auto text = encodeEnvelope(env);
  if (!text)
    return tl::unexpected(text.error());
  return writeFrame(*text);
}

Status FrameWriter::writeFrame(std::string_view body) {
  if (body.size() > kMaxFrameBytes)
    return support::failf("frame too large: {} (max {})", body.size(), kMaxFrameBytes);
  auto n = static_cast<std::uint32_t>(body.size());
  char prefix[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  std::lock_guard lk(mu_);
  // Small frames go out in one write; large ones as prefix then body.
  if (body.size() + 4 <= kFrameBufferBytes) {
    buf_.assign(prefix, 4);
    buf_.append(body);
    return stream_->write(buf_.data(), buf_.size());
  }
  if (auto st = stream_->write(prefix, 4); !st)
    return st;
  return stream_->write(body.data(), body.size());
}

} // namespace bus
