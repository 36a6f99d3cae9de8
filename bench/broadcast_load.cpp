// Load tool for the live broadcast. The fake host streams small
// "brain.llm.stream" events of four chains to the real plugin executable,
// plus tool events, while five chats follow the chains (three bound chains,
// one of them in two chats, and the main chain in a recently active chat).
// Each chain's stream is a run of answers of kAnswerEvents pieces, each ended
// by "done" (a card shows the first 3500 bytes of an answer, so the answers
// are kept shorter than that). The host and the Feishu simulator answer at
// once.
//
//   broadcast_load [stream-events-per-second=2000] [seconds=10] [tool-events-per-second=20]
//
// Reported:
//  - whether the plugin kept up: "pluginsdk.event_queue_full" lines, and how
//    long after the last event every card showed its chain's final text;
//  - stream-only edits of one card closer than 900 ms (edits between which
//    no tool line was added and that no "done" forced; each must be at
//    least 900 ms apart);
//  - edits Feishu refused for the per-message rate, and sends and edits;
//  - the plugin's CPU use over the run (share of one core) and per event,
//    and its resident memory at 1 s and at the end (sampled every 100 ms);
//  - the routing look-up every event makes: host round trips per event, the
//    host's median time to answer "routing.list", and the plugin's CPU per
//    event for events dropped before the look-up (no chain id) against
//    events of a chain that nobody follows (look-up, no card); the
//    difference is the look-up's cost.
//
// The plugin executable is the one built with this tool unless the
// environment variable FEISHU_BOT_EXE names another. The run ends by itself.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "feishusim/sim.h"
#include "plugin_bench.h"
#include "host.h"
#include "support/json.h"

namespace {

// Pieces of one answer of a chain; with "tokN " pieces the answer stays well
// under the 3500 bytes a card shows.
constexpr int kAnswerEvents = 300;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace bj = boost::json;

long rssOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key, unit;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:" && in >> value >> unit)
      return value;
    in.ignore(1 << 20, '\n');
  }
  return 0;
}


std::string chatMessage(int n, const std::string& chatId) {
  return support::json::encode(
             bj::object{
                 {"schema", "2.0"},
                 {"header", bj::object{{"event_id", "ev_" + std::to_string(n)},
                                       {"event_type", "im.message.receive_v1"}}},
                 {"event",
                  bj::object{{"sender", bj::object{{"sender_id", bj::object{{"open_id", "ou_b"}}}}},
                             {"message", bj::object{{"message_id", "om_in" + std::to_string(n)},
                                                    {"chat_id", chatId},
                                                    {"chat_type", "group"},
                                                    {"message_type", "text"},
                                                    {"content", R"({"text":"hi"})"}}}}}})
      .value();
}

// The markdown a card shows.
std::string cardText(const std::string& json) {
  auto v = support::json::parse(json);
  if (!v || !v->is_object())
    return {};
  const auto* el = v->as_object().if_contains("elements");
  if (!el || !el->is_array() || el->as_array().empty())
    return {};
  return std::string(el->as_array()[0].at("text").at("content").as_string());
}

// The tool-line part of a card's text (everything from the first line on).
std::string linesOf(const std::string& text) {
  auto at = text.find("\n\n🔧");
  if (text.starts_with("🔧"))
    return text;
  return at == std::string::npos ? std::string() : text.substr(at);
}

double median(std::vector<double> v) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
  const int rate = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const int toolRate = argc > 3 ? std::atoi(argv[3]) : 20;
  const std::vector<std::string> chains = {"chain-bound-0", "chain-bound-1", "chain-bound-2",
                                           "chain-main-00"};
  // chat -> chain it follows
  const std::map<std::string, std::string> chats = {{"oc_b0", chains[0]},
                                                    {"oc_b1", chains[1]},
                                                    {"oc_b2", chains[2]},
                                                    {"oc_b2bis", chains[2]},
                                                    {"oc_main", chains[3]}};

  feishusim::Simulator sim;
  // Edits as the chats saw them: time, message id, accepted or refused, text.
  struct Edit {
    Clock::time_point at;
    std::string id;
    int status;
    std::string text;
  };
  std::mutex editMu;
  std::vector<Edit> edits;
  feishusim::Options simOpts;
  simOpts.onRequest = [&](const feishusim::Request& r, const feishusim::Outcome& o) {
    if (r.route != feishusim::route::kUpdate || !r.json || !r.json->is_object())
      return;
    const auto* c = r.json->as_object().if_contains("content");
    std::lock_guard lk(editMu);
    edits.push_back({Clock::now(), r.segments.back(), o.status,
                     c && c->is_string() ? cardText(std::string(c->as_string())) : ""});
  };
  // The app may read every group message (the events carry no mention).
  simOpts.groupMessagePermission = true;
  if (auto st = sim.start(simOpts); !st) {
    std::fprintf(stderr, "simulator: %s\n", st.error().message.c_str());
    return 1;
  }
  for (const auto& [chat, chain] : chats)
    sim.addChat(chat); // bound chats the bot is in

  // Host-side timing of routing.list: request read -> answer written.
  std::mutex hostMu;
  std::map<std::string, Clock::time_point> routingIn;
  std::vector<double> routingAnswerMicros;
  std::atomic<long> routingCalls{0}, mainCalls{0};
  devhost::SpawnOptions opts;
  opts.exe = bench::pluginExe();
  std::atomic<long> queueFull{0};
  opts.onStderrLine = [&](const std::string& line) {
    if (line.find("pluginsdk.event_queue_full") != std::string::npos)
      ++queueFull;
  };
  opts.configureHost = [&](devhost::FakeHost& host) {
    host.setObserver([&](bool fromPlugin, const bus::Envelope& env) {
      auto t = Clock::now();
      if (fromPlugin && env.method == "chain.main.get")
        ++mainCalls;
      if (fromPlugin && env.method == "routing.list") {
        ++routingCalls;
        std::lock_guard lk(hostMu);
        routingIn[env.id] = t;
      } else if (!fromPlugin && env.kind == "RESPONSE") {
        std::lock_guard lk(hostMu);
        if (auto it = routingIn.find(env.id); it != routingIn.end()) {
          if (routingAnswerMicros.size() < 200000)
            routingAnswerMicros.push_back(
                std::chrono::duration<double, std::micro>(t - it->second).count());
          routingIn.erase(it);
        }
      }
    });
  };
  auto plugin = bench::startPlugin(opts,
                                   bj::object{{"app_id", "cli_load"},
                                              {"app_secret", "load-secret"},
                                              {"api_base", sim.baseUrl()},
                                              {"stream_enabled", true}},
                                   [&](devhost::FakeHost& host) {
                                     host.addChain(bj::object{
                                         {"id", chains[3]}, {"is_main", true}, {"status", "active"}});
                                     for (const auto& [chat, chain] : chats)
                                       if (chain != chains[3])
                                         host.bindRoute("feishu:chat:" + chat, chain);
                                   });
  if (!plugin)
    return 1;
  auto& host = plugin->host();
  std::string streamSub, nodeSub;
  if (!bench::waitForBroadcast(sim, host, streamSub, nodeSub))
    return 1;
  // The main chain's chat talks to the bot, so it counts as recently active.
  if (!sim.pushEvent("om_in1", chatMessage(1, "oc_main")) ||
      !host.waitUntil([&] { return !host.perceptions().empty(); }, 10s)) {
    std::fprintf(stderr, "chat message not perceived\n");
    return 1;
  }
  host.setRecording(false);
  const pid_t pid = plugin->pid();

  auto deliver = [&](const std::string& sub, const char* type, bj::object data) {
    return host.deliverEvent(sub, bj::object{{"type", type}, {"data", std::move(data)}});
  };
  // Sends `total` stream events at `perSecond`, data made by make(i).
  auto paced = [&](int total, int perSecond, const std::function<void(int)>& send) {
    const auto start = Clock::now();
    for (int i = 0; i < total; ++i) {
      auto due = start + std::chrono::nanoseconds(std::int64_t(1e9 * i / perSecond));
      if (auto now = Clock::now(); now < due)
        std::this_thread::sleep_for(due - now);
      send(i);
    }
  };

  // ---- Main run ----
  std::atomic<bool> sampling{true};
  std::vector<std::pair<double, long>> rss; // seconds since start, KiB
  const auto runStart = Clock::now();
  std::thread sampler([&] {
    while (sampling) {
      rss.emplace_back(std::chrono::duration<double>(Clock::now() - runStart).count(), rssOf(pid));
      std::this_thread::sleep_for(100ms);
    }
  });
  const double cpuStart = bench::cpuMicrosOf(pid);
  const int total = rate * seconds;
  const int toolEvery = toolRate > 0 ? std::max(1, rate / toolRate) : 0;
  int tools = 0;
  paced(total, rate, [&](int i) {
    const std::string& chain = chains[size_t(i) % chains.size()];
    bool last = i >= total - int(chains.size());
    bool done = last || (i / int(chains.size())) % kAnswerEvents == kAnswerEvents - 1;
    std::string piece = last ? " END-" + chain : done ? " DONE" : "tok" + std::to_string(i % 10) + " ";
    bj::object data{{"chain_id", chain}, {"content", piece}, {"done", done}};
    (void)deliver(streamSub, "brain.llm.stream", std::move(data));
    if (toolEvery > 0 && i % toolEvery == 0 && !last) {
      ++tools;
      (void)deliver(nodeSub, "chain.node.appended",
                    bj::object{{"chain_id", chains[size_t(tools) % chains.size()]},
                               {"node_type", "tool_call"},
                               {"content", bj::object{{"name", "tool" + std::to_string(tools)},
                                                      {"args", bj::object{{"n", tools}}}}}});
    }
  });
  const auto lastEvent = Clock::now();
  const double loadCpu = bench::cpuMicrosOf(pid);
  // Every card ends with its chain's final text.
  std::string missing;
  auto finalShown = [&] {
    std::map<std::string, bool> ok;
    for (int i = 1;; ++i) {
      auto m = sim.message("om_" + std::to_string(i));
      if (!m)
        break;
      auto it = chats.find(m->receiveId);
      if (it != chats.end() && cardText(m->content).find("END-" + it->second) != std::string::npos)
        ok[m->receiveId] = true;
    }
    missing.clear();
    for (const auto& [chat, chain] : chats)
      if (!ok.count(chat))
        missing += " " + chat;
    return ok.size() == chats.size();
  };
  bool allFinal = false;
  while (!(allFinal = finalShown()) && Clock::now() - lastEvent < 30s)
    std::this_thread::sleep_for(10ms);
  const double catchUp = std::chrono::duration<double>(Clock::now() - lastEvent).count();
  const double runSeconds = std::chrono::duration<double>(lastEvent - runStart).count();
  const double runCpu = loadCpu - cpuStart;
  sampling = false;
  sampler.join();
  const long routingMain = routingCalls.load();

  // Stream-only edits closer than 900 ms.
  int tooClose = 0, refused = 0, accepted = 0;
  double closest = 1e9;
  {
    std::lock_guard lk(editMu);
    // An edit by stream text: accepted, the same lines as the card's
    // previous accepted edit, another thinking text, and not the final text.
    std::map<std::string, const Edit*> prev;
    std::map<std::string, Clock::time_point> lastStreamEdit;
    for (const auto& e : edits) {
      if (e.status != 200) {
        ++refused;
        continue;
      }
      ++accepted;
      auto& p = prev[e.id];
      if (p != nullptr && linesOf(p->text) == linesOf(e.text) && p->text != e.text &&
          e.text.find(" END-") == std::string::npos && e.text.find(" DONE") == std::string::npos) {
        if (auto it = lastStreamEdit.find(e.id); it != lastStreamEdit.end()) {
          double gap = std::chrono::duration<double, std::milli>(e.at - it->second).count();
          closest = std::min(closest, gap);
          // Arrival times at the simulator: 10 ms are allowed for transit jitter.
          if (gap < 890)
            ++tooClose;
        }
        lastStreamEdit[e.id] = e.at;
      }
      p = &e;
    }
  }
  long rssAt1 = 0, rssEnd = 0, rssMax = 0;
  for (const auto& [t, kib] : rss) {
    if (t <= 1.0)
      rssAt1 = kib;
    rssEnd = kib;
    rssMax = std::max(rssMax, kib);
  }

  // ---- Reference runs for the routing look-up ----
  const int refEvents = rate * 5;
  double cpuBefore = bench::cpuMicrosOf(pid);
  paced(refEvents, rate, [&](int) {
    (void)deliver(streamSub, "brain.llm.stream", bj::object{{"content", "x"}});
  });
  std::this_thread::sleep_for(500ms);
  const double cpuNoLookup = (bench::cpuMicrosOf(pid) - cpuBefore) / refEvents;
  long routingBefore = routingCalls.load();
  {
    std::lock_guard lk(hostMu);
    routingAnswerMicros.clear();
  }
  cpuBefore = bench::cpuMicrosOf(pid);
  paced(refEvents, rate, [&](int) {
    (void)deliver(streamSub, "brain.llm.stream",
                  bj::object{{"chain_id", "chain-nobody"}, {"content", "x"}});
  });
  host.waitUntil([&] { return routingCalls.load() - routingBefore >= refEvents; }, 10s);
  std::this_thread::sleep_for(200ms);
  const double cpuLookup = (bench::cpuMicrosOf(pid) - cpuBefore) / refEvents;
  const long lookups = routingCalls.load() - routingBefore;
  double hostAnswer;
  {
    std::lock_guard lk(hostMu);
    hostAnswer = median(routingAnswerMicros);
  }

  std::printf("plugin:                         %s\n", opts.exe.c_str());
  std::printf("load: %d stream events/s over %zu chains for %d s (%d events), %d tool events, "
              "%zu chats following\n",
              rate, chains.size(), seconds, total, tools, chats.size());
  std::printf("pluginsdk.event_queue_full:     %ld\n", queueFull.load());
  std::printf("every card shows its final text: %s, %.3f s after the last event%s%s\n",
              allFinal ? "yes" : "NO", catchUp, missing.empty() ? "" : "; missing in", missing.c_str());
  std::printf("edits: %d accepted, %d refused for the per-message rate; stream-only edits of one "
              "card closer than 900 ms (arrival times, 10 ms jitter allowed): %d (closest %.1f ms)\n",
              accepted, refused, tooClose, closest);
  std::printf("sends: %zu\n", sim.requests(feishusim::route::kSend).size());
  std::printf("plugin CPU while events came: %.1f%% of one core over %.1f s, %.1f us per stream event\n",
              100.0 * runCpu / (runSeconds * 1e6), runSeconds, runCpu / total);
  std::printf("plugin RSS: %ld KiB at 1 s, %ld KiB at the end, %ld KiB peak\n", rssAt1, rssEnd,
              rssMax);
  std::printf("routing look-up: %.2f routing.list calls per event in the main run, %ld "
              "chain.main.get calls in all; host answers routing.list in %.0f us (median)\n",
              double(routingMain) / total, mainCalls.load(), hostAnswer);
  std::printf("routing look-up cost: plugin CPU per event %.1f us without the look-up, %.1f us "
              "with it (%ld look-ups): %.1f us per look-up\n",
              cpuNoLookup, cpuLookup, lookups, cpuLookup - cpuNoLookup);

  plugin->closeStdin();
  auto status = plugin->wait(10s);
  return status == std::optional<int>(0) && allFinal && queueFull == 0 && tooClose == 0 ? 0 : 1;
}
