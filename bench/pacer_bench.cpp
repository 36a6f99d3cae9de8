// The pacer's own cost per call when no limit holds the call back: acquire
// and finish for sends to 16 chats, edits of 16 messages and calls of an API
// without a key, on a clock that moves 100 ms per call (10 calls a second,
// within every window, the minute's included, so that the windows hold what
// they hold in steady use), and on the steady clock with the limits lifted.

#include <atomic>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "feishu/pacer.h"

namespace {

using feishu::PacedCall;
using feishu::Pacer;
using feishu::PacerTime;

// Moves by a fixed step each time it is read twice (once per acquire).
class SteppingClock final : public feishu::PacerClock {
public:
  PacerTime now() const override {
    return PacerTime(std::chrono::nanoseconds(ticks_.fetch_add(1, std::memory_order_relaxed) *
                                              50'000'000LL));
  }
  void waitUntil(std::unique_lock<std::mutex>&, std::condition_variable_any&, std::stop_token,
                 PacerTime, const std::function<bool()>&) override {
    std::abort(); // never held back
  }

private:
  mutable std::atomic<long long> ticks_{1'000'000};
};

std::vector<std::string> keys(const char* prefix) {
  std::vector<std::string> out;
  for (int i = 0; i < 16; ++i)
    out.push_back(prefix + std::to_string(i));
  return out;
}

void run(benchmark::State& state, Pacer& pacer, PacedCall::Kind kind, const char* api,
         const std::vector<std::string>& names) {
  const auto ctx = support::Context::background();
  std::size_t i = 0;
  std::uint64_t order = 0;
  for (auto _ : state) {
    PacedCall call{api, kind, names.empty() ? std::string_view() : names[i++ % names.size()],
                   kind == PacedCall::Kind::Edit ? ++order : 0};
    auto g = pacer.acquire(ctx, call, pacer.now() + std::chrono::seconds(15));
    if (!g || *g != Pacer::Grant::Go)
      state.SkipWithError("held back");
    pacer.finish(call);
  }
}

void bmSend(benchmark::State& state) {
  Pacer pacer({}, std::make_shared<SteppingClock>());
  run(state, pacer, PacedCall::Kind::Send, "send", keys("oc_"));
}
void bmEdit(benchmark::State& state) {
  Pacer pacer({}, std::make_shared<SteppingClock>());
  run(state, pacer, PacedCall::Kind::Edit, "update", keys("om_"));
}
void bmOther(benchmark::State& state) {
  Pacer pacer({}, std::make_shared<SteppingClock>());
  run(state, pacer, PacedCall::Kind::Other, "delete", {});
}
void bmSendSteadyClockNoLimits(benchmark::State& state) {
  Pacer pacer(feishu::PacerLimits{0, 0, 0, 0});
  run(state, pacer, PacedCall::Kind::Send, "send", keys("oc_"));
}

BENCHMARK(bmSend);
BENCHMARK(bmEdit);
BENCHMARK(bmOther);
BENCHMARK(bmSendSteadyClockNoLimits);

} // namespace

BENCHMARK_MAIN();
