/*
 * Runs a local web page that plays the members of Feishu chats against a Simulator, so a bot can
 * be tried by hand. A page request travels from HttpSession to Impl::handle and on to the public
 * Playground methods, which store the change under mu and then broadcast it as JSON to the open
 * pages' LiveClient sockets. Member messages go to the bot through the simulator, or through the
 * delivery thread when a callback URL is set; card presses go through that thread in both modes.
 * The bot's side comes back through onMessage, onCard and the answers to card presses. start must
 * succeed before the page is reachable, and stop ends the delivery thread before the server
 * thread.
 */
#include "feishusim/playground.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "feishusim/callback_client.h"
#include "support/base64.h"
#include "support/json.h"

#ifndef FEISHUSIM_WEB_DIR
// A relative default, resolved against the process's working directory. The build may define
// another path, and PlaygroundOptions::webDir overrides both at run time.
#define FEISHUSIM_WEB_DIR "tools/feishusim/web"
#endif

namespace feishusim {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace bj = boost::json;
namespace urls = boost::urls;
using Tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Feishu refuses uploads over 30 MB with this code.
constexpr std::size_t kUploadLimit = 30u << 20;
constexpr int kFileTooLarge = 234006;
// Counts HTTP sessions and live pages together, since both constructors raise the same counter. A
// socket accepted over the limit is closed without an HTTP answer.
constexpr std::size_t kMaxConnections = 200;
// Changes a slow page may have unsent before it is dropped; the page then
// reconnects and reloads the whole state.
constexpr std::size_t kMaxQueuedEvents = 4096;
// Jobs that may stand in line for the delivery thread. The one being delivered has already left
// the queue and does not count, so with 64 waiting the next is refused.
constexpr std::size_t kMaxQueuedActions = 64;
// How long a card action waits for the bot's acknowledgement.
constexpr auto kAckTimeout = 5s;

// Shared by memberOpenId and act, so a message from the first member and a card press show the bot
// the same person.
constexpr const char* kUserOpenId = "ou_playground_user";

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A value the encoder rejects becomes an empty object, so callers still hold text that parses.
std::string encode(const bj::value& v) { return support::json::encode(v).value_or("{}"); }

// seq is passed in because it lives in seqOf, not in the message. The event and the envelopes are
// left out here; the page asks for them through inspect. seq stays fixed from the first store on,
// while revision grows with each change.
bj::object messageJson(const PlaygroundMessage& m, std::uint64_t seq) {
  return {{"id", m.id},           {"chat_id", m.chatId},   {"from_bot", m.fromBot},
          {"sender", m.senderName}, {"time", m.timeMs},    {"msg_type", m.msgType},
          {"content", m.content}, {"deleted", m.deleted}, {"revision", m.revision},
          {"seq", seq}};
}

struct Chat {
  std::string id;
  std::string name;
  std::string type; // "p2p" or "group"
  bool botAdmin = false; // the bot owns or administers the group
};

// What a route returns, free of Beast types; HttpSession::answer turns it into the HTTP response.
struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json; charset=utf-8";
  // Set after the fixed headers in answer, so an entry with the same name replaces the fixed one.
  std::vector<std::pair<std::string, std::string>> headers;
};

Reply jsonReply(int status, const bj::object& o) { return Reply{status, encode(o)}; }
// The HTTP status and the code in the body are separate values: an oversized upload answers HTTP
// 400 with code 234006.
Reply errorReply(int status, int code, const std::string& msg) {
  return jsonReply(status, {{"code", code}, {"msg", msg}});
}

// The open id of a playground member, or of anyone else named in a mention.
std::string memberOpenId(const std::string& name) {
  // The first member keeps the fixed id; a name x otherwise becomes ou_pg_x. The name is not
  // looked up in the member list, so mentioning a stranger works too.
  if (name == kPlaygroundMembers[0])
    return kUserOpenId;
  return "ou_pg_" + name;
}

// Feishu's text content: "@name" becomes a mention key, listed in mentions.
std::pair<std::string, bj::array> withMentions(const std::string& text, const std::string& bot,
                                               const std::string& botOpenId) {
  // For example "hi @bob and a@b" becomes "hi @_user_1 and a@b" with one mention, bob. Text
  // outside mentions is copied byte by byte, so UTF-8 passes through unchanged.
  std::string out;
  bj::array mentions;
  std::size_t i = 0;
  while (i < text.size()) {
    // An @ inside a word, as in a mail address, is plain text; it has to open the text or follow a
    // space or newline.
    bool atStart = i == 0 || text[i - 1] == ' ' || text[i - 1] == '\n';
    if (text[i] == '@' && atStart) {
      // The name runs to the next space or newline, so punctuation belongs to it: "@bob," names
      // "bob,".
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != ' ' && text[end] != '\n')
        ++end;
      std::string name = text.substr(i + 1, end - i - 1);
      // A lone @ has no name and falls through to be copied as it is.
      if (!name.empty()) {
        // Keys count from 1 in order of appearance. A name mentioned twice gets two keys and two
        // entries.
        std::string key = "@_user_" + std::to_string(mentions.size() + 1);
        std::string openId = name == bot ? botOpenId : memberOpenId(name);
        mentions.push_back(bj::object{{"key", key},
                                      {"id", bj::object{{"open_id", openId}}},
                                      {"name", name},
                                      {"tenant_key", "playground"}});
        out += key;
        i = end;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return {out, std::move(mentions)};
}

// Takes a host with or without a port: "localhost:8080" is cut at the first colon, "[::1]:8080" is
// compared up to its bracket. A bare "::1" is cut to nothing and refused, as is an empty host. The
// port is not judged here; ownOrigin does that.
bool loopbackHost(std::string_view host) {
  if (host.starts_with("[")) {
    auto close = host.find(']');
    return close != std::string_view::npos && host.substr(0, close + 1) == "[::1]";
  }
  host = host.substr(0, host.find(':'));
  return host == "127.0.0.1" || host == "localhost";
}

// Whether an Origin header names the page itself: its scheme, a loopback
// spelling of its host (127.0.0.1, localhost or [::1]) and its port. A page
// of any other local port is another site.
bool ownOrigin(std::string_view origin, std::uint16_t ownPort) {
  constexpr std::string_view kScheme = "http://";
  if (!origin.starts_with(kScheme))
    return false;
  std::string_view hostPort = origin.substr(kScheme.size());
  if (!loopbackHost(hostPort))
    return false;
  // loopbackHost has already found the closing bracket, so adding 1 cannot wrap around npos.
  std::size_t hostEnd = hostPort.starts_with("[") ? hostPort.find(']') + 1 : hostPort.find(':');
  // An origin without a port means the default port of http.
  if (hostEnd == std::string_view::npos || hostEnd >= hostPort.size())
    return ownPort == 80;
  std::string_view digits = hostPort.substr(hostEnd);
  if (!digits.starts_with(':'))
    return false;
  digits.remove_prefix(1);
  // Wider than the 16-bit port, so "65616" stays 65616 and does not wrap to 80. The end check
  // below refuses trailing characters, as in "8080/", and empty digits fail in from_chars.
  unsigned port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return ec == std::errc() && end == digits.data() + digits.size() && port == ownPort;
}

} // namespace

class LiveClient;

// The state behind Playground. mu guards the chats and messages, lifeMu the server, actionMu the
// delivery queue. A change is stored under mu and broadcast after mu is released, since broadcast
// takes lifeMu. Methods whose names end in Locked expect the caller to hold mu.
struct Playground::Impl {
  explicit Impl(Simulator& s) : sim(s) {}

  Simulator& sim;
  // handle goes through the public methods of the owner, so a page request takes the same path as
  // a call from the program.
  Playground* owner = nullptr;
  // Set by start before it launches the server and delivery threads, which then read it without a
  // lock.
  PlaygroundOptions opts;

  // Chats and messages.
  mutable std::mutex mu;
  std::vector<Chat> chats;
  // Ordered by id text, not by arrival: "om_pg_10" sorts before "om_pg_2". storeLocked writes this
  // map and seqOf together, so a stored message has its seq. Deleted messages stay, marked as
  // deleted.
  std::map<std::string, PlaygroundMessage, std::less<>> messages;
  std::map<std::string, std::uint64_t, std::less<>> seqOf; // message id -> order of arrival
  // Holds one entry per card, replaced at each change, so a page that loads later gets the last
  // one and not the steps before it.
  std::map<std::string, bj::object, std::less<>> cards; // card entity id -> its latest change
  std::uint64_t nextSeq = 0;
  // One counter for messages and cards, raised under mu at each change, so of two changes the one
  // with the larger number is the later.
  std::uint64_t revision = 0;
  // The first three number ids and are raised under mu. actions is touched by the delivery thread
  // alone and needs no lock.
  std::uint64_t chatCount = 0, userMessages = 0, uploads = 0, actions = 0;

  // The server; lifeMu guards it and the list of pages listening for changes.
  mutable std::mutex lifeMu;
  // Null means not running; start, stop and broadcast test it for that.
  std::unique_ptr<asio::io_context> ioc;
  std::unique_ptr<Tcp::acceptor> acceptor;
  std::thread serverThread;
  // Weak, because a live page is kept alive by its own pending handlers. Entries of pages that are
  // gone are swept when the next page joins.
  std::vector<std::weak_ptr<LiveClient>> listeners;
  std::string url;
  std::uint16_t port = 0; // the page's own, for the Origin check
  // Atomic because sessions may also be destroyed on the thread that calls stop, when the
  // io_context drops its handlers.
  std::atomic<std::size_t> connections{0};

  // Card actions (waiting for the bot's acknowledgement) and, in callback
  // mode, every event are delivered on a thread of their own.
  std::mutex actionMu;
  std::condition_variable actionCv;
  struct Delivery {
    // In callback mode, tells a card press, whose HTTP answer may change the card, from a plain
    // message event, whose answer body is ignored.
    bool cardAction = false;
    std::string messageId; // the pressed card, or the message the event announces
    std::string event;     // the event body's JSON
  };
  std::deque<Delivery> actionQueue;
  // Guarded by actionMu. While it is set, queue refuses jobs and the delivery loop ends; start
  // clears it again.
  bool stopping = false;
  std::thread actionThread;

  void broadcast(const bj::object& change);
  void accept();
  Reply handle(const http::request<http::string_body>& req);
  Reply state() const;
  // What travelled for one message: the event the bot was given (a
  // member's message), its content as Feishu holds it (a bot's card), and
  // the host envelopes it caused.
  Reply inspect(const std::string& messageId) const {
    std::lock_guard lock(mu);
    auto it = messages.find(messageId);
    if (it == messages.end())
      return errorReply(404, 404, "unknown message");
    const PlaygroundMessage& m = it->second;
    // These stay null when the message has no event, as with the bot's own messages, or when the
    // stored text does not parse, so the request still succeeds.
    bj::value event = nullptr, content = nullptr;
    if (auto parsed = support::json::parse(m.event); parsed && !m.event.empty())
      event = std::move(*parsed);
    if (auto parsed = support::json::parse(m.content))
      content = std::move(*parsed);
    bj::array envelopes;
    for (const auto& line : m.envelopes)
      envelopes.push_back(bj::string(line));
    return jsonReply(200, {{"code", 0},
                           {"message_id", m.id},
                           {"msg_type", m.msgType},
                           {"event", std::move(event)},
                           {"content", std::move(content)},
                           {"envelopes", std::move(envelopes)}});
  }
  // The app's permissions the page shows: {"group_messages", "cardkit"}.
  bj::object settingsJson() const {
    return {{"group_messages", sim.groupMessagePermission()}, {"cardkit", sim.cardKitPermission()}};
  }
  void actionLoop();
  void deliverByCallback(const Delivery& job);
  void applyAck(const std::string& messageId, const ReceivedFrame& ack);
  void applyAnswer(const std::string& messageId, const std::string& answerJson);
  // Success means only that the job stands in line; the outcome shows later as a notice or a
  // changed card. A full queue refuses at once instead of blocking, since the caller may be the
  // server thread.
  support::Status queue(Delivery job) {
    {
      std::lock_guard lock(actionMu);
      if (stopping)
        return support::fail("playground is stopping");
      if (actionQueue.size() >= kMaxQueuedActions)
        return support::fail("too many events waiting for the bot; try again");
      actionQueue.push_back(std::move(job));
    }
    actionCv.notify_one();
    return support::ok();
  }

  bj::object chatJson(const Chat& c) const {
    return {{"id", c.id}, {"name", c.name}, {"type", c.type}, {"bot_admin", c.botAdmin}};
  }
  // Stores a change under mu and returns the JSON to broadcast.
  bj::object storeLocked(PlaygroundMessage m) {
    // The first message ever stored gets seq 0 and revision 1; editing it next keeps seq 0 and
    // gives revision 2. try_emplace leaves an existing seq alone, so an edit does not move a
    // message in the chat.
    m.revision = ++revision;
    auto [it, added] = seqOf.try_emplace(m.id, nextSeq);
    if (added)
      ++nextSeq;
    bj::object change{{"type", "message"}, {"message", messageJson(m, it->second)}};
    // An edit keeps what the inspector shows of the message's road.
    if (auto old = messages.find(m.id); old != messages.end()) {
      // Callers may pass a copy made before the event was recorded: userMessage does so when it
      // takes a message back, and the recorded event would be lost without this.
      if (m.event.empty())
        m.event = std::move(old->second.event);
      if (m.envelopes.empty())
        m.envelopes = std::move(old->second.envelopes);
    }
    messages[m.id] = std::move(m);
    return change;
  }
  // The pointer leads into the chats vector, so it holds only while mu is held and until a chat is
  // added. Returns null for an unknown id.
  Chat* chatLocked(const std::string& id) {
    for (auto& c : chats)
      if (c.id == id)
        return &c;
    return nullptr;
  }
  bj::object header(const std::string& eventId, const std::string& type) const {
    bj::object h{{"event_id", eventId},
                 {"event_type", type},
                 {"create_time", std::to_string(nowMs())},
                 {"app_id", "cli_playground"},
                 {"tenant_key", "playground"}};
    // Without a configured token the field is absent, not empty.
    if (!opts.verificationToken.empty())
      h["token"] = opts.verificationToken;
    return h;
  }
  // content and mentions arrive in the form the bot is to see. The event id derives from the
  // message id, so om_pg_3 gives ev_om_pg_3.
  bj::object messageEvent(const std::string& id, const std::string& chatId,
                          const std::string& chatType, const std::string& msgType,
                          const std::string& content, bj::array mentions,
                          const std::string& member) const {
    // The person at the keyboard keeps the open id the playground always
    // gave it; the other members have their own.
    const bool first = member == kPlaygroundMembers[0];
    const std::string openId = memberOpenId(member);
    const std::string userId = first ? "playground_user" : "pg_" + member;
    bj::object message{{"message_id", id},         {"chat_id", chatId},
                       {"chat_type", chatType},    {"message_type", msgType},
                       {"content", content},       {"create_time", std::to_string(nowMs())}};
    // A message without mentions carries no mentions field at all, rather than an empty array.
    if (!mentions.empty())
      message["mentions"] = std::move(mentions);
    return {{"schema", "2.0"},
            {"header", header("ev_" + id, "im.message.receive_v1")},
            {"event", bj::object{{"sender", bj::object{{"sender_id",
                                                        bj::object{{"open_id", openId},
                                                                   {"user_id", userId}}},
                                                       {"sender_type", "user"},
                                                       {"tenant_key", "playground"}}},
                                 {"message", std::move(message)}}}};
  }
  // Shows a message from the person, pushes its event, and takes it back
  // off the page when the bot cannot be reached.
  support::Result<std::string> userMessage(const std::string& chatId, const std::string& msgType,
                                           const std::string& shown, const std::string& sent,
                                           bj::array mentions,
                                           const std::string& member = kPlaygroundMembers[0]);
};

// A page listening for changes over a WebSocket: each change is one text
// message. All of its work runs on its socket's strand. A page that falls far
// behind is dropped; it reconnects and reloads the whole state.
class LiveClient : public std::enable_shared_from_this<LiveClient> {
public:
  LiveClient(beast::tcp_stream stream, Playground::Impl& pg) : ws_(std::move(stream)), pg_(pg) {
    ++pg_.connections;
  }
  ~LiveClient() { --pg_.connections; }

  void start(http::request<http::string_body> req) {
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    // Pings find pages that went away without closing.
    timeouts.idle_timeout = 60s;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    // Longer messages from the page end the read with an error, which closes the connection.
    ws_.read_message_max(4096);
    ws_.text(true);
    // Changes pushed while the handshake was still running wait in queue_, so the first write
    // starts here when there are any. The handler's self reference keeps the client alive, since
    // listeners holds it only weakly.
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec)
        return self->close();
      self->accepted_ = true;
      if (!self->queue_.empty())
        self->write();
      self->readUntilClosed();
    });
  }

  // May be called from any thread. Posting, unlike dispatching, cannot run the handler inline, so
  // nothing here executes while broadcast holds lifeMu. The encoded string is shared by the pages
  // rather than copied for each.
  void push(std::shared_ptr<const std::string> event) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), event = std::move(event)] {
      if (self->closed_)
        return;
      if (self->queue_.size() >= kMaxQueuedEvents)
        return self->close();
      self->queue_.push_back(event);
      // The stream allows one write at a time and none before the handshake is done. Otherwise the
      // event waits, and the handler of the running write or of the handshake picks it up.
      if (self->accepted_ && !self->writing_)
        self->write();
    });
  }

private:
  // The front element stays in the queue until its write has finished, because the buffer points
  // into its string. writing_ stays true along the chain of writes and drops when the queue runs
  // empty.
  void write() {
    writing_ = true;
    ws_.async_write(asio::buffer(*queue_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      self->queue_.pop_front();
                      if (ec)
                        return self->close();
                      if (self->queue_.empty())
                        self->writing_ = false;
                      else
                        self->write();
                    });
  }
  // The page sends nothing that matters; a read ends when it goes away.
  void readUntilClosed() {
    // The pending read is also what lets the stream handle pings, pongs and close frames, so it is
    // started again after each message.
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec)
        return self->close();
      self->buffer_.clear();
      self->readUntilClosed();
    });
  }
  // Closing the socket makes a pending read or write end with an error; their handlers come here
  // again, which does no harm, and then let go of the client. closed_ makes pushes already posted
  // drop their event.
  void close() {
    closed_ = true;
    beast::get_lowest_layer(ws_).close();
  }

  websocket::stream<beast::tcp_stream> ws_;
  Playground::Impl& pg_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  bool accepted_ = false;
  bool writing_ = false;
  bool closed_ = false;
};

namespace {

// One HTTP connection of the page. All of its work runs on its socket's strand.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
  HttpSession(Tcp::socket socket, Playground::Impl& pg) : stream_(std::move(socket)), pg_(pg) {
    ++pg_.connections;
  }
  ~HttpSession() { --pg_.connections; }

  // The socket was accepted on a strand, so dispatching to its executor moves the work there. This
  // is not in the constructor because shared_from_this needs an owning shared_ptr first.
  void run() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
  }

private:
  void readHeader() {
    // A parser handles one message, so each request on a kept connection gets a new one.
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    // One MiB above the upload limit, so a body slightly over 30 MB reaches the size checks in
    // onHeader or attach and gets their message before the parser itself gives up.
    parser_->body_limit(kUploadLimit + (1u << 20));
    // Also covers the wait for the next request: a kept connection that stays idle for 60 seconds
    // is closed.
    stream_.expires_after(60s);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->onHeader(ec);
                            });
  }

  // Checks what the header alone can tell before the body is read, so a refused upload is not
  // received first. These refusals end the connection, because the unread body would otherwise be
  // taken for the next request.
  void onHeader(beast::error_code ec) {
    if (ec)
      return close();
    const auto& req = parser_->get();
    if (!loopbackHost(req[http::field::host]))
      return answer(errorReply(403, 403, "only loopback hosts are served"), false);
    if (auto length = parser_->content_length(); length && *length > kUploadLimit)
      return answer(errorReply(400, kFileTooLarge,
                               "The file size exceeds the limit: uploads may not be larger "
                               "than 30 MB."),
                    false);
    // The body gets a fresh and longer allowance than the header.
    stream_.expires_after(120s);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->onRequest(ec);
                     });
  }

  void onRequest(beast::error_code ec) {
    // Reached when a chunked body, which declares no length, grows past the parser's limit.
    if (ec == http::error::body_limit)
      return answer(errorReply(400, kFileTooLarge, "The file size exceeds the limit."), false);
    if (ec)
      return close();
    auto req = parser_->release();
    parser_.reset();
    // The target must match exactly; anything else, even with a query added, goes on to handle. A
    // request without an Origin header is accepted, as programs other than browsers usually send
    // none.
    if (req.target() == "/api/live" && websocket::is_upgrade(req)) {
      // Browsers let any site open a WebSocket to any address; only the
      // page itself may listen.
      if (auto origin = req[http::field::origin]; !origin.empty() && !ownOrigin(origin, pg_.port))
        return answer(errorReply(403, 403, "cross-origin requests are refused"), false);
      // The stream moves to the client, so this session must not touch it again. No further
      // operation is started for the session, and it is destroyed once this handler returns.
      auto client = std::make_shared<LiveClient>(std::move(stream_), pg_);
      {
        // Listening before the handshake ends: the page loads the state when
        // it opens, and no change made after that may be missed.
        std::lock_guard life(pg_.lifeMu);
        std::erase_if(pg_.listeners, [](const auto& w) { return w.expired(); });
        pg_.listeners.push_back(client);
      }
      client->start(std::move(req));
      return;
    }
    // Turning an exception into a 500 answer keeps the connection usable; otherwise it would
    // unwind through io_context::run without any reply to the page.
    Reply reply;
    try {
      reply = pg_.handle(req);
    } catch (const std::exception& e) {
      reply = errorReply(500, 500, std::string("internal error: ") + e.what());
    }
    answer(std::move(reply), req.keep_alive(), req.version());
  }

  // The response is a member because the asynchronous write uses it after this function has
  // returned. On a kept connection the completion handler starts reading the next request.
  void answer(Reply reply, bool keepAlive, unsigned version = 11) {
    // Clears the headers of the previous answer on this connection.
    res_ = {};
    res_.version(version);
    res_.result(static_cast<unsigned>(reply.status));
    res_.set(http::field::server, "feishusim-playground");
    res_.set(http::field::content_type, reply.contentType);
    // Makes the browser keep to the declared type instead of guessing one from the bytes, which
    // matters for stored uploads.
    res_.set("X-Content-Type-Options", "nosniff");
    res_.set(http::field::cache_control, "no-store");
    for (const auto& [k, v] : reply.headers)
      res_.set(k, v);
    res_.body() = std::move(reply.body);
    res_.keep_alive(keepAlive);
    // Sets Content-Length from the body, so it has to come after the body is in place.
    res_.prepare_payload();
    keepAlive_ = keepAlive;
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec || !self->keepAlive_)
        return self->close();
      self->readHeader();
    });
  }

  void close() {
    // The peer may already be gone, so a failed shutdown is of no interest.
    beast::error_code ignored;
    stream_.socket().shutdown(Tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  Playground::Impl& pg_;
  // Kept between requests: it may already hold the first bytes of the next one.
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  bool keepAlive_ = false;
};

// Page files are read again for each request, so an edited file shows after a reload without
// restarting the program.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

} // namespace

// Does nothing while the server is down. As callers release mu first, two threads may broadcast in
// the opposite order of their changes; the revision in messages and cards tells which is newer.
void Playground::Impl::broadcast(const bj::object& change) {
  auto event = std::make_shared<const std::string>(encode(change));
  std::lock_guard life(lifeMu);
  if (!ioc)
    return;
  for (const auto& w : listeners)
    if (auto client = w.lock())
      client->push(event);
}

void Playground::Impl::accept() {
  // A strand per connection keeps a session's handlers from overlapping. The next accept is
  // started again after errors and refused sockets too, and ends only when the acceptor's
  // operation is aborted.
  acceptor->async_accept(asio::make_strand(*ioc), [this](beast::error_code ec, Tcp::socket s) {
    if (ec == asio::error::operation_aborted)
      return;
    if (!ec) {
      if (connections.load() >= kMaxConnections) {
        beast::error_code ignored;
        s.close(ignored);
      } else {
        // The temporary pointer goes away at once; the handler that run queues holds its own
        // reference.
        std::make_shared<HttpSession>(std::move(s), *this)->run();
      }
    }
    accept();
  });
}

Reply Playground::Impl::state() const {
  // Before mu: the simulator has its own lock.
  bj::object settings = settingsJson();
  // Chats, messages and cards are copied under one lock, so they show a single moment. The message
  // array follows id order, and seq in each entry gives the order of arrival.
  std::lock_guard lock(mu);
  bj::array chatList;
  for (const auto& c : chats)
    chatList.push_back(chatJson(c));
  bj::array list;
  for (const auto& [id, m] : messages)
    list.push_back(messageJson(m, seqOf.at(id)));
  bj::array cardList;
  for (const auto& [id, c] : cards)
    cardList.push_back(c);
  return jsonReply(200, {{"code", 0},
                         {"bot", opts.botName},
                         {"mode", opts.callbackUrl.empty() ? "websocket" : "callback"},
                         {"members", [] {
                            bj::array members;
                            for (const char* m : kPlaygroundMembers)
                              members.push_back(bj::string(m));
                            return members;
                          }()},
                         {"settings", std::move(settings)},
                         {"chats", std::move(chatList)},
                         {"messages", std::move(list)},
                         {"cards", std::move(cardList)}});
}

// Routes are tried in order: page files, then GET routes, then POST routes. An unknown GET under
// /api therefore answers 405, while an unknown POST there answers 404.
Reply Playground::Impl::handle(const http::request<http::string_body>& req) {
  // The parsed URL is a view into this string, so the string has to outlive it.
  const std::string target(req.target());
  auto url = urls::parse_origin_form(target);
  if (!url)
    return errorReply(400, 400, "bad request target");
  // Segments come out percent-decoded, so an id is compared in its plain form.
  std::vector<std::string> seg;
  for (auto s : url->segments())
    seg.push_back(s);
  // Takes the first parameter of that name, decoded. A missing one and one without a value both
  // give an empty string.
  auto param = [&](std::string_view name) -> std::string {
    for (auto p : url->params())
      if (p.key == name)
        return p.has_value ? std::string(p.value) : std::string();
    return {};
  };
  const bool get = req.method() == http::verb::get;
  const bool post = req.method() == http::verb::post;
  // Pages of other origins may not act here.
  if (post) {
    // Covers POST, the method of the routes below that change something. An absent Origin passes,
    // so command-line clients work.
    if (auto origin = req[http::field::origin]; !origin.empty() && !ownOrigin(origin, port))
      return errorReply(403, 403, "cross-origin requests are refused");
  }

  // The names are a fixed list, so a request path cannot choose another file on disk.
  if (get && (seg.empty() || (seg.size() == 1 && (seg[0].empty() || seg[0] == "index.html" ||
                                                  seg[0] == "app.js" || seg[0] == "style.css" ||
                                                  seg[0] == "markdown.js" ||
                                                  seg[0] == "cardkit.js")))) {
    std::string name = seg.empty() || seg[0].empty() ? "index.html" : seg[0];
    std::string dir = opts.webDir.empty() ? std::string(FEISHUSIM_WEB_DIR) : opts.webDir;
    auto bytes = readFile(dir + "/" + name);
    if (!bytes)
      return errorReply(404, 404, "page file missing: " + name);
    std::string type = name.ends_with(".js")    ? "text/javascript; charset=utf-8"
                       : name.ends_with(".css") ? "text/css; charset=utf-8"
                                                : "text/html; charset=utf-8";
    Reply r{200, std::move(*bytes), type};
    // The Host was checked to be a loopback address, so it may name the
    // live channel's address.
    r.headers.emplace_back("Content-Security-Policy",
                           "default-src 'self'; img-src 'self' data: blob:; connect-src 'self' ws://" +
                               std::string(req[http::field::host]) +
                               "; object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
    return r;
  }
  if (seg.size() < 2 || seg[0] != "api")
    return errorReply(404, 404, "not found");

  if (get && seg.size() == 2 && seg[1] == "state")
    return state();
  if (get && seg.size() == 4 && seg[1] == "messages" && seg[3] == "inspect")
    return inspect(seg[2]);
  if (get && seg.size() == 3 && seg[1] == "resources") {
    auto res = sim.resource(seg[2]);
    if (!res)
      return errorReply(404, 234003, "resource not found");
    // Stored bytes are someone's upload: only raster images show inline,
    // anything else downloads.
    const std::string& type = res->second;
    // SVG may carry script, so "image/svg+xml" is sent as a download although it starts with
    // "image/".
    bool inlineImage = type.starts_with("image/") && type.find("svg") == std::string::npos;
    Reply r{200, std::move(res->first), inlineImage ? type : "application/octet-stream"};
    if (!inlineImage)
      r.headers.emplace_back("Content-Disposition", "attachment");
    return r;
  }
  if (!post)
    return errorReply(405, 405, "method not allowed");

  // A body that does not parse or is not an object becomes an empty object, and each route then
  // reports the missing field in its own words.
  auto body = [&]() -> bj::object {
    auto v = support::json::parse(req.body());
    return v && v->is_object() ? v->as_object() : bj::object{};
  };
  // A missing field and one of another type both read as an empty string.
  auto text = [](const bj::object& o, std::string_view k) {
    const bj::value* v = o.if_contains(k);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  };

  if (seg.size() == 2 && seg[1] == "chats") {
    auto o = body();
    const bj::value* admin = o.if_contains("bot_admin");
    auto id = owner->createChat(text(o, "name"), text(o, "type"),
                                admin != nullptr && admin->is_bool() && admin->get_bool());
    if (!id)
      return errorReply(400, 400, id.error().message);
    return jsonReply(200, {{"code", 0}, {"chat_id", *id}});
  }
  if (seg.size() == 2 && seg[1] == "settings") {
    // Either switch, or both: the app's permission to read every group
    // message, and its permission to use card entities.
    auto o = body();
    const bj::value* groupMessages = o.if_contains("group_messages");
    const bj::value* cardKit = o.if_contains("cardkit");
    // Both switches are checked before either is applied, so a bad request changes nothing.
    if ((groupMessages == nullptr && cardKit == nullptr) ||
        (groupMessages != nullptr && !groupMessages->is_bool()) ||
        (cardKit != nullptr && !cardKit->is_bool()))
      return errorReply(400, 400, "settings take {\"group_messages\": true|false, \"cardkit\": true|false}");
    // The card switch goes first because setGroupMessages broadcasts all settings, so one
    // broadcast covers both. The branch below broadcasts when the card switch came alone.
    if (cardKit != nullptr)
      sim.setCardKitPermission(cardKit->get_bool());
    if (groupMessages != nullptr)
      owner->setGroupMessages(groupMessages->get_bool());
    else
      broadcast(bj::object{{"type", "settings"}, {"settings", settingsJson()}});
    return jsonReply(200, {{"code", 0}});
  }
  if (seg.size() == 4 && seg[1] == "chats" && seg[3] == "messages") {
    auto o = body();
    auto id = owner->say(seg[2], text(o, "text"), text(o, "member"));
    if (!id)
      return errorReply(400, 400, id.error().message);
    return jsonReply(200, {{"code", 0}, {"message_id", *id}});
  }
  // The request body is the file's raw bytes, not JSON; kind and name come in the query.
  if (seg.size() == 4 && seg[1] == "chats" && seg[3] == "uploads") {
    std::string kind = param("kind");
    if (kind != "image" && kind != "file")
      return errorReply(400, 400, "kind must be image or file");
    std::string type(req[http::field::content_type]);
    auto id = owner->attach(seg[2], kind == "image", param("name"), req.body(),
                            type.empty() ? "application/octet-stream" : type);
    if (!id) {
      // attach reports its size refusal as plain text, recognised here by "30 MB". Changing that
      // wording there would turn the code back into a plain 400.
      bool tooLarge = id.error().message.find("30 MB") != std::string::npos;
      return errorReply(400, tooLarge ? kFileTooLarge : 400, id.error().message);
    }
    return jsonReply(200, {{"code", 0}, {"message_id", *id}});
  }
  if (seg.size() == 2 && seg[1] == "actions") {
    auto o = body();
    bj::object action;
    // An object in value counts as a button press and wins over option, which stands for a choice
    // from a select.
    if (const bj::value* v = o.if_contains("value"); v && v->is_object()) {
      action = {{"tag", "button"}, {"value", *v}};
    } else if (auto option = text(o, "option"); !option.empty()) {
      action = {{"tag", "select_static"}, {"option", option}};
    } else {
      return errorReply(400, 400, "an action needs a value object or an option");
    }
    if (auto st = owner->act(text(o, "chat_id"), text(o, "message_id"), encode(action)); !st)
      return errorReply(400, 400, st.error().message);
    // 202 and not 200, because the press is only queued at this point.
    return jsonReply(202, {{"code", 0}});
  }
  return errorReply(404, 404, "not found");
}


support::Result<std::string> Playground::Impl::userMessage(const std::string& chatId,
                                                           const std::string& msgType,
                                                           const std::string& shown,
                                                           const std::string& sent,
                                                           bj::array mentions,
                                                           const std::string& member) {
  // shown is the content the page displays and sent the one the bot receives; they differ for
  // text, where the bot sees mention keys. This local copy is kept so that the message can be
  // marked deleted if the push fails.
  PlaygroundMessage m;
  std::string chatType;
  bj::object change;
  {
    std::lock_guard lock(mu);
    Chat* chat = chatLocked(chatId);
    if (chat == nullptr)
      return support::failf("unknown chat {}", chatId);
    chatType = chat->type;
    m.id = "om_pg_" + std::to_string(++userMessages);
    m.chatId = chatId;
    m.senderName = member;
    m.timeMs = nowMs();
    m.msgType = msgType;
    m.content = shown;
    // Stored before the event goes out, so a bot that answers at once still gets a later seq than
    // the message it answers.
    change = storeLocked(m);
  }
  broadcast(change);
  auto event = messageEvent(m.id, chatId, chatType, msgType, sent, std::move(mentions), member);
  const std::string eventJson = encode(event);
  {
    // The lock was released in between, so the message is looked up again. Recording the event
    // before the delivery check lets inspect show it even when the bot is not told.
    std::lock_guard lock(mu);
    if (auto it = messages.find(m.id); it != messages.end())
      it->second.event = eventJson;
  }
  // Feishu keeps a group message that does not mention the bot from an app
  // without the permission to read all group messages: the chat shows it,
  // the bot never hears of it.
  if (!sim.delivers(eventJson)) {
    broadcast({{"type", "notice"},
               {"text", "not delivered to the bot: it reads only group messages that mention it "
                        "(turn on \"bot reads all group messages\" to change that)"}});
    // This counts as success: the message stays in the chat.
    return m.id;
  }
  // Comes before the push, so the simulator has the message registered when the bot reacts to its
  // event.
  sim.addMemberMessage(m.id, chatId);
  // The callback endpoint answers only after the bot handled the event, so
  // that delivery waits on the delivery thread.
  auto pushed = opts.callbackUrl.empty()
                    ? sim.pushEvent(m.id, eventJson).map([](auto&&) {})
                    : queue(Delivery{false, m.id, eventJson});
  // In websocket mode this is a failed push, in callback mode a full or stopped queue. A callback
  // delivery that fails later leaves the message on the page and shows a notice.
  if (!pushed) {
    {
      std::lock_guard lock(mu);
      m.deleted = true;
      change = storeLocked(m);
    }
    broadcast(change);
    return support::failf("the bot is not connected: {}", pushed.error().message);
  }
  return m.id;
}

// Handles one job at a time, so a bot slow to answer one press holds up those behind it.
void Playground::Impl::actionLoop() {
  for (;;) {
    Delivery job;
    {
      std::unique_lock lock(actionMu);
      actionCv.wait(lock, [&] { return stopping || !actionQueue.empty(); });
      // Tested before the queue, so a stop ends the loop without delivering what is left.
      if (stopping)
        return;
      // The job is taken out and the lock released before the slow part, so queue stays usable
      // during a delivery.
      job = std::move(actionQueue.front());
      actionQueue.pop_front();
    }
    if (!opts.callbackUrl.empty()) {
      deliverByCallback(job);
      continue;
    }
    // In websocket mode only card presses are queued, so each job from here on is one.
    const std::string eventId = "act_" + std::to_string(++actions);
    auto seqs = sim.pushEvent(eventId, job.event);
    if (!seqs || seqs->empty()) {
      broadcast({{"type", "notice"},
                 {"text", "card action not delivered: " +
                              (seqs ? std::string("no frame") : seqs.error().message)}});
      continue;
    }
    // When the push yields several sequence numbers, the acknowledgement that counts is the one
    // carrying the last.
    const std::uint64_t seq = seqs->back();
    auto isOurs = [seq](const ReceivedFrame& f) { return f.isAck() && f.seqId == seq; };
    // Waits up to five seconds; stop has to sit out this wait when it joins the thread.
    if (!sim.waitForReceived(isOurs, 1, kAckTimeout)) {
      broadcast({{"type", "notice"}, {"text", "the bot did not acknowledge the card action"}});
      continue;
    }
    // Finds the matching frame among the acknowledgements to get at its payload.
    for (const auto& ack : sim.acks())
      if (isOurs(ack)) {
        applyAck(job.messageId, ack);
        break;
      }
  }
}

void Playground::Impl::deliverByCallback(const Delivery& job) {
  std::string body =
      opts.encryptKey.empty() ? job.event : encryptedBody(opts.encryptKey, job.event);
  auto answer = postCallbackEvent(opts.callbackUrl, body);
  if (!answer) {
    broadcast({{"type", "notice"}, {"text", "event not delivered: " + answer.error().message}});
    return;
  }
  // Any other status means no answer to apply, so the card stays as it was.
  if (answer->first != 200) {
    broadcast({{"type", "notice"},
               {"text", "the bot answered the event with HTTP " + std::to_string(answer->first)}});
    return;
  }
  if (job.cardAction)
    applyAnswer(job.messageId, answer->second);
}

// The acknowledgement's "data" is the base64 of the bot's answer.
void Playground::Impl::applyAck(const std::string& messageId, const ReceivedFrame& ack) {
  // An acknowledgement without a payload carries nothing to show and is dropped quietly.
  auto payload = support::json::parse(ack.payload.value_or(""));
  if (!payload || !payload->is_object())
    return;
  const auto& o = payload->as_object();
  // A missing code counts as success; a number other than 200 is shown and the data ignored.
  if (const bj::value* code = o.if_contains("code");
      code && code->is_number() && code->to_number<std::int64_t>() != 200) {
    broadcast({{"type", "notice"},
               {"text", "the bot answered the card action with code " + encode(*code)}});
    return;
  }
  const bj::value* data = o.if_contains("data");
  if (data == nullptr || !data->is_string() || data->as_string().empty())
    return;
  auto decoded = support::base64Decode(data->as_string());
  if (decoded)
    applyAnswer(messageId, *decoded);
}

// A card in the bot's answer ({"card":{"type":"raw","data":{...}}}) replaces
// the pressed card; a toast shows as a notice.
void Playground::Impl::applyAnswer(const std::string& messageId, const std::string& answerJson) {
  auto answer = support::json::parse(answerJson);
  if (!answer || !answer->is_object())
    return;
  // The toast is handled on its own, so an answer may bring a toast, a card or both.
  if (const bj::value* toast = answer->as_object().if_contains("toast"); toast && toast->is_object())
    if (const bj::value* content = toast->as_object().if_contains("content");
        content && content->is_string())
      broadcast({{"type", "notice"}, {"text", content->as_string()}});
  const bj::value* card = answer->as_object().if_contains("card");
  if (card == nullptr || !card->is_object())
    return;
  const bj::value* cardData = card->as_object().if_contains("data");
  if (cardData == nullptr || !cardData->is_object())
    return;
  bj::object change;
  {
    // act checked the card when it was pressed, but it may have been deleted while the bot worked,
    // so it is looked up again. The edit starts from a full copy and so keeps chat, sender and
    // time.
    std::lock_guard lock(mu);
    auto it = messages.find(messageId);
    if (it == messages.end() || it->second.deleted)
      return;
    PlaygroundMessage m = it->second;
    m.msgType = "interactive";
    m.content = encode(*cardData);
    change = storeLocked(std::move(m));
  }
  broadcast(change);
}

Playground::Playground(Simulator& sim) : impl_(std::make_unique<Impl>(sim)) {
  impl_->owner = this;
}

// Both threads use impl_, so they are joined before it is destroyed.
Playground::~Playground() { stop(); }

// The steps that open the listener work on local objects, and impl_ is changed only once it is
// listening. A start that fails there leaves the playground stopped and ready for another try.
support::Status Playground::start(PlaygroundOptions options) {
  std::lock_guard life(impl_->lifeMu);
  if (impl_->ioc)
    return support::fail("playground is already running");
  boost::system::error_code ec;
  auto address = asio::ip::make_address(options.host, ec);
  if (ec || !address.is_loopback())
    return support::failf("host {} is not a loopback address", options.host);
  auto ioc = std::make_unique<asio::io_context>(1);
  auto acceptor = std::make_unique<Tcp::acceptor>(*ioc);
  Tcp::endpoint endpoint(address, options.port);
  if (acceptor->open(endpoint.protocol(), ec); ec)
    return support::failf("open listener: {}", ec.message());
  if (acceptor->set_option(asio::socket_base::reuse_address(true), ec); ec)
    return support::failf("set listener options: {}", ec.message());
  if (acceptor->bind(endpoint, ec); ec)
    return support::failf("bind {}:{}: {}", options.host, options.port, ec.message());
  if (acceptor->listen(asio::socket_base::max_listen_connections, ec); ec)
    return support::failf("listen: {}", ec.message());
  // Port 0 lets the system choose, so the real port is read back for the URL and the Origin check.
  std::uint16_t port = acceptor->local_endpoint(ec).port();
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  impl_->sim.setGroupMessagePermission(options.groupMessages);
  impl_->opts = std::move(options);
  impl_->ioc = std::move(ioc);
  impl_->acceptor = std::move(acceptor);
  impl_->url = "http://" + host + ":" + std::to_string(port) + "/";
  impl_->port = port;
  // Queued before the thread starts: io_context::run returns at once when it has no work.
  impl_->accept();
  // The thread gets a plain pointer because stop moves the unique_ptr out of impl_ while run is
  // still going. After an exception the context can be run again as it is, so the loop simply goes
  // on.
  impl_->serverThread = std::thread([io = impl_->ioc.get()] {
    for (;;) {
      try {
        io->run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "playground: server thread: %s\n", e.what());
      }
    }
  });
  {
    // Cleared before the thread starts; after an earlier stop the new delivery loop would
    // otherwise end immediately.
    std::lock_guard lock(impl_->actionMu);
    impl_->stopping = false;
  }
  impl_->actionThread = std::thread([impl = impl_.get()] { impl->actionLoop(); });
  return support::ok();
}

// The delivery thread ends first, since it broadcasts to the server. It is joined without lifeMu,
// which broadcast takes, or the two would wait for each other. Must not be called from either
// thread, for instance inside onUserMessage during a page request, because a thread cannot join
// itself.
void Playground::stop() {
  {
    std::lock_guard lock(impl_->actionMu);
    impl_->stopping = true;
    impl_->actionQueue.clear();
  }
  impl_->actionCv.notify_all();
  if (impl_->actionThread.joinable())
    impl_->actionThread.join();

  // Moved out under the lock and shut down outside it, because handlers still running on the
  // server thread may need lifeMu to finish. A second stop finds ioc null and returns.
  std::unique_ptr<asio::io_context> ioc;
  std::unique_ptr<Tcp::acceptor> acceptor;
  std::thread thread;
  {
    std::lock_guard life(impl_->lifeMu);
    if (!impl_->ioc)
      return;
    ioc = std::move(impl_->ioc);
    acceptor = std::move(impl_->acceptor);
    thread = std::move(impl_->serverThread);
    impl_->listeners.clear();
    impl_->url.clear();
  }
  // Makes run return without waiting for open connections to finish.
  ioc->stop();
  if (thread.joinable())
    thread.join();
  // Pending handlers, and with them the sessions and their sockets, go with
  // the io_context; the acceptor first, since it was made on it.
  acceptor.reset();
  ioc.reset();
}

// Empty while the server is not running.
std::string Playground::url() const {
  std::lock_guard life(impl_->lifeMu);
  return impl_->url;
}

void Playground::onMessage(const MessageChange& change) {
  // Gathered under the lock and broadcast after it, with a new chat ahead of the message that
  // belongs to it.
  bj::array changes;
  {
    std::lock_guard lock(impl_->mu);
    const SentMessage& s = change.message;
    if (change.kind == MessageChange::Kind::Sent) {
      if (impl_->chatLocked(s.receiveId) == nullptr) {
        // A chat the bot writes to first appears when it does.
        Chat c{s.receiveId, s.receiveId, s.receiveId.starts_with("oc_") ? "group" : "p2p"};
        changes.push_back(bj::object{{"type", "chat"}, {"chat", impl_->chatJson(c)}});
        impl_->chats.push_back(std::move(c));
      }
      PlaygroundMessage m;
      m.id = s.id;
      m.chatId = s.receiveId;
      m.fromBot = true;
      m.senderName = impl_->opts.botName;
      m.timeMs = nowMs();
      m.msgType = s.msgType;
      m.content = s.content;
      changes.push_back(impl_->storeLocked(std::move(m)));
    } else {
      auto it = impl_->messages.find(s.id);
      // A change to a message that was not stored here is ignored.
      if (it == impl_->messages.end())
        return;
      // Starts from the stored copy, so an edit or deletion keeps chat, sender, type and time.
      PlaygroundMessage m = it->second;
      if (change.kind == MessageChange::Kind::Deleted) {
        m.deleted = true;
        m.content.clear();
      } else {
        m.content = s.content;
      }
      changes.push_back(impl_->storeLocked(std::move(m)));
    }
  }
  for (const auto& c : changes)
    impl_->broadcast(c.as_object());
}

void Playground::setGroupMessages(bool granted) {
  impl_->sim.setGroupMessagePermission(granted);
  // Sends the full settings object, not just the switch that changed.
  impl_->broadcast({{"type", "settings"}, {"settings", impl_->settingsJson()}});
}

void Playground::onCard(const CardChange& change) {
  bj::object card{{"id", change.cardId},
                  {"json", change.json},
                  {"streaming", change.streaming},
                  {"timed_out", change.streamingTimedOut},
                  {"summary", change.summary},
                  {"element_id", change.elementId},
                  {"appended", change.appended}};
  {
    std::lock_guard lock(impl_->mu);
    // The number is drawn under the same lock as the store, so the stored card and the broadcast
    // one agree.
    card["revision"] = ++impl_->revision;
    impl_->cards[change.cardId] = card;
  }
  impl_->broadcast(bj::object{{"type", "card"}, {"card", std::move(card)}});
}

support::Result<std::string> Playground::createChat(const std::string& name,
                                                    const std::string& type, bool botAdmin) {
  if (type != "p2p" && type != "group")
    return support::fail("chat type must be p2p or group");
  bj::object change;
  std::string id;
  {
    std::lock_guard lock(impl_->mu);
    id = "oc_pg_" + std::to_string(++impl_->chatCount);
    // An empty name falls back to the id, so the first chat created without one is called oc_pg_1.
    // The admin flag has meaning for groups only and is dropped for p2p.
    Chat c{id, name.empty() ? id : name, type, botAdmin && type == "group"};
    // Runs under mu, so the simulator knows the chat before another request can find it in the
    // list.
    impl_->sim.addChat(id, ChatSpec{.p2p = type == "p2p", .botAdmin = c.botAdmin});
    change = {{"type", "chat"}, {"chat", impl_->chatJson(c)}};
    impl_->chats.push_back(std::move(c));
  }
  impl_->broadcast(change);
  return id;
}

// Keeps the latest 50 lines: the 51st pushes out the oldest. Nothing is broadcast, so a page sees
// new lines when it next asks for inspect.
void Playground::noteEnvelope(const std::string& messageId, const std::string& line) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->messages.find(messageId);
  if (it == impl_->messages.end())
    return;
  auto& lines = it->second.envelopes;
  if (lines.size() >= 50)
    lines.erase(lines.begin());
  lines.push_back(line);
}

support::Result<std::string> Playground::say(const std::string& chatId, const std::string& text,
                                            const std::string& member) {
  if (text.empty())
    return support::fail("a message needs a text");
  // An empty member stands for the first one. Other names must match the list exactly.
  const std::string speaker = member.empty() ? kPlaygroundMembers[0] : member;
  if (std::find(std::begin(kPlaygroundMembers), std::end(kPlaygroundMembers), speaker) ==
      std::end(kPlaygroundMembers))
    return support::failf("unknown member {}", speaker);
  auto [feishuText, mentions] = withMentions(text, impl_->opts.botName, impl_->sim.botOpenId());
  // The page gets the text as typed, the bot the text with mention keys.
  auto id = impl_->userMessage(chatId, "text", encode(bj::object{{"text", text}}),
                               encode(bj::object{{"text", feishuText}}), std::move(mentions), speaker);
  // Runs on the caller's thread with no lock held, and also for a group message that was kept from
  // the bot. In callback mode the event may still be waiting in the queue.
  if (id && impl_->opts.onUserMessage)
    impl_->opts.onUserMessage(chatId, text);
  return id;
}

support::Result<std::string> Playground::attach(const std::string& chatId, bool image,
                                                const std::string& fileName, std::string bytes,
                                                const std::string& contentType) {
  // Checked here as well, since the session lets bodies a little over the limit through and the
  // program may call this directly.
  if (bytes.size() > kUploadLimit)
    return support::fail("The file size exceeds the limit: uploads may not be larger than 30 MB.");
  if (bytes.empty())
    return support::fail("an attachment needs bytes");
  std::string key;
  {
    std::lock_guard lock(impl_->mu);
    key = (image ? "img_pg_" : "file_pg_") + std::to_string(++impl_->uploads);
  }
  // The bytes are stored before the message goes out, so the bot can fetch the key as soon as it
  // hears of it.
  impl_->sim.addResource(key, std::move(bytes), contentType);
  std::string content =
      image ? encode(bj::object{{"image_key", key}})
            : encode(bj::object{{"file_key", key},
                                {"file_name", fileName.empty() ? key : fileName}});
  // The page and the bot get the same content, and the sender is the first member by default.
  auto id = impl_->userMessage(chatId, image ? "image" : "file", content, content, {});
  if (id && impl_->opts.onUserMessage)
    impl_->opts.onUserMessage(chatId, (image ? "[image] " : "[file] ") + fileName);
  return id;
}

support::Status Playground::act(const std::string& chatId, const std::string& messageId,
                                const std::string& actionJson) {
  auto action = support::json::parse(actionJson);
  if (!action || !action->is_object())
    return support::fail("an action must be a JSON object");
  {
    std::lock_guard lock(impl_->mu);
    // The card must exist, belong to the given chat and not be deleted; otherwise nothing is
    // queued.
    auto it = impl_->messages.find(messageId);
    if (it == impl_->messages.end() || it->second.chatId != chatId || it->second.deleted)
      return support::failf("no card {} in chat {}", messageId, chatId);
  }
  const std::string eventId = "ev_card_" + messageId + "_" + std::to_string(nowMs());
  // The person pressing is the first member, whoever wrote the messages around the card.
  bj::object event{
      {"schema", "2.0"},
      {"header", impl_->header(eventId, "card.action.trigger")},
      {"event", bj::object{{"operator", bj::object{{"open_id", kUserOpenId},
                                                   {"user_id", "playground_user"}}},
                           {"token", "c-" + eventId},
                           {"action", action->as_object()},
                           {"host", "im_message"},
                           {"context", bj::object{{"open_message_id", messageId},
                                                  {"open_chat_id", chatId}}}}}};
  return impl_->queue(Impl::Delivery{true, messageId, encode(event)});
}

// Returns copies in order of arrival, deleted messages included. The map runs in id order, so they
// are sorted by seq first.
std::vector<PlaygroundMessage> Playground::messages(const std::string& chatId) const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::pair<std::uint64_t, PlaygroundMessage>> out;
  for (const auto& [id, m] : impl_->messages)
    if (m.chatId == chatId)
      out.emplace_back(impl_->seqOf.at(id), m);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PlaygroundMessage> list;
  for (auto& [seq, m] : out)
    list.push_back(std::move(m));
  return list;
}

} // namespace feishusim
