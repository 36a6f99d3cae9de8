#pragma once
// The live broadcast's card: the chain's name in the header; its reasoning
// (small, above) and its answer (below) as two markdown elements of their
// own; the latest tool and system lines; and a status line that tells
// whether the chain is still thinking, has finished, or goes on in a newer
// card. The same card serves both ways of showing a stream: as a card
// entity whose elements are changed one by one (text streamed into the
// reasoning and answer elements is typed out by Feishu), and as an ordinary
// card message edited whole. Pure functions.

#include <cstddef>
#include <string>
#include <vector>

namespace broadcast {

// Element ids of the card (letters, digits and underscores, at most 20,
// starting with a letter, as Feishu requires).
inline constexpr const char* kReasoningElement = "reasoning";
inline constexpr const char* kAnswerElement = "answer";
inline constexpr const char* kToolsElement = "tools";
inline constexpr const char* kStatusElement = "status";

enum class StreamPhase {
  Thinking,  // the chain's stream goes on
  Finished,  // its stream ended
  Continued, // this card's stream was closed; the chain goes on in a newer card
};

struct StreamView {
  std::string title;     // the chain as a person knows it
  std::string reasoning; // as shown (already cut to what a card shows)
  std::string answer;
  std::vector<std::string> lines; // oldest first
  StreamPhase phase = StreamPhase::Thinking;
};

// The header's title: "💭 " and the chain's name.
std::string headerTitle(const std::string& title);
// The status line of a phase.
std::string statusText(StreamPhase phase);
// The card's summary (what the chat list shows of it): the chain's name and
// its phase ("已完成", "继续…").
std::string summaryText(const std::string& title, StreamPhase phase);
// The tool lines as the tools element shows them, separated by blank lines.
std::string toolsText(const std::vector<std::string>& lines);

// The whole card as card JSON 2.0 (update_multi on). With streaming, its
// config also turns on Feishu's streaming mode (for a card entity).
std::string streamCardJson(const StreamView& view, bool streaming);
// One markdown element of the card, for replacing it whole.
std::string elementJson(const char* elementId, const std::string& content);
// The settings that end a card entity's streaming, with its summary.
std::string closeStreamSettings(const std::string& title, StreamPhase phase);
// The settings that turn streaming on again for a new stream of the chain.
std::string openStreamSettings(const std::string& title);

// The view with its oldest lines left out, then its reasoning and answer cut
// ("…" behind), until the whole card fits within Feishu's card size limit.
StreamView fitStreamView(StreamView view);

} // namespace broadcast
