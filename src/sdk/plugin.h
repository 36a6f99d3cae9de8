#pragma once
// The roles a plugin object can play towards the SDK. Every plugin has the
// base role; the others are probed with dynamic_cast at each use.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "sdk/records.h"
#include "support/context.h"

namespace sdk {

using support::Context;
using support::Error;

// A record handed to the host as a perception.
using PerceptionCallback = std::function<void(bj::object record)>;

// What execute or sendMessage gave back: a result, an error, both or neither.
template <class R>
struct Outcome {
  std::optional<R> result;
  std::optional<Error> error;
};
using ToolOutcome = Outcome<ToolResult>;
using SendOutcome = Outcome<SendResult>;

class Plugin {
public:
  virtual ~Plugin() = default;
  virtual Status onLoad(const Context& ctx, const bj::object& config) = 0;
  virtual Status onUnload(const Context& ctx) = 0;
  virtual std::string pluginId() = 0;
};

class ToolPlugin : public virtual Plugin {
public:
  virtual ToolOutcome execute(const Context& ctx, const std::string& name,
                              const bj::object& args) = 0;
  virtual std::vector<ToolDef> getTools() = 0;
};

class HookPlugin : public virtual Plugin {
public:
  virtual Result<HookDecision> executeHook(const Context& ctx, const std::string& id,
                                           const HookEvent& event) = 0;
  virtual std::vector<HookDefinition> getHooks() = 0;
};

class PTPlugin : public virtual Plugin {
public:
  virtual std::string platformName() = 0;
  virtual SendOutcome sendMessage(const Context& ctx, const TransmissionTarget& target,
                                  const UnifiedMessage& msg) = 0;
  virtual Status startPerception(const Context& ctx, PerceptionCallback emit) = 0;
  virtual Status stopPerception(const Context& ctx) = 0;
};

class Configurable : public virtual Plugin {
public:
  virtual Status onConfigUpdate(const Context& ctx, const bj::object& config) = 0;
};

} // namespace sdk
