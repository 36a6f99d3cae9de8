#pragma once
// Structured log records, one line each on standard error.
//
// Two line formats exist. Format::Text (the bot's own records):
//   time=2026-12-14T06:46:20.123Z level=INFO msg=feishu.loaded component=plugin.feishu-bot k=v
// Format::Default (the process's default logger, used by the bus and the SDK):
//   2026/12/14 06:46:20 WARN pluginbus.pending_response_dropped component=pluginbus.conn k=v
// Values holding spaces, quotes, '=' or non-printable characters are quoted;
// DEBUG records are never written.
//
// A value longer than kMaxValueBytes (the message name too) is written cut
// to at most that many bytes, ending on a whole UTF-8 character, followed by
// "…(truncated, N bytes)" with its full length N. Values from outside (a card
// action's payload, a reply body inside an error) thus cannot turn one
// record into a line of megabytes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace support::log {

enum class Level { Debug, Info, Warn, Error };

// Bytes of a value, before quoting, that a record keeps. Every error text the
// bot forms stays whole (Feishu's reply bodies enter them cut to 300 bytes),
// as do ids, paths and short payloads; a record of a dozen long values stays
// within some kilobytes.
inline constexpr std::size_t kMaxValueBytes = 1024;

struct Attr {
  std::string key;
  std::string value;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Attr(std::string k, std::int64_t v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, int v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, std::uint64_t v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  Attr(std::string k, const Error& e) : key(std::move(k)), value(e.message) {}
};

enum class Format { Text, Default };

class Logger {
public:
  Logger() : Logger(Format::Default, {}) {}
  Logger(Format f, std::vector<Attr> base);

  // A logger that adds attrs to every record after those it already has.
  Logger with(std::vector<Attr> attrs) const;

  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::Debug, msg, attrs);
  }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::Info, msg, attrs);
  }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::Warn, msg, attrs);
  }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::Error, msg, attrs);
  }

  // Renders a record without writing it (used by the writer and by tests).
  std::string format(Level level, std::string_view msg,
                     std::initializer_list<Attr> attrs) const;

private:
  Format format_;
  std::shared_ptr<const std::vector<Attr>> base_;
};

// The process's default logger (Format::Default, no attributes).
Logger defaultLogger();

// Where finished lines go; standard error unless a test replaces it. The sink
// receives each line with its trailing newline.
using Sink = std::function<void(std::string_view line)>;
void setSink(Sink sink);
void resetSink();

// Appends key=value with the quoting and length rules above.
void appendPair(std::string& out, std::string_view key, std::string_view value);

} // namespace support::log
