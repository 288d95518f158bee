#include "SQLDBComandos/uCommandBase.h"
#include "SQLDBComandos/uLimiteLista.h"

#include "Core/uClientGone.h"
#include "Core/uHttpClient.h"
#include "Core/uMetadataCache.h"
#include "Core/uPgConnection.h"
#include "Core/uTypeConverter.h"
#include "SQLDBComandos/uAcessoEmpresa.h"
#include "SQLDBComandos/uCommitPerdido.h"
#include "SQLDBComandos/uConnectionGuard.h"
#include "SQLDBComandos/uEventoNaTransacao.h"
#include "SQLDBComandos/uPermissaoConfig.h"
#include "SQLDBComandos/uRowChanges.h"
#include "uClientSession.h"
#include "uDatabaseManager.h"
#include "uDebugLogger.h"
#include "uLogger.h"
#include "uServerConfig.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>
#include <optional>
#include <typeinfo>
#include <unordered_map>
#include <utility>

namespace velmar {

namespace {

const char* const kMsgSemConexao = "Conexão não disponível";
const char* const kMsgNomeInvalido = "Nome de parâmetro inválido";
const char* const kMsgIncompletos = "Parâmetros incompletos";
const char* const kMsgLockForaDeTransacao = "LockKey exige uma transação aberta";
const char* const kMsgTransacaoDesfeita = "Transação desfeita: uma etapa falhou e nada foi gravado";

const char* const kSqlTravarChave = "SELECT pg_advisory_xact_lock(hashtext(:key))";
const char* const kSqlTravarChaveCompartilhada = "SELECT pg_advisory_xact_lock_shared(hashtext(:key))";

constexpr size_t kLastQueryMax = 500;

// Debug lines are built only when the logger takes them: a statement's SQL
// text is not copied into a line nobody reads.
template <class F>
void DebugLine(F&& build) {
  auto& log = Logger();
  if (log.Wants(TLogLevel::llDebug)) log.Debug(build());
}

// The SQL kept on the entry for the connection log, cut to 500 characters;
// copied only when it differs from what the entry holds.
void KeepLastQuery(TConnectionInfo& entry, const std::string& sql) {
  const std::string& last = entry.LastQuery();
  if (sql.size() <= kLastQueryMax) {
    if (last != sql) entry.SetLastQuery(sql);
  } else if (last.size() != kLastQueryMax + 3 || last.compare(0, kLastQueryMax, sql, 0, kLastQueryMax) != 0) {
    std::string cortada;
    cortada.reserve(kLastQueryMax + 3);
    cortada.append(sql, 0, kLastQueryMax).append("...");
    entry.SetLastQuery(std::move(cortada));
  }
}

TPgParam ToPgParam(const TSqlValue& v) {
  switch (v.GetKind()) {
    case TSqlValue::Kind::Null: return TPgParam::Null();
    case TSqlValue::Kind::String: return TPgParam::Text(v.AsString());
    case TSqlValue::Kind::Int32: return TPgParam::Int32(static_cast<int32_t>(v.AsInt64()));
    case TSqlValue::Kind::Int64: return TPgParam::Int64(v.AsInt64());
    case TSqlValue::Kind::Double:
    case TSqlValue::Kind::Currency: return TPgParam::Float(v.AsDouble());
    case TSqlValue::Kind::Bool: return TPgParam::Bool(v.AsBool());
    // A date-time goes as text so the server reads it like a literal.
    case TSqlValue::Kind::DateTime: return TPgParam::Text(v.AsString());
  }
  return TPgParam::Null();
}

// Reads the flat name/value list into the statement's $n slots. Slots that
// the list does not name stay NULL.
std::vector<TPgParam> BindParams(const TNamedSql& named, const TSqlParams& params, bool isQuery) {
  std::vector<TPgParam> bound(named.Names.size(), TPgParam::Null());
  for (size_t i = 0; i < params.size(); i += 2) {
    if (!params[i].IsText()) throw ECommandError(kMsgNomeInvalido);
    if (i + 1 >= params.size()) throw ECommandError(kMsgIncompletos);
    const std::string name = params[i].AsString();
    const TSqlValue& value = params[i + 1];
    try {
      const int idx = named.IndexOf(name);
      if (idx < 0) throw ECommandError(fmt::format("Parâmetro \"{}\" não encontrado no SQL", name));
      bound[static_cast<size_t>(idx)] = ToPgParam(value);
      DebugLogger().AddParam(name, value.TraceText(), value.TraceType(), "");
    } catch (const std::exception& e) {
      Logger().Error(fmt::format("Erro ao atribuir parâmetro \"{}\"{}", name, isQuery ? "" : " no ExecuteCommand"), e);
      throw;
    }
  }
  return bound;
}

void AppendRows(const TPgResult& r, json::array& rows) {
  const int cols = r.Cols();
  std::vector<std::string> names(static_cast<size_t>(cols));
  std::vector<uint32_t> types(static_cast<size_t>(cols));
  for (int c = 0; c < cols; ++c) {
    names[static_cast<size_t>(c)] = r.ColName(c);
    types[static_cast<size_t>(c)] = r.ColType(c);
  }
  rows.reserve(static_cast<size_t>(r.Rows()));
  for (int row = 0; row < r.Rows(); ++row) {
    json::object o;
    o.reserve(static_cast<size_t>(cols));
    for (int c = 0; c < cols; ++c) {
      const size_t ci = static_cast<size_t>(c);
      if (r.IsNull(row, c))
        JAdd(o, names[ci], nullptr);
      else
        JAdd(o, names[ci],
             SqlFieldToJson(types[ci], std::string_view(r.Value(row, c), static_cast<size_t>(r.Length(row, c)))));
    }
    rows.emplace_back(std::move(o));
  }
}

// ---- Transactions whose COMMIT reply may be lost ----------------------------

// BEGIN and the transaction's id go out with the statement, in one round
// trip: the id is known before COMMIT goes out, so the fate of a COMMIT
// whose reply is lost can be read back afterwards.
const char* const kSqlIniciar = "BEGIN";
const char* const kSqlTxidAtual = "SELECT txid_current()";
// The open transaction's id, 0 while it has none: PostgreSQL gives one at
// the first write (a row, by any statement or function, or a row lock).
const char* const kSqlTxidSeAtribuido = "SELECT txid_current_if_assigned()";
const char* const kSqlStatusTxid = "SELECT txid_status($1::bigint)";
// The backend that still holds our transaction is ended (only if pid and
// transaction both match), waiting up to 2 s for it to go.
const char* const kSqlEncerrarDonoTxid =
    "SELECT pg_terminate_backend(pid, 2000) FROM pg_stat_activity"
    " WHERE pid = $1::integer AND backend_xid::text::bigint = $2::bigint % 4294967296";

enum class TStage { Begin, Statement, Commit };

// The structured fact first (libpq marks the connection bad), then the
// driver's texts for a failure it reports before noticing.
bool ConnectionLost(TPgConnection* conn, const std::exception& e) {
  return !conn || !conn->IsConnected() || TCommandBase::IsConnectionLostError(e.what());
}

bool IsStaleStatementError(const std::exception& e) {
  const auto* db = dynamic_cast<const EDatabaseError*>(&e);
  return db && (db->SqlState() == "0A000" || db->SqlState() == "26000");
}

// The first value of a result as an integer; 0 for none or null.
int64_t FirstInt64(const TPgResult& r) { return (r.Rows() < 1 || r.IsNull(0, 0)) ? 0 : std::stoll(r.Value(0, 0)); }

int64_t TxidSeAtribuido(TPgConnection& conn) { return FirstInt64(conn.Exec(kSqlTxidSeAtribuido)); }

// COMMIT of a transaction in which a statement failed answers ROLLBACK
// without an error; that must not look like success.
void CommitOwn(TPgConnection& conn) {
  TPgResult r = conn.Exec("COMMIT");
  const char* tag = r.Raw() ? PQcmdStatus(r.Raw()) : "";
  if (std::string_view(tag) != "COMMIT") throw ECommandError(kMsgTransacaoDesfeita);
}

}  // namespace

EResultadoGrande::EResultadoGrande(size_t limit)
    : ECommandError(fmt::format(
          "o resultado passa do limite de resposta de {} bytes (MaxReplyBytes); filtre ou pagine a consulta", limit)) {}

// While the old backend still holds the transaction (it has not seen the
// connection go), it is ended first.
TOutcome SettleLostCommit(TDatabaseManager& pool, TConnectionInfo& entry, int64_t txid, int oldPid) {
  try {
    pool.RecreateConnection(&entry);
    TPgConnection* conn = entry.Connection();
    if (!conn) return TOutcome::Unknown;
    const std::vector<TPgParam> id{TPgParam::Int64(txid)};
    const auto status = [&] {
      TPgResult r = conn->ExecParams(kSqlStatusTxid, id);
      return (r.Rows() > 0 && !r.IsNull(0, 0)) ? std::string(r.Value(0, 0)) : std::string();
    };
    std::string s = status();
    if (s == "in progress" && oldPid > 0) {
      conn->ExecParams(kSqlEncerrarDonoTxid, {TPgParam::Int32(oldPid), TPgParam::Int64(txid)});
      s = status();
    }
    if (s == "committed") return TOutcome::Committed;
    if (s == "aborted") return TOutcome::Aborted;
    Logger().Warning(fmt::format("Transação {}: situação \"{}\" após a perda do COMMIT", txid, s));
  } catch (const std::exception& e) {
    Logger().Error(fmt::format("Transação {}: situação não pôde ser lida após a perda do COMMIT", txid), e);
  }
  return TOutcome::Unknown;
}

namespace {

void ClearResult(json::array* rows, TRowListPtr* list) {
  if (rows) rows->clear();
  if (list) list->reset();
}

// The most bytes of rows one read of a command takes from PostgreSQL.
size_t ReadCap() { return static_cast<size_t>(ServerMaxReplyBytes) + kReplyCapSlack; }

// How far one run of a statement got: what its failure is judged by.
struct TAttempt {
  TStage Stage = TStage::Begin;
  int32_t Count = 0;
  uint64_t Started = 0;
  int64_t Txid = 0;
  int OldPid = 0;
};

struct TSqlFacts;
using TSqlFactsPtr = std::shared_ptr<const TSqlFacts>;

}  // namespace

// What goes out with a statement of a transaction scope, in its round trip:
// the scope's statements still to send (BEGIN, a savepoint) ahead of it,
// and after it, while the transaction has no id yet, the read of its id.
// A change in a scope of its own also sends its command's audit event,
// behind the event's savepoint, after the read of the id.
struct TAlongside {
  std::vector<const char*> Ahead;
  bool ReadTxid = false;
  TSqlFactsPtr EventFacts;                // keeps EventSql
  const std::string* EventSql = nullptr;  // with its parameters bound
  std::vector<TPgParam> EventParams;
  bool Sent = false;              // the round trip came back: what went ahead ran (or failed with the transaction)
  int64_t Txid = 0;               // what the read found
  bool EventSent = false;         // the event went out behind a change that ran
  int64_t EventId = 0;            // its id; 0 when refused
  std::exception_ptr EventError;  // why it was refused
};

namespace {

// Runs the statement once on the entry's connection, in a transaction of its
// own when `ownTransaction`, with what goes `along` with it in a scope; a
// query's rows go to `list` when given, else to `rows`.
void RunAttempt(TAttempt& a, TConnectionInfo& entry, const std::string& sql, const TNamedSql& named,
                const TSqlParams& params, bool isQuery, bool ownTransaction, TAlongside* along, json::array* rows,
                TRowListPtr* list) {
  KeepLastQuery(entry, sql);
  std::vector<TPgParam> bound = BindParams(named, params, isQuery);
  TPgConnection* conn = entry.Connection();
  if (!conn) throw EDatabaseError("no connection to the server");
  // A read's rows are taken up to the reply's limit; a write's result is a
  // count (or what it returns), read whole.
  const size_t cap = isQuery ? ReadCap() : 0;
  TPgResult result;
  if (ownTransaction || (along && (!along->Ahead.empty() || along->ReadTxid))) {
    std::vector<TPgPipelineItem> items;
    const auto fixed = [&](const char* text) { items.push_back(TPgPipelineItem{text, {}, {}, {}, true}); };
    if (ownTransaction) {
      fixed(kSqlIniciar);
      fixed(kSqlTxidAtual);
    } else {
      for (const char* text : along->Ahead) fixed(text);
    }
    const size_t at = items.size();
    items.push_back(TPgPipelineItem{named.Sql, std::move(bound), {}, {}, false});
    const bool readTxid = !ownTransaction && along->ReadTxid;
    if (readTxid) fixed(kSqlTxidSeAtribuido);
    const size_t event = items.size() + 1;
    if (!ownTransaction && along->EventSql) {
      fixed(TEventoNaTransacao::kSavepoint);
      items.push_back(TPgPipelineItem{*along->EventSql, std::move(along->EventParams), {}, {}, false});
    }
    a.Started = TickMs();
    conn->ExecSequence(items, cap);
    if (along) along->Sent = true;
    for (size_t i = 0; i < at; ++i)
      if (items[i].Error) std::rethrow_exception(items[i].Error);
    if (ownTransaction) {
      a.Txid = FirstInt64(items[1].Result);
      if (a.Txid == 0) throw EDatabaseError("txid_current() sem resultado");
    }
    a.Stage = TStage::Statement;
    if (items[at].Error) std::rethrow_exception(items[at].Error);
    result = std::move(items[at].Result);
    if (readTxid && !items[at + 1].Error) along->Txid = FirstInt64(items[at + 1].Result);
    if (!ownTransaction && along->EventSql) {
      along->EventSent = true;
      along->EventError = items[event].Error;
      if (!along->EventError) along->EventId = FirstInt64(items[event].Result);
    }
  } else {
    a.Stage = TStage::Statement;
    a.Started = TickMs();
    result = isQuery ? conn->ExecPrepared(named.Sql, bound, cap) : conn->ExecPrepared(named.Sql, bound);
  }
  if (isQuery) {
    if (list) {
      *list = std::make_shared<const TRowList>(std::move(result), TRowList::TFormat::Typed);
      a.Count = static_cast<int32_t>((*list)->Count());
    } else {
      AppendRows(result, *rows);
      a.Count = static_cast<int32_t>(rows->size());
    }
  } else {
    a.Count = static_cast<int32_t>(result.Affected());
  }
  if (ownTransaction) {
    a.Stage = TStage::Commit;
    a.OldPid = conn->BackendPid();
    CommitOwn(*conn);
  }
}

// One write in a transaction scope of its own, run once more when it
// provably wrote nothing before COMMIT went out: its connection was lost, or
// its statement was prepared before a change of the schema. A lost COMMIT
// reply is settled by the scope, never run again.
int32_t InScopeOfItsOwn(TCommandBase& cmd, const std::function<int32_t()>& statement) {
  for (int attempt = 1;; ++attempt) {
    bool committing = false;
    try {
      TTransactionScope scope(cmd);
      scope.SendEventWithStatement();
      const int32_t count = statement();
      committing = true;
      scope.Commit();
      return count;
    } catch (const EConnectionLost& e) {
      if (committing || attempt > 1) throw;
      Logger().Warning(std::string("Alteração: conexão perdida, tentando novamente | ") + e.Detail());
    } catch (const std::exception& e) {
      if (committing || attempt > 1 || !IsStaleStatementError(e)) throw;
    }
  }
}

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

}  // namespace

TCommandBase::TCommandBase(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token)
    : FSessionManager(sessionManager), FDatabaseManager(databaseManager), FToken(std::move(token)) {
  auto& log = Logger();
  log.Debug(std::string("TCommandBase.Create iniciado | Token presente: ") + (FToken.empty() ? "False" : "True"));
  if (FToken.empty()) {
    log.Debug("Nenhum token informado na criação do comando");
    return;
  }
  TClientInfoPtr info = FSessionManager ? FSessionManager->GetClientInfo(FToken) : nullptr;
  if (!info) {
    log.Warning("ClientInfo não encontrado para o token informado");
    return;
  }
  CurrentClientID = info->ClientID;
  CurrentUserID = info->UserID;
  CurrentCompanyID = info->CompanyID;
  if (log.Wants(TLogLevel::llDebug)) {
    log.Debug("=== SESSÃO CARREGADA NO TCommandBase ===");
    log.Debug(fmt::format("ClientID: {}", CurrentClientID));
    log.Debug(fmt::format("UserID: {}", CurrentUserID));
    log.Debug(fmt::format("CompanyID: {}", CurrentCompanyID));
    log.Debug(fmt::format("Token: {}...", FToken.substr(0, 12)));
  }
  DebugLogger().SetRequestContext(CurrentUserID, CurrentCompanyID);
}

void TCommandBase::SetDirectCredentials(const std::string& clientId, const std::string& dbName,
                                        const std::string& dbUser) {
  if (FCaller) return FCaller->SetDirectCredentials(clientId, dbName, dbUser);
  FDirectClientID = clientId;
  FDirectDBName = dbName;
  FDirectDBUser = dbUser;
  Logger().Debug(fmt::format("SetDirectCredentials: ClientID={} DB={} User={}", clientId, dbName, dbUser));
}

void TCommandBase::ClearDirectCredentials() {
  if (FCaller) return FCaller->ClearDirectCredentials();
  FDirectClientID.clear();
  FDirectDBName.clear();
  FDirectDBUser.clear();
}

TConnectionInfo* TCommandBase::GetConnection(bool* unreachable) {
  if (FCaller) return FCaller->GetConnection(unreachable);
  auto& log = Logger();
  if (!FDirectDBName.empty()) {
    TConnectionInfo* entry =
        FDatabaseManager ? FDatabaseManager->GetConnection(FDirectClientID, FDirectDBName, FDirectDBUser, "") : nullptr;
    if (entry)
      DebugLine([&] { return fmt::format("GetConnection direto: ClientID={} DB={}", FDirectClientID, FDirectDBName); });
    else
      log.Error("GetConnection direto: falhou para DB=" + FDirectDBName);
    return entry;
  }
  if (FToken.empty()) {
    log.Warning("GetConnection chamado sem token");
    return nullptr;
  }
  // Looked up again for every statement: a session that ended meanwhile
  // makes the next statement fail.
  TClientInfoPtr info = FSessionManager ? FSessionManager->GetClientInfo(FToken) : nullptr;
  if (!info) {
    log.Warning("GetConnection: ClientInfo não encontrado para token");
    return nullptr;
  }
  try {
    TConnectionInfo* entry =
        FDatabaseManager ? FDatabaseManager->GetConnection(info->ClientID, info->DatabaseName, info->UserName, "")
                         : nullptr;
    if (entry)
      DebugLine([&] {
        return fmt::format("GetConnection: Conexão obtida para ClientID={} DB={}", info->ClientID, info->DatabaseName);
      });
    else
      log.Error("GetConnection: ConnInfo não retornado pelo DatabaseManager");
    return entry;
  } catch (const std::exception& e) {
    log.Error("GetConnection: erro ao obter conexão", e);
    if (unreachable && (dynamic_cast<const EDatabaseUnavailable*>(&e) || dynamic_cast<const EEntryUnavailable*>(&e)))
      *unreachable = true;
    return nullptr;
  }
}

bool TCommandBase::IsConnectionLostError(const std::string& message) {
  static const char* const kMarkers[] = {"server closed",
                                         "connection lost",
                                         "broken pipe",
                                         "could not receive data",
                                         "could not send data",
                                         "connection reset",
                                         "eof detected",
                                         "terminating connection",
                                         "ssl connection has been closed",
                                         "no connection to the server",
                                         "connection refused"};
  const std::string m = ToLower(message);
  for (const char* marker : kMarkers)
    if (m.find(marker) != std::string::npos) return true;
  return m.find("socket") != std::string::npos && m.find("closed") != std::string::npos;
}

namespace {
// Calls visit(word, end) for each word of `sql` (as written: compared
// without regard to case) that does not start with a digit; `end` is the
// index just past the word. Stops when visit returns false.
template <typename Visit>
void ForEachSqlWord(std::string_view sql, Visit visit) {
  size_t i = 0;
  const size_t n = sql.size();
  while (i < n) {
    if (!IsWordChar(sql[i]) || (sql[i] >= '0' && sql[i] <= '9')) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < n && IsWordChar(sql[i])) ++i;
    if (!visit(sql.substr(start, i - start), i)) return;
  }
}

template <size_t N>
bool OneOf(std::string_view word, const std::string_view (&words)[N]) {
  return std::any_of(std::begin(words), std::end(words), [&](std::string_view w) { return SameTextAs(word, w); });
}

// `word` begins with `lower` (lower-case) but for the case of its ASCII letters.
bool StartsLike(std::string_view word, std::string_view lower) {
  return word.size() >= lower.size() && SameTextAs(word.substr(0, lower.size()), lower);
}
}  // namespace

bool IsReadOnlySql(std::string_view sql) {
  // Words that write, or that call something that may: a read that names
  // one of them is treated as a write (it only costs a transaction of its own).
  // clang-format off
  static constexpr std::string_view kWriteWords[] = {"insert", "update", "delete",   "merge",      "truncate",
                                                     "copy",   "into",   "call",     "nextval",    "setval",
                                                     "lock",   "pg_notify", "set_config"};
  // clang-format on
  static constexpr std::string_view kReadStarts[] = {"select", "with", "values", "table", "show"};
  bool first = true;
  bool readOnly = true;
  ForEachSqlWord(sql, [&](std::string_view word, size_t end) {
    if (first) {
      first = false;
      readOnly = OneOf(word, kReadStarts);
      return readOnly;
    }
    if (OneOf(word, kWriteWords) || StartsLike(word, "pg_advisory") || StartsLike(word, "pg_try_advisory") ||
        StartsLike(word, "lo_"))
      return readOnly = false;
    // schema.function(...): the tenant's own functions are schema-qualified
    // and may write; pg_catalog's only read.
    const size_t n = sql.size();
    if (end < n && sql[end] == '.' && !SameTextAs(word, "pg_catalog")) {
      size_t j = end + 1;
      while (j < n && IsWordChar(sql[j])) ++j;
      while (j < n && (sql[j] == ' ' || sql[j] == '\n' || sql[j] == '\t')) ++j;
      if (j > end + 1 && j < n && sql[j] == '(') return readOnly = false;
    }
    return true;
  });
  return readOnly && !first;
}

bool WritesRows(std::string_view sql) {
  static constexpr std::string_view kWriteVerbs[] = {"insert", "update", "delete", "merge"};
  std::string_view previous;
  bool first = true;
  bool writes = false;
  ForEachSqlWord(sql, [&](std::string_view word, size_t) {
    if (first) {
      first = false;
      writes = OneOf(word, kWriteVerbs);
      if (writes || !SameTextAs(word, "with")) return false;
    } else if (OneOf(word, kWriteVerbs) &&
               !(SameTextAs(word, "update") && (SameTextAs(previous, "for") || SameTextAs(previous, "key")))) {
      // "FOR UPDATE" and "FOR NO KEY UPDATE" lock rows a read returns.
      writes = true;
      return false;
    }
    previous = word;
    return true;
  });
  return writes;
}

namespace {
// Rows reached by the writing statements of this thread (WritesRows).
thread_local int64_t tRowsWritten = 0;
// Statements of this thread that may write without a writing verb: a call of
// a tenant's function (vendas.f_fnlvnd closes a sale), a sequence, a lock.
thread_local int64_t tMayWrite = 0;
// Of them, those whose transaction committed: a statement's own, or its
// scope's once its COMMIT went through.
thread_local int64_t tRowsCommitted = 0;
// Reads of this thread stopped at the reply's limit.
thread_local int64_t tReadsPastLimit = 0;

// What running a statement needs to know of its text, read from it once a
// thread: a command runs the same few texts again and again.
struct TSqlFacts {
  TNamedSql Named;
  bool ReadOnly = false;    // IsReadOnlySql
  bool WritesRows = false;  // WritesRows
};

// How many texts a thread keeps read, and the longest it keeps: texts built
// per request (a filter, an order, a list of codes) would grow it without
// end, so it starts again past the count, and a long text is read each time.
constexpr size_t kSqlFactsKept = 512;
constexpr size_t kSqlFactsLongest = 4096;

// Shared, so that a statement run inside another's (a nested read) may start
// the thread's list again while the outer one still holds its facts.
TSqlFactsPtr FactsOf(const std::string& sql) {
  thread_local std::unordered_map<std::string, TSqlFactsPtr> tFacts;
  const bool keep = sql.size() <= kSqlFactsLongest;
  if (keep)
    if (auto it = tFacts.find(sql); it != tFacts.end()) return it->second;
  auto facts = std::make_shared<TSqlFacts>();
  facts->Named = ParseNamedParams(sql);
  facts->ReadOnly = IsReadOnlySql(sql);
  facts->WritesRows = WritesRows(sql);
  if (keep) {
    if (tFacts.size() >= kSqlFactsKept) tFacts.clear();
    tFacts.emplace(sql, facts);
  }
  return facts;
}

// `committed`: the statement ran in a transaction of its own, now committed.
void CountWrite(const TSqlFacts& facts, int32_t count, bool committed) {
  if (facts.WritesRows) {
    if (count <= 0) return;
    tRowsWritten += count;
    if (committed) tRowsCommitted += count;
  } else if (!facts.ReadOnly) {
    ++tMayWrite;
  }
}
}  // namespace

int64_t RowsWrittenOnThisThread() { return tRowsWritten; }

int64_t RowsCommittedOnThisThread() { return tRowsCommitted; }

int64_t StatementsThatMayWriteOnThisThread() { return tMayWrite; }

int64_t ReadsPastReplyLimitOnThisThread() { return tReadsPastLimit; }

void CountWriteThroughFunction() { ++tRowsWritten; }

namespace {
// A read closed where its reading stopped: never run again, the pool
// connects afresh for the next borrower.
[[noreturn]] void ReadStopped(const char* op, const EReplyTooLarge& e, json::array* rows, TRowListPtr* list) {
  DebugLogger().SetError(e.what(), "");
  ClearResult(rows, list);
  if (e.OverBudget()) {
    Logger().Warning(fmt::format("{}: leitura interrompida após {} bytes: memória de respostas cheia", op, e.Taken()));
    throw ECommandError("o resultado não cabe na memória de respostas do servidor");
  }
  Logger().Warning(fmt::format("{}: resultado acima de MaxReplyBytes ({}) — leitura interrompida após {} bytes", op,
                               ServerMaxReplyBytes, e.Taken()));
  ++tReadsPastLimit;
  throw EResultadoGrande(static_cast<size_t>(ServerMaxReplyBytes));
}

// A pooled connection for a statement, or the refusal when there is none.
TConnectionInfo& BorrowOrRefuse(TCommandBase& cmd) {
  bool unreachable = false;
  TConnectionInfo* entry = cmd.GetConnection(&unreachable);
  if (entry) return *entry;
  DebugLogger().SetError(kMsgSemConexao, "");
  if (unreachable) throw ESemConexao(kMsgSemConexao);
  throw ECommandError(kMsgSemConexao);
}

// A statement that ran: its count traced and counted.
int32_t Finished(const TAttempt& a, const TSqlFacts& facts, bool committed) {
  DebugLogger().SetSuccess(a.Count, static_cast<int64_t>(TickMs() - a.Started));
  CountWrite(facts, a.Count, committed);
  return a.Count;
}

// The statement's reply is here; only its COMMIT's is missing. The
// transaction's fate is read back: its count when it committed.
int32_t AfterLostCommit(TDatabaseManager& pool, TConnectionInfo& entry, const TAttempt& a, const TSqlFacts& facts,
                        const char* op, const std::exception& e, json::array* rows, TRowListPtr* list) {
  auto& log = Logger();
  switch (SettleLostCommit(pool, entry, a.Txid, a.OldPid)) {
    case TOutcome::Committed:
      log.Warning(fmt::format("{}: resposta do COMMIT perdida, transação {} gravada | {}", op, a.Txid, e.what()));
      return Finished(a, facts, true);
    case TOutcome::Aborted:
      ClearResult(rows, list);
      log.Error(fmt::format("{}: resposta do COMMIT perdida, transação {} desfeita", op, a.Txid), e);
      throw EConnectionLost(e.what());
    case TOutcome::Unknown: break;
  }
  ClearResult(rows, list);
  log.Error(fmt::format("{}: resposta do COMMIT perdida, transação {} sem desfecho conhecido", op, a.Txid), e);
  throw EOutcomeUncertain(e.what());
}

// The statement's own transaction given up; if this fails, the pool rolls
// back (or drops) what is still open when it gets the entry back.
void RollBackQuietly(TPgConnection& conn) {
  try {
    conn.Exec("ROLLBACK");
  } catch (...) {
  }
}
}  // namespace

// What RunStatement runs, fixed for its attempts, and the attempt under way.
struct TCommandBase::TStatementRun {
  const char* Op;
  const std::string& Sql;
  const TSqlParams& Params;
  bool IsQuery;
  json::array* Rows;
  TRowListPtr* List;
  TConnectionInfo* Pinned;
  TConnectionInfo& Entry;
  const TSqlFacts& Facts;
  bool Repeatable;
  bool OwnTransaction;
  bool Cancellable;
  TAttempt A;
  TAlongside Along;  // in a scope: what it still has to send goes with the statement
  bool Begins = false;
};

int32_t TCommandBase::RunStatement(bool isQuery, const std::string& sql, const TSqlParams& params, json::array* rows,
                                   TRowListPtr* list) {
  if (FCaller) return FCaller->RunStatement(isQuery, sql, params, rows, list);
  const char* const op = isQuery ? "ExecuteQuery" : "ExecuteCommand";
  DebugLine([&] { return fmt::format("{} iniciado", op); });
  DebugLine([&] { return "SQL: " + sql; });
  DebugLogger().SetSQL(sql);

  // A change of a command whose audit event is still to be written runs in
  // a scope of its own, which writes the event before its COMMIT.
  if (!FScope && FDirectDBName.empty() && TEventoNaTransacao::Pendente() && !IsReadOnlySql(sql))
    return InScopeOfItsOwn(*this, [&] { return RunStatement(isQuery, sql, params, rows, list); });

  // Inside a scope the statement runs on the scope's connection, which the
  // scope gives back; the metadata was loaded when the scope began.
  TConnectionInfo* const pinned = PinnedEntry();
  TConnectionInfo* entry = pinned ? pinned : &BorrowOrRefuse(*this);
  TConnectionGuard guard(FDatabaseManager, pinned ? nullptr : entry);
  if (!pinned && GMetadata && entry->Connection())
    GMetadata->For(entry->DatabaseName()).EnsureLoaded(*entry->Connection());

  // A write outside a scope runs as a transaction of its own whose id is
  // known before COMMIT goes out, so a lost COMMIT reply can be settled and
  // a lost statement reply is provably not written.
  const TSqlFactsPtr facts = FactsOf(sql);
  const bool repeatable = !pinned && FRepeatableWrite;
  const bool ownTransaction = !pinned && !facts->ReadOnly && !repeatable;
  // A read outside a transaction scope, in a line that wrote nothing (nor
  // called outside), is cancelled when its client leaves (uClientGone):
  // nothing of the line has happened yet. Anything else runs to its end, and
  // after it nothing of the line is cancelled.
  const bool cancellable = !pinned && facts->ReadOnly && !repeatable;
  if (!cancellable) TClientGone::This().Wrote();
  TStatementRun run{op,     sql,        params,         isQuery,     rows, list, pinned, *entry,
                    *facts, repeatable, ownTransaction, cancellable, {},   {},   false};
  for (int attempt = 1;; ++attempt)
    if (const std::optional<int32_t> count = RunStatementAttempt(run, attempt)) return *count;
}

std::optional<int32_t> TCommandBase::RunStatementAttempt(TStatementRun& run, int attempt) {
  run.A = TAttempt{};
  run.Along = TAlongside{};
  run.Begins = run.Pinned && FScope->BeginPending();
  if (run.Pinned) FScope->FillAlongside(run.Along, !run.Facts.ReadOnly);
  try {
    const auto send = [&] {
      RunAttempt(run.A, run.Entry, run.Sql, run.Facts.Named, run.Params, run.IsQuery, run.OwnTransaction,
                 run.Pinned ? &run.Along : nullptr, run.Rows, run.List);
    };
    if (run.Cancellable && run.Entry.Connection())
      RunCancellableRead(*run.Entry.Connection(), send);
    else
      send();
    if (run.Pinned) FScope->TakeAlongside(run.Along);
    DebugLine([&] {
      return fmt::format("{} finalizado | Linhas {}: {}", run.Op, run.IsQuery ? "retornadas" : "afetadas", run.A.Count);
    });
    return Finished(run.A, run.Facts, !run.Pinned);
  } catch (const EReplyTooLarge& e) {
    ReadStopped(run.Op, e, run.Rows, run.List);
  } catch (const EClientGone& e) {
    // Never run again: nobody waits for it.
    DebugLogger().SetError(e.what(), "");
    ClearResult(run.Rows, run.List);
    Logger().Warning(fmt::format("{}: cliente desconectou, leitura cancelada no PostgreSQL", run.Op));
    throw;
  } catch (const std::exception& e) {
    DebugLogger().SetError(e.what(), "");
    return AttemptFailed(run, attempt, e);
  }
}

std::optional<int32_t> TCommandBase::AttemptFailed(TStatementRun& run, int attempt, const std::exception& e) {
  auto& log = Logger();
  const char* const op = run.Op;
  TPgConnection* conn = run.Entry.Connection();
  const bool lost = ConnectionLost(conn, e);
  if (run.Pinned) FScope->StatementFailed(run.Along, run.Begins);
  // The scope's first statement went out with its BEGIN: nothing before
  // it ran in the transaction and nothing was committed, so a pooled
  // connection that died while idle is re-created and the two sent again.
  if (run.Begins && lost && attempt == 1) {
    log.Warning(
        fmt::format("{}: conexão perdida no início da transação, recriando e tentando novamente | {}", op, e.what()));
    ClearResult(run.Rows, run.List);
    FDatabaseManager->RecreateConnection(&run.Entry);
    FScope->SendFirstAgain();
    DebugLogger().SetSQL(run.Sql);
    return std::nullopt;
  }
  if (run.A.Stage == TStage::Commit && lost)
    return AfterLostCommit(*FDatabaseManager, run.Entry, run.A, run.Facts, op, e, run.Rows, run.List);
  ClearResult(run.Rows, run.List);
  if (run.OwnTransaction && !lost && conn && conn->InTransaction()) RollBackQuietly(*conn);
  // Its implicit COMMIT may have gone through: the caller runs it again.
  if (run.Repeatable && lost) {
    log.Error(fmt::format("{}: conexão perdida, escrita sem desfecho conhecido", op), e);
    throw EOutcomeUncertain(e.what());
  }
  // Run again only what provably wrote nothing: a read, or a write whose
  // own transaction never reached COMMIT. Never inside a scope: the
  // statements before this one went with the lost connection, and
  // replaying only the last would write half a change.
  if (attempt == 1 && !run.Pinned && lost) {
    log.Warning(fmt::format("{}: conexão perdida, recriando e tentando novamente | {}", op, e.what()));
    // One connect, no pause; its failure reaches the caller.
    FDatabaseManager->RecreateConnection(&run.Entry);
    DebugLogger().SetSQL(run.Sql);  // the retry gets its own block in the trace
    return std::nullopt;
  }
  // A statement prepared before a change of the schema: its own
  // transaction is rolled back, so it is prepared afresh and run once more.
  if (attempt == 1 && run.OwnTransaction && run.A.Stage == TStage::Statement && IsStaleStatementError(e)) {
    DebugLogger().SetSQL(run.Sql);
    return std::nullopt;
  }
  log.Error(fmt::format("{} falhou", op), e);
  if (lost) throw EConnectionLost(e.what());
  throw;
}

TConnectionInfo* TCommandBase::PinnedEntry() const {
  if (FCaller) return FCaller->PinnedEntry();
  return (FScope && FScope->FDirectDBName == FDirectDBName) ? FScope->FEntry : nullptr;
}

void TCommandBase::LockKey(const std::string& key) {
  if (!PinnedEntry()) throw ECommandError(kMsgLockForaDeTransacao);
  ExecuteCommand(kSqlTravarChave, {"key", key});
}

void TCommandBase::LockKeyShared(const std::string& key) {
  if (!PinnedEntry()) throw ECommandError(kMsgLockForaDeTransacao);
  ExecuteCommand(kSqlTravarChaveCompartilhada, {"key", key});
}

bool TCommandBase::SendWithNextStatement(const char* sql) {
  TCommandBase& owner = StatementOwner();
  if (!owner.PinnedEntry()) return false;
  owner.FScope->FAhead.push_back(sql);
  return true;
}

bool TCommandBase::TakeBackUnsent(const char* sql) {
  TCommandBase& owner = StatementOwner();
  if (!owner.FScope) return false;
  std::vector<const char*>& ahead = owner.FScope->FAhead;
  auto it = std::find_if(ahead.begin(), ahead.end(), [&](const char* s) { return std::string_view(s) == sql; });
  if (it == ahead.end()) return false;
  ahead.erase(it);
  return true;
}

std::string TCommandBase::CurrentDatabaseName() const {
  if (FCaller) return FCaller->CurrentDatabaseName();
  if (!FDirectDBName.empty()) return FDirectDBName;
  if (FToken.empty() || !FSessionManager) return {};
  TClientInfoPtr info = FSessionManager->GetClientInfo(FToken);
  return info ? info->DatabaseName : std::string();
}

json::array TCommandBase::ExecuteQuery(const std::string& sql, const TSqlParams& params) {
  json::array rows;
  RunStatement(true, sql, params, &rows);
  return rows;
}

TRowListPtr TCommandBase::ExecuteRows(const std::string& sql, const TSqlParams& params) {
  TRowListPtr list;
  RunStatement(true, sql, params, nullptr, &list);
  return list;
}

int32_t TCommandBase::ExecuteCommand(const std::string& sql, const TSqlParams& params) {
  return RunStatement(false, sql, params, nullptr);
}

int32_t TCommandBase::ExecuteRepeatableWrite(const std::string& sql, const TSqlParams& params) {
  TCommandBase& owner = StatementOwner();
  owner.FRepeatableWrite = true;
  try {
    const int32_t n = RunStatement(false, sql, params, nullptr);
    owner.FRepeatableWrite = false;
    return n;
  } catch (...) {
    owner.FRepeatableWrite = false;
    throw;
  }
}

int32_t ExecuteChange(TCommandBase& cmd, const std::string& sql, const TSqlParams& params, std::string_view notFound) {
  const int32_t affected = cmd.RunCommand(sql, params);
  if (affected == 0) throw ERowNotFound(std::string(notFound));
  return affected;
}

TSqlValue TCommandBase::ExecuteScalar(const std::string& sql, const TSqlParams& params) {
  DebugLine([&] { return "ExecuteScalar iniciado | SQL: " + sql; });
  const json::array rows = ExecuteQuery(sql, params);
  TSqlValue result;
  if (!rows.empty() && rows.front().is_object() && !rows.front().get_object().empty())
    result = TSqlValue::FromJson(rows.front().get_object().begin()->value());
  DebugLine([&] { return "ExecuteScalar finalizado | Valor: " + result.AsString(); });
  return result;
}

// ---- Reads sent together -------------------------------------------------------

struct TCommandBase::TReadBatch::TRead {
  std::string Sql;
  TSqlParams Params;
  TPgResult Result;
  std::exception_ptr Error;
  bool Done = false;  // the round trip brought its result or its error
};

TCommandBase::TReadBatch::TReadBatch(TCommandBase& command, TMode mode) : FCommand(command), FMode(mode) {}
TCommandBase::TReadBatch::~TReadBatch() = default;

size_t TCommandBase::TReadBatch::Add(std::string sql, TSqlParams params) {
  FReads.push_back(TRead{std::move(sql), std::move(params), {}, {}, false});
  return FReads.size() - 1;
}

void TCommandBase::TReadBatch::Send() {
  FSent = true;
  if (FReads.size() < 2 || FCommand.PinnedEntry()) return;
  auto& trace = DebugLogger();
  TConnectionInfo* entry = nullptr;
  try {
    entry = FCommand.GetConnection();
  } catch (const std::exception&) {
    return;  // each read meets the same failure when it runs on its own
  }
  if (!entry) return;
  TConnectionGuard guard(FCommand.FDatabaseManager, entry);
  TPgConnection* conn = entry->Connection();
  if (!conn) return;
  std::vector<TPgPipelineItem> items;
  std::vector<TRead*> sent;
  items.reserve(FReads.size());
  try {
    if (GMetadata) GMetadata->For(entry->DatabaseName()).EnsureLoaded(*conn);
    for (TRead& read : FReads) {
      trace.SetSQL(read.Sql);
      TNamedSql named = ParseNamedParams(read.Sql);
      std::vector<TPgParam> bound = BindParams(named, read.Params, true);
      items.push_back(TPgPipelineItem{std::move(named.Sql), std::move(bound), {}, {}});
      sent.push_back(&read);
    }
    KeepLastQuery(*entry, FReads.back().Sql);
    const auto run = [&] {
      if (FMode == TMode::kTogether)
        conn->ExecSequence(items, ReadCap());
      else
        conn->ExecPipeline(items, TPgConnection::TPipelineSync::kEach, ReadCap());
    };
    // Cancelled when their client leaves, as a read alone (RunStatement).
    const bool cancellable =
        std::all_of(FReads.begin(), FReads.end(), [](const TRead& r) { return FactsOf(r.Sql)->ReadOnly; });
    if (cancellable) {
      RunCancellableRead(*conn, run);
    } else {
      TClientGone::This().Wrote();
      run();
    }
  } catch (const EReplyTooLarge&) {
    // Past the reply's limit: the reads alone would take as much again, on
    // a fresh connection each, to the same refusal.
    throw;
  } catch (const EClientGone&) {
    Logger().Warning("Leituras em lote: cliente desconectou, leituras canceladas no PostgreSQL");
    throw;
  } catch (const std::exception& e) {
    // Nothing of the round trip is used: each read runs on its own, where a
    // lost connection is re-created and the read run once more.
    DebugLine([&] { return std::string("Leituras em lote: cada uma em separado | ") + e.what(); });
    return;
  }
  for (size_t i = 0; i < sent.size(); ++i) {
    sent[i]->Result = std::move(items[i].Result);
    sent[i]->Error = std::move(items[i].Error);
    sent[i]->Done = true;
  }
}

TCommandBase::TReadBatch::TRead* TCommandBase::TReadBatch::Take(size_t read) {
  if (!FSent) Send();
  TRead& r = FReads.at(read);
  if (!r.Done) return nullptr;
  if (!r.Error) return &r;
  try {
    std::rethrow_exception(r.Error);
  } catch (const std::exception& e) {
    // A connection that went down meanwhile: on its own, with the retry.
    if (IsConnectionLostError(e.what())) return nullptr;
    Logger().Error("ExecuteQuery falhou", e);
    throw;
  }
}

TSqlValue TCommandBase::TReadBatch::Scalar(size_t read) {
  TRead* r = Take(read);
  if (!r) return FCommand.ExecuteScalar(FReads[read].Sql, FReads[read].Params);
  json::array rows;
  AppendRows(r->Result, rows);
  TSqlValue result;
  if (!rows.empty() && rows.front().is_object() && !rows.front().get_object().empty())
    result = TSqlValue::FromJson(rows.front().get_object().begin()->value());
  return result;
}

json::array TCommandBase::TReadBatch::Rows(size_t read) {
  TRead* r = Take(read);
  if (!r) return FCommand.ExecuteQuery(FReads[read].Sql, FReads[read].Params);
  json::array rows;
  AppendRows(r->Result, rows);
  return rows;
}

TRowListPtr TCommandBase::TReadBatch::List(size_t read) {
  TRead* r = Take(read);
  if (!r) return FCommand.ExecuteRows(FReads[read].Sql, FReads[read].Params);
  return std::make_shared<const TRowList>(TPgResult(r->Result), TRowList::TFormat::Typed);
}

TSqlQueryResult TCommandBase::SafeExecuteQuery(const std::string& sql, const TSqlParams& params) {
  try {
    return SqlQueryOk(ExecuteQuery(sql, params));
  } catch (const std::exception& e) {
    const std::string code = ExtractSqlState(e);
    Logger().Error(fmt::format("SafeExecuteQuery [{}]: {}", code, e.what()));
    return SqlQueryFail(code, e.what(), TextoParaCliente(e));
  }
}

TSqlCommandResult TCommandBase::SafeExecuteCommand(const std::string& sql, const TSqlParams& params) {
  try {
    return SqlCommandOk(ExecuteCommand(sql, params));
  } catch (const std::exception& e) {
    const std::string code = ExtractSqlState(e);
    Logger().Error(fmt::format("SafeExecuteCommand [{}]: {}", code, e.what()));
    return SqlCommandFail(code, e.what(), TextoParaCliente(e));
  }
}

int32_t TCommandBase::GetIntField(const json::object& obj, std::string_view name, int32_t def) {
  auto it = obj.find(name);
  if (it == obj.end()) return def;
  const json::value& v = it->value();
  switch (v.kind()) {
    case json::kind::int64: {
      const int64_t i = v.get_int64();
      return (i < INT32_MIN || i > INT32_MAX) ? def : static_cast<int32_t>(i);
    }
    case json::kind::uint64: {
      const uint64_t u = v.get_uint64();
      return u > static_cast<uint64_t>(INT32_MAX) ? def : static_cast<int32_t>(u);
    }
    case json::kind::double_: {
      // nearbyint in the default rounding mode: halves go to the even neighbour.
      const double r = std::nearbyint(v.get_double());
      if (!std::isfinite(r) || r < INT32_MIN || r > INT32_MAX) return def;
      return static_cast<int32_t>(r);
    }
    case json::kind::string: {
      const std::string t = Trim(v.get_string());
      std::string_view s = t;
      if (!s.empty() && s.front() == '+') s.remove_prefix(1);
      int32_t out = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
      return (!s.empty() && ec == std::errc() && p == s.data() + s.size()) ? out : def;
    }
    default: return def;
  }
}

void TCommandBase::ValidateRequired(const std::string& value, const std::string& fieldName) {
  if (!Trim(value).empty()) return;
  Logger().Warning("ValidateRequired falhou para campo: " + fieldName);
  throw ECommandError(fmt::format("Campo \"{}\" é obrigatório", fieldName));
}

std::string TCommandBase::ValidateOrderBy(const std::string& requested, const std::vector<std::string>& allowed) {
  const std::string key = ToLower(Trim(requested));
  if (key.empty()) return "id";
  for (const auto& name : allowed)
    if (ToLower(name) == key) return name;
  // The refused value is the client's: cut, since the message is logged too.
  Logger().Warning("ValidateOrderBy: campo de ordenação não permitido: " + LogValue(requested));
  throw ECommandError(fmt::format("Campo de ordenação \"{}\" não é permitido", LogValue(requested)));
}

TSqlValue TCommandBase::GuardParam(const std::string& database, const std::string& table, const std::string& column,
                                   const std::string& value, const std::string& schema) {
  if (const TMetadataCache* meta = GMetadata ? GMetadata->Loaded(database) : nullptr) {
    if (const TColumnMeta* col = meta->GetColumn(schema, table, column))
      return TTypeConverter::Convert(value, col->DataType);
  }
  return TSqlValue(value);
}

void TCommandBase::LogAudit(const std::string& action) {
  try {
    Logger().Info(fmt::format("[AUDIT] {} | User: {} | Action: {}", FormatNow("hh:nn:ss"), CurrentUserID, action));
  } catch (...) {
  }
}

void TCommandBase::LogAudit(const std::string& action, const json::object& /*params*/) { LogAudit(action); }

void TCommandBase::LogError(const std::string& action, const std::exception& e) {
  if (IsBusyRefusal(e)) return;                      // logged where refused, a few lines at a time
  if (dynamic_cast<const EClientGone*>(&e)) return;  // logged where cancelled; nobody reads the reply
  // The base's refusal of the client's own input (a required field, an
  // order the list does not allow, a session gone) is the client's mistake:
  // below ERROR, so that the server's own faults stand out.
  const TLogLevel level = typeid(e) == typeid(ECommandError) ? TLogLevel::llWarning : TLogLevel::llError;
  try {
    Logger().Log(level,
                 fmt::format("[ERROR] {} | User: {} | Action: {} | Error: {}", FormatNow("hh:nn:ss"), CurrentUserID,
                             action, e.what()),
                 &e);
  } catch (...) {
  }
}

std::string CountText(std::string_view pattern, int64_t a) { return fmt::sprintf(pattern, a); }

std::string CountText(std::string_view pattern, int64_t a, int64_t b) { return fmt::sprintf(pattern, a, b); }

std::string TCommandBase::LowerCommand(std::string_view command) { return ToLower(command); }

bool TCommandBase::MayAdminister() { return SessaoPodeAdministrar(*this, CurrentUserID); }

const char* TCommandBase::AdministerRefusal() { return kMsgSemPermissaoOperacao; }

TServerResponsePtr TCommandBase::ActionFailed(std::string_view action, std::string_view failPrefix,
                                              const std::exception& e) {
  // A change that reached no row is a refusal, not a failure.
  if (dynamic_cast<const ERowNotFound*>(&e)) return Refusal(e.what());
  if (const auto* whole = dynamic_cast<const EWholeReply*>(&e)) {
    LogError(LogValue(action), std::runtime_error(fmt::format("{} | {}", whole->what(), whole->Cause())));
    return Reply(TRequestStatus::rsError, whole->what(), whole->Data());
  }
  if (!action.empty()) LogError(LogValue(action), e);
  std::string texto = TextoParaCliente(e);
  // Without a prefix the database's refusal is the whole message.
  if (failPrefix.empty() && dynamic_cast<const EPgError*>(&e) && StartsWith(texto, "o banco")) texto[0] = 'O';
  return Reply(TRequestStatus::rsError, std::string(failPrefix) + texto);
}

std::string TextoParaCliente(const std::exception& e) {
  if (const auto* http = dynamic_cast<const EHttpError*>(&e); http && http->TransportText()) return kMsgServicoFalhou;
  const auto* pg = dynamic_cast<const EPgError*>(&e);
  // A tenant function's RAISE EXCEPTION (P0001) is the schema's own word on
  // a business rule ("Período fechado"), written for the user.
  if (!pg || pg->SqlState() == "P0001") return e.what();
  if (pg->SqlState().empty()) return kMsgBancoRecusou;
  return fmt::format("o banco de dados recusou a operação (SQLSTATE {}; detalhes no log do servidor)", pg->SqlState());
}

TServerResponsePtr TCommandBase::ListByCode(const json::object& params, const TCodeList& list,
                                            const std::function<bool(int32_t)>& reachable) {
  return RunAction(list.Action, list.FailPrefix, [&]() -> TServerResponsePtr {
    const int32_t cod = ParamInt(params, "cod", 0);
    if (cod <= 0) return Refusal(list.CodeMissing);
    if (reachable && !reachable(cod)) return CompanyAccessRefused();
    TSqlParams p{"cod", cod};
    if (list.Limit) {
      int32_t limite = ParamInt(params, "limite", 100);
      if (limite < 1) limite = 100;
      limite = LimiteLista(limite);
      p.insert(p.end(), {"limite", limite});
    }
    json::array rows = ExecuteQuery(list.Sql, p);
    const int64_t total = static_cast<int64_t>(rows.size());
    auto r = std::make_unique<TServerResponse>();
    JAdd(r->Data, list.Key, std::move(rows));
    JAdd(r->Data, "total", total);
    r->Message = CountText(list.Count, total);
    return r;
  });
}

int64_t TCommandBase::CountAndPage(const std::string& countSql, TSqlParams& p, const json::object& params) {
  int32_t limite = ParamInt(params, "limite", 20);
  if (limite < 1) limite = 20;
  if (limite > 200) limite = 200;
  const int32_t offset = ParamInt(params, "offset", 0);
  json::array totalRows = ExecuteQuery(countSql, p);
  const int64_t total = totalRows.empty() ? 0 : JInt(totalRows.front().as_object(), "total", 0);
  p.insert(p.end(), {"limite", limite, "offset", offset});
  return total;
}

TServerResponsePtr TCommandBase::ListReply(std::string message, TRowListPtr rows) {
  const int64_t total = RowCount(rows);
  auto r = Ok(std::move(message));
  r->AddWireMember("items", std::move(rows));
  JAdd(r->Data, "total", total);
  return r;
}

TServerResponsePtr TCommandBase::PageReply(std::string message, TRowListPtr rows, int64_t total, int32_t pagina,
                                           int32_t limite) {
  auto r = Ok(std::move(message));
  r->AddWireMember("items", std::move(rows));
  JAdd(r->Data, "total", total);
  JAdd(r->Data, "pagina", pagina);
  JAdd(r->Data, "limite", limite);
  return r;
}

// ---- Company access (uAcessoEmpresa) ----------------------------------------

bool TCommandBase::CanEnterCompany(int32_t companyId) {
  if (companyId < 1) return false;
  if (CurrentUserID < 1) return true;
  return AcessoPermitido(ConsultarAcessoEmpresa(*this, CurrentUserID, companyId));
}

bool TCommandBase::CanUseCustomer(int32_t codcli) {
  const std::optional<int32_t> dono = EmpresaDoCliente(*this, codcli);
  return dono && (*dono == 0 || *dono == CurrentCompanyID || CanEnterCompany(*dono));
}

TServerResponsePtr TCommandBase::CompanyAccessRefused() {
  return std::make_unique<TServerResponse>(TRequestStatus::rsError, kMsgSemAcessoEmpresa);
}

bool TCommandBase::RequestCompany(const json::object& params, std::string_view key, TServerResponse& reply,
                                  int32_t& company) {
  // Read exactly as the commands read a company, so that a text "2" is
  // checked as company 2 rather than passing as the session's company.
  const int32_t requested = GetIntField(params, key, CurrentCompanyID);
  company = CurrentCompanyID;
  if (requested != CurrentCompanyID && !CanEnterCompany(requested)) {
    reply.Status = TRequestStatus::rsError;
    reply.Message = kMsgSemAcessoEmpresa;
    return false;
  }
  company = requested;
  return true;
}

std::string TCommandBase::EnterableCompanies(const std::string& sql, const TSqlParams& params) {
  std::string out;
  for (const auto& row : ExecuteQuery(sql, params)) {
    const int32_t company = TSqlValue(row.as_object().at("idemp")).AsInt();
    if (!CanEnterCompany(company)) continue;
    if (!out.empty()) out += ",";
    out += std::to_string(company);
  }
  return out;
}

// ---- Transaction scope -------------------------------------------------------

TTransactionScope::TTransactionScope(TCommandBase& command) : FCmd(command.StatementOwner()) {
  TCommandBase& cmd = FCmd;
  if (cmd.FScope) {
    FOuter = cmd.FScope;
    return;
  }
  auto& log = Logger();
  bool unreachable = false;
  TConnectionInfo* entry = cmd.GetConnection(&unreachable);
  if (!entry && unreachable) throw ESemConexao(kMsgSemConexao);
  if (!entry) throw ECommandError(kMsgSemConexao);
  TConnectionGuard guard(cmd.FDatabaseManager, entry);  // until the scope holds it
  if (GMetadata && entry->Connection()) GMetadata->For(entry->DatabaseName()).EnsureLoaded(*entry->Connection());
  // BEGIN goes out with the scope's first statement, in its round trip. The
  // transaction's id comes back with its first statement that may write:
  // one that wrote nothing gets none.
  FAhead = {kSqlIniciar};
  FEntry = entry;
  FDirectDBName = cmd.FDirectDBName;
  FRowsBefore = tRowsWritten;
  cmd.FScope = this;
  guard.Dismiss();  // the scope gives the entry back from now on
  log.Debug("Transação iniciada");
}

void TTransactionScope::SendEventWithStatement() {
  if (FOuter || !FDirectDBName.empty() || !FEventoSql.empty()) return;
  if (!TEventoNaTransacao::Antecipar(FCmd, FEventoSql, FEventoParams)) FEventoSql.clear();
}

bool TTransactionScope::BeginPending() const { return !FAhead.empty() && FAhead.front() == kSqlIniciar; }

void TTransactionScope::FillAlongside(TAlongside& along, bool mayWrite) const {
  along.Ahead = FAhead;
  along.ReadTxid = FTxid == 0 && mayWrite;
  if (FEventoSql.empty() || FEventoEnviado) return;
  along.EventFacts = FactsOf(FEventoSql);
  along.EventSql = &along.EventFacts->Named.Sql;
  along.EventParams = BindParams(along.EventFacts->Named, FEventoParams, true);
}

void TTransactionScope::TakeAlongside(const TAlongside& along) {
  FAhead.clear();
  if (along.Txid != 0) FTxid = along.Txid;
  if (along.EventSent) {
    FEventoEnviado = true;
    FEventoId = along.EventId;
  }
  if (!along.EventError) return;
  try {
    std::rethrow_exception(along.EventError);
  } catch (const std::exception& ev) {
    // The change commits without it; the router records the event after
    // the reply, as it records a command that wrote nothing.
    Logger().Error("[AUDITORIA] evento fora da transação da alteração", ev);
  }
  if (TPgConnection* conn = FEntry->Connection()) conn->Exec(TEventoNaTransacao::kVoltar);
}

void TTransactionScope::StatementFailed(const TAlongside& along, bool began) {
  if (along.Sent) FAhead.clear();
  // A transaction that did not begin as it should can no longer commit.
  if (began) FDoomed = true;
}

void TTransactionScope::SendFirstAgain() {
  FDoomed = false;
  FAhead = {kSqlIniciar};
  FEventoEnviado = false;
  FEventoId = 0;
}

void TTransactionScope::SendAheadNow() {
  if (FAhead.empty()) return;
  TPgConnection* conn = FEntry->Connection();
  if (!conn) throw EConnectionLost("no connection to the server");
  std::string text;
  for (const char* sql : FAhead) text += std::string(text.empty() ? "" : "; ") + sql;
  FEntry->SetLastQuery(text);
  const bool begins = BeginPending();
  FAhead.clear();
  try {
    conn->Exec(text);
  } catch (const std::exception& e) {
    if (begins) FDoomed = true;
    if (ConnectionLost(conn, e)) throw EConnectionLost(e.what());
    throw;
  }
}

TTransactionScope::~TTransactionScope() {
  if (FOuter) {
    if (!FDone) FOuter->FDoomed = true;
    return;
  }
  if (FDone) return;
  try {
    // A scope whose BEGIN never went out has nothing to roll back.
    if (TPgConnection* conn = FEntry->Connection(); conn && conn->IsConnected() && !BeginPending())
      conn->Exec("ROLLBACK");
    Logger().Debug("Transação desfeita");
  } catch (const std::exception& e) {
    // The pool rolls back (or drops) a connection that still carries a
    // transaction when it gets it back.
    Logger().Warning(std::string("ROLLBACK falhou (ignorado) | ") + e.what());
  } catch (...) {
  }
  Finish();
}

void TTransactionScope::Finish() {
  FDone = true;
  FCmd.FScope = nullptr;
  TConnectionInfo* entry = FEntry;
  FEntry = nullptr;
  if (FCmd.FDatabaseManager) FCmd.FDatabaseManager->ReleaseConnection(entry);
}

void TTransactionScope::Commit() {
  if (FDone) return;
  if (FOuter) {
    FDone = true;
    return;
  }
  auto& log = Logger();
  // A scope that ran no statement begins here: the audit event may still
  // have to go in before its COMMIT.
  if (!FDoomed) {
    try {
      SendAheadNow();
    } catch (const std::exception& e) {
      log.Warning(std::string("BEGIN falhou | ") + e.what());
    }
  }
  TPgConnection* conn = FEntry->Connection();
  // COMMIT of a transaction in which a statement failed answers ROLLBACK
  // without an error; that must not look like success.
  if (FDoomed || !conn || conn->TransactionStatus() != PQTRANS_INTRANS) {
    const bool lost = !conn || !conn->IsConnected();
    try {
      if (!lost) conn->Exec("ROLLBACK");
    } catch (...) {
    }
    Finish();
    log.Error(std::string("COMMIT recusado | ") + (lost ? kMsgSemConexao : kMsgTransacaoDesfeita));
    throw ECommandError(lost ? kMsgSemConexao : kMsgTransacaoDesfeita);
  }
  // The transaction's id, known before COMMIT goes out, so that a lost
  // reply is settled by it; 0 while the transaction has written nothing.
  const auto lerTxid = [&] {
    try {
      FEntry->SetLastQuery("SELECT txid_current_if_assigned()");
      FTxid = TxidSeAtribuido(*conn);
    } catch (const std::exception& e) {
      const bool lost = ConnectionLost(conn, e);
      Finish();
      log.Error("COMMIT não enviado", e);
      if (lost) throw EConnectionLost(e.what());
      throw;
    }
  };
  // Read with the transaction's first statement that may write, when it got one then.
  if (FTxid == 0) lerTxid();
  // The audit event of the command's change goes in before COMMIT, on the
  // session's database only.
  std::optional<TEventoNaTransacao::TNoCommit> evento;
  const int64_t escritasAntes = RowsWrittenOnThisThread();
  if (FDirectDBName.empty()) evento.emplace(FCmd, *conn, FTxid != 0, TEventoAntecipado{FEventoEnviado, FEventoId});
  if (FTxid == 0 && RowsWrittenOnThisThread() != escritasAntes) lerTxid();  // the event was the first write
  const int oldPid = conn->BackendPid();
  try {
    FEntry->SetLastQuery("COMMIT");
    CommitOwn(*conn);
  } catch (const std::exception& e) {
    if (!ConnectionLost(FEntry->Connection(), e)) {
      log.Error("COMMIT falhou", e);
      Finish();
      throw;
    }
    // A transaction without an id wrote nothing: whatever became of it, nothing is lost.
    const TOutcome outcome =
        FTxid == 0 ? TOutcome::Committed : SettleLostCommit(*FCmd.FDatabaseManager, *FEntry, FTxid, oldPid);
    Finish();
    if (outcome == TOutcome::Aborted) {
      log.Error(fmt::format("COMMIT sem resposta: transação {} desfeita", FTxid), e);
      throw EConnectionLost(e.what());
    }
    if (outcome == TOutcome::Unknown) {
      log.Error(fmt::format("COMMIT sem resposta: transação {} sem desfecho conhecido", FTxid), e);
      throw EOutcomeUncertain(e.what());
    }
    log.Warning(fmt::format("COMMIT sem resposta: transação {} gravada | {}", FTxid, e.what()));
  }
  tRowsCommitted += std::max<int64_t>(tRowsWritten - FRowsBefore, 0);
  if (evento) evento->Confirmar();
  if (!FDone) Finish();
  log.Debug("Transação gravada");
  // Follow-ups run outside the transaction: their statements borrow their
  // own connections, and their failure cannot undo what is written.
  std::vector<std::function<void()>> followUps = std::move(FAfterCommit);
  for (auto& fn : followUps) {
    try {
      fn();
    } catch (const std::exception& e) {
      log.Error("Tarefa após COMMIT falhou (ignorada)", e);
    } catch (...) {
      log.Error("Tarefa após COMMIT falhou (ignorada)");
    }
  }
}

void TTransactionScope::AfterCommit(std::function<void()> fn) {
  TTransactionScope* root = FOuter ? FOuter : this;
  root->FAfterCommit.push_back(std::move(fn));
}

}  // namespace velmar
