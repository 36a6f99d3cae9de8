// Load tool for the inbound road over the long connection. The Feishu
// simulator pushes small text-message events over one WebSocket to the real
// plugin executable, whose fake host answers every call at once.
//
//   intake_load [events=20000] [paced-rate=4000] [--chats N] [--stuck]
//
//   --chats N   events spread over N chats, round robin (default 1)
//   --stuck     during the paced run one more chat's image message waits 5 s
//               for its download: the other chats' latency must not
//
// The plugin executable is the one built with this tool unless the
// environment variable FEISHU_BOT_EXE names another, so that the same tool
// measures other builds of the plugin too.
//
// Two runs of `events` events each:
//  - burst: every event is pushed at once; events per second from the first
//    push to the last acknowledgement;
//  - paced: events pushed at a steady rate below capacity; the 50th/99th
//    percentile of the time from a frame's push to its "perception.emit"
//    envelope reaching the host (what a frame waits behind others is left out
//    by pacing, so this is the handling time of one event);
//  - reference burst: the same events from a sender on the ignore list. The
//    plugin reads, de-duplicates, decodes and checks each one and acknowledges
//    it, but makes no host call: the intake road's own rate, without the two
//    host round trips of a perceived message.
// The plugin's resident memory is sampled every 5 ms throughout; its peak
// (and the kernel's high-water mark) is reported. The CPU time the plugin
// process spends (user and system, all threads) during each run is reported
// per event.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <iterator>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "feishusim/sim.h"
#include "plugin_bench.h"
#include "host.h"
#include "support/json.h"
#include "support/text.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace bj = boost::json;

constexpr const char* kSender = "ou_load";
constexpr const char* kIgnoredSender = "ou_load_ignored";

std::string eventJson(int i, const char* sender, int chats) {
  const std::string id = "om_load_" + std::to_string(i);
  const std::string chat = chats > 1 ? "oc_load_" + std::to_string(i % chats) : "oc_load";
  return support::json::encode(
             bj::object{
                 {"schema", "2.0"},
                 {"header", bj::object{{"event_id", "ev_" + std::to_string(i)},
                                       {"event_type", "im.message.receive_v1"}}},
                 {"event",
                  bj::object{{"sender", bj::object{{"sender_id", bj::object{{"open_id", sender}}}}},
                             {"message", bj::object{{"message_id", id},
                                                    {"chat_id", chat},
                                                    {"chat_type", "group"},
                                                    {"message_type", "text"},
                                                    {"content", R"({"text":"load test message"})"}}}}}})
      .value();
}

// Resident set size of a process in KiB, from /proc; the peak too.
struct Memory {
  long rss = 0, hwm = 0, anon = 0, file = 0;
};
Memory memoryOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Memory m;
  std::string key;
  long value;
  std::string unit;
  while (in >> key) {
    if (key == "VmRSS:" && in >> value >> unit)
      m.rss = value;
    else if (key == "VmHWM:" && in >> value >> unit)
      m.hwm = value;
    else if (key == "RssAnon:" && in >> value >> unit)
      m.anon = value;
    else if (key == "RssFile:" && in >> value >> unit)
      m.file = value;
    else
      in.ignore(1 << 20, '\n');
  }
  return m;
}


double percentile(std::vector<double> v, double p) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(double(v.size()) * p))];
}

} // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  int chats = 1;
  bool stuck = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--chats" && i + 1 < argc)
      chats = std::max(1, std::atoi(argv[++i]));
    else if (a == "--stuck")
      stuck = true;
    else
      positional.push_back(a);
  }
  const int events = positional.size() > 0 ? std::atoi(positional[0].c_str()) : 20000;
  const int pacedRate = positional.size() > 1 ? std::atoi(positional[1].c_str()) : 4000;
  // Every event's number: push and emit times by number, since events of
  // different chats may reach the host in another order than pushed.
  const std::size_t total = std::size_t(events) * 3 + 1000;
  std::vector<std::uint64_t> seqOf(total);
  std::vector<Clock::time_point> emitAt(total);

  feishusim::Simulator sim;
  // The app may read every group message (the events carry no mention).
  if (auto st = sim.start({.groupMessagePermission = true}); !st) {
    std::fprintf(stderr, "simulator: %s\n", st.error().message.c_str());
    return 1;
  }

  std::mutex emitMu;
  std::vector<Clock::time_point> emits;
  emits.reserve(std::size_t(events) * 2 + 1000);
  devhost::SpawnOptions opts;
  opts.exe = bench::pluginExe();
  // Host-side times of each host call of the burst: request read, reply
  // written. The plugin handles events one at a time, so the gaps between
  // them split one event's cycle into host time and plugin time.
  std::vector<Clock::time_point> calls; // resolve in, out, emit in, out, ...
  calls.reserve(std::size_t(events) * 4 + 4000);
  std::atomic<bool> tracing{false};
  opts.configureHost = [&](devhost::FakeHost& host) {
    host.setObserver([&](bool fromPlugin, const bus::Envelope& env) {
      auto t = Clock::now();
      const bool call = fromPlugin ? (env.method == "routing.resolve" || env.method == "perception.emit")
                                   : env.kind == "RESPONSE";
      long number = -1;
      if (fromPlugin && env.method == "perception.emit") {
        const auto* params = support::mapAny(env.paramsValue());
        const auto* msg = support::mapAny(support::member(params, "message"));
        const std::string uid = support::toString(support::member(msg, "message_uid"));
        if (uid.rfind("om_load_", 0) == 0)
          number = std::atol(uid.c_str() + 8);
      }
      std::lock_guard lk(emitMu);
      if (number >= 0 && std::size_t(number) < emitAt.size())
        emitAt[std::size_t(number)] = t;
      if (fromPlugin && env.method == "perception.emit")
        emits.push_back(t);
      if (call && tracing)
        calls.push_back(t);
    });
  };
  auto plugin = bench::startPlugin(opts, bj::object{{"app_id", "cli_load"},
                                                    {"app_secret", "load-secret"},
                                                    {"api_base", sim.baseUrl()},
                                                    {"stream_enabled", false},
                                                    {"ignored_users", bj::array{kIgnoredSender}}});
  if (!plugin)
    return 1;
  auto& host = plugin->host();
  if (!sim.waitForWsConnections(1, 10s)) {
    std::fprintf(stderr, "no long connection\n");
    return 1;
  }

  host.setRecording(false);
  const pid_t pid = plugin->pid();
  std::this_thread::sleep_for(200ms);
  const long idleRss = memoryOf(pid).rss;
  std::atomic<bool> sampling{true};
  std::atomic<long> peakRss{0};
  Memory peak; // written by the sampler only, read after it ends
  std::thread sampler([&] {
    while (sampling) {
      Memory m = memoryOf(pid);
      if (m.rss > peakRss.load()) {
        peakRss = m.rss;
        peak = m;
      }
      std::this_thread::sleep_for(5ms);
    }
  });

  int next = 0;
  int batchFirst = 0;
  auto runBatch = [&](int n, int rate, const char* sender = kSender,
                      const std::function<void()>& beforePushes = {}) -> bool {
    sim.clear();
    batchFirst = next;
    int extra = 0;
    if (beforePushes) {
      beforePushes();
      extra = 1;
    }
    {
      std::lock_guard lk(emitMu);
      emits.clear();
    }
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i, ++next) {
      if (rate > 0) {
        auto due = start + std::chrono::nanoseconds(std::int64_t(1e9 * i / rate));
        while (Clock::now() < due)
          std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), 200us));
      }
      auto seqs = sim.pushEvent("om_load_" + std::to_string(next), eventJson(next, sender, chats));
      if (!seqs || seqs->empty()) {
        std::fprintf(stderr, "push failed\n");
        return false;
      }
      seqOf[std::size_t(next)] = seqs->front();
    }
    if (!sim.waitForAcks(std::size_t(n + extra), 300s)) {
      std::fprintf(stderr, "only %zu of %d acknowledgements\n", sim.acks().size(), n);
      return false;
    }
    return true;
  };

  // Push-to-emit time of each event of the last batch, matched by number.
  auto batchLatencies = [&](int n) {
    std::map<std::uint64_t, Clock::time_point> pushedAt;
    for (const auto& [seq, at] : sim.pushes())
      pushedAt[seq] = at;
    std::vector<double> out;
    std::lock_guard lk(emitMu);
    for (int i = batchFirst; i < batchFirst + n; ++i) {
      auto it = pushedAt.find(seqOf[std::size_t(i)]);
      if (it == pushedAt.end() || emitAt[std::size_t(i)] == Clock::time_point())
        continue;
      out.push_back(std::chrono::duration<double, std::micro>(emitAt[std::size_t(i)] - it->second).count());
    }
    return out;
  };

  // Warm-up: connections, caches, allocator.
  if (!runBatch(500, 0))
    return 1;

  const long warmRss = memoryOf(pid).rss;
  // Burst.
  tracing = true;
  double cpuBefore = bench::cpuMicrosOf(pid);
  if (!runBatch(events, 0))
    return 1;
  const double burstCpu = bench::cpuMicrosOf(pid) - cpuBefore;
  tracing = false;
  // Median of each step of an event's cycle, from the host's point of view.
  std::vector<double> steps[4];
  {
    std::lock_guard lk(emitMu);
    auto us = [](Clock::time_point a, Clock::time_point b) {
      return std::chrono::duration<double, std::micro>(b - a).count();
    };
    for (std::size_t i = 0; i + 4 < calls.size(); i += 4)
      for (int k = 0; k < 4; ++k)
        steps[k].push_back(us(calls[i + std::size_t(k)], calls[i + std::size_t(k) + 1]));
  }
  const long burstRss = memoryOf(pid).rss;
  auto pushes = sim.pushes();
  auto acks = sim.acks();
  // Acknowledgements whose code is not 200, over all runs.
  long failed = 0;
  auto countFailed = [&failed](const auto& batchAcks) {
    for (auto& a : batchAcks)
      if (!a.payload || a.payload->find("\"code\":200") == std::string::npos)
        ++failed;
  };
  countFailed(acks);
  double burstSeconds = std::chrono::duration<double>(acks.back().at - pushes.front().second).count();
  std::vector<double> burstLat = batchLatencies(events);

  // Paced; with --stuck, one more chat's message waits 5 s for its image
  // meanwhile.
  std::function<void()> stuckChat;
  if (stuck)
    stuckChat = [&] {
      sim.addResource("img_stuck", std::string(4096, 'x'), "image/png");
      (void)sim.setFault(feishusim::route::kImage, feishusim::Fault::delayed(5s));
      const std::string body = support::json::encode(bj::object{
          {"schema", "2.0"},
          {"header", bj::object{{"event_id", "ev_stuck"}, {"event_type", "im.message.receive_v1"}}},
          {"event", bj::object{{"sender", bj::object{{"sender_id", bj::object{{"open_id", kSender}}}}},
                               {"message", bj::object{{"message_id", "om_stuck"},
                                                      {"chat_id", "oc_stuck"},
                                                      {"chat_type", "group"},
                                                      {"message_type", "image"},
                                                      {"content", R"({"image_key":"img_stuck"})"}}}}}}).value();
      (void)sim.pushEvent("om_stuck", body);
      (void)sim.waitForRequests(feishusim::route::kImage, 1, 5s);
    };
  cpuBefore = bench::cpuMicrosOf(pid);
  if (!runBatch(events, pacedRate, kSender, stuckChat))
    return 1;
  const double pacedCpu = bench::cpuMicrosOf(pid) - cpuBefore;
  std::vector<double> lat = batchLatencies(events);
  countFailed(sim.acks());

  sampling = false;
  sampler.join();
  Memory end = memoryOf(pid);

  // Reference burst: no host calls. Run after the memory figures above are
  // taken: it adds another 20,000 ids to the 30-second duplicate window.
  cpuBefore = bench::cpuMicrosOf(pid);
  if (!runBatch(events, 0, kIgnoredSender))
    return 1;
  const double refCpu = bench::cpuMicrosOf(pid) - cpuBefore;
  pushes = sim.pushes();
  acks = sim.acks();
  countFailed(acks);
  double refSeconds = std::chrono::duration<double>(acks.back().at - pushes.front().second).count();
  const Memory afterRef = memoryOf(pid);

  std::printf("plugin:                    %s\n", opts.exe.c_str());
  std::printf("events per run:            %d over %d chat(s)%s\n", events, chats,
              stuck ? "; paced run with one more chat stuck 5 s on a download" : "");
  std::printf("burst: events/s push->ack  %.0f  (%.3f s)\n", events / burstSeconds, burstSeconds);
  std::printf("burst: push->emit p50/p99  %.0f / %.0f us (includes queueing)\n",
              percentile(burstLat, 0.5), percentile(burstLat, 0.99));
  std::printf("paced at %d/s: push->emit  p50 %.0f us, p99 %.0f us\n", pacedRate,
              percentile(lat, 0.5), percentile(lat, 0.99));
  std::printf("plugin RSS: connected and idle %ld KiB, after warm-up %ld KiB, after burst %ld KiB, "
              "peak sampled %ld KiB, high-water mark %ld KiB\n",
              idleRss, warmRss, burstRss, peakRss.load(), end.hwm);
  std::printf("plugin RSS at the peak: %ld KiB file-backed (program and shared libraries), "
              "%ld KiB anonymous (heap, stacks)\n",
              peak.file, peak.anon);
  if (chats == 1)
    std::printf("burst cycle, medians: host answers routing.resolve %.0f us; plugin gets the reply "
              "and sends perception.emit %.0f us; host answers it %.0f us; plugin gets the reply, "
              "acknowledges, reads the next frame and sends its routing.resolve %.0f us\n",
              percentile(steps[0], 0.5), percentile(steps[1], 0.5), percentile(steps[2], 0.5),
              percentile(steps[3], 0.5));
  std::printf("reference burst without host calls (ignored sender): events/s push->ack  %.0f  (%.3f s); "
              "plugin RSS after it %ld KiB, high-water mark %ld KiB\n",
              events / refSeconds, refSeconds, afterRef.rss, afterRef.hwm);
  std::printf("plugin CPU time per event (user+system, all threads): burst %.1f us, paced %.1f us, "
              "reference burst %.1f us\n",
              burstCpu / events, pacedCpu / events, refCpu / events);
  std::printf("acknowledgements not 200:  %ld\n", failed);

  plugin->closeStdin();
  auto status = plugin->wait(10s);
  return status == std::optional<int>(0) && failed == 0 ? 0 : 1;
}
