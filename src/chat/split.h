#pragma once
// Cutting a markdown text into pieces that each fit one card message. Feishu
// refuses a card whose send request is over its size limit, so a long answer
// or command reply goes out as several cards in order. Pure functions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace chat {

// Bytes a text takes in a card message's send request: it is written as a
// JSON string into the card's JSON, and that JSON text is itself a JSON
// string of the request body. The measure adds up: the size of a text is
// the sum of the sizes of its characters.
std::size_t requestTextSize(std::string_view text);

struct SplitLimits {
  // What one piece may take, measured by requestTextSize, closing fences
  // included.
  std::size_t budget = 0;
  // Markdown tables one piece may show as tables; further tables of the
  // piece become fenced code blocks. SIZE_MAX: tables are left as written.
  std::size_t maxTables = SIZE_MAX;
};

// Pieces in order. A text within the limits is the one piece, unchanged.
// Otherwise the text is cut at paragraph ends (blank lines) when that fills
// at least half a piece, else at line ends; a line longer than a piece is
// cut between characters, never inside a UTF-8 sequence. A fenced code
// block cut in two is closed at the end of its first piece and opened again
// with the same fence and info string at the start of the next; a table cut
// in two repeats its header rows. Apart from those fences and headers, and
// from pieces of white space only, which are left out, the pieces joined
// are the text.
std::vector<std::string> splitMarkdown(std::string_view text, const SplitLimits& limits);

} // namespace chat
