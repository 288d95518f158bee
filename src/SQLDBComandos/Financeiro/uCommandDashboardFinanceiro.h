#pragma once
// The "financeiro" module: the finance reports and dashboard, and the
// register of payment methods (`financeiro.tb003`), shared by the tenant's
// companies.

#include "SQLDBComandos/uCommandBase.h"

#include <string>

namespace velmar {

class TCommandDashboardFinanceiro : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  TServerResponsePtr ProcessFrmPgtoListar(const json::object& params);
  TServerResponsePtr ProcessFrmPgtoSalvar(const json::object& params);
  TServerResponsePtr ProcessFrmPgtoExcluir(const json::object& params);

  // Without any date input the reports cover the current month: adds "ano"
  // and "mes" when the request has no "dataini", "datafim", "ano" > 0 or
  // "mes" >= 1.
  static void ApplyDefaultDateFilter(json::object& params);

 private:
  TServerResponsePtr DoFrmPgtoListar(const json::object& params);
  TServerResponsePtr DoFrmPgtoSalvar(const json::object& params);
  TServerResponsePtr DoFrmPgtoExcluir(const json::object& params);
};

}  // namespace velmar
