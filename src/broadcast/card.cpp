/*
 * Builds the card as a JSON tree around the markdown and serialises it, keeping no state between
 * calls.
 */
#include "broadcast/card.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "support/json.h"

namespace broadcast {

namespace bj = boost::json;

std::string buildBroadcastCardJson(const std::string& markdown) {
  bj::object text{{"tag", "lark_md"}, {"content", markdown}};
  bj::object card{
      {"config", bj::object{{"update_multi", true}, {"wide_screen_mode", true}}},
      {"elements", bj::array{bj::object{{"tag", "div"}, {"text", std::move(text)}}}},
  };
  auto json = support::json::encode(card);
  // When encoding fails the caller still gets parseable JSON, but without the text or
  // update_multi.
  return json ? *json : std::string("{}");
}

} // namespace broadcast
