#pragma once
// A stand-in for the host agent system: it plays the host's side of the
// plugin protocol over a pair of byte streams. It answers the handshake and
// every host service from in-memory state (routing table, plugin storage,
// chains, skills, channels, event subscriptions), records every envelope the
// plugin sends, and lets a caller send requests, events and raw bytes to the
// plugin. The development host program and the tests both use it.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "bus/envelope.h"
#include "bus/framing.h"
#include "support/result.h"
#include "support/stream.h"

namespace devhost {

namespace bj = boost::json;
using bus::Envelope;
using std::chrono::milliseconds;
using support::Result;
using support::Status;

// How the host answers one of the plugin's requests.
struct HostReply {
  enum class Kind { Result, Error, None, Oversized } kind = Kind::Result;
  bj::value result;           // for Result
  std::string code, message;  // for Error
  // For Result: the result's JSON text, sent as it is instead of `result`
  // (a host that keeps a large answer ready).
  std::shared_ptr<const std::string> rawResult;
  // For Oversized: the size of the reply's frame body.
  std::size_t frameBytes = 0;
  static HostReply ok(bj::value v) { return {Kind::Result, std::move(v), {}, {}, nullptr, 0}; }
  static HostReply okRaw(std::shared_ptr<const std::string> text) {
    return {Kind::Result, nullptr, {}, {}, std::move(text), 0};
  }
  static HostReply error(std::string code, std::string message) {
    return {Kind::Error, nullptr, std::move(code), std::move(message), nullptr, 0};
  }
  // No answer now; the caller may answer later with FakeHost::reply.
  static HostReply none() { return {Kind::None, nullptr, {}, {}, nullptr, 0}; }
  // A RESPONSE whose frame body is exactly frameBytes long, whatever the
  // frame limit: the request's id, then a result padded to that size. It is
  // written in pieces, never held whole.
  static HostReply oversized(std::size_t frameBytes) {
    return {Kind::Oversized, nullptr, {}, {}, nullptr, frameBytes};
  }
};

using MethodHandler = std::function<HostReply(const Envelope& request)>;
using Observer = std::function<void(bool fromPlugin, const Envelope& env)>;

struct StorageEntry {
  bj::value value;
  std::string createdAt;
  std::string updatedAt;
};

class FakeHost {
public:
  // fromPlugin: the plugin's output; toPlugin: the plugin's input. Reading
  // starts at once unless startReading is false (then call start()).
  FakeHost(int fromPlugin, int toPlugin, bool startReading = true);
  void start();
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  void setObserver(Observer obs);
  // Replaces the built-in answer for a method.
  void setHandler(const std::string& method, MethodHandler h);
  void clearHandler(const std::string& method);
  // A host that has stopped answering: while on, the plugin's requests are
  // recorded and left without any answer (handlers are not consulted).
  void setSilent(bool on);

  // Sends a request to the plugin and waits for its RESPONSE or ERROR.
  Result<Envelope> request(const std::string& method, std::optional<bj::value> params,
                           milliseconds timeout = std::chrono::seconds(15));
  // Sends a request without waiting; returns its id. waitReply collects it.
  std::string send(const std::string& method, std::optional<bj::value> params);
  Result<Envelope> waitReply(const std::string& id, milliseconds timeout);
  Status sendEnvelope(const Envelope& env);
  Status sendRaw(std::string_view bytes);
  // Pushes an "event.deliver" EVENT for a subscription.
  Status deliverEvent(const std::string& subscriptionId, const bj::value& event);
  // Answers a request that a handler left unanswered.
  Status reply(const Envelope& request, const HostReply& r);
  // Closes the plugin's input: the plugin sees the end of its standard input.
  void closeToPlugin();

  // Whether received envelopes and emitted perceptions are kept (the
  // default). A load run turns it off so the host's memory stays flat and
  // answering costs the same at the last request as at the first.
  void setRecording(bool on);

  // Every envelope received from the plugin, in order.
  std::vector<Envelope> received();
  // The exact frame body of a received envelope (matched by id and kind).
  std::string rawOf(const Envelope& env);
  // The "result" member of a received reply exactly as written on the wire.
  std::string rawResultOf(const Envelope& env);
  // Requests of the plugin with this method, in order.
  std::vector<Envelope> requests(const std::string& method);
  // Waits until the plugin has sent at least n requests with this method.
  bool waitForRequests(const std::string& method, size_t n, milliseconds timeout);
  bool waitUntil(const std::function<bool()>& pred, milliseconds timeout);
  // Waits until the host has written its answer to n requests of this method.
  bool waitForAnswered(const std::string& method, size_t n, milliseconds timeout);
  // True once the plugin's output has ended; readError() says how.
  bool readerEnded();
  std::string readError();

  // In-memory host state.
  void setCapsGranted(std::optional<std::vector<std::string>> caps);
  void addChain(bj::object chain);
  void setMainChain(const std::string& id);
  void putStorage(const std::string& ns, const std::string& key, bj::value value);
  std::map<std::string, StorageEntry> storage(const std::string& ns);
  std::map<std::string, std::string> routes();
  // Binds a routing key to a chain, as the host's routing table would.
  void bindRoute(const std::string& routingKey, const std::string& chainId);
  std::map<std::string, std::string> subscriptions(); // id -> pattern
  std::vector<bj::object> perceptions();
  std::vector<std::string> registeredTools();

private:
  struct Waiter;
  void readLoop();
  void handlePluginRequest(const Envelope& req);
  Status sendOversizedReply(const std::string& id, std::size_t frameBytes);
  HostReply builtin(const Envelope& req);
  void notifyAll();

  // A write to a plugin that has gone must fail, not kill the host.
  bool ignoreSigpipe_;
  std::shared_ptr<support::ByteStream> out_;
  std::shared_ptr<support::ByteStream> in_;
  bus::FrameReader reader_;
  bus::FrameWriter writer_;
  // Held for each whole write to the plugin (frames, raw bytes), so that
  // nothing lands inside a frame written in pieces.
  std::mutex writeMu_;
  std::thread readerThread_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool recording_ = true;
  std::vector<Envelope> received_;
  std::vector<std::string> receivedRaw_;
  std::map<std::string, size_t> answered_;
  std::map<std::string, std::shared_ptr<Waiter>> waiters_;
  std::map<std::string, MethodHandler> handlers_;
  Observer observer_;
  bool readerEnded_ = false;
  bool silent_ = false;
  std::string readError_;

  // Host state, guarded by mu_.
  std::optional<std::vector<std::string>> capsGranted_;
  std::vector<bj::object> chains_;
  std::string mainChainId_;
  std::map<std::string, std::map<std::string, StorageEntry>> storage_;
  std::map<std::string, std::string> routes_;
  std::map<std::string, std::string> subs_;
  std::vector<bj::object> perceptions_;
  std::vector<std::string> tools_;
  int subCounter_ = 0;
};

struct SpawnOptions {
  std::string exe;
  // Runs the plugin in a fresh network namespace (nothing but its own loopback).
  bool isolateNetwork = false;
  std::vector<std::pair<std::string, std::string>> env;
  // Called for each line the plugin writes to standard error (on a reader thread).
  std::function<void(const std::string& line)> onStderrLine;
  // Starts the plugin in a process group of its own, so that a terminal's
  // Ctrl-C reaches only the host, which then ends the plugin cleanly.
  bool ownProcessGroup = false;
  // Prepares the host (handlers, state) before it reads the plugin's first envelope.
  std::function<void(FakeHost&)> configureHost;
  // Runs the plugin as this user and group id, without supplementary groups
  // and without root's privileges (the caller must be root). Process and
  // file-permission limits then apply to the plugin as to any user.
  std::optional<uid_t> runAsUser;
};

// A plugin child process with a FakeHost on its standard streams.
class PluginProcess {
public:
  static Result<std::unique_ptr<PluginProcess>> spawn(const SpawnOptions& opts);
  ~PluginProcess();

  FakeHost& host() { return *host_; }
  pid_t pid() const { return pid_; }
  // The plugin's resident memory in KiB (VmRSS), 0 once it is gone.
  long residentKiB() const;
  // Closes the plugin's standard input.
  void closeStdin() { host_->closeToPlugin(); }
  // Waits for the exit; the exit status, 128+signal, or nothing on time-out.
  std::optional<int> wait(milliseconds timeout);
  void kill();

  std::vector<std::string> stderrLines();
  // Waits until a standard-error line contains text.
  bool waitForLog(const std::string& text, milliseconds timeout);

private:
  PluginProcess() = default;
  pid_t pid_ = -1;
  std::unique_ptr<FakeHost> host_;
  std::thread stderrThread_;
  int stderrFd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> stderrLines_;
  bool stderrEnded_ = false; // the reader saw the end of the plugin's stderr
  std::optional<int> exitStatus_;
  std::filesystem::path runDir_; // the copy run as another user, removed at the end
};

// Readable one-line form of an envelope for logs and the development host.
std::string describe(const Envelope& env, size_t maxPayload = 400);

// Whether the kernel lets this process make a network namespace.
bool canIsolateNetwork();

} // namespace devhost
