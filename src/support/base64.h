#pragma once
// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding).

#include <string>
#include <string_view>

#include "support/result.h"

namespace support {

// Padded standard base64 of the bytes of in.
std::string base64Encode(std::string_view in);

// Strict decoder: the text must be whole 4-character groups; "=" may only end
// it ("xx==" or "xxx="); any other character, white space included, fails with
// "illegal base64 data at input byte N" naming its offset. Unused low bits of
// the last group are not checked.
Result<std::string> base64Decode(std::string_view in);

} // namespace support
