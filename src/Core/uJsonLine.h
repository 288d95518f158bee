#pragma once
// The member names of a request line's top-level object, found in one pass
// without a parse and without copying the line: the hot paths (the ping,
// routing a command to the outside-call pool) look at a line before anything
// parses it.

#include <cstddef>
#include <string_view>

namespace velmar {

// How a walk over the member names of a line ended.
enum class TKeyWalk {
  kEnd,          // the line was read to its end
  kStopped,      // the visitor asked to stop
  kUnterminated  // a string runs to the end of the line
};

// Calls `onKey(quote, close, escaped)` for every member name of the
// top-level object of `line`, in order: `quote` and `close` are the indexes
// of the name's opening and closing quotes, `escaped` whether the name holds
// a backslash escape. The visitor returns false to stop the walk; it may move
// `close` forward to the last character it read itself (the member's value),
// and the walk goes on after it. Text inside strings and nested values is
// never taken for a name.
template <class OnKey>
TKeyWalk WalkTopLevelKeys(std::string_view line, OnKey&& onKey) {
  int depth = 0;
  char previous = 0;  // last character outside strings that is not a blank
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      const size_t quote = i;
      bool escaped = false;
      for (++i; i < line.size() && line[i] != '"'; ++i)
        if (line[i] == '\\') {
          escaped = true;
          ++i;
        }
      if (i >= line.size()) return TKeyWalk::kUnterminated;
      const bool isKey = depth == 1 && (previous == '{' || previous == ',');
      previous = '"';
      if (isKey && !onKey(quote, i, escaped)) return TKeyWalk::kStopped;
      continue;
    }
    if (c == '{' || c == '[')
      ++depth;
    else if (c == '}' || c == ']')
      --depth;
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') previous = c;
  }
  return TKeyWalk::kEnd;
}

// The value of the first top-level member named `name` when it is a plain
// string (no escape in it or in the names before it), read from the first
// bytes of a line that may not have arrived whole; empty when those bytes
// hold none.
inline std::string_view LeadingStringMember(std::string_view head, std::string_view name) {
  const auto blank = [&](size_t j) { return head[j] == ' ' || head[j] == '\t' || head[j] == '\r' || head[j] == '\n'; };
  std::string_view value;
  WalkTopLevelKeys(head, [&](size_t quote, size_t& close, bool escaped) {
    if (escaped) return false;
    if (head.substr(quote + 1, close - quote - 1) != name) return true;
    size_t j = close + 1;
    while (j < head.size() && blank(j)) ++j;
    if (j >= head.size() || head[j] != ':') return false;
    ++j;
    while (j < head.size() && blank(j)) ++j;
    if (j >= head.size() || head[j] != '"') return false;
    const size_t end = head.find_first_of("\"\\", j + 1);
    if (end != std::string_view::npos && head[end] == '"') value = head.substr(j + 1, end - j - 1);
    return false;
  });
  return value;
}

}  // namespace velmar
