/*
 * Runs blocking HTTP requests over libcurl and turns each outcome into a response or a prefixed
 * transport error. Both public entry points end in the three-argument perform, which borrows an
 * easy/multi handle pair from a mutex-guarded pool, sets it up afresh, drives it until it finishes
 * or the context ends, and gives it back. Transfer's callbacks fill the response or feed the
 * caller's sink meanwhile. Handles share DNS and TLS session data through one share object, which
 * must outlive them. An HTTP error status still counts as a response.
 */
#include "feishu/http.h"

#include <algorithm>
#include <cctype>
#include <stop_token>

#include <curl/curl.h>

#include "support/ascii.h"
#include "support/net.h"

namespace feishu {

namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// The function-local static makes the first caller run the initialisation exactly once, even when
// several threads arrive together.
void ensureCurlGlobal() { static CurlGlobal g; }

std::string methodName(const std::string& m) {
  // "POST" -> "Post", as transport errors name the method.
  std::string out = support::asciiLower(m);
  if (!out.empty())
    out[0] = char(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

std::string hostOf(const std::string& url) {
  auto scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (auto at = authority.rfind('@'); at != std::string::npos)
    authority = authority.substr(at + 1);
  // Brackets must be handled before the port: the search for the last colon would otherwise cut
  // into an IPv6 address.
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    return authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  if (auto colon = authority.rfind(':'); colon != std::string::npos)
    authority = authority.substr(0, colon);
  return authority;
}

} // namespace

// The curl share with one mutex per kind of shared data, so a DNS lookup does not wait for a TLS
// session access. curl holds a pointer to this object as callback data, so it must stay at one
// address.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  Shared() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // Connections are not shared: a shared connection cache serialises
    // concurrent transfers on its lock. Each pooled handle keeps its own
    // connections instead, so a delivery reuses the connection of the handle
    // it draws from the pool.
  }
  ~Shared() { curl_share_cleanup(share); }

  // The access mode is ignored: shared and exclusive requests both take the plain mutex, which is
  // stricter than curl asks for.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }
};

// One easy handle driven through its own multi handle, so that a wait for the
// network can be woken the moment the context is cancelled.
struct HttpClient::Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  Handle() {
    easy = curl_easy_init();
    multi = curl_multi_init();
  }
  ~Handle() {
    curl_multi_cleanup(multi);
    curl_easy_cleanup(easy);
  }
};

// The comma expression makes the global curl initialisation run before Shared creates its first
// curl object.
HttpClient::HttpClient(std::chrono::milliseconds timeout)
    : timeout_(timeout), shared_((ensureCurlGlobal(), std::make_unique<Shared>())) {}

HttpClient::~HttpClient() {
  pool_.clear(); // handles go before the share they use
  shared_.reset();
}

// Takes the most recently returned handle, whose connections are the likeliest to be still open.
// With an empty pool a new one is built outside the lock, so callers never wait here for a handle
// to come free.
std::unique_ptr<HttpClient::Handle> HttpClient::acquire() {
  {
    std::lock_guard lk(poolMu_);
    if (!pool_.empty()) {
      auto h = std::move(pool_.back());
      pool_.pop_back();
      return h;
    }
  }
  return std::make_unique<Handle>();
}

// Keeps at most 32 idle handles. One beyond that is destroyed, and its open connections with it;
// this limits idle handles, not concurrent requests.
void HttpClient::release(std::unique_ptr<Handle> h) {
  std::lock_guard lk(poolMu_);
  if (pool_.size() < 32)
    pool_.push_back(std::move(h));
}

Result<HttpResponse> HttpClient::perform(const Context& ctx, const HttpRequest& req) {
  return perform(ctx, req, nullptr);
}

Result<HttpResponse> HttpClient::stream(const Context& ctx, const HttpRequest& req,
                                        const BodySink& sink) {
  return perform(ctx, req, &sink);
}

namespace {

// Per-request state for the curl callbacks. It borrows the response and the sink, and lives on
// perform's stack for as long as the transfer runs.
struct Transfer {
  HttpResponse* resp;
  const BodySink* sink;
  bool sinkStopped = false;
  bool statusKnown = false;
  CURL* easy;

  static size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    // With a sink, a body below 400 goes there piece by piece and resp.body stays empty; an error
    // body is collected in resp.body instead, so the caller can read the reason. The status is
    // fetched at the first piece because perform stores it only after the transfer.
    if (t->sink) {
      if (!t->statusKnown) {
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->resp->status);
        t->statusKnown = true;
      }
      if (t->resp->status < 400) {
        if (!(*t->sink)(*t->resp, std::string_view(data, len))) {
          t->sinkStopped = true;
          // Returning fewer bytes than were offered makes curl abort with CURLE_WRITE_ERROR;
          // sinkStopped lets perform tell this abort from other write errors.
          return 0;
        }
        return len;
      }
    }
    t->resp->body.append(data, len);
    return len;
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      t->resp->headers.clear(); // a new response (after a redirect or 100-continue)
      return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
      return len;
    // Names are stored in lower case, so lookups must use lower case too. When a header repeats,
    // the last value replaces the earlier ones.
    std::string name = support::asciiLower(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    t->resp->headers[name] = std::string(value);
    return len;
  }
};

} // namespace

std::string transportErrorPrefix(const HttpRequest& req) {
  return methodName(req.method) + " \"" + req.url + "\": ";
}

Result<HttpResponse> HttpClient::perform(const Context& ctx, const HttpRequest& req,
                                         const BodySink* sink) {
  std::string prefix = transportErrorPrefix(req);
  if (auto st = ctx.err(); !st)
    return tl::unexpected(support::Error(prefix + st.error().message, st.error().code));

  auto handle = acquire();
  CURL* easy = handle->easy;
  // A pooled handle still carries the previous request's options; the reset clears them but keeps
  // live connections for reuse.
  curl_easy_reset(easy);

  HttpResponse resp;
  Transfer t{&resp, sink, false, false, easy};
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, shared_->share);
  // Keeps curl from using signals for time-outs, which would be unsafe in a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed: a 3xx answer is returned to the caller as it is.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Paths are sent exactly as built; escaping already keeps caller values
  // inside their own segment.
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  if (support::isLoopbackHost(hostOf(req.url)))
    curl_easy_setopt(easy, CURLOPT_PROXY, ""); // loopback never goes through a proxy

  // The shorter of the client's time-out and the context's remaining time applies. With a 30 s
  // time-out and 10 s left, clientTimeoutFirst is false and curl gets 10000 ms. The lower bound of
  // 1 matters because curl reads 0 as no time-out at all.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.deadline().remaining());
  bool clientTimeoutFirst = timeout_.count() > 0 && (ctx.deadline().isInfinite() || timeout_ <= left);
  long timeoutMs = clientTimeoutFirst ? long(timeout_.count()) : std::max<long>(1, long(left.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMs);

  if (req.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.hasBody || req.method == "POST") {
    // curl keeps only a pointer to the body, so req must stay alive and unchanged until the
    // transfer ends. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
  }
  curl_slist* headers = nullptr;
  // An empty "Expect:" removes the header curl may add by itself, so a larger body is sent without
  // first waiting for a 100-continue.
  headers = curl_slist_append(headers, "Expect:");
  for (const auto& [k, v] : req.headers)
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  curl_multi_add_handle(handle->multi, easy);
  // curl_multi_wakeup may be called from another thread, so a cancellation ends the poll below at
  // once instead of after its 1000 ms limit.
  std::stop_callback wake(ctx.token(), [m = handle->multi] { curl_multi_wakeup(m); });
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(handle->multi, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    // Completion is checked before cancellation, so a transfer that has just succeeded is returned
    // even if the context ended at the same moment.
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(handle->multi, &queued)) {
        if (msg->msg == CURLMSG_DONE)
          result = msg->data.result;
      }
      break;
    }
    if (ctx.done()) {
      cancelled = true;
      break;
    }
    curl_multi_poll(handle->multi, nullptr, 0, 1000, nullptr);
    if (ctx.done()) {
      cancelled = true;
      break;
    }
  }
  // The order matters: the transfer is detached first, then the handle drops its pointer to the
  // header list, and only then is the list freed.
  curl_multi_remove_handle(handle->multi, easy);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  // errbuf is a local array, so its text is copied and the handle's pointer to it cleared before
  // the handle returns to the pool.
  std::string curlMessage = errbuf;
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  // The status must be read before release, after which another thread may take the handle and
  // reset it.
  if (!cancelled && result == CURLE_OK)
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &resp.status);
  release(std::move(handle));

  // A transfer that failed once the context was over reports the context's error, whatever curl's
  // own code was. Errors from here on drop the partly filled response.
  if (cancelled || (result != CURLE_OK && ctx.done())) {
    auto err = ctx.err().error();
    return tl::unexpected(support::Error(prefix + err.message, err.code));
  }
  // curl's timer can fire just before the context counts as done. Both branches give
  // DeadlineExceeded; only the text shows which limit ran out.
  if (result == CURLE_OPERATION_TIMEDOUT) {
    if (clientTimeoutFirst)
      return tl::unexpected(support::Error(
          prefix + "context deadline exceeded (Client.Timeout exceeded while awaiting response)",
          support::ErrorCode::DeadlineExceeded));
    return tl::unexpected(
        support::Error(prefix + "context deadline exceeded", support::ErrorCode::DeadlineExceeded));
  }
  if (result == CURLE_WRITE_ERROR && t.sinkStopped)
    return tl::unexpected(support::Error(prefix + "body write stopped"));
  // curl's detailed message is preferred; the generic text for the code stands in when the buffer
  // was left empty.
  if (result != CURLE_OK)
    return tl::unexpected(
        support::Error(prefix + (!curlMessage.empty() ? curlMessage : std::string(curl_easy_strerror(result)))));
  return resp;
}

} // namespace feishu
