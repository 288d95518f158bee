#pragma once
// Sales settings of the session's company: module "parametros". One row of
// vendas.parametros per company, created with the table's defaults on the
// first read, overwritten whole by each save, and read together with the
// lookup lists of the settings screen. The point of sale, orders, the portal
// and the workflow runtime read the row directly.

#include "SQLDBComandos/uCommandBase.h"

#include <string>

namespace velmar {

class TCommandParametros : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  TServerResponsePtr ProcessObterParametros(const json::object& params);
  TServerResponsePtr ProcessSalvarParametros(const json::object& params);
  TServerResponsePtr ProcessObterConfig(const json::object& params);
};

}  // namespace velmar
