#pragma once
// Hides credentials in the texts the live broadcast shows in a chat.
//
// What is hidden (each hidden span shows as "[已隐藏]"):
// - the value after a credential keyword: an identifier that contains
//   password, passwd, passphrase, secret, token, credential, authorization,
//   api key, access key or private key (any case; the words of the two-word
//   keys joined by "_", "-", " " or nothing; "pwd" after "_" or "-"), or one
//   of 密码, 口令, 密钥, 令牌, followed by ":", "=", ":=", "=>", "：" (and 是 or
//   为 after the Chinese words), optional quotes and the value up to its end
//   (the closing quote, else white space or one of , ; & | ) ] } < >). A
//   keyword written as a command-line flag ("--password hunter2") hides the
//   next word. A bare keyword in prose hides the next word only when that
//   word looks like a credential (letters with digits, letters with symbols,
//   or 24 characters and more), optionally after "is" or "was": "password
//   hunter2" is hidden, "token bucket algorithm" is not. A keyword directly
//   followed by more lower-case letters ("tokenizer", "tokens") is a
//   different word;
// - secrets that need no keyword: provider API keys ("sk-…", also sk-ant-
//   and sk-proj-), Google API keys ("AIza…"), cloud access key ids
//   ("AKIA…", "ASIA…"), Slack ("xox[abprs]-…"), GitHub ("ghp_…" and its
//   siblings, "github_pat_…"), GitLab ("glpat-…") and Feishu/Lark tenant or
//   user access tokens ("t-…", "u-…" with 30 and more characters, letters
//   and digits), JWTs and other base64 JSON ("eyJ…"), "Bearer" credentials,
//   the password of a URL ("scheme://user:password@host"), PEM private key
//   blocks from "-----BEGIN … PRIVATE KEY-----" to their END line, and the
//   password flags of command-line clients on the line that runs them
//   ("mysql -phunter2", "sshpass -p hunter2", "redis-cli -a hunter2").
//
// A Redactor takes a text piece by piece, as a stream delivers it, and
// hides secrets in the text as accumulated, so a secret split over pieces is
// hidden as well as a whole one. Its settled text only ever grows by
// appending: what could still be the start of a secret (a bounded tail,
// about 100 bytes) is held back until a later piece or finish settles it,
// and a span known to be secret is replaced at once while the rest of it is
// swallowed as it arrives. Nothing hidden is kept.

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace broadcast {

inline constexpr std::string_view kRedactedMark = "[已隐藏]";

class Redactor {
public:
  // Once the settled text holds at least limit bytes, the rest of the
  // stream is ignored: a consumer that shows only the first limit bytes
  // needs no more, and nothing more is kept.
  explicit Redactor(std::size_t limit = std::numeric_limits<std::size_t>::max());

  // A piece of the text.
  void append(std::string_view piece);
  // A piece that is never shown (withheld by its sender), yet is read as
  // part of the text, so that a secret it starts stays hidden where the
  // next pieces continue it.
  void appendHidden(std::string_view piece);
  // The end of the text: the held-back tail is settled.
  void finish();
  // The text was cut short here: the held-back tail, which could be the
  // start of a secret the cut leaves incomplete, is dropped unseen, and the
  // rest of the stream is ignored.
  void cut();

  // The redacted text settled so far.
  const std::string& text() const { return out_; }
  // Whether the limit was reached.
  bool full() const { return out_.size() >= limit_; }
  // Bytes held back, for tests and bounds.
  std::size_t heldBytes() const { return pending_.size(); }

  enum class Mode { Text, Value, ValueGap, Quoted, Pem };
  enum class Tool { None, Mysql, Sshpass, RedisCli };

private:
  void add(std::string_view piece, bool hidden);
  void settle(bool final);
  // Swallows the rest of a secret span; false when it needs more text.
  bool swallow(std::size_t& i, bool final);

  std::size_t limit_;
  std::string out_;
  std::string pending_; // raw text not yet settled
  std::string hidden_;  // per byte of pending_: '\1' when withheld
  Mode mode_ = Mode::Text;
  char quote_ = 0;          // closing quote of a Quoted span
  std::string valueHead_;   // first bytes of a swallowed value, lower case
  bool extended_ = false;   // the value already took the word after its scheme
  std::size_t pemBytes_ = 0;
  char prev_ = '\n';        // the last raw byte settled
  Tool lineTool_ = Tool::None; // client run on the current line
  bool finished_ = false;
};

// The whole text, redacted.
std::string redactText(std::string_view text);
// A JSON value with every string redacted and, in objects, the whole value
// of a key that names a credential hidden. Of a string over 64 KiB only the
// first 64 KiB are kept (redacted), followed by the line breaks of the rest.
boost::json::value redactJson(const boost::json::value& v);

} // namespace broadcast
