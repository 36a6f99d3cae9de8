#include "intake/callback_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <optional>
#include <set>
#include <stop_token>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "support/json.h"
#include "support/tasks.h"

namespace intake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = asio::ip::tcp;
using beast::error_code;

namespace {

// After answering a request whose body (or head) was left unread, the
// connection is half-closed and the rest of the request drained for this
// long, so that the client can read the answer before the socket is closed
// under it.
constexpr std::chrono::seconds kLingerTime{1};
// Bytes read at once while waiting for the next request on a kept-alive
// connection.
constexpr std::size_t kIdleReadSize = 4096;

std::string pathOf(std::string_view target) {
  auto q = target.find('?');
  return std::string(target.substr(0, q));
}

bool temporaryAcceptError(const error_code& ec) {
  namespace err = asio::error;
  return ec == err::no_descriptors || ec == err::no_buffer_space || ec == err::no_memory ||
         ec == err::connection_aborted || ec == err::connection_reset ||
         ec == err::try_again || ec == err::interrupted;
}

} // namespace

HttpResponse writeJson(unsigned status, const boost::json::value& v) {
  auto text = support::json::encode(v);
  if (!text)
    return HttpResponse{500, R"({"error":"encode response: )" + text.error().message + R"("})"};
  return HttpResponse{status, std::move(*text)};
}

struct CallbackServer::Impl {
  class Session;

  Impl(CallbackServerOptions o, CallbackRoutes r) : opts(std::move(o)), routes(std::move(r)) {}

  CallbackServerOptions opts;
  CallbackRoutes routes;
  asio::io_context io{1};
  Tcp::acceptor acceptor{io};
  asio::steady_timer acceptRetry{io};
  asio::steady_timer grace{io};
  std::chrono::milliseconds retryDelay{0};
  std::atomic<std::uint16_t> boundPort{0};
  bool listening = false;
  // Everything below is touched on the io thread only.
  std::set<std::shared_ptr<Session>> sessions;
  // Sessions counted against opts.maxConnections (refused ones are not).
  std::size_t served = 0;
  bool accepting = false;     // an accept is waiting
  bool retryPending = false;  // an accept waits for its retry delay
  bool shuttingDown = false;
  support::Status acceptError;
  // Threads running handlers; joined before serve returns.
  support::TaskGroup handlers;

  const HttpHandler* route(const std::string& path) const {
    if (path == routes.healthPath && routes.health)
      return &routes.health;
    if (path == routes.eventPath && routes.event)
      return &routes.event;
    return nullptr;
  }

  void accept();
  void onAccept(error_code ec, Tcp::socket sock);
  void run();
  void recover(const std::string& what);
  void beginShutdown();
  void forceClose();
  void removeSession(const std::shared_ptr<Session>& s);
};

class CallbackServer::Impl::Session : public std::enable_shared_from_this<Session> {
public:
  // counted: whether the session takes one of the server's connection slots.
  Session(Impl& srv, Tcp::socket sock, bool counted)
      : srv_(srv), stream_(std::move(sock)), counted_(counted) {}

  bool counted() const { return counted_; }

  void start() {
    stream_.expires_after(srv_.opts.headTimeout);
    readHeader();
  }

  // Over the connection limit: answered 503 without reading the request.
  void refuse() {
    keepAlive_ = false;
    bodyUnread_ = true;
    write(writeJson(503, boost::json::object{{"error", "too many connections"}}));
  }

  // Shutdown began: an idle connection closes now, a busy one after its answer.
  void onShutdown() {
    if (waitingHeader_ && buf_.size() == 0)
      close();
  }

  void close() {
    if (closed_)
      return;
    closed_ = true;
    stream_.close();
    if (cancelRequest_)
      cancelRequest_->cancel();
    srv_.removeSession(shared_from_this());
  }

private:
  // A kept-alive connection waits up to the idle time-out for the first byte
  // of its next request; the head then has its own time-out.
  void awaitNextRequest() {
    if (buf_.size() > 0) {
      stream_.expires_after(srv_.opts.headTimeout);
      return readHeader();
    }
    waitingHeader_ = true;
    stream_.expires_after(srv_.opts.idleTimeout);
    stream_.async_read_some(buf_.prepare(kIdleReadSize),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->waitingHeader_ = false;
                              if (self->closed_)
                                return;
                              if (ec)
                                return self->close();
                              self->buf_.commit(n);
                              self->stream_.expires_after(self->srv_.opts.headTimeout);
                              self->readHeader();
                            });
  }

  void readHeader() {
    parser_.emplace();
    parser_->body_limit(srv_.opts.bodyLimit);
    parser_->header_limit(srv_.opts.headerLimit);
    waitingHeader_ = true;
    http::async_read_header(stream_, buf_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              self->onHeader(ec);
                            });
  }

  void onHeader(error_code ec) {
    waitingHeader_ = false;
    if (closed_)
      return;
    if (ec == http::error::header_limit) {
      keepAlive_ = false;
      bodyUnread_ = true;
      return write(writeJson(431, boost::json::object{{"error", "request header fields too large"}}));
    }
    if (ec == http::error::body_limit) {
      // The declared length is over the limit; the start line and fields
      // are parsed, so the request can still be routed.
      return dispatch(support::fail(ec.message()));
    }
    if (ec)
      return close();
    if (parser_->is_done())
      return dispatch(std::string());
    stream_.expires_after(srv_.opts.bodyTimeout);
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      http::async_write(stream_, *cont, [self = shared_from_this(), cont](error_code ec, std::size_t) {
        if (self->closed_)
          return;
        if (ec)
          return self->close();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(stream_, buf_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (self->closed_)
        return;
      if (ec == http::error::body_limit)
        return self->dispatch(support::fail(ec.message()));
      if (ec)
        return self->close();
      self->dispatch(std::move(self->parser_->get().body()));
    });
  }

  void dispatch(support::Result<std::string> body) {
    // The handler's time is not the client's: no time-out runs meanwhile.
    stream_.expires_never();
    auto& msg = parser_->get();
    // A body that was not read to its end leaves the stream unusable.
    bodyUnread_ = !body.has_value();
    keepAlive_ = body.has_value() && msg.keep_alive();
    HttpRequest req;
    req.method = std::string(msg.method_string());
    req.path = pathOf(msg.target());
    req.body = std::move(body);
    const HttpHandler* handler = srv_.route(req.path);
    if (handler == nullptr)
      return write(writeJson(404, boost::json::object{{"error", "not found"}}));

    auto [ctx, cancel] = support::Context::background().withCancel();
    req.ctx = ctx;
    cancelRequest_ = cancel;
    auto work = asio::make_work_guard(srv_.io);
    auto started = srv_.handlers.spawn(
        "callback-req",
        [self = shared_from_this(), handler, req = std::move(req), work]() mutable {
          HttpResponse resp;
          try {
            resp = (*handler)(req);
          } catch (const std::exception& e) {
            resp = writeJson(500, boost::json::object{{"error", e.what()}});
          } catch (...) {
            resp = writeJson(500, boost::json::object{{"error", "internal error"}});
          }
          // The session is handed back to the io thread, so that it is
          // never released (and its socket never closed) on this thread.
          auto& io = self->srv_.io;
          asio::post(io, [self = std::move(self), resp = std::move(resp)]() mutable {
            if (!self->closed_)
              self->write(std::move(resp));
          });
          work.reset();
        });
    if (!started) {
      // The system refused the handler's thread: this request is turned
      // away and the server goes on serving the others.
      cancelRequest_.reset();
      keepAlive_ = false;
      write(writeJson(503, boost::json::object{{"error", "start request task: " + started.error().message}}));
    }
  }

  void write(HttpResponse resp) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(resp.status);
    res->set(http::field::content_type, "application/json");
    res->body() = std::move(resp.json);
    res->body().push_back('\n');
    res->keep_alive(keepAlive_ && !srv_.shuttingDown);
    res->prepare_payload();
    stream_.expires_after(srv_.opts.bodyTimeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res](error_code ec, std::size_t) {
      self->onWritten(ec, res->keep_alive());
    });
  }

  void onWritten(error_code ec, bool keepAlive) {
    if (cancelRequest_) {
      cancelRequest_->cancel();
      cancelRequest_.reset();
    }
    if (closed_)
      return;
    if (ec)
      return close();
    if (keepAlive)
      return awaitNextRequest();
    error_code ignored;
    stream_.socket().shutdown(Tcp::socket::shutdown_send, ignored);
    if (!bodyUnread_)
      return close();
    // Drained until the client closes its side or the linger time ends.
    stream_.expires_after(kLingerTime);
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](error_code ec, std::size_t) {
      if (self->closed_)
        return;
      if (ec)
        return self->close();
      self->drain();
    });
  }

  Impl& srv_;
  beast::tcp_stream stream_;
  const bool counted_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<support::Canceler> cancelRequest_;
  std::array<char, 16 * 1024> scratch_{};
  bool waitingHeader_ = false;
  bool keepAlive_ = true;
  bool bodyUnread_ = false;
  bool closed_ = false;
};

void CallbackServer::Impl::removeSession(const std::shared_ptr<Session>& s) {
  if (sessions.erase(s) != 0 && s->counted())
    --served;
  if (shuttingDown && sessions.empty())
    grace.cancel();
}

void CallbackServer::Impl::accept() {
  accepting = true;
  acceptor.async_accept([this](error_code ec, Tcp::socket sock) { onAccept(ec, std::move(sock)); });
}

void CallbackServer::Impl::onAccept(error_code ec, Tcp::socket sock) {
  accepting = false;
  if (shuttingDown) {
    error_code ignored;
    sock.close(ignored);
    return;
  }
  if (ec) {
    if (!temporaryAcceptError(ec)) {
      acceptError = support::fail("accept: " + ec.message());
      beginShutdown();
      return;
    }
    // Out of descriptors or similar: wait a little and try again, backing
    // off up to a second.
    retryDelay = retryDelay.count() == 0 ? std::chrono::milliseconds(5)
                                         : std::min(retryDelay * 2, std::chrono::milliseconds(1000));
    retryPending = true;
    acceptRetry.expires_after(retryDelay);
    acceptRetry.async_wait([this](error_code e) {
      retryPending = false;
      if (!e && !shuttingDown)
        accept();
    });
    return;
  }
  retryDelay = std::chrono::milliseconds(0);
  // The next connection is awaited first, so that nothing that goes wrong
  // with this one can stop the server from accepting.
  accept();
  const bool full = served >= std::max<std::size_t>(opts.maxConnections, 1);
  auto s = std::make_shared<Session>(*this, std::move(sock), !full);
  sessions.insert(s);
  if (full)
    return s->refuse();
  ++served;
  s->start();
}

// Runs the io loop until it ends. An exception that escapes a handler (the
// HTTP parser throws, for one, when it cannot hold a header field) unwinds
// that handler alone; the loop is taken up again after recover().
void CallbackServer::Impl::run() {
  while (true) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      recover(e.what());
    } catch (...) {
      recover("unknown exception");
    }
  }
}

// Every live session is held by its pending operation, its handler thread or
// its queued answer as well as by the set; one held by the set alone lost its
// operation to the exception and would otherwise keep its socket for ever.
void CallbackServer::Impl::recover(const std::string& what) {
  if (opts.onFault)
    opts.onFault(what);
  std::vector<std::shared_ptr<Session>> orphans;
  for (const auto& s : sessions)
    if (s.use_count() == 1)
      orphans.push_back(s);
  for (auto& s : orphans)
    s->close();
  if (!shuttingDown && !accepting && !retryPending && acceptor.is_open())
    accept();
}

void CallbackServer::Impl::beginShutdown() {
  if (shuttingDown)
    return;
  shuttingDown = true;
  error_code ignored;
  acceptor.close(ignored);
  acceptRetry.cancel();
  auto current = sessions;
  for (auto& s : current)
    s->onShutdown();
  if (sessions.empty())
    return;
  grace.expires_after(opts.shutdownGrace);
  grace.async_wait([this](error_code ec) {
    if (!ec)
      forceClose();
  });
}

void CallbackServer::Impl::forceClose() {
  auto current = sessions;
  for (auto& s : current)
    s->close();
}

CallbackServer::CallbackServer(CallbackServerOptions opts, CallbackRoutes routes)
    : impl_(std::make_shared<Impl>(std::move(opts), std::move(routes))) {}

CallbackServer::~CallbackServer() = default;

support::Status CallbackServer::listen() {
  auto& im = *impl_;
  auto failStep = [&](std::string_view step, const error_code& ec) {
    return support::failf("listen tcp {}:{}: {}: {}", im.opts.host, im.opts.port, step, ec.message());
  };
  error_code ec;
  Tcp::resolver resolver(im.io);
  auto found = resolver.resolve(im.opts.host, std::to_string(im.opts.port),
                                Tcp::resolver::passive | Tcp::resolver::numeric_service, ec);
  if (ec)
    return failStep("lookup", ec);
  if (found.empty())
    return failStep("lookup", asio::error::host_not_found);
  Tcp::endpoint ep = found.begin()->endpoint();
  im.acceptor.open(ep.protocol(), ec);
  if (ec)
    return failStep("socket", ec);
  im.acceptor.set_option(Tcp::acceptor::reuse_address(true), ec);
  im.acceptor.bind(ep, ec);
  if (ec) {
    error_code ignored;
    im.acceptor.close(ignored);
    return failStep("bind", ec);
  }
  im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    im.acceptor.close(ignored);
    return failStep("listen", ec);
  }
  im.boundPort = im.acceptor.local_endpoint(ec).port();
  im.listening = true;
  return support::ok();
}

std::uint16_t CallbackServer::port() const { return impl_->boundPort.load(); }

support::Status CallbackServer::serve(const support::Context& ctx) {
  auto& im = *impl_;
  if (!im.listening) {
    if (auto st = listen(); !st)
      return st;
  }
  im.accept();
  {
    std::stop_callback onDone(ctx.token(), [&im] {
      asio::post(im.io, [&im] { im.beginShutdown(); });
    });
    if (ctx.done())
      asio::post(im.io, [&im] { im.beginShutdown(); });
    im.run();
  }
  im.handlers.joinAll();
  return im.acceptError;
}

} // namespace intake
