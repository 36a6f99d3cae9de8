/*
 * Drives a plugin session from the host's side over an in-process connection and checks three
 * things: the replies, the requests the session sends out, and the lifecycle calls the plugin saw.
 * The fixture builds its session only in start(), since the wanted caps must be set before the
 * handshake. Tests give the plugin its tool and send behaviour through function members set before
 * the request that calls them, and use latches or polling because that work runs on other threads.
 * The handshake failure test wires its own pipes instead, as the host's answer must be in place
 * before hello.
 */
#include <atomic>
#include <cstdlib>
#include <latch>

#include <gtest/gtest.h>

#include "fakes/inproc.h"
#include "fakes/log_capture.h"
#include "support/json.h"

namespace {

using namespace std::chrono_literals;
using devhost::HostReply;
using fakes::InProcessSession;
using support::Context;
namespace bj = boost::json;

// A plugin with every role whose behaviour each test sets.
class TestPlugin : public sdk::ToolPlugin, public sdk::PTPlugin, public sdk::Configurable {
public:
  // Guards calls, lastConfig and tools, which the session's threads and the test body both touch.
  // The function members below are not covered by it, so a test assigns them before it sends the
  // request that calls them.
  std::mutex mu;
  std::vector<std::string> calls; // order of lifecycle calls
  bj::object lastConfig;
  // The empty and false fields of this definition are left out of the wire form, so the load reply
  // shows only its name and description.
  std::vector<sdk::ToolDef> tools{sdk::ToolDef{"t1", "first tool", {}, {}, false, false}};
  // When unset, execute() returns an outcome with neither result nor error, which the session
  // answers as "nil tool result".
  std::function<sdk::ToolOutcome(const Context&, const std::string&, const bj::object&)> onExecute;
  std::function<sdk::SendOutcome()> onSend;
  // Set by a tool after its context has ended and polled by the test thread, hence atomic.
  std::atomic<bool> executeSawCancel{false};

  // Takes mu itself, and a std::mutex cannot be locked twice by one thread, so callers must not
  // hold it yet.
  void record(std::string c) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(c));
  }
  // Hands out a copy so that a test can search it without the lock while shutdown may still be
  // adding calls. Iterators to be compared must come from the same copy.
  std::vector<std::string> callsCopy() {
    std::lock_guard lk(mu);
    return calls;
  }

  std::string pluginId() override { return "test-plugin"; }
  std::string platformName() override { return "testchat"; }
  support::Status onLoad(const Context&, const bj::object& cfg) override {
    // Recorded before the lock below is taken, because record() locks the same mutex.
    record("OnLoad");
    std::lock_guard lk(mu);
    lastConfig = cfg;
    return support::ok();
  }
  support::Status onConfigUpdate(const Context&, const bj::object& cfg) override {
    record("OnConfigUpdate");
    std::lock_guard lk(mu);
    lastConfig = cfg;
    return support::ok();
  }
  support::Status onUnload(const Context&) override {
    record("OnUnload");
    return support::ok();
  }
  // Asked for at load and again at a config update, so a test changes the registered tools by
  // editing the list between the two.
  std::vector<sdk::ToolDef> getTools() override {
    std::lock_guard lk(mu);
    return tools;
  }
  sdk::ToolOutcome execute(const Context& ctx, const std::string& name,
                           const bj::object& args) override {
    return onExecute ? onExecute(ctx, name, args) : sdk::ToolOutcome{};
  }
  sdk::SendOutcome sendMessage(const Context&, const sdk::TransmissionTarget&,
                               const sdk::UnifiedMessage&) override {
    return onSend ? onSend() : sdk::SendOutcome{};
  }
  support::Status startPerception(const Context&, sdk::PerceptionCallback emit) override {
    record("StartPerception");
    // Emits before returning, so a successful load is enough to make one perception reach the
    // host.
    emit(bj::object{{"text", "hello from start"}});
    return support::ok();
  }
  support::Status stopPerception(const Context&) override {
    record("StopPerception");
    return support::ok();
  }
};

// Has the hook role alone, so tool and send requests to it must be refused.
class HookTestPlugin : public sdk::HookPlugin {
public:
  std::string pluginId() override { return "hook-plugin"; }
  support::Status onLoad(const Context&, const bj::object&) override { return support::ok(); }
  support::Status onUnload(const Context&) override { return support::ok(); }
  std::vector<sdk::HookDefinition> getHooks() override {
    return {sdk::HookDefinition{"h1", "pre_tool", "x", false, 0, 0, "", ""}};
  }
  support::Result<sdk::HookDecision> executeHook(const Context&, const std::string&,
                                                 const sdk::HookEvent&) override {
    // Left at its defaults on purpose: the session has to turn a decision that names nothing into
    // "allow".
    return sdk::HookDecision{};
  }
};

// Generic results are compared after re-encoding (keys sorted); records
// through rawResult, which keeps the wire's member order.
std::string resultText(const devhost::Envelope& e) {
  return support::json::encode(*e.resultValue()).value();
}

// The plugin is declared before the session, so it is destroyed after it, and tests can still read
// the plugin's records once the session has shut down.
struct SdkTest : ::testing::Test {
  std::shared_ptr<TestPlugin> plugin = std::make_shared<TestPlugin>();
  std::unique_ptr<InProcessSession> s;
  // The setup runs before hello is sent, which is why caps are set here and not on the running
  // session. The default names a cap so that the environment variable is not consulted.
  void start(std::function<void(sdk::Sdk&)> setup = [](sdk::Sdk& x) { x.setCapsWanted({"a.b"}); }) {
    s = std::make_unique<InProcessSession>(plugin, setup);
    ASSERT_TRUE(s->handshaken());
  }
};

TEST_F(SdkTest, HandshakeAsksForTheWantedCapsAndStoresGranted) {
  start([](sdk::Sdk& x) { x.setCapsWanted({"perception.emit", "chain.list"}); });
  auto hello = s->host().requests("system.hello");
  ASSERT_EQ(hello.size(), 1u);
  // Keys are sorted by the encoder, but caps_want keeps the order the plugin gave. Both name and
  // plugin_id carry what pluginId() returns.
  EXPECT_EQ(support::json::encode(*hello[0].paramsValue()).value(),
            R"({"caps_want":["perception.emit","chain.list"],"name":"test-plugin","plugin_id":"test-plugin","protocol_version":1})");
  EXPECT_EQ(s->sdk().capsGranted(), (std::vector<std::string>{"perception.emit", "chain.list"}));
  // Every later request carries the granted list and the plugin id in its meta.
  ASSERT_TRUE(s->sdk().listChains(Context::background(), ""));
  auto list = s->host().requests("chain.list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].meta.caps, (std::vector<std::string>{"perception.emit", "chain.list"}));
  EXPECT_EQ(list[0].meta.pluginId, "test-plugin");
}

TEST_F(SdkTest, CapsFromEnvironmentWhenThePluginSetsNone) {
  ::setenv("TOVIRA_PLUGIN_CAPS", " chain.list , routing.bind ,, ", 1);
  // The variable must be set until the handshake is over. Its text splits at the commas into "
  // chain.list ", " routing.bind ", an empty piece and a blank one; trimming leaves two names and
  // the last two pieces are dropped.
  start([](sdk::Sdk&) {});
  ::unsetenv("TOVIRA_PLUGIN_CAPS");
  auto hello = s->host().requests("system.hello");
  auto want = hello.at(0).paramsValue()->at("caps_want");
  EXPECT_EQ(support::json::encode(want).value(), R"(["chain.list","routing.bind"])");
}

TEST_F(SdkTest, LoadRegistersToolsBeforeAnsweringAndStartsPerception) {
  start();
  // Before any load the config is an empty object rather than missing or an error.
  auto cfgBefore = s->host().request("lifecycle.config.get", std::nullopt);
  ASSERT_TRUE(cfgBefore);
  EXPECT_EQ(resultText(*cfgBefore), R"({"config":{}})");

  auto load = s->host().request("lifecycle.load", bj::object{{"config", bj::object{{"k", "v"}}}});
  ASSERT_TRUE(load);
  ASSERT_EQ(load->kind, "RESPONSE");
  EXPECT_EQ(s->host().rawResultOf(*load),
            R"({"platform_name":"testchat","tools":[{"name":"t1","description":"first tool"}]})");
  // tool.register went out (and was answered) before the load reply.
  auto all = s->host().received();
  // received() lists what the plugin sent in order of arrival, so comparing the index of
  // tool.register with that of the load's reply, found by its id, gives their order on the wire.
  size_t regAt = 0, loadReplyAt = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].method == "tool.register")
      regAt = i;
    if (all[i].id == load->id)
      loadReplyAt = i;
  }
  EXPECT_LT(regAt, loadReplyAt);
  EXPECT_EQ(s->sdk().registeredToolNames(), std::vector<std::string>{"t1"});
  // Polled because the load reply does not promise that the perception has already arrived.
  ASSERT_TRUE(s->host().waitUntil([&] { return !s->host().perceptions().empty(); }, 5s));
  EXPECT_EQ(support::json::encode(s->host().perceptions().at(0)).value(),
            R"({"text":"hello from start"})");

  auto cfgAfter = s->host().request("lifecycle.config.get", std::nullopt);
  EXPECT_EQ(resultText(*cfgAfter), R"({"config":{"k":"v"}})");
}

TEST_F(SdkTest, LoadWithoutParamsGivesAnEmptyMap) {
  start();
  auto load = s->host().request("lifecycle.load", std::nullopt);
  ASSERT_TRUE(load);
  EXPECT_EQ(load->kind, "RESPONSE");
  // onLoad ran on a thread of the session, so the config is read under the lock it was written
  // under.
  std::lock_guard lk(plugin->mu);
  EXPECT_TRUE(plugin->lastConfig.empty());
}

// Each request failure the host can cause comes back as an INTERNAL error with its text.
TEST_F(SdkTest, RequestErrors) {
  start();
  struct Case {
    const char* name;
    const char* method;
    std::optional<bj::value> params;
    std::string message; // exact, or a prefix when it ends with ": "
  };
  // The decode errors name the field by its wire path. A wrong number inside a field is quoted
  // with its value, as in "number 7", while params that are a number as a whole give just
  // "number", without the 42.
  const Case cases[] = {
      {"unknown method", "nope.nothing", std::nullopt, "unknown subject: nope.nothing"},
      {"hook on a plugin without hooks", "hook.execute", bj::object{{"id", "h"}},
       "plugin does not implement hooks"},
      {"load config of the wrong type", "lifecycle.load", bj::object{{"config", "x"}},
       "json: cannot unmarshal string into field loadParams.config of type object"},
      {"params that are not an object", "tool.execute", bj::value(42),
       "json: cannot unmarshal number into value of type toolExecuteParams"},
      {"send target of the wrong type", "transmission.send",
       bj::object{{"target", bj::object{{"platform_chat_id", 7}}}},
       "json: cannot unmarshal number 7 into field TransmissionTarget.platform_chat_id of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s->host().request(c.method, c.params);
    // An ERROR answer is still a reply, so this fails only when no answer came; the kind tells the
    // two apart.
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->kind, "ERROR");
    EXPECT_EQ(r->error->code, "INTERNAL");
    EXPECT_FALSE(r->error->retryable);
    EXPECT_EQ(r->error->message, c.message);
  }
}

TEST_F(SdkTest, ToolOutcomesBecomeResults) {
  start();
  struct Case {
    const char* name;
    sdk::ToolOutcome outcome;
    std::string reply;
  };
  // Claims success together with an error text, to show that an outer error overrides the flag but
  // not the text.
  sdk::ToolResult withOwnError;
  withOwnError.success = true;
  withOwnError.error = "own text";
  sdk::ToolResult plain;
  plain.success = true;
  plain.output = "done";
  // An outer error forces success to false, and its text is used only where the result has none.
  // So plain with "outer" keeps output "done" and gains error "outer", while withOwnError keeps
  // "own text". An outcome without a result still yields a RESPONSE with success false, not an
  // ERROR envelope.
  const Case cases[] = {
      {"result only", {plain, std::nullopt}, R"({"success":true,"output":"done"})"},
      {"result and error keeps its own text", {withOwnError, support::Error("outer")},
       R"({"success":false,"error":"own text"})"},
      {"result without text takes the error", {plain, support::Error("outer")},
       R"({"success":false,"output":"done","error":"outer"})"},
      {"error only", {std::nullopt, support::Error("broke")}, R"({"success":false,"error":"broke"})"},
      {"neither", {}, R"({"success":false,"error":"nil tool result"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures c by reference, which holds because request() waits for the reply before the loop
    // moves on.
    plugin->onExecute = [&](const Context&, const std::string&, const bj::object&) { return c.outcome; };
    auto r = s->host().request("tool.execute", bj::object{{"name", "t1"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->kind, "RESPONSE");
    EXPECT_EQ(s->host().rawResultOf(*r), c.reply);
  }
  // An empty params object is accepted here, so the request gets as far as the plugin's send.
  plugin->onSend = [] { return sdk::SendOutcome{}; };
  auto send = s->host().request("transmission.send", bj::object{});
  EXPECT_EQ(s->host().rawResultOf(*send), R"({"success":false,"error":"nil send result"})");
}

// A CANCEL from the host ends the request's context, and the request is still answered.
TEST_F(SdkTest, CancelEndsTheRunningRequestsContext) {
  start();
  // Lets the test hold back the CANCEL until the tool is running, so that it ends a context in use
  // rather than racing the start of the request.
  std::latch running(1);
  plugin->onExecute = [&](const Context& ctx, const std::string&, const bj::object&) {
    running.count_down();
    support::waitDone(ctx);
    sdk::ToolResult r;
    r.success = false;
    r.error = ctx.err().error().message;
    return sdk::ToolOutcome{r, std::nullopt};
  };
  // send() returns the id without waiting for the reply, unlike request(); the tool cannot finish
  // until the CANCEL below names that id.
  std::string id = s->host().send("tool.execute", bj::object{{"name", "t1"}});
  running.wait();
  // A CANCEL for an id that is not running must be ignored and must leave the running request
  // alone, whose own CANCEL comes next.
  ASSERT_TRUE(s->host().sendEnvelope(bus::makeCancel("not-running")));
  ASSERT_TRUE(s->host().sendEnvelope(bus::makeCancel(id)));
  auto r = s->host().waitReply(id, 5s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(s->host().rawResultOf(*r), R"({"success":false,"error":"context canceled"})");
}

TEST_F(SdkTest, UnloadAnswersFirstThenStopsAndUnloads) {
  start();
  // Loading first gives shutdown a registered tool to take back and a started perception to stop.
  ASSERT_TRUE(s->host().request("lifecycle.load", bj::object{{"config", bj::object{}}}));
  auto r = s->host().request("lifecycle.unload", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(resultText(*r), "{}");
  // The reply comes before shutdown does its work, so OnUnload has to be waited for rather than
  // expected at once.
  ASSERT_TRUE(s->host().waitUntil(
      [&] {
        auto c = plugin->callsCopy();
        return std::find(c.begin(), c.end(), "OnUnload") != c.end();
      },
      5s));
  // Tools were unregistered during shutdown, before the plugin was stopped.
  ASSERT_TRUE(s->host().waitForRequests("tool.unregister", 1, 5s));
  auto calls = plugin->callsCopy();
  auto stop = std::find(calls.begin(), calls.end(), "StopPerception");
  auto unload = std::find(calls.begin(), calls.end(), "OnUnload");
  ASSERT_NE(stop, calls.end());
  EXPECT_LT(stop, unload);
  // After shutdown the session refuses host calls at once.
  auto after = s->sdk().listChains(Context::background(), "");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "pluginbus: connection closed");
  EXPECT_TRUE(s->finish());
  // Shutdown ran once although reading ended afterwards too.
  calls = plugin->callsCopy();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "OnUnload"), 1);
}

// No load is sent here, yet the plugin is still stopped and unloaded: shutdown calls both whether
// or not a load came before.
TEST_F(SdkTest, EndOfInputCancelsRunningToolAndShutsDown) {
  start();
  std::latch running(1);
  plugin->onExecute = [&](const Context& ctx, const std::string&, const bj::object&) {
    running.count_down();
    support::waitDone(ctx);
    plugin->executeSawCancel = true;
    return sdk::ToolOutcome{};
  };
  (void)s->host().send("tool.execute", bj::object{{"name", "t1"}});
  running.wait();
  EXPECT_TRUE(s->finish());
  // The tool wakes on its own thread, so its flag is polled even though finish() has returned.
  EXPECT_TRUE(s->host().waitUntil([&] { return plugin->executeSawCancel.load(); }, 5s));
  auto calls = plugin->callsCopy();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "StopPerception"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "OnUnload"), calls.end());
}

// The end of serveRw's context (a stop signal) ends the session as the end
// of input does, though the host keeps the input open: reading stops and the
// connection closes first, so shutdown's host calls fail at once rather than
// wait for a host that may be going away (no tool.unregister is sent), the
// running tool sees its context end, and the plugin is stopped and unloaded.
// (That the reply still reaches the host is the process entry's affair: its
// standard output stays open, where this stream's output closes at shutdown;
// the end-to-end signal test checks it.)
TEST_F(SdkTest, EndOfTheServingContextEndsTheSessionLikeEndOfInput) {
  start();
  ASSERT_TRUE(s->host().request("lifecycle.load", bj::object{{"config", bj::object{}}}));
  std::latch running(1);
  // A plain string shared between threads: the tool writes it before it sets the atomic flag, and
  // the test reads it only after seeing the flag, which orders the two accesses. Swapping the two
  // writes in the tool would make this a data race.
  std::string toolSaw;
  plugin->onExecute = [&](const Context& ctx, const std::string&, const bj::object&) {
    running.count_down();
    support::waitDone(ctx);
    toolSaw = ctx.err().error().message;
    plugin->executeSawCancel = true;
    return sdk::ToolOutcome{};
  };
  (void)s->host().send("tool.execute", bj::object{{"name", "t1"}});
  running.wait();
  EXPECT_TRUE(s->stopServing());
  ASSERT_TRUE(s->host().waitUntil([&] { return plugin->executeSawCancel.load(); }, 5s));
  EXPECT_EQ(toolSaw, "context canceled");
  // The load had registered t1, so the missing request shows that the connection was closed before
  // shutdown tried to unregister it.
  EXPECT_TRUE(s->host().requests("tool.unregister").empty());
  auto calls = plugin->callsCopy();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "StopPerception"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "OnUnload"), 1);
  auto after = s->sdk().listChains(Context::background(), "");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "pluginbus: connection closed");
}

TEST_F(SdkTest, ConfigUpdateReregistersTools) {
  start();
  ASSERT_TRUE(s->host().request("lifecycle.load", bj::object{{"config", bj::object{}}}));
  {
    // getTools() reads the list on a thread of the session, so the change is made under the
    // plugin's lock. The lock is released before the request, or the update would block on it.
    std::lock_guard lk(plugin->mu);
    plugin->tools.clear();
  }
  auto r = s->host().request("lifecycle.config.update", bj::object{{"new_config", bj::object{{"x", 1}}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(resultText(*r), R"({"accepted":true})");
  // The session compares what it registered with what getTools() now returns: t1 against nothing.
  // That leaves one name to unregister and nothing to register, and no empty tool.register is
  // sent.
  auto unreg = s->host().requests("tool.unregister");
  ASSERT_EQ(unreg.size(), 1u);
  EXPECT_EQ(support::json::encode(*unreg[0].paramsValue()).value(), R"({"names":["t1"]})");
  EXPECT_EQ(s->host().requests("tool.register").size(), 1u); // only the load's
  EXPECT_TRUE(s->sdk().registeredToolNames().empty());
  auto cfg = s->host().request("lifecycle.config.get", std::nullopt);
  EXPECT_EQ(resultText(*cfg), R"({"config":{"x":1}})");
}

TEST(SdkHooks, EmptyDecisionBecomesAllow) {
  auto plugin = std::make_shared<HookTestPlugin>();
  InProcessSession s(plugin);
  ASSERT_TRUE(s.handshaken());
  auto load = s.host().request("lifecycle.load", std::nullopt);
  // Only the parts for roles the plugin has appear: no platform_name and no tools here, and the
  // hook's zero, false and empty fields are left out too.
  EXPECT_EQ(s.host().rawResultOf(*load), R"({"hooks":[{"id":"h1","type":"pre_tool","tool_name":"x"}]})");
  auto r = s.host().request("hook.execute",
                            bj::object{{"id", "h1"}, {"event", bj::object{{"name", "n"}}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(resultText(*r), R"({"decision":"allow"})");
  // "yesterday" cannot be decoded as the event's time, so the request fails instead of running the
  // hook with a default time.
  auto bad = s.host().request("hook.execute",
                              bj::object{{"id", "h1"}, {"event", bj::object{{"time", "yesterday"}}}});
  EXPECT_EQ(bad->kind, "ERROR");
  // Sent without params, and still the answer names the missing role rather than complaining about
  // the params.
  EXPECT_EQ(s.host().request("transmission.send", std::nullopt)->error->message,
            "plugin does not implement PT send");
  EXPECT_EQ(s.host().request("tool.execute", std::nullopt)->error->message,
            "plugin does not implement tools");
}

TEST(SdkHandshake, FailuresAreWrapped) {
  struct Case {
    const char* name;
    std::function<void(devhost::FakeHost&)> arrange;
    std::string error;
  };
  // The prefix tells which step failed. An ERROR answer or a lost connection fails the call itself
  // and gives "system.hello: "; an answer that arrives but has caps_granted as a string fails
  // afterwards and gives "decode hello: ".
  const Case cases[] = {
      {"host answers ERROR",
       [](devhost::FakeHost& h) {
         h.setHandler("system.hello", [](const devhost::Envelope&) {
           return HostReply::error("DENIED", "no plugins today");
         });
       },
       "system.hello: DENIED: no plugins today"},
      {"host closes the connection",
       [](devhost::FakeHost& h) {
         // Closing before returning none() leaves hello without an answer, so the waiting call can
         // end only through the closed connection.
         h.setHandler("system.hello", [&h](const devhost::Envelope&) {
           h.closeToPlugin();
           return HostReply::none();
         });
       },
       "system.hello: pluginbus: connection closed"},
      {"reply of the wrong shape",
       [](devhost::FakeHost& h) {
         h.setHandler("system.hello", [](const devhost::Envelope&) {
           return HostReply::ok(bj::object{{"caps_granted", "all"}});
         });
       },
       "decode hello: json: cannot unmarshal string into field HelloResponse.caps_granted of type []string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plugin = std::make_shared<TestPlugin>();
    // The handler must be in place before the plugin says hello.
    int toPlugin[2], fromPlugin[2];
    // In each pipe index 0 is the read end and 1 the write end, so the host reads fromPlugin[0]
    // and writes toPlugin[1], and the session gets the other two.
    ASSERT_EQ(pipe2(toPlugin, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(fromPlugin, O_CLOEXEC), 0);
    devhost::FakeHost host(fromPlugin[0], toPlugin[1]);
    c.arrange(host);
    sdk::Sdk session(plugin);
    // Runs on the test's own thread and returns here because the handshake fails; with a
    // successful one it would go on serving.
    auto st =
        session.serveRw(Context::background(),
                        std::make_shared<support::FdStream>(toPlugin[0], fromPlugin[1], true));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.error);
    // In the second row the handler has already closed this side, so the call is then a repeat.
    host.closeToPlugin();
    EXPECT_TRUE(plugin->callsCopy().empty()); // neither stopped nor unloaded
  }
  // A null stream is reported as an error status, before any handshake is tried.
  sdk::Sdk noStream(std::make_shared<TestPlugin>());
  EXPECT_EQ(noStream.serveRw(Context::background(), nullptr).error().message,
            "nil plugin connection");
}

} // namespace
