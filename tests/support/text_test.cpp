// Text coercions and helpers: every configuration value, payload field and
// label in the bot passes through these, so each rule is pinned with a table.

#include "support/text.h"

#include <limits>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace {

namespace bj = boost::json;
using support::quote;
using support::toInt64;
using support::toString;
using support::trimSpace;
using support::truncateRunes;

// Guards against integral doubles printed with a fraction ("3.0", "3e+00"),
// against out-of-range doubles being forced through an int64 conversion, and
// against lists and maps not being JSON-encoded.
TEST(TextToString, Coercions) {
  // JSON has no form for NaN, so the list holding it in the last row cannot be encoded. The whole
  // result must then be empty, not a partial list.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    // The literal's C++ type picks the stored kind: -42 is held as int64, the uint64 maximum as
    // uint64 and 3.0 as double, so the rows cover each number kind.
    bj::value in;
    std::string want;
  };
  // -2^63 is exact as a double and fits int64, so all its digits are printed. 2^63 is one past the
  // int64 maximum, so the shortest digits that identify the double are padded with zeros:
  // 9223372036854776000. Plain digits last through 1e20 and the exponent starts at 1e21. The map
  // is built with "b" first, yet "a" must come out first.
  const Case cases[] = {
      {"null", nullptr, ""},
      {"string as is", " a b ", " a b "},
      {"negative int", -42, "-42"},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"integral double", 3.0, "3"},
      {"negative zero", -0.0, "0"},
      {"fraction", 1.5, "1.5"},
      {"large integral double in int64 range", 1e18, "1000000000000000000"},
      {"smallest int64 as double", -9223372036854775808.0, "-9223372036854775808"},
      {"2^63 is beyond int64: shortest digits", 9223372036854775808.0, "9223372036854776000"},
      {"1e20 beyond int64", 1e20, "100000000000000000000"},
      {"1e21 exponent form", 1e21, "1e+21"},
      {"tiny exponent form", 1e-7, "1e-7"},
      {"true", true, "true"},
      {"false", false, "false"},
      {"list", bj::array{1, "a", nullptr}, R"([1,"a",null])"},
      {"map sorted and escaped", bj::object{{"b", "<"}, {"a", 1}}, R"({"a":1,"b":"\u003c"})"},
      {"unencodable list", bj::array{nan}, ""},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toString(c.in), c.want);
  }
  // The table passes a value that holds JSON null; here the argument is a bare nullptr, and both
  // must give empty text.
  EXPECT_EQ(toString(nullptr), "") << "absent";
}

// Guards against sign handling, stopping at the wrong character, ASCII-only
// trimming and undefined behaviour on overflow (the sum must wrap silently).
TEST(TextToInt64, Coercions) {
  struct Case {
    const char* name;
    bj::value in;
    std::int64_t want;
  };
  // Text is read as leading digits after trimming, so a sign ends it before any digit and gives 0,
  // while the number -7 keeps its sign. The twenty nines are 5 * 2^64 + 7766279631452241919, and
  // the remainder is what wrapping leaves. The uint64 maximum has all 64 bits set, which reads as
  // -1.
  const Case cases[] = {
      {"digits", "8080", 8080},
      {"trimmed", "  42\t", 42},
      {"unicode space trimmed", "\u3000\u00a042\u2003", 42},
      {"leading digits only", "80a", 80},
      {"unit suffix", "30s", 30},
      {"stops at point", "3.9", 3},
      {"negative text is zero", "-5", 0},
      {"plus sign is zero", "+5", 0},
      {"no digits", "abc", 0},
      {"empty", "", 0},
      {"inner space stops", "1 2", 1},
      {"overflow wraps", "99999999999999999999", 7766279631452241919},
      {"int", -7, -7},
      {"uint64 max wraps", std::numeric_limits<std::uint64_t>::max(), -1},
      {"double truncated", 3.9, 3},
      {"negative double truncated toward zero", -3.9, -3},
      {"bool", true, 0},
      {"null", nullptr, 0},
      {"list", bj::array{1}, 0},
      {"map", bj::object{{"a", 1}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toInt64(c.in), c.want);
  }
  EXPECT_EQ(toInt64(nullptr), 0) << "absent";
}

TEST(TextFirstNonEmpty, ReturnsFirstNonBlankUntrimmed) {
  // The first three candidates are blank, the third by a Unicode space. The fourth is chosen for
  // its letter but comes back with both its spaces.
  EXPECT_EQ(support::firstNonEmpty({"", "  ", "\u3000", " x ", "y"}), " x ");
  EXPECT_EQ(support::firstNonEmpty({"a", "b"}), "a");
  // When all candidates are blank the result is empty, not the first blank one.
  EXPECT_EQ(support::firstNonEmpty({" ", "\t\n"}), "");
  EXPECT_EQ(support::firstNonEmpty({}), "");
}

TEST(TextMapAnyAnySlice, OnlyMatchingKindsCount) {
  bj::value obj = bj::object{{"k", 1}};
  bj::value arr = bj::array{1, 2};
  bj::value str = "s";
  bj::value nul = nullptr;
  // Addresses are compared, not contents: the result points into the value passed in, so it must
  // not outlive that value.
  EXPECT_EQ(support::mapAny(&obj), &obj.get_object());
  EXPECT_EQ(support::anySlice(&arr), &arr.get_array());
  using P = const bj::value*;
  // A JSON null and a null pointer both count as "not this kind". The P casts give the braced list
  // a single element type, without which it would not compile.
  for (P v : {P(&arr), P(&str), P(&nul), P(nullptr)})
    EXPECT_EQ(support::mapAny(v), nullptr);
  for (P v : {P(&obj), P(&str), P(&nul), P(nullptr)})
    EXPECT_EQ(support::anySlice(v), nullptr);
  EXPECT_EQ(support::member(obj.get_object(), "k"), &obj.get_object().at("k"));
  EXPECT_EQ(support::member(obj.get_object(), "missing"), nullptr);
  // A null object pointer is accepted, so what mapAny gives for a non-object can be looked up
  // without a check in between.
  EXPECT_EQ(support::member(static_cast<const bj::object*>(nullptr), "k"), nullptr);
}

// Here n counts pieces, not bytes: 40 of a 3-byte character make 120 bytes. Zero or less gives an
// empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

// Guards against counting bytes instead of code points, cutting inside a
// multi-byte character, adding the ellipsis to texts that fit, and invalid
// bytes being counted or copied differently from one character each.
TEST(TextTruncateRunes, CutsByCodePoints) {
  struct Case {
    const char* name;
    std::string in;
    // The limit in code points, without the ellipsis: 41 characters cut at 40 come back as 40 plus
    // "…".
    size_t n;
    std::string want;
  };
  // In the mixed row the widths are 1, 2, 3, 4 and 1 bytes, so a limit of 4 keeps 10 bytes. In the
  // truncated sequence the two stray bytes count as one each; with "x" that makes three, over the
  // limit of 2. The literal before "abc" is split because a, b and c are hex digits and would join
  // the \xfe escape.
  const Case cases[] = {
      {"fits exactly", "abc", 3, "abc"},
      {"one too many", "abcd", 3, "abc…"},
      {"empty", "", 0, ""},
      {"zero limit", "a", 0, "…"},
      {"chinese 40 fits", repeat("链", 40), 40, repeat("链", 40)},
      {"chinese 41 cut", repeat("链", 41), 40, repeat("链", 40) + "…"},
      {"emoji count as one", "🤖🤖🤖", 2, "🤖🤖…"},
      {"mixed widths", "aé中🤖b", 4, "aé中🤖…"},
      {"invalid bytes that fit are untouched", "a\xff", 2, "a\xff"},
      {"invalid bytes become replacement when cut", "\xff\xfe" "abc", 2, "\uFFFD\uFFFD…"},
      {"truncated sequence counts per byte", "\xe4\xb8" "x", 2, "\uFFFD\uFFFD…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncateRunes(c.in, c.n), c.want);
  }
}

// Guards against ASCII-only trimming, treating zero-width or other
// non-space characters as space, and stepping into the middle of a
// multi-byte character at the end.
TEST(TextTrimSpace, UnicodeWhiteSpace) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // U+0085 is two bytes, C2 85, so a lone 85 must not pass for it. E3 80 begins the three bytes of
  // U+3000 but is incomplete; it stays, and so does the space before it.
  const Case cases[] = {
      {"ascii", " \t\n\v\f\r a b \r\n", "a b"},
      {"all space", " \u3000\u00a0 ", ""},
      {"empty", "", ""},
      {"ideographic and nbsp", "\u3000中文\u00a0", "中文"},
      {"next line and separators", "\u0085x\u2028\u2029", "x"},
      {"en quad to hair space", "\u2000x\u200a", "x"},
      {"narrow nbsp and math space", "\u202fx\u205f", "x"},
      {"ogham space", "\u1680x\u1680", "x"},
      {"zero width space is not space", "\u200bx\u200b", "\u200bx\u200b"},
      {"bom is not space", "\ufeffx", "\ufeffx"},
      {"non-space multibyte at end kept", " 中", "中"},
      {"lone continuation byte kept", " \x85 ", "\x85"},
      {"invalid lead byte kept", "\xff ", "\xff"},
      {"truncated sequence at end kept", "x \xe3\x80", "x \xe3\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimSpace(c.in), c.want);
    // Both functions are held to the same table, so a change to one must keep them in agreement.
    EXPECT_EQ(support::trim(c.in), c.want);
  }
}

TEST(TextToLower, AsciiLatinGreekCyrillic) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Most capitals here lie 0x20 below their small letters, but the exceptions sit among them. × is
  // between Ö and Ø and has no case; ß follows Þ, and adding 0x20 would turn it into ÿ. Ё, Ђ and Џ
  // are 0x50 away instead.
  const Case cases[] = {
      {"ascii", "HTTP Email_ID-9", "http email_id-9"},
      {"latin-1 letters", "ÀÉÖØÞ", "àéöøþ"},
      {"multiplication sign unchanged", "×", "×"},
      {"sharp s unchanged", "ß", "ß"},
      {"greek", "ΑΒΓΣΩΫ", "αβγσωϋ"},
      {"cyrillic", "АБВЯ", "абвя"},
      {"cyrillic with extra letters", "ЁЂЏ", "ёђџ"},
      {"chinese unchanged", "飞书", "飞书"},
      {"already lower", "callback", "callback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support::toLower(c.in), c.want);
  }
}

TEST(TextSplitCsv, TrimsAndDropsEmptyPieces) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string in;
    V want;
  };
  // The second row splits into " a", " b", "", "c " and "", of which three survive. Trimming comes
  // before the emptiness test, which is why a piece of only U+3000 goes too.
  const Case cases[] = {
      {"simple", "a,b", V{"a", "b"}},
      {"spaces and empties", " a, b,,c ,", V{"a", "b", "c"}},
      {"empty", "", V{}},
      {"only commas", ",,,", V{}},
      {"unicode space piece dropped", "a,\u3000,b", V{"a", "b"}},
      {"duplicates kept", "x,x", V{"x", "x"}},
      {"inner space kept", "a b, c", V{"a b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support::splitCsv(c.in), c.want);
  }
}

// Quoting must match the Go %q form that peers and log readers expect:
// printable Unicode kept, everything else escaped in the narrowest form.
TEST(TextQuote, EscapesLikeGoQuote) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "feishu_download", R"("feishu_download")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"single quote kept", "it's", R"("it's")"},
      {"short escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"nul", std::string(1, '\0'), R"("\x00")"},
      {"other control", "\x1b[0m", R"("\x1b[0m")"},
      {"del", "\x7f", R"("\x7f")"},
      {"chinese kept", "飞书下载", "\"飞书下载\""},
      {"accented kept", "é", "\"é\""},
      {"emoji kept", "🤖", "\"🤖\""},
      {"replacement character kept", "\uFFFD", "\"\uFFFD\""},
      {"c1 control", "\u0085", R"("\u0085")"},
      {"no-break space", "\u00a0", R"("\u00a0")"},
      {"soft hyphen", "\u00ad", R"("\u00ad")"},
      {"zero width space", "\u200b", R"("\u200b")"},
      {"line separator", "\u2028", R"("\u2028")"},
      {"ideographic space", "\u3000", R"("\u3000")"},
      {"byte order mark", "\ufeff", R"("\ufeff")"},
      {"private use", "\ue000", R"("\ue000")"},
      {"supplementary private use", "\U000F0000", R"("\U000f0000")"},
      {"invalid byte", "a\xff" "b", R"("a\xffb")"},
      {"truncated sequence", "\xe4\xb8", R"("\xe4\xb8")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

} // namespace
