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
//
// A write of several statements runs in one transaction scope: every SQL
// helper of the command (and of the helper objects that run SQL through it)
// uses the scope's one connection until the scope ends.
//
//   TTransactionScope scope(*this);
//   LockKey(fmt::format("pedido.numero.{}", CurrentCompanyID));  // serialises the MAX + 1 below
//   const int32_t numero = ExecuteScalar(kSqlProximoNumero, {"emp", CurrentCompanyID}).AsInt();
//   ExecuteCommand(kSqlInserirPedido, {...});
//   ExecuteCommand(kSqlInserirItem, {...});
//   scope.AfterCommit([this, numero] { IndexarDocumento(numero); });  // only once the rows are there
//   scope.Commit();  // leaving without it (exception, early return) rolls back

#include "Core/uRowList.h"
#include "Core/uSqlParams.h"
#include "SQLDBComandos/uCommandResult.h"
#include "SQLDBComandos/uRequestReaders.h"
#include "uServerTypes.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmar {

class TClientSessionManager;
class TDatabaseManager;
class TConnectionInfo;
class TTransactionScope;
struct TAlongside;  // what goes out with a statement of a transaction scope

// Refusals raised by the base itself ("Conexão não disponível", parameter
// list errors, required and ORDER BY fields).
class ECommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// "Conexão não disponível" because the session's database could not be
// reached: the pool could not connect, or holds off connects after a failed
// one. A session that is gone raises a plain ECommandError.
class ESemConexao : public ECommandError {
 public:
  using ECommandError::ECommandError;
};

// An action's failure whose reply is whole: raised where the outcome it
// reports is decided, deep in the action (an answer of an outside service
// that could not be recorded), and answered by the action frame as it is:
// status error, this message without the action's failure prefix, these
// data members. `Cause` (what failed underneath) goes to the log only.
class EWholeReply : public std::runtime_error {
 public:
  EWholeReply(std::string message, json::object data, std::string cause)
      : std::runtime_error(std::move(message)), FData(std::move(data)), FCause(std::move(cause)) {}
  const json::object& Data() const { return FData; }
  const std::string& Cause() const { return FCause; }

 private:
  json::object FData;
  std::string FCause;
};

// A command's read whose rows passed [Server] MaxReplyBytes: its reply
// could not be sent, so the reading stopped there (the connection closed,
// the transaction it was in gone with it). The text names the limit.
class EResultadoGrande : public ECommandError {
 public:
  explicit EResultadoGrande(size_t limit);
};
// Reads of this thread stopped so, so far: a line whose count moved and
// whose command answered an error is answered with the limit named.
int64_t ReadsPastReplyLimitOnThisThread();

// True when the statement can only read, by its text: it starts with
// SELECT, WITH, VALUES, TABLE or SHOW and names nothing that writes (INSERT,
// UPDATE, DELETE, nextval, a schema-qualified function, ...). Only such a
// statement is run again after its reply was lost.
bool IsReadOnlySql(std::string_view sql);
// What a client may read of an exception: its message, except for an error
// PostgreSQL reported (the driver's text goes to the log only), which reads
// "o banco de dados recusou a operação (SQLSTATE 22007; detalhes no log do
// servidor)", and a call libcurl failed with its own text, which reads
// kMsgServicoFalhou; a tenant function's RAISE EXCEPTION (P0001) keeps its text.
inline constexpr const char* kMsgBancoRecusou = "o banco de dados recusou a operação (detalhes no log do servidor)";
inline constexpr const char* kMsgServicoFalhou = "falha na comunicação com o serviço (detalhes no log do servidor)";
std::string TextoParaCliente(const std::exception& e);
// printf-style count texts: "%d cliente(s)", "%d de %d CFOP(s)".
std::string CountText(std::string_view pattern, int64_t a);
std::string CountText(std::string_view pattern, int64_t a, int64_t b);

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
  // `unreachable`, when given, is set when nullptr means the database could
  // not be reached.
  TConnectionInfo* GetConnection(bool* unreachable = nullptr);

  static bool IsConnectionLostError(const std::string& message);

  // Makes this command object a service of `caller`: from now on every
  // statement, direct credential and transaction scope of this object is the
  // caller's, so what it writes joins the caller's open transaction. The
  // caller outlives this object.
  //
  //   TCommandNFe nfe(FSessionManager, FDatabaseManager, FToken);
  //   nfe.JoinCaller(*this);
  void JoinCaller(TCommandBase& caller) { FCaller = &caller.StatementOwner(); }

  // True while a transaction scope of this command is open.
  bool InTransaction() const { return StatementOwner().FScope != nullptr; }
  // Waits for, and holds until the scope ends, the transaction-level
  // advisory lock of `key` (pg_advisory_xact_lock(hashtext(key))). Only
  // inside a scope; outside one it raises and takes nothing. Keys follow
  // "<area>.<what>.<company>...", e.g. "nfe.numero.<company>.<model>.<series>".
  void LockKey(const std::string& key);
  // The same lock, shared (pg_advisory_xact_lock_shared): its holders wait
  // only for one that holds it with LockKey, never for each other.
  void LockKeyShared(const std::string& key);
  // A fixed statement of the server's own (a savepoint) that goes out in the
  // round trip of the open scope's next statement, ahead of it; false
  // outside a scope, where the caller runs it itself. `sql` is a constant.
  bool SendWithNextStatement(const char* sql);
  // Takes it back while it has not gone out; false once it has.
  bool TakeBackUnsent(const char* sql);
  // The tenant database the next statement runs on: the direct credentials'
  // one while set, else the session's; empty without either.
  std::string CurrentDatabaseName() const;

  // Raise on failure (ECommandError for the base's own refusals, the
  // driver's exception otherwise). A lost connection raises EConnectionLost
  // ("banco de dados indisponível — tente novamente", nothing written) or,
  // when COMMIT went out and its fate could not be read, EOutcomeUncertain.
  // Outside a scope a read is run once more after a lost connection; a
  // write runs as a transaction of its own (BEGIN, its id, the statement,
  // COMMIT): a lost statement reply is run once more (nothing was
  // committed), a lost COMMIT reply is settled by the transaction's id. A
  // write of a command whose audit event is still due runs in a transaction
  // scope of its own instead, which writes the event (uEventoNaTransacao).
  // Inside a scope they run on its connection without any retry, and a
  // failed statement (also through the Safe* helpers) leaves the
  // transaction aborted: its Commit then raises and writes nothing.
  json::array ExecuteQuery(const std::string& sql, const TSqlParams& params = {});
  int32_t ExecuteCommand(const std::string& sql, const TSqlParams& params = {});
  // The same rows kept as the server sent them, for a list that goes to the
  // reply as it is (TServerResponse::AddWireMember): the same logging,
  // trace, retry and errors, with no JSON value built per row.
  TRowListPtr ExecuteRows(const std::string& sql, const TSqlParams& params = {});
  // A write that leaves its rows as it found them when run a second time
  // (fixed values set on rows named by their key): one statement in an
  // implicit transaction of its own, in one round trip. A lost reply raises
  // EOutcomeUncertain; it is never run again here, the caller runs it again
  // when it may. In a scope it runs as ExecuteCommand does.
  int32_t ExecuteRepeatableWrite(const std::string& sql, const TSqlParams& params = {});
  // First column of the first row; null when there is no row.
  TSqlValue ExecuteScalar(const std::string& sql, const TSqlParams& params = {});
  // Entry points for the helper objects that run SQL through a command.
  json::array RunQuery(const std::string& sql, const TSqlParams& params = {}) { return ExecuteQuery(sql, params); }
  int32_t RunCommand(const std::string& sql, const TSqlParams& params = {}) { return ExecuteCommand(sql, params); }

  // Independent reads of one reply in one round trip. Add each statement,
  // then take each result as ExecuteScalar, ExecuteQuery or ExecuteRows
  // would have given it, the statement's own failure raised by the take.
  // The first take sends every statement added so far, each in an implicit
  // transaction of its own, so one that fails (a missing table) fails alone.
  // Inside a transaction scope, with a single statement, or when the round
  // trip itself fails (a lost connection), each statement runs on its own
  // when taken, with the usual retry.
  //
  //   TReadBatch reads(*this);
  //   const size_t abertos = reads.Add(kSqlQtdAbertos, {"idemp", CurrentCompanyID});
  //   const size_t ultimos = reads.Add(kSqlUltimos, {"idemp", CurrentCompanyID});
  //   const int64_t n = reads.Scalar(abertos).AsInt64();
  //   json::array rows = reads.Rows(ultimos);
  class TReadBatch {
   public:
    // kEach: each read alone, unnamed. kTogether: the reads of one reply
    // that stands or falls whole (a count and its rows), as one sequence
    // run by the connection's prepared statements, as each would run alone;
    // a failure leaves those after it unrun (their takes raise).
    enum class TMode { kEach, kTogether };
    explicit TReadBatch(TCommandBase& command, TMode mode = TMode::kEach);
    ~TReadBatch();
    TReadBatch(const TReadBatch&) = delete;
    TReadBatch& operator=(const TReadBatch&) = delete;
    size_t Add(std::string sql, TSqlParams params);
    TSqlValue Scalar(size_t read);
    json::array Rows(size_t read);
    TRowListPtr List(size_t read);

   private:
    struct TRead;
    // The read's result when the round trip brought one; nullptr when the
    // read is to run on its own.
    TRead* Take(size_t read);
    void Send();
    TCommandBase& FCommand;
    std::vector<TRead> FReads;
    const TMode FMode;
    bool FSent = false;
  };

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
  // The value converted to the column's type when the metadata of the tenant
  // database `database` knows the column, else the text itself.
  static TSqlValue GuardParam(const std::string& database, const std::string& table, const std::string& column,
                              const std::string& value, const std::string& schema = "public");

  void LogAudit(const std::string& action);
  // The parameters are not written: they may hold personal data and secrets.
  void LogAudit(const std::string& action, const json::object& params);
  void LogError(const std::string& action, const std::exception& e);

  // ---- Action frame ----------------------------------------------------------
  // Every action runs in this frame: an exception that leaves `body` is
  // logged under `action` and answered with status error, `failPrefix` and
  // the exception's message. Expected refusals are no exceptions: the body
  // returns `Refusal(message)` (uServerTypes) where it decides them. An empty
  // `action` answers the same way without a log line (actions whose
  // failures the log has never recorded). An EWholeReply is answered as it
  // is, no prefix added, and always logged once, with its cause.
  //
  //   return RunAction("und.obter", "Erro ao obter unidade: ", [&]() -> TServerResponsePtr {
  //     if (cod <= 0) return Refusal("Código é obrigatório");
  //     ...
  //   });
  template <class Body>
  TServerResponsePtr RunAction(std::string_view action, std::string_view failPrefix, Body&& body) {
    try {
      return body();
    } catch (const std::exception& e) {
      return ActionFailed(action, failPrefix, e);
    }
  }
  TServerResponsePtr ActionFailed(std::string_view action, std::string_view failPrefix, const std::exception& e);

  // The frame for an action whose failure is answered its own way (a reply
  // that carries data or a state, the module's own log line, a refusal
  // raised deep in a service): `onFault` receives the exception and returns
  // the reply; an `onFault` that rethrows (`throw;`) leaves the exception
  // to an enclosing frame.
  //
  //   return RunActionAnswering([&]() -> TServerResponsePtr { ... },
  //                             [&](const std::exception& e) { return FalhaComEstado(e); });
  template <class Body, class OnFault>
  static TServerResponsePtr RunActionAnswering(Body&& body, OnFault&& onFault) {
    try {
      return body();
    } catch (const std::exception& e) {
      return onFault(e);
    }
  }

  // ---- Action table and dispatch ---------------------------------------------
  // One row of a module's action table: the lower-case command name, the
  // member that answers it, the prefix of its failure reply, whether only a
  // user who may administer the company runs it (else "Sem permissão para
  // esta operação"), whether its failures are logged and whether a success
  // is audited under its name.
  //
  //   static constexpr TAction<TCommandUnd> kAcoes[] = {
  //       {"und.listar", &TCommandUnd::ProcessListar, "Erro ao listar unidades: "},
  //       {"und.excluir", &TCommandUnd::ProcessExcluir, "Erro ao excluir: ", true},  // administration
  //   };
  //   if (TServerResponsePtr r = Dispatch(command, params, kAcoes)) return r;
  //   return Reply(TRequestStatus::rsInvalidCommand, "Comando não reconhecido: " + command);
  template <class TCmd>
  struct TAction {
    std::string_view Name;
    TServerResponsePtr (TCmd::*Body)(const json::object&);
    std::string_view FailPrefix = {};
    bool Admin = false;
    bool Logged = true;
    bool Audit = false;
  };

  // The row of `table` that `command` names, letter case ignored; nullptr
  // when there is none.
  template <class TCmd, std::size_t N>
  static const TAction<TCmd>* FindAction(const TAction<TCmd> (&table)[N], std::string_view command) {
    const std::string cmd = LowerCommand(command);
    for (const TAction<TCmd>& a : table)
      if (a.Name == cmd) return &a;
    return nullptr;
  }

  // Runs the action `command` names in the action frame, its failures
  // logged under its name (or, with `logAs`, under `logAs` followed by the
  // command as received); nullptr when `table` has no such action, so the
  // module answers an unknown command its own way.
  template <class TCmd, std::size_t N>
  TServerResponsePtr Dispatch(const std::string& command, const json::object& params, const TAction<TCmd> (&table)[N],
                              const char* logAs = nullptr) {
    const TAction<TCmd>* a = FindAction(table, command);
    if (!a) return nullptr;
    const std::string label = !a->Logged ? std::string() : logAs ? logAs + command : std::string(a->Name);
    return RunAction(label, a->FailPrefix, [&]() -> TServerResponsePtr {
      if (a->Admin && !MayAdminister()) return Refusal(AdministerRefusal());
      TServerResponsePtr reply = (static_cast<TCmd&>(*this).*(a->Body))(params);
      if (a->Audit && reply && reply->Status == TRequestStatus::rsSuccess) LogAudit(std::string(a->Name), params);
      return reply;
    });
  }

  // ---- Lists keyed by a record's code ----------------------------------------
  // The satellite lists of a record (addresses, contacts, ...): "cod" from
  // the request, one statement bound to :cod (and :limite when Limit is set),
  // answered in the action frame as {<Key>: rows, "total": n} with the count
  // text.
  struct TCodeList {
    const char* Action;
    const char* FailPrefix;
    const char* Sql;
    const char* Key;
    const char* Count;        // "%d contato(s)"
    const char* CodeMissing;  // refusal of a missing or non-positive code
    bool Limit = false;       // "limite" (100 when missing or below 1) bound as :limite
  };
  // `reachable`, when given, refuses a code whose record the user may not
  // reach with CompanyAccessRefused().
  TServerResponsePtr ListByCode(const json::object& params, const TCodeList& list,
                                const std::function<bool(int32_t)>& reachable = {});

  // ---- Paged register lists --------------------------------------------------
  // The "total" of a register list's count statement (bound to `p`), then
  // the page to read appended to `p` as :limite ("limite": 20 when missing
  // or below 1, at most 200) and :offset ("offset").
  int64_t CountAndPage(const std::string& countSql, TSqlParams& p, const json::object& params);
  // A page of a list answered with `message`: {"items": rows, "total": total,
  // "pagina": pagina, "limite": limite}.
  static TServerResponsePtr PageReply(std::string message, TRowListPtr rows, int64_t total, int32_t pagina,
                                      int32_t limite);
  // A whole list answered with `message`: {"items": rows, "total": their count}.
  //
  //   const int64_t n = RowCount(rows);
  //   return ListReply(CountText("%d local(ais) encontrado(s)", n), std::move(rows));
  static TServerResponsePtr ListReply(std::string message, TRowListPtr rows);
  static int64_t RowCount(const TRowListPtr& rows) { return static_cast<int64_t>(rows->Count()); }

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
  // The statement RunStatement runs and its attempt under way (uCommandBase.cpp).
  struct TStatementRun;
  // One attempt of it: the count when it ended, nothing when it runs again.
  std::optional<int32_t> RunStatementAttempt(TStatementRun& run, int attempt);
  // A failed attempt: run again (nothing), a lost COMMIT settled (its count), or a raise.
  std::optional<int32_t> AttemptFailed(TStatementRun& run, int attempt, const std::exception& e);

  // The scope's pinned entry when the next statement belongs to it, else nullptr.
  TConnectionInfo* PinnedEntry() const;

  // The command whose connection, credentials and scope the statements use:
  // the caller this object serves, else itself.
  TCommandBase& StatementOwner() { return FCaller ? *FCaller : *this; }
  const TCommandBase& StatementOwner() const { return FCaller ? *FCaller : *this; }
  TCommandBase* FCaller = nullptr;  // not owned; never itself a service
  bool FRepeatableWrite = false;    // the statement running is an ExecuteRepeatableWrite

  std::string FDirectClientID;
  std::string FDirectDBName;
  std::string FDirectDBUser;
  // The outermost open scope; it holds the pinned connection.
  friend class TTransactionScope;
  TTransactionScope* FScope = nullptr;

  // ---- Company access (uAcessoEmpresa) --------------------------------------
 protected:
  // For commands that take a company from the request ("empresa_cod",
  // "codemp", ...): the sign-in rule, without writing the group's grant. A
  // session without a signed-in user (the tenant's own verified database
  // login) may address every company; company codes below 1 never pass.
  bool CanEnterCompany(int32_t companyId);
  // Whether a ticket or an order of this session may take customer `codcli`:
  // it exists and is shared, of the session's company or of one the user may
  // enter (the caller answers "Cliente não encontrado" otherwise).
  bool CanUseCustomer(int32_t codcli);
  // The refusal that goes with it: status error, "Usuário não possui acesso
  // à empresa selecionada".
  static TServerResponsePtr CompanyAccessRefused();
  // The company a request names under `key`, read as GetIntField reads it
  // (a number, or a text holding a decimal integer) so the company checked
  // is the one the command uses; checked by the rule above. The session's
  // company when the member is missing, null or empty text. False, with the
  // refusal written into `reply`, when the user may not enter it (also for
  // a value that is not a company code at all).
  bool RequestCompany(const json::object& params, std::string_view key, TServerResponse& reply, int32_t& company);
  // For actions on rows listed by id: the companies, as "1,2", among the
  // "idemp" column of the rows `sql` returns that the caller may enter
  // (bound as one text and read back with string_to_array); empty when none.
  std::string EnterableCompanies(const std::string& sql, const TSqlParams& params);

 private:
  // For the action table: the command name lower-cased; whether the user may
  // administer the session's company, and the refusal when not.
  static std::string LowerCommand(std::string_view command);
  bool MayAdminister();
  static const char* AdministerRefusal();
};

// One database transaction over several statements of a command.
// The outermost scope borrows one pooled connection and sends BEGIN; until
// it ends, every statement of the command runs on that connection. Commit()
// sends COMMIT; a scope that ends without it sends ROLLBACK. The connection
// goes back to the pool after COMMIT or ROLLBACK, so the pool sees one
// borrow per scope.
//
// A scope opened while another is open on the same command joins it: its
// Commit() only marks its part done, and if it ends without Commit() the
// outermost one can no longer commit (its Commit() rolls back and raises).
//
// Inside a scope nothing is retried: a lost connection fails the statement
// and the scope (EConnectionLost); nothing is replayed. The scope reads its
// transaction id with BEGIN; when COMMIT's reply is lost it reconnects and
// reads the transaction's fate: committed is success, aborted raises
// EConnectionLost, anything else EOutcomeUncertain ("Resultado incerto:
// consulte antes de repetir a operação").
//
// While direct credentials other than those the scope was opened with are
// set, statements run outside the scope, on their own database.
//
// A scope opened on a command object that serves another (JoinCaller) is
// the caller's: it joins the caller's open scope, or opens one on it.
class TTransactionScope {
 public:
  // Raises "Conexão não disponível" (ECommandError) or the driver's error
  // when no transaction could be started.
  explicit TTransactionScope(TCommandBase& cmd);
  ~TTransactionScope();
  TTransactionScope(const TTransactionScope&) = delete;
  TTransactionScope& operator=(const TTransactionScope&) = delete;

  // Outermost scope: COMMIT, give the connection back, then run the
  // follow-ups. Raises (after ROLLBACK) when a statement of the transaction
  // failed, a joined scope ended without committing, or COMMIT itself
  // failed; nothing is written then and no follow-up runs. A lost COMMIT
  // reply is settled as told above.
  void Commit();
  // A follow-up that runs after the outermost scope's COMMIT, outside any
  // transaction, never after a ROLLBACK. Follow-ups run in the order they
  // were added; one that raises is logged and the others still run.
  void AfterCommit(std::function<void()> fn);
  bool Joined() const { return FOuter != nullptr; }
  // For a write that runs in a scope of its own: the command's pending
  // audit event goes out in the round trip of the scope's one statement,
  // behind its savepoint, so COMMIT follows at once (the event's id known
  // before it goes out). Outermost scope on the session's database only.
  void SendEventWithStatement();

 private:
  friend class TCommandBase;
  void Finish();  // gives the connection back and closes the scope on the command
  // Whether BEGIN is still to go out (no statement ran yet).
  bool BeginPending() const;
  // Sends what is still to go ahead (BEGIN, a savepoint) on its own.
  void SendAheadNow();
  // What goes out with the scope's next statement (what is still to go
  // ahead, the read of the id while the transaction has none, the audit
  // event), and what came back with it.
  void FillAlongside(TAlongside& along, bool mayWrite) const;
  void TakeAlongside(const TAlongside& along);
  // The statement failed: what went with it is spent, and a transaction
  // that did not begin as it should is doomed.
  void StatementFailed(const TAlongside& along, bool began);
  // The scope's first round trip was lost with its connection: it goes out
  // again whole, on a new one.
  void SendFirstAgain();

  TCommandBase& FCmd;
  TTransactionScope* FOuter = nullptr;  // the scope this one joined; nullptr for the outermost
  bool FDone = false;                   // Commit() ran (or, outermost, the scope was closed)
  // Outermost scope only.
  TConnectionInfo* FEntry = nullptr;
  int64_t FTxid = 0;          // txid_current() of the transaction
  int64_t FRowsBefore = 0;    // RowsWrittenOnThisThread() at BEGIN
  std::string FDirectDBName;  // direct credentials the scope was opened with
  bool FDoomed = false;       // a joined scope ended without Commit(), or the transaction did not begin
  // Fixed statements of the server's (BEGIN, a savepoint) that go out in the
  // round trip of the scope's next statement, ahead of it.
  std::vector<const char*> FAhead;
  // The audit event sent with the scope's statement (SendEventWithStatement),
  // and what came back for it.
  std::string FEventoSql;
  TSqlParams FEventoParams;
  bool FEventoEnviado = false;
  int64_t FEventoId = 0;  // 0: refused, and taken back to its savepoint
  std::vector<std::function<void()>> FAfterCommit;
};

}  // namespace velmar
