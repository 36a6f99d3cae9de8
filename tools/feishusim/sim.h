#pragma once
// A stand-in for the Feishu Open Platform HTTP API, served on a loopback
// address so tests can drive the real client code without leaving the machine.
//
// Every request is recorded (raw and decoded) before it is answered; answers
// follow the platform's JSON envelope ({"code":0,"msg":...,"data":...}).
// Faults can be injected per route to make the next N requests (or every
// request) fail, stall, hang or lose their connection.
//
// Routes and their names:
//   token         POST   /open-apis/auth/v3/tenant_access_token/internal
//   send          POST   /open-apis/im/v1/messages?receive_id_type=...
//   update        PATCH  /open-apis/im/v1/messages/<message_id>
//   delete        DELETE /open-apis/im/v1/messages/<message_id>
//   upload_image  POST   /open-apis/im/v1/images         (multipart/form-data)
//   upload_file   POST   /open-apis/im/v1/files          (multipart/form-data)
//   resource      GET    /open-apis/im/v1/messages/<message_id>/resources/<key>?type=...
//   image         GET    /open-apis/im/v1/images/<image_key>
//   ws_endpoint   POST   /callback/ws/endpoint   (long-connection bootstrap)
//   ws            GET    /ws?...                 (WebSocket upgrade)
//   card_*        /open-apis/cardkit/v1/cards...   card entities (cardkit.h)
//   unknown       anything else (404)
//
// The fixed parts of a path are compared with the raw request target, so an
// escaped spelling of a fixed segment does not match; variable segments are
// percent-decoded and must not be empty.
//
// Requests to /open-apis/im/ routes must carry "Authorization: Bearer <token>"
// (any non-empty token); requests that break a route's documented shape are
// answered 400 {"code":99992402,"msg":"field validation failed: ..."} so a
// client that forgets a field fails here as it would against the platform.
// A card message (msg_type "interactive") whose send request body is larger
// than 30 KB is answered 400 {"code":230025,...}, as the platform does; a
// card Feishu could not build (a malformed card JSON 2.0 card, for instance,
// see cards.h) is answered 400 {"code":230099,...}, on a send and on an edit.
// A send may carry a de-duplication key "uuid" (at most 50 characters): within
// an hour of a message posted with that key, a send with the same key posts
// nothing and is answered as the first one was (code 0, the same message_id).
// Uploaded images and files become downloadable under the key they were given.
//
// Sent messages are kept with their latest content. An edit (PATCH) of an
// interactive card the simulator sent is refused with 400 and code 230099
// unless the card was sent with "config":{"update_multi":true} and the edit
// declares it too; more than 5 accepted edits of one message within a second
// are refused with 400 and code 230020 (Feishu's frequency limit).
// Feishu's other frequency limits hold as well (rates.h): more than 5 sends
// posting to one chat within a second are refused with 400 and code 230020,
// and more than 50 calls of one API per second or 1,000 per minute by one
// app (told apart by its token) with 429, code 99991400 and the headers
// x-ogw-ratelimit-limit and x-ogw-ratelimit-reset. Options::rates changes them.
//
// Chats: a send to a chat id the simulator does not know is refused with 400
// and code 230002 (the bot is not in the chat). A chat becomes known when a
// test adds it (addChat), the playground creates it, or a pushed message
// event names it. Only message ids the simulator issued can be edited; an
// edit of any other id is refused with 400 and code 230001, as is a recall
// of an id neither issued nor announced by a pushed event. A member's
// message is recalled only in a group where the bot is owner or
// administrator (ChatSpec::botAdmin); elsewhere the answer is 400 and code
// 230026. A message recalled already answers 400 and code 230011. A group
// message that does not mention the bot (Options::botOpenId) is pushed only
// while the app holds the permission to read all group messages
// (Options::groupMessagePermission); pushEvent refuses it otherwise.
//
// Long connection: the bootstrap route answers with the URL of the
// simulator's own WebSocket endpoint (same port, path /ws). Each binary
// WebSocket message there holds one protocol-buffers WsFrame
// (proto/ws_frame.proto). Frames the client sends are recorded; a ping
// (control frame, header type=ping) is answered with a pong. Events are pushed
// to the newest open connection as data frames, fragmented and duplicated on
// request; pushes are queued per connection and written in order without
// waiting for acknowledgements. A fault on the ws route replaces the upgrade
// (e.g. a 403 answer to the handshake).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "feishusim/rates.h"
#include "feishusim/cardkit.h"
#include "support/result.h"

namespace feishusim {

// Route names, as recorded in Request::route and accepted by setFault().
namespace route {
inline constexpr std::string_view kToken = "token";
inline constexpr std::string_view kSend = "send";
inline constexpr std::string_view kUpdate = "update";
inline constexpr std::string_view kRemove = "delete";
inline constexpr std::string_view kUploadImage = "upload_image";
inline constexpr std::string_view kUploadFile = "upload_file";
inline constexpr std::string_view kResource = "resource";
inline constexpr std::string_view kImage = "image";
inline constexpr std::string_view kWsEndpoint = "ws_endpoint";
inline constexpr std::string_view kWs = "ws";
inline constexpr std::string_view kUnknown = "unknown";
// Card entities; their rules are in cardkit.h.
inline constexpr std::string_view kCardCreate = "card_create";
inline constexpr std::string_view kCardUpdate = "card_update";
inline constexpr std::string_view kCardSettings = "card_settings";
inline constexpr std::string_view kCardElementsAdd = "card_elements_add";
inline constexpr std::string_view kCardElementUpdate = "card_element_update";
inline constexpr std::string_view kCardElementPatch = "card_element_patch";
inline constexpr std::string_view kCardElementDelete = "card_element_delete";
inline constexpr std::string_view kCardContent = "card_content";
} // namespace route

// One part of a multipart/form-data body.
struct Part {
  std::string name;
  std::optional<std::string> filename; // set for file parts
  std::string contentType;             // empty when the part has none
  std::string data;
};

struct Request {
  std::string route; // one of the route names above
  std::string method;
  std::string target; // raw request target, as sent
  std::string path;   // raw path (target without the query)
  std::vector<std::string> segments; // path segments, percent-decoded
  std::vector<std::pair<std::string, std::string>> query; // decoded, in order
  std::map<std::string, std::string> headers; // lower-case names; repeats joined by ", "
  std::string body;
  std::vector<Part> parts;               // multipart bodies, in body order
  std::optional<boost::json::value> json; // JSON bodies that parsed
  std::string bodyError; // why a JSON or multipart body could not be parsed
  // When the request reached the simulator (its head had been read), before
  // the simulator looked at it.
  std::chrono::steady_clock::time_point receivedAt;

  // First query parameter / header (name in any case) / part with that name.
  std::optional<std::string> param(std::string_view name) const;
  std::optional<std::string> header(std::string_view name) const;
  const Part* part(std::string_view name) const;
};

// A message the send route accepted, with the content of its latest accepted
// edit.
struct SentMessage {
  std::string id;
  std::string receiveId;
  std::string msgType;
  std::string content;
  std::string uuid; // the send's de-duplication key; empty when it had none
  int edits = 0;    // accepted edits
  // The card entity it carries (content {"type":"card","data":{"card_id":..}});
  // empty for any other message.
  std::string cardId;
};

// A change to what a chat shows, reported to Options::onMessage: a message
// the send route accepted, an accepted edit (the message with its new
// content) or a delete (only the id is set).
struct MessageChange {
  enum class Kind { Sent, Edited, Deleted };
  Kind kind = Kind::Sent;
  SentMessage message;
};

// What the token route answers. A non-zero code answers {"code","msg"} only.
struct TokenAnswer {
  std::int64_t expire = 7200;
  int code = 0;
  std::string msg = "ok";
  bool emptyToken = false; // answer code 0 with "tenant_access_token":""
};

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";

// A misbehaviour applied to requests of one route. The delay (if any) is
// waited first, then the action is taken.
struct Fault {
  enum class Action {
    Answer, // the replacement answer below if status is set, else the normal one
    Hang,   // never answer; ends when the client disconnects or stop() runs
    Close,  // close the connection without answering (clients such as libcurl
            // resend once when this happens on a reused connection)
    LoseAnswer, // handle the request as usual (a send posts its message), then
                // close the connection without answering: the answer is lost
    Cut,    // send the answer's head and half its body, then reset the
            // connection (a connection lost in the middle of the body)
  };
  Action action = Action::Answer;
  std::optional<int> status;
  std::string body;
  std::string contentType = std::string(kJsonType);
  std::vector<std::pair<std::string, std::string>> headers; // extra answer headers
  std::chrono::milliseconds delay{0};
  unsigned count = 1; // requests affected; 0 = every request until cleared
  // With Action::Answer: the answer's head promises the whole body but only
  // this many bytes of it are sent; then the connection is closed, or kept
  // open without sending more when hangAfterCut is set.
  std::optional<std::size_t> cutAfter;
  bool hangAfterCut = false;

  static Fault respond(int status, std::string body,
                       std::string contentType = std::string(kJsonType));
  static Fault delayed(std::chrono::milliseconds d);
  static Fault hang();
  static Fault close();
  static Fault loseAnswer();
  // The normal answer, cut off after `bytes` bytes of its body.
  static Fault cutBody(std::size_t bytes);
  static Fault cut(); // the normal answer (or a replacement set with respond), cut short

  Fault& times(unsigned n) { count = n; return *this; }
  Fault& always() { count = 0; return *this; }
  Fault& after(std::chrono::milliseconds d) { delay = d; return *this; }
  Fault& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Fault& thenHang() { hangAfterCut = true; return *this; }
};

// How a request was dealt with, reported to Options::onRequest.
struct Outcome {
  enum class Kind { Answered, Hanging, Closed };
  Kind kind = Kind::Answered;
  int status = 0; // HTTP status when answered
};

// What the bootstrap route (ws_endpoint) answers:
// {"code":..,"msg":..,"data":{"URL":..,"ClientConfig":{"PingInterval":..,
//  "ReconnectInterval":..,"ReconnectCount":-1,"ReconnectNonce":0}}}
// The body must be a JSON object with non-empty "AppID" and "AppSecret"
// strings, else the answer is 400 field validation failed.
struct EndpointAnswer {
  int code = 0;
  std::string msg = "ok";
  // nullopt: the simulator's own WebSocket URL (see wsUrl()); "" is sent as an
  // empty URL.
  std::optional<std::string> url;
  bool nullData = false; // "data": null
  std::int32_t serviceId = 7;
  bool includeServiceId = true;                     // service_id in the simulator's own URL
  std::optional<std::int64_t> pingInterval = 120;   // seconds; nullopt: key left out
  std::optional<std::int64_t> reconnectInterval = 5; // seconds; nullopt: key left out
  bool nullClientConfig = false; // "ClientConfig": null
};

// One WebSocket message received from a client. Binary messages are parsed
// as a WsFrame; text messages and binary ones that do not parse are recorded
// with parsed == false and only their bytes.
struct ReceivedFrame {
  std::chrono::steady_clock::time_point at;
  std::string bytes;
  bool binary = true;
  bool parsed = false;
  std::uint64_t seqId = 0;
  std::uint64_t logId = 0;
  std::int32_t service = 0;
  std::int32_t method = 0;
  std::vector<std::pair<std::string, std::string>> headers; // in wire order
  std::optional<std::string> payload; // nullopt when the field is absent
  std::string payloadEncoding;
  std::string payloadType;
  std::string logIdNew;
  int connection = 0; // WsConnection::id of the connection it came on

  // Value of the first header with this key.
  std::optional<std::string> header(std::string_view key) const;
  bool isAck() const { return parsed && method == 1; }
  bool isPing() const { return parsed && method == 0 && header("type") == "ping"; }
};

// A WebSocket connection the simulator accepted.
struct WsConnection {
  int id = 0;         // 0, 1, 2, ... in order of acceptance over the simulator's life
  std::string target; // request target of the upgrade, as sent
  std::int32_t service = 0; // service_id from the target's query; 0 when absent or not a number
  bool open = true;   // false once closed, dropped or told to close
};

// A frame to push. Every field is written as given; the optional strings and
// the payload are left out of the encoding when nullopt.
struct OutFrame {
  std::uint64_t seqId = 0;
  std::uint64_t logId = 0;
  std::optional<std::int32_t> service; // nullopt: the connection's service id
  std::int32_t method = 1;            // 0 control, 1 data
  std::vector<std::pair<std::string, std::string>> headers; // in this order
  std::optional<std::string> payload;
  std::optional<std::string> payloadEncoding = std::string();
  std::optional<std::string> payloadType = std::string();
  std::optional<std::string> logIdNew = std::string();
};

// How pushEvent sends an event.
struct EventPush {
  int fragments = 1; // the payload is split into this many nearly equal pieces
  // Fragment indices in send order; default 0..fragments-1. Indices may repeat
  // or be left out (an event that never completes).
  std::vector<int> order;
  int copies = 1;          // the whole sequence is sent this many times
  std::uint64_t seqId = 0; // 0: each frame gets the next SeqID; else every frame uses this one
  std::string type = "event"; // value of the "type" header
};

// A chat the bot is in.
struct ChatSpec {
  bool p2p = false;
  bool botAdmin = false; // the bot owns or administers the group; never in a p2p chat
};

struct Options {
  std::string host = "127.0.0.1"; // must be a loopback address
  std::uint16_t port = 0;         // 0 = any free port
  unsigned threads = 2;
  std::size_t bodyLimit = 64u << 20;
  // Markdown tables a card JSON 2.0 card may hold; Feishu refuses a card
  // with more (230099, card error 11310). Reports disagree on the number.
  std::size_t cardTableLimit = 3;
  // How long a send's "uuid" keeps a second send with that key from posting.
  std::chrono::milliseconds dedupWindow = std::chrono::hours(1);
  // Feishu's frequency limits; a test or benchmark that must go past them
  // (to measure something else, or to see the refusals) sets its own.
  RateLimits rates;
  // The clock the time-window rules read (the uuid window, the rates);
  // the steady clock when empty. It must never go back. It is called with a
  // simulator lock held and must not call the simulator.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Called on a server thread once per request, when it is answered, starts
  // hanging or has its connection closed. No simulator lock is held; it must
  // not call start() or stop().
  std::function<void(const Request&, const Outcome&)> onRequest;
  // Called on a server thread for every accepted send, edit and delete of a
  // message, one at a time and in the order the simulator accepted them. No
  // simulator lock is held; it must not block.
  std::function<void(const MessageChange&)> onMessage;
  // Whether the app may read every group message; without it a group message
  // reaches the bot only when it mentions the bot.
  bool groupMessagePermission = false;
  // The bot's open_id, as a mention of the bot names it.
  std::string botOpenId = "ou_sim_bot";
  // Card entities: whether the app holds the cardkit:card:write permission
  // (without it every CardKit call is refused; see also
  // Simulator::setCardKitPermission), and how long streaming stays on after
  // it was turned on.
  bool cardKitPermission = true;
  std::chrono::milliseconds streamingLimit = std::chrono::minutes(10);
  // Called like onMessage, in the same order, for every change of a card
  // entity: created, changed by a call, or its streaming ended by the time
  // limit (noticed at the card's next call or send).
  std::function<void(const CardChange&)> onCard;
};

class Simulator {
public:
  Simulator();
  ~Simulator(); // stops
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Binds and starts serving. Fails if already running, if the host is not a
  // loopback address, or if the port cannot be bound.
  support::Status start(Options options = {});
  // Closes the listener and every connection (hanging ones and WebSockets
  // too, without a close handshake) and joins the server threads. Recorded
  // requests and frames, faults and resources are kept.
  void stop();
  bool running() const;
  std::string baseUrl() const; // "http://127.0.0.1:PORT"; empty when not running
  std::uint16_t port() const;

  void setTokenAnswer(TokenAnswer answer);
  // A message sent through the simulator, as its chat now shows it.
  std::optional<SentMessage> message(const std::string& id) const;
  // Every message posted through the simulator, in the order posted.
  std::vector<SentMessage> messages() const;
  // Bytes served by the resource and image routes under this key.
  void addResource(std::string key, std::string bytes, std::string contentType);
  // Bytes and content type stored under this key (uploaded or added).
  std::optional<std::pair<std::string, std::string>> resource(const std::string& key) const;

  // Chats the bot is in; adding a known chat again replaces its spec.
  void addChat(const std::string& chatId, ChatSpec spec = {});
  std::optional<ChatSpec> chat(const std::string& chatId) const;
  // A member's message that reached the bot other than through pushEvent
  // (a callback test's event), so that its recall is judged as Feishu would.
  void addMemberMessage(const std::string& messageId, const std::string& chatId);
  // The app's permission to read all group messages (Options::groupMessagePermission).
  void setGroupMessagePermission(bool granted);
  bool groupMessagePermission() const;
  std::string botOpenId() const;
  // Whether Feishu would hand this event payload to the bot: anything but a
  // group message that does not mention the bot while the permission is off.
  bool delivers(const std::string& payloadJson) const;
  // Card entities (cardkit.h). The switch takes effect with the next call.
  void setCardKitPermission(bool granted);
  bool cardKitPermission() const;
  std::optional<CardEntity> card(const std::string& cardId) const;
  // The text of a markdown, plain_text or div element; nullopt when the card
  // or the element does not exist.
  std::optional<std::string> elementText(const std::string& cardId,
                                         const std::string& elementId) const;
  // Every CardKit call since the last clear(), in the order answered.
  std::vector<CardCall> cardCalls() const;
  // The card a message shows now: the JSON of the card entity it carries, or
  // its own content.
  std::optional<std::string> shownCard(const std::string& messageId) const;

  void setEndpointAnswer(EndpointAnswer answer);
  // The simulator's own WebSocket URL as the bootstrap route sends it:
  // "ws://127.0.0.1:PORT/ws?device_id=sim&service_id=<serviceId>" (without
  // service_id when the endpoint answer leaves it out); empty when not running.
  std::string wsUrl() const;

  // Long connection. Pushes go to the newest open connection and fail when
  // none is open; they are queued and written in order, and return at once.
  // Pushes whose SeqID the simulator picks are numbered 1, 2, 3, ... for the
  // simulator's life; every pushed frame gets its own LogID.
  // Payload of the pong answering each ping; nullopt: pongs carry no payload.
  void setPongConfig(std::optional<std::string> json);
  // Whether pings are answered (the default). Unanswered pings are still
  // recorded; together with pushing nothing this plays a far end that is
  // gone while its socket stays open.
  void setAnswerPings(bool answer);
  // Sends the data frames of one event (headers type, message_id, sum, seq,
  // trace_id in that order; payload_encoding and payload_type ""; LogIDNew
  // set). Returns the SeqIDs in send order. A message event's chat and
  // message become known; one Feishu would not deliver (see delivers) is
  // refused and nothing is sent.
  support::Result<std::vector<std::uint64_t>>
  pushEvent(const std::string& messageId, const std::string& payloadJson, EventPush opts = {});
  support::Status pushFrame(const OutFrame& frame);
  // Arbitrary bytes as one binary (or text) WebSocket message.
  support::Status pushRaw(std::string bytes, bool binary = true);
  // Closes the TCP connection of every open WebSocket without a close
  // handshake. Pushes fail from the moment this returns.
  void dropConnections();
  // Sends a WebSocket close with this code on the newest open connection,
  // after the pushes already queued on it.
  support::Status closeNewest(std::uint16_t code = 1000);

  // Recorded since the last clear(): received messages, the parsed frames
  // with method 1 (acknowledgements), pings, (SeqID, time) of each pushed
  // frame in push order, and accepted connections.
  std::vector<ReceivedFrame> received() const;
  std::vector<ReceivedFrame> acks() const;
  std::vector<ReceivedFrame> pings() const;
  std::vector<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> pushes() const;
  std::vector<WsConnection> wsConnections() const;
  std::size_t wsConnectionCount() const;
  // Block until at least n are recorded; false if the timeout passed first.
  bool waitForAcks(std::size_t n, std::chrono::milliseconds timeout) const;
  bool waitForPings(std::size_t n, std::chrono::milliseconds timeout) const;
  bool waitForWsConnections(std::size_t n, std::chrono::milliseconds timeout) const;
  // Blocks until n received messages satisfy pred. pred runs on the calling
  // thread without a simulator lock held, once per message.
  bool waitForReceived(const std::function<bool(const ReceivedFrame&)>& pred, std::size_t n,
                       std::chrono::milliseconds timeout) const;

  // Replaces the route's faults with this one. Fails for an unknown route name.
  [[nodiscard]] support::Status setFault(std::string_view route, Fault fault);
  // Queues a fault that applies once the route's earlier faults are used up.
  [[nodiscard]] support::Status addFault(std::string_view route, Fault fault);
  void clearFaults();

  std::vector<Request> requests() const;
  std::vector<Request> requests(std::string_view route) const;
  // Forgets recorded requests, received frames, pushes and connections (open
  // connections stay open and usable).
  void clear();
  // Blocks until at least n requests of the route were recorded since the
  // last clear(); false if the timeout passed first.
  bool waitForRequests(std::string_view route, std::size_t n,
                       std::chrono::milliseconds timeout) const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace feishusim
