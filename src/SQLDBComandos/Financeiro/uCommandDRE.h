#pragma once
// The income statement of a period by category: module "dre". Realised from
// confirmed ledger entries, forecast from open titles, with the account
// balances, results and margin.

#include "SQLDBComandos/uCommandBase.h"

#include <string>

namespace velmar {

class TCommandDRE : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  TServerResponsePtr ProcessListar(const json::object& params);
};

}  // namespace velmar
