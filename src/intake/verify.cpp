/*
 * Turns the raw body of an event into the JSON object that handling works on. runIntakeSteps is
 * the way in: it parses the body, decrypts an "encrypt" member through decryptEventPayload and
 * pkcs7Unpad, merges the plaintext over the outer object and then checks the token with
 * verifyToken. The remaining functions answer questions about such an object or its type name.
 * Nothing is kept between calls; each result depends on the arguments alone.
 */
#include "intake/verify.h"

#include <array>
#include <climits>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "support/base64.h"
#include "support/json.h"
#include "support/text.h"

namespace intake {

using support::Error;
using support::Result;
using support::json::memberText;

namespace {

// Serves as the AES block size, the length of the IV in front of the ciphertext and the padding
// block size.
constexpr size_t kAesBlock = 16;

// Lets unique_ptr free the context on every return path of decryptEventPayload.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

Result<std::array<unsigned char, 32>> sha256(std::string_view data) {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != digest.size())
    return support::fail("sha256 failed");
  return digest;
}

// Only the token mismatch passes its own kind; every other rejection here takes the default.
tl::unexpected<Rejection> reject(std::string message, Failure kind = Failure::Rejected) {
  return tl::unexpected<Rejection>(Rejection{Error(std::move(message)), kind});
}

std::string notAnObject(const bj::value& v) {
  return "json: cannot unmarshal " + std::string(support::json::kindName(v)) +
         " into value of type object";
}

} // namespace

// The last byte gives the padding length n, and all n last bytes must equal it. With blocks of 16,
// 32 bytes ending in four bytes of 4 give 28 bytes; a single block of sixteen 16s gives an empty
// string.
Result<std::string> pkcs7Unpad(std::string_view data, int blockSize) {
  if (blockSize < 1 || data.empty() || data.size() % size_t(blockSize) != 0)
    return support::fail("invalid padding size");
  // Read as unsigned: where char is signed, a byte such as 0xFF would be -1 and slip past the
  // range check below.
  auto n = static_cast<unsigned char>(data.back());
  if (n == 0 || n > blockSize)
    return support::fail("invalid padding");
  // n <= blockSize <= data.size(), so the padding lies inside the data.
  for (size_t i = data.size() - n; i < data.size(); ++i)
    if (static_cast<unsigned char>(data[i]) != n)
      return support::fail("invalid padding");
  return std::string(data.substr(0, data.size() - n));
}

// The base64 text decodes to a 16-byte IV followed by AES-256-CBC ciphertext. The AES key is the
// SHA-256 digest of encryptKey, so a configured key of any length yields the 32 bytes needed.
Result<std::string> decryptEventPayload(std::string_view encryptKey, std::string_view cipherText) {
  auto key = sha256(encryptKey);
  if (!key)
    return tl::unexpected(key.error());
  auto raw = support::base64Decode(cipherText);
  if (!raw)
    return tl::unexpected(raw.error());
  // Must come before the subtractions below, which would wrap around on a shorter input.
  if (raw->size() < kAesBlock)
    return support::fail("cipher too short");
  // At least one whole block must follow the IV: 48 bytes pass as IV plus two blocks, while 16 or
  // 50 fail.
  if (raw->size() == kAesBlock || (raw->size() - kAesBlock) % kAesBlock != 0)
    return support::fail("invalid cipher length");

  const auto* iv = reinterpret_cast<const unsigned char*>(raw->data());
  const auto* body = iv + kAesBlock;
  const size_t bodyLen = raw->size() - kAesBlock;
  // OpenSSL takes the length as an int, so the cast below must not overflow.
  if (bodyLen > size_t(INT_MAX))
    return support::fail("invalid cipher length");

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx)
    return support::fail("cipher context allocation failed");
  // With padding off and whole blocks only, the output is exactly as long as the ciphertext, so no
  // spare block is needed.
  std::string plain(bodyLen, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int n = 0, tail = 0;
  // Padding is checked by pkcs7Unpad below, not by OpenSSL, so that a bad
  // padding can fall back to the raw buffer.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key->data(), iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &n, body, int(bodyLen)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + n, &tail) != 1)
    return support::fail("aes decryption failed");
  plain.resize(size_t(n) + size_t(tail));

  if (auto unpadded = pkcs7Unpad(plain, int(kAesBlock)))
    return std::move(*unpadded);
  return plain;
}

// An empty expected token turns the check off. Otherwise a non-empty top-level "token" decides,
// and the one in "header" is read only when that is empty.
bool verifyToken(const bj::object& body, std::string_view expected) {
  if (expected.empty())
    return true;
  std::string token = memberText(&body, "token");
  if (token.empty())
    token = memberText(support::mapAny(support::member(body, "header")), "token");
  // The lengths must match first, because the comparison below reads token.size() bytes from both
  // sides.
  if (token.empty() || token.size() != expected.size())
    return false;
  // Constant time, so response timing does not reveal how much of a guess matched.
  return CRYPTO_memcmp(token.data(), expected.data(), token.size()) == 0;
}

// A "url_verification" type returns the challenge as it is, even when empty. Without that type, a
// challenge counts only if the body has no "event" object, so a real event carrying such a member
// is not taken for a handshake.
std::string challengeValue(const bj::object& body) {
  std::string challenge = memberText(&body, "challenge");
  if (memberText(&body, "type") == "url_verification")
    return challenge;
  if (!challenge.empty() && support::mapAny(support::member(body, "event")) == nullptr)
    return challenge;
  return {};
}

// The order decides: with "im.message.receive_v1" in the header and "event_callback" as the
// top-level type, the header's value wins.
std::string eventTypeOf(const bj::object& body) {
  const bj::object* header = support::mapAny(support::member(body, "header"));
  const bj::object* event = support::mapAny(support::member(body, "event"));
  return support::firstNonEmpty({
      memberText(header, "event_type"),
      memberText(event, "type"),
      memberText(event, "event_type"),
      memberText(&body, "event_type"),
      memberText(&body, "type"),
  });
}

// Case and surrounding spaces are ignored. The bare word "message" must match whole, so
// "im.message.message_read_v1" is not taken for a received message.
bool isMessageReceiveEvent(std::string_view eventType) {
  std::string t = support::toLower(support::trimSpace(eventType));
  return t == "im.message.receive_v1" || t == "message" ||
         t.find("message.receive") != std::string::npos ||
         t.find("message_receive") != std::string::npos;
}

bool isCardActionEvent(std::string_view eventType) {
  std::string t = support::toLower(support::trimSpace(eventType));
  return t == "card.action.trigger" || t == "card.action.trigger_v1" ||
         t.find("card.action") != std::string::npos;
}

// False, 0 and empty objects or arrays count as present; only null and blank strings are skipped.
// The result points at the caller's value and lives no longer than it.
const bj::value* firstNonEmptyRaw(std::initializer_list<const bj::value*> values) {
  for (const bj::value* v : values) {
    if (v == nullptr || v->is_null())
      continue;
    if (v->is_string() && support::trimSpace(v->get_string()).empty())
      continue;
    return v;
  }
  return nullptr;
}

tl::expected<bj::object, Rejection> runIntakeSteps(std::string_view body,
                                                   const std::string& encryptKey,
                                                   const std::string& verificationToken,
                                                   Transport transport) {
  const char* parsePrefix =
      transport == Transport::Callback ? "invalid JSON: " : "invalid event JSON: ";

  // Stays empty when the body is JSON null, which then passes only if no verification token is
  // configured.
  bj::object event;
  {
    auto parsed = support::json::parse(body);
    if (!parsed)
      return reject(parsePrefix + parsed.error().message);
    if (parsed->is_object())
      event = std::move(parsed->get_object());
    else if (!parsed->is_null())
      return reject(parsePrefix + notAnObject(*parsed));
  }

  std::string encrypted = support::trim(memberText(&event, "encrypt"));
  if (!encrypted.empty()) {
    if (encryptKey.empty())
      return reject("encrypted event received but encrypt_key is not configured");
    auto plain = decryptEventPayload(encryptKey, encrypted);
    if (!plain)
      return reject("decrypt failed: " + plain.error().message);
    auto inner = support::json::parse(*plain);
    if (!inner)
      return reject("decrypted JSON invalid: " + inner.error().message);
    if (inner->is_object()) {
      // Decrypted members replace outer ones of the same name, while other outer members, normally
      // "encrypt" too, remain. An outer token "a" and an inner "b" leave "b" to be checked.
      for (auto& kv : inner->get_object())
        event.insert_or_assign(kv.key(), std::move(kv.value()));
    } else if (!inner->is_null()) {
      return reject("decrypted JSON invalid: " + notAnObject(*inner));
    }
  }

  // Runs after the merge, since the token may exist only inside the encrypted part.
  if (!verifyToken(event, verificationToken))
    return reject("verification token mismatch", Failure::TokenMismatch);
  return event;
}

} // namespace intake
