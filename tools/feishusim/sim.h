#pragma once
// A stand-in for the Feishu Open Platform HTTP API, served on a loopback
// address so tests can drive the real client code without leaving the machine.
//
// Every request is recorded (raw and decoded) before it is answered; answers
// follow the platform's JSON envelope ({"code":0,"msg":...,"data":...}).
// Faults can be injected per route to make the next N requests (or every
// request) fail, stall, hang or lose their connection.
//
// Routes and their names:
//   token         POST   /open-apis/auth/v3/tenant_access_token/internal
//   send          POST   /open-apis/im/v1/messages?receive_id_type=...
//   update        PATCH  /open-apis/im/v1/messages/<message_id>
//   delete        DELETE /open-apis/im/v1/messages/<message_id>
//   upload_image  POST   /open-apis/im/v1/images         (multipart/form-data)
//   upload_file   POST   /open-apis/im/v1/files          (multipart/form-data)
//   resource      GET    /open-apis/im/v1/messages/<message_id>/resources/<key>?type=...
//   image         GET    /open-apis/im/v1/images/<image_key>
//   unknown       anything else (404)
//
// The fixed parts of a path are compared with the raw request target, so an
// escaped spelling of a fixed segment does not match; variable segments are
// percent-decoded and must not be empty.
//
// Requests to /open-apis/im/ routes must carry "Authorization: Bearer <token>"
// (any non-empty token); requests that break a route's documented shape are
// answered 400 {"code":99992402,"msg":"field validation failed: ..."} so a
// client that forgets a field fails here as it would against the platform.
// Uploaded images and files become downloadable under the key they were given.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "support/result.h"

namespace feishusim {

// Route names, as recorded in Request::route and accepted by setFault().
namespace route {
inline constexpr std::string_view token = "token";
inline constexpr std::string_view send = "send";
inline constexpr std::string_view update = "update";
inline constexpr std::string_view remove = "delete";
inline constexpr std::string_view uploadImage = "upload_image";
inline constexpr std::string_view uploadFile = "upload_file";
inline constexpr std::string_view resource = "resource";
inline constexpr std::string_view image = "image";
inline constexpr std::string_view unknown = "unknown";
} // namespace route

// One part of a multipart/form-data body.
struct Part {
  std::string name;
  std::optional<std::string> filename; // set for file parts
  std::string contentType;             // empty when the part has none
  std::string data;
};

struct Request {
  std::string route; // one of the route names above
  std::string method;
  std::string target; // raw request target, as sent
  std::string path;   // raw path (target without the query)
  std::vector<std::string> segments; // path segments, percent-decoded
  std::vector<std::pair<std::string, std::string>> query; // decoded, in order
  std::map<std::string, std::string> headers; // lower-case names; repeats joined by ", "
  std::string body;
  std::vector<Part> parts;               // multipart bodies, in body order
  std::optional<boost::json::value> json; // JSON bodies that parsed
  std::string bodyError; // why a JSON or multipart body could not be parsed

  // First query parameter / header (name in any case) / part with that name.
  std::optional<std::string> param(std::string_view name) const;
  std::optional<std::string> header(std::string_view name) const;
  const Part* part(std::string_view name) const;
};

// What the token route answers. A non-zero code answers {"code","msg"} only.
struct TokenAnswer {
  std::int64_t expire = 7200;
  int code = 0;
  std::string msg = "ok";
  bool emptyToken = false; // answer code 0 with "tenant_access_token":""
};

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";

// A misbehaviour applied to requests of one route. The delay (if any) is
// waited first, then the action is taken.
struct Fault {
  enum class Action {
    Answer, // the replacement answer below if status is set, else the normal one
    Hang,   // never answer; ends when the client disconnects or stop() runs
    Close,  // close the connection without answering (clients such as libcurl
            // resend once when this happens on a reused connection)
  };
  Action action = Action::Answer;
  std::optional<int> status;
  std::string body;
  std::string contentType = std::string(kJsonType);
  std::chrono::milliseconds delay{0};
  unsigned count = 1; // requests affected; 0 = every request until cleared

  static Fault respond(int status, std::string body,
                       std::string contentType = std::string(kJsonType));
  static Fault delayed(std::chrono::milliseconds d);
  static Fault hang();
  static Fault close();

  Fault& times(unsigned n) { count = n; return *this; }
  Fault& always() { count = 0; return *this; }
  Fault& after(std::chrono::milliseconds d) { delay = d; return *this; }
};

// How a request was dealt with, reported to Options::onRequest.
struct Outcome {
  enum class Kind { Answered, Hanging, Closed };
  Kind kind = Kind::Answered;
  int status = 0; // HTTP status when answered
};

struct Options {
  std::string host = "127.0.0.1"; // must be a loopback address
  std::uint16_t port = 0;         // 0 = any free port
  unsigned threads = 2;
  std::size_t bodyLimit = 64u << 20;
  // Called on a server thread once per request, when it is answered, starts
  // hanging or has its connection closed. No simulator lock is held; it must
  // not call start() or stop().
  std::function<void(const Request&, const Outcome&)> onRequest;
};

class Simulator {
public:
  Simulator();
  ~Simulator(); // stops
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Binds and starts serving. Fails if already running, if the host is not a
  // loopback address, or if the port cannot be bound.
  support::Status start(Options options = {});
  // Closes the listener and every connection (hanging ones too) and joins the
  // server threads. Recorded requests, faults and resources are kept.
  void stop();
  bool running() const;
  std::string baseURL() const; // "http://127.0.0.1:PORT"; empty when not running
  std::uint16_t port() const;

  void setTokenAnswer(TokenAnswer answer);
  // Bytes served by the resource and image routes under this key.
  void addResource(std::string key, std::string bytes, std::string contentType);

  // Replaces the route's faults with this one. Fails for an unknown route name.
  [[nodiscard]] support::Status setFault(std::string_view route, Fault fault);
  // Queues a fault that applies once the route's earlier faults are used up.
  [[nodiscard]] support::Status addFault(std::string_view route, Fault fault);
  void clearFaults();

  std::vector<Request> requests() const;
  std::vector<Request> requests(std::string_view route) const;
  void clear(); // forgets recorded requests
  // Blocks until at least n requests of the route were recorded since the
  // last clear(); false if the timeout passed first.
  bool waitForRequests(std::string_view route, std::size_t n,
                       std::chrono::milliseconds timeout) const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace feishusim
