// Load tool: sendMessage of one text part against the local simulator, with
// 1 and 16 deliveries at once. For comparison the same request is also sent
// by a bare libcurl client (the same body, with a de-duplication key of its
// own per request as the plugin's client gives each send, so the simulator
// does the same work for both), and the difference of the medians is the time
// the plugin adds over the simulator's own.
//
// Feishu takes at most 5 sends a second into one chat and 50 sends a second
// and 1,000 a minute from one app, and the simulator keeps those limits, so
// the sends are started at a fixed rate within them rather than as fast as
// they return: 40 a second over 16 chats (2.5 a second each), or fewer when
// the four runs would pass 900 sends in all. Each delivery thread starts its
// sends on its own schedule and takes the next chat in turn; a send that
// returns late moves that thread's schedule on instead of bursting to catch
// up. The latencies are therefore those of sends the plugin's pacer never
// holds back: what the plugin adds per send, not the rate limits.
//
//   send_load [seconds-per-run=3]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "bot/plugin.h"
#include "chat/card.h"
#include "feishusim/sim.h"
#include "support/json.h"
#include "support/uuid.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Stats {
  double perSecond = 0, p50 = 0, p99 = 0;
  long failures = 0;
};

constexpr int kChats = 16;

// Runs `concurrency` threads for `seconds`, which together start `rate`
// sends a second; once(state, chat) makes one.
template <class F>
Stats run(int concurrency, double seconds, double rate, F&& once) {
  std::vector<std::vector<double>> lat{size_t(concurrency)};
  std::atomic<long> failures{0};
  std::atomic<int> nextChat{0};
  auto start = Clock::now();
  auto until = start + std::chrono::duration<double>(seconds);
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(concurrency / rate));
  std::vector<std::thread> threads;
  for (int t = 0; t < concurrency; ++t) {
    threads.emplace_back([&, t] {
      void* state = nullptr;
      auto due = start + interval * t / concurrency;
      while (due < until) {
        std::this_thread::sleep_until(due);
        auto s = Clock::now();
        if (!once(state, nextChat++ % kChats))
          ++failures;
        auto end = Clock::now();
        lat[size_t(t)].push_back(std::chrono::duration<double, std::micro>(end - s).count());
        due = std::max(due + interval, end);
      }
      once.finish(state);
    });
  }
  for (auto& th : threads)
    th.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat)
    all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Stats st;
  st.perSecond = double(all.size()) / elapsed;
  st.p50 = all.empty() ? 0 : all[all.size() / 2];
  st.p99 = all.empty() ? 0 : all[all.size() * 99 / 100];
  st.failures = failures;
  return st;
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

} // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  feishusim::Simulator sim;
  feishusim::Options opts;
  opts.threads = 2;
  if (!sim.start(opts)) {
    std::fprintf(stderr, "cannot start the simulator\n");
    return 1;
  }
  // The chats the sends go to: the simulator refuses a chat the bot is not in.
  for (int i = 0; i < kChats; ++i)
    sim.addChat("oc_bench_" + std::to_string(i));
  curl_global_init(CURL_GLOBAL_DEFAULT);

  auto plugin = std::make_shared<bot::Plugin>();
  (void)plugin->onLoad(support::Context::background(),
                       {{"app_id", "cli_bench"}, {"app_secret", "x"}, {"api_base", sim.baseUrl()}});
  (void)plugin->startPerception(support::Context::background(), nullptr);
  std::vector<sdk::TransmissionTarget> targets(kChats);
  for (int i = 0; i < kChats; ++i) {
    targets[size_t(i)].platform = "feishu";
    targets[size_t(i)].platformChatId = "oc_bench_" + std::to_string(i);
  }
  sdk::UnifiedMessage msg;
  msg.parts.push_back(boost::json::object{{"type", "text"}, {"text", "**load** test message"}});

  struct PluginSend {
    bot::Plugin* p;
    std::vector<sdk::TransmissionTarget>* targets;
    sdk::UnifiedMessage* msg;
    bool operator()(void*&, int chat) {
      auto r = p->sendMessage(support::Context::background(), (*targets)[size_t(chat)], *msg);
      return r.result && r.result->success;
    }
    void finish(void*&) {}
  };

  // The same request the plugin sends, by a bare client that reuses its
  // connection: per chat, the body up to the value of "uuid", which each
  // request completes with a key of its own.
  std::string url = sim.baseUrl() + "/open-apis/im/v1/messages?receive_id_type=chat_id";
  std::vector<std::string> bodyHeads;
  for (int i = 0; i < kChats; ++i) {
    support::json::Writer w;
    w.beginObject()
        .field("receive_id", "oc_bench_" + std::to_string(i))
        .field("msg_type", "interactive")
        .field("content", chat::buildMarkdownCardJson("", "**load** test message"))
        .field("uuid", "")
        .endObject();
    bodyHeads.push_back(w.text());
    bodyHeads.back().resize(bodyHeads.back().size() - 2); // up to the opening quote of the key's value
  }
  struct BarePost {
    std::string* url;
    std::vector<std::string>* bodyHeads;
    bool operator()(void*& state, int chat) {
      CURL* c = static_cast<CURL*>(state);
      if (c == nullptr) {
        c = curl_easy_init();
        state = c;
      }
      std::string body = (*bodyHeads)[size_t(chat)] + support::randomUuid() + "\"}";
      curl_slist* h = curl_slist_append(nullptr, "Authorization: Bearer t-1");
      h = curl_slist_append(h, "Content-Type: application/json; charset=utf-8");
      curl_easy_setopt(c, CURLOPT_URL, url->c_str());
      curl_easy_setopt(c, CURLOPT_PROXY, "");
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
      CURLcode rc = curl_easy_perform(c);
      long status = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      curl_slist_free_all(h);
      return rc == CURLE_OK && status == 200;
    }
    void finish(void*& state) { curl_easy_cleanup(static_cast<CURL*>(state)); }
  };

  // Four runs within Feishu's 1,000 sends a minute, with room to spare.
  const double rate = std::min(40.0, 900.0 / (4 * seconds));
  std::printf("sends started at %.1f a second over %d chats, %.1f s per run\n", rate, kChats,
              seconds);
  std::printf("%-28s %12s %10s %10s %9s\n", "run", "msgs/s", "p50 us", "p99 us", "failures");
  bool failedAny = false;
  for (int n : {1, 16}) {
    Stats bare = run(n, seconds, rate, BarePost{&url, &bodyHeads});
    Stats plug = run(n, seconds, rate, PluginSend{plugin.get(), &targets, &msg});
    std::printf("%-28s %12.0f %10.0f %10.0f %9ld\n", ("bare client x" + std::to_string(n)).c_str(),
                bare.perSecond, bare.p50, bare.p99, bare.failures);
    std::printf("%-28s %12.0f %10.0f %10.0f %9ld\n", ("SendMessage x" + std::to_string(n)).c_str(),
                plug.perSecond, plug.p50, plug.p99, plug.failures);
    std::printf("%-28s %12s %10.0f\n", ("added by plugin x" + std::to_string(n)).c_str(), "",
                plug.p50 - bare.p50);
    failedAny = failedAny || bare.failures > 0 || plug.failures > 0;
  }
  (void)plugin->stopPerception(support::Context::background());
  if (failedAny) {
    std::printf("some sends failed: their latencies are those of refusals, not deliveries\n");
    return 1;
  }
  return 0;
}
