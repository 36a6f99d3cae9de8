#pragma once
// Text coercions and helpers shared by every subsystem of the bot.

#include <cstdint>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace support {

namespace bj = boost::json;

// Text form of a loosely typed value: absent or null -> "", strings as they
// are, integers in decimal, integral doubles without fraction, other doubles
// as JSON number text, booleans as "true"/"false", lists and maps as their
// JSON encoding ("" when that fails).
std::string toString(const bj::value* v);
std::string toString(const bj::value& v);

// Integer form of a loosely typed value: absent -> 0; strings are trimmed and
// their leading ASCII digits read in decimal (no sign, no overflow check);
// integers as they are; doubles truncated toward zero; anything else 0.
std::int64_t toInt64(const bj::value* v);
std::int64_t toInt64(const bj::value& v);

// The first text whose trimmed form is non-empty, returned untrimmed.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

// The value as a map (or list) when it is one; nullptr otherwise.
const bj::object* mapAny(const bj::value* v);
const bj::array* anySlice(const bj::value* v);
// Member lookup that treats a missing key as absent.
const bj::value* member(const bj::object& o, std::string_view key);
const bj::value* member(const bj::object* o, std::string_view key);

// At most n code points; longer texts keep their first n followed by "…".
std::string truncateRunes(std::string_view s, size_t n);

// Removes leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);
std::string trim(std::string_view s);
// Lower-cases ASCII letters and the letters of the Latin-1, Greek and Cyrillic blocks.
std::string toLower(std::string_view s);

// Splits at every comma, trims each piece and drops empty ones.
std::vector<std::string> splitCsv(std::string_view s);

// Double-quoted form with quotes, backslashes, control and non-printable
// characters escaped, and invalid UTF-8 bytes as \x escapes.
std::string quote(std::string_view s);

// A duration the way Go prints one: "0s", "250ms", "1.5s", "2m0s", "1h2m3s".
std::string formatDuration(std::chrono::nanoseconds d);

// Decodes one UTF-8 sequence; a length of 0 marks an invalid byte.
struct Rune {
  char32_t cp;
  size_t len;
};
Rune decodeRune(std::string_view s, size_t i);
void appendUtf8(std::string& out, char32_t cp);
bool isSpace(char32_t cp);

} // namespace support
