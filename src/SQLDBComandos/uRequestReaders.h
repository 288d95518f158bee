#pragma once
// Readers of request members (and of the rows a query returned) shared by
// every command. Each names its rule once; a module that needs another rule
// adds it here under its own name rather than a local copy.
//
//   const int32_t cod = ParamInt(params, "cod");
//   const int64_t id = ParamId(params, "id");
//   const std::string titulo = ParamTextOr(params, "titulo", "Sem título");

#include "uServerTypes.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace velmar {

// A text member, trimmed; a missing member or one of another JSON type
// reads as `def`.
std::string ParamText(const json::object& params, std::string_view key, std::string_view def = "");
// ParamText, with `def` also for a text that is empty once trimmed.
std::string ParamTextOr(const json::object& params, std::string_view key, std::string_view def);
// An integer member in the 32-bit range; anything else (a fraction, a text,
// a number out of range) reads as `def`.
int32_t ParamInt(const json::object& params, std::string_view key, int32_t def = 0);
// A 64-bit id: an integral JSON number (a whole double included) or a text
// holding one; anything else is 0.
int64_t ParamId(const json::object& params, std::string_view key);
// A 64-bit integer member or a text holding one; anything else (a double
// included) is 0.
int64_t ParamInt64(const json::object& params, std::string_view key);
// A number member, or a text holding one, as the value converter reads it;
// anything else reads as `def`.
double ParamNum(const json::object& params, std::string_view key, double def = 0);
// An integer column of a row; anything else (NULL, a fraction) is 0.
int32_t RowInt32(const json::object& row, std::string_view key);

}  // namespace velmar
