#pragma once
// One-line summaries for the development host's terminal: each envelope,
// log record and Feishu call becomes a line of at most a given width that
// says what it is and what it carries (a perception its chat, sender and
// text; a card its title and first line), with secrets masked.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "host.h"

namespace devhost {

// Columns a terminal gives the text: wide (East Asian) characters take two,
// combining marks none.
std::size_t displayWidth(std::string_view text);
// The text cut to at most width columns at a character boundary, with "…"
// as the last column when anything was cut. Line breaks and tabs become
// spaces, so the result is one line.
std::string elide(std::string_view text, std::size_t width);

// An envelope's params or result as a value, decoding pre-encoded text;
// null when absent or unreadable.
boost::json::value payloadValue(const std::optional<bus::Payload>& p);

// Hides the values of secret configuration keys wherever they appear.
void maskSecrets(boost::json::value& v);

// The title and first text line of a Feishu card (JSON 1.0 or 2.0), "" when
// the value is no card.
std::string cardSummary(const boost::json::value& card);

// Turns envelopes into one line each. Responses name the method of the
// request they answer, so the summarizer remembers the requests it saw.
class EnvelopeSummarizer {
public:
  explicit EnvelopeSummarizer(std::size_t width) : width_(width) {}
  // "plugin → host │ REQUEST perception.emit #1a2b3c4d │ chat oc_1 · from ou_2 · hello".
  std::string line(bool fromPlugin, const Envelope& env);

private:
  std::size_t width_;
  std::map<std::string, std::string> methods_; // request id -> method, until answered
};

// What one payload of an envelope says, in a few words; method is the
// request's method (for a response, the method it answers).
std::string payloadSummary(std::string_view method, std::string_view kind,
                           const boost::json::value& payload);

// A plugin log record ("time=… level=INFO msg=feishu.x k=v …") as
// "INFO feishu.x k=v …", cut to width.
std::string logSummary(std::string_view record, std::size_t width);

// A call the Feishu simulator answered: method, path, status, and for a
// message send or edit what the message shows.
std::string feishuCallSummary(std::string_view method, std::string_view target, int status,
                              const boost::json::value* body, std::size_t width);

// Merges update into config: each key set to null is removed, every other
// key takes the update's value.
boost::json::object mergeConfig(boost::json::object config, const boost::json::object& update);

// One line per development host command.
std::string helpText();

} // namespace devhost
