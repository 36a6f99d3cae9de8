// Development host: starts the plugin as its child, plays the host's side of
// the protocol, and prints every envelope and log line in a readable form.
//
//   devhost [--plugin PATH] [--config FILE.json] [--script FILE] [--echo | --no-echo]
//           [--verbose] [--playground-port N] [--no-playground]
//
// The configuration comes from FILE.json, or else from the environment
// (FEISHU_APP_ID, FEISHU_APP_SECRET, FEISHU_API_BASE, FEISHU_RECEIVE_MODE,
// FEISHU_VERIFICATION_TOKEN, FEISHU_ENCRYPT_KEY, FEISHU_DOWNLOAD_DIR). Without
// credentials the development host starts the local Feishu simulator on
// 127.0.0.1, points the plugin at it and sends a demonstration message
// through it, so nothing leaves the machine. It then also serves the
// playground, a chat page on 127.0.0.1 (its address is printed) where a person
// chats with the bot as a chat member. With the simulator every perception is
// answered with a short echo into its chat (--no-echo turns it off); against
// Feishu only --echo does that.
//
// Each envelope, log record and simulator call is printed as one line cut to
// the terminal's width: direction, method or kind, id and what it carries.
// --verbose prints envelopes and log records whole, as JSON.
//
// Commands, one per line, from standard input (or the script file); `help`
// lists them:
//   config                      read the plugin's configuration back
//   update <json>               merge keys into the running configuration
//                               (a key set to null is removed) and print it
//   tool <name> <json-args>     execute a tool
//   send <chat_id> <text>       deliver a text message to a chat ("\n" in
//                               the text stands for a line break; offline, the
//                               simulator takes it for a chat the bot is in)
//   feishu <chat_id> <text>     (offline) have the simulator push a chat message
//                               to the plugin over the long connection
//   event <pattern> <json>      push a runtime event to the subscription of pattern
//   sleep <ms>                  wait
//   say <chat_id> <text>        (playground) send a text as the chat member
//   chain <alias>               add a child chain of the main chain
//   demo [chain_id]             play a chain (main by default) that thinks and
//                               calls tools for a few seconds, so its live
//                               broadcast card changes in the chats that follow it
//   unload                      unload the plugin
//   quit                        close the plugin's input and wait for it to exit

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <sys/ioctl.h>
#include <unistd.h>

#include "feishusim/playground.h"
#include "feishusim/sim.h"
#include "host.h"
#include "summary.h"
#include "support/json.h"
#include "support/text.h"

namespace {

std::mutex printMu;
void print(const std::string& line) {
  std::lock_guard lk(printMu);
  std::cout << line << std::endl;
}

// The width of the terminal on standard output; 160 when it is none.
std::size_t terminalWidth() {
  winsize ws{};
  if (::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 40)
    return ws.ws_col;
  return 160;
}

std::string envOr(const char* name, const std::string& def = "") {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : def;
}

std::string selfDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0)
    return ".";
  std::string p(buf, size_t(n));
  return p.substr(0, p.rfind('/'));
}

bool haveCredentials() { return !envOr("FEISHU_APP_ID").empty() && !envOr("FEISHU_APP_SECRET").empty(); }

// simulatorBase: where the local simulator listens, used when no credentials are set.
devhost::bj::object configFromEnv(const std::string& simulatorBase) {
  devhost::bj::object cfg;
  std::string appId = envOr("FEISHU_APP_ID"), secret = envOr("FEISHU_APP_SECRET");
  if (!haveCredentials()) {
    // No credentials: keep every Feishu call on this machine.
    cfg["app_id"] = "cli_devhost";
    cfg["app_secret"] = "devhost-secret";
    cfg["api_base"] = simulatorBase.empty() ? std::string("http://127.0.0.1:9") : simulatorBase;
  } else {
    cfg["app_id"] = appId;
    cfg["app_secret"] = secret;
    if (auto base = envOr("FEISHU_API_BASE"); !base.empty())
      cfg["api_base"] = base;
  }
  cfg["receive_mode"] = envOr("FEISHU_RECEIVE_MODE", "websocket");
  if (auto v = envOr("FEISHU_VERIFICATION_TOKEN"); !v.empty())
    cfg["verification_token"] = v;
  if (auto v = envOr("FEISHU_ENCRYPT_KEY"); !v.empty())
    cfg["encrypt_key"] = v;
  cfg["download_dir"] = envOr("FEISHU_DOWNLOAD_DIR", "./data/feishu-downloads");
  return cfg;
}

std::atomic<bool> interrupted{false};

// Runs the host's own background work (echo answers, demonstration chains)
// one job at a time, so that the reader thread that reports a perception
// never waits for the plugin's answer to a request of the host.
class Worker {
public:
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() { stop(); }
  void post(std::function<void()> job) {
    {
      std::lock_guard lk(mu_);
      if (stopping_ || jobs_.size() >= 256)
        return;
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }
  // Sleeps for d unless the worker is stopping; false when it is.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return !cv_.wait_for(lk, d, [&] { return stopping_; });
  }
  void stop() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      jobs_.clear();
    }
    cv_.notify_all();
    if (thread_.joinable())
      thread_.join();
  }

private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
        if (stopping_)
          return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        job();
      } catch (const std::exception& e) {
        print(std::string("devhost: background job failed: ") + e.what());
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

std::string textOf(const devhost::bj::object& o, const char* key) {
  const devhost::bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

devhost::bj::object textMessage(const std::string& chat, const std::string& text) {
  namespace bj = devhost::bj;
  return bj::object{
      {"target", bj::object{{"platform", "feishu"}, {"platform_chat_id", chat}}},
      {"message", bj::object{{"parts", bj::array{bj::object{{"type", "text"}, {"text", text}}}}}}};
}

// A chain that thinks aloud and calls a tool for about five seconds: stream
// pieces of its reasoning and answer, a tool call and its result, then done.
void playDemoChain(devhost::FakeHost& host, Worker& worker, const std::string& chain) {
  namespace bj = devhost::bj;
  std::string streamSub, nodeSub;
  for (const auto& [id, pattern] : host.subscriptions()) {
    if (pattern == "brain.llm.stream")
      streamSub = id;
    if (pattern == "chain.node.appended")
      nodeSub = id;
  }
  if (streamSub.empty() || nodeSub.empty()) {
    print("devhost: demo needs the plugin's broadcast subscriptions (is stream_enabled off?)");
    return;
  }
  auto stream = [&](const std::string& content, bool done = false, const std::string& reasoning = "") {
    bj::object d{{"chain_id", chain}, {"content", content}, {"done", done}};
    if (!reasoning.empty())
      d["reasoning"] = reasoning;
    (void)host.deliverEvent(streamSub, bj::object{{"type", "brain.llm.stream"}, {"data", d}});
  };
  auto node = [&](const char* type, bj::object content) {
    (void)host.deliverEvent(nodeSub, bj::object{{"type", "chain.node.appended"},
                                                {"data", bj::object{{"chain_id", chain},
                                                                    {"node_type", type},
                                                                    {"content", content}}}});
  };
  print("devhost: demo chain " + chain + " starts thinking");
  const char* thoughts[] = {"The user wants to see ", "how the bot ", "shows a chain's ",
                            "thinking live. ", "I will look something up first."};
  for (const char* t : thoughts) {
    stream("", false, t);
    if (!worker.pause(std::chrono::milliseconds(500)))
      return;
  }
  node("tool_call", bj::object{{"name", "web_search"}, {"args", bj::object{{"query", "Feishu cards"}}}});
  if (!worker.pause(std::chrono::milliseconds(1200)))
    return;
  node("tool_result", bj::object{{"name", "web_search"},
                                 {"success", true},
                                 {"args", bj::object{{"query", "Feishu cards"}}},
                                 {"output", "3 results: cards, buttons, live edits"}});
  if (!worker.pause(std::chrono::milliseconds(1200)))
    return;
  const char* answer[] = {"Here is ", "what I found: ", "cards can be ", "edited in place."};
  for (const char* a : answer) {
    stream(a);
    if (!worker.pause(std::chrono::milliseconds(400)))
      return;
  }
  stream("", true);
  print("devhost: demo chain " + chain + " is done");
}

} // namespace

int main(int argc, char** argv) {
  std::string plugin = selfDir() + "/feishu-bot";
  std::string configFile, scriptFile;
  std::optional<bool> echoWanted;
  bool verbose = false, playgroundWanted = true;
  unsigned playgroundPort = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--plugin")
      plugin = next();
    else if (a == "--config")
      configFile = next();
    else if (a == "--script")
      scriptFile = next();
    else if (a == "--echo")
      echoWanted = true;
    else if (a == "--no-echo")
      echoWanted = false;
    else if (a == "--verbose")
      verbose = true;
    else if (a == "--no-playground")
      playgroundWanted = false;
    else if (a == "--playground-port")
      playgroundPort = static_cast<unsigned>(std::atol(next().c_str())) & 0xffffu;
    else {
      std::cerr << "usage: devhost [--plugin PATH] [--config FILE.json] [--script FILE]\n"
                   "               [--echo | --no-echo] [--verbose] [--playground-port N]\n"
                   "               [--no-playground]\n";
      return 2;
    }
  }

  // SIGINT and SIGTERM are blocked in every thread started from here on and
  // taken by the main thread alone, where they end the read of commands.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Offline by default: a local simulator stands in for Feishu.
  feishusim::Simulator sim;
  feishusim::Playground playground(sim);
  // Stops the simulator before the playground it reports to, on every way out.
  struct StopBoth {
    feishusim::Simulator& sim;
    feishusim::Playground& playground;
    ~StopBoth() {
      sim.stop();
      playground.stop();
    }
  } stopBoth{sim, playground};
  bool offline = configFile.empty() && !haveCredentials();
  // The simulator's chats get an answer without a chain behind them, so
  // that a first text shows the whole road; real chats only when asked.
  const bool echo = echoWanted.value_or(offline);
  const std::size_t width = terminalWidth();
  if (!offline && configFile.empty())
    print("devhost: FEISHU_APP_ID and FEISHU_APP_SECRET are set: running against Feishu at " +
          envOr("FEISHU_API_BASE", "its public API") + "; no playground");
  if (offline) {
    feishusim::Options simOpts;
    if (playgroundWanted) {
      simOpts.onMessage = [&playground](const feishusim::MessageChange& c) { playground.onMessage(c); };
      simOpts.onCard = [&playground](const feishusim::CardChange& c) { playground.onCard(c); };
    }
    simOpts.onRequest = [width](const feishusim::Request& r, const feishusim::Outcome& o) {
      if (o.kind != feishusim::Outcome::Kind::Answered) {
        print("feishu-sim │ " + r.method + " " + r.target + " → no answer");
        return;
      }
      print("feishu-sim │ " + devhost::feishuCallSummary(r.method, r.target, o.status,
                                                          r.json ? &*r.json : nullptr, width - 13));
    };
    if (auto st = sim.start(simOpts); !st) {
      std::cerr << "devhost: cannot start the Feishu simulator: " << st.error().message << "\n";
      return 1;
    }
    print("devhost: no Feishu credentials; using the local simulator at " + sim.baseUrl());
    if (playgroundWanted) {
      feishusim::PlaygroundOptions pgOpts;
      pgOpts.port = static_cast<std::uint16_t>(playgroundPort);
      pgOpts.verificationToken = envOr("FEISHU_VERIFICATION_TOKEN");
      if (envOr("FEISHU_RECEIVE_MODE") == "callback") {
        // The plugin's callback endpoint at its default address.
        pgOpts.callbackUrl = "http://127.0.0.1:8790/feishu/events";
        pgOpts.encryptKey = envOr("FEISHU_ENCRYPT_KEY");
      }
      if (auto st = playground.start(pgOpts); !st) {
        std::cerr << "devhost: cannot start the playground: " << st.error().message << "\n";
        return 1;
      }
      print("devhost: playground at " + playground.url() + " (open it in a browser)");
    }
  }

  devhost::bj::object cfg;
  if (!configFile.empty()) {
    std::ifstream in(configFile);
    std::stringstream ss;
    ss << in.rdbuf();
    auto parsed = support::json::parse(ss.str());
    if (!in || !parsed || !parsed->is_object()) {
      std::cerr << "devhost: cannot read configuration " << configFile << "\n";
      return 2;
    }
    cfg = parsed->get_object();
  } else {
    cfg = configFromEnv(offline ? sim.baseUrl() : "");
  }

  // Outlives the plugin process (whose reader thread may still report a
  // perception); stopped before the host goes away.
  Worker worker;
  devhost::SpawnOptions opts;
  opts.exe = plugin;
  opts.ownProcessGroup = true;
  opts.onStderrLine = [verbose, width](const std::string& line) {
    print("plugin │ " + (verbose ? line : devhost::logSummary(line, width - 9)));
  };
  auto proc = devhost::PluginProcess::spawn(opts);
  if (!proc) {
    std::cerr << "devhost: " << proc.error().message << "\n";
    return 1;
  }
  auto& host = (*proc)->host();
  devhost::EnvelopeSummarizer summarizer(width);
  std::mutex summarizerMu;
  // Sends the host asked for, until answered: their lines go to the inspector
  // of the message they posted.
  std::map<std::string, std::string> sendLines;
  host.setObserver([&](bool fromPlugin, const devhost::Envelope& env) {
    std::string line;
    {
      std::lock_guard lk(summarizerMu);
      line = summarizer.line(fromPlugin, env);
      if (env.kind == "REQUEST" && env.method == "transmission.send") {
        if (sendLines.size() > 1024)
          sendLines.clear();
        sendLines[env.id] = line;
      }
    }
    print(verbose ? std::string(fromPlugin ? "plugin → host │ " : "host → plugin │ ") +
                        devhost::describe(env, std::string::npos)
                  : line);
    // The playground's inspector shows which envelopes a message caused.
    if (const devhost::bj::value* p = env.paramsValue();
        fromPlugin && env.method == "perception.emit" && p != nullptr && p->is_object()) {
      if (const devhost::bj::value* m = p->as_object().if_contains("message"); m && m->is_object())
        playground.noteEnvelope(textOf(m->as_object(), "message_uid"), line);
    }
    if (const devhost::bj::value* r = env.resultValue();
        fromPlugin && env.kind == "RESPONSE" && r != nullptr && r->is_object()) {
      std::string posted = textOf(r->as_object(), "platform_message_id"), request;
      {
        std::lock_guard lk(summarizerMu);
        if (auto it = sendLines.find(env.replyTo.empty() ? env.id : env.replyTo); it != sendLines.end()) {
          request = std::move(it->second);
          sendLines.erase(it);
        }
      }
      if (!posted.empty() && !request.empty()) {
        playground.noteEnvelope(posted, request);
        playground.noteEnvelope(posted, line);
      }
    }
    if (!fromPlugin || env.method != "perception.emit" || env.paramsValue() == nullptr ||
        !env.paramsValue()->is_object())
      return;
    const devhost::bj::value* m = env.paramsValue()->as_object().if_contains("message");
    if (m == nullptr || !m->is_object())
      return;
    const auto& msg = m->as_object();
    std::string chat = textOf(msg, "chat_id"), text = textOf(msg, "text");
    if (echo && !chat.empty())
      worker.post([&host, chat, text] {
        (void)host.request("transmission.send", textMessage(chat, "🔁 echo: " + text));
      });
  });
  host.addChain({{"id", "chain-main"}, {"is_main", true}, {"status", "active"}, {"purpose", "assistant"}});
  host.addChain({{"id", "chain-research-0001"}, {"status", "active"}, {"alias", "research"}});

  // Without SA_RESTART, so that Ctrl-C also ends a read of standard input.
  struct sigaction stopAction {};
  stopAction.sa_handler = [](int) { interrupted = true; };
  sigemptyset(&stopAction.sa_mask);
  stopAction.sa_flags = 0;
  sigaction(SIGINT, &stopAction, nullptr);
  sigaction(SIGTERM, &stopAction, nullptr);
  pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);

  if (!host.waitForRequests("system.hello", 1, std::chrono::seconds(10))) {
    print("devhost: the plugin did not say hello");
  }
  auto loaded = host.request("lifecycle.load", devhost::bj::object{{"config", cfg}});
  if (!loaded)
    print("devhost: load failed: " + loaded.error().message);

  if (offline) {
    // Demonstration: one message delivered through the simulator.
    (void)(*proc)->waitForLog("feishu.perception.started", std::chrono::seconds(5));
    sim.addChat("oc_demo"); // a group the bot is in
    auto demo = host.request(
        "transmission.send",
        devhost::bj::object{
            {"target", devhost::bj::object{{"platform", "feishu"}, {"platform_chat_id", "oc_demo"}}},
            {"message", devhost::bj::object{{"parts", devhost::bj::array{devhost::bj::object{
                                                          {"type", "text"},
                                                          {"text", "**Hello** from feishu-bot"}}}}}}});
    if (demo && demo->resultValue())
      print("devhost: demonstration message result: " +
            support::json::encode(*demo->resultValue()).value_or("?"));
  }

  std::istream* in = &std::cin;
  std::ifstream script;
  if (!scriptFile.empty()) {
    script.open(scriptFile);
    in = &script;
  }
  auto subscriptionFor = [&](const std::string& pattern) {
    for (const auto& [id, pat] : host.subscriptions())
      if (pat == pattern)
        return id;
    return std::string();
  };
  // A prompt when a person types the commands.
  const bool interactive = scriptFile.empty() && ::isatty(STDIN_FILENO);
  if (interactive)
    print("devhost: type help for the commands");
  auto prompt = [&] {
    if (!interactive)
      return;
    std::lock_guard lk(printMu);
    std::cout << "devhost> " << std::flush;
  };
  std::string line;
  prompt();
  for (; !interrupted && std::getline(*in, line); prompt()) {
    std::istringstream words(line);
    std::string cmd;
    words >> cmd;
    std::string rest;
    std::getline(words, rest);
    rest = support::trim(rest);
    if (cmd.empty() || cmd[0] == '#')
      continue;
    if (cmd == "quit")
      break;
    if (cmd == "help") {
      print(devhost::helpText());
    } else if (cmd == "config") {
      (void)host.request("lifecycle.config.get", devhost::bj::object{});
    } else if (cmd == "update") {
      auto v = support::json::parse(rest);
      if (!v || !v->is_object()) {
        print("devhost: update needs a JSON object, e.g. update {\"stream_enabled\":false}");
        continue;
      }
      // The plugin takes a whole configuration; the keys given change the
      // one in force, so leaving out api_base never points it elsewhere.
      auto merged = devhost::mergeConfig(cfg, v->get_object());
      auto updated =
          host.request("lifecycle.config.update", devhost::bj::object{{"new_config", merged}});
      if (!updated || updated->kind != "RESPONSE") {
        print("devhost: update refused" +
              (updated ? (updated->error ? ": " + updated->error->message : std::string())
                       : ": " + updated.error().message));
        continue;
      }
      cfg = std::move(merged);
      devhost::bj::value shown = cfg;
      devhost::maskSecrets(shown);
      print("devhost: configuration now " + support::json::encode(shown).value_or("?"));
    } else if (cmd == "tool") {
      std::istringstream r(rest);
      std::string name, args;
      r >> name;
      std::getline(r, args);
      auto v = support::json::parse(support::trim(args).empty() ? "{}" : args);
      (void)host.request("tool.execute", devhost::bj::object{{"name", name}, {"args", v ? *v : devhost::bj::value(devhost::bj::object{})}});
    } else if (cmd == "send") {
      std::istringstream r(rest);
      std::string chat, text;
      r >> chat;
      std::getline(r, text);
      for (std::size_t at = 0; (at = text.find("\\n", at)) != std::string::npos;)
        text.replace(at, 2, "\n"), ++at;
      // Offline, a chat named here is one the bot is in (a playground chat
      // already is); against Feishu, Feishu decides.
      if (offline && !sim.chat(chat))
        sim.addChat(chat, feishusim::ChatSpec{.p2p = !chat.starts_with("oc_")});
      (void)host.request(
          "transmission.send",
          devhost::bj::object{
              {"target", devhost::bj::object{{"platform", "feishu"}, {"platform_chat_id", chat}}},
              {"message", devhost::bj::object{{"parts", devhost::bj::array{devhost::bj::object{
                                                           {"type", "text"}, {"text", support::trim(text)}}}}}}});
    } else if (cmd == "feishu") {
      if (!offline) {
        print("devhost: feishu needs the local simulator (no credentials set)");
        continue;
      }
      std::istringstream r(rest);
      std::string chat, text;
      r >> chat;
      std::getline(r, text);
      static int seq = 0;
      const std::string id = "om_devhost_" + std::to_string(++seq);
      namespace bj = devhost::bj;
      const std::string event = support::json::encode(bj::object{
          {"schema", "2.0"},
          {"header", bj::object{{"event_id", "ev_" + id}, {"event_type", "im.message.receive_v1"}}},
          {"event", bj::object{
                        {"sender", bj::object{{"sender_id", bj::object{{"open_id", "ou_devhost"}}}}},
                        {"message", bj::object{{"message_id", id},
                                               {"chat_id", chat},
                                               {"chat_type", "p2p"},
                                               {"message_type", "text"},
                                               {"content", support::json::encode(bj::object{
                                                   {"text", support::trim(text)}}).value()}}}}}}).value();
      if (auto pushed = sim.pushEvent(id, event); !pushed)
        print("devhost: " + pushed.error().message);
    } else if (cmd == "event") {
      std::istringstream r(rest);
      std::string pattern, json;
      r >> pattern;
      std::getline(r, json);
      auto v = support::json::parse(json);
      std::string sub = subscriptionFor(pattern);
      if (!v || sub.empty()) {
        print("devhost: no subscription for " + pattern + " or bad JSON");
        continue;
      }
      (void)host.deliverEvent(sub, *v);
    } else if (cmd == "say") {
      std::istringstream r(rest);
      std::string chat, text;
      r >> chat;
      std::getline(r, text);
      if (!playground.url().empty()) {
        if (auto said = playground.say(chat, support::trim(text)); !said)
          print("devhost: " + said.error().message);
      } else {
        print("devhost: say needs the playground");
      }
    } else if (cmd == "chain") {
      static int children = 0;
      std::string id = "chain-" + (rest.empty() ? std::string("child") : rest) + "-" +
                       std::to_string(++children);
      host.addChain({{"id", id},
                     {"status", "active"},
                     {"alias", rest.empty() ? id : rest},
                     {"parent_chain_id", "chain-main"}});
      print("devhost: added chain " + id);
    } else if (cmd == "demo") {
      std::string chain = rest.empty() ? std::string("chain-main") : rest;
      worker.post([&host, &worker, chain] { playDemoChain(host, worker, chain); });
    } else if (cmd == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(rest.c_str())));
    } else if (cmd == "unload") {
      (void)host.request("lifecycle.unload", devhost::bj::object{});
      // Let the plugin finish its shutdown calls before its input may close.
      (void)(*proc)->waitForLog("feishu.unloaded", std::chrono::seconds(5));
    } else {
      print("devhost: unknown command " + cmd + " (help lists the commands)");
    }
  }
  worker.stop();
  (*proc)->closeStdin();
  auto status = (*proc)->wait(std::chrono::seconds(10));
  if (!status) {
    print("devhost: the plugin did not exit; killing it");
    (*proc)->kill();
    return 1;
  }
  print("devhost: plugin exited with status " + std::to_string(*status));
  return *status;
}
