#include "chat/split.h"

#include <algorithm>
#include <optional>

#include "support/json.h"
#include "support/text.h"

namespace chat {

std::size_t requestTextSize(std::string_view text) {
  std::string once;
  once.reserve(text.size() + text.size() / 8 + 2);
  support::json::appendQuoted(once, text);
  std::string twice;
  twice.reserve(once.size() + once.size() / 4 + 2);
  support::json::appendQuoted(twice, std::string_view(once).substr(1, once.size() - 2));
  return twice.size() - 2;
}

namespace {

enum class Kind { Plain, Blank, FenceOpen, FenceBody, FenceClose, TableHead, TableDelim, TableRow };

bool isTableLine(Kind k) { return k == Kind::TableHead || k == Kind::TableDelim || k == Kind::TableRow; }

struct Line {
  std::string_view text; // with its "\n", when it has one
  Kind kind = Kind::Plain;
  std::size_t block = 0; // the fence or table it belongs to
};

// A fenced code block or a table: what opens it again in a later piece.
struct Block {
  std::string open;  // fence: the opening line with "\n"
  std::string close; // fence: the closing fence
  std::string head;  // table: the header line with "\n"
  std::string delim; // table: the delimiter line with "\n"
};

std::string_view withoutNewline(std::string_view line) {
  if (!line.empty() && line.back() == '\n')
    line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  return line;
}

std::string withNewline(std::string_view line) {
  std::string s(line);
  if (s.empty() || s.back() != '\n')
    s.push_back('\n');
  return s;
}

bool isBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

std::size_t indent(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && i < 3 && s[i] == ' ')
    ++i;
  return i;
}

struct Fence {
  char ch;
  std::size_t len;
};

// A fence opening line: up to three spaces, then three or more backticks
// (with no backtick in the info string after them) or tildes.
std::optional<Fence> fenceOpen(std::string_view line) {
  line = withoutNewline(line);
  std::size_t i = indent(line);
  if (i >= line.size() || (line[i] != '`' && line[i] != '~'))
    return std::nullopt;
  const char ch = line[i];
  std::size_t j = i;
  while (j < line.size() && line[j] == ch)
    ++j;
  if (j - i < 3)
    return std::nullopt;
  if (ch == '`' && line.substr(j).find('`') != std::string_view::npos)
    return std::nullopt;
  return Fence{ch, j - i};
}

// A line that closes the fence: at least as many of its characters, then
// only spaces.
bool fenceCloses(std::string_view line, Fence f) {
  line = withoutNewline(line);
  std::size_t i = indent(line);
  std::size_t j = i;
  while (j < line.size() && line[j] == f.ch)
    ++j;
  if (j - i < f.len)
    return false;
  return std::all_of(line.begin() + std::ptrdiff_t(j), line.end(),
                     [](char c) { return c == ' ' || c == '\t'; });
}

std::string_view trimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The cells of a table row, outer pipes removed; an escaped "\|" is no cell
// boundary.
std::vector<std::string_view> cells(std::string_view line) {
  std::string_view s = trimBlank(line);
  if (!s.empty() && s.front() == '|')
    s.remove_prefix(1);
  if (!s.empty() && s.back() == '|' && !(s.size() >= 2 && s[s.size() - 2] == '\\'))
    s.remove_suffix(1);
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == '|') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(s.substr(start));
  return out;
}

bool hasPipe(std::string_view line) { return line.find('|') != std::string_view::npos; }

// "| --- | :-: |": every cell dashes with optional colons at either end.
bool delimiterRow(std::string_view line) {
  if (!hasPipe(line))
    return false;
  for (std::string_view cell : cells(line)) {
    cell = trimBlank(cell);
    if (!cell.empty() && cell.front() == ':')
      cell.remove_prefix(1);
    if (!cell.empty() && cell.back() == ':')
      cell.remove_suffix(1);
    if (cell.empty() || cell.find_first_not_of('-') != std::string_view::npos)
      return false;
  }
  return true;
}

struct Classified {
  std::vector<Line> lines;
  std::vector<Block> blocks;
  std::size_t tables = 0;
};

Classified classify(std::string_view text, bool tables) {
  Classified c;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    c.lines.push_back(Line{text.substr(start, end - start)});
    start = end;
  }
  auto& lines = c.lines;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    Line& l = lines[i];
    if (auto f = fenceOpen(l.text)) {
      const std::size_t block = c.blocks.size();
      c.blocks.push_back(Block{withNewline(withoutNewline(l.text)), std::string(f->len, f->ch), {}, {}});
      l.kind = Kind::FenceOpen;
      l.block = block;
      for (++i; i < lines.size(); ++i) {
        lines[i].block = block;
        if (fenceCloses(lines[i].text, *f)) {
          lines[i].kind = Kind::FenceClose;
          break;
        }
        lines[i].kind = Kind::FenceBody;
      }
      continue;
    }
    if (isBlank(l.text)) {
      l.kind = Kind::Blank;
      continue;
    }
    if (tables && hasPipe(l.text) && i + 1 < lines.size() && delimiterRow(lines[i + 1].text) &&
        cells(l.text).size() == cells(lines[i + 1].text).size()) {
      const std::size_t block = c.blocks.size();
      c.blocks.push_back(Block{{}, {}, withNewline(l.text), withNewline(lines[i + 1].text)});
      ++c.tables;
      l.kind = Kind::TableHead;
      l.block = block;
      lines[++i].kind = Kind::TableDelim;
      lines[i].block = block;
      while (i + 1 < lines.size() && !isBlank(lines[i + 1].text) && !fenceOpen(lines[i + 1].text)) {
        lines[++i].kind = Kind::TableRow;
        lines[i].block = block;
      }
    }
  }
  return c;
}

class Splitter {
public:
  Splitter(Classified c, SplitLimits limits)
      : lines_(std::move(c.lines)), blocks_(std::move(c.blocks)), limits_(limits) {
    // A block whose opening alone takes a good part of a piece is cut as
    // plain lines: opening it again in every piece would leave little room.
    std::vector<bool> plain(blocks_.size());
    for (std::size_t b = 0; b < blocks_.size(); ++b)
      plain[b] = 4 * requestTextSize(blocks_[b].open + blocks_[b].head + blocks_[b].delim) >
                 limits_.budget;
    for (Line& l : lines_)
      if (l.kind != Kind::Plain && l.kind != Kind::Blank && plain[l.block])
        l.kind = Kind::Plain;
  }

  std::vector<std::string> run() {
    const std::size_t budget = limits_.budget;
    for (std::size_t i = 0; i < lines_.size();) {
      Line& l = lines_[i];
      Step step = plan(l);
      const std::size_t add = requestTextSize(step.prefix) + requestTextSize(l.text);
      const std::size_t close = requestTextSize(closer(step.after, l.text.back() == '\n'));
      if (cost_ + add + close <= budget) {
        if (l.kind == Kind::FenceOpen || l.kind == Kind::TableHead) {
          blockStart_ = mark(i);
          bodyTaken_ = false;
        } else if (l.kind == Kind::FenceBody || l.kind == Kind::FenceClose ||
                   l.kind == Kind::TableRow) {
          bodyTaken_ = true;
        }
        take(step, l.text, add);
        if (l.kind == Kind::Blank && state_.open == Open::None)
          paragraphEnd_ = mark(i + 1);
        ++i;
        continue;
      }
      if (l.kind == Kind::FenceClose && state_.open == Open::Fence && state_.block == l.block) {
        // The closing fence the piece ends with stands for this one.
        emit();
        ++i;
        continue;
      }
      // A line too long for any piece is cut between characters, its first
      // part filling what this piece has left.
      const bool cutLine = add + close > budget;
      if (!cutLine) {
        if (paragraphEnd_ && 2 * paragraphEnd_->cost >= budget) {
          i = rollBack(*paragraphEnd_);
          emit();
          continue;
        }
        const bool onlyOpening = blockStart_ && !bodyTaken_;
        if (onlyOpening && blockStart_->taken > 0) {
          // A block never ends a piece with its opening alone.
          i = rollBack(*blockStart_);
          emit();
          continue;
        }
        if (!onlyOpening && taken_ > 0) {
          emit();
          continue;
        }
      }
      const std::size_t used =
          cost_ + requestTextSize(step.prefix) + requestTextSize(closer(step.after, false));
      std::size_t cut = fittingPrefix(l.text, budget > used ? budget - used : 0);
      if (cut == 0 && taken_ > 0) {
        emit();
        continue;
      }
      if (cut == 0) // not one character fits: one goes anyway, so that cutting ends
        cut = std::max<std::size_t>(1, support::decodeRune(l.text, 0).len);
      take(step, l.text.substr(0, cut), 0);
      bodyTaken_ = true;
      l.text.remove_prefix(cut);
      emit();
      if (l.text.empty())
        ++i;
    }
    if (taken_ > 0)
      emit();
    return std::move(pieces_);
  }

private:
  enum class Open { None, Fence, Table, Code };
  struct State {
    Open open = Open::None;
    std::size_t block = 0;
  };
  struct Step {
    std::string prefix; // written before the line
    State after;
    bool newTable = false;
  };
  // The piece as it was before a line: where to cut it back to.
  struct Mark {
    std::size_t next; // the line the next piece starts with
    std::size_t size; // of out_
    std::size_t cost;
    std::size_t taken;
    State state;
    std::size_t tables;
  };

  Mark mark(std::size_t next) const { return Mark{next, out_.size(), cost_, taken_, state_, tables_}; }

  std::size_t rollBack(const Mark& m) {
    out_.resize(m.size);
    cost_ = m.cost;
    taken_ = m.taken;
    state_ = m.state;
    tables_ = m.tables;
    return m.next;
  }

  // What adding the line to the current piece writes before it, and the
  // state after it.
  Step plan(const Line& l) const {
    Step s;
    State cur = state_;
    if (cur.open == Open::Code && !(isTableLine(l.kind) && l.block == cur.block)) {
      s.prefix += "```\n";
      cur = {};
    }
    switch (l.kind) {
    case Kind::Plain:
    case Kind::Blank:
      break;
    case Kind::FenceOpen:
      s.after = {Open::Fence, l.block};
      break;
    case Kind::FenceBody:
    case Kind::FenceClose:
      if (!(cur.open == Open::Fence && cur.block == l.block))
        s.prefix += blocks_[l.block].open;
      if (l.kind == Kind::FenceBody)
        s.after = {Open::Fence, l.block};
      break;
    case Kind::TableHead:
    case Kind::TableDelim:
    case Kind::TableRow:
      if ((cur.open == Open::Table || cur.open == Open::Code) && cur.block == l.block) {
        s.after = cur;
        break;
      }
      if (tables_ < limits_.maxTables) {
        s.newTable = true;
        s.after = {Open::Table, l.block};
        if (l.kind != Kind::TableHead)
          s.prefix += blocks_[l.block].head;
        if (l.kind == Kind::TableRow)
          s.prefix += blocks_[l.block].delim;
      } else {
        s.prefix += "```\n";
        s.after = {Open::Code, l.block};
      }
      break;
    }
    return s;
  }

  // What ends the piece in this state.
  std::string closer(State st, bool endsWithNewline) const {
    std::string nl = endsWithNewline ? "" : "\n";
    if (st.open == Open::Fence)
      return nl + blocks_[st.block].close;
    if (st.open == Open::Code)
      return nl + "```";
    return {};
  }

  void take(const Step& step, std::string_view text, std::size_t cost) {
    out_ += step.prefix;
    out_ += text;
    cost_ += cost != 0 ? cost : requestTextSize(step.prefix) + requestTextSize(text);
    state_ = step.after;
    if (step.newTable)
      ++tables_;
    ++taken_;
  }

  void emit() {
    out_ += closer(state_, !out_.empty() && out_.back() == '\n');
    if (!isBlank(out_))
      pieces_.push_back(std::move(out_));
    out_.clear();
    cost_ = 0;
    state_ = {};
    tables_ = 0;
    taken_ = 0;
    paragraphEnd_.reset();
    blockStart_.reset();
    bodyTaken_ = false;
  }

  // Bytes of the longest prefix of text, ending between characters, whose
  // size is within room; 0 when not even one character fits.
  static std::size_t fittingPrefix(std::string_view text, std::size_t room) {
    // Every byte takes at least one byte in the request, so no prefix
    // longer than room fits.
    std::vector<std::size_t> ends;
    for (std::size_t i = 0; i < text.size() && i < room + 4;) {
      auto r = support::decodeRune(text, i);
      i += r.len == 0 ? 1 : r.len;
      ends.push_back(i);
    }
    std::size_t lo = 0, hi = ends.size(); // ends[0, lo) fit
    while (lo < hi) {
      std::size_t mid = (lo + hi) / 2;
      if (requestTextSize(text.substr(0, ends[mid])) <= room)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo == 0 ? 0 : ends[lo - 1];
  }

  std::vector<Line> lines_;
  std::vector<Block> blocks_;
  SplitLimits limits_;
  std::vector<std::string> pieces_;
  std::string out_;
  std::size_t cost_ = 0;
  State state_;
  std::size_t tables_ = 0; // tables shown as tables in this piece
  std::size_t taken_ = 0;  // lines and parts of lines in this piece
  std::optional<Mark> paragraphEnd_;
  std::optional<Mark> blockStart_; // before the latest fence or table opened
  bool bodyTaken_ = false;         // a line of that block's body is in the piece
};

} // namespace

std::vector<std::string> splitMarkdown(std::string_view text, const SplitLimits& limits) {
  const bool tables = limits.maxTables != SIZE_MAX && text.find('|') != std::string_view::npos;
  const bool fits = requestTextSize(text) <= limits.budget;
  if (fits && !tables)
    return {std::string(text)};
  Classified c = classify(text, tables);
  if (fits && c.tables <= limits.maxTables)
    return {std::string(text)};
  auto pieces = Splitter(std::move(c), limits).run();
  if (pieces.empty())
    pieces.emplace_back(text);
  return pieces;
}

} // namespace chat
