#pragma once
// Card entities: a card that lives on Feishu under an id of its own, is sent
// as a message by that id and then changed in place, element by element,
// while every message that carries it shows each change. Text streamed into
// a markdown or plain_text element is typed out when it only grows.
//
// Each call takes the tenant access token as Client::tenantAccessToken gives
// it and goes through the client's pacer as an operation on its card (at
// most 10 a second on one card, one at a time and in the order they came,
// besides the API's own windows); creating a card counts against its API's
// windows only. Every call but create carries a fresh "uuid", so that the
// client's retry of the same request after a rate-limit answer (see
// client.h) changes the card at most once.
//
// The caller numbers its operations on a card: Feishu accepts an operation
// only when its sequence is greater than that of every operation it has
// accepted on the card before, whichever call carried it.
//
// Errors are those of the other calls: Transport, HttpStatus (with Feishu's
// code when the body has one), ApiCode, or Local for an empty id or a reply
// that does not decode; the message names the call and the card.

#include <cstdint>
#include <string>

#include "feishu/client.h"

namespace feishu {

inline constexpr std::int64_t kCodeScopeMissing = 99991672;
inline constexpr std::int64_t kCodeStreamingTimeout = 200850;
inline constexpr std::int64_t kCodeStreamingClosed = 300309;

// POST /open-apis/cardkit/v1/cards: a card entity made from card JSON 2.0
// text; its id. A reply without an id is an error.
ApiResult<std::string> createCard(const Context& ctx, Client& client, const std::string& cardJson);

// The content of an "interactive" message that shows a card entity.
std::string cardEntityContent(const std::string& cardId);

// PUT …/cards/:card_id/elements/:element_id/content: the element's whole
// text. Only while the card's streaming mode is on.
ApiStatus streamCardText(const Context& ctx, Client& client, const std::string& cardId,
                         const std::string& elementId, const std::string& text,
                         std::int64_t sequence);

// PUT …/cards/:card_id/elements/:element_id: replaces the element with the
// one the JSON text describes (its element_id stays when it names none).
ApiStatus updateCardElement(const Context& ctx, Client& client, const std::string& cardId,
                            const std::string& elementId, const std::string& elementJson,
                            std::int64_t sequence);

// PATCH …/cards/:card_id/settings: merges the JSON text's "config" into the
// card's, e.g. {"config":{"streaming_mode":false,"summary":{"content":"…"}}}.
ApiStatus updateCardSettings(const Context& ctx, Client& client, const std::string& cardId,
                             const std::string& settingsJson, std::int64_t sequence);

// Whether Feishu refused card entities as such for this app (it lacks the
// cardkit:card:write permission, or the API base has no CardKit routes and
// answers 404), as opposed to a fault of one card or one call. A caller
// that gets this falls back to ordinary cards instead of trying again.
bool isCardKitUnavailable(const Error& e);

// Whether the card's streaming has ended, by its time limit or because it
// was turned off: streaming into it fails until settings turn it on again.
bool isStreamingEnded(const Error& e);

} // namespace feishu
