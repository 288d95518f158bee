#pragma once
// Module "sistema": a health report of the server, the tenant database, the
// fiscal service and the company's fiscal credentials, and the counters of
// the fiscal XML resolver.

#include "Core/uPlatform.h"
#include "SQLDBComandos/uCommandBase.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmar {

// The fiscal XML resolver's counters as the report reads them (one snapshot
// taken under the statistics' own lock).
struct TResolverStatsReading {
  int64_t TotalRequests = 0;
  int64_t HitsCache = 0;
  int64_t HitsBanco = 0;
  int64_t HitsTordix = 0;
  int64_t HitsDisco = 0;
  int64_t HitsDistrib = 0;
  int64_t HitsReconstruct = 0;
  int64_t Misses = 0;
  int64_t MsTotalBanco = 0;
  int64_t MsTotalExterno = 0;
  TDateTime ServerStarted{};
};

struct TXmlCacheCounts {
  int32_t Entries = 0;
  int32_t Negative = 0;
};

// The "resolver" object of "sistema.resolverstats" for one snapshot.
json::object ResolverStatsToJson(const TResolverStatsReading& stats, TDateTime now,
                                 const std::optional<TXmlCacheCounts>& cache);

class TCommandSistemaDiag : public TCommandBase {
 public:
  TCommandSistemaDiag(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token,
                      int32_t activeSessions, TDateTime startTime);

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  // Each check answers its own block and never raises.
  json::object CheckPostgreSQL();
  json::object CheckTordix();
  json::object CheckCertificado();
  json::object CheckCSC();
  json::object CheckResolverStats();

 private:
  // Fixed at construction.
  const TDateTime FStartTime;
  std::string FTordixURL;
  const int32_t FActiveSessions;
};

}  // namespace velmar
