#pragma once
// The platform's side of callback mode: event bodies encrypted the way Feishu
// encrypts them, and a small HTTP client that delivers them to a loopback
// callback server.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace feishusim {

// Value of the "encrypt" member of an encrypted event body: standard padded
// base64 of a random 16-byte IV followed by the AES-256-CBC encryption
// (PKCS#7 padding) of plainJson, keyed by the SHA-256 digest of encryptKey.
// Empty only if the cipher library fails.
std::string encryptEvent(std::string_view encryptKey, std::string_view plainJson);

// {"encrypt":"<encryptEvent(encryptKey, plainJson)>"}
std::string encryptedBody(std::string_view encryptKey, std::string_view plainJson);

// POSTs body (Content-Type: application/json, plus the extra headers) to url
// and returns the answer's HTTP status and body. Only http:// URLs whose host
// is a loopback IP literal (127.0.0.0/8 or [::1]) are accepted; anything else
// fails before a connection is attempted. No proxy, no redirects, 10 s limit.
support::Result<std::pair<long, std::string>> postCallbackEvent(
    const std::string& url, const std::string& body,
    const std::vector<std::pair<std::string, std::string>>& headers = {});

} // namespace feishusim
