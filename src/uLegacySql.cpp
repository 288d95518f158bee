#include "uLegacySql.h"

#include "Core/uClientGone.h"
#include "Core/uPgStalePrepared.h"
#include "SQLDBComandos/uCommandBase.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace velmar {

namespace {

// Calls that only read: PostgreSQL's own functions and the words that take
// a parenthesis in a plain SELECT. Any other call may be a function of the
// client's, unqualified on the search path, that writes. pg_sleep reads
// nothing and writes nothing: a text that waits is a read, cancelled when
// its client leaves (uClientGone).
// clang-format off
constexpr std::string_view kReadingCalls[] = {
    "select", "from", "where", "in", "exists", "any", "all", "some", "values", "as", "on", "and", "or", "not",
    "join", "using", "over", "filter", "within", "by", "union", "intersect", "except", "having", "when", "then",
    "else", "cast", "row", "array", "coalesce", "nullif", "greatest", "least", "count", "sum", "avg", "min", "max",
    "upper", "lower", "trim", "ltrim", "rtrim", "length", "char_length", "substring", "substr", "position",
    "replace", "concat", "concat_ws", "left", "right", "lpad", "rpad", "split_part", "round", "trunc", "abs",
    "ceil", "floor", "mod", "to_char", "to_date", "to_timestamp", "to_number", "date_trunc", "date_part",
    "extract", "now", "age", "string_agg", "array_agg", "json_agg", "jsonb_agg", "json_build_object",
    "jsonb_build_object", "row_number", "rank", "dense_rank", "lag", "lead", "numeric", "decimal", "varchar",
    "char", "character", "timestamp", "repeat", "generate_series", "pg_sleep"};
// clang-format on

// The extended protocol takes one statement; several are refused as a
// syntax error before any runs.
constexpr const char* kSqlStateSintaxe = "42601";
// The check that the text wrote nothing failed: it wrote.
constexpr const char* kSqlStateDivisaoPorZero = "22012";
// A prepared text the server no longer runs as prepared: its result's
// columns changed ("cached plan must not change result type"), or its name
// is gone (DEALLOCATE, DISCARD).
constexpr const char* kSqlStateSemCachePlano = "0A000";
constexpr const char* kSqlStateSemPreparada = "26000";

bool Lost(const TPgConnection& conn, const std::exception& e) {
  return !conn.IsConnected() || TCommandBase::IsConnectionLostError(e.what());
}

void RollbackQuietly(TPgConnection& conn) {
  try {
    if (conn.InTransaction()) conn.Exec("ROLLBACK");
  } catch (...) {
    // The pool rolls back (or drops) what is still open when it gets the entry back.
  }
}

// Fails (division by zero) when the open transaction wrote anything:
// PostgreSQL gives a transaction an id at its first write (a row, a lock on
// one, a subtransaction's write that was undone), and never to one that only
// read. The division by a value only known at run time is never folded at
// plan time.
const char* const kSqlNadaGravado = "SELECT 1 / (txid_current_if_assigned() IS NULL)::int";

// The check's own failure: the text wrote.
bool Wrote(const TPgPipelineItem& check) {
  if (!check.Error) return false;
  try {
    std::rethrow_exception(check.Error);
  } catch (const EDatabaseError& e) {
    return e.SqlState() == kSqlStateDivisaoPorZero;
  } catch (...) {
    return false;
  }
}

const char* const kSqlSavepointLeitura = "SAVEPOINT velmar_leitura";
// Back to what the text did, and the transaction's id, known before COMMIT.
const char* const kSqlVoltarAoTexto = "ROLLBACK TO SAVEPOINT velmar_leitura; SELECT txid_current()";

// A text judged a read that wrote: its transaction is open, only the check
// behind the savepoint failed. What the text did is committed, once, and a
// COMMIT whose reply is lost is settled by the transaction's id.
void CommitWhatItDid(TPgConnection& conn, const TSettleLostCommit& settle) {
  int64_t txid = 0;
  try {
    const TPgResult r = conn.Exec(kSqlVoltarAoTexto);
    if (r.Rows() < 1 || r.IsNull(0, 0)) throw EDatabaseError("txid_current() sem resultado");
    txid = std::stoll(r.Value(0, 0));
  } catch (const EDatabaseError& e) {
    if (!Lost(conn, e)) {
      RollbackQuietly(conn);
      throw;
    }
    Logger().Warning(std::string("ProcessQuery: conexão perdida antes do COMMIT, nada gravado | ") + e.what());
    throw EConnectionLost(e.what());
  }
  const int oldPid = conn.BackendPid();
  try {
    const TPgResult r = conn.Exec("COMMIT");
    if (std::string_view(r.Raw() ? PQcmdStatus(r.Raw()) : "") != "COMMIT")
      throw ECommandError("Transação desfeita: nada foi gravado");
  } catch (const EDatabaseError& e) {
    if (!Lost(conn, e)) throw;
    const TOutcome outcome = settle ? settle(txid, oldPid) : TOutcome::Unknown;
    if (outcome == TOutcome::Aborted) {
      Logger().Warning(fmt::format("ProcessQuery: COMMIT sem resposta, transação {} desfeita | {}", txid, e.what()));
      throw EConnectionLost(e.what());
    }
    if (outcome == TOutcome::Unknown) {
      Logger().Error(fmt::format("ProcessQuery: COMMIT sem resposta, transação {} sem desfecho conhecido", txid), e);
      throw EOutcomeUncertain(e.what());
    }
    Logger().Warning(fmt::format("ProcessQuery: COMMIT sem resposta, transação {} gravada | {}", txid, e.what()));
  }
}

// The text as one statement of a transaction, its five statements (BEGIN,
// the text, a savepoint, the check above, COMMIT) sent in one round trip,
// the four around the text prepared once per connection and run by name,
// and the text itself from its second time on the connection (the statement
// cache's rule): one that wrote nothing commits there. One that wrote fails only the check,
// so its COMMIT is skipped and what it did stays open: it is committed once
// (CommitWhatItDid), never run again, and `wrote` says so. Nothing when it
// must run as a write (several statements). A lost connection before that
// COMMIT is EConnectionLost: nothing was kept.
//
// Not READ ONLY: a function that catches its own errors would swallow the
// refusal of its write there and answer as if it had written.
//
// The five steps of a read, kept by the thread from one line to the next so
// that their texts are not built again each line; emptied of their results
// and errors when the read is done, whatever its end.
class TReadSteps {
 public:
  explicit TReadSteps(std::string_view sql) {
    thread_local std::vector<TPgPipelineItem> tSteps;
    if (tSteps.empty()) {
      tSteps.resize(5);
      tSteps[0].Sql = "BEGIN";
      tSteps[2].Sql = kSqlSavepointLeitura;
      tSteps[3].Sql = kSqlNadaGravado;
      tSteps[4].Sql = "COMMIT";
      for (size_t fixed : {0, 2, 3, 4}) tSteps[fixed].Fixed = true;
    }
    tSteps[1].Sql.assign(sql);
    FSteps = &tSteps;
  }
  ~TReadSteps() {
    for (TPgPipelineItem& step : *FSteps) {
      step.Result = TPgResult();
      step.Error = nullptr;
    }
    // A long text gives its room back.
    if ((*FSteps)[1].Sql.capacity() > kKeptText) std::string().swap((*FSteps)[1].Sql);
  }
  TReadSteps(const TReadSteps&) = delete;
  TReadSteps& operator=(const TReadSteps&) = delete;

  std::vector<TPgPipelineItem>& Items() { return *FSteps; }

 private:
  static constexpr size_t kKeptText = 4096;
  std::vector<TPgPipelineItem>* FSteps;
};

// The text ran by the name of an earlier prepare that the server no longer
// takes as it was (the schema changed under it, or the name is gone): it
// failed before running, so nothing of it was done.
bool StaleText(const TPgPipelineItem& text, bool wasPrepared) {
  if (!wasPrepared || !text.Error) return false;
  try {
    std::rethrow_exception(text.Error);
  } catch (const EPgStalePrepared& e) {
    return e.SqlState() == kSqlStateSemCachePlano || e.SqlState() == kSqlStateSemPreparada;
  } catch (...) {
    // The text's own error, even of the same SQLSTATE (a function that
    // raised it after its work): it ran, and is never run again.
    return false;
  }
}

std::optional<TPgResult> RunAsRead(TPgConnection& conn, const std::string& sql, size_t replyCap,
                                   const TSettleLostCommit& settle, bool& wrote) {
  if (conn.TransactionStatus() != PQTRANS_IDLE) throw EDatabaseError("leitura com uma transação aberta");
  TReadSteps read(sql);
  std::vector<TPgPipelineItem>& steps = read.Items();
  for (int attempt = 1;; ++attempt) {
    // A text that comes again runs by name: PostgreSQL parses and plans it once per connection.
    const bool wasPrepared = conn.HoldsPrepared(sql);
    try {
      // A read whose client left is cancelled at PostgreSQL (uClientGone):
      // nothing of it is kept, even what a text judged a read wrote.
      RunCancellableRead(conn, [&] { conn.ExecSequence(steps, replyCap); });
    } catch (const EClientGone&) {
      Logger().Warning("ProcessQuery: cliente desconectou, leitura cancelada no PostgreSQL, nada gravado");
      throw;
    } catch (const EDatabaseError& e) {
      if (Lost(conn, e)) {
        Logger().Warning(std::string("ProcessQuery: conexão perdida na leitura, nada gravado | ") + e.what());
        throw EConnectionLost(e.what());
      }
      throw;
    }
    // Dropped from the cache meanwhile: sent once more, prepared afresh.
    if (attempt > 1 || !StaleText(steps[1], wasPrepared)) break;
    RollbackQuietly(conn);
    if (conn.TransactionStatus() != PQTRANS_IDLE) break;
    for (TPgPipelineItem& step : steps) {
      step.Result = TPgResult();
      step.Error = nullptr;
    }
  }
  if (Wrote(steps[3])) {
    Logger().Info("ProcessQuery: consulta não é só leitura, gravada como escrita");
    CommitWhatItDid(conn, settle);
    wrote = true;
    return std::move(steps[1].Result);
  }
  // The first failure stopped the rest: it is the one to report.
  for (const TPgPipelineItem& step : steps) {
    if (!step.Error) continue;
    try {
      std::rethrow_exception(step.Error);
    } catch (const EDatabaseError& e) {
      if (Lost(conn, e)) {
        Logger().Warning(std::string("ProcessQuery: conexão perdida na leitura, nada gravado | ") + e.what());
        throw EConnectionLost(e.what());
      }
      RollbackQuietly(conn);
      if (e.SqlState() != kSqlStateSintaxe) throw;
      Logger().Info(std::string("ProcessQuery: consulta não é só leitura, executada como escrita | ") + e.what());
      return std::nullopt;
    }
  }
  return std::move(steps[1].Result);
}

bool JudgedOnlyReads(std::string_view sql) {
  if (!IsReadOnlySql(sql)) return false;
  const auto isWordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; };
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] != '(') continue;
    size_t end = i;
    while (end > 0 && std::isspace(static_cast<unsigned char>(sql[end - 1]))) --end;
    size_t start = end;
    while (start > 0 && isWordChar(sql[start - 1])) --start;
    if (start == end) {
      if (end > 0 && sql[end - 1] == '"') return false;
      continue;  // a bare parenthesis
    }
    const std::string_view word = sql.substr(start, end - start);
    if (std::none_of(std::begin(kReadingCalls), std::end(kReadingCalls),
                     [&](std::string_view call) { return SameTextAs(word, call); }))
      return false;
  }
  return true;
}

}  // namespace

// A client sends the same texts again and again: the thread keeps its last
// verdict with the text it was given for, up to a text of this size.
bool ClientSqlOnlyReads(std::string_view sql) {
  constexpr size_t kKeptText = 1024;
  thread_local std::string tText;
  thread_local bool tReads = false;
  thread_local bool tKept = false;
  if (tKept && sql == tText) return tReads;
  const bool reads = JudgedOnlyReads(sql);
  tKept = sql.size() <= kKeptText;
  if (tKept) {
    tText.assign(sql);
    tReads = reads;
  }
  return reads;
}

TPgResult RunClientQuery(TPgConnection& conn, const std::string& sql, bool judgedRead, size_t replyCap,
                         const TSettleLostCommit& settle, bool* wrote, TPgDropped* dropped) {
  bool escreveu = false;
  if (judgedRead) {
    std::optional<TPgResult> res = RunAsRead(conn, sql, replyCap, settle, escreveu);
    if (wrote) *wrote = escreveu;
    if (res) return std::move(*res);
  }
  // The client's text may hold its own transaction control, so a write
  // whose reply was lost is neither run again nor settled. It is read to
  // its end, never stopped: rows past the cap or the reply budget are let
  // go of as they come, and its client told that it ran.
  try {
    TPgDropped lost;
    TPgResult res = conn.ExecReadingOn(sql, replyCap, lost);
    if (wrote) *wrote = true;
    if (dropped) *dropped = lost;
    return res;
  } catch (const EDatabaseError& e) {
    if (Lost(conn, e)) {
      Logger().Warning(std::string("ProcessQuery: conexão perdida na escrita, resultado incerto | ") + e.what());
      throw EOutcomeUncertain(e.what());
    }
    throw;
  }
}

}  // namespace velmar
