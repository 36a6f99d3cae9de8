#pragma once
// The product's one JSON writer, and the reader helpers that turn generic JSON
// trees into typed records.
//
// Output is compact; keys of generic objects (maps) are sorted, records write
// their members in declared order; <, > and & are escaped as \u003c \u003e
// \u0026, U+2028/U+2029 as escapes, invalid UTF-8 as \ufffd; numbers use the
// shortest text that reads back to the same double.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "support/result.h"

namespace support::json {

namespace bj = boost::json;

// Already-encoded JSON text, carried where a payload holds records whose
// member order must survive (a record inside a generic value would be sorted).
struct RawJson {
  std::string text;
};

class Writer {
public:
  Writer() {
    out_.reserve(256);
    first_.reserve(8);
  }

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& integer(std::int64_t v);
  Writer& uinteger(std::uint64_t v);
  Writer& number(double v);
  Writer& boolean(bool v);
  Writer& null();
  // A generic value: objects are written with their keys sorted.
  Writer& value(const bj::value& v);
  // A generic object, its keys sorted.
  Writer& object(const bj::object& o);
  Writer& raw(std::string_view encoded);
  Writer& stringList(const std::vector<std::string>& v);

  // Convenience for records: key followed by a value.
  Writer& field(std::string_view k, std::string_view s) { return key(k).string(s); }
  Writer& field(std::string_view k, const char* s) { return key(k).string(s); }
  Writer& field(std::string_view k, bool b) { return key(k).boolean(b); }
  Writer& field(std::string_view k, std::int64_t v) { return key(k).integer(v); }
  Writer& field(std::string_view k, int v) { return key(k).integer(v); }

  // The first encoding failure (a NaN or an infinity), if any.
  const Status& status() const { return status_; }
  Result<std::string> take();
  const std::string& text() const { return out_; }

private:
  void separate();
  std::string out_;
  // Per open container: no member written yet. Bytes, not std::vector<bool>,
  // since the writer tests and sets this for every value it writes.
  std::vector<unsigned char> first_;
  bool afterKey_ = false;
  Status status_;
};

// Appends s as a JSON string literal with the escaping rules above.
void appendQuoted(std::string& out, std::string_view s);
// Shortest round-trip text of a double, in the form peers expect (1e+21, 1e-7, 0.5).
Result<std::string> formatNumber(double v);
// The plain decimal form of a number written in exponent form by
// std::to_chars (shortest digits, padded with zeros): "1.5e+02" -> "150",
// "-1.2e-03" -> "-0.0012". Text without an exponent is returned as it is.
std::string plainDecimal(std::string_view scientific);

Result<std::string> encode(const bj::value& v);
// Parses one JSON document. Invalid UTF-8 inside strings is accepted and
// replaced on output, never rejected.
Result<bj::value> parse(std::string_view text);

// Like parse, but the tree's nodes come from one growing arena that is freed
// as a whole when the last value using it is gone, instead of one heap block
// per key, string and container. For documents that are read and then dropped
// (envelopes on the host connection, up to a host's reply of thousands of
// records): a few allocations instead of one per node, and a thread that frees
// the tree no longer contends with the thread that built it. Values that
// ObjectReader copies out of the tree use the default heap, so a piece kept
// from a large document does not keep all of it; memory that a kept tree
// gives back by being modified is only reclaimed with the arena.
Result<bj::value> parseTransient(std::string_view text);

// Receives the parse events of one JSON value as they arrive, for a reader
// that builds its own records instead of a tree. A member returns false when
// the value does not have the shape the sink reads; the sink then gets no
// further events. Keys arrive whole; a string may arrive in several parts,
// the last one through string().
class ValueSink {
public:
  virtual ~ValueSink() = default;
  virtual bool objectBegin() = 0;
  virtual bool objectEnd() = 0;
  virtual bool arrayBegin() = 0;
  virtual bool arrayEnd() = 0;
  virtual bool key(std::string_view k) = 0;
  virtual bool stringPart(std::string_view s) = 0;
  virtual bool string(std::string_view s) = 0;
  virtual bool int64(std::int64_t v) = 0;
  virtual bool uint64(std::uint64_t v) = 0;
  virtual bool number(double v) = 0;
  virtual bool boolean(bool v) = 0;
  virtual bool null() = 0;
  // The size of the text the value is part of, given before its first
  // event, so that a sink can size its storage once instead of growing it.
  virtual void expectBytes(std::size_t) {}

  // Set by the reader once the sink took a whole value and the document
  // around it was read and checked; only then is what the sink built to be
  // used. The reader hands the document on after setting it, so whoever
  // receives the document sees the mark.
  bool complete() const { return complete_; }
  void setComplete() { complete_ = true; }

private:
  bool complete_ = false;
};

// parseTransient fed in pieces as the text arrives, so that a large document
// is parsed while the rest of it is still on its way. One parser is reused
// for many documents: begin, then write each piece, then finish.
class TransientParser {
public:
  TransientParser();
  ~TransientParser();
  TransientParser(const TransientParser&) = delete;
  TransientParser& operator=(const TransientParser&) = delete;

  // Sends the value of one top-level member to a sink instead of the tree.
  // When the document is an object whose string member `selector` comes
  // before its member `routed`, pick is called with the selector's text; a
  // sink it returns receives routed's value, and the tree holds null in its
  // place. When the sink refuses the value, or the document names `routed`
  // twice, finish parses the whole text again into an ordinary tree.
  struct Route {
    std::string_view selector;
    std::string_view routed;
    std::function<ValueSink*(std::string_view)> pick;
  };

  // Starts a document of about expectedBytes of text. A route, when given,
  // must outlive the document.
  void begin(std::size_t expectedBytes, const Route* route = nullptr);
  // Parses the next piece. After an error, later pieces are ignored and
  // finish reports the error.
  void write(std::string_view piece);
  // The whole document's tree, or the first error.
  Result<bj::value> finish();
  // After finish: the sink that pick returned took the routed value whole,
  // and the tree holds null for it.
  bool routed() const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

// Name of a value's JSON kind as used in decoding errors ("string", "number", ...).
std::string_view kindName(const bj::value& v);

// Reads members of a JSON object into typed fields. Absent or null members
// leave the field untouched; a member of the wrong type records the first
// error, and later reads are skipped.
class ObjectReader {
public:
  // v must be an object or null (null reads as an empty object).
  ObjectReader(const bj::value& v, std::string_view typeName);
  explicit ObjectReader(const bj::object& o, std::string_view typeName);

  ObjectReader& str(std::string_view key, std::string& out);
  ObjectReader& optStr(std::string_view key, std::optional<std::string>& out);
  ObjectReader& boolean(std::string_view key, bool& out);
  ObjectReader& i64(std::string_view key, std::int64_t& out);
  ObjectReader& u64(std::string_view key, std::uint64_t& out);
  ObjectReader& f64(std::string_view key, double& out);
  ObjectReader& optI64(std::string_view key, std::optional<std::int64_t>& out);
  ObjectReader& strList(std::string_view key, std::vector<std::string>& out);
  ObjectReader& object(std::string_view key, bj::object& out);
  ObjectReader& any(std::string_view key, std::optional<bj::value>& out);
  ObjectReader& anyValue(std::string_view key, bj::value& out);
  ObjectReader& objectList(std::string_view key, std::vector<bj::object>& out);
  // A nested record decoded by decodeFn(const bj::value&, T&) -> Status.
  template <class T, class F>
  ObjectReader& record(std::string_view key, T& out, F&& decodeFn) {
    if (const bj::value* v = member(key)) {
      if (auto st = decodeFn(*v, out); !st)
        setError(st.error());
    }
    return *this;
  }
  template <class T, class F>
  ObjectReader& recordList(std::string_view key, std::vector<T>& out, F&& decodeFn) {
    if (const bj::value* v = member(key)) {
      if (!v->is_array())
        return mismatch(key, *v, "array");
      std::vector<T> items;
      items.reserve(v->as_array().size());
      for (const auto& item : v->as_array()) {
        T t{};
        if (!item.is_null()) {
          if (auto st = decodeFn(item, t); !st) {
            setError(st.error());
            return *this;
          }
        }
        items.push_back(std::move(t));
      }
      out = std::move(items);
    }
    return *this;
  }

  Status status() const { return status_; }

  ObjectReader& mismatch(std::string_view key, const bj::value& v, std::string_view want);

private:
  const bj::value* member(std::string_view key);
  void setError(const Error& e) {
    if (status_)
      status_ = tl::unexpected(e);
  }
  const bj::object* obj_ = nullptr;
  // Where the member after the last one found sits: records are usually
  // written in the order they are read, so that is looked at first.
  std::size_t next_ = 0;
  std::string typeName_;
  Status status_;
};

} // namespace support::json

// Small readers used by the event intake and content conversion.
#include <boost/json/object.hpp>

namespace support::json {

// True when the trimmed text is non-empty and is one JSON document.
bool isJson(std::string_view text);

// The text of member key of o as support::toString renders it; "" when o is
// nullptr or has no such member.
std::string memberText(const bj::object* o, std::string_view key);
std::string memberText(const bj::object& o, std::string_view key);
// The member key of o when it is a JSON string; "" for any other value.
std::string stringMember(const bj::object& o, std::string_view key);

} // namespace support::json
