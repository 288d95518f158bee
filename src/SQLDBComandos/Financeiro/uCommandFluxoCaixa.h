#pragma once
// The daily cash flow of a period: module "fluxocaixa". Forecast from open
// titles by due date, realised from confirmed ledger entries by entry date,
// the account balances and a running balance.

#include "SQLDBComandos/uCommandBase.h"

#include <string>

namespace velmar {

class TCommandFluxoCaixa : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  TServerResponsePtr ProcessListar(const json::object& params);
};

}  // namespace velmar
