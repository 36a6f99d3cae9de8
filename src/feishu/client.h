#pragma once
// One Feishu application as the bot talks to it: the API base, the app
// credentials and the tenant access token, over one HttpClient. Every call
// that needs a token takes it from the cache and fetches a new one when the
// cached one is within two minutes of expiry; a Session holds one token for
// several calls.
//
// Errors say what failed: the transport (connection, time-out,
// cancellation), an HTTP status, a Feishu error code in a well-formed reply,
// or a local step (reading or writing a file, decoding a reply). The message
// is the text a caller shows or logs.
//
// Every call goes through the client's Pacer (feishu/pacer.h), which keeps
// the calls within Feishu's frequency limits by delaying them. A call waits
// at most until its deadline: the caller's context's, or the configured
// request time-out after the call began, whichever is first; a call that
// cannot go before it fails with the transport error a request that ran out
// of time gives. Once it goes, the request has the HTTP client's time-out
// as always. When Feishu still answers that a limit is reached (HTTP 429 or
// code 99991400: after the seconds its "x-ogw-ratelimit-reset" header
// names; code 230020 or 300311: after a short back-off), the same request is made
// again while the deadline allows, and otherwise that answer's error is
// returned. A send keeps its "uuid" across these tries, so it posts once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "feishu/http.h"
#include "feishu/pacer.h"
#include "support/log.h"

namespace feishu {

struct Error {
  enum class Kind {
    Transport,  // no HTTP answer; `cause` keeps the transport's error code
    HttpStatus, // an answer with status 400 or above; `code` from its body when it has one
    ApiCode,    // a well-formed answer whose "code" is not 0
    Local,      // a file could not be read or written, or a reply did not decode
  };
  Kind kind = Kind::Local;
  long httpStatus = 0;
  std::int64_t code = 0;
  std::string message;
  support::ErrorCode cause = support::ErrorCode::None;

  // The same failure as a support error (message and transport code).
  support::Error toSupport() const { return support::Error(message, cause); }
};

template <class T> using ApiResult = tl::expected<T, Error>;
using ApiStatus = ApiResult<void>;

// Logs a failed deletion as "feishu.delete_failed" (WARN): a transport
// failure with its text, a refusal with its status and the end of Feishu's
// reply. Other failures (no token) are not logged.
void logDeleteFailed(const support::log::Logger& log, const std::string& messageId,
                     const Error& e);

// Whether Feishu refused the call for calling too often: HTTP 429, code
// 99991400 (the app's request rate), code 230020 (the chat's message rate)
// or code 300311 (the operations on one card entity).
bool isRateLimited(const Error& e);

inline constexpr std::int64_t kCodeRequestRateLimit = 99991400;
inline constexpr std::int64_t kCodeChatRateLimit = 230020;
inline constexpr std::int64_t kCodeCardRateLimit = 300311;

struct TokenReply {
  std::string token;
  std::int64_t expire = 0; // seconds; 0 or below when Feishu gave none
};

// The cached tenant access token. It outlives a Client, so that a new client
// built for a new configuration keeps using the token already fetched.
class TokenCache {
public:
  // The cached token when it has more than `margin` left.
  std::optional<std::string> fresh(std::chrono::steady_clock::duration margin);
  void store(std::string token, std::chrono::steady_clock::time_point expiry);

private:
  std::mutex mu_;
  std::string token_;
  std::chrono::steady_clock::time_point expiry_{};
};

class Client;

// Calls made under one tenant access token, fetched once by Client::session.
// A run of calls that belong together (a delivery's uploads and sends) goes
// out under the same token, so it costs one token request even when the
// cached token is close enough to expiry that every Client call would fetch
// anew. A session refers to its client, which must outlive it; it does not
// renew its token, so it is meant for one operation, not to be kept.
class Session {
public:
  const std::string& token() const { return token_; }

  // The Client calls of the same names, under this session's token.
  ApiResult<std::string> sendMessage(const Context& ctx, const std::string& receiveId,
                                     const std::string& receiveIdType, const std::string& msgType,
                                     const std::string& content) const;
  ApiStatus updateMessage(const Context& ctx, const std::string& messageId,
                          const std::string& content, std::uint64_t order = 0) const;
  bool deleteMessage(const Context& ctx, const std::string& messageId,
                     const support::log::Logger& log) const;
  ApiStatus recallMessage(const Context& ctx, const std::string& messageId) const;
  ApiResult<std::string> uploadImage(const Context& ctx, const std::string& path) const;
  ApiResult<std::string> uploadFile(const Context& ctx, const std::string& path,
                                    const std::string& fileType) const;
  ApiResult<std::string> downloadResource(const Context& ctx, const std::string& messageId,
                                          const std::string& fileKey,
                                          const std::string& resourceType, const std::string& dir,
                                          const std::string& fileName) const;

private:
  friend class Client;
  Session(const Client& client, std::string token) : client_(&client), token_(std::move(token)) {}

  // A request to the API base + path with the token; with a content type,
  // the body goes with it.
  HttpRequest authorizedRequest(const char* method, std::string path,
                                std::string contentType = {}, std::string body = {}) const;
  ApiResult<std::string> uploadForm(const Context& ctx, const std::string& path, const char* route,
                                    const char* what, const char* dataKey, bool image,
                                    const std::string& fileType) const;

  const Client* client_;
  std::string token_;
};

class Client {
public:
  Client(std::string apiBase, std::string appId, std::string appSecret,
         std::shared_ptr<HttpClient> http,
         std::shared_ptr<TokenCache> tokens = std::make_shared<TokenCache>(),
         std::shared_ptr<Pacer> pacer = std::make_shared<Pacer>());

  const std::string& apiBase() const { return apiBase_; }
  const std::string& appId() const { return appId_; }
  HttpClient& http() const { return *http_; }
  const std::shared_ptr<HttpClient>& sharedHttp() const { return http_; }
  const std::shared_ptr<TokenCache>& tokenCache() const { return tokens_; }
  // Shared by the clients of one app, as the token cache is: Feishu counts
  // the calls per app, whatever configuration made them.
  const std::shared_ptr<Pacer>& pacer() const { return pacer_; }

  // POST /open-apis/auth/v3/tenant_access_token/internal, uncached.
  ApiResult<TokenReply> fetchTenantAccessToken(const Context& ctx);
  // The cached token, fetched anew when it is within two minutes of expiry.
  // Two callers that both find it stale both fetch; the later one's token
  // stays cached, and both tokens are valid.
  ApiResult<std::string> tenantAccessToken(const Context& ctx);
  // A session under the token tenantAccessToken gives; fails with its error.
  ApiResult<Session> session(const Context& ctx);

  // Each call below takes the token as tenantAccessToken gives it and then
  // makes its request(s) under that one token, as a Session does.

  // The new message's id; empty when Feishu's reply has none. Each call
  // carries its own de-duplication key, so a resent request posts no copy.
  ApiResult<std::string> sendMessage(const Context& ctx, const std::string& receiveId,
                                     const std::string& receiveIdType, const std::string& msgType,
                                     const std::string& content);
  // Edits waiting for the same message collapse into the latest: an edit
  // that a later one replaces while it waits ends successfully without a
  // request of its own, as the message then shows the later content. With
  // an order (higher: newer content), an edit older than one already waiting
  // or made ends the same way, so a newer content is never overwritten by an
  // older one that reached the client later.
  ApiStatus updateMessage(const Context& ctx, const std::string& messageId,
                          const std::string& content, std::uint64_t order = 0);
  // True when the message is gone (deleted now or already). A failed
  // deletion is logged; a token that cannot be had fails silently. An empty
  // id is gone already and asks for no token.
  bool deleteMessage(const Context& ctx, const std::string& messageId,
                     const support::log::Logger& log);
  // The same deletion without logging: success when the message is gone
  // (deleted now or already); otherwise the failure (HttpStatus with
  // Feishu's code and the end of its reply, Transport, or the token's error).
  ApiStatus recallMessage(const Context& ctx, const std::string& messageId);

  // The image_key / file_key of the uploaded file. The token is taken
  // before the file is read, so a token failure is reported first.
  ApiResult<std::string> uploadImage(const Context& ctx, const std::string& path);
  ApiResult<std::string> uploadFile(const Context& ctx, const std::string& path,
                                    const std::string& fileType);

  // Saves a message resource into dir and returns the written file's path.
  // The file keeps its name while dir holds nothing of that name; otherwise
  // it gets the first free numbered one ("report (2).csv"), so no download
  // overwrites another. It appears only once it is complete; a download that
  // fails leaves nothing behind.
  ApiResult<std::string> downloadResource(const Context& ctx, const std::string& messageId,
                                          const std::string& fileKey,
                                          const std::string& resourceType, const std::string& dir,
                                          const std::string& fileName);

  // A request without a token. A URL that begins with "/" is taken relative
  // to the API base (without its trailing slashes). Any HTTP status is a
  // response; only the transport fails.
  ApiResult<HttpResponse> call(const Context& ctx, HttpRequest req);

  // Makes req as the pacer allows (see above), streaming a body below 400
  // into sink when one is given. Nothing when the pacer superseded the call.
  ApiResult<std::optional<HttpResponse>> paced(const Context& ctx, const PacedCall& call,
                                               const HttpRequest& req,
                                               const BodySink* sink = nullptr) const;

private:
  const std::string apiBase_;
  const std::string appId_;
  const std::string appSecret_;
  const std::shared_ptr<HttpClient> http_;
  const std::shared_ptr<TokenCache> tokens_;
  const std::shared_ptr<Pacer> pacer_;
};

} // namespace feishu
