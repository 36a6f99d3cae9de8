/*
 * Simulates Feishu's card entity API in memory. Store::handle takes a parsed request, checks
 * permission, content type and body, passes it to create or operate, and records the call with its
 * outcome. operate edits a copy of the card and stores it only after checkCard accepts it, so a
 * refused edit leaves content and sequence as they were. Streaming has no timer: operate,
 * checkSend and card first let expireStreaming compare the caller's time with the start of the
 * stream. Nothing here takes a lock, so calls on one Store must not overlap.
 */
#include "feishusim/cardkit.h"

#include <algorithm>
#include <functional>
#include <limits>

#include <boost/beast/core/string.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "feishusim/sim.h"
#include "support/json.h"

namespace feishusim::cardkit {

namespace {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

// In bytes, which equals characters here because validElementId admits ASCII only.
constexpr std::size_t kElementIdMax = 20;
constexpr std::size_t kUuidMax = 64;

std::string encode(const bj::value& v) { return support::json::encode(v).value_or("{}"); }

// The code goes into the JSON body and also into the Reply itself, so handle can record it without
// parsing the body again.
Reply answer(int status, int code, std::string msg) {
  return Reply{status, encode(bj::object{{"code", code}, {"msg", std::move(msg)}}), std::nullopt,
               code};
}

Reply invalid(std::string_view detail) {
  return answer(400, kFieldValidation, "field validation failed: " + std::string(detail));
}

// data is present even when there is nothing to return, as an empty object.
Reply success(bj::object data = {}) {
  return Reply{200, encode(bj::object{{"code", 0}, {"msg", "success"}, {"data", std::move(data)}}),
               std::nullopt, 0};
}

Reply cardNotFound(std::string_view id) {
  return answer(400, kCardNotFound, "card entity not found: card_id " + std::string(id));
}

bool validElementId(std::string_view id) {
  if (id.empty() || id.size() > kElementIdMax)
    return false;
  // Explicit ranges instead of isalpha, whose result depends on the locale and which is undefined
  // for negative char values. Bytes of UTF-8 letters are therefore rejected.
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(id.front()))
    return false;
  return std::all_of(id.begin(), id.end(), [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '_';
  });
}

const bj::object* objectAt(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_object() ? &v->as_object() : nullptr;
}

// Every element_id in the tree is well formed and none repeats; the first
// fault found, if any.
std::optional<std::string> checkElementIds(const bj::value& v, std::set<std::string>& seen) {
  if (v.is_array()) {
    // The same set goes through the whole walk, so a repeat is found even when the two elements
    // sit in different branches.
    for (const auto& item : v.as_array())
      if (auto bad = checkElementIds(item, seen))
        return bad;
  } else if (v.is_object()) {
    const auto& o = v.as_object();
    if (const bj::value* id = o.if_contains("element_id")) {
      if (!id->is_string() || !validElementId(id->as_string()))
        return "element_id " + encode(*id) +
               " is invalid: 1 to 20 letters, digits or underscores, starting with a letter";
      if (!seen.insert(std::string(id->as_string())).second)
        return "element_id " + std::string(id->as_string()) + " is not unique in the card";
    }
    // Descends into all members, not only elements, so ids inside columns, panels or a nested text
    // object are checked as well.
    for (const auto& kv : o)
      if (auto bad = checkElementIds(kv.value(), seen))
        return bad;
  }
  return std::nullopt;
}

// The rules every card entity keeps; the reason it breaks one, if it does.
std::optional<Reply> checkCard(const bj::object& card) {
  const bj::value* schema = card.if_contains("schema");
  if (schema == nullptr || !schema->is_string() || schema->as_string() != "2.0")
    return answer(400, kCardInvalid,
                  "card entities take card JSON 2.0 only: \"schema\" must be \"2.0\"");
  if (const bj::value* config = card.if_contains("config")) {
    if (!config->is_object())
      return answer(400, kCardInvalid, "config must be an object");
    const auto& c = config->as_object();
    // The member may be absent, but if present it must be the boolean true; the string "true" is
    // refused.
    if (const bj::value* multi = c.if_contains("update_multi");
        multi != nullptr && !(multi->is_bool() && multi->get_bool()))
      return answer(400, kCardInvalid,
                    "config.update_multi must be true: card entities are shared cards");
    if (const bj::value* mode = c.if_contains("streaming_mode"); mode != nullptr && !mode->is_bool())
      return answer(400, kCardInvalid, "config.streaming_mode must be a boolean");
  }
  if (const bj::value* body = card.if_contains("body")) {
    if (!body->is_object())
      return answer(400, kCardInvalid, "body must be an object");
    if (const bj::value* elements = body->as_object().if_contains("elements");
        elements != nullptr && !elements->is_array())
      return answer(400, kCardInvalid, "body.elements must be an array");
    // A fresh set per card, so different cards may use the same ids. Only body is searched,
    // matching findInCard, which looks nowhere else.
    std::set<std::string> seen;
    if (auto bad = checkElementIds(*body, seen))
      return answer(400, kCardInvalid, *bad);
  }
  // Measured on the re-encoded card, so whitespace in the request does not count, and a card that
  // outgrows the limit through small edits is caught too.
  if (encode(card).size() > kCardLimit)
    return answer(400, kCardTooLarge, "the card exceeds the size limit of 30 KB");
  return std::nullopt;
}

// Where an element sits: the array that holds it and its index there.
struct Slot {
  // Points into the card tree. Inserting into or erasing from the list, or replacing one of its
  // ancestors, makes the slot stale. element() requires an object at index, which findElement has
  // checked before building a slot.
  bj::array* list = nullptr;
  std::size_t index = 0;
  bj::object& element() const { return (*list)[index].as_object(); }
};

// Searches depth first and returns the first match. Only objects held directly by an array can
// match, because a slot needs a list and an index; an id on a div's nested text object is
// therefore not found.
std::optional<Slot> findElement(bj::value& v, std::string_view id) {
  if (v.is_array()) {
    auto& a = v.as_array();
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].is_object()) {
        const bj::value* eid = a[i].as_object().if_contains("element_id");
        if (eid != nullptr && eid->is_string() && eid->as_string() == id)
          return Slot{&a, i};
      }
      // The children of an item are searched before its next sibling.
      if (auto s = findElement(a[i], id))
        return s;
    }
  } else if (v.is_object()) {
    for (auto& kv : v.as_object())
      if (auto s = findElement(kv.value(), id))
        return s;
  }
  return std::nullopt;
}

std::optional<Slot> findInCard(bj::object& card, std::string_view id) {
  bj::value* body = card.if_contains("body");
  return body != nullptr ? findElement(*body, id) : std::nullopt;
}

// checkCard allows a card without body or elements, so both are created on demand; this changes
// the card and is meant for the working copy.
bj::array& bodyElements(bj::object& card) {
  bj::value& body = card["body"];
  if (!body.is_object())
    body = bj::object{};
  bj::value& elements = body.as_object()["elements"];
  if (!elements.is_array())
    elements = bj::array{};
  return elements.as_array();
}

// The text a streamable element shows, and where it is kept.
bj::value* textSlot(bj::object& element) {
  const bj::value* tag = element.if_contains("tag");
  if (tag == nullptr || !tag->is_string())
    return nullptr;
  // The [] operator adds content as null when it is missing, so callers must be ready for a slot
  // that is not a string.
  if (tag->as_string() == "markdown" || tag->as_string() == "plain_text")
    return &element["content"];
  // A div holds its text in a nested object. One without it gets an empty plain_text there first,
  // so streaming can start on a bare div.
  if (tag->as_string() == "div") {
    bj::value& text = element["text"];
    if (!text.is_object())
      text = bj::object{{"tag", "plain_text"}, {"content", ""}};
    return &text.as_object()["content"];
  }
  return nullptr;
}

// Works on a copy because textSlot may add members, and reading must not alter the stored card.
std::string textOf(const bj::object& element) {
  bj::object copy = element;
  bj::value* slot = textSlot(copy);
  return slot != nullptr && slot->is_string() ? std::string(slot->as_string()) : std::string();
}

// The card JSON is the only record of whether streaming is on; a missing or non-boolean mode
// counts as off.
bool streamingOn(const bj::object& card) {
  const bj::object* config = objectAt(card, "config");
  const bj::value* mode = config != nullptr ? config->if_contains("streaming_mode") : nullptr;
  return mode != nullptr && mode->is_bool() && mode->get_bool();
}

std::string summaryOf(const bj::object& card) {
  const bj::object* config = objectAt(card, "config");
  const bj::object* summary = config != nullptr ? objectAt(*config, "summary") : nullptr;
  const bj::value* content = summary != nullptr ? summary->if_contains("content") : nullptr;
  return content != nullptr && content->is_string() ? std::string(content->as_string())
                                                    : std::string();
}

// A JSON object carried as text in a string member.
std::optional<bj::value> jsonMember(const bj::object& body, std::string_view key) {
  // Missing, not a string and not valid JSON all give nullopt, so callers answer them alike.
  // Arrays pass as well, which the elements member needs; each caller checks the kind it wants.
  const bj::value* v = body.if_contains(key);
  if (v == nullptr || !v->is_string())
    return std::nullopt;
  auto parsed = support::json::parse(v->as_string());
  if (!parsed)
    return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::string> stringMember(const bj::object& body, std::string_view key) {
  const bj::value* v = body.if_contains(key);
  if (v == nullptr || !v->is_string())
    return std::nullopt;
  return std::string(v->as_string());
}

// A route that operate learns to handle must also be listed here, or isRoute will not recognize
// it.
constexpr std::string_view kRoutes[] = {
    route::kCardCreate,        route::kCardUpdate,        route::kCardSettings,
    route::kCardElementsAdd,   route::kCardElementUpdate, route::kCardElementPatch,
    route::kCardElementDelete, route::kCardContent,
};

} // namespace

bool Store::isRoute(std::string_view name) {
  return std::find(std::begin(kRoutes), std::end(kRoutes), name) != std::end(kRoutes);
}

Reply Store::handle(const Request& r, Clock::time_point now) {
  CardCall call;
  call.route = r.route;
  call.method = r.method;
  call.at = now;
  // The ids are taken by position: in open-apis/cardkit/v1/cards/C1/elements/E1, C1 is segment 4
  // and E1 segment 6. Shorter paths leave them empty.
  if (r.segments.size() > 4)
    call.cardId = r.segments[4];
  if (r.segments.size() > 6)
    call.elementId = r.segments[6];
  // Copied for the call record only, so a refused request is logged with its sequence too; operate
  // checks the range itself.
  if (r.json && r.json->is_object())
    if (const bj::value* seq = r.json->as_object().if_contains("sequence"); seq && seq->is_int64())
      call.sequence = seq->as_int64();

  Reply reply;
  // Comes before the checks on the body, so an app without the scope gets this answer even for a
  // malformed request.
  if (!permission) {
    // The platform's answer to an app that lacks a scope: the scope named,
    // with a link to ask for it and a log id for support.
    const std::string logId = "20250101000000" + std::to_string(1000000 + ++logIds_);
    bj::object o{
        {"code", kScopeMissing},
        {"msg", "Access denied. One of the following scopes is required: [cardkit:card:write]."
                "应用尚未开通所需的应用身份权限：[cardkit:card:write]，点击链接申请并开通任一权限即可："
                "https://open.feishu.cn/app/cli_simulator/auth?q=cardkit:card:write"
                "&op_from=openapi&token_type=tenant"},
        {"error",
         bj::object{{"log_id", logId},
                    {"permission_violations",
                     bj::array{bj::object{{"type", "action_privilege_required"},
                                          {"subject", "cardkit:card:write"}}}},
                    {"troubleshooter",
                     "排查建议查看(Troubleshooting suggestions): "
                     "https://open.feishu.cn/search?code=99991672&from=openapi&log_id=" +
                         logId}}}};
    reply = Reply{400, encode(o), std::nullopt, kScopeMissing};
  } else if (!boost::beast::iequals(
                 r.header("content-type").value_or("").substr(0, 16), "application/json")) {
    // The test above compares only the first 16 characters, the length of "application/json", and
    // ignores case, so a charset after it is accepted.
    reply = invalid("content type must be application/json");
  } else if (!r.json || !r.json->is_object()) {
    reply = invalid(r.bodyError.empty() ? "body must be a JSON object" : r.bodyError);
  } else if (r.route == route::kCardCreate) {
    reply = create(r, now, call);
  } else {
    reply = operate(r, now, call);
  }
  // The branches above all end here, so refused calls are recorded as well as successful ones.
  call.status = reply.status;
  call.code = reply.code;
  calls_.push_back(std::move(call));
  return reply;
}

Reply Store::create(const Request& r, Clock::time_point now, CardCall& call) {
  const auto& body = r.json->as_object();
  auto type = stringMember(body, "type");
  if (!type || *type != "card_json")
    return invalid("type must be card_json");
  auto data = stringMember(body, "data");
  if (!data || data->empty())
    return invalid("data must be the card JSON as a string");
  // Tested on the raw text before parsing; checkCard later measures the re-encoded card, so both
  // sizes must be within the limit.
  if (data->size() > kCardLimit)
    return answer(400, kCardTooLarge, "the card exceeds the size limit of 30 KB");
  auto card = support::json::parse(*data);
  if (!card || !card->is_object())
    return answer(400, kCardParse,
                  "parse card json err, please check whether the card json is correct");
  if (auto bad = checkCard(card->as_object()))
    return *bad;
  Entity e;
  // Ids look like the platform's: 19 digits.
  e.id = std::to_string(7300000000000000000ULL + ++issued_);
  e.card = std::move(card->as_object());
  // A card may be created with streaming already on, and its time limit then starts at once.
  if (streamingOn(e.card))
    e.streamingSince = now;
  // The request had no card id in its path, so the call record gets the new one here.
  call.cardId = e.id;
  Reply reply = success(bj::object{{"card_id", e.id}});
  // Must come before the move below, which empties e.
  reply.change = changeOf(e);
  cards_[e.id] = std::move(e);
  return reply;
}

void Store::expireStreaming(Entity& e, Clock::time_point now, std::optional<CardChange>& change) {
  // The time counts from when streaming was switched on, not from the last text update, so steady
  // updates do not extend it. Reaching the limit exactly already ends the stream.
  if (!streamingOn(e.card) || now - e.streamingSince < streamingLimit)
    return;
  // streamingOn has just found config to be an object, so as_object cannot fail.
  e.card["config"].as_object()["streaming_mode"] = false;
  // Lets a later content update answer "timeout" instead of "closed". change is set only when a
  // stream really ended here.
  e.timedOut = true;
  change = changeOf(e);
}

// The checks run in a fixed order: field formats, card exists, repeated uuid, rate, sequence, then
// the edit itself. A request with several faults is answered for the first.
Reply Store::operate(const Request& r, Clock::time_point now, CardCall& call) {
  const auto& body = r.json->as_object();
  // Allowed values are 1 to 2147483647, the range of a positive 32-bit integer.
  const bj::value* seq = body.if_contains("sequence");
  if (seq == nullptr || !seq->is_int64() || seq->as_int64() < 1 ||
      seq->as_int64() > std::numeric_limits<std::int32_t>::max())
    return invalid("sequence must be a positive integer");
  const std::int64_t sequence = seq->as_int64();
  std::optional<std::string> uuid;
  // An explicit null counts as no uuid.
  if (const bj::value* u = body.if_contains("uuid"); u != nullptr && !u->is_null()) {
    if (!u->is_string() || u->as_string().empty() || u->as_string().size() > kUuidMax)
      return invalid("uuid must be a string of 1 to 64 characters");
    uuid = std::string(u->as_string());
  }

  auto it = cards_.find(call.cardId);
  if (it == cards_.end())
    return cardNotFound(call.cardId);
  Entity& e = it->second;
  std::optional<CardChange> expired;
  // Done before anything is judged, so the request meets the state at now. From here on refusals
  // go through refuse, or the end of a stream would go unreported.
  expireStreaming(e, now, expired);
  auto refuse = [&](Reply reply) {
    reply.change = expired; // the page learns of a stream that timed out
    return reply;
  };
  // A retry of an accepted request succeeds without being applied again. It must be caught before
  // the sequence test, which would refuse it because the same number no longer increases.
  if (uuid && e.uuids.count(*uuid) != 0)
    return refuse(success());
  // A sliding window: times one second old or older leave at the front, so what remains is the
  // number of accepted operations in the last second.
  while (!e.operations.empty() && now - e.operations.front() >= std::chrono::seconds(1))
    e.operations.pop_front();
  if (e.operations.size() >= kOperationsPerSecond)
    return refuse(answer(400, kCardRateLimit,
                         "card entity operation frequency exceeds the limit: at most 10 "
                         "operations per second on one card"));
  // Gaps are fine, steps back are not: after 3, a 7 is accepted, and a 5 after that is refused.
  if (sequence <= e.sequence)
    return refuse(answer(400, kSequenceNotIncreasing,
                         "sequence number compare failed: " + std::to_string(sequence) +
                             " is not greater than the card's last sequence " +
                             std::to_string(e.sequence)));

  bj::object card = e.card; // changed on a copy, kept only when every rule holds
  // Read after expireStreaming, so a stream that has just timed out counts as off.
  const bool wasStreaming = streamingOn(card);
  CardChange change;
  auto elementSlot = [&]() { return findInCard(card, call.elementId); };
  auto elementGone = [&] {
    return refuse(answer(400, kElementNotFound,
                         "element not found: element_id " + call.elementId));
  };
  auto parseError = [&](std::string_view what) {
    return refuse(answer(400, kCardParse,
                         "parse card json err: " + std::string(what) + " is not valid JSON"));
  };

  if (r.route == route::kCardContent) {
    const bj::value* content = body.if_contains("content");
    if (content == nullptr || !content->is_string())
      return refuse(invalid("content must be a string"));
    // Text streams only while the mode is on; the two codes tell a client whether the time limit
    // ended it or it is simply off.
    if (!wasStreaming)
      return e.timedOut ? refuse(answer(400, kStreamingTimeout, "card streaming timeout"))
                        : refuse(answer(400, kStreamingClosed, "streaming mode is closed"));
    auto slot = elementSlot();
    if (!slot)
      return elementGone();
    bj::value* text = textSlot(slot->element());
    if (text == nullptr)
      return refuse(answer(400, kNotStreamable,
                           "element " + call.elementId +
                               " does not support streaming text: only markdown, plain_text "
                               "and div elements do"));
    const std::string old = text->is_string() ? std::string(text->as_string()) : std::string();
    const std::string_view fresh = content->as_string();
    change.elementId = call.elementId;
    // Tells the page whether the text merely grew: "Hel" to "Hello" is an append, "Help" to
    // "Hello" is a replacement. An empty old text counts as an append.
    change.appended = fresh.size() >= old.size() && fresh.starts_with(old);
    *text = content->as_string();
  } else if (r.route == route::kCardElementUpdate) {
    auto element = jsonMember(body, "element");
    if (!element || !element->is_object())
      return parseError("element");
    auto slot = elementSlot();
    if (!slot)
      return elementGone();
    // The new element replaces the old one whole. If it names no id it keeps the addressed one, so
    // later calls still find it; a different id renames it.
    if (!element->as_object().contains("element_id"))
      element->as_object()["element_id"] = call.elementId;
    slot->element() = std::move(element->as_object());
  } else if (r.route == route::kCardElementPatch) {
    auto partial = jsonMember(body, "partial_element");
    if (!partial || !partial->is_object())
      return parseError("partial_element");
    auto slot = elementSlot();
    if (!slot)
      return elementGone();
    bj::object& element = slot->element();
    // Compared only when both sides have a tag, so repeating the current tag is allowed.
    if (const bj::value* tag = partial->as_object().if_contains("tag");
        tag != nullptr && element.if_contains("tag") != nullptr && *tag != element.at("tag"))
      return refuse(answer(400, kCardInvalid, "an element's tag cannot change"));
    // A merge of the top level only: nested objects are replaced whole, members not named stay,
    // and null is stored as a value.
    for (auto& kv : partial->as_object())
      element[kv.key()] = kv.value();
  } else if (r.route == route::kCardElementDelete) {
    auto slot = elementSlot();
    if (!slot)
      return elementGone();
    // Elements nested inside the removed one go with it.
    slot->list->erase(slot->list->begin() + static_cast<std::ptrdiff_t>(slot->index));
  } else if (r.route == route::kCardElementsAdd) {
    auto type = stringMember(body, "type");
    if (!type || (*type != "insert_before" && *type != "insert_after" && *type != "append"))
      return refuse(invalid("type must be insert_before, insert_after or append"));
    auto elements = jsonMember(body, "elements");
    if (!elements || !elements->is_array() ||
        !std::all_of(elements->as_array().begin(), elements->as_array().end(),
                     [](const bj::value& v) { return v.is_object(); }))
      return parseError("elements");
    auto target = stringMember(body, "target_element_id").value_or("");
    if (target.empty() && *type != "append")
      return refuse(invalid("target_element_id is required for insert_before and insert_after"));
    bj::array* list = nullptr;
    std::size_t at = 0;
    // Only append gets here, as the inserts were refused without a target; the new elements go to
    // the end of the card body.
    if (target.empty()) {
      list = &bodyElements(card);
      at = list->size();
    } else {
      auto slot = findInCard(card, target);
      if (!slot)
        return refuse(answer(400, kElementNotFound, "element not found: element_id " + target));
      // With a target, append means into that element, at the end of its own elements, while the
      // two inserts place beside it in the list that holds it.
      if (*type == "append") {
        bj::value* inner = slot->element().if_contains("elements");
        if (inner == nullptr || !inner->is_array())
          return refuse(answer(400, kCardInvalid,
                               "element " + target + " holds no elements to append to"));
        list = &inner->as_array();
        at = list->size();
      } else {
        list = slot->list;
        at = slot->index + (*type == "insert_after" ? 1 : 0);
      }
    }
    // at advances with each insert, which keeps the given order: x and y inserted before b in [a,
    // b] start at 1 and give [a, x, y, b]. begin() is fetched anew each time because an insert may
    // reallocate the array.
    for (auto& v : elements->as_array())
      list->insert(list->begin() + static_cast<std::ptrdiff_t>(at++), v);
  } else if (r.route == route::kCardSettings) {
    auto settings = jsonMember(body, "settings");
    if (!settings || !settings->is_object())
      return parseError("settings");
    if (const bj::value* config = settings->as_object().if_contains("config")) {
      if (!config->is_object())
        return refuse(answer(400, kCardInvalid, "settings.config must be an object"));
      // Settings are merged key by key, so changing streaming_mode leaves the rest of config
      // alone. This is a way to switch streaming on or off without resending the card.
      bj::value& cardConfig = card["config"];
      if (!cardConfig.is_object())
        cardConfig = bj::object{};
      for (const auto& kv : config->as_object())
        cardConfig.as_object()[kv.key()] = kv.value();
    }
    if (const bj::value* link = settings->as_object().if_contains("card_link"))
      card["card_link"] = *link;
  } else if (r.route == route::kCardUpdate) {
    const bj::object* whole = objectAt(body, "card");
    auto type = whole != nullptr ? stringMember(*whole, "type") : std::nullopt;
    auto data = whole != nullptr ? stringMember(*whole, "data") : std::nullopt;
    if (!type || *type != "card_json" || !data)
      return refuse(invalid("card must be {\"type\":\"card_json\",\"data\":\"<card JSON>\"}"));
    auto parsed = support::json::parse(*data);
    if (!parsed || !parsed->is_object())
      return parseError("card.data");
    // Nothing of the old card is kept, its config included: a new card without streaming_mode ends
    // a running stream.
    card = std::move(parsed->as_object());
  }

  // One check serves all routes. It catches, for example, an inserted element whose id is already
  // in use, and the edited copy is then dropped.
  if (auto bad = checkCard(card))
    return refuse(*bad);
  const bool nowStreaming = streamingOn(card);
  e.card = std::move(card);
  // Only the change from off to on starts the clock; sending streaming_mode true again during a
  // stream gains no time.
  if (nowStreaming && !wasStreaming) {
    e.streamingSince = now;
    e.timedOut = false;
  }
  e.sequence = sequence;
  // Only accepted operations count towards the rate, and a uuid is remembered only now, so a
  // refused request can be corrected and sent again with the same one.
  e.operations.push_back(now);
  if (uuid)
    e.uuids.insert(*uuid);
  // Built from the stored entity after the edit, so it also shows the end of a stream that expired
  // in this call. changeOf knows nothing of the edit, hence the two fields copied over.
  CardChange reported = changeOf(e);
  reported.elementId = change.elementId;
  reported.appended = change.appended;
  Reply reply = success();
  reply.change = std::move(reported);
  return reply;
}

// Three outcomes: nullopt means the content is not a card entity and is not handled here, a Reply
// with an error code refuses it, and a plain Reply accepts it. cardId is written only on
// acceptance.
std::optional<Reply> Store::checkSend(std::string_view content, std::string& cardId,
                                      Clock::time_point now) {
  auto parsed = support::json::parse(content);
  if (!parsed || !parsed->is_object())
    return std::nullopt;
  const auto& o = parsed->as_object();
  const bj::object* data = objectAt(o, "data");
  // card_id is looked for at both levels, so {"card_id":"1"} without a type is refused as a
  // malformed entity instead of passing as an ordinary card.
  const bool namesCard = o.contains("card_id") || (data != nullptr && data->contains("card_id"));
  const bj::value* type = o.if_contains("type");
  const bool isCard = type != nullptr && type->is_string() && type->as_string() == "card";
  if (!isCard && !namesCard)
    return std::nullopt; // an ordinary card, or a template
  if (!isCard || data == nullptr)
    return answer(400, kCardParse,
                  "parse card json err, please check whether the card json is correct: a card "
                  "entity is sent as {\"type\":\"card\",\"data\":{\"card_id\":...}}");
  const bj::value* id = data->if_contains("card_id");
  if (id == nullptr || !id->is_string() || id->as_string().empty())
    return answer(400, kCardParse, "parse card json err: data.card_id must be a string");
  auto it = cards_.find(std::string_view(id->as_string()));
  if (it == cards_.end())
    return cardNotFound(id->as_string());
  std::optional<CardChange> expired;
  // Brings the card up to date before it is sent; the change, if there is one, travels in the
  // accepting Reply.
  expireStreaming(it->second, now, expired);
  cardId = it->first;
  Reply ok;
  ok.change = expired;
  return ok;
}

void Store::recordSend(const std::string& cardId, const std::string& messageId) {
  // An unknown card is ignored. One card can be sent several times, so the ids collect in sending
  // order.
  if (auto it = cards_.find(cardId); it != cards_.end())
    it->second.messages.push_back(messageId);
}

std::optional<CardEntity> Store::card(const std::string& id, Clock::time_point now) {
  auto it = cards_.find(id);
  if (it == cards_.end())
    return std::nullopt;
  std::optional<CardChange> ignored;
  // Reading applies the time limit too, so the result shows the streaming state as it is at now.
  expireStreaming(it->second, now, ignored);
  return entityOf(it->second);
}

// Needs no time because expiry never alters an element's text. nullopt means no such card or
// element; an element that shows no text gives "".
std::optional<std::string> Store::elementText(const std::string& cardId,
                                              const std::string& elementId) {
  auto it = cards_.find(cardId);
  if (it == cards_.end())
    return std::nullopt;
  auto slot = findInCard(it->second.card, elementId);
  if (!slot)
    return std::nullopt;
  return textOf(slot->element());
}

// Describes the whole card as it stands; elementId and appended keep their defaults for operate to
// fill in.
CardChange Store::changeOf(const Entity& e) const {
  CardChange c;
  c.cardId = e.id;
  c.json = encode(e.card);
  c.streaming = streamingOn(e.card);
  c.streamingTimedOut = e.timedOut;
  c.summary = summaryOf(e.card);
  return c;
}

// A copy of the state, so what the caller holds does not follow later edits.
CardEntity Store::entityOf(const Entity& e) const {
  CardEntity c;
  c.id = e.id;
  c.json = encode(e.card);
  c.streaming = streamingOn(e.card);
  c.streamingTimedOut = e.timedOut;
  c.summary = summaryOf(e.card);
  c.sequence = e.sequence;
  c.messages = e.messages;
  return c;
}

} // namespace feishusim::cardkit
