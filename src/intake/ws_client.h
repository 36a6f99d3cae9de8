#pragma once
// WebSocket client for Feishu's long connection (Boost.Beast).
//
// dial() opens ws:// and wss:// URLs (TLS with SNI and certificate
// verification against the system store, or the file named by SSL_CERT_FILE),
// through an HTTP CONNECT proxy when the environment names one for the host.
// The whole dial, proxy and TLS included, has one time limit.
//
// Each connection has one I/O thread, started by a successful dial, that
// alone drives the stream: it reads ahead into a bounded queue of received
// messages, answers pings, and writes queued messages one whole message at a
// time in the order they were queued. read() and the writes may be called
// from any threads at the same time: read() waits for the queue, a write
// queues its message and waits until it is written to the socket, a send
// queues its message and returns at once. A write that fails on the I/O
// thread closes the connection, so the next read() reports it. When the
// queue of received messages is full, reading pauses until read() takes one,
// so a slow reader holds the peer back rather than losing messages. serve()
// instead hands each message to a handler on the I/O thread itself, which
// saves the hand-over between threads for every message.
// closeNow() may be called from any thread: it closes the network connection
// without a close handshake, and every read or write that is waiting ends at
// once with an error. Destruction closes the connection and joins the thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "support/context.h"
#include "support/result.h"

namespace intake {

// WebSocket message-type codes (RFC 6455 opcodes).
inline constexpr int kWsText = 1;
inline constexpr int kWsBinary = 2;

struct WsMessage {
  int type = kWsBinary;
  std::string data;
};

struct WsDialError {
  support::Error error;
  int httpStatus = 0; // status of the server's answer when one was received
};

// Proxy that the environment names for a URL, following the usual
// conventions: ws:// uses HTTP_PROXY/http_proxy, wss:// HTTPS_PROXY/https_proxy
// (the upper-case name first); NO_PROXY/no_proxy lists hosts reached directly
// ("*", host names that also match their sub-domains, optionally with a
// leading "." or a ":port", IP addresses and CIDR ranges). Loopback hosts
// never use a proxy. A proxy value without a scheme is read as http://.
// getenv is a parameter so tests can supply their own environment.
struct ProxyTarget {
  std::string host;
  std::string port;
  std::string authorization; // "Basic ..." when the proxy URL has user info
};
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
support::Result<std::optional<ProxyTarget>> proxyFor(std::string_view scheme,
                                                     std::string_view host,
                                                     std::string_view port,
                                                     const EnvLookup& getenv);
// Whether a NO_PROXY value exempts host:port.
bool noProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port);

class WsConnection {
public:
  struct Options {
    std::chrono::milliseconds handshakeTimeout{45000};
    std::size_t maxMessage = 16u << 20;
    EnvLookup getenv;              // empty: the process environment
    // Received messages held for read(); when that many wait, the connection
    // stops reading from the network until read() takes one.
    std::size_t readAhead = 64;
  };

  // Dials url under ctx. Cancelling ctx or running out of time ends the dial
  // at once. On failure httpStatus is set when the server answered the
  // upgrade request with something other than 101.
  static tl::expected<std::unique_ptr<WsConnection>, WsDialError>
  dial(const support::Context& ctx, const std::string& url, const Options& options);
  static tl::expected<std::unique_ptr<WsConnection>, WsDialError>
  dial(const support::Context& ctx, const std::string& url) {
    return dial(ctx, url, Options{});
  }

  virtual ~WsConnection() = default;

  // Next data message (text or binary). Pings are answered and pongs consumed
  // by the connection itself; a close message, a network error or closeNow()
  // is an error. Messages already read ahead are handed out before the error.
  virtual support::Result<WsMessage> read() = 0;
  // Sends one binary message and waits until it is written to the socket.
  virtual support::Status writeBinary(std::string_view data) = 0;
  virtual support::Status writeText(std::string_view data) = 0;
  // Queues one binary message behind those already queued and returns
  // without waiting for its write. An error only when the connection is
  // already closed or has failed; a later failure of this write closes the
  // connection and ends the next read() with the write's error.
  virtual support::Status sendBinary(std::string data) = 0;
  // Like sendBinary, but the write may wait up to `within` for others to go
  // with it: messages queued from other threads in a short while then cost
  // one wake-up of the I/O thread instead of one each. A message that may
  // not wait takes every one queued before it along.
  virtual support::Status sendBinarySoon(std::string data, std::chrono::microseconds within) {
    (void)within;
    return sendBinary(std::move(data));
  }
  // Closes the network connection without a close handshake. Idempotent.
  virtual void closeNow() = 0;

  // Since when the connection has been waiting for the peer without
  // receiving anything: the arrival of the last frame of any kind (data
  // message, ping, pong, close), or the dial or the moment reading resumed,
  // whichever came last. Empty while the connection is not waiting for the
  // peer (a serving handler runs, or reading pauses for a full queue), so
  // the time the plugin itself takes never counts as the peer's silence.
  virtual std::optional<std::chrono::steady_clock::time_point> quietSince() = 0;

  // Hands every data message, those already read ahead first, to onMessage
  // on the connection's I/O thread, one at a time and in order, until the
  // connection ends; then returns its error, as read() would. While
  // onMessage runs the connection reads nothing more, so a slow handler
  // holds the peer back. Sends from within onMessage start their write at
  // once on the I/O thread, without waking another thread; writeBinary and
  // writeText must not be called from it (they wait for the I/O thread).
  // Not to be mixed with read().
  using MessageHandler = std::function<void(WsMessage)>;
  virtual support::Status serve(const MessageHandler& onMessage) = 0;

  // Flow control of serve(): after holdReading() the connection hands over
  // no more messages and reads nothing more from the network (the peer is
  // held back by TCP) until releaseReading(). Both may be called from any
  // thread, the serving handler included, and before serve(). While reading
  // is held, quietSince() is empty: the wait is the plugin's, not the peer's.
  virtual void holdReading() = 0;
  virtual void releaseReading() = 0;
};

} // namespace intake
