#pragma once
// A thin owner of one libpq connection: connect with the server's standard
// settings, run text or parameterised statements, read results, check the
// transaction state. Errors raise EDatabaseError whose message keeps libpq's
// primary text and ends with " (SQLSTATE: xxxxx)" when the server gave one.

#include <libpq-fe.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velmar {

class TReadMeter;

class EDatabaseError : public std::runtime_error {
 public:
  EDatabaseError(const std::string& msg, std::string sqlState = "")
      : std::runtime_error(msg), FSqlState(std::move(sqlState)) {}
  const std::string& SqlState() const { return FSqlState; }

 private:
  std::string FSqlState;
};

// An error PostgreSQL (or libpq) reported: what() is the driver's own text
// with its SQLSTATE, for the logs only. A reply names the SQLSTATE, never
// the text (TCommandBase::ActionFailed).
class EPgError : public EDatabaseError {
 public:
  using EDatabaseError::EDatabaseError;
};

inline constexpr const char* kMsgConexaoPerdida = "banco de dados indisponível — tente novamente";
inline constexpr const char* kMsgResultadoIncerto = "Resultado incerto: consulte antes de repetir a operação";

// The connection went away under a statement and nothing of it was written
// (or, for a read, it could not be run again). what() is the text a client
// may read; Detail() is the driver's own, for the logs only.
class EConnectionLost : public EDatabaseError {
 public:
  explicit EConnectionLost(std::string detail)
      : EDatabaseError(kMsgConexaoPerdida, "08006"), FDetail(std::move(detail)) {}
  const std::string& Detail() const { return FDetail; }

 private:
  std::string FDetail;
};

// COMMIT went out and neither its reply nor the transaction's fate could be
// read afterwards: it may or may not have been written.
class EOutcomeUncertain : public EDatabaseError {
 public:
  explicit EOutcomeUncertain(std::string detail)
      : EDatabaseError(kMsgResultadoIncerto, "08007"), FDetail(std::move(detail)) {}
  const std::string& Detail() const { return FDetail; }

 private:
  std::string FDetail;
};

// A statement's results took more of the connection than the caller's cap
// allowed: libpq stopped reading there and the connection was closed, so
// nothing past the cap was kept. Taken() is what had been read.
// OverBudget() tells that the thread's read meter (Core/uReadMeter), not
// the cap, stopped it. A text that may write is never stopped so
// (ExecReadingOn): cut, it might have written.
class EReplyTooLarge : public std::runtime_error {
 public:
  explicit EReplyTooLarge(size_t taken, bool overBudget = false)
      : std::runtime_error("resultado acima do limite de resposta"), FTaken(taken), FOverBudget(overBudget) {}
  size_t Taken() const { return FTaken; }
  bool OverBudget() const { return FOverBudget; }

 private:
  size_t FTaken;
  bool FOverBudget;
};

// What a text read to its end (ExecReadingOn) let go of in its last result:
// all of its rows, or none.
struct TPgDropped {
  int64_t Rows = 0;         // rows read and let go of; the result holds none then
  bool OverBudget = false;  // the thread's read meter refused them, not the cap
};

struct TPgConnectParams {
  std::string Host;
  int Port = 5432;
  std::string Database;
  std::string User;
  std::string Password;  // empty: libpq's own password file applies
  int ConnectTimeoutSec = 10;
};

// One bound parameter. Text goes untyped (OID 0) so the server infers the
// column type as for a literal; numbers and booleans go typed.
struct TPgParam {
  enum class Kind { Null, Text, Int32, Int64, Float, Bool };
  Kind kind = Kind::Null;
  std::string text;  // Text payload, or the decimal form for typed kinds
  static TPgParam Null() { return {}; }
  static TPgParam Text(std::string s) { return {Kind::Text, std::move(s)}; }
  static TPgParam Int32(int32_t v) { return {Kind::Int32, std::to_string(v)}; }
  static TPgParam Int64(int64_t v) { return {Kind::Int64, std::to_string(v)}; }
  static TPgParam Float(double v);
  static TPgParam Bool(bool v) { return {Kind::Bool, v ? "true" : "false"}; }
};

class TPgResult {
 public:
  TPgResult() = default;
  explicit TPgResult(PGresult* r) : FRes(r, &PQclear) {}
  int Rows() const { return FRes ? PQntuples(FRes.get()) : 0; }
  int Cols() const { return FRes ? PQnfields(FRes.get()) : 0; }
  std::string ColName(int c) const { return PQfname(FRes.get(), c); }
  Oid ColType(int c) const { return PQftype(FRes.get(), c); }
  bool IsNull(int r, int c) const { return PQgetisnull(FRes.get(), r, c) != 0; }
  const char* Value(int r, int c) const { return PQgetvalue(FRes.get(), r, c); }
  int Length(int r, int c) const { return PQgetlength(FRes.get(), r, c); }
  // Rows affected by INSERT/UPDATE/DELETE (0 when not applicable).
  int64_t Affected() const;
  PGresult* Raw() const { return FRes.get(); }

 private:
  std::shared_ptr<PGresult> FRes;
};

// One statement of a pipeline ($n parameters) and what came back for it:
// its result, or the error it raised (as Exec* would have raised it).
// Fixed: a text of the server's own, the same on every call (BEGIN, a
// savepoint, a check): prepared once per connection, before its first
// pipeline, and run by name from then on, so PostgreSQL parses it once.
struct TPgPipelineItem {
  std::string Sql;
  std::vector<TPgParam> Params;
  TPgResult Result;
  std::exception_ptr Error;
  bool Fixed = false;
};

// Whom to send a cancel to: the key of one backend, kept with its
// connection from its connect (PQgetCancel) and shared with a cancel on its
// way (uClientGone), so that closing the connection meanwhile frees nothing
// that cancel uses.
using TCancelKey = std::shared_ptr<PGcancel>;

// How many statement texts one connection keeps prepared.
constexpr size_t kStatementCacheCapacity = 256;
// A text without parameters longer than this (a client's own, as a rule)
// always runs unnamed: the cache keeps no text of that size.
constexpr size_t kLongestUnboundText = 4096;

class TPgConnection {
 public:
  // Connects with client_encoding=UTF8, connect_timeout, TCP keep-alive
  // (idle 60 s, interval 10 s, count 5), ISO dates; throws EDatabaseError.
  // Within a TConnectGate scope it first waits for a place of the scope's key.
  static std::unique_ptr<TPgConnection> Connect(const TPgConnectParams& params);
  ~TPgConnection();
  TPgConnection(const TPgConnection&) = delete;
  TPgConnection& operator=(const TPgConnection&) = delete;

  bool IsConnected() const;
  // Simple-protocol statement (may hold several statements); results in text.
  TPgResult Exec(const std::string& sql);
  // As Exec, reading at most `replyCap` bytes of the server's replies (see
  // ExecPipeline).
  TPgResult Exec(const std::string& sql, size_t replyCap);
  // As Exec with a cap, for a text that must run to its end (it may have
  // written): its rows are read one by one (libpq's single-row mode) and
  // kept while they fit `replyCap` and the thread's read meter; past either,
  // the result's rows are let go of and the rest only counted, the text run
  // to its end. `dropped` tells what its last result let go of.
  TPgResult ExecReadingOn(const std::string& sql, size_t replyCap, TPgDropped& dropped);
  // Extended protocol with $n parameters; results in text format.
  TPgResult ExecParams(const std::string& sql, const std::vector<TPgParam>& params);
  // As ExecParams, through this connection's prepared statements: a
  // SELECT/INSERT/UPDATE/DELETE/WITH/VALUES text is prepared on its first
  // use (per text and parameter types; on its second when it has no
  // parameters, never when such a text is longer than kLongestUnboundText)
  // and executed by name afterwards; anything else (DDL, SET,
  // transaction control) runs unprepared. The
  // least recently used statement is dropped beyond the capacity. Results,
  // errors and SQLSTATEs are those of ExecParams.
  TPgResult ExecPrepared(const std::string& sql, const std::vector<TPgParam>& params);
  // As ExecPrepared, reading at most `replyCap` bytes of the server's
  // replies (see ExecPipeline).
  TPgResult ExecPrepared(const std::string& sql, const std::vector<TPgParam>& params, size_t replyCap);
  // Statements in one round trip (libpq's pipeline mode). kEach: every one
  // followed by a sync point, so each runs in an implicit transaction of its
  // own and one that fails fails alone, the others still running. kOnce:
  // one sync point after the last, so they run as one sequence (one
  // transaction when the first is BEGIN) and once one fails the rest are not
  // run; their items hold the error "instrução não executada". Only with
  // no transaction open; unprepared but for the Fixed items. Raises EDatabaseError when the round
  // trip itself fails (a lost connection, a transaction open); the items
  // then hold nothing to use. A Fixed item that the connection no longer
  // holds prepared (DEALLOCATE or DISCARD run on it) is prepared again for
  // the next call; when it is the first of a kOnce pipeline nothing ran, and
  // the pipeline is sent once more at once.
  //
  // replyCap (0: none): the most bytes of the server's replies libpq may
  // take for the call. Past it the connection is closed, its statements
  // unfinished, and EReplyTooLarge raised, so a result is never built much
  // past the cap (but for one row larger than it: libpq reads a row whole).
  // Over TCP the bytes are the socket's own count; a Unix socket keeps none,
  // so there the rows are read one by one (libpq's single-row mode) and
  // counted as the protocol sends them, and a result so read carries no
  // command status (Affected() 0).
  enum class TPipelineSync { kEach, kOnce };
  void ExecPipeline(std::vector<TPgPipelineItem>& items, TPipelineSync sync = TPipelineSync::kEach,
                    size_t replyCap = 0);
  // Statements in one round trip as one sequence (one sync point after the
  // last), with a transaction open or not: once one fails the rest are not
  // run (their items hold "instrução não executada"), and an open
  // transaction is left aborted. Fixed items run by name as in ExecPipeline;
  // the others through this connection's prepared statements, as
  // ExecPrepared runs them (a text new to the connection is prepared in the
  // same round trip, right before it; one without parameters on its second
  // use, unnamed on its first). A prepared statement the server no longer
  // takes (the schema changed under it) is dropped, so the next call
  // prepares it afresh; its item holds the error. Raises as ExecPipeline
  // when the round trip itself fails; replyCap as there.
  void ExecSequence(std::vector<TPgPipelineItem>& items, size_t replyCap = 0);
  // Whether a text without parameters is held prepared by the cache (it
  // then runs by name in ExecPrepared and ExecSequence).
  bool HoldsPrepared(const std::string& sql);
  void SetStatementCacheCapacity(size_t capacity);
  size_t StatementCacheSize() const { return FStatements.size(); }
  // Statements of the cache prepared on this connection since it was opened
  // (the pipelines' Fixed texts not counted).
  uint64_t PrepareCount() const { return FPrepareCount; }
  PGTransactionStatusType TransactionStatus() const;
  bool InTransaction() const;  // INTRANS or INERROR
  void Rollback();
  int BackendPid() const;
  PGconn* Raw() const { return FConn; }
  // Empty when libpq gave none.
  const TCancelKey& CancelKey() const { return FCancelKey; }
  // Ends the connection now (a cancel may be on its way to its backend);
  // IsConnected() false from then on, and the pool connects afresh.
  void Close() { Abandon(); }

 private:
  explicit TPgConnection(PGconn* c);
  TPgResult Check(PGresult* r);
  // Starts counting what the server sends against `replyCap` (0: stops
  // counting): off the TCP socket's count, or row by row where it keeps none.
  void CapReplies(size_t replyCap);
  // PQgetResult, taking no more input than the cap leaves.
  PGresult* NextResult();
  // The last result of what was sent (as PQexec gives it), read under the cap.
  PGresult* LastResult();
  // A statement with parameters, or a prepared one, run to its result: at
  // once without a cap, sent and read under it with one.
  PGresult* RunParams(const std::string& sql, const std::vector<TPgParam>& params);
  PGresult* RunPrepared(const std::string& name, const std::vector<const char*>& values);
  // Row by row: the statement's rows, from its first, in one result.
  PGresult* GatherRows(PGresult* row);
  // Closes the connection mid-statement; IsConnected() false from then on.
  void Abandon();
  [[noreturn]] void CloseOverCap(size_t taken, bool overBudget = false);
  // Past the cap, or refused by the thread's read meter: closes as above.
  void CheckTaken(size_t taken);
  // `bound` is never below what was taken: true when it fits the cap and
  // the meter took it, false when only the exact figure can tell.
  bool TakenWithin(int64_t bound);
  // One call's cap, lifted when the call ends.
  struct TCapScope {
    TCapScope(TPgConnection& conn, size_t replyCap) : Conn(conn) { conn.CapReplies(replyCap); }
    ~TCapScope() { Conn.CapReplies(0); }
    TCapScope(const TCapScope&) = delete;
    TCapScope& operator=(const TCapScope&) = delete;
    TPgConnection& Conn;
  };
  void RunPipeline(std::vector<TPgPipelineItem>& items, TPipelineSync sync);
  // The names the Fixed items run by, prepared where not yet.
  void PrepareFixed(const std::vector<TPgPipelineItem>& items);
  // A Fixed item failed as a statement the connection no longer holds.
  bool FixedGone(const std::vector<TPgPipelineItem>& items, size_t& first) const;
  void ReadPipelineResult(TPgPipelineItem& item);
  // How ExecSequence sends one item: by name (empty: unnamed), prepared
  // first in the same round trip when new to the connection.
  struct TSequenceStep {
    std::string Name;
    std::string Key;        // the cache's key; empty when not the cache's
    bool Prepare = false;   // its Parse goes out right before it
    bool Prepared = false;  // and the server took it
  };
  void RunSequence(std::vector<TPgPipelineItem>& items, std::vector<TSequenceStep>& steps);
  // A text without parameters not yet seen on the connection: it runs
  // unnamed this once (see ExecPrepared).
  bool FirstUse(const std::string& key);
  // The cache's key of a text with these parameter types (see ExecPrepared).
  static void StatementKey(std::string& key, const std::string& sql, const std::vector<Oid>& types);
  // What is still in flight (at most `results` results) is read and dropped,
  // so a connection that survived leaves pipeline mode and serves the next
  // statement.
  void DropInFlight(size_t results);
  void EvictBeyondCapacity();
  void DropStatement(std::string_view key, bool deallocate);
  void DeallocatePending();
  PGconn* FConn = nullptr;
  TCancelKey FCancelKey;
  size_t FReplyCap = 0;
  int64_t FReplyMark = -1;    // the socket's count where counting began; -1: not counted
  bool FMarkPending = false;  // counted off the socket from the first result under way
  // What libpq took before the count began (the first read of the result
  // under way; the results before it came whole in a read each) is reckoned
  // as one input buffer of libpq's as it starts.
  static constexpr size_t kTakenBeforeCount = 16 * 1024;
  enum class TSocketCounts : uint8_t { kUnknown, kYes, kNo };
  TSocketCounts FSocketCounts = TSocketCounts::kUnknown;  // whether the socket keeps a byte count
  bool FRowByRow = false;                                 // a cap on a socket without a count
  size_t FRowBytes = 0;                                   // the rows read so, as the protocol sent them
  TReadMeter* FMeter = nullptr;                           // the thread's, while a cap is set
  size_t FMetered = 0;                                    // of the bytes taken, those told to FMeter
  TPgDropped* FReadOn = nullptr;  // while ExecReadingOn runs: rows past the cap are let go of, not refused
  size_t FGathered = 0;           // told to FMeter for the rows of the result gathered last (read on)

  // The prepared statements, keyed by parameter types and text; FLru holds
  // the keys, most recently used first. A new connection starts empty, so a
  // re-created connection never names a statement of the old one.
  struct TKeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct TStatement {
    std::string Name;
    std::list<const std::string*>::iterator LruPos;
  };
  std::unordered_map<std::string, TStatement, TKeyHash, std::equal_to<>> FStatements;
  std::list<const std::string*> FLru;
  // Dropped statements still to be deallocated on the server, at the next
  // moment no transaction is open.
  std::vector<std::string> FDeallocate;
  std::unordered_set<size_t> FSeenOnce;  // hashes of texts without parameters run once
  std::string FKey;                      // look-up buffer, reused
  // The Fixed texts prepared on this connection, by text: their names.
  std::unordered_map<std::string, std::string, TKeyHash, std::equal_to<>> FFixed;
  size_t FCapacity = kStatementCacheCapacity;
  uint64_t FPrepareCount = 0;
  uint64_t FNameCounter = 0;
};

}  // namespace velmar
