#pragma once
// Errors travel as values. Error::message is the exact text a peer or the log sees;
// Error::code is set only where a caller has to branch on the kind of failure.

#include <string>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace support {

enum class ErrorCode {
  None,
  Eof,              // input ended cleanly before a frame
  UnexpectedEof,    // input ended inside a frame
  FrameSkipped,     // a frame over the length limit was read past
  Canceled,         // a context was cancelled
  DeadlineExceeded, // a context's deadline passed
  ConnectionClosed, // the host connection is closed or absent
  Remote,           // the peer answered with an error payload
};

struct Error {
  std::string message;
  ErrorCode code = ErrorCode::None;

  Error() = default;
  explicit Error(std::string msg, ErrorCode c = ErrorCode::None)
      : message(std::move(msg)), code(c) {}
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = Result<void>;

inline tl::unexpected<Error> fail(std::string message, ErrorCode code = ErrorCode::None) {
  return tl::unexpected<Error>(Error(std::move(message), code));
}

template <class... Args>
tl::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return tl::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Prefixes an error with the step that failed ("decode envelope: ..."), keeping its code.
inline tl::unexpected<Error> wrap(std::string_view prefix, const Error& inner) {
  return tl::unexpected<Error>(
      Error(std::string(prefix) + ": " + inner.message, inner.code));
}

inline Status ok() { return {}; }

} // namespace support
