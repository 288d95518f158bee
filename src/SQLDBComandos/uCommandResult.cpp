/*
 * Builds the success and failure records and finds the SQLSTATE of an exception, first in the
 * database error itself and, when that carries none, in its text. IsSqlConstraintError then
 * classifies a code by its first two characters.
 */
#include "SQLDBComandos/uCommandResult.h"

#include "Core/uPgConnection.h"

#include <cctype>

namespace velmar {

TSqlQueryResult SqlQueryOk(json::array data) { return {true, "", "", std::move(data), ""}; }

TSqlQueryResult SqlQueryFail(std::string code, std::string message, std::string clientText) {
  // Copied before the return below moves the message out.
  if (clientText.empty()) clientText = message;
  return {false, std::move(code), std::move(message), {}, std::move(clientText)};
}

TSqlCommandResult SqlCommandOk(int32_t rows) { return {true, "", "", rows, ""}; }

TSqlCommandResult SqlCommandFail(std::string code, std::string message, std::string clientText) {
  if (clientText.empty()) clientText = message;
  return {false, std::move(code), std::move(message), 0, std::move(clientText)};
}

int32_t SqlQueryRows(const TSqlQueryResult& result) { return static_cast<int32_t>(result.Data.size()); }

void SqlQueryFree(TSqlQueryResult& result) {
  // clear() alone would keep the array's capacity.
  result.Data.clear();
  result.Data.shrink_to_fit();
}

std::string ExtractSqlState(const std::exception& e) {
  if (const auto* db = dynamic_cast<const EDatabaseError*>(&e); db && !db->SqlState().empty()) return db->SqlState();
  return ExtractSqlState(std::string(e.what()));
}

std::string ExtractSqlState(const std::string& message) {
  // Has the same length as the message, so a position found here also fits the message, whose own
  // letter case is returned.
  std::string upper(message);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const size_t at = upper.find("SQLSTATE");
  if (at == std::string::npos) return "UNKNOWN";
  // 8 is the length of "SQLSTATE": in "SQLSTATE[23505]: x" the bracket is skipped, 23505 is read
  // and "]" ends it.
  size_t i = at + 8;
  while (i < message.size()) {
    const char c = message[i];
    if (c == ' ' || c == '"' || c == '\'' || c == ':' || c == '=' || c == '[')
      ++i;
    else
      break;
  }
  const size_t start = i;
  while (i < upper.size()) {
    const char c = upper[i];
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_')
      ++i;
    else
      break;
  }
  if (i == start) return "UNKNOWN";
  return message.substr(start, i - start);
}

// "23505" passes; "UNKNOWN" and an empty code do not.
bool IsSqlConstraintError(const std::string& code) { return code.size() >= 2 && code.compare(0, 2, "23") == 0; }

}  // namespace velmar
