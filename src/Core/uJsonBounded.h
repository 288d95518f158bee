#pragma once
// Reading a JSON text within bounds. A parsed value takes many times its
// text: some 16 bytes a value, and as much again on the parser's stack while
// it reads (a 4-MB line of zeros takes over 100 MB). So a text from a client
// or an outside service is read in one of two ways, never counted by its
// bytes alone:
//   - one member of it, read without building the value (TopLevelString):
//     what routes a line (its token, its command, its id) keeps nothing of
//     the rest;
//   - a parse whose memory counts in the calling line's read meter
//     (Core/uReadMeter) while the value lives (TCountedJson): past a ceiling
//     the parse stops, EJsonTooLarge naming it, and nothing of it is kept.
//
//   std::string token = TopLevelString(line, "token");
//   TCountedJson counted;                      // declared before the value: it
//   json::value v = counted.Parse(body);       // gives the count back after it
//
// Threads: a TCountedJson is the calling line's, used on its thread. A value
// copied from it keeps its storage; once the TCountedJson is gone such a copy
// lives on uncounted, never dangling.

#include "Core/uJson.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace velmar {

class TReadMeter;

// The parse of a text stopped at a ceiling; what() names it as its client
// reads it ("o texto lido não cabe no limite …").
class EJsonTooLarge : public EJSONError {
 public:
  using EJSONError::EJSONError;
};

// The value of the member `name` of the top-level object of `text` when it
// is a string (the last such member, as a parse keeps), read in one pass
// that keeps nothing else; empty when the text is not a valid JSON object, or
// the member is missing or of another type (as JStr on the parsed value).
std::string TopLevelString(std::string_view text, std::string_view name);

class TCountedJson {
 public:
  // What a parse takes before anything is told: most lines' parse.
  static constexpr size_t kFree = 64 * 1024;

  // Counts in `meter` (the calling line's by default; none off a line) what
  // passes `free` bytes (counted elsewhere already, or too little to tell),
  // and stops past `cap` bytes (0: no cap of its own).
  explicit TCountedJson(TReadMeter* meter = CurrentMeter(), size_t cap = 0, size_t free = kFree);
  // Gives back what it counted.
  ~TCountedJson();
  TCountedJson(const TCountedJson&) = delete;
  TCountedJson& operator=(const TCountedJson&) = delete;

  // As JsonParse, the value and the parser's stack in this count: EJSONError
  // on bad JSON, EJsonTooLarge past the meter or the cap.
  json::value Parse(std::string_view text);
  // As Parse, but a parse stopped at a ceiling is an answer, not an
  // exception: the ceiling's text (as EJsonTooLarge names it), `value` left
  // as it was; empty when it fit, the value in `value`.
  std::string ParseWithin(std::string_view text, json::value& value);
  // For a value assigned a parse later (a move within one storage moves).
  const json::storage_ptr& Storage() const { return FStorage; }

 private:
  static TReadMeter* CurrentMeter();
  class TResource;
  TResource* FResource = nullptr;  // the one FStorage shares
  json::storage_ptr FStorage;
};

}  // namespace velmar
