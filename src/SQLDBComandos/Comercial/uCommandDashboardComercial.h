#pragma once
// The commercial dashboard: read-only indicators over the sales of the
// session company ("dashboard.*") and the one-call summary of the module
// "comercial". Every request value reaches the statements as a bound
// parameter; columns and expressions come only from this unit.

#include "SQLDBComandos/uCommandBase.h"
#include "SQLDBComandos/uFiltroSql.h"

#include <functional>
#include <string>

namespace velmar {

// A statement under construction: its text, its bound values and the
// condition builder that extends both.
struct TDashSql {
  explicit TDashSql(std::string text) : Sql(std::move(text)), Filtro(Sql, Values) {}
  std::string Sql;
  TSqlParams Values;
  TFiltroSql Filtro;
  int Next = 0;
  // A fresh ":dbN" placeholder bound to `value`.
  std::string Bind(TSqlValue value);
};

class TCommandDashboardComercial : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  // Percentage change of `current` over `previous`: 0 when both are 0, 100
  // when only the previous one is.
  static double DeltaPct(double current, double previous);
  // The period a request names (dates, year and month, year, else the
  // current month) and the previous one of equal length, as "yyyy-mm-dd".
  static void ResolverPeriodoComparativo(const json::object& req, std::string& ini, std::string& fim,
                                         std::string& iniAnt, std::string& fimAnt);
  // Writes the current "ano" and "mes" into a request that names no period.
  static void ApplyDefaultDateFilter(json::object& req);

 private:
  bool ValidateDateParams(const json::object& req);
  bool ValidateBusinessRules(const json::object& req, const std::string& endpoint);

  void ApplyCompany(TDashSql& q) const;
  void ApplyCommonFilters(TDashSql& q, json::object& req);
  void ApplyDateFilters(TDashSql& q, const json::object& req, const char* column);
  // The groups only the per-product sales apply (uCommandDashboardComercialProdutos.cpp).
  static void ApplyValueFilters(TDashSql& q, const json::object& req, const char* column);
  static void ApplyAdvancedFilters(TDashSql& q, const json::object& req);
  static void ApplyGeolocationFilters(TDashSql& q, const json::object& req, const char* latitude,
                                      const char* longitude);
  static void ApplyJsonFilters(TDashSql& q, const json::object& req, const char* column);
  static void ApplyArrayFilters(TDashSql& q, const json::object& req, const char* column);
  // The filters of the sales by one dimension: company, the common and date
  // groups, then the list and single-value filters of the two sale columns
  // `primeira` and `segunda` (the request keys are the column names).
  void FiltrosDimensao(TDashSql& q, json::object& req, const char* primeira, const char* segunda);

  // Answers `rows` under `key` with `message`, written to the wire as the
  // database sent them.
  static TServerResponsePtr Linhas(const std::string& message, const char* key, TRowListPtr rows);
  // "ano" and, unless `mes` is false, "mes" as equalities on the sale date.
  static void AnoMes(TDashSql& q, const json::object& req, bool mes = true);
  // " LIMIT n" for "limit" (default `def`) above 0.
  static void Limite(TDashSql& q, const json::object& req, int32_t def);

  // The request rules and the action table, run in the frame of Execute.
  TServerResponsePtr Despachar(const std::string& command, const json::object& params);
  // Runs `body` in the action frame, answering "error" with `failPrefix` and
  // the message when it throws; the failure is logged after `logPrefix`.
  TServerResponsePtr Indicador(const char* command, const char* failPrefix, const char* logPrefix, bool audit,
                               const std::function<TServerResponsePtr()>& body);
  // One grouped read of the company's sales in "ano" (and "mes" when `Mes`):
  // the statement up to its conditions, what follows them, and the answer.
  struct TSerieVendas {
    const char* Command;
    const char* FailPrefix;
    const char* Select;
    bool Mes;
    const char* Tail;
    const char* Message;
    const char* Key;
  };
  TServerResponsePtr Serie(const TSerieVendas& s, const json::object& req);

  TServerResponsePtr ProcessVendasMensais(const json::object& req);
  TServerResponsePtr ProcessEvolucaoMensal(const json::object& req);
  TServerResponsePtr ProcessStatus(const json::object& params);
  TServerResponsePtr ProcessMetasVendedores(const json::object& params);
  TServerResponsePtr ProcessTopClientes(const json::object& params);
  TServerResponsePtr ProcessPerformanceVendedores(const json::object& req);
  TServerResponsePtr ProcessVendasCanal(const json::object& req);
  TServerResponsePtr ProcessVendasHoraDia(const json::object& req);
  TServerResponsePtr ProcessVendasFormaPagamento(const json::object& req);
  TServerResponsePtr ProcessOrcamentos(const json::object& req);
  TServerResponsePtr ProcessPedidosAbertos(const json::object& req);
  TServerResponsePtr ProcessProdutosRelacionados(const json::object& req);
  TServerResponsePtr ProcessABCClassification(const json::object& req);
  // Products (uCommandDashboardComercialProdutos.cpp).
  TServerResponsePtr ProcessProdutosTop(const json::object& req);
  TServerResponsePtr ProcessVendasProduto(const json::object& params);
  TServerResponsePtr ProcessVendasCategoria(const json::object& req);
  TServerResponsePtr ProcessMixProdutos(const json::object& req);
  TServerResponsePtr ProcessSazonalidade(const json::object& req);
  TServerResponsePtr ProcessPrevisaoEstoque(const json::object& req);
  // KPIs, alerts and the one-call summary (uCommandDashboardComercialResumo.cpp).
  TServerResponsePtr ProcessKPIs(const json::object& params);
  TServerResponsePtr ProcessAlertas(const json::object& req);
  TServerResponsePtr ProcessDashboardComercial(const json::object& params);
  // An indicator not built yet: only its text.
  template <const char* Texto>
  TServerResponsePtr Reservado(const json::object&) {
    return Ok(Texto);
  }
};

}  // namespace velmar
