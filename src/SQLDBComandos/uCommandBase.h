#pragma once
// Base of every business command: the session identity copied at creation,
// and the SQL helpers that run one statement on the session's pooled
// connection (borrowed for that statement only, given back at once), with
// ":name" parameters from a flat name/value list, rows as JSON objects and
// one retry after a lost connection.
//
//   static const char* const kSqlBuscarUnidade =
//       "SELECT cod, descr FROM estoque.und WHERE cod = :cod AND emp = :emp";
//   json::array rows = ExecuteQuery(kSqlBuscarUnidade, {"cod", cod, "emp", CurrentCompanyID});

#include "Core/uRowList.h"
#include "Core/uSqlParams.h"
#include "SQLDBComandos/uCommandResult.h"
#include "uServerTypes.h"

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmar {

class TClientSessionManager;
class TDatabaseManager;
class TConnectionInfo;

// Refusals raised by the base itself ("Conexão não disponível", parameter
// list errors, required and ORDER BY fields).
class ECommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TCommandBase {
 public:
  TCommandBase(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token);
  virtual ~TCommandBase() = default;
  TCommandBase(const TCommandBase&) = delete;
  TCommandBase& operator=(const TCommandBase&) = delete;

  // Runs one action; the caller owns the reply. `command` is as received.
  virtual TServerResponsePtr Execute(const std::string& command, const json::object& params) = 0;

  TClientSessionManager* SessionManager() const { return FSessionManager; }
  TDatabaseManager* DatabaseManager() const { return FDatabaseManager; }
  const std::string& CurrentToken() const { return FToken; }

  // While set, every statement runs on this database instead of the
  // session's (sign-in without a session, the shared plate cache). Callers
  // clear them before they return.
  void SetDirectCredentials(const std::string& clientId, const std::string& dbName, const std::string& dbUser);
  void ClearDirectCredentials();

  // A borrowed pool entry, or nullptr. The SQL helpers give theirs back; a
  // direct caller gives it back with TDatabaseManager::ReleaseConnection on
  // every path. The pool's exception on the direct path reaches the caller.
  TConnectionInfo* GetConnection();

  static bool IsConnectionLostError(const std::string& message);

  // Raise on failure (ECommandError for the base's own refusals, the
  // driver's exception otherwise) after one retry on a lost connection.
  json::array ExecuteQuery(const std::string& sql, const TSqlParams& params = {});
  int32_t ExecuteCommand(const std::string& sql, const TSqlParams& params = {});
  // The same rows kept as the server sent them, for a list that goes to the
  // reply as it is (TServerResponse::AddWireMember): the same logging,
  // trace, retry and errors, with no JSON value built per row.
  TRowListPtr ExecuteRows(const std::string& sql, const TSqlParams& params = {});
  // First column of the first row; null when there is no row.
  TSqlValue ExecuteScalar(const std::string& sql, const TSqlParams& params = {});
  // Entry points for the helper objects that run SQL through a command.
  json::array RunQuery(const std::string& sql, const TSqlParams& params = {}) { return ExecuteQuery(sql, params); }
  int32_t RunCommand(const std::string& sql, const TSqlParams& params = {}) { return ExecuteCommand(sql, params); }

  // Never raise: a failure comes back as a record with its SQLSTATE.
  TSqlQueryResult SafeExecuteQuery(const std::string& sql, const TSqlParams& params = {});
  TSqlCommandResult SafeExecuteCommand(const std::string& sql, const TSqlParams& params = {});

  // Member by exact name: a number (rounded half to even), or a text holding
  // a decimal integer; anything else, or out of the 32-bit range, the default.
  static int32_t GetIntField(const json::object& obj, std::string_view name, int32_t def);
  // Raises "Campo \"<field>\" é obrigatório" when the trimmed value is empty.
  static void ValidateRequired(const std::string& value, const std::string& fieldName);
  // The allowed name (as the list writes it) equal to the trimmed request,
  // letter case ignored; "id" for an empty request; raises otherwise.
  static std::string ValidateOrderBy(const std::string& requested, const std::vector<std::string>& allowed);
  // The value converted to the column's type when the metadata knows the
  // column, else the text itself.
  static TSqlValue GuardParam(const std::string& table, const std::string& column, const std::string& value,
                              const std::string& schema = "public");

  void LogAudit(const std::string& action);
  // The parameters are not written: they may hold personal data and secrets.
  void LogAudit(const std::string& action, const json::object& params);
  void LogError(const std::string& action, const std::exception& e);

 protected:
  TClientSessionManager* FSessionManager;
  TDatabaseManager* FDatabaseManager;
  std::string FToken;
  // The session's identity as it was when the command was created.
  std::string CurrentClientID;
  int32_t CurrentUserID = 0;
  int32_t CurrentCompanyID = 0;

 private:
  // One statement with its retry; fills `rows` or `list` for a query.
  // Returns the rows returned or affected.
  int32_t RunStatement(bool isQuery, const std::string& sql, const TSqlParams& params, json::array* rows,
                       TRowListPtr* list = nullptr);

  std::string FDirectClientID;
  std::string FDirectDBName;
  std::string FDirectDBUser;

  // ---- Company access (uAcessoEmpresa) --------------------------------------
 protected:
  // For commands that take a company from the request ("empresa_cod",
  // "codemp", ...): the sign-in rule, without writing the group's grant. A
  // session without a signed-in user (the tenant's own verified database
  // login) may address every company; company codes below 1 never pass.
  bool CanEnterCompany(int32_t companyId);
  // The refusal that goes with it: status error, "Usuário não possui acesso
  // à empresa selecionada".
  static TServerResponsePtr CompanyAccessRefused();
  // The company a request names under `key` (an integer member), checked
  // by the rule above; the session's company when the request names none.
  // False, with the refusal written into `reply`, when the user may not
  // enter it.
  bool RequestCompany(const json::object& params, std::string_view key, TServerResponse& reply, int32_t& company);
};

}  // namespace velmar
