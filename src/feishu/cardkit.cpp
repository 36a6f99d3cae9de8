/*
 * Builds and sends the CardKit requests: one creates a card entity, three change it in place. Each
 * public call packs its route, JSON body, pacing key and error name into a CardRequest, which
 * perform() sends under a tenant token and checks in stages: transport, HTTP status, decoding,
 * then Feishu's code. The three changing calls first refuse empty ids, then go through operate(),
 * which keeps only success or error. No state is held here, so the caller supplies the sequence
 * and must keep it rising across all three. The two predicates at the end sort the resulting
 * errors for the caller.
 */
#include "feishu/cardkit.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "feishu/api.h"
#include "support/json.h"
#include "support/uuid.h"

namespace feishu {

namespace bj = boost::json;
using support::json::ObjectReader;

namespace {

constexpr const char* kJsonContentType = "application/json; charset=utf-8";
constexpr const char* kCardsPath = "/open-apis/cardkit/v1/cards";

tl::unexpected<Error> localError(std::string message) {
  return tl::unexpected(Error{Error::Kind::Local, 0, 0, std::move(message)});
}

// Feishu's "code" in a JSON body; 0 when it has none.
std::int64_t bodyCode(std::string_view body) {
  // A body that is not JSON, such as a gateway's HTML page, gives 0 rather than an error;
  // isCardKitUnavailable() relies on that 0.
  if (auto parsed = support::json::parse(body); parsed && parsed->is_object()) {
    const bj::value* c = parsed->as_object().if_contains("code");
    if (c != nullptr && c->is_int64())
      return c->as_int64();
    // A value above INT64_MAX would turn negative in the cast, so it counts as no code.
    if (c != nullptr && c->is_uint64() && c->as_uint64() <= std::uint64_t(INT64_MAX))
      return std::int64_t(c->as_uint64());
  }
  return 0;
}

// One CardKit request: where it goes, how the pacer counts it, and the name
// its errors carry ("Feishu card stream (card 73…, element answer)").
struct CardRequest {
  const char* method;
  // Appended to the API base as it stands, so it starts with a slash and has its ids already
  // escaped.
  std::string path;
  std::string body;
  // Card operations carry the card id here, so the pacer queues them per card whichever call they
  // come from.
  PacedCall paced;
  std::string what;
};

// Makes the request under the client's token and checks the answer: a
// status of 400 or above, or a non-zero code, is an error. The decoded
// reply's "data" object on success.
ApiResult<bj::object> perform(const Context& ctx, Client& client, const CardRequest& r) {
  auto token = client.tenantAccessToken(ctx);
  if (!token)
    return tl::unexpected(token.error());
  HttpRequest req;
  req.method = r.method;
  req.url = client.apiBase() + r.path;
  req.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", kJsonContentType}};
  req.body = r.body;
  req.hasBody = true;
  // A retry after a rate-limit answer sends this same body, uuid and all.
  auto paced = client.paced(ctx, r.paced, req);
  // Two layers: the outer result fails when no answer came, the inner optional is empty when the
  // pacer dropped the call.
  if (!paced)
    return tl::unexpected(paced.error());
  if (!*paced) // only edits are ever superseded
    return localError(r.what + " superseded");
  const HttpResponse& resp = **paced;
  // Checked before decoding, since an error body need not be JSON. Status and code are both kept:
  // a 400 whose body has code 300309 still satisfies isStreamingEnded().
  if (resp.status >= 400)
    return tl::unexpected(
        Error{Error::Kind::HttpStatus, resp.status, bodyCode(resp.body),
              fmt::format("{} HTTP {}: {}", r.what, resp.status, truncateBytes(resp.body, 300))});
  auto parsed = support::json::parse(resp.body);
  if (!parsed)
    return localError(r.what + " decode failed: " + parsed.error().message);
  std::int64_t code = 0;
  std::string msg;
  bj::object data;
  auto st = ObjectReader(*parsed, "response")
                .i64("code", code)
                .str("msg", msg)
                .object("data", data)
                .status();
  if (!st)
    return localError(r.what + " decode failed: " + st.error().message);
  // A refusal can also come under a status below 400; the error then has httpStatus 0 and only the
  // code tells the cause.
  if (code != 0)
    return tl::unexpected(Error{Error::Kind::ApiCode, 0, code,
                                fmt::format("{} failed code={} msg={}", r.what, code, msg)});
  return data;
}

// Ids are escaped one by one so that a slash or question mark in them cannot change the route.
// Card "73" and element "answer" give /open-apis/cardkit/v1/cards/73/elements/answer.
std::string elementPath(const std::string& cardId, const std::string& elementId) {
  return std::string(kCardsPath) + "/" + escapePathSegment(cardId) + "/elements/" +
         escapePathSegment(elementId);
}

// A body of one text member besides the sequence and a fresh uuid.
std::string operationBody(const char* key, const std::string& value, std::int64_t sequence) {
  support::json::Writer w;
  w.beginObject();
  // The value goes in as a JSON string even when it is itself JSON text: settings {"a":1} travel
  // as "settings":"{\"a\":1}".
  w.field(key, value);
  w.field("sequence", sequence);
  // Drawn once per body, so the pacer's retries repeat it, while a caller that calls again gets a
  // new one and needs a higher sequence.
  w.field("uuid", support::randomUuid());
  w.endObject();
  return w.text();
}

// An empty id would make a path Feishu answers 404, which reads as CardKit
// missing altogether; it is refused here instead.
std::optional<tl::unexpected<Error>> missingId(const std::string& what, const std::string& cardId,
                                               const std::string* elementId) {
  // A null elementId means the call addresses the card as a whole, and only the card id is
  // checked.
  if (cardId.empty())
    return localError(what + ": empty card id");
  if (elementId != nullptr && elementId->empty())
    return localError(what + ": empty element id");
  return std::nullopt;
}

// Runs a request whose reply data is of no interest.
ApiStatus operate(const Context& ctx, Client& client, CardRequest r) {
  auto data = perform(ctx, client, r);
  if (!data)
    return tl::unexpected(data.error());
  return {};
}

} // namespace

ApiResult<std::string> createCard(const Context& ctx, Client& client, const std::string& cardJson) {
  support::json::Writer w;
  w.beginObject();
  w.field("type", "card_json");
  w.field("data", cardJson);
  w.endObject();
  // No card id exists yet, so the pacing key names the API alone.
  CardRequest r{"POST", kCardsPath, w.text(), PacedCall{"cardkit.create"}, "Feishu card create"};
  auto data = perform(ctx, client, r);
  if (!data)
    return tl::unexpected(data.error());
  std::string id;
  if (auto st = ObjectReader(*data, "data").str("card_id", id).status(); !st)
    return localError(r.what + " decode failed: " + st.error().message);
  // Caught here, because later calls would refuse the empty id without showing that creation was
  // at fault.
  if (id.empty())
    return localError(r.what + ": the reply has no card_id");
  return id;
}

std::string cardEntityContent(const std::string& cardId) {
  support::json::Writer w;
  w.beginObject();
  w.field("type", "card");
  w.key("data").beginObject().field("card_id", cardId).endObject();
  w.endObject();
  return w.text();
}

ApiStatus streamCardText(const Context& ctx, Client& client, const std::string& cardId,
                         const std::string& elementId, const std::string& text,
                         std::int64_t sequence) {
  // Built before the id check, whose error carries it too.
  std::string what = fmt::format("Feishu card stream (card {}, element {})", cardId, elementId);
  if (auto bad = missingId(what, cardId, &elementId))
    return *bad;
  return operate(ctx, client,
                 CardRequest{"PUT", elementPath(cardId, elementId) + "/content",
                             operationBody("content", text, sequence),
                             PacedCall{"cardkit.content", PacedCall::Kind::Card, cardId},
                             std::move(what)});
}

ApiStatus updateCardElement(const Context& ctx, Client& client, const std::string& cardId,
                            const std::string& elementId, const std::string& elementJson,
                            std::int64_t sequence) {
  std::string what =
      fmt::format("Feishu card element update (card {}, element {})", cardId, elementId);
  if (auto bad = missingId(what, cardId, &elementId))
    return *bad;
  return operate(ctx, client,
                 CardRequest{"PUT", elementPath(cardId, elementId),
                             operationBody("element", elementJson, sequence),
                             PacedCall{"cardkit.element", PacedCall::Kind::Card, cardId},
                             std::move(what)});
}

ApiStatus updateCardSettings(const Context& ctx, Client& client, const std::string& cardId,
                             const std::string& settingsJson, std::int64_t sequence) {
  std::string what = fmt::format("Feishu card settings update (card {})", cardId);
  if (auto bad = missingId(what, cardId, nullptr))
    return *bad;
  return operate(
      ctx, client,
      CardRequest{"PATCH", std::string(kCardsPath) + "/" + escapePathSegment(cardId) + "/settings",
                  operationBody("settings", settingsJson, sequence),
                  PacedCall{"cardkit.settings", PacedCall::Kind::Card, cardId}, std::move(what)});
}

bool isCardKitUnavailable(const Error& e) {
  // Tested by code alone, as it may arrive with a failed status or in a decoded reply.
  if (e.code == kCodeScopeMissing)
    return true;
  // A 404 without a Feishu code is the gateway's: no such route at all.
  return e.kind == Error::Kind::HttpStatus && e.httpStatus == 404 && e.code == 0;
}

bool isStreamingEnded(const Error& e) {
  return e.code == kCodeStreamingTimeout || e.code == kCodeStreamingClosed;
}

} // namespace feishu
