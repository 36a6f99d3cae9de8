/*
 * Checks how an incoming webhook body is accepted: parsed as JSON, decrypted when it carries an
 * "encrypt" value, merged, and checked against a verification token. The fixtures play the sender
 * and build cipher texts with OpenSSL alone, so a mistake in the code under test is not mirrored
 * in the expected values. Tests go from the inside out: decryption and unpadding, then the helpers
 * that read a parsed body, then runIntakeSteps, which joins them. Most are tables whose rows are
 * named through SCOPED_TRACE, and the fixtures share just the constant IV.
 */
#include "intake/verify.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/json.h"
#include "support/text.h"

namespace {

using intake::Failure;
using intake::Transport;
namespace bj = boost::json;

// ---- fixtures: the sender's side of the scheme, built directly on OpenSSL ----

std::string base64(std::string_view in) {
  // Base64 gives 4 characters for every 3 bytes, rounded up, and EVP_EncodeBlock also writes a
  // terminating NUL, hence the extra byte. 32 bytes need 4 * 11 + 1 = 45.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  // The returned length leaves out the NUL, so this cuts it off; otherwise it would end up inside
  // the JSON bodies built from this text.
  out.resize(size_t(n));
  return out;
}

// The array has exactly the digest size of SHA-256, which is also the key size AES-256 needs, so
// aes() can pass it on without a length check.
std::array<unsigned char, 32> sha256(std::string_view s) {
  std::array<unsigned char, 32> d{};
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

// AES-256-CBC under SHA-256(key) with the given IV; with pad=false the plain
// text must be block aligned and goes out unpadded (or, with decrypt=true, the
// blocks are decrypted without removing padding).
std::string aes(std::string_view key, std::string_view iv, std::string_view in, bool pad,
                bool decrypt = false) {
  // Hashing turns a key text of any length, even one character, into the 32 bytes the cipher
  // reads.
  auto k = sha256(key);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // OpenSSL reads 16 bytes from the IV pointer without knowing the view's length, so callers must
  // pass at least that many.
  EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k.data(),
                    reinterpret_cast<const unsigned char*>(iv.data()), decrypt ? 0 : 1);
  // Has to follow the init call, which sets up the context, and precede the first update. With
  // padding off, the final call fails if the input was not a whole number of blocks.
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  // Padding adds at most one block of 16 bytes, so 32 spare bytes are enough for either direction.
  std::string out(in.size() + 32, '\0');
  int n = 0, t = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EXPECT_EQ(EVP_CipherUpdate(ctx, o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                             int(in.size())),
            1);
  // The final call appends after the n bytes already written. With padding on, encryption puts the
  // last block here; with padding off there is nothing left to write and t is 0.
  EXPECT_EQ(EVP_CipherFinal_ex(ctx, o + n, &t), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(size_t(n + t));
  return out;
}

// Exactly one AES block. Being fixed, it makes the cipher texts the same on every run, which the
// wrong-key test relies on.
const std::string kIv = "0123456789abcdef";

// The "encrypt" value Feishu would send: base64(IV || AES-CBC(PKCS#7(plain))).
std::string encryptFor(std::string_view key, std::string_view plain, bool pad = true) {
  // The IV travels in clear before the cipher text, so the receiver needs only the key. With
  // pad=false the plain text must already be a multiple of 16 bytes.
  return base64(kIv + aes(key, kIv, plain, pad));
}

// The base64 alphabet has no quote or backslash, so the value can be pasted into the JSON text
// without escaping.
std::string encryptedBody(std::string_view key, std::string_view plain) {
  return R"({"encrypt":")" + encryptFor(key, plain) + R"("})";
}

// Turns a table's JSON text into the object the helpers take. It returns a value, so it can't use
// ASSERT_TRUE, which needs a void function; a bad fixture is recorded as a failure and an empty
// object goes back.
bj::object obj(std::string_view json) {
  auto v = support::json::parse(json);
  EXPECT_TRUE(v.has_value()) << json;
  if (!v || !v->is_object())
    return {};
  return v->as_object();
}

// Fetches the parser's own message for a broken text, so the tables can pin the prefix added
// around it without copying the parser's wording. A text that parses after all is reported as a
// fixture failure.
std::string parserError(std::string_view text) {
  auto v = support::json::parse(text);
  EXPECT_FALSE(v.has_value()) << "fixture should not parse: " << text;
  return v ? std::string() : v.error().message;
}

// ---- decryption ----

// Guards against a wrong key derivation, IV handling or unpadding: whatever the
// sender encrypts must come back byte for byte. The sizes cover plain texts of
// 0, 1, 2 and 3 blocks after padding (base64 with "=", "==" and no padding).
TEST(DecryptEventPayload, RoundTripsWhatTheSenderEncrypted) {
  // The empty text becomes one block of pure padding, the 16-byte text grows to two blocks, and
  // the 47 x's get a single padding byte. With the IV in front that makes 32, 48 and 64 bytes,
  // whose base64 ends in "=", nothing and "==".
  const std::vector<std::string> plains = {
      "",
      R"({"a":1})",
      "exactly-16-bytes",
      R"({"header":{"token":"t"},"event":{"message":{"content":"你好"}}})",
      std::string(47, 'x'),
  };
  // One key is shorter and one longer than a typical word, the latter with a non-ASCII character:
  // the key is hashed as raw bytes, whatever its length.
  for (const auto& key : {std::string("k"), std::string("a much longer encrypt key ✓")}) {
    for (const auto& plain : plains) {
      SCOPED_TRACE("key=" + key + " plain=" + plain);
      auto got = intake::decryptEventPayload(key, encryptFor(key, plain));
      // Checked before *got is read, since there is no value to read after an error.
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, plain);
    }
  }
}

// Guards against treating a bad padding as an error (or stripping something):
// the whole decrypted buffer, padding included, comes back.
TEST(DecryptEventPayload, BadPaddingReturnsWholeBuffer) {
  const std::string plain = R"({"token":"abc","n":12345})";
  // The 25 bytes of plain text are padded to 32, so the cipher is two blocks.
  const std::string cipher = aes("right", kIv, plain, true);

  // Wrong key: the result is the raw CBC decryption under that key.
  auto wrong = intake::decryptEventPayload("wrong", base64(kIv + cipher));
  ASSERT_TRUE(wrong.has_value()) << wrong.error().message;
  // The expected bytes come from the fixture with padding removal off, so they include whatever
  // the wrong key makes of the last block.
  std::string raw = aes("wrong", kIv, cipher, false, /*decrypt=*/true);
  // A wrong key can yield valid padding by chance, for instance when the last byte happens to be
  // 1. Changing the keys, the IV or the plain text may trip this; pick other values then.
  ASSERT_FALSE(intake::pkcs7Unpad(raw, 16).has_value()) << "fixture must have bad padding";
  EXPECT_EQ(*wrong, raw);
  // The size is that of the cipher alone: the 16 IV bytes are not part of the result.
  EXPECT_EQ(wrong->size(), cipher.size());

  // Right key, but the sender left a block-aligned text unpadded.
  const std::string aligned = R"({"k":"abcdefgh"})";
  // Without padding the fixture can encrypt whole blocks only, so an edit to this text must keep
  // it at 16 bytes.
  ASSERT_EQ(aligned.size(), 16u);
  // The last byte is "}", 125 in decimal, which is above the block size of 16 and so can't be a
  // padding count. The text therefore comes back whole.
  auto unpadded = intake::decryptEventPayload("right", encryptFor("right", aligned, false));
  ASSERT_TRUE(unpadded.has_value()) << unpadded.error().message;
  EXPECT_EQ(*unpadded, aligned);
}

// Guards the length checks that run before the cipher sees any data.
TEST(DecryptEventPayload, RejectsCipherLengths) {
  struct Case {
    size_t bytes;
    const char* want;
  };
  // Under 16 bytes there is no complete IV. 16 is an IV with no block after it, and 17, 36 and 47
  // leave 1, 20 and 31 bytes, none of them a whole number of blocks.
  for (const Case& c : {Case{0, "cipher too short"}, Case{1, "cipher too short"},
                        Case{15, "cipher too short"}, Case{16, "invalid cipher length"},
                        Case{17, "invalid cipher length"}, Case{36, "invalid cipher length"},
                        Case{47, "invalid cipher length"}}) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes");
    // The base64 itself is well formed, so an error here can only come from the length checks.
    auto got = intake::decryptEventPayload("k", base64(std::string(c.bytes, 'A')));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.want);
  }
  // 32 bytes is an IV plus one block: decrypts (to garbage) without an error.
  EXPECT_TRUE(intake::decryptEventPayload("k", base64(std::string(32, 'A'))).has_value());
}

// Guards against a lenient base64 decoder (URL alphabet, missing padding,
// embedded white space or data after the padding would all be accepted by one).
TEST(DecryptEventPayload, RejectsInvalidBase64) {
  const std::string good = encryptFor("k", "{}"); // 32 bytes -> 44 chars, one "="
  ASSERT_EQ(good.back(), '=');
  struct Case {
    const char* name;
    std::string text;
    // Zero-based offset the message must report. For the text cut to 43 characters it is 40, the
    // start of the incomplete last group; for "A===" it is 1, the misplaced sign itself.
    size_t at;
  };
  // Most rows break the good text in one place. The URL row swaps the first two characters and
  // keeps the length at 44, so that only the alphabet can be the reason for the error.
  const std::vector<Case> cases = {
      {"missing padding", good.substr(0, good.size() - 1), 40},
      {"url alphabet", "-_" + good.substr(2), 0},
      {"inner space", good.substr(0, 8) + " " + good.substr(8), 8},
      {"trailing newline", good + "\n", 44},
      {"data after padding", good + "AAAA", 44},
      {"padding in the middle", "AA==" + good, 4},
      {"padding at second place", "A===", 1},
      {"one char group", good.substr(0, 40) + "A", 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = intake::decryptEventPayload("k", c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "illegal base64 data at input byte " + std::to_string(c.at));
  }
}

TEST(Pkcs7Unpad, Table) {
  struct Case {
    const char* name;
    std::string data;
    int block;
    std::optional<std::string> want; // nullopt: the error in err
    const char* err;
  };
  // The last byte n must lie between 1 and the block size, and the last n bytes must all equal n.
  // 0x11 is 17, so it fails for block size 16 even when 32 bytes of data are there. In 03 02 03
  // the count of 3 is in range but the middle byte disagrees. Input that is empty or not a
  // multiple of the block gets the separate size error.
  const std::vector<Case> cases = {
      {"one byte of padding", std::string("abc") + std::string(12, 'x') + "\x01", 16,
       "abc" + std::string(12, 'x'), ""},
      {"full block of padding", std::string(16, 'a') + std::string(16, '\x10'), 16,
       std::string(16, 'a'), ""},
      {"small block", "ab\x02\x02", 4, std::string("ab"), ""},
      {"empty", "", 16, std::nullopt, "invalid padding size"},
      {"not a multiple", std::string(15, '\x01'), 16, std::nullopt, "invalid padding size"},
      {"zero block size", std::string(16, '\x01'), 0, std::nullopt, "invalid padding size"},
      {"last byte zero", std::string(15, 'a') + '\0', 16, std::nullopt, "invalid padding"},
      {"last byte above block", std::string(15, 'a') + "\x11", 16, std::nullopt,
       "invalid padding"},
      {"above block though within data", std::string(31, 'a') + "\x11", 16, std::nullopt,
       "invalid padding"},
      {"inconsistent padding", std::string(13, 'a') + "\x03\x02\x03", 16, std::nullopt,
       "invalid padding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = intake::pkcs7Unpad(c.data, c.block);
    // The optional picks the side to check: err is read only in rows that expect a failure.
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.err);
    }
  }
}

// ---- body helpers ----

TEST(VerifyToken, Table) {
  struct Case {
    const char* name;
    const char* body;
    const char* expected;
    bool want;
  };
  // An empty expected token switches the check off. Otherwise a non-empty top-level token decides
  // alone, and the one in the header is consulted only when the first is absent, null or empty.
  // The comparison is exact, with numbers turned into text first, so 7.0 matches "7".
  const Case cases[] = {
      {"nothing configured, no token", R"({})", "", true},
      {"nothing configured, any token", R"({"token":"x"})", "", true},
      {"top level match", R"({"token":"tok"})", "tok", true},
      {"header match", R"({"header":{"token":"tok"}})", "tok", true},
      {"top level wins over matching header", R"({"token":"bad","header":{"token":"tok"}})",
       "tok", false},
      {"empty top level falls back", R"({"token":"","header":{"token":"tok"}})", "tok", true},
      {"null top level falls back", R"({"token":null,"header":{"token":"tok"}})", "tok", true},
      {"no token anywhere", R"({"header":{}})", "tok", false},
      {"header not an object", R"({"header":"tok"})", "tok", false},
      {"numeric token by decimal text", R"({"token":12345})", "12345", true},
      {"numeric header token", R"({"header":{"token":7.0}})", "7", true},
      {"prefix is not a match", R"({"token":"to"})", "tok", false},
      {"longer is not a match", R"({"token":"tokk"})", "tok", false},
      {"case matters", R"({"token":"TOK"})", "tok", false},
      {"no trimming", R"({"token":" tok"})", "tok", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(intake::verifyToken(obj(c.body), c.expected), c.want);
  }
}

TEST(ChallengeValue, Table) {
  struct Case {
    const char* name;
    const char* body;
    const char* want;
  };
  // An empty result stands for "not a challenge" as well as for a challenge that is absent. The
  // url_verification type wins even beside an event; without that type, an event that is an object
  // suppresses the challenge, while a string under the same key does not.
  const Case cases[] = {
      {"url verification", R"({"type":"url_verification","challenge":"c1"})", "c1"},
      {"url verification, empty challenge", R"({"type":"url_verification"})", ""},
      {"url verification even with an event",
       R"({"type":"url_verification","challenge":"c1","event":{}})", "c1"},
      {"no type, no event", R"({"challenge":"c2"})", "c2"},
      {"no type, event not an object", R"({"challenge":"c2","event":"x"})", "c2"},
      {"no type, event object", R"({"challenge":"c2","event":{"a":1}})", ""},
      {"other type, event object", R"({"type":"event_callback","challenge":"c","event":{}})",
       ""},
      {"numeric challenge", R"({"challenge":42})", "42"},
      {"plain event", R"({"header":{"event_type":"im.message.receive_v1"},"event":{}})", ""},
      {"type is compared exactly", R"({"type":"URL_verification","challenge":"c","event":{}})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(intake::challengeValue(obj(c.body)), c.want);
  }
}

TEST(EventTypeOf, Table) {
  struct Case {
    const char* name;
    const char* body;
    const char* want;
  };
  // Rows with several candidates fix the precedence: the header's event_type comes first,
  // event.event_type beats the top-level event_type, and that beats the top-level type. Blankness
  // is judged without the white space, but the chosen value keeps it.
  const Case cases[] = {
      {"schema 2.0 header",
       R"({"header":{"event_type":"im.message.receive_v1"},"event":{"type":"x"},"type":"y"})",
       "im.message.receive_v1"},
      {"blank header falls through", R"({"header":{"event_type":"  "},"event":{"type":"e"}})",
       "e"},
      {"event.event_type", R"({"event":{"event_type":"ee"},"event_type":"t"})", "ee"},
      {"top-level event_type", R"({"event_type":"t","type":"y"})", "t"},
      {"top-level type", R"({"type":"event_callback"})", "event_callback"},
      {"returned untrimmed", R"({"type":" message "})", " message "},
      {"header not an object", R"({"header":"x","type":"y"})", "y"},
      {"none", R"({"event":{}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(intake::eventTypeOf(obj(c.body)), c.want);
  }
}

TEST(EventClassifiers, Table) {
  struct Case {
    const char* type;
    bool message;
    bool card;
  };
  // Case and surrounding white space are ignored. "message" counts only as the whole name, so
  // "messages" fails, while longer names such as p2p_message_receive count through their receive
  // part and im.message.read_v1 does not. Card events need the dotted form, so card_action is
  // refused.
  const Case cases[] = {
      {"im.message.receive_v1", true, false},
      {"IM.MESSAGE.RECEIVE_V1 ", true, false},
      {"message", true, false},
      {" Message\t", true, false},
      {"messages", false, false},
      {"im.message.receive_v2", true, false},
      {"p2p_message_receive", true, false},
      {"im.message.read_v1", false, false},
      {"card.action.trigger", false, true},
      {"card.action.trigger_v1", false, true},
      {"CARD.ACTION.other", false, true},
      {"card_action", false, false},
      {"", false, false},
      {"   ", false, false},
  };
  for (const auto& c : cases) {
    // The quotes make leading and trailing blanks visible in a failure report.
    SCOPED_TRACE(std::string("type=\"") + c.type + "\"");
    EXPECT_EQ(intake::isMessageReceiveEvent(c.type), c.message);
    EXPECT_EQ(intake::isCardActionEvent(c.type), c.card);
  }
}

TEST(FirstNonEmptyRaw, PicksFirstUsableValue) {
  // Named variables are needed because the function takes and returns addresses: the checks below
  // compare identity, not content.
  const bj::value blank = " \t", text = " hi ", object = bj::object{{"a", 1}}, null = nullptr,
                  zero = 0, empty = "";
  // A blank string is skipped, an object is usable.
  EXPECT_EQ(intake::firstNonEmptyRaw({&blank, &object}), &object);
  // Absent and JSON null are skipped; a string is returned untrimmed.
  EXPECT_EQ(intake::firstNonEmptyRaw({nullptr, &null, &empty, &text, &object}), &text);
  // Non-string values count even when "empty" in other senses.
  EXPECT_EQ(intake::firstNonEmptyRaw({&empty, &zero}), &zero);
  // With no usable candidate, or no candidate at all, the result is a null pointer, which callers
  // must test before reading.
  EXPECT_EQ(intake::firstNonEmptyRaw({nullptr, &blank, &null}), nullptr);
  EXPECT_EQ(intake::firstNonEmptyRaw({}), nullptr);
}

TEST(IsJson, Table) {
  struct Case {
    const char* text;
    bool want;
  };
  // Any single JSON value passes, scalars and null included, with white space around it. A second
  // value after the first, as in "{} {}", fails.
  const Case cases[] = {
      {R"({"a":1})", true}, {" [1,2] ", true}, {"\"s\"", true}, {"12", true},
      {"null", true},       {"\n true \t", true}, {"", false},   {"   ", false},
      {"{", false},         {"{} {}", false},  {"text", false}, {"{'a':1}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("text=") + c.text);
    EXPECT_EQ(support::json::isJson(c.text), c.want);
  }
}

// ---- the intake steps ----

// Guards the exact rejection texts and which of them count as a token failure
// (the callback server turns that one into 401), for both transports.
TEST(RunIntakeSteps, RejectionTexts) {
  const std::string key = "enc-key";
  struct Case {
    const char* name;
    std::string body;
    std::string encryptKey;
    std::string token;
    std::string callbackText;  // text on the callback transport
    std::string longConnText;  // text on the long connection
    // The kind is the same on both transports; only the texts for an unreadable outer body differ
    // between them.
    Failure kind;
  };
  const std::string notJson = "{\"a\":";
  // Kept out of the table because its message depends on what the garbage bytes do to the parser,
  // so only the start of it can be checked.
  const std::string wrongKeyBody = encryptedBody("other-key", R"({"a":"b"})");
  auto both = [](std::string s) { return std::pair{s, s}; };
  std::vector<Case> cases;
  // Rows count as a plain rejection unless they say otherwise, which leaves the token rows as the
  // ones that name their kind.
  auto add = [&](const char* name, std::string body, std::string k, std::string t,
                 std::pair<std::string, std::string> texts, Failure kind = Failure::Rejected) {
    cases.push_back({name, std::move(body), std::move(k), std::move(t), texts.first,
                     texts.second, kind});
  };
  add("not JSON", notJson, "", "",
      {"invalid JSON: " + parserError(notJson), "invalid event JSON: " + parserError(notJson)});
  add("empty body", "", "", "",
      {"invalid JSON: " + parserError(""), "invalid event JSON: " + parserError("")});
  // Valid JSON is not enough: apart from null, the outer value must be an object.
  add("array body", "[1]", "", "",
      {"invalid JSON: json: cannot unmarshal array into value of type object",
       "invalid event JSON: json: cannot unmarshal array into value of type object"});
  add("string body", "\"x\"", "", "",
      {"invalid JSON: json: cannot unmarshal string into value of type object",
       "invalid event JSON: json: cannot unmarshal string into value of type object"});
  // The missing key is reported before any decryption is tried, although the cipher text is good.
  add("encrypted without key", encryptedBody(key, "{}"), "", "",
      both("encrypted event received but encrypt_key is not configured"));
  add("bad base64", R"({"encrypt":"%%%%"})", key, "",
      both("decrypt failed: illegal base64 data at input byte 0"));
  add("short cipher", R"({"encrypt":")" + base64(std::string(15, 'x')) + "\"}", key, "",
      both("decrypt failed: cipher too short"));
  add("odd cipher length", R"({"encrypt":")" + base64(std::string(36, 'x')) + "\"}", key, "",
      both("decrypt failed: invalid cipher length"));
  // The number is read as its decimal text. Those 8 digits are valid base64 for 6 bytes, so the
  // error is about length and not about type.
  add("numeric encrypt is text", R"({"encrypt":12345678})", key, "",
      both("decrypt failed: cipher too short"));
  // The decrypted text has to be an object as well, and its errors carry their own prefix, equal
  // on both transports.
  add("decrypted array", encryptedBody(key, "[1]"), key, "",
      both("decrypted JSON invalid: json: cannot unmarshal array into value of type object"));
  add("decrypted garbage", encryptedBody(key, "{not json"), key, "",
      both("decrypted JSON invalid: " + parserError("{not json")));
  add("token missing", R"({"event":{}})", "", "tok", both("verification token mismatch"),
      Failure::TokenMismatch);
  // Null is taken as an empty object, so it gets past parsing and fails only at the token.
  add("null body with token", "null", "", "tok", both("verification token mismatch"),
      Failure::TokenMismatch);
  // The decrypted "bad" replaces the outer "tok" in the merge before the token check runs, so an
  // unencrypted token can't vouch for different encrypted content.
  add("outer token does not count once inner has one",
      R"({"token":"tok","encrypt":")" + encryptFor(key, R"({"token":"bad"})") + "\"}", key, "tok",
      both("verification token mismatch"), Failure::TokenMismatch);

  for (const auto& c : cases) {
    // Each row runs on both transports, so a text changed for one alone shows up.
    for (auto transport : {Transport::Callback, Transport::LongConnection}) {
      SCOPED_TRACE(std::string(c.name) +
                   (transport == Transport::Callback ? " (callback)" : " (long connection)"));
      auto got = intake::runIntakeSteps(c.body, c.encryptKey, c.token, transport);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().error.message,
                transport == Transport::Callback ? c.callbackText : c.longConnText);
      EXPECT_EQ(got.error().kind, c.kind);
    }
  }

  // A wrong key is not a decryption error: the raw buffer fails as JSON.
  auto wrong = intake::runIntakeSteps(wrongKeyBody, key, "", Transport::LongConnection);
  ASSERT_FALSE(wrong.has_value());
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
  EXPECT_EQ(wrong.error().error.message.rfind("decrypted JSON invalid: ", 0), 0u)
      << wrong.error().error.message;
}

// Guards the merge: decrypted keys join the outer map (replacing equal ones),
// "encrypt" stays, and the token is checked on the merged content.
TEST(RunIntakeSteps, MergesDecryptedBodyAndChecksInnerToken) {
  const std::string inner =
      R"({"schema":"2.0","header":{"token":"tok","event_type":"im.message.receive_v1"},)"
      R"("event":{"message":{"message_id":"om_1"}},"outer":"replaced"})";
  // Held in a variable so that the merged "encrypt" value can be compared with the text that was
  // sent.
  const std::string cipher = encryptFor("k", inner);
  const std::string body = R"({"encrypt":")" + cipher + R"(","outer":"kept?","extra":1})";

  auto got = intake::runIntakeSteps(body, "k", "tok", Transport::Callback);
  ASSERT_TRUE(got.has_value()) << got.error().error.message;
  EXPECT_EQ(support::toString(support::member(*got, "encrypt")), cipher);
  EXPECT_EQ(support::toString(support::member(*got, "outer")), "replaced");
  // The value is the number 1 in the body; toString gives its decimal text.
  EXPECT_EQ(support::toString(support::member(*got, "extra")), "1");
  EXPECT_EQ(intake::eventTypeOf(*got), "im.message.receive_v1");
  // The body has 3 keys and the decrypted object 4. They share "outer", so the union is 3 + 4 - 1
  // = 6.
  EXPECT_EQ(got->size(), 6u);

  // Surrounding white space around the cipher text is trimmed first.
  auto padded = intake::runIntakeSteps(R"({"encrypt":"  )" + cipher + R"(\n"})", "k", "tok",
                                       Transport::LongConnection);
  // Inside the raw string the \n is a JSON escape, so the value gets its newline when the body is
  // parsed and the trimming has to happen after that.
  ASSERT_TRUE(padded.has_value()) << padded.error().error.message;

  // Decrypted null adds nothing; the outer map is what remains.
  auto nullInner = intake::runIntakeSteps(
      R"({"encrypt":")" + encryptFor("k", "null") + R"(","token":"tok"})", "k", "tok",
      Transport::Callback);
  ASSERT_TRUE(nullInner.has_value()) << nullInner.error().error.message;
  // The two keys are "encrypt" and "token". As nothing replaced it, the outer token is the one
  // that was checked.
  EXPECT_EQ(nullInner->size(), 2u);
}

TEST(RunIntakeSteps, AcceptsPlainBodies) {
  struct Case {
    const char* name;
    const char* body;
    const char* encryptKey;
    const char* token;
    size_t keys;
  };
  // An "encrypt" value that is blank marks a plain body whether or not a key is configured, yet it
  // stays in the object and is counted. That is why the blank and the empty row both expect 2
  // keys.
  const Case cases[] = {
      {"null is an empty object", "null", "", "", 0},
      {"no token configured passes a body without one", R"({"event":{}})", "", "", 1},
      {"white-space encrypt is unencrypted", R"({"encrypt":" \t\n","token":"t"})", "", "t", 2},
      {"empty encrypt with a key configured", R"({"encrypt":"","token":"t"})", "k", "t", 2},
      {"url verification with token", R"({"type":"url_verification","challenge":"c","token":"t"})",
       "", "t", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = intake::runIntakeSteps(c.body, c.encryptKey, c.token, Transport::Callback);
    ASSERT_TRUE(got.has_value()) << got.error().error.message;
    // The count shows that a plain body passes through with no key added or dropped.
    EXPECT_EQ(got->size(), c.keys);
  }
}

} // namespace
