#pragma once
// Records that pass between the host, the SDK and the plugin object, with
// their JSON forms. Members are written in declared order; optional members
// are distinct from empty ones.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "support/json.h"
#include "support/result.h"

namespace sdk {

namespace bj = boost::json;
using support::Result;
using support::Status;
using support::json::Writer;

struct ToolParam {
  std::string name;
  std::string type;
  std::string description;
  bool required = false;
  std::vector<std::string> enumValues;
  std::optional<bj::value> defaultValue;
  bj::object items;
  bj::object properties;
};

struct ToolDef {
  std::string name;
  std::string description;
  std::vector<ToolParam> parameters;
  std::optional<std::string> parallelGroup;
  bool internal = false;
  bool cleanupSupported = false;
};

struct ToolResult {
  bool success = false;
  std::string output;
  bj::object data;
  std::string error;
  std::optional<std::int64_t> tokenHint;
  std::int64_t contextVisibleChars = 0;
};

struct HookDefinition {
  std::string id;
  std::string type;
  std::string toolName;
  bool async = false;
  std::int64_t priority = 0;
  double timeoutSeconds = 0;
  std::string onTimeout;
  std::string onError;
};

struct HookEvent {
  std::string name;
  std::string phase;
  bj::object payload;
  std::string chainId;
  std::string traceId;
  std::string time = "0001-01-01T00:00:00Z"; // RFC 3339 text
};

struct HookDecision {
  std::string decision;
  std::string reason;
  bj::object modify;
  bj::object metadata;
};

struct UnifiedMessage {
  std::vector<bj::object> parts;
  bj::object metadata;
};

struct TransmissionTarget {
  std::string platform;
  std::optional<std::string> platformUserId;
  std::optional<std::string> platformChatId;
};

struct SendResult {
  bool success = false;
  std::optional<std::string> platformMessageId;
  std::optional<std::string> error;
};

// Host records.
struct PluginStorageEntry {
  std::string ns;
  std::string key;
  bj::value value;
  std::string createdAt;
  std::string updatedAt;
};

struct LlmChannelView {
  std::uint64_t id = 0;
  std::string name;
  std::string provider;
  std::string protocol;
  std::string apiBase;
  bool enabled = false;
  std::int64_t modelCount = 0;
  std::optional<std::string> state;
};

struct ChainState {
  std::string id;
  std::optional<std::string> parentChainId;
  bool isMain = false;
  std::string status;
  std::optional<std::string> purpose;
  std::optional<std::string> alias;
  std::int64_t nodeCount = 0;
  std::int64_t lastSequence = 0;
  std::int64_t nextSequence = 0;
  std::string createdAt;
  std::string updatedAt;
};

struct RoutingEntry {
  std::string routingKey;
  std::string chainId;
};

struct RoutingBindResult {
  std::string routingKey;
  std::string chainId;
  bool bound = false;
  bool replaced = false;
  std::optional<std::string> previousChainId;
};

struct RoutingResolveResult {
  std::string routingKey;
  std::string chainId;
  std::optional<std::string> parentChainId;
  std::optional<std::string> purpose;
  std::string status;
  bool found = false;
};

struct RoutingUnbindResult {
  std::string routingKey;
  std::string chainId;
  bool found = false;
  bool unbound = false;
  bool mismatch = false;
};

struct SkillInfo {
  std::string name;
  std::string description;
  std::string whenToUse;
  std::vector<std::string> triggerKeywords;
  std::string version;
  std::string author;
  std::string path;
  bool disableModelInvocation = false;
  bool userInvocable = false;
  std::vector<std::string> allowedTools;
  std::vector<std::string> disallowedTools;
  std::string model;
  std::string effort;
  std::string context;
  std::string agent;
  std::string shell;
  std::vector<std::string> paths;
  std::vector<std::string> resourceFiles;
  std::vector<std::string> requiredFiles;
  std::vector<std::string> usageLogic;
  bj::object metadata;
  std::string license;
  std::string compatibility;
  std::string hash;
  std::string loadedAt;
  std::string source;
  std::string status;
  std::string loadError;
};

struct RuntimeEvent {
  std::string type;
  bj::object data;
  std::string source;
  std::string eventId;
  std::string timestamp;
};

void writeJson(Writer& w, const ToolParam& r);
void writeJson(Writer& w, const ToolDef& r);
void writeJson(Writer& w, const ToolResult& r);
void writeJson(Writer& w, const HookDefinition& r);
void writeJson(Writer& w, const HookEvent& r);
void writeJson(Writer& w, const HookDecision& r);
void writeJson(Writer& w, const UnifiedMessage& r);
void writeJson(Writer& w, const TransmissionTarget& r);
void writeJson(Writer& w, const SendResult& r);
void writeJson(Writer& w, const RuntimeEvent& r);
void writeJson(Writer& w, const ChainState& r);

template <class T>
void writeJson(Writer& w, const std::vector<T>& items) {
  w.beginArray();
  for (const auto& i : items)
    writeJson(w, i);
  w.endArray();
}

// Encodes one record to text.
template <class T>
std::string toJson(const T& r) {
  Writer w;
  writeJson(w, r);
  return w.text();
}

Status decode(const bj::value& v, HookEvent& out);
Status decode(const bj::value& v, UnifiedMessage& out);
Status decode(const bj::value& v, TransmissionTarget& out);
Status decode(const bj::value& v, ToolResult& out);
Status decode(const bj::value& v, SendResult& out);
Status decode(const bj::value& v, ToolDef& out);
Status decode(const bj::value& v, ToolParam& out);
Status decode(const bj::value& v, PluginStorageEntry& out);
Status decode(const bj::value& v, LlmChannelView& out);
Status decode(const bj::value& v, ChainState& out);

// Reads a chain list result ({"chains":[ChainState, ...]}) from parse events
// as the reply arrives, for host replies that list thousands of chains.
// It takes only the plain shapes: the result an object, "chains" an array of
// objects or nulls, each member a string, bool, integer or null as its field
// wants, no member named twice. On anything else it refuses, and the reply is
// read from its tree instead, with that reader's exact errors.
class ChainListSink final : public support::json::ValueSink {
public:
  // reuse: records of an earlier list whose storage (their texts' heap
  // blocks) the new records take over, so that reading a list of the same
  // size allocates and frees next to nothing.
  explicit ChainListSink(std::vector<ChainState> reuse = {}) : chains_(std::move(reuse)) {}

  bool objectBegin() override;
  bool objectEnd() override;
  bool arrayBegin() override;
  bool arrayEnd() override;
  bool key(std::string_view k) override;
  bool stringPart(std::string_view s) override;
  bool string(std::string_view s) override;
  bool int64(std::int64_t v) override;
  bool uint64(std::uint64_t) override { return other(); }
  bool number(double) override { return other(); }
  bool boolean(bool v) override;
  bool null() override;
  void expectBytes(std::size_t bytes) override;

  // Told each chain as soon as it is read, with its place in the list (on
  // the thread that reads the reply).
  std::function<void(const ChainState&, std::size_t)> watch;

  // The chains read, once complete().
  std::vector<ChainState> take() {
    chains_.resize(used_);
    return std::move(chains_);
  }

private:
  enum class Where { Start, Result, Chains, Chain, Done };
  enum class Field : unsigned char {
    None, Id, ParentChainId, IsMain, Status, Purpose, Alias, NodeCount, LastSequence,
    NextSequence, CreatedAt, UpdatedAt, Chains, Skip
  };
  // Any other event: a value the sink skips, or a refusal.
  bool other();
  bool open(bool array);
  bool close();
  // The next record, cleared (an earlier list's record keeps its storage).
  void startChain();
  // Optional members the record did not name go back to absent.
  void endChain();
  std::string* textField();
  std::int64_t* numberField();

  std::vector<ChainState> chains_; // the first used_ are this list's
  std::size_t used_ = 0;
  unsigned assigned_ = 0;          // optional members of the current chain given a text
  Where where_ = Where::Start;
  Field field_ = Field::None; // the member whose value comes next
  unsigned seen_ = 0;         // members of the current chain already read
  unsigned resultSeen_ = 0;   // members of the result already read
  int skipDepth_ = 0;         // open containers of a skipped value
  bool inString_ = false;     // a text field's value is arriving in parts
};
Status decode(const bj::value& v, RoutingEntry& out);
Status decode(const bj::value& v, RoutingBindResult& out);
Status decode(const bj::value& v, RoutingResolveResult& out);
Status decode(const bj::value& v, RoutingUnbindResult& out);
Status decode(const bj::value& v, SkillInfo& out);
Status decode(const bj::value& v, RuntimeEvent& out);

// Checks RFC 3339 date-time text (optional fractional seconds).
bool isRfc3339(std::string_view s);

} // namespace sdk
