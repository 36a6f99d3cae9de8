/*
 * Shortens envelopes, log records and Feishu calls to single terminal lines in two stages: a few
 * words are picked from the content, then elide cuts the joined text to the width.
 * EnvelopeSummarizer::line leads envelopes through payloadValue and payloadSummary, which hands
 * message parts to partSummary and cards to cardSummary, and falls back to masked JSON where no
 * method-specific shape fits. The state kept between lines is the map from request id to method,
 * so a reply that names no method gets one only if its request went through the same object
 * earlier. mergeConfig and helpText stand apart from that path.
 */
#include "summary.h"

#include <string_view>
#include <variant>

#include "support/json.h"

namespace devhost {

namespace {

using support::json::memberText;

// The next UTF-8 character of text at i: its code point and byte length.
// A broken sequence counts as one byte of its own.
std::pair<char32_t, std::size_t> nextChar(std::string_view text, std::size_t i) {
  // Plain char may be signed; without the cast a byte from 0x80 up would be negative and match
  // none of the patterns below.
  const auto c = static_cast<unsigned char>(text[i]);
  // The leading bits give the length: 110 means two bytes, 1110 three, 11110 four. Zero marks a
  // byte that cannot start a character, such as a stray continuation byte.
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > text.size())
    return {c, 1};
  // Keeps the payload bits of the lead byte; the loop then appends six bits per continuation byte.
  // For e4 b8 ad: 0x4, then 0x138, then 0x4e2d.
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(text[i + k]);
    // Continuation bytes have the form 10xxxxxx. On a mismatch only the lead byte is consumed, so
    // a valid character right after a truncated one is still read from its own first byte.
    if ((cc >> 6) != 0x2)
      return {c, 1};
    cp = (cp << 6) | (cc & 0x3f);
  }
  return {cp, len};
}

// Control characters fall into the default of one column, which agrees with the single space elide
// writes for a line break or tab. The raw value nextChar returns for a broken byte, 0x80 to 0xff,
// counts one column too.
std::size_t columnsOf(char32_t cp) {
  if ((cp >= 0x0300 && cp <= 0x036f) || (cp >= 0x200b && cp <= 0x200f) || cp == 0xfe0f)
    return 0;
  const bool wide = (cp >= 0x1100 && cp <= 0x115f) || (cp >= 0x2e80 && cp <= 0x303e) ||
                    (cp >= 0x3041 && cp <= 0xa4cf) || (cp >= 0xac00 && cp <= 0xd7a3) ||
                    (cp >= 0xf900 && cp <= 0xfaff) || (cp >= 0xfe30 && cp <= 0xfe4f) ||
                    (cp >= 0xff00 && cp <= 0xff60) || (cp >= 0xffe0 && cp <= 0xffe6) ||
                    (cp >= 0x1f300 && cp <= 0x1f64f) || (cp >= 0x1f900 && cp <= 0x1f9ff) ||
                    (cp >= 0x20000 && cp <= 0x3fffd);
  return wide ? 2 : 1;
}

// Accepts null and answers null for a wrong type, so lookups can be chained without checks between
// them. The result points into v and lasts only while v is alive and unchanged.
const bj::object* objectAt(const bj::value* v, std::string_view key) {
  if (v == nullptr || !v->is_object())
    return nullptr;
  const bj::value* m = v->as_object().if_contains(key);
  return m != nullptr && m->is_object() ? &m->as_object() : nullptr;
}

// Lets null through, so member(objectAt(...), key) works even when the outer object is missing.
const bj::value* member(const bj::object* o, std::string_view key) {
  return o == nullptr ? nullptr : o->if_contains(key);
}

// Takes the value by copy because maskSecrets edits in place; the caller's payload keeps its real
// values.
std::string compact(bj::value v) {
  maskSecrets(v);
  return support::json::encode(v).value_or("?");
}

// The first line of a text that is not blank.
std::string firstLine(std::string_view text) {
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
      line.remove_prefix(1);
    if (!line.empty())
      return std::string(line);
    // Without this break npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
  return {};
}

// The text a card element shows first: a div's text, a markdown element's
// content, or the first such inside columns and collapsible panels.
std::string elementText(const bj::value& element) {
  if (!element.is_object())
    return {};
  const auto& e = element.as_object();
  if (std::string content = memberText(&e, "content"); !content.empty())
    return firstLine(content);
  // A div keeps its text one level down, as {"text":{"content":"..."}}, so this is tried after the
  // element's own content.
  if (const bj::object* text = objectAt(&element, "text"))
    if (std::string content = memberText(text, "content"); !content.empty())
      return firstLine(content);
  // Depth first, in document order. A column is itself an object with elements, so the same
  // function handles it: {"columns":[{"elements":[{"content":"hi"}]}]} gives "hi" after two nested
  // calls.
  for (std::string_view nested : {"elements", "columns"}) {
    const bj::value* list = member(&e, nested);
    if (list == nullptr || !list->is_array())
      continue;
    for (const auto& child : list->as_array())
      if (std::string t = elementText(child); !t.empty())
        return t;
  }
  return {};
}

// Text parts show their text and cards their cardSummary; other parts show the type and one
// identifying member, and what has none is printed as masked JSON.
std::string partSummary(const bj::value& part) {
  if (!part.is_object())
    return compact(part);
  const auto& p = part.as_object();
  const std::string type = memberText(&p, "type");
  if (type == "text")
    return memberText(&p, "text");
  if (type == "card")
    if (const bj::value* card = member(&p, "card"))
      return "card " + cardSummary(*card);
  // The order is a preference, with names before locations: a part of type image with both name
  // a.png and a url shows as "image a.png".
  for (std::string_view key : {"file_name", "name", "path", "file_path", "url"})
    if (std::string v = memberText(&p, key); !v.empty())
      return type + " " + v;
  return compact(part);
}

// Lists names only, so configuration values stay out of the line altogether.
std::string keysOf(const bj::object* o) {
  if (o == nullptr)
    return {};
  std::string out;
  for (const auto& kv : *o) {
    if (!out.empty())
      out += ", ";
    out += kv.key();
  }
  return out;
}

} // namespace

std::size_t displayWidth(std::string_view text) {
  std::size_t cols = 0;
  for (std::size_t i = 0; i < text.size();) {
    // len is at least 1 even for broken input, so the loop always advances.
    auto [cp, len] = nextChar(text, i);
    cols += columnsOf(cp);
    i += len;
  }
  return cols;
}

// Measures the whole text first, since the column for the "…" must be reserved before copying
// starts. Three wide characters take 6 columns: at width 5 the budget is 4, so two of them and the
// "…" fill 5. At width 4 the budget is 3, so only one fits and the result is 3 columns wide,
// because a wide character is never halved.
std::string elide(std::string_view text, std::size_t width) {
  // Whole when it fits; otherwise as much as fits in width - 1 columns, then
  // the "…".
  const std::size_t budget = displayWidth(text) <= width ? width : (width == 0 ? 0 : width - 1);
  std::string out;
  std::size_t cols = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    auto [cp, len] = nextChar(text, i);
    const std::size_t w = columnsOf(cp);
    // Zero-width characters still pass when the budget is used up, so a combining mark stays with
    // the letter before it.
    if (cols + w > budget)
      break;
    if (cp == '\n' || cp == '\r' || cp == '\t')
      out += ' ';
    else
      out += text.substr(i, len);
    cols += w;
    i += len;
  }
  // Characters are left over only when the text was too wide, so this condition doubles as the
  // sign of a cut. At width 0 there is no room even for the "…".
  if (i < text.size() && width > 0)
    out += "…";
  return out;
}

bj::value payloadValue(const std::optional<bus::Payload>& p) {
  if (!p)
    return nullptr;
  if (const auto* value = std::get_if<bj::value>(&*p))
    return *value;
  // Unreadable text becomes the same null as an absent payload, so a malformed message still
  // yields a line instead of an error.
  return support::json::parse(std::get<support::json::RawJson>(*p).text).value_or(bj::value());
}

void maskSecrets(bj::value& v) {
  // Walks objects and arrays to any depth; scalars match neither branch and stay as they are.
  if (bj::object* o = v.if_object()) {
    for (auto& kv : *o) {
      // The whole value is replaced, even an object or array, and not searched further. No key is
      // added or removed, so the running iteration stays valid.
      if (kv.key() == "app_secret" || kv.key() == "encrypt_key" || kv.key() == "verification_token")
        kv.value() = "***";
      else
        maskSecrets(kv.value());
    }
  } else if (bj::array* a = v.if_array()) {
    for (auto& item : *a)
      maskSecrets(item);
  }
}

std::string cardSummary(const bj::value& card) {
  if (!card.is_object())
    return {};
  std::string title;
  if (const bj::object* header = objectAt(&card, "header"))
    if (const bj::value* t = member(header, "title"); t != nullptr && t->is_object())
      title = memberText(&t->as_object(), "content");
  std::string first;
  // Card JSON 1.0 has elements at the top level, 2.0 under body; the top level is tried first.
  const bj::value* elements = member(&card.as_object(), "elements");
  if (elements == nullptr)
    elements = member(objectAt(&card, "body"), "elements");
  // Elements without text, such as dividers, are passed over until one yields a line.
  if (elements != nullptr && elements->is_array())
    for (const auto& e : elements->as_array())
      if (first = elementText(e); !first.empty())
        break;
  if (title.empty() && first.empty())
    return {};
  if (title.empty())
    return first;
  // The quotes set the title apart: title Build with first line ok gives “Build” ok, the title
  // alone “Build”, the text alone just ok.
  return first.empty() ? "“" + title + "”" : "“" + title + "” " + first;
}

// Each branch knows the shape of one method's payload. Most look at requests only, as a response
// carries other members. Where the expected object is missing, the perception, tool and lifecycle
// branches fall through to the masked JSON at the end.
std::string payloadSummary(std::string_view method, std::string_view kind,
                           const bj::value& payload) {
  const bool response = kind == "RESPONSE";
  if (method == "perception.emit" && !response) {
    const bj::object* msg = objectAt(&payload, "message");
    if (msg != nullptr)
      return "chat " + memberText(msg, "chat_id") + " · from " + memberText(msg, "sender") + " · " +
             memberText(msg, "text");
  }
  if (method == "transmission.send" && !response) {
    const bj::object* target = objectAt(&payload, "target");
    const bj::value* parts = member(objectAt(&payload, "message"), "parts");
    std::string out = "to " + memberText(target, "platform_chat_id");
    if (parts != nullptr && parts->is_array() && !parts->as_array().empty()) {
      const auto& list = parts->as_array();
      out += " · " + partSummary(list.front());
      // Only the first part is described and the rest are counted: three parts starting with the
      // text hello give "to oc_1 · hello (+2 parts)".
      if (list.size() > 1)
        out += " (+" + std::to_string(list.size() - 1) + " parts)";
    }
    return out;
  }
  if (method == "routing.resolve") {
    if (!response)
      return memberText(payload.is_object() ? &payload.as_object() : nullptr, "routing_key");
    const bj::object* r = payload.is_object() ? &payload.as_object() : nullptr;
    const bj::value* found = member(r, "found");
    // Only an explicit false reads as "not found"; when the member is missing, chain_id decides
    // what is shown.
    if (found != nullptr && found->is_bool() && !found->as_bool())
      return "not found";
    std::string chain = memberText(r, "chain_id");
    return chain.empty() ? compact(payload) : "→ " + chain;
  }
  if (method == "tool.execute" && !response && payload.is_object()) {
    const bj::value* args = member(&payload.as_object(), "args");
    return memberText(&payload.as_object(), "name") + " " + (args ? compact(*args) : "{}");
  }
  if ((method == "lifecycle.load" || method == "lifecycle.config.update") && !response) {
    const bj::object* o = payload.is_object() ? &payload.as_object() : nullptr;
    // The two methods carry the configuration under different names, and only its keys are
    // printed.
    const bj::object* config = objectAt(&payload, method == "lifecycle.load" ? "config" : "new_config");
    if (o != nullptr && config != nullptr)
      return "keys: " + keysOf(config);
  }
  return compact(payload);
}

std::string EnvelopeSummarizer::line(bool fromPlugin, const Envelope& env) {
  std::string head = fromPlugin ? "plugin → host │ " : "host → plugin │ ";
  head += env.kind;
  std::string method = env.method;
  // A reply is labelled with the id of the request it answers, so both lines show the same # mark
  // and can be paired by eye.
  const std::string& ref = env.replyTo.empty() ? env.id : env.replyTo;
  if (env.kind == "REQUEST" && !env.id.empty() && !method.empty()) {
    // Bounded: a request that is never answered must not pile up.
    if (methods_.size() > 4096)
      methods_.clear();
    // The map is emptied only when it already holds more than 4096 entries. Requests pending at
    // that moment lose their entry, and a reply to one of them is then printed without a method.
    methods_[env.id] = method;
  } else if (method.empty()) {
    // Reached only by envelopes that name no method. The lookup uses the full id, although only
    // its first eight characters are displayed.
    if (auto it = methods_.find(ref); it != methods_.end()) {
      method = it->second;
      // The first reply uses the entry up; a second envelope with the same replyTo finds nothing
      // here.
      methods_.erase(it);
    }
  }
  if (!method.empty())
    head += " " + method;
  if (!ref.empty())
    head += " #" + ref.substr(0, 8);
  std::string body;
  // Each call overwrites body, so the order below sets the priority: a result replaces params, and
  // an error replaces both.
  auto add = [&](const std::optional<bus::Payload>& p) {
    if (p)
      body = payloadSummary(method, env.kind, payloadValue(p));
  };
  add(env.params);
  add(env.result);
  if (env.error)
    body = "error " + env.error->code + ": " + env.error->message;
  if (!body.empty())
    head += " │ " + body;
  // The cut comes last and covers the head as well, so the line keeps to the width however long
  // the kind or method is.
  return elide(head, width_);
}

std::string logSummary(std::string_view record, std::size_t width) {
  // The text format begins "time=<stamp> level=<LEVEL> msg=<event>".
  std::string_view rest = record;
  // Each prefix is optional: a record that lacks one keeps its text and goes on to the next test,
  // so lines in another format are shown unchanged.
  if (rest.starts_with("time=")) {
    auto space = rest.find(' ');
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  std::string out;
  if (rest.starts_with("level=")) {
    auto space = rest.find(' ');
    // 6 is the length of "level=". In "level=INFO msg=x" the space is at 10, so 4 characters are
    // taken: INFO.
    out = std::string(rest.substr(6, space == std::string_view::npos ? rest.npos : space - 6));
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  if (rest.starts_with("msg="))
    rest.remove_prefix(4);
  if (!out.empty())
    out += " ";
  out += rest;
  return elide(out, width);
}

std::string feishuCallSummary(std::string_view method, std::string_view target, int status,
                              const bj::value* body, std::size_t width) {
  // Drops the query string; without a "?" find returns npos and substr keeps the whole target.
  std::string path(target.substr(0, target.find('?')));
  std::string out = std::string(method) + " " + path + " → " + std::to_string(status);
  if (body != nullptr && body->is_object()) {
    const auto& b = body->as_object();
    const std::string type = memberText(&b, "msg_type");
    // The content member is itself JSON carried as text, hence the second parse below.
    const std::string content = memberText(&b, "content");
    if (!content.empty()) {
      auto parsed = support::json::parse(content);
      std::string shown;
      // With no msg_type the content is tried as a card first. {"text":"hi"} has neither header
      // nor elements, so cardSummary gives "" and the text member is used next.
      if (parsed && (type == "interactive" || (type.empty() && parsed->is_object())))
        shown = cardSummary(*parsed);
      if (shown.empty() && parsed && parsed->is_object())
        shown = memberText(&parsed->as_object(), "text");
      if (!shown.empty())
        out += " │ " + (type.empty() ? std::string() : type + " ") + shown;
    }
  }
  return elide(out, width);
}

// Works on its own copy of config and only at the top level: a nested object in update replaces
// the old one whole. {a:1, b:2} updated with {a:null, c:3} becomes {b:2, c:3}.
bj::object mergeConfig(bj::object config, const bj::object& update) {
  for (const auto& kv : update) {
    if (kv.value().is_null())
      config.erase(kv.key());
    else
      config[kv.key()] = kv.value();
  }
  return config;
}

std::string helpText() {
  return "commands:\n"
         "  help                     this list\n"
         "  config                   read the plugin's configuration back\n"
         "  update <json>            merge keys into the running configuration (null removes one)\n"
         "  tool <name> <json-args>  execute one of the plugin's tools\n"
         "  send <chat_id> <text>    deliver an answer into a chat\n"
         "  feishu <chat_id> <text>  (simulator) push a member's text to the plugin\n"
         "  say <chat_id> <text>     (playground) send a text as the chat's member\n"
         "  event <pattern> <json>   deliver a runtime event to the subscription of pattern\n"
         "  chain <alias>            add a child chain of the main chain\n"
         "  demo [chain_id]          play a chain that thinks and calls tools for a few seconds\n"
         "  sleep <ms>               wait\n"
         "  unload                   unload the plugin\n"
         "  quit                     end the plugin and the host (also Ctrl-C or end of input)";
}

} // namespace devhost
