#pragma once
// Reads an amount a client may send as a JSON number or as text written the
// Brazilian way (1.234,56) or the international way (1,234.56).

#include "Core/uJson.h"

#include <string_view>

namespace velmar {

class TValueConverter {
 public:
  // The last of '.' and ',' is the decimal separator; the other one groups
  // thousands. Anything that is not a number gives the default.
  static double ParseFloatStr(std::string_view text, double def);
  // nullptr, booleans, null, arrays and objects give the default.
  static double JsonToFloat(const json::value* value, double def);
};

}  // namespace velmar
