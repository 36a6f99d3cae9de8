// Host service calls: one call to the host per operation, params holding
// exactly the listed keys, errors returned unchanged.

#include "sdk/sdk.h"

namespace sdk {

using support::json::ObjectReader;

// Gives the host's result as a tree, or the connection's error unchanged. The other operations in
// these services reach the host through this call, each waiting at most kHostCallTimeout. A sink,
// when given, goes along to the connection; whether it took the result is for the caller to ask
// afterwards, as readChainList does.
Result<bj::value> Sdk::callHost(const Context& ctx, const std::string& method,
                                std::optional<bus::Payload> params,
                                std::shared_ptr<support::json::ValueSink> resultSink) {
  // The local shared_ptr keeps the connection object alive during the call, even if the session
  // sets another one meanwhile.
  auto conn = connection();
  if (!conn)
    return tl::unexpected(bus::kConnectionClosed);
  auto reply = conn->call(ctx, method, std::move(params), kHostCallTimeout, std::move(resultSink));
  if (!reply)
    return tl::unexpected(reply.error());
  // The reply is ours alone: its result moves out rather than being copied
  // (a chain list of thousands of records is one large tree).
  if (reply->result)
    if (auto* v = std::get_if<bj::value>(&*reply->result))
      return std::move(*v);
  // A reply without a result, or with one not held as a tree, is still a success and reads as
  // null. Callers have to allow for null here: decodeRecord tests for it, the others hand it to
  // ObjectReader.
  return bj::value(nullptr);
}

namespace {

// params({}) makes an empty object, so operations without arguments still send a params object
// rather than none.
bus::Payload params(bj::object o) { return bus::Payload(bj::value(std::move(o))); }

// An overloaded function name can't be passed as an argument by itself; the lambda fixes T and
// with it the decode overload that recordList or record calls for an element.
template <class T>
auto decoder() {
  return [](const bj::value& v, T& out) { return decode(v, out); };
}

// Turns a callHost result into a record when the whole result is the record, not a field inside an
// object. A failed call passes its error through, and so does a failed decode.
template <class T>
Result<T> decodeRecord(const Result<bj::value>& v) {
  if (!v)
    return tl::unexpected(v.error());
  T out{};
  // Null yields a value-initialised T as a success, so the caller can't tell an empty reply from a
  // record whose fields all have their defaults.
  if (!v->is_null()) {
    if (auto st = decode(*v, out); !st)
      return tl::unexpected(st.error());
  }
  return out;
}

} // namespace

Status Sdk::emitPerception(const Context& ctx, const bj::object& record) {
  // The record carries the whole Feishu event: it is written straight into
  // the request's text instead of being copied into a parameter tree first.
  support::json::Writer w;
  w.beginObject().key("message").object(record).endObject();
  // If the text can't be produced, the error returns here and nothing is sent to the host.
  auto text = w.take();
  if (!text)
    return tl::unexpected(text.error());
  auto r = callHost(ctx, "perception.emit",
                    bus::Payload(support::json::RawJson{std::move(*text)}));
  // Only success or failure matters here; whatever result the host sends back is dropped.
  if (!r)
    return tl::unexpected(r.error());
  return support::ok();
}

Result<Sdk::StorageGet> Sdk::getPluginStorage(const Context& ctx, const std::string& ns,
                                              const std::string& key) {
  auto r = callHost(ctx, "plugin.storage.get", params({{"namespace", ns}, {"key", key}}));
  if (!r)
    return tl::unexpected(r.error());
  StorageGet out;
  PluginStorageEntry entry;
  // A default entry looks the same as a decoded one, so the callback notes that it ran. out.entry
  // is set only then, and stays unset when the reply brought no entry to decode.
  bool hasEntry = false;
  auto st = ObjectReader(*r, "storageGetResult")
                .boolean("found", out.found)
                .record("entry", entry,
                        [&](const bj::value& v, PluginStorageEntry& e) {
                          hasEntry = true;
                          return decode(v, e);
                        })
                .status();
  if (!st)
    return tl::unexpected(st.error());
  if (hasEntry)
    out.entry = std::move(entry);
  return out;
}

// Returns the entry as the host reports it after the write, not one built from the arguments.
Result<PluginStorageEntry> Sdk::putPluginStorage(const Context& ctx, const std::string& ns,
                                                 const std::string& key, const bj::value& value) {
  auto r = callHost(ctx, "plugin.storage.put",
                    params({{"namespace", ns}, {"key", key}, {"value", value}}));
  if (!r)
    return tl::unexpected(r.error());
  PluginStorageEntry entry;
  auto st = ObjectReader(*r, "storagePutResult")
                .record("entry", entry, decoder<PluginStorageEntry>())
                .status();
  if (!st)
    return tl::unexpected(st.error());
  return entry;
}

Result<bool> Sdk::deletePluginStorage(const Context& ctx, const std::string& ns,
                                      const std::string& key) {
  auto r = callHost(ctx, "plugin.storage.delete", params({{"namespace", ns}, {"key", key}}));
  if (!r)
    return tl::unexpected(r.error());
  // False is a successful answer, distinct from an error, and is also what remains if the reader
  // leaves the flag untouched.
  bool deleted = false;
  auto st = ObjectReader(*r, "storageDeleteResult").boolean("deleted", deleted).status();
  if (!st)
    return tl::unexpected(st.error());
  return deleted;
}

// Fetches a single page. The cursor and limit go out as given, with no range check and even when
// empty or zero; a caller who wants the rest calls again with page.nextCursor.
Result<Sdk::StoragePage> Sdk::listPluginStorage(const Context& ctx, const std::string& ns,
                                                const std::string& cursor, std::int64_t limit) {
  auto r = callHost(ctx, "plugin.storage.list",
                    params({{"namespace", ns}, {"cursor", cursor}, {"limit", limit}}));
  if (!r)
    return tl::unexpected(r.error());
  StoragePage page;
  auto st = ObjectReader(*r, "storageListResult")
                .recordList("entries", page.entries, decoder<PluginStorageEntry>())
                .str("next_cursor", page.nextCursor)
                .status();
  if (!st)
    return tl::unexpected(st.error());
  return page;
}

Result<std::vector<LlmChannelView>> Sdk::llmListChannels(const Context& ctx) {
  auto r = callHost(ctx, "llm.channel.list", params({}));
  if (!r)
    return tl::unexpected(r.error());
  std::vector<LlmChannelView> channels;
  auto st = ObjectReader(*r, "channelListResult")
                .recordList("channels", channels, decoder<LlmChannelView>())
                .status();
  if (!st)
    return tl::unexpected(st.error());
  return channels;
}

Result<Sdk::SkillPage> Sdk::listSkills(const Context& ctx, const std::string& cursor,
                                       std::int64_t limit) {
  auto r = callHost(ctx, "skill.list", params({{"cursor", cursor}, {"limit", limit}}));
  if (!r)
    return tl::unexpected(r.error());
  SkillPage page;
  auto st = ObjectReader(*r, "skillListResult")
                .recordList("skills", page.skills, decoder<SkillInfo>())
                .str("next_cursor", page.nextCursor)
                .status();
  if (!st)
    return tl::unexpected(st.error());
  return page;
}

// The result itself is the chain record, so a null result gives a default ChainState, not an
// error.
Result<ChainState> Sdk::getChainState(const Context& ctx, const std::string& chainId) {
  return decodeRecord<ChainState>(
      callHost(ctx, "chain.state.get", params({{"chain_id", chainId}})));
}

// A chain list reply: read as it arrives, into the storage of an earlier
// list, when the sink can take it whole; else from its tree.
Result<std::vector<ChainState>> Sdk::readChainList(const Context& ctx, const std::string& method,
                                                   bus::Payload params,
                                                   const ChainWatcher& watch) {
  // Swapping takes the spare storage out and leaves an empty vector behind, so two lists running
  // at once can't share a buffer: the second just starts with no capacity. The lock ends before
  // the host call, which may last the full 30 seconds.
  std::vector<ChainState> storage;
  {
    std::lock_guard lk(spareMu_);
    storage.swap(spareChains_);
  }
  auto sink = std::make_shared<ChainListSink>(std::move(storage));
  // Has to be set before the call, because the sink is filled while the reply arrives and would
  // pass over records without a watcher.
  sink->watch = watch;
  auto r = callHost(ctx, method, std::move(params), sink);
  // On failure the storage taken above isn't put back; later lists start without it until
  // recycleChains supplies another.
  if (!r)
    return tl::unexpected(r.error());
  if (sink->complete())
    return sink->take();
  // Otherwise the sink and its storage go with the last reference to it (the
  // reader may still hold one).
  std::vector<ChainState> chains;
  // Decodes into a fresh vector, since the earlier storage now belongs to the sink.
  auto st = ObjectReader(*r, "chainListResult")
                .recordList("chains", chains, decoder<ChainState>())
                .status();
  if (!st)
    return tl::unexpected(st.error());
  // On this path the watcher runs after the entire list has decoded, in order from index 0, so a
  // decode error returns before any of these calls.
  if (watch)
    for (std::size_t i = 0; i < chains.size(); ++i)
      watch(chains[i], i);
  return chains;
}

// Compares capacity, not size, because only the allocation is worth keeping. With 100 kept, a list
// of 3 records and capacity 4000 replaces it; on a tie the kept one stays. Old records aren't
// cleared here, so the next ChainListSink receives them along with the storage.
void Sdk::recycleChains(std::vector<ChainState> chains) {
  {
    std::lock_guard lk(spareMu_);
    if (chains.capacity() > spareChains_.capacity())
      chains.swap(spareChains_);
  }
  // The smaller list is freed here, outside the lock.
}

Result<std::vector<ChainState>> Sdk::listChains(const Context& ctx, const std::string& status) {
  return readChainList(ctx, "chain.list", params({{"status", status}}));
}

// Sends the same request as listChains; the watcher stays on this side and isn't part of the
// params.
Result<std::vector<ChainState>> Sdk::listChainsWatched(const Context& ctx,
                                                       const std::string& status,
                                                       const ChainWatcher& watch) {
  return readChainList(ctx, "chain.list", params({{"status", status}}), watch);
}

// Shares the reader, and so the spare storage, with the plain chain lists.
Result<std::vector<ChainState>> Sdk::searchChains(const Context& ctx, const std::string& query,
                                                  const std::string& status) {
  return readChainList(ctx, "chain.search", params({{"query", query}, {"status", status}}));
}

Result<ChainState> Sdk::getMainChain(const Context& ctx) {
  return decodeRecord<ChainState>(callHost(ctx, "chain.main.get", params({})));
}

Result<RoutingBindResult> Sdk::bindRouting(const Context& ctx, const std::string& routingKey,
                                           const std::string& chainId) {
  return decodeRecord<RoutingBindResult>(
      callHost(ctx, "routing.bind", params({{"routing_key", routingKey}, {"chain_id", chainId}})));
}

Result<RoutingResolveResult> Sdk::resolveRouting(const Context& ctx,
                                                 const std::string& routingKey) {
  return decodeRecord<RoutingResolveResult>(
      callHost(ctx, "routing.resolve", params({{"routing_key", routingKey}})));
}

// An empty expectedChainId is still sent, as an empty string, rather than left out of the params.
Result<RoutingUnbindResult> Sdk::unbindRouting(const Context& ctx, const std::string& routingKey,
                                               const std::string& expectedChainId) {
  return decodeRecord<RoutingUnbindResult>(
      callHost(ctx, "routing.unbind",
               params({{"routing_key", routingKey}, {"expected_chain_id", expectedChainId}})));
}

// Pages in the same way as listPluginStorage: one call, one page, and the next cursor handed back
// to the caller.
Result<Sdk::RoutePage> Sdk::listRouting(const Context& ctx, const std::string& cursor,
                                        std::int64_t limit) {
  auto r = callHost(ctx, "routing.list", params({{"cursor", cursor}, {"limit", limit}}));
  if (!r)
    return tl::unexpected(r.error());
  RoutePage page;
  auto st = ObjectReader(*r, "routingListResult")
                .recordList("routes", page.routes, decoder<RoutingEntry>())
                .str("next_cursor", page.nextCursor)
                .status();
  if (!st)
    return tl::unexpected(st.error());
  return page;
}

} // namespace sdk
