// Card actions: an arbitrary body handed to the card-action handler, as the
// event intake passes a verified card.action.trigger event. The action value
// is read as an object or as JSON text; page numbers, chain ids and chat ids
// come from the input. A small in-memory host knows a main chain and a few
// children, so paging draws real cards; no Feishu client is configured, so
// replies are dropped. A response body, when there is one, must be JSON.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "commands/commands.h"
#include "support/json.h"
#include "support/log.h"

namespace {

namespace bj = boost::json;
using support::Context;
using support::Result;
using support::Status;

// Stands in for the host behind the card handler. The constructor fills chains_ once and no method
// changes it, so each input sees the same 24 chains and a failing input can be replayed alone.
// Lookups read chains_; the other calls report success with a default or echoed value, so errors
// from the host are not exercised here.
class ChainHost final : public sdk::HostServices {
public:
  ChainHost() {
    sdk::ChainState main;
    main.id = "c_main";
    main.isMain = true;
    main.status = "active";
    // Must be pushed before the children: getMainChain returns chains_.front().
    chains_.push_back(main);
    // Yields c_1 to c_23. Every fourth is completed (4, 8, 12, 16, 20) and every third has an
    // alias (3 to 21), so c_12 has both and c_1 neither.
    for (int i = 1; i <= 23; ++i) {
      sdk::ChainState c;
      c.id = "c_" + std::to_string(i);
      c.parentChainId = "c_main";
      c.status = i % 4 == 0 ? "completed" : "active";
      if (i % 3 == 0)
        c.alias = "chain " + std::to_string(i);
      c.nodeCount = i;
      // Adding 10 keeps the seconds at two digits, 11 to 33, so the times stay valid and sort as
      // text in creation order.
      c.createdAt = "2026-01-01T00:00:" + std::to_string(10 + i) + "Z";
      chains_.push_back(c);
    }
  }

  Status emitPerception(const Context&, const bj::object&) override { return support::ok(); }
  Result<sdk::RoutingResolveResult> resolveRouting(const Context&,
                                                   const std::string& key) override {
    // Only the key is filled in; the other fields keep their defaults, even after a bindRouting
    // call for the same key.
    sdk::RoutingResolveResult r;
    r.routingKey = key;
    return r;
  }
  Result<bool> deletePluginStorage(const Context&, const std::string&,
                                   const std::string&) override {
    return true;
  }
  Result<StoragePage> listPluginStorage(const Context&, const std::string&, const std::string&,
                                        std::int64_t) override {
    return StoragePage{};
  }
  using sdk::HostServices::subscribeEvent;
  // The handler is dropped, so no event is delivered through it. The using line above keeps the
  // base overloads visible, which this override would otherwise hide.
  Result<std::string> subscribeEvent(const Context&, const std::string&, sdk::EventHandler,
                                     sdk::SubscribeOptions) override {
    return std::string("sub-1");
  }
  Status unsubscribeEvent(const Context&, const std::string&) override { return support::ok(); }
  Result<StorageGet> getPluginStorage(const Context&, const std::string&,
                                      const std::string&) override {
    return StorageGet{};
  }
  Result<sdk::PluginStorageEntry> putPluginStorage(const Context&, const std::string& ns,
                                                   const std::string& key,
                                                   const bj::value& value) override {
    // Echoes the entry without storing it; a later getPluginStorage still returns a default
    // StorageGet.
    return sdk::PluginStorageEntry{ns, key, value, "", ""};
  }
  Result<std::vector<sdk::LlmChannelView>> llmListChannels(const Context&) override {
    return std::vector<sdk::LlmChannelView>{};
  }
  Result<SkillPage> listSkills(const Context&, const std::string&, std::int64_t) override {
    return SkillPage{};
  }
  Result<sdk::ChainState> getChainState(const Context&, const std::string& id) override {
    for (const auto& c : chains_)
      if (c.id == id)
        return c;
    // An unknown id gives a successful result holding a default ChainState, not an error, so the
    // caller has to tell the two apart by the content.
    return sdk::ChainState{};
  }
  // The string argument is ignored: the full list comes back, main chain included.
  Result<std::vector<sdk::ChainState>> listChains(const Context&, const std::string&) override {
    return chains_;
  }
  Result<std::vector<sdk::ChainState>> searchChains(const Context&, const std::string&,
                                                    const std::string&) override {
    return chains_;
  }
  Result<sdk::ChainState> getMainChain(const Context&) override { return chains_.front(); }
  Result<sdk::RoutingBindResult> bindRouting(const Context&, const std::string& key,
                                             const std::string& chainId) override {
    // Reports the binding as made but records nothing, so one input cannot change the routing seen
    // by the next.
    sdk::RoutingBindResult r;
    r.routingKey = key;
    r.chainId = chainId;
    r.bound = true;
    return r;
  }
  Result<sdk::RoutingUnbindResult> unbindRouting(const Context&, const std::string& key,
                                                 const std::string&) override {
    sdk::RoutingUnbindResult r;
    r.routingKey = key;
    return r;
  }
  Result<RoutePage> listRouting(const Context&, const std::string&, std::int64_t) override {
    return RoutePage{};
  }

private:
  std::vector<sdk::ChainState> chains_;
};

} // namespace

// The handler's log records are formatted but not written.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Replaces the sink before the first input runs, as libFuzzer calls this function once at
  // startup.
  support::log::setSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Both statics are built on the first input and reused afterwards. The host comes first because
  // the commands object is constructed with it, and statics are destroyed in reverse order.
  static ChainHost host;
  static commands::Commands commands(
      host, [] { return commands::CommandSettings{}; }, support::log::defaultLogger());

  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto body = support::json::parse(in);
  // as_object below needs an object, so text that does not parse, and valid JSON such as null or
  // an array, ends here.
  if (!body || !body->is_object())
    return 0;
  std::string response = commands.handleCardAction(Context::background(), body->as_object());
  // An empty response is accepted as no reply. Anything else must parse, or the abort makes the
  // fuzzer report the input.
  if (!response.empty() && !support::json::isJson(response))
    std::abort();
  return 0;
}
