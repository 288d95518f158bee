#pragma once
// The stock indicators of the session's company ("estoque.dashboard_*"):
// counts and values over the stored balance, the ABC curve of sales, idle
// and critical products, turnover, the reorder list, supplier and cost
// comparisons over confirmed receipts, order reservations and receiving
// divergences, whose resolution is the one command that writes.
//
// A visible product is active and the company's own or shared by all
// companies; its balance is the sum of the company's stored balance rows.

#include "SQLDBComandos/uCommandBase.h"

#include <string>

namespace velmar {

class TCommandDashboardEstoque : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  TServerResponsePtr ProcessKpis(const json::object& params);
  TServerResponsePtr ProcessCurvaABC(const json::object& params);
  TServerResponsePtr ProcessCriticos(const json::object& params);
  TServerResponsePtr ProcessMovimentacao(const json::object& params);
  TServerResponsePtr ProcessPorCategoria(const json::object& params);
  TServerResponsePtr ProcessPorLocal(const json::object& params);
  TServerResponsePtr ProcessSemMovimento(const json::object& params);
  TServerResponsePtr ProcessTopEstoque(const json::object& params);
  TServerResponsePtr ProcessGiro(const json::object& params);
  TServerResponsePtr ProcessReposicao(const json::object& params);
  TServerResponsePtr ProcessFornecedores(const json::object& params);
  TServerResponsePtr ProcessCustos(const json::object& params);
  TServerResponsePtr ProcessReservas(const json::object& params);
  TServerResponsePtr ProcessDivergencias(const json::object& params);
  TServerResponsePtr ProcessResolverDivergencia(const json::object& params);

 private:
  struct TIndicador;
  static const TIndicador kIndicadores[];

  // `head`, the period's condition on `column` (empty: none), then `tail`;
  // ":idemp" is the session's company, `extra` parameters follow.
  json::array Consultar(const std::string& head, const json::object& params, const char* column,
                        const std::string& tail, const TSqlParams& extra = {});
  // The same statement with its rows kept for the wire, for a list the reply
  // carries as it is.
  TRowListPtr ConsultarLinhas(const std::string& head, const json::object& params, const char* column,
                              const std::string& tail, const TSqlParams& extra = {});
};

}  // namespace velmar
