// Development host: starts the plugin as its child, plays the host's side of
// the protocol, and prints every envelope and log line in a readable form.
//
//   devhost [--plugin PATH] [--config FILE.json] [--script FILE]
//
// The configuration comes from FILE.json, or else from the environment
// (FEISHU_APP_ID, FEISHU_APP_SECRET, FEISHU_API_BASE, FEISHU_RECEIVE_MODE,
// FEISHU_VERIFICATION_TOKEN, FEISHU_ENCRYPT_KEY, FEISHU_DOWNLOAD_DIR). Without
// credentials the development host starts the local Feishu simulator on
// 127.0.0.1, points the plugin at it and sends a demonstration message
// through it, so nothing leaves the machine.
//
// Commands, one per line, from standard input (or the script file):
//   config                      read the plugin's configuration back
//   update <json>               send a configuration update
//   tool <name> <json-args>     execute a tool
//   send <chat_id> <text>       deliver a text message to a chat
//   feishu <chat_id> <text>     (offline) have the simulator push a chat message
//                               to the plugin over the long connection
//   event <pattern> <json>      push a runtime event to the subscription of pattern
//   sleep <ms>                  wait
//   unload                      unload the plugin
//   quit                        close the plugin's input and wait for it to exit

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <unistd.h>

#include "feishusim/sim.h"
#include "host.h"
#include "support/json.h"
#include "support/text.h"

namespace {

std::mutex printMu;
void print(const std::string& line) {
  std::lock_guard lk(printMu);
  std::cout << line << std::endl;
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

} // namespace

int main(int argc, char** argv) {
  std::string plugin = selfDir() + "/feishu-bot";
  std::string configFile, scriptFile;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--plugin")
      plugin = next();
    else if (a == "--config")
      configFile = next();
    else if (a == "--script")
      scriptFile = next();
    else {
      std::cerr << "usage: devhost [--plugin PATH] [--config FILE.json] [--script FILE]\n";
      return 2;
    }
  }

  // Offline by default: a local simulator stands in for Feishu.
  feishusim::Simulator sim;
  bool offline = configFile.empty() && !haveCredentials();
  if (offline) {
    feishusim::Options simOpts;
    simOpts.onRequest = [](const feishusim::Request& r, const feishusim::Outcome& o) {
      print("feishu-sim │ " + r.method + " " + r.target + " -> " +
            (o.kind == feishusim::Outcome::Kind::Answered ? std::to_string(o.status) : "no answer"));
    };
    if (auto st = sim.start(simOpts); !st) {
      std::cerr << "devhost: cannot start the Feishu simulator: " << st.error().message << "\n";
      return 1;
    }
    print("devhost: no Feishu credentials; using the local simulator at " + sim.baseUrl());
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

  devhost::SpawnOptions opts;
  opts.exe = plugin;
  opts.onStderrLine = [](const std::string& line) { print("plugin │ " + line); };
  auto proc = devhost::PluginProcess::spawn(opts);
  if (!proc) {
    std::cerr << "devhost: " << proc.error().message << "\n";
    return 1;
  }
  auto& host = (*proc)->host();
  host.setObserver([](bool fromPlugin, const devhost::Envelope& env) {
    print(std::string(fromPlugin ? "plugin → host │ " : "host → plugin │ ") + devhost::describe(env));
  });
  host.addChain({{"id", "chain-main"}, {"is_main", true}, {"status", "active"}});
  host.addChain({{"id", "chain-research-0001"}, {"status", "active"}, {"alias", "research"}});

  std::signal(SIGINT, [](int) { interrupted = true; });
  std::signal(SIGTERM, [](int) { interrupted = true; });

  if (!host.waitForRequests("system.hello", 1, std::chrono::seconds(10))) {
    print("devhost: the plugin did not say hello");
  }
  auto loaded = host.request("lifecycle.load", devhost::bj::object{{"config", cfg}});
  if (!loaded)
    print("devhost: load failed: " + loaded.error().message);

  if (offline) {
    // Demonstration: one message delivered through the simulator.
    (void)(*proc)->waitForLog("feishu.perception.started", std::chrono::seconds(5));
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
  std::string line;
  while (!interrupted && std::getline(*in, line)) {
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
    if (cmd == "config") {
      (void)host.request("lifecycle.config.get", devhost::bj::object{});
    } else if (cmd == "update") {
      auto v = support::json::parse(rest);
      if (!v || !v->is_object()) {
        print("devhost: update needs a JSON object");
        continue;
      }
      (void)host.request("lifecycle.config.update", devhost::bj::object{{"new_config", *v}});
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
    } else if (cmd == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(rest.c_str())));
    } else if (cmd == "unload") {
      (void)host.request("lifecycle.unload", devhost::bj::object{});
      // Let the plugin finish its shutdown calls before its input may close.
      (void)(*proc)->waitForLog("feishu.unloaded", std::chrono::seconds(5));
    } else {
      print("devhost: unknown command " + cmd);
    }
  }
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
