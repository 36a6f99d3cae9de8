// End-to-end: the real plugin executable under the fake host.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/plugin_process.h"
#include "support/json.h"

namespace {

using namespace std::chrono_literals;
using devhost::HostReply;
namespace bj = boost::json;

// The handshake test compares this text byte for byte with the raw frame, so the order of the
// names and the lack of spaces count. Adjacent literals join into one string, which is why each
// piece but the last ends with its own comma.
const char* kWantedCaps =
    R"(["perception.emit","perception.route","transmission.send","tool.register","tool.unregister",)"
    R"("chain.state.get","chain.list","chain.search","chain.main.get","chain.child.create",)"
    R"("chain.alias.set","routing.bind","routing.resolve","routing.unbind","routing.list",)"
    R"("plugin.storage.get","plugin.storage.put","plugin.storage.delete","plugin.storage.list",)"
    R"("plugin.config.update","skill.list","skill.active.list","skill.activate","skill.deactivate",)"
    R"("agent.event.subscribe","agent.event.unsubscribe","event.subscribe","event.unsubscribe",)"
    R"("llm.channel.list","llm.model.list","llm.model.config.list","llm.route.list",)"
    R"("llm.assignment.list","llm.assignment.set","system.log"])";

// Expected twice in the same bytes: in the answer to lifecycle.load and in the params of
// tool.register. Key order and spacing are therefore part of the check, and a change to a
// description has to be made here too.
const char* kToolDef =
    R"([{"name":"feishu_download","description":"Download a file or image from a Feishu message by file_key or message_id.",)"
    R"("parameters":[{"name":"file_key","type":"string","description":"The file_key of the file/image to download (for images, this is the image_key).","required":true},)"
    R"({"name":"message_id","type":"string","description":"The message_id containing the resource (required for file/media downloads, not needed for images).","required":false},)"
    R"({"name":"resource_type","type":"string","description":"Resource type: 'image', 'file', or other media type. Defaults to 'file'.","required":false,"default":"file"},)"
    R"({"name":"file_name","type":"string","description":"Optional file name to save as. If empty, uses file_key with auto-detected extension.","required":false}]}])";

// Counts matching lines, not occurrences: a line holding the needle twice adds one. The number
// comes back as text, so callers compare it with "1" rather than 1.
std::string count(const std::vector<std::string>& lines, const std::string& needle) {
  int n = 0;
  for (const auto& l : lines)
    n += l.find(needle) != std::string::npos;
  return std::to_string(n);
}

// The whole session a host runs: handshake, load, read the configuration
// back, unload, close the input; the plugin exits 0 and logs what it did.
TEST(LifecycleE2E, LoadConfigUnloadAndExit) {
  auto p = fakes::spawnPlugin();
  ASSERT_TRUE(p);
  auto& host = p->host();
  // The plugin sends this request unprompted. Waiting for it first matters because at(0) throws on
  // an empty list.
  ASSERT_TRUE(host.waitForRequests("system.hello", 1, 10s));
  auto hello = host.requests("system.hello").at(0);
  // The long needle itself begins with "params":, so the two searches give the same offset only
  // when the first params in the frame continues with exactly this text. The closing brace makes
  // caps_want the last member.
  EXPECT_EQ(host.rawOf(hello).find(R"("params":{"plugin_id":"feishu-bot","name":"feishu-bot","protocol_version":1,"caps_want":)" +
                                   std::string(kWantedCaps) + "}"),
            host.rawOf(hello).find(R"("params":)"))
      << host.rawOf(hello);

  auto cfg = fakes::loopbackConfig();
  // A string instead of a boolean: it must still switch streaming off, as the single subscription
  // below shows.
  cfg["stream_enabled"] = "no";
  auto load = host.request("lifecycle.load", bj::object{{"config", cfg}});
  ASSERT_TRUE(load) << load.error().message;
  ASSERT_EQ(load->kind, "RESPONSE");
  EXPECT_EQ(host.rawResultOf(*load), std::string(R"({"platform_name":"feishu","tools":)") + kToolDef + "}");
  auto reg = host.requests("tool.register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_NE(host.rawOf(reg[0]).find(std::string(R"("params":{"tools":)") + kToolDef + "}"), std::string::npos);

  auto got = host.request("lifecycle.config.get", bj::object{});
  ASSERT_TRUE(got);
  // Both sides go through the same encoder, so the plugin must give back the configuration as it
  // was sent, with "no" still a string and not turned into false.
  EXPECT_EQ(support::json::encode(*got->resultValue()).value(),
            support::json::encode(bj::object{{"config", cfg}}).value());

  // Perception started: stream disabled, so only chain node events are subscribed.
  ASSERT_TRUE(p->waitForLog("feishu.perception.started", 5s));
  // The subscription is made after load has been answered, so it is waited for here; begin() on a
  // still empty map could not be dereferenced.
  ASSERT_TRUE(host.waitForAnswered("event.subscribe", 1, 5s));
  EXPECT_EQ(host.subscriptions().begin()->second, "chain.node.appended");
  // The plugin records the subscription id just after the host's answer; an
  // unload in that instant would find nothing to remove yet.
  std::this_thread::sleep_for(100ms);

  auto unload = host.request("lifecycle.unload", bj::object{});
  ASSERT_TRUE(unload);
  EXPECT_EQ(host.rawResultOf(*unload), "{}");
  ASSERT_TRUE(p->waitForLog("feishu.unloaded", 5s));
  // Checked straight after the log line with no further wait, so feishu.unloaded has to come after
  // the host has handled the unsubscribe.
  EXPECT_TRUE(host.subscriptions().empty());
  EXPECT_EQ(host.requests("tool.unregister").size(), 1u);
  p->closeStdin();
  EXPECT_EQ(p->wait(10s), std::optional<int>(0));

  auto lines = p->stderrLines();
  std::string loaded;
  // Keeps the last matching line. With no match the string stays empty, and the assertion below
  // ends the test before the text checks.
  for (const auto& l : lines)
    if (l.find("msg=feishu.loaded") != std::string::npos)
      loaded = l;
  ASSERT_FALSE(loaded.empty());
  EXPECT_TRUE(loaded.starts_with("time=20")) << loaded;
  // The download directory varies by run, so only its ends are pinned: the leading slash here,
  // which makes it an absolute path, and the last two components below.
  EXPECT_NE(loaded.find(" level=INFO msg=feishu.loaded component=plugin.feishu-bot api_base=http://127.0.0.1:9 download_dir=/"),
            std::string::npos)
      << loaded;
  EXPECT_TRUE(loaded.ends_with("/data/feishu-downloads")) << loaded;
  for (const auto& l : lines)
    EXPECT_EQ(l.find("s3cr3t-value"), std::string::npos) << "secret logged: " << l;
  // Unload and the end of input both lead to a stop; one line in the log means the second did not
  // run it again.
  EXPECT_EQ(count(lines, "msg=feishu.perception.stopped"), "1");
}

// A configuration without credentials still loads, on the default record;
// its Feishu calls would go to the public API, so the plugin runs without a network.
TEST(LifecycleE2E, ConfigErrorFallsBackToDefaults) {
  if (!devhost::canIsolateNetwork())
    GTEST_SKIP() << "network namespaces are not available here";
  auto p = fakes::spawnPlugin({.isolateNetwork = true});
  ASSERT_TRUE(p);
  auto& host = p->host();
  // An app_id of only spaces counts as missing: the error expected below is the one for absent
  // credentials, although app_secret has a value.
  auto load = host.request("lifecycle.load", bj::object{{"config", bj::object{{"app_id", "  "}, {"app_secret", "x"}}}});
  ASSERT_TRUE(load);
  EXPECT_EQ(load->kind, "RESPONSE");
  ASSERT_TRUE(p->waitForLog("msg=feishu.loaded", 5s));
  auto tool = host.request("tool.execute", bj::object{{"name", "feishu_download"}, {"args", bj::object{{"file_key", "k"}}}});
  ASSERT_TRUE(tool);
  // The tool call is still answered with an ordinary result whose success is false, not with an
  // ERROR envelope.
  EXPECT_EQ(host.rawResultOf(*tool), R"({"success":false,"error":"feishu bot not initialized"})");
  ASSERT_TRUE(p->waitForLog("feishu.perception.started", 5s));
  p->closeStdin();
  EXPECT_EQ(p->wait(10s), std::optional<int>(0));
  auto lines = p->stderrLines();
  EXPECT_EQ(count(lines, R"(level=WARN msg=feishu.config_error component=plugin.feishu-bot err="feishu: app_id and app_secret are required")"), "1");
  EXPECT_EQ(count(lines, R"(msg=feishu.loaded component=plugin.feishu-bot api_base=https://open.feishu.cn download_dir="")"), "1");
  EXPECT_EQ(count(lines, "mode=websocket"), "1");
}

// The host closing the input before any load: stop and unload still run and log.
TEST(LifecycleE2E, InputClosedBeforeLoad) {
  auto p = fakes::spawnPlugin();
  ASSERT_TRUE(p);
  p->closeStdin();
  EXPECT_EQ(p->wait(10s), std::optional<int>(0));
  auto lines = p->stderrLines();
  EXPECT_EQ(count(lines, "level=INFO msg=feishu.perception.stopped component=plugin.feishu-bot"), "1");
  EXPECT_EQ(count(lines, "level=INFO msg=feishu.unloaded component=plugin.feishu-bot"), "1");
}

// A refused hello ends the process with status 1, unlike a closed input, which gives 0. The
// refusal is installed through configureHost because hello is the plugin's own first request, so a
// handler set after the spawn could come too late.
TEST(LifecycleE2E, FailedHandshakeExitsWithStatusOne) {
  auto p = fakes::spawnPlugin({.configureHost = [](devhost::FakeHost& h) {
                                h.setHandler("system.hello", [](const devhost::Envelope&) {
                                  return HostReply::error("DENIED", "plugin not allowed");
                                });
                              }},
                              false);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->wait(10s), std::optional<int>(1));
  // Compares the whole of stderr: the method, the host's code and its message on one line, and no
  // other log line beside it.
  EXPECT_EQ(p->stderrLines(), std::vector<std::string>{"system.hello: DENIED: plugin not allowed"});
}

// Malformed input from the host ends the connection; the plugin shuts down
// and exits 0 without hanging or crashing, and one ERROR line says why (a
// session that silently ended would leave the operator guessing). Frames
// over the length limit are read past instead (faults_e2e_test.cpp).
TEST(LifecycleE2E, MalformedFramesEndTheSessionCleanly) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* why;
  };
  // Each frame starts with a four-byte length, highest byte first. The explicit size 4 keeps the
  // zero bytes, which would otherwise end the literal at once. The second case announces 32 bytes
  // (0x20) and sends 11, so 21 are missing; the third announces 5 and sends exactly "hello", so
  // the frame is complete and only its decoding fails.
  const Case cases[] = {
      {"length prefix 0", std::string("\0\0\0\0", 4), "invalid frame length 0"},
      {"frame cut short", std::string("\0\0\0\x20", 4) + "{\"jsonrpc\":", "unexpected EOF"},
      {"body that is not JSON", std::string("\0\0\0\x05", 4) + "hello", "decode envelope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = fakes::spawnPlugin();
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->host().request("lifecycle.load", bj::object{{"config", fakes::loopbackConfig()}}));
    ASSERT_TRUE(p->host().sendRaw(c.bytes));
    // Only this case needs the input closed: the reader is still waiting for the remaining bytes,
    // and the end of input is what makes the frame short. In the other two the plugin must leave
    // while its input is still open. The match is on the case's name, so renaming it means
    // changing this line as well.
    if (std::string(c.name) == "frame cut short")
      p->closeStdin();
    EXPECT_EQ(p->wait(10s), std::optional<int>(0));
    auto lines = p->stderrLines();
    EXPECT_EQ(count(lines, "msg=feishu.unloaded"), "1");
    std::vector<std::string> errors;
    for (const auto& l : lines)
      if (l.find("ERROR") != std::string::npos)
        errors.push_back(l);
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
    EXPECT_NE(errors[0].find("pluginsdk.read_failed"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(c.why), std::string::npos) << errors[0];
  }
}

// The plugin's threads carry names that say what they do (top -H, ps -L,
// a debugger), not all the process's name.
TEST(LifecycleE2E, ThreadsCarryTheirNames) {
  auto p = fakes::spawnPlugin();
  ASSERT_TRUE(p);
  auto cfg = fakes::loopbackConfig();
  cfg["stream_enabled"] = true;
  ASSERT_TRUE(p->host().request("lifecycle.load", bj::object{{"config", cfg}}));
  ASSERT_TRUE(p->waitForLog("feishu.perception.started", 5s));
  // Linux keeps at most 15 characters of a thread name; reply-deletions and broadcast-flush use
  // all of them, so a longer name would not be found whole in comm.
  const std::set<std::string> expected = {"signals",      "ctx-timer",       "read-loop",
                                          "event-intake", "reply-deletions", "broadcast-flush"};
  std::set<std::string> names;
  // The tasks start one after another just after the log line.
  for (int i = 0; i < 200; ++i) {
    // Each round starts afresh, so the names come from one pass over the threads and not from some
    // that have since ended. 200 rounds of 10 ms give the tasks about two seconds to appear.
    names.clear();
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(p->pid()) + "/task")) {
      std::ifstream in(task.path() / "comm");
      std::string name;
      // A thread may end between the listing and this read; the read then fails and the entry is
      // skipped.
      if (std::getline(in, name))
        names.insert(name);
    }
    // std::includes needs both ranges sorted, which std::set provides. Further threads with other
    // names do not matter.
    if (std::includes(names.begin(), names.end(), expected.begin(), expected.end()))
      break;
    std::this_thread::sleep_for(10ms);
  }
  for (const auto& n : expected)
    EXPECT_EQ(names.count(n), 1u) << n << " in " << ::testing::PrintToString(names);
  p->closeStdin();
  EXPECT_EQ(p->wait(10s), std::optional<int>(0));
}

// Wrongly typed params are answered with an ERROR envelope, while a well-typed but unknown tool
// name gets a normal result with success false. All requests go to one process, so each answer
// also shows that the plugin survived the request before it.
TEST(LifecycleE2E, ParamsOfTheWrongTypeAreAnsweredWithErrors) {
  auto p = fakes::spawnPlugin();
  ASSERT_TRUE(p);
  auto& host = p->host();
  auto r = host.request("lifecycle.load", bj::object{{"config", bj::array{1, 2}}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->kind, "ERROR");
  EXPECT_EQ(host.rawOf(*r).find(R"("error":{"code":"INTERNAL","message":"json: cannot unmarshal array into field loadParams.config of type object","retryable":false})") != std::string::npos, true)
      << host.rawOf(*r);
  auto t = host.request("tool.execute", bj::object{{"name", 5}});
  ASSERT_EQ(t->kind, "ERROR");
  // The name is escaped twice on its way back: quoted inside the error message, where a quote
  // becomes \" and the newline becomes \n, and then again when that message is encoded as JSON,
  // which doubles those backslashes.
  auto unknown = host.request("tool.execute", bj::object{{"name", "say \"hi\"\n"}});
  EXPECT_EQ(host.rawResultOf(*unknown), R"({"success":false,"error":"unknown tool \"say \\\"hi\\\"\\n\""})");
  auto hook = host.request("hook.execute", bj::object{});
  EXPECT_EQ(hook->error->message, "plugin does not implement hooks");
  p->closeStdin();
  EXPECT_EQ(p->wait(10s), std::optional<int>(0));
}

} // namespace
