#include "feishu/client.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "feishu/api.h"
#include "support/json.h"
#include "support/text.h"
#include "support/uuid.h"

namespace feishu {

namespace bj = boost::json;
using support::json::ObjectReader;

namespace {

constexpr const char* kJsonContentType = "application/json; charset=utf-8";
constexpr auto kRefreshMargin = std::chrono::seconds(120);
constexpr auto kFallbackLifetime = std::chrono::seconds(5400);

std::string bearer(const std::string& token) {
  return "Bearer " + token;
}

tl::unexpected<Error> transportError(const support::Error& e) {
  return tl::unexpected(Error{Error::Kind::Transport, 0, 0, e.message, e.code});
}

tl::unexpected<Error> localError(std::string message) {
  return tl::unexpected(Error{Error::Kind::Local, 0, 0, std::move(message)});
}

tl::unexpected<Error> localError(const support::Error& e) {
  return localError(e.message);
}

tl::unexpected<Error> codeError(std::int64_t code, std::string message) {
  return tl::unexpected(Error{Error::Kind::ApiCode, 0, code, std::move(message)});
}

// Feishu's "code" in a JSON body; 0 when it has none.
std::int64_t bodyCode(const HttpResponse& resp) {
  if (auto parsed = support::json::parse(resp.body); parsed && parsed->is_object()) {
    if (const bj::value* c = parsed->as_object().if_contains("code"); c && c->is_int64())
      return c->as_int64();
    else if (c && c->is_uint64() && c->as_uint64() <= std::uint64_t(INT64_MAX))
      return std::int64_t(c->as_uint64());
  }
  return 0;
}

// A failed status, with Feishu's code when the body carries one.
tl::unexpected<Error> statusError(const HttpResponse& resp, std::string message) {
  return tl::unexpected(
      Error{Error::Kind::HttpStatus, resp.status, bodyCode(resp), std::move(message)});
}

// How long to wait before making again a request that Feishu refused for
// calling too often, and whether the refusal holds the whole API (the app's
// window of that API is full) or only this message, chat or card. Nothing when
// the answer is no such refusal.
struct RateRefusal {
  std::chrono::nanoseconds wait{};
  bool wholeApi = false;
};

constexpr auto kBackOffFirst = std::chrono::milliseconds(500);
constexpr auto kBackOffMost = std::chrono::seconds(4);
constexpr auto kResetWhenUnsaid = std::chrono::seconds(1);

std::optional<RateRefusal> rateRefusal(const HttpResponse& resp, int tries) {
  if (resp.status < 400)
    return std::nullopt;
  std::int64_t code = bodyCode(resp);
  if (resp.status == 429 || code == kCodeRequestRateLimit) {
    // Seconds until the window resets; Feishu sends a whole number.
    std::string reset = resp.header("x-ogw-ratelimit-reset");
    std::int64_t seconds = -1;
    if (!reset.empty() && reset.size() < 10 &&
        std::all_of(reset.begin(), reset.end(), [](char c) { return c >= '0' && c <= '9'; }))
      seconds = std::stoll(reset);
    // "0" (less than a second left) and a missing header wait a second.
    return RateRefusal{seconds > 0 ? std::chrono::nanoseconds(std::chrono::seconds(seconds))
                                   : std::chrono::nanoseconds(kResetWhenUnsaid),
                       true};
  }
  // A message's, a chat's or a card's own window: only calls of it wait.
  if (code == kCodeChatRateLimit || code == kCodeCardRateLimit) {
    auto wait = std::chrono::nanoseconds(kBackOffFirst) * (1 << std::min(tries, 3));
    return RateRefusal{std::min(wait, std::chrono::nanoseconds(kBackOffMost)), false};
  }
  return std::nullopt;
}

// Owns one file descriptor and closes it when it goes out of scope.
class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the result; the descriptor is released either way.
  int close() {
    int fd = std::exchange(fd_, -1);
    return fd >= 0 ? ::close(fd) : 0;
  }

private:
  int fd_ = -1;
};

// How many numbered names a download tries before it gives up.
constexpr int kMaxNumberedName = 100000;
// A file being written under a temporary name in its final directory. It is
// removed when it goes out of scope unless commit() gave it its final name.
struct TemporaryFile {
  UniqueFd fd;
  std::string path;

  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    fd.close();
    if (!path.empty())
      ::unlink(path.c_str());
  }

  // A new, hidden file in dir with rw-rw-rw- before the umask, as the final
  // file gets. The name is random and short, so it never collides with
  // another download and never runs past the name limit. Errors name the
  // final file, target, which is what the caller knows.
  Status create(const std::string& dir, const std::string& target) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::string candidate =
          (std::filesystem::path(dir) / (".download-" + support::randomHex(8) + ".part")).string();
      int f = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (f >= 0) {
        fd.reset(f);
        path = std::move(candidate);
        return support::ok();
      }
      if (errno != EEXIST)
        return support::failf("open {}: {}", target, std::strerror(errno));
    }
    return support::failf("open {}: no free temporary name", target);
  }

  // Closes the file and gives it its final name in dir: `name` while no entry
  // of that name exists there, else the first free "stem (n).ext" from n = 2
  // on. Each name is taken with a rename that refuses to replace, so two
  // downloads finishing at once never end under one name and no earlier file
  // is overwritten. Returns the final path.
  Result<std::string> commitUnique(const std::string& dir, const std::string& name) {
    if (fd.close() != 0)
      return support::failf("close {}: {}", path, std::strerror(errno));
    for (int n = 1; n <= kMaxNumberedName; ++n) {
      std::string target = (std::filesystem::path(dir) / numberedFileName(name, n)).string();
      int rc = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
      if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without the non-replacing rename: a hard link is
        // just as exclusive.
        rc = ::link(path.c_str(), target.c_str());
        if (rc == 0)
          ::unlink(path.c_str());
      }
      if (rc == 0) {
        path.clear();
        return target;
      }
      if (errno != EEXIST)
        return support::failf("rename {}: {}", target, std::strerror(errno));
    }
    return support::failf("rename {}: no free name in {}",
                          (std::filesystem::path(dir) / name).string(), dir);
  }
};

// The common reply of JSON calls: code, msg, and one text member of data.
struct CommonReply {
  std::int64_t code = 0;
  std::string msg;
  std::string dataValue;
};

Result<CommonReply> decodeCommon(std::string_view body, const char* dataKey) {
  auto parsed = support::json::parse(body);
  if (!parsed)
    return tl::unexpected(parsed.error());
  CommonReply r;
  bj::object data;
  auto st = ObjectReader(*parsed, "response")
                .i64("code", r.code)
                .str("msg", r.msg)
                .object("data", data)
                .status();
  if (!st)
    return tl::unexpected(st.error());
  if (dataKey != nullptr) {
    if (auto st2 = ObjectReader(data, "data").str(dataKey, r.dataValue).status(); !st2)
      return tl::unexpected(st2.error());
  }
  return r;
}

std::string flatJson(std::initializer_list<std::pair<const char*, std::string>> members) {
  support::json::Writer w;
  w.beginObject();
  for (const auto& [k, v] : members)
    w.field(k, v);
  w.endObject();
  return w.text();
}

// Multipart form body, built whole in memory.
class Multipart {
public:
  Multipart() : boundary_(support::randomHex(30)) {}
  void field(std::string_view name, std::string_view value) {
    open();
    body_ += "Content-Disposition: form-data; name=\"" + escapeQuotes(name) + "\"\r\n\r\n";
    body_ += value;
  }
  void file(std::string_view name, std::string_view fileName, std::string_view content) {
    open();
    body_ += "Content-Disposition: form-data; name=\"" + escapeQuotes(name) + "\"; filename=\"" +
             escapeQuotes(fileName) + "\"\r\n";
    body_ += "Content-Type: application/octet-stream\r\n\r\n";
    body_ += content;
  }
  std::string finish() {
    body_ += (body_.empty() ? "--" : "\r\n--") + boundary_ + "--\r\n";
    return std::move(body_);
  }
  std::string contentType() const { return "multipart/form-data; boundary=" + boundary_; }

private:
  void open() { body_ += (body_.empty() ? "--" : "\r\n--") + boundary_ + "\r\n"; }
  static std::string escapeQuotes(std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c == '\\' || c == '"')
        out.push_back('\\');
      out.push_back(c);
    }
    return out;
  }
  std::string boundary_;
  std::string body_;
};

Result<std::string> readWholeFile(const std::string& path) {
  std::string cleaned = std::filesystem::path(path).lexically_normal().string();
  if (cleaned.empty())
    cleaned = ".";
  UniqueFd fd(::open(cleaned.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return support::failf("open {}: {}", path, std::strerror(errno));
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return support::failf("read {}: {}", path, std::strerror(errno));
    }
    if (n == 0)
      break;
    content.append(buf, size_t(n));
  }
  return content;
}

// Creates dir and its missing parents with rwxr-xr-x; existing directories
// keep their permissions.
Status makeDirectories(const std::string& dir) {
  if (dir.empty())
    return support::fail("mkdir : no such file or directory");
  std::string prefix;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t slash = dir.find('/', pos);
    if (slash == std::string::npos)
      slash = dir.size();
    prefix = dir.substr(0, slash);
    pos = slash + 1;
    if (prefix.empty() || prefix == "." || prefix == "..")
      continue;
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
      return support::failf("mkdir {}: {}", prefix, std::strerror(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return support::failf("mkdir {}: not a directory", dir);
  return support::ok();
}

std::string nameFromContentType(const std::string& fileKey, const std::string& contentType) {
  if (contentType.find("png") != std::string::npos)
    return fileKey + ".png";
  if (contentType.find("jpeg") != std::string::npos || contentType.find("jpg") != std::string::npos)
    return fileKey + ".jpg";
  if (contentType.find("pdf") != std::string::npos)
    return fileKey + ".pdf";
  return fileKey;
}

// A paced call that no later call can supersede (anything but an edit).
ApiResult<HttpResponse> pacedCall(const Client& client, const Context& ctx, const PacedCall& call,
                                  const HttpRequest& req, const BodySink* sink = nullptr) {
  auto resp = client.paced(ctx, call, req, sink);
  if (!resp)
    return tl::unexpected(resp.error());
  if (!*resp)
    return localError("superseded");
  return std::move(**resp);
}

} // namespace

bool isRateLimited(const Error& e) {
  return e.httpStatus == 429 || e.code == kCodeRequestRateLimit || e.code == kCodeChatRateLimit ||
         e.code == kCodeCardRateLimit;
}

std::optional<std::string> TokenCache::fresh(std::chrono::steady_clock::duration margin) {
  std::lock_guard lk(mu_);
  if (!token_.empty() && expiry_ - std::chrono::steady_clock::now() > margin)
    return token_;
  return std::nullopt;
}

void TokenCache::store(std::string token, std::chrono::steady_clock::time_point expiry) {
  std::lock_guard lk(mu_);
  token_ = std::move(token);
  expiry_ = expiry;
}

Client::Client(std::string apiBase, std::string appId, std::string appSecret,
               std::shared_ptr<HttpClient> http, std::shared_ptr<TokenCache> tokens,
               std::shared_ptr<Pacer> pacer)
    : apiBase_(std::move(apiBase)), appId_(std::move(appId)), appSecret_(std::move(appSecret)),
      http_(std::move(http)), tokens_(std::move(tokens)),
      pacer_(pacer ? std::move(pacer) : std::make_shared<Pacer>()) {}

ApiResult<std::optional<HttpResponse>> Client::paced(const Context& ctx, const PacedCall& call,
                                                     const HttpRequest& req,
                                                     const BodySink* sink) const {
  Pacer& pacer = *pacer_;
  // The call's deadline: the request time-out from now, or the context's
  // when that comes first.
  std::chrono::nanoseconds budget = http_->timeout().count() > 0
                                        ? std::chrono::nanoseconds(http_->timeout())
                                        : std::chrono::nanoseconds(std::chrono::hours(24 * 365));
  bool contextFirst = false;
  if (!ctx.deadline().isInfinite()) {
    if (auto left = ctx.deadline().remaining(); left < budget) {
      budget = std::max(left, std::chrono::steady_clock::duration::zero());
      contextFirst = true;
    }
  }
  const PacerTime deadline = pacer.now() + budget;
  PacerTime notBefore{};
  for (int tries = 0;; ++tries) {
    auto grant = pacer.acquire(ctx, call, deadline, notBefore);
    if (!grant) {
      std::string prefix = transportErrorPrefix(req);
      if (grant.error() == Pacer::Refusal::Cancelled && !ctx.err())
        return transportError(support::Error(prefix + ctx.err().error().message,
                                             ctx.err().error().code));
      return transportError(support::Error(
          prefix + (contextFirst ? "context deadline exceeded"
                                 : "context deadline exceeded (Client.Timeout exceeded while "
                                   "awaiting response)"),
          support::ErrorCode::DeadlineExceeded));
    }
    if (*grant == Pacer::Grant::Superseded)
      return std::optional<HttpResponse>();
    auto resp = sink ? http_->stream(ctx, req, *sink) : http_->perform(ctx, req);
    pacer.finish(call);
    if (!resp)
      return transportError(resp.error());
    auto refusal = rateRefusal(*resp, tries);
    if (!refusal)
      return std::optional<HttpResponse>(std::move(*resp));
    PacerTime again = pacer.now() + refusal->wait;
    if (again > deadline)
      return std::optional<HttpResponse>(std::move(*resp));
    if (refusal->wholeApi)
      pacer.holdApi(call.api, again);
    notBefore = again;
  }
}

ApiResult<TokenReply> Client::fetchTenantAccessToken(const Context& ctx) {
  HttpRequest req;
  req.method = "POST";
  req.url = apiBase_ + "/open-apis/auth/v3/tenant_access_token/internal";
  req.headers = {{"Content-Type", kJsonContentType}};
  req.body = flatJson({{"app_id", appId_}, {"app_secret", appSecret_}});
  req.hasBody = true;
  auto resp = pacedCall(*this, ctx, PacedCall{"token"}, req);
  if (!resp)
    return tl::unexpected(resp.error());
  if (resp->status >= 400)
    return statusError(*resp, fmt::format("tenant_access_token HTTP {}: {}", resp->status,
                                          truncateBytes(resp->body, 300)));
  auto parsed = support::json::parse(resp->body);
  if (!parsed)
    return localError(parsed.error());
  std::int64_t code = 0;
  std::string msg;
  TokenReply out;
  auto st = ObjectReader(*parsed, "tokenResponse")
                .i64("code", code)
                .str("msg", msg)
                .str("tenant_access_token", out.token)
                .i64("expire", out.expire)
                .status();
  if (!st)
    return localError(st.error());
  if (code != 0 || out.token.empty())
    return codeError(code, fmt::format("tenant_access_token failed code={} msg={}", code, msg));
  return out;
}

ApiResult<std::string> Client::tenantAccessToken(const Context& ctx) {
  if (auto cached = tokens_->fresh(kRefreshMargin))
    return *cached;
  // The fetch runs without the cache's lock.
  auto reply = fetchTenantAccessToken(ctx);
  if (!reply)
    return tl::unexpected(reply.error());
  auto now = std::chrono::steady_clock::now();
  auto expiry =
      reply->expire > 0 ? now + std::chrono::seconds(reply->expire) : now + kFallbackLifetime;
  tokens_->store(reply->token, expiry);
  return reply->token;
}

ApiResult<Session> Client::session(const Context& ctx) {
  auto token = tenantAccessToken(ctx);
  if (!token)
    return tl::unexpected(token.error());
  return Session(*this, std::move(*token));
}

ApiResult<std::string> Client::sendMessage(const Context& ctx, const std::string& receiveId,
                                           const std::string& receiveIdType,
                                           const std::string& msgType, const std::string& content) {
  auto s = session(ctx);
  if (!s)
    return tl::unexpected(s.error());
  return s->sendMessage(ctx, receiveId, receiveIdType, msgType, content);
}

ApiStatus Client::updateMessage(const Context& ctx, const std::string& messageId,
                                const std::string& content, std::uint64_t order) {
  auto s = session(ctx);
  if (!s)
    return tl::unexpected(s.error());
  return s->updateMessage(ctx, messageId, content, order);
}

bool Client::deleteMessage(const Context& ctx, const std::string& messageId,
                           const support::log::Logger& log) {
  if (messageId.empty())
    return true;
  auto s = session(ctx);
  return s && s->deleteMessage(ctx, messageId, log);
}

ApiStatus Client::recallMessage(const Context& ctx, const std::string& messageId) {
  if (messageId.empty())
    return {};
  auto s = session(ctx);
  if (!s)
    return tl::unexpected(s.error());
  return s->recallMessage(ctx, messageId);
}

ApiResult<std::string> Client::uploadImage(const Context& ctx, const std::string& path) {
  auto s = session(ctx);
  if (!s)
    return tl::unexpected(s.error());
  return s->uploadImage(ctx, path);
}

ApiResult<std::string> Client::uploadFile(const Context& ctx, const std::string& path,
                                          const std::string& fileType) {
  auto s = session(ctx);
  if (!s)
    return tl::unexpected(s.error());
  return s->uploadFile(ctx, path, fileType);
}

ApiResult<std::string> Client::downloadResource(const Context& ctx, const std::string& messageId,
                                                const std::string& fileKey,
                                                const std::string& resourceType,
                                                const std::string& dir,
                                                const std::string& fileName) {
  auto s = session(ctx);
  if (!s)
    return tl::unexpected(s.error());
  return s->downloadResource(ctx, messageId, fileKey, resourceType, dir, fileName);
}

HttpRequest Session::authorizedRequest(const char* method, std::string path,
                                       std::string contentType, std::string body) const {
  HttpRequest req;
  req.method = method;
  req.url = client_->apiBase() + path;
  req.headers = {{"Authorization", bearer(token_)}};
  if (!contentType.empty()) {
    req.headers.emplace_back("Content-Type", std::move(contentType));
    req.body = std::move(body);
    req.hasBody = true;
  }
  return req;
}

ApiResult<std::string> Session::sendMessage(const Context& ctx, const std::string& receiveId,
                                            const std::string& receiveIdType,
                                            const std::string& msgType,
                                            const std::string& content) const {
  // Feishu posts at most one message per "uuid" within an hour. The key is
  // fresh for every send and travels in the body, so a resend of this very
  // request (libcurl resends once when a reused connection closes before the
  // answer, though Feishu may already have stored the message) cannot post a
  // second copy.
  auto req = authorizedRequest("POST", "/open-apis/im/v1/messages?receive_id_type=" + receiveIdType,
                               kJsonContentType,
                               flatJson({{"receive_id", receiveId},
                                         {"msg_type", msgType},
                                         {"content", content},
                                         {"uuid", support::randomUuid()}}));
  // A retry after a frequency refusal sends this same body, uuid and all.
  auto resp = pacedCall(*client_, ctx, PacedCall{"send", PacedCall::Kind::Send, receiveId}, req);
  if (!resp)
    return tl::unexpected(resp.error());
  if (resp->status >= 400)
    return statusError(*resp, fmt::format("Feishu send returned HTTP {}: {}", resp->status,
                                          truncateBytes(resp->body, 300)));
  auto reply = decodeCommon(resp->body, "message_id");
  if (!reply)
    return localError("Feishu send decode failed: " + reply.error().message);
  if (reply->code != 0)
    return codeError(reply->code,
                     fmt::format("Feishu send failed code={} msg={}", reply->code, reply->msg));
  return reply->dataValue;
}

ApiStatus Session::updateMessage(const Context& ctx, const std::string& messageId,
                                 const std::string& content, std::uint64_t order) const {
  auto req = authorizedRequest("PATCH", "/open-apis/im/v1/messages/" + escapePathSegment(messageId),
                               kJsonContentType, flatJson({{"content", content}}));
  auto paced =
      client_->paced(ctx, PacedCall{"update", PacedCall::Kind::Edit, messageId, order}, req);
  if (!paced)
    return tl::unexpected(paced.error());
  if (!*paced)
    return {}; // superseded: a later edit shows its content instead
  const HttpResponse* resp = &**paced;
  if (resp->status >= 400)
    return statusError(*resp, fmt::format("Feishu update HTTP {}: {}", resp->status,
                                          truncateBytes(resp->body, 300)));
  return {};
}

bool Session::deleteMessage(const Context& ctx, const std::string& messageId,
                            const support::log::Logger& log) const {
  auto st = recallMessage(ctx, messageId);
  if (!st)
    logDeleteFailed(log, messageId, st.error());
  return bool(st);
}

ApiStatus Session::recallMessage(const Context& ctx, const std::string& messageId) const {
  if (messageId.empty())
    return {};
  auto req =
      authorizedRequest("DELETE", "/open-apis/im/v1/messages/" + escapePathSegment(messageId));
  auto resp = pacedCall(*client_, ctx, PacedCall{"delete"}, req);
  if (!resp) {
    if (resp.error().message.find("not found") != std::string::npos)
      return {};
    return tl::unexpected(resp.error());
  }
  if (resp->status < 400)
    return {};
  // Feishu words a message that is already gone in several ways: not found,
  // already deleted, an unknown id (230001), recalled (230011), deleted
  // (230110). A refusal to recall (230026, no permission) is not one of them.
  const std::string& body = resp->body;
  for (const char* gone : {"not found", "already", "230001", "230011", "230110"}) {
    if (body.find(gone) != std::string::npos)
      return {};
  }
  return statusError(*resp, tailBytes(body, 200));
}

void logDeleteFailed(const support::log::Logger& log, const std::string& messageId,
                     const Error& e) {
  if (e.kind == Error::Kind::Transport) {
    log.warn("feishu.delete_failed", {{"message_id", messageId}, {"err", e.toSupport()}});
    return;
  }
  if (e.kind == Error::Kind::HttpStatus)
    log.warn("feishu.delete_failed", {{"message_id", messageId},
                                      {"status", std::int64_t(e.httpStatus)},
                                      {"body", e.message}});
}

ApiResult<std::string> Session::uploadForm(const Context& ctx, const std::string& path,
                                           const char* route, const char* what, const char* dataKey,
                                           bool image, const std::string& fileType) const {
  auto content = readWholeFile(path);
  if (!content)
    return localError(content.error());
  std::string name = baseName(path);
  Multipart form;
  if (image) {
    form.field("image_type", "message");
    form.file("image", name, *content);
  } else {
    form.field("file_type", fileType);
    form.field("file_name", name);
    form.field("duration", "0");
    form.file("file", name, *content);
  }
  content->clear();
  content->shrink_to_fit();

  auto req = authorizedRequest("POST", route, form.contentType(), form.finish());
  auto resp = pacedCall(*client_, ctx, PacedCall{what}, req);
  if (!resp)
    return tl::unexpected(resp.error());
  if (resp->status >= 400)
    return statusError(
        *resp, fmt::format("{} HTTP {}: {}", what, resp->status, truncateBytes(resp->body, 300)));
  auto reply = decodeCommon(resp->body, dataKey);
  if (!reply)
    return localError(reply.error());
  if (reply->code != 0)
    return codeError(reply->code,
                     fmt::format("{} failed code={} msg={}", what, reply->code, reply->msg));
  return reply->dataValue;
}

ApiResult<std::string> Session::uploadImage(const Context& ctx, const std::string& path) const {
  return uploadForm(ctx, path, "/open-apis/im/v1/images", "upload image", "image_key", true, "");
}

ApiResult<std::string> Session::uploadFile(const Context& ctx, const std::string& path,
                                           const std::string& fileType) const {
  return uploadForm(ctx, path, "/open-apis/im/v1/files", "upload file", "file_key", false,
                    fileType);
}

ApiResult<std::string> Session::downloadResource(const Context& ctx, const std::string& messageId,
                                                 const std::string& fileKey,
                                                 const std::string& resourceType,
                                                 const std::string& dir,
                                                 const std::string& fileName) const {
  if (auto st = makeDirectories(dir); !st)
    return localError(st.error());

  std::string route;
  if (resourceType == "image") {
    route = "/open-apis/im/v1/images/" + escapePathSegment(fileKey);
  } else {
    route = "/open-apis/im/v1/messages/" + escapePathSegment(messageId) + "/resources/" +
            escapePathSegment(fileKey) + "?type=" +
            (resourceType == "file" ? std::string("file") : escapeQueryValue(resourceType));
  }
  HttpRequest req = authorizedRequest("GET", std::move(route));

  // The body is written to a temporary file in the target directory, opened
  // when the first body byte arrives (or after an empty body), and renamed
  // to its name (the caller's, or one from the answer's content type) only
  // once the whole body is in. A download that fails in any way (cut off,
  // timed out, cancelled, unwritable) removes the temporary file, so a file
  // under the final name is always complete and an earlier file of that name
  // stays as it was.
  std::string path;
  TemporaryFile part;
  UniqueFd& fd = part.fd;
  std::optional<std::string> fileErr;
  auto openTarget = [&](const HttpResponse& head) -> bool {
    std::string name = baseName(
        fileName.empty() ? nameFromContentType(fileKey, head.header("content-type")) : fileName);
    if (name == "." || name == ".." || name == "/") {
      fileErr = fmt::format("invalid file name {}", support::quote(name));
      return false;
    }
    path = (std::filesystem::path(dir) / name).string();
    if (auto st = part.create(dir, path); !st) {
      fileErr = st.error().message;
      return false;
    }
    return true;
  };
  auto sink = [&](const HttpResponse& head, std::string_view chunk) -> bool {
    if (!fd && !openTarget(head))
      return false;
    while (!chunk.empty()) {
      ssize_t n = ::write(fd.get(), chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR)
          continue;
        fileErr = fmt::format("write {}: {}", path, std::strerror(errno));
        return false;
      }
      chunk.remove_prefix(size_t(n));
    }
    return true;
  };
  // The sink sees only a body below 400, so a refused try that is made
  // again has written nothing.
  BodySink bodySink = sink;
  auto resp = pacedCall(*client_, ctx,
                        PacedCall{resourceType == "image" ? "download image" : "download resource"},
                        req, &bodySink);
  if (fileErr)
    return localError(*fileErr);
  if (!resp)
    return tl::unexpected(resp.error());
  if (resp->status >= 400)
    return statusError(
        *resp, fmt::format("download HTTP {}: {}", resp->status, truncateBytes(resp->body, 300)));
  if (!fd && !openTarget(*resp)) // an empty body still makes an (empty) file
    return localError(*fileErr);
  auto saved = part.commitUnique(dir, baseName(path));
  if (!saved)
    return localError(saved.error());
  return *saved;
}

ApiResult<HttpResponse> Client::call(const Context& ctx, HttpRequest req) {
  if (req.url.starts_with('/')) {
    std::string base = apiBase_;
    while (!base.empty() && base.back() == '/')
      base.pop_back();
    req.url = base + req.url;
  }
  // Counted as the API of its path.
  std::string_view path = req.url;
  if (auto scheme = path.find("://"); scheme != std::string_view::npos)
    path.remove_prefix(std::min(path.size(), path.find('/', scheme + 3)));
  path = path.substr(0, path.find('?'));
  return pacedCall(*this, ctx, PacedCall{path}, req);
}

} // namespace feishu
