#include "intake/ws_client.h"

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include <sys/timerfd.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "support/ascii.h"
#include "support/base64.h"
#include "support/net.h"
#include "support/text.h"
#include "support/thread_name.h"

namespace intake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using Tcp = asio::ip::tcp;
using support::Error;
using support::Result;
using support::Status;

namespace {

// First letter in lower case, as network error texts usually read.
std::string errText(const beast::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z')
    m[0] = char(m[0] - 'A' + 'a');
  return m;
}

// "host:port" with brackets around an IPv6 literal.
std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos)
    return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Splits "host", "host:port", "[v6]" or "[v6]:port".
std::pair<std::string, std::string> splitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos)
      return {std::string(s), ""};
    std::string host(s.substr(1, close - 1));
    auto rest = s.substr(close + 1);
    if (rest.size() > 1 && rest.front() == ':')
      return {host, std::string(rest.substr(1))};
    return {host, ""};
  }
  auto colon = s.rfind(':');
  if (colon != std::string_view::npos && s.find(':') == colon)
    return {std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
  return {std::string(s), ""};
}

// Whether ip lies in the CIDR range "a.b.c.d/n" or "v6/n".
bool cidrContains(std::string_view cidr, const asio::ip::address& ip) {
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos)
    return false;
  beast::error_code ec;
  auto net = asio::ip::make_address(std::string(cidr.substr(0, slash)), ec);
  if (ec || net.is_v4() != ip.is_v4())
    return false;
  auto digits = cidr.substr(slash + 1);
  int bits = -1;
  auto [end, perr] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  int width = net.is_v4() ? 32 : 128;
  if (perr != std::errc() || end != digits.data() + digits.size() || bits < 0 || bits > width)
    return false;
  auto bytesOf = [](const asio::ip::address& a) {
    std::vector<unsigned char> v;
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      v.assign(b.begin(), b.end());
    } else {
      auto b = a.to_v6().to_bytes();
      v.assign(b.begin(), b.end());
    }
    return v;
  };
  auto x = bytesOf(net), y = bytesOf(ip);
  int left = bits;
  for (std::size_t i = 0; i < x.size() && left > 0; ++i, left -= 8) {
    unsigned mask = left >= 8 ? 0xffu : (0xffu << (8 - left)) & 0xffu;
    if ((x[i] & mask) != (y[i] & mask))
      return false;
  }
  return true;
}

} // namespace

bool noProxyMatches(std::string_view noProxy, std::string_view hostIn, std::string_view port) {
  const std::string host = support::asciiLower(hostIn);
  beast::error_code ipErr;
  const auto hostIp = asio::ip::make_address(host, ipErr);
  for (auto& raw : support::splitCsv(std::string(noProxy))) {
    std::string entry = support::asciiLower(support::trimSpace(raw));
    if (entry.empty())
      continue;
    if (entry == "*")
      return true;
    if (entry.find('/') != std::string::npos) {
      if (!ipErr && cidrContains(entry, hostIp))
        return true;
      continue;
    }
    beast::error_code ec;
    if (auto ip = asio::ip::make_address(entry, ec); !ec) {
      if (!ipErr && ip == hostIp)
        return true;
      continue;
    }
    auto [ehost, eport] = splitHostPort(entry);
    if (ehost.empty())
      continue;
    if (auto ip = asio::ip::make_address(ehost, ec); !ec) {
      if (!ipErr && ip == hostIp && (eport.empty() || eport == port))
        return true;
      continue;
    }
    if (ehost.starts_with("*."))
      ehost.erase(0, 1);
    // "example.com" matches itself and its sub-domains; ".example.com" only
    // the sub-domains.
    bool matchSelf = ehost.front() != '.';
    std::string suffix = matchSelf ? "." + ehost : ehost;
    if (host.ends_with(suffix) || (matchSelf && host == ehost))
      if (eport.empty() || eport == port)
        return true;
  }
  return false;
}

Result<std::optional<ProxyTarget>> proxyFor(std::string_view scheme, std::string_view host,
                                            std::string_view port, const EnvLookup& getenv) {
  auto env = [&](const char* upper, const char* lowerName) -> std::string {
    if (auto v = getenv(upper); v && !v->empty())
      return *v;
    if (auto v = getenv(lowerName); v)
      return *v;
    return "";
  };
  if (support::isLoopbackHost(host))
    return std::nullopt;
  const std::string lowScheme = support::asciiLower(scheme);
  const bool secure = lowScheme == "wss" || lowScheme == "https";
  std::string proxy = secure ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
  if (proxy.empty())
    return std::nullopt;
  if (noProxyMatches(env("NO_PROXY", "no_proxy"), host, port))
    return std::nullopt;

  if (proxy.find("://") == std::string::npos)
    proxy = "http://" + proxy;
  auto u = boost::urls::parse_uri(proxy);
  if (!u || u->host().empty())
    return support::fail(fmt::format("invalid proxy address {}", support::quote(proxy)));
  if (support::asciiLower(u->scheme()) != "http")
    return support::fail(fmt::format("proxy: unsupported scheme {}", support::quote(u->scheme())));
  ProxyTarget t;
  t.host = u->host_address();
  t.port = u->has_port() ? std::string(u->port()) : "80";
  if (u->has_userinfo())
    t.authorization = "Basic " + support::base64Encode(std::string(u->user()) + ":" + std::string(u->password()));
  return std::optional<ProxyTarget>(std::move(t));
}

namespace {

struct ParsedUrl {
  bool tls = false;
  std::string host;   // without brackets
  std::string port;   // explicit or the scheme's default
  std::string hostHeader; // as written in the URL, port included when given
  std::string target; // path and query
  std::string scheme;
};

Result<ParsedUrl> parseWsUrl(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u)
    return support::fail("malformed ws or wss URL");
  ParsedUrl p;
  p.scheme = support::asciiLower(u->scheme());
  if (p.scheme != "ws" && p.scheme != "wss")
    return support::fail("malformed ws or wss URL");
  p.tls = p.scheme == "wss";
  p.host = u->host_address();
  if (p.host.empty())
    return support::fail("malformed ws or wss URL");
  p.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : (p.tls ? "443" : "80");
  p.hostHeader = std::string(u->encoded_host_and_port());
  p.target = std::string(u->encoded_path());
  if (p.target.empty())
    p.target = "/";
  if (u->has_query())
    p.target += "?" + std::string(u->encoded_query());
  return p;
}

template <bool tls> class Session final : public WsConnection {
  using Lowest = beast::tcp_stream;
  using Next = std::conditional_t<tls, beast::ssl_stream<Lowest>, Lowest>;
  using Stream = websocket::stream<Next>;

  // One message to send. Only the I/O thread removes messages from the
  // queue, so the one in flight keeps its buffer while others are queued.
  struct Out {
    std::string data;
    bool binary = true;
  };

public:
  explicit Session(const WsConnection::Options& opts)
      : opts_(opts), ws_(makeStream(ioc_, sslCtx_)) {}

  ~Session() override {
    closeNow();
    // The I/O thread ends once the closed socket's operations have finished.
    work_.reset();
    if (io_.joinable())
      io_.join();
  }

  // Runs the whole dial on the calling thread; the connection's I/O thread
  // starts after a successful dial and owns the stream from then on.
  std::optional<WsDialError> dial(const support::Context& ctx, const ParsedUrl& url,
                                  const std::optional<ProxyTarget>& proxy) {
    auto left = ctx.deadline().remaining();
    limit_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        opts_.handshakeTimeout);
    if (!ctx.deadline().isInfinite() && left < limit_)
      limit_ = left;
    dialDeadline_ = std::chrono::steady_clock::now() + limit_;
    std::stop_callback onCancel(ctx.token(), [this] {
      asio::post(ioc_, [this] {
        resolver_.cancel();
        beast::error_code ec;
        lowest().socket().close(ec);
      });
    });

    url_ = url;
    proxy_ = proxy;
    startResolve();
    ioc_.run(); // stopped once the dial chain has ended
    ioc_.restart();

    if (!failure_ && ctx.done())
      failure_ = WsDialError{ctx.err().error(), 0};
    if (failure_) {
      if (ctx.done())
        failure_->error = ctx.err().error();
      else if (timedOut_)
        failure_->error = Error{fmt::format("websocket: dial {}: handshake timed out after {} ms",
                                            joinHostPort(url.host, url.port),
                                            std::chrono::duration_cast<std::chrono::milliseconds>(limit_).count())};
      return failure_;
    }

    ws_.read_message_max(opts_.maxMessage);
    ws_.auto_fragment(false);
    heard_ = std::chrono::steady_clock::now();
    // Pings, pongs and closes are signs of life too.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) {
      std::lock_guard lk(mu_);
      heard_ = std::chrono::steady_clock::now();
    });
    work_.emplace(ioc_.get_executor());
    startRead();
    startFlushTimer();
    io_ = std::thread([this] {
      support::nameThisThread("ws-io");
      ioc_.run();
    });
    return std::nullopt;
  }

  Result<WsMessage> read() override {
    std::unique_lock lk(mu_);
    // In a burst the queue has messages and the reader never sleeps; the I/O
    // thread wakes it only while it is registered as waiting.
    if (inbox_.empty() && !readErr_ && !closed_) {
      ++readWaiters_;
      readCv_.wait(lk, [&] { return !inbox_.empty() || readErr_ || closed_; });
      --readWaiters_;
    }
    if (!inbox_.empty()) {
      WsMessage m = std::move(inbox_.front());
      inbox_.pop_front();
      if (readPaused_ && !closed_ && !readErr_ && inbox_.size() <= opts_.readAhead / 2) {
        // The queue is half empty again: the I/O thread resumes reading and
        // refills it in one go. Resuming at the first free slot would wake
        // the I/O thread for every message of a burst.
        readPaused_ = false;
        heard_ = std::chrono::steady_clock::now();
        asio::post(ioc_, [this] { startRead(); });
      }
      return m;
    }
    if (readErr_)
      return tl::unexpected(*readErr_);
    return support::fail("websocket: read: connection closed");
  }

  Status writeBinary(std::string_view data) override { return write(data, true); }
  Status writeText(std::string_view data) override { return write(data, false); }

  Status sendBinary(std::string data) override { return send(std::move(data), {}); }
  Status sendBinarySoon(std::string data, std::chrono::microseconds within) override {
    return send(std::move(data), within);
  }

  Status send(std::string data, std::chrono::microseconds within) {
    bool startHere = false;
    {
      std::lock_guard lk(mu_);
      if (auto seq = enqueue(std::move(data), true, within); !seq)
        return tl::unexpected(seq.error());
      startHere = std::exchange(startWriteHere_, false);
    }
    if (startHere)
      startWrite();
    return support::ok();
  }

  void closeNow() override {
    {
      std::lock_guard lk(mu_);
      if (closed_)
        return;
      closed_ = true;
      // Every waiting reader and writer gets an error now; the message in
      // flight keeps its buffer until its write ends on the I/O thread.
      readCv_.notify_all();
      writeCv_.notify_all();
    }
    // The socket is closed on the I/O thread, which alone touches the stream;
    // its pending operations then fail at once.
    asio::post(ioc_, [this] {
      beast::error_code ec;
      lowest().socket().close(ec);
      flushTimer_.close(ec);
    });
  }

  void holdReading() override {
    std::lock_guard lk(mu_);
    held_ = true;
  }

  void releaseReading() override {
    {
      std::lock_guard lk(mu_);
      if (!held_)
        return;
      held_ = false;
      if (serving_ == nullptr || closed_)
        return;
    }
    // Messages read before the hold go first, then reading resumes.
    asio::post(ioc_, [this] { deliverReadAhead(); });
  }

  std::optional<std::chrono::steady_clock::time_point> quietSince() override {
    std::lock_guard lk(mu_);
    if (inHandler_ || readPaused_)
      return std::nullopt;
    return heard_;
  }

  Status serve(const MessageHandler& onMessage) override {
    std::unique_lock lk(mu_);
    if (serving_ != nullptr)
      return support::fail("websocket: serve: already serving");
    serving_ = &onMessage;
    // Messages read ahead before this call go first, on the I/O thread.
    asio::post(ioc_, [this] { deliverReadAhead(); });
    ++readWaiters_;
    readCv_.wait(lk, [&] { return servingOver(); });
    --readWaiters_;
    serving_ = nullptr;
    if (readErr_)
      return tl::unexpected(*readErr_);
    return support::fail("websocket: read: connection closed");
  }

private:
  // Under mu_: serve() may return. The connection has ended, no handler
  // runs, and every message read before the end has been handed over.
  bool servingOver() const {
    return (closed_ || (readErr_ && inbox_.empty())) && !inHandler_;
  }

  // I/O thread: runs the serving handler for one message taken under mu_
  // (inHandler_ set), then wakes serve() if the connection has ended.
  void runHandler(const MessageHandler& handler, WsMessage m) {
    std::optional<Error> failed;
    try {
      handler(std::move(m));
    } catch (const std::exception& e) {
      failed = Error{fmt::format("websocket: message handler: {}", e.what())};
    }
    bool wake;
    {
      std::lock_guard lk(mu_);
      inHandler_ = false;
      heard_ = std::chrono::steady_clock::now();
      if (failed && !readErr_)
        readErr_ = failed;
      wake = servingOver();
    }
    if (failed) {
      beast::error_code ignored;
      lowest().socket().close(ignored);
    }
    if (wake)
      readCv_.notify_all();
  }

  // I/O thread: hands the read-ahead queue to the serving handler, then
  // resumes reading if the full queue had paused it.
  void deliverReadAhead() {
    for (;;) {
      const MessageHandler* handler = nullptr;
      WsMessage m;
      bool resume = false, wake = false;
      {
        std::lock_guard lk(mu_);
        if (serving_ != nullptr && !closed_ && !inbox_.empty() && !held_) {
          handler = serving_;
          m = std::move(inbox_.front());
          inbox_.pop_front();
          inHandler_ = true;
        } else {
          resume = readPaused_ && serving_ != nullptr && !closed_ && !readErr_ && !held_;
          if (resume) {
            readPaused_ = false;
            heard_ = std::chrono::steady_clock::now();
          }
          wake = servingOver();
        }
      }
      if (handler == nullptr) {
        if (wake)
          readCv_.notify_all();
        if (resume)
          startRead();
        return;
      }
      runHandler(*handler, std::move(m));
    }
  }

  // One TLS context per connection, so the certificate store (SSL_CERT_FILE,
  // SSL_CERT_DIR) is read as the environment stands at the dial.
  static ssl::context makeTlsContext() {
    ssl::context c(ssl::context::tls_client);
    if constexpr (tls) {
      beast::error_code ec;
      c.set_default_verify_paths(ec);
      c.set_verify_mode(ssl::verify_peer, ec);
    }
    return c;
  }
  static Stream makeStream(asio::io_context& ioc, ssl::context& sslCtx) {
    if constexpr (tls)
      return Stream(ioc, sslCtx);
    else
      return Stream(ioc);
  }

  Lowest& lowest() { return beast::get_lowest_layer(ws_); }

  // Records the first failure of the dial. A time-out of any step is
  // reported as the dial's time limit running out.
  void fail(const beast::error_code& ec, std::string text, int status = 0) {
    if (ec == beast::error::timeout)
      timedOut_ = true;
    if (!failure_)
      failure_ = WsDialError{Error{std::move(text)}, status};
    // Timers of the failed steps may still be pending; the dial is over.
    ioc_.stop();
  }

  void startResolve() {
    const std::string& host = proxy_ ? proxy_->host : url_.host;
    const std::string& port = proxy_ ? proxy_->port : url_.port;
    // The resolver has no time-out of its own; a timer guards it.
    auto guard = std::make_shared<asio::steady_timer>(ioc_, dialDeadline_);
    guard->async_wait([this](beast::error_code ec) {
      if (!ec) {
        resolveTimedOut_ = true;
        resolver_.cancel();
      }
    });
    resolver_.async_resolve(
        host, port, [this, guard](beast::error_code ec, Tcp::resolver::results_type r) {
          guard->cancel();
          if (resolveTimedOut_)
            ec = beast::error::timeout;
          if (ec) {
            const std::string& h = proxy_ ? proxy_->host : url_.host;
            fail(ec, fmt::format("dial tcp: lookup {}: {}", h, errText(ec)));
            return;
          }
          // One deadline for connect, the proxy tunnel and TLS.
          lowest().expires_at(dialDeadline_);
          lowest().async_connect(r, [this](beast::error_code ec, const Tcp::endpoint&) {
            if (ec) {
              const std::string what = proxy_ ? "proxyconnect tcp" : "dial tcp";
              fail(ec, fmt::format("{} {}: connect: {}", what,
                                   proxy_ ? joinHostPort(proxy_->host, proxy_->port)
                                          : joinHostPort(url_.host, url_.port),
                                   errText(ec)));
              return;
            }
            beast::error_code ignored;
            lowest().socket().set_option(Tcp::no_delay(true), ignored);
            if (proxy_)
              startConnectRequest();
            else
              startTls();
          });
        });
  }

  // Opens the tunnel: CONNECT host:port, and a 200 answer.
  void startConnectRequest() {
    auto req = std::make_shared<http::request<http::empty_body>>(
        http::verb::connect, joinHostPort(url_.host, url_.port), 11);
    req->set(http::field::host, joinHostPort(url_.host, url_.port));
    if (!proxy_->authorization.empty())
      req->set(http::field::proxy_authorization, proxy_->authorization);
    http::async_write(lowest(), *req, [this, req](beast::error_code ec, std::size_t) {
      if (ec) {
        fail(ec, fmt::format("proxyconnect tcp: {}", errText(ec)));
        return;
      }
      proxyParser_.emplace();
      proxyParser_->skip(true); // a CONNECT answer has no body
      http::async_read_header(lowest(), proxyBuf_, *proxyParser_,
                              [this](beast::error_code ec, std::size_t) {
                                if (ec) {
                                  fail(ec, fmt::format("proxyconnect tcp: {}", errText(ec)));
                                  return;
                                }
                                auto& res = proxyParser_->get();
                                if (res.result_int() != 200) {
                                  fail(ec, fmt::format("proxyconnect tcp: proxy answered {} {}",
                                                       res.result_int(), std::string(res.reason())));
                                  return;
                                }
                                if (proxyBuf_.size() != 0) {
                                  fail(ec, "proxyconnect tcp: proxy sent data before the tunnel opened");
                                  return;
                                }
                                startTls();
                              });
    });
  }

  void startTls() {
    if constexpr (tls) {
      auto& sslStream = ws_.next_layer();
      // Server name indication is for host names only, never for addresses.
      beast::error_code notAnAddress;
      (void)asio::ip::make_address(url_.host, notAnAddress);
      if (notAnAddress && !SSL_set_tlsext_host_name(sslStream.native_handle(), url_.host.c_str())) {
        fail({}, "tls: cannot set the server name");
        return;
      }
      sslStream.set_verify_mode(ssl::verify_peer);
      sslStream.set_verify_callback(ssl::host_name_verification(url_.host));
      sslStream.async_handshake(ssl::stream_base::client, [this](beast::error_code ec) {
        if (ec) {
          fail(ec, fmt::format("tls: {}", errText(ec)));
          return;
        }
        startUpgrade();
      });
    } else {
      startUpgrade();
    }
  }

  void startUpgrade() {
    // The WebSocket stream keeps its own time: the TCP stream's deadline is
    // turned off, and what is left of the dial's limit bounds the upgrade.
    lowest().expires_never();
    auto left = dialDeadline_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
      left = std::chrono::nanoseconds(1);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = left;
    // Liveness is the caller's business (it pings at its own interval).
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.async_handshake(upgradeRes_, url_.hostHeader, url_.target, [this](beast::error_code ec) {
      if (!ec) {
        ioc_.stop(); // the I/O thread runs whatever is left
        return;
      }
      if (ec == websocket::error::upgrade_declined)
        fail(ec, "websocket: bad handshake", upgradeRes_.result_int());
      else
        fail(ec, fmt::format("websocket: {}", errText(ec)));
    });
  }

  // I/O thread. Reads the next message unless the queue of received
  // messages is full; then reading pauses (and the peer is held back by TCP)
  // until read() takes one.
  void startRead() {
    ws_.async_read(rbuf_, [this](beast::error_code ec, std::size_t) {
      bool more = false, wake = false;
      const MessageHandler* handler = nullptr;
      WsMessage served;
      {
        std::lock_guard lk(mu_);
        if (!ec)
          heard_ = std::chrono::steady_clock::now();
        if (ec) {
          // The first failure stands: after a failed write the aborted read
          // would otherwise hide the write's error.
          if (!readErr_)
            readErr_ = ec == websocket::error::closed
                           ? Error{"websocket: close received"}
                           : Error{fmt::format("websocket: read: {}", errText(ec))};
        } else if (serving_ != nullptr && !closed_ && inbox_.empty() && !held_) {
          // Served: the message goes straight to the handler, here.
          handler = serving_;
          inHandler_ = true;
          served = WsMessage{ws_.got_text() ? kWsText : kWsBinary,
                             beast::buffers_to_string(rbuf_.data())};
          more = true;
        } else {
          inbox_.push_back(WsMessage{ws_.got_text() ? kWsText : kWsBinary,
                                     beast::buffers_to_string(rbuf_.data())});
          // A held serve reads no further; the message waits for release.
          more = inbox_.size() < opts_.readAhead && !(serving_ != nullptr && held_);
          readPaused_ = !more;
        }
        wake = readWaiters_ > 0 && (serving_ == nullptr || servingOver());
      }
      rbuf_.consume(rbuf_.size());
      if (handler != nullptr) {
        runHandler(*handler, std::move(served));
        {
          std::lock_guard lk(mu_);
          // The handler held reading: no read is pending from here on.
          if (held_ && !closed_ && !readErr_) {
            readPaused_ = true;
            return;
          }
        }
        startRead();
        return;
      }
      // Nobody waits while the reader is busy with earlier messages, so a
      // burst costs no wake-ups.
      if (wake) {
        if (ec)
          readCv_.notify_all();
        else
          readCv_.notify_one();
      }
      if (more)
        startRead();
    });
  }

  // I/O thread (or the dial, before it starts): a timer that other threads
  // arm when they queue a message that may wait a little, so that the
  // messages of a short while go out on one wake-up of the I/O thread.
  // Without it every message is written at once.
  void startFlushTimer() {
    const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0)
      return;
    beast::error_code ec;
    flushTimer_.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    flushFd_ = fd;
    waitFlushTimer();
  }

  void waitFlushTimer() {
    flushTimer_.async_wait(asio::posix::stream_descriptor::wait_read, [this](beast::error_code ec) {
      if (ec)
        return; // closed with the connection
      std::uint64_t expirations = 0;
      (void)!::read(flushFd_, &expirations, sizeof expirations);
      bool start = false;
      {
        std::lock_guard lk(mu_);
        flushArmed_ = false;
        if (!writing_ && !outbox_.empty() && !closed_) {
          writing_ = true;
          start = true;
        }
      }
      if (start)
        startWrite();
      waitFlushTimer();
    });
  }

  // Under mu_: has the flush timer go off within `within`; false when it
  // cannot be armed.
  bool armFlushLocked(std::chrono::microseconds within) {
    if (flushFd_ < 0)
      return false;
    if (flushArmed_)
      return true;
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(within.count() / 1000000);
    when.it_value.tv_nsec = static_cast<long>(within.count() % 1000000) * 1000;
    if (::timerfd_settime(flushFd_, 0, &when, nullptr) != 0)
      return false;
    flushArmed_ = true;
    return true;
  }

  // Under mu_: queues a whole message for the I/O thread and returns its
  // number in the order of writes. The I/O thread is asked to write only when
  // it is not writing already; otherwise it takes the message when the one
  // before it is done, so a burst of messages costs one post. A message that
  // may wait (`within` above zero) and finds no write going waits for the
  // flush timer, or for a message that may not wait, whichever comes first.
  Result<std::uint64_t> enqueue(std::string data, bool binary,
                                std::chrono::microseconds within = {}) {
    if (writeErr_)
      return tl::unexpected(*writeErr_);
    if (closed_)
      return support::fail(fmt::format("websocket: write: {}",
                                       errText(asio::error::operation_aborted)));
    if (readErr_)
      return support::fail("websocket: write: connection closed");
    outbox_.push_back(Out{std::move(data), binary});
    if (!writing_) {
      // On the I/O thread (a serving handler) the write starts right after
      // the caller releases mu_; from elsewhere the I/O thread is woken, now
      // or by the flush timer.
      const bool here = ioc_.get_executor().running_in_this_thread();
      if (here || within.count() <= 0 || !armFlushLocked(within)) {
        writing_ = true;
        if (here)
          startWriteHere_ = true;
        else
          asio::post(ioc_, [this] { startWrite(); });
      }
    }
    return ++queued_;
  }

  // Any thread: queues the message and waits for the completion of its write.
  Status write(std::string_view data, bool binary) {
    // The I/O thread cannot wait for a write that it has to perform itself.
    if (ioc_.get_executor().running_in_this_thread())
      return support::fail("websocket: write: waiting write on the I/O thread");
    std::unique_lock lk(mu_);
    auto seq = enqueue(std::string(data), binary);
    if (!seq)
      return tl::unexpected(seq.error());
    ++writeWaiters_;
    writeCv_.wait(lk, [&] { return written_ >= *seq || writeErr_ || closed_; });
    --writeWaiters_;
    if (written_ >= *seq)
      return support::ok();
    if (writeErr_)
      return tl::unexpected(*writeErr_);
    return support::fail(fmt::format("websocket: write: {}",
                                     errText(asio::error::operation_aborted)));
  }

  // I/O thread: writes the message at the front of the queue; its completion
  // starts the next one, so messages go out whole and in order.
  void startWrite() {
    Out* op = nullptr;
    {
      std::lock_guard lk(mu_);
      if (closed_ || outbox_.empty()) {
        outbox_.clear();
        writing_ = false;
        return;
      }
      op = &outbox_.front();
    }
    ws_.binary(op->binary);
    ws_.async_write(asio::buffer(op->data),
                    [this](beast::error_code ec, std::size_t) { onWritten(ec); });
  }

  void onWritten(beast::error_code ec) {
    bool more = false, wakeWriters = false, wakeReaders = false;
    {
      std::lock_guard lk(mu_);
      outbox_.pop_front();
      if (!ec) {
        ++written_;
      } else if (!writeErr_) {
        writeErr_ = Error{fmt::format("websocket: write: {}", errText(ec))};
        // After a failed write the stream is unusable: the connection ends,
        // and the reader learns why.
        if (!readErr_ && !closed_)
          readErr_ = writeErr_;
      }
      if (ec || closed_)
        outbox_.clear();
      more = !outbox_.empty();
      writing_ = more;
      wakeWriters = writeWaiters_ > 0;
      wakeReaders = ec && readWaiters_ > 0;
    }
    if (wakeWriters)
      writeCv_.notify_all();
    if (wakeReaders)
      readCv_.notify_all();
    if (ec) {
      beast::error_code ignored;
      lowest().socket().close(ignored);
    }
    if (more)
      startWrite();
  }

  asio::io_context ioc_{1};
  ssl::context sslCtx_ = makeTlsContext();
  WsConnection::Options opts_;
  Stream ws_;
  Tcp::resolver resolver_{ioc_};
  ParsedUrl url_;
  std::optional<ProxyTarget> proxy_;
  beast::flat_buffer proxyBuf_;
  std::optional<http::response_parser<http::empty_body>> proxyParser_;
  websocket::response_type upgradeRes_;
  std::optional<WsDialError> failure_;
  std::chrono::steady_clock::duration limit_{};
  std::chrono::steady_clock::time_point dialDeadline_;
  bool timedOut_ = false;
  bool resolveTimedOut_ = false;

  beast::flat_buffer rbuf_; // I/O thread only

  // Shared between the I/O thread and the callers.
  std::mutex mu_;
  std::condition_variable readCv_;  // a message, a read error, closing
  std::condition_variable writeCv_; // a finished write, a write error, closing
  int readWaiters_ = 0;             // readers asleep on readCv_
  int writeWaiters_ = 0;            // writers asleep on writeCv_
  bool closed_ = false;             // closeNow() was called
  std::deque<WsMessage> inbox_;
  bool readPaused_ = false;         // inbox_ was full; no read is pending
  const MessageHandler* serving_ = nullptr; // set while serve() runs
  bool inHandler_ = false;          // the serving handler runs on the I/O thread
  bool held_ = false;               // holdReading() without releaseReading()
  bool startWriteHere_ = false;     // enqueue() on the I/O thread: start the write after unlocking
  std::chrono::steady_clock::time_point heard_; // see quietSince()
  std::optional<Error> readErr_;    // the first error that ended reading
  std::deque<Out> outbox_;          // front is in flight while writing_
  bool writing_ = false;            // a write is posted or in flight
  std::uint64_t queued_ = 0;        // messages ever queued
  std::uint64_t written_ = 0;       // messages written, in queue order
  std::optional<Error> writeErr_;   // the first failed write
  bool flushArmed_ = false;         // the flush timer will go off

  // Set before the I/O thread starts; closed on the I/O thread after closed_.
  asio::posix::stream_descriptor flushTimer_{ioc_};
  int flushFd_ = -1;

  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread io_; // runs ioc_ after the dial
};

} // namespace

tl::expected<std::unique_ptr<WsConnection>, WsDialError>
WsConnection::dial(const support::Context& ctx, const std::string& url, const Options& options) {
  if (ctx.done())
    return tl::unexpected(WsDialError{ctx.err().error(), 0});
  auto parsed = parseWsUrl(url);
  if (!parsed)
    return tl::unexpected(WsDialError{parsed.error(), 0});
  EnvLookup getenv = options.getenv;
  if (!getenv)
    getenv = [](const char* name) -> std::optional<std::string> {
      if (const char* v = std::getenv(name))
        return std::string(v);
      return std::nullopt;
    };
  auto proxy = proxyFor(parsed->scheme, parsed->host, parsed->port, getenv);
  if (!proxy)
    return tl::unexpected(WsDialError{proxy.error(), 0});

  auto run = [&](auto session) -> tl::expected<std::unique_ptr<WsConnection>, WsDialError> {
    if (auto err = session->dial(ctx, *parsed, *proxy))
      return tl::unexpected(std::move(*err));
    return std::unique_ptr<WsConnection>(std::move(session));
  };
  if (parsed->tls)
    return run(std::make_unique<Session<true>>(options));
  return run(std::make_unique<Session<false>>(options));
}

} // namespace intake
