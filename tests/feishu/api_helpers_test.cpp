// Pure helpers of the Feishu API client: body shortening for error texts and
// the escaping that keeps ids and keys inside their URL component.

#include "feishu/api.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using feishu::baseName;
using feishu::escapePathSegment;
using feishu::escapeQueryValue;
using feishu::numberedFileName;
using feishu::tailBytes;
using feishu::truncateBytes;

TEST(ApiHelpers, TruncateBytesCutsByBytesWithoutMark) {
  EXPECT_EQ(truncateBytes("abc", 5), "abc");
  EXPECT_EQ(truncateBytes("abc", 3), "abc");
  EXPECT_EQ(truncateBytes("abcdef", 3), "abc");
  EXPECT_EQ(truncateBytes("abc", 0), "");
  EXPECT_EQ(truncateBytes("", 300), "");
  EXPECT_EQ(truncateBytes("中文", 4), "中\xe6") << "bytes, not characters";
  std::string body(1000, 'b');
  body[0] = 'A';
  EXPECT_EQ(truncateBytes(body, 300), "A" + std::string(299, 'b'));
}

// Guards against trimming after the cut (or not at all), marking bodies that
// fit, and keeping the head instead of the tail.
TEST(ApiHelpers, TailBytesKeepsTheTrimmedEndBehindAnEllipsis) {
  EXPECT_EQ(tailBytes("  short \n", 200), "short");
  EXPECT_EQ(tailBytes(" \t ", 200), "");
  std::string exact(200, 'e');
  EXPECT_EQ(tailBytes("\n" + exact + "  ", 200), exact) << "fits once trimmed: no mark";
  EXPECT_EQ(tailBytes("x" + exact, 200), "…" + exact);

  std::string body;
  for (int i = 0; i < 5000; ++i)
    body.push_back(char('a' + i % 26));
  std::string trimmedTail = body.substr(body.size() - 200);
  EXPECT_EQ(tailBytes("\r\n" + body + "\n\n", 200), "…" + trimmedTail);
}

// Guards against ids or keys that add path elements, queries or fragments,
// against "." / ".." segments, and against a mangled multi-byte value.
TEST(ApiHelpers, EscapePathSegment) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"om_dc13264520392913993dd051dba21dcf", "om_dc13264520392913993dd051dba21dcf"},
      {"img_v2_041b-_.~Z9", "img_v2_041b-_.~Z9"},
      {"", ""},
      {"a/b", "a%2Fb"},
      {"../../etc/passwd", "..%2F..%2Fetc%2Fpasswd"},
      {"a?type=x", "a%3Ftype=x"},
      {"a#frag", "a%23frag"},
      {"100%", "100%25"},
      {"a b", "a%20b"},
      {"a;b,c", "a%3Bb%2Cc"},
      {"$&+:=@", "$&+:=@"},
      {"a\\b", "a%5Cb"},
      {"\"<>", "%22%3C%3E"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "%2E%2E%2E"},
      {"..a", "..a"},
      {"a..", "a.."},
      {"文件", "%E6%96%87%E4%BB%B6"},
      {"\n\x7f", "%0A%7F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapePathSegment(c.in), c.want);
  }
}

// Every single byte either passes as itself (from a small fixed set) or
// becomes an upper-case %XX triple; nothing else can come out.
TEST(ApiHelpers, EscapingCoversEveryByte) {
  auto hex = [](unsigned char b) {
    static const char kDigits[] = "0123456789ABCDEF";
    return std::string{'%', kDigits[b >> 4], kDigits[b & 0xF]};
  };
  auto isUnreserved = [](unsigned char b) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
           b == '-' || b == '_' || b == '.' || b == '~';
  };
  for (int i = 0; i < 256; ++i) {
    unsigned char b = static_cast<unsigned char>(i);
    SCOPED_TRACE(i);
    std::string in = "x" + std::string(1, char(b));
    bool pathKeeps = isUnreserved(b) || std::string_view("$&+:=@").find(char(b)) != std::string_view::npos;
    EXPECT_EQ(escapePathSegment(in), "x" + (pathKeeps ? std::string(1, char(b)) : hex(b)));
    std::string queryWant = isUnreserved(b) ? std::string(1, char(b)) : b == ' ' ? "+" : hex(b);
    EXPECT_EQ(escapeQueryValue(in), "x" + queryWant);
  }
}

// Guards against values that would add query parameters or change meaning
// once decoded ('+' must not survive as a literal plus).
TEST(ApiHelpers, EscapeQueryValue) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"file", "file"},
      {"media", "media"},
      {"", ""},
      {"a b", "a+b"},
      {"x&type=image", "x%26type%3Dimage"},
      {"a+b", "a%2Bb"},
      {"a/b?c#d", "a%2Fb%3Fc%23d"},
      {"50%", "50%25"},
      {"~-._", "~-._"},
      {"视频", "%E8%A7%86%E9%A2%91"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapeQueryValue(c.in), c.want);
  }
}

// Guards against directory parts of a caller-given file name escaping the
// download directory.
TEST(ApiHelpers, BaseName) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"a/b/c.png", "c.png"},
      {"../../x", "x"},
      {"../../../etc/passwd", "passwd"},
      {"/abs/path/report.pdf", "report.pdf"},
      {"plain.txt", "plain.txt"},
      {"dir/sub/", "sub"},
      {"dir//file", "file"},
      {"", "."},
      {"/", "/"},
      {"///", "/"},
      {"..", ".."},
      {"报告/季度.xlsx", "季度.xlsx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(baseName(c.in), c.want);
  }
}

// Guards against a numbered name that loses its extension, cuts a UTF-8
// sequence or no longer fits in one path element.
TEST(ApiHelpers, NumberedFileName) {
  struct Case {
    std::string in;
    int n;
    std::string want;
  };
  const std::string longStem(250, 'a');
  const std::string longChinese = std::string(3, 'x') + [] {
    std::string s;
    for (int i = 0; i < 84; ++i)
      s += "报"; // 3 bytes each: 255 bytes with the three x
    return s;
  }();
  const Case cases[] = {
      {"report.csv", 1, "report.csv"},
      {"report.csv", 2, "report (2).csv"},
      {"report.csv", 10, "report (10).csv"},
      {"archive.tar.gz", 3, "archive.tar (3).gz"},
      {"README", 2, "README (2)"},
      {".env", 2, ".env (2)"},
      {"季度.xlsx", 2, "季度 (2).xlsx"},
      {longStem + ".csv", 2, std::string(247, 'a') + " (2).csv"},
      {longChinese, 2, std::string(3, 'x') + longChinese.substr(3, 82 * 3) + " (2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in + " #" + std::to_string(c.n));
    std::string got = numberedFileName(c.in, c.n);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), 255u);
  }
}

} // namespace
