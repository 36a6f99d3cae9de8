#include "support/json.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <charconv>
#include <cmath>
#include <mutex>

#include <boost/container/small_vector.hpp>
#include <boost/json/memory_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/storage_ptr.hpp>

#include "support/text.h"

namespace support::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes written as they are inside a string literal; everything else
// (controls, the quote, the backslash, <, >, & and bytes above 0x7f) takes
// the slow path.
constexpr auto kVerbatim = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c)
    t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

} // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0; // start of the pending run of bytes copied verbatim
  size_t i = 0;
  auto flush = [&](size_t upto) {
    if (upto > start)
      out.append(s.data() + start, upto - start);
  };
  const size_t n = s.size();
  while (i < n) {
    while (i < n && kVerbatim[static_cast<unsigned char>(s[i])])
      ++i;
    if (i == n)
      break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      flush(i);
      switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    auto [cp, len] = decodeRune(s, i);
    if (len == 0) {
      flush(i);
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      flush(i);
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  flush(i);
  out.push_back('"');
}

std::string plainDecimal(std::string_view s) {
  size_t e = s.find('e');
  if (e == std::string_view::npos)
    return std::string(s);
  int exp = 0;
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  bool neg = s[0] == '-';
  std::string digits;
  for (size_t i = neg ? 1 : 0; i < e; ++i)
    if (s[i] != '.')
      digits.push_back(s[i]);
  std::string out = neg ? "-" : "";
  if (exp < 0) {
    out += "0.";
    out.append(size_t(-exp - 1), '0');
    out += digits;
  } else {
    size_t intLen = size_t(exp) + 1;
    if (digits.size() <= intLen) {
      out += digits;
      out.append(intLen - digits.size(), '0');
    } else {
      out.append(digits, 0, intLen);
      out.push_back('.');
      out.append(digits, intLen);
    }
  }
  return out;
}

Result<std::string> formatNumber(double v) {
  if (std::isnan(v) || std::isinf(v))
    return failf("json: unsupported value: {}", std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
  char buf[64];
  double a = std::fabs(v);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  // Shortest round-trip digits in exponent form, e.g. "-1.2345e+20".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  if (sci) {
    // 1e-07 -> 1e-7, keeping two-digit exponents otherwise.
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s.erase(n - 2, 1);
    }
    return s;
  }
  // Plain form from those same digits, padded with zeros. Shortest fixed
  // formatting is not used: for large integral values it prints the exact
  // binary value (123456789012345683968) where peers write the shortest
  // digits (123456789012345680000).
  return plainDecimal(s);
}

void Writer::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back())
      out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::beginObject() {
  separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

Writer& Writer::endObject() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

Writer& Writer::beginArray() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::endArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view k) {
  separate();
  appendQuoted(out_, k);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  separate();
  appendQuoted(out_, s);
  return *this;
}

Writer& Writer::integer(std::int64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::uinteger(std::uint64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::number(double v) {
  separate();
  auto s = formatNumber(v);
  if (!s) {
    if (status_)
      status_ = tl::unexpected(s.error());
    out_ += "null";
    return *this;
  }
  out_ += *s;
  return *this;
}

Writer& Writer::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

Writer& Writer::raw(std::string_view encoded) {
  separate();
  out_ += encoded;
  return *this;
}

Writer& Writer::stringList(const std::vector<std::string>& v) {
  beginArray();
  for (const auto& s : v)
    string(s);
  return endArray();
}

Writer& Writer::value(const bj::value& v) {
  switch (v.kind()) {
  case bj::kind::null:
    return null();
  case bj::kind::bool_:
    return boolean(v.get_bool());
  case bj::kind::int64:
    return integer(v.get_int64());
  case bj::kind::uint64:
    return uinteger(v.get_uint64());
  case bj::kind::double_:
    return number(v.get_double());
  case bj::kind::string:
    return string(v.get_string());
  case bj::kind::array:
    beginArray();
    for (const auto& item : v.get_array())
      value(item);
    return endArray();
  case bj::kind::object:
    return object(v.get_object());
  }
  return *this;
}

Writer& Writer::object(const bj::object& o) {
  // Most objects are small: their sort order is kept on the stack.
  boost::container::small_vector<const bj::key_value_pair*, 16> members;
  members.reserve(o.size());
  for (const auto& kv : o)
    members.push_back(&kv);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  beginObject();
  for (const auto* kv : members) {
    key(kv->key());
    value(kv->value());
  }
  return endObject();
}

Result<std::string> Writer::take() {
  if (!status_)
    return tl::unexpected(status_.error());
  return std::move(out_);
}

Result<std::string> encode(const bj::value& v) {
  Writer w;
  w.value(v);
  return w.take();
}

namespace {

// Bump allocator behind parseTransient. It starts in a buffer of its own, so
// the tree of a typical small document costs one heap block in all, and grows
// by doubling heap blocks. Freeing single nodes does nothing; everything goes
// when the last value holding the resource is destroyed. Values may move to
// other threads and be modified there, so once the parse is over allocation
// takes a lock (uncontended in practice: one document has one user at a
// time). While the parse runs, the parsing thread is the resource's only
// user and allocates without it: a large document has a node per key, string
// and container.
class ArenaResource final : public bj::memory_resource {
public:
  // *self is set to the new resource, which storage_ptr keeps out of reach.
  ArenaResource(std::size_t nextBlock, ArenaResource** self)
      : cur_(reinterpret_cast<std::uintptr_t>(inline_)),
        end_(reinterpret_cast<std::uintptr_t>(inline_) + sizeof(inline_)), nextBlock_(nextBlock) {
    *self = this;
  }
  ArenaResource(const ArenaResource&) = delete;
  ArenaResource& operator=(const ArenaResource&) = delete;
  ~ArenaResource() override {
    for (Block* b = last_; b != nullptr;) {
      Block* prev = b->prev;
      ::operator delete(b);
      b = prev;
    }
  }

  // Enough for the tree of an envelope of about 450 bytes.
  static constexpr std::size_t kInlineBytes = 1536;

  // Called by the parsing thread once the tree is complete, before the tree
  // can reach any other thread.
  void seal() { sealed_.store(true, std::memory_order_relaxed); }

private:
  struct Block {
    Block* prev;
  };
  static constexpr std::size_t kMaxBlock = std::size_t(1) << 20;

  void* do_allocate(std::size_t n, std::size_t align) override {
    if (!sealed_.load(std::memory_order_relaxed))
      return allocateUnlocked(n, align);
    std::lock_guard lock(mu_);
    return allocateUnlocked(n, align);
  }
  void* allocateUnlocked(std::size_t n, std::size_t align) {
    if (void* p = bump(n, align))
      return p;
    grow(n + align);
    return bump(n, align);
  }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const bj::memory_resource& other) const noexcept override {
    return this == &other;
  }

  void* bump(std::size_t n, std::size_t align) {
    std::uintptr_t at = (cur_ + align - 1) & ~(std::uintptr_t(align) - 1);
    if (at + n > end_)
      return nullptr;
    cur_ = at + n;
    return reinterpret_cast<void*>(at);
  }
  void grow(std::size_t atLeast) {
    std::size_t size = std::max(nextBlock_, atLeast + sizeof(Block));
    auto* b = static_cast<Block*>(::operator new(size));
    b->prev = last_;
    last_ = b;
    cur_ = reinterpret_cast<std::uintptr_t>(b) + sizeof(Block);
    end_ = reinterpret_cast<std::uintptr_t>(b) + size;
    nextBlock_ = std::min(kMaxBlock, size * 2);
  }

  alignas(std::max_align_t) unsigned char inline_[kInlineBytes];
  std::mutex mu_;
  std::atomic<bool> sealed_{false};
  Block* last_ = nullptr;
  std::uintptr_t cur_;
  std::uintptr_t end_;
  std::size_t nextBlock_;
};

// Boost.JSON's own conversion of a number with a fraction or an exponent is
// off by one unit in the last place for many numbers: the text (its earlier
// parts, if the number was split across pieces, then its last part) is
// converted again, correctly rounded. A number too large for a double is
// refused rather than read as infinity, since no peer could read it back;
// one too small reads as zero with its sign, as other JSON readers make of
// it. parts is emptied.
bool exactDouble(double fast, bj::string_view last, std::string& parts, double& out,
                 boost::system::error_code& ec) {
  std::string_view text(last.data(), last.size());
  if (!parts.empty()) {
    parts.append(last.data(), last.size());
    text = parts;
  }
  out = fast;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), out);
  parts.clear();
  if (err == std::errc::result_out_of_range) {
    if (std::isinf(fast)) {
      ec = bj::error::exponent_overflow;
      return false;
    }
    out = std::copysign(0.0, fast);
  } else if (err != std::errc() || end != text.data() + text.size()) {
    out = fast;
  }
  return true;
}

// Boost.JSON's parser calls its handler by these names.
// NOLINTBEGIN(readability-identifier-naming)

// Builds a tree exactly like Boost.JSON's own parser, numbers apart (above).
struct TreeHandler {
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  bj::value_stack st;
  std::string numberText;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return true; }
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, boost::system::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, boost::system::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, boost::system::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, boost::system::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(bj::string_view s, boost::system::error_code&) {
    numberText.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t v, bj::string_view, boost::system::error_code&) {
    numberText.clear();
    st.push_int64(v);
    return true;
  }
  bool on_uint64(std::uint64_t v, bj::string_view, boost::system::error_code&) {
    numberText.clear();
    st.push_uint64(v);
    return true;
  }
  bool on_double(double fast, bj::string_view s, boost::system::error_code& ec) {
    double v;
    if (!exactDouble(fast, s, numberText, v, ec))
      return false;
    st.push_double(v);
    return true;
  }
  bool on_bool(bool v, boost::system::error_code&) {
    st.push_bool(v);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, boost::system::error_code&) { return true; }
  bool on_comment(bj::string_view, boost::system::error_code&) { return true; }
};

// Builds the tree like TreeHandler, except that the value of a routed
// top-level member goes to a sink.
struct RoutingHandler : TreeHandler {
  const TransientParser::Route* route = nullptr;
  ValueSink* sink = nullptr;
  int depth = 0;             // open containers, not counting the routed value's
  std::string topKey;        // parts of a top-level key split across pieces
  bool atSelector = false;   // the top-level member being read is the selector
  std::string selectorText;
  bool routedSeen = false;   // the routed member's key was read
  bool routing = false;      // inside the routed value
  int sinkDepth = 0;         // open containers inside the routed value
  bool sinkOk = true;
  bool routedWhole = false;  // the routed value went to the sink, accepted
  bool routedTwice = false;  // or the selector twice: the tree is parsed again
  bool selectorKeySeen = false;
  std::string sinkKey;
  std::size_t documentBytes = 0;

  void reset(const TransientParser::Route* r, std::size_t bytes = 0) {
    route = r;
    documentBytes = bytes;
    sink = nullptr;
    depth = 0;
    topKey.clear();
    atSelector = routedSeen = routing = routedWhole = routedTwice = false;
    selectorKeySeen = false;
    selectorText.clear();
    sinkDepth = 0;
    sinkOk = true;
    sinkKey.clear();
    numberText.clear();
  }

  // After an event inside the routed value: the tree gets null in its place
  // once the value is over.
  bool sinkEvent(bool ok) {
    sinkOk = sinkOk && ok;
    if (sinkDepth == 0) {
      routing = false;
      routedWhole = sinkOk;
      st.push_null();
    }
    return true;
  }
  bool begin(bool array) {
    if (!routing) {
      ++depth;
      return true;
    }
    sinkOk = sinkOk && (array ? sink->arrayBegin() : sink->objectBegin());
    ++sinkDepth;
    return true;
  }
  bool end(bool array, std::size_t n, boost::system::error_code& ec) {
    if (!routing) {
      --depth;
      return array ? TreeHandler::on_array_end(n, ec) : TreeHandler::on_object_end(n, ec);
    }
    --sinkDepth;
    return sinkEvent(sinkOk && (array ? sink->arrayEnd() : sink->objectEnd()));
  }

  bool on_object_begin(boost::system::error_code&) { return begin(false); }
  bool on_object_end(std::size_t n, boost::system::error_code& ec) { return end(false, n, ec); }
  bool on_array_begin(boost::system::error_code&) { return begin(true); }
  bool on_array_end(std::size_t n, boost::system::error_code& ec) { return end(true, n, ec); }
  bool on_key_part(bj::string_view s, std::size_t, boost::system::error_code&) {
    if (routing) {
      if (sinkOk)
        sinkKey.append(s.data(), s.size());
      return true;
    }
    st.push_chars(s);
    if (route && depth == 1)
      topKey.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, boost::system::error_code&) {
    if (routing) {
      if (sinkOk) {
        if (sinkKey.empty()) {
          sinkOk = sink->key(std::string_view(s.data(), s.size()));
        } else {
          sinkKey.append(s.data(), s.size());
          sinkOk = sink->key(sinkKey);
          sinkKey.clear();
        }
      }
      return true;
    }
    st.push_key(s);
    if (route && depth == 1) {
      std::string_view k(s.data(), s.size());
      if (!topKey.empty()) {
        topKey.append(s.data(), s.size());
        k = topKey;
      }
      topMember(k);
      topKey.clear();
    }
    return true;
  }
  // A top-level member's key: the routed member starts going to the sink, the
  // selector's value is watched for.
  void topMember(std::string_view k) {
    atSelector = false;
    if (k == route->routed) {
      if (routedSeen) {
        routedTwice = true;
      } else {
        routedSeen = true;
        if (sink) {
          routing = true;
          sinkDepth = 0;
          sink->expectBytes(documentBytes);
        }
      }
    } else if (k == route->selector) {
      if (selectorKeySeen)
        routedTwice = true; // which one a tree reader takes is its own choice
      else if (!routedSeen)
        atSelector = true;
      selectorKeySeen = true;
    }
  }
  bool on_string_part(bj::string_view s, std::size_t, boost::system::error_code&) {
    if (routing) {
      sinkOk = sinkOk && sink->stringPart(std::string_view(s.data(), s.size()));
      return true;
    }
    st.push_chars(s);
    if (atSelector && depth == 1)
      selectorText.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, boost::system::error_code&) {
    if (routing)
      return sinkEvent(sinkOk && sink->string(std::string_view(s.data(), s.size())));
    st.push_string(s);
    if (atSelector && depth == 1) {
      atSelector = false;
      selectorText.append(s.data(), s.size());
      sink = route->pick ? route->pick(selectorText) : nullptr;
    }
    return true;
  }
  bool on_int64(std::int64_t v, bj::string_view s, boost::system::error_code& ec) {
    if (!routing)
      return TreeHandler::on_int64(v, s, ec);
    numberText.clear();
    return sinkEvent(sinkOk && sink->int64(v));
  }
  bool on_uint64(std::uint64_t v, bj::string_view s, boost::system::error_code& ec) {
    if (!routing)
      return TreeHandler::on_uint64(v, s, ec);
    numberText.clear();
    return sinkEvent(sinkOk && sink->uint64(v));
  }
  bool on_double(double fast, bj::string_view s, boost::system::error_code& ec) {
    if (!routing)
      return TreeHandler::on_double(fast, s, ec);
    double v;
    if (!exactDouble(fast, s, numberText, v, ec))
      return false;
    return sinkEvent(sinkOk && sink->number(v));
  }
  bool on_bool(bool v, boost::system::error_code& ec) {
    return routing ? sinkEvent(sinkOk && sink->boolean(v)) : TreeHandler::on_bool(v, ec);
  }
  bool on_null(boost::system::error_code& ec) {
    return routing ? sinkEvent(sinkOk && sink->null()) : TreeHandler::on_null(ec);
  }
};

// NOLINTEND(readability-identifier-naming)

bj::parse_options parseOptions() {
  bj::parse_options opts;
  opts.allow_invalid_utf8 = true;
  opts.max_depth = 10000;
  return opts;
}

// One parser per thread, reused: it keeps its working buffers between
// documents, which matters on the read loop's hot path.
Result<bj::value> parseWith(std::string_view text, bj::storage_ptr sp) {
  thread_local bj::basic_parser<TreeHandler> parser{parseOptions()};
  parser.reset();
  parser.handler().numberText.clear();
  parser.handler().st.reset(std::move(sp));
  boost::system::error_code ec;
  const std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size())
    ec = bj::error::extra_data;
  // The parser lets go of the tree's memory resource at once, so that an
  // arena goes with the last value using it, not with the next document.
  // The tree is moved, never assigned: assigning a value to one of another
  // memory resource copies it.
  auto letGo = [&] {
    parser.reset();
    parser.handler().st.reset(bj::storage_ptr());
  };
  if (ec) {
    letGo();
    return fail(ec.message());
  }
  bj::value v = parser.handler().st.release();
  letGo();
  return v;
}

// A fresh arena for a document of textBytes of text. A tree takes about
// three times its text (keys and containers carry headers); the first heap
// block, if any, is sized for the rest of it.
bj::storage_ptr makeArena(std::size_t textBytes, ArenaResource** arena) {
  std::size_t need = 3 * textBytes + 256;
  std::size_t rest = need > ArenaResource::kInlineBytes ? need - ArenaResource::kInlineBytes : 0;
  return bj::make_shared_resource<ArenaResource>(std::max<std::size_t>(rest, 1024), arena);
}

} // namespace

Result<bj::value> parse(std::string_view text) { return parseWith(text, bj::storage_ptr()); }

Result<bj::value> parseTransient(std::string_view text) {
  ArenaResource* arena = nullptr;
  bj::storage_ptr sp = makeArena(text.size(), &arena);
  auto v = parseWith(text, sp);
  arena->seal();
  return v;
}

struct TransientParser::State {
  bj::basic_parser<RoutingHandler> parser{parseOptions()};
  ArenaResource* arena = nullptr;
  boost::system::error_code ec;
  std::size_t expected = 0;
  // The text so far, kept while a sink may still refuse its value.
  std::string text;
  bool keepText = false;
  bool routed = false;
};

TransientParser::TransientParser() : state_(std::make_unique<State>()) {}
TransientParser::~TransientParser() = default;

void TransientParser::begin(std::size_t expectedBytes, const Route* route) {
  auto& st = *state_;
  st.ec.clear();
  st.expected = expectedBytes;
  st.routed = false;
  st.text.clear();
  st.keepText = route != nullptr;
  st.parser.reset();
  st.parser.handler().reset(route, expectedBytes);
  st.parser.handler().st.reset(makeArena(expectedBytes, &st.arena));
}

void TransientParser::write(std::string_view piece) {
  auto& st = *state_;
  if (st.ec || piece.empty())
    return;
  if (st.keepText) {
    if (st.text.empty())
      st.text.reserve(st.expected);
    st.text.append(piece);
  }
  std::size_t n = st.parser.write_some(true, piece.data(), piece.size(), st.ec);
  if (!st.ec && n < piece.size())
    st.ec = bj::error::extra_data;
  // Once the routed member turned up with no sink, nothing will be parsed again.
  const auto& h = st.parser.handler();
  if (st.keepText && h.routedSeen && !h.sink) {
    st.keepText = false;
    std::string().swap(st.text);
  }
}

Result<bj::value> TransientParser::finish() {
  auto& st = *state_;
  auto& h = st.parser.handler();
  if (!st.ec)
    st.parser.write_some(false, nullptr, 0, st.ec);
  // As in parseWith: the arena goes with the last value using it, and the
  // tree is moved, never assigned.
  auto letGo = [&] {
    st.parser.reset();
    h.st.reset(bj::storage_ptr());
    h.reset(nullptr);
    std::string().swap(st.text);
    st.keepText = false;
  };
  if (st.ec) {
    letGo();
    return fail(st.ec.message());
  }
  bj::value tree = h.st.release();
  st.arena->seal();
  if (h.sink && (!h.routedWhole || h.routedTwice)) {
    // The sink refused its value, or the document has a second member of
    // that name: the tree must be whole, so the text is parsed again.
    auto again = parseTransient(st.text);
    letGo();
    return again;
  }
  st.routed = h.sink && h.routedWhole;
  letGo();
  return tree;
}

bool TransientParser::routed() const { return state_->routed; }

std::string_view kindName(const bj::value& v) {
  switch (v.kind()) {
  case bj::kind::null:
    return "null";
  case bj::kind::bool_:
    return "bool";
  case bj::kind::int64:
  case bj::kind::uint64:
  case bj::kind::double_:
    return "number";
  case bj::kind::string:
    return "string";
  case bj::kind::array:
    return "array";
  case bj::kind::object:
    return "object";
  }
  return "value";
}

ObjectReader::ObjectReader(const bj::value& v, std::string_view typeName) : typeName_(typeName) {
  if (v.is_object())
    obj_ = &v.get_object();
  else if (!v.is_null())
    status_ = failf("json: cannot unmarshal {} into value of type {}", kindName(v), typeName);
}

ObjectReader::ObjectReader(const bj::object& o, std::string_view typeName)
    : obj_(&o), typeName_(typeName) {}

const bj::value* ObjectReader::member(std::string_view key) {
  if (!status_ || obj_ == nullptr)
    return nullptr;
  auto it = obj_->begin() + std::min(next_, obj_->size());
  if (it == obj_->end() || it->key() != key) {
    it = obj_->find(key);
    if (it == obj_->end())
      return nullptr;
  }
  next_ = static_cast<std::size_t>(it - obj_->begin()) + 1;
  if (it->value().is_null())
    return nullptr;
  return &it->value();
}

ObjectReader& ObjectReader::mismatch(std::string_view key, const bj::value& v,
                                     std::string_view want) {
  std::string what(kindName(v));
  if (v.is_number()) {
    auto enc = encode(v);
    if (enc)
      what += " " + *enc;
  }
  setError(Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", what,
                             typeName_, key, want)));
  return *this;
}

ObjectReader& ObjectReader::str(std::string_view key, std::string& out) {
  if (const bj::value* v = member(key)) {
    if (!v->is_string())
      return mismatch(key, *v, "string");
    out = std::string(v->get_string());
  }
  return *this;
}

ObjectReader& ObjectReader::optStr(std::string_view key, std::optional<std::string>& out) {
  if (const bj::value* v = member(key)) {
    if (!v->is_string())
      return mismatch(key, *v, "string");
    out = std::string(v->get_string());
  }
  return *this;
}

ObjectReader& ObjectReader::boolean(std::string_view key, bool& out) {
  if (const bj::value* v = member(key)) {
    if (!v->is_bool())
      return mismatch(key, *v, "bool");
    out = v->get_bool();
  }
  return *this;
}

ObjectReader& ObjectReader::i64(std::string_view key, std::int64_t& out) {
  if (const bj::value* v = member(key)) {
    if (v->is_int64()) {
      out = v->get_int64();
    } else if (v->is_uint64() && v->get_uint64() <= uint64_t(INT64_MAX)) {
      out = static_cast<std::int64_t>(v->get_uint64());
    } else if (v->is_double() && std::trunc(v->get_double()) == v->get_double() &&
               v->get_double() >= -0x1p63 && v->get_double() < 0x1p63) {
      out = static_cast<std::int64_t>(v->get_double());
    } else {
      return mismatch(key, *v, "int64");
    }
  }
  return *this;
}

ObjectReader& ObjectReader::optI64(std::string_view key, std::optional<std::int64_t>& out) {
  if (member(key)) {
    std::int64_t n = 0;
    i64(key, n);
    if (status_)
      out = n;
  }
  return *this;
}

ObjectReader& ObjectReader::u64(std::string_view key, std::uint64_t& out) {
  if (const bj::value* v = member(key)) {
    if (v->is_uint64()) {
      out = v->get_uint64();
    } else if (v->is_int64() && v->get_int64() >= 0) {
      out = static_cast<std::uint64_t>(v->get_int64());
    } else if (v->is_double() && v->get_double() >= 0 &&
               std::trunc(v->get_double()) == v->get_double() && v->get_double() < 0x1p64) {
      out = static_cast<std::uint64_t>(v->get_double());
    } else {
      return mismatch(key, *v, "uint64");
    }
  }
  return *this;
}

ObjectReader& ObjectReader::f64(std::string_view key, double& out) {
  if (const bj::value* v = member(key)) {
    if (!v->is_number())
      return mismatch(key, *v, "float64");
    out = v->to_number<double>();
  }
  return *this;
}

ObjectReader& ObjectReader::strList(std::string_view key, std::vector<std::string>& out) {
  if (const bj::value* v = member(key)) {
    if (!v->is_array())
      return mismatch(key, *v, "[]string");
    std::vector<std::string> items;
    for (const auto& item : v->get_array()) {
      if (item.is_null()) {
        items.emplace_back();
        continue;
      }
      if (!item.is_string())
        return mismatch(key, item, "string");
      items.emplace_back(item.get_string());
    }
    out = std::move(items);
  }
  return *this;
}

ObjectReader& ObjectReader::object(std::string_view key, bj::object& out) {
  if (const bj::value* v = member(key)) {
    if (!v->is_object())
      return mismatch(key, *v, "object");
    out = v->get_object();
  }
  return *this;
}

// Copies made here go to the default heap: a copy constructed from a value
// would share its memory resource, and so keep a transient tree's whole arena.
ObjectReader& ObjectReader::any(std::string_view key, std::optional<bj::value>& out) {
  if (const bj::value* v = member(key))
    out.emplace(*v, bj::storage_ptr());
  return *this;
}

ObjectReader& ObjectReader::anyValue(std::string_view key, bj::value& out) {
  if (const bj::value* v = member(key))
    out = *v;
  return *this;
}

ObjectReader& ObjectReader::objectList(std::string_view key, std::vector<bj::object>& out) {
  if (const bj::value* v = member(key)) {
    if (!v->is_array())
      return mismatch(key, *v, "array");
    std::vector<bj::object> items;
    for (const auto& item : v->get_array()) {
      if (item.is_null()) {
        items.emplace_back();
        continue;
      }
      if (!item.is_object())
        return mismatch(key, item, "object");
      items.emplace_back(item.get_object(), bj::storage_ptr());
    }
    out = std::move(items);
  }
  return *this;
}

bool isJson(std::string_view text) {
  std::string_view t = trimSpace(text);
  return !t.empty() && parse(t).has_value();
}

std::string memberText(const bj::object* o, std::string_view key) {
  return toString(member(o, key));
}

std::string memberText(const bj::object& o, std::string_view key) {
  return toString(member(o, key));
}

std::string stringMember(const bj::object& o, std::string_view key) {
  const bj::value* v = member(o, key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

} // namespace support::json
