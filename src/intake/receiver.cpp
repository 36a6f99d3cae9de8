#include "intake/receiver.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "intake/verify.h"
#include "support/sleep.h"
#include "support/text.h"
#include "support/thread_name.h"

namespace intake {

using support::Context;
using support::Result;
using support::Status;
using Clock = std::chrono::steady_clock;

std::int32_t serviceIdFromUrl(std::string_view url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u)
    return 0;
  auto params = u->params();
  auto it = params.find("service_id");
  if (it == params.end())
    return 0;
  const auto param = *it;
  if (!param.has_value)
    return 0;
  std::string_view digits = param.value;
  const bool plus = !digits.empty() && digits.front() == '+';
  if (plus)
    digits.remove_prefix(1);
  if (digits.empty() || (plus && digits.front() == '-'))
    return 0;
  std::int32_t out = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc() || end != digits.data() + digits.size())
    return 0;
  return out;
}

namespace {
// At least one event may be in hand, or nothing would ever be read.
ReceiverConfig withBounds(ReceiverConfig cfg) {
  cfg.maxEventsInHand = std::max<std::size_t>(cfg.maxEventsInHand, 1);
  return cfg;
}

// Events handled at once while none of them waits long. Most of an event's
// time is spent waiting for short host calls; a few threads that take the
// chats in turn do that with far fewer wake-ups than a thread per chat, and
// an event that blocks for longer (a download, a slow host) lets another
// thread in.
std::size_t eventConcurrency() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
}
} // namespace

WebSocketReceiver::WebSocketReceiver(EventHandler& handler, BootstrapCall bootstrap,
                                     ReceiverConfig cfg, support::log::Logger log,
                                     ReceiverTiming timing)
    : handler_(handler), bootstrap_(std::move(bootstrap)), cfg_(withBounds(std::move(cfg))),
      log_(log.with({{"transport", "websocket"}})), timing_(std::move(timing)),
      pingInterval_(timing_.second * kInitialPingSeconds),
      reconnectInterval_(timing_.second * kInitialReconnectSeconds),
      lanes_(support::Lanes::Options{cfg_.maxEventsInHand + 1, std::chrono::seconds(5),
                                     "feishu-event", eventConcurrency(),
                                     std::chrono::milliseconds(5)}) {}

WebSocketReceiver::~WebSocketReceiver() {
  stop();
}

Clock::time_point WebSocketReceiver::now() const {
  return timing_.now ? timing_.now() : Clock::now();
}

std::chrono::nanoseconds WebSocketReceiver::pingInterval() const {
  std::lock_guard lk(mu_);
  return pingInterval_;
}

std::chrono::nanoseconds WebSocketReceiver::reconnectInterval() const {
  std::lock_guard lk(mu_);
  return reconnectInterval_;
}

// One event between its frame's arrival and its acknowledgement.
struct WebSocketReceiver::InHand {
  Context ctx;
  std::shared_ptr<WsConnection> conn;
  WsFrame frame; // the received frame without its payload, for the acknowledgement
  std::string messageId;
  Clock::time_point start;
};

Status WebSocketReceiver::run(const Context& ctx) {
  // However the loop ends, the events in hand end first: their context is
  // done by then, so they do not take long.
  struct Drain {
    support::Lanes& lanes;
    ~Drain() { lanes.waitIdle(); }
  } drain{lanes_};
  auto delay = reconnectInterval();
  if (delay <= std::chrono::nanoseconds::zero())
    delay = timing_.second * kInitialReconnectSeconds;
  const auto maxDelay = timing_.second * kMaxRetrySeconds;
  while (!ctx.done()) {
    auto st = connectAndServe(ctx);
    stop();
    if (ctx.done())
      return ctx.err();
    if (!st)
      log_.warn("feishu.websocket.disconnected",
                {{"err", st.error()}, {"retry_in", support::formatDuration(delay)}});
    if (!support::sleepFor(ctx, delay))
      return ctx.err();
    if (delay < maxDelay)
      delay = std::min(delay * 2, maxDelay);
  }
  return ctx.err();
}

void WebSocketReceiver::stop() {
  std::shared_ptr<WsConnection> conn;
  {
    std::lock_guard lk(mu_);
    conn.swap(conn_);
  }
  if (conn)
    conn->closeNow();
}

std::string wsEndpointUrl(std::string_view apiBase) {
  while (!apiBase.empty() && apiBase.back() == '/')
    apiBase.remove_suffix(1);
  return std::string(apiBase) + kWsEndpointPath;
}

Result<std::pair<std::string, std::optional<WsClientConfig>>>
WebSocketReceiver::endpoint(const Context& ctx) {
  auto res = bootstrap_(ctx, encodeWsEndpointRequest({cfg_.appId, cfg_.appSecret, ""}));
  if (!res)
    return tl::unexpected(res.error());
  if (res->status != 200)
    return support::fail(fmt::format("websocket endpoint HTTP {}: {}", res->status,
                                     std::string_view(res->body).substr(0, 300)));
  auto answer = decodeWsEndpointResponse(res->body);
  if (!answer)
    return tl::unexpected(answer.error());
  if (answer->code != 0)
    return support::fail(
        fmt::format("websocket endpoint failed code={} msg={}", answer->code, answer->msg));
  if (!answer->data || answer->data->url.empty())
    return support::fail("websocket endpoint returned empty URL");
  return std::make_pair(answer->data->url, answer->data->clientConfig);
}

void WebSocketReceiver::configure(const std::optional<WsClientConfig>& cc) {
  if (!cc)
    return;
  std::lock_guard lk(mu_);
  if (cc->pingInterval > 0)
    pingInterval_ = timing_.second * cc->pingInterval;
  if (cc->reconnectInterval > 0)
    reconnectInterval_ = timing_.second * cc->reconnectInterval;
}

Status WebSocketReceiver::connectAndServe(const Context& ctx) {
  auto ep = endpoint(ctx);
  if (!ep)
    return tl::unexpected(ep.error());
  configure(ep->second);

  WsConnection::Options opts;
  opts.handshakeTimeout = timing_.handshakeTimeout;
  auto dialed = WsConnection::dial(ctx, ep->first, opts);
  if (!dialed) {
    if (dialed.error().httpStatus != 0)
      return support::fail(fmt::format("websocket dial HTTP {}: {}", dialed.error().httpStatus,
                                       dialed.error().error.message));
    return tl::unexpected(dialed.error().error);
  }
  std::shared_ptr<WsConnection> conn = std::move(*dialed);
  {
    std::lock_guard lk(mu_);
    conn_ = conn;
    serviceId_ = serviceIdFromUrl(ep->first);
    // Events of an earlier connection may still fill the bound.
    if (inHand_ >= cfg_.maxEventsInHand) {
      heldConn_ = conn;
      conn->holdReading();
    }
  }

  auto [connCtx, cancel] = ctx.withCancel();
  // Ending the run's context closes the socket, so a read that is waiting
  // for the next message returns at once.
  std::stop_callback closeOnCancel(connCtx.token(), [conn] { conn->closeNow(); });
  // Ends the ping task however the read loop ends, an exception included.
  struct PingTask {
    support::Canceler cancel;
    std::optional<support::Error> idle; // written by the thread, read after join
    std::thread thread;
    void stop() {
      cancel();
      if (thread.joinable())
        thread.join();
    }
    ~PingTask() { stop(); }
  } pinger{cancel, std::nullopt, {}};
  pinger.thread = std::thread([this, c = connCtx, conn, &pinger] {
    support::nameThisThread("ws-ping");
    try {
      pinger.idle = pingLoop(c, *conn);
    } catch (const std::exception& e) {
      log_.error("feishu.websocket.ping_crashed", {{"err", e.what()}});
    }
  });
  auto st = readLoop(connCtx, ctx, conn);
  pinger.stop();
  // A connection the watchdog closed ends with the watchdog's reason.
  if (pinger.idle && !ctx.done())
    return tl::unexpected(*pinger.idle);
  return st;
}

std::optional<std::chrono::nanoseconds>
WebSocketReceiver::idleLimit(std::chrono::nanoseconds tickerInterval) const {
  if (cfg_.idleTimeoutSeconds) {
    if (*cfg_.idleTimeoutSeconds <= 0)
      return std::nullopt;
    // Ten years is as good as never and keeps the arithmetic in range.
    constexpr std::int64_t kLongest = 10LL * 365 * 24 * 3600;
    return timing_.second * std::min(*cfg_.idleTimeoutSeconds, kLongest);
  }
  // The connection pings at the interval it started with, and Feishu answers
  // each ping; a newer interval from a pong counts once it is the longer one,
  // so a shorter one cannot declare a healthy connection silent between two
  // of its pings.
  return kIdlePingIntervals * std::max(tickerInterval, pingInterval());
}

std::optional<support::Error> WebSocketReceiver::pingLoop(const Context& ctx,
                                                         WsConnection& watched) {
  const auto interval = pingInterval();
  auto next = Clock::now() + interval;
  while (true) {
    // Wake for the next ping, or when the connection will have been silent
    // for the idle limit (the limit follows the current ping interval, so it
    // is read afresh each time).
    auto wake = next;
    if (auto limit = idleLimit(interval)) {
      auto quiet = watched.quietSince();
      wake = std::min(wake, (quiet ? *quiet : Clock::now()) + *limit);
    }
    // Incomplete events go when their time is up, whether or not another
    // fragment arrives.
    if (auto expiry = expireFragments())
      wake = std::min(wake, Clock::now() + (*expiry - now()));
    {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      cv.wait_until(lk, ctx.token(), wake, [] { return false; });
    }
    if (ctx.done())
      return std::nullopt;
    if (auto limit = idleLimit(interval)) {
      auto quiet = watched.quietSince();
      const auto silent = quiet ? Clock::now() - *quiet : Clock::duration::zero();
      if (silent >= *limit) {
        // A socket can stay open for hours after its far end is gone; only
        // the missing frames tell.
        log_.warn("feishu.websocket.idle_timeout",
                  {{"idle", support::formatDuration(silent)},
                   {"limit", support::formatDuration(*limit)}});
        watched.closeNow();
        return support::Error{fmt::format("websocket: no frame received for {}",
                                          support::formatDuration(*limit))};
      }
    }
    if (Clock::now() < next)
      continue;
    next += interval;
    std::shared_ptr<WsConnection> conn;
    std::int32_t service = 0;
    {
      std::lock_guard lk(mu_);
      conn = conn_;
      service = serviceId_;
    }
    if (!conn)
      continue;
    auto bytes = encodeFrame(pingFrame(service));
    if (!bytes) {
      log_.warn("feishu.websocket.ping_marshal_failed", {{"err", bytes.error()}});
      continue;
    }
    if (auto st = writeMessage(*conn, std::move(*bytes)); !st)
      log_.warn("feishu.websocket.ping_failed", {{"err", st.error()}});
  }
}

Status WebSocketReceiver::readLoop(const Context& connCtx, const Context& eventCtx,
                                   const std::shared_ptr<WsConnection>& conn) {
  // Frames are read and sorted on the connection's I/O thread as they
  // arrive; the events themselves run on the workers.
  auto st = conn->serve([&](WsMessage msg) {
    if (connCtx.done())
      return;
    if (msg.type == kWsBinary) {
      if (auto handled = handleFrame(eventCtx, conn, msg.data); !handled)
        log_.warn("feishu.websocket.frame_failed", {{"err", handled.error()}});
    } else {
      log_.warn("feishu.websocket.unknown_message_type", {{"message_type", msg.type}});
    }
  });
  if (connCtx.done())
    return connCtx.err();
  if (!st)
    return tl::unexpected(st.error());
  return connCtx.err();
}

namespace {
std::int64_t millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}
} // namespace

Status WebSocketReceiver::handleFrame(const Context& ctx, const std::shared_ptr<WsConnection>& conn,
                                      std::string_view bytes) {
  auto frame = decodeFrame(bytes);
  if (!frame)
    return tl::unexpected(frame.error());

  if (frame->method == kFrameControl) {
    if (headerString(*frame, "type") == "pong" && frame->payload && !frame->payload->empty()) {
      if (auto cc = decodeWsClientConfig(*frame->payload))
        configure(*cc);
    }
    return support::ok();
  }
  if (frame->method != kFrameData || headerString(*frame, "type") != "event")
    return support::ok();

  std::string messageId = headerString(*frame, "message_id");
  // A redelivery of an event still in hand is a duplicate too: the first
  // delivery's acknowledgement carries the outcome.
  if (seenMessage(messageId)) {
    log_.debug("feishu.websocket.duplicate_message", {{"message_id", messageId}});
    return writeAck(*conn, *frame, 200, 0);
  }

  std::string payload = frame->payload ? std::move(*frame->payload) : std::string();
  frame->payload.reset();
  const auto sum = headerInt(*frame, "sum");
  const auto seq = headerInt(*frame, "seq");
  if (sum > 1) {
    auto whole = combine(messageId, sum, seq, payload);
    if (!whole)
      return writeAck(*conn, *frame, 200, 0);
    payload = std::move(*whole);
  }

  // The intake steps (parse, decrypt, token check) and the choice of lane
  // run here, as part of reading the frame: they never wait, and sorting the
  // events into their lanes in arrival order needs them. The event itself
  // runs on a worker.
  const auto start = Clock::now();
  auto body =
      runIntakeSteps(payload, cfg_.encryptKey, cfg_.verificationToken, Transport::LongConnection);
  if (!body) {
    log_.warn("feishu.websocket.event_failed", {{"err", body.error().error}});
    // An event refused by the intake checks would be refused the same way
    // again, so its redelivery is taken for a duplicate.
    markSeen(messageId);
    return writeAck(*conn, *frame, 500, millisSince(start));
  }
  payload = std::string();
  auto key = handler_.orderKey(*body);
  if (!key) {
    // Nothing to do for it: no worker needs to wake for its acknowledgement.
    markSeen(messageId);
    return writeAck(*conn, *frame, 200, millisSince(start));
  }

  auto ev = std::make_shared<InHand>(InHand{ctx, conn, std::move(*frame), messageId, start});
  {
    std::lock_guard lk(mu_);
    if (!messageId.empty() && !inFlight_.insert(messageId).second) {
      // Two deliveries of one event raced past the check above.
      return writeAck(*conn, ev->frame, 200, 0);
    }
    if (++inHand_ >= cfg_.maxEventsInHand && heldConn_ != conn) {
      heldConn_ = conn;
      conn->holdReading();
    }
  }
  auto handle = [this, ev, b = std::make_shared<boost::json::object>(std::move(*body))] {
    handleEvent(ev, std::move(*b));
  };
  if (auto st = lanes_.submit(*key, std::move(handle)); !st) {
    log_.warn("feishu.websocket.event_failed", {{"err", st.error()}});
    finishEvent(ev, 500, {}, false);
  }
  return support::ok();
}

void WebSocketReceiver::handleEvent(const std::shared_ptr<InHand>& ev, boost::json::object body) {
  auto handled = handler_.onEvent(ev->ctx, std::move(body));
  if (!handled) {
    log_.warn("feishu.websocket.event_failed", {{"err", handled.error()}});
    // Left unrecorded: the 500 asks Feishu to deliver it again, and that
    // delivery must be handled, not dropped.
    finishEvent(ev, 500, {}, false);
    return;
  }
  finishEvent(ev, 200, std::move(*handled), true);
}

void WebSocketReceiver::finishEvent(const std::shared_ptr<InHand>& ev, int code,
                                    std::string response, bool markAsSeen) {
  if (markAsSeen)
    markSeen(ev->messageId);
  // The event leaves the in-flight set before its acknowledgement goes out:
  // Feishu may redeliver a failed event as soon as it reads the 500, and
  // that delivery must be handled, not taken for a copy of one in hand.
  if (!ev->messageId.empty()) {
    std::lock_guard lk(mu_);
    inFlight_.erase(ev->messageId);
  }
  // A connection that is gone takes no acknowledgement; Feishu delivers the
  // event again on the next one.
  if (auto st = writeAck(*ev->conn, ev->frame, code, millisSince(ev->start), response,
                         AckTiming::Soon);
      !st)
    log_.debug("feishu.websocket.ack_failed", {{"message_id", ev->messageId}, {"err", st.error()}});
  std::shared_ptr<WsConnection> release;
  {
    std::lock_guard lk(mu_);
    --inHand_;
    // Reading resumes once a quarter of the bound is free again, so that a
    // sustained burst does not hold and release for every event.
    if (heldConn_ &&
        inHand_ <= cfg_.maxEventsInHand - std::max<std::size_t>(1, cfg_.maxEventsInHand / 4))
      release = std::move(heldConn_);
  }
  if (release)
    release->releaseReading();
}

std::size_t WebSocketReceiver::eventsInHand() const {
  std::lock_guard lk(mu_);
  return inHand_;
}

std::optional<Clock::time_point> WebSocketReceiver::expireFragments() {
  const auto t = now();
  std::lock_guard lk(fragmentsMu_);
  std::optional<Clock::time_point> earliest;
  for (auto it = fragments_.begin(); it != fragments_.end();) {
    if (it->second.expires < t) {
      fragmentBytes_ -= it->second.bytes;
      it = fragments_.erase(it);
      continue;
    }
    if (!earliest || it->second.expires < *earliest)
      earliest = it->second.expires;
    ++it;
  }
  return earliest;
}

std::size_t WebSocketReceiver::fragmentBytes() {
  std::lock_guard lk(fragmentsMu_);
  return fragmentBytes_;
}

std::optional<std::string> WebSocketReceiver::combine(const std::string& messageId,
                                                      std::int64_t sum, std::int64_t seq,
                                                      std::string_view payload) {
  if (messageId.empty() || sum <= 1 || seq < 0 || seq >= sum)
    return std::nullopt;
  expireFragments();
  const auto t = now();
  std::lock_guard lk(fragmentsMu_);
  auto it = fragments_.find(messageId);
  if (it == fragments_.end()) {
    // A sum too large to hold is refused rather than allocated.
    if (sum > 4096)
      return std::nullopt;
    WsFragment f;
    f.chunks.resize(std::size_t(sum));
    f.filled.resize(std::size_t(sum));
    f.expires = t + timing_.second * kFragmentSeconds;
    it = fragments_.emplace(messageId, std::move(f)).first;
  }
  auto& entry = it->second;
  if (std::int64_t(entry.chunks.size()) != sum)
    return std::nullopt;
  const auto slot = std::size_t(seq);
  if (!entry.filled[slot]) {
    entry.filled[slot] = true;
    ++entry.seen;
  }
  entry.bytes -= entry.chunks[slot].size();
  fragmentBytes_ -= entry.chunks[slot].size();
  entry.chunks[slot].assign(payload);
  entry.bytes += payload.size();
  fragmentBytes_ += payload.size();
  if (entry.seen >= sum) {
    std::string whole;
    whole.reserve(entry.bytes);
    for (auto& c : entry.chunks)
      whole += c;
    fragmentBytes_ -= entry.bytes;
    fragments_.erase(it);
    return whole;
  }
  // Over the byte bound the incomplete events that began first go, this one
  // last; what is dropped is never handled, as if it had expired.
  while (fragmentBytes_ > cfg_.maxFragmentBytes && !fragments_.empty()) {
    auto oldest = fragments_.begin();
    for (auto f = fragments_.begin(); f != fragments_.end(); ++f)
      if (f->second.expires < oldest->second.expires ||
          (oldest->first == messageId && f->first != messageId))
        oldest = f;
    log_.warn("feishu.websocket.fragments_dropped",
              {{"message_id", oldest->first},
               {"bytes", static_cast<std::int64_t>(oldest->second.bytes)},
               {"limit", static_cast<std::int64_t>(cfg_.maxFragmentBytes)}});
    fragmentBytes_ -= oldest->second.bytes;
    fragments_.erase(oldest);
  }
  return std::nullopt;
}

bool WebSocketReceiver::seenMessage(const std::string& messageId) {
  if (messageId.empty())
    return false;
  const auto t = now();
  std::lock_guard lk(mu_);
  recentMessages_.pruneBefore(t);
  return recentMessages_.contains(messageId) || inFlight_.contains(messageId);
}

void WebSocketReceiver::markSeen(const std::string& messageId) {
  if (messageId.empty())
    return;
  const auto t = now();
  std::lock_guard lk(mu_);
  recentMessages_.pruneBefore(t);
  recentMessages_.add(messageId, t + timing_.second * kDedupSeconds);
}

Status WebSocketReceiver::writeAck(WsConnection& conn, const WsFrame& received, int code,
                                   std::int64_t bizRtMillis, std::string_view response,
                                   AckTiming timing) {
  auto bytes = encodeFrame(ackFrame(received, code, bizRtMillis, response));
  if (!bytes)
    return tl::unexpected(bytes.error());
  return writeMessage(conn, std::move(*bytes), timing);
}

// The connection writes whole messages one at a time, in the order they are
// queued, so pings and acknowledgements need no lock of their own here. The
// message is queued without waiting for its write, from the I/O thread or a
// worker, and a write that fails later ends the connection's reads.
Status WebSocketReceiver::writeMessage(WsConnection& conn, std::string bytes, AckTiming timing) {
  // Workers finish events one after another: their acknowledgements may
  // wait a moment to go out together, far within Feishu's answer time.
  if (timing == AckTiming::Soon)
    return conn.sendBinarySoon(std::move(bytes), kAckGathering);
  return conn.sendBinary(std::move(bytes));
}

} // namespace intake
