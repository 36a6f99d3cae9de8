// Latency of the chat commands through the real plugin executable: the
// Feishu simulator pushes "/chains" messages and page-button card actions
// over the long connection; the fake host holds 10, 1,000 and 10,000 chains
// and answers every call at once.
//
//   commands_bench [rounds=40] [chains]   (chains: one host size only)
//
// For each host size, per round:
//  - /chains: from the event frame's push to the chains card's send request
//    reaching the simulator (its head read, before the simulator looks at it);
//  - page button: from the card-action frame's push to its acknowledgement
//    (which carries the redrawn card) reaching the simulator.
// Both are reported as the median and 90th percentile of the whole time and
// of the plugin's own share: the whole time less the host's time between
// reading each of the plugin's requests and writing its answer (the host
// keeps the chain list's answer encoded; writing it waits for the plugin to
// read it, which the plugin parses as it arrives).
// Rounds start at least 250 ms apart: each sends a card into the one chat,
// and Feishu (as the simulator) takes at most 5 sends a second into a chat,
// so faster rounds would measure the plugin's wait for its turn.
// The plugin executable is the one built with this tool unless
// FEISHU_BOT_EXE names another.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "feishusim/sim.h"
#include "plugin_bench.h"
#include "host.h"
#include "support/json.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace bj = boost::json;

std::string encode(const bj::value& v) { return support::json::encode(v).value(); }

std::string textEvent(const std::string& id, const std::string& text) {
  return encode(bj::object{
      {"schema", "2.0"},
      {"header", bj::object{{"event_id", "ev_" + id}, {"event_type", "im.message.receive_v1"}}},
      {"event",
       bj::object{{"sender", bj::object{{"sender_id", bj::object{{"open_id", "ou_bench"}}}}},
                  {"message", bj::object{{"message_id", id},
                                         {"chat_id", "oc_bench"},
                                         {"chat_type", "group"},
                                         {"message_type", "text"},
                                         {"content", encode(bj::object{{"text", text}})}}}}}});
}

std::string pageEvent(const std::string& id, long long page) {
  return encode(bj::object{
      {"schema", "2.0"},
      {"header", bj::object{{"event_id", "ev_" + id}, {"event_type", "card.action.trigger"}}},
      {"event", bj::object{{"operator", bj::object{{"open_id", "ou_bench"}}},
                           {"action", bj::object{{"tag", "button"},
                                                 {"value", bj::object{{"action", "chains_page"},
                                                                      {"page", page}}}}},
                           {"context", bj::object{{"open_chat_id", "oc_bench"},
                                                  {"open_message_id", "om_card"}}}}}});
}

struct Stats {
  double p50 = 0, p90 = 0;
};
Stats stats(std::vector<double> v) {
  if (v.empty())
    return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)]};
}
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Host-side time spent answering the plugin's requests: request read to
// answer written, summed over a window.
struct HostClock {
  std::mutex mu;
  std::map<std::string, Clock::time_point> open; // request id -> read at
  Clock::duration spent{};
  void observe(bool fromPlugin, const bus::Envelope& env) {
    auto t = Clock::now();
    std::lock_guard lk(mu);
    if (fromPlugin && env.kind == "REQUEST")
      open[env.id] = t;
    else if (!fromPlugin && (env.kind == "RESPONSE" || env.kind == "ERROR")) {
      if (auto it = open.find(env.id); it != open.end()) {
        spent += t - it->second;
        open.erase(it);
      }
    }
  }
  Clock::duration take() {
    std::lock_guard lk(mu);
    return std::exchange(spent, Clock::duration{});
  }
};

int runSize(int chains, int rounds) {
  std::mutex sendMu;
  std::vector<Clock::time_point> sendsAt;
  feishusim::Simulator sim;
  feishusim::Options so;
  so.onRequest = [&](const feishusim::Request& r, const feishusim::Outcome&) {
    if (r.route == feishusim::route::kSend) {
      std::lock_guard lk(sendMu);
      sendsAt.push_back(r.receivedAt);
    }
  };
  so.groupMessagePermission = true; // the command events carry no mention
  if (!sim.start(so)) {
    std::fprintf(stderr, "simulator did not start\n");
    return 1;
  }
  // The bot administers the group, so every command's message is recalled.
  sim.addChat("oc_bench", {.botAdmin = true});
  HostClock hostClock;
  devhost::SpawnOptions opts;
  opts.exe = bench::pluginExe();
  opts.configureHost = [&](devhost::FakeHost& host) {
    bj::array all;
    auto add = [&](bj::object c) {
      all.push_back(c);
      host.addChain(std::move(c));
    };
    add(bj::object{{"id", "c_main"}, {"is_main", true}, {"status", "active"},
                   {"created_at", "2026-01-01T00:00:00Z"}});
    for (int i = 1; i < chains; ++i) {
      char id[16], created[40];
      std::snprintf(id, sizeof id, "c_%05d", i);
      std::snprintf(created, sizeof created, "2026-02-01T00:00:00.%05dZ", (i * 7919) % 100000);
      add(bj::object{{"id", id},
                     {"parent_chain_id", "c_main"},
                     {"is_main", false},
                     {"status", i % 3 == 0 ? "completed" : "active"},
                     {"alias", std::string("chain number ") + id},
                     {"purpose", "benchmark chain"},
                     {"node_count", i},
                     {"created_at", created},
                     {"updated_at", created}});
    }
    // The host keeps its list's answer ready (the plugin asks for every
    // status), so that building, encoding and freeing a tree of thousands of
    // records on the host's one reading thread does not delay its next read
    // and count as the plugin's time.
    auto ready = std::make_shared<const std::string>(encode(bj::object{{"chains", std::move(all)}}));
    host.setHandler("chain.list",
                    [ready](const bus::Envelope&) { return devhost::HostReply::okRaw(ready); });
    host.setObserver([&](bool fromPlugin, const bus::Envelope& env) {
      hostClock.observe(fromPlugin, env);
    });
  };
  auto plugin = bench::startPlugin(opts, bj::object{{"app_id", "cli_bench"},
                                                    {"app_secret", "bench-secret"},
                                                    {"api_base", sim.baseUrl()},
                                                    {"stream_enabled", false},
                                                    {"auto_delete_delay_seconds", -1}});
  if (!plugin)
    return 1;
  auto& host = plugin->host();
  if (!sim.waitForWsConnections(1, 10s)) {
    std::fprintf(stderr, "no long connection\n");
    return 1;
  }
  host.setRecording(false);

  const long long pages = (chains + 9) / 10;
  std::vector<double> listAll, listOwn, pageAll, pageOwn;
  std::size_t acks = 0;
  const int warmup = 3;
  auto nextRound = Clock::now();
  for (int round = 0; round < warmup + rounds; ++round) {
    std::this_thread::sleep_until(nextRound);
    nextRound = Clock::now() + 250ms;
    // /chains
    const std::string id = "om_b" + std::to_string(round);
    std::size_t before;
    {
      std::lock_guard lk(sendMu);
      before = sendsAt.size();
    }
    (void)hostClock.take();
    auto t0 = Clock::now();
    if (!sim.pushEvent(id, textEvent(id, "/chains"))) {
      std::fprintf(stderr, "push failed\n");
      return 1;
    }
    if (!sim.waitForAcks(++acks, 20s)) {
      std::fprintf(stderr, "no acknowledgement\n");
      return 1;
    }
    Clock::time_point sentAt;
    {
      std::lock_guard lk(sendMu);
      if (sendsAt.size() <= before) {
        std::fprintf(stderr, "no card sent\n");
        return 1;
      }
      sentAt = sendsAt[before];
    }
    auto hostSpent = hostClock.take();
    if (round >= warmup) {
      listAll.push_back(ms(sentAt - t0));
      listOwn.push_back(ms(sentAt - t0 - hostSpent));
    }

    // Page button
    const std::string cid = "card_b" + std::to_string(round);
    auto t1 = Clock::now();
    if (!sim.pushEvent(cid, pageEvent(cid, round % pages))) {
      std::fprintf(stderr, "push failed\n");
      return 1;
    }
    if (!sim.waitForAcks(++acks, 20s)) {
      std::fprintf(stderr, "no acknowledgement\n");
      return 1;
    }
    auto ack = sim.acks().back();
    hostSpent = hostClock.take();
    if (!ack.payload || ack.payload->find("\"data\":null") != std::string::npos) {
      std::fprintf(stderr, "the page button's acknowledgement has no card\n");
      return 1;
    }
    if (round >= warmup) {
      pageAll.push_back(ms(ack.at - t1));
      pageOwn.push_back(ms(ack.at - t1 - hostSpent));
    }
    sim.clear();
    acks = 0;
    std::lock_guard lk(sendMu);
    sendsAt.clear();
  }
  auto la = stats(listAll), lo = stats(listOwn), pa = stats(pageAll), po = stats(pageOwn);
  std::printf("%6d chains  /chains  all p50 %7.3f ms p90 %7.3f ms | plugin p50 %7.3f ms p90 %7.3f ms\n",
              chains, la.p50, la.p90, lo.p50, lo.p90);
  std::printf("%6d chains  page     all p50 %7.3f ms p90 %7.3f ms | plugin p50 %7.3f ms p90 %7.3f ms\n",
              chains, pa.p50, pa.p90, po.p50, po.p90);
  std::fflush(stdout);
  plugin->closeStdin();
  if (plugin->wait(10s) != std::optional<int>(0)) {
    std::fprintf(stderr, "the plugin did not end cleanly\n");
    return 1;
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
  if (rounds < 1)
    rounds = 1;
  if (argc > 2)
    return runSize(std::max(1, std::atoi(argv[2])), rounds);
  for (int chains : {10, 1000, 10000})
    if (int rc = runSize(chains, rounds); rc != 0)
      return rc;
  return 0;
}
