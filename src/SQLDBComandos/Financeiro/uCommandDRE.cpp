#include "SQLDBComandos/Financeiro/uCommandDRE.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Financeiro/uFinanceiroApoio.h"
#include "SQLDBComandos/uIndicadores.h"
#include "uLogger.h"

#include <fmt/format.h>

namespace velmar {

namespace {

const char* const kMsgComandoNaoReconhecido = "Comando não reconhecido: ";

const char* const kSqlMesCorrente =
    "SELECT to_char(date_trunc('month', CURRENT_DATE), 'YYYY-MM-DD') AS dtaini,"
    " to_char(date_trunc('month', CURRENT_DATE) + interval '1 month' - interval '1 day', 'YYYY-MM-DD') AS dtafim";

// Confirmed entries by kind, category and the category's chart accounts.
const char* const kSqlRealizado =
    "SELECT a.tiplnc, a.idhistp, COALESCE(g.nome, 'Sem categoria') AS nomehistp,"
    " COALESCE(pc.classf, '') AS classf_c, COALESCE(pd.classf, '') AS classf_d,"
    " COALESCE(pc.nome, '') AS nomeplc_c, COALESCE(pd.nome, '') AS nomeplc_d, SUM(ABS(a.vlr)) AS total"
    " FROM financeiro.tb004 a"
    " LEFT JOIN contabilidade.histpad g ON g.cod = a.idhistp"
    " LEFT JOIN contabilidade.tb001 pc ON pc.id = g.idplc_c"
    " LEFT JOIN contabilidade.tb001 pd ON pd.id = g.idplc_d"
    " WHERE a.idemp = :codemp AND a.status = 'F'"
    " AND a.dtalnc BETWEEN CAST(:dtaini AS date) AND CAST(:dtafim AS date)"
    " GROUP BY 1, 2, 3, 4, 5, 6, 7"
    " ORDER BY 1, 3";

// Open titles by kind and category.
const char* const kSqlPrevisto =
    "SELECT t.tiplnc, t.idhistp, COALESCE(g.nome, 'Sem categoria') AS nomehistp, SUM(ABS(t.vlrsld)) AS total"
    " FROM financeiro.tb001 t"
    " LEFT JOIN contabilidade.histpad g ON g.cod = t.idhistp"
    " WHERE t.idemp = :codemp AND t.status IN ('A', 'P')"
    " AND t.dtavnc BETWEEN CAST(:dtaini AS date) AND CAST(:dtafim AS date)"
    " GROUP BY 1, 2, 3"
    " ORDER BY 1, 3";

// Rows of kind "C" to `receitas`, the others to `despesas`; totals in cents.
void Separar(json::array rows, json::array& receitas, json::array& despesas, int64_t& totRec, int64_t& totDep) {
  for (json::value& row : rows) {
    json::object& o = row.as_object();
    const int64_t total = Centavos(o.at("total"));
    if (JStr(o, "tiplnc") == "C") {
      totRec += total;
      receitas.push_back(std::move(row));
    } else {
      totDep += total;
      despesas.push_back(std::move(row));
    }
  }
}

}  // namespace

TServerResponsePtr TCommandDRE::Execute(const std::string& command, const json::object& params) {
  return RunAction(command, "", [&]() -> TServerResponsePtr {
    Logger().Debug("TCommandDRE.Execute: " + command);
    if (ToLower(command) == "dre.listar") return ProcessListar(params);
    Logger().Warning("Comando inválido em dre: " + command);
    return Reply(TRequestStatus::rsInvalidCommand, kMsgComandoNaoReconhecido + command);
  });
}

TServerResponsePtr TCommandDRE::ProcessListar(const json::object& params) {
  return RunAction("dre.listar", "Erro ao gerar DRE: ", [&]() -> TServerResponsePtr {
    TServerResponse check;
    int32_t codemp = 0;
    if (!RequestCompany(params, "codemp", check, codemp)) return CompanyAccessRefused();
    std::string dtaini = ParamText(params, "dtaini");
    std::string dtafim = ParamText(params, "dtafim");
    if (dtaini.empty() || dtafim.empty()) {
      const json::object mes = ExecuteQuery(kSqlMesCorrente).front().as_object();
      if (dtaini.empty()) dtaini = JStr(mes, "dtaini");
      if (dtafim.empty()) dtafim = JStr(mes, "dtafim");
    }
    const TSqlParams periodo = {"codemp", codemp, "dtaini", dtaini, "dtafim", dtafim};

    json::array receitasReal, despesasReal, receitasPrev, despesasPrev;
    int64_t recReal = 0, depReal = 0, recPrev = 0, depPrev = 0;
    Separar(ExecuteQuery(kSqlRealizado, periodo), receitasReal, despesasReal, recReal, depReal);
    Separar(ExecuteQuery(kSqlPrevisto, periodo), receitasPrev, despesasPrev, recPrev, depPrev);
    const int64_t resultadoReal = recReal - depReal;
    const int64_t resultadoPrev = recPrev - depPrev;
    const double margem = recReal > 0 ? static_cast<double>(resultadoReal) / static_cast<double>(recReal) * 100.0 : 0;

    Logger().Info(fmt::format("dre.listar | receitas={:.2f} | despesas={:.2f} | resultado={:.2f} | margem={:.1f}%",
                              Reais(recReal), Reais(depReal), Reais(resultadoReal), margem));
    auto reply = Ok(fmt::format("DRE de {} a {}", dtaini, dtafim));
    JAdd(reply->Data, "receitas_real", std::move(receitasReal));
    JAdd(reply->Data, "despesas_real", std::move(despesasReal));
    JAdd(reply->Data, "receitas_prev", std::move(receitasPrev));
    JAdd(reply->Data, "despesas_prev", std::move(despesasPrev));
    JAdd(reply->Data, "por_conta", SaldosDasContas(*this, codemp));
    JAdd(reply->Data, "total_rec_real", Reais(recReal));
    JAdd(reply->Data, "total_rec_prev", Reais(recPrev));
    JAdd(reply->Data, "total_dep_real", Reais(depReal));
    JAdd(reply->Data, "total_dep_prev", Reais(depPrev));
    JAdd(reply->Data, "resultado_real", Reais(resultadoReal));
    JAdd(reply->Data, "resultado_prev", Reais(resultadoPrev));
    JAdd(reply->Data, "margem_real", margem);
    JAdd(reply->Data, "dtaini", json::string(dtaini));
    JAdd(reply->Data, "dtafim", json::string(dtafim));
    return reply;
  });
}

}  // namespace velmar
