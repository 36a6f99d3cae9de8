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

} // namespace feishu
