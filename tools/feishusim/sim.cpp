/*
 * Runs a loopback HTTP server that answers Feishu's Open API routes from memory and hands
 * WebSocket upgrades to the long-connection hub. A Session reads a request and gives it to
 * State::handle, which takes a planned fault, builds the answer, logs the request and queues
 * changes for the observers; the Session then delays, breaks or writes that answer as the fault
 * demands. State::mu guards what requests and the Simulator's methods share, the hub locks for
 * itself, and lifeMu guards the running server and its address. start() fills in the options and
 * address before the server threads exist; stop() detaches the hub's connections before it stops
 * and joins those threads.
 */
#include "feishusim/sim.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <variant>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "feishusim/cards.h"
#include "feishusim/chats.h"
#include "feishusim/longconn.h"
#include "support/json.h"

namespace feishusim {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace bj = boost::json;
namespace urls = boost::urls;
using Tcp = asio::ip::tcp;

// Platform error codes the simulator answers with.
constexpr int kFieldValidation = 99992402;
constexpr int kMissingToken = 99991661;
constexpr int kResourceNotFound = 234003;
constexpr int kCardNotShared = 230099;
constexpr int kMessageRateLimit = 230020;
constexpr int kUploadTooLarge = 234006;
constexpr int kUploadEmpty = 234010;
// Upload limits: an image up to 10 MB, a file up to 30 MB, neither empty.
constexpr std::size_t kImageUploadLimit = 10u << 20;
constexpr std::size_t kFileUploadLimit = 30u << 20;
constexpr std::size_t kUuidMaxLength = 50;

// A request head above this size makes the header read fail; the session then closes the
// connection without an answer and without a log entry.
constexpr std::size_t kHeaderLimit = 64 * 1024;

// Changes ASCII letters only, whatever the locale, and leaves bytes of UTF-8 sequences as they
// are. Header names are stored in this form, and Request::header() applies it to the name it looks
// up.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && beast::iequals(s.substr(0, prefix.size()), prefix);
}

// True when s holds lit at pos (pos may lie past the end).
bool at(std::string_view s, std::size_t pos, std::string_view lit) {
  // The size check must come first, since substr() throws when pos lies past the end.
  return pos <= s.size() && s.substr(pos).starts_with(lit);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Value of a parameter of a header such as
// `form-data; name="file"; filename="a b.pdf"` or `multipart/form-data; boundary=x`.
// Quoted values may contain ';' and backslash-escaped characters.
std::optional<std::string> headerParam(std::string_view header, std::string_view name) {
  // Skips the leading value ("form-data") and then goes from one ';' to the next. At the top of
  // the loop i stands on a ';' or is npos, which ends the search.
  std::size_t i = header.find(';');
  while (i != std::string_view::npos && i < header.size()) {
    ++i; // past ';'
    std::size_t keyEnd = i;
    while (keyEnd < header.size() && header[keyEnd] != '=' && header[keyEnd] != ';')
      ++keyEnd;
    std::string_view key = trim(header.substr(i, keyEnd - i));
    std::string value;
    i = keyEnd;
    if (i < header.size() && header[i] == '=') {
      ++i;
      while (i < header.size() && (header[i] == ' ' || header[i] == '\t'))
        ++i;
      if (i < header.size() && header[i] == '"') {
        ++i;
        while (i < header.size() && header[i] != '"') {
          // The backslash is dropped and the character behind it kept, so "a\"b" gives a"b without
          // ending the value. A backslash that ends the header stands for itself.
          if (header[i] == '\\' && i + 1 < header.size())
            ++i;
          value.push_back(header[i++]);
        }
        // Whatever follows the closing quote is ignored up to the next ';'. Searching from here,
        // and not from the start of the value, is what lets a quoted file name contain a ';'.
        i = header.find(';', i);
      } else {
        std::size_t end = header.find(';', i);
        value = std::string(trim(header.substr(i, end == std::string_view::npos ? end : end - i)));
        i = end;
      }
    }
    // The first parameter of that name wins. One written without '=' is found with an empty value,
    // which differs from the nullopt for a missing one.
    if (beast::iequals(key, name))
      return value;
  }
  return std::nullopt;
}

support::Result<std::vector<Part>> parseMultipart(std::string_view body,
                                                  std::string_view boundary) {
  // With the boundary x, delim is "--x" and next is "\r\n--x". The line break before a boundary
  // belongs to the boundary, so "abc\r\n--x" yields the three data bytes "abc" and no trailing
  // line break.
  const std::string delim = "--" + std::string(boundary);
  const std::string next = "\r\n" + delim;
  std::size_t pos;
  // A boundary at the very start of the body has no line break before it, so it is tested without
  // one; anywhere else the search needs the form with the line break.
  if (at(body, 0, delim)) {
    pos = delim.size();
  } else {
    pos = body.find(next); // after a preamble
    if (pos == std::string_view::npos)
      return support::fail("multipart body has no opening boundary");
    pos += next.size();
  }
  std::vector<Part> parts;
  for (;;) {
    // Here pos stands just behind a boundary on each round. Two dashes mark the last one, and what
    // follows them is ignored; if the first boundary is already the last, the result is an empty
    // list.
    if (at(body, pos, "--"))
      return parts;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t'))
      ++pos;
    if (!at(body, pos, "\r\n"))
      return support::fail("multipart boundary line is malformed or the body is cut short");
    pos += 2;

    std::string_view head;
    std::size_t dataStart;
    // The blank line follows the boundary line at once, so head stays empty. Such a part gets
    // through this step but is refused below because it has no name.
    if (at(body, pos, "\r\n")) {
      dataStart = pos + 2; // a part without headers
    } else {
      std::size_t headEnd = body.find("\r\n\r\n", pos);
      if (headEnd == std::string_view::npos)
        return support::fail("multipart part headers are not terminated");
      head = body.substr(pos, headEnd - pos);
      dataStart = headEnd + 4;
    }
    std::size_t end = body.find(next, dataStart);
    if (end == std::string_view::npos)
      return support::fail("multipart part is not followed by a boundary");

    Part part;
    // Kept apart from part.name so that name="" counts as a name, while a part without the
    // parameter is an error.
    bool named = false;
    while (!head.empty()) {
      std::size_t eol = head.find("\r\n");
      // On the last header line eol is npos, and substr() then takes the whole rest; the next
      // statement empties head, which ends the loop.
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos)
        return support::failf("multipart part header without a colon: {}", line);
      std::string_view key = trim(line.substr(0, colon));
      std::string_view value = trim(line.substr(colon + 1));
      if (beast::iequals(key, "content-disposition")) {
        if (!startsWithNoCase(value, "form-data"))
          return support::failf("multipart part is not form-data: {}", value);
        if (auto n = headerParam(value, "name")) {
          part.name = *n;
          named = true;
        }
        part.filename = headerParam(value, "filename");
      } else if (beast::iequals(key, "content-type")) {
        part.contentType = std::string(value);
      }
    }
    if (!named)
      return support::fail("multipart part has no name");
    part.data = std::string(body.substr(dataStart, end - dataStart));
    parts.push_back(std::move(part));
    // Moves behind the boundary that ended this part, where the next round expects to start.
    pos = end + next.size();
  }
}

// What a request is answered with, and at most one change of each kind for the observers. handle()
// moves a change into the queue when the matching observer is set, so the session deals only with
// the HTTP side.
struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = std::string(kJsonType);
  std::vector<std::pair<std::string, std::string>> headers;
  bool upgrade = false; // hand the connection to the long-connection hub
  std::optional<MessageChange> change; // reported to Options::onMessage
  std::optional<CardChange> cardChange; // reported to Options::onCard
};

Answer fromCardKit(cardkit::Reply reply) {
  Answer a{reply.status, std::move(reply.body), std::string(kJsonType)};
  a.cardChange = std::move(reply.change);
  return a;
}

Answer jsonAnswer(int status, const bj::object& o) {
  auto text = support::json::encode(o);
  // If the object cannot be encoded, the client still gets a valid JSON body, an empty object,
  // under the intended status.
  return Answer{status, text ? *text : std::string("{}"), std::string(kJsonType)};
}

// Without data the body has no "data" member at all, just code 0 and the message.
Answer success(std::optional<bj::object> data = std::nullopt) {
  bj::object o{{"code", 0}, {"msg", "success"}};
  if (data)
    o["data"] = std::move(*data);
  return jsonAnswer(200, o);
}

// Feishu refuses a card message whose request body is over 30 KB with HTTP
// 400 and code 230025, before it looks at the card itself.
constexpr std::size_t kCardRequestLimit = 30 * 1024;
constexpr int kMessageTooLarge = 230025;

std::optional<Answer> cardTooLarge(const Request& r, std::string_view msgType) {
  // The limit is inclusive: a body of 30720 bytes passes and one of 30721 is refused. The whole
  // request body is measured, with its other members and the escapes around the card, not the card
  // text alone.
  if (msgType != "interactive" || r.body.size() <= kCardRequestLimit)
    return std::nullopt;
  return jsonAnswer(400, {{"code", kMessageTooLarge},
                          {"msg", "The message content exceeds the size limit: the request body "
                                  "of a card message may not be larger than 30 KB."}});
}

// The card check of cards.h, as Feishu answers it.
std::optional<Answer> cardRefused(std::string_view content, std::size_t maxTables) {
  auto bad = checkCard(content, maxTables);
  if (!bad)
    return std::nullopt;
  return jsonAnswer(400, {{"code", kCardContentFailed}, {"msg", bad->msg}});
}

Answer refusalAnswer(const Refusal& r) {
  return jsonAnswer(r.status, {{"code", r.code}, {"msg", r.msg}});
}

Answer invalid(std::string_view detail) {
  return jsonAnswer(400, {{"code", kFieldValidation},
                          {"msg", "field validation failed: " + std::string(detail)}});
}

struct RoutePattern {
  std::string_view method;
  std::string_view path; // segments joined by '/'; "*" = any non-empty segment
  std::string_view name;
};

constexpr RoutePattern kRoutes[] = {
    {"POST", "open-apis/auth/v3/tenant_access_token/internal", route::kToken},
    {"POST", "open-apis/im/v1/messages", route::kSend},
    {"PATCH", "open-apis/im/v1/messages/*", route::kUpdate},
    {"DELETE", "open-apis/im/v1/messages/*", route::kRemove},
    {"POST", "open-apis/im/v1/images", route::kUploadImage},
    {"POST", "open-apis/im/v1/files", route::kUploadFile},
    {"GET", "open-apis/im/v1/messages/*/resources/*", route::kResource},
    {"GET", "open-apis/im/v1/images/*", route::kImage},
    {"POST", "callback/ws/endpoint", route::kWsEndpoint},
    {"GET", "ws", route::kWs},
    {"POST", "open-apis/cardkit/v1/cards", route::kCardCreate},
    {"PUT", "open-apis/cardkit/v1/cards/*", route::kCardUpdate},
    {"PATCH", "open-apis/cardkit/v1/cards/*/settings", route::kCardSettings},
    {"POST", "open-apis/cardkit/v1/cards/*/elements", route::kCardElementsAdd},
    {"PUT", "open-apis/cardkit/v1/cards/*/elements/*", route::kCardElementUpdate},
    {"PATCH", "open-apis/cardkit/v1/cards/*/elements/*", route::kCardElementPatch},
    {"DELETE", "open-apis/cardkit/v1/cards/*/elements/*", route::kCardElementDelete},
    {"PUT", "open-apis/cardkit/v1/cards/*/elements/*/content", route::kCardContent},
};

// Routes that need "Authorization: Bearer <token>".
bool needsToken(std::string_view name) {
  // These three come before a client has a token: two carry the app's credentials in their body,
  // and the WebSocket is opened with a URL that the endpoint answer supplied.
  return name != route::kToken && name != route::kWsEndpoint && name != route::kWs;
}

std::string wsUrlFor(std::string_view base, const EndpointAnswer& a) {
  std::string url = std::string(base) + "?device_id=sim";
  if (a.includeServiceId)
    url += "&service_id=" + std::to_string(a.serviceId);
  return url;
}

bool knownRoute(std::string_view name) {
  // Not in the table but accepted, so that a fault can also be set for requests that match no
  // route.
  if (name == route::kUnknown)
    return true;
  return std::any_of(std::begin(kRoutes), std::end(kRoutes),
                     [&](const RoutePattern& p) { return p.name == name; });
}

// Fixed segments compare with the raw path; variable ones must decode to
// something non-empty.
std::string_view routeOf(std::string_view method, const std::vector<std::string>& raw,
                         const std::vector<std::string>& decoded) {
  for (const auto& p : kRoutes) {
    if (p.method != method)
      continue;
    std::size_t i = 0;
    bool match = true;
    std::string_view rest = p.path;
    for (; match && !rest.empty(); ++i) {
      std::size_t slash = rest.find('/');
      std::string_view want = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
      // The bounds check comes first, so a path shorter than the pattern fails here before raw or
      // decoded is indexed. A fixed segment written with percent escapes does not match, even if
      // it would decode to the same word.
      match = i < raw.size() && (want == "*" ? !decoded[i].empty() : raw[i] == want);
    }
    // Matching every pattern segment is not enough, as the path may go on. A trailing '/' counts
    // too: it adds an empty segment, so "/open-apis/im/v1/messages/" is neither the send route nor
    // an edit of a message.
    if (match && i == raw.size())
      return p.name;
  }
  return route::kUnknown;
}

// Everything about a request that is recorded, plus whether its target parsed.
Request describe(const http::request<http::string_body>& req, bool& targetOk) {
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.path = r.target.substr(0, r.target.find('?'));
  for (const auto& f : req) {
    // Names are lowered so that Request::header() finds them in any spelling. A header sent twice
    // becomes one value, as in "a, b".
    auto [it, inserted] = r.headers.emplace(lower(f.name_string()), std::string(f.value()));
    if (!inserted)
      it->second += ", " + std::string(f.value());
  }
  r.body = req.body();

  std::vector<std::string> raw;
  // Fails for a target that is not a path with an optional query, such as "*". The request is
  // still described and logged, under the unknown route, and answer() refuses it with 400.
  auto url = urls::parse_origin_form(r.target);
  targetOk = url.has_value();
  if (targetOk) {
    // The raw segments serve only to find the route; the decoded ones are kept in the request,
    // where answer() takes message ids and resource keys from them.
    for (auto s : url->encoded_segments())
      raw.emplace_back(s);
    for (auto s : url->segments())
      r.segments.push_back(s);
    // Forms encode spaces in queries as '+'.
    for (auto p : url->params(urls::encoding_opts(true, false, false)))
      r.query.emplace_back(p.key, p.has_value ? p.value : std::string());
    r.route = std::string(routeOf(r.method, raw, r.segments));
  } else {
    r.route = std::string(route::kUnknown);
  }

  std::string ctype = lower(r.header("content-type").value_or(""));
  // The bootstrap body is read as JSON whatever its declared type.
  if ((ctype.starts_with("application/json") || r.route == route::kWsEndpoint) && !r.body.empty()) {
    // A body that does not parse is no failure here: the reason goes into bodyError, and the route
    // that needs the body answers with it. An empty body leaves both json and bodyError unset.
    if (auto v = support::json::parse(r.body))
      r.json = std::move(*v);
    else
      r.bodyError = "JSON body: " + v.error().message;
  } else if (ctype.starts_with("multipart/form-data")) {
    // Read from the header as sent, not from the lowered ctype, because a boundary is
    // case-sensitive.
    auto boundary = headerParam(r.header("content-type").value_or(""), "boundary");
    if (!boundary || boundary->empty()) {
      r.bodyError = "multipart body without a boundary";
    } else if (auto parts = parseMultipart(r.body, *boundary)) {
      r.parts = std::move(*parts);
    } else {
      r.bodyError = parts.error().message;
    }
  }
  return r;
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

// A string member of a JSON object body, if present and non-empty.
std::optional<std::string> member(const Request& r, std::string_view key) {
  // An empty string counts as missing, so the checks for required members refuse "" as well, and a
  // value this returns is never empty.
  if (!r.json || !r.json->is_object())
    return std::nullopt;
  const bj::value* v = r.json->as_object().if_contains(key);
  if (!v || !v->is_string() || v->as_string().empty())
    return std::nullopt;
  return std::string(v->as_string());
}

// A multipart field (a part without a filename).
std::optional<std::string> field(const Request& r, std::string_view name) {
  // A part with a filename is an upload and not a form value, so it does not satisfy a check for a
  // field such as file_type.
  const Part* p = r.part(name);
  if (!p || p->filename)
    return std::nullopt;
  return p->data;
}

struct Resource {
  std::string bytes;
  std::string contentType;
};

// What one request turned into: its record (for the observer), the fault that
// applies, and the answer to send when the fault does not replace it.
struct Plan {
  // Set only when there is an onRequest observer. It is a copy apart from the log, since clear()
  // may empty the log before the session gets to report the outcome.
  std::shared_ptr<const Request> request;
  std::optional<Fault> fault;
  Answer answer;
};

class State {
public:
  // Fixed while the server runs: written by start() before the server threads exist.
  Options opts;

  // Held while a request is answered and logged, so ids, log entries and queued changes share one
  // order. It is released before an observer runs, which may therefore call back into the
  // Simulator.
  mutable std::mutex mu;
  // Notified after each handled request; waitForRequests() waits on it together with mu.
  mutable std::condition_variable cv;
  std::vector<Request> log;
  // Planned faults by route name. The front one applies to the next request of that route, and
  // those behind it wait until it is used up.
  std::map<std::string, std::deque<Fault>, std::less<>> faults;
  std::map<std::string, Resource, std::less<>> resources;
  TokenAnswer token;
  EndpointAnswer endpoint;
  // Raised before use, so the first ids are "t-1", "om_1", "img_1" and "file_1". Neither clear()
  // nor a restart resets them, which keeps ids unique for the life of the Simulator.
  std::uint64_t tokens = 0, messages = 0, images = 0, files = 0;
  // "ws://host:port/ws"; fixed while the server runs, like opts.
  std::string wsBase;
  longconn::Hub hub; // has its own lock
  ChatBook chats;    // under mu
  cardkit::Store cards; // guarded by mu

  // arrivedAt: when the request's head had been read.
  Plan handle(const http::request<http::string_body>& req,
              std::chrono::steady_clock::time_point arrivedAt) {
    const auto receivedAt = arrivedAt;
    bool targetOk = true;
    Request r = describe(req, targetOk);
    r.receivedAt = receivedAt;
    Plan plan;
    {
      std::lock_guard lock(mu);
      plan.fault = takeFault(r.route);
      // Under these actions the request takes effect even if the client hears nothing: with
      // LoseAnswer a message is posted and logged, then the connection closes. Hang and Close skip
      // answer(), so they leave only the log entry.
      const bool answers = !plan.fault || plan.fault->action == Fault::Action::Answer ||
                           plan.fault->action == Fault::Action::Cut ||
                           plan.fault->action == Fault::Action::LoseAnswer;
      // A fault with its own status replaces the work as well as the reply: answer() does not run,
      // so no id is issued, nothing is stored and no rate window is charged.
      if (answers && plan.fault && plan.fault->status)
        plan.answer = Answer{*plan.fault->status, plan.fault->body, plan.fault->contentType,
                             plan.fault->headers};
      else if (answers)
        plan.answer = answer(r, req, targetOk);
      // Copied here because the next statement moves r into the log.
      if (opts.onRequest)
        plan.request = std::make_shared<const Request>(r);
      // Refused, failed and unknown requests are logged too, so the log shows what the client sent
      // and not what was accepted.
      log.push_back(std::move(r));
      // Reported under the order of acceptance, but outside mu.
      if (plan.answer.cardChange && opts.onCard)
        changeQueue.emplace_back(std::move(*plan.answer.cardChange));
      if (plan.answer.change && opts.onMessage)
        changeQueue.emplace_back(std::move(*plan.answer.change));
    }
    cv.notify_all();
    // Runs before the session sends the answer. Unless another thread is already reporting, the
    // observer has therefore heard of the change by the time the client learns that its request
    // succeeded.
    if (opts.onMessage || opts.onCard)
      reportChanges();
    return plan;
  }

  // Changes waiting to be reported, and whether a thread is reporting them:
  // one reporter at a time keeps the observer's view in acceptance order.
  std::deque<std::variant<MessageChange, CardChange>> changeQueue;
  bool reporting = false;

  void reportChanges() {
    std::unique_lock lock(mu);
    // The thread that is reporting looks at the queue again under mu after each callback, so a
    // change queued just before this return is picked up by that thread.
    if (reporting)
      return;
    reporting = true;
    while (!changeQueue.empty()) {
      auto c = std::move(changeQueue.front());
      changeQueue.pop_front();
      // The callback runs without mu, so other requests go on and the observer may call the
      // Simulator. The change was moved out of the queue first, because the queue may grow
      // meanwhile.
      lock.unlock();
      try {
        // The callbacks need no check for being empty: handle() queues a change only if the
        // observer for its kind is set.
        if (auto* message = std::get_if<MessageChange>(&c))
          opts.onMessage(*message);
        else
          opts.onCard(std::get<CardChange>(c));
      } catch (const std::exception& e) {
        // An exception must not leave the loop: reporting would stay true, and each later call
        // would return at once without reporting anything.
        std::fprintf(stderr, "feishusim: message observer failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "feishusim: message observer failed\n");
      }
      lock.lock();
    }
    reporting = false;
  }

  // The time used for repeated sends, rate limits and card entities; opts.clock can replace it. It
  // is called with mu held, so a clock must not call a Simulator method that takes mu.
  std::chrono::steady_clock::time_point now() const {
    return opts.clock ? opts.clock() : std::chrono::steady_clock::now();
  }

  std::size_t countLocked(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(
        log.begin(), log.end(), [&](const Request& r) { return r.route == name; }));
  }

private:
  std::optional<Fault> takeFault(const std::string& name) {
    auto it = faults.find(name);
    if (it == faults.end() || it->second.empty())
      return std::nullopt;
    Fault f = it->second.front();
    // A fault with count 2 applies to two requests: the first leaves 1, the second brings it to 0
    // and removes it. A count of 0 or less is never used up, so the fault stays until setFault()
    // or clearFaults() and those queued behind it do not get a turn.
    if (f.count > 0 && --it->second.front().count == 0)
      it->second.pop_front();
    return f;
  }

  // ---- Sent messages and their edits (mu held) ----

  static bool declaresUpdateMulti(const std::optional<std::string>& content) {
    if (!content)
      return false;
    auto card = support::json::parse(*content);
    if (!card || !card->is_object())
      return false;
    const bj::value* config = card->as_object().if_contains("config");
    const bj::value* flag =
        config != nullptr && config->is_object() ? config->as_object().if_contains("update_multi")
                                                 : nullptr;
    // Card JSON 2.0 cards are shared unless they say otherwise.
    const bj::value* schema = card->as_object().if_contains("schema");
    // Only a missing flag falls back on the schema. A 2.0 card with "update_multi":false is not
    // shared, the same card without the flag is, and a 1.0 card needs the flag set to true.
    if (flag == nullptr && schema != nullptr && schema->is_string() && schema->get_string() == "2.0")
      return true;
    return flag != nullptr && flag->is_bool() && flag->get_bool();
  }


  void recordMessage(const std::string& id, const Request& r,
                     std::chrono::steady_clock::time_point at) {
    SentMessage m;
    m.id = id;
    m.receiveId = member(r, "receive_id").value_or("");
    m.msgType = member(r, "msg_type").value_or("");
    m.content = member(r, "content").value_or("");
    m.uuid = member(r, "uuid").value_or("");
    // Both structures get the same time, which expireUuids() compares to tell whether the two
    // entries belong to the same post.
    if (!m.uuid.empty()) {
      byUuid[m.uuid] = PostedKey{id, at};
      uuidsByTime.emplace_back(at, m.uuid);
    }
    // The map sorts ids as text, which puts "om_10" before "om_2", so the order of posting is kept
    // separately for messages().
    sentOrder.push_back(id);
    sent[id] = std::move(m);
  }

  // Feishu's de-duplication key: a string of at most 50 characters; an empty
  // one counts as none.
  static std::optional<Answer> refuseBadUuid(const Request& r) {
    // Reads the JSON object unchecked, so it must run after needJson(). It looks at the raw member
    // because member() would make a number or a null look like a missing key.
    const bj::value* v = r.json->as_object().if_contains("uuid");
    if (v == nullptr || v->is_null())
      return std::nullopt;
    if (!v->is_string())
      return invalid("uuid must be a string");
    if (v->as_string().size() > kUuidMaxLength)
      return invalid("uuid must not be longer than 50 characters");
    return std::nullopt;
  }

  // Forgets the keys whose window has passed by `at`. Keys are recorded in
  // time order, so the expired ones are the oldest: each key is dropped
  // once, from the front, and a send pays only for the keys it drops.
  void expireUuids(std::chrono::steady_clock::time_point at) {
    // A key whose age equals dedupWindow has expired, so a send with the same uuid at that moment
    // posts a new message.
    while (!uuidsByTime.empty() && at - uuidsByTime.front().first >= opts.dedupWindow) {
      const auto& [postedAt, uuid] = uuidsByTime.front();
      // A key posts again only after its entry expired, so the entry found
      // is this one; the time check keeps a later post of the key if not.
      if (auto it = byUuid.find(uuid); it != byUuid.end() && it->second.at == postedAt)
        byUuid.erase(it);
      // Must stay last: postedAt and uuid refer into the front entry, which this destroys.
      uuidsByTime.pop_front();
    }
  }

  // The message already posted under this send's uuid within the window.
  std::optional<std::string> postedWithUuid(const Request& r,
                                            std::chrono::steady_clock::time_point at) {
    // Expired keys go first, so an entry found below is still inside its window and needs no check
    // of its age.
    expireUuids(at);
    auto uuid = member(r, "uuid");
    if (!uuid)
      return std::nullopt;
    auto it = byUuid.find(*uuid);
    if (it == byUuid.end())
      return std::nullopt;
    return it->second.messageId;
  }

  // Feishu edits a card in place only when it was sent as a shared card
  // ("config":{"update_multi":true}) and the edit declares the same; it
  // refuses any other edit of a card it knows. Ids the simulator did not
  // issue are not checked.
  std::optional<Answer> refuseUnsharedCardEdit(const Request& r) {
    auto it = sent.find(r.segments.back());
    // Messages that were not sent as cards pass as well; this check concerns only the sharing of
    // cards.
    if (it == sent.end() || it->second.msgType != "interactive")
      return std::nullopt;
    if (declaresUpdateMulti(it->second.content) && declaresUpdateMulti(member(r, "content")))
      return std::nullopt;
    return jsonAnswer(400, {{"code", kCardNotShared},
                            {"msg", "Failed to update card: the card is not shared, "
                                    "config.update_multi must be true in the card as sent "
                                    "and in every update"}});
  }

  // A card's edit is held to the same size limit as the card's send.
  std::optional<Answer> refuseOversizedCardEdit(const Request& r) {
    // The type comes from the recorded send, since an edit is not required to name one. An id the
    // simulator did not issue has no known type and passes.
    auto it = sent.find(r.segments.back());
    if (it == sent.end())
      return std::nullopt;
    return cardTooLarge(r, it->second.msgType);
  }

  // At most opts.rates.editsPerMessagePerSecond accepted edits of one
  // message within any second; further edits get Feishu's frequency-limit
  // answer.
  std::optional<Answer> refuseEditOverRate(const Request& r) {
    // Holds the times of accepted edits, added by recordEdit(), so refused ones do not prolong the
    // wait. With a limit of 5 and edits at 0.0, 0.1, 0.2, 0.3 and 0.4 s, one at 0.9 s is refused
    // and one at 1.0 s passes, as the first has then left.
    auto& times = editTimes[r.segments.back()];
    auto at = now();
    while (!times.empty() && at - times.front() >= std::chrono::seconds(1))
      times.pop_front();
    if (opts.rates.editsPerMessagePerSecond == 0 ||
        times.size() < opts.rates.editsPerMessagePerSecond)
      return std::nullopt;
    return jsonAnswer(400, {{"code", kMessageRateLimit},
                            {"msg", "The message has been updated too frequently, "
                                    "please try again later."}});
  }

  // ---- The app's and the chats' rates (mu held) ----

  // Every Open API call counts against its app's windows of that API; the
  // app is told apart by its token (by its id on the token route).
  std::optional<Answer> refuseOverAppRate(const Request& r) {
    if (!r.path.starts_with("/open-apis/"))
      return std::nullopt;
    // A token request has no token yet, hence the app id. Elsewhere the whole Authorization value
    // is the key, so an app that changes its token starts with fresh windows.
    std::string app = r.route == route::kToken ? member(r, "app_id").value_or("")
                                               : r.header("authorization").value_or("");
    return rateAnswer(rateKeeper_.admitCall(opts.rates, app, r.route, now()));
  }

  // A send that would post counts against its chat's rate.
  std::optional<Answer> refuseOverChatRate(const Request& r) {
    // Counts the send as well as checking it, so it must be called once per send and only after
    // the other checks have passed.
    return rateAnswer(rateKeeper_.admitSend(opts.rates, member(r, "receive_id").value_or(""), now()));
  }

  static std::optional<Answer> rateAnswer(std::optional<RateRefusal> refused) {
    if (!refused)
      return std::nullopt;
    return Answer{refused->status, std::move(refused->body), std::string(kJsonType),
                  std::move(refused->headers)};
  }

  RateKeeper rateKeeper_;

  void recordEdit(const Request& r) {
    const std::string& id = r.segments.back();
    // The time is noted for ids the simulator did not issue too, so their edits are limited in the
    // same way; only the content needs a recorded message.
    editTimes[id].push_back(now());
    if (auto it = sent.find(id); it != sent.end()) {
      it->second.content = member(r, "content").value_or("");
      ++it->second.edits;
    }
  }

public:
  std::map<std::string, SentMessage, std::less<>> sent;
  std::vector<std::string> sentOrder; // ids of sent, in the order posted
  struct PostedKey {
    std::string messageId;
    std::chrono::steady_clock::time_point at;
  };
  std::unordered_map<std::string, PostedKey> byUuid;
  // (time posted, key) of every entry of byUuid, oldest first.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> uuidsByTime;
  // Accepted edits of the last second by message id, oldest first. Old times are dropped when the
  // next edit of that message arrives.
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>, std::less<>> editTimes;

private:
  // The normal answer; called with mu held since it issues ids and stores uploads.
  Answer answer(const Request& r, const http::request<http::string_body>& req, bool targetOk) {
    // The checks go from general to particular: target, route, token, app rate, then the route's
    // own fields. An id is issued only after all of them have passed, so refused requests leave no
    // gaps in the numbering.
    if (!targetOk)
      return Answer{400, "400 bad request target", "text/plain; charset=utf-8"};
    if (r.route == route::kUnknown)
      return Answer{404, "404 page not found", "text/plain; charset=utf-8"};

    if (needsToken(r.route)) {
      std::string auth = r.header("authorization").value_or("");
      // A token made only of blanks counts as missing. Any other token is accepted without
      // comparing it with those issued; it serves to tell apps apart for the rate limits.
      if (!startsWithNoCase(auth, "Bearer ") || trim(std::string_view(auth).substr(7)).empty())
        return jsonAnswer(400, {{"code", kMissingToken},
                                {"msg", "Missing access token for authorization. Please make "
                                        "a request with token attached."}});
    }
    // Comes before the fields are checked, so a call that is later refused for a bad body has
    // still used up part of the app's quota.
    if (auto limited = refuseOverAppRate(r))
      return *limited;
    if (cardkit::Store::isRoute(r.route))
      return fromCardKit(cards.handle(r, now()));
    // Once this returns nothing, r.json holds an object, which refuseBadUuid() relies on. It also
    // demands the content type, since describe() parses most bodies only under that type.
    auto needJson = [&]() -> std::optional<Answer> {
      if (!startsWithNoCase(r.header("content-type").value_or(""), "application/json"))
        return invalid("content type must be application/json");
      if (!r.json || !r.json->is_object())
        return invalid(r.bodyError.empty() ? "body must be a JSON object" : r.bodyError);
      return std::nullopt;
    };
    auto needMultipart = [&]() -> std::optional<Answer> {
      if (!startsWithNoCase(r.header("content-type").value_or(""), "multipart/form-data"))
        return invalid("content type must be multipart/form-data");
      if (!r.bodyError.empty())
        return invalid(r.bodyError);
      return std::nullopt;
    };
    // Feishu's content is JSON inside a JSON string, for example "{\"text\":\"hi\"}", so it is
    // parsed a second time here. A missing or empty content fails too, which is why later code may
    // dereference member(r, "content").
    auto jsonText = [](const std::optional<std::string>& s) {
      return s && support::json::parse(*s).has_value();
    };
    // An uploaded part Feishu refuses for its size.
    auto badUploadSize = [](const Part& part, std::size_t limit) -> std::optional<Answer> {
      if (part.data.empty())
        return jsonAnswer(400, {{"code", kUploadEmpty}, {"msg", "File's size can't be 0."}});
      if (part.data.size() > limit)
        return jsonAnswer(400, {{"code", kUploadTooLarge},
                                {"msg", "The file size exceed the max value."}});
      return std::nullopt;
    };

    if (r.route == route::kToken) {
      if (auto bad = needJson())
        return *bad;
      if (!member(r, "app_id") || !member(r, "app_secret"))
        return invalid("app_id and app_secret are required");
      // A configured failure travels as HTTP 200 with a non-zero code, so a client has to read the
      // body to notice it. No token number is used up.
      if (token.code != 0)
        return jsonAnswer(200, {{"code", token.code}, {"msg", token.msg}});
      std::string issued = token.emptyToken ? std::string() : "t-" + std::to_string(++tokens);
      return jsonAnswer(200, {{"code", 0},
                              {"msg", token.msg},
                              {"tenant_access_token", issued},
                              {"expire", token.expire}});
    }
    // Does not call needJson(), because this route's body is accepted whatever content type it
    // declares.
    if (r.route == route::kWsEndpoint) {
      if (!r.json || !r.json->is_object())
        return invalid(r.bodyError.empty() ? "body must be a JSON object" : r.bodyError);
      if (!member(r, "AppID") || !member(r, "AppSecret"))
        return invalid("AppID and AppSecret are required");
      const EndpointAnswer& e = endpoint;
      // The three shapes are "data":null, data with "ClientConfig":null, and data with a full
      // configuration. nullData wins over nullClientConfig, and an interval that is not set is
      // left out rather than sent as 0.
      bj::object o{{"code", e.code}, {"msg", e.msg}};
      if (e.nullData) {
        o["data"] = nullptr;
      } else {
        bj::object data{{"URL", e.url ? *e.url : wsUrlFor(wsBase, e)}};
        if (e.nullClientConfig) {
          data["ClientConfig"] = nullptr;
        } else {
          bj::object config;
          if (e.pingInterval)
            config["PingInterval"] = *e.pingInterval;
          if (e.reconnectInterval)
            config["ReconnectInterval"] = *e.reconnectInterval;
          config["ReconnectCount"] = -1;
          config["ReconnectNonce"] = 0;
          data["ClientConfig"] = std::move(config);
        }
        o["data"] = std::move(data);
      }
      return jsonAnswer(200, o);
    }
    if (r.route == route::kWs) {
      if (!beast::websocket::is_upgrade(req))
        return Answer{400, "400 not a websocket handshake", "text/plain; charset=utf-8"};
      // The status is only reported to the observer. The hub writes the handshake itself, so no
      // response is built from this answer.
      Answer a{101, {}, {}};
      a.upgrade = true;
      return a;
    }
    if (r.route == route::kSend) {
      auto type = r.param("receive_id_type");
      if (!type || !oneOf(*type, {"open_id", "user_id", "union_id", "email", "chat_id"}))
        return invalid("receive_id_type must be open_id, user_id, union_id, email or chat_id");
      if (auto bad = needJson())
        return *bad;
      auto msgType = member(r, "msg_type");
      if (!member(r, "receive_id") || !msgType)
        return invalid("receive_id and msg_type are required");
      if (!oneOf(*msgType, {"text", "post", "image", "file", "audio", "media", "sticker",
                            "interactive", "share_chat", "share_user"}))
        return invalid("unknown msg_type " + *msgType);
      if (!jsonText(member(r, "content")))
        return invalid("content must be a JSON text");
      if (auto tooLarge = cardTooLarge(r, *msgType))
        return *tooLarge;
      if (*msgType == "interactive")
        if (auto bad = cardRefused(*member(r, "content"), opts.cardTableLimit))
          return *bad;
      if (auto bad = refuseBadUuid(r))
        return *bad;
      if (auto refused = chats.refuseSend(*type, *member(r, "receive_id")))
        return refusalAnswer(*refused);
      // One reading of the clock serves the card check, the search for a repeated uuid and the
      // record, so they cannot disagree about whether a key has expired.
      const auto at = now();
      // A card entity is sent by its id and must exist.
      std::string cardId;
      std::optional<CardChange> cardChange;
      if (*msgType == "interactive")
        if (auto entity = cards.checkSend(*member(r, "content"), cardId, at)) {
          if (entity->status != 200)
            return fromCardKit(std::move(*entity));
          cardChange = std::move(entity->change);
        }
      // A repeat returns the first message's id. It posts nothing, reports no Sent change and does
      // not count against the chat's rate. Only the uuid is compared, so a different text or
      // receiver under the same key gets the first id as well.
      if (auto first = postedWithUuid(r, at))
        return success(bj::object{{"message_id", *first}});
      // The last check before posting, since passing it counts the send. Moved further up, it
      // would charge the chat for sends that are then refused or recognised as repeats.
      if (auto refused = refuseOverChatRate(r))
        return *refused;
      std::string id = "om_" + std::to_string(++messages);
      recordMessage(id, r, at);
      if (!cardId.empty()) {
        // Set before the message is copied into the change below, so the observer sees which card
        // entity the message shows.
        sent[id].cardId = cardId;
        cards.recordSend(cardId, id);
      }
      Answer a = success(bj::object{{"message_id", id}});
      a.cardChange = std::move(cardChange);
      a.change = MessageChange{MessageChange::Kind::Sent, sent[id]};
      return a;
    }
    if (r.route == route::kUpdate) {
      if (auto bad = needJson())
        return *bad;
      if (!jsonText(member(r, "content")))
        return invalid("content must be a JSON text");
      if (auto refused = chats.refuseEdit(r.segments.back(), sent.contains(r.segments.back())))
        return refusalAnswer(*refused);
      if (auto refused = refuseUnsharedCardEdit(r))
        return *refused;
      if (auto tooLarge = refuseOversizedCardEdit(r))
        return *tooLarge;
      // Applies to an edit of any message, known or not: the new content has to pass as a card.
      if (auto bad = cardRefused(*member(r, "content"), opts.cardTableLimit))
        return *bad;
      if (auto refused = refuseEditOverRate(r))
        return *refused;
      // Must come before the change is built, because that copies the stored message and should
      // carry the new content and edit count.
      recordEdit(r);
      Answer a = success();
      auto it = sent.find(r.segments.back());
      // For an id the simulator did not issue there is no stored message, so one is made up from
      // the id and the new content. It is filled by position and so depends on the member order of
      // SentMessage.
      a.change = MessageChange{MessageChange::Kind::Edited,
                               it != sent.end() ? it->second
                                                : SentMessage{r.segments.back(), {}, {},
                                                              member(r, "content").value_or(""), {}, 1}};
      return a;
    }
    if (r.route == route::kRemove) {
      const std::string& id = r.segments.back();
      if (auto refused = chats.refuseRecall(id, sent.contains(id)))
        return refusalAnswer(*refused);
      // The message stays in sent, so message() and messages() still return it after a recall;
      // only the chat book knows that it is gone. The reported change carries just the id.
      chats.recordRecall(id);
      Answer a = success();
      a.change = MessageChange{MessageChange::Kind::Deleted, SentMessage{r.segments.back()}};
      return a;
    }
    if (r.route == route::kUploadImage) {
      if (auto bad = needMultipart())
        return *bad;
      auto imageType = field(r, "image_type");
      if (!imageType || !oneOf(*imageType, {"message", "avatar"}))
        return invalid("image_type must be message or avatar");
      const Part* image = r.part("image");
      if (!image)
        return invalid("image is required");
      if (auto bad = badUploadSize(*image, kImageUploadLimit))
        return *bad;
      std::string key = "img_" + std::to_string(++images);
      // The key is what a later download asks for, and the content type is kept to be sent back
      // with it. A part that declares none is served as plain bytes.
      resources[key] = Resource{image->data, image->contentType.empty()
                                                 ? std::string("application/octet-stream")
                                                 : image->contentType};
      return success(bj::object{{"image_key", key}});
    }
    if (r.route == route::kUploadFile) {
      if (auto bad = needMultipart())
        return *bad;
      auto fileType = field(r, "file_type");
      if (!fileType || !oneOf(*fileType, {"opus", "mp4", "pdf", "doc", "xls", "ppt", "stream"}))
        return invalid("file_type must be opus, mp4, pdf, doc, xls, ppt or stream");
      auto fileName = field(r, "file_name");
      if (!fileName || fileName->empty())
        return invalid("file_name is required");
      // Optional, but digits only when given. The empty text needs its own test, because all_of()
      // is true for an empty range.
      if (auto duration = field(r, "duration");
          duration && (duration->empty() ||
                       !std::all_of(duration->begin(), duration->end(),
                                    [](char c) { return c >= '0' && c <= '9'; })))
        return invalid("duration must be an integer");
      const Part* file = r.part("file");
      if (!file)
        return invalid("file is required");
      if (auto bad = badUploadSize(*file, kFileUploadLimit))
        return *bad;
      std::string key = "file_" + std::to_string(++files);
      resources[key] = Resource{file->data, file->contentType.empty()
                                                ? std::string("application/octet-stream")
                                                : file->contentType};
      return success(bj::object{{"file_key", key}});
    }
    // resource or image download
    std::string key;
    if (r.route == route::kResource) {
      auto type = r.param("type");
      // The platform names media by type ("file", "image", "audio", ...); only a
      // missing type is refused.
      if (!type || type->empty())
        return invalid("type is required");
      // In open-apis/im/v1/messages/<id>/resources/<key> the key is segment 6, counted from 0. The
      // message id is not checked, so a stored key is served under whatever message it is asked
      // for.
      key = r.segments[6];
    } else {
      // Only the image download is meant to arrive here, with its key as segment 4. A new route
      // without a branch above would end up here too and index a segment it may not have.
      key = r.segments[4];
    }
    auto it = resources.find(key);
    if (it == resources.end())
      return jsonAnswer(404, {{"code", kResourceNotFound}, {"msg", "resource not found"}});
    return Answer{200, it->second.bytes, it->second.contentType};
  }
};

constexpr std::size_t kReadBufferBytes = 64 * 1024;

// One client connection. All of its handlers run on the socket's strand, so
// a request that hangs or waits only holds up its own connection.
class Session : public std::enable_shared_from_this<Session> {
public:
  Session(Tcp::socket socket, State& state)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), state_(state) {
    // Room for a whole ordinary request (a card is at most about 30 KB), so
    // that its body arrives in one read rather than in growing pieces.
    buffer_.reserve(kReadBufferBytes);
  }

  void run() {
    // The accept handler does not run on the new socket's strand, so the first step is moved
    // there; later handlers follow through the socket's executor.
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
  }

private:
  void readHeader() {
    // A parser serves one message, so each request on a kept connection gets a new one. buffer_ is
    // kept, as it may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // A body over the limit makes a read fail, which closes the connection without an answer or a
    // log entry.
    parser_->body_limit(state_.opts.bodyLimit);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->onHeader(ec);
                            });
  }

  void onHeader(beast::error_code ec) {
    // Also the normal end of a kept connection: the client closes it between two requests and the
    // read reports the end of the stream.
    if (ec)
      return finish();
    // Taken before the body is read, so a slow upload does not shift the recorded time. This is
    // the real clock even when opts.clock is set.
    arrivedAt_ = std::chrono::steady_clock::now();
    const auto& req = parser_->get();
    // Clients that announce a body wait for a go-ahead before sending it.
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      // A member and not a local, because the asynchronous write still refers to it after this
      // method has returned.
      proceed_ = {};
      proceed_.version(req.version());
      proceed_.result(http::status::continue_);
      http::async_write(socket_, proceed_,
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          if (ec)
                            return self->finish();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->onRequest(ec);
                     });
  }

  void onRequest(beast::error_code ec) {
    if (ec)
      return finish();
    auto req = parser_->release();
    parser_.reset();
    // Both values are read before req is moved away for an upgrade.
    keepAlive_ = req.keep_alive();
    version_ = req.version();
    plan_ = state_.handle(req, arrivedAt_);
    if (plan_.answer.upgrade)
      upgrade_ = std::move(req);
    // The request has already been handled and logged; the delay holds back only what the client
    // sees. It comes before any action, so a hang, a close or an upgrade is delayed too.
    if (plan_.fault && plan_.fault->delay.count() > 0) {
      timer_.expires_after(plan_.fault->delay);
      timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec)
          self->act();
      });
      return;
    }
    act();
  }

  void act() {
    if (plan_.fault && plan_.fault->action == Fault::Action::Hang) {
      report({Outcome::Kind::Hanging, 0});
      watchForDisconnect();
      return;
    }
    // The client cannot tell the two apart. They differ in handle(), where LoseAnswer lets the
    // request take effect and Close does not.
    if (plan_.fault && (plan_.fault->action == Fault::Action::Close ||
                        plan_.fault->action == Fault::Action::LoseAnswer)) {
      report({Outcome::Kind::Closed, 0});
      return finish();
    }
    // Checked before the cuts, so those faults do not touch a handshake, while a hang or a close
    // above still does.
    if (plan_.answer.upgrade) {
      report({Outcome::Kind::Answered, plan_.answer.status});
      // The hub answers the handshake and owns the connection from here on.
      state_.hub.accept(std::move(socket_), std::move(upgrade_));
      return;
    }
    response_ = {};
    response_.version(version_);
    response_.result(static_cast<unsigned>(plan_.answer.status));
    response_.set(http::field::server, "feishusim");
    if (!plan_.answer.contentType.empty())
      response_.set(http::field::content_type, plan_.answer.contentType);
    for (const auto& [name, value] : plan_.answer.headers)
      response_.insert(name, value);
    response_.body() = std::move(plan_.answer.body);
    response_.keep_alive(keepAlive_);
    // Sets Content-Length from the whole body. The cut answers below rely on it: they promise this
    // length and send less.
    response_.prepare_payload();
    if (plan_.fault && plan_.fault->action == Fault::Action::Cut)
      return cutAnswer();
    report({Outcome::Kind::Answered, plan_.answer.status});
    // Limited to the body's size: cutBody(100) on a body of 40 bytes sends all 40 and then ends
    // the connection, and 0 sends the head alone.
    if (plan_.fault && plan_.fault->cutAfter)
      return writeCut(std::min(*plan_.fault->cutAfter, response_.body().size()));
    http::async_write(socket_, response_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->onWritten(ec);
                      });
  }

  void onWritten(beast::error_code ec) {
    if (ec || !keepAlive_)
      return finish();
    // Starts over with the next request, so requests on one connection are answered one after
    // another.
    readHeader();
  }

  // The head of response_ (which promises its whole body) and the first
  // `bytes` bytes of the body; then the connection closes or goes silent.
  void writeCut(std::size_t bytes) {
    // Kept in the session because the write needs it until it completes, and it refers to
    // response_, which must not change meanwhile.
    serializer_.emplace(response_);
    http::async_write_header(
        socket_, *serializer_, [self = shared_from_this(), bytes](beast::error_code ec, std::size_t) {
          if (ec)
            return self->finish();
          // The body goes out past the serializer, which would otherwise send all of it.
          asio::async_write(self->socket_, asio::buffer(self->response_.body().data(), bytes),
                            [self](beast::error_code ec, std::size_t) {
                              if (ec || !self->plan_.fault->hangAfterCut)
                                return self->finish();
                              self->watchForDisconnect();
                            });
        });
  }

  // The head (with the full Content-Length) and the first half of the body,
  // then a reset: the connection breaks in the middle of the body. The reset
  // waits a moment, so that a reading client has taken in what was sent (a
  // reset discards data the peer has not yet read).
  void cutAnswer() {
    std::ostringstream os;
    os << response_;
    // Shared with the handler, so the bytes stay in place until the write has finished.
    auto wire = std::make_shared<std::string>(os.str());
    const std::size_t body = response_.body().size();
    // Cuts from the end, so the head stays whole. For a body of 5 bytes, 5 - 5/2 = 3 are removed
    // and 2 are sent.
    wire->resize(wire->size() - (body - body / 2));
    report({Outcome::Kind::Closed, plan_.answer.status});
    asio::async_write(socket_, asio::buffer(*wire),
                      [self = shared_from_this(), wire](beast::error_code, std::size_t) {
                        self->timer_.expires_after(std::chrono::milliseconds(50));
                        self->timer_.async_wait([self](beast::error_code) {
                          beast::error_code ignored;
                          // Lingering for zero seconds makes close() reset the connection, so the
                          // client sees an error and not an orderly end.
                          self->socket_.set_option(asio::socket_base::linger(true, 0), ignored);
                          self->socket_.close(ignored);
                        });
                      });
  }

  // A hanging request keeps reading so that a client that gives up is noticed
  // and its connection released.
  void watchForDisconnect() {
    // What the client sends meanwhile is read and thrown away; only an error, such as the client
    // closing, ends the loop.
    socket_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec)
                                return self->finish();
                              self->watchForDisconnect();
                            });
  }

  void report(Outcome outcome) {
    if (!state_.opts.onRequest || !plan_.request)
      return;
    // An exception that left this method would skip the rest of act(), and the client would get no
    // answer.
    try {
      state_.opts.onRequest(*plan_.request, outcome);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "feishusim: request observer failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "feishusim: request observer failed\n");
    }
  }

  // Errors are ignored, since the peer may have closed already. The session itself goes when its
  // last pending handler drops its shared pointer.
  void finish() {
    beast::error_code ignored;
    timer_.cancel();
    socket_.shutdown(Tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  Tcp::socket socket_;
  asio::steady_timer timer_;
  State& state_;
  beast::flat_buffer buffer_;
  std::chrono::steady_clock::time_point arrivedAt_; // the current request's head was read
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::empty_body> proceed_;
  http::response<http::string_body> response_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  http::request<http::string_body> upgrade_;
  Plan plan_;
  bool keepAlive_ = false;
  unsigned version_ = 11;
  std::array<char, 1024> scratch_{};
};

// The listening socket and the threads that serve it. Destroying it after
// the threads are joined closes every connection: the io_context destroys the
// pending handlers, and with them the sessions and their sockets.
struct Server {
  // Declared first so that it is destroyed last: the acceptor and the timer refer to it in their
  // destructors.
  asio::io_context ioc;
  Tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  std::vector<std::thread> threads;

  void accept(State& state) {
    // Each connection gets its own strand. Several server threads may run different sessions at
    // once, but the handlers of one session do not overlap, which is why Session has no lock.
    acceptor.async_accept(asio::make_strand(ioc), [this, &state](beast::error_code ec,
                                                                 Tcp::socket socket) {
      if (ec == asio::error::operation_aborted)
        return;
      if (!ec) {
        beast::error_code ignored;
        socket.set_option(Tcp::no_delay(true), ignored);
        std::make_shared<Session>(std::move(socket), state)->run();
        // The next accept starts only after this one, so one is pending at a time and that work
        // keeps ioc.run() from returning.
        return accept(state);
      }
      // Out of descriptors or similar: try again shortly instead of spinning.
      retry.expires_after(std::chrono::milliseconds(20));
      retry.async_wait([this, &state](beast::error_code e) {
        if (!e)
          accept(state);
      });
    });
  }

  // An exception from a handler leaves run(), which may simply be called again. Without the loop
  // the thread would end, and with the last one the server would stop answering.
  void serve() {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "feishusim: server thread: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "feishusim: server thread: unknown exception\n");
      }
    }
  }
};

} // namespace

std::optional<std::string> Request::param(std::string_view name) const {
  // If a name occurs more than once in the query, the first value counts.
  for (const auto& [k, v] : query)
    if (k == name)
      return v;
  return std::nullopt;
}

std::optional<std::string> Request::header(std::string_view name) const {
  auto it = headers.find(lower(name));
  if (it == headers.end())
    return std::nullopt;
  return it->second;
}

// Compares the key exactly, unlike Request::header(), which ignores case.
std::optional<std::string> ReceivedFrame::header(std::string_view key) const {
  for (const auto& [k, v] : headers)
    if (k == key)
      return v;
  return std::nullopt;
}

// The pointer leads into this request's parts, so it is valid only while the request lives and
// parts is unchanged.
const Part* Request::part(std::string_view name) const {
  for (const auto& p : parts)
    if (p.name == name)
      return &p;
  return nullptr;
}

// Setting status is what makes handle() use this reply instead of working out the normal one.
Fault Fault::respond(int status, std::string body, std::string contentType) {
  Fault f;
  f.status = status;
  f.body = std::move(body);
  f.contentType = std::move(contentType);
  return f;
}

Fault Fault::delayed(std::chrono::milliseconds d) {
  Fault f;
  f.delay = d;
  return f;
}

Fault Fault::hang() {
  Fault f;
  f.action = Action::Hang;
  return f;
}

Fault Fault::close() {
  Fault f;
  f.action = Action::Close;
  return f;
}

Fault Fault::loseAnswer() {
  Fault f;
  f.action = Action::LoseAnswer;
  return f;
}

// The request is carried out and the head promises the full length, but only this many body bytes
// follow. Then the connection shuts down normally, or stays silent if hangAfterCut is set; cut()
// ends with a reset instead.
Fault Fault::cutBody(std::size_t bytes) {
  Fault f;
  f.cutAfter = bytes;
  return f;
}

Fault Fault::cut() {
  Fault f;
  f.action = Action::Cut;
  return f;
}

struct Simulator::Impl {
  // Declared before server and therefore destroyed after it, because the sessions hold a reference
  // to this state.
  State state;
  std::mutex controlMu;       // serialises start() and stop()
  // server, baseUrl, port, wsBase. Held while pushing to a connection, so
  // that stop() cannot destroy the sessions' io_context in the middle.
  mutable std::mutex lifeMu;
  std::unique_ptr<Server> server;
  std::string baseUrl;
  std::string wsBase;
  std::uint16_t port = 0;

  // Runs f on the hub while the server is running; fails otherwise.
  template <class F>
  auto withHub(F f) -> decltype(f(state.hub)) {
    std::lock_guard life(lifeMu);
    if (!server)
      return support::fail("simulator is not running");
    return f(state.hub);
  }
};

Simulator::Simulator() : impl_(std::make_unique<Impl>()) {}

Simulator::~Simulator() { stop(); }

support::Status Simulator::start(Options options) {
  std::lock_guard control(impl_->controlMu);
  if (running())
    return support::fail("simulator is already running");
  boost::system::error_code ec;
  auto address = asio::ip::make_address(options.host, ec);
  if (ec)
    return support::failf("host {} is not an IP address", options.host);
  if (!address.is_loopback())
    return support::failf("host {} is not a loopback address", options.host);

  // Local until everything has succeeded. Each failure below returns before the shared state is
  // touched, so the Simulator stays stopped and start() can be called again.
  auto server = std::make_unique<Server>();
  Tcp::endpoint endpoint(address, options.port);
  auto& acc = server->acceptor;
  if (acc.open(endpoint.protocol(), ec); ec)
    return support::failf("open listener: {}", ec.message());
  // Lets a restart bind the same port while connections of the previous run are still fading out
  // in the system.
  if (acc.set_option(asio::socket_base::reuse_address(true), ec); ec)
    return support::failf("set listener options: {}", ec.message());
  if (acc.bind(endpoint, ec); ec)
    return support::failf("bind {}:{}: {}", options.host, options.port, ec.message());
  if (acc.listen(asio::socket_base::max_listen_connections, ec); ec)
    return support::failf("listen: {}", ec.message());
  // With port 0 the system picks a free port, so the real one has to be asked for before any
  // address is built.
  std::uint16_t port = acc.local_endpoint(ec).port();
  if (ec)
    return support::failf("listener address: {}", ec.message());
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();

  unsigned threads = std::max(1u, options.threads);
  {
    // Must come before the next step, which moves options away.
    std::lock_guard lock(impl_->state.mu);
    impl_->state.chats.setGroupMessagePermission(options.groupMessagePermission);
  }
  impl_->state.opts = std::move(options);
  {
    std::lock_guard lock(impl_->state.mu);
    impl_->state.cards.permission = impl_->state.opts.cardKitPermission;
    impl_->state.cards.streamingLimit = impl_->state.opts.streamingLimit;
  }
  impl_->state.wsBase = "ws://" + host + ":" + std::to_string(port) + "/ws";
  // Queued before the threads start: run() returns at once when there is no work, and the threads
  // would end immediately.
  server->accept(impl_->state);
  for (unsigned i = 0; i < threads; ++i)
    server->threads.emplace_back([s = server.get()] { s->serve(); });
  // Published last, so running() and the address methods report a server only when it is already
  // accepting.
  std::lock_guard life(impl_->lifeMu);
  impl_->server = std::move(server);
  impl_->port = port;
  impl_->baseUrl = "http://" + host + ":" + std::to_string(port);
  impl_->wsBase = impl_->state.wsBase;
  return support::ok();
}

void Simulator::stop() {
  std::lock_guard control(impl_->controlMu);
  std::unique_ptr<Server> server;
  {
    std::lock_guard life(impl_->lifeMu);
    // From here on running() is false and pushes fail. The connections are detached under the same
    // lock, so no push can be using one at that time.
    server = std::move(impl_->server);
    impl_->baseUrl.clear();
    impl_->wsBase.clear();
    impl_->port = 0;
    impl_->state.hub.detachAll();
  }
  // Joined without lifeMu: a request observer may still be asking for the address.
  if (!server)
    return;
  server->ioc.stop();
  // An observer runs on one of these threads, so stop() must not be called from it: a thread
  // cannot join itself. Once all have ended, the server is destroyed as this method returns.
  for (auto& t : server->threads)
    t.join();
}

bool Simulator::running() const {
  std::lock_guard life(impl_->lifeMu);
  return impl_->server != nullptr;
}

std::string Simulator::baseUrl() const {
  std::lock_guard life(impl_->lifeMu);
  return impl_->baseUrl;
}

std::uint16_t Simulator::port() const {
  std::lock_guard life(impl_->lifeMu);
  return impl_->port;
}

void Simulator::setTokenAnswer(TokenAnswer answer) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.token = std::move(answer);
}

void Simulator::addResource(std::string key, std::string bytes, std::string contentType) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.resources[std::move(key)] = Resource{std::move(bytes), std::move(contentType)};
}

std::optional<std::pair<std::string, std::string>>
Simulator::resource(const std::string& key) const {
  std::lock_guard lock(impl_->state.mu);
  auto it = impl_->state.resources.find(key);
  if (it == impl_->state.resources.end())
    return std::nullopt;
  return std::make_pair(it->second.bytes, it->second.contentType);
}

support::Status Simulator::setFault(std::string_view name, Fault fault) {
  if (!knownRoute(name))
    return support::failf("unknown route {}", name);
  std::lock_guard lock(impl_->state.mu);
  auto& queue = impl_->state.faults[std::string(name)];
  // Replaces whatever was planned for the route, including the rest of a fault used only in part;
  // addFault() appends instead and takes effect once the earlier ones are used up.
  queue.clear();
  queue.push_back(std::move(fault));
  return support::ok();
}

support::Status Simulator::addFault(std::string_view name, Fault fault) {
  if (!knownRoute(name))
    return support::failf("unknown route {}", name);
  std::lock_guard lock(impl_->state.mu);
  impl_->state.faults[std::string(name)].push_back(std::move(fault));
  return support::ok();
}

std::optional<SentMessage> Simulator::message(const std::string& id) const {
  std::lock_guard lock(impl_->state.mu);
  auto it = impl_->state.sent.find(id);
  if (it == impl_->state.sent.end())
    return std::nullopt;
  return it->second;
}

std::vector<SentMessage> Simulator::messages() const {
  std::lock_guard lock(impl_->state.mu);
  std::vector<SentMessage> out;
  out.reserve(impl_->state.sentOrder.size());
  // Goes by posting order. at() cannot fail, since recordMessage() fills both containers and no
  // message is removed.
  for (const auto& id : impl_->state.sentOrder)
    out.push_back(impl_->state.sent.at(id));
  return out;
}

// start() overwrites this with Options::cardKitPermission, so a value set beforehand does not
// last; call it while the server runs.
void Simulator::setCardKitPermission(bool granted) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.cards.permission = granted;
}

bool Simulator::cardKitPermission() const {
  std::lock_guard lock(impl_->state.mu);
  return impl_->state.cards.permission;
}

std::optional<CardEntity> Simulator::card(const std::string& cardId) const {
  std::lock_guard lock(impl_->state.mu);
  return impl_->state.cards.card(cardId, impl_->state.now());
}

std::optional<std::string> Simulator::elementText(const std::string& cardId,
                                                  const std::string& elementId) const {
  std::lock_guard lock(impl_->state.mu);
  return impl_->state.cards.elementText(cardId, elementId);
}

std::vector<CardCall> Simulator::cardCalls() const {
  std::lock_guard lock(impl_->state.mu);
  return impl_->state.cards.calls();
}

std::optional<std::string> Simulator::shownCard(const std::string& messageId) const {
  std::lock_guard lock(impl_->state.mu);
  auto it = impl_->state.sent.find(messageId);
  if (it == impl_->state.sent.end())
    return std::nullopt;
  // A message sent by card entity shows the entity's current JSON, and others show their own
  // content as last edited. No result means an unknown message or an entity that the store does
  // not return.
  if (it->second.cardId.empty())
    return it->second.content;
  auto entity = impl_->state.cards.card(it->second.cardId, impl_->state.now());
  return entity ? std::optional<std::string>(entity->json) : std::nullopt;
}

void Simulator::clearFaults() {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.faults.clear();
}

std::vector<Request> Simulator::requests() const {
  std::lock_guard lock(impl_->state.mu);
  return impl_->state.log;
}

std::vector<Request> Simulator::requests(std::string_view name) const {
  std::lock_guard lock(impl_->state.mu);
  std::vector<Request> out;
  for (const auto& r : impl_->state.log)
    if (r.route == name)
      out.push_back(r);
  return out;
}

// Forgets what was recorded about traffic but keeps messages, resources, chats, planned faults and
// the keys of repeated sends. The two parts are cleared under different locks, so a request
// arriving in between may show up in one and not the other.
void Simulator::clear() {
  {
    std::lock_guard lock(impl_->state.mu);
    impl_->state.log.clear();
    impl_->state.cards.clearCalls();
  }
  impl_->state.hub.clear();
}

void Simulator::setEndpointAnswer(EndpointAnswer answer) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.endpoint = std::move(answer);
}

std::string Simulator::wsUrl() const {
  std::string base;
  {
    // Copies the address and lets go of lifeMu before taking mu, so the two locks are not held
    // together and cannot block each other.
    std::lock_guard life(impl_->lifeMu);
    if (impl_->wsBase.empty())
      return {};
    base = impl_->wsBase;
  }
  std::lock_guard lock(impl_->state.mu);
  return wsUrlFor(base, impl_->state.endpoint);
}

void Simulator::setPongConfig(std::optional<std::string> json) {
  impl_->state.hub.setPongConfig(std::move(json));
}

void Simulator::setAnswerPings(bool answer) { impl_->state.hub.setAnswerPings(answer); }

void Simulator::addChat(const std::string& chatId, ChatSpec spec) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.chats.addChat(chatId, spec);
}

std::optional<ChatSpec> Simulator::chat(const std::string& chatId) const {
  std::lock_guard lock(impl_->state.mu);
  return impl_->state.chats.chat(chatId);
}

void Simulator::addMemberMessage(const std::string& messageId, const std::string& chatId) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.chats.addMemberMessage(messageId, chatId);
}

// Like the CardKit permission, this is set again from the options by start().
void Simulator::setGroupMessagePermission(bool granted) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.chats.setGroupMessagePermission(granted);
}

bool Simulator::groupMessagePermission() const {
  std::lock_guard lock(impl_->state.mu);
  return impl_->state.chats.groupMessagePermission();
}

std::string Simulator::botOpenId() const {
  std::lock_guard lock(impl_->state.mu);
  return impl_->state.opts.botOpenId;
}

bool Simulator::delivers(const std::string& payloadJson) const {
  std::lock_guard lock(impl_->state.mu);
  auto m = readEventMessage(payloadJson, impl_->state.opts.botOpenId);
  // A payload that is not read as a message event, such as a card action, is not subject to the
  // group rule and counts as delivered.
  return !m || impl_->state.chats.delivers(*m);
}

support::Result<std::vector<std::uint64_t>>
Simulator::pushEvent(const std::string& messageId, const std::string& payloadJson, EventPush opts) {
  {
    std::lock_guard lock(impl_->state.mu);
    if (auto m = readEventMessage(payloadJson, impl_->state.opts.botOpenId)) {
      if (!impl_->state.chats.delivers(*m))
        return support::failf("not delivered: group message {} does not mention the bot and "
                              "the app may not read all group messages",
                              m->messageId);
      // The chat book takes in the message before the push, so a reply the bot sends at once is
      // checked against what it has learned. It keeps this even if the push then fails because the
      // server is not running.
      impl_->state.chats.learn(*m);
    }
  }
  // mu has been released by now, so a request caused by the event is not held up by this call.
  return impl_->withHub(
      [&](longconn::Hub& hub) { return hub.pushEvent(messageId, payloadJson, opts); });
}

support::Status Simulator::pushFrame(const OutFrame& frame) {
  return impl_->withHub([&](longconn::Hub& hub) { return hub.pushFrame(frame); });
}

support::Status Simulator::pushRaw(std::string bytes, bool binary) {
  return impl_->withHub(
      [&](longconn::Hub& hub) { return hub.pushRaw(std::move(bytes), binary); });
}

void Simulator::dropConnections() {
  (void)impl_->withHub([](longconn::Hub& hub) {
    hub.dropConnections();
    // Returns a status only because withHub() must be able to report that the server is not
    // running; that case is ignored, as there is nothing to drop.
    return support::ok();
  });
}

support::Status Simulator::closeNewest(std::uint16_t code) {
  return impl_->withHub([&](longconn::Hub& hub) { return hub.closeNewest(code); });
}

// Goes to the hub directly without withHub(), so it can be called while the server is stopped.
std::vector<ReceivedFrame> Simulator::received() const { return impl_->state.hub.received(); }
std::vector<ReceivedFrame> Simulator::acks() const { return impl_->state.hub.acks(); }
std::vector<ReceivedFrame> Simulator::pings() const { return impl_->state.hub.pings(); }

std::vector<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>>
Simulator::pushes() const {
  return impl_->state.hub.pushes();
}

std::vector<WsConnection> Simulator::wsConnections() const {
  return impl_->state.hub.connections();
}

std::size_t Simulator::wsConnectionCount() const { return impl_->state.hub.connectionCount(); }

bool Simulator::waitForAcks(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->state.hub.waitForAcks(n, timeout);
}

bool Simulator::waitForPings(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->state.hub.waitForPings(n, timeout);
}

bool Simulator::waitForWsConnections(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->state.hub.waitForConnections(n, timeout);
}

bool Simulator::waitForReceived(const std::function<bool(const ReceivedFrame&)>& pred,
                                std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->state.hub.waitForReceived(pred, n, timeout);
}

bool Simulator::waitForRequests(std::string_view name, std::size_t n,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->state.mu);
  // Returns at once if enough requests are already logged, and false on timeout. It counts since
  // the last clear(), and a request counts once handled, which may be before its answer has been
  // written.
  return impl_->state.cv.wait_for(lock, timeout,
                                  [&] { return impl_->state.countLocked(name) >= n; });
}

} // namespace feishusim
