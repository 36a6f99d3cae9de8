// The WebSocket client against small in-test servers on 127.0.0.1: plain and
// TLS servers, an HTTP CONNECT proxy that relays to them, and servers that
// misbehave during the dial.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "intake/ws_client.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using Tcp = asio::ip::tcp;
using intake::WsConnection;
using support::Context;
using namespace std::chrono_literals;

void listenOnLoopback(Tcp::acceptor& a) {
  a.open(Tcp::v4());
  a.bind({asio::ip::make_address("127.0.0.1"), 0});
  a.listen();
}

// Closing alone does not wake a blocking accept(); shutting it down does.
void stopAccepting(Tcp::acceptor& a, std::thread& th) {
  ::shutdown(a.native_handle(), SHUT_RDWR);
  th.join();
}

// An environment of the test's own for proxy selection.
intake::EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end())
      return std::nullopt;
    return it->second;
  };
}

TEST(NoProxy, Matching) {
  struct Case {
    std::string noProxy, host, port;
    bool match;
  } cases[] = {
      {"", "open.feishu.cn", "443", false},
      {"*", "open.feishu.cn", "443", true},
      {"feishu.cn", "feishu.cn", "443", true},
      {"feishu.cn", "open.feishu.cn", "443", true},
      {"feishu.cn", "notfeishu.cn", "443", false},
      {".feishu.cn", "open.feishu.cn", "443", true},
      {".feishu.cn", "feishu.cn", "443", false},
      {"*.feishu.cn", "open.feishu.cn", "443", true},
      {" other.com , FEISHU.cn ", "open.feishu.cn", "443", true},
      {"feishu.cn:8443", "open.feishu.cn", "443", false},
      {"feishu.cn:443", "open.feishu.cn", "443", true},
      {"10.0.0.0/8", "10.1.2.3", "443", true},
      {"10.0.0.0/8", "11.1.2.3", "443", false},
      {"10.0.0.0/8", "open.feishu.cn", "443", false},
      {"192.168.1.5", "192.168.1.5", "80", true},
      {"192.168.1.5:81", "192.168.1.5", "80", false},
      {"[::1]:80", "::1", "80", true},
      {"fd00::/8", "fd12::1", "443", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(intake::noProxyMatches(c.noProxy, c.host, c.port), c.match)
        << "no_proxy=" << c.noProxy << " host=" << c.host << ":" << c.port;
}

TEST(ProxyFor, ChoosesByScheme) {
  auto env = envOf({{"HTTP_PROXY", "proxy-plain:3128"},
                    {"https_proxy", "http://u%40x:p%3Aw@proxy-tls:8080"},
                    {"no_proxy", "internal.example"}});
  auto plain = intake::proxyFor("ws", "open.feishu.cn", "80", env);
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ((*plain)->host, "proxy-plain");
  EXPECT_EQ((*plain)->port, "3128");
  EXPECT_EQ((*plain)->authorization, "");

  auto secure = intake::proxyFor("wss", "open.feishu.cn", "443", env);
  ASSERT_TRUE(secure && *secure);
  EXPECT_EQ((*secure)->host, "proxy-tls");
  EXPECT_EQ((*secure)->port, "8080");
  // base64("u@x:p:w"): user info is percent-decoded before encoding.
  EXPECT_EQ((*secure)->authorization, "Basic dUB4OnA6dw==");

  for (auto [scheme, host] : {std::pair{"wss", "a.internal.example"}, {"ws", "127.0.0.1"},
                              {"wss", "localhost"}, {"ws", "::1"}}) {
    auto none = intake::proxyFor(scheme, host, "443", env);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << host;
  }
  auto unset = intake::proxyFor("wss", "open.feishu.cn", "443", envOf({}));
  ASSERT_TRUE(unset);
  EXPECT_FALSE(*unset);
  // The upper-case name wins when both are set.
  auto both = intake::proxyFor("ws", "x.cn", "80",
                               envOf({{"HTTP_PROXY", "upper:1"}, {"http_proxy", "lower:2"}}));
  ASSERT_TRUE(both && *both);
  EXPECT_EQ((*both)->host, "upper");

  auto socks = intake::proxyFor("ws", "x.cn", "80", envOf({{"http_proxy", "socks5://p:1080"}}));
  ASSERT_FALSE(socks);
  EXPECT_EQ(socks.error().message, "proxy: unsupported scheme \"socks5\"");
}

// A self-signed certificate for 127.0.0.1 and localhost, written to a file
// that SSL_CERT_FILE can name.
struct TestCert {
  std::string certPem, keyPem, path;

  explicit TestCert(const char* names = "IP:127.0.0.1,DNS:localhost") {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("feishu-test"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, names},
                              {NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(x, key, EVP_sha256());
    certPem = toPem([&](BIO* b) { PEM_write_bio_X509(b, x); });
    keyPem = toPem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(x);
    EVP_PKEY_free(key);
    char tmpl[] = "/tmp/feishu-ws-cert-XXXXXX";
    int fd = mkstemp(tmpl);
    path = tmpl;
    FILE* f = fdopen(fd, "w");
    fwrite(certPem.data(), 1, certPem.size(), f);
    fclose(f);
  }
  ~TestCert() { std::remove(path.c_str()); }

  template <class F>
  static std::string toPem(F write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, std::size_t(n));
    BIO_free(b);
    return out;
  }
};

// Sets an environment variable for the lifetime of the object.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string n, const std::string& v) : name(std::move(n)) {
    if (const char* o = std::getenv(name.c_str()))
      old = o;
    setenv(name.c_str(), v.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old)
      setenv(name.c_str(), old->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};

// A WebSocket server that accepts connections one after another and runs the
// session function on each, on its own thread. With a certificate it speaks
// TLS. The Host header and target of each upgrade are recorded.
class WsServer {
public:
  using PlainSession = std::function<void(websocket::stream<Tcp::socket>&)>;
  using TlsSession = std::function<void(websocket::stream<ssl::stream<Tcp::socket>>&)>;

  explicit WsServer(PlainSession s) : plain_(std::move(s)) { start(); }
  WsServer(const TestCert& cert, TlsSession s) : tls_(std::move(s)) {
    sslCtx_.use_certificate_chain(asio::buffer(cert.certPem));
    sslCtx_.use_private_key(asio::buffer(cert.keyPem), ssl::context::pem);
    start();
  }
  ~WsServer() {
    stopAccepting(acceptor_, th_);
  }
  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }
  std::string lastHost() {
    std::lock_guard lk(mu_);
    return host_;
  }
  std::string lastTarget() {
    std::lock_guard lk(mu_);
    return target_;
  }

private:
  void start() {
    listenOnLoopback(acceptor_);
    th_ = std::thread([this] {
      for (;;) {
        Tcp::socket sock(ioc_);
        beast::error_code ec;
        acceptor_.accept(sock, ec);
        if (ec)
          return;
        try {
          serve(std::move(sock));
        } catch (const std::exception&) {
          // The client went away; the next connection is served.
        }
      }
    });
  }
  template <class Stream>
  void record(Stream& ws, beast::flat_buffer& buf) {
    http::request<http::string_body> req;
    http::read(beast::get_lowest_layer(ws), buf, req);
    {
      std::lock_guard lk(mu_);
      host_ = std::string(req[http::field::host]);
      target_ = std::string(req.target());
    }
    ws.accept(req);
  }
  void serve(Tcp::socket sock) {
    beast::flat_buffer buf;
    if (plain_) {
      websocket::stream<Tcp::socket> ws(std::move(sock));
      record(ws, buf);
      plain_(ws);
    } else {
      websocket::stream<ssl::stream<Tcp::socket>> ws(std::move(sock), sslCtx_);
      ws.next_layer().handshake(ssl::stream_base::server);
      http::request<http::string_body> req;
      http::read(ws.next_layer(), buf, req);
      {
        std::lock_guard lk(mu_);
        host_ = std::string(req[http::field::host]);
        target_ = std::string(req.target());
      }
      ws.accept(req);
      tls_(ws);
    }
  }

  asio::io_context ioc_;
  ssl::context sslCtx_{ssl::context::tls_server};
  Tcp::acceptor acceptor_{ioc_};
  PlainSession plain_;
  TlsSession tls_;
  std::thread th_;
  std::mutex mu_;
  std::string host_, target_;
};

// Echoes every message back with its kind; ends when the peer goes.
template <class Stream>
void echo(Stream& ws) {
  for (;;) {
    beast::flat_buffer b;
    ws.read(b);
    ws.binary(ws.got_binary());
    ws.write(b.data());
  }
}

TEST(WsClient, PlainExchangeKeepsMessageKindsAndOrder) {
  WsServer server([](auto& ws) {
    ws.binary(false);
    ws.write(asio::buffer(std::string("hello")));
    // A ping from the server is answered by the client without reaching read().
    ws.ping({});
    echo(ws);
  });
  auto conn = WsConnection::dial(Context::background(),
                                 "ws://127.0.0.1:" + server.port() + "/ws?service_id=3");
  ASSERT_TRUE(conn) << conn.error().error.message;
  EXPECT_EQ(server.lastTarget(), "/ws?service_id=3");
  EXPECT_EQ(server.lastHost(), "127.0.0.1:" + server.port());

  auto first = (*conn)->read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, intake::kWsText);
  EXPECT_EQ(first->data, "hello");

  std::string big(3 << 20, 'x');
  big[12345] = '\0';
  ASSERT_TRUE((*conn)->writeBinary(std::string("\x00\x01", 2)));
  ASSERT_TRUE((*conn)->writeText("text"));
  ASSERT_TRUE((*conn)->writeBinary(big));
  auto a = (*conn)->read(), b = (*conn)->read(), c = (*conn)->read();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->type, intake::kWsBinary);
  EXPECT_EQ(a->data, std::string("\x00\x01", 2));
  EXPECT_EQ(b->type, intake::kWsText);
  EXPECT_EQ(b->data, "text");
  EXPECT_EQ(c->data, big);
}

TEST(WsClient, ConcurrentWritersSendWholeMessages) {
  std::atomic<int> received{0};
  std::atomic<bool> allWhole{true};
  WsServer server([&](auto& ws) {
    for (;;) {
      beast::flat_buffer b;
      ws.read(b);
      auto s = beast::buffers_to_string(b.data());
      if (s.size() != 100000 || s.find_first_not_of(s[0]) != std::string::npos)
        allWhole = false;
      ++received;
    }
  });
  auto conn = WsConnection::dial(Context::background(), "ws://127.0.0.1:" + server.port() + "/");
  ASSERT_TRUE(conn);
  std::vector<std::thread> writers;
  for (char ch : {'a', 'b', 'c', 'd'})
    writers.emplace_back([&, ch] {
      for (int i = 0; i < 20; ++i)
        EXPECT_TRUE((*conn)->writeBinary(std::string(100000, ch)));
    });
  for (auto& t : writers)
    t.join();
  for (int i = 0; i < 500 && received < 80; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(received, 80);
  EXPECT_TRUE(allWhole);
}

TEST(WsClient, EndOfConnectionIsAReadError) {
  WsServer server([](auto& ws) {
    ws.write(asio::buffer(std::string("last")));
    ws.close(websocket::close_code::normal);
    beast::flat_buffer b;
    beast::error_code ec;
    ws.read(b, ec); // wait for the client's close answer
  });
  auto conn = WsConnection::dial(Context::background(), "ws://127.0.0.1:" + server.port() + "/");
  ASSERT_TRUE(conn);
  auto m = (*conn)->read();
  ASSERT_TRUE(m); // what was read before the close is handed out first
  EXPECT_EQ(m->data, "last");
  auto end = (*conn)->read();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message, "websocket: close received");
  EXPECT_FALSE((*conn)->writeBinary("x"));
  EXPECT_FALSE((*conn)->sendBinary("x")); // refused at once, not queued to fail later
}

TEST(WsClient, CloseNowEndsABlockedRead) {
  WsServer server([](auto& ws) {
    beast::flat_buffer b;
    beast::error_code ec;
    ws.read(b, ec); // says nothing until the client goes
  });
  auto conn = WsConnection::dial(Context::background(), "ws://127.0.0.1:" + server.port() + "/");
  ASSERT_TRUE(conn);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    (*conn)->closeNow();
  });
  auto m = (*conn)->read();
  closer.join();
  EXPECT_FALSE(m);
  (*conn)->closeNow(); // idempotent
}

// A TCP listener that accepts and then answers the upgrade with the given
// raw text, or never answers when it is empty.
class RawServer {
public:
  explicit RawServer(std::string answer) : answer_(std::move(answer)) {
    listenOnLoopback(acceptor_);
    th_ = std::thread([this] {
      Tcp::socket sock(ioc_);
      beast::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec)
        return;
      beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::read(sock, buf, req, ec);
      if (!answer_.empty())
        asio::write(sock, asio::buffer(answer_), ec);
      char c;
      sock.read_some(asio::buffer(&c, 1), ec); // until the client goes
    });
  }
  ~RawServer() {
    stopAccepting(acceptor_, th_);
  }
  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

private:
  std::string answer_;
  asio::io_context ioc_;
  Tcp::acceptor acceptor_{ioc_};
  std::thread th_;
};

TEST(WsClient, DialFailures) {
  {
    RawServer s("HTTP/1.1 403 Forbidden\r\nContent-Length: 6\r\n\r\ndenied");
    auto conn = WsConnection::dial(Context::background(), "ws://127.0.0.1:" + s.port() + "/ws");
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().httpStatus, 403);
    EXPECT_EQ(conn.error().error.message, "websocket: bad handshake");
  }
  {
    // A port nobody listens on: bind one, note it, close it.
    std::string port;
    {
      asio::io_context ioc;
      Tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
      port = std::to_string(a.local_endpoint().port());
    }
    auto conn = WsConnection::dial(Context::background(), "ws://127.0.0.1:" + port + "/");
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().httpStatus, 0);
    EXPECT_EQ(conn.error().error.message,
              "dial tcp 127.0.0.1:" + port + ": connect: connection refused");
  }
  for (auto url : {"http://127.0.0.1/", "ws://", "not a url"}) {
    auto conn = WsConnection::dial(Context::background(), url);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().error.message, "malformed ws or wss URL") << url;
  }
}

TEST(WsClient, SilentServerTimesOutOrIsCancelled) {
  RawServer silent("");
  WsConnection::Options opts;
  opts.handshakeTimeout = 200ms;
  auto t0 = std::chrono::steady_clock::now();
  auto timedOut = WsConnection::dial(Context::background(),
                                     "ws://127.0.0.1:" + silent.port() + "/", opts);
  ASSERT_FALSE(timedOut);
  EXPECT_NE(timedOut.error().error.message.find("handshake timed out after 200 ms"),
            std::string::npos)
      << timedOut.error().error.message;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  RawServer silent2("");
  auto [ctx, cancel] = Context::background().withCancel();
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto cancelled = WsConnection::dial(ctx, "ws://127.0.0.1:" + silent2.port() + "/");
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().error.message, "context canceled");
}

TEST(WsClient, TlsVerifiesTheServer) {
  TestCert cert;
  WsServer server(cert, [](auto& ws) { echo(ws); });
  const std::string url = "wss://127.0.0.1:" + server.port() + "/secure";
  {
    // An empty store: the self-signed server is refused.
    ScopedEnv noCerts("SSL_CERT_FILE", "/nonexistent");
    ScopedEnv noDir("SSL_CERT_DIR", "/nonexistent");
    auto conn = WsConnection::dial(Context::background(), url);
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().error.message.find("tls: certificate verify failed"), std::string::npos)
        << conn.error().error.message;
  }
  {
    ScopedEnv trust("SSL_CERT_FILE", cert.path);
    auto conn = WsConnection::dial(Context::background(), url);
    ASSERT_TRUE(conn) << conn.error().error.message;
    ASSERT_TRUE((*conn)->writeBinary("over tls"));
    auto m = (*conn)->read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "over tls");
    EXPECT_EQ(server.lastTarget(), "/secure");
  }
}

TEST(WsClient, TlsRefusesACertificateForAnotherName) {
  TestCert other("DNS:elsewhere.test");
  WsServer server(other, [](auto& ws) { echo(ws); });
  ScopedEnv trust("SSL_CERT_FILE", other.path);
  auto conn = WsConnection::dial(Context::background(), "wss://127.0.0.1:" + server.port() + "/");
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().error.message.find("tls: certificate verify failed"), std::string::npos)
      << conn.error().error.message;
}

// An HTTP CONNECT proxy for one tunnel: records the request, answers with
// `status`, and on 200 relays bytes to 127.0.0.1 at the port named in the
// request (the host name is not resolved).
class ConnectProxy {
public:
  explicit ConnectProxy(int status = 200) : status_(status) {
    listenOnLoopback(acceptor_);
    th_ = std::thread([this] { run(); });
  }
  ~ConnectProxy() {
    stopAccepting(acceptor_, th_);
  }
  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }
  std::string request() {
    std::lock_guard lk(mu_);
    return request_; // "CONNECT host:port"
  }
  std::string authorization() {
    std::lock_guard lk(mu_);
    return authorization_;
  }

private:
  void run() {
    Tcp::socket client(ioc_);
    beast::error_code ec;
    acceptor_.accept(client, ec);
    if (ec)
      return;
    beast::flat_buffer buf;
    http::request<http::empty_body> req;
    http::read(client, buf, req, ec);
    if (ec)
      return;
    {
      std::lock_guard lk(mu_);
      request_ = std::string(req.method_string()) + " " + std::string(req.target());
      authorization_ = std::string(req[http::field::proxy_authorization]);
    }
    if (status_ != 200) {
      std::string answer = "HTTP/1.1 " + std::to_string(status_) +
                           " Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n";
      asio::write(client, asio::buffer(answer), ec);
      return;
    }
    std::string target(req.target());
    Tcp::socket upstream(ioc_);
    upstream.connect({asio::ip::make_address("127.0.0.1"),
                      static_cast<unsigned short>(std::stoi(target.substr(target.rfind(':') + 1)))},
                     ec);
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    asio::write(client, asio::buffer(ok), ec);
    auto pump = [](Tcp::socket& from, Tcp::socket& to) {
      char data[8192];
      beast::error_code e;
      for (;;) {
        auto n = from.read_some(asio::buffer(data), e);
        if (e || asio::write(to, asio::buffer(data, n), e) == 0 || e)
          break;
      }
      to.shutdown(Tcp::socket::shutdown_send, e);
    };
    std::thread back([&] { pump(upstream, client); });
    pump(client, upstream);
    back.join();
  }

  int status_;
  std::mutex mu_;
  std::string request_, authorization_;
  asio::io_context ioc_;
  Tcp::acceptor acceptor_{ioc_};
  std::thread th_;
};

TEST(WsClient, GoesThroughAConnectProxy) {
  WsServer server([](auto& ws) { echo(ws); });
  ConnectProxy proxy;
  WsConnection::Options opts;
  opts.getenv = envOf({{"HTTP_PROXY", "http://bot:s3cret@127.0.0.1:" + proxy.port()}});
  // The host name is only ever seen by the proxy, which sends the tunnel to
  // the loopback server.
  const std::string url = "ws://feishu-ws.example:" + server.port() + "/ws?service_id=1";
  auto conn = WsConnection::dial(Context::background(), url, opts);
  ASSERT_TRUE(conn) << conn.error().error.message;
  ASSERT_TRUE((*conn)->writeBinary("via proxy"));
  auto m = (*conn)->read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "via proxy");
  (*conn)->closeNow();
  conn->reset();
  EXPECT_EQ(proxy.request(), "CONNECT feishu-ws.example:" + server.port());
  EXPECT_EQ(proxy.authorization(), "Basic Ym90OnMzY3JldA==");
  EXPECT_EQ(server.lastHost(), "feishu-ws.example:" + server.port());
}

TEST(WsClient, ProxyRefusalIsReported) {
  ConnectProxy proxy(407);
  WsConnection::Options opts;
  opts.getenv = envOf({{"http_proxy", "127.0.0.1:" + proxy.port()}});
  auto conn = WsConnection::dial(Context::background(), "ws://feishu-ws.example:9/", opts);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().httpStatus, 0);
  EXPECT_EQ(conn.error().error.message,
            "proxyconnect tcp: proxy answered 407 Proxy Authentication Required");
}

// Every step of the dial is bounded by the one limit: a TLS server that
// accepts and never answers its handshake, and a proxy that accepts the
// CONNECT request and never answers it.
TEST(WsClient, SilentPeersTimeOutInEveryDialStep) {
  RawServer silentTls("");
  RawServer silentProxy("");
  struct Case {
    const char* name;
    std::string url;
    intake::EnvLookup env;
  };
  const Case cases[] = {
      {"tls handshake", "wss://127.0.0.1:" + silentTls.port() + "/", envOf({})},
      {"proxy tunnel", "ws://feishu-ws.example:9/",
       envOf({{"HTTP_PROXY", "127.0.0.1:" + silentProxy.port()}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsConnection::Options opts;
    opts.handshakeTimeout = 200ms;
    opts.getenv = c.env;
    auto t0 = std::chrono::steady_clock::now();
    auto conn = WsConnection::dial(Context::background(), c.url, opts);
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().error.message.find("handshake timed out after 200 ms"),
              std::string::npos)
        << conn.error().error.message;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
}

// Several threads send `each` messages apiece through one connection while a
// reader waits; the server echoes everything, so each thread's messages must
// come back whole and in the order that thread sent them. send(conn, w, i, m)
// sends message i of thread w.
void expectEchoedWholeAndInOrder(
    int threads, int each, const std::function<std::string(int, int)>& message,
    const std::function<bool(WsConnection&, int, int, std::string)>& send) {
  WsServer server([](auto& ws) { echo(ws); });
  auto conn = WsConnection::dial(Context::background(), "ws://127.0.0.1:" + server.port() + "/");
  ASSERT_TRUE(conn) << conn.error().error.message;
  std::vector<std::string> got;
  std::thread reader([&] {
    for (int i = 0; i < threads * each; ++i) {
      auto m = (*conn)->read();
      if (!m)
        return;
      got.push_back(std::move(m->data));
    }
  });
  std::vector<std::thread> senders;
  for (int w = 0; w < threads; ++w)
    senders.emplace_back([&, w] {
      for (int i = 0; i < each; ++i)
        EXPECT_TRUE(send(**conn, w, i, message(w, i)));
    });
  for (auto& t : senders)
    t.join();
  reader.join();
  ASSERT_EQ(got.size(), std::size_t(threads * each));
  std::vector<int> next(std::size_t(threads), 0);
  for (const auto& m : got) {
    auto first = m.find(':'), second = m.find(':', first + 1);
    ASSERT_NE(second, std::string::npos);
    int w = std::stoi(m.substr(0, first)), i = std::stoi(m.substr(first + 1, second - first - 1));
    ASSERT_TRUE(w >= 0 && w < threads) << m.substr(0, 20);
    EXPECT_EQ(i, next[std::size_t(w)]++) << "sender " << w << " out of order";
    EXPECT_EQ(m, message(w, i)) << "message " << i << " of sender " << w << " not whole";
  }
}

// Waiting writes from several threads: a large body of the writer's letter
// makes interleaved bytes show.
TEST(WsClient, ManyWritersWhileAReadWaits) {
  expectEchoedWholeAndInOrder(
      4, 150,
      [](int w, int i) {
        return std::to_string(w) + ":" + std::to_string(i) + ":" +
               std::string(std::size_t(20000 + 97 * i), char('a' + w));
      },
      [](WsConnection& c, int, int, std::string m) { return bool(c.writeBinary(m)); });
}

// Sends queue without waiting, so many of them pile up behind the one in
// flight; each sender ends with a waiting write. Sizes run from a few bytes
// to tens of KiB, so some writes go out in parts.
TEST(WsClient, QueuedSendsArriveWholeAndInOrder) {
  constexpr int kEach = 400;
  expectEchoedWholeAndInOrder(
      3, kEach + 1,
      [](int w, int i) {
        return std::to_string(w) + ":" + std::to_string(i) + ":" +
               std::string(std::size_t((i * 7919) % 40000), char('a' + w));
      },
      [](WsConnection& c, int, int i, std::string m) {
        return i < kEach ? bool(c.sendBinary(std::move(m))) : bool(c.writeBinary(m));
      });
}

// Messages that may wait a moment go out with those that may not, each
// sender's in its order; one alone goes out by its time; and one that may
// wait long is taken along at once by a message that may not.
TEST(WsClient, MessagesThatMayWaitGoOutInOrderAndInTime) {
  expectEchoedWholeAndInOrder(
      3, 300,
      [](int w, int i) {
        return std::to_string(w) + ":" + std::to_string(i) + ":" +
               std::string(std::size_t((i * 131) % 3000), char('a' + w));
      },
      [](WsConnection& c, int w, int, std::string m) {
        if (w == 1)
          return bool(c.sendBinary(std::move(m)));
        return bool(c.sendBinarySoon(std::move(m), w == 0 ? 50ms : 1ms));
      });

  WsServer server([](auto& ws) { echo(ws); });
  auto conn = WsConnection::dial(Context::background(), "ws://127.0.0.1:" + server.port() + "/");
  ASSERT_TRUE(conn) << conn.error().error.message;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE((*conn)->sendBinarySoon("alone", 20ms));
  auto m = (*conn)->read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "alone");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 15ms) << "it did not wait for others";

  t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE((*conn)->sendBinarySoon("patient", 100s));
  ASSERT_TRUE((*conn)->sendBinary("urgent"));
  for (const char* want : {"patient", "urgent"}) {
    auto got = (*conn)->read();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, want);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // A message still waiting when the connection closes holds nothing up.
  ASSERT_TRUE((*conn)->sendBinarySoon("never", 100s));
  (*conn)->closeNow();
}

// A peer that never reads lets the socket fill up, so writes queue behind the
// one in flight. closeNow() must end every one of them, and a waiting read,
// with an error at once.
TEST(WsClient, CloseNowFailsQueuedWritesAndAWaitingRead) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  WsServer server([released](auto&) { released.wait(); });
  // Lets the server's session end before the server is torn down.
  struct Releaser {
    std::promise<void>& p;
    ~Releaser() { p.set_value(); }
  } releaser{release};
  auto conn = WsConnection::dial(Context::background(), "ws://127.0.0.1:" + server.port() + "/");
  ASSERT_TRUE(conn) << conn.error().error.message;

  std::atomic<int> failed{0};
  std::atomic<bool> readFailed{false};
  std::thread reader([&] { readFailed = !(*conn)->read(); });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&] {
      const std::string big(1 << 20, 'x');
      for (int i = 0; i < 1000; ++i)
        if (!(*conn)->writeBinary(big)) {
          ++failed;
          return;
        }
    });
  std::this_thread::sleep_for(300ms); // the socket's buffers are full by now
  // Sends queue behind the stuck writes without waiting for them.
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE((*conn)->sendBinary(std::string(1 << 20, 's')));
  auto t0 = std::chrono::steady_clock::now();
  (*conn)->closeNow();
  for (auto& t : writers)
    t.join();
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(failed, 4);
  EXPECT_TRUE(readFailed);
  EXPECT_FALSE((*conn)->writeText("after close"));
  EXPECT_FALSE((*conn)->sendBinary("after close"));
}

// The client's end of the TCP connection to the given local port, found among
// the process's descriptors (the test server's end has the server's port).
int clientSocketFd(unsigned short localPort) {
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == localPort)
      return fd;
  }
  return -1;
}

// A send is queued and returns before its write; when that write then fails
// on the I/O thread, the connection ends: the next read fails with the write's
// error (while the peer itself stays silent and connected), and later sends
// are refused.
TEST(WsClient, FailedQueuedWriteEndsTheNextRead) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<unsigned short> clientPort;
  WsServer server([&, released](auto& ws) {
    clientPort.set_value(beast::get_lowest_layer(ws).remote_endpoint().port());
    beast::flat_buffer b;
    beast::error_code ec;
    ws.read(b, ec); // ends when the client stops sending; the socket stays open
    released.wait();
  });
  struct Releaser {
    std::promise<void>& p;
    ~Releaser() { p.set_value(); }
  } releaser{release};
  auto conn = WsConnection::dial(Context::background(), "ws://127.0.0.1:" + server.port() + "/");
  ASSERT_TRUE(conn) << conn.error().error.message;
  const int fd = clientSocketFd(clientPort.get_future().get());
  ASSERT_GE(fd, 0);
  // The client can no longer send, but nothing arrives to fail its read.
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);

  EXPECT_TRUE((*conn)->sendBinary("lost"));
  auto r = (*conn)->read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("websocket: write: ", 0), 0u) << r.error().message;
  EXPECT_FALSE((*conn)->sendBinary("after the failure"));
  EXPECT_FALSE((*conn)->writeBinary("after the failure"));
}

// With room for two received messages, a reader that does not read yet holds
// the server back (its writes stop well short of the end) and then gets every
// message, in order, none lost.
TEST(WsClient, SlowReaderHoldsThePeerBackWithoutLoss) {
  constexpr int kCount = 400;
  std::atomic<int> sent{0};
  WsServer server([&](auto& ws) {
    ws.binary(true);
    const std::string pad(64 * 1024, 'p');
    for (int i = 0; i < kCount; ++i) {
      ws.write(asio::buffer(std::to_string(i) + ":" + pad));
      ++sent;
    }
    beast::flat_buffer b;
    beast::error_code ec;
    ws.read(b, ec); // until the client goes
  });
  WsConnection::Options opts;
  opts.readAhead = 2;
  auto conn =
      WsConnection::dial(Context::background(), "ws://127.0.0.1:" + server.port() + "/", opts);
  ASSERT_TRUE(conn) << conn.error().error.message;
  std::this_thread::sleep_for(300ms);
  // 400 messages of 64 KiB are 25 MiB: far more than the sockets hold.
  EXPECT_LT(sent.load(), kCount) << "the client kept reading with a full queue";
  for (int i = 0; i < kCount; ++i) {
    auto m = (*conn)->read();
    ASSERT_TRUE(m) << i << ": " << m.error().message;
    ASSERT_EQ(m->data.substr(0, m->data.find(':')), std::to_string(i));
    EXPECT_EQ(m->data.size(), std::to_string(i).size() + 1 + 64 * 1024);
  }
  EXPECT_EQ(sent.load(), kCount);
}

// serve() hands the messages read ahead before it was called and those that
// arrive later to the handler in order, on the I/O thread; sends from the
// handler go out in order, a waiting write from it is refused instead of
// deadlocking, and the peer's close ends serve() with the close error.
TEST(WsClient, ServeHandsEveryMessageInOrderAndSendsFromTheHandler) {
  constexpr int kCount = 200;
  std::vector<std::string> replies;
  WsServer server([&](auto& ws) {
    ws.binary(true);
    for (int i = 0; i < kCount; ++i)
      ws.write(asio::buffer(std::to_string(i)));
    for (int i = 0; i < kCount; ++i) {
      beast::flat_buffer b;
      ws.read(b);
      replies.push_back(beast::buffers_to_string(b.data()));
    }
    ws.close(websocket::close_code::normal);
    beast::flat_buffer b;
    beast::error_code ec;
    ws.read(b, ec);
  });
  WsConnection::Options opts;
  opts.readAhead = 8;
  auto conn =
      WsConnection::dial(Context::background(), "ws://127.0.0.1:" + server.port() + "/", opts);
  ASSERT_TRUE(conn) << conn.error().error.message;
  std::this_thread::sleep_for(100ms); // the queue of read-ahead messages fills and pauses
  std::vector<std::string> got;
  bool waitingWriteRefused = false;
  auto end = (*conn)->serve([&](intake::WsMessage m) {
    if (got.empty())
      waitingWriteRefused = !(*conn)->writeBinary("never");
    got.push_back(m.data);
    EXPECT_TRUE((*conn)->sendBinary("ack:" + m.data));
  });
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message, "websocket: close received");
  EXPECT_TRUE(waitingWriteRefused);
  ASSERT_EQ(got.size(), size_t(kCount));
  ASSERT_EQ(replies.size(), size_t(kCount));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(got[i], std::to_string(i));
    EXPECT_EQ(replies[i], "ack:" + std::to_string(i));
  }
}

// closeNow() while the handler runs ends serve() only after the handler has
// returned, and no message is handed over after the close; a handler that
// throws ends serving with the handler's error.
TEST(WsClient, ServeEndsAfterTheRunningHandler) {
  WsServer server([](auto& ws) {
    ws.binary(true);
    ws.write(asio::buffer(std::string("first")));
    ws.write(asio::buffer(std::string("second")));
    beast::flat_buffer b;
    beast::error_code ec;
    ws.read(b, ec);
  });
  auto conn = WsConnection::dial(Context::background(), "ws://127.0.0.1:" + server.port() + "/");
  ASSERT_TRUE(conn);
  std::atomic<bool> handlerDone{false};
  int calls = 0;
  std::thread closer;
  auto end = (*conn)->serve([&](intake::WsMessage) {
    ++calls;
    closer = std::thread([&] { (*conn)->closeNow(); });
    std::this_thread::sleep_for(100ms);
    handlerDone = true;
  });
  closer.join();
  EXPECT_FALSE(end);
  EXPECT_TRUE(handlerDone.load());
  EXPECT_EQ(calls, 1);

  WsServer chatty([](auto& ws) {
    ws.binary(true);
    ws.write(asio::buffer(std::string("boom")));
    beast::flat_buffer b;
    beast::error_code ec;
    ws.read(b, ec);
  });
  auto other = WsConnection::dial(Context::background(), "ws://127.0.0.1:" + chatty.port() + "/");
  ASSERT_TRUE(other);
  auto failed = (*other)->serve([](intake::WsMessage) { throw std::runtime_error("bad frame"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "websocket: message handler: bad frame");
}

// Guards against a serve that cannot be paused: after holdReading() from
// the handler no message is handed over and the quiet time is not counted
// (the wait is the plugin's), until releaseReading() from another thread;
// then every message follows in order.
TEST(WsClient, HeldServeHandsNothingUntilReleased) {
  constexpr int kCount = 50;
  WsServer server([&](auto& ws) {
    ws.binary(true);
    for (int i = 0; i < kCount; ++i)
      ws.write(asio::buffer(std::to_string(i)));
    beast::flat_buffer b;
    beast::error_code ec;
    ws.read(b, ec);
  });
  WsConnection::Options opts;
  opts.readAhead = 4;
  auto conn =
      WsConnection::dial(Context::background(), "ws://127.0.0.1:" + server.port() + "/", opts);
  ASSERT_TRUE(conn) << conn.error().error.message;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  std::thread serving([&] {
    (void)(*conn)->serve([&](intake::WsMessage m) {
      std::lock_guard lk(mu);
      got.push_back(m.data);
      if (got.size() == 10)
        (*conn)->holdReading();
      cv.notify_all();
    });
  });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return got.size() >= 10; }));
  }
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(got.size(), 10u) << "messages were handed over while reading was held";
  }
  EXPECT_FALSE((*conn)->quietSince()) << "a held connection counted as silent";
  (*conn)->releaseReading();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return got.size() >= size_t(kCount); }));
  }
  (*conn)->closeNow();
  serving.join();
  ASSERT_EQ(got.size(), size_t(kCount));
  for (int i = 0; i < kCount; ++i)
    EXPECT_EQ(got[i], std::to_string(i));
}

} // namespace
