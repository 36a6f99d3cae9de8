#pragma once
// Verification and decryption of Feishu event bodies, and the small
// classifiers that route an event by its type. Both transports (the HTTP
// callback server and the long connection) run the same intake steps through
// runIntakeSteps; only the text of a JSON parse failure differs between them.
//
// Everything here is a pure function of its arguments and safe to call from
// any number of threads at once.

#include <initializer_list>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <tl/expected.hpp>

#include "support/result.h"

namespace intake {

namespace bj = boost::json;

// Decrypts the value of an event body's "encrypt" member. The AES-256 key is
// the SHA-256 digest of encryptKey's bytes; cipherText is standard padded
// base64 of a 16-byte IV followed by AES-256-CBC blocks.
// Errors: the base64 decoder's text ("illegal base64 data at input byte N"),
// "cipher too short" (under 16 bytes), "invalid cipher length" (exactly 16
// bytes, or blocks that are not a multiple of 16). When the PKCS#7 padding
// does not check out, the whole decrypted buffer is returned, not an error:
// a wrong key then shows up as unparsable JSON.
support::Result<std::string> decryptEventPayload(std::string_view encryptKey,
                                                 std::string_view cipherText);

// Removes PKCS#7 padding. Errors: "invalid padding size" (empty data, a length
// that is not a multiple of blockSize, or blockSize below 1) and "invalid
// padding" (last byte 0, above blockSize, or not repeated in the last n bytes).
support::Result<std::string> pkcs7Unpad(std::string_view data, int blockSize);

// True when expected is empty. Otherwise the body's token is its top-level
// "token", or "header"."token" when the top-level one is empty; it must be
// non-empty and equal to expected byte for byte. Values are read as text, so
// a numeric token compares by its decimal text.
bool verifyToken(const bj::object& body, std::string_view expected);

// The challenge of a URL-verification request, or "" for an event: "challenge"
// when "type" is exactly "url_verification" (possibly ""), else "challenge"
// when it is non-empty and "event" is not an object, else "".
std::string challengeValue(const bj::object& body);

// The event type: the first of "header"."event_type", "event"."type",
// "event"."event_type", "event_type", "type" that is non-blank, untrimmed;
// "" when none is set.
std::string eventTypeOf(const bj::object& body);

// Classifiers on an event type, compared trimmed and lower-cased.
bool isMessageReceiveEvent(std::string_view eventType);
bool isCardActionEvent(std::string_view eventType);

// The first value that is present (not nullptr, not JSON null) and either not
// a string or a string that is non-blank; nullptr when none qualifies.
const bj::value* firstNonEmptyRaw(std::initializer_list<const bj::value*> values);

// Which transport delivered a body; it only selects the wording of a JSON
// parse failure.
enum class Transport { Callback, LongConnection };

// Why runIntakeSteps rejected a body. The callback server answers a token
// mismatch with 401 and every other rejection with 400; the long connection
// treats them alike.
enum class Failure { Rejected, TokenMismatch };

struct Rejection {
  support::Error error; // the exact text reported to the peer or the log
  Failure kind = Failure::Rejected;
};

// Parses, decrypts and verifies one event body, in this order:
//  1. parse the body as a JSON object (JSON null is an empty object); failure
//     "invalid JSON: <parser error>" (Callback) or
//     "invalid event JSON: <parser error>" (LongConnection);
//  2. when the trimmed "encrypt" text is non-empty: without a key
//     "encrypted event received but encrypt_key is not configured"; a
//     decryption error "decrypt failed: <error>"; the decrypted document is
//     merged into the body map (its keys replace equal ones, "encrypt" stays),
//     and when it is not a JSON object "decrypted JSON invalid: <parser error>";
//  3. verifyToken on the merged map; failure "verification token mismatch"
//     with kind TokenMismatch.
// The URL-verification challenge is not handled here: the callback server
// calls challengeValue on the result itself.
tl::expected<bj::object, Rejection> runIntakeSteps(std::string_view body,
                                                   const std::string& encryptKey,
                                                   const std::string& verificationToken,
                                                   Transport transport);

} // namespace intake
