// Host wire benchmarks: frame encode/decode, the read loop feeding a
// subscription queue, and a host call's round trip over pipes.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bus/conn.h"
#include "bus/framing.h"
#include "sdk/sdk.h"
#include "support/json.h"

namespace {

namespace bj = boost::json;
using support::Context;

// Times framing against an in-memory stream, then a whole sdk::Sdk session over two pipes. The
// in-memory cases share deliverEnvelope and MemoryStream, so no system call enters their figures.
// The pipe cases build a RawHostSession, whose server thread runs the session while its responder
// thread plays the host. Both poll capsGranted() until the handshake is done before they measure.
// The read-loop case then writes ready-made frames straight to the host's pipe end, while the
// round-trip case has the responder answer each call.
class MemoryStream : public support::ByteStream {
public:
  std::string data;
  size_t pos = 0;
  // Hands out what is left from pos, and 0 once the data is used up. With 10 bytes left, a request
  // for 64 returns 10 and the next returns 0. Whoever sets pos must keep it within data.size(), or
  // the subtraction wraps.
  support::Result<size_t> read(char* buf, size_t n) override {
    size_t take = std::min(n, data.size() - pos);
    std::copy_n(data.data() + pos, take, buf);
    pos += take;
    return take;
  }
  support::Status write(const char* buf, size_t n) override {
    data.append(buf, n);
    return support::ok();
  }
  support::Status close() override { return support::ok(); }
};

// An "event.deliver" envelope whose JSON text is about `size` bytes.
bus::Envelope deliverEnvelope(size_t size) {
  bj::object data{{"chain_id", "chain-7f3c2a"}, {"delta", ""}, {"seq", 42}, {"final", false}};
  bj::object event{{"type", "brain.llm.stream"}, {"data", data}, {"source", "brain"},
                   {"event_id", "5b0e6c8e-9f1d-4c36-8a5e-0d6a2f9b1c77"},
                   {"timestamp", "2026-12-14T07:00:00.123Z"}};
  bus::Envelope e;
  e.jsonrpc = "2.0";
  e.kind = "EVENT";
  e.method = "event.deliver";
  // Rebuilds params around a padding of `pad` characters and returns the encoded size. It changes
  // e itself, so the last call decides what is returned to the caller.
  auto build = [&](size_t pad) {
    event["data"].as_object()["delta"] = std::string(pad, 'x');
    e.params = bus::Payload(bj::value(bj::object{{"subscription_id", "sub-1"}, {"event", event}}));
    return bus::encodeEnvelope(e).value().size();
  };
  size_t base = build(0);
  // Each 'x' adds one byte of JSON, so the difference from the unpadded size is the padding
  // needed. A size below the unpadded one gets no padding, because the unsigned subtraction would
  // wrap; the 200 asked for by the read-loop benchmark is such a case.
  build(size > base ? size - base : 0);
  return e;
}

void bmEncodeFrame(benchmark::State& state) {
  bus::Envelope e = deliverEnvelope(size_t(state.range(0)));
  auto out = std::make_shared<MemoryStream>();
  bus::FrameWriter w(out);
  for (auto _ : state) {
    // Without this the frames would pile up, and the size read after the loop would no longer be
    // that of one frame.
    out->data.clear();
    if (!w.writeEnvelope(e))
      state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out->data.size()));
}
BENCHMARK(bmEncodeFrame)->Arg(300)->Arg(64 * 1024);

void bmDecodeFrame(benchmark::State& state) {
  bus::Envelope e = deliverEnvelope(size_t(state.range(0)));
  auto in = std::make_shared<MemoryStream>();
  (void)bus::FrameWriter(in).writeEnvelope(e);
  size_t frameSize = in->data.size();
  for (auto _ : state) {
    in->pos = 0;
    // A fresh reader for each pass keeps anything an earlier one had buffered from being carried
    // over the rewind; its construction is part of the measured time.
    bus::FrameReader r(in);
    auto got = r.readEnvelope();
    if (!got)
      state.SkipWithError("read failed");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frameSize));
}
BENCHMARK(bmDecodeFrame)->Arg(300)->Arg(64 * 1024);

// A session whose host side is the benchmark itself: it answers the
// handshake and the subscribe call, then streams pre-encoded events.
class RawHostSession {
public:
  class Plugin : public sdk::Plugin {
  public:
    std::string pluginId() override { return "bench"; }
    support::Status onLoad(const Context&, const bj::object&) override { return support::ok(); }
    support::Status onUnload(const Context&) override { return support::ok(); }
  };

  RawHostSession() {
    int toPlugin[2], fromPlugin[2];
    if (pipe2(toPlugin, O_CLOEXEC) != 0 || pipe2(fromPlugin, O_CLOEXEC) != 0)
      std::abort();
    // A larger pipe lets the writer put down more frames before it blocks. The result is ignored,
    // so the run goes on with the default capacity if the kernel refuses.
    fcntl(toPlugin[1], F_SETPIPE_SZ, 1 << 20);
    hostOut = std::make_shared<support::FdStream>(-1, toPlugin[1], true);
    hostIn = std::make_shared<support::FdStream>(fromPlugin[0], -1, true);
    session = std::make_unique<sdk::Sdk>(std::make_shared<Plugin>());
    session->setCapsWanted({"event.subscribe"});
    auto stream = std::make_shared<support::FdStream>(toPlugin[0], fromPlugin[1], true);
    // The streams, the session and its wanted capabilities must be set before the threads start,
    // since both threads use them at once. The lambda holds its own reference to the plugin's
    // stream, which outlives this constructor.
    server = std::thread([this, stream] { (void)session->serveRw(Context::background(), stream); });
    responder = std::thread([this] { answer(); });
  }

  // The close has to come before the joins: the end of input is what lets serveRw return, and the
  // responder leaves its loop only when a read from the plugin's pipe fails.
  ~RawHostSession() {
    (void)hostOut->close();
    server.join();
    responder.join();
  }

  // Answers every request with a small result.
  void answer() {
    bus::FrameReader r(hostIn);
    bus::FrameWriter w(hostOut);
    for (;;) {
      auto req = r.readEnvelope();
      if (!req)
        return;
      if (req->kind != "REQUEST")
        continue;
      bus::Envelope resp;
      resp.jsonrpc = "2.0";
      // The request's id is echoed so that the session can match the answer to the waiting call.
      resp.id = req->id;
      resp.kind = "RESPONSE";
      if (req->method == "system.hello")
        resp.result = bus::Payload(bj::value(bj::object{{"caps_granted", bj::array{"event.subscribe"}}}));
      else if (req->method == "event.subscribe")
        resp.result = bus::Payload(bj::value(bj::object{{"subscription_id", "sub-1"}}));
      else
        resp.result = bus::Payload(bj::value(bj::object{{"id", "main"}, {"is_main", true}}));
      (void)w.writeEnvelope(resp);
    }
  }

  std::shared_ptr<support::FdStream> hostOut, hostIn;
  std::unique_ptr<sdk::Sdk> session;
  std::thread server, responder;
};

// Sustained rate of the read loop feeding a subscription's queue and its
// handler. The writer keeps at most half a queue of envelopes ahead of the
// handler: a host that writes faster than the handler drains only fills the
// 4096-slot queue, whose overflow is dropped by design, and on two cores the
// writer itself takes CPU from the two threads being measured.
void bmReadLoopIntoSubscriptionQueue(benchmark::State& state) {
  RawHostSession s;
  // The handler counts events and wakes the writer only when the count it
  // waits for is reached, so waiting costs the measured threads nothing.
  std::atomic<int64_t> handled{0};
  std::atomic<int64_t> wakeAt{-1};
  std::mutex mu;
  std::condition_variable cv;
  auto waitFor = [&](int64_t n, std::chrono::milliseconds limit) {
    // The target is published before the count is checked. Either the handler sees the new target
    // when it reaches n, or the check below already finds n handled, so no wake-up is missed.
    // False means the limit passed first.
    wakeAt.store(n);
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return handled.load() >= n; });
  };
  while (s.session->capsGranted().empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto sub = s.session->subscribeEvent(Context::background(), "brain.llm.stream",
                                       [&](const Context&, const sdk::RuntimeEvent&) {
                                         if (++handled == wakeAt.load()) {
                                           // Taking the mutex keeps the notification from falling
                                           // between the waiter's check of the count and its going
                                           // to sleep.
                                           std::lock_guard lk(mu);
                                           cv.notify_all();
                                         }
                                       });
  if (!sub) {
    state.SkipWithError("subscribe failed");
    return;
  }
  const int batch = int(state.range(0));
  constexpr int kChunk = 128;  // envelopes per pipe write
  constexpr int kAhead = 2048; // envelopes the writer may be ahead
  auto buf = std::make_shared<MemoryStream>();
  bus::FrameWriter fw(buf);
  bus::Envelope e = deliverEnvelope(200);
  for (int i = 0; i < batch; ++i)
    (void)fw.writeEnvelope(e);
  // The frames are identical, so an even division gives the length of one, and any chunk can be
  // cut out of the buffer by its index.
  const size_t frame = buf->data.size() / size_t(batch);
  int64_t total = 0;
  for (auto _ : state) {
    // The count runs on across iterations, so targets are set relative to where this one begins.
    const int64_t base = handled.load();
    auto start = std::chrono::steady_clock::now();
    bool lost = false;
    for (int sent = 0; sent < batch && !lost; sent += kChunk) {
      // At sent = 2176 the writer waits until 128 events of this batch are handled, then writes
      // 128 more. At most 2176 are then outstanding, well under the queue's 4096 slots.
      if (sent >= kAhead)
        lost = !waitFor(base + sent - kAhead, std::chrono::seconds(20));
      // The last chunk may be short: 100000 envelopes make 781 full chunks and one of 32.
      const int n = std::min(kChunk, batch - sent);
      (void)s.hostOut->write(buf->data.data() + size_t(sent) * frame, size_t(n) * frame);
    }
    // A dropped event never reaches the handler, so the count stays short and the wait times out.
    // Testing `lost` first avoids a second 20-second wait.
    if (lost || !waitFor(base + batch, std::chrono::seconds(20))) {
      state.SkipWithError("events were dropped: the subscription queue overflowed");
      break;
    }
    // The time covers both the writes and the handler's draining of the whole batch.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    total += batch;
  }
  state.SetItemsProcessed(total);
  state.counters["envelope_bytes"] = double(frame);
}
BENCHMARK(bmReadLoopIntoSubscriptionQueue)
    ->Arg(100000)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void bmHostCallRoundTrip(benchmark::State& state) {
  RawHostSession s;
  while (s.session->capsGranted().empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<double> micros;
  // Room for about a million samples keeps reallocation out of the loop until that many calls are
  // made.
  micros.reserve(1 << 20);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = s.session->getMainChain(Context::background());
    auto d = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    if (!r)
      state.SkipWithError("call failed");
    micros.push_back(d);
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    // The index stays below the size for any non-empty set: 200 samples give index 198, a single
    // one gives 0.
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
}
BENCHMARK(bmHostCallRoundTrip)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
