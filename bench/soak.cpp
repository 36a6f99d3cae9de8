// Soak run of the real plugin executable: mixed traffic at a steady rate for
// a long time against the Feishu simulator and the fake host, watching the
// plugin's resident memory, open descriptors and threads.
//
//   soak [minutes=30]
//
// Every second, the traffic is:
//  - 2 chat messages over the long connection (one an image message every
//    10 s, whose image the plugin downloads) and 1 command ("/chains",
//    "/help", "/chain", "/settings", "/skills", "/models", "/subchains" in
//    turn), each perceived or answered through the host;
//  - 1 card action (a page of the chains card, or switching a chat's chain);
//  - 20 model stream pieces over three followed chains (answers of 40 pieces,
//    each ended by "done") and 1 tool event, which edit the broadcast cards;
//  - 1 transmission (a markdown text; every 5th with an uploaded image,
//    every 7th with an uploaded file).
// Command replies are deleted again after 5 s.
//
// Once a minute the plugin's resident memory (VmRSS), open descriptors
// (/proc/<pid>/fd) and threads are printed: at the minute's end and the
// lowest and highest of the once-a-second samples (requests in flight run on
// threads of their own, so the count moves within a minute), with the
// traffic of the minute and any failures. The first two minutes are warm-up;
// at the end the figures of the third minute are compared with those of the
// last: resident memory may grow by at most 5% plus 2 MiB, the lowest
// descriptor and thread counts by at most 2. The tool ends by itself and
// exits non-zero when the figures grew, traffic failed or the plugin did not
// end cleanly.
//
// The plugin executable is the one built with this tool unless the
// environment variable FEISHU_BOT_EXE names another.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "feishusim/sim.h"
#include "plugin_bench.h"
#include "host.h"
#include "support/json.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr int kStreamPerSecond = 20;
constexpr int kAnswerPieces = 40;
constexpr auto kWarmUpMinutes = 2;

std::string encode(const bj::value& v) {
  return support::json::encode(v).value();
}

// Resident memory (KiB), open descriptors and threads of a process.
struct Usage {
  long rssKib = 0;
  long fds = 0;
  long threads = 0;
};

Usage usageOf(pid_t pid) {
  Usage u;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream in(proc + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:")
      in >> u.rssKib;
    else if (key == "Threads:")
      in >> u.threads;
    in.ignore(1 << 20, '\n');
  }
  std::error_code ec;
  for (fs::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec))
    ++u.fds;
  return u;
}

bj::object messageEvent(long n, const std::string& chatId, const std::string& type,
                        const std::string& content) {
  const std::string id = "om_soak_" + std::to_string(n);
  return bj::object{
      {"schema", "2.0"},
      {"header", bj::object{{"event_id", "ev_" + id}, {"event_type", "im.message.receive_v1"}}},
      {"event",
       bj::object{{"sender", bj::object{{"sender_id", bj::object{{"open_id", "ou_soak"}}}}},
                  {"message", bj::object{{"message_id", id},
                                         {"chat_id", chatId},
                                         {"chat_type", "group"},
                                         {"message_type", type},
                                         {"content", content}}}}}};
}

bj::object cardActionEvent(long n, const std::string& chatId, bj::object value) {
  return bj::object{
      {"schema", "2.0"},
      {"header", bj::object{{"event_id", "ev_card_" + std::to_string(n)},
                            {"event_type", "card.action.trigger"}}},
      {"event", bj::object{{"operator", bj::object{{"open_id", "ou_soak"}}},
                           {"action", bj::object{{"tag", "button"}, {"value", std::move(value)}}},
                           {"context", bj::object{{"open_chat_id", chatId},
                                                  {"open_message_id", "om_card"}}}}}};
}

// One minute's figures.
struct Minute {
  Usage end;
  Usage low{1L << 40, 1L << 40, 1L << 40};
  Usage high;
  void add(const Usage& u) {
    low.rssKib = std::min(low.rssKib, u.rssKib);
    low.fds = std::min(low.fds, u.fds);
    low.threads = std::min(low.threads, u.threads);
    high.rssKib = std::max(high.rssKib, u.rssKib);
    high.fds = std::max(high.fds, u.fds);
    high.threads = std::max(high.threads, u.threads);
    end = u;
  }
};

// Counters of the traffic and its failures, over the run.
struct Counters {
  std::atomic<long> pushed{0}, pushFailed{0}, acks{0}, acksNot200{0};
  std::atomic<long> streamEvents{0}, toolEvents{0}, deliverFailed{0};
  std::atomic<long> transmissions{0}, transmissionsFailed{0};
  std::atomic<long> sends{0}, edits{0}, deletes{0}, uploads{0}, downloads{0}, feishuRefused{0};
  std::atomic<long> errorLines{0}, warnLines{0};
};

} // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 30;
  if (!(minutes > 0)) {
    std::fprintf(stderr, "usage: %s [minutes=30]\n", argv[0]);
    return 2;
  }
  const auto runFor = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::ratio<60>>(minutes));

  const fs::path dir = fs::temp_directory_path() / ("feishu-soak-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "downloads");
  const std::string imagePath = (dir / "chart.png").string();
  const std::string filePath = (dir / "notes.txt").string();
  std::ofstream(imagePath, std::ios::binary)
      << std::string("\x89PNG\r\n\x1a\n", 8) << std::string(4000, '\x42');
  std::ofstream(filePath, std::ios::binary) << std::string(6000, 'n');

  Counters count;
  std::mutex lastMu;
  std::string lastError, lastFeishuRefusal;

  feishusim::Simulator sim;
  feishusim::Options simOpts;
  simOpts.onRequest = [&](const feishusim::Request& r, const feishusim::Outcome& o) {
    if (r.route == feishusim::route::kSend)
      ++count.sends;
    else if (r.route == feishusim::route::kUpdate)
      ++count.edits;
    else if (r.route == feishusim::route::kRemove)
      ++count.deletes;
    else if (r.route == feishusim::route::kUploadImage || r.route == feishusim::route::kUploadFile)
      ++count.uploads;
    else if (r.route == feishusim::route::kImage || r.route == feishusim::route::kResource)
      ++count.downloads;
    // Edits refused for the per-message rate are the plugin's pacing at work;
    // anything else refused is a failure.
    if (o.kind != feishusim::Outcome::Kind::Answered || o.status >= 300) {
      if (r.route == feishusim::route::kUpdate && o.status == 400)
        return;
      ++count.feishuRefused;
      std::lock_guard lk(lastMu);
      lastFeishuRefusal = r.method + " " + r.target + " -> " + std::to_string(o.status);
    }
  };
  simOpts.groupMessagePermission = true; // the events carry no mention
  if (auto st = sim.start(simOpts); !st) {
    std::fprintf(stderr, "simulator: %s\n", st.error().message.c_str());
    return 1;
  }
  // The chats the bot is in; it administers the one commands are typed in.
  for (const char* chat : {"oc_s1", "oc_s3", "oc_out", "oc_main"})
    sim.addChat(chat);
  sim.addChat("oc_cmd", {.botAdmin = true});
  const std::string imageKey = "img_soak";
  sim.addResource(imageKey, std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\x17'),
                  "image/png");

  const std::vector<std::string> chains = {"c_1", "c_2", "c_main"};
  devhost::SpawnOptions opts;
  opts.exe = bench::pluginExe();
  opts.onStderrLine = [&](const std::string& line) {
    if (line.find("level=ERROR") != std::string::npos ||
        line.find(" ERROR ") != std::string::npos) {
      ++count.errorLines;
      std::lock_guard lk(lastMu);
      lastError = line;
    } else if (line.find("level=WARN") != std::string::npos ||
               line.find(" WARN ") != std::string::npos) {
      ++count.warnLines;
    }
  };
  opts.configureHost = [&](devhost::FakeHost& host) {
    host.addChain(bj::object{{"id", "c_main"},
                             {"is_main", true},
                             {"status", "active"},
                             {"created_at", "2026-01-01T00:00:00Z"}});
    for (int i = 1; i <= 25; ++i)
      host.addChain(bj::object{{"id", "c_" + std::to_string(i)},
                               {"parent_chain_id", "c_main"},
                               {"is_main", false},
                               {"status", i % 4 == 0 ? "completed" : "active"},
                               {"alias", "soak chain " + std::to_string(i)},
                               {"node_count", i},
                               {"created_at", "2026-02-01T00:00:00Z"}});
    host.bindRoute("feishu:chat:oc_s1", "c_1");
    host.bindRoute("feishu:chat:oc_s2", "c_2");
  };
  auto plugin = bench::startPlugin(opts, bj::object{{"app_id", "cli_soak"},
                                                    {"app_secret", "soak-secret"},
                                                    {"api_base", sim.baseUrl()},
                                                    {"stream_enabled", true},
                                                    {"download_dir", (dir / "downloads").string()},
                                                    {"auto_delete_delay_seconds", 5}});
  if (!plugin)
    return 1;
  auto& host = plugin->host();
  std::string streamSub, nodeSub;
  if (!bench::waitForBroadcast(sim, host, streamSub, nodeSub))
    return 1;
  host.setRecording(false);
  const pid_t pid = plugin->pid();

  std::mutex stopMu;
  std::condition_variable stopCv;
  bool stopping = false;
  // Sleeps until `until` or the end of the run; false at the end.
  auto sleepUntil = [&](Clock::time_point until) {
    std::unique_lock lk(stopMu);
    return !stopCv.wait_until(lk, until, [&] { return stopping; });
  };

  // Transmissions, one a second, each waiting for its answer.
  std::thread transmitter([&] {
    const auto start = Clock::now();
    for (long n = 0; sleepUntil(start + n * 1s); ++n) {
      bj::array parts{
          bj::object{{"type", "text"}, {"text", "**soak** transmission " + std::to_string(n)}}};
      if (n % 5 == 0)
        parts.push_back(bj::object{{"type", "image"}, {"file_path", imagePath}});
      if (n % 7 == 0)
        parts.push_back(bj::object{{"type", "file"}, {"file_path", filePath}});
      const std::string chat = n % 2 ? "oc_s1" : "oc_out";
      auto r = host.request(
          "transmission.send",
          bj::object{{"target", bj::object{{"platform", "feishu"}, {"platform_chat_id", chat}}},
                     {"message", bj::object{{"parts", std::move(parts)}}}},
          30s);
      ++count.transmissions;
      const bj::value* result = r ? r->resultValue() : nullptr;
      const bj::value* ok =
          result && result->is_object() ? result->as_object().if_contains("success") : nullptr;
      if (!ok || !ok->is_bool() || !ok->as_bool()) {
        ++count.transmissionsFailed;
        std::lock_guard lk(lastMu);
        lastError = "transmission: " + (r ? devhost::describe(*r) : r.error().message);
      }
    }
  });

  // Usage sampled once a second into the current minute.
  std::mutex minuteMu;
  Minute current;
  std::vector<Minute> done;
  std::thread sampler([&] {
    const auto start = Clock::now();
    for (long s = 1; sleepUntil(start + s * 1s); ++s) {
      Usage u = usageOf(pid);
      std::lock_guard lk(minuteMu);
      current.add(u);
    }
  });

  std::printf("soak of %s for %.1f minutes\n", opts.exe.c_str(), minutes);
  std::printf("%6s %10s %10s %10s %5s %5s %5s %7s %7s %7s | %7s %6s %6s %5s %5s %6s %6s %5s %5s\n",
              "minute", "rss KiB", "rss min", "rss max", "fds", "fmin", "fmax", "threads", "tmin",
              "tmax", "events", "stream", "tools", "trans", "sends", "edits", "delete", "fail",
              "err");
  std::fflush(stdout);

  // The traffic: ten ticks a second.
  const auto start = Clock::now();
  const auto end = start + runFor;
  long tick = 0, events = 0, cards = 0, piece = 0, tools = 0;
  auto nextMinute = start + 1min;
  auto push = [&](const std::string& id, const bj::object& event) {
    ++count.pushed;
    if (!sim.pushEvent(id, encode(event)))
      ++count.pushFailed;
  };
  auto printMinute = [&](int index) {
    Minute m;
    {
      std::lock_guard lk(minuteMu);
      m = current;
      current = Minute{};
    }
    if (m.high.rssKib == 0)
      m.add(usageOf(pid));
    done.push_back(m);
    // Acknowledgements of the minute; then the simulator forgets what it
    // recorded, so that its own memory stays bounded.
    for (const auto& a : sim.acks()) {
      ++count.acks;
      if (!a.payload || a.payload->find("\"code\":200") == std::string::npos)
        ++count.acksNot200;
    }
    sim.clear();
    const long failures = count.pushFailed + count.acksNot200 + count.deliverFailed +
                          count.transmissionsFailed + count.feishuRefused;
    std::printf("%6d %10ld %10ld %10ld %5ld %5ld %5ld %7ld %7ld %7ld | %7ld %6ld %6ld %5ld %5ld "
                "%6ld %6ld %5ld %5ld\n",
                index, m.end.rssKib, m.low.rssKib, m.high.rssKib, m.end.fds, m.low.fds, m.high.fds,
                m.end.threads, m.low.threads, m.high.threads, count.pushed.load(),
                count.streamEvents.load(), count.toolEvents.load(), count.transmissions.load(),
                count.sends.load(), count.edits.load(), count.deletes.load(), failures,
                count.errorLines.load());
    std::fflush(stdout);
  };

  static const char* const kCommands[] = {"/chains", "/help",   "/chain",    "/settings",
                                          "/skills", "/models", "/subchains"};
  int minuteIndex = 1;
  for (;; ++tick) {
    const auto due = start + tick * 100ms;
    if (due >= end)
      break;
    if (due >= nextMinute) {
      printMinute(minuteIndex++);
      nextMinute += 1min;
    }
    if (auto now = Clock::now(); now < due)
      std::this_thread::sleep_for(due - now);
    const int k = int(tick % 10);

    // Model stream: two pieces a tick over three chains.
    for (int i = 0; i < kStreamPerSecond / 10; ++i, ++piece) {
      const std::string& chain = chains[std::size_t(piece) % chains.size()];
      const bool answerDone = (piece / long(chains.size())) % kAnswerPieces == kAnswerPieces - 1;
      bj::object data{{"chain_id", chain},
                      {"content", answerDone ? " done." : "tok" + std::to_string(piece % 10) + " "},
                      {"done", answerDone}};
      ++count.streamEvents;
      if (!host.deliverEvent(streamSub, bj::object{{"type", "brain.llm.stream"}, {"data", data}}))
        ++count.deliverFailed;
    }
    switch (k) {
    case 0: // a chat message, an image every 10 s
      ++events;
      if (tick % 100 == 0)
        push("om_soak_" + std::to_string(events),
             messageEvent(events, "oc_main", "image", encode(bj::object{{"image_key", imageKey}})));
      else
        push("om_soak_" + std::to_string(events),
             messageEvent(events, "oc_main", "text",
                          encode(bj::object{{"text", "soak message " + std::to_string(events)}})));
      break;
    case 2: { // a command
      ++events;
      const char* cmd = kCommands[std::size_t(tick / 10) % std::size(kCommands)];
      push("om_soak_" + std::to_string(events),
           messageEvent(events, "oc_cmd", "text", encode(bj::object{{"text", cmd}})));
      break;
    }
    case 4: { // a card action
      ++cards;
      bj::object value;
      if (cards % 3 == 0)
        value = {{"action", "switch_chain"}, {"chain_id", cards % 2 ? "c_3" : "c_5"}};
      else
        value = {{"action", "chains_page"}, {"page", cards % 3}};
      push("card_soak_" + std::to_string(cards),
           cardActionEvent(cards, cards % 3 == 0 ? "oc_s3" : "oc_cmd", std::move(value)));
      break;
    }
    case 5: // a message in a chat that follows a chain
      ++events;
      push("om_soak_" + std::to_string(events),
           messageEvent(events, "oc_s1", "text",
                        encode(bj::object{{"text", "follow-up " + std::to_string(events)}})));
      break;
    case 6: { // a tool event
      ++tools;
      ++count.toolEvents;
      bj::object data{{"chain_id", chains[std::size_t(tools) % chains.size()]},
                      {"node_type", "tool_call"},
                      {"content", bj::object{{"name", "tool" + std::to_string(tools % 4)},
                                             {"args", bj::object{{"n", tools}}}}}};
      if (!host.deliverEvent(nodeSub, bj::object{{"type", "chain.node.appended"}, {"data", data}}))
        ++count.deliverFailed;
      break;
    }
    default:
      break;
    }
  }
  {
    std::lock_guard lk(stopMu);
    stopping = true;
  }
  stopCv.notify_all();
  transmitter.join();
  sampler.join();
  printMinute(minuteIndex);

  // Let the last replies and deletions finish, then end the plugin.
  std::this_thread::sleep_for(6s);
  plugin->closeStdin();
  const auto status = plugin->wait(15s);

  std::printf(
      "traffic: %ld events pushed (%ld acknowledged, %ld not with 200, %ld pushes failed), "
      "%ld stream and %ld tool events (%ld not delivered), %ld transmissions (%ld failed)\n",
      count.pushed.load(), count.acks.load(), count.acksNot200.load(), count.pushFailed.load(),
      count.streamEvents.load(), count.toolEvents.load(), count.deliverFailed.load(),
      count.transmissions.load(), count.transmissionsFailed.load());
  std::printf("feishu: %ld sends, %ld edits, %ld deletes, %ld uploads, %ld downloads, %ld refused "
              "(edits refused for the rate not counted)\n",
              count.sends.load(), count.edits.load(), count.deletes.load(), count.uploads.load(),
              count.downloads.load(), count.feishuRefused.load());
  std::printf("plugin log: %ld ERROR lines, %ld WARN lines\n", count.errorLines.load(),
              count.warnLines.load());
  {
    std::lock_guard lk(lastMu);
    if (!lastError.empty())
      std::printf("last error: %s\n", lastError.c_str());
    if (!lastFeishuRefusal.empty())
      std::printf("last refused Feishu request: %s\n", lastFeishuRefusal.c_str());
  }

  bool flat = true;
  if (done.size() > std::size_t(kWarmUpMinutes) + 1) {
    const Minute& first = done[kWarmUpMinutes];
    const Minute& last = done.back();
    const long rssLimit = first.end.rssKib + first.end.rssKib / 20 + 2048;
    flat = last.end.rssKib <= rssLimit && last.low.fds <= first.low.fds + 2 &&
           last.low.threads <= first.low.threads + 2;
    std::printf("after warm-up (minute %d -> %zu): rss %ld -> %ld KiB (limit %ld), lowest fds %ld "
                "-> %ld, lowest threads %ld -> %ld: %s\n",
                kWarmUpMinutes + 1, done.size(), first.end.rssKib, last.end.rssKib, rssLimit,
                first.low.fds, last.low.fds, first.low.threads, last.low.threads,
                flat ? "flat" : "GROWING");
  } else {
    std::printf("run too short to compare after warm-up (%d minutes)\n", kWarmUpMinutes);
  }
  std::printf("plugin exit: %s\n",
              status ? ("status " + std::to_string(*status)).c_str() : "did not end in 15 s");
  fs::remove_all(dir);

  const long failures = count.pushFailed + count.acksNot200 + count.deliverFailed +
                        count.transmissionsFailed + count.feishuRefused;
  return flat && failures == 0 && status == std::optional<int>(0) ? 0 : 1;
}
