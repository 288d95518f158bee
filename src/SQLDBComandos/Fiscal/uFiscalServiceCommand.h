#pragma once
// Base of the fiscal document commands that call the fiscal service (CT-e,
// MDF-e, NFS-e): their shared construction. At creation it reads the
// session's service address, kept only when the operator allows it (the
// body carries the company's certificate), and, for the documents that log
// it, the session's NF-e environment (2 when none); then it writes the
// command's INIT line.

#include "SQLDBComandos/uCommandBase.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace velmar {

class TFiscalServiceCommand : public TCommandBase {
 public:
  const std::string& TordixURL() const { return FTordixURL; }

 protected:
  // `tag` names the command in the log ("[CTe]"); `withAmbiente` reads the
  // session's environment and writes it in the INIT line.
  TFiscalServiceCommand(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token,
                        std::string_view tag, bool withAmbiente);

  // Fixed at construction.
  std::string FTordixURL;
  int32_t FAmbiente = 0;  // the session's NF-e environment, 2 when none; 0 without `withAmbiente`
};

}  // namespace velmar
