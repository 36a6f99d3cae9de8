/*
 * Gives a test double a complete base for sdk::HostServices, in which an override ignores its
 * arguments and hands back one shared error from none(). Code under test that reaches a service
 * the test did not override gets that error at once, not a made-up success. The stub adds no state
 * of its own, so the order of calls does not matter.
 */
#pragma once
// Host services where every call fails with "not faked": a test derives
// from it and answers only the calls its subject makes.

#include "sdk/host.h"

namespace fakes {

class HostStub : public sdk::HostServices {
public:
  using Context = support::Context;
  template <class T>
  using Result = support::Result<T>;
  using Status = support::Status;
  using JsonObject = boost::json::object;

  Status emitPerception(const Context&, const JsonObject&) override { return none(); }
  Result<sdk::RoutingResolveResult> resolveRouting(const Context&, const std::string&) override {
    return none();
  }
  // The error is not the same as a result holding false: a test that needs a "nothing deleted"
  // answer must override this.
  Result<bool> deletePluginStorage(const Context&, const std::string&,
                                   const std::string&) override {
    return none();
  }
  // Fails instead of giving an empty page, so a caller cannot mistake an unfaked listing for empty
  // storage.
  Result<StoragePage> listPluginStorage(const Context&, const std::string&, const std::string&,
                                        std::int64_t) override {
    return none();
  }
  using sdk::HostServices::subscribeEvent;
  // Declaring this override would hide the base's other overloads of the name; the
  // using-declaration above keeps them callable on the stub. The handler is dropped and never
  // called.
  Result<std::string> subscribeEvent(const Context&, const std::string&, sdk::EventHandler,
                                     sdk::SubscribeOptions) override {
    return none();
  }
  Status unsubscribeEvent(const Context&, const std::string&) override { return none(); }
  Result<StorageGet> getPluginStorage(const Context&, const std::string&,
                                      const std::string&) override {
    return none();
  }
  Result<sdk::PluginStorageEntry> putPluginStorage(const Context&, const std::string&,
                                                   const std::string&,
                                                   const boost::json::value&) override {
    return none();
  }
  Result<std::vector<sdk::LlmChannelView>> llmListChannels(const Context&) override {
    return none();
  }
  Result<SkillPage> listSkills(const Context&, const std::string&, std::int64_t) override {
    return none();
  }
  Result<sdk::ChainState> getChainState(const Context&, const std::string&) override {
    return none();
  }
  Result<std::vector<sdk::ChainState>> listChains(const Context&, const std::string&) override {
    return none();
  }
  Result<std::vector<sdk::ChainState>> searchChains(const Context&, const std::string&,
                                                    const std::string&) override {
    return none();
  }
  Result<sdk::ChainState> getMainChain(const Context&) override { return none(); }
  Result<sdk::RoutingBindResult> bindRouting(const Context&, const std::string&,
                                             const std::string&) override {
    return none();
  }
  Result<sdk::RoutingUnbindResult> unbindRouting(const Context&, const std::string&,
                                                 const std::string&) override {
    return none();
  }
  Result<RoutePage> listRouting(const Context&, const std::string&, std::int64_t) override {
    return none();
  }

protected:
  // The unexpected value converts to Status and to Result<T> whatever T is, so one helper serves
  // these differing return types. Derived fakes can return it too, for arguments they do not
  // handle.
  static tl::unexpected<support::Error> none() { return support::fail("not faked"); }
};

} // namespace fakes
