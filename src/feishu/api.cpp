#include "feishu/api.h"

#include <cctype>

#include "support/text.h"

namespace feishu {

std::string truncateBytes(std::string_view s, size_t n) {
  return std::string(s.size() > n ? s.substr(0, n) : s);
}

std::string tailBytes(std::string_view s, size_t n) {
  std::string_view t = support::trimSpace(s);
  if (t.size() <= n)
    return std::string(t);
  return "…" + std::string(t.substr(t.size() - n));
}

namespace {
bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}
constexpr char kHexUpper[] = "0123456789ABCDEF";
void percent(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHexUpper[c >> 4]);
  out.push_back(kHexUpper[c & 0xF]);
}
} // namespace

std::string escapePathSegment(std::string_view s) {
  // A segment made only of dots would step through the path; escape its dots.
  bool onlyDots = !s.empty() && s.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  for (unsigned char c : s) {
    if (onlyDots || !(unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' ||
                      c == '@'))
      percent(out, c);
    else
      out.push_back(char(c));
  }
  return out;
}

std::string escapeQueryValue(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c))
      out.push_back(char(c));
    else if (c == ' ')
      out.push_back('+');
    else
      percent(out, c);
  }
  return out;
}

std::string baseName(std::string_view path) {
  if (path.empty())
    return ".";
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  if (path == "/")
    return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

namespace {

constexpr std::size_t kNameMax = 255; // bytes of one path element on Linux

// The bytes of s that fit in max bytes without cutting a UTF-8 sequence.
std::string_view utf8Prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max)
    return s;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80)
    --end;
  return s.substr(0, end);
}

} // namespace

// "report.csv" for n = 1; "report (2).csv", "report (3).csv", ... after.
// The number goes before the last extension; a name whose only dot leads it
// (".env") has none. The stem is shortened, at a character boundary, so that
// the numbered name still fits in one path element.
std::string numberedFileName(std::string_view name, int n) {
  if (n <= 1)
    return std::string(name);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0)
    dot = name.size();
  std::string_view stem = name.substr(0, dot);
  std::string_view ext = name.substr(dot);
  const std::string suffix = " (" + std::to_string(n) + ")";
  if (suffix.size() + ext.size() > kNameMax) {
    stem = name;
    ext = {};
  }
  stem = utf8Prefix(stem, kNameMax - suffix.size() - ext.size());
  return std::string(stem) + suffix + std::string(ext);
}

} // namespace feishu
