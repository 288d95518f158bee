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

}  // namespace velmar
