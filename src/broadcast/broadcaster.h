#pragma once
// The live broadcast: while perception runs, the bot subscribes to the
// host's model stream ("brain.llm.stream", when streaming is enabled) and
// chain activity ("chain.node.appended"). Events are accepted and not yet
// shown in any chat.

#include <mutex>
#include <string>
#include <vector>

#include "sdk/host.h"
#include "support/context.h"
#include "support/log.h"

namespace broadcast {

class Broadcaster {
public:
  Broadcaster(sdk::HostServices& host, support::log::Logger log);

  // Marks perception as running / stopped. The bot calls both under the
  // same lock as its own started flag, so that their order matches; close
  // hands back the subscriptions to remove (outside that lock).
  void open();
  std::vector<std::string> close();

  // Subscribes to the host events; a subscription the host grants after
  // close is removed again instead of being left behind.
  void subscribe(const support::Context& ctx, bool streamEnabled);
  void unsubscribe(const std::vector<std::string>& ids);

  void onLlmStreamChunk(const support::Context& ctx, const sdk::RuntimeEvent& event);
  void onChainNodeEvent(const support::Context& ctx, const sdk::RuntimeEvent& event);

private:
  void subscribeOne(const support::Context& ctx, const char* pattern, const char* failEvent,
                    sdk::EventHandler handler, std::string Broadcaster::*slot);

  sdk::HostServices& host_;
  support::log::Logger log_;
  std::mutex mu_;
  bool open_ = false;
  std::string llmStreamSub_;
  std::string chainNodeSub_;
};

} // namespace broadcast
