// Activity texts: tool icons and labels, tool-call and tool-result texts,
// output summaries, system notes, the credential check, inline arguments and
// argument values. Each table names its case in the failure message.

#include <gtest/gtest.h>

#include "broadcast/activity_text.h"
#include "support/json.h"

namespace {

using namespace broadcast;
namespace bj = boost::json;

// value() insists on a successful parse and as_object() on an object at the top level, so a
// mistyped literal in a table stops the test instead of being compared as empty content.
bj::object obj(std::string_view json) { return support::json::parse(json).value().as_object(); }
bj::value val(std::string_view json) { return support::json::parse(json).value(); }

// n counts copies of s, not bytes. "é" takes two bytes and "界" three, so repeat("é", 800) is 1600
// bytes long; the tables rely on this to tell limits counted in characters from limits counted in
// bytes.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i)
    out += s;
  return out;
}

// Icon and label are looked up separately. A name that gets its icon from a rule still has no
// label of its own and shows unchanged: tailscale_up takes 🌐 from its prefix but stays
// "tailscale_up". A name that nothing matches, the empty one included, gets the wrench.
TEST(ToolIcons, TableThenNameRulesInOrder) {
  struct Case {
    const char* name;
    const char* icon;
    const char* label;
  };
  const Case cases[] = {
      {"terminal", "💻", "Terminal"},
      {"file_reader", "📖", "Read File"},
      {"spawn_chain", "🔗", "spawn_chain"},        // icon without a label
      {"tailscale_configure", "🔧", "Tailscale Config"}, // the table beats the prefix rule
      {"feishu_download", "📥", "Feishu Download"},
      {"sdrama_file_download", "🎬", "sdrama_file_download"}, // prefix before suffix
      {"youtube_download", "📥", "youtube_download"},
      {"tailscale_up", "🌐", "tailscale_up"},
      {"list_files_in_chain", "📄", "list_files_in_chain"}, // "file" before "chain"
      {"chain_skill", "🔗", "chain_skill"},
      {"install_skill", "⚙️", "install_skill"},
      {"memory_dump", "🧠", "memory_dump"},
      {"do_recall", "🧠", "do_recall"},
      {"web_search", "🔍", "web_search"},
      {"send_email", "📨", "send_email"},
      {"message_board", "📨", "message_board"},
      {"Terminal", "🔧", "Terminal"}, // case-sensitive: no table row, no rule
      {"", "🔧", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toolIconFor(c.name), c.icon) << c.name;
    EXPECT_EQ(toolLabel(c.name), c.label) << c.name;
  }
}

TEST(FormatToolEventText, CallsAndResults) {
  struct Case {
    const char* what;
    const char* type;
    // A std::string because the last row joins its JSON together with repeat() while the table is
    // built.
    std::string content;
    std::string want;
  };
  // A call is a head line plus a fenced block with the inline arguments. A result puts a status
  // mark before the head and may add an error line, the arguments and a summary. Only a boolean
  // false in success gives ❌; a missing value or the string "false" still gives ✅. The last row
  // has 1000 two-byte characters and keeps 800 of them, 1600 bytes, so that limit counts
  // characters.
  const Case cases[] = {
      {"fetch call", "tool_call", R"({"name":"fetch","args":{"url":"https://x.test/a"}})",
       "🌐 **Fetch**\n```\n🌐 https://x.test/a\n```"},
      {"fetch call without arguments still shows the prefix", "tool_call", R"({"name":"fetch"})",
       "🌐 **Fetch**\n```\n🌐 \n```"},
      {"tool_name when name is empty, arguments when args is not an object", "tool_call",
       R"({"name":"","tool_name":"search","args":"x","arguments":{"query":"q"}})",
       "🔍 **Search**\n```\n🔍 q\n```"},
      {"generic call without arguments: head only", "tool_call", R"({"name":"noop"})",
       "🔧 **noop**"},
      {"name of another type counts as absent", "tool_call", R"({"name":7})", ""},
      {"no tool name", "tool_result", R"({"output":"x"})", ""},
      {"unknown node type", "user", R"({"name":"fetch"})", ""},
      {"result without success is a success", "tool_result", R"({"name":"noop"})",
       "✅ 🔧 **noop**\n"},
      {"success of another type is a success", "tool_result",
       R"({"name":"noop","success":"false"})", "✅ 🔧 **noop**\n"},
      {"failed result with error, no arguments fallback", "tool_result",
       R"({"name":"noop","success":false,"error":"boom","arguments":{"a":1}})",
       "❌ 🔧 **noop**\n⚠️ boom\n"},
      {"terminal exit code and background", "tool_result",
       R"({"name":"terminal","data":{"exit_code":2,"background":true},"args":{"command":"ls\nrm"}})",
       "✅ 💻 **Terminal** `exit 2` `后台`\n```\n$ ls\n```\n"},
      {"terminal exit code null shows 0", "tool_result",
       R"({"name":"terminal","data":{"exit_code":null}})", "✅ 💻 **Terminal** `exit 0`\n"},
      {"exit code only for terminal", "tool_result",
       R"({"name":"noop","data":{"exit_code":3}})", "✅ 🔧 **noop**\n"},
      {"result falls back to result when output is empty", "tool_result",
       R"({"name":"edit_file","output":"","result":"  patched 3 lines  \nmore"})",
       "✅ ✏️ **Edit File**\npatched 3 lines"},
      {"output without a summary rule is cut to 800 characters", "tool_result",
       R"({"name":"noop","output":")" + repeat("é", 1000) + R"("})",
       "✅ 🔧 **noop**\n" + repeat("é", 800) + "…"},
  };
  for (const auto& c : cases) {
    // Kept in a variable because the formatter takes a pointer to the content; a null pointer
    // means there is none and is checked after the loop.
    auto content = obj(c.content);
    EXPECT_EQ(formatToolEventText(c.type, &content), c.want) << c.what;
  }
  EXPECT_EQ(formatToolEventText("tool_call", nullptr), "");
}

TEST(ToolResultSummary, TerminalElidesTheMiddleOfLongOutputs) {
  std::string lines;
  for (int i = 1; i <= 10; ++i)
    lines += "line " + std::to_string(i) + " " + std::string(60, 'x') + "\n";
  // Without the last newline the text is exactly ten lines, however an empty piece after it would
  // be counted.
  lines.pop_back(); // 10 lines, about 700 bytes
  // Checks the input rather than the function: nine lines of 68 bytes with their newlines and a
  // tenth of 68 without one make 680. If the lines were made shorter, the output could stop
  // counting as long and the elided form below would no longer apply.
  ASSERT_GT(lines.size(), 600u);
  auto line = [](int i) { return "line " + std::to_string(i) + " " + std::string(60, 'x'); };
  EXPECT_EQ(toolResultSummary("terminal", lines),
            line(1) + "\n" + line(2) + "\n…\n" + line(7) + "\n" + line(8) + "\n… (10 lines total)");

  std::string small;
  for (int i = 1; i <= 10; ++i)
    small += "l" + std::to_string(i) + "\n";
  // These ten lines come to only 31 bytes, so the first eight show in full, and neither an
  // ellipsis nor a total marks the two left out.
  EXPECT_EQ(toolResultSummary("terminal", small), "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8");
}

TEST(ToolResultSummary, Rules) {
  struct Case {
    const char* what;
    const char* tool;
    std::string output;
    std::string want;
  };
  // A line that begins with "===" is a separator even when text follows, as in "=====x". The total
  // depends on the raw line count: four raw lines with two shown give none, five give one. Two
  // different cuts appear here. The fetch line is cut at 200 bytes, which is 199 letters and half
  // of "é", while send_to_chain keeps 200 whole characters, or 600 bytes. The first line rule does
  // not look past a blank first line, so "chain started" is not shown.
  const Case cases[] = {
      {"empty output", "terminal", "", ""},
      {"separator and blank lines are skipped", "read_file", "===\n  a  \n=====x\nb", "a\nb"},
      {"three lines: no total", "read_file", "a\nb\nc", "a\nb\nc"},
      {"five lines: the first four and the total", "search", "a\nb\nc\nd\ne",
       "a\nb\nc\nd\n… (5 lines total)"},
      {"total counts every line, blank ones too", "fetch", "a\n\n\n\nb", "a\nb\n… (5 lines total)"},
      {"only separators: nothing", "fetch", "===\n====", ""},
      {"long line cut by bytes, the split character as U+FFFD", "fetch",
       std::string(199, 'a') + "é tail", std::string(199, 'a') + "\xEF\xBF\xBD…"},
      {"first line rule", "spawn_chain", "  \n chain started", ""},
      {"first line cut to 200 characters", "send_to_chain", repeat("界", 250) + "\nx",
       repeat("界", 200) + "…"},
      {"tool without a rule", "noop", "x", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(toolResultSummary(c.tool, c.output), c.want) << c.what;
}

TEST(FormatSystemText, SuppressesEmptyCompletedAndSensitive) {
  struct Case {
    const char* what;
    std::string content;
    std::string want;
  };
  // A note that mentions a credential is dropped whole, not masked. The 800 characters apply to
  // the text alone: 900 letters leave 800 and "…" after the "⚙️ System" heading, which is not
  // counted.
  const Case cases[] = {
      {"plain", R"({"text":"chain resumed","event":"resume"})", "⚙️ System\nchain resumed"},
      {"command complete", R"({"text":"done","event":"command_complete"})", ""},
      {"mentions an API token in any case", R"({"text":"rotated the API Token"})", ""},
      {"empty text", R"({"text":""})", ""},
      {"text of another type", R"({"text":5})", ""},
      {"long text cut to 800 characters", R"({"text":")" + repeat("a", 900) + R"("})",
       "⚙️ System\n" + repeat("a", 800) + "…"},
  };
  for (const auto& c : cases) {
    auto content = obj(c.content);
    EXPECT_EQ(formatSystemText(&content), c.want) << c.what;
  }
  EXPECT_EQ(formatSystemText(nullptr), "");
}

TEST(IsSensitive, CredentialWordsInAnyCase) {
  // The words match anywhere in the text, without word boundaries, so "x-api_KEY" is caught in
  // spite of its prefix.
  for (const char* s : {"my PASSWORD is", "Bearer token", "SeCrEt", "api_key=1", "x-api_KEY"})
    EXPECT_TRUE(isSensitive(s)) << s;
  // Near misses: a space or a hyphen inside a word breaks the match, and "tokyo" shares only its
  // first letters with "token".
  for (const char* s : {"", "pass word", "api-key", "tokyo", "secre t"})
    EXPECT_FALSE(isSensitive(s)) << s;
}

TEST(FormatArgsInline, TailoredForms) {
  struct Case {
    const char* what;
    const char* tool;
    const char* args;
    std::string want;
  };
  // A terminal call without an action is shown like a run, and multi-line input is reduced to its
  // first line. An empty command gives an empty string, not a bare "$ " or "▶ ", whereas read,
  // kill and search keep their prefix when the value is missing. In the generic form the ellipsis
  // follows the third pair directly, and nested objects are written with sorted keys and with <, >
  // and & escaped.
  const Case cases[] = {
      {"terminal, two-line command, no action", "terminal", R"({"command":"ls -la\nrm -rf /"})",
       "$ ls -la"},
      {"terminal run with an empty command", "terminal", R"({"action":"run","command":""})", ""},
      {"terminal start", "terminal", R"({"action":"start","command":"npm run dev"})",
       "▶ npm run dev"},
      {"terminal start, empty command", "terminal", R"({"action":"start","command":""})", ""},
      {"terminal input", "terminal", R"({"action":"send","input":"y\nn"})", "✏️ y"},
      {"terminal read", "terminal", R"({"action":"read","session_id":"s1"})", "📖 session: s1"},
      {"terminal kill without a session", "terminal", R"({"action":"kill"})", "⏹ session: "},
      {"terminal unknown action", "terminal", R"({"action":"list"})", "list"},
      {"command of another type counts as empty", "terminal", R"({"command":["ls"]})", ""},
      {"send_message", "send_message", R"({"platform":"feishu","text":"hi there\nsecond"})",
       "📤 [feishu] hi there"},
      {"edit_file", "edit_file", R"({"path":"/a/b.c"})", "✏️ /a/b.c"},
      {"file_reader", "file_reader", R"({"path":"/a"})", "📄 /a"},
      {"file_writer", "file_writer", R"({"path":"/a"})", "📝 /a"},
      {"recall_memory", "recall_memory", R"({"query":"cats"})", "🧠 cats"},
      {"search with a non-string query", "search", R"({"query":12})", "🔍 "},
      {"generic, three pairs", "noop", R"({"a":"x","b":true,"c":null})", "a=x, b=true, c="},
      {"generic, four pairs: three and an ellipsis", "noop", R"({"a":1,"b":2,"c":3,"d":4})",
       "a=1, b=2, c=3…"},
      {"generic, empty object", "noop", "{}", ""},
      {"generic, nested object holding an array", "noop", R"({"q":{"z":[1,2],"a":"<&>"}})",
       R"(q={"a":"\u003c\u0026\u003e","z":[1,2]})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatArgsInline(c.tool, obj(c.args)), c.want) << c.what;

  // A 500-character string is cut to 300 first, then the pair's value to 100.
  auto longArg = formatArgsInline("noop", bj::object{{"k", repeat("x", 500)}});
  // Only one ellipsis is left, because the cut to 100 falls before the one that the cut to 300
  // added.
  EXPECT_EQ(longArg, "k=" + repeat("x", 100) + "…");
  // The whole line never exceeds 800 characters.
  auto longCmd = formatArgsInline("fetch", bj::object{{"url", repeat("u", 900)}});
  // The icon and the space use two of the 800 characters, which leaves 798 for the URL; "…" comes
  // on top. The URL is not held to the 300 characters that limit a generic value.
  EXPECT_EQ(longCmd, "🌐 " + repeat("u", 798) + "…");
}

TEST(ArgValueToString, Values) {
  struct Case {
    const char* json;
    std::string want;
  };
  // A number on its own keeps at most six significant digits and turns to exponent form from 1e+06
  // upwards and below 0.0001. Inside an object or array other rules hold: 1000000 and 0.000001
  // stay plain there, and the exponent starts only at 1e+21 or at 1e-7. An empty array gives an
  // empty string, but an empty object gives "{}".
  const Case cases[] = {
      {"null", ""},
      {"true", "true"},
      {"30", "30"},
      {"-7", "-7"},
      {"2.5", "2.5"},
      {"0.0001", "0.0001"},
      {"0.000001", "1e-06"},
      {"0.000015", "1.5e-05"},
      {"123456", "123456"},
      {"1000000", "1e+06"},
      {"1700000000", "1.7e+09"},
      {"1e21", "1e+21"},
      {"-0.5", "-0.5"},
      {"0.1", "0.1"},
      {"[]", ""},
      {"[1,\"a\"]", R"([1,"a"])"},
      {"{}", "{}"},
      {R"({"b":1e21,"a":0.000001,"c":1000000,"d":1e-7})", R"({"a":0.000001,"b":1e+21,"c":1000000,"d":1e-7})"},
  };
  for (const auto& c : cases) {
    auto v = val(c.json);
    EXPECT_EQ(argValueToString(&v), c.want) << c.json;
  }
  EXPECT_EQ(argValueToString(nullptr), "");
  bj::value s(repeat("界", 301));
  EXPECT_EQ(argValueToString(&s), repeat("界", 300) + "…");
  bj::value bigObject = bj::object{{"k", repeat("y", 300)}};
  // Objects are cut at 200 characters of their JSON text, not at the 300 used for strings: the
  // opening {"k":" takes six, so 194 letters remain. The result is no longer valid JSON and serves
  // for display only.
  EXPECT_EQ(argValueToString(&bigObject), R"({"k":")" + repeat("y", 194) + "…");
}

// The line is split off before it is trimmed, so a blank first line yields an empty string rather
// than the next line with text.
TEST(FirstLine, TrimsTheFirstLineOnly) {
  EXPECT_EQ(firstLine("  a b  \nc"), "a b");
  EXPECT_EQ(firstLine("   \nsecond"), "");
  EXPECT_EQ(firstLine("single"), "single");
  EXPECT_EQ(firstLine(""), "");
}

TEST(CutBytes, SplitCharacterBecomesReplacementCharacter) {
  struct Case {
    const char* what;
    std::string in;
    size_t n;
    std::string want;
  };
  // n limits the bytes taken from the input, not the size of the result: "a界b" cut at 2 keeps "a"
  // and one byte of "界", and the three-byte U+FFFD in its place makes four bytes. However many
  // bytes of the split character were kept, one U+FFFD replaces them. Stray continuation bytes
  // without a lead byte are no split character, so they stay. No ellipsis is added here.
  const Case cases[] = {
      {"short text unchanged", "abc", 5, "abc"},
      {"cut on a boundary", "ab界", 2, "ab"},
      {"cut after one byte of three", "a界b", 2, "a\xEF\xBF\xBD"},
      {"cut after two bytes of three", "a界b", 3, "a\xEF\xBF\xBD"},
      {"cut just after a whole character", "a界b", 4, "a界"},
      {"four-byte character", "😀x", 3, "\xEF\xBF\xBD"},
      {"text that is already invalid is left as it is", "a\x80\x80\x80\x80", 3, "a\x80\x80"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cutBytes(c.in, c.n), c.want) << c.what;
}

} // namespace
