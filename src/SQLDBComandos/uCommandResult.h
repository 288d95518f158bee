#pragma once
// Result records of the non-raising SQL helpers, and the reading of the
// database's error code (SQLSTATE) out of an exception message.

#include "Core/uJson.h"

#include <cstdint>
#include <exception>
#include <string>

namespace velmar {

struct TSqlQueryResult {
  bool Success = false;
  std::string ErrorCode;     // SQLSTATE or "UNKNOWN" on failure; empty on success
  std::string ErrorMessage;  // the exception's message on failure, for the log
  json::array Data;          // the rows on success; empty on failure
  std::string ClientText;    // on failure, what a client may read of it (TextoParaCliente)
};

struct TSqlCommandResult {
  bool Success = false;
  std::string ErrorCode;
  std::string ErrorMessage;
  int32_t RowsAffected = 0;  // 0 on failure
  std::string ClientText;
};

TSqlQueryResult SqlQueryOk(json::array data);
// `clientText` empty: the message itself.
TSqlQueryResult SqlQueryFail(std::string code, std::string message, std::string clientText = {});
TSqlCommandResult SqlCommandOk(int32_t rows);
TSqlCommandResult SqlCommandFail(std::string code, std::string message, std::string clientText = {});
int32_t SqlQueryRows(const TSqlQueryResult& result);
void SqlQueryFree(TSqlQueryResult& result);

// The code written after the word SQLSTATE (any letter case), skipping
// blanks, quotes, ':', '=' and '['; "UNKNOWN" when there is none.
std::string ExtractSqlState(const std::string& message);
// The driver's SQLSTATE of a database error; the message text is read only
// for other exceptions.
std::string ExtractSqlState(const std::exception& e);

// Class 23: integrity constraint violations (unique, foreign key, not-null, check).
bool IsSqlConstraintError(const std::string& code);

}  // namespace velmar
