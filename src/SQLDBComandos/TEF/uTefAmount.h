#pragma once
// Card amounts on their way to the TEF proxy. The request reads the amount
// as a money value with four decimals; a card is charged in whole cents, so
// the amount is rounded to cents (half away from zero) once, and that one
// value is both recorded and sent. The proxy gets it as a JSON number in
// reais written in plain decimal notation ("10.5", "100000.0"), never in an
// exponent form.

#include "Core/uJson.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmar {

// A JSON number read as money with four decimals (times 10000, rounded to
// the nearest integer); anything else reads as 0. Empty when the number is
// beyond what a money column can hold.
std::optional<int64_t> TefReadAmount4(const json::object& params, std::string_view key);

// Four-decimal money rounded to whole cents, half away from zero.
int64_t TefAmountToCents(int64_t amount4);

// Cents as decimal text in reais, "." as separator, at least one decimal:
// 1050 -> "10.5", 1001 -> "10.01", 1000 -> "10.0". The form the SQL binds
// and the proxy receives.
std::string TefAmountText(int64_t cents);

// The JSON number whose value is the amount in reais (10.5 for 1050 cents).
json::value TefAmountJSON(int64_t cents);

// Compact JSON text of a request body for the proxy: like JsonToCompact,
// but numbers with a fraction are written in plain decimal notation.
std::string TefJsonText(const json::value& v);

}  // namespace velmar
