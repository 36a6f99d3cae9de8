/*
 * Parses a card's JSON text, walks its element tree and returns the first rule it breaks as a
 * refusal, or nullopt when none is broken. checkCard picks the rules from the schema field, checks
 * the outer objects, then hands the element list to a Walk, which recurses through nested
 * containers. A Walk adds up markdown tables as it goes, so one instance must cover the whole
 * card, and its total is compared with the limit only after the walk finishes.
 */
#include "feishusim/cards.h"

#include <regex>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace feishusim {

namespace {

namespace bj = boost::json;

// For example, 11310 with value "6 tables" ends the message in "ErrCode: 11310; ErrMsg: card table
// number over limit; ErrorValue: 6 tables; ", trailing space included.
CardRefusal refusal(int cardError, std::string_view errMsg, std::string_view value) {
  return CardRefusal{cardError, "Failed to create card content, ext=ErrCode: " +
                                    std::to_string(cardError) + "; ErrMsg: " + std::string(errMsg) +
                                    "; ErrorValue: " + std::string(value) + "; "};
}

// The ErrMsg is the same for every malformed card; the specific reason travels in ErrorValue.
CardRefusal invalidJson(std::string_view value) {
  return refusal(kCardJsonInvalid,
                 "parse card json err, please check whether the card json is correct", value);
}

// Element tags of card JSON 2.0 (components and containers).
const std::vector<std::string_view> kV2Tags = {
    "markdown", "div", "hr", "img", "img_combination", "column_set", "column",
    "collapsible_panel", "form", "interactive_container", "button", "overflow",
    "select_static", "multi_select_static", "select_person", "multi_select_person",
    "date_picker", "picker_time", "picker_datetime", "select_img", "checker", "input",
    "table", "chart", "person", "person_list", "audio", "text_tag"};
// Tags of card JSON 1.0 that card JSON 2.0 no longer has.
const std::vector<std::string_view> kV1OnlyTags = {"note", "action"};

bool oneOf(std::string_view tag, const std::vector<std::string_view>& tags) {
  for (auto t : tags)
    if (t == tag)
      return true;
  return false;
}

struct Walk {
  bool v2;
  std::size_t maxTables;
  // Summed over all nesting levels: two columns holding one table each give 2.
  std::size_t tables = 0;

  // Stops at the first bad element, so later ones are neither checked nor counted.
  std::optional<CardRefusal> elements(const bj::value& list, std::string_view where) {
    if (!list.is_array())
      return invalidJson(std::string(where) + " must be an array");
    for (const auto& e : list.get_array())
      if (auto bad = element(e))
        return bad;
    return std::nullopt;
  }

  // Entries of "columns" pass through here too, so each column needs a string tag of its own.
  std::optional<CardRefusal> element(const bj::value& e) {
    if (!e.is_object())
      return invalidJson("element must be an object");
    const auto& o = e.get_object();
    const bj::value* tag = o.if_contains("tag");
    if (tag == nullptr || !tag->is_string())
      return invalidJson("element tag is required");
    const std::string_view t = tag->get_string();
    // Must come before the unknown-tag test: "note" and "action" are missing from kV2Tags as well
    // and would otherwise be refused with 200621 instead of 200861.
    if (v2 && oneOf(t, kV1OnlyTags))
      return refusal(kCardSchemaV2Unsupported, "cards of schema V2 no longer support this capability",
                     "unsupported tag " + std::string(t));
    if (v2 && !oneOf(t, kV2Tags))
      return invalidJson("unknown tag " + std::string(t));
    if (t == "markdown") {
      const bj::value* content = o.if_contains("content");
      if (content == nullptr || !content->is_string())
        return invalidJson("markdown content must be a string");
      // Tables are counted for 2.0 cards only, though the string check above holds for both
      // versions.
      if (v2)
        tables += countMarkdownTables(content->get_string());
    }
    // Containers hold elements of their own.
    for (std::string_view key : {"elements", "columns"})
      if (const bj::value* inner = o.if_contains(key))
        if (auto bad = elements(*inner, key))
          return bad;
    return std::nullopt;
  }
};

// An absent object, or one without content, passes; only a wrong type is refused.
std::optional<CardRefusal> textObject(const bj::value* v, std::string_view where) {
  if (v == nullptr)
    return std::nullopt;
  if (!v->is_object())
    return invalidJson(std::string(where) + " must be an object");
  const bj::value* content = v->get_object().if_contains("content");
  if (content != nullptr && !content->is_string())
    return invalidJson(std::string(where) + ".content must be a string");
  return std::nullopt;
}

bool delimiterRow(const std::string& line) {
  static const std::regex kDelimiter(R"(^\s*\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$)");
  // The pattern alone would accept a plain "---", which is a markdown rule, so a "|" is required
  // as well.
  return line.find('|') != std::string::npos && std::regex_match(line, kDelimiter);
}

} // namespace

std::size_t countMarkdownTables(std::string_view markdown) {
  std::vector<std::string> lines;
  // The <= lets an empty text, or one ending in a newline, yield a final empty line; the loop ends
  // once start is size + 1.
  for (std::size_t start = 0; start <= markdown.size();) {
    std::size_t nl = markdown.find('\n', start);
    if (nl == std::string_view::npos)
      nl = markdown.size();
    lines.emplace_back(markdown.substr(start, nl - start));
    start = nl + 1;
  }
  std::size_t tables = 0;
  std::string fence; // the open fence's characters; empty outside code
  bool inTable = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    std::size_t lead = l.find_first_not_of(' ');
    std::string_view s = lead == std::string_view::npos ? std::string_view{} : l.substr(lead);
    if (!fence.empty()) {
      // Only the marker that opened the block closes it, so "~~~" inside a "```" block stays code.
      if (s.substr(0, fence.size()) == fence)
        fence.clear();
      continue;
    }
    if (s.substr(0, 3) == "```" || s.substr(0, 3) == "~~~") {
      fence = std::string(s.substr(0, 3));
      inTable = false;
      continue;
    }
    if (s.empty()) {
      inTable = false;
      continue;
    }
    // With "|a|b|", "|---|---|", "|1|2|", the first line matches, the count becomes 1 and the
    // delimiter row is skipped. inTable then keeps body rows from starting another table until a
    // blank line or a fence.
    if (!inTable && l.find('|') != std::string_view::npos && i + 1 < lines.size() &&
        delimiterRow(lines[i + 1])) {
      ++tables;
      inTable = true;
      ++i;
    }
  }
  return tables;
}

std::optional<CardRefusal> checkCard(std::string_view content, std::size_t maxTables) {
  boost::system::error_code ec;
  // With an error code passed in, malformed text is reported through ec instead of an exception.
  bj::value card = bj::parse(content, ec);
  if (ec || !card.is_object())
    return invalidJson("card must be a JSON object");
  const auto& o = card.get_object();
  // A reference to a card entity or a template is built elsewhere.
  if (o.contains("type") && o.contains("data"))
    return std::nullopt;
  const bj::value* schema = o.if_contains("schema");
  if (schema == nullptr) {
    if (const bj::value* elements = o.if_contains("elements")) {
      Walk w{false, maxTables};
      return w.elements(*elements, "elements");
    }
    return std::nullopt;
  }
  // The version must be the string "2.0"; a JSON number is refused.
  if (!schema->is_string() || schema->get_string() != "2.0")
    return invalidJson("schema must be 2.0");
  if (const bj::value* config = o.if_contains("config"); config != nullptr && !config->is_object())
    return invalidJson("config must be an object");
  if (const bj::value* header = o.if_contains("header")) {
    if (!header->is_object())
      return invalidJson("header must be an object");
    if (auto bad = textObject(header->get_object().if_contains("title"), "header.title"))
      return bad;
  }
  const bj::value* body = o.if_contains("body");
  if (body == nullptr || !body->is_object())
    return invalidJson("body is required");
  const bj::value* elements = body->get_object().if_contains("elements");
  if (elements == nullptr)
    return invalidJson("body.elements is required");
  Walk w{true, maxTables};
  if (auto bad = w.elements(*elements, "body.elements"))
    return bad;
  // A card with exactly maxTables tables passes. Since this follows the walk, a bad element is
  // reported ahead of too many tables.
  if (w.tables > maxTables)
    return refusal(kCardElementLimit, "card table number over limit",
                   std::to_string(w.tables) + " tables");
  return std::nullopt;
}

} // namespace feishusim
