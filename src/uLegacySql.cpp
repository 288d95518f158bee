#include "uLegacySql.h"

#include "SQLDBComandos/uCommandBase.h"
#include "uLogger.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>
#include <vector>

namespace velmar {

namespace {

// Calls that only read: PostgreSQL's own functions and the words that take
// a parenthesis in a plain SELECT. Any other call may be a function of the
// client's, unqualified on the search path, that writes.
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
    "char", "character", "timestamp", "repeat", "generate_series"};
// clang-format on

// The extended protocol takes one statement; several are refused as a
// syntax error before any runs.
constexpr const char* kSqlStateSintaxe = "42601";
// The check that the text wrote nothing failed: it wrote.
constexpr const char* kSqlStateDivisaoPorZero = "22012";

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

// The text as one statement of a transaction that is committed only when it
// wrote nothing, its four statements (BEGIN, the text, the check above,
// COMMIT) sent in one round trip: its result, or nothing when it must run as
// a write. Nothing it does is kept, so a lost connection at any step is
// EConnectionLost.
//
// Not READ ONLY: a function that catches its own errors would swallow the
// refusal of its write there and answer as if it had written.
std::optional<TPgResult> RunAsRead(TPgConnection& conn, const std::string& sql, size_t replyCap) {
  try {
    std::vector<TPgPipelineItem> steps(4);
    steps[0].Sql = "BEGIN";
    steps[1].Sql = sql;
    steps[2].Sql = kSqlNadaGravado;
    steps[3].Sql = "COMMIT";
    conn.ExecPipeline(steps, TPgConnection::TPipelineSync::kOnce, replyCap);
    if (Wrote(steps[2])) {
      RollbackQuietly(conn);
      Logger().Info("ProcessQuery: consulta não é só leitura, executada como escrita");
      return std::nullopt;
    }
    // The first failure stopped the rest: it is the one to report.
    for (const TPgPipelineItem& step : steps)
      if (step.Error) std::rethrow_exception(step.Error);
    return steps[1].Result;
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

}  // namespace

bool ClientSqlOnlyReads(std::string_view sql) {
  if (!IsReadOnlySql(sql)) return false;
  const auto isWordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; };
  std::string word;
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
    word.clear();
    for (size_t j = start; j < end; ++j) word += static_cast<char>(std::tolower(static_cast<unsigned char>(sql[j])));
    if (std::find(std::begin(kReadingCalls), std::end(kReadingCalls), word) == std::end(kReadingCalls)) return false;
  }
  return true;
}

TPgResult RunClientQuery(TPgConnection& conn, const std::string& sql, bool judgedRead, size_t replyCap) {
  if (judgedRead) {
    if (std::optional<TPgResult> res = RunAsRead(conn, sql, replyCap)) return *res;
  }
  // The client's text may hold its own transaction control, so a write
  // whose reply was lost (or cut at the cap) is neither run again nor
  // settled.
  try {
    return conn.Exec(sql, replyCap);
  } catch (const EReplyTooLarge& e) {
    throw EReplyTooLarge(e.Taken(), true);
  } catch (const EDatabaseError& e) {
    if (Lost(conn, e)) {
      Logger().Warning(std::string("ProcessQuery: conexão perdida na escrita, resultado incerto | ") + e.what());
      throw EOutcomeUncertain(e.what());
    }
    throw;
  }
}

}  // namespace velmar
