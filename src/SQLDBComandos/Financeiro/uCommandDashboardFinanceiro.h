#pragma once
// The "financeiro" module: the finance reports and dashboard, and the
// register of payment methods (`financeiro.tb003`), shared by the tenant's
// companies.

#include "SQLDBComandos/uCommandBase.h"

#include <cstdint>
#include <string>

namespace velmar {

class TCommandDashboardFinanceiro : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  // Reports over the receivable and payable titles (read only). Every action
  // runs in the frame of its row of the action table.
  TServerResponsePtr ProcessSaldoAtual(const json::object& params);
  TServerResponsePtr ProcessContasReceber(const json::object& params);
  TServerResponsePtr ProcessContasPagar(const json::object& params);
  TServerResponsePtr ProcessFluxoCaixa(const json::object& params);
  TServerResponsePtr ProcessInadimplencia(const json::object& params);
  TServerResponsePtr ProcessReceitasPorCategoria(const json::object& params);
  TServerResponsePtr ProcessDespesasPorCategoria(const json::object& params);
  TServerResponsePtr ProcessExtratoPeriodo(const json::object& params);
  TServerResponsePtr ProcessTitulosVencidos(const json::object& params);
  TServerResponsePtr ProcessProjecaoPagamentos(const json::object& params);
  // The whole dashboard of the session company; each section degrades on
  // its own instead of failing the call.
  TServerResponsePtr ProcessDashboard(const json::object& params);

  TServerResponsePtr ProcessFrmPgtoListar(const json::object& params);
  TServerResponsePtr ProcessFrmPgtoSalvar(const json::object& params);
  TServerResponsePtr ProcessFrmPgtoExcluir(const json::object& params);

  // Without any date input the reports cover the current month: adds "ano"
  // and "mes" when the request has no "dataini", "datafim", "ano" > 0 or
  // "mes" >= 1.
  static void ApplyDefaultDateFilter(json::object& params);

 private:
  // Receivables ("C") or payables ("D") still due or invoiced.
  TServerResponsePtr ContasPorTipo(const json::object& params, bool receber);
  // Settled income ("C") or expenses ("D") by category and month.
  TServerResponsePtr PorCategoria(const json::object& params, bool receitas);
  // " AND <column> = company" when the session has one; reports of a
  // session without company cover all companies.
  void FiltroEmpresa(std::string& sql, TSqlParams& values, const char* column) const;
};

}  // namespace velmar
