// The redactor on the hot path of streamed text: a chain's thinking arriving
// in small pieces (prose, code, a few secrets), and a whole tool result.
// Reports bytes per second; the broadcast pays this once per stream event.

#include <benchmark/benchmark.h>

#include <string>

#include "broadcast/redact.h"

namespace {

std::string sampleText() {
  std::string text;
  for (int i = 0; i < 20; ++i) {
    text += "Let me look at the configuration first. The service reads DB_HOST and DB_PORT, "
            "then connects with `mysql -u app -h db.internal shop`; the token bucket algorithm "
            "limits it to 50 requests per second. ";
    if (i % 5 == 0)
      text += "Found api_key=sk-proj-AbCdEfGhIjKlMnOpQrStUvWx in .env, and a Bearer "
              "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJl header. ";
  }
  return text;
}

void streamInPieces(benchmark::State& state) {
  const std::string text = sampleText();
  const std::size_t piece = std::size_t(state.range(0));
  for (auto _ : state) {
    broadcast::Redactor r(3501);
    for (std::size_t at = 0; at < text.size() && !r.full(); at += piece)
      r.append(std::string_view(text).substr(at, piece));
    r.finish();
    benchmark::DoNotOptimize(r.text().data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(std::min<std::size_t>(text.size(), 3501)));
  state.counters["pieces"] = double(std::min<std::size_t>(text.size(), 3501) / piece);
}
BENCHMARK(streamInPieces)->Arg(4)->Arg(16)->Arg(64);

void wholeText(benchmark::State& state) {
  const std::string text = sampleText();
  for (auto _ : state)
    benchmark::DoNotOptimize(broadcast::redactText(text).data());
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(wholeText);

} // namespace

BENCHMARK_MAIN();
