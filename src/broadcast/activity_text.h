#pragma once
// Short markdown texts that describe a chain's activity in a chat's live
// card: tool calls with their arguments on one line, tool results with their
// status and a compact summary of the output, and system notes. Texts that
// look like they carry a credential are recognised so that they can be
// withheld. Pure functions; nothing here keeps state.

#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace broadcast {

namespace bj = boost::json;

// Icon and display label of a tool: a fixed table first, then rules on the
// name (prefixes, suffixes, words it contains), "🔧" when nothing matches.
std::string toolIconFor(std::string_view name);
// The label from the table, or the name itself.
std::string toolLabel(std::string_view name);

// The text of a "tool_call" or "tool_result" node; "" when there is nothing
// to show (no content, no tool name, another node type).
std::string formatToolEventText(std::string_view nodeType, const bj::object* content);
// A compact summary of a tool's output for the tools that have a summary
// rule; "" for other tools or when nothing is left.
std::string toolResultSummary(std::string_view name, std::string_view output);
// The text of a "system" node; "" for a missing or empty text, a
// "command_complete" event or a text that looks like it carries a credential.
std::string formatSystemText(const bj::object* content);
// True when the text mentions a password, token, secret or api_key (any case).
bool isSensitive(std::string_view text);

// A tool call's arguments as one short line: tailored for the common tools,
// otherwise up to three key=value pairs. At most 800 characters.
std::string formatArgsInline(std::string_view name, const bj::object& args);
// The text before its first line break, trimmed.
std::string firstLine(std::string_view text);
// One argument value as text (strings cut to 300 characters, numbers in
// their shortest form, objects and arrays as compact JSON cut to 200).
std::string argValueToString(const bj::value* v);

// Shortest text that reads back to v: plain for decimal exponents -4 to 5,
// otherwise exponent form with a sign and at least two digits (1e+06, 1.5e-05).
std::string formatFloat(double v);
// The first n bytes of s. A character split by the cut is replaced by U+FFFD,
// so the result stays valid UTF-8 (and may be up to two bytes longer than n).
std::string cutBytes(std::string_view s, size_t n);

} // namespace broadcast
