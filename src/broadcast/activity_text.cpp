/*
 * Turns tool calls, tool results and system records into short chat text with an icon, a label and
 * trimmed details. A tool record enters at formatToolEventText, which finds the tool's name,
 * builds the heading from the icon and label lookups, adds the arguments in a code block and, for
 * a result, a summary of the output. System records take the shorter path through
 * formatSystemText. An empty string means there is nothing to show. No state is kept between
 * calls: the one shared table is constant, and each step cuts its own text to a fixed length.
 */
#include "broadcast/activity_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "support/json.h"
#include "support/text.h"

namespace broadcast {

namespace {

using support::truncateRunes;

struct ToolInfo {
  std::string_view name;
  std::string_view icon;
  std::string_view label; // empty: the name itself
};

// The size must match the number of rows: a row too many does not compile, and a row too few
// leaves an entry with an empty name that an empty lookup would match. A tool missing here still
// gets an icon from the patterns in toolIconFor and its own name as label.
constexpr std::array<ToolInfo, 35> kTools{{
    {"terminal", "💻", "Terminal"},
    {"search", "🔍", "Search"},
    {"send_message", "📨", "Send Message"},
    {"recall_memory", "🧠", "Recall Memory"},
    {"fetch", "🌐", "Fetch"},
    {"edit_file", "✏️", "Edit File"},
    {"read_file", "📖", "Read File"},
    {"file_reader", "📖", "Read File"},
    {"write_file", "📝", "Write File"},
    {"file_writer", "📝", "Write File"},
    {"bark_send", "🔔", "Bark Push"},
    {"spawn_chain", "🔗", ""},
    {"finish_chain", "✅", ""},
    {"close_chain", "🚫", ""},
    {"resume_chain", "🔄", ""},
    {"inspect_chains", "📋", ""},
    {"send_to_chain", "📤", ""},
    {"manage_skill", "⚙️", ""},
    {"multimodal_analyze", "👁️", "Multimodal Analyze"},
    {"telegram_download", "📥", "Telegram Download"},
    {"feishu_download", "📥", "Feishu Download"},
    {"manage_plugin_config", "🔌", ""},
    {"tailscale_status", "🌐", "Tailscale Status"},
    {"tailscale_login", "🔑", "Tailscale Login"},
    {"tailscale_configure", "🔧", "Tailscale Config"},
    {"ListApplications", "📱", "List Apps"},
    {"SearchApplications", "🔎", "Search Apps"},
    {"OpenApplication", "📂", "Open App"},
    {"CloseApplication", "📁", "Close App"},
    {"InstallApplication", "📦", "Install App"},
    {"CallApplicationTool", "📲", "App Tool"},
    {"set_idle_mode", "😴", "Set Idle Mode"},
    {"idle_mode", "😴", "Idle Mode"},
    {"update_self_persona", "🎭", "Update Persona"},
    {"route_perception_to_chain", "📨", "Route Perception"},
}};

// Matches the whole name, case included. The pointer leads into the constant table, so it stays
// valid; nullptr means the tool has no row.
const ToolInfo* findTool(std::string_view name) {
  for (const auto& t : kTools)
    if (t.name == name)
      return &t;
  return nullptr;
}

bool contains(std::string_view s, std::string_view word) {
  return s.find(word) != std::string_view::npos;
}

// Members of a content record: a value of another type counts as absent.
std::string str(const bj::object* o, std::string_view key) {
  if (o == nullptr)
    return {};
  auto it = o->find(key);
  if (it == o->end() || !it->value().is_string())
    return {};
  return std::string(it->value().get_string());
}
// The pointer leads into the record itself, so it holds only while that record lives unchanged. A
// null o is accepted, which lets lookups be chained without a check.
const bj::object* obj(const bj::object* o, std::string_view key) {
  if (o == nullptr)
    return nullptr;
  auto it = o->find(key);
  if (it == o->end() || !it->value().is_object())
    return nullptr;
  return &it->value().get_object();
}

// Falls back to "tool_name" when "name" is absent, empty or not a string.
std::string toolNameOf(const bj::object& content) {
  std::string name = str(&content, "name");
  return name.empty() ? str(&content, "tool_name") : name;
}

// The trimmed, non-empty lines of an output that do not begin with "===",
// each cut to limit bytes (plus "…"), at most n of them.
std::vector<std::string> collectLines(std::string_view output, size_t n, size_t limit) {
  std::vector<std::string> kept;
  size_t pos = 0;
  // The bound is <= because pos can equal the size after a final newline. The last line sets pos
  // to size + 1, which ends the loop: for "a\nb" pos goes 0, 2, 4, and 4 is past the size of 3.
  while (kept.size() < n && pos <= output.size()) {
    size_t nl = output.find('\n', pos);
    std::string_view line =
        output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? output.size() + 1 : nl + 1;
    line = support::trimSpace(line);
    if (line.empty() || line.starts_with("==="))
      continue;
    kept.push_back(line.size() > limit ? cutBytes(line, limit) + "…" : std::string(line));
  }
  return kept;
}

// Counts newlines plus one over the raw output, including the blank and "===" lines that
// collectLines drops, so the total can exceed the lines shown.
size_t lineCount(std::string_view s) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')) + 1;
}

// Joins the half-open range [from, to); to must not exceed parts.size().
std::string join(const std::vector<std::string>& parts, size_t from, size_t to,
                 std::string_view sep) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from)
      out += sep;
    out += parts[i];
  }
  return out;
}

std::string fenced(std::string_view text) { return fmt::format("```\n{}\n```", text); }

// A value that fails to encode becomes an empty string, so a bad argument costs only its own text
// and not the whole message.
std::string jsonText(const bj::value& v) {
  auto text = support::json::encode(v);
  return truncateRunes(text ? *text : std::string(), 200);
}

// A missing action counts as "run". Commands and input show only their first line, and an empty
// one gives an empty string, so the caller leaves out the code block. An action not listed here is
// shown by its bare name.
std::string terminalArgs(const bj::object& args) {
  std::string action = str(&args, "action");
  if (action.empty() || action == "run") {
    std::string cmd = str(&args, "command");
    return cmd.empty() ? std::string() : "$ " + truncateRunes(firstLine(cmd), 200);
  }
  if (action == "start") {
    std::string cmd = str(&args, "command");
    return cmd.empty() ? std::string() : "▶ " + truncateRunes(firstLine(cmd), 150);
  }
  if (action == "input" || action == "write" || action == "send") {
    std::string input = str(&args, "input");
    return input.empty() ? std::string() : "✏️ " + truncateRunes(firstLine(input), 150);
  }
  if (action == "read")
    return "📖 session: " + str(&args, "session_id");
  if (action == "stop" || action == "kill")
    return "⏹ session: " + str(&args, "session_id");
  return action;
}

std::string argsLine(std::string_view name, const bj::object& args) {
  if (name == "fetch")
    return "🌐 " + str(&args, "url");
  if (name == "search")
    return "🔍 " + str(&args, "query");
  if (name == "terminal")
    return terminalArgs(args);
  if (name == "edit_file")
    return "✏️ " + str(&args, "path");
  if (name == "read_file" || name == "file_reader")
    return "📄 " + str(&args, "path");
  if (name == "write_file" || name == "file_writer")
    return "📝 " + str(&args, "path");
  if (name == "send_message")
    return fmt::format("📤 [{}] {}", str(&args, "platform"),
                       truncateRunes(firstLine(str(&args, "text")), 100));
  if (name == "recall_memory")
    return "🧠 " + str(&args, "query");
  // Other tools show their first three arguments as key=value. The mark is added only when a
  // fourth exists: a, b, c, d set to 1 to 4 give "a=1, b=2, c=3…", while exactly three end without
  // it.
  std::string out;
  size_t i = 0;
  for (const auto& kv : args) {
    if (i == 3) {
      out += "…";
      break;
    }
    if (i > 0)
      out += ", ";
    out += std::string(kv.key()) + "=" + truncateRunes(argValueToString(&kv.value()), 100);
    ++i;
  }
  return out;
}

} // namespace

// The order of the tests decides the icon, as a name can fit several. The table's exact match
// wins, then prefixes and suffixes, then words inside the name: "x_file_download" gets 📥 because
// the suffix is tested before "file", and "message_search" gets 🔍 because "search" comes before
// "message".
std::string toolIconFor(std::string_view name) {
  if (const ToolInfo* t = findTool(name))
    return std::string(t->icon);
  if (name.starts_with("sdrama_"))
    return "🎬";
  if (name.ends_with("_download"))
    return "📥";
  if (name.starts_with("tailscale_"))
    return "🌐";
  if (contains(name, "file"))
    return "📄";
  if (contains(name, "chain"))
    return "🔗";
  if (contains(name, "skill"))
    return "⚙️";
  if (contains(name, "memory") || contains(name, "recall"))
    return "🧠";
  if (contains(name, "search"))
    return "🔍";
  if (contains(name, "message") || contains(name, "send"))
    return "📨";
  return "🔧";
}

// Both an unknown tool and a row with an empty label, such as spawn_chain, show the raw name.
std::string toolLabel(std::string_view name) {
  const ToolInfo* t = findTool(name);
  return std::string(t != nullptr && !t->label.empty() ? t->label : name);
}

// Gives an empty string for a null record, a record without a tool name, and any node type other
// than "tool_call" and "tool_result".
std::string formatToolEventText(std::string_view nodeType, const bj::object* content) {
  if (content == nullptr)
    return {};
  std::string name = toolNameOf(*content);
  if (name.empty())
    return {};
  std::string head = toolIconFor(name) + " **" + toolLabel(name) + "**";

  if (nodeType == "tool_call") {
    const bj::object* args = obj(content, "args");
    if (args == nullptr)
      args = obj(content, "arguments");
    std::string a = formatArgsInline(name, args != nullptr ? *args : bj::object());
    if (a.empty())
      return head;
    return head + "\n" + fenced(a);
  }
  if (nodeType != "tool_result")
    return {};

  // Only an explicit boolean false marks a failure; a missing member or one of another type shows
  // as ✅.
  auto success = content->find("success");
  bool failed = success != content->end() && success->value().is_bool() &&
                !success->value().get_bool();
  std::string out = (failed ? "❌" : "✅") + std::string(" ") + head;
  if (const bj::object* data = obj(content, "data"); data != nullptr && name == "terminal") {
    if (auto code = data->find("exit_code"); code != data->end())
      out += fmt::format(" `exit {}`", support::toInt64(code->value()));
    if (auto bg = data->find("background");
        bg != data->end() && bg->value().is_bool() && bg->value().get_bool())
      out += " `后台`";
  }
  out += "\n";
  if (const bj::object* args = obj(content, "args")) {
    if (std::string a = formatArgsInline(name, *args); !a.empty())
      out += fenced(a) + "\n";
  }
  if (std::string err = str(content, "error"); !err.empty())
    out += "⚠️ " + truncateRunes(err, 300) + "\n";
  std::string output = str(content, "output");
  if (output.empty())
    output = str(content, "result");
  if (!output.empty()) {
    // An empty summary means that the tool has no summary rule or that no line was worth keeping;
    // the raw output, cut to 800 characters, then takes its place.
    std::string summary = toolResultSummary(name, output);
    out += summary.empty() ? truncateRunes(output, 800) : summary;
  }
  return out;
}

std::string toolResultSummary(std::string_view name, std::string_view output) {
  if (output.empty())
    return {};
  if (name == "terminal") {
    auto kept = collectLines(output, 8, 300);
    size_t k = kept.size();
    if (output.size() > 600 && k > 4)
      return fmt::format("{}\n…\n{}\n… ({} lines total)", join(kept, 0, 2, "\n"),
                         join(kept, k - 2, k, "\n"), lineCount(output));
    return join(kept, 0, k, "\n");
  }
  if (name == "edit_file" || name == "write_file" || name == "file_writer" ||
      name == "spawn_chain" || name == "manage_skill" || name == "send_to_chain") {
    // For these tools the first line alone stands for the result.
    std::string first = firstLine(output);
    return first.empty() ? std::string() : truncateRunes(first, 200);
  }
  if (name == "fetch" || name == "search" || name == "read_file" || name == "file_reader" ||
      name == "recall_memory" || name == "multimodal_analyze") {
    auto kept = collectLines(output, 4, 200);
    if (kept.empty())
      return {};
    std::string out = join(kept, 0, kept.size(), "\n");
    // The note depends on the raw line count, not on how many lines were kept, so three kept lines
    // among six still get it.
    if (size_t total = lineCount(output); total > 4)
      out += fmt::format("\n… ({} lines total)", total);
    return out;
  }
  return {};
}

std::string formatSystemText(const bj::object* content) {
  // A null content reads as empty text and is dropped here. The sensitive-word test sees the full
  // text before the cut, so a word beyond the 800 characters shown still suppresses the message.
  std::string text = str(content, "text");
  if (text.empty() || str(content, "event") == "command_complete" || isSensitive(text))
    return {};
  return "⚙️ System\n" + truncateRunes(text, 800);
}

// Looks for the words anywhere, ignoring case, so "Tokenizer" counts as a match for "token".
bool isSensitive(std::string_view text) {
  std::string lower = support::toLower(text);
  for (std::string_view word : {"password", "token", "secret", "api_key"})
    if (contains(lower, word))
      return true;
  return false;
}

// This cap comes on top of the cuts made per value, and bounds arguments that argsLine passes on
// whole, such as a URL or a path.
std::string formatArgsInline(std::string_view name, const bj::object& args) {
  return truncateRunes(argsLine(name, args), 800);
}

// Without a newline find returns npos and the whole text is taken. Text that begins with a newline
// gives an empty string.
std::string firstLine(std::string_view text) {
  return std::string(support::trimSpace(text.substr(0, text.find('\n'))));
}

// A null pointer, a JSON null and an empty array all give an empty string; an empty object still
// goes through the encoder.
std::string argValueToString(const bj::value* v) {
  if (v == nullptr)
    return {};
  switch (v->kind()) {
  case bj::kind::null:
    return {};
  case bj::kind::string:
    return truncateRunes(v->get_string(), 300);
  case bj::kind::bool_:
    return v->get_bool() ? "true" : "false";
  // Numbers from the host are floating-point values whatever their JSON
  // spelling, so whole numbers follow the same rule (30, 1e+06).
  case bj::kind::int64:
    return formatFloat(static_cast<double>(v->get_int64()));
  case bj::kind::uint64:
    return formatFloat(static_cast<double>(v->get_uint64()));
  case bj::kind::double_:
    return formatFloat(v->get_double());
  case bj::kind::object:
    return jsonText(*v);
  case bj::kind::array:
    return v->get_array().empty() ? std::string() : jsonText(*v);
  }
  return {};
}

// Writes the shortest digits that read back as the same double, then picks the notation by
// exponent: -4 to 5 is written out, anything else stays scientific. 30 is first "3e+01" with
// exponent 1 and becomes "30"; 1000000 has exponent 6 and stays "1e+06".
std::string formatFloat(double v) {
  if (std::isnan(v))
    return "NaN";
  if (std::isinf(v))
    return v > 0 ? "+Inf" : "-Inf";
  // The shortest scientific form of a double needs far fewer than 64 characters, so the conversion
  // cannot run out of room.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  size_t e = s.find('e');
  int exp = 0;
  // from_chars accepts a leading minus but not a plus, so a plus is stepped over; otherwise exp
  // would stay 0 and large numbers would be written out in full.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  if (exp < -4 || exp > 5)
    return s; // to_chars already writes a sign and at least two exponent digits
  return support::json::plainDecimal(s);
}

// Cuts to n bytes without leaving half a UTF-8 character: a split one is replaced whole by U+FFFD.
// For "aé" (61 C3 A9) and n = 2, start steps back from A9 to C3, whose two bytes would end at 3,
// past n, so the result is "a" plus the mark. As the mark takes three bytes, the result can be up
// to two bytes longer than n.
std::string cutBytes(std::string_view s, size_t n) {
  if (s.size() <= n)
    return std::string(s);
  // Step back over the continuation bytes of a character that the cut splits.
  size_t start = n;
  while (start > 0 && n - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
    --start;
  auto lead = static_cast<unsigned char>(s[start]);
  size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  // start < n means the cut fell on a continuation byte. The lead-byte range and the length test
  // leave stray continuation bytes to the plain cut below.
  if (start < n && lead >= 0xC0 && lead <= 0xF7 && start + len > n)
    return std::string(s.substr(0, start)) + "\xEF\xBF\xBD";
  return std::string(s.substr(0, n));
}

} // namespace broadcast
