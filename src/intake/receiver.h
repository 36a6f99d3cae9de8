#pragma once
// Receiver of Feishu's long connection: asks the platform for a WebSocket
// URL, dials it, keeps it alive with pings, reads frames, reassembles
// fragmented events, drops duplicates, runs each event through the intake
// steps and hands it to the bot, then acknowledges the frame with a result
// code and the handling time. A broken connection is dialled again after a
// delay that doubles up to two minutes.
//
// The connection's I/O thread only reads frames (decoding, de-duplication,
// reassembly and the intake steps, none of which waits), answers pings and
// writes; each event is handed to worker threads and acknowledged when it is
// done (acknowledgements of events finished close together go out together,
// within kAckGathering).
// Events with the same order key (one chat's messages) are handled one at a
// time in arrival order, others side by side: a few workers take the keys in
// turn, and an event that blocks (a download, a slow host) lets another
// worker in after a few milliseconds. When maxEventsInHand events
// are in hand, reading pauses until one is done. Cancelling run's context
// closes the connection at once, so a read that is waiting for Feishu ends
// immediately; run returns once every event in hand has ended.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "intake/frame.h"
#include "intake/recent_ids.h"
#include "intake/ws_client.h"
#include "support/context.h"
#include "support/lanes.h"
#include "support/log.h"
#include "support/result.h"

namespace intake {

// What the receiver hands its events to.
class EventHandler {
public:
  virtual ~EventHandler() = default;
  // Handles one verified event; an error when it could not be delivered.
  // The value is the event's own response (a card action's new card, empty
  // for every other event); it travels back to Feishu in the acknowledgement
  // of this event's frame and nowhere else.
  virtual support::Result<std::string> onEvent(const support::Context& ctx,
                                               boost::json::object body) = 0;
  // Events with the same key are handled one at a time, in arrival order;
  // events with different keys may be handled side by side. Nothing when the
  // handler takes nothing from the event (an ignored type, a chat or sender
  // kept out): it is acknowledged 200 at once and onEvent is not called.
  // Called on the reading thread, so it must decide without waiting.
  virtual std::optional<std::string> orderKey(const boost::json::object& body) = 0;
};


// The answer of the bootstrap call.
struct BootstrapReply {
  long status = 0;
  std::string body;
};

// Makes the bootstrap call: POSTs the JSON request body the receiver encodes
// to wsEndpointUrl(<API base>) and returns the HTTP status and body; an error
// when no answer arrived.
using BootstrapCall =
    std::function<support::Result<BootstrapReply>(const support::Context& ctx, std::string body)>;

// The receiver's copy of the bot's configuration.
struct ReceiverConfig {
  std::string appId;
  std::string appSecret;
  std::string verificationToken;
  std::string encryptKey;
  // How long a connection may stay silent (no frame of any kind arriving)
  // before it is taken for broken, closed and dialled again, in seconds.
  // Empty: three ping intervals; 0: never.
  std::optional<std::int64_t> idleTimeoutSeconds;
  // Events read and not yet acknowledged at which reading pauses.
  std::size_t maxEventsInHand = 256;
  // Bytes of incomplete fragmented events kept; the oldest go first.
  std::size_t maxFragmentBytes = 32u << 20;
};

// Time as the receiver sees it. Tests shorten `second` (the unit of the ping
// and reconnect intervals) and replace the clock that ages fragments and seen
// message ids.
struct ReceiverTiming {
  std::chrono::nanoseconds second = std::chrono::seconds(1);
  std::chrono::milliseconds handshakeTimeout{45000};
  std::function<std::chrono::steady_clock::time_point()> now; // empty: steady_clock
};

inline constexpr std::int64_t kInitialPingSeconds = 120;
inline constexpr std::int64_t kInitialReconnectSeconds = 5;
inline constexpr std::int64_t kMaxRetrySeconds = 120;
inline constexpr std::int64_t kFragmentSeconds = 10;
inline constexpr std::int64_t kDedupSeconds = 30;
inline constexpr std::int64_t kIdlePingIntervals = 3;
inline constexpr const char* kWsEndpointPath = "/callback/ws/endpoint";
// How long a worker's acknowledgement may wait to go out with others.
inline constexpr std::chrono::microseconds kAckGathering{2000};

// The bootstrap address under an API base: trailing "/" of the base removed,
// then kWsEndpointPath.
std::string wsEndpointUrl(std::string_view apiBase);

class WebSocketReceiver {
public:
  WebSocketReceiver(EventHandler& handler, BootstrapCall bootstrap, ReceiverConfig cfg,
                    support::log::Logger log, ReceiverTiming timing = {});
  ~WebSocketReceiver();
  WebSocketReceiver(const WebSocketReceiver&) = delete;
  WebSocketReceiver& operator=(const WebSocketReceiver&) = delete;

  // Connects, serves and reconnects until ctx ends; returns ctx's error.
  support::Status run(const support::Context& ctx);
  // Takes the current connection and closes its network connection (no
  // close handshake).
  void stop();

  // One connection, from the bootstrap call to the end of reading.
  support::Status connectAndServe(const support::Context& ctx);
  // The WebSocket URL to dial and the client settings, from the bootstrap call.
  support::Result<std::pair<std::string, std::optional<WsClientConfig>>>
  endpoint(const support::Context& ctx);
  // Applies a positive "PingInterval" / "ReconnectInterval" (seconds).
  void configure(const std::optional<WsClientConfig>& cc);

  // One binary message: control frames (pongs), event frames (de-duplication,
  // reassembly, then handling on a worker, which acknowledges the frame on
  // conn when the event is done). Events are handled under ctx. An error for
  // an undecodable frame or an acknowledgement that could not be queued (the
  // connection is closed or has failed).
  support::Status handleFrame(const support::Context& ctx,
                              const std::shared_ptr<WsConnection>& conn, std::string_view bytes);
  // Drops the incomplete events whose time is up; the earliest expiry of
  // those left, if any. The ping thread calls it on time.
  std::optional<std::chrono::steady_clock::time_point> expireFragments();
  // Bytes held by incomplete events.
  std::size_t fragmentBytes();
  // Waits until no event is in hand.
  void waitIdle() { lanes_.waitIdle(); }
  // Events read and not yet acknowledged.
  std::size_t eventsInHand() const;
  // Stores one fragment; the whole event once every fragment is in.
  std::optional<std::string> combine(const std::string& messageId, std::int64_t sum,
                                     std::int64_t seq, std::string_view payload);
  bool seenMessage(const std::string& messageId);
  void markSeen(const std::string& messageId);

  // Current intervals (for tests and logs).
  std::chrono::nanoseconds pingInterval() const;
  std::chrono::nanoseconds reconnectInterval() const;

  // The silence after which a connection pinging every tickerInterval is
  // taken for broken; empty when the watchdog is off.
  std::optional<std::chrono::nanoseconds> idleLimit(std::chrono::nanoseconds tickerInterval) const;

private:
  // Pings at the interval in force when the connection started and watches
  // conn for silence. Returns why it closed conn when it found it silent for
  // the idle limit; nothing when ctx ended first.
  std::optional<support::Error> pingLoop(const support::Context& ctx, WsConnection& conn);
  // Reads until connCtx ends or the connection fails; events run under
  // eventCtx, which outlives the connection.
  support::Status readLoop(const support::Context& connCtx, const support::Context& eventCtx,
                           const std::shared_ptr<WsConnection>& conn);
  // An event handed to a worker, which handles it in its order;
  // finishEvent acknowledges it.
  struct InHand;
  void handleEvent(const std::shared_ptr<InHand>& ev, boost::json::object body);
  void finishEvent(const std::shared_ptr<InHand>& ev, int code, std::string response,
                   bool markAsSeen);

  // response: the event's own card-action response, empty when none.
  // Soon: the write may wait up to kAckGathering for others.
  enum class AckTiming { Now, Soon };
  support::Status writeAck(WsConnection& conn, const WsFrame& received, int code,
                           std::int64_t bizRtMillis, std::string_view response = {},
                           AckTiming timing = AckTiming::Now);
  support::Status writeMessage(WsConnection& conn, std::string bytes,
                               AckTiming timing = AckTiming::Now);
  std::chrono::steady_clock::time_point now() const;

  struct WsFragment {
    std::vector<std::string> chunks;
    std::vector<bool> filled;
    std::int64_t seen = 0;
    std::size_t bytes = 0;
    std::chrono::steady_clock::time_point expires;
  };

  EventHandler& handler_;
  BootstrapCall bootstrap_;
  const ReceiverConfig cfg_;
  support::log::Logger log_;
  const ReceiverTiming timing_;

  // conn_, serviceId_, recentMessages_, inFlight_, inHand_, heldConn_, the
  // intervals. Never held across a write, a handler or a log line.
  mutable std::mutex mu_;
  std::shared_ptr<WsConnection> conn_;
  std::int32_t serviceId_ = 0;
  std::chrono::nanoseconds pingInterval_;
  std::chrono::nanoseconds reconnectInterval_;
  RecentIds recentMessages_;
  std::unordered_set<std::string> inFlight_; // message ids in hand
  std::size_t inHand_ = 0;
  std::shared_ptr<WsConnection> heldConn_; // whose reading waits for inHand_ to fall

  std::mutex fragmentsMu_; // the I/O thread reassembles, the ping thread expires
  std::map<std::string, WsFragment> fragments_;
  std::size_t fragmentBytes_ = 0;

  // Declared last: destroyed first, so every event ends before the state it
  // uses goes.
  support::Lanes lanes_;
};

// The "service_id" query value of a connection URL as a 32-bit decimal
// number; 0 when it is absent or unparsable, or the URL does not parse.
std::int32_t serviceIdFromUrl(std::string_view url);

} // namespace intake
