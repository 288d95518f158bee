#pragma once
// Strict readers of request members for the fiscal commands. Each keeps the
// rule of the documents that use it, so two readers of one name never differ:
//   FiscalSafeInt, SafeInt    a number or a text holding a whole number;
//   SafeFloat                 a number or a text with "," or "." decimals;
//   GetStr, GetFloat          any scalar as text; an amount (CT-e, NFS-e);
//   MDFeNumber, MDFeInteger   like SafeFloat, but a bad value is refused
//                             with a message naming the member.
// Texts are read with "." as the decimal point, never the process's format.

#include "Core/uJson.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace velmar {

// A number gives its value (rounded half to even when it has a fraction); a
// text is trimmed and read as a whole number; anything else, or a value
// beyond 32 bits, the default.
int32_t FiscalSafeInt(const json::object& obj, std::string_view name, int32_t def);
int32_t SafeInt(const json::object& obj, std::string_view name, int32_t def);
// A number, or a trimmed text whose "," become "."; else the default.
double SafeFloat(const json::object& obj, std::string_view name, double def);

// Text of a string, number or boolean member; empty when missing or null.
std::string GetStr(const json::object& obj, std::string_view name);
// A number, or a text with "." or "," decimals; else the default.
double GetFloat(const json::object& obj, std::string_view name, double def);

// Missing or null: the default. A number, or a trimmed text (empty: the
// default) with "," as "."; anything else raises
// "Valor numérico inválido para <name>.".
double MDFeNumber(const json::object& obj, std::string_view name, double def);
// MDFeNumber that must be whole and within 32 bits; else raises
// "Informe um número inteiro para <name>.".
int32_t MDFeInteger(const json::object& obj, std::string_view name, int32_t def);

// The decimal text of a number with "." as the point ("%.Nf" of the
// messages and of every machine-read text).
std::string FormatDecimal(double value, int decimals);

}  // namespace velmar
