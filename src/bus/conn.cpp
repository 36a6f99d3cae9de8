#include "bus/conn.h"

#include <algorithm>
#include <climits>
#include <chrono>
#include <stop_token>
#include <thread>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace bus {

namespace {
constexpr std::chrono::microseconds kReplySpin{50};
constexpr int kReplySpinScoreMax = 8;
constexpr int kReplySpinMiss = 2; // a miss costs more than a hit earns
constexpr unsigned kReplySpinProbe = 16;
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}
} // namespace

using support::Context;
using support::ErrorCode;

const support::Error kConnectionClosed(kConnectionClosedText, ErrorCode::ConnectionClosed);

Conn::Conn(std::string id, std::shared_ptr<support::ByteStream> rw, IncomingHandler onIncoming)
    : id_(std::move(id)), rw_(rw), reader_(rw), writer_(rw),
      log_(support::log::defaultLogger().with({{"component", "pluginbus.conn"}, {"conn", id_}})),
      onIncoming_(std::move(onIncoming)) {
  reader_.setSinkPicker([this](std::string_view id) { return takeSink(id); });
}

std::shared_ptr<support::json::ValueSink> Conn::takeSink(std::string_view id) {
  std::lock_guard lk(mu_);
  auto it = pending_.find(std::string(id));
  if (it == pending_.end() || !it->second->sink || it->second->sinkTaken)
    return nullptr;
  // A call that has its reply already (a second reply for one id) is
  // reading what the sink holds: the sink is not filled again.
  Slot& slot = *it->second;
  std::lock_guard slk(slot.m);
  if (slot.state != Slot::State::Empty)
    return nullptr;
  slot.sinkTaken = true;
  return slot.sink;
}

Conn::~Conn() = default;

void Conn::setPluginId(std::string id) {
  std::lock_guard lk(mu_);
  pluginId_ = std::move(id);
}

std::string Conn::pluginId() {
  std::lock_guard lk(mu_);
  return pluginId_;
}

void Conn::setCapsGranted(std::vector<std::string> caps) {
  std::lock_guard lk(mu_);
  if (!hello_)
    hello_.emplace();
  hello_->capsGranted = std::move(caps);
  // Every request carries the list: it is encoded once, not per request.
  capsJson_.reset();
  if (!hello_->capsGranted.empty()) {
    support::json::Writer w;
    w.stringList(hello_->capsGranted);
    if (auto text = w.take())
      capsJson_ = std::make_shared<const std::string>(std::move(*text));
  }
}

void Conn::setObserver(EnvelopeObserver obs) {
  std::unique_lock lk(observerMu_);
  hasObserver_.store(static_cast<bool>(obs));
  observer_ = std::move(obs);
}

void Conn::observe(EnvelopeDirection dir, const Envelope& env) {
  if (!hasObserver_.load(std::memory_order_relaxed))
    return;
  EnvelopeObserver obs;
  {
    std::shared_lock lk(observerMu_);
    obs = observer_;
  }
  if (obs)
    obs(dir, env);
}

Status Conn::send(const Envelope& env) {
  auto st = writer_.writeEnvelope(env);
  if (st)
    observe(EnvelopeDirection::Out, env);
  return st;
}

void Conn::unregisterPending(const std::string& id) {
  std::lock_guard lk(mu_);
  pending_.erase(id);
  streaming_.erase(id);
}

Result<Envelope> Conn::callStream(const Context& ctx, std::string method,
                                  std::optional<Payload> params, std::chrono::milliseconds timeout,
                                  StreamHandler onStream,
                                  std::shared_ptr<support::json::ValueSink> resultSink) {
  Envelope req = makeRequest(std::move(method), std::move(params));
  auto slot = std::make_shared<Slot>();
  slot->sink = std::move(resultSink);
  {
    std::lock_guard lk(mu_);
    req.meta.pluginId = pluginId_;
    req.meta.capsJson = capsJson_;
    if (closed_.load())
      return tl::unexpected(kConnectionClosed);
    pending_.emplace(req.id, slot);
    if (onStream)
      streaming_.emplace(req.id, std::move(onStream));
  }
  struct Unregister {
    Conn* c;
    const std::string& id;
    ~Unregister() { c->unregisterPending(id); }
  } unregister{this, req.id};

  Context callCtx = timeout.count() > 0 ? ctx.withTimeout(timeout) : ctx;
  // A context that is over before the request goes out has ended first,
  // whatever the host answers: the caller gets the context's error, not a
  // reply that may or may not have arrived in the meantime.
  const bool endedBeforeSend = callCtx.done();
  if (auto st = send(req); !st)
    return tl::unexpected(st.error());

  // A host that answers at once usually does so within a few tens of
  // microseconds; looking for the reply that long before sleeping saves the
  // sleep and wake-up that would otherwise follow it. The look is kept only
  // while it pays: when replies have lately come after it gave up (a slow
  // host, or one that waits for the core this thread holds), calls sleep at
  // once and only an occasional call looks again.
  // One caller looks at a time: with many calls in flight (a chat each)
  // the others sleep, so that callers do not spin against each other for
  // the two cores the host shares.
  const int score = replySpinScore_.load(std::memory_order_relaxed);
  const bool look =
      !endedBeforeSend &&
      (score > 0 || replySpinCalls_.fetch_add(1, std::memory_order_relaxed) % kReplySpinProbe == 0) &&
      !replySpinning_.exchange(true, std::memory_order_acquire);
  if (look) {
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag.store(false, std::memory_order_release); }
    } done{replySpinning_};
    const auto spinUntil = std::chrono::steady_clock::now() + kReplySpin;
    while (!slot->filled() && !callCtx.done() &&
           std::chrono::steady_clock::now() < spinUntil)
      cpuRelax();
    const bool hit = slot->filled();
    replySpinScore_.store(hit ? std::min(score + 1, kReplySpinScoreMax)
                              : std::max(score - kReplySpinMiss, 0),
                          std::memory_order_relaxed);
  }
  if (!endedBeforeSend) {
    // The end of the call's context wakes the wait.
    std::stop_callback wake(callCtx.token(), [&slot] { slot->wake(); });
    slot->await();
  }
  std::unique_lock lk(slot->m);
  const bool got = !endedBeforeSend && slot->state != Slot::State::Empty;
  if (!got) {
    lk.unlock();
    (void)send(makeCancel(req.id));
    auto err = callCtx.err();
    if (err)
      return tl::unexpected(support::Error("context canceled", ErrorCode::Canceled));
    return tl::unexpected(err.error());
  }
  if (slot->state == Slot::State::Closed)
    return tl::unexpected(kConnectionClosed);
  Envelope reply = std::move(slot->reply);
  lk.unlock();
  if (reply.kind == kind::kError && reply.error) {
    return tl::unexpected(support::Error(
        fmt::format("{}: {}", reply.error->code, reply.error->message), ErrorCode::Remote));
  }
  return reply;
}

namespace {
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);
void futexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected) {
  // Returns at a wake-up, or at once when the word no longer holds expected;
  // the caller looks again either way.
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected,
                  nullptr, nullptr, 0);
}
void futexWake(std::atomic<std::uint32_t>* word) {
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX,
                  nullptr, nullptr, 0);
}
} // namespace

bool Conn::Slot::offer(Envelope* env) {
  {
    std::lock_guard lk(m);
    if (state != State::Empty)
      return false;
    if (env) {
      reply = std::move(*env);
      state = State::Reply;
    } else {
      state = State::Closed;
    }
  }
  // Marked after unlocking: a caller that sees the mark takes the lock next,
  // and finding it still held would put it to sleep.
  mark(kFilled);
  return true;
}

bool Conn::Slot::filled() const {
  return (word_.load(std::memory_order_acquire) & kFilled) != 0;
}

void Conn::Slot::wake() {
  mark(kWoken);
}

void Conn::Slot::mark(std::uint32_t bit) {
  if ((word_.fetch_or(bit, std::memory_order_acq_rel) & kSleeping) != 0)
    futexWake(&word_);
}

void Conn::Slot::await() {
  std::uint32_t v = word_.load(std::memory_order_acquire);
  while ((v & (kFilled | kWoken)) == 0) {
    if ((v & kSleeping) == 0) {
      if (!word_.compare_exchange_weak(v, v | kSleeping, std::memory_order_acq_rel))
        continue;
      v |= kSleeping;
    }
    futexWait(&word_, v);
    v = word_.load(std::memory_order_acquire);
  }
}

void Conn::deliver(Envelope env) {
  if (env.kind == kind::kResponse || env.kind == kind::kError) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lk(mu_);
      auto it = pending_.find(env.id);
      if (it == pending_.end())
        return;
      slot = it->second;
    }
    std::string id = env.id, k = env.kind, method = env.method;
    if (!slot->offer(&env))
      log_.warn("pluginbus.pending_response_dropped", {{"id", id}, {"kind", k}, {"method", method}});
    return;
  }
  if (env.kind == kind::kEvent && !env.replyTo.empty()) {
    StreamHandler h;
    {
      std::lock_guard lk(mu_);
      auto it = streaming_.find(env.replyTo);
      if (it != streaming_.end())
        h = it->second;
    }
    if (h) {
      h(env);
      return;
    }
  }
  if (env.kind == kind::kEvent || env.kind == kind::kRequest || env.kind == kind::kCancel ||
      env.kind == kind::kAck) {
    if (onIncoming_)
      onIncoming_(std::move(env));
  }
}

support::Status Conn::readLoop(const Context&) {
  for (;;) {
    if (onIdle_ && !reader_.hasWholeFrame())
      onIdle_();
    auto env = reader_.readEnvelope();
    if (!env && env.error().code == ErrorCode::FrameSkipped) {
      // The frame is lost but the stream is still in step. A call that the
      // frame answered goes on waiting and ends by its own time-out.
      log_.error("pluginbus.frame_skipped",
                 {{"length", std::uint64_t(reader_.skippedLength())}, {"err", env.error()}});
      continue;
    }
    if (!env) {
      failPending(env.error());
      if (env.error().code == ErrorCode::Eof)
        return support::ok();
      log_.debug("conn.read_error", {{"err", env.error()}});
      return tl::unexpected(env.error());
    }
    observe(EnvelopeDirection::In, *env);
    deliver(std::move(*env));
  }
}

void Conn::failPending(const support::Error&) {
  {
    std::lock_guard lk(closeMu_);
    if (closed_.load())
      return;
    closed_.store(true);
  }
  std::unordered_map<std::string, std::shared_ptr<Slot>> drained;
  {
    std::lock_guard lk(mu_);
    drained.swap(pending_);
  }
  for (auto& [id, slot] : drained)
    slot->offer(nullptr);
}

Status Conn::close() {
  failPending(kConnectionClosed);
  return rw_->close();
}

} // namespace bus
