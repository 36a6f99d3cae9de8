#pragma once
// The HTTP/1.1 endpoint of callback mode: Feishu posts events to one path, a
// health check reads another. The server knows nothing of the bot; it routes
// two exact paths to two handlers and writes what they return.
//
// Each request's handler runs on a thread of its own, so a slow request never
// holds up another one. Connections are kept alive between requests. Request
// bodies are limited to 2 MiB; a larger body reaches the handler as a read
// error. A request head over 32 KiB is answered 431 and its connection closed.
//
// No client can hold a connection for ever: one that has not sent a complete
// request head within 10 s of connecting (or of the head's first byte after a
// keep-alive pause), a body within 30 s, or anything within 60 s of idling
// between keep-alive requests is closed, as is one that does not take its
// answer within 30 s. At most 512 connections (by default) are served at
// once; any beyond that is answered 503 and closed. No input ends the server: an exception that
// escapes a connection's I/O is reported, that connection closed, and serving
// goes on.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/json/value.hpp>

#include "support/context.h"
#include "support/result.h"

namespace intake {

// Largest request body that is read: 2 MiB.
inline constexpr std::uint64_t kCallbackBodyLimit = 2 * 1024 * 1024;
// Largest request head (start line and header fields) that is read. It stays
// well under 64 KiB, the most the HTTP parser can hold in one header field.
inline constexpr std::uint32_t kCallbackHeaderLimit = 32 * 1024;
inline constexpr std::size_t kCallbackMaxConnections = 512;

struct HttpRequest {
  std::string method; // exactly as sent, e.g. "POST"
  std::string path;   // the request target without its query
  // The body, or why reading it failed (a body over the limit fails with
  // "body limit exceeded").
  support::Result<std::string> body;
  // Live while the request runs; cancelled when the server closes the
  // connection at the end of the shutdown grace period.
  support::Context ctx = support::Context::background();
};

struct HttpResponse {
  unsigned status = 200;
  std::string json; // one JSON document, without a trailing newline
};

// Answer with a JSON body: the value is encoded with object keys sorted and
// <, > and & escaped; the server sends it with "Content-Type:
// application/json" followed by a newline.
HttpResponse writeJson(unsigned status, const boost::json::value& v);

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// Both paths match exactly (the query is ignored) and accept every method;
// any other path is answered 404.
struct CallbackRoutes {
  std::string healthPath;
  HttpHandler health;
  std::string eventPath;
  HttpHandler event;
};

struct CallbackServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0; // 0 picks a free port
  std::uint64_t bodyLimit = kCallbackBodyLimit;
  std::uint32_t headerLimit = kCallbackHeaderLimit;
  // Connections served at once (0 counts as 1); more are answered 503.
  std::size_t maxConnections = kCallbackMaxConnections;
  // Time for a whole request head, from the connection's start or from the
  // first byte of a later request on it.
  std::chrono::milliseconds headTimeout{10000};
  // Time for the body, from the end of the head; also the time an answer
  // may take to be written.
  std::chrono::milliseconds bodyTimeout{30000};
  // Time a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout{60000};
  // How long running requests may go on after shutdown begins.
  std::chrono::milliseconds shutdownGrace{5000};
  // Told (on the server's I/O thread) of an exception that escaped a
  // connection's I/O; the server closes that connection and goes on.
  std::function<void(const std::string& what)> onFault;
};

class CallbackServer {
public:
  CallbackServer(CallbackServerOptions opts, CallbackRoutes routes);
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  // Binds and listens. Errors read "listen tcp <host>:<port>: <step>: <reason>",
  // e.g. "listen tcp 127.0.0.1:8790: bind: Address already in use".
  support::Status listen();
  // The bound port, once listen succeeded.
  std::uint16_t port() const;

  // Serves until ctx ends, then shuts down gracefully: stops accepting,
  // closes idle connections, lets running requests finish for up to the
  // grace period, then closes what is left and cancels those requests'
  // contexts. Returns once every handler has returned. Success after a
  // shutdown caused by ctx; an error when accepting failed for good (the
  // server then shuts down the same way).
  support::Status serve(const support::Context& ctx);

private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

} // namespace intake
