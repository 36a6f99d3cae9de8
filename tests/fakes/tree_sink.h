#pragma once
// A value sink that rebuilds the value it is given as a tree, so that a test
// can compare what a sink received with what a tree reader makes of the same
// text. It can be told to refuse strings, to show what happens when a sink
// refuses a value part way.

#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "support/json.h"

namespace fakes {

class TreeSink final : public support::json::ValueSink {
public:
  explicit TreeSink(bool refuseStrings = false) : refuseStrings_(refuseStrings) {}

  bool objectBegin() override {
    open(boost::json::object());
    return true;
  }
  bool objectEnd() override {
    stack_.pop_back();
    return true;
  }
  bool arrayBegin() override {
    open(boost::json::array());
    return true;
  }
  bool arrayEnd() override {
    stack_.pop_back();
    return true;
  }
  bool key(std::string_view k) override {
    key_ = k;
    return true;
  }
  bool stringPart(std::string_view s) override {
    text_ += s;
    return !refuseStrings_;
  }
  bool string(std::string_view s) override {
    text_ += s;
    place(boost::json::string(text_));
    text_.clear();
    return !refuseStrings_;
  }
  bool int64(std::int64_t v) override { return place(v); }
  bool uint64(std::uint64_t v) override { return place(v); }
  bool number(double v) override { return place(v); }
  bool boolean(bool v) override { return place(v); }
  bool null() override { return place(nullptr); }

  const boost::json::value& value() const { return root_; }

private:
  boost::json::value& put(boost::json::value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return root_;
    }
    boost::json::value& top = *stack_.back();
    if (auto* a = top.if_array()) {
      a->push_back(std::move(v));
      return a->back();
    }
    auto& o = top.as_object();
    o[key_] = std::move(v);
    return o[key_];
  }
  bool place(boost::json::value v) {
    put(std::move(v));
    return true;
  }
  void open(boost::json::value v) { stack_.push_back(&put(std::move(v))); }

  bool refuseStrings_;
  boost::json::value root_;
  std::vector<boost::json::value*> stack_;
  std::string key_, text_;
};

} // namespace fakes
