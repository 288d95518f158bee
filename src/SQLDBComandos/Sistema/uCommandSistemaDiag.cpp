/*
 * Answers two diagnostic commands: the resolver statistics alone, or a full report on this server,
 * the database, the Tordix service, and the company's certificate and CSC. The full report runs
 * its checks one after another, and each turns a standard exception into members of its own JSON
 * object, so one failing part does not stop the rest. The reply therefore reports a failed check
 * inside its data, not through its status. The service address is resolved once, in the
 * constructor, and the statistics come from process-wide objects that may be absent.
 */
#include "SQLDBComandos/Sistema/uCommandSistemaDiag.h"

#include "Core/uHttpClient.h"
#include "Core/uJsonBounded.h"
#include "SQLDBComandos/Fiscal/uFiscalXmlCache.h"
#include "SQLDBComandos/Fiscal/uTordixClient.h"
#include "uClientSession.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <cmath>

namespace velmar {

namespace {

const char* const kSqlPing = "SELECT 1 AS ping";
// Subtracting two dates gives whole days, so a certificate that ends in ten days yields 10 and one
// that ended yesterday yields -1. A missing date also yields -1; the empty valido_ate tells the
// two apart. The certificate itself is never selected, only whether there is one.
const char* const kSqlLerCertificado =
    "SELECT (cert_base64 IS NOT NULL AND cert_base64 <> '') AS presente,"
    " COALESCE(to_char(dtavld_cert, 'YYYY-MM-DD'), '') AS valido_ate,"
    " COALESCE(dtavld_cert - CURRENT_DATE, -1) AS dias_restantes"
    " FROM empresa"
    " WHERE cod = :cod";
const char* const kSqlLerCsc =
    "SELECT COALESCE(idcsc, '') AS idcsc, COALESCE(csc, '') AS csc"
    " FROM empresa"
    " WHERE cod = :cod";

// The read time is not enforced on its own: it is added to the connect time to cap the whole call
// at 13000 ms. A connection made in 1 second thus leaves up to 12 for the answer.
const long kTordixConnectTimeoutMs = 5000;
const long kTordixReadTimeoutMs = 8000;

const char* const kServerVersion = "2.6.0";

int64_t ElapsedMs(uint64_t started) { return static_cast<int64_t>(TickMs() - started); }

const char* TrueFalse(bool b) { return b ? "True" : "False"; }

// Under the default floating-point rounding mode a tie goes to the even neighbour: 62.5 becomes 62
// and 63.5 becomes 64.
int64_t RoundHalfEven(double v) { return static_cast<int64_t>(std::nearbyint(v)); }

}  // namespace

// Works only on its arguments, with the clock and the cache counts passed in, so the same input
// gives the same object. An empty `cache` leaves both cache members out instead of reporting
// zeros.
json::object ResolverStatsToJson(const TResolverStatsData& s, TDateTime now,
                                 const std::optional<TXmlCacheCounts>& cache) {
  // Before the first request the divisor is 1, so the percentages come out as 0 instead of
  // dividing by zero; total_requests still reports the real 0.
  const double divisor = s.TotalRequests == 0 ? 1.0 : static_cast<double>(s.TotalRequests);
  // The four sources other than the memory cache and the database share one time total, so their
  // hits are summed to get one average.
  const int64_t externos = s.HitsTordix + s.HitsDisco + s.HitsDistrib + s.HitsReconstruct;
  // Cache hits are left out of this average although they count in pct_banco: 900 ms over 60
  // database hits is 15 ms, however many the cache served.
  const double avgBanco =
      s.HitsBanco > 0 ? static_cast<double>(s.MsTotalBanco) / static_cast<double>(s.HitsBanco) : 0.0;
  const double avgExterno = externos > 0 ? static_cast<double>(s.MsTotalExterno) / static_cast<double>(externos) : 0.0;

  json::object o;
  JAdd(o, "disponivel", true);
  JAdd(o, "uptime_min", MinutesBetween(now, s.ServerStarted));
  JAdd(o, "total_requests", s.TotalRequests);
  JAdd(o, "hits_cache", s.HitsCache);
  JAdd(o, "hits_banco", s.HitsBanco);
  JAdd(o, "hits_tordix", s.HitsTordix);
  JAdd(o, "hits_disco", s.HitsDisco);
  JAdd(o, "hits_distribuicao", s.HitsDistrib);
  JAdd(o, "hits_reconstruido", s.HitsReconstruct);
  JAdd(o, "misses", s.Misses);
  // With 80 requests, 30 from the database, 20 from the cache and 25 external, this gives 50 * 100
  // / 80 = 62.5, sent as 62, and pct_externo gives 31.25, sent as 31. The rest are misses, so the
  // two need not add up to 100.
  JAdd(o, "pct_banco", RoundHalfEven(static_cast<double>(s.HitsBanco + s.HitsCache) * 100.0 / divisor));
  JAdd(o, "pct_externo", RoundHalfEven(static_cast<double>(externos) * 100.0 / divisor));
  JAdd(o, "avg_ms_banco", RoundHalfEven(avgBanco));
  JAdd(o, "avg_ms_externo", RoundHalfEven(avgExterno));
  if (cache) {
    JAdd(o, "cache_entries", cache->Entries);
    JAdd(o, "cache_negativo", cache->Negative);
  }
  return o;
}

// The session count and start time are taken as given at construction; the report shows that
// count, not one read while it runs.
TCommandSistemaDiag::TCommandSistemaDiag(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager,
                                         std::string token, int32_t activeSessions, TDateTime startTime)
    : TCommandBase(sessionManager, databaseManager, std::move(token)),
      FStartTime(startTime),
      FActiveSessions(activeSessions) {
  std::string sessionUrl;
  // Without a token, a session manager or a known session the address stays empty, and the
  // resolution below gets an empty string.
  if (!FToken.empty() && FSessionManager)
    if (TClientInfoPtr info = FSessionManager->GetClientInfo(FToken)) sessionUrl = info->TordixURL;
  // The same resolution as every fiscal call: a session address only when allowed.
  FTordixURL = ResolveTordixBaseUrl(sessionUrl, "[SistemaDiag]");
}

TServerResponsePtr TCommandSistemaDiag::Execute(const std::string& command, const json::object& params) {
  // The checks answer their own failures.
  static constexpr TAction<TCommandSistemaDiag> kAcoes[] = {
      {"sistema.resolverstats", &TCommandSistemaDiag::ProcessResolverStats},
      {"sistema.diagnostico", &TCommandSistemaDiag::ProcessDiagnostico},
  };
  if (const auto* a = FindAction(kAcoes, command)) return (this->*a->Body)(params);
  auto reply = std::make_unique<TServerResponse>();
  reply->Status = TRequestStatus::rsInvalidCommand;
  reply->Message = "Comando não reconhecido: " + command;
  return reply;
}

TServerResponsePtr TCommandSistemaDiag::ProcessResolverStats(const json::object&) {
  auto reply = std::make_unique<TServerResponse>();
  JAdd(reply->Data, "resolver", CheckResolverStats());
  reply->Message = "Estatísticas do resolvedor";
  return reply;
}

TServerResponsePtr TCommandSistemaDiag::ProcessDiagnostico(const json::object&) {
  auto reply = std::make_unique<TServerResponse>();
  Logger().Info("[SistemaDiag] Iniciando diagnóstico completo");
  json::object pralix;
  JAdd(pralix, "online", true);
  JAdd(pralix, "uptime_min", MinutesBetween(Now(), FStartTime));
  JAdd(pralix, "sessions", FActiveSessions);
  JAdd(pralix, "versao", kServerVersion);
  JAdd(pralix, "server_time", json::string(FormatNow("yyyy-mm-dd hh:nn:ss")));

  json::object db = CheckPostgreSQL();
  json::object fiscal = CheckTordix();
  json::object cert = CheckCertificado();
  json::object csc = CheckCSC();
  // Both flags are read here because the objects are moved into the reply just below and can't be
  // relied on afterwards.
  const bool dbOnline = JBool(db, "online");
  const bool fiscalOnline = JBool(fiscal, "online");

  JAdd(reply->Data, "pralix", std::move(pralix));
  JAdd(reply->Data, "postgresql", std::move(db));
  JAdd(reply->Data, "tordix", std::move(fiscal));
  JAdd(reply->Data, "certificado", std::move(cert));
  JAdd(reply->Data, "csc", std::move(csc));
  reply->Message = "Diagnóstico concluído";
  Logger().Info(fmt::format("[SistemaDiag] Concluído | db_online={} fiscal_online={}", TrueFalse(dbOnline),
                            TrueFalse(fiscalOnline)));
  return reply;
}

json::object TCommandSistemaDiag::CheckPostgreSQL() {
  json::object o;
  // Started outside the try so that the catch can also report how long the failed attempt took.
  const uint64_t started = TickMs();
  try {
    ExecuteQuery(kSqlPing);
    const int64_t ms = ElapsedMs(started);
    JAdd(o, "online", true);
    JAdd(o, "ping_ms", ms);
    Logger().Debug(fmt::format("[SistemaDiag] PostgreSQL online | {}ms", ms));
  } catch (const std::exception& e) {
    JAdd(o, "online", false);
    JAdd(o, "ping_ms", ElapsedMs(started));
    JAdd(o, "erro", json::string(TextoParaCliente(e)));
    Logger().Error(std::string("[SistemaDiag] PostgreSQL offline: ") + e.what());
  }
  return o;
}

json::object TCommandSistemaDiag::CheckTordix() {
  json::object o;
  // Added before the call so that the address appears in each outcome, failures included.
  JAdd(o, "url", json::string(FTordixURL));
  const uint64_t started = TickMs();
  try {
    THttpOptions opt;
    opt.ConnectTimeoutMs = kTordixConnectTimeoutMs;
    // libcurl bounds the whole call; connect plus read is the worst case.
    opt.TotalTimeoutMs = kTordixConnectTimeoutMs + kTordixReadTimeoutMs;
    // A redirect is not followed, so a 302 falls outside 200 to 299 and is reported as offline
    // with "HTTP 302".
    opt.FollowRedirects = false;
    opt.Headers.emplace_back("Accept", "application/json");
    const THttpResponse resp = HttpGet(FTordixURL + "/health", opt);
    // Taken before the body is parsed, so the latency covers the HTTP call alone.
    const int64_t latency = ElapsedMs(started);
    if (resp.Status < 200 || resp.Status > 299) {
      JAdd(o, "online", false);
      JAdd(o, "latencia_ms", latency);
      JAdd(o, "erro", json::string(fmt::format("HTTP {}", resp.Status)));
      return o;
    }
    // These stand when the body is not a JSON object or lacks the member: a plain text page with
    // status 200 reports "ok" and an empty version.
    std::string apiStatus = "ok";
    std::string versao;
    try {
      // Counted with the line's reads: a page too large to parse within
      // the line's room is read as one that is not JSON.
      TCountedJson counted;
      const json::value body = counted.Parse(resp.Body);
      if (const json::object* obj = body.if_object()) {
        apiStatus = JStr(*obj, "status", "ok");
        versao = JStr(*obj, "versao", "");
      }
    } catch (const std::exception&) {
      // a health page that is not JSON still proves the service answers
    }
    JAdd(o, "online", true);
    JAdd(o, "latencia_ms", latency);
    JAdd(o, "versao", json::string(versao));
    JAdd(o, "api_status", json::string(apiStatus));
  } catch (const std::exception& e) {
    // Reached when the call itself throws; the time shown is how long it took to fail.
    JAdd(o, "online", false);
    JAdd(o, "latencia_ms", ElapsedMs(started));
    JAdd(o, "erro", json::string(TextoParaCliente(e)));
  }
  return o;
}

json::object TCommandSistemaDiag::CheckCertificado() {
  json::object o;
  try {
    json::array rows = ExecuteQuery(kSqlLerCertificado, {"cod", CurrentCompanyID});
    // No row for the company is an answer of its own, kept apart from a query failure, which ends
    // in the catch.
    if (rows.empty()) {
      JAdd(o, "presente", false);
      JAdd(o, "erro", "Empresa não encontrada");
      return o;
    }
    const json::object& row = rows.front().as_object();
    JAdd(o, "presente", JBool(row, "presente", false));
    JAdd(o, "nome", "");
    JAdd(o, "tipo", "A1");
    JAdd(o, "valido_ate", json::string(JStr(row, "valido_ate", "")));
    JAdd(o, "dias_restantes", JInt(row, "dias_restantes", -1));
  } catch (const std::exception& e) {
    // Drops members added before the failure, so the object holds only the negative answer and its
    // error.
    o.clear();
    JAdd(o, "presente", false);
    JAdd(o, "erro", json::string(TextoParaCliente(e)));
  }
  return o;
}

json::object TCommandSistemaDiag::CheckCSC() {
  json::object o;
  try {
    json::array rows = ExecuteQuery(kSqlLerCsc, {"cod", CurrentCompanyID});
    if (rows.empty()) {
      JAdd(o, "configurado", false);
      return o;
    }
    const json::object& row = rows.front().as_object();
    // Trimmed so that a value of blanks counts as not configured; both the identifier and the code
    // must remain non-empty.
    const std::string idcsc = Trim(JStr(row, "idcsc"));
    const std::string csc = Trim(JStr(row, "csc"));
    // The code itself is a secret of the company: only its identifier leaves.
    JAdd(o, "configurado", !idcsc.empty() && !csc.empty());
    JAdd(o, "id_csc", json::string(idcsc));
  } catch (const std::exception& e) {
    o.clear();
    JAdd(o, "configurado", false);
    JAdd(o, "erro", json::string(TextoParaCliente(e)));
  }
  return o;
}

json::object TCommandSistemaDiag::CheckResolverStats() {
  // Without a statistics object the answer is this single member, so a client must test disponivel
  // before it reads the counters.
  if (!GResolverStats) {
    json::object o;
    JAdd(o, "disponivel", false);
    return o;
  }
  const TResolverStatsData s = GResolverStats->Snapshot();
  // Read after the statistics' lock is given back: the two are never held together.
  std::optional<TXmlCacheCounts> cache;
  if (GFiscalXmlCache) cache = TXmlCacheCounts{GFiscalXmlCache->Count(), GFiscalXmlCache->NegativeCount()};
  return ResolverStatsToJson(s, Now(), cache);
}

}  // namespace velmar
