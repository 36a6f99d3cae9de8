// Load tool for the live broadcast. The fake host streams small
// "brain.llm.stream" events of four chains to the real plugin executable,
// plus tool events, while five chats follow the chains (three bound chains,
// one of them in two chats, and the main chain in a recently active chat).
// Each chain's stream is a run of answers of kAnswerEvents pieces, each ended
// by "done" (a card shows the first 3500 bytes of an answer, so the answers
// are kept shorter than that). Every piece carries a token of its own
// ("t<event number>"), so that each card update tells which pieces it shows.
// The host and the Feishu simulator answer at once.
//
//   broadcast_load [stream-events-per-second=2000] [seconds=10]
//                  [tool-events-per-second=20] [--card message|cardkit|auto|both]
//                  [--runs N] [--chats N] [--no-reference] [--trace]
//
// --card sets the plugin's "stream_card" (both: a message run, then a
// cardkit run; the default). --runs repeats each mode with a fresh plugin
// and simulator and reports medians. --chats keeps only the first N of the
// five following chats (1: one card streams alone). --no-reference skips the
// two 5 s reference runs that price the routing look-up. --trace prints, on
// stderr, every accepted update that shows an answer: its chat, when the
// simulator received it, and the newest piece it holds.
//
// Reported per mode:
//  - whether the plugin kept up: "pluginsdk.event_queue_full" lines, and how
//    long after the last event every card showed its chain's final text
//    (and its chain's latest tool line);
//  - refusals: every answer of the simulator other than 200, by route and
//    status, and every card entity call it refused, by route and code;
//  - updates per card per second: the most accepted updates of one card
//    (message edits; card entity operations) in any one-second window;
//  - card message mode: stream-only edits of one card closer than 900 ms
//    (edits between which no tool line or status changed and that no "done"
//    forced; each must be at least 900 ms apart);
//  - latency: from the host sending a piece to the simulator receiving the
//    first accepted update whose answer shows it (for a card entity's first
//    text: the send of the message that carries it), p50, p99 and max over
//    every piece some update showed; pieces shown together each count;
//  - the plugin's CPU use over the run (share of one core) and per event,
//    and its resident memory at 1 s and at the end (sampled every 100 ms);
//  - the routing look-up: host round trips (routing.list) per event, the
//    host's median time to answer one, and the plugin's CPU per event for
//    events dropped before the look-up (no chain id) against events of a
//    chain that nobody follows (look-up, no card).
//
// The cards are read in either layout: card JSON 2.0 with elements by
// element_id ("reasoning", "answer", "tools", "status"), and the older card
// of one div whose text is "💭 <label>\n\n" + text + tool lines.
//
// The plugin executable is the one built with this tool unless the
// environment variable FEISHU_BOT_EXE names another. The run ends by itself.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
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

// Pieces of one answer of a chain; with "t<n> " pieces the answer stays well
// under the 3500 bytes a card shows.
constexpr int kAnswerEvents = 300;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace bj = boost::json;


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

std::string stringAt(const bj::value* v) {
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

const bj::value* memberOf(const bj::value& v, std::string_view key) {
  return v.is_object() ? v.as_object().if_contains(key) : nullptr;
}

// What a broadcast card shows, read from either card layout.
struct CardView {
  bool parsed = false;
  std::string answer; // the old card: reasoning and answer together
  std::string tools;
  std::string status; // empty in the old card
};

// The tool-line part of the old card's text (everything from the first
// line on).
std::string linesOf(const std::string& text) {
  if (text.starts_with("🔧"))
    return text;
  auto at = text.find("\n\n🔧");
  return at == std::string::npos ? std::string() : text.substr(at);
}

// A markdown element's text: "content", or "text"."content" of a div.
std::string elementContent(const bj::value& e) {
  if (const auto* c = memberOf(e, "content"); c && c->is_string())
    return std::string(c->as_string());
  if (const auto* t = memberOf(e, "text"))
    return stringAt(memberOf(*t, "content"));
  return {};
}

CardView readCard(std::string_view json) {
  CardView view;
  auto v = support::json::parse(json);
  if (!v || !v->is_object())
    return view;
  // Card JSON 2.0: body.elements, each known by its element_id.
  if (const auto* body = memberOf(*v, "body")) {
    const auto* els = memberOf(*body, "elements");
    if (!els || !els->is_array())
      return view;
    view.parsed = true;
    for (const auto& e : els->as_array()) {
      std::string id = stringAt(memberOf(e, "element_id"));
      if (id == "answer")
        view.answer = elementContent(e);
      else if (id == "tools")
        view.tools = elementContent(e);
      else if (id == "status")
        view.status = elementContent(e);
    }
    return view;
  }
  // The old card: one div, "💭 <label>\n\n" + text + "\n\n" + tool lines.
  const auto* els = memberOf(*v, "elements");
  if (!els || !els->is_array() || els->as_array().empty())
    return view;
  std::string text = elementContent(els->as_array()[0]);
  view.parsed = true;
  view.tools = linesOf(text);
  std::string head = text.substr(0, text.size() - view.tools.size());
  if (head.starts_with("💭 "))
    if (auto at = head.find("\n\n"); at != std::string::npos)
      head = head.substr(at + 2);
  view.answer = head;
  return view;
}

// The newest piece an answer shows: the number of its last "t<n>" token.
std::optional<int> newestPiece(const std::string& answer) {
  std::optional<int> newest;
  for (size_t i = 0; i < answer.size(); ++i) {
    if (answer[i] != 't' || (i > 0 && answer[i - 1] != ' ' && answer[i - 1] != '\n'))
      continue;
    size_t j = i + 1;
    int n = 0;
    while (j < answer.size() && answer[j] >= '0' && answer[j] <= '9')
      n = n * 10 + (answer[j++] - '0');
    if (j > i + 1 && (j == answer.size() || answer[j] == ' '))
      newest = n;
  }
  return newest;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  size_t at = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
  return v[at];
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// The most of these times within any one second.
int maxInOneSecond(std::vector<Clock::time_point> times) {
  std::sort(times.begin(), times.end());
  int best = 0;
  size_t lo = 0;
  for (size_t hi = 0; hi < times.size(); ++hi) {
    while (times[hi] - times[lo] >= 1s)
      ++lo;
    best = std::max(best, int(hi - lo + 1));
  }
  return best;
}

struct Settings {
  int rate = 2000;
  int seconds = 10;
  int toolRate = 20;
  int chats = 5;
  bool reference = true;
  bool trace = false; // every update that shows an answer, on stderr
};

// The figures of one run; text holds what is not a number.
struct Figures {
  std::map<std::string, double> n;
  std::vector<std::string> notes;
  bool ok = true;
};

// A card update as the simulator received it.
struct Update {
  Clock::time_point at;
  std::string route;
  std::string id;     // message id (edit), card id (card entity call)
  std::string chatId; // known for sends
  std::string element;
  int status = 0;
  CardView view;     // the whole card (send, edit)
  std::string text;  // a card entity element's new text
  std::string cardId; // a send that carries a card entity
};

std::optional<Figures> runOnce(const std::string& mode, const Settings& cfg) {
  const int rate = cfg.rate, seconds = cfg.seconds, toolRate = cfg.toolRate;
  const std::vector<std::string> chains = {"chain-bound-0", "chain-bound-1", "chain-bound-2",
                                           "chain-main-00"};
  // chat -> chain it follows
  const std::vector<std::pair<std::string, std::string>> allChats = {{"oc_b0", chains[0]},
                                                                     {"oc_b1", chains[1]},
                                                                     {"oc_b2", chains[2]},
                                                                     {"oc_b2bis", chains[2]},
                                                                     {"oc_main", chains[3]}};
  std::map<std::string, std::string> chats(allChats.begin(),
                                           allChats.begin() + std::clamp(cfg.chats, 1, 5));
  auto chainIndex = [&](const std::string& chain) {
    return int(std::find(chains.begin(), chains.end(), chain) - chains.begin());
  };

  feishusim::Simulator sim;
  std::mutex recMu;
  std::condition_variable recCv;
  std::uint64_t answered = 0;
  std::vector<Update> updates;
  std::map<std::pair<std::string, int>, int> notOk; // (route, status) -> count
  std::map<std::string, std::string> createdCard;   // card id -> its JSON when created
  feishusim::Options simOpts;
  simOpts.onRequest = [&](const feishusim::Request& r, const feishusim::Outcome& o) {
    Update u;
    u.at = r.receivedAt;
    u.route = r.route;
    u.status = o.kind == feishusim::Outcome::Kind::Answered ? o.status : 0;
    const bj::value* body = r.json ? &*r.json : nullptr;
    bool keep = false;
    if (body && r.route == feishusim::route::kSend) {
      u.chatId = stringAt(memberOf(*body, "receive_id"));
      std::string content = stringAt(memberOf(*body, "content"));
      auto parsed = support::json::parse(content);
      if (parsed && memberOf(*parsed, "type") && stringAt(memberOf(*parsed, "type")) == "card") {
        if (const auto* data = memberOf(*parsed, "data"))
          u.cardId = stringAt(memberOf(*data, "card_id"));
      } else {
        u.view = readCard(content);
      }
      keep = true;
    } else if (body && r.route == feishusim::route::kUpdate) {
      u.id = r.segments.back();
      u.view = readCard(stringAt(memberOf(*body, "content")));
      keep = true;
    } else if (r.route == feishusim::route::kCardContent && body && r.segments.size() >= 7) {
      // /open-apis/cardkit/v1/cards/<id>/elements/<element>/content
      u.id = r.segments[4];
      u.element = r.segments[6];
      u.text = stringAt(memberOf(*body, "content"));
      keep = true;
    } else if (r.route == feishusim::route::kCardElementUpdate && body && r.segments.size() >= 7) {
      u.id = r.segments[4];
      u.element = r.segments[6];
      if (auto e = support::json::parse(stringAt(memberOf(*body, "element"))))
        u.text = elementContent(*e);
      keep = true;
    }
    {
      std::lock_guard lk(recMu);
      // The long connection's upgrade is answered 101 and then stays open.
      if (u.status != 200 && r.route != feishusim::route::kWs)
        ++notOk[{r.route, u.status}];
      else if (r.route == feishusim::route::kWs && u.status != 101 && u.status != 0)
        ++notOk[{r.route, u.status}];
      if (keep)
        updates.push_back(std::move(u));
      ++answered;
    }
    recCv.notify_all();
  };
  simOpts.onCard = [&](const feishusim::CardChange& c) {
    std::lock_guard lk(recMu);
    createdCard.emplace(c.cardId, c.json);
  };
  // The app may read every group message (the events carry no mention).
  simOpts.groupMessagePermission = true;
  if (auto st = sim.start(simOpts); !st) {
    std::fprintf(stderr, "simulator: %s\n", st.error().message.c_str());
    return std::nullopt;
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
  bj::object config{{"app_id", "cli_load"},
                    {"app_secret", "load-secret"},
                    {"api_base", sim.baseUrl()},
                    {"stream_enabled", true}};
  if (mode != "auto")
    config["stream_card"] = mode;
  auto plugin = bench::startPlugin(opts, config, [&](devhost::FakeHost& host) {
    host.addChain(bj::object{{"id", chains[3]}, {"is_main", true}, {"status", "active"}});
    for (const auto& [chat, chain] : chats)
      if (chain != chains[3])
        host.bindRoute("feishu:chat:" + chat, chain);
  });
  if (!plugin)
    return std::nullopt;
  auto& host = plugin->host();
  std::string streamSub, nodeSub;
  if (!bench::waitForBroadcast(sim, host, streamSub, nodeSub))
    return std::nullopt;
  // The main chain's chat talks to the bot, so it counts as recently active.
  if (chats.count("oc_main")) {
    if (!sim.pushEvent("om_in1", chatMessage(1, "oc_main")) ||
        !host.waitUntil([&] { return !host.perceptions().empty(); }, 10s)) {
      std::fprintf(stderr, "chat message not perceived\n");
      return std::nullopt;
    }
  }
  host.setRecording(false);
  const pid_t pid = plugin->pid();

  auto deliver = [&](const std::string& sub, const char* type, bj::object data) {
    return host.deliverEvent(sub, bj::object{{"type", type}, {"data", std::move(data)}});
  };
  // Sends `total` events at `perSecond`, each made and sent by send(i).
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
  std::mutex rssMu;
  std::vector<std::pair<double, long>> rss; // seconds since start, KiB
  const auto runStart = Clock::now();
  std::thread sampler([&] {
    while (sampling) {
      long kib = plugin->residentKiB();
      {
        std::lock_guard lk(rssMu);
        rss.emplace_back(std::chrono::duration<double>(Clock::now() - runStart).count(), kib);
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  const double cpuStart = bench::cpuMicrosOf(pid);
  const int total = rate * seconds;
  const int toolEvery = toolRate > 0 ? std::max(1, rate / toolRate) : 0;
  const int perChain = int(chains.size());
  std::vector<Clock::time_point> sentAt(static_cast<size_t>(total));
  std::map<std::string, std::string> lastTool; // chain -> its latest tool's name
  int tools = 0;
  paced(total, rate, [&](int i) {
    const std::string& chain = chains[size_t(i) % chains.size()];
    bool last = i >= total - perChain;
    bool done = last || (i / perChain) % kAnswerEvents == kAnswerEvents - 1;
    std::string piece = "t" + std::to_string(i) + (last ? " END-" + chain : done ? " DONE" : " ");
    bj::object data{{"chain_id", chain}, {"content", piece}, {"done", done}};
    sentAt[size_t(i)] = Clock::now();
    (void)deliver(streamSub, "brain.llm.stream", std::move(data));
    if (toolEvery > 0 && i % toolEvery == 0 && !last) {
      ++tools;
      const std::string& toolChain = chains[size_t(tools) % chains.size()];
      lastTool[toolChain] = "tool" + std::to_string(tools);
      (void)deliver(nodeSub, "chain.node.appended",
                    bj::object{{"chain_id", toolChain},
                               {"node_type", "tool_call"},
                               {"content", bj::object{{"name", lastTool[toolChain]},
                                                      {"args", bj::object{{"n", tools}}}}}});
    }
  });
  const auto lastEvent = Clock::now();
  const double loadCpu = bench::cpuMicrosOf(pid);

  // Every card ends with its chain's final text: the card each chat shows
  // now (the message's own card, or the card entity it carries).
  std::string missing, missingTool;
  auto finalShown = [&] {
    std::set<std::string> ok, toolOk;
    for (const auto& m : sim.messages()) {
      auto it = chats.find(m.receiveId);
      if (it == chats.end())
        continue;
      auto shown = sim.shownCard(m.id);
      if (!shown)
        continue;
      CardView view = readCard(*shown);
      if (view.answer.find("END-" + it->second) != std::string::npos)
        ok.insert(m.receiveId);
      if (auto t = lastTool.find(it->second);
          t == lastTool.end() || view.tools.find("**" + t->second + "**") != std::string::npos)
        toolOk.insert(m.receiveId);
    }
    missing.clear();
    missingTool.clear();
    for (const auto& [chat, chain] : chats) {
      if (!ok.count(chat))
        missing += " " + chat;
      if (!toolOk.count(chat))
        missingTool += " " + chat;
    }
    return missing.empty() && missingTool.empty();
  };
  bool allFinal = false;
  {
    // Checked again whenever the simulator answered something.
    const auto deadline = lastEvent + 30s;
    std::uint64_t seen = ~std::uint64_t(0);
    while (true) {
      {
        std::unique_lock lk(recMu);
        recCv.wait_until(lk, deadline, [&] { return answered != seen; });
        seen = answered;
      }
      if ((allFinal = finalShown()) || Clock::now() >= deadline)
        break;
    }
  }
  const double runSeconds = std::chrono::duration<double>(lastEvent - runStart).count();
  const double runCpu = loadCpu - cpuStart;
  sampling = false;
  sampler.join();
  const long routingMain = routingCalls.load();

  // Let the renders that are still going finish before the record is read.
  std::this_thread::sleep_for(300ms);
  std::vector<Update> ups;
  std::map<std::pair<std::string, int>, int> refusedByStatus;
  std::map<std::string, std::string> created;
  {
    std::lock_guard lk(recMu);
    ups = updates;
    refusedByStatus = notOk;
    created = createdCard;
  }
  std::sort(ups.begin(), ups.end(), [](const Update& a, const Update& b) { return a.at < b.at; });
  std::map<std::string, std::string> chatOfMessage, chatOfCard;
  for (const auto& m : sim.messages()) {
    chatOfMessage[m.id] = m.receiveId;
    if (!m.cardId.empty())
      chatOfCard[m.cardId] = m.receiveId;
  }
  const auto cardCalls = sim.cardCalls();

  Figures f;
  // What each accepted update shows of the answer, per chat, in the order
  // the simulator received them.
  struct Shown {
    Clock::time_point at;
    std::string chat;
    std::string answer;
  };
  std::vector<Shown> shown;
  std::map<std::string, std::vector<Clock::time_point>> editTimes, editAttempts; // message id
  int tooClose = 0, editsAccepted = 0, editsRefused = 0;
  double closest = 1e9;
  {
    std::map<std::string, const Update*> prev;
    std::map<std::string, Clock::time_point> lastStreamEdit;
    for (const auto& u : ups) {
      if (u.route == feishusim::route::kSend) {
        if (u.status != 200)
          continue;
        if (!u.cardId.empty()) {
          if (auto c = created.find(u.cardId); c != created.end())
            shown.push_back({u.at, u.chatId, readCard(c->second).answer});
        } else if (u.view.parsed) {
          shown.push_back({u.at, u.chatId, u.view.answer});
        }
        continue;
      }
      if (u.route == feishusim::route::kUpdate) {
        editAttempts[u.id].push_back(u.at);
        if (u.status != 200) {
          ++editsRefused;
          continue;
        }
        ++editsAccepted;
        editTimes[u.id].push_back(u.at);
        shown.push_back({u.at, chatOfMessage[u.id], u.view.answer});
        // A stream-only edit: the same lines and status as the card's
        // previous accepted edit, another text, and not the end of a stream.
        auto& p = prev[u.id];
        if (p != nullptr && p->view.tools == u.view.tools && p->view.status == u.view.status &&
            p->view.answer != u.view.answer && u.view.answer.find(" END-") == std::string::npos &&
            u.view.answer.find(" DONE") == std::string::npos) {
          if (auto it = lastStreamEdit.find(u.id); it != lastStreamEdit.end()) {
            double gap = std::chrono::duration<double, std::milli>(u.at - it->second).count();
            closest = std::min(closest, gap);
            // Arrival times at the simulator: 10 ms are allowed for transit jitter.
            if (gap < 890)
              ++tooClose;
          }
          lastStreamEdit[u.id] = u.at;
        }
        p = &u;
        continue;
      }
      // Card entity calls that set the answer.
      if (u.status == 200 && u.element == "answer")
        shown.push_back({u.at, chatOfCard[u.id], u.text});
    }
  }

  // Latency per piece: the first accepted update that shows it. An update
  // shows every piece of its answer up to the newest one it holds.
  std::vector<double> latencyMs;
  std::map<std::string, int> shownUpTo; // chat -> newest per-chain piece shown
  std::map<std::string, Clock::time_point> finalAt;
  for (const auto& s : shown) {
    auto chat = chats.find(s.chat);
    if (chat == chats.end())
      continue;
    const int ci = chainIndex(chat->second);
    if (!finalAt.count(s.chat) && s.answer.find("END-" + chat->second) != std::string::npos)
      finalAt[s.chat] = s.at;
    auto newest = newestPiece(s.answer);
    if (!newest || *newest % perChain != ci)
      continue;
    const int k = *newest / perChain; // the piece's place in its chain's stream
    const int answerStart = k / kAnswerEvents * kAnswerEvents;
    auto [it, fresh] = shownUpTo.emplace(s.chat, -1);
    for (int j = std::max(it->second + 1, answerStart); j <= k; ++j)
      latencyMs.push_back(
          std::chrono::duration<double, std::milli>(s.at - sentAt[size_t(j * perChain + ci)])
              .count());
    it->second = std::max(it->second, k);
    if (cfg.trace)
      std::fprintf(stderr, "update %s at %.3f s: newest piece t%d (answer %d, piece %d), %zu bytes\n",
                   s.chat.c_str(),
                   std::chrono::duration<double>(s.at - runStart).count(), *newest, k / kAnswerEvents,
                   k % kAnswerEvents, s.answer.size());
  }
  const int piecesFollowed = [&] {
    int n = 0;
    for (const auto& [chat, chain] : chats)
      n += (total - chainIndex(chain) + perChain - 1) / perChain;
    return n;
  }();
  double catchUp = 0;
  for (const auto& [chat, chain] : chats)
    if (auto it = finalAt.find(chat); it != finalAt.end())
      catchUp = std::max(catchUp, std::chrono::duration<double>(it->second - lastEvent).count());

  // Updates per card per second: message edits, card entity operations.
  int maxPerSecond = 0, maxAttemptsPerSecond = 0;
  std::string busiest;
  auto account = [&](const std::string& id, const std::vector<Clock::time_point>& accepted,
                     const std::vector<Clock::time_point>& attempted) {
    int n = maxInOneSecond(accepted);
    if (n > maxPerSecond) {
      maxPerSecond = n;
      busiest = id;
    }
    maxAttemptsPerSecond = std::max(maxAttemptsPerSecond, maxInOneSecond(attempted));
  };
  for (const auto& [id, times] : editTimes)
    account(id, times, editAttempts[id]);
  std::map<std::string, std::vector<Clock::time_point>> cardOps, cardAttempts;
  std::map<std::pair<std::string, int>, int> cardRefused; // (route, code) -> count
  std::map<std::string, int> cardCallsByRoute;
  int cardAccepted = 0;
  for (const auto& c : cardCalls) {
    const bool ok = c.status == 200 && c.code == 0;
    ++cardCallsByRoute[c.route];
    // Operations on the card: its creation is not one of them.
    if (!c.cardId.empty() && c.route != feishusim::route::kCardCreate) {
      cardAttempts[c.cardId].push_back(c.at);
      if (ok)
        cardOps[c.cardId].push_back(c.at);
    }
    if (ok)
      ++cardAccepted;
    else
      ++cardRefused[{c.route, c.code}];
  }
  for (const auto& [id, times] : cardOps)
    account(id, times, cardAttempts[id]);

  long rssAt1 = 0, rssEnd = 0, rssMax = 0;
  {
    std::lock_guard lk(rssMu);
    for (const auto& [t, kib] : rss) {
      if (t <= 1.0)
        rssAt1 = kib;
      rssEnd = kib;
      rssMax = std::max(rssMax, kib);
    }
  }

  // ---- Reference runs for the routing look-up ----
  double cpuNoLookup = 0, cpuLookup = 0;
  long lookups = 0;
  if (cfg.reference) {
    const int refEvents = rate * 5;
    double cpuBefore = bench::cpuMicrosOf(pid);
    paced(refEvents, rate, [&](int) {
      (void)deliver(streamSub, "brain.llm.stream", bj::object{{"content", "x"}});
    });
    std::this_thread::sleep_for(500ms);
    cpuNoLookup = (bench::cpuMicrosOf(pid) - cpuBefore) / refEvents;
    long routingBefore = routingCalls.load();
    cpuBefore = bench::cpuMicrosOf(pid);
    paced(refEvents, rate, [&](int) {
      (void)deliver(streamSub, "brain.llm.stream",
                    bj::object{{"chain_id", "chain-nobody"}, {"content", "x"}});
    });
    std::this_thread::sleep_for(500ms);
    cpuLookup = (bench::cpuMicrosOf(pid) - cpuBefore) / refEvents;
    lookups = routingCalls.load() - routingBefore;
  }
  double hostAnswer;
  {
    std::lock_guard lk(hostMu);
    hostAnswer = median(routingAnswerMicros);
  }

  plugin->closeStdin();
  auto status = plugin->wait(10s);

  f.n["events"] = total;
  f.n["tools"] = tools;
  f.n["queue_full"] = double(queueFull.load());
  f.n["final"] = allFinal ? 1 : 0;
  f.n["catch_up_s"] = catchUp;
  f.n["sends"] = double(sim.requests(feishusim::route::kSend).size());
  f.n["edits_accepted"] = editsAccepted;
  f.n["edits_refused"] = editsRefused;
  f.n["too_close"] = tooClose;
  f.n["closest_ms"] = closest;
  f.n["card_accepted"] = cardAccepted;
  int cardRefusedTotal = 0, refusedTotal = 0;
  for (const auto& [k, n] : cardRefused)
    cardRefusedTotal += n;
  for (const auto& [k, n] : refusedByStatus)
    refusedTotal += n;
  f.n["card_refused"] = cardRefusedTotal;
  f.n["refused"] = refusedTotal;
  f.n["max_per_s"] = maxPerSecond;
  f.n["max_attempts_per_s"] = maxAttemptsPerSecond;
  f.n["latency_p50"] = percentile(latencyMs, 0.5);
  f.n["latency_p99"] = percentile(latencyMs, 0.99);
  f.n["latency_max"] = latencyMs.empty() ? 0 : *std::max_element(latencyMs.begin(), latencyMs.end());
  f.n["pieces_shown"] = double(latencyMs.size());
  f.n["pieces_followed"] = piecesFollowed;
  f.n["cpu_share"] = 100.0 * runCpu / (runSeconds * 1e6);
  f.n["run_s"] = runSeconds;
  f.n["cpu_per_event"] = runCpu / total;
  f.n["rss_1s"] = double(rssAt1);
  f.n["rss_end"] = double(rssEnd);
  f.n["rss_peak"] = double(rssMax);
  f.n["routing_per_event"] = double(routingMain) / total;
  f.n["routing_calls"] = double(routingMain);
  f.n["main_calls"] = double(mainCalls.load());
  f.n["host_answer_us"] = hostAnswer;
  f.n["cpu_no_lookup"] = cpuNoLookup;
  f.n["cpu_lookup"] = cpuLookup;
  f.n["lookups"] = double(lookups);
  if (!missing.empty())
    f.notes.push_back("final text missing in" + missing);
  if (!missingTool.empty())
    f.notes.push_back("latest tool line missing in" + missingTool);
  for (const auto& [k, n] : refusedByStatus)
    f.notes.push_back("refused: " + std::to_string(n) + " x " + k.first + " HTTP " +
                      std::to_string(k.second));
  for (const auto& [k, n] : cardRefused)
    f.notes.push_back("card call refused: " + std::to_string(n) + " x " + k.first + " code " +
                      std::to_string(k.second));
  if (!cardCallsByRoute.empty()) {
    std::string calls = "card entity calls by route (whole run):";
    for (const auto& [route, n] : cardCallsByRoute)
      calls += " " + route + " " + std::to_string(n);
    f.notes.push_back(calls);
  }
  if (!busiest.empty()) {
    auto chat = chatOfMessage.count(busiest) ? chatOfMessage[busiest] : chatOfCard[busiest];
    f.notes.push_back("busiest card: " + busiest + " (" + chat + ")");
  }
  f.ok = status == std::optional<int>(0) && allFinal && queueFull == 0 && tooClose == 0;
  if (status != std::optional<int>(0))
    f.notes.push_back("plugin did not end cleanly");
  return f;
}

// The median of one figure over the runs, with every run's value behind it
// when there are several.
std::string fig(const std::vector<Figures>& runs, const std::string& key, const char* format) {
  std::vector<double> v;
  for (const auto& r : runs)
    v.push_back(r.n.at(key));
  char buf[64];
  std::snprintf(buf, sizeof buf, format, median(v));
  std::string out = buf;
  if (runs.size() > 1) {
    out += " [";
    for (size_t i = 0; i < v.size(); ++i) {
      std::snprintf(buf, sizeof buf, format, v[i]);
      out += (i ? " " : "") + std::string(buf);
    }
    out += "]";
  }
  return out;
}

void printSummary(const std::string& mode, const Settings& cfg, const std::vector<Figures>& runs) {
  auto show = [&](const std::string& key, const char* format = "%.0f") {
    return fig(runs, key, format);
  };
  const auto& first = runs.front();
  int finals = 0;
  for (const auto& r : runs)
    finals += r.n.at("final") > 0;
  std::printf("\n==== stream_card %s: %zu run%s%s ====\n", mode.c_str(), runs.size(),
              runs.size() > 1 ? "s" : "", runs.size() > 1 ? " (median [each run])" : "");
  std::printf("plugin:              %s\n", bench::pluginExe().c_str());
  std::printf("load:                %d stream events/s over 4 chains for %d s (%.0f events), %.0f "
              "tool events, %d chats following\n",
              cfg.rate, cfg.seconds, first.n.at("events"), first.n.at("tools"),
              std::clamp(cfg.chats, 1, 5));
  std::printf("event_queue_full:    %s\n", show("queue_full").c_str());
  std::printf("final text shown:    %s in %d of %zu runs; last card final %s s after the last "
              "event\n",
              finals == int(runs.size()) ? "yes" : "NO", finals, runs.size(),
              show("catch_up_s", "%.3f").c_str());
  std::printf("refusals:            %s answers other than 200; card entity calls refused %s "
              "(accepted %s)\n",
              show("refused").c_str(), show("card_refused").c_str(), show("card_accepted").c_str());
  std::printf("message edits:       %s accepted, %s refused; sends %s\n",
              show("edits_accepted").c_str(), show("edits_refused").c_str(), show("sends").c_str());
  if (mode != "cardkit")
    std::printf("stream-only edits closer than 900 ms: %s (closest %s ms)\n", show("too_close").c_str(),
                show("closest_ms", "%.1f").c_str());
  std::printf("updates per card:    at most %s accepted in one second (%s attempted)\n",
              show("max_per_s").c_str(), show("max_attempts_per_s").c_str());
  std::printf("latency piece->card: p50 %s ms, p99 %s ms, max %s ms over %s of %s pieces "
              "followed\n",
              show("latency_p50", "%.1f").c_str(), show("latency_p99", "%.1f").c_str(),
              show("latency_max", "%.1f").c_str(), show("pieces_shown").c_str(),
              show("pieces_followed").c_str());
  std::printf("plugin CPU:          %s%% of one core over %s s, %s us per stream event\n",
              show("cpu_share", "%.1f").c_str(), show("run_s", "%.1f").c_str(),
              show("cpu_per_event", "%.1f").c_str());
  std::printf("plugin RSS (KiB):    %s at 1 s, %s at the end, %s peak\n", show("rss_1s").c_str(),
              show("rss_end").c_str(), show("rss_peak").c_str());
  std::printf("routing.list:        %s per event (%s calls), chain.main.get %s calls; host "
              "answers in %s us (median)\n",
              show("routing_per_event", "%.4f").c_str(), show("routing_calls").c_str(),
              show("main_calls").c_str(), show("host_answer_us").c_str());
  if (cfg.reference)
    std::printf("look-up cost:        plugin CPU per event %s us without a chain id, %s us for "
                "a chain nobody follows (%s routing.list calls)\n",
                show("cpu_no_lookup", "%.1f").c_str(), show("cpu_lookup", "%.1f").c_str(),
                show("lookups").c_str());
  for (size_t i = 0; i < runs.size(); ++i)
    for (const auto& note : runs[i].notes)
      std::printf("run %zu: %s\n", i + 1, note.c_str());
}

} // namespace

int main(int argc, char** argv) {
  Settings cfg;
  std::string card = "both";
  int runs = 1;
  std::vector<int> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (auto eq = arg.find('='); eq != std::string::npos)
        return arg.substr(eq + 1);
      return i + 1 < argc ? argv[++i] : "";
    };
    if (arg.starts_with("--card"))
      card = value();
    else if (arg.starts_with("--runs"))
      runs = std::max(1, std::atoi(value().c_str()));
    else if (arg.starts_with("--chats"))
      cfg.chats = std::atoi(value().c_str());
    else if (arg == "--no-reference")
      cfg.reference = false;
    else if (arg == "--trace")
      cfg.trace = true;
    else if (!arg.starts_with("--"))
      positional.push_back(std::atoi(arg.c_str()));
    else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  if (positional.size() > 0)
    cfg.rate = positional[0];
  if (positional.size() > 1)
    cfg.seconds = positional[1];
  if (positional.size() > 2)
    cfg.toolRate = positional[2];
  std::vector<std::string> modes;
  if (card == "both")
    modes = {"message", "cardkit"};
  else if (card == "message" || card == "cardkit" || card == "auto")
    modes = {card};
  else {
    std::fprintf(stderr, "--card takes message, cardkit, auto or both\n");
    return 2;
  }

  bool ok = true;
  for (const auto& mode : modes) {
    std::vector<Figures> results;
    for (int r = 0; r < runs; ++r) {
      std::fprintf(stderr, "broadcast_load: stream_card %s, run %d of %d\n", mode.c_str(), r + 1,
                   runs);
      auto f = runOnce(mode, cfg);
      if (!f)
        return 1;
      ok = ok && f->ok;
      results.push_back(std::move(*f));
    }
    printSummary(mode, cfg, results);
  }
  std::fflush(stdout);
  return ok ? 0 : 1;
}
