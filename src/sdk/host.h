#pragma once
// The host services the bot calls, as an interface: the session implements
// them, and the parts of the bot receive them when they are built.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "bus/conn.h"
#include "sdk/records.h"
#include "support/context.h"
#include "support/result.h"

namespace sdk {

using support::Context;

using EventHandler = std::function<void(const Context&, const RuntimeEvent&)>;

// How a subscription's events wait for its handler. Events wait in a queue
// bounded by count and by bytes; an event that finds it full is dropped.
struct SubscribeOptions {
  // Run on the reading thread before the event is queued; may shrink it
  // (cut long texts). Must be quick and must not call the host.
  std::function<void(RuntimeEvent&)> trim;
  // An event for which this is true is queued even when the queue is full.
  // It still counts toward the bounds, so it crowds out later events that
  // are not kept. Asked on the reading thread after trim; must be quick.
  std::function<bool(const RuntimeEvent&)> keep;
};

class HostServices {
public:
  virtual ~HostServices() = default;

  struct StoragePage {
    std::vector<PluginStorageEntry> entries;
    std::string nextCursor;
  };
  struct RoutePage {
    std::vector<RoutingEntry> routes;
    std::string nextCursor;
  };

  virtual Status emitPerception(const Context& ctx, const bj::object& record) = 0;
  virtual Result<RoutingResolveResult> resolveRouting(const Context& ctx,
                                                      const std::string& routingKey) = 0;
  virtual Result<bool> deletePluginStorage(const Context& ctx, const std::string& ns,
                                           const std::string& key) = 0;
  virtual Result<StoragePage> listPluginStorage(const Context& ctx, const std::string& ns,
                                                const std::string& cursor, std::int64_t limit) = 0;
  virtual Result<std::string> subscribeEvent(const Context& ctx, const std::string& pattern,
                                             EventHandler handler, SubscribeOptions options) = 0;
  // Without trimming, and every event may be dropped.
  Result<std::string> subscribeEvent(const Context& ctx, const std::string& pattern,
                                     EventHandler handler) {
    return subscribeEvent(ctx, pattern, std::move(handler), SubscribeOptions{});
  }
  virtual Status unsubscribeEvent(const Context& ctx, const std::string& subscriptionId) = 0;

  // Chat commands: the chat's binding, its stored settings, the host's
  // chains, skills and language-model channels.
  struct StorageGet {
    std::optional<PluginStorageEntry> entry;
    bool found = false;
  };
  struct SkillPage {
    std::vector<SkillInfo> skills;
    std::string nextCursor;
  };
  virtual Result<StorageGet> getPluginStorage(const Context& ctx, const std::string& ns,
                                              const std::string& key) = 0;
  virtual Result<PluginStorageEntry> putPluginStorage(const Context& ctx, const std::string& ns,
                                                      const std::string& key,
                                                      const bj::value& value) = 0;
  virtual Result<std::vector<LlmChannelView>> llmListChannels(const Context& ctx) = 0;
  virtual Result<SkillPage> listSkills(const Context& ctx, const std::string& cursor,
                                       std::int64_t limit) = 0;
  virtual Result<ChainState> getChainState(const Context& ctx, const std::string& chainId) = 0;
  virtual Result<std::vector<ChainState>> listChains(const Context& ctx,
                                                     const std::string& status) = 0;
  virtual Result<std::vector<ChainState>> searchChains(const Context& ctx,
                                                       const std::string& query,
                                                       const std::string& status) = 0;
  virtual Result<ChainState> getMainChain(const Context& ctx) = 0;
  // Told each chain of a list with its place in it, for work that can be
  // done chain by chain while a large list is still arriving.
  using ChainWatcher = std::function<void(const ChainState&, std::size_t)>;
  // listChains, telling watch of every chain of the result, in order. It may
  // be told on the thread that reads the host's reply, and told a place more
  // than once (the same chain); on success every call has been made when
  // this returns, so watch must only keep state that outlives a failed call.
  virtual Result<std::vector<ChainState>> listChainsWatched(const Context& ctx,
                                                            const std::string& status,
                                                            const ChainWatcher& watch) {
    auto chains = listChains(ctx, status);
    if (chains)
      for (std::size_t i = 0; i < chains->size(); ++i)
        watch((*chains)[i], i);
    return chains;
  }
  // Gives back a chain list the caller is done with, so that the next list
  // read can reuse its storage instead of allocating anew; by default it is
  // simply freed.
  virtual void recycleChains(std::vector<ChainState> chains) { (void)chains; }
  virtual Result<RoutingBindResult> bindRouting(const Context& ctx, const std::string& routingKey,
                                                const std::string& chainId) = 0;
  virtual Result<RoutingUnbindResult> unbindRouting(const Context& ctx,
                                                    const std::string& routingKey,
                                                    const std::string& expectedChainId) = 0;
  // Live broadcast: the routing table, a page at a time (and the main chain, above).
  virtual Result<RoutePage> listRouting(const Context& ctx, const std::string& cursor,
                                        std::int64_t limit) = 0;
};

// Host services that become available once a session is attached. The
// session is built with the plugin, and the plugin with its host services,
// so the plugin receives this link and the entry point attaches the session
// before serving. Until then, and after detach, every call fails as on a
// closed connection.
class HostLink final : public HostServices {
public:
  void attach(HostServices& host) { host_.store(&host, std::memory_order_release); }
  void detach() { host_.store(nullptr, std::memory_order_release); }

  Status emitPerception(const Context& ctx, const bj::object& record) override {
    if (auto* h = get())
      return h->emitPerception(ctx, record);
    return tl::unexpected(bus::kConnectionClosed);
  }
  Result<RoutingResolveResult> resolveRouting(const Context& ctx,
                                              const std::string& routingKey) override {
    if (auto* h = get())
      return h->resolveRouting(ctx, routingKey);
    return tl::unexpected(bus::kConnectionClosed);
  }
  Result<bool> deletePluginStorage(const Context& ctx, const std::string& ns,
                                   const std::string& key) override {
    if (auto* h = get())
      return h->deletePluginStorage(ctx, ns, key);
    return tl::unexpected(bus::kConnectionClosed);
  }
  Result<StoragePage> listPluginStorage(const Context& ctx, const std::string& ns,
                                        const std::string& cursor, std::int64_t limit) override {
    if (auto* h = get())
      return h->listPluginStorage(ctx, ns, cursor, limit);
    return tl::unexpected(bus::kConnectionClosed);
  }
  using HostServices::subscribeEvent;
  Result<std::string> subscribeEvent(const Context& ctx, const std::string& pattern,
                                     EventHandler handler, SubscribeOptions options) override {
    if (auto* h = get())
      return h->subscribeEvent(ctx, pattern, std::move(handler), std::move(options));
    return tl::unexpected(bus::kConnectionClosed);
  }
  Status unsubscribeEvent(const Context& ctx, const std::string& subscriptionId) override {
    if (auto* h = get())
      return h->unsubscribeEvent(ctx, subscriptionId);
    return tl::unexpected(bus::kConnectionClosed);
  }
  Result<RoutePage> listRouting(const Context& ctx, const std::string& cursor,
                                std::int64_t limit) override {
    if (auto* h = get())
      return h->listRouting(ctx, cursor, limit);
    return tl::unexpected(bus::kConnectionClosed);
  }

  Result<StorageGet> getPluginStorage(const Context& ctx, const std::string& ns,
                                      const std::string& key) override {
    if (auto* h = get())
      return h->getPluginStorage(ctx, ns, key);
    return tl::unexpected(bus::kConnectionClosed);
  }
  Result<PluginStorageEntry> putPluginStorage(const Context& ctx, const std::string& ns,
                                              const std::string& key,
                                              const bj::value& value) override {
    if (auto* h = get())
      return h->putPluginStorage(ctx, ns, key, value);
    return tl::unexpected(bus::kConnectionClosed);
  }
  Result<std::vector<LlmChannelView>> llmListChannels(const Context& ctx) override {
    if (auto* h = get())
      return h->llmListChannels(ctx);
    return tl::unexpected(bus::kConnectionClosed);
  }
  Result<SkillPage> listSkills(const Context& ctx, const std::string& cursor,
                               std::int64_t limit) override {
    if (auto* h = get())
      return h->listSkills(ctx, cursor, limit);
    return tl::unexpected(bus::kConnectionClosed);
  }
  Result<ChainState> getChainState(const Context& ctx, const std::string& chainId) override {
    if (auto* h = get())
      return h->getChainState(ctx, chainId);
    return tl::unexpected(bus::kConnectionClosed);
  }
  Result<std::vector<ChainState>> listChains(const Context& ctx,
                                             const std::string& status) override {
    if (auto* h = get())
      return h->listChains(ctx, status);
    return tl::unexpected(bus::kConnectionClosed);
  }
  Result<std::vector<ChainState>> searchChains(const Context& ctx, const std::string& query,
                                               const std::string& status) override {
    if (auto* h = get())
      return h->searchChains(ctx, query, status);
    return tl::unexpected(bus::kConnectionClosed);
  }
  Result<ChainState> getMainChain(const Context& ctx) override {
    if (auto* h = get())
      return h->getMainChain(ctx);
    return tl::unexpected(bus::kConnectionClosed);
  }
  Result<std::vector<ChainState>> listChainsWatched(const Context& ctx, const std::string& status,
                                                    const ChainWatcher& watch) override {
    if (auto* h = get())
      return h->listChainsWatched(ctx, status, watch);
    return tl::unexpected(bus::kConnectionClosed);
  }
  void recycleChains(std::vector<ChainState> chains) override {
    if (auto* h = get())
      h->recycleChains(std::move(chains));
  }
  Result<RoutingBindResult> bindRouting(const Context& ctx, const std::string& routingKey,
                                        const std::string& chainId) override {
    if (auto* h = get())
      return h->bindRouting(ctx, routingKey, chainId);
    return tl::unexpected(bus::kConnectionClosed);
  }
  Result<RoutingUnbindResult> unbindRouting(const Context& ctx, const std::string& routingKey,
                                            const std::string& expectedChainId) override {
    if (auto* h = get())
      return h->unbindRouting(ctx, routingKey, expectedChainId);
    return tl::unexpected(bus::kConnectionClosed);
  }

private:
  HostServices* get() const { return host_.load(std::memory_order_acquire); }
  std::atomic<HostServices*> host_{nullptr};
};

} // namespace sdk
