#pragma once
// Turns a text a client sent into a value of the type of the column it is
// meant for, before it is bound: Brazilian and international numbers and
// dates, empty text and the word null as NULL. A text that does not fit the
// type goes on as text, so the database has the last word.

#include "Core/uSqlParams.h"

#include <string>
#include <string_view>

namespace velmar {

class TTypeConverter {
 public:
  // colType is a normalised type of the metadata cache: "integer",
  // "numeric", "boolean", "date", "timestamp"; any other passes the text.
  static TSqlValue Convert(const std::string& value, std::string_view colType);
  static TSqlValue ToInteger(const std::string& value);
  static TSqlValue ToNumeric(const std::string& value);
  static TSqlValue ToBoolean(const std::string& value);
  // dd/mm/yyyy or yyyy-mm-dd (anything after the 10th character ignored);
  // a date that passes the range checks but does not exist raises
  // std::invalid_argument.
  static TSqlValue ToDate(const std::string& value);
  // The date at midnight: the time of day of the text is dropped.
  static TSqlValue ToTimestamp(const std::string& value);
};

}  // namespace velmar
