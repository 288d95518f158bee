#pragma once
// The purchasing indicators of the session's company: the consolidated
// dashboard "compras.dashboard" with its alerts, and the single indicators
// "compras.dashboard_<indicador>". Read only; orders in the trash ("L") are
// left out everywhere. A supplier is found by its code alone, and named by
// its trade name, else its name, else "SEM FORNECEDOR".

#include "SQLDBComandos/uCommandBase.h"

#include <cstdint>
#include <string>

namespace velmar {

class TFiltroSql;

class TCommandDashboardCompras : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  TServerResponsePtr ProcessDashboard(const json::object& params);
  TServerResponsePtr ProcessKpis(const json::object& params);
  TServerResponsePtr ProcessPorStatus(const json::object& params);
  TServerResponsePtr ProcessMensal(const json::object& params);
  TServerResponsePtr ProcessTopFornecedores(const json::object& params);
  TServerResponsePtr ProcessTopProdutos(const json::object& params);
  TServerResponsePtr ProcessPrazoEntrega(const json::object& params);
  TServerResponsePtr ProcessCotacoes(const json::object& params);
  TServerResponsePtr ProcessPedidosAbertos(const json::object& params);
  TServerResponsePtr ProcessPagamentos(const json::object& params);

 private:
  struct TIndicador;
  static const TIndicador kIndicadores[];

  // `head` (which ends inside the WHERE clause of the company's orders),
  // the period's condition on `c.dtaemissao` when asked, then `tail`;
  // `extra` parameters follow the company's and the period's.
  json::array Consultar(const char* head, const json::object& params, bool periodo, const char* tail = "",
                        const TSqlParams& extra = {});
  // The same statement, its rows kept as the database sent them for a list
  // that goes to the reply as it is.
  TRowListPtr ConsultarLinhas(const char* head, const json::object& params, bool periodo, const char* tail = "",
                              const TSqlParams& extra = {});

  // The consolidated dashboard's figures: one scalar statement each over
  // ":idemp" and, with `periodo`, ":ini" and ":fim"; 0 for null and on
  // failure (logged as a warning). Amounts in whole cents.
  // Each statement is added to one TReadBatch first and taken here.
  int64_t Qtd(TReadBatch& reads, size_t read);
  int64_t Soma(TReadBatch& reads, size_t read);
  TSqlParams ParametrosPainel(bool periodo) const;
  // A list of the consolidated dashboard added to `reply` under `parte`;
  // empty when its read fails (logged as a warning).
  void GuardarLista(TServerResponse& reply, const char* parte, TReadBatch& reads, size_t read);
  // The consolidated dashboard, its failures left to ProcessDashboard's frame.
  TServerResponsePtr MontarPainel(const json::object& params);
  struct TLeiturasPainel;
  // Adds every statement of the consolidated dashboard to `reads`.
  TLeiturasPainel AgendarPainel(TReadBatch& reads);
  // The alerts of the consolidated dashboard.
  json::array AlertasPainel(TReadBatch& reads, const TLeiturasPainel& l, int64_t entregaVencida, int64_t parados30,
                            const json::object& cotacoes);

  std::string FIni, FFim;  // the consolidated dashboard's period, as bound
};

}  // namespace velmar
