#pragma once
// Cash and bank accounts of the session company, with the bank-billing
// settings of each account: module "cntfin".

#include "SQLDBComandos/uCommandBase.h"

#include <string>

namespace velmar {

class TCommandCntFin : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  TServerResponsePtr ProcessListar(const json::object& params);
  TServerResponsePtr ProcessObter(const json::object& params);
  TServerResponsePtr ProcessNovo(const json::object& params);
  TServerResponsePtr ProcessAlterar(const json::object& params);
  TServerResponsePtr ProcessExcluir(const json::object& params);

 private:
  // The columns every write sends, read from the request with their defaults.
  TSqlParams ReadAccount(const json::object& params) const;
};

}  // namespace velmar
