/*
 * Turns the SDK's records into JSON and back. The writeJson overloads stream a record straight
 * into a Writer and leave out many members that are unset or empty, while the decode overloads
 * pull members out of a parsed value through ObjectReader and hand back its status. Chains have
 * two quicker routes: decode for a ChainState tries a single pass over the members first, and
 * ChainListSink takes parser events directly and fills chain slots without building a tree. The
 * sink is a small state machine, so its events must arrive in document order, and a false return
 * refuses the input.
 */
#include "sdk/records.h"

#include <cctype>

#include "support/text.h"

namespace sdk {

using support::json::ObjectReader;

namespace {
// Wraps the overload set decode in one callable, since an overloaded name cannot be passed as an
// argument by itself; T picks the overload.
template <class T>
auto decoder() {
  return [](const bj::value& v, T& out) { return decode(v, out); };
}
} // namespace

// The first four members are written even when empty or false; the rest appear only when they
// carry something.
void writeJson(Writer& w, const ToolParam& r) {
  w.beginObject();
  w.field("name", r.name);
  w.field("type", r.type);
  w.field("description", r.description);
  w.field("required", r.required);
  if (!r.enumValues.empty())
    w.key("enum").stringList(r.enumValues);
  // A default that is set but holds JSON null is left out, just like one that is not set.
  if (r.defaultValue && !r.defaultValue->is_null())
    w.key("default").value(*r.defaultValue);
  if (!r.items.empty())
    w.key("items").value(r.items);
  if (!r.properties.empty())
    w.key("properties").value(r.properties);
  w.endObject();
}

void writeJson(Writer& w, const ToolDef& r) {
  w.beginObject();
  w.field("name", r.name);
  w.field("description", r.description);
  if (!r.parameters.empty()) {
    // The key has to go out first, because the nested call writes only the value that belongs to
    // it.
    w.key("parameters");
    writeJson(w, r.parameters);
  }
  if (r.parallelGroup)
    w.field("parallel_group", *r.parallelGroup);
  if (r.internal)
    w.field("internal", true);
  if (r.cleanupSupported)
    w.field("cleanup_supported", true);
  w.endObject();
}

void writeJson(Writer& w, const ToolResult& r) {
  w.beginObject();
  w.field("success", r.success);
  if (!r.output.empty())
    w.field("output", r.output);
  if (!r.data.empty())
    w.key("data").value(r.data);
  if (!r.error.empty())
    w.field("error", r.error);
  // Presence decides here, so a hint of 0 is still written, whereas a contextVisibleChars of 0 is
  // left out below.
  if (r.tokenHint)
    w.field("token_hint", *r.tokenHint);
  if (r.contextVisibleChars != 0)
    w.field("context_visible_chars", r.contextVisibleChars);
  w.endObject();
}

void writeJson(Writer& w, const HookDefinition& r) {
  w.beginObject();
  w.field("id", r.id);
  w.field("type", r.type);
  w.field("tool_name", r.toolName);
  if (r.async)
    w.field("async", true);
  // Zero stands for "not given" in both priority and timeout, so the output does not tell an
  // explicit 0 from an unset one.
  if (r.priority != 0)
    w.field("priority", r.priority);
  if (r.timeoutSeconds != 0)
    w.key("timeout_seconds").number(r.timeoutSeconds);
  if (!r.onTimeout.empty())
    w.field("on_timeout", r.onTimeout);
  if (!r.onError.empty())
    w.field("on_error", r.onError);
  w.endObject();
}

void writeJson(Writer& w, const HookEvent& r) {
  w.beginObject();
  w.field("name", r.name);
  w.field("phase", r.phase);
  if (!r.payload.empty())
    w.key("payload").value(r.payload);
  if (!r.chainId.empty())
    w.field("chain_id", r.chainId);
  if (!r.traceId.empty())
    w.field("trace_id", r.traceId);
  // Written even when empty; decode accepts an empty time, so such an event can still be read
  // back.
  w.field("time", r.time);
  w.endObject();
}

void writeJson(Writer& w, const HookDecision& r) {
  w.beginObject();
  w.field("decision", r.decision);
  if (!r.reason.empty())
    w.field("reason", r.reason);
  if (!r.modify.empty())
    w.key("modify").value(r.modify);
  if (!r.metadata.empty())
    w.key("metadata").value(r.metadata);
  w.endObject();
}

void writeJson(Writer& w, const UnifiedMessage& r) {
  w.beginObject();
  // The parts array is written even with no parts, as [], while empty metadata is dropped.
  w.key("parts").beginArray();
  for (const auto& p : r.parts)
    w.value(p);
  w.endArray();
  if (!r.metadata.empty())
    w.key("metadata").value(r.metadata);
  w.endObject();
}

void writeJson(Writer& w, const TransmissionTarget& r) {
  w.beginObject();
  w.field("platform", r.platform);
  // Tests whether the id is set, not whether it has text: an id holding an empty string is still
  // written.
  if (r.platformUserId)
    w.field("platform_user_id", *r.platformUserId);
  if (r.platformChatId)
    w.field("platform_chat_id", *r.platformChatId);
  w.endObject();
}

void writeJson(Writer& w, const SendResult& r) {
  w.beginObject();
  w.field("success", r.success);
  if (r.platformMessageId)
    w.field("platform_message_id", *r.platformMessageId);
  // Unlike the error of a ToolResult, this one is optional, so an empty but set error is written.
  if (r.error)
    w.field("error", *r.error);
  w.endObject();
}

// Nothing is conditional here: an event without data still carries an empty object.
void writeJson(Writer& w, const RuntimeEvent& r) {
  w.beginObject();
  w.field("type", r.type);
  w.key("data").value(r.data);
  w.field("source", r.source);
  w.field("event_id", r.eventId);
  w.field("timestamp", r.timestamp);
  w.endObject();
}

// Counters and times are written even when 0 or empty; only the parent, purpose and alias depend
// on being set.
void writeJson(Writer& w, const ChainState& r) {
  w.beginObject();
  w.field("id", r.id);
  if (r.parentChainId)
    w.field("parent_chain_id", *r.parentChainId);
  w.field("is_main", r.isMain);
  w.field("status", r.status);
  if (r.purpose)
    w.field("purpose", *r.purpose);
  if (r.alias)
    w.field("alias", *r.alias);
  w.field("node_count", r.nodeCount);
  w.field("last_sequence", r.lastSequence);
  w.field("next_sequence", r.nextSequence);
  w.field("created_at", r.createdAt);
  w.field("updated_at", r.updatedAt);
  w.endObject();
}

// Checks the fixed-width front by position, then an optional fraction, then a mandatory zone that
// must end the text. Lower-case t and z pass too. The day is held to 1 to 31 whatever the month.
bool isRfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  auto digits = [&](size_t pos, size_t n) {
    // The bounds test lets callers ask about positions past the end and simply get false.
    if (pos + n > s.size())
      return false;
    for (size_t i = pos; i < pos + n; ++i)
      if (!std::isdigit(static_cast<unsigned char>(s[i])))
        return false;
    return true;
  };
  // The shortest accepted form, such as 2024-01-02T03:04:05Z, has 20 characters. The length test
  // stands before the direct indexing of s[4] to s[16], so those reads stay inside the text.
  if (!digits(0, 4) || s.size() < 20 || s[4] != '-' || !digits(5, 2) || s[7] != '-' ||
      !digits(8, 2) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2) || s[13] != ':' ||
      !digits(14, 2) || s[16] != ':' || !digits(17, 2))
    return false;
  // Does no checking of its own: both characters must already be known to be digits. "12" gives 1
  // * 10 + 2 = 12.
  auto num = [&](size_t pos) { return (s[pos] - '0') * 10 + (s[pos + 1] - '0'); };
  // Seconds go up to 60 to admit a leap second.
  if (num(5) < 1 || num(5) > 12 || num(8) < 1 || num(8) > 31 || num(11) > 23 || num(14) > 59 ||
      num(17) > 60)
    return false;
  // Index 19 is the first character after the seconds, where a fraction or the zone begins.
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
      ++i;
    // A dot needs at least one digit after it, so "05.Z" is refused; there is no upper limit on
    // digits.
    if (i == start)
      return false;
  }
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z'))
    return i + 1 == s.size();
  // An offset takes exactly six characters, sign included, as in +05:30. The length is tested
  // first, so the colon and digit positions exist when they are read, and num runs only after
  // digits has approved them.
  if (i < s.size() && (s[i] == '+' || s[i] == '-'))
    return i + 6 == s.size() && digits(i + 1, 2) && s[i + 3] == ':' && digits(i + 4, 2) &&
           num(i + 1) <= 23 && num(i + 4) <= 59;
  // Reached when no zone follows, as in 2024-01-02T03:04:05.5, or when some other character stands
  // there.
  return false;
}

// The time goes through a local string so that out.time changes only once the format is approved.
// The other members may already be filled in when an error is returned.
Status decode(const bj::value& v, HookEvent& out) {
  std::string time;
  auto st = ObjectReader(v, "HookEvent")
                .str("name", out.name)
                .str("phase", out.phase)
                .object("payload", out.payload)
                .str("chain_id", out.chainId)
                .str("trace_id", out.traceId)
                .str("time", time)
                .status();
  if (!st)
    return st;
  // An empty time is no error and leaves out.time as it was.
  if (!time.empty()) {
    if (!isRfc3339(time))
      return support::failf("parsing time {} as RFC 3339: invalid format", support::quote(time));
    out.time = time;
  }
  return support::ok();
}

Status decode(const bj::value& v, UnifiedMessage& out) {
  return ObjectReader(v, "UnifiedMessage")
      .objectList("parts", out.parts)
      .object("metadata", out.metadata)
      .status();
}

Status decode(const bj::value& v, TransmissionTarget& out) {
  return ObjectReader(v, "TransmissionTarget")
      .str("platform", out.platform)
      .optStr("platform_user_id", out.platformUserId)
      .optStr("platform_chat_id", out.platformChatId)
      .status();
}

Status decode(const bj::value& v, ToolResult& out) {
  return ObjectReader(v, "ToolResult")
      .boolean("success", out.success)
      .str("output", out.output)
      .object("data", out.data)
      .str("error", out.error)
      .optI64("token_hint", out.tokenHint)
      .i64("context_visible_chars", out.contextVisibleChars)
      .status();
}

Status decode(const bj::value& v, SendResult& out) {
  return ObjectReader(v, "SendResult")
      .boolean("success", out.success)
      .optStr("platform_message_id", out.platformMessageId)
      .optStr("error", out.error)
      .status();
}

// The default may be of any JSON kind, so it is kept as a raw value and not compared with the
// declared type.
Status decode(const bj::value& v, ToolParam& out) {
  return ObjectReader(v, "ToolParam")
      .str("name", out.name)
      .str("type", out.type)
      .str("description", out.description)
      .boolean("required", out.required)
      .strList("enum", out.enumValues)
      .any("default", out.defaultValue)
      .object("items", out.items)
      .object("properties", out.properties)
      .status();
}

// Each entry of the parameter list goes through the ToolParam overload, which decoder hands to
// recordList.
Status decode(const bj::value& v, ToolDef& out) {
  return ObjectReader(v, "ToolDef")
      .str("name", out.name)
      .str("description", out.description)
      .recordList("parameters", out.parameters, decoder<ToolParam>())
      .optStr("parallel_group", out.parallelGroup)
      .boolean("internal", out.internal)
      .boolean("cleanup_supported", out.cleanupSupported)
      .status();
}

// The stored value can be any JSON kind and is kept as it is; the two times are taken as plain
// text, with no format check.
Status decode(const bj::value& v, PluginStorageEntry& out) {
  return ObjectReader(v, "PluginStorageEntry")
      .str("namespace", out.ns)
      .str("key", out.key)
      .anyValue("value", out.value)
      .str("created_at", out.createdAt)
      .str("updated_at", out.updatedAt)
      .status();
}

Status decode(const bj::value& v, LlmChannelView& out) {
  return ObjectReader(v, "LLMChannelView")
      .u64("id", out.id)
      .str("name", out.name)
      .str("provider", out.provider)
      .str("protocol", out.protocol)
      .str("api_base", out.apiBase)
      .boolean("enabled", out.enabled)
      .i64("model_count", out.modelCount)
      .optStr("state", out.state)
      .status();
}

namespace {

// One pass over a chain's members, for host replies that list thousands of
// chains: a look-up per field would scan the members eleven times. Reports
// false on anything but the plain shapes (a string, a bool, an int64), and
// the caller then reads the record field by field for the exact error.
bool decodeChainFast(const bj::object& o, ChainState& out) {
  auto text = [](const bj::value& x, std::string& to) {
    if (!x.is_string())
      return false;
    to.assign(x.get_string().data(), x.get_string().size());
    return true;
  };
  // The optional is set before the kind is known, so a mismatch leaves it holding an empty string.
  // That does not reach the caller's record, because decode works on a copy and drops it on
  // failure.
  auto optText = [&](const bj::value& x, std::optional<std::string>& to) {
    return text(x, to.emplace());
  };
  // Boost.JSON keeps 3.0 as a double and integers above the int64 range as uint64; both return
  // false here and leave the verdict to the slower reader.
  auto number = [](const bj::value& x, std::int64_t& to) {
    if (!x.is_int64())
      return false;
    to = x.get_int64();
    return true;
  };
  for (const auto& kv : o) {
    const bj::value& x = kv.value();
    // Null leaves the field with the value it had, whatever the key.
    if (x.is_null())
      continue;
    const std::string_view k = kv.key();
    // Stays true for a key that matches none of the names, so unknown members are ignored.
    bool ok = true;
    if (k == "id")
      ok = text(x, out.id);
    else if (k == "status")
      ok = text(x, out.status);
    else if (k == "is_main") {
      ok = x.is_bool();
      if (ok)
        out.isMain = x.get_bool();
    } else if (k == "alias")
      ok = optText(x, out.alias);
    else if (k == "purpose")
      ok = optText(x, out.purpose);
    else if (k == "created_at")
      ok = text(x, out.createdAt);
    else if (k == "updated_at")
      ok = text(x, out.updatedAt);
    else if (k == "node_count")
      ok = number(x, out.nodeCount);
    else if (k == "parent_chain_id")
      ok = optText(x, out.parentChainId);
    else if (k == "last_sequence")
      ok = number(x, out.lastSequence);
    else if (k == "next_sequence")
      ok = number(x, out.nextSequence);
    if (!ok)
      return false;
  }
  return true;
}

} // namespace

// Tries the single pass first and falls back to the reader, which then starts from an unchanged
// out.
Status decode(const bj::value& v, ChainState& out) {
  if (const bj::object* o = v.if_object()) {
    // Starts as a copy of out, so members missing from the JSON keep the caller's values, and a
    // pass that stops halfway leaves no trace in out.
    ChainState fast = out;
    if (decodeChainFast(*o, fast)) {
      out = std::move(fast);
      return support::ok();
    }
  }
  return ObjectReader(v, "ChainState")
      .str("id", out.id)
      .optStr("parent_chain_id", out.parentChainId)
      .boolean("is_main", out.isMain)
      .str("status", out.status)
      .optStr("purpose", out.purpose)
      .optStr("alias", out.alias)
      .i64("node_count", out.nodeCount)
      .i64("last_sequence", out.lastSequence)
      .i64("next_sequence", out.nextSequence)
      .str("created_at", out.createdAt)
      .str("updated_at", out.updatedAt)
      .status();
}

namespace {

// Which member of a chain record a key names: its place in
// ChainListSink::Field, 0 for none.
int chainFieldOf(std::string_view k) {
  // The numbers must agree with the enum: ChainListSink::key casts them straight to Field and also
  // uses them as bit positions. Renumbering one side alone would send values to the wrong member.
  static constexpr std::pair<std::string_view, int> kFields[] = {
      {"id", 1},          {"parent_chain_id", 2}, {"is_main", 3},       {"status", 4},
      {"purpose", 5},     {"alias", 6},           {"node_count", 7},    {"last_sequence", 8},
      {"next_sequence", 9}, {"created_at", 10},   {"updated_at", 11},
  };
  for (const auto& [name, f] : kFields)
    if (name == k)
      return f;
  return 0;
}

} // namespace

// Takes the next slot, adding one only when all are in use. Slots past used_ may hold chains of an
// earlier list; clearing their strings instead of replacing them keeps the allocated storage. The
// three optional texts are left stale here on purpose, and endChain must run to settle them.
void ChainListSink::startChain() {
  if (used_ == chains_.size())
    chains_.emplace_back();
  ChainState& c = chains_[used_++];
  c.id.clear();
  c.isMain = false;
  c.status.clear();
  c.nodeCount = c.lastSequence = c.nextSequence = 0;
  c.createdAt.clear();
  c.updatedAt.clear();
  seen_ = 0;
  assigned_ = 0;
}

// Drops the optional texts this record did not supply. If a reused slot still holds alias "a" and
// the new record has no alias, or a null one, its assigned_ bit is clear and the alias is reset.
void ChainListSink::endChain() {
  ChainState& c = chains_[used_ - 1];
  auto keep = [&](Field f, std::optional<std::string>& o) {
    if (!(assigned_ & (1u << static_cast<unsigned>(f))))
      o.reset();
  };
  keep(Field::ParentChainId, c.parentChainId);
  keep(Field::Purpose, c.purpose);
  keep(Field::Alias, c.alias);
  // Called only after the stale texts are gone. The reference points into chains_, which may move
  // when it grows, so the watcher must not hold on to it after the call.
  if (watch)
    watch(c, used_ - 1);
}

// Gives the string the current member's text belongs in, or null when that member is not text,
// which makes the caller refuse the input. Marks the member as assigned, so endChain keeps it.
std::string* ChainListSink::textField() {
  ChainState& c = chains_[used_ - 1];
  assigned_ |= 1u << static_cast<unsigned>(field_);
  switch (field_) {
  case Field::Id:
    return &c.id;
  case Field::Status:
    return &c.status;
  case Field::CreatedAt:
    return &c.createdAt;
  case Field::UpdatedAt:
    return &c.updatedAt;
  case Field::ParentChainId:
    // A string already there is reused for its storage; its old text does not survive, since the
    // first piece written is assigned over it.
    return c.parentChainId ? &*c.parentChainId : &c.parentChainId.emplace();
  case Field::Purpose:
    return c.purpose ? &*c.purpose : &c.purpose.emplace();
  case Field::Alias:
    return c.alias ? &*c.alias : &c.alias.emplace();
  default:
    return nullptr;
  }
}

// Needs no assigned_ mark, because startChain has already set all three numbers to 0.
std::int64_t* ChainListSink::numberField() {
  ChainState& c = chains_[used_ - 1];
  switch (field_) {
  case Field::NodeCount:
    return &c.nodeCount;
  case Field::LastSequence:
    return &c.lastSequence;
  case Field::NextSequence:
    return &c.nextSequence;
  default:
    return nullptr;
  }
}

// Reserves slots ahead from the size of the text: 40,000 bytes make room for 200 chains. Existing
// slots stay, as reserve does not shrink.
void ChainListSink::expectBytes(std::size_t bytes) {
  // A chain record takes some 150 to 300 bytes of text; a list of more or
  // smaller records grows the storage as usual.
  chains_.reserve(std::max(chains_.size(), bytes / 200));
}

// A plain value directly under a skipped key ends the skipping; one deeper inside a skipped
// container changes nothing, since close tracks the depth.
bool ChainListSink::other() {
  // Only a skipped member may hold a value of a kind the sink does not read.
  if (skipDepth_ > 0)
    return true;
  if (field_ == Field::Skip) {
    field_ = Field::None;
    return true;
  }
  return false;
}

// Moves one level down along the only accepted shape, an object whose "chains" member is an array
// of objects. Anything under an unknown key is just counted.
bool ChainListSink::open(bool array) {
  if (skipDepth_ > 0 || field_ == Field::Skip) {
    // For an unknown member {"a":[1]} the depth goes 1, 2, 1, 0. The field is cleared now, so that
    // once the depth is back at 0 the sink is ready for the next key.
    ++skipDepth_;
    field_ = Field::None;
    return true;
  }
  switch (where_) {
  case Where::Start:
    if (array)
      return false;
    where_ = Where::Result;
    return true;
  case Where::Result:
    // Unknown keys were dealt with above, so what remains is the chain list itself, which must be
    // an array.
    if (!array || field_ != Field::Chains)
      return false;
    field_ = Field::None;
    where_ = Where::Chains;
    return true;
  case Where::Chains:
    if (array)
      return false;
    startChain();
    where_ = Where::Chain;
    return true;
  // Refuses a container as the value of a known chain member, and a second value after the outer
  // object has closed.
  default:
    return false;
  }
}

// Undoes one step of open. Skipped containers come first, as their ends must not move the state.
bool ChainListSink::close() {
  if (skipDepth_ > 0) {
    --skipDepth_;
    return true;
  }
  switch (where_) {
  case Where::Result:
    where_ = Where::Done;
    return true;
  case Where::Chains:
    where_ = Where::Result;
    return true;
  case Where::Chain:
    endChain();
    where_ = Where::Chains;
    return true;
  default:
    return false;
  }
}

bool ChainListSink::objectBegin() { return open(false); }
bool ChainListSink::arrayBegin() { return open(true); }
// The parser pairs every end with its begin, so the kind needs no check.
bool ChainListSink::objectEnd() { return close(); }
bool ChainListSink::arrayEnd() { return close(); }

// Only notes which member comes next; the following value event uses field_ and clears it. Keys
// inside a skipped container are ignored.
bool ChainListSink::key(std::string_view k) {
  if (skipDepth_ > 0)
    return true;
  // Unless the key is recognised, its value will be skipped.
  Field f = Field::Skip;
  if (where_ == Where::Result) {
    if (k == "chains")
      f = Field::Chains;
  } else if (where_ == Where::Chain) {
    if (int i = chainFieldOf(k))
      f = static_cast<Field>(i);
  } else {
    return false;
  }
  if (f != Field::Skip) {
    // A member named twice: the tree reader decides which one counts.
    unsigned& seen = where_ == Where::Result ? resultSeen_ : seen_;
    // One bit per member. The outer object has its own mask because startChain clears seen_ for
    // every chain, and a second "chains" must still be noticed after that.
    const unsigned bit = 1u << static_cast<unsigned>(f);
    if (seen & bit)
      return false;
    seen |= bit;
  }
  field_ = f;
  return true;
}

// Takes a piece of a string whose end comes through string. The first piece overwrites old text
// and later ones are appended: "ab" here and then "cd" in string give "abcd".
bool ChainListSink::stringPart(std::string_view s) {
  // Does not call other, because the string is not finished: field_ has to stay Skip until string
  // delivers the end.
  if (skipDepth_ > 0 || field_ == Field::Skip)
    return true;
  std::string* to = where_ == Where::Chain ? textField() : nullptr;
  if (!to)
    return false;
  if (inString_)
    to->append(s);
  else
    to->assign(s);
  inString_ = true;
  return true;
}

bool ChainListSink::string(std::string_view s) {
  if (skipDepth_ > 0 || field_ == Field::Skip)
    return other();
  std::string* to = where_ == Where::Chain ? textField() : nullptr;
  if (!to)
    return false;
  if (inString_)
    to->append(s);
  else
    to->assign(s);
  // Makes the next string start with an assign again; left true, its text would be added to
  // whatever its slot held before.
  inString_ = false;
  field_ = Field::None;
  return true;
}

bool ChainListSink::int64(std::int64_t v) {
  if (skipDepth_ > 0 || field_ == Field::Skip)
    return other();
  // A number under a text or bool member, or outside a chain, finds no target and is refused.
  std::int64_t* to = where_ == Where::Chain ? numberField() : nullptr;
  if (!to)
    return false;
  *to = v;
  field_ = Field::None;
  return true;
}

bool ChainListSink::boolean(bool v) {
  if (skipDepth_ > 0 || field_ == Field::Skip)
    return other();
  if (where_ != Where::Chain || field_ != Field::IsMain)
    return false;
  chains_[used_ - 1].isMain = v;
  field_ = Field::None;
  return true;
}

bool ChainListSink::null() {
  if (skipDepth_ > 0 || field_ == Field::Skip)
    return other();
  // A null member leaves its field as it is; a null list item is an empty chain.
  if (where_ == Where::Chains) {
    // The pair runs as for a real record, so the reused slot is cleaned and the watcher hears of
    // this place too.
    startChain();
    endChain();
    return true;
  }
  // Requires a key waiting for its value. A null optional text gets no assigned_ mark, so endChain
  // resets it, and a null number stays at the 0 set by startChain.
  if ((where_ == Where::Chain || where_ == Where::Result) && field_ != Field::None) {
    field_ = Field::None;
    return true;
  }
  return false;
}

Status decode(const bj::value& v, RoutingEntry& out) {
  return ObjectReader(v, "RoutingEntry")
      .str("routing_key", out.routingKey)
      .str("chain_id", out.chainId)
      .status();
}

// The previous chain goes into an optional, apart from the two flags; nothing here checks that
// they agree.
Status decode(const bj::value& v, RoutingBindResult& out) {
  return ObjectReader(v, "RoutingBindResult")
      .str("routing_key", out.routingKey)
      .str("chain_id", out.chainId)
      .boolean("bound", out.bound)
      .boolean("replaced", out.replaced)
      .optStr("previous_chain_id", out.previousChainId)
      .status();
}

Status decode(const bj::value& v, RoutingResolveResult& out) {
  return ObjectReader(v, "RoutingResolveResult")
      .str("routing_key", out.routingKey)
      .str("chain_id", out.chainId)
      .optStr("parent_chain_id", out.parentChainId)
      .optStr("purpose", out.purpose)
      .str("status", out.status)
      .boolean("found", out.found)
      .status();
}

Status decode(const bj::value& v, RoutingUnbindResult& out) {
  return ObjectReader(v, "RoutingUnbindResult")
      .str("routing_key", out.routingKey)
      .str("chain_id", out.chainId)
      .boolean("found", out.found)
      .boolean("unbound", out.unbound)
      .boolean("mismatch", out.mismatch)
      .status();
}

// Copies the members as given: status, source and the times are plain text, not matched against
// known values.
Status decode(const bj::value& v, SkillInfo& out) {
  return ObjectReader(v, "SkillInfo")
      .str("name", out.name)
      .str("description", out.description)
      .str("when_to_use", out.whenToUse)
      .strList("trigger_keywords", out.triggerKeywords)
      .str("version", out.version)
      .str("author", out.author)
      .str("path", out.path)
      .boolean("disable_model_invocation", out.disableModelInvocation)
      .boolean("user_invocable", out.userInvocable)
      .strList("allowed_tools", out.allowedTools)
      .strList("disallowed_tools", out.disallowedTools)
      .str("model", out.model)
      .str("effort", out.effort)
      .str("context", out.context)
      .str("agent", out.agent)
      .str("shell", out.shell)
      .strList("paths", out.paths)
      .strList("resource_files", out.resourceFiles)
      .strList("required_files", out.requiredFiles)
      .strList("usage_logic", out.usageLogic)
      .object("metadata", out.metadata)
      .str("license", out.license)
      .str("compatibility", out.compatibility)
      .str("hash", out.hash)
      .str("loaded_at", out.loadedAt)
      .str("source", out.source)
      .str("status", out.status)
      .str("load_error", out.loadError)
      .status();
}

// The timestamp is taken as it comes, unlike the time of a HookEvent, which must pass isRfc3339.
Status decode(const bj::value& v, RuntimeEvent& out) {
  return ObjectReader(v, "RuntimeEvent")
      .str("type", out.type)
      .object("data", out.data)
      .str("source", out.source)
      .str("event_id", out.eventId)
      .str("timestamp", out.timestamp)
      .status();
}

} // namespace sdk
