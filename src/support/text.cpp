/*
 * Decodes, writes and escapes UTF-8, reads loosely typed JSON values, and formats durations.
 * Trimming, lower-casing, truncating and quoting walk a string with decodeRune, and each decides
 * for itself what a malformed byte becomes. The JSON helpers take pointers where null means
 * absent, so lookups can be chained without checks in between. mapAny, anySlice and member return
 * pointers into the caller's value, and trimSpace a view of the caller's text, so these must not
 * outlive their source.
 */
#include "support/text.h"

#include <cmath>
#include <limits>

#include "support/json.h"

namespace support {

// Needs i < s.size(). A malformed or cut-off sequence gives len 0, which tells it from a real
// U+FFFD with len 3; callers must then step one byte themselves or they would loop forever. The
// bytes C3 A9 give (3 << 6) | 0x29 = U+00E9 with len 2.
Rune decodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80)
    return {b0, 1};
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size())
      return -1;
    auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // C0 and C1 are left out because they could only begin an overlong form of an ASCII character.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 >= 0)
      return {char32_t(((b0 & 0x1F) << 6) | c1), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) {
      char32_t cp = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
      // Refuses overlong forms and surrogates: E0 80 AF would otherwise decode to '/'.
      if (cp >= 0x800 && !(cp >= 0xD800 && cp <= 0xDFFF))
        return {cp, 3};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      char32_t cp = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
      if (cp >= 0x10000 && cp <= 0x10FFFF)
        return {cp, 4};
    }
  }
  return {0xFFFD, 0};
}

// Does not check cp: surrogates and values above 0x10FFFF must be kept out by the caller.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

bool isSpace(char32_t cp) {
  switch (cp) {
  case ' ':
  case '\t':
  case '\n':
  case '\v':
  case '\f':
  case '\r':
  case 0x85:
  case 0xA0:
  case 0x1680:
  case 0x2028:
  case 0x2029:
  case 0x202F:
  case 0x205F:
  case 0x3000:
    return true;
  default:
    return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string toString(const bj::value* v) {
  if (v == nullptr)
    return {};
  switch (v->kind()) {
  case bj::kind::null:
    return {};
  case bj::kind::string:
    return std::string(v->get_string());
  case bj::kind::int64:
    return std::to_string(v->get_int64());
  case bj::kind::uint64:
    return std::to_string(v->get_uint64());
  case bj::kind::double_: {
    double d = v->get_double();
    // The bounds are -2^63 and 2^63, the upper one excluded because it does not fit; casting a
    // double outside them is undefined. Whole numbers print without a fraction, so 3.0 gives "3",
    // while 3.5 goes on to formatNumber.
    if (std::isfinite(d) && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) {
      auto i = static_cast<std::int64_t>(d);
      if (static_cast<double>(i) == d)
        return std::to_string(i);
    }
    auto s = json::formatNumber(d);
    return s ? *s : std::string();
  }
  case bj::kind::bool_:
    return v->get_bool() ? "true" : "false";
  case bj::kind::array:
  case bj::kind::object: {
    auto s = json::encode(*v);
    return s ? *s : std::string();
  }
  }
  return {};
}

std::string toString(const bj::value& v) { return toString(&v); }

std::int64_t toInt64(const bj::value* v) {
  if (v == nullptr)
    return 0;
  switch (v->kind()) {
  case bj::kind::string: {
    std::string_view s = trimSpace(v->get_string());
    std::uint64_t n = 0; // wraps like an unchecked accumulation would
    // Reads the leading digits and stops at the first other character: " 42abc" gives 42, and text
    // that starts with no digit gives 0.
    for (char c : s) {
      if (c < '0' || c > '9')
        break;
      n = n * 10 + std::uint64_t(c - '0');
    }
    return static_cast<std::int64_t>(n);
  }
  case bj::kind::int64:
    return v->get_int64();
  case bj::kind::uint64:
    return static_cast<std::int64_t>(v->get_uint64());
  case bj::kind::double_: {
    double d = std::trunc(v->get_double());
    if (std::isnan(d))
      return 0;
    // Values beyond the 64-bit range are clamped before the cast, which would be undefined for
    // them.
    if (d >= 9.2233720368547758e18)
      return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2233720368547758e18)
      return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  default:
    return 0;
  }
}

std::int64_t toInt64(const bj::value& v) { return toInt64(&v); }

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    // Whitespace alone counts as empty, but the chosen text is returned untrimmed.
    if (!trimSpace(t).empty())
      return std::string(t);
  }
  return {};
}

const bj::object* mapAny(const bj::value* v) {
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

const bj::array* anySlice(const bj::value* v) {
  return v != nullptr && v->is_array() ? &v->get_array() : nullptr;
}

const bj::value* member(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->value();
}

// Accepts null so that the result of mapAny can be passed straight in.
const bj::value* member(const bj::object* o, std::string_view key) {
  return o == nullptr ? nullptr : member(*o, key);
}

// Counts first and copies only when something must go. A text of at most n code points comes back
// unchanged, malformed bytes included, each counting as one; a longer one gains an ellipsis beyond
// the n, so "abcd" with n = 2 gives "ab…".
std::string truncateRunes(std::string_view s, size_t n) {
  size_t count = 0;
  size_t i = 0;
  while (i < s.size() && count < n) {
    Rune r = decodeRune(s, i);
    i += r.len == 0 ? 1 : r.len;
    ++count;
  }
  if (i >= s.size())
    return std::string(s);
  // More than n code points: rebuild the first n, invalid bytes as U+FFFD.
  std::string out;
  size_t j = 0;
  for (size_t k = 0; k < n; ++k) {
    Rune r = decodeRune(s, j);
    if (r.len == 0) {
      appendUtf8(out, 0xFFFD);
      j += 1;
    } else {
      out.append(s.substr(j, r.len));
      j += r.len;
    }
  }
  out += "…";
  return out;
}

std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    Rune r = decodeRune(s, b);
    if (r.len == 0 || !isSpace(r.cp))
      break;
    b += r.len;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last code point.
    size_t k = e - 1;
    // Passes over at most three continuation bytes, the most a character can have. For a trailing
    // U+3000 (E3 80 80), k moves from e - 1 to e - 3.
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && e - k < 4)
      --k;
    Rune r = decodeRune(s, k);
    // The decoded character must end exactly at e; a space followed by a stray continuation byte
    // is therefore kept.
    if (r.len == 0 || k + r.len != e || !isSpace(r.cp))
      break;
    e = k;
  }
  return s.substr(b, e - b);
}

std::string trim(std::string_view s) { return std::string(trimSpace(s)); }

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    Rune r = decodeRune(s, i);
    if (r.len == 0) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    char32_t c = r.cp;
    if (c >= 'A' && c <= 'Z')
      c += 32;
    else if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2))
      c += 32;
    else if (c >= 0x410 && c <= 0x42F)
      c += 32;
    else if (c >= 0x400 && c <= 0x40F)
      c += 80;
    appendUtf8(out, c);
    i += r.len;
  }
  return out;
}

std::vector<std::string> splitCsv(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  // With <= the empty piece after a final comma is still visited, then dropped like other blank
  // ones: "a, ,b," gives "a" and "b". The last piece sets start to size + 1, which ends the loop.
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string_view::npos)
      comma = s.size();
    auto piece = trimSpace(s.substr(start, comma - start));
    if (!piece.empty())
      out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

namespace {
// A fixed list of ranges rather than full Unicode tables: controls, spaces other than U+0020,
// invisible format characters and private-use areas are refused, and what is not listed passes.
bool isPrintable(char32_t c) {
  if (c < 0x20 || c == 0x7F)
    return false;
  if (c < 0x7F)
    return true;
  if (c >= 0x80 && c <= 0xA0)
    return false;
  if (c == 0xAD || c == 0x1680 || c == 0x3000 || c == 0xFEFF)
    return false;
  if ((c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
      (c >= 0x205F && c <= 0x206F))
    return false;
  if ((c >= 0xE000 && c <= 0xF8FF) || (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xFFFE || c == 0xFFFF)
    return false;
  if (c >= 0xF0000)
    return false;
  return true;
}
} // namespace

std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    Rune r = decodeRune(s, i);
    if (r.len == 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      ++i;
      continue;
    }
    char32_t c = r.cp;
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    default:
      if (isPrintable(c)) {
        out.append(s.substr(i, r.len));
      } else if (c < 0x80) {
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      } else if (c < 0x10000) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4)
          out.push_back(kHex[(c >> shift) & 0xF]);
      } else {
        out += "\\U";
        for (int shift = 28; shift >= 0; shift -= 4)
          out.push_back(kHex[(c >> shift) & 0xF]);
      }
    }
    i += r.len;
  }
  out += "\"";
  return out;
}

} // namespace support

namespace support {

namespace {
// whole "." fraction, the fraction written with `digits` digits and its
// trailing zeros dropped.
std::string withFraction(std::uint64_t v, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i)
    scale *= 10;
  std::string out = std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // Restores the leading zeros lost by to_string: v = 1050000 with 6 digits leaves 50000, padded
    // to "050000" and trimmed to "05", giving "1.05".
    f.insert(0, std::size_t(digits) - f.size(), '0');
    while (!f.empty() && f.back() == '0')
      f.pop_back();
    out += "." + f;
  }
  return out;
}
} // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  const bool neg = d.count() < 0;
  // Negated as unsigned, because the most negative count has no positive signed counterpart.
  std::uint64_t u = neg ? std::uint64_t(0) - std::uint64_t(d.count()) : std::uint64_t(d.count());
  std::string out;
  if (u == 0)
    return "0s";
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = withFraction(u, 3) + "\u00b5s";
  } else if (u < 1000000000) {
    out = withFraction(u, 6) + "ms";
  } else {
    constexpr std::uint64_t kSec = 1000000000, kMin = 60 * kSec, kHour = 60 * kMin;
    // Built from the right: 3723.5 seconds give "3.5s", then "2m3.5s", then "1h2m3.5s". Smaller
    // units stay even when zero, so one hour is "1h0m0s".
    out = withFraction(u % kMin, 9) + "s";
    if (u >= kMin)
      out = std::to_string((u % kHour) / kMin) + "m" + out;
    if (u >= kHour)
      out = std::to_string(u / kHour) + "h" + out;
  }
  return neg ? "-" + out : out;
}

} // namespace support
