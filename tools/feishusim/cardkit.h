#pragma once
// Card entities: cards that live on the platform under an id of their own.
// A bot creates one from card JSON 2.0, sends it as a message by its id, and
// then changes it in place, element by element; every message that carries
// it shows each change at once. Text streamed into a text element is typed
// out when it only grows, and replaced at once otherwise.
//
// Routes (all need a tenant token and, unless the permission switch is off,
// are answered {"code":0,"msg":"success","data":{...}}):
//   card_create          POST   /open-apis/cardkit/v1/cards
//                               {"type":"card_json","data":"<card JSON>"} -> data.card_id
//   card_update          PUT    /open-apis/cardkit/v1/cards/<card_id>
//                               {"card":{"type":"card_json","data":"<card JSON>"},"sequence":n}
//   card_settings        PATCH  /open-apis/cardkit/v1/cards/<card_id>/settings
//                               {"settings":"<JSON with config (and card_link)>","sequence":n}
//   card_elements_add    POST   /open-apis/cardkit/v1/cards/<card_id>/elements
//                               {"type":"insert_before"|"insert_after"|"append",
//                                "target_element_id":..,"elements":"<JSON array>","sequence":n}
//   card_element_update  PUT    /open-apis/cardkit/v1/cards/<card_id>/elements/<element_id>
//                               {"element":"<JSON>","sequence":n}
//   card_element_patch   PATCH  /open-apis/cardkit/v1/cards/<card_id>/elements/<element_id>
//                               {"partial_element":"<JSON>","sequence":n}
//   card_element_delete  DELETE /open-apis/cardkit/v1/cards/<card_id>/elements/<element_id>
//                               {"sequence":n}
//   card_content         PUT    /open-apis/cardkit/v1/cards/<card_id>/elements/<element_id>/content
//                               {"content":"<whole text>","sequence":n}
// Every call but create may carry "uuid" (1 to 64 characters): a call that
// repeats a uuid already accepted for the card is answered as a success and
// changes nothing.
//
// The rules the platform holds a card entity to, each refused with the
// platform's HTTP status and code (see the constants below):
//   - card JSON 2.0 only ("schema":"2.0"); "config":{"update_multi":false}
//     refused (2.0 cards are shared cards);
//   - element_id: 1 to 20 letters, digits and underscores, starting with a
//     letter, unique within the card;
//   - the card's JSON at most 30 KB, after every change too;
//   - sequence: a positive integer, strictly greater than the last accepted
//     one of the card, whichever call carried it;
//   - at most 10 accepted operations per second on one card;
//   - text streams only into markdown, plain_text and div (text) elements,
//     and only while config.streaming_mode is on; streaming turns itself off
//     a set time after it was turned on (10 minutes), after which streaming
//     calls are answered 200850, and 300309 when the bot turned it off itself
//     or never turned it on;
//   - without the cardkit:card:write permission every call is refused.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace feishusim {

struct Request;

namespace cardkit {

// Codes the platform answers CardKit calls with. Those marked "chosen" were
// not found in the platform's documentation available here; they are ours,
// kept apart so that a client can tell one refusal from another.
inline constexpr int kFieldValidation = 99992402; // a request that breaks its documented shape
inline constexpr int kScopeMissing = 99991672;    // the app lacks cardkit:card:write
inline constexpr int kCardParse = 200621;         // card JSON text that does not parse; a send
                                                  // by card id without "type":"card"
inline constexpr int kStreamingTimeout = 200850;  // streaming ended by its time limit
inline constexpr int kStreamingClosed = 300309;   // streaming is off
inline constexpr int kCardInvalid = 300301;       // chosen: a card rule is broken
inline constexpr int kCardTooLarge = 300302;      // chosen: the card's JSON is over 30 KB
inline constexpr int kCardNotFound = 300303;      // chosen: no card entity with that id
inline constexpr int kElementNotFound = 300304;   // chosen: no element with that id in the card
inline constexpr int kNotStreamable = 300305;     // chosen: the element holds no streamable text
inline constexpr int kCardRateLimit = 300311;     // chosen: over 10 operations per second on one card
inline constexpr int kSequenceNotIncreasing = 300317; // reported by bots' code, not documented

inline constexpr std::size_t kCardLimit = 30 * 1024;
inline constexpr std::size_t kOperationsPerSecond = 10;

} // namespace cardkit

// A card entity as the platform holds it now.
struct CardEntity {
  std::string id;
  std::string json;       // the whole card, as card JSON 2.0
  bool streaming = false; // config.streaming_mode
  bool streamingTimedOut = false; // streaming was ended by its time limit
  std::string summary;    // config.summary.content; empty when none
  std::int64_t sequence = 0; // the last accepted sequence; 0 before any
  std::vector<std::string> messages; // ids of the messages that carry it
};

// One CardKit call as the simulator dealt with it.
struct CardCall {
  std::string route;  // card_create, card_content, ...
  std::string method;
  std::string cardId;    // empty for create (and set to the new id when it succeeded)
  std::string elementId; // empty when the route names none
  std::optional<std::int64_t> sequence; // as sent, when it was an integer
  std::chrono::steady_clock::time_point at; // by the simulator's clock
  int status = 0; // HTTP status of the answer
  int code = 0;   // the answer's code (0 accepted)
};

// A change of a card entity, reported to Options::onCard.
struct CardChange {
  std::string cardId;
  std::string json; // the whole card after the change
  bool streaming = false;
  bool streamingTimedOut = false;
  std::string summary;
  // Set when text was streamed into one element; appended: the old text was a
  // prefix of the new one, so the new part is typed out.
  std::string elementId;
  bool appended = false;
};

namespace cardkit {

// What a CardKit call, or the CardKit part of a send, is answered with.
struct Reply {
  int status = 200;
  std::string body;
  std::optional<CardChange> change;
  int code = 0;
};

// The card entities and the record of calls. Not synchronised: the
// simulator calls it with its own lock held.
class Store {
public:
  bool permission = true;
  std::chrono::milliseconds streamingLimit = std::chrono::minutes(10);

  // Whether the route name is one of the CardKit routes above.
  static bool isRoute(std::string_view route);
  // Answers one call of a CardKit route (token and JSON content type checked
  // by the caller) and records it.
  Reply handle(const Request& r, std::chrono::steady_clock::time_point now);
  // For an interactive send: nullopt when its content is an ordinary card;
  // a refusal when it names a card entity wrongly; otherwise an empty reply
  // (status 200) and the card id in cardId.
  std::optional<Reply> checkSend(std::string_view content, std::string& cardId,
                                 std::chrono::steady_clock::time_point now);
  // Ties a sent message to the entity it carries.
  void recordSend(const std::string& cardId, const std::string& messageId);

  std::optional<CardEntity> card(const std::string& id, std::chrono::steady_clock::time_point now);
  std::optional<std::string> elementText(const std::string& cardId, const std::string& elementId);
  const std::vector<CardCall>& calls() const { return calls_; }
  void clearCalls() { calls_.clear(); }

private:
  struct Entity {
    std::string id;
    boost::json::object card;
    std::int64_t sequence = 0;
    std::chrono::steady_clock::time_point streamingSince{};
    bool timedOut = false;
    std::deque<std::chrono::steady_clock::time_point> operations; // accepted, last second
    std::set<std::string> uuids;
    std::vector<std::string> messages;
  };

  Reply operate(const Request& r, std::chrono::steady_clock::time_point now, CardCall& call);
  Reply create(const Request& r, std::chrono::steady_clock::time_point now, CardCall& call);
  void expireStreaming(Entity& e, std::chrono::steady_clock::time_point now,
                       std::optional<CardChange>& change);
  CardChange changeOf(const Entity& e) const;
  CardEntity entityOf(const Entity& e) const;

  std::map<std::string, Entity, std::less<>> cards_;
  std::vector<CardCall> calls_;
  std::uint64_t issued_ = 0;
  std::uint64_t logIds_ = 0;
};

} // namespace cardkit

} // namespace feishusim
