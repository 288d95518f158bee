#pragma once
// Module "sistema": a health report of the server, the tenant database, the
// fiscal service and the company's fiscal credentials, and the counters of
// the fiscal XML resolver.

#include "Core/uPlatform.h"
#include "SQLDBComandos/Fiscal/uFiscalXmlCache.h"
#include "SQLDBComandos/uCommandBase.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmar {

struct TXmlCacheCounts {
  int32_t Entries = 0;
  int32_t Negative = 0;
};

// The "resolver" object of "sistema.resolverstats" for one snapshot.
json::object ResolverStatsToJson(const TResolverStatsData& stats, TDateTime now,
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
  TServerResponsePtr ProcessResolverStats(const json::object& params);
  TServerResponsePtr ProcessDiagnostico(const json::object& params);

  // Fixed at construction.
  const TDateTime FStartTime;
  std::string FTordixURL;
  const int32_t FActiveSessions;
};

}  // namespace velmar
