#pragma once
// Reads the live broadcast's card as a chat shows it: its header, and the
// texts of its reasoning, answer, tools and status elements. The same card
// comes as an edited card message or as a card entity.

#include <optional>
#include <string>

#include <boost/json.hpp>

#include "feishusim/sim.h"
#include "support/json.h"

namespace fakes {

struct StreamCard {
  std::string title;
  std::string reasoning, answer, tools, status;
  bool streaming = false;     // config.streaming_mode
  bool updateMulti = false;   // config.update_multi
  std::string summary;        // config.summary.content
  std::string schema;
};

inline std::optional<StreamCard> parseStreamCard(const std::string& json) {
  namespace bj = boost::json;
  auto parsed = support::json::parse(json);
  if (!parsed || !parsed->is_object())
    return std::nullopt;
  const bj::object& card = parsed->as_object();
  StreamCard out;
  auto str = [](const bj::value* v) {
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  out.schema = str(card.if_contains("schema"));
  if (const bj::value* config = card.if_contains("config"); config && config->is_object()) {
    const bj::object& c = config->as_object();
    if (const bj::value* m = c.if_contains("streaming_mode"); m && m->is_bool())
      out.streaming = m->as_bool();
    if (const bj::value* m = c.if_contains("update_multi"); m && m->is_bool())
      out.updateMulti = m->as_bool();
    if (const bj::value* s = c.if_contains("summary"); s && s->is_object())
      out.summary = str(s->as_object().if_contains("content"));
  }
  if (const bj::value* h = card.if_contains("header"); h && h->is_object())
    if (const bj::value* t = h->as_object().if_contains("title"); t && t->is_object())
      out.title = str(t->as_object().if_contains("content"));
  const bj::value* body = card.if_contains("body");
  const bj::value* elements =
      body && body->is_object() ? body->as_object().if_contains("elements") : nullptr;
  if (elements == nullptr || !elements->is_array())
    return std::nullopt;
  for (const auto& e : elements->as_array()) {
    if (!e.is_object())
      continue;
    std::string id = str(e.as_object().if_contains("element_id"));
    std::string content = str(e.as_object().if_contains("content"));
    if (id == "reasoning")
      out.reasoning = content;
    else if (id == "answer")
      out.answer = content;
    else if (id == "tools")
      out.tools = content;
    else if (id == "status")
      out.status = content;
  }
  return out;
}

// The card the message shows now (a card entity's current state when it
// carries one).
inline std::optional<StreamCard> shownStreamCard(const feishusim::Simulator& sim,
                                                 const std::string& messageId) {
  auto json = sim.shownCard(messageId);
  if (!json)
    return std::nullopt;
  return parseStreamCard(*json);
}

} // namespace fakes
