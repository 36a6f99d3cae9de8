#pragma once
// One host connection over a frame stream: sends the plugin's calls and
// matches each reply to the call waiting for it, hands streamed EVENTs to the
// call they belong to, passes everything else to one incoming handler, sends
// a CANCEL when a caller gives up, and fails every waiting call when the
// stream ends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "bus/envelope.h"
#include "bus/framing.h"
#include "support/context.h"
#include "support/log.h"

namespace bus {

// The bus's one error for a closed or absent connection.
extern const support::Error kConnectionClosed;
inline constexpr const char* kConnectionClosedText = "pluginbus: connection closed";

using IncomingHandler = std::function<void(Envelope)>;
using StreamHandler = std::function<void(const Envelope&)>;
using EnvelopeObserver = std::function<void(EnvelopeDirection, const Envelope&)>;

class Conn {
public:
  Conn(std::string id, std::shared_ptr<support::ByteStream> rw, IncomingHandler onIncoming);
  ~Conn();

  void setPluginId(std::string id);
  std::string pluginId();
  void setCapsGranted(std::vector<std::string> caps);
  void setObserver(EnvelopeObserver obs);

  // Writes one envelope as a frame. Works also after the connection closed.
  Status send(const Envelope& env);

  // Sends a request and waits for its reply, its context, or the connection
  // closing. A host ERROR with a payload comes back as an error "code: message"
  // with ErrorCode::Remote. A positive timeout bounds the wait on top of ctx.
  // A resultSink, when given, may receive the reply's "result" while the
  // reply is still arriving (see FrameReader::setSinkPicker): when the sink
  // is complete() after the call, the reply carries no result and the sink
  // holds it; otherwise the reply is as usual.
  Result<Envelope> callStream(const support::Context& ctx, std::string method,
                              std::optional<Payload> params, std::chrono::milliseconds timeout,
                              StreamHandler onStream,
                              std::shared_ptr<support::json::ValueSink> resultSink = nullptr);
  Result<Envelope> call(const support::Context& ctx, std::string method,
                        std::optional<Payload> params, std::chrono::milliseconds timeout,
                        std::shared_ptr<support::json::ValueSink> resultSink = nullptr) {
    return callStream(ctx, std::move(method), std::move(params), timeout, nullptr,
                      std::move(resultSink));
  }

  // Reads and routes frames until the stream fails or ends.
  // Success when the input ended cleanly between frames; otherwise the error
  // that ended reading (a read failure, undecodable JSON, input cut inside a
  // frame, a length prefix of 0). A frame over the length limit is read past,
  // logged at ERROR as "pluginbus.frame_skipped", and reading goes on.
  support::Status readLoop(const support::Context& ctx);
  // Called on the read loop's thread each time it has routed every frame at
  // hand and is about to wait for more input. Set before readLoop starts.
  void setIdleHandler(std::function<void()> onIdle) { onIdle_ = std::move(onIdle); }

  // Fails all waiting calls and closes the stream.
  Status close();
  bool closed() const { return closed_.load(); }

private:
  friend struct ConnTestAccess;
  // Single-slot reply queue of one waiting call. A slot holds nothing, a reply,
  // or the "closed" mark that failPending leaves.
  struct Slot {
    std::mutex m;
    enum class State { Empty, Reply, Closed } state = State::Empty;
    Envelope reply;
    // Where the reply's result may go as it arrives; handed to the reader at
    // most once (under the connection's mu_).
    std::shared_ptr<support::json::ValueSink> sink;
    bool sinkTaken = false;

    // Offers without waiting; false when the slot is already taken.
    bool offer(Envelope* env);
    // State left Empty (read without m, while the caller looks for it).
    bool filled() const;
    // Sleeps until state leaves Empty or wake() is called.
    void await();
    // Ends await() (the call's context has ended).
    void wake();

  private:
    // kFilled, kWoken: what ends await(); kSleeping: the caller sleeps on
    // the word, so whoever sets the others wakes it. A wake-up costs a
    // system call only when the caller really sleeps.
    static constexpr std::uint32_t kFilled = 1, kWoken = 2, kSleeping = 4;
    std::atomic<std::uint32_t> word_{0};
    void mark(std::uint32_t bit);
  };

  void deliver(Envelope env);
  void failPending(const support::Error& err);
  void unregisterPending(const std::string& id);
  void observe(EnvelopeDirection dir, const Envelope& env);
  std::shared_ptr<support::json::ValueSink> takeSink(std::string_view id);

  std::string id_;
  std::string pluginId_;
  std::shared_ptr<support::ByteStream> rw_;
  FrameReader reader_;
  FrameWriter writer_;
  support::log::Logger log_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Slot>> pending_;
  std::unordered_map<std::string, StreamHandler> streaming_;
  std::atomic<bool> closed_{false};
  std::mutex closeMu_;
  IncomingHandler onIncoming_;
  std::function<void()> onIdle_;
  std::optional<HelloInfo> hello_;
  std::shared_ptr<const std::string> capsJson_; // hello_'s granted caps, encoded
  std::shared_mutex observerMu_;
  EnvelopeObserver observer_;
  // Lets the hot paths skip the observer lock when none is installed.
  std::atomic<bool> hasObserver_{false};
  // How well looking for a reply before sleeping has paid lately: raised
  // when a reply arrived during the look, lowered when it did not. While it
  // is not positive, only every kReplySpinProbe-th call looks, so a slow or
  // busy host costs no spinning.
  std::atomic<int> replySpinScore_{0};
  std::atomic<unsigned> replySpinCalls_{0};
  std::atomic<bool> replySpinning_{false}; // a caller looks for its reply now
};

} // namespace bus
