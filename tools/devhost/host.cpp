/*
 * Plays the host's end of the plugin protocol and launches plugin processes to talk to it. A
 * reader thread decodes each frame, records it, passes replies to the callers waiting for them,
 * and answers requests through a caller's handler or the built-in in-memory services. One mutex
 * guards that state and one condition variable wakes the waiters, while a second mutex keeps
 * writes to the plugin whole. Spawning forks the plugin onto three pipes, lets the caller
 * configure the host, then starts reading, and a further thread collects standard error. Teardown
 * ends the process before joining the threads, because they stop at end of file.
 */
#include <fstream>
#include "host.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/json.h"
#include "support/text.h"
#include "summary.h"

namespace devhost {

namespace {

// Gives UTC in whole seconds, so time 0 becomes 1970-01-01T00:00:00Z. gmtime_r fills a local tm
// because both the reader thread and outside callers get here.
std::string nowRfc3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string str(const bj::object* o, std::string_view key) {
  return support::toString(support::member(o, key));
}

// Pages through a sorted map: entries after `cursor`, at most `limit`.
template <class Map, class F>
std::string page(const Map& m, const std::string& cursor, std::int64_t limit, F&& emit) {
  if (limit <= 0)
    limit = 100;
  // The cursor is the last key already delivered, so upper_bound resumes just after it, even if
  // that key has been deleted in the meantime.
  auto it = cursor.empty() ? m.begin() : m.upper_bound(cursor);
  std::int64_t n = 0;
  std::string last;
  for (; it != m.end() && n < limit; ++it, ++n) {
    emit(it->first, it->second);
    last = it->first;
  }
  // An empty result means there is no further page. With keys a, b, c and limit 2, the first call
  // emits a and b and returns "b"; the next emits c and returns "". A page that ends exactly on
  // the last key also returns "".
  return it == m.end() ? std::string() : last;
}

} // namespace

// The slot for one outstanding request: readLoop() fills it and waitReply() reads it, both under
// mu_.
struct FakeHost::Waiter {
  std::optional<Envelope> reply;
};

// Ignoring SIGPIPE affects the whole process and is done first, since members are initialised in
// declaration order. For the same reason the streams must stay declared ahead of the reader and
// writer built on them.
FakeHost::FakeHost(int fromPlugin, int toPlugin, bool startReading)
    : ignoreSigpipe_((std::signal(SIGPIPE, SIG_IGN), true)), out_(std::make_shared<support::FdStream>(-1, toPlugin, true)),
      in_(std::make_shared<support::FdStream>(fromPlugin, -1, true)), reader_(in_),
      writer_(out_) {
  if (startReading)
    start();
}

// A second call does nothing. The thread stays joinable after its loop has ended, so reading is
// not restarted either.
void FakeHost::start() {
  if (!readerThread_.joinable())
    readerThread_ = std::thread([this] { readLoop(); });
}

// Closing the plugin's input prompts it to finish, which ends its output and lets readLoop()
// return. The join blocks for as long as the plugin keeps its output open.
FakeHost::~FakeHost() {
  closeToPlugin();
  if (readerThread_.joinable())
    readerThread_.join();
}

// Users of the observer copy it under the lock and call it afterwards, so a call to the old
// observer may still be running when this returns.
void FakeHost::setObserver(Observer obs) {
  std::lock_guard lk(mu_);
  observer_ = std::move(obs);
}

// Storing an empty function has the effect of clearing the handler: handlePluginRequest() then
// falls back to builtin().
void FakeHost::setHandler(const std::string& method, MethodHandler h) {
  std::lock_guard lk(mu_);
  handlers_[method] = std::move(h);
}

void FakeHost::clearHandler(const std::string& method) {
  std::lock_guard lk(mu_);
  handlers_.erase(method);
}

// Envelopes already kept stay when this is turned off. requests(), waitForRequests() and rawOf()
// look at recorded envelopes, so they miss whatever arrives meanwhile.
void FakeHost::setRecording(bool on) {
  std::lock_guard lk(mu_);
  recording_ = on;
}

// Waiters with different conditions share cv_, so all are woken; waking just one might pick a
// waiter whose condition still fails.
void FakeHost::notifyAll() { cv_.notify_all(); }

// Handlers and the observer run on this thread. A handler that called request() would wait for a
// reply that this loop cannot read until the handler returns.
void FakeHost::readLoop() {
  for (;;) {
    auto body = reader_.readFrame();
    // A read error is carried over into env, so a broken stream and an undecodable envelope take
    // the same exit. Either one ends reading for good and releases the callers blocked in
    // waitReply().
    auto env = body ? bus::decodeEnvelope(*body) : Result<Envelope>(tl::unexpected(body.error()));
    if (!env) {
      std::lock_guard lk(mu_);
      readerEnded_ = true;
      readError_ = env.error().message;
      notifyAll();
      return;
    }
    // Copied under the lock and called without it, so the observer may itself use the host's
    // locking methods.
    Observer obs;
    {
      std::lock_guard lk(mu_);
      // The two vectors grow together: rawOf() relies on equal indexes for an envelope and its
      // frame body.
      if (recording_) {
        received_.push_back(*env);
        receivedRaw_.push_back(*body);
      }
      obs = observer_;
      // A reply whose waiter is gone, for instance after a time-out, matches nothing here and is
      // at most recorded.
      if ((env->kind == bus::kind::kResponse || env->kind == bus::kind::kError)) {
        auto it = waiters_.find(env->id);
        if (it != waiters_.end())
          it->second->reply = *env;
      }
      notifyAll();
    }
    if (obs)
      obs(true, *env);
    if (env->kind == bus::kind::kRequest)
      handlePluginRequest(*env);
  }
}

// Requests dropped while silent do not count towards waitForAnswered(), and turning this off does
// not answer them later.
void FakeHost::setSilent(bool on) {
  std::lock_guard lk(mu_);
  silent_ = on;
}

void FakeHost::handlePluginRequest(const Envelope& req) {
  MethodHandler h;
  {
    std::lock_guard lk(mu_);
    if (silent_)
      return;
    if (auto it = handlers_.find(req.method); it != handlers_.end())
      h = it->second;
  }
  // mu_ must be free at this point: builtin() locks it itself, and a handler may call back into
  // the host.
  HostReply r = h ? h(req) : builtin(req);
  if (r.kind != HostReply::Kind::None)
    (void)reply(req, r);
  // Counted after reply() has returned, so waitForAnswered() cannot wake before the write is over.
  std::lock_guard lk(mu_);
  ++answered_[req.method];
  notifyAll();
}

// n is a total since the host was created, not since this call. A method not seen before starts at
// zero.
bool FakeHost::waitForAnswered(const std::string& method, size_t n, milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return answered_[method] >= n; });
}

// Kind::None has to be filtered out by the caller, as handlePluginRequest() does, because here it
// would take the RESPONSE branch.
Status FakeHost::reply(const Envelope& req, const HostReply& r) {
  if (r.kind == HostReply::Kind::Oversized)
    return sendOversizedReply(req.id, r.frameBytes);
  Envelope out;
  out.jsonrpc = "2.0";
  out.id = req.id;
  if (r.kind == HostReply::Kind::Error) {
    out.kind = bus::kind::kError;
    out.error = bus::EnvelopeErrorPayload{r.code, r.message, false, {}};
  } else {
    // When rawResult is set it wins over result.
    out.kind = bus::kind::kResponse;
    out.result = r.rawResult ? bus::Payload(support::json::RawJson{*r.rawResult})
                             : bus::Payload(r.result);
  }
  return sendEnvelope(out);
}

// The observer sees only envelopes that were written successfully, and it runs with both locks
// released. A quick reply can therefore reach the observer from the reader thread before the
// request that caused it.
Status FakeHost::sendEnvelope(const Envelope& env) {
  Observer obs;
  {
    std::lock_guard lk(mu_);
    obs = observer_;
  }
  Status st;
  {
    std::lock_guard lk(writeMu_);
    st = writer_.writeEnvelope(env);
  }
  if (st && obs)
    obs(false, env);
  return st;
}

// No length prefix is added and the observer is not told, so the caller supplies the framing, or
// deliberately broken bytes.
Status FakeHost::sendRaw(std::string_view bytes) {
  std::lock_guard lk(writeMu_);
  return out_->write(bytes.data(), bytes.size());
}

Status FakeHost::sendOversizedReply(const std::string& id, std::size_t frameBytes) {
  const std::string head =
      R"({"jsonrpc":"2.0","id":")" + id + R"(","kind":"RESPONSE","result":{"padding":")";
  const std::string tail = R"("},"flags":{},"meta":{}})";
  // The lower bound is the fixed JSON around the padding; the upper one is the largest length a
  // 32-bit prefix can hold.
  if (frameBytes < head.size() + tail.size() || frameBytes > 0xFFFFFFFF)
    return support::failf("no reply fits in a frame of {} bytes", frameBytes);
  const auto n = static_cast<std::uint32_t>(frameBytes);
  // The prefix is big-endian and counts the body without itself: 20000000 is 0x01312D00 and goes
  // out as the bytes 01 31 2D 00.
  const std::string prefix{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  const std::string padding(bus::kFrameBufferBytes, 'x');
  std::lock_guard lk(writeMu_);
  Status st = out_->write(prefix.data(), prefix.size());
  if (st)
    st = out_->write(head.data(), head.size());
  // The padding fills what head and tail leave over. With a four-character id these take 68 and 24
  // bytes, so a 100-byte frame gets 8 bytes of padding. The first failed write stops the loop and
  // leaves the frame incomplete on the stream.
  for (std::size_t left = frameBytes - head.size() - tail.size(); st && left > 0;) {
    const std::size_t piece = std::min(left, padding.size());
    st = out_->write(padding.data(), piece);
    left -= piece;
  }
  if (st)
    st = out_->write(tail.data(), tail.size());
  return st;
}

std::string FakeHost::send(const std::string& method, std::optional<bj::value> params) {
  Envelope req = bus::makeRequest(
      method, params ? std::optional<bus::Payload>(bus::Payload(*params)) : std::nullopt);
  {
    // The waiter is registered before the request is written; otherwise a fast reply could arrive
    // first, find no slot and be lost to waitReply().
    std::lock_guard lk(mu_);
    waiters_[req.id] = std::make_shared<Waiter>();
  }
  (void)sendEnvelope(req);
  // A failed write is not reported here: the caller finds out when waitReply() times out or sees
  // the output end. The slot stays in waiters_ until waitReply() is called for this id.
  return req.id;
}

Result<Envelope> FakeHost::waitReply(const std::string& id, milliseconds timeout) {
  std::unique_lock lk(mu_);
  auto it = waiters_.find(id);
  if (it == waiters_.end())
    return support::fail("unknown request id " + id);
  // Holding a share keeps the slot alive if another call for the same id erases the map entry
  // during the wait.
  auto w = it->second;
  // The end of the plugin's output also ends the wait, so a crashed plugin does not cost the full
  // time-out.
  bool got = cv_.wait_for(lk, timeout, [&] { return w->reply.has_value() || readerEnded_; });
  // Erased on failure too, so each id can be collected once and a second call reports it as
  // unknown.
  waiters_.erase(id);
  // A reply that came in before the output ended is still returned, since the slot is checked and
  // not just readerEnded_.
  if (!got || !w->reply)
    return support::fail(readerEnded_ ? "plugin output ended" : "timed out waiting for reply");
  return *w->reply;
}

Result<Envelope> FakeHost::request(const std::string& method, std::optional<bj::value> params,
                                   milliseconds timeout) {
  return waitReply(send(method, std::move(params)), timeout);
}

Status FakeHost::deliverEvent(const std::string& subscriptionId, const bj::value& event) {
  Envelope env;
  env.jsonrpc = "2.0";
  env.kind = bus::kind::kEvent;
  env.method = "event.deliver";
  env.params =
      bus::Payload(bj::value(bj::object{{"subscription_id", subscriptionId}, {"event", event}}));
  return sendEnvelope(env);
}

void FakeHost::closeToPlugin() { (void)out_->close(); }

std::vector<Envelope> FakeHost::received() {
  std::lock_guard lk(mu_);
  return received_;
}

// The kind is needed as well as the id because each side chooses ids for its own requests. The
// first match wins, and an envelope that was not recorded gives an empty string.
std::string FakeHost::rawOf(const Envelope& env) {
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < received_.size(); ++i)
    if (received_[i].id == env.id && received_[i].kind == env.kind)
      return receivedRaw_[i];
  return {};
}

std::string FakeHost::rawResultOf(const Envelope& env) {
  std::string raw = rawOf(env);
  // Replies are written as {...,"kind":"RESPONSE","result":R,"flags":{},"meta":{...}}.
  auto start = raw.find(",\"result\":");
  // Searched from the back because the result may itself contain this text, whereas the envelope's
  // own flags come after it. From "result":{"a":1},"flags":{} the method returns {"a":1}.
  auto end = raw.rfind(",\"flags\":");
  // An error reply has no result member and normally ends here with an empty string.
  if (start == std::string::npos || end == std::string::npos || end < start)
    return {};
  start += std::string(",\"result\":").size();
  return raw.substr(start, end - start);
}

std::vector<Envelope> FakeHost::requests(const std::string& method) {
  std::lock_guard lk(mu_);
  std::vector<Envelope> out;
  for (const auto& e : received_)
    if (e.kind == bus::kind::kRequest && e.method == method)
      out.push_back(e);
  return out;
}

// Requests recorded before the call count towards n. Each wake-up scans the whole record again,
// and nothing is counted while recording is off.
bool FakeHost::waitForRequests(const std::string& method, size_t n, milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    size_t count = 0;
    for (const auto& e : received_)
      if (e.kind == bus::kind::kRequest && e.method == method)
        ++count;
    return count >= n;
  });
}

bool FakeHost::waitUntil(const std::function<bool()>& pred, milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred())
      return true;
    std::unique_lock lk(mu_);
    // Each sleep is capped at 20 ms because the predicate may depend on state that never signals
    // cv_, and because a signal sent between the unlocked check and this wait would be missed.
    const bool expired = cv_.wait_until(lk, std::min(deadline, std::chrono::steady_clock::now() +
                                                                   std::chrono::milliseconds(20))) ==
                             std::cv_status::timeout &&
                         std::chrono::steady_clock::now() >= deadline;
    // The predicate may call back into the host (perceptions(), ...), which
    // takes mu_: it never runs under the lock.
    lk.unlock();
    // One last check catches a change made during the final sleep.
    if (expired)
      return pred();
  }
}

bool FakeHost::readerEnded() {
  std::lock_guard lk(mu_);
  return readerEnded_;
}

std::string FakeHost::readError() {
  std::lock_guard lk(mu_);
  return readError_;
}

void FakeHost::setCapsGranted(std::optional<std::vector<std::string>> caps) {
  std::lock_guard lk(mu_);
  capsGranted_ = std::move(caps);
}

void FakeHost::addChain(bj::object chain) {
  std::lock_guard lk(mu_);
  // The id is read before the chain is moved into the list. Adding another chain marked is_main
  // makes that one the main chain.
  if (support::member(chain, "is_main") && chain["is_main"].is_bool() && chain["is_main"].get_bool())
    mainChainId_ = str(&chain, "id");
  chains_.push_back(std::move(chain));
}

void FakeHost::bindRoute(const std::string& routingKey, const std::string& chainId) {
  std::lock_guard lk(mu_);
  routes_[routingKey] = chainId;
}

// The id need not belong to a known chain yet: it is looked up at each chain.main.get, which
// answers NOT_FOUND until such a chain is added.
void FakeHost::setMainChain(const std::string& id) {
  std::lock_guard lk(mu_);
  mainChainId_ = id;
}

// Overwriting an entry resets both of its times, unlike plugin.storage.put, which keeps the
// creation time.
void FakeHost::putStorage(const std::string& ns, const std::string& key, bj::value value) {
  std::lock_guard lk(mu_);
  auto now = nowRfc3339();
  storage_[ns][key] = StorageEntry{std::move(value), now, now};
}

std::map<std::string, StorageEntry> FakeHost::storage(const std::string& ns) {
  std::lock_guard lk(mu_);
  return storage_[ns];
}

std::map<std::string, std::string> FakeHost::routes() {
  std::lock_guard lk(mu_);
  return routes_;
}

std::map<std::string, std::string> FakeHost::subscriptions() {
  std::lock_guard lk(mu_);
  return subs_;
}

std::vector<bj::object> FakeHost::perceptions() {
  std::lock_guard lk(mu_);
  return perceptions_;
}

std::vector<std::string> FakeHost::registeredTools() {
  std::lock_guard lk(mu_);
  return tools_;
}

HostReply FakeHost::builtin(const Envelope& req) {
  // Stands in for absent params, so the branches below read every request in the same way.
  static const bj::value kNull;
  const bj::value& pv = req.paramsValue() ? *req.paramsValue() : kNull;
  const bj::object* p = support::mapAny(&pv);
  const std::string& m = req.method;
  // Held for the entire answer, so nothing below may call a public method that locks mu_: the
  // mutex is not recursive and the reader thread would hang.
  std::lock_guard lk(mu_);

  auto entryJson = [](const std::string& ns, const std::string& key, const StorageEntry& e) {
    return bj::object{{"namespace", ns},          {"key", key},
                      {"value", e.value},         {"created_at", e.createdAt},
                      {"updated_at", e.updatedAt}};
  };

  if (m == "system.hello") {
    bj::array granted;
    // An unset list grants whatever the plugin asks for in caps_want, while a set but empty list
    // grants nothing.
    if (capsGranted_) {
      for (const auto& c : *capsGranted_)
        granted.emplace_back(c);
    } else if (const bj::array* want = support::anySlice(support::member(p, "caps_want"))) {
      granted = *want;
    }
    return HostReply::ok(bj::object{{"protocol_version", 1},
                                    {"server_version", "devhost"},
                                    {"server_time", nowRfc3339()},
                                    {"caps_granted", granted},
                                    {"heartbeat_interval", 0},
                                    {"max_frame_bytes", 16777216}});
  }
  if (m == "tool.register") {
    if (const bj::array* tools = support::anySlice(support::member(p, "tools")))
      for (const auto& t : *tools)
        tools_.push_back(str(support::mapAny(&t), "name"));
    return HostReply::ok(bj::object{{"registered", true}});
  }
  if (m == "tool.unregister") {
    // A name registered twice is listed twice, and erase removes every copy.
    if (const bj::array* names = support::anySlice(support::member(p, "names")))
      for (const auto& n : *names)
        std::erase(tools_, support::toString(n));
    return HostReply::ok(bj::object{});
  }
  if (m == "hook.register" || m == "hook.unregister")
    return HostReply::ok(bj::object{});
  // The plugin is told its message was accepted even when recording is off or the message is not
  // an object.
  if (m == "perception.emit") {
    if (const bj::object* msg = support::mapAny(support::member(p, "message")); msg && recording_)
      perceptions_.push_back(*msg);
    return HostReply::ok(bj::object{{"accepted", true}});
  }
  if (m == "plugin.storage.get") {
    auto& ns = storage_[str(p, "namespace")];
    auto it = ns.find(str(p, "key"));
    // A missing key is a normal answer with found set to false, not an error.
    if (it == ns.end())
      return HostReply::ok(bj::object{{"found", false}, {"entry", nullptr}});
    return HostReply::ok(bj::object{
        {"found", true}, {"entry", entryJson(str(p, "namespace"), it->first, it->second)}});
  }
  if (m == "plugin.storage.put") {
    auto now = nowRfc3339();
    auto& e = storage_[str(p, "namespace")][str(p, "key")];
    // An empty createdAt shows that operator[] has just inserted the entry, so later puts leave
    // the original creation time alone.
    if (e.createdAt.empty())
      e.createdAt = now;
    e.updatedAt = now;
    // A put without a value stores JSON null.
    e.value = support::member(p, "value") ? *support::member(p, "value") : bj::value();
    return HostReply::ok(bj::object{{"entry", entryJson(str(p, "namespace"), str(p, "key"), e)}});
  }
  if (m == "plugin.storage.delete") {
    bool deleted = storage_[str(p, "namespace")].erase(str(p, "key")) > 0;
    return HostReply::ok(bj::object{{"deleted", deleted}});
  }
  if (m == "plugin.storage.list") {
    std::string ns = str(p, "namespace");
    bj::array entries;
    std::string next =
        page(storage_[ns], str(p, "cursor"), support::toInt64(support::member(p, "limit")),
             [&](const std::string& k, const StorageEntry& e) {
               entries.push_back(entryJson(ns, k, e));
             });
    return HostReply::ok(bj::object{{"entries", entries}, {"next_cursor", next}});
  }
  if (m == "llm.channel.list") {
    return HostReply::ok(bj::object{
        {"channels", bj::array{bj::object{{"id", 1},
                                          {"name", "local"},
                                          {"provider", "devhost"},
                                          {"protocol", "openai"},
                                          {"api_base", "http://127.0.0.1:1"},
                                          {"enabled", true},
                                          {"model_count", 1}}}}});
  }
  if (m == "skill.list") {
    return HostReply::ok(bj::object{
        {"skills", bj::array{bj::object{{"name", "demo"}, {"description", "A demonstration skill"}}}},
        {"next_cursor", ""}});
  }
  // Returns a pointer into chains_, valid only while mu_ is held, since addChain() may reallocate
  // the vector. With duplicate ids the first chain wins.
  auto findChain = [&](const std::string& id) -> const bj::object* {
    for (const auto& c : chains_)
      if (str(&c, "id") == id)
        return &c;
    return nullptr;
  };
  if (m == "chain.state.get") {
    if (const bj::object* c = findChain(str(p, "chain_id")))
      return HostReply::ok(*c);
    return HostReply::error("NOT_FOUND", "chain not found");
  }
  if (m == "chain.main.get") {
    if (const bj::object* c = findChain(mainChainId_))
      return HostReply::ok(*c);
    return HostReply::error("NOT_FOUND", "no main chain");
  }
  // The status filter serves both methods, the query only chain.search. Matching is a
  // case-insensitive substring test over id, alias and purpose, so "OPS" finds the alias
  // "team-ops" and an empty query matches every chain.
  if (m == "chain.list" || m == "chain.search") {
    std::string status = str(p, "status");
    std::string query = support::toLower(str(p, "query"));
    bj::array out;
    for (const auto& c : chains_) {
      if (!status.empty() && str(&c, "status") != status)
        continue;
      if (m == "chain.search") {
        std::string hay = support::toLower(str(&c, "id") + " " + str(&c, "alias") + " " +
                                           str(&c, "purpose"));
        if (hay.find(query) == std::string::npos)
          continue;
      }
      out.push_back(c);
    }
    return HostReply::ok(bj::object{{"chains", out}});
  }
  if (m == "routing.bind") {
    std::string key = str(p, "routing_key"), chain = str(p, "chain_id");
    bj::object r{{"routing_key", key}, {"chain_id", chain}, {"bound", true}};
    // Looked up before the assignment below, which would overwrite the chain that has to be
    // reported as previous. Binding a key again to the same chain also counts as replaced.
    auto it = routes_.find(key);
    r["replaced"] = it != routes_.end();
    if (it != routes_.end())
      r["previous_chain_id"] = it->second;
    routes_[key] = chain;
    return HostReply::ok(r);
  }
  if (m == "routing.resolve") {
    std::string key = str(p, "routing_key");
    auto it = routes_.find(key);
    if (it == routes_.end())
      return HostReply::ok(bj::object{{"routing_key", key}, {"found", false}});
    return HostReply::ok(bj::object{
        {"routing_key", key}, {"chain_id", it->second}, {"status", "active"}, {"found", true}});
  }
  if (m == "routing.unbind") {
    std::string key = str(p, "routing_key"), expected = str(p, "expected_chain_id");
    auto it = routes_.find(key);
    bj::object r{{"routing_key", key}, {"found", it != routes_.end()}};
    if (it != routes_.end()) {
      r["chain_id"] = it->second;
      // An expected chain makes removal conditional: if the key is bound to c2 and c1 is expected,
      // the route stays and mismatch is reported. Without one, the route is removed whatever its
      // chain.
      if (!expected.empty() && expected != it->second) {
        r["mismatch"] = true;
        r["unbound"] = false;
      } else {
        routes_.erase(it);
        r["unbound"] = true;
      }
    }
    return HostReply::ok(r);
  }
  if (m == "routing.list") {
    bj::array out;
    std::string next = page(routes_, str(p, "cursor"), support::toInt64(support::member(p, "limit")),
                            [&](const std::string& k, const std::string& chain) {
                              out.push_back(bj::object{{"routing_key", k}, {"chain_id", chain}});
                            });
    return HostReply::ok(bj::object{{"routes", out}, {"next_cursor", next}});
  }
  if (m == "event.subscribe") {
    // The counter only goes up, so the first id is sub-1 and an id is not used again after
    // unsubscribing.
    std::string id = "sub-" + std::to_string(++subCounter_);
    // The pattern is merely stored: nothing here matches events against it, and deliverEvent()
    // sends to whichever id its caller names.
    subs_[id] = str(p, "pattern");
    return HostReply::ok(bj::object{{"subscription_id", id}});
  }
  if (m == "event.unsubscribe") {
    subs_.erase(str(p, "subscription_id"));
    return HostReply::ok(bj::object{});
  }
  // An unknown method still gets an answer, so the plugin is not left waiting for a reply.
  return HostReply::error("NOT_FOUND", "unknown method " + m);
}

std::string describe(const Envelope& env, size_t maxPayload) {
  std::string line = env.kind;
  if (!env.method.empty())
    line += " " + env.method;
  if (!env.id.empty())
    line += " id=" + env.id.substr(0, 8);
  auto payload = [&](const char* name, const std::optional<bus::Payload>& p) {
    if (!p)
      return;
    bj::value v = payloadValue(p);
    // Masking works on a separate value, so the envelope keeps its real content, and it comes
    // before encoding and shortening so that it sees the complete structure.
    maskSecrets(v);
    std::string text = support::json::encode(v).value_or("?");
    // maxPayload counts bytes of encoded JSON for each payload separately; the ellipsis comes on
    // top.
    if (text.size() > maxPayload)
      text = text.substr(0, maxPayload) + "…";
    line += std::string(" ") + name + "=" + text;
  };
  payload("params", env.params);
  payload("result", env.result);
  if (env.error)
    line += " error=" + env.error->code + ": " + env.error->message;
  return line;
}

bool canIsolateNetwork() {
  // Worked out once per process and then remembered. The attempt is made in a forked child because
  // a successful unshare would cut the calling process off from its own network.
  static const bool kOk = [] {
    pid_t pid = fork();
    // _exit skips the exit handlers and stdio flushing that the child inherited from its parent.
    if (pid == 0)
      _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) < 0)
      return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return kOk;
}

Result<std::unique_ptr<PluginProcess>> PluginProcess::spawn(const SpawnOptions& opts) {
  int toChild[2], fromChild[2], errPipe[2];
  // Close-on-exec keeps these descriptors out of other programs started by this process. A stray
  // copy of a write end would keep its reader from ever seeing end of file.
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0 ||
      pipe2(errPipe, O_CLOEXEC) != 0)
    return support::failf("pipe: {}", std::strerror(errno));
  // Checked before the fork so the caller gets a message; in the child, the same failure would
  // show up only as exit status 126.
  if (opts.isolateNetwork && !canIsolateNetwork())
    return support::fail("cannot create a network namespace here");
  // A plugin run as another user starts from a copy that any user can
  // reach: the build may sit in a folder only its owner can enter.
  std::string exe = opts.exe;
  std::filesystem::path runDir;
  if (opts.runAsUser) {
    static std::atomic<int> copies{0};
    runDir = std::filesystem::temp_directory_path() /
             fmt::format("feishu-bot-run-{}-{}", ::getpid(), copies++);
    std::error_code ec;
    // Process ids are reused, so a folder of the same name may be left from an earlier run.
    std::filesystem::remove_all(runDir, ec);
    std::filesystem::create_directories(runDir, ec);
    const auto copy = runDir / "feishu-bot";
    if (!ec)
      std::filesystem::copy_file(opts.exe, copy, ec);
    using std::filesystem::perms;
    // Other users need read and execute permission, on the folder to enter it and on the copy to
    // run it, but no write permission.
    const perms open = perms::owner_all | perms::group_read | perms::group_exec |
                       perms::others_read | perms::others_exec;
    if (!ec)
      std::filesystem::permissions(runDir, open, ec);
    if (!ec)
      std::filesystem::permissions(copy, open, ec);
    if (ec) {
      std::filesystem::remove_all(runDir, ec);
      return support::failf("copy the plugin for user {}: {}", *opts.runAsUser, ec.message());
    }
    exe = copy.string();
  }
  pid_t pid = fork();
  if (pid < 0)
    return support::failf("fork: {}", std::strerror(errno));
  if (pid == 0) {
    // dup2 clears close-on-exec on the new descriptor, so just these three streams survive the
    // exec.
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    dup2(errPipe[1], 2);
    // Done while the child still has the caller's privileges, which the switch of user below may
    // take away.
    if (opts.isolateNetwork && unshare(CLONE_NEWNET) != 0)
      _exit(126);
    if (opts.ownProcessGroup)
      setpgid(0, 0);
    // The plugin starts with no signal blocked, whatever the host's threads block.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups or group id.
    if (opts.runAsUser && (setgroups(0, nullptr) != 0 || setgid(*opts.runAsUser) != 0 ||
                           setuid(*opts.runAsUser) != 0))
      _exit(125);
    // These are added to the inherited environment and replace variables of the same name.
    for (const auto& [k, v] : opts.env)
      setenv(k.c_str(), v.c_str(), 1);
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails. The statuses 125, 126 and 127 tell a caller of wait() whether
    // the user switch, the network namespace or the exec failed.
    _exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  ::close(errPipe[1]);
  // With the child's ends closed above, this process holds no write end of the plugin's output or
  // error pipe, so both readers see end of file once the plugin is gone.
  std::unique_ptr<PluginProcess> p(new PluginProcess());
  p->pid_ = pid;
  p->runDir_ = runDir;
  // Reading is held back until configureHost has run; otherwise the plugin's first request could
  // get the built-in answer instead of the caller's handler.
  p->host_ = std::make_unique<FakeHost>(fromChild[0], toChild[1], false);
  if (opts.configureHost)
    opts.configureHost(*p->host_);
  p->host_->start();
  p->stderrFd_ = errPipe[0];
  // Copied because opts may be gone while the thread still runs. The raw self pointer stays valid
  // because the destructor joins the thread.
  auto onLine = opts.onStderrLine;
  PluginProcess* self = p.get();
  p->stderrThread_ = std::thread([self, onLine] {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(self->stderrFd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      // A read may end in the middle of a line, so the rest waits for the next one: "ab\ncd"
      // followed by "e\n" gives "ab" and "cde".
      pending.append(buf, size_t(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        // Called without the lock and before the line is stored, so once waitForLog() finds a
        // line, its callback has already returned.
        if (onLine)
          onLine(line);
        std::lock_guard lk(self->mu_);
        self->stderrLines_.push_back(std::move(line));
        self->cv_.notify_all();
      }
    }
    // Keeps a last line that has no newline, as a crashing plugin may leave.
    if (!pending.empty()) {
      if (onLine)
        onLine(pending);
      std::lock_guard lk(self->mu_);
      self->stderrLines_.push_back(pending);
    }
    std::lock_guard lk(self->mu_);
    self->stderrEnded_ = true;
    self->cv_.notify_all();
  });
  return p;
}

PluginProcess::~PluginProcess() {
  // The zero wait collects a plugin that has already exited. Otherwise it gets end of input and
  // five seconds to leave by itself before it is killed.
  if (!wait(std::chrono::milliseconds(0))) {
    closeStdin();
    if (!wait(std::chrono::seconds(5)))
      kill();
  }
  // Destroying the host joins its reader thread, which needs the plugin's output to have ended, so
  // this follows the shutdown above.
  host_.reset();
  if (stderrThread_.joinable())
    stderrThread_.join();
  // Closed after the join because the thread reads from this descriptor until it ends.
  if (stderrFd_ >= 0)
    ::close(stderrFd_);
  if (!runDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(runDir_, ec);
  }
}

std::optional<int> PluginProcess::wait(milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      // A child can be reaped only once, so the status is kept and later calls must not reach
      // waitpid with an id that may now belong to another process.
      if (exitStatus_)
        return exitStatus_;
    }
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      std::unique_lock lk(mu_);
      // Death by SIGKILL, signal 9, is reported as 137.
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // The last lines the plugin wrote may still be in the pipe: an exited
      // plugin's log is read to its end (the write end closed with it)
      // before the exit is reported, so that stderrLines() holds all of it.
      cv_.wait_for(lk, std::chrono::seconds(2), [&] { return stderrEnded_; });
      return exitStatus_;
    }
    // Tested after waitpid, so a time-out of zero still polls once.
    if (std::chrono::steady_clock::now() >= deadline)
      return std::nullopt;
    // waitpid has no time-out of its own, hence the short sleeps between non-blocking polls.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The wait afterwards reaps the child and stores its status. The destructor calls this only after
// wait() has found the plugin still running.
void PluginProcess::kill() {
  ::kill(pid_, SIGKILL);
  (void)wait(std::chrono::seconds(5));
}

std::vector<std::string> PluginProcess::stderrLines() {
  std::lock_guard lk(mu_);
  return stderrLines_;
}

// Lines logged before the call count too, and text may appear anywhere in a line.
bool PluginProcess::waitForLog(const std::string& text, milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    for (const auto& l : stderrLines_)
      if (l.find(text) != std::string::npos)
        return true;
    return false;
  });
}

long PluginProcess::residentKiB() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string key, unit;
  long value = 0;
  while (in >> key) {
    // A line such as "VmRSS: 5120 kB" gives 5120. Other lines are skipped after their first word,
    // and if the file or the entry is absent the loop ends and the result is 0.
    if (key == "VmRSS:" && in >> value >> unit)
      return value;
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

} // namespace devhost
