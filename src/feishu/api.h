#pragma once
// Text and URL helpers of the Feishu calls.

#include <cstddef>
#include <string>
#include <string_view>

namespace feishu {

// First n bytes of s (a cut by bytes, no mark).
std::string truncateBytes(std::string_view s, size_t n);
// Last n bytes of the trimmed s behind a leading "…" when longer than n.
std::string tailBytes(std::string_view s, size_t n);
// Percent-escapes a value as one URL path segment / as one query value.
std::string escapePathSegment(std::string_view s);
std::string escapeQueryValue(std::string_view s);
// Final element of a path ("a/b/c.png" -> "c.png").
std::string baseName(std::string_view path);
// A file name for the n-th file of one name in a folder: the name itself for
// n = 1, then "report (2).csv", "report (3).csv", ... (the number before the
// last extension), shortened at a character boundary to fit one path element.
std::string numberedFileName(std::string_view name, int n);

} // namespace feishu
