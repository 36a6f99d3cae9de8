/*
 * Turns the raw content of Feishu messages into a flat list of text and media parts, and derives
 * plain text, media placeholders, times and mention names from such data. feishuMessagePartsToMaps
 * parses the content and picks a branch by message type; its parts then feed extractPlainText,
 * describePartsFromMaps and the Parts overload of replaceMentionKeys. Mentions travel separately:
 * readMentions builds the list that replaceMentionKeys and skipLeadingMentions both match through
 * keyAt. skipLeadingMentions looks for keys, so it has to see the text before replaceMentionKeys
 * has turned them into names. The functions keep no state between calls, and bad input yields an
 * empty result, a nullopt or the original text.
 */
#include "perception/content.h"

#include <charconv>
#include <cstdint>
#include <limits>

#include "intake/verify.h"
#include "support/json.h"
#include "support/text.h"

namespace perception {

namespace {

using support::anySlice;
using support::mapAny;
using support::member;
using support::toString;

using support::json::memberText;

// The content document; empty or unparsable content (or any JSON value that
// is not an object) counts as an empty object.
bj::object parseDocument(std::string_view rawContent) {
  if (support::trimSpace(rawContent).empty())
    return {};
  auto v = support::json::parse(rawContent);
  if (!v || !v->is_object())
    return {};
  return std::move(v->as_object());
}

// Callers may add keys to the returned object, as the link branch does with "href".
bj::object textPart(std::string t) {
  return bj::object{{"type", "text"}, {"text", std::move(t)}, {"format", "plain"}};
}

// Image keys and file keys both end up under "file_id", so later code tells them apart by "type".
bj::object mediaPart(std::string_view type, std::string fileId) {
  return bj::object{{"type", type}, {"file_id", std::move(fileId)}};
}

// A post uses one locale only: "zh_cn" when it is an object, else "en_us".
void appendPostParts(const bj::object& doc, Parts& out) {
  // The choice rests on the member being an object, not on what it holds: an empty "zh_cn" object
  // still wins over a filled "en_us" and yields no parts.
  const bj::object* body = mapAny(member(doc, "zh_cn"));
  if (body == nullptr)
    body = mapAny(member(doc, "en_us"));
  if (body == nullptr)
    return;
  if (std::string title = memberText(*body, "title"); !title.empty())
    out.push_back(textPart(std::move(title)));
  const bj::array* paragraphs = anySlice(member(*body, "content"));
  if (paragraphs == nullptr)
    return;
  for (const auto& p : *paragraphs) {
    // Paragraph limits are not kept. Elements of all paragraphs go into one list, and
    // extractPlainText later puts a newline between text parts, even those from the same
    // paragraph.
    const bj::array* elements = anySlice(&p);
    if (elements == nullptr)
      continue;
    for (const auto& e : *elements) {
      const bj::object* el = mapAny(&e);
      if (el == nullptr)
        continue;
      std::string tag = memberText(*el, "tag");
      if (tag == "text") {
        if (std::string t = memberText(*el, "text"); !t.empty())
          out.push_back(textPart(std::move(t)));
      } else if (tag == "a") {
        // A link without text shows its address instead. href is copied into t, not moved, because
        // it is still needed for the "href" key.
        std::string t = memberText(*el, "text");
        std::string href = memberText(*el, "href");
        if (t.empty())
          t = href;
        if (!t.empty() || !href.empty()) {
          auto part = textPart(std::move(t));
          part["href"] = std::move(href);
          out.push_back(std::move(part));
        }
      } else if (tag == "at") {
        // When user_id is itself a mention key such as "@_user_1", the part reads "@@_user_1";
        // replaceMentionKeys removes the doubled "@".
        std::string who = memberText(*el, "user_id");
        if (who.empty())
          who = memberText(*el, "user_name");
        if (!who.empty())
          out.push_back(textPart("@" + who));
      } else if (tag == "img") {
        if (std::string key = memberText(*el, "image_key"); !key.empty())
          out.push_back(mediaPart("image", std::move(key)));
      }
    }
  }
}

// Succeeds when the whole string is one number that fits 64 bits. parseFeishuTime relies on this
// to tell a Unix count from a date.
std::optional<std::int64_t> parseInt64(std::string_view s) {
  // A leading "+" is accepted like a "-"; from_chars takes only the latter.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // Without this check "+-5" would lose its plus sign and parse as -5.
    if (!s.empty() && s.front() == '-')
      return std::nullopt;
  }
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops at the first character it cannot use, so "2024-01-02" yields 2024 with end at
  // the dash; comparing end with the end of the input rejects that.
  if (ec != std::errc() || end != s.data() + s.size())
    return std::nullopt;
  return n;
}

using TimePoint = std::chrono::system_clock::time_point;

// count * unit as a time point, or nothing when the nanosecond count would
// overflow the clock's 64-bit representation.
std::optional<TimePoint> fromUnix(std::int64_t count, std::int64_t nanosPerUnit, std::int64_t extraNanos = 0) {
  std::int64_t ns = 0;
  // In seconds the limit is 9223372036, so a count of 10000000000 gives nothing instead of a
  // wrapped time.
  if (__builtin_mul_overflow(count, nanosPerUnit, &ns) || __builtin_add_overflow(ns, extraNanos, &ns))
    return std::nullopt;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns)));
}

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February therefore
  // belong to the year before.
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years, which keeps yoe within 0 to
  // 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // (153 * month + 2) / 5 gives the days before a month counted from March = 0: April is 1, and
  // 155 / 5 = 31. The -3 wraps in unsigned arithmetic and still gives the right month.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01 the era is 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM), with every field in range.
std::optional<TimePoint> parseRfc3339(std::string_view s) {
  // Reads exactly n digits at pos. The length test comes first, so input that is too short ends in
  // nullopt rather than a read past the end.
  auto digits = [&](size_t pos, size_t n) -> std::optional<int> {
    if (pos + n > s.size())
      return std::nullopt;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9')
        return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto at = [&](size_t pos, char c) { return pos < s.size() && s[pos] == c; };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || !at(4, '-') || !at(7, '-') ||
      !(at(10, 'T') || at(10, 't')) || !at(13, ':') || !at(16, ':'))
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month range is tested before kDays is indexed, and short-circuiting keeps the index within
  // the table. A leap second, written as :60, is rejected.
  if (*month < 1 || *month > 12 || *day < 1 ||
      *day > kDays[*month - 1] + (*month == 2 && leapYear(*year) ? 1 : 0) || *hour > 23 ||
      *minute > 59 || *second > 59)
    return std::nullopt;

  // 19 is the length of "YYYY-MM-DDTHH:MM:SS", so i stands at the fraction or the zone.
  size_t i = 19;
  std::int64_t nanos = 0;
  if (at(i, '.')) {
    size_t start = ++i;
    // The first digit counts 100000000 ns: ".25" adds 200000000 + 50000000. After nine digits
    // scale is 0, so longer fractions cannot overflow nanos.
    std::int64_t scale = 100000000;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      nanos += (s[i] - '0') * scale; // digits past nanoseconds are dropped
      scale /= 10;
    }
    if (i == start)
      return std::nullopt;
  }
  std::int64_t offsetSeconds = 0;
  if (at(i, 'Z') || at(i, 'z')) {
    if (i + 1 != s.size())
      return std::nullopt;
  } else if (at(i, '+') || at(i, '-')) {
    auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
    // The offset must end the string, so trailing characters fail here just as they do after "Z".
    if (i + 6 != s.size() || !oh || !at(i + 3, ':') || !om || *oh > 23 || *om > 59)
      return std::nullopt;
    offsetSeconds = (*oh * 3600 + *om * 60) * (s[i] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // Subtracting the offset converts local time to UTC: 08:00:00+08:00 has offset 28800 and becomes
  // 00:00:00. The multiplication runs in 64 bits because daysFromCivil returns int64_t.
  std::int64_t seconds = daysFromCivil(*year, unsigned(*month), unsigned(*day)) * 86400 +
                         *hour * 3600 + *minute * 60 + *second - offsetSeconds;
  return fromUnix(seconds, 1000000000, nanos);
}

} // namespace

Parts feishuMessagePartsToMaps(std::string_view messageType, std::string_view rawContent,
                               std::string_view /*messageId*/) {
  Parts out;
  bj::object doc = parseDocument(rawContent);
  // A missing key adds no part, so the result may be empty even for a known message type.
  auto media = [&](std::string_view partType, std::string_view key) {
    if (std::string id = memberText(doc, key); !id.empty())
      out.push_back(mediaPart(partType, std::move(id)));
  };
  if (messageType == "text") {
    // Content that is not JSON is passed on as the text itself. Valid JSON without a text yields
    // no part, so raw JSON is not shown as if the user had typed it.
    if (std::string t = memberText(doc, "text"); !t.empty())
      out.push_back(textPart(std::move(t)));
    else if (!rawContent.empty() && !support::json::isJson(rawContent))
      out.push_back(textPart(std::string(rawContent)));
  } else if (messageType == "post") {
    appendPostParts(doc, out);
  } else if (messageType == "image") {
    media("image", "image_key");
  } else if (messageType == "file") {
    if (std::string id = memberText(doc, "file_key"); !id.empty()) {
      auto part = mediaPart("file", std::move(id));
      // Stored even when empty; describePartsFromMaps then falls back to the file_id.
      part["file_name"] = memberText(doc, "file_name");
      out.push_back(std::move(part));
    }
  } else if (messageType == "audio") {
    media("audio", "file_key");
  } else if (messageType == "media" || messageType == "video") {
    media("video", "file_key");
  } else if (messageType == "sticker") {
    media("sticker", "file_key");
  } else if (std::string t = extractTextContent(rawContent, messageType); !t.empty()) {
    // Unknown types land here. A JSON object with neither a text nor a locale body comes through
    // as its trimmed JSON source.
    out.push_back(textPart(std::move(t)));
  }
  return out;
}

std::string extractTextContent(std::string_view rawContent, std::string_view messageType) {
  std::string_view trimmed = support::trimSpace(rawContent);
  if (trimmed.empty())
    return {};
  auto v = support::json::parse(trimmed);
  // JSON that is not an object is returned as written, so a bare "hi" keeps its quotes.
  if (!v || !v->is_object())
    return std::string(trimmed);
  const bj::object& doc = v->get_object();
  if (std::string t = memberText(doc, "text"); !t.empty())
    return t;
  for (std::string_view locale : {"zh_cn", "en_us"}) {
    const bj::object* body = mapAny(member(doc, locale));
    if (body == nullptr)
      continue;
    if (std::string title = memberText(*body, "title"); !title.empty())
      return title;
    // With a message type given, the first locale object found settles the result: if it has no
    // title the answer is empty and "en_us" is not tried after "zh_cn". Without a type the search
    // goes on and may end at the raw JSON below.
    if (!messageType.empty())
      return {};
  }
  return std::string(trimmed);
}

// Non-text and empty parts leave no blank line: text, image, text gives two lines. A link
// contributes its text, not its "href".
std::string extractPlainText(const Parts& parts) {
  std::string out;
  bool first = true;
  for (const auto& p : parts) {
    if (memberText(p, "type") != "text")
      continue;
    std::string t = memberText(p, "text");
    if (t.empty())
      continue;
    if (!first)
      out += '\n';
    out += t;
    first = false;
  }
  return out;
}

// Text parts add nothing. An image followed by a file named a.pdf gives "[图片] [文件: a.pdf]".
std::string describePartsFromMaps(std::string_view /*messageType*/, const Parts& parts) {
  std::string out;
  auto add = [&](std::string_view piece) {
    if (!out.empty())
      out += ' ';
    out += piece;
  };
  for (const auto& p : parts) {
    std::string type = memberText(p, "type");
    if (type == "audio") {
      add("[语音]");
    } else if (type == "image") {
      add("[图片]");
    } else if (type == "video") {
      add("[视频]");
    } else if (type == "sticker") {
      add("[表情]");
    } else if (type == "file") {
      std::string name = memberText(p, "file_name");
      if (name.empty())
        name = memberText(p, "file_id");
      if (!name.empty())
        add("[文件: " + name + "]");
    }
  }
  return out;
}

std::optional<TimePoint> parseFeishuTime(std::string_view raw) {
  std::string_view s = support::trimSpace(raw);
  if (s.empty())
    return std::nullopt;
  if (auto n = parseInt64(s)) {
    // Counts up to 1000000000000 are read as seconds, larger ones as milliseconds: 1700000000 and
    // 1700000000000 give the same moment. Negative counts are read as seconds too.
    if (*n <= 1000000000000LL)
      return fromUnix(*n, 1000000000);
    return fromUnix(*n, 1000000);
  }
  // A number too large for 64 bits also gets here and fails, since it has no dash after four
  // digits.
  return parseRfc3339(s);
}

std::string feishuMentionName(const bj::array* mentions, std::string_view userId) {
  if (mentions == nullptr || mentions->empty() || userId.empty())
    return {};
  for (const auto& m : *mentions) {
    const bj::object* mention = mapAny(&m);
    if (mention == nullptr)
      continue;
    // An entry without a name is passed over before its id is compared, so a later entry with the
    // same id can still supply one.
    std::string name(support::trimSpace(memberText(*mention, "name")));
    if (name.empty())
      continue;
    std::string id = support::firstNonEmpty({memberText(*mention, "key"), memberText(*mention, "user_id")});
    // Ids inside an "id" object take precedence over the entry's own key and user_id. A single id
    // is compared per entry, so one that has an open_id is not found by its user_id.
    if (const bj::object* ids = mapAny(member(*mention, "id")))
      id = support::firstNonEmpty(
          {memberText(*ids, "open_id"), memberText(*ids, "user_id"), memberText(*ids, "union_id"), id});
    if (id == userId)
      return name;
  }
  return {};
}

namespace {

// Just ASCII counts, so Chinese text directly after a key does not stop the key from matching.
bool keyCharacter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Index of the longest key that stands at text[pos] as a whole word (not
// followed by another letter, digit or underscore); npos when none does.
std::size_t keyAt(std::string_view text, std::size_t pos, const std::vector<Mention>& mentions) {
  std::size_t best = std::string_view::npos;
  for (std::size_t i = 0; i < mentions.size(); ++i) {
    // Keys must not be empty, because key.back() is read below; readMentions leaves such entries
    // out.
    const std::string& key = mentions[i].key;
    if (!text.substr(pos).starts_with(key))
      continue;
    std::size_t end = pos + key.size();
    // Keeps "@_user_1" from matching the start of "@_user_10".
    if (end < text.size() && keyCharacter(text[end]) && keyCharacter(key.back()))
      continue;
    // The strict comparison lets the first of two equal keys win.
    if (best == std::string_view::npos || key.size() > mentions[best].key.size())
      best = i;
  }
  return best;
}

} // namespace

std::vector<Mention> readMentions(const bj::array* mentions) {
  std::vector<Mention> out;
  if (mentions == nullptr)
    return out;
  for (const auto& m : *mentions) {
    const bj::object* mention = mapAny(&m);
    if (mention == nullptr)
      continue;
    std::string key = memberText(*mention, "key");
    if (key.empty())
      continue;
    // Entries without a name are kept: skipLeadingMentions can still skip their key, and
    // replaceMentionKeys copies it unchanged.
    out.push_back(Mention{std::move(key), std::string(support::trimSpace(memberText(*mention, "name")))});
  }
  return out;
}

std::string replaceMentionKeys(std::string_view text, const std::vector<Mention>& mentions) {
  // Keys are tried at "@" alone, so text without one cannot change.
  if (mentions.empty() || text.find('@') == std::string_view::npos)
    return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t m = text[pos] == '@' ? keyAt(text, pos, mentions) : std::string_view::npos;
    if (m == std::string_view::npos || mentions[m].name.empty()) {
      // A nameless key is copied whole, so no other key is matched inside it. Otherwise one byte
      // is copied, which passes multi-byte characters through intact.
      std::size_t len = m == std::string_view::npos ? 1 : mentions[m].key.size();
      out.append(text.substr(pos, len));
      pos += len;
      continue;
    }
    // A post's mention element reads "@" and the key; the name takes the
    // place of both.
    if (mentions[m].key.starts_with('@') && pos > 0 && text[pos - 1] == '@' && !out.empty() &&
        out.back() == '@')
      out.pop_back();
    // For "@@_user_1" and the name Bot, the first "@" was copied as plain text and has just been
    // taken back, so the result is "@Bot" and not "@@Bot".
    out += '@';
    out += mentions[m].name;
    // Moves past the key in the source text; the inserted name is not scanned, so a key inside a
    // name is not replaced again.
    pos += mentions[m].key.size();
  }
  return out;
}

void replaceMentionKeys(Parts& parts, const std::vector<Mention>& mentions) {
  if (mentions.empty())
    return;
  for (auto& part : parts) {
    if (toString(member(part, "type")) != "text")
      continue;
    bj::value* text = part.if_contains("text");
    if (text == nullptr || !text->is_string())
      continue;
    // The result is built as a separate string first, because the view passed in points into the
    // value that is then overwritten.
    std::string replaced = replaceMentionKeys(std::string_view(text->get_string()), mentions);
    *text = replaced;
  }
}

// Returns a view into text, so the caller must keep that text alive. "@_user_1 @_user_2 hi"
// becomes "hi".
std::string_view skipLeadingMentions(std::string_view text, const std::vector<Mention>& mentions) {
  auto skipBlanks = [](std::string_view& t) {
    for (;;) {
      if (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' ||
                         t.front() == '\r'))
        t.remove_prefix(1);
      else if (t.starts_with("\xc2\xa0"))
        t.remove_prefix(2);
      else
        return;
    }
  };
  std::string_view rest = text;
  bool skipped = false;
  for (;;) {
    // Blanks are skipped on a copy, so rest moves forward only once a mention has been found
    // behind them.
    std::string_view probe = rest;
    skipBlanks(probe);
    std::size_t m = probe.starts_with('@') ? keyAt(probe, 0, mentions) : std::string_view::npos;
    if (m == std::string_view::npos)
      break;
    rest = probe.substr(mentions[m].key.size());
    skipped = true;
  }
  // Text that does not begin with a mention keeps its leading blanks.
  if (!skipped)
    return text;
  skipBlanks(rest);
  return rest;
}

} // namespace perception
