/*
 * Runs a plugin object as a service over a byte stream: it greets the host, answers the host's
 * requests and registers the plugin's tools and hooks. serveRw drives a session: start the read
 * loop, say hello, wait for the end of input, shut down. Each request read becomes a task of its
 * own, whose dispatch picks a handler that parses params, calls the plugin and encodes the answer.
 * The plugin's abilities are found by dynamic_cast, so one object may offer tools, hooks,
 * perception or config updates in any mix. mu_ guards the shared session state and connMu_ the
 * connection; host calls are made with neither held.
 */
#include "sdk/sdk.h"

#include <cstdlib>

#include "support/text.h"

namespace sdk {

using bus::Envelope;
using support::ErrorCode;
using support::json::ObjectReader;
using support::json::RawJson;

// The capabilities asked for when neither setCapsWanted nor the environment names a list. The
// vector is built once, on first use, and lives until the program ends, so the returned reference
// stays valid.
const std::vector<std::string>& defaultCaps() {
  static const std::vector<std::string> kCaps = {"tool.register",
                                                 "tool.unregister",
                                                 "hook.register",
                                                 "hook.unregister",
                                                 "perception.emit",
                                                 "perception.route",
                                                 "transmission.send",
                                                 "memory.episodic.recall",
                                                 "memory.episodic.search",
                                                 "memory.episodic.store",
                                                 "memory.cognitive.search",
                                                 "memory.cognitive.add",
                                                 "memory.cognitive.reinforce",
                                                 "memory.sensory.push",
                                                 "memory.sensory.check",
                                                 "memory.users.resolve",
                                                 "memory.users.set_name",
                                                 "memory.users.link_identity",
                                                 "llm.complete",
                                                 "llm.stream",
                                                 "llm.model.config.list",
                                                 "llm.assignment.list",
                                                 "llm.assignment.set",
                                                 "llm.channel.list",
                                                 "llm.model.list",
                                                 "llm.route.list",
                                                 "event.publish",
                                                 "event.subscribe",
                                                 "event.unsubscribe",
                                                 "agent.event.subscribe",
                                                 "agent.event.unsubscribe",
                                                 "system.ping",
                                                 "system.log",
                                                 "chain.state.get",
                                                 "chain.nodes.list",
                                                 "chain.node.append",
                                                 "chain.child.create",
                                                 "secret.get",
                                                 "plugin.config.update",
                                                 "plugin.storage.get",
                                                 "plugin.storage.put",
                                                 "plugin.storage.delete",
                                                 "plugin.storage.list",
                                                 "routing.bind",
                                                 "routing.resolve",
                                                 "routing.unbind",
                                                 "routing.list",
                                                 "chain.close",
                                                 "chain.archive",
                                                 "chain.delete",
                                                 "chain.alias.set",
                                                 "chain.list",
                                                 "chain.main.get",
                                                 "skill.list",
                                                 "skill.get",
                                                 "skill.active.list",
                                                 "skill.install",
                                                 "skill.delete",
                                                 "skill.activate",
                                                 "skill.deactivate",
                                                 "resource.list",
                                                 "resource.read"};
  return kCaps;
}

// plugin must not be null, since pluginId() is called right here. The log_ initializer reads the
// member, not the parameter, which has been moved from by then; members are initialized in
// declared order, so plugin_ has to be declared before log_.
Sdk::Sdk(std::shared_ptr<Plugin> plugin)
    : plugin_(std::move(plugin)),
      log_(support::log::defaultLogger().with(
          {{"component", "pluginsdk"}, {"plugin", plugin_->pluginId()}})) {}

Sdk::~Sdk() {
  // Tasks end with the service context; the task group then joins them.
  serviceCancel_();
  tasks_.joinAll();
}

// hello reads this list during the handshake, so a change made later does not reach the host in
// that session. An empty list counts as not set and falls through to the environment and then the
// defaults.
void Sdk::setCapsWanted(std::vector<std::string> caps) {
  std::lock_guard lk(mu_);
  capsWanted_ = std::move(caps);
}

// Returns a copy, so the caller can use it while another request replaces the config. Before the
// first setConfig the answer is an empty object.
bj::object Sdk::config() {
  std::lock_guard lk(mu_);
  return cfg_ ? *cfg_ : bj::object();
}

void Sdk::setConfig(const bj::object& cfg) {
  std::lock_guard lk(mu_);
  cfg_ = cfg;
}

std::vector<std::string> Sdk::capsGranted() {
  std::lock_guard lk(mu_);
  return capsGranted_;
}

// Returns a copy on purpose: callers pass it on to unregisterTools, which erases from toolNames_
// while comparing against the list it was given. A reference to the member would change under that
// comparison.
std::vector<std::string> Sdk::registeredToolNames() {
  std::lock_guard lk(mu_);
  return toolNames_;
}

std::vector<std::string> Sdk::registeredHookIds() {
  std::lock_guard lk(mu_);
  return hookIds_;
}

// The caller gets its own shared_ptr, so the connection object outlives a concurrent setConnection
// for as long as the caller uses it. Null until serveRw has set one, hence the check before each
// use.
std::shared_ptr<bus::Conn> Sdk::connection() {
  std::shared_lock lk(connMu_);
  return conn_;
}

void Sdk::setConnection(std::shared_ptr<bus::Conn> c) {
  std::unique_lock lk(connMu_);
  conn_ = std::move(c);
}

// Outside a session this falls back to the background context, so work started then is not tied to
// any service.
Context Sdk::serviceContext() {
  std::lock_guard lk(mu_);
  return serviceCtx_ ? *serviceCtx_ : Context::background();
}

Status Sdk::serveStdio(const Context& ctx) {
  return serveRw(ctx, std::make_shared<support::StdioStream>());
}

Status Sdk::serveRw(const Context& ctx, std::shared_ptr<support::ByteStream> rw) {
  if (!rw)
    return support::fail("nil plugin connection");
  // svc is a child of ctx: it ends when the caller's context does, when shutdown cancels it, or
  // when this function returns. Request contexts and perception derive from it.
  auto [svc, cancel] = ctx.withCancel();
  {
    // Kept as members because shutdown may run on a request's task, where the locals of this
    // function are out of reach.
    std::lock_guard lk(mu_);
    rw_ = rw;
    serviceCtx_ = svc;
    serviceCancel_ = cancel;
  }
  // Covers the early returns below as well, which leave without going through shutdown.
  struct CancelOnExit {
    support::Canceler c;
    ~CancelOnExit() { c(); }
  } cancelOnExit{cancel};

  std::string pluginId = plugin_->pluginId();
  auto conn = std::make_shared<bus::Conn>("sdk-" + pluginId, rw,
                                          [this](Envelope env) { handleIncoming(std::move(env)); });
  conn->setPluginId(pluginId);
  conn->setIdleHandler([this] { wakeEventQueues(); });
  setConnection(conn);

  // The read loop signals the end of reading through its own cancellable context.
  auto [readingCtx, readingOver] = Context::background().withCancel();
  // Reading ignores the caller's context, so a cancelled ctx does not cut it off midway; endInput
  // below ends it instead. readingOver() runs after a clean end and after a failure alike,
  // otherwise the wait below would not notice a broken stream.
  auto reading = tasks_.spawn("read-loop", [this, conn, readingOver = readingOver] {
    // Input that is not a frame stream ends the session like the end of
    // input does, but it is a fault of the host's side and is said so.
    if (auto st = conn->readLoop(Context::background()); !st)
      log_.error("pluginsdk.read_failed", {{"err", st.error()}});
    readingOver();
  });
  if (!reading) {
    (void)conn->close();
    return support::wrap("start read loop", reading.error());
  }

  // Must come after the read loop has started, because the reply to system.hello arrives through
  // it. On failure the plugin has not been loaded by this handshake, so the connection is closed
  // without calling onUnload.
  if (auto st = hello(svc); !st) {
    (void)conn->close();
    return st;
  }

  {
    // Wait until reading is over or the caller's context ends.
    auto [either, stopEither] = readingCtx.withCancel();
    // If ctx has already ended, the callback runs at once inside this constructor, so the wait
    // below returns without blocking. It is destroyed before stopEither, and its destructor waits
    // for a callback running on another thread.
    std::stop_callback onOuter(ctx.token(), [stop = stopEither] { stop(); });
    support::waitDone(either);
  }
  if (!readingCtx.done()) {
    // The caller's context ending is taken for the end of input: reading
    // stops and the connection closes as it does then, so that shutdown's
    // host calls fail at once instead of waiting for a host that may be
    // going away, while the replies of cancelled requests are still written.
    rw->endInput();
    support::waitDone(readingCtx);
  }
  // Takes the background context since ctx may have ended by now. If lifecycle.unload has already
  // started a shutdown, this call returns immediately.
  shutdown(Context::background());
  return support::ok();
}

// The first source that names something wins: the list from setCapsWanted, then the environment
// variable, then defaultCaps(). A variable that is set but empty is treated like one that is not
// set.
std::vector<std::string> Sdk::resolveCapsWanted() {
  {
    std::lock_guard lk(mu_);
    if (!capsWanted_.empty())
      return capsWanted_;
  }
  // mu_ is released before this point; only the member needs it.
  if (const char* env = std::getenv("TOVIRA_PLUGIN_CAPS"); env != nullptr && *env != '\0')
    return support::splitCsv(env);
  return defaultCaps();
}

Status Sdk::hello(const Context& ctx) {
  auto conn = connection();
  if (!conn)
    return tl::unexpected(bus::kConnectionClosed);
  bus::HelloRequest req;
  req.pluginId = plugin_->pluginId();
  req.name = req.pluginId;
  req.protocolVersion = 1;
  req.capsWanted = resolveCapsWanted();
  support::json::Writer w;
  bus::writeJson(w, req);
  auto reply = conn->call(ctx, "system.hello", bus::Payload(RawJson{w.text()}), kHostCallTimeout);
  if (!reply)
    return support::wrap("system.hello", reply.error());
  bus::HelloResponse resp;
  // A reply without a result is not an error: resp keeps its initial state and that is what gets
  // stored as the grant.
  if (const bj::value* v = reply->resultValue()) {
    if (auto st = bus::decodeHelloResponse(*v, resp); !st)
      return support::wrap("decode hello", st.error());
  }
  // The grant is kept twice: the connection has its own copy, and capsGranted_ serves
  // capsGranted() under mu_.
  conn->setCapsGranted(resp.capsGranted);
  std::lock_guard lk(mu_);
  capsGranted_ = resp.capsGranted;
  return support::ok();
}

// Runs on the read loop, so it must not wait for a host reply: that reply could only be read after
// it returned. Requests therefore move to tasks, while events and cancels are handled in place.
// Envelopes of other kinds are dropped here.
void Sdk::handleIncoming(Envelope env) {
  if (env.kind == bus::kind::kRequest) {
    // Copied before env is moved into the task, because refuseRequest needs both if the task
    // cannot start.
    std::string id = env.id, method = env.method;
    auto started = tasks_.spawn(
        "rq " + method, [this, env = std::move(env)]() mutable { handleRequest(std::move(env)); });
    if (!started)
      refuseRequest(id, method, started.error());
  } else if (env.kind == bus::kind::kEvent) {
    handleEvent(std::move(env));
  } else if (env.kind == bus::kind::kCancel) {
    support::Canceler cancel;
    {
      std::lock_guard lk(mu_);
      auto it = running_.find(env.id);
      // The request has already finished, or shutdown has cleared the table; there is nothing left
      // to cancel.
      if (it == running_.end())
        return;
      // Copied out so that it is called without mu_: cancelling may run callbacks, and one that
      // took mu_ on this thread would deadlock.
      cancel = it->second;
    }
    cancel();
  }
}

void Sdk::handleRequest(Envelope env) {
  // Each request has its own child context: a cancel from the host ends this one alone, while the
  // end of the service ends them all.
  auto [ctx, cancel] = serviceContext().withCancel();
  {
    std::lock_guard lk(mu_);
    running_[env.id] = cancel;
  }
  auto result = dispatch(ctx, env);
  // Ends the context even after success, so anything still bound to it stops with the request.
  // Work meant to outlive the request, such as perception, must use serviceContext() instead.
  cancel();
  {
    std::lock_guard lk(mu_);
    running_.erase(env.id);
  }
  Envelope reply;
  reply.jsonrpc = "2.0";
  reply.id = env.id;
  if (result) {
    reply.kind = bus::kind::kResponse;
    // Only the contents are moved out; result still counts as holding a value, which the unload
    // test further down relies on.
    reply.result = bus::Payload(std::move(*result));
  } else {
    reply.kind = bus::kind::kError;
    // Every handler failure reaches the host under the same code, INTERNAL; only the message tells
    // them apart.
    reply.error = bus::EnvelopeErrorPayload{"INTERNAL", result.error().message, false, {}};
  }
  auto conn = connection();
  // The unload reply goes out before shutdown because shutdown closes the connection. If it could
  // not be written, shutdown is left to serveRw, which runs it once reading is over.
  bool written = conn && conn->send(reply).has_value();
  if (written && result && env.method == "lifecycle.unload")
    shutdown(Context::background());
}

// The request's task could not be started (the system refused a thread):
// the host gets an ERROR for this one request, at once, from the read loop,
// instead of waiting for an answer that never comes.
void Sdk::refuseRequest(const std::string& id, const std::string& method,
                        const support::Error& why) {
  log_.error("pluginsdk.request_refused", {{"id", id}, {"method", method}, {"err", why}});
  Envelope reply;
  reply.jsonrpc = "2.0";
  reply.id = id;
  reply.kind = bus::kind::kError;
  reply.error = bus::EnvelopeErrorPayload{"INTERNAL", "start request task: " + why.message, false, {}};
  if (auto conn = connection())
    (void)conn->send(reply);
}

// Maps the method name to its handler. An error returned here, including the one for an unknown
// method, becomes an error envelope in handleRequest.
Result<RawJson> Sdk::dispatch(const Context& ctx, const Envelope& env) {
  const bj::value* params = env.paramsValue();
  const std::string& m = env.method;
  if (m == "lifecycle.load")
    return handleLifecycleLoad(ctx, params);
  // Only acknowledges; the unloading itself is done by handleRequest once this answer has been
  // written.
  if (m == "lifecycle.unload")
    return RawJson{"{}"};
  if (m == "lifecycle.config.get") {
    support::json::Writer w;
    w.beginObject().key("config").value(config()).endObject();
    return RawJson{w.text()};
  }
  if (m == "lifecycle.config.update")
    return handleConfigUpdate(ctx, params);
  if (m == "tool.execute")
    return handleToolExecute(ctx, params);
  if (m == "hook.execute")
    return handleHookExecute(ctx, params);
  if (m == "transmission.send")
    return handleTransmissionSend(ctx, params);
  return support::failf("unknown subject: {}", m);
}

namespace {
// Lets handlers give absent params to ObjectReader just like a JSON null. The null is static so
// that the returned reference stays valid after the call.
const bj::value& orNull(const bj::value* v) {
  static const bj::value kNull;
  return v ? *v : kNull;
}
} // namespace

Result<RawJson> Sdk::handleLifecycleLoad(const Context& ctx, const bj::value* params) {
  bj::object cfg;
  if (auto st = ObjectReader(orNull(params), "loadParams").object("config", cfg).status(); !st)
    return tl::unexpected(st.error());
  // Stored before onLoad runs, and it stays stored if onLoad fails.
  setConfig(cfg);
  if (auto st = plugin_->onLoad(ctx, cfg); !st)
    return tl::unexpected(st.error());

  // Absent means the plugin lacks the interface, which differs from an empty list: a ToolPlugin
  // with no tools yields "tools":[], a plugin that is no ToolPlugin yields no "tools" key.
  std::optional<std::string> toolsJson, hooksJson, platformName;
  if (auto* tp = dynamic_cast<ToolPlugin*>(plugin_.get())) {
    auto tools = tp->getTools();
    toolsJson = toJson(tools);
    // If registering the hooks below fails, the load fails but these tools stay registered; their
    // names are in toolNames_, so shutdown withdraws them.
    if (auto st = registerTools(ctx, tools); !st)
      return tl::unexpected(st.error());
  }
  if (auto* hp = dynamic_cast<HookPlugin*>(plugin_.get())) {
    auto hooks = hp->getHooks();
    hooksJson = toJson(hooks);
    if (auto st = registerHooks(ctx, hooks); !st)
      return tl::unexpected(st.error());
  }
  if (auto* pt = dynamic_cast<PTPlugin*>(plugin_.get())) {
    platformName = pt->platformName();
    // The service context, not ctx: handleRequest cancels ctx as soon as the load is answered,
    // which would stop perception right after it began.
    Context svc = serviceContext();
    // A refused thread is logged by the task group; the load itself stands.
    (void)tasks_.spawn("start-percept", [this, pt, svc] {
      // Holds its own copy of the context, so the plugin may keep emitting after the load request
      // has ended. A failed emit is logged and not reported back to the plugin.
      auto emit = [this, svc](bj::object record) {
        Status st = emitPerception(svc, record);
        if (!st)
          log_.warn("pluginsdk.emit_failed", {{"err", st.error()}});
      };
      Status st = pt->startPerception(svc, emit);
      // An error after the service has ended is the expected result of stopping and is not logged.
      if (!st && !svc.done())
        log_.warn("pluginsdk.perception_failed", {{"err", st.error()}});
    });
  }
  // Keys in sorted order, as for any map.
  support::json::Writer w;
  w.beginObject();
  if (hooksJson)
    w.key("hooks").raw(*hooksJson);
  if (platformName)
    w.field("platform_name", *platformName);
  if (toolsJson)
    w.key("tools").raw(*toolsJson);
  w.endObject();
  return RawJson{w.text()};
}

Result<RawJson> Sdk::handleConfigUpdate(const Context& ctx, const bj::value* params) {
  bj::object cfg;
  if (auto st = ObjectReader(orNull(params), "configUpdateParams").object("new_config", cfg).status();
      !st)
    return tl::unexpected(st.error());
  setConfig(cfg);
  // A plugin without Configurable gets the new config through onLoad, so its onLoad can run more
  // than once in a session.
  if (auto* c = dynamic_cast<Configurable*>(plugin_.get())) {
    if (auto st = c->onConfigUpdate(ctx, cfg); !st)
      return tl::unexpected(st.error());
  } else if (auto st = plugin_->onLoad(ctx, cfg); !st) {
    return tl::unexpected(st.error());
  }
  if (auto* tp = dynamic_cast<ToolPlugin*>(plugin_.get())) {
    // The new config may change what the plugin offers, so the old set is withdrawn before the new
    // one is registered. With a and b registered and getTools() now giving b and c, the host is
    // told to drop a and b, then to add b and c. A failed withdrawal does not stop the update.
    if (auto names = registeredToolNames(); !names.empty())
      (void)unregisterTools(ctx, names);
    if (auto tools = tp->getTools(); !tools.empty()) {
      if (auto st = registerTools(ctx, tools); !st)
        return tl::unexpected(st.error());
    }
  }
  if (auto* hp = dynamic_cast<HookPlugin*>(plugin_.get())) {
    if (auto ids = registeredHookIds(); !ids.empty())
      (void)unregisterHooks(ctx, ids);
    if (auto hooks = hp->getHooks(); !hooks.empty()) {
      if (auto st = registerHooks(ctx, hooks); !st)
        return tl::unexpected(st.error());
    }
  }
  return RawJson{R"({"accepted":true})"};
}

namespace {
// Folds "a result, an error, both or neither" into one failed-or-not result.
template <class R>
R settle(Outcome<R>&& o, const char* nilText) {
  // A result that comes with an error keeps its data but is marked failed. For example
  // success=true, output "partial", empty error text plus the error "timeout" becomes
  // success=false, output "partial", error "timeout". An error text the plugin set itself is kept.
  if (o.result) {
    R r = std::move(*o.result);
    if (o.error) {
      r.success = false;
      // The two record types store the text differently: a plain string in ToolResult, an optional
      // one in SendResult, where absent and empty both count as no text.
      if constexpr (std::is_same_v<R, ToolResult>) {
        if (r.error.empty())
          r.error = o.error->message;
      } else {
        if (!r.error || r.error->empty())
          r.error = o.error->message;
      }
    }
    return r;
  }
  R r;
  r.success = false;
  // With neither result nor error the caller's nilText is reported, so a failure always carries
  // some explanation unless the error's own message is empty.
  r.error = o.error ? o.error->message : std::string(nilText);
  return r;
}
} // namespace

Result<RawJson> Sdk::handleToolExecute(const Context& ctx, const bj::value* params) {
  auto* tp = dynamic_cast<ToolPlugin*>(plugin_.get());
  if (!tp)
    return support::fail("plugin does not implement tools");
  std::string name;
  bj::object args;
  if (auto st = ObjectReader(orNull(params), "toolExecuteParams")
                    .str("name", name)
                    .object("args", args)
                    .status();
      !st)
    return tl::unexpected(st.error());
  // A tool that fails still produces a normal response, with success=false inside. Error envelopes
  // are left for a plugin without tools and for params that do not parse.
  ToolResult r = settle(tp->execute(ctx, name, args), "nil tool result");
  return RawJson{toJson(r)};
}

Result<RawJson> Sdk::handleHookExecute(const Context& ctx, const bj::value* params) {
  auto* hp = dynamic_cast<HookPlugin*>(plugin_.get());
  if (!hp)
    return support::fail("plugin does not implement hooks");
  std::string id;
  HookEvent event;
  if (auto st = ObjectReader(orNull(params), "hookExecuteParams")
                    .str("id", id)
                    .record("event", event, [](const bj::value& v, HookEvent& e) {
                      return decode(v, e);
                    })
                    .status();
      !st)
    return tl::unexpected(st.error());
  auto decision = hp->executeHook(ctx, id, event);
  // Unlike tools and sends, a failed hook is reported as an error envelope, since HookDecision has
  // no field for an error.
  if (!decision)
    return tl::unexpected(decision.error());
  // A hook that states no decision lets the action pass; the host is sent "allow" rather than an
  // empty string.
  if (decision->decision.empty())
    decision->decision = "allow";
  return RawJson{toJson(*decision)};
}

Result<RawJson> Sdk::handleTransmissionSend(const Context& ctx, const bj::value* params) {
  auto* pt = dynamic_cast<PTPlugin*>(plugin_.get());
  if (!pt)
    return support::fail("plugin does not implement PT send");
  TransmissionTarget target;
  UnifiedMessage msg;
  if (auto st = ObjectReader(orNull(params), "transmissionParams")
                    .record("target", target,
                            [](const bj::value& v, TransmissionTarget& t) { return decode(v, t); })
                    .record("message", msg,
                            [](const bj::value& v, UnifiedMessage& m) { return decode(v, m); })
                    .status();
      !st)
    return tl::unexpected(st.error());
  // As with tools, a failed send is a normal response with success=false and an error text.
  SendResult r = settle(pt->sendMessage(ctx, target, msg), "nil send result");
  return RawJson{toJson(r)};
}

// Sends the whole list in one call and records the names only once the host has accepted it, so a
// failure leaves toolNames_ as it was. An empty list makes no call and does not clear earlier
// names.
Status Sdk::registerTools(const Context& ctx, const std::vector<ToolDef>& tools) {
  if (tools.empty())
    return support::ok();
  auto conn = connection();
  if (!conn)
    return tl::unexpected(bus::kConnectionClosed);
  support::json::Writer w;
  w.beginObject().key("tools");
  writeJson(w, tools);
  w.endObject();
  auto r = conn->call(ctx, "tool.register", bus::Payload(RawJson{w.text()}), kHostCallTimeout);
  if (!r)
    return support::wrap("register tools", r.error());
  std::vector<std::string> names;
  for (const auto& t : tools)
    if (!t.name.empty())
      names.push_back(t.name);
  // Taken only after the call has returned. Held across it, mu_ would block the read loop on an
  // incoming cancel, and the reply being waited for could not be read.
  std::lock_guard lk(mu_);
  // Replaces the earlier names, whereas registerHooks adds to its list. Tools without a name were
  // sent to the host but are not tracked.
  toolNames_ = std::move(names);
  return support::ok();
}

Status Sdk::registerHooks(const Context& ctx, const std::vector<HookDefinition>& hooks) {
  if (hooks.empty())
    return support::ok();
  auto conn = connection();
  if (!conn)
    return tl::unexpected(bus::kConnectionClosed);
  support::json::Writer w;
  w.beginObject().key("hooks");
  writeJson(w, hooks);
  w.endObject();
  auto r = conn->call(ctx, "hook.register", bus::Payload(RawJson{w.text()}), kHostCallTimeout);
  if (!r)
    return support::wrap("register hooks", r.error());
  std::lock_guard lk(mu_);
  for (const auto& h : hooks) {
    if (h.id.empty())
      continue;
    // Adds only ids not yet known: with h1 and h2 recorded, registering h2 and h3 leaves h1, h2,
    // h3. Shutdown then names each hook once.
    if (std::find(hookIds_.begin(), hookIds_.end(), h.id) == hookIds_.end())
      hookIds_.push_back(h.id);
  }
  return support::ok();
}

namespace {
bj::value stringArray(const std::vector<std::string>& items) {
  bj::array a;
  for (const auto& s : items)
    a.emplace_back(s);
  return a;
}

// Drops every entry of from that occurs in which; names that from does not hold are ignored. The
// two must be different vectors, as erasing shifts the elements being searched.
void removeAll(std::vector<std::string>& from, const std::vector<std::string>& which) {
  std::erase_if(from, [&](const std::string& s) {
    return std::find(which.begin(), which.end(), s) != which.end();
  });
}
} // namespace

Status Sdk::unregisterTools(const Context& ctx, const std::vector<std::string>& names) {
  if (names.empty())
    return support::ok();
  auto conn = connection();
  if (!conn)
    return tl::unexpected(bus::kConnectionClosed);
  bj::object params{{"names", stringArray(names)}};
  auto r = conn->call(ctx, "tool.unregister", bus::Payload(bj::value(params)), kHostCallTimeout);
  if (!r)
    return support::wrap("unregister tools", r.error());
  // The names are forgotten only after the host has agreed; on failure they stay listed, so a
  // later shutdown tries them again.
  std::lock_guard lk(mu_);
  removeAll(toolNames_, names);
  return support::ok();
}

// Has no shortcut for an empty list, unlike unregisterTools: it would still call the host. Both
// callers in this file check for that first.
Status Sdk::unregisterHooks(const Context& ctx, const std::vector<std::string>& ids) {
  auto conn = connection();
  if (!conn)
    return tl::unexpected(bus::kConnectionClosed);
  bj::object params{{"ids", stringArray(ids)}};
  auto r = conn->call(ctx, "hook.unregister", bus::Payload(bj::value(params)), kHostCallTimeout);
  if (!r)
    return support::wrap("unregister hooks", r.error());
  std::lock_guard lk(mu_);
  removeAll(hookIds_, ids);
  return support::ok();
}

void Sdk::shutdown(const Context& ctx) {
  // The first caller does the work. A second one, such as serveRw after a lifecycle.unload,
  // returns at once, even while the first is still busy.
  if (stopped_.exchange(true))
    return;
  // Withdrawals come first because they need the connection that is closed at the end. Their
  // failures are ignored so that the rest of the shutdown still happens.
  if (auto ids = registeredHookIds(); !ids.empty())
    (void)unregisterHooks(ctx, ids);
  if (auto names = registeredToolNames(); !names.empty())
    (void)unregisterTools(ctx, names);
  std::vector<support::Canceler> cancels;
  {
    std::lock_guard lk(mu_);
    // Cancelers are collected under the lock and called after it is released, since the requests
    // they wake take mu_ to remove themselves. Their later erase finds no entry and does nothing.
    for (auto& [id, c] : running_)
      cancels.push_back(c);
    running_.clear();
  }
  for (auto& c : cancels)
    c();
  // The plugin is told to stop while the service context is still live, so it can wind down
  // perception before cancelService ends that context.
  if (auto* pt = dynamic_cast<PTPlugin*>(plugin_.get()))
    (void)pt->stopPerception(Context::background());
  (void)plugin_->onUnload(Context::background());
  support::Canceler cancelService;
  std::shared_ptr<support::ByteStream> rw;
  {
    std::lock_guard lk(mu_);
    cancelService = serviceCancel_;
    rw = rw_;
  }
  // Ends what still hangs on the service context before the connection and the stream beneath it
  // are closed.
  cancelService();
  if (auto conn = connection())
    (void)conn->close();
  if (rw)
    (void)rw->close();
}

} // namespace sdk
