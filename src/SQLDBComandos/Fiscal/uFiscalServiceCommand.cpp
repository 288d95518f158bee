// Shared construction of the fiscal document commands (uFiscalServiceCommand.h).

#include "SQLDBComandos/Fiscal/uFiscalServiceCommand.h"

#include "SQLDBComandos/Fiscal/uTordixClient.h"
#include "uClientSession.h"
#include "uLogger.h"

#include <fmt/format.h>

namespace velmar {

TFiscalServiceCommand::TFiscalServiceCommand(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager,
                                             std::string token, std::string_view tag, bool withAmbiente)
    : TCommandBase(sessionManager, databaseManager, std::move(token)) {
  std::string sessionUrl;
  // Without a token, a session manager or a live session, the address stays empty and the
  // environment 0. Both are settled below, so construction goes on.
  if (!FToken.empty() && FSessionManager) {
    if (TClientInfoPtr info = FSessionManager->GetClientInfo(FToken)) {
      sessionUrl = info->TordixURL;
      if (withAmbiente) FAmbiente = info->AmbienteNfe;
    }
  }
  // The session's address is only a candidate; the resolver's result is what the command keeps.
  FTordixURL = ResolveTordixBaseUrl(sessionUrl, tag);
  if (!withAmbiente) {
    Logger().Info(fmt::format("{} INIT | URL={} | Token={}...", tag, FTordixURL, FToken.substr(0, 12)));
    return;
  }
  // Runs only with `withAmbiente`, as the branch above has returned otherwise; a session holding 0
  // also ends with 2.
  if (FAmbiente == 0) FAmbiente = 2;
  Logger().Info(
      fmt::format("{} INIT | URL={} | Ambiente={} | Token={}...", tag, FTordixURL, FAmbiente, FToken.substr(0, 12)));
}

}  // namespace velmar
