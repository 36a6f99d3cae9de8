#include "intake/ws_client.h"

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stop_token>

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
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
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "support/text.h"

namespace intake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using support::Error;
using support::Result;
using support::Status;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z')
      c = char(c - 'A' + 'a');
  return out;
}

// First letter in lower case, as network error texts usually read.
std::string errText(const beast::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z')
    m[0] = char(m[0] - 'A' + 'a');
  return m;
}

bool isLoopback(std::string_view host) {
  std::string h = lower(host);
  if (h == "localhost" || h.ends_with(".localhost"))
    return true;
  beast::error_code ec;
  auto addr = asio::ip::make_address(h, ec);
  return !ec && addr.is_loopback();
}

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  out.resize(std::size_t(n));
  return out;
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
  const std::string host = lower(hostIn);
  beast::error_code ipErr;
  const auto hostIP = asio::ip::make_address(host, ipErr);
  for (auto& raw : support::splitCSV(std::string(noProxy))) {
    std::string entry = lower(support::trimSpace(raw));
    if (entry.empty())
      continue;
    if (entry == "*")
      return true;
    if (entry.find('/') != std::string::npos) {
      if (!ipErr && cidrContains(entry, hostIP))
        return true;
      continue;
    }
    beast::error_code ec;
    if (auto ip = asio::ip::make_address(entry, ec); !ec) {
      if (!ipErr && ip == hostIP)
        return true;
      continue;
    }
    auto [ehost, eport] = splitHostPort(entry);
    if (ehost.empty())
      continue;
    if (auto ip = asio::ip::make_address(ehost, ec); !ec) {
      if (!ipErr && ip == hostIP && (eport.empty() || eport == port))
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
  if (isLoopback(host))
    return std::nullopt;
  const bool secure = lower(scheme) == "wss" || lower(scheme) == "https";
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
  if (lower(u->scheme()) != "http")
    return support::fail(fmt::format("proxy: unsupported scheme {}", support::quote(u->scheme())));
  ProxyTarget t;
  t.host = u->host_address();
  t.port = u->has_port() ? std::string(u->port()) : "80";
  if (u->has_userinfo())
    t.authorization = "Basic " + base64(std::string(u->user()) + ":" + std::string(u->password()));
  return std::optional<ProxyTarget>(std::move(t));
}

namespace {

struct ParsedURL {
  bool tls = false;
  std::string host;   // without brackets
  std::string port;   // explicit or the scheme's default
  std::string hostHeader; // as written in the URL, port included when given
  std::string target; // path and query
  std::string scheme;
};

Result<ParsedURL> parseWsURL(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u)
    return support::fail("malformed ws or wss URL");
  ParsedURL p;
  p.scheme = lower(u->scheme());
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

template <bool TLS>
class Session final : public WsConnection {
  using Lowest = beast::tcp_stream;
  using Next = std::conditional_t<TLS, beast::ssl_stream<Lowest>, Lowest>;
  using Stream = websocket::stream<Next>;

  // One message to send and, once sent, its outcome.
  struct Out {
    std::string data;
    bool binary;
    bool done; // guarded by waitMu_
    beast::error_code ec;
  };

public:
  explicit Session(const WsConnection::Options& opts)
      : opts_(opts), ws_(makeStream(ioc_, sslCtx_)) {}

  ~Session() override {
    closeNow();
    // Let cancelled operations finish while every member they use still exists.
    std::lock_guard drive(driveMu_);
    ioc_.restart();
    ioc_.run_for(std::chrono::seconds(1));
  }

  // Runs the whole dial on the calling thread; the I/O thread starts after.
  std::optional<WsDialError> dial(const support::Context& ctx, const ParsedURL& url,
                                  const std::optional<ProxyTarget>& proxy) {
    auto left = ctx.deadline().remaining();
    auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        opts_.handshakeTimeout);
    if (!ctx.deadline().isInfinite() && left < limit)
      limit = left;
    timer_.expires_after(limit);
    timer_.async_wait([this](beast::error_code ec) {
      if (!ec) {
        timedOut_ = true;
        lowest().socket().close(ec);
      }
    });
    std::stop_callback onCancel(ctx.token(), [this] {
      asio::post(ioc_, [this] {
        beast::error_code ec;
        lowest().socket().close(ec);
      });
    });

    url_ = url;
    proxy_ = proxy;
    startResolve();
    ioc_.run(); // returns once the dial chain has ended and cancelled the timer
    ioc_.restart();
    // Run the cancelled timer's handler (and a late cancellation) to the end.
    ioc_.poll();
    ioc_.restart();

    if (!failure_ && ctx.done())
      failure_ = WsDialError{ctx.err().error(), 0};
    if (failure_) {
      if (ctx.done())
        failure_->error = ctx.err().error();
      else if (timedOut_)
        failure_->error = Error{fmt::format("websocket: dial {}: handshake timed out after {} ms",
                                            joinHostPort(url.host, url.port),
                                            std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())};
      return failure_;
    }

    ws_.read_message_max(opts_.maxMessage);
    ws_.auto_fragment(false);
    fd_ = lowest().socket().native_handle();
    return std::nullopt;
  }

  Result<WsMessage> read() override {
    std::lock_guard drive(driveMu_);
    std::optional<Result<WsMessage>> got;
    if (readErr_)
      return tl::unexpected(*readErr_);
    ws_.async_read(rbuf_, [this, &got](beast::error_code ec, std::size_t) {
      if (ec) {
        readErr_ = ec == websocket::error::closed
                       ? Error{"websocket: close received"}
                       : Error{fmt::format("websocket: read: {}", errText(ec))};
        got = tl::unexpected(*readErr_);
        return;
      }
      got = WsMessage{ws_.got_text() ? kWsText : kWsBinary, beast::buffers_to_string(rbuf_.data())};
      rbuf_.consume(rbuf_.size());
    });
    driveUntil([&] { return got.has_value(); });
    return std::move(*got);
  }

  Status writeBinary(std::string_view data) override { return write(data, true); }
  Status writeText(std::string_view data) override { return write(data, false); }

  void closeNow() override {
    if (closed_.exchange(true))
      return;
    // shutdown() on the descriptor is safe from any thread and wakes the
    // thread that drives the connection: its pending operations fail.
    if (int fd = fd_.load(); fd >= 0)
      ::shutdown(fd, SHUT_RDWR);
    std::lock_guard lk(waitMu_);
    waitCv_.notify_all();
  }

private:
  // One TLS context per connection, so the certificate store (SSL_CERT_FILE,
  // SSL_CERT_DIR) is read as the environment stands at the dial.
  static ssl::context makeTLSContext() {
    ssl::context c(ssl::context::tls_client);
    if constexpr (TLS) {
      beast::error_code ec;
      c.set_default_verify_paths(ec);
      c.set_verify_mode(ssl::verify_peer, ec);
    }
    return c;
  }
  static Stream makeStream(asio::io_context& ioc, ssl::context& sslCtx) {
    if constexpr (TLS)
      return Stream(ioc, sslCtx);
    else
      return Stream(ioc);
  }

  Lowest& lowest() { return beast::get_lowest_layer(ws_); }

  void fail(std::string text, int status = 0) {
    if (!failure_)
      failure_ = WsDialError{Error{std::move(text)}, status};
    timer_.cancel();
  }

  void startResolve() {
    const std::string& host = proxy_ ? proxy_->host : url_.host;
    const std::string& port = proxy_ ? proxy_->port : url_.port;
    resolver_.async_resolve(host, port, [this](beast::error_code ec, tcp::resolver::results_type r) {
      if (ec) {
        const std::string& h = proxy_ ? proxy_->host : url_.host;
        fail(fmt::format("dial tcp: lookup {}: {}", h, errText(ec)));
        return;
      }
      lowest().async_connect(r, [this](beast::error_code ec, const tcp::endpoint&) {
        if (ec) {
          const std::string what = proxy_ ? "proxyconnect tcp" : "dial tcp";
          fail(fmt::format("{} {}: connect: {}", what,
                           proxy_ ? joinHostPort(proxy_->host, proxy_->port)
                                  : joinHostPort(url_.host, url_.port),
                           errText(ec)));
          return;
        }
        beast::error_code ignored;
        lowest().socket().set_option(tcp::no_delay(true), ignored);
        if (proxy_)
          startConnectRequest();
        else
          startTLS();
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
        fail(fmt::format("proxyconnect tcp: {}", errText(ec)));
        return;
      }
      proxyParser_.emplace();
      proxyParser_->skip(true); // a CONNECT answer has no body
      http::async_read_header(lowest(), proxyBuf_, *proxyParser_,
                              [this](beast::error_code ec, std::size_t) {
                                if (ec) {
                                  fail(fmt::format("proxyconnect tcp: {}", errText(ec)));
                                  return;
                                }
                                auto& res = proxyParser_->get();
                                if (res.result_int() != 200) {
                                  fail(fmt::format("proxyconnect tcp: proxy answered {} {}",
                                                   res.result_int(), std::string(res.reason())));
                                  return;
                                }
                                if (proxyBuf_.size() != 0) {
                                  fail("proxyconnect tcp: proxy sent data before the tunnel opened");
                                  return;
                                }
                                startTLS();
                              });
    });
  }

  void startTLS() {
    if constexpr (TLS) {
      auto& sslStream = ws_.next_layer();
      // Server name indication is for host names only, never for addresses.
      beast::error_code notAnAddress;
      (void)asio::ip::make_address(url_.host, notAnAddress);
      if (notAnAddress && !SSL_set_tlsext_host_name(sslStream.native_handle(), url_.host.c_str())) {
        fail("tls: cannot set the server name");
        return;
      }
      sslStream.set_verify_mode(ssl::verify_peer);
      sslStream.set_verify_callback(ssl::host_name_verification(url_.host));
      sslStream.async_handshake(ssl::stream_base::client, [this](beast::error_code ec) {
        if (ec) {
          fail(fmt::format("tls: {}", errText(ec)));
          return;
        }
        startUpgrade();
      });
    } else {
      startUpgrade();
    }
  }

  void startUpgrade() {
    // No time-out of the stream's own: the dial has one limit for everything.
    websocket::stream_base::timeout t{};
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.async_handshake(upgradeRes_, url_.hostHeader, url_.target, [this](beast::error_code ec) {
      if (!ec) {
        timer_.cancel();
        return;
      }
      if (ec == websocket::error::upgrade_declined)
        fail("websocket: bad handshake", upgradeRes_.result_int());
      else
        fail(fmt::format("websocket: {}", errText(ec)));
    });
  }

  // Runs handlers of the connection on the calling thread, which holds
  // driveMu_, until done() holds. Only the holder of driveMu_ starts
  // operations or runs handlers, so the stream is never used by two threads
  // at once.
  template <class Pred>
  void driveUntil(Pred done) {
    while (!done()) {
      if (ioc_.run_one() == 0)
        ioc_.restart();
    }
  }

  // Any thread. The thread that can take driveMu_ sends the message itself;
  // otherwise the message is handed to the thread that drives (a reader
  // waiting for the next message), and this thread takes over driving as
  // soon as that one lets go.
  Status write(std::string_view data, bool binary) {
    auto op = std::make_shared<Out>(Out{std::string(data), binary, false, {}});
    std::unique_lock drive(driveMu_, std::try_to_lock);
    if (drive.owns_lock()) {
      enqueue(op);
    } else {
      asio::post(ioc_, [this, op] { enqueue(op); });
      std::unique_lock lk(waitMu_);
      while (!op->done) {
        lk.unlock();
        drive = std::unique_lock(driveMu_, std::try_to_lock);
        lk.lock();
        if (drive.owns_lock())
          break;
        waitCv_.wait_for(lk, std::chrono::milliseconds(1));
      }
    }
    if (drive.owns_lock())
      driveUntil([&] {
        std::lock_guard lk(waitMu_);
        return op->done;
      });
    if (op->ec)
      return support::fail(fmt::format("websocket: write: {}", errText(op->ec)));
    return support::ok();
  }

  // Driving thread only.
  void enqueue(const std::shared_ptr<Out>& op) {
    if (closed_) {
      finish(op, asio::error::operation_aborted);
      return;
    }
    outbox_.push_back(op);
    if (outbox_.size() == 1)
      startWrite();
  }

  void startWrite() {
    auto op = outbox_.front();
    ws_.binary(op->binary);
    ws_.async_write(asio::buffer(op->data), [this, op](beast::error_code ec, std::size_t) {
      outbox_.pop_front();
      finish(op, ec);
      if (!outbox_.empty())
        startWrite();
    });
  }

  void finish(const std::shared_ptr<Out>& op, beast::error_code ec) {
    std::lock_guard lk(waitMu_);
    op->ec = ec;
    op->done = true;
    waitCv_.notify_all();
  }


  asio::io_context ioc_{1};
  ssl::context sslCtx_ = makeTLSContext();
  WsConnection::Options opts_;
  Stream ws_;
  tcp::resolver resolver_{ioc_};
  asio::steady_timer timer_{ioc_}; // the dial's time limit
  ParsedURL url_;
  std::optional<ProxyTarget> proxy_;
  beast::flat_buffer proxyBuf_;
  std::optional<http::response_parser<http::empty_body>> proxyParser_;
  websocket::response_type upgradeRes_;
  std::optional<WsDialError> failure_;
  bool timedOut_ = false;

  std::atomic<int> fd_{-1};
  std::atomic<bool> closed_{false};

  // Held by the thread that runs the connection's handlers (see driveUntil).
  std::mutex driveMu_;
  beast::flat_buffer rbuf_;
  std::optional<Error> readErr_;
  std::deque<std::shared_ptr<Out>> outbox_;

  // Completion of writes handed to another thread.
  std::mutex waitMu_;
  std::condition_variable waitCv_;
};

} // namespace

tl::expected<std::unique_ptr<WsConnection>, WsDialError>
WsConnection::dial(const support::Context& ctx, const std::string& url, const Options& options) {
  if (ctx.done())
    return tl::unexpected(WsDialError{ctx.err().error(), 0});
  auto parsed = parseWsURL(url);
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
