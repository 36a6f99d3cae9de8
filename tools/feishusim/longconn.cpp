/*
 * Runs the server end of the simulated long connection: sessions move WebSocket messages, and the
 * hub records them, answers pings and pushes frames. accept() registers a session and starts its
 * handshake; from then on each message read goes to receivedMessage(), which may hand back a pong
 * for the session to queue. Pushes pick the newest open session under the hub's mutex and post
 * their bytes to its strand, where flush() writes them one at a time. The waitFor methods sleep on
 * the condition variable that new connections, received messages and clear() signal.
 */
#include "feishusim/longconn.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <numeric>

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>

#include "proto/ws_frame.pb.h"

namespace feishusim::longconn {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace urls = boost::urls;
using Tcp = asio::ip::tcp;

constexpr std::int32_t kControl = 0;
constexpr std::int32_t kData = 1;
// 64 MiB, the largest incoming message a session accepts; a larger one fails the read and so ends
// the connection.
constexpr std::size_t kMessageLimit = 64u << 20;

// service_id from the upgrade target's query; 0 when absent or not an int32.
std::int32_t serviceOf(std::string_view target) {
  auto url = urls::parse_origin_form(target);
  if (!url)
    return 0;
  for (auto p : url->params()) {
    // The first service_id that has a value decides, and later ones are not looked at.
    // "service_id=7" gives 7, while "service_id=7x" gives 0 because parsing stops before the end
    // of the text.
    if (p.key != "service_id" || !p.has_value)
      continue;
    std::int32_t v = 0;
    auto [end, ec] = std::from_chars(p.value.data(), p.value.data() + p.value.size(), v);
    return ec == std::errc() && end == p.value.data() + p.value.size() ? v : 0;
  }
  return 0;
}

std::string encode(const OutFrame& f, std::int32_t service) {
  feishu::wsproto::WsFrame m;
  m.set_seqid(f.seqId);
  m.set_logid(f.logId);
  m.set_service(service);
  m.set_method(f.method);
  for (const auto& [k, v] : f.headers) {
    auto* h = m.add_headers();
    h->set_key(k);
    h->set_value(v);
  }
  // Optional fields are written only when set, so the peer can tell an absent field from an empty
  // one.
  if (f.payloadEncoding)
    m.set_payload_encoding(*f.payloadEncoding);
  if (f.payloadType)
    m.set_payload_type(*f.payloadType);
  if (f.payload)
    m.set_payload(*f.payload);
  if (f.logIdNew)
    m.set_logidnew(*f.logIdNew);
  std::string out;
  m.SerializeToString(&out); // cannot fail: every required field is set
  return out;
}

// Keeps the raw bytes whatever happens: a text message or an unreadable frame is still returned,
// with parsed left unset.
ReceivedFrame decode(int connection, std::string bytes, bool binary) {
  ReceivedFrame r;
  r.at = Hub::Clock::now();
  r.binary = binary;
  r.connection = connection;
  feishu::wsproto::WsFrame m;
  // A frame that lacks a required field is not a frame.
  if (binary && m.ParsePartialFromString(bytes) && m.IsInitialized()) {
    r.parsed = true;
    r.seqId = m.seqid();
    r.logId = m.logid();
    r.service = m.service();
    r.method = m.method();
    r.headers.reserve(static_cast<std::size_t>(m.headers_size()));
    for (const auto& h : m.headers())
      r.headers.emplace_back(h.key(), h.value());
    if (m.has_payload())
      r.payload = m.payload();
    r.payloadEncoding = m.payload_encoding();
    r.payloadType = m.payload_type();
    r.logIdNew = m.logidnew();
  }
  // Moved only now, because the parsing above still reads the bytes.
  r.bytes = std::move(bytes);
  return r;
}

// One entry of a session's write queue. When closeCode is set, the bytes and the binary flag are
// ignored.
struct Outgoing {
  std::string bytes;
  bool binary = true;
  std::optional<std::uint16_t> closeCode; // a close frame instead of a message
};

} // namespace

// One accepted WebSocket. Everything but construction and the posts in
// send()/drop() runs on the socket's strand. Outgoing messages wait in a
// queue because a stream allows only one write in flight.
class Session : public std::enable_shared_from_this<Session> {
public:
  // exec_ is declared before ws_ and so is initialised first, while the socket has not yet been
  // moved away.
  Session(Tcp::socket socket, http::request<http::string_body> request, Hub& hub, int id,
          std::int32_t service)
      : exec_(socket.get_executor()), ws_(std::move(socket)), request_(std::move(request)),
        hub_(hub), id_(id), service_(service) {}

  // Takes the hub's mutex, so releasing the last reference with that mutex held would deadlock. A
  // session that already went through finish() reports twice, which changes nothing further.
  ~Session() { hub_.closed(id_); }

  std::int32_t service() const { return service_; }

  void start() {
    asio::dispatch(exec_, [self = shared_from_this()] { self->handshake(); });
  }

  // Posting keeps the work from running inside this call, which the hub makes with its mutex held.
  // Messages for a session that is already dead are dropped silently, so a push can succeed
  // without reaching the wire.
  void send(std::vector<Outgoing> out) {
    asio::post(exec_, [self = shared_from_this(), out = std::move(out)]() mutable {
      if (self->dead_)
        return;
      for (auto& o : out)
        self->queue_.push_back(std::move(o));
      self->flush();
    });
  }

  // Ends the connection without a close frame; queued messages that have not been written are
  // lost.
  void drop() {
    asio::post(exec_, [self = shared_from_this()] { self->finish(); });
  }

private:
  void handshake() {
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "feishusim"); }));
    // The handshake limit also bounds a close handshake the peer never answers.
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(5),
                                                   websocket::stream_base::none(), false});
    ws_.read_message_max(kMessageLimit);
    ws_.async_accept(request_, [self = shared_from_this()](beast::error_code ec) {
      if (ec)
        return self->finish();
      // Must be set before flush(), which does nothing until then. Pushes that arrived during the
      // handshake go out here.
      self->accepted_ = true;
      self->flush();
      self->read();
    });
  }

  void read() {
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->onRead(ec);
    });
  }

  // Handles one message and then starts the next read, so there is one read at a time. Errors, an
  // orderly close by the peer included, end the session.
  void onRead(beast::error_code ec) {
    if (ec)
      return finish();
    std::string bytes = beast::buffers_to_string(in_.data());
    // Without this the next message would be appended to the one just handled.
    in_.consume(in_.size());
    if (auto pong = hub_.receivedMessage(id_, std::move(bytes), ws_.got_binary())) {
      // The pong takes its place behind pushes that are already waiting.
      queue_.push_back(Outgoing{std::move(*pong)});
      flush();
    }
    read();
  }

  // Starts a write unless one is running; the completion handler calls it again until the queue is
  // empty. It can therefore be called after any change to the queue.
  void flush() {
    if (!accepted_ || writing_ || dead_ || queue_.empty())
      return;
    writing_ = true;
    Outgoing& o = queue_.front(); // deque elements stay put while others are appended
    if (o.closeCode) {
      ws_.async_close(websocket::close_reason(*o.closeCode),
                      [self = shared_from_this()](beast::error_code) {
                        // Cleared before dropQueue(), which would otherwise keep the close entry
                        // as if it were still being written.
                        self->writing_ = false;
                        self->dead_ = true;
                        self->dropQueue();
                      });
      return;
    }
    ws_.binary(o.binary);
    // The buffer only points at the bytes of the front entry, so that entry is popped in the
    // handler and not before.
    ws_.async_write(asio::buffer(o.bytes),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      self->writing_ = false;
                      if (ec)
                        return self->finish();
                      self->queue_.pop_front();
                      self->flush();
                    });
  }

  // Forgets queued messages, except the one a write in flight still reads from.
  void dropQueue() {
    // With a write in flight, a queue of three shrinks to its first entry. Erasing the tail of a
    // deque leaves the front element where it is.
    if (writing_ && !queue_.empty())
      queue_.erase(queue_.begin() + 1, queue_.end());
    else
      queue_.clear();
  }

  // Ends the connection at the TCP level; operations still in flight finish
  // with an error and release the session.
  void finish() {
    // Can run more than once, for example from drop() and then from the read that it aborts:
    // errors from the socket are ignored and the hub tolerates repeated reports.
    dead_ = true;
    dropQueue();
    hub_.closed(id_);
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_);
    socket.shutdown(Tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  const asio::any_io_executor exec_; // the socket's strand; other threads post to it
  websocket::stream<Tcp::socket> ws_;
  http::request<http::string_body> request_;
  // The hub must outlive its sessions, since even the destructor calls it.
  Hub& hub_;
  const int id_;
  const std::int32_t service_;
  beast::flat_buffer in_;
  std::deque<Outgoing> queue_;
  // These three flags need no lock because they are touched only on the strand.
  bool accepted_ = false;
  bool writing_ = false;
  bool dead_ = false;
};

Hub::Hub() = default;
Hub::~Hub() = default;

void Hub::accept(Tcp::socket socket, http::request<http::string_body> request) {
  // Copied before the request is moved into the session.
  std::string target(request.target());
  std::int32_t service = serviceOf(target);
  std::shared_ptr<Session> session;
  {
    // The id, the open_ entry and the conns_ entry are made under one lock, so that conns_ stays
    // in id order without gaps, as markClosedLocked() needs.
    std::lock_guard lock(mu_);
    int id = nextConnection_++;
    session = std::make_shared<Session>(std::move(socket), std::move(request), *this, id, service);
    open_.emplace_back(id, session);
    conns_.push_back(WsConnection{id, std::move(target), service, true});
  }
  cv_.notify_all();
  session->start();
}

// Needs mu_ held. Discards entries at the back whose session is already gone but has not yet
// reported so. The caller must release the returned pointer only after unlocking, as it may be the
// last reference.
std::shared_ptr<Session> Hub::newestLocked() {
  while (!open_.empty()) {
    if (auto s = open_.back().second.lock())
      return s;
    open_.pop_back();
  }
  return nullptr;
}

void Hub::markClosedLocked(int id) {
  std::erase_if(open_, [id](const auto& e) { return e.first == id; });
  // Connections are found by offset: with firstRecorded_ at 3, id 5 is conns_[2]. An id from
  // before the last clear() has no record and is skipped.
  if (id >= firstRecorded_ && static_cast<std::size_t>(id - firstRecorded_) < conns_.size())
    conns_[static_cast<std::size_t>(id - firstRecorded_)].open = false;
}

void Hub::closed(int id) {
  std::lock_guard lock(mu_);
  markClosedLocked(id);
}

void Hub::setPongConfig(std::optional<std::string> json) {
  std::lock_guard lock(mu_);
  pongConfig_ = std::move(json);
}

void Hub::setAnswerPings(bool answer) {
  std::lock_guard lock(mu_);
  answerPings_ = answer;
}

support::Result<std::vector<std::uint64_t>>
Hub::pushEvent(const std::string& messageId, const std::string& payload, const EventPush& opts) {
  if (opts.fragments < 1)
    return support::failf("fragments must be at least 1, not {}", opts.fragments);
  if (opts.copies < 1)
    return support::failf("copies must be at least 1, not {}", opts.copies);
  // The order may repeat or leave out fragments, which lets a caller simulate duplicates, gaps and
  // reordering. Empty means each fragment once, in sequence.
  std::vector<int> order = opts.order;
  if (order.empty()) {
    order.resize(static_cast<std::size_t>(opts.fragments));
    std::iota(order.begin(), order.end(), 0);
  }
  for (int i : order)
    if (i < 0 || i >= opts.fragments)
      return support::failf("fragment index {} is outside 0..{}", i, opts.fragments - 1);

  const std::size_t n = payload.size(), k = static_cast<std::size_t>(opts.fragments);
  // Cuts by bytes into nearly equal pieces that join up without gaps: 10 bytes in 3 fragments give
  // 0..3, 3..6 and 6..10. With more fragments than bytes some pieces are empty, and a multi-byte
  // character may be split.
  auto piece = [&](std::size_t i) {
    std::size_t from = i * n / k, to = (i + 1) * n / k;
    return payload.substr(from, to - from);
  };
  const std::string sum = std::to_string(opts.fragments);

  std::vector<std::uint64_t> seqs;
  // The lambda runs under the hub's mutex, which guards the counters and pushes_ that it changes.
  // Without an open connection it does not run, so no numbers are used up.
  auto st = withNewest([&](Session& session) {
    auto now = Clock::now();
    std::vector<Outgoing> out;
    out.reserve(order.size() * static_cast<std::size_t>(opts.copies));
    // The whole order is repeated for each copy: fragments 0, 1 with two copies go out as 0, 1, 0,
    // 1.
    for (int c = 0; c < opts.copies; ++c) {
      for (int i : order) {
        OutFrame f;
        // A seqId of 0 asks for a fresh number per frame. Any other value is shared by all frames
        // of this push and appears once per frame in the result.
        f.seqId = opts.seqId != 0 ? opts.seqId : nextSeq_++;
        f.logId = nextLog_++;
        f.method = kData;
        f.headers = {{"type", opts.type},
                     {"message_id", messageId},
                     {"sum", sum},
                     {"seq", std::to_string(i)},
                     {"trace_id", "sim-trace-" + std::to_string(f.logId)}};
        f.payload = piece(static_cast<std::size_t>(i));
        f.logIdNew = "sim-log-" + std::to_string(f.logId);
        out.push_back(Outgoing{encode(f, session.service())});
        // The time is when the frame was queued, not when it was written; the whole batch shares
        // it.
        pushes_.emplace_back(f.seqId, now);
        seqs.push_back(f.seqId);
      }
    }
    session.send(std::move(out));
  });
  if (!st)
    return tl::unexpected(st.error());
  return seqs;
}

template <class F>
support::Status Hub::withNewest(F f) {
  std::shared_ptr<Session> keep; // released after the lock: it may be the last reference
  std::lock_guard lock(mu_);
  keep = newestLocked();
  if (!keep)
    return support::fail("no open long connection");
  f(*keep);
  return support::ok();
}

support::Status Hub::pushFrame(const OutFrame& frame) {
  return withNewest([&](Session& session) {
    std::vector<Outgoing> out;
    // The frame's own service wins over the one from the connection's URL.
    out.push_back(Outgoing{encode(frame, frame.service.value_or(session.service()))});
    pushes_.emplace_back(frame.seqId, Clock::now());
    session.send(std::move(out));
  });
}

// Sends the bytes unchecked and, unlike the other pushes, leaves no entry in pushes_.
support::Status Hub::pushRaw(std::string bytes, bool binary) {
  return withNewest([&](Session& session) {
    std::vector<Outgoing> out;
    out.push_back(Outgoing{std::move(bytes), binary});
    session.send(std::move(out));
  });
}

// Collects strong references under the lock and releases them after it. The connections count as
// closed at once, so a push made right afterwards does not pick one that is about to be dropped.
void Hub::dropConnections() {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, weak] : open_)
      if (auto s = weak.lock())
        sessions.push_back(std::move(s));
    while (!open_.empty())
      markClosedLocked(open_.back().first);
  }
  for (const auto& s : sessions)
    s->drop();
}

support::Status Hub::closeNewest(std::uint16_t code) {
  std::shared_ptr<Session> keep;
  {
    std::lock_guard lock(mu_);
    keep = newestLocked();
    if (!keep)
      return support::fail("no open long connection");
    // newestLocked() leaves the session it returns at the back of open_. Once unlisted, later
    // pushes go to the next older connection, or fail if there is none; messages queued earlier
    // still precede the close frame.
    markClosedLocked(open_.back().first);
    std::vector<Outgoing> out;
    out.push_back(Outgoing{{}, true, code});
    keep->send(std::move(out));
  }
  return support::ok();
}

void Hub::detachAll() {
  std::lock_guard lock(mu_);
  open_.clear();
}

// Runs on the session's strand and decodes before taking the lock. Pings are counted even when
// answering is switched off.
std::optional<std::string> Hub::receivedMessage(int connection, std::string bytes, bool binary) {
  ReceivedFrame r = decode(connection, std::move(bytes), binary);
  // Taken out now because r is moved into frames_ below.
  const bool ping = r.isPing();
  const std::int32_t service = r.service;
  std::optional<std::string> config;
  bool answer = false;
  {
    std::lock_guard lock(mu_);
    if (ping) {
      config = pongConfig_;
      answer = answerPings_;
      ++pingCount_;
    }
    // The counters mirror frames_, so the waits need not scan it.
    if (r.isAck())
      ++ackCount_;
    frames_.push_back(std::move(r));
  }
  cv_.notify_all();
  if (!ping || !answer)
    return std::nullopt;
  OutFrame pong;
  pong.method = kControl;
  pong.headers = {{"type", "pong"}};
  // Without a configured value the pong carries no payload at all.
  pong.payload = std::move(config);
  return encode(pong, service);
}

std::vector<ReceivedFrame> Hub::received() const {
  std::lock_guard lock(mu_);
  return frames_;
}

std::vector<ReceivedFrame> Hub::acks() const {
  std::lock_guard lock(mu_);
  std::vector<ReceivedFrame> out;
  out.reserve(ackCount_);
  std::copy_if(frames_.begin(), frames_.end(), std::back_inserter(out),
               [](const ReceivedFrame& f) { return f.isAck(); });
  return out;
}

std::vector<ReceivedFrame> Hub::pings() const {
  std::lock_guard lock(mu_);
  std::vector<ReceivedFrame> out;
  std::copy_if(frames_.begin(), frames_.end(), std::back_inserter(out),
               [](const ReceivedFrame& f) { return f.isPing(); });
  return out;
}

std::vector<std::pair<std::uint64_t, Hub::Clock::time_point>> Hub::pushes() const {
  std::lock_guard lock(mu_);
  return pushes_;
}

std::vector<WsConnection> Hub::connections() const {
  std::lock_guard lock(mu_);
  return conns_;
}

// Counts connections accepted since the last clear(), closed ones included.
std::size_t Hub::connectionCount() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

// pred runs with mu_ held and so must not call methods that lock it. Returns at once if it already
// holds, otherwise its value when the time runs out.
template <class Pred>
bool Hub::waitUntil(std::chrono::milliseconds timeout, Pred pred) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, pred);
}

bool Hub::waitForAcks(std::size_t n, std::chrono::milliseconds timeout) const {
  return waitUntil(timeout, [&] { return ackCount_ >= n; });
}

bool Hub::waitForPings(std::size_t n, std::chrono::milliseconds timeout) const {
  return waitUntil(timeout, [&] { return pingCount_ >= n; });
}

bool Hub::waitForConnections(std::size_t n, std::chrono::milliseconds timeout) const {
  return waitUntil(timeout, [&] { return conns_.size() >= n; });
}

// Frames recorded before the call count too. Each round copies only the frames not yet examined:
// after 5 frames with one match, a sixth is tested alone and added to that match. One deadline
// covers all rounds.
bool Hub::waitForReceived(const std::function<bool(const ReceivedFrame&)>& pred, std::size_t n,
                          std::chrono::milliseconds timeout) const {
  if (n == 0)
    return true;
  const auto deadline = Clock::now() + timeout;
  std::size_t seen = 0, matched = 0;
  std::uint64_t generation;
  {
    std::lock_guard lock(mu_);
    generation = generation_;
  }
  for (;;) {
    std::vector<ReceivedFrame> fresh;
    {
      std::unique_lock lock(mu_);
      // Size alone could miss a clear() followed by just as many new frames; the generation number
      // reveals it.
      if (!cv_.wait_until(lock, deadline,
                          [&] { return generation_ != generation || frames_.size() > seen; }))
        return false;
      if (generation_ != generation) { // cleared: count afresh
        generation = generation_;
        seen = matched = 0;
      }
      fresh.assign(frames_.begin() + static_cast<std::ptrdiff_t>(seen), frames_.end());
      seen = frames_.size();
    }
    // The predicate is the caller's code: run without the lock.
    for (const auto& f : fresh)
      if (pred(f) && ++matched >= n)
        return true;
  }
}

// Drops the records but not the connections: open sessions can still be pushed to, though
// connections() no longer lists them, and sequence numbers run on.
void Hub::clear() {
  {
    std::lock_guard lock(mu_);
    ++generation_;
    frames_.clear();
    ackCount_ = pingCount_ = 0;
    pushes_.clear();
    conns_.clear();
    // The next accepted connection becomes conns_[0].
    firstRecorded_ = nextConnection_;
  }
  cv_.notify_all();
}

} // namespace feishusim::longconn
