/*
 * Builds an income statement for one company and period, setting confirmed ledger entries against
 * open titles. Execute passes the single known command to ProcessListar, which settles the period,
 * runs four grouped queries (income and expenses, realised and forecast) and adds up each result
 * in whole cents. Results and margin come from those sums, and the row lists themselves go into
 * the reply next to the totals. The queries come from two templates that differ between income and
 * expenses only in the condition inserted, so both sides are filtered and grouped alike.
 */
#include "SQLDBComandos/Financeiro/uCommandDRE.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Financeiro/uFinanceiroApoio.h"
#include "SQLDBComandos/uIndicadores.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <stdexcept>

namespace velmar {

namespace {

const char* const kMsgComandoNaoReconhecido = "Comando não reconhecido: ";

// The last day is reached by going to the first of the next month and one day back, which suits
// months of any length: in February 2024 it gives the 29th.
const char* const kSqlMesCorrente =
    "SELECT to_char(date_trunc('month', CURRENT_DATE), 'YYYY-MM-DD') AS dtaini,"
    " to_char(date_trunc('month', CURRENT_DATE) + interval '1 month' - interval '1 day', 'YYYY-MM-DD') AS dtafim";

// Income is kind "C"; expenses are every other kind, a missing one too.
constexpr TSqlFragment kSqlReceitas = "tiplnc = 'C'";
// IS DISTINCT FROM is true for a null as well, where <> would drop the row. Each entry thus falls
// on exactly one of the two sides. The fragments name the column without a table because the
// templates end in "a." or "t.".
constexpr TSqlFragment kSqlDespesas = "tiplnc IS DISTINCT FROM 'C'";

// Confirmed entries of one side by kind, category and the category's chart
// accounts.
template <TSqlFragment Lado>
constexpr auto kSqlRealizado = JoinSql<
    "SELECT a.tiplnc, a.idhistp, COALESCE(g.nome, 'Sem categoria') AS nomehistp,"
    " COALESCE(pc.classf, '') AS classf_c, COALESCE(pd.classf, '') AS classf_d,"
    " COALESCE(pc.nome, '') AS nomeplc_c, COALESCE(pd.nome, '') AS nomeplc_d, SUM(ABS(a.vlr)) AS total"
    " FROM financeiro.tb004 a"
    " LEFT JOIN contabilidade.histpad g ON g.cod = a.idhistp"
    " LEFT JOIN contabilidade.tb001 pc ON pc.id = g.idplc_c"
    " LEFT JOIN contabilidade.tb001 pd ON pd.id = g.idplc_d"
    " WHERE a.idemp = :codemp AND a.status = 'F'"
    " AND a.dtalnc BETWEEN CAST(:dtaini AS date) AND CAST(:dtafim AS date)"
    " AND a.",
    Lado,
    " GROUP BY 1, 2, 3, 4, 5, 6, 7"
    " ORDER BY 1, 3">();

// Open titles of one side by kind and category.
template <TSqlFragment Lado>
constexpr auto kSqlPrevisto = JoinSql<
    "SELECT t.tiplnc, t.idhistp, COALESCE(g.nome, 'Sem categoria') AS nomehistp, SUM(ABS(t.vlrsld)) AS total"
    " FROM financeiro.tb001 t"
    " LEFT JOIN contabilidade.histpad g ON g.cod = t.idhistp"
    " WHERE t.idemp = :codemp AND t.status IN ('A', 'P')"
    " AND t.dtavnc BETWEEN CAST(:dtaini AS date) AND CAST(:dtafim AS date)"
    " AND t.",
    Lado,
    " GROUP BY 1, 2, 3"
    " ORDER BY 1, 3">();

const char* const kSqlReceitasRealizadas = kSqlRealizado<kSqlReceitas>.Chars;
const char* const kSqlDespesasRealizadas = kSqlRealizado<kSqlDespesas>.Chars;
// The forecast goes by due date and sums the open balance of titles, whereas the realised side
// goes by entry date and sums the full value.
const char* const kSqlReceitasPrevistas = kSqlPrevisto<kSqlReceitas>.Chars;
const char* const kSqlDespesasPrevistas = kSqlPrevisto<kSqlDespesas>.Chars;

// The sum of the rows' "total" in whole cents.
int64_t TotalCentavos(const TRowList& rows) {
  // The position is looked up once for all rows, and a missing column raises an error instead of
  // passing a negative index on.
  const int column = rows.Column("total");
  if (column < 0) throw std::out_of_range("coluna ausente: total");
  int64_t cents = 0;
  // Each row is converted to cents before adding, so the sum is exact integer arithmetic and no
  // binary fractions build up.
  for (size_t row = 0; row < rows.Count(); ++row) cents += Centavos(rows.Field(row, column));
  return cents;
}

}  // namespace

TServerResponsePtr TCommandDRE::Execute(const std::string& command, const json::object& params) {
  // The error prefix is empty because ProcessListar has a RunAction of its own with the message
  // for this command.
  return RunAction(command, "", [&]() -> TServerResponsePtr {
    Logger().Debug("TCommandDRE.Execute: " + LogValue(command));
    if (ToLower(command) == "dre.listar") return ProcessListar(params);
    Logger().Warning("Comando inválido em dre: " + LogValue(command));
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
    // Each end is filled in by itself: with only dtaini given, the period runs from there to the
    // end of the current month.
    if (dtaini.empty() || dtafim.empty()) {
      const json::object mes = ExecuteQuery(kSqlMesCorrente).front().as_object();
      if (dtaini.empty()) dtaini = JStr(mes, "dtaini");
      if (dtafim.empty()) dtafim = JStr(mes, "dtafim");
    }
    // The four queries take the same parameters, so their totals can be compared with one another.
    const TSqlParams periodo = {"codemp", codemp, "dtaini", dtaini, "dtafim", dtafim};

    TReadBatch reads(*this);
    // All four reads are added before the first result is asked for; the value Add returns tells
    // List which one to hand over.
    const size_t receitasRealLidas = reads.Add(kSqlReceitasRealizadas, periodo);
    const size_t despesasRealLidas = reads.Add(kSqlDespesasRealizadas, periodo);
    const size_t receitasPrevLidas = reads.Add(kSqlReceitasPrevistas, periodo);
    const size_t despesasPrevLidas = reads.Add(kSqlDespesasPrevistas, periodo);
    TRowListPtr receitasReal = reads.List(receitasRealLidas);
    TRowListPtr despesasReal = reads.List(despesasRealLidas);
    TRowListPtr receitasPrev = reads.List(receitasPrevLidas);
    TRowListPtr despesasPrev = reads.List(despesasPrevLidas);
    // The totals must be taken here, because the lists are moved into the reply below and are no
    // longer usable afterwards.
    const int64_t recReal = TotalCentavos(*receitasReal);
    const int64_t depReal = TotalCentavos(*despesasReal);
    const int64_t recPrev = TotalCentavos(*receitasPrev);
    const int64_t depPrev = TotalCentavos(*despesasPrev);
    const int64_t resultadoReal = recReal - depReal;
    const int64_t resultadoPrev = recPrev - depPrev;
    // Share of income left after expenses, in percent: 1000.00 against 750.00 gives 25, and
    // against 1200.00 gives -20. Without income it is 0, which avoids a division by zero, even if
    // there were expenses.
    const double margem = recReal > 0 ? static_cast<double>(resultadoReal) / static_cast<double>(recReal) * 100.0 : 0;

    Logger().Info(fmt::format("dre.listar | receitas={:.2f} | despesas={:.2f} | resultado={:.2f} | margem={:.1f}%",
                              Reais(recReal), Reais(depReal), Reais(resultadoReal), margem));
    auto reply = Ok(fmt::format("DRE de {} a {}", dtaini, dtafim));
    reply->AddWireMember("receitas_real", std::move(receitasReal));
    reply->AddWireMember("despesas_real", std::move(despesasReal));
    reply->AddWireMember("receitas_prev", std::move(receitasPrev));
    reply->AddWireMember("despesas_prev", std::move(despesasPrev));
    // Takes the company but not the period, so these figures do not follow the dates asked for.
    reply->AddWireMember("por_conta", SaldosDasContas(*this, codemp));
    JAdd(reply->Data, "total_rec_real", Reais(recReal));
    JAdd(reply->Data, "total_rec_prev", Reais(recPrev));
    JAdd(reply->Data, "total_dep_real", Reais(depReal));
    JAdd(reply->Data, "total_dep_prev", Reais(depPrev));
    JAdd(reply->Data, "resultado_real", Reais(resultadoReal));
    JAdd(reply->Data, "resultado_prev", Reais(resultadoPrev));
    JAdd(reply->Data, "margem_real", margem);
    // The dates are sent back as used, so the client also learns the ends that were filled in
    // here.
    JAdd(reply->Data, "dtaini", json::string(dtaini));
    JAdd(reply->Data, "dtafim", json::string(dtafim));
    return reply;
  });
}

}  // namespace velmar
