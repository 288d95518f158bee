/*
 * Answers one command, fluxocaixa.listar, with a company's account balances, its totals and its
 * cash flow day by day. Execute matches the name and hands over to ProcessListar, which settles
 * the company, the period and an optional account before it reads anything. The day list is one
 * statement glued from two or three text pieces, so their order and their parameter names must
 * stay in step. The database does the sums; the C++ side only binds values, writes the log line
 * and places results in the reply.
 */
#include "SQLDBComandos/Financeiro/uCommandFluxoCaixa.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Cadastros/uCommandRegisterEngine.h"
#include "SQLDBComandos/Financeiro/uFinanceiroApoio.h"
#include "uLogger.h"

#include <fmt/format.h>

namespace velmar {

namespace {

const char* const kMsgComandoNaoReconhecido = "Comando não reconhecido: ";

// The database's current date decides the defaults.
const char* const kSqlPeriodoPadrao =
    "SELECT to_char(date_trunc('month', CURRENT_DATE), 'YYYY-MM-DD') AS dtaini,"
    " to_char(CURRENT_DATE + 60, 'YYYY-MM-DD') AS dtafim";

// The direction comes from tiplnc alone and ABS drops the stored sign: C 100, D 30 and D -20 give
// 100 - 30 - 20 = 50. An entry of another type adds 0, and COALESCE turns the NULL of an empty sum
// into 0. The fragment refers to alias a, so a statement that embeds it must give tb004 that
// alias.
constexpr TSqlFragment kSqlFlxSaldoEntradas =
    "COALESCE(SUM(CASE WHEN a.tiplnc = 'C' THEN ABS(a.vlr) WHEN a.tiplnc = 'D' THEN -ABS(a.vlr) ELSE 0 END), 0)";

// The balance of every account of the company, the open titles of every
// due date and the forecast balance, summed by the database.
const char* const kSqlTotais = SqlJoin<
    "SELECT s.saldo_total, t.a_receber, t.a_pagar, t.a_receber + s.saldo_total - t.a_pagar AS saldo_previsto"
    " FROM (SELECT ",
    kSqlFlxSaldoEntradas,
    " AS saldo_total"
    "  FROM financeiro.tb004 a JOIN financeiro.tb002 b ON b.id = a.idcnt"
    "  WHERE b.idemp = :codemp AND a.status = 'F') s,"
    " (SELECT COALESCE(SUM(ABS(vlrsld)) FILTER (WHERE tiplnc = 'C'), 0) AS a_receber,"
    "  COALESCE(SUM(ABS(vlrsld)) FILTER (WHERE tiplnc = 'D'), 0) AS a_pagar"
    "  FROM financeiro.tb001 WHERE idemp = :codemp AND status IN ('A', 'P')) t">;

// Days with open titles due or confirmed entries made in the period. The
// running balance starts from the confirmed entries of every account dated
// before the period, so an entry inside it counts once, on its own day.
const char* const kSqlFluxoInicio =
    SqlJoin<"WITH inicio AS (SELECT ", kSqlFlxSaldoEntradas,
            " AS saldo"
            "  FROM financeiro.tb004 a JOIN financeiro.tb002 b ON b.id = a.idcnt"
            "  WHERE b.idemp = :codemp AND a.status = 'F' AND a.dtalnc < CAST(:dtaini AS date)),"
            " dias AS (SELECT dtaref, SUM(prev_c) AS prev_c, SUM(prev_d) AS prev_d, SUM(real_c) AS real_c,"
            "  SUM(real_d) AS real_d FROM ("
            "  SELECT t.dtavnc AS dtaref, CASE WHEN t.tiplnc = 'C' THEN ABS(t.vlrsld) ELSE 0 END AS prev_c,"
            "   CASE WHEN t.tiplnc = 'D' THEN ABS(t.vlrsld) ELSE 0 END AS prev_d, 0 AS real_c, 0 AS real_d"
            "   FROM financeiro.tb001 t"
            "   WHERE t.idemp = :codemp AND t.status IN ('A', 'P')"
            "   AND t.dtavnc BETWEEN CAST(:dtaini AS date) AND CAST(:dtafim AS date)"
            "  UNION ALL"
            "  SELECT a.dtalnc, 0, 0, CASE WHEN a.tiplnc = 'C' THEN ABS(a.vlr) ELSE 0 END,"
            "   CASE WHEN a.tiplnc = 'D' THEN ABS(a.vlr) ELSE 0 END"
            "   FROM financeiro.tb004 a"
            "   WHERE a.idemp = :codemp AND a.status = 'F'"
            "   AND a.dtalnc BETWEEN CAST(:dtaini AS date) AND CAST(:dtafim AS date)">;
// Fits only directly after kSqlFluxoInicio, whose text stops inside the WHERE of the ledger half
// of the UNION ALL.
const char* const kSqlFluxoConta = " AND a.idcnt = :idcnt";
// Closes the union opened in kSqlFluxoInicio. With an opening balance of 1000, a day of real_c
// 500, real_d 200, prev_c 100 and prev_d 50 gives saldo_dia 350 and saldo_acumulado 1350; a next
// day of -100 gives 1250. Days without movement get no row. GROUP BY leaves one row per date, so
// the window has no ties, and inicio is a single aggregate row, so the CROSS JOIN neither drops
// nor repeats days.
const char* const kSqlFluxoFim =
    "  ) u GROUP BY dtaref)"
    " SELECT d.dtaref, d.prev_c, d.prev_d, d.real_c, d.real_d,"
    " (d.real_c - d.real_d) + d.prev_c - d.prev_d AS saldo_dia,"
    " i.saldo + SUM((d.real_c - d.real_d) + d.prev_c - d.prev_d) OVER (ORDER BY d.dtaref) AS saldo_acumulado"
    " FROM dias d CROSS JOIN inicio i"
    " ORDER BY d.dtaref";

// Serves the log line only: a value that is not a JSON number prints as 0.00 there, while the
// reply carries the database's value unchanged.
double Numero(const json::value& v) { return v.is_number() ? v.to_number<double>() : 0.0; }

}  // namespace

TServerResponsePtr TCommandFluxoCaixa::Execute(const std::string& command, const json::object& params) {
  return RunAction(command, "", [&]() -> TServerResponsePtr {
    Logger().Debug("TCommandFluxoCaixa.Execute: " + LogValue(command));
    // The name is compared in lower case, but the refusal below echoes the command as it was
    // received.
    if (ToLower(command) == "fluxocaixa.listar") return ProcessListar(params);
    Logger().Warning("Comando inválido em fluxocaixa: " + LogValue(command));
    return Reply(TRequestStatus::rsInvalidCommand, kMsgComandoNaoReconhecido + command);
  });
}

TServerResponsePtr TCommandFluxoCaixa::ProcessListar(const json::object& params) {
  return RunAction("fluxocaixa.listar", "Erro ao carregar fluxo de caixa: ", [&]() -> TServerResponsePtr {
    TServerResponse check;
    int32_t codemp = 0;
    if (!RequestCompany(params, "codemp", check, codemp)) return CompanyAccessRefused();
    std::string dtaini = ParamText(params, "dtaini");
    std::string dtafim = ParamText(params, "dtafim");
    // Zero, the default, or a negative number means no account filter.
    const int32_t idcnt = RegisterReadInt(params, "idcnt", 0);
    // Each missing date is filled on its own, so a date the caller gave is kept. With both missing
    // on the 10th of a month, the period starts 9 days back and ends 60 days ahead.
    if (dtaini.empty() || dtafim.empty()) {
      const json::object padrao = ExecuteQuery(kSqlPeriodoPadrao).front().as_object();
      if (dtaini.empty()) dtaini = JStr(padrao, "dtaini");
      if (dtafim.empty()) dtafim = JStr(padrao, "dtafim");
    }

    TRowListPtr contas = SaldosDasContas(*this, codemp);
    // Both subqueries aggregate without GROUP BY, so one row comes back even for a company with no
    // entries or titles. The period does not limit these totals: 300 to receive, 1000 in balance
    // and 450 to pay forecast 850.
    json::object totais = ExecuteQuery(kSqlTotais, {"codemp", codemp}).front().as_object();
    std::string sql = kSqlFluxoInicio;
    TSqlParams values = {"codemp", codemp, "dtaini", dtaini, "dtafim", dtafim};
    // The account limits only the entries: titles belong to no account.
    if (idcnt > 0) {
      sql += kSqlFluxoConta;
      // The list alternates names and values, so both elements are added, in this order, and only
      // together with the clause that uses them.
      values.emplace_back("idcnt");
      values.emplace_back(idcnt);
    }
    TRowListPtr fluxo = ExecuteRows(sql + kSqlFluxoFim, values);

    Logger().Info(fmt::format("fluxocaixa.listar | codemp={} | saldo={:.2f} | a_receber={:.2f} | a_pagar={:.2f}",
                              codemp, Numero(totais.at("saldo_total")), Numero(totais.at("a_receber")),
                              Numero(totais.at("a_pagar"))));
    auto reply = Ok(fmt::format("Fluxo de {} a {}", dtaini, dtafim));
    // Both row lists are moved into the reply and must not be used after this.
    reply->AddWireMember("contas", std::move(contas));
    reply->AddWireMember("fluxo", std::move(fluxo));
    JAdd(reply->Data, "a_receber", totais.at("a_receber"));
    JAdd(reply->Data, "a_pagar", totais.at("a_pagar"));
    JAdd(reply->Data, "saldo_total", totais.at("saldo_total"));
    JAdd(reply->Data, "saldo_previsto", totais.at("saldo_previsto"));
    // The dates actually used go back, so the caller learns the defaults.
    JAdd(reply->Data, "dtaini", json::string(dtaini));
    JAdd(reply->Data, "dtafim", json::string(dtafim));
    return reply;
  });
}

}  // namespace velmar
