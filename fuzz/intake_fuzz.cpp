// Intake steps on an arbitrary body, without configuration (plain bodies
// pass) and with an encrypt key and a verification token (the seeds carry
// bodies encrypted and signed with them), plus the helpers run on what passes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_keys.h"
#include "intake/frame.h"
#include "intake/verify.h"
#include "support/json.h"
#include "support/text.h"

namespace {

void inspect(const boost::json::object& event) {
  std::string type = intake::eventTypeOf(event);
  (void)intake::isMessageReceiveEvent(type);
  (void)intake::isCardActionEvent(type);
  (void)intake::challengeValue(event);
  const boost::json::object* ev = support::mapAny(support::member(event, "event"));
  const boost::json::object* msg = support::mapAny(support::member(ev, "message"));
  if (const boost::json::value* content =
          intake::firstNonEmptyRaw({support::member(msg, "content"), support::member(ev, "text")}))
    (void)support::json::isJson(support::toString(content));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto open = intake::runIntakeSteps(in, "", "", intake::Transport::Callback))
    inspect(*open);

  const std::string key = fuzzkeys::kEncryptKey, token = fuzzkeys::kToken;
  if (auto sealed = intake::runIntakeSteps(in, key, token, intake::Transport::LongConnection)) {
    if (!intake::verifyToken(*sealed, token))
      std::abort(); // passed intake, so the token must check out
    inspect(*sealed);
  }

  // The pieces on their own, on raw input.
  (void)intake::decryptEventPayload(key, in);
  (void)intake::pkcs7Unpad(in, 16);
  (void)support::json::isJson(in);
  (void)intake::decodeWsEndpointResponse(in);
  return 0;
}
