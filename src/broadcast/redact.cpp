#include "broadcast/redact.h"

#include <algorithm>
#include <array>

#include <boost/json.hpp>

namespace broadcast {

namespace {

using Mode = Redactor::Mode;
using Tool = Redactor::Tool;

constexpr std::size_t kMaxIdent = 64; // longest identifier read as a keyword
constexpr std::size_t kMaxGap = 8;    // blanks between keyword, separator and value
constexpr std::size_t kMaxWord = 48;  // a word this long is decided before its end
constexpr std::size_t kMaxUrlUser = 64;
constexpr std::size_t kMaxUrlPassword = 128;
constexpr std::size_t kMaxPemLabel = 60;
constexpr std::size_t kMaxPem = 64 * 1024; // an END line later than this is not waited for
constexpr std::size_t kHeadBytes = 9;      // enough to tell a scheme word ("bearer")
constexpr std::size_t kMaxJsonText = 64 * 1024; // of a JSON string, the part read

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isAlpha(char c) { return isLower(c) || isUpper(c); }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
char lower(char c) { return isUpper(c) ? char(c - 'A' + 'a') : c; }
bool isIdent(char c) { return isAlnum(c) || c == '_' || c == '-' || c == '.'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isAscii(char c) { return static_cast<unsigned char>(c) < 0x80; }
bool isSpaceChar(char c) { return isBlank(c) || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isTokenChar(char c) { return isAlnum(c) || c == '_' || c == '-'; }
bool isQuote(char c) { return c == '"' || c == '\'' || c == '`'; }

// A character of an unquoted value: printable ASCII up to white space, a
// quote or a character that ends a value in code, URLs and prose.
bool isValueChar(char c) {
  if (!isAscii(c) || static_cast<unsigned char>(c) < 0x21 || c == 0x7f)
    return false;
  switch (c) {
  case '"': case '\'': case '`': case ',': case ';': case '&': case '|':
  case ')': case ']': case '}': case '<': case '>':
    return false;
  default:
    return true;
  }
}

// The outcome of reading a secret at one position.
struct Match {
  enum Kind { None, More, Found } kind = None;
  std::size_t keep = 0;   // end of what is shown before the mark
  std::size_t end = 0;    // end of the hidden span seen so far
  Mode then = Mode::Text; // how the span goes on past end
  char quote = 0;
  bool value = false;     // a keyword's value: "Bearer x" takes the next word too
};

Match none() { return {}; }
// More text could change the answer; at the end of the text it is no.
Match wait(bool final) {
  Match m;
  if (!final)
    m.kind = Match::More;
  return m;
}
Match found(std::size_t keep, std::size_t end, Mode then = Mode::Text, char quote = 0) {
  Match m;
  m.kind = Match::Found;
  m.keep = keep;
  m.end = end;
  m.then = then;
  m.quote = quote;
  return m;
}

enum class Pre { No, Partial, Yes };
// Whether s[i..] starts with lit (ASCII case folded when fold); Partial when
// s ends inside lit and more text may follow.
Pre startsWith(std::string_view s, std::size_t i, std::string_view lit, bool final,
               bool fold = false) {
  std::size_t n = std::min(lit.size(), s.size() - i);
  for (std::size_t k = 0; k < n; ++k)
    if ((fold ? lower(s[i + k]) : s[i + k]) != lit[k])
      return Pre::No;
  if (n < lit.size())
    return final ? Pre::No : Pre::Partial;
  return Pre::Yes;
}

bool isScheme(std::string_view head) {
  return head == "bearer" || head == "basic" || head == "token" || head == "digest";
}

// A word that reads like a credential rather than prose.
bool credentialLike(std::string_view w) {
  while (!w.empty() && (w.back() == '.' || w.back() == '!' || w.back() == '?' || w.back() == ':'))
    w.remove_suffix(1);
  bool letter = false, digit = false, symbol = false;
  for (char c : w) {
    if (isAlpha(c))
      letter = true;
    else if (isDigit(c))
      digit = true;
    else if (std::string_view("!@#$%^*+=~").find(c) != std::string_view::npos)
      symbol = true;
  }
  return w.size() >= 24 || (w.size() >= 6 && letter && digit) || (w.size() >= 8 && letter && symbol);
}

// The value at j: quoted up to its closing quote (or the line's end),
// otherwise a run of value characters. The mark of an earlier redaction is
// no value, so that redacting twice changes nothing.
Match valueAt(std::string_view s, std::size_t j, bool final) {
  if (j == s.size())
    return wait(final);
  switch (startsWith(s, j, kRedactedMark, final)) {
  case Pre::Yes: return none();
  case Pre::Partial: return wait(final);
  case Pre::No: break;
  }
  Match m;
  if (isQuote(s[j])) {
    char q = s[j];
    std::size_t k = j + 1;
    while (k < s.size() && s[k] != q && s[k] != '\n')
      ++k;
    if (k == j + 1)
      return k == s.size() ? wait(final) : none();
    m = k == s.size() && !final ? found(j + 1, k, Mode::Quoted, q) : found(j + 1, k);
  } else {
    std::size_t k = j;
    while (k < s.size() && isValueChar(s[k]))
      ++k;
    if (k == j)
      return none();
    m = k == s.size() && !final ? found(j, k, Mode::Value) : found(j, k);
  }
  m.value = true;
  return m;
}

// Blanks from j, at most kMaxGap; npos when there are more.
std::size_t skipBlanks(std::string_view s, std::size_t j) {
  std::size_t k = j;
  while (k < s.size() && isBlank(s[k])) {
    if (k - j >= kMaxGap)
      return std::string_view::npos;
    ++k;
  }
  return k;
}

struct Keyword {
  std::string_view first, second; // second: the other word of a two-word key
  bool plural;                    // "passwords" counts as well
};
constexpr std::array<Keyword, 10> kKeywords{{
    {"password", "", true},
    {"passwd", "", false},
    {"passphrase", "", false},
    {"secret", "", true},
    {"token", "", false},
    {"credential", "", true},
    {"authorization", "", false},
    {"api", "key", true},
    {"access", "key", true},
    {"private", "key", false},
}};

// Whether s[p..] spells part, case folded, within [p, end).
bool spells(std::string_view s, std::size_t p, std::size_t end, std::string_view part) {
  if (end - p < part.size())
    return false;
  for (std::size_t k = 0; k < part.size(); ++k)
    if (lower(s[p + k]) != part[k])
      return false;
  return true;
}

// A keyword ends where the word does: "tokenizer" and "tokens" are other
// words, "TOKEN_ID" and "accessToken" are not.
bool endsWord(std::string_view s, std::size_t q, std::size_t end, bool plural) {
  if (q >= end || !isLower(s[q]))
    return true;
  return plural && s[q] == 's' && (q + 1 >= end || !isLower(s[q + 1]));
}

// Whether the identifier s[from, to) names a credential.
bool namesCredential(std::string_view s, std::size_t from, std::size_t to) {
  for (std::size_t p = from; p < to; ++p) {
    char c = lower(s[p]);
    // Every keyword begins with one of these letters.
    if (c != 'p' && c != 's' && c != 't' && c != 'c' && c != 'a')
      continue;
    for (const Keyword& kw : kKeywords) {
      if (kw.first[0] != c || !spells(s, p, to, kw.first))
        continue;
      std::size_t q = p + kw.first.size();
      if (!kw.second.empty()) {
        if (q < to && (s[q] == '_' || s[q] == '-' || s[q] == ' '))
          ++q;
        if (!spells(s, q, to, kw.second))
          continue;
        q += kw.second.size();
      }
      if (endsWord(s, q, to, kw.plural))
        return true;
    }
    // "pwd" as a part of a longer name ("DB_PWD"); alone it is a directory.
    if (c == 'p' && p > from && (s[p - 1] == '_' || s[p - 1] == '-') && spells(s, p, to, "pwd") &&
        endsWord(s, p + 3, to, false))
      return true;
  }
  return false;
}

// A separator between a keyword and its value: its length, 0 for none.
std::size_t separatorAt(std::string_view s, std::size_t g, bool chinese, bool final,
                        bool& partial) {
  partial = false;
  static constexpr std::string_view kAscii[] = {":=", "=>", ":", "="};
  static constexpr std::string_view kWide[] = {"：", "是", "为"};
  for (std::string_view sep : kAscii) {
    Pre p = startsWith(s, g, sep, final);
    if (p == Pre::Yes)
      return sep.size();
    // ":" and "=" alone decide once the next character is known.
    if (p == Pre::Partial && sep.size() == 1)
      partial = true;
  }
  for (std::size_t k = 0; k < (chinese ? 3 : 1); ++k) {
    Pre p = startsWith(s, g, kWide[k], final);
    if (p == Pre::Yes)
      return kWide[k].size();
    if (p == Pre::Partial)
      partial = true;
  }
  return 0;
}

// After a keyword ending at k: the separator and the value, or for a flag
// the next word, or in prose a word that looks like a credential.
// Markdown emphasis around a key or its value ("**Password:** x").
std::size_t skipEmphasis(std::string_view s, std::size_t j) {
  std::size_t k = j;
  while (k < s.size() && k - j < 3 && (s[k] == '*' || s[k] == '`'))
    ++k;
  return k;
}

Match afterKeyword(std::string_view s, std::size_t k, bool flag, bool chinese, bool final) {
  k = skipEmphasis(s, k);
  if (k == s.size())
    return wait(final);
  std::size_t g = skipBlanks(s, k);
  if (g == std::string_view::npos)
    return none();
  if (g == s.size())
    return wait(final);
  bool partial = false;
  if (std::size_t sep = separatorAt(s, g, chinese, final, partial)) {
    std::size_t v = skipBlanks(s, g + sep);
    if (v == std::string_view::npos)
      return none();
    if (v < s.size() && (s[v] == '*' || s[v] == '`')) {
      // Emphasis is no value; a quote after it opens one.
      std::size_t e = skipEmphasis(s, v);
      if (e == s.size())
        return wait(final);
      if (s[v] == '*' || !isValueChar(s[e]))
        v = skipBlanks(s, e);
      if (v == std::string_view::npos)
        return none();
    }
    return valueAt(s, v, final);
  }
  if (partial)
    return wait(final);
  if (g == k || chinese)
    return none();
  if (flag)
    return s[g] == '-' ? none() : valueAt(s, g, final);
  // Prose: "password hunter2", "the password is hunter2".
  std::size_t w = g;
  for (std::string_view connector : {std::string_view("is"), std::string_view("was")}) {
    Pre p = startsWith(s, w, connector, final, true);
    if (p == Pre::Partial)
      return wait(final);
    if (p == Pre::Yes) {
      std::size_t after = w + connector.size();
      if (after == s.size())
        return wait(final);
      if (isBlank(s[after])) {
        std::size_t next = skipBlanks(s, after);
        if (next == std::string_view::npos)
          return none();
        if (next == s.size())
          return wait(final);
        w = next;
      }
      break;
    }
  }
  std::size_t e = w;
  while (e < s.size() && isValueChar(s[e]) && e - w < kMaxWord)
    ++e;
  if (e == s.size() && !final && e - w < kMaxWord)
    return wait(final);
  if (e - w >= kMaxWord || credentialLike(s.substr(w, e - w))) {
    Match m = e == s.size() && !final ? found(w, e, Mode::Value) : found(w, e);
    m.value = true;
    return m;
  }
  return none();
}

// A credential keyword starting at i: an identifier (after up to two dashes
// of a flag) that names one.
Match keywordAt(std::string_view s, std::size_t i, bool final) {
  std::size_t j = i;
  while (j < s.size() && s[j] == '-' && j - i < 2)
    ++j;
  bool flag = j > i;
  if (j == s.size())
    return wait(final);
  if (!isAlnum(s[j]))
    return none();
  std::size_t e = j;
  while (e < s.size() && isIdent(s[e])) {
    if (++e - j > kMaxIdent)
      return none();
  }
  if (e == s.size())
    return wait(final);
  // "api key", "access key", "private key": two words.
  auto endsWithWord = [&](std::string_view w) {
    return e - j >= w.size() && spells(s, e - w.size(), e, w);
  };
  if (s[e] == ' ' && e - j >= 3) {
    if (endsWithWord("api") || endsWithWord("access") || endsWithWord("private")) {
      switch (startsWith(s, e + 1, "key", final, true)) {
      case Pre::Partial: return wait(final);
      case Pre::Yes: {
        std::size_t q = e + 4;
        if (q < s.size() && (s[q] == 's' || s[q] == 'S'))
          ++q;
        if (q == s.size())
          return wait(final);
        if (!isAlnum(s[q]))
          e = q;
        break;
      }
      case Pre::No: break;
      }
    }
  }
  if (!namesCredential(s, j, e))
    return none();
  std::size_t k = e;
  if (k < s.size() && (s[k] == '"' || s[k] == '\''))
    ++k; // the closing quote of a quoted key: "password": "…"
  return afterKeyword(s, k, flag, false, final);
}

Match chineseKeywordAt(std::string_view s, std::size_t i, bool final) {
  for (std::string_view kw : {"密码", "口令", "密钥", "令牌"}) {
    switch (startsWith(s, i, kw, final)) {
    case Pre::Partial: return wait(final);
    case Pre::Yes: return afterKeyword(s, i + kw.size(), false, true, final);
    case Pre::No: break;
    }
  }
  return none();
}

// lit followed by at least minBody token characters; the span runs on over
// the rest of the value.
Match prefixed(std::string_view s, std::size_t i, std::string_view lit, std::size_t minBody,
               bool final, bool (*body)(char) = isTokenChar) {
  switch (startsWith(s, i, lit, final)) {
  case Pre::No: return none();
  case Pre::Partial: return wait(final);
  case Pre::Yes: break;
  }
  std::size_t k = i + lit.size();
  while (k < s.size() && body(s[k]))
    ++k;
  if (k - (i + lit.size()) >= minBody) {
    std::size_t e = k;
    while (e < s.size() && isValueChar(s[e]))
      ++e;
    return e == s.size() && !final ? found(i, e, Mode::Value) : found(i, e);
  }
  return k == s.size() ? wait(final) : none();
}

Match firstOf(std::initializer_list<Match> ms) {
  bool more = false;
  for (const Match& m : ms) {
    if (m.kind == Match::Found)
      return m;
    more = more || m.kind == Match::More;
  }
  Match m;
  if (more)
    m.kind = Match::More;
  return m;
}

// AKIA/ASIA and exactly 16 upper-case letters or digits.
Match awsKeyId(std::string_view s, std::size_t i, bool final) {
  Match m = firstOf({prefixed(s, i, "AKIA", 0, final), prefixed(s, i, "ASIA", 0, final)});
  if (m.kind != Match::Found)
    return m;
  std::size_t k = i + 4;
  while (k < s.size() && k - i < 20 && (isUpper(s[k]) || isDigit(s[k])))
    ++k;
  if (k == s.size() && !final)
    return wait(final);
  if (k - i < 20 || (k < s.size() && isAlnum(s[k])))
    return none();
  return found(i, k);
}

// A Feishu/Lark tenant or user access token: "t-" or "u-" and 30 or more
// token characters with letters and digits among them.
Match feishuToken(std::string_view s, std::size_t i, bool final) {
  if (i + 1 < s.size() && s[i + 1] != '-')
    return none();
  if (i + 1 >= s.size())
    return wait(final);
  std::size_t k = i + 2;
  bool letter = false, digit = false;
  while (k < s.size() && isTokenChar(s[k])) {
    letter = letter || isAlpha(s[k]);
    digit = digit || isDigit(s[k]);
    ++k;
  }
  if (k == s.size() && !final && k - (i + 2) < 30)
    return wait(final);
  if (k - (i + 2) >= 30 && letter && digit)
    return k == s.size() && !final ? found(i, k, Mode::Value) : found(i, k);
  return none();
}

bool isPemLabelChar(char c) { return isUpper(c) || isDigit(c) || c == ' '; }

// "-----BEGIN … PRIVATE KEY-----": the block up to its END line is hidden.
Match pemAt(std::string_view s, std::size_t i, bool final) {
  switch (startsWith(s, i, "-----BEGIN ", final)) {
  case Pre::No: return none();
  case Pre::Partial: return wait(final);
  case Pre::Yes: break;
  }
  std::size_t from = i + 11, k = from;
  while (k < s.size() && isPemLabelChar(s[k]) && k - from <= kMaxPemLabel)
    ++k;
  if (k == s.size())
    return wait(final);
  if (k - from > kMaxPemLabel)
    return none();
  switch (startsWith(s, k, "-----", final)) {
  case Pre::No: return none();
  case Pre::Partial: return wait(final);
  case Pre::Yes: break;
  }
  if (s.substr(from, k - from).find("PRIVATE KEY") == std::string_view::npos)
    return none();
  return found(i, k + 5, Mode::Pem);
}

bool isBearerChar(char c) {
  return isAlnum(c) || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=' ||
         c == '-';
}

// "Bearer" and a credential: shown as "Bearer [已隐藏]".
Match bearerAt(std::string_view s, std::size_t i, bool final) {
  switch (startsWith(s, i, "bearer", final, true)) {
  case Pre::No: return none();
  case Pre::Partial: return wait(final);
  case Pre::Yes: break;
  }
  std::size_t k = i + 6;
  if (k == s.size())
    return wait(final);
  if (!isBlank(s[k]))
    return none();
  std::size_t t = skipBlanks(s, k);
  if (t == std::string_view::npos)
    return none();
  if (t == s.size())
    return wait(final);
  std::size_t e = t;
  bool digit = false;
  while (e < s.size() && isBearerChar(s[e])) {
    digit = digit || isDigit(s[e]);
    ++e;
  }
  if (e == s.size() && !final && e - t < kMaxWord)
    return wait(final);
  std::size_t n = e - t;
  if (n >= 8 && (digit || n >= 20)) {
    while (e < s.size() && isValueChar(s[e]))
      ++e;
    return e == s.size() && !final ? found(t, e, Mode::Value) : found(t, e);
  }
  return none();
}

// The secrets recognised by their shape, at a word's start.
Match shapeAt(std::string_view s, std::size_t i, bool final) {
  switch (s[i]) {
  case 's': return prefixed(s, i, "sk-", 20, final);
  case 'A':
    return firstOf({awsKeyId(s, i, final), prefixed(s, i, "AIza", 30, final)});
  case 'g':
    return firstOf({prefixed(s, i, "ghp_", 20, final), prefixed(s, i, "gho_", 20, final),
                    prefixed(s, i, "ghu_", 20, final), prefixed(s, i, "ghs_", 20, final),
                    prefixed(s, i, "ghr_", 20, final), prefixed(s, i, "github_pat_", 20, final),
                    prefixed(s, i, "glpat-", 20, final)});
  case 'x':
    return firstOf({prefixed(s, i, "xoxa-", 10, final), prefixed(s, i, "xoxb-", 10, final),
                    prefixed(s, i, "xoxp-", 10, final), prefixed(s, i, "xoxr-", 10, final),
                    prefixed(s, i, "xoxs-", 10, final)});
  case 'e': return prefixed(s, i, "eyJ", 17, final);
  case 't':
  case 'u': return feishuToken(s, i, final);
  case 'b':
  case 'B': return bearerAt(s, i, final);
  default: return none();
  }
}

// "scheme://user:password@": the password.
Match urlPasswordAt(std::string_view s, std::size_t i, bool final) {
  switch (startsWith(s, i, "://", final)) {
  case Pre::No: return none();
  case Pre::Partial: return wait(final);
  case Pre::Yes: break;
  }
  auto userChar = [](char c) { return isAscii(c) && !isSpaceChar(c) && c != '/' && c != ':' && c != '@'; };
  std::size_t u = i + 3, k = u;
  while (k < s.size() && userChar(s[k]) && k - u <= kMaxUrlUser)
    ++k;
  if (k == s.size())
    return wait(final);
  if (k == u || k - u > kMaxUrlUser || s[k] != ':')
    return none();
  std::size_t p = k + 1, e = p;
  auto passwordChar = [](char c) { return isAscii(c) && !isSpaceChar(c) && c != '/' && c != '@'; };
  while (e < s.size() && passwordChar(s[e]) && e - p <= kMaxUrlPassword)
    ++e;
  if (e == s.size())
    return wait(final);
  if (e == p || e - p > kMaxUrlPassword || s[e] != '@')
    return none();
  return found(p, e);
}

// The password flag of a client run on this line: "-p<value>" (mysql and
// its siblings; "-p value" would be a database name there), "-p value" and
// "-pvalue" for sshpass, "-a value" for redis-cli.
Match toolFlagAt(std::string_view s, std::size_t i, Tool tool, bool final) {
  char f = tool == Tool::RedisCli ? 'a' : 'p';
  if (i + 1 == s.size())
    return wait(final);
  if (s[i + 1] != f)
    return none();
  std::size_t j = i + 2;
  if (j == s.size())
    return wait(final);
  if (isValueChar(s[j]) || isQuote(s[j])) {
    Match m = valueAt(s, j, final);
    m.value = false;
    return m;
  }
  if (!isBlank(s[j]) || tool == Tool::Mysql)
    return none();
  std::size_t g = skipBlanks(s, j);
  if (g == std::string_view::npos)
    return none();
  if (g == s.size())
    return wait(final);
  if (s[g] == '-')
    return none();
  Match m = valueAt(s, g, final);
  m.value = false;
  return m;
}

// The command-line client a word names, if it takes a password flag.
Tool toolNamed(std::string_view s, std::size_t i) {
  std::size_t e = i;
  while (e < s.size() && isIdent(s[e]) && e - i < 16)
    ++e;
  std::string_view w = s.substr(i, e - i);
  static constexpr std::string_view kMysql[] = {"mysql",      "mysqldump",  "mysqladmin",
                                                "mysqlcheck", "mysqlimport", "mysqlsh",
                                                "mysqlshow",  "mariadb",    "mariadb-dump"};
  for (std::string_view name : kMysql)
    if (w == name)
      return Tool::Mysql;
  if (w == "sshpass")
    return Tool::Sshpass;
  if (w == "redis-cli")
    return Tool::RedisCli;
  return Tool::None;
}

} // namespace

Redactor::Redactor(std::size_t limit) : limit_(limit) {}

void Redactor::append(std::string_view piece) { add(piece, false); }
void Redactor::appendHidden(std::string_view piece) { add(piece, true); }

void Redactor::add(std::string_view piece, bool hidden) {
  if (finished_ || full() || piece.empty())
    return;
  pending_.append(piece);
  hidden_.append(piece.size(), hidden ? '\1' : '\0');
  settle(false);
}

void Redactor::finish() {
  if (finished_)
    return;
  settle(true);
  pending_.clear();
  hidden_.clear();
  finished_ = true;
}

void Redactor::cut() {
  pending_.clear();
  hidden_.clear();
  finished_ = true;
}

bool Redactor::swallow(std::size_t& i, bool final) {
  std::string_view s = pending_;
  switch (mode_) {
  case Mode::Value:
    while (i < s.size() && isValueChar(s[i])) {
      if (valueHead_.size() < kHeadBytes)
        valueHead_.push_back(lower(s[i]));
      ++i;
    }
    if (i == s.size()) {
      if (final)
        mode_ = Mode::Text;
      return false;
    }
    mode_ = !extended_ && isBlank(s[i]) && isScheme(valueHead_) ? Mode::ValueGap : Mode::Text;
    return true;
  case Mode::ValueGap:
    while (i < s.size() && isBlank(s[i]))
      ++i;
    if (i == s.size()) {
      if (final)
        mode_ = Mode::Text;
      return false;
    }
    extended_ = true;
    valueHead_.clear();
    if (isQuote(s[i])) {
      quote_ = s[i++];
      mode_ = Mode::Quoted;
    } else {
      mode_ = isValueChar(s[i]) ? Mode::Value : Mode::Text;
    }
    return true;
  case Mode::Quoted:
    while (i < s.size() && s[i] != quote_ && s[i] != '\n')
      ++i;
    if (i == s.size()) {
      if (final)
        mode_ = Mode::Text;
      return false;
    }
    mode_ = Mode::Text;
    return true;
  case Mode::Pem: {
    std::size_t start = i;
    std::size_t k = s.find("-----END", i);
    if (k == std::string_view::npos) {
      // The last bytes may begin the END line.
      std::size_t keep = final ? 0 : std::min<std::size_t>(7, s.size() - i);
      i = s.size() - keep;
      pemBytes_ += i - start;
      if (final || pemBytes_ > kMaxPem)
        mode_ = Mode::Text;
      return mode_ == Mode::Text && i < s.size();
    }
    std::size_t dashes = s.find("-----", k + 8);
    std::size_t newline = s.find('\n', k + 8);
    if (dashes != std::string_view::npos && (newline == std::string_view::npos || dashes < newline))
      i = dashes + 5;
    else if (newline != std::string_view::npos)
      i = newline;
    else if (final || s.size() - k > 2 * kMaxPemLabel)
      i = s.size();
    else {
      i = k; // wait for the END line to complete
      pemBytes_ += i - start;
      return false;
    }
    mode_ = Mode::Text;
    return true;
  }
  case Mode::Text:
    return true;
  }
  return true;
}

void Redactor::settle(bool final) {
  std::string_view s = pending_;
  std::size_t i = 0;
  while (i < s.size()) {
    if (full()) {
      i = s.size();
      break;
    }
    if (mode_ != Mode::Text) {
      if (!swallow(i, final))
        break;
      continue;
    }
    char prev = i > 0 ? s[i - 1] : prev_;
    char c = s[i];
    Match m;
    Tool tool = Tool::None;
    if (!isAlnum(prev)) {
      if (isAlnum(c)) {
        m = firstOf({shapeAt(s, i, final), keywordAt(s, i, final)});
        if (m.kind == Match::None)
          tool = toolNamed(s, i);
      } else if (c == '-') {
        Match flag;
        if (lineTool_ != Tool::None && (isSpaceChar(prev) || (i == 0 && prev_ == '\n')))
          flag = toolFlagAt(s, i, lineTool_, final);
        m = firstOf({pemAt(s, i, final), flag, keywordAt(s, i, final)});
      } else if (c == '\xe5' || c == '\xe4') {
        m = chineseKeywordAt(s, i, final);
      }
    }
    if (m.kind == Match::None && c == ':')
      m = urlPasswordAt(s, i, final);
    if (m.kind == Match::More)
      break;
    if (m.kind == Match::Found) {
      bool visible = false;
      for (std::size_t k = i; k < m.end; ++k) {
        if (hidden_[k] == 0) {
          visible = true;
          if (k < m.keep)
            out_.push_back(s[k]);
        }
      }
      if (visible || m.then != Mode::Text)
        out_.append(kRedactedMark);
      mode_ = m.then;
      quote_ = m.quote;
      valueHead_.clear();
      for (std::size_t k = m.keep; k < m.end && valueHead_.size() < kHeadBytes; ++k)
        valueHead_.push_back(lower(s[k]));
      extended_ = !m.value;
      pemBytes_ = 0;
      i = m.end;
      if (mode_ == Mode::Text && m.value && i < s.size() && isBlank(s[i]) && isScheme(valueHead_))
        mode_ = Mode::ValueGap;
      continue;
    }
    if (hidden_[i] == 0)
      out_.push_back(c);
    if (c == '\n')
      lineTool_ = Tool::None;
    else if (tool != Tool::None)
      lineTool_ = tool;
    ++i;
  }
  if (i > 0)
    prev_ = s[i - 1];
  pending_.erase(0, i);
  hidden_.erase(0, i);
  if (full()) {
    pending_.clear();
    hidden_.clear();
  }
}

std::string redactText(std::string_view text) {
  Redactor r;
  r.append(text);
  r.finish();
  return r.text();
}

namespace {
bool keyNamesCredential(std::string_view key) {
  return namesCredential(key, 0, key.size()) ||
         [&] {
           std::string k;
           for (char c : key)
             k.push_back(lower(c));
           return k == "pwd" || k == "pass";
         }();
}
} // namespace

boost::json::value redactJson(const boost::json::value& v) {
  namespace bj = boost::json;
  switch (v.kind()) {
  case bj::kind::string: {
    // The texts made of a value show its start (and count its lines), so
    // only the start of a long value is read; of the rest only the line
    // breaks are kept, and nothing of it can be shown.
    std::string_view text = v.get_string();
    if (text.size() <= kMaxJsonText)
      return bj::value(redactText(text));
    std::string out = redactText(text.substr(0, kMaxJsonText));
    out.append(std::size_t(std::count(text.begin() + kMaxJsonText, text.end(), '\n')), '\n');
    return bj::value(std::move(out));
  }
  case bj::kind::array: {
    bj::array out;
    out.reserve(v.get_array().size());
    for (const auto& item : v.get_array())
      out.push_back(redactJson(item));
    return out;
  }
  case bj::kind::object: {
    bj::object out;
    for (const auto& [key, item] : v.get_object()) {
      bool secret = keyNamesCredential(key) && !item.is_null() && !item.is_bool() &&
                    !(item.is_string() && item.get_string().empty());
      out[key] = secret ? bj::value(kRedactedMark) : redactJson(item);
    }
    return out;
  }
  default: return v;
  }
}

} // namespace broadcast
