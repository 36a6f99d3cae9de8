#pragma once
// HTTP client for every Feishu Open Platform call, on libcurl.
//
// Each call carries its Context: cancelling it aborts the transfer at once.
// The client's total time-out bounds every request from connection to last
// body byte. Proxies come from the environment (https_proxy, http_proxy,
// no_proxy) except for loopback hosts, which are always reached directly.
// TLS peers are verified against the system store; connections are reused
// across calls.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/context.h"
#include "support/result.h"

namespace feishu {

using support::Context;
using support::Result;
using support::Status;

struct HttpRequest {
  std::string method = "GET"; // GET, POST, PATCH, DELETE
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool hasBody = false;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // Header names in lower case; the last value wins.
  std::map<std::string, std::string> headers;
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// What every transport error of the request begins with: the method and
// the URL ("Post \"https://...\": ").
std::string transportErrorPrefix(const HttpRequest& req);

// Receives the body of a streamed response chunk by chunk, with the status
// and headers already known; false stops the transfer.
struct HttpResponse;
using BodySink = std::function<bool(const HttpResponse& head, std::string_view chunk)>;

class HttpClient {
public:
  explicit HttpClient(std::chrono::milliseconds timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  std::chrono::milliseconds timeout() const { return timeout_; }

  // Performs the request and reads the whole body. A transport failure
  // (connection, time-out, cancellation) is an error; any HTTP status is a
  // response.
  Result<HttpResponse> perform(const Context& ctx, const HttpRequest& req);

  // Like perform, but hands the body to sink as it arrives when the status is below
  // 400 (the body of a failed status is read whole into the response). A sink
  // that returns false ends the transfer with an error.
  Result<HttpResponse> stream(const Context& ctx, const HttpRequest& req, const BodySink& sink);

private:
  struct Handle;
  std::unique_ptr<Handle> acquire();
  void release(std::unique_ptr<Handle> h);
  Result<HttpResponse> perform(const Context& ctx, const HttpRequest& req, const BodySink* sink);

  std::chrono::milliseconds timeout_;
  struct Shared;
  std::unique_ptr<Shared> shared_;
  std::mutex poolMu_;
  std::vector<std::unique_ptr<Handle>> pool_;
};

} // namespace feishu
