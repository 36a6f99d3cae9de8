// The JSON writer is what every peer reads, so its output is checked byte for
// byte; the reader helpers are checked for the typed decoding rules.

#include "support/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "fakes/tree_sink.h"

namespace {

namespace json = support::json;
namespace bj = boost::json;

std::string jsonQuoted(std::string_view s) {
  std::string out;
  json::appendQuoted(out, s);
  return out;
}

bj::value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().message);
  return v ? *v : bj::value();
}

std::string encoded(const bj::value& v) {
  auto s = json::encode(v);
  EXPECT_TRUE(s) << (s ? "" : s.error().message);
  return s ? *s : std::string();
}

// Guards against pretty-printing, insertion-order output of maps, or a
// comparison that sorts non-ASCII keys before ASCII ones.
TEST(JsonWriter, GenericObjectsAreCompactWithKeysSortedByBytesAtEveryLevel) {
  bj::object inner{{"d", bj::array{1, 2}}, {"c", nullptr}};
  bj::object o{{"b", 1}, {"é", "x"}, {"a", inner}, {"_", 0}, {"A", true}, {"", "empty"}};
  EXPECT_EQ(encoded(o),
            R"({"":"empty","A":true,"_":0,"a":{"c":null,"d":[1,2]},"b":1,"é":"x"})");
  EXPECT_EQ(encoded(bj::array{bj::object{}, bj::array{}, "s", false}), R"([{},[],"s",false])");
}

// Guards against record members being reordered and against comma placement
// going wrong after keys, nested containers, raw text and empty containers.
TEST(JsonWriter, RecordsKeepDeclaredOrderAndSeparatorsAreExact) {
  json::Writer w;
  w.beginObject()
      .field("zeta", "z")
      .field("alpha", std::int64_t(-3))
      .field("flag", false)
      .key("list")
      .stringList({"a", "b"})
      .key("empty")
      .beginArray()
      .endArray()
      .key("nested")
      .beginObject()
      .key("n")
      .null()
      .endObject()
      .key("raw")
      .raw(R"({"y":1,"x":2})")
      .key("map")
      .value(bj::object{{"y", 1}, {"x", 2}})
      .key("u")
      .uinteger(std::numeric_limits<std::uint64_t>::max())
      .key("d")
      .number(0.5)
      .endObject();
  auto text = w.take();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"zeta":"z","alpha":-3,"flag":false,"list":["a","b"],"empty":[],)"
                   R"("nested":{"n":null},"raw":{"y":1,"x":2},"map":{"x":2,"y":1},)"
                   R"("u":18446744073709551615,"d":0.5})");
}

// Guards against any escaping rule being missed: HTML characters, line and
// paragraph separators, control characters, and invalid UTF-8 (one U+FFFD per
// bad byte, never a dropped or passed-through byte).
TEST(JsonWriter, StringEscaping) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "hello world", R"("hello world")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"slash untouched", "a/b", R"("a/b")"},
      {"html characters", "<a href=x>&amp;</a>", R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"},
      {"short control escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"nul byte", std::string("a\0b", 3), R"("a\u0000b")"},
      {"other control characters", "\x01\x0b\x1f", R"("\u0001\u000b\u001f")"},
      {"DEL is not escaped", "\x7f", "\"\x7f\""},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"chinese kept", "飞书机器人", "\"飞书机器人\""},
      {"emoji kept", "ok 🤖", "\"ok 🤖\""},
      {"literal replacement character kept", "\uFFFD", "\"\uFFFD\""},
      {"lone invalid byte", "a\xff" "b", R"("a\ufffdb")"},
      {"lone continuation byte", "\x80", R"("\ufffd")"},
      {"truncated three-byte sequence", "\xe4\xb8", R"("\ufffd\ufffd")"},
      {"truncated sequence before ascii", "\xe4\xb8x", R"("\ufffd\ufffdx")"},
      {"overlong encoding", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong three-byte NUL", "\xe0\x80\x80", R"("\ufffd\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"invalid byte then html", "\xfe<", R"("\ufffd\u003c")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonQuoted(c.in), c.want);
  }
}

// The same escaping must apply to keys, which go through the same path.
TEST(JsonWriter, KeysAreEscapedLikeValues) {
  EXPECT_EQ(encoded(bj::object{{"<k>\n", "v&"}}), R"({"\u003ck\u003e\n":"v\u0026"})");
}

// Guards against the plain/exponent switch at 1e-6 and 1e21, zero-padded
// exponents ("1e-07"), C-style exponents ("1e21") and non-shortest digits.
TEST(JsonWriter, NumberFormatting) {
  struct Case {
    const char* name;
    double in;
    const char* want;
  };
  const Case cases[] = {
      {"fraction", 1.5, "1.5"},
      {"half", 0.5, "0.5"},
      {"shortest of sum", 0.1 + 0.2, "0.30000000000000004"},
      {"zero", 0.0, "0"},
      {"negative zero", -0.0, "-0"},
      {"integral", 100.0, "100"},
      {"million stays plain", 1e6, "1000000"},
      {"1e20 plain", 1e20, "100000000000000000000"},
      {"1e21 exponent", 1e21, "1e+21"},
      {"negative 1e21", -1e21, "-1e+21"},
      {"largest below 1e21 uses shortest digits", std::nextafter(1e21, 0.0),
       "999999999999999900000"},
      {"large integral uses shortest digits", 1.2345678901234568e20, "123456789012345680000"},
      {"1e-6 plain", 1e-6, "0.000001"},
      {"small plain with digits", 1.2345e-6, "0.0000012345"},
      {"1e-7 exponent without padding", 1e-7, "1e-7"},
      {"fraction exponent without padding", 1.5e-7, "1.5e-7"},
      {"two-digit negative exponent", 1e-10, "1e-10"},
      {"three-digit negative exponent", 1e-100, "1e-100"},
      {"large exponent", 1.23456789e38, "1.23456789e+38"},
      {"max double", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {"min subnormal", std::numeric_limits<double>::denorm_min(), "5e-324"},
      {"negative plain", -2.25, "-2.25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = json::formatNumber(c.in);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, c.want);
    json::Writer w;
    w.number(c.in);
    EXPECT_EQ(w.text(), c.want);
  }
}

// Significant digits of a number text, without sign, point, exponent and
// the zeros that only position them.
std::string significantDigits(const std::string& s) {
  std::string d;
  for (char c : s.substr(0, s.find('e')))
    if (c >= '0' && c <= '9')
      d.push_back(c);
  d.erase(0, std::min(d.find_first_not_of('0'), d.size()));
  while (!d.empty() && d.back() == '0')
    d.pop_back();
  return d;
}

// Property over many doubles, biased towards the format boundaries: the text
// reads back to the same bits, carries exactly the shortest digits, and uses
// the exponent form exactly outside [1e-6, 1e21).
TEST(JsonWriter, NumbersRoundTripWithShortestDigits) {
  std::mt19937_64 rng(20240601);
  std::vector<double> values;
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d))
      values.push_back(d);
  }
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  for (int k = -12; k <= 25; ++k)
    for (int i = 0; i < 200; ++i)
      values.push_back(mantissa(rng) * std::pow(10.0, k) * (i % 2 ? -1 : 1));
  for (double b : {1e-6, 1e21})
    values.insert(values.end(), {b, std::nextafter(b, 0.0), std::nextafter(b, 1e300)});

  for (double v : values) {
    auto s = json::formatNumber(v);
    ASSERT_TRUE(s) << v;
    double back = 0;
    auto r = std::from_chars(s->data(), s->data() + s->size(), back);
    ASSERT_EQ(r.ec, std::errc()) << *s;
    ASSERT_EQ(r.ptr, s->data() + s->size()) << *s;
    ASSERT_EQ(back, v) << *s;

    char ref[64];
    auto rr = std::to_chars(ref, ref + sizeof ref, v, std::chars_format::scientific);
    ASSERT_EQ(significantDigits(*s), significantDigits(std::string(ref, rr.ptr))) << *s;

    double a = std::fabs(v);
    bool wantExp = a != 0 && (a < 1e-6 || a >= 1e21);
    ASSERT_EQ(s->find('e') != std::string::npos, wantExp) << *s;
    ASSERT_EQ(s->find("e-0"), std::string::npos) << *s;
    ASSERT_EQ(s->find("e+0"), std::string::npos) << *s;
  }
}

TEST(JsonWriter, IntegersAreWrittenExactly) {
  bj::array a{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
              std::numeric_limits<std::uint64_t>::max(), 0, -1};
  EXPECT_EQ(encoded(a),
            "[-9223372036854775808,9223372036854775807,18446744073709551615,0,-1]");
}

// Guards against NaN or infinity leaking out as invalid JSON ("nan", "inf")
// or the error being lost when it occurs deep inside a value.
TEST(JsonWriter, NonFiniteNumbersAreErrors) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (double v : {nan, inf, -inf}) {
    SCOPED_TRACE(v);
    auto s = json::formatNumber(v);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message.find("json: unsupported value"), std::string::npos)
        << s.error().message;
    auto e = json::encode(bj::object{{"ok", 1}, {"deep", bj::array{bj::object{{"x", v}}}}});
    EXPECT_FALSE(e);
  }
  json::Writer w;
  w.beginArray().number(nan).number(1).number(inf).endArray();
  ASSERT_FALSE(w.status());
  EXPECT_EQ(w.status().error().message, "json: unsupported value: NaN") << "first error is kept";
  EXPECT_FALSE(w.take());
}

// Guards against rejecting invalid UTF-8 on input (it must be replaced on
// output instead), against accepting trailing garbage, and against the
// parser's default nesting limit refusing ordinary nested payloads.
TEST(JsonParse, AcceptsInvalidUtf8AndDeepNestingRejectsMalformedText) {
  bj::value v = parsed("{\"k\":\"a\xff" "b\"}");
  EXPECT_EQ(encoded(v), R"({"k":"a\ufffdb"})");

  std::string deep = std::string(200, '[') + "1" + std::string(200, ']');
  auto d = json::parse(deep);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(encoded(*d), deep);

  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "1 2", "{\"a\":1}x", "nul", "'a'"}) {
    SCOPED_TRACE(bad);
    auto r = json::parse(bad);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message.empty());
  }
}

// parseTransient builds the same trees from an arena: small documents, one
// that outgrows the arena's first blocks (empty arrays cost far more as nodes
// than as text), and a large one.
TEST(JsonParse, TransientTreesMatchOrdinaryOnesAndOutliveTheirDocument) {
  std::string manyArrays = "[";
  for (int i = 0; i < 20000; ++i)
    manyArrays += i ? ",[]" : "[]";
  manyArrays += "]";
  const std::string big = R"({"blob":")" + std::string(70 * 1024, 'x') + R"(","n":1.5})";
  for (const std::string& doc :
       {std::string(R"({"id":"5b0e6c8e-9f1d-4c36-8a5e-0d6a2f9b1c77","params":{"event":{"data":{"k":[1,2.5,"three",null,true]}}}})"),
        std::string("\"just a string\""), manyArrays, big}) {
    SCOPED_TRACE(doc.substr(0, 40));
    auto plain = json::parse(doc);
    auto transient = json::parseTransient(doc);
    ASSERT_TRUE(plain && transient);
    EXPECT_EQ(encoded(*transient), encoded(*plain));
  }
  for (const char* bad : {"", "{\"a\":}", "[1,]"}) {
    auto a = json::parse(bad), b = json::parseTransient(bad);
    ASSERT_FALSE(a || b);
    EXPECT_EQ(b.error().message, a.error().message);
  }
}

// Parts of one transient tree moved to two threads and grown there at the
// same time, after the rest of the tree is gone (run under the sanitizers).
TEST(JsonParse, TransientSubtreesCanBeModifiedOnSeveralThreads) {
  auto doc = json::parseTransient(R"({"a":{"x":1},"b":{"y":2},"rest":[1,2,3]})");
  ASSERT_TRUE(doc);
  bj::object a(std::move(doc->as_object()["a"].as_object()));
  bj::object b(std::move(doc->as_object()["b"].as_object()));
  *doc = nullptr;
  auto grow = [](bj::object& o, const char* prefix) {
    for (int i = 0; i < 2000; ++i)
      o[std::string(prefix) + std::to_string(i)] = std::string(40, 'v');
  };
  std::thread t([&] { grow(a, "a"); });
  grow(b, "b");
  t.join();
  EXPECT_EQ(a.size(), 2001u);
  EXPECT_EQ(b.size(), 2001u);
  EXPECT_EQ(a.at("x").as_int64(), 1);
  EXPECT_EQ(b.at("b1999").as_string(), std::string(40, 'v'));
}

TEST(JsonParse, NumberKinds) {
  EXPECT_TRUE(parsed("-1").is_int64());
  EXPECT_TRUE(parsed("18446744073709551615").is_uint64());
  EXPECT_TRUE(parsed("1.0").is_double());
  EXPECT_TRUE(parsed("123456789012345678901234").is_double());
  EXPECT_EQ(json::kindName(parsed("1.5")), "number");
  EXPECT_EQ(json::kindName(parsed("7")), "number");
  EXPECT_EQ(json::kindName(parsed("\"s\"")), "string");
  EXPECT_EQ(json::kindName(parsed("true")), "bool");
  EXPECT_EQ(json::kindName(parsed("null")), "null");
  EXPECT_EQ(json::kindName(parsed("[]")), "array");
  EXPECT_EQ(json::kindName(parsed("{}")), "object");
}

struct Rec {
  std::string name = "keep";
  std::optional<std::string> alias;
  bool on = true;
  std::int64_t n = 7;
  std::uint64_t u = 7;
  double f = 7;
  std::optional<std::int64_t> opt;
  std::vector<std::string> list{"keep"};
};

support::Status readRec(const bj::value& v, Rec& r) {
  return json::ObjectReader(v, "Rec")
      .str("name", r.name)
      .optStr("alias", r.alias)
      .boolean("on", r.on)
      .i64("n", r.n)
      .u64("u", r.u)
      .f64("f", r.f)
      .optI64("opt", r.opt)
      .strList("list", r.list)
      .status();
}

// Guards against null overwriting a field, against wrong types slipping
// through, and against integer fields accepting fractions or out-of-range
// values (or rejecting integral doubles, which is how numbers arrive after a
// trip through a generic tree).
TEST(JsonObjectReader, TypedFieldRules) {
  struct Case {
    const char* name;
    const char* doc;
    const char* wantError; // substring; nullptr when decoding succeeds
  };
  const Case cases[] = {
      {"all absent", "{}", nullptr},
      {"all null", R"({"name":null,"alias":null,"on":null,"n":null,"u":null,"f":null,)"
                   R"("opt":null,"list":null})",
       nullptr},
      {"integral double into int64", R"({"n":3.0,"u":4.0,"opt":-2.0})", nullptr},
      {"fraction into int64", R"({"n":1.5})",
       "json: cannot unmarshal number 1.5 into field Rec.n of type int64"},
      {"fraction into uint64", R"({"u":2.5})", "number 2.5 into field Rec.u of type uint64"},
      {"negative into uint64", R"({"u":-1})", "number -1 into field Rec.u of type uint64"},
      {"uint64 beyond int64", R"({"n":9223372036854775808})", "of type int64"},
      {"double 2^63 into int64", R"({"n":9223372036854775808.0})", "of type int64"},
      {"double 2^64 into uint64", R"({"u":18446744073709551616.0})", "of type uint64"},
      {"string into int64", R"({"n":"5"})",
       "json: cannot unmarshal string into field Rec.n of type int64"},
      {"number into string", R"({"name":5})", "cannot unmarshal number 5 into field Rec.name"},
      {"bool into string", R"({"alias":true})", "cannot unmarshal bool into field Rec.alias"},
      {"string into bool", R"({"on":"true"})", "cannot unmarshal string into field Rec.on of type bool"},
      {"object into float", R"({"f":{}})", "cannot unmarshal object into field Rec.f of type float64"},
      {"string into list", R"({"list":"a"})", "cannot unmarshal string into field Rec.list"},
      {"number inside list", R"({"list":["a",1]})", "cannot unmarshal number 1 into field Rec.list"},
      {"fraction into optional int", R"({"opt":0.25})", "field Rec.opt of type int64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rec r;
    auto st = readRec(parsed(c.doc), r);
    if (c.wantError == nullptr) {
      EXPECT_TRUE(st) << st.error().message;
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message.find(c.wantError), std::string::npos) << st.error().message;
    }
  }
}

TEST(JsonObjectReader, DecodesValuesAndLeavesAbsentOrNullFieldsUntouched) {
  Rec r;
  ASSERT_TRUE(readRec(parsed(R"({"name":"n","alias":"al","on":false,"n":-9007199254740993,)"
                             R"("u":18446744073709551615,"f":2,"opt":5,"list":["x",null,"y"]})"),
                      r));
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.alias, "al");
  EXPECT_FALSE(r.on);
  EXPECT_EQ(r.n, -9007199254740993);
  EXPECT_EQ(r.u, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(r.f, 2.0);
  EXPECT_EQ(r.opt, 5);
  EXPECT_EQ(r.list, (std::vector<std::string>{"x", "", "y"}));

  Rec kept;
  ASSERT_TRUE(readRec(parsed(R"({"name":null,"n":null,"list":null,"opt":null})"), kept));
  EXPECT_EQ(kept.name, "keep");
  EXPECT_EQ(kept.n, 7);
  EXPECT_EQ(kept.list, std::vector<std::string>{"keep"});
  EXPECT_FALSE(kept.opt);

  // Doubles near the int64 limits that a peer would re-encode as integers.
  Rec big;
  ASSERT_TRUE(readRec(parsed(R"({"n":9.22e18,"u":1.84e19})"), big));
  EXPECT_EQ(big.n, 9220000000000000000);
  EXPECT_EQ(big.u, 18400000000000000000ull);
}

// Guards against later reads overwriting fields or replacing the first error.
TEST(JsonObjectReader, FirstErrorWinsAndLaterReadsAreSkipped) {
  Rec r;
  auto st = readRec(parsed(R"({"name":"first","on":"bad","n":"worse","list":["later"]})"), r);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("Rec.on"), std::string::npos) << st.error().message;
  EXPECT_EQ(r.name, "first") << "reads before the error apply";
  EXPECT_EQ(r.n, 7) << "reads after the error are skipped";
  EXPECT_EQ(r.list, std::vector<std::string>{"keep"});
}

// Members are found whatever order the document lists them in, also when
// one is read twice.
TEST(JsonObjectReader, MemberOrderDoesNotMatter) {
  const std::string inOrder = R"({"name":"n","alias":"al","on":false,"n":-3,"u":4,"f":2.5,)"
                              R"("opt":5,"list":["x"]})";
  const std::string reversed = R"({"list":["x"],"opt":5,"f":2.5,"u":4,"n":-3,"on":false,)"
                               R"("alias":"al","name":"n"})";
  Rec a, b;
  ASSERT_TRUE(readRec(parsed(inOrder), a));
  ASSERT_TRUE(readRec(parsed(reversed), b));
  EXPECT_EQ(std::tie(a.name, a.alias, a.on, a.n, a.u, a.f, a.opt, a.list),
            std::tie(b.name, b.alias, b.on, b.n, b.u, b.f, b.opt, b.list));
  std::string first, again;
  ASSERT_TRUE(json::ObjectReader(parsed(inOrder), "Rec").str("name", first).str("name", again).status());
  EXPECT_EQ(again, "n");
}

// What the reader copies out of a transient tree lives on the default heap,
// so a kept piece does not keep the tree's whole arena alive.
TEST(JsonObjectReader, CopiesOutOfATransientTreeDoNotShareItsArena) {
  auto doc = json::parseTransient(R"({"raw":{"k":[1,"two"]},"objs":[{"x":"y"}],"obj":{"k":1}})");
  ASSERT_TRUE(doc);
  std::optional<bj::value> raw;
  std::vector<bj::object> objs;
  bj::object obj;
  bj::value rawValue;
  ASSERT_TRUE(json::ObjectReader(*doc, "Outer")
                  .any("raw", raw)
                  .objectList("objs", objs)
                  .object("obj", obj)
                  .anyValue("raw", rawValue)
                  .status());
  *doc = nullptr;
  const bj::memory_resource* heap = bj::storage_ptr().get();
  ASSERT_TRUE(raw && objs.size() == 1);
  EXPECT_EQ(raw->storage().get(), heap);
  EXPECT_EQ(objs[0].storage().get(), heap);
  EXPECT_EQ(obj.storage().get(), heap);
  EXPECT_EQ(rawValue.storage().get(), heap);
  EXPECT_EQ(encoded(*raw), R"({"k":[1,"two"]})");
}

TEST(JsonObjectReader, TopLevelValueMustBeObjectOrNull) {
  Rec r;
  EXPECT_TRUE(readRec(bj::value(nullptr), r));
  EXPECT_EQ(r.name, "keep");
  auto st = readRec(parsed("[1]"), r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "json: cannot unmarshal array into value of type Rec");
  st = readRec(parsed("\"x\""), r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "json: cannot unmarshal string into value of type Rec");
}

// Nested records and lists: a null item becomes an empty record, a failing
// item aborts the whole list and leaves the output untouched.
TEST(JsonObjectReader, NestedRecordsObjectsAndAnyValues) {
  bj::value doc = parsed(R"({"one":{"name":"a"},"many":[{"name":"b"},null,{"name":"c"}],)"
                         R"("objs":[{"x":1},null],"obj":{"k":true},"raw":[1,"two"],"gone":null})");
  Rec one;
  std::vector<Rec> many;
  std::vector<bj::object> objs;
  bj::object obj;
  std::optional<bj::value> raw, gone;
  bj::value rawValue;
  auto st = json::ObjectReader(doc, "Outer")
                .record("one", one, readRec)
                .recordList("many", many, readRec)
                .objectList("objs", objs)
                .object("obj", obj)
                .any("raw", raw)
                .any("gone", gone)
                .anyValue("raw", rawValue)
                .status();
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(one.name, "a");
  ASSERT_EQ(many.size(), 3u);
  EXPECT_EQ(many[0].name, "b");
  EXPECT_EQ(many[1].name, "keep") << "null item is a default record";
  EXPECT_EQ(many[2].name, "c");
  ASSERT_EQ(objs.size(), 2u);
  EXPECT_TRUE(objs[1].empty());
  EXPECT_EQ(encoded(obj), R"({"k":true})");
  ASSERT_TRUE(raw);
  EXPECT_EQ(encoded(*raw), R"([1,"two"])");
  EXPECT_FALSE(gone) << "null counts as absent";
  EXPECT_EQ(encoded(rawValue), R"([1,"two"])");

  std::vector<Rec> untouched(1);
  auto bad = json::ObjectReader(parsed(R"({"many":[{"name":"b"},{"name":1}]})"), "Outer")
                 .recordList("many", untouched, readRec)
                 .status();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("Rec.name"), std::string::npos);
  EXPECT_EQ(untouched.size(), 1u);

  std::vector<bj::object> objsBad;
  EXPECT_FALSE(json::ObjectReader(parsed(R"({"objs":[{},"s"]})"), "Outer")
                   .objectList("objs", objsBad)
                   .status());
  EXPECT_FALSE(json::ObjectReader(parsed(R"({"many":{}})"), "Outer")
                   .recordList("many", many, readRec)
                   .status());
}

// A routed member's value goes to the sink picked by the selector that came
// before it, and the tree holds null in its place; in every other case
// (selector after it, no sink, a selector that is no string or is named
// twice, a routed member named twice, a sink that refuses part way, members
// that are not top-level) the tree is exactly what an ordinary parse makes.
// Each document is also fed one byte at a time, so that keys and strings
// arrive in parts.
TEST(JsonTransientParser, RoutesOneTopLevelMemberToItsSink) {
  struct Case {
    const char* name;
    std::string doc;
    bool routed;
  };
  const std::string big(70000, 'x');
  const Case cases[] = {
      {"reply", R"({"jsonrpc":"2.0","id":"A","kind":"RESPONSE","result":{"chains":[{"id":"c\"1","n":-5,"f":1.5,"b":true,"z":null,"u":18446744073709551615,"a":[[],{},[1]]}]},"after":1})", true},
      {"scalar result", R"({"id":"A","result":"caf\u00e9"})", true},
      {"escaped keys", R"({"i\u0064":"A","res\u0075lt":{"k":[1,2]}})", true},
      {"long strings", R"({"id":"A","result":{")" + big + R"(":")" + big + R"("}})", true},
      {"result before id", R"({"result":{"x":1},"id":"A"})", false},
      {"no sink for the id", R"({"id":"B","result":{"x":1}})", false},
      {"id not a string", R"({"id":5,"result":{"x":1}})", false},
      {"result twice", R"({"id":"A","result":{"x":1},"result":{"x":2}})", false},
      {"id twice", R"({"id":"A","id":"B","result":1})", false},
      {"sink refuses", R"({"id":"R","result":{"a":1,"s":"x","b":2}})", false},
      {"not top-level", R"({"x":{"id":"A","result":1},"id":"B","y":[{"id":"A","result":2}]})", false},
      {"array document", R"([{"id":"A","result":1}])", false},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t(1), std::size_t(4096), c.doc.size()}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
      fakes::TreeSink taker, refuser(true);
      json::TransientParser::Route route{"id", "result", [&](std::string_view id) {
                                           return id == "A"   ? &taker
                                                  : id == "R" ? static_cast<json::ValueSink*>(&refuser)
                                                              : nullptr;
                                         }};
      json::TransientParser p;
      p.begin(c.doc.size(), &route);
      for (std::size_t at = 0; at < c.doc.size(); at += piece)
        p.write(std::string_view(c.doc).substr(at, piece));
      auto tree = p.finish();
      ASSERT_TRUE(tree) << tree.error().message;
      EXPECT_EQ(p.routed(), c.routed);
      bj::value want = parsed(c.doc);
      if (c.routed) {
        EXPECT_EQ(taker.value(), want.at("result"));
        want.as_object()["result"] = nullptr;
      }
      EXPECT_EQ(*tree, want);
      // The tree stays in its arena (assigning it anywhere would copy it).
      EXPECT_NE(tree->storage().get(), bj::storage_ptr().get());
    }
  }
}

// A document that does not parse fails as it would without a route, and the
// parser is ready for the next document.
TEST(JsonTransientParser, RoutedDocumentErrorsAndReuse) {
  fakes::TreeSink sink;
  json::TransientParser::Route route{"id", "result",
                                     [&](std::string_view) -> json::ValueSink* { return &sink; }};
  json::TransientParser p;
  for (std::string doc : {R"({"id":"A","result":{"x":})", R"({"id":"A","result":1} {})"}) {
    p.begin(doc.size(), &route);
    p.write(doc);
    auto r = p.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, json::parse(doc).error().message);
    EXPECT_FALSE(p.routed());
  }
  p.begin(10);
  p.write(R"({"result":[1]})");
  auto r = p.finish();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, parsed(R"({"result":[1]})"));
  EXPECT_NE(r->storage().get(), bj::storage_ptr().get());
  auto whole = json::parseTransient(R"({"a":[1,2]})");
  ASSERT_TRUE(whole);
  EXPECT_NE(whole->storage().get(), bj::storage_ptr().get());
  EXPECT_FALSE(p.routed());
}

// Numbers read back exactly as written: the shortest text of a double parses
// to the same double (whole or split across pieces), a number too large for
// a double is refused rather than read as infinity, and one too small reads
// as zero with its sign.
TEST(JsonParse, NumbersAreCorrectlyRounded) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d))
      continue;
    char buf[64];
    auto end = std::to_chars(buf, buf + sizeof buf, d).ptr;
    const std::string text(buf, end);
    auto v = json::parse(text);
    ASSERT_TRUE(v) << text;
    if (v->is_double())
      ASSERT_EQ(v->as_double(), d) << text;
    if (i % 50 == 0) {
      const std::string doc = "[" + text + "]";
      json::TransientParser p;
      p.begin(doc.size());
      for (char c : doc)
        p.write(std::string_view(&c, 1));
      auto split = p.finish();
      ASSERT_TRUE(split) << text;
      if (split->as_array()[0].is_double())
        ASSERT_EQ(split->as_array()[0].as_double(), d) << text;
    }
  }
  EXPECT_EQ(parsed("5.409760742964738e+124").as_double(), 5.409760742964738e+124);
  EXPECT_EQ(parsed("123456789012345678901234567890").as_double(), 1.2345678901234568e+29);
  auto tooLarge = json::parse("[1e999]");
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().message, "exponent overflow");
  EXPECT_FALSE(json::parse("-1.8e308"));
  EXPECT_EQ(parsed("1e-999").as_double(), 0.0);
  EXPECT_TRUE(std::signbit(parsed("-1e-999").as_double()));
  EXPECT_EQ(parsed("4.9406564584124654e-324").as_double(), 4.9406564584124654e-324);
}

} // namespace
