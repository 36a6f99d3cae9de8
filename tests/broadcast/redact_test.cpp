// The redactor: each secret shape and keyword spelling hidden, prose left
// alone, a secret split over pieces at every position hidden as well as a
// whole one, and the settled text of a growing stream only ever growing by
// appending (a typewriter must never type out what it would take back).

#include <random>

#include <gtest/gtest.h>

#include "broadcast/redact.h"
#include "support/json.h"

namespace {

using broadcast::Redactor;
using broadcast::redactText;

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

const std::string kPem = "-----BEGIN RSA PRIVATE KEY-----\n"
                         "MIIEowIBAAKCAQEA7bq9Xw1pYz0n3cZ1vWq2xR8sT4uK6mN9oP0qL3jH5gF2dS1a\n"
                         "Zx8cV7bN6mK5jH4gF3dS2aQ1wE0rT9yU8iO7pL6kJ5hG4fD3sA2zX1cV0bN9mK8j\n"
                         "-----END RSA PRIVATE KEY-----";

const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      // Keywords and the value after them, in their spellings.
      {"password colon", "password: hunter2 ok", "password: [已隐藏] ok"},
      {"Password upper", "PASSWORD=hunter2\nnext", "PASSWORD=[已隐藏]\nnext"},
      {"passwd", "passwd=abc", "passwd=[已隐藏]"},
      {"db_password", "db_password = 'p@ss word' end", "db_password = '[已隐藏]' end"},
      {"json key", R"({"password":"hunter2","user":"bob"})", R"({"password":"[已隐藏]","user":"bob"})"},
      {"api_key", "api_key=sk-live", "api_key=[已隐藏]"},
      {"API-KEY", "API-KEY: abc123", "API-KEY: [已隐藏]"},
      {"apiKey camel", "apiKey: \"abc\"", "apiKey: \"[已隐藏]\""},
      {"api key spaced", "the api key: 12345678", "the api key: [已隐藏]"},
      {"X-Api-Key header", "X-Api-Key: abcdef", "X-Api-Key: [已隐藏]"},
      {"access token", "access_token=ya29.a0Af", "access_token=[已隐藏]"},
      {"accessToken camel", "accessToken: zzz", "accessToken: [已隐藏]"},
      {"client secret", "client_secret := s3cr3t;", "client_secret := [已隐藏];"},
      {"aws secret", "AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
       "AWS_SECRET_ACCESS_KEY=[已隐藏]"},
      {"credentials", "credentials => xyz", "credentials => [已隐藏]"},
      {"DB_PWD", "DB_PWD=letmein", "DB_PWD=[已隐藏]"},
      {"url query token", "https://x.test/cb?token=abc123&next=1",
       "https://x.test/cb?token=[已隐藏]&next=1"},
      {"flag form", "run --password hunter --user bob", "run --password [已隐藏] --user bob"},
      {"flag form equals", "run --api-key=abc", "run --api-key=[已隐藏]"},
      {"prose with credential word", "the password hunter2 works", "the password [已隐藏] works"},
      {"prose with is", "my password is s3cret! ok", "my password is [已隐藏] ok"},
      {"authorization bearer", "Authorization: Bearer abc.def.ghi rest",
       "Authorization: [已隐藏] rest"},
      {"authorization basic", "authorization: Basic dXNlcjpwYXNz\n", "authorization: [已隐藏]\n"},
      {"markdown bold key", "**Password**: hunter2", "**Password**: [已隐藏]"},
      {"markdown bold colon", "**Password:** hunter2 ok", "**Password:** [已隐藏] ok"},
      {"markdown code value", "token: `abc123` done", "token: `[已隐藏]` done"},
      {"chinese colon", "数据库密码：hunter2，请妥善保管", "数据库密码：[已隐藏]，请妥善保管"},
      {"chinese is", "令牌是abc123def", "令牌是[已隐藏]"},
      // Shapes without a keyword.
      {"openai key", "use sk-abcdefghijklmnopqrstuvwxyz0123 now", "use [已隐藏] now"},
      {"anthropic key", "sk-ant-api03-AbCdEfGhIjKlMnOpQrStUvWxYz-0123456789", "[已隐藏]"},
      {"project key", "(sk-proj-AbCdEfGhIjKlMnOpQrStUvWx)", "([已隐藏])"},
      {"aws key id", "id AKIAIOSFODNN7EXAMPLE.", "id [已隐藏]."},
      {"aws session id", "ASIAY34FZKBOKMUTVV7A", "[已隐藏]"},
      {"google key", "AIzaSyA1234567890abcdefghijklmnopqrstu", "[已隐藏]"},
      {"slack bot", "xoxb-123456789012-abcdefghij", "[已隐藏]"},
      {"github classic", "ghp_abcdefghijklmnopqrstuvwxyz0123456789", "[已隐藏]"},
      {"github fine grained", "github_pat_11ABCDEFG0123456789_abcdefghijklmnop", "[已隐藏]"},
      {"gitlab", "glpat-abcdefghij0123456789", "[已隐藏]"},
      {"feishu tenant token", "t-g1044ghJIXXXXXXXXXXXXXXXXXXXXXXXXXXX end", "[已隐藏] end"},
      {"feishu user token", "u-3f2a9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d", "[已隐藏]"},
      {"jwt", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U",
       "[已隐藏]"},
      {"bearer", "curl -H 'x: Bearer abcdefgh12345678' y", "curl -H 'x: Bearer [已隐藏]' y"},
      {"pem block", "key:\n" + kPem + "\ndone", "key:\n[已隐藏]\ndone"},
      {"pem open block", "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC", "[已隐藏]"},
      {"url password", "postgres://app:hunter2@db:5432/x", "postgres://app:[已隐藏]@db:5432/x"},
      {"mysql -p", "$ mysql -u root -phunter2 shop", "$ mysql -u root -p[已隐藏] shop"},
      {"mysql quoted", "mysqldump -p'pa ss' db", "mysqldump -p'[已隐藏]' db"},
      {"sshpass", "sshpass -p hunter2 ssh host", "sshpass -p [已隐藏] ssh host"},
      {"redis-cli", "redis-cli -h x -a hunter2 ping", "redis-cli -h x -a [已隐藏] ping"},
      // Prose and look-alikes stay as they are.
      {"token bucket", "the token bucket algorithm", "the token bucket algorithm"},
      {"secret sauce", "Our secret sauce is caching.", "Our secret sauce is caching."},
      {"password prose", "Reset your password in settings", "Reset your password in settings"},
      {"tokenizer", "tokenizer: bpe, max_tokens: 4096", "tokenizer: bpe, max_tokens: 4096"},
      {"secretary", "secretary: Alice", "secretary: Alice"},
      {"bearer prose", "Bearer tokens expire.", "Bearer tokens expire."},
      {"short sk", "sk-learn is a library", "sk-learn is a library"},
      {"asian", "ASIAN markets", "ASIAN markets"},
      {"mkdir -p", "mkdir -p /tmp/x && ssh -p 22 h", "mkdir -p /tmp/x && ssh -p 22 h"},
      {"mysql -p db name", "mysql -p shop", "mysql -p shop"},
      {"mysql other line", "mysql -uroot\ngcc -pthread a.c", "mysql -uroot\ngcc -pthread a.c"},
      {"url without password", "https://host:8080/path", "https://host:8080/path"},
      {"public key", "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----"},
      {"empty value", "password:\nnext", "password:\nnext"},
      {"chinese prose", "请输入密码后继续", "请输入密码后继续"},
      {"turn", "a u-turn and t-shirt", "a u-turn and t-shirt"},
  };
  return kCases;
}

TEST(RedactTest, TableOfCasesWholeText) {
  for (const auto& c : cases()) {
    EXPECT_EQ(redactText(c.in), c.want) << c.name;
    // Redacting twice changes nothing: a line built from redacted parts is
    // redacted once more as a whole.
    EXPECT_EQ(redactText(c.want), c.want) << c.name << " (again)";
  }
}

// A secret split over two pieces, at every position, gives the same text as
// the whole one; every settled text on the way is a prefix of the final one.
TEST(RedactTest, EveryTwoPieceSplitGivesTheSameText) {
  for (const auto& c : cases()) {
    for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
      Redactor r;
      r.append(std::string_view(c.in).substr(0, cut));
      std::string first = r.text();
      r.append(std::string_view(c.in).substr(cut));
      std::string second = r.text();
      r.finish();
      ASSERT_EQ(r.text(), c.want) << c.name << " cut at " << cut;
      ASSERT_TRUE(r.text().starts_with(second) && second.starts_with(first))
          << c.name << " cut at " << cut << ": settled text was taken back";
    }
  }
}

// Random splits into many pieces, of the table's texts joined and of a text
// with a PEM block streamed a few bytes at a time.
TEST(RedactTest, RandomSplitsOnlyEverAppend) {
  std::string joined;
  std::string want;
  for (const auto& c : cases()) {
    // An open block hides the rest of the text, by design.
    if (std::string_view(c.name) == "pem open block")
      continue;
    joined += c.in + "\n";
    want += c.want + "\n";
  }
  std::mt19937 rng(22);
  for (int round = 0; round < 300; ++round) {
    Redactor r;
    std::string shown;
    std::size_t at = 0;
    while (at < joined.size()) {
      std::size_t n = std::uniform_int_distribution<std::size_t>(1, round % 3 == 0 ? 3 : 40)(rng);
      r.append(std::string_view(joined).substr(at, n));
      at += n;
      ASSERT_TRUE(r.text().starts_with(shown)) << "round " << round << " at " << at;
      shown = r.text();
      // The held-back tail stays bounded.
      ASSERT_LE(r.heldBytes(), 256u) << "round " << round << " at " << at;
    }
    r.finish();
    ASSERT_TRUE(r.text().starts_with(shown));
    ASSERT_EQ(r.text(), want) << "round " << round;
  }
}

TEST(RedactTest, PemBlockOverManyPiecesNeverShowsItsBody) {
  std::string text = "Here is the key:\n" + kPem + "\nand that is all.";
  for (std::size_t step : {1u, 2u, 5u, 13u}) {
    Redactor r;
    for (std::size_t at = 0; at < text.size(); at += step) {
      r.append(std::string_view(text).substr(at, step));
      EXPECT_EQ(r.text().find("MII"), std::string::npos) << step;
      EXPECT_EQ(r.text().find("BEGIN"), std::string::npos) << step;
    }
    r.finish();
    EXPECT_EQ(r.text(), "Here is the key:\n[已隐藏]\nand that is all.") << step;
  }
}

// A withheld piece is not shown, and a secret it begins stays hidden where
// the next piece continues it.
TEST(RedactTest, HiddenPieceKeepsItsSecretHiddenInTheNextPiece) {
  struct HiddenCase {
    const char* name;
    std::vector<std::pair<std::string, bool>> pieces; // text, hidden
    std::string want;
  };
  const std::vector<HiddenCase> hiddenCases = {
      {"key continues", {{"Try ", false}, {"api_key=sk-proj-", true}, {"AbCdEfGhIjKlMnOpQrStUv end", false}},
       "Try [已隐藏] end"},
      {"value after", {{"the password:", true}, {" hunter2 and more", false}}, " [已隐藏] and more"},
      {"plain hidden", {{"a ", false}, {"token talk", true}, {" b", false}}, "a  b"},
  };
  for (const auto& c : hiddenCases) {
    Redactor r;
    for (const auto& [piece, hidden] : c.pieces)
      hidden ? r.appendHidden(piece) : r.append(piece);
    r.finish();
    EXPECT_EQ(r.text(), c.want) << c.name;
  }
}

// A text streamed a word at a time shows every settled word at once; only
// the word still growing is held.
TEST(RedactTest, HoldsBackOnlyTheUnsettledTail) {
  Redactor r;
  r.append("Thinking about the ");
  EXPECT_EQ(r.text(), "Thinking about the ");
  r.append("plan");
  EXPECT_EQ(r.text(), "Thinking about the ");
  r.append(" now. The password");
  EXPECT_EQ(r.text(), "Thinking about the plan now. The ");
  r.append(" policy");
  EXPECT_EQ(r.text(), "Thinking about the plan now. The ");
  r.append(" is strict");
  EXPECT_EQ(r.text(), "Thinking about the plan now. The password policy is ");
  r.finish();
  EXPECT_EQ(r.text(), "Thinking about the plan now. The password policy is strict");
}

// A value that never ends is swallowed as it arrives, not held.
TEST(RedactTest, LongSecretIsSwallowedNotHeld) {
  Redactor r;
  r.append("token=");
  for (int i = 0; i < 1000; ++i)
    r.append("abcdefghij");
  EXPECT_EQ(r.text(), "token=[已隐藏]");
  EXPECT_LT(r.heldBytes(), 16u);
  r.append(" after");
  r.finish();
  EXPECT_EQ(r.text(), "token=[已隐藏] after");
}

TEST(RedactTest, LimitStopsReadingTheStream) {
  Redactor r(10);
  r.append("0123456789abcdef ghij");
  EXPECT_GE(r.text().size(), 10u);
  EXPECT_TRUE(r.full());
  r.append(std::string(1 << 20, 'x'));
  EXPECT_EQ(r.heldBytes(), 0u);
}

TEST(RedactTest, JsonValuesAndCredentialKeys) {
  namespace bj = boost::json;
  bj::value in = *support::json::parse(R"({"command":"mysql -uroot -phunter2 db","env":{"PASSWORD":"x1",)"
                           R"("pin":1234,"Api_Key":{"a":1},"debug":true},"list":["sk-abcdefghijklmnopqrstuvwx"],)"
                           R"("max_tokens":100})");
  bj::value want = *support::json::parse(R"({"command":"mysql -uroot -p[已隐藏] db","env":{"PASSWORD":"[已隐藏]",)"
                             R"("pin":1234,"Api_Key":"[已隐藏]","debug":true},"list":["[已隐藏]"],)"
                             R"("max_tokens":100})");
  EXPECT_EQ(broadcast::redactJson(in), want);
}

// A long tool output is read up to 64 KiB; what lies beyond can never be
// shown, yet its lines still count.
TEST(RedactTest, LongJsonStringKeepsItsStartAndItsLineCount) {
  std::string output = "PASSWORD=hunter2\n" + std::string(70 * 1024, 'a') + "\nsk-abcdefghijklmnopqrstuvwxyz\nend";
  auto got = broadcast::redactJson(boost::json::value(output));
  std::string text(got.as_string());
  EXPECT_TRUE(text.starts_with("PASSWORD=[已隐藏]\naaaa")) << text.substr(0, 40);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(output.begin(), output.end(), '\n'));
  EXPECT_EQ(text.find("sk-"), std::string::npos);
  EXPECT_LE(text.size(), 64u * 1024 + 8);
}

} // namespace
