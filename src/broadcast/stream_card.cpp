/*
 * Builds the JSON text for a broadcast card and for the smaller updates that change one in place.
 * The functions keep no state, so whatever a card shows comes from the arguments of that call. A
 * view goes through fitStreamView first if it may be too long, because streamCardJson cuts nothing
 * itself. Element ids and text sizes have to agree between the whole card and a single replaced
 * element.
 */
#include "broadcast/stream_card.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "broadcast/activity_text.h"
#include "chat/card.h"

namespace broadcast {

namespace bj = boost::json;

namespace {

// The reasoning and the tool lines are set in the smaller type, so that the
// answer stands out.
bj::object markdownElement(const char* id, const std::string& content, bool quiet) {
  bj::object e{{"tag", "markdown"}, {"element_id", id}, {"content", content}};
  if (quiet)
    e["text_size"] = "notation";
  return e;
}

// Compares the text of the ids, not their pointers. It must agree with the quiet flags in
// streamCardJson, or an element would change size when elementJson replaces it.
bool quietElement(std::string_view id) {
  return id == kReasoningElement || id == kToolsElement || id == kStatusElement;
}

bj::object summary(const std::string& title, StreamPhase phase) {
  return bj::object{{"content", summaryText(title, phase)}};
}

} // namespace

std::string headerTitle(const std::string& title) { return "💭 " + title; }

std::string statusText(StreamPhase phase) {
  switch (phase) {
  case StreamPhase::Thinking:
    return "⏳ 思考中…";
  case StreamPhase::Finished:
    return "✅ 已完成";
  case StreamPhase::Continued:
    return "⏩ 继续…";
  }
  // Reached only by a value outside the enumerators.
  return {};
}

std::string summaryText(const std::string& title, StreamPhase phase) {
  switch (phase) {
  case StreamPhase::Thinking:
    return title + " 思考中…";
  case StreamPhase::Finished:
    return title + " 已完成";
  case StreamPhase::Continued:
    return title + " 继续…";
  }
  return title;
}

std::string toolsText(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    // The gap goes in only once there is text before it: "a" and "b" give "a\n\nb", while an empty
    // list gives an empty string.
    if (!out.empty())
      out += "\n\n";
    out += line;
  }
  return out;
}

std::string streamCardJson(const StreamView& view, bool streaming) {
  bj::object config{{"update_multi", true}, {"summary", summary(view.title, view.phase)}};
  if (streaming)
    config["streaming_mode"] = true;
  bj::object card{
      {"schema", "2.0"},
      {"config", std::move(config)},
      {"header", bj::object{{"title", chat::plainText(headerTitle(view.title))},
                            {"template", view.phase == StreamPhase::Finished ? "green" : "blue"}}},
      {"body",
       bj::object{{"elements",
                   bj::array{markdownElement(kReasoningElement, view.reasoning, true),
                             markdownElement(kAnswerElement, view.answer, false),
                             markdownElement(kToolsElement, toolsText(view.lines), true),
                             markdownElement(kStatusElement, statusText(view.phase), true)}}}},
  };
  return chat::cardJson(card);
}

std::string elementJson(const char* elementId, const std::string& content) {
  return chat::cardJson(markdownElement(elementId, content, quietElement(elementId)));
}

// Carries only config, so the header colour and the status element stay as they are until updated
// separately.
std::string closeStreamSettings(const std::string& title, StreamPhase phase) {
  return chat::cardJson(bj::object{
      {"config", bj::object{{"streaming_mode", false}, {"summary", summary(title, phase)}}}});
}

// The summary returns to Thinking, replacing the phase that closeStreamSettings left there.
std::string openStreamSettings(const std::string& title) {
  return chat::cardJson(bj::object{
      {"config", bj::object{{"streaming_mode", true},
                            {"summary", summary(title, StreamPhase::Thinking)}}}});
}

// Works on its own copy and renders the card again after each cut. Tool lines go first, then
// reasoning is halved until it is at most 64 bytes, and only then the answer: 1000 bytes are cut
// to 500, plus 3 for the mark. The title is never shortened, so a view with nothing left to cut is
// returned even if still over budget.
StreamView fitStreamView(StreamView view) {
  while (true) {
    // Measured as a send or an edit request carries the card, against the
    // budget the other cards keep to as well.
    std::string json = streamCardJson(view, true);
    // Streaming adds a config field, so a view that fits here also fits without it.
    if (chat::escapedSize(json) <= std::size_t(chat::kCardContentBudget))
      return view;
    if (!view.lines.empty())
      view.lines.erase(view.lines.begin());
    else if (view.reasoning.size() > 64)
      view.reasoning = cutBytes(view.reasoning, view.reasoning.size() / 2) + "…";
    else if (view.answer.size() > 64)
      view.answer = cutBytes(view.answer, view.answer.size() / 2) + "…";
    else
      return view;
  }
}

} // namespace broadcast
