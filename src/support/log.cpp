/*
 * Renders a level, a message and attributes into one line and hands it to the installed sink, or
 * to standard error when there is none. Logger::log builds the line before it takes the
 * process-wide mutex, so threads format in parallel and only the writing is serialised. Long
 * values are cut first and quoted afterwards. An attribute list is const once built, so copies of
 * a logger share it, while with builds a longer one.
 */
#include "support/log.h"

#include <chrono>
#include <ctime>
#include <mutex>
#include <unistd.h>

#include "support/text.h"

namespace support::log {

namespace {

// Built on first use, so a record logged while other static objects are still being initialised
// finds a working mutex.
std::mutex& sinkMutex() {
  static std::mutex mu;
  return mu;
}

Sink& sinkSlot() {
  static Sink sink;
  return sink;
}

void writeStderr(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // The kernel may take only part of the line, so the rest is offered again. Errors other than
    // EINTR drop it, as no place is left to report them.
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    p += n;
    left -= size_t(n);
  }
}

bool needsQuoting(std::string_view s) {
  if (s.empty())
    return true;
  size_t i = 0;
  while (i < s.size()) {
    Rune r = decodeRune(s, i);
    if (r.len == 0)
      return true;
    char32_t c = r.cp;
    if (c == ' ' || c == '"' || c == '=' || c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0xA0) ||
        isSpace(c))
      return true;
    i += r.len;
  }
  return false;
}

const char* levelName(Level l) {
  switch (l) {
  case Level::Debug:
    return "DEBUG";
  case Level::Info:
    return "INFO";
  case Level::Warn:
    return "WARN";
  case Level::Error:
    return "ERROR";
  }
  return "INFO";
}

void appendTime(std::string& out, Format f) {
  // One clock reading serves both the seconds and the milliseconds, so the two parts belong to the
  // same instant.
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
            1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  if (f == Format::Default) {
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    out += buf;
    return;
  }
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  out += buf;
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", int(ms));
  out += frac;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char zone[48]; // room for any long, though offsets stay within a day
    // The sign is taken before the offset turns positive, so that division and remainder work on
    // its size: 19800 seconds give 5 and 30, written +05:30.
    char sign = off < 0 ? '-' : '+';
    if (off < 0)
      off = -off;
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += zone;
  }
}

// Where a value longer than kMaxValueBytes is cut: at kMaxValueBytes, or
// before the character that would straddle it. Bytes that form no character
// are escaped one by one, so a cut between them splits nothing.
size_t cutPoint(std::string_view s) {
  // Needs s longer than kMaxValueBytes, since s[1024] is read. A three-byte character starting at
  // 1022 ends at 1024: lead walks back to 1022, 1022 + 3 exceeds 1024, and the cut falls at 1022.
  // Starting at 1021 it fits and stays whole.
  size_t n = kMaxValueBytes;
  size_t lead = n;
  while (lead > 0 && n - lead < 3 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80)
    --lead;
  if (lead < n) {
    Rune r = decodeRune(s, lead);
    if (r.len > 0 && lead + r.len > n)
      return lead;
  }
  return n;
}

// s, or its cut form when it is longer than kMaxValueBytes.
std::string cut(std::string_view s) {
  std::string out(s.substr(0, cutPoint(s)));
  out += "…(truncated, ";
  out += std::to_string(s.size());
  out += " bytes)";
  return out;
}

void appendQuotedIfNeeded(std::string& out, std::string_view s) {
  if (needsQuoting(s))
    out += quote(s);
  else
    out += s;
}

} // namespace

void appendPair(std::string& out, std::string_view key, std::string_view value) {
  appendQuotedIfNeeded(out, key);
  out += '=';
  // The length is tested on the raw bytes, so escapes can still make the written value longer. A
  // cut value is always quoted, because its suffix holds spaces.
  if (value.size() > kMaxValueBytes)
    appendQuotedIfNeeded(out, cut(value));
  else
    appendQuotedIfNeeded(out, value);
}

Logger::Logger(Format f, std::vector<Attr> base)
    : format_(f), base_(std::make_shared<const std::vector<Attr>>(std::move(base))) {}

Logger Logger::with(std::vector<Attr> attrs) const {
  std::vector<Attr> all(*base_);
  for (auto& a : attrs)
    all.push_back(std::move(a));
  return Logger(format_, std::move(all));
}

std::string Logger::format(Level level, std::string_view msg,
                           std::initializer_list<Attr> attrs) const {
  std::string line;
  line.reserve(160);
  if (format_ == Format::Text) {
    line += "time=";
    appendTime(line, format_);
    line += " level=";
    line += levelName(level);
    line += ' ';
    appendPair(line, "msg", msg);
  } else {
    appendTime(line, format_);
    line += ' ';
    line += levelName(level);
    line += ' ';
    if (msg.size() > kMaxValueBytes)
      line += cut(msg);
    else
      line += msg;
  }
  for (const auto& a : *base_) {
    line += ' ';
    appendPair(line, a.key, a.value);
  }
  for (const auto& a : attrs) {
    line += ' ';
    appendPair(line, a.key, a.value);
  }
  line += '\n';
  return line;
}

void Logger::log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (level == Level::Debug)
    return;
  std::string line = format(level, msg, attrs);
  // The sink runs with this mutex held, so it must not log or replace the sink itself: the mutex
  // is not recursive.
  std::lock_guard lk(sinkMutex());
  if (sinkSlot())
    sinkSlot()(line);
  else
    writeStderr(line);
}

Logger defaultLogger() { return Logger(Format::Default, {}); }

void setSink(Sink sink) {
  std::lock_guard lk(sinkMutex());
  sinkSlot() = std::move(sink);
}

void resetSink() { setSink(nullptr); }

} // namespace support::log
