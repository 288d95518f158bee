/*
 * Matches bank-statement transactions with the ledger entries of one account, imports transactions
 * as confirmed entries and confirms entries chosen by id. Execute looks the command up in a table
 * and hands it to one of three handlers. The comparison only reads: it derives the period from the
 * transactions, loads the entries of that period and leaves the pairing to CompararExtrato, which
 * needs no database. Import writes within one transaction, while confirmation is a single update.
 * The small JSON helpers give 0 or an empty text for a missing or mistyped member, and the
 * handlers rely on that to skip unusable rows.
 */
#include "SQLDBComandos/Financeiro/uCommandConciliacao.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Cadastros/uCommandRegisterEngine.h"
#include "SQLDBComandos/Financeiro/uFinanceiroApoio.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <cmath>
#include <vector>

namespace velmar {

namespace {

const char* const kMsgComandoNaoReconhecido = "Comando não reconhecido: ";

// Leaves out entries of status 'L' but keeps those already confirmed, so a statement compared
// again still finds its earlier matches. The order matters too: CompararExtrato takes the first
// entry that fits, so it decides which of several equal entries is paired.
const char* const kSqlLancamentosDoPeriodo =
    "SELECT a.id, a.dtalnc, a.vlr, a.tiplnc, a.status, COALESCE(a.histcmp, '') AS histcmp,"
    " COALESCE(g.nome, 'Sem histórico') AS nomehistp, b.nome AS nomecnt"
    " FROM financeiro.tb004 a"
    " LEFT JOIN contabilidade.histpad g ON g.cod = a.idhistp"
    " LEFT JOIN financeiro.tb002 b ON b.id = a.idcnt"
    " WHERE a.idemp = :codemp AND a.idcnt = :idcnt AND a.status <> 'L'"
    " AND a.dtalnc BETWEEN CAST(:dtaini AS date) AND CAST(:dtafim AS date)"
    " ORDER BY a.dtalnc, a.vlr";

// Entries are born confirmed ('F'). The two chart accounts are looked up from the category; with a
// null :idhistp the subqueries find no row and both accounts stay null.
const char* const kSqlImportar =
    "INSERT INTO financeiro.tb004 (idemp, iduser, tiplnc, status, idcnt, dtacd, dtalnc, vlr, histcmp, rat,"
    " idhistp, idplc_c, idplc_d)"
    " VALUES (:codemp, :iduser, :tiplnc, 'F', :idcnt, CURRENT_DATE, CAST(:dtposted AS date), CAST(:vlr AS numeric),"
    " :memo, 'N', CAST(:idhistp AS integer),"
    " (SELECT idplc_c FROM contabilidade.histpad WHERE cod = CAST(:idhistp AS integer)),"
    " (SELECT idplc_d FROM contabilidade.histpad WHERE cod = CAST(:idhistp AS integer)))";

// Entries already confirmed are passed over, so a repeated request neither extends their log nor
// counts them again. The company list limits the update alongside the ids.
const char* const kSqlConciliar = SqlJoin<
    "UPDATE financeiro.tb004 a SET status = 'F', iduserbx = :iduser,"
    " log = COALESCE(log, '') || ' ' || CAST(CURRENT_TIMESTAMP AS text)"
    " || ' Conciliado via extrato bancário pelo usuário ' || CAST(:iduser AS text)"
    " WHERE",
    kSqlFinIdsLista<"a.">,
    " AND status IS DISTINCT FROM 'F'"
    " AND",
    kSqlFinEmpsLista>;

// JSON keeps signed, unsigned and floating numbers apart, so each is read by its own accessor;
// whatever is not a number, a numeric text included, counts as 0.
double Number(const json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.as_int64());
  if (v.is_uint64()) return static_cast<double>(v.as_uint64());
  if (v.is_double()) return v.as_double();
  return 0.0;
}

double Amount(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? 0.0 : Number(it->value());
}

// The statement's amount as decimal text for the database, unsigned.
std::string AbsAmountText(const json::object& t) {
  // Goes from the JSON number straight to text, without fixing the decimals: fmt writes the
  // shortest form that reads back as the same double, so -150.75 gives "150.75".
  auto it = t.find("trnamt");
  if (it == t.end()) return "0";
  const json::value& v = it->value();
  std::string text;
  if (v.is_int64())
    text = std::to_string(v.as_int64());
  else if (v.is_uint64())
    text = std::to_string(v.as_uint64());
  else if (v.is_double() && std::isfinite(v.as_double()))
    text = fmt::format("{}", v.as_double());
  else
    return "0";
  // The sign can be dropped because ProcessImportar stores the direction separately in tiplnc.
  return text.starts_with('-') ? text.substr(1) : text;
}

// A date member as the text the wire carries ("yyyy-mm-dd hh:nn:ss" for the
// entries); its first ten characters are the day.
std::string Text(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  // A null or a number gives an empty text, just like a missing member.
  if (it == o.end() || !it->value().is_string()) return std::string();
  return std::string(it->value().as_string());
}

}  // namespace

// Each transaction scans the entries from the start, so the cost is the product of both counts.
// With two transactions of 50.00 on one day and a single such entry, the first gets the pair and
// the second goes to SomenteBanco.
TConciliacaoResultado CompararExtrato(const json::array& transacoes, const json::array& lancamentos) {
  TConciliacaoResultado r;
  // Runs parallel to lancamentos; a mark here is what keeps an entry from being paired twice and
  // what leaves the rest for SomenteSistema.
  std::vector<bool> usado(lancamentos.size(), false);
  for (const json::value& tv : transacoes) {
    if (!tv.is_object()) continue;
    const json::object& t = tv.as_object();
    const double trnamt = Amount(t, "trnamt");
    const std::string direcao = trnamt >= 0 ? "C" : "D";
    const std::string dia = Text(t, "dtposted");
    bool achou = false;
    for (size_t i = 0; i < lancamentos.size(); ++i) {
      if (usado[i]) continue;
      const json::object& e = lancamentos[i].as_object();
      // Only the entry's date is cut to ten characters. The transaction's must already be a plain
      // "yyyy-mm-dd", as one with a time would match nothing.
      if (Text(e, "dtalnc").substr(0, 10) != dia) continue;
      // Half a cent absorbs the binary rounding of doubles without joining neighbouring amounts:
      // 100.00 and 100.01 stay apart. Signs are ignored here because the next test compares the
      // direction.
      if (!(std::fabs(std::fabs(Amount(e, "vlr")) - std::fabs(trnamt)) < 0.005)) continue;
      if (Text(e, "tiplnc") != direcao) continue;
      usado[i] = true;
      json::object par;
      par["banco"] = t;
      par["sistema"] = e;
      r.Matches.push_back(std::move(par));
      achou = true;
      break;
    }
    if (!achou) r.SomenteBanco.push_back(t);
  }
  for (size_t i = 0; i < lancamentos.size(); ++i)
    if (!usado[i]) r.SomenteSistema.push_back(lancamentos[i]);
  return r;
}

TServerResponsePtr TCommandConciliacao::Execute(const std::string& command, const json::object& params) {
  // Each row holds the command name, its handler and the start of the error message for that
  // command.
  static constexpr TAction<TCommandConciliacao> kAcoes[] = {
      {"conciliacao.comparar", &TCommandConciliacao::ProcessComparar, "Erro ao comparar: "},
      {"conciliacao.importar", &TCommandConciliacao::ProcessImportar, "Erro ao importar: "},
      {"conciliacao.conciliar", &TCommandConciliacao::ProcessConciliar, "Erro ao conciliar: "},
  };
  Logger().Debug("TCommandConciliacao.Execute: " + LogValue(command));
  // An empty result means that no row of the table fits, and the command is then answered as
  // unknown.
  if (TServerResponsePtr r = Dispatch(command, params, kAcoes)) return r;
  Logger().Warning("Comando inválido em conciliacao: " + LogValue(command));
  return Reply(TRequestStatus::rsInvalidCommand, kMsgComandoNaoReconhecido + command);
}

TServerResponsePtr TCommandConciliacao::ProcessComparar(const json::object& params) {
  TServerResponse check;
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", check, codemp)) return CompanyAccessRefused();
  const int32_t idcnt = RegisterReadInt(params, "idcnt", 0);
  if (idcnt <= 0) return Refusal("Informe a conta caixa/banco");
  const json::array* transacoes = JArr(params, "transacoes");
  if (!transacoes) return Refusal("Informe as transações do extrato bancário");
  if (transacoes->empty()) return Refusal("Nenhuma transação encontrada no arquivo");

  // The period: smallest and largest "dtposted" (compared as texts).
  std::string dtaini, dtafim;
  size_t total = 0;
  // Elements that are not objects are left out of the count as well as the period, in line with
  // CompararExtrato.
  for (const json::value& tv : *transacoes) {
    if (!tv.is_object()) continue;
    ++total;
    const std::string d = Text(tv.as_object(), "dtposted");
    // Comparing texts gives the right order because the year comes first and the parts have fixed
    // widths: "2024-02-28" sorts before "2024-03-01".
    if (dtaini.empty() || d < dtaini) dtaini = d;
    if (dtafim.empty() || d > dtafim) dtafim = d;
  }
  json::array lancamentos;
  // Without any object there is no period, and the query would fail casting an empty text to a
  // date.
  if (total > 0) {
    lancamentos =
        ExecuteQuery(kSqlLancamentosDoPeriodo, {"codemp", codemp, "idcnt", idcnt, "dtaini", dtaini, "dtafim", dtafim});
  }
  const size_t totSistema = lancamentos.size();
  TConciliacaoResultado r = CompararExtrato(*transacoes, lancamentos);
  // The counts are taken now because the three arrays are moved into the reply further down.
  const int64_t m = static_cast<int64_t>(r.Matches.size());
  const int64_t b = static_cast<int64_t>(r.SomenteBanco.size());
  const int64_t s = static_cast<int64_t>(r.SomenteSistema.size());
  Logger().Info(fmt::format("conciliacao.comparar | idcnt={} | matches={} | banco={} | sistema={}", idcnt, m, b, s));

  json::object resumo;
  // The totals add up: tot_banco is the matches plus somente_banco, and tot_sistema is the matches
  // plus somente_sistema.
  resumo["tot_banco"] = static_cast<int64_t>(total);
  resumo["tot_sistema"] = static_cast<int64_t>(totSistema);
  resumo["tot_matches"] = m;
  resumo["tot_somente_banco"] = b;
  resumo["tot_somente_sistema"] = s;
  resumo["periodo_dtaini"] = dtaini;
  resumo["periodo_dtafim"] = dtafim;
  auto reply = Ok(fmt::format("Comparação: {} matches, {} só no banco, {} só no sistema", m, b, s));
  JAdd(reply->Data, "matches", std::move(r.Matches));
  JAdd(reply->Data, "somente_banco", std::move(r.SomenteBanco));
  JAdd(reply->Data, "somente_sistema", std::move(r.SomenteSistema));
  JAdd(reply->Data, "resumo", std::move(resumo));
  return reply;
}

TServerResponsePtr TCommandConciliacao::ProcessImportar(const json::object& params) {
  TServerResponse check;
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", check, codemp)) return CompanyAccessRefused();
  const int32_t idcnt = RegisterReadInt(params, "idcnt", 0);
  const int32_t idhistp = RegisterReadInt(params, "idhistp", 0);
  if (idcnt <= 0) return Refusal("Informe a conta caixa/banco");
  const json::array* transacoes = JArr(params, "transacoes");
  // An empty array is accepted, unlike in ProcessComparar, and ends as 0 imported.
  if (!transacoes) return Refusal("Nenhuma transação para importar");

  // All or nothing: a failure part-way leaves no half statement behind
  // for a second attempt to import again.
  // Without a category (below 1) the entries get none, nor chart accounts.
  const TSqlValue categoria = idhistp >= 1 ? TSqlValue(idhistp) : TSqlValue();
  int64_t importados = 0;
  TTransactionScope scope(*this);
  for (const json::value& tv : *transacoes) {
    if (!tv.is_object()) continue;
    const json::object& t = tv.as_object();
    const std::string dtposted = Text(t, "dtposted");
    const double trnamt = Amount(t, "trnamt");
    // A row without a date would fail the cast and undo the whole import, and a zero amount has no
    // direction. Both are skipped and not counted, so importados can be lower than the number of
    // transactions sent.
    if (dtposted.empty() || trnamt == 0) continue;
    // clang-format off
    ExecuteCommand(kSqlImportar, {"codemp", codemp, "iduser", CurrentUserID, "tiplnc", trnamt > 0 ? "C" : "D",
                                  "idcnt", idcnt, "dtposted", dtposted, "vlr", AbsAmountText(t), "memo",
                                  Text(t, "memo"), "idhistp", categoria});
    // clang-format on
    ++importados;
  }
  // Reached only when every insert has succeeded. The audit record and the count come after it, so
  // they speak of entries that are really stored.
  scope.Commit();
  LogAudit("conciliacao.importar", params);
  Logger().Info(fmt::format("conciliacao.importar | idcnt={} | importados={}", idcnt, importados));
  auto reply = Ok(CountText("%d lançamento(s) importado(s) com sucesso", importados));
  JAdd(reply->Data, "importados", importados);
  return reply;
}

TServerResponsePtr TCommandConciliacao::ProcessConciliar(const json::object& params) {
  const std::string ids = ParamText(params, "ids");
  if (ids.empty()) return Refusal("Informe os ids para conciliar");
  // The list travels to the database as one text, so its form is checked before either statement
  // uses it.
  if (!IdsValidos(ids)) return Refusal(kMsgListaIdsInvalida);
  // The companies are worked out from the entries themselves, since this command receives no
  // company of its own; the list then limits the update.
  const std::string emps = EnterableCompanies(kSqlEmpresasDosLancamentos, {"ids", ids});
  // The number of rows changed, which is lower than the number of ids when some were already
  // confirmed or fall outside the company list.
  const int32_t afetados = ExecuteCommand(kSqlConciliar, {"ids", ids, "iduser", CurrentUserID, "emps", emps});
  LogAudit("conciliacao.conciliar", params);
  auto reply = Ok(CountText("%d lançamento(s) conciliado(s)", afetados));
  JAdd(reply->Data, "afetados", afetados);
  return reply;
}

}  // namespace velmar
