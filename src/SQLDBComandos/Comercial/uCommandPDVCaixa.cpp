// Point of sale: the cash side of a terminal. Its open cash session, cash
// withdrawals and entries written to the session's statement (vendas.extrcx),
// the running balance of a session, and a session token of its own for the
// terminal. For the terminal a session is open only while its status is "A".

#include "SQLDBComandos/Comercial/uCommandPDV.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "uClientSession.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <utility>

namespace velmar {

namespace {

// A "codcx" of 0 or less accepts any register of the company; a positive one restricts the search
// to that register. When several sessions qualify, the one opened last wins, the higher key
// breaking a tie, and NULLS LAST keeps a session without an opening date from coming ahead of
// dated ones.
const char* const kSqlCaixaAberto =
    "SELECT c.codcx AS cod, c.cod AS codctrlcx, COALESCE(x.nome, '') AS nomecx"
    " FROM vendas.ctrlcx c"
    " LEFT JOIN vendas.caixa x ON x.cod = c.codcx"
    " WHERE c.codemp = :codemp AND c.status = 'A' AND (:codcx <= 0 OR c.codcx = :codcx)"
    " ORDER BY c.dtabrt DESC NULLS LAST, c.cod DESC"
    " LIMIT 1";

// COALESCE turns a session without a company into 0, so a null result can only mean that no
// session has this key. The callers test for null on that ground.
const char* const kSqlEmpresaSessao = "SELECT COALESCE(codemp, 0) FROM vendas.ctrlcx WHERE cod = :codctrlcx";

// A withdrawal ("D") or an entry ("C") on the session, in the session's company.
const char* const kSqlLancarMovimento =
    "INSERT INTO vendas.extrcx (codemp, codctrlcx, coduser, dtalnc, hrslnc, vlrtot, vlrtotliq, stadebcrd, hist)"
    " SELECT c.codemp, c.cod, :coduser, CURRENT_DATE, CURRENT_TIMESTAMP, CAST(:valor AS numeric),"
    " CAST(:valor AS numeric), :stadebcrd, :hist"
    " FROM vendas.ctrlcx c"
    " WHERE c.cod = :codctrlcx"
    " RETURNING cod";

// Balance = sales + opening amount + entries - withdrawals, in numeric.
const char* const kSqlSaldoCaixa =
    "SELECT a.vlrabrt, m.vendas AS vlrvendas, m.entradas AS vlrentradas, m.sangrias AS vlrsangrias,"
    " m.vendas + a.vlrabrt + m.entradas - m.sangrias AS saldo, a.dtabrt"
    " FROM (SELECT COALESCE(MAX(CAST(vlrabrt AS numeric)), 0) AS vlrabrt,"
    " COALESCE(MAX(to_char(dtabrt, 'DD/MM/YYYY HH24:MI')), '') AS dtabrt"
    " FROM vendas.ctrlcx WHERE cod = :codctrlcx) a,"
    " (SELECT COALESCE(SUM(COALESCE(vlrtotliq, 0)) FILTER (WHERE codvnd IS NOT NULL), 0) AS vendas,"
    " COALESCE(SUM(COALESCE(vlrtot, 0)) FILTER (WHERE codvnd IS NULL AND stadebcrd = 'C'), 0) AS entradas,"
    " COALESCE(SUM(COALESCE(vlrtot, 0)) FILTER (WHERE stadebcrd = 'D'), 0) AS sangrias"
    " FROM vendas.extrcx WHERE codctrlcx = :codctrlcx) m";

// Whether the session's balance (as above) covers a withdrawal.
const std::string kSqlSaldoCobre =
    std::string("SELECT s.saldo >= CAST(:valor AS numeric) FROM (") + kSqlSaldoCaixa + ") s";

// The order of the CASE branches matters: a line tied to a ticket is a "venda" whatever its debit
// or credit mark, and shows the net amount, while the other lines show "vlrtot". A line with
// neither text nor ticket reads "-". Only the 20 newest lines are returned, so they need not add
// up to the balance.
const char* const kSqlUltimosMovimentos =
    "SELECT cod, COALESCE(to_char(hrslnc, 'HH24:MI'), '') AS hora,"
    " CASE WHEN COALESCE(hist, '') <> '' THEN hist WHEN codvnd IS NOT NULL THEN 'Venda #' || codvnd ELSE '-' END"
    " AS hist,"
    " CASE WHEN codvnd IS NOT NULL THEN 'venda' WHEN stadebcrd = 'C' THEN 'entrada'"
    " WHEN stadebcrd = 'D' THEN 'sangria' ELSE 'outro' END AS tipo,"
    " COALESCE(CASE WHEN codvnd IS NOT NULL THEN vlrtotliq ELSE vlrtot END, 0) AS valor"
    " FROM vendas.extrcx"
    " WHERE codctrlcx = :codctrlcx"
    " ORDER BY cod DESC"
    " LIMIT 20";

// A blank trade name falls back to the registered name, and then to an empty text. An existing
// company therefore never gives null here; null is left to mean that there is no such row.
const char* const kSqlNomeEmpresa =
    "SELECT COALESCE(NULLIF(fantazia, ''), NULLIF(nome, ''), '') FROM public.empresa WHERE cod = :cod";
// Built like the company name: the name, then the login, then an empty text, with null only for an
// unknown user.
const char* const kSqlNomeUsuario =
    "SELECT COALESCE(NULLIF(nome, ''), NULLIF(login, ''), '') FROM usuario.\"user\" WHERE cod = :cod";

// An error raised for a check of a cash movement, answered as the action's refusal.
class EMovimentoCaixa : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

// Tells the terminal whether it has a session to work in. Having none is a normal outcome and is
// answered with Ok as well, so the client must read "aberto" rather than the status of the reply.
TServerResponsePtr TCommandPDV::ProcessCaixaAberto(const json::object& params) {
  return RunAction("pdv.caixaAberto", "Erro ao verificar caixa: ", [&]() -> TServerResponsePtr {
    TServerResponse check;
    int32_t codemp = 0;
    // `check` only satisfies the signature of RequestCompany; a refusal is answered by
    // CompanyAccessRefused, and `codemp` is usable only once the call has returned true.
    if (!RequestCompany(params, "codemp", check, codemp)) return CompanyAccessRefused();
    const int32_t codcx = ParamInt(params, "codcx");
    Logger().Debug(fmt::format("pdv.caixaAberto | codemp={} | codcx={}", codemp, codcx));

    json::array rows = ExecuteQuery(kSqlCaixaAberto, {"codemp", codemp, "codcx", codcx});
    json::object data;
    if (rows.empty() || !rows.front().is_object()) {
      Logger().Debug("pdv.caixaAberto | Nenhum caixa aberto");
      JAdd(data, "aberto", false);
      return Ok("Nenhum caixa aberto encontrado", std::move(data));
    }
    const json::object& s = rows.front().as_object();
    JAdd(data, "aberto", true);
    // These names must match the column aliases of kSqlCaixaAberto, since at() throws on a member
    // that is not there.
    for (const char* k : {"cod", "codctrlcx", "nomecx"}) JAdd(data, k, s.at(k));
    Logger().Debug("pdv.caixaAberto | Caixa aberto retornado");
    return Ok("Caixa aberto encontrado", std::move(data));
  });
}

namespace {

// `Valor` is a positive amount for withdrawals and entries alike. The direction is carried by the
// "D" or "C" handed to LancarMovimento, and the balance query adds or subtracts accordingly.
struct TMovimentoCaixa {
  double Valor = 0;
  int32_t CodCtrlCx = 0;
  std::string Hist;
};

// A withdrawal or an entry: the amount and the session checked, then one
// statement line in the session's company. Sessions of a company the caller
// may not enter are answered as unknown.
TServerResponsePtr LancarMovimento(TCommandBase& cmd, bool podeEntrar, const TMovimentoCaixa& m, const char* stadebcrd,
                                   int32_t coduser) {
  // The caller works out `podeEntrar`, because this free function has only the command object and
  // a finished verdict to go by.
  if (!podeEntrar) return Refusal("Sessão de caixa não encontrada");
  // clang-format off
  const int32_t cod =
      cmd.ExecuteScalar(kSqlLancarMovimento, {"coduser", coduser, "valor", fmt::format("{}", m.Valor), "stadebcrd",
                                              stadebcrd, "hist", m.Hist, "codctrlcx", m.CodCtrlCx})
          // clang-format on
          .AsInt();
  json::object data;
  JAdd(data, "cod", cod);
  JAdd(data, "valor", m.Valor);
  // The message stays empty here: each caller checks the status first and then writes its own
  // success text into the reply.
  return Ok("", std::move(data));
}

}  // namespace

// Takes money out of a session. The arguments and the company are checked first, then the balance
// is tested and the line written under one lock, and only a committed withdrawal reaches the audit
// log.
TServerResponsePtr TCommandPDV::ProcessSangria(const json::object& params) {
  return RunAction("pdv.sangria", "", [&]() -> TServerResponsePtr {
    TMovimentoCaixa m;
    // A missing amount is read as 0 and so ends in the "maior que zero" refusal below.
    m.Valor = JFloat(params, "valor", 0);
    // The text is kept as sent; only a missing one becomes "Sangria".
    const auto it = params.find("hist");
    // An empty text that was sent is stored empty, and the list of last movements then shows it as
    // "-".
    m.Hist = it != params.end() && it->value().is_string() ? std::string(it->value().get_string()) : "Sangria";
    m.CodCtrlCx = ParamInt(params, "codctrlcx");
    if (m.Valor <= 0) throw EMovimentoCaixa("Valor deve ser maior que zero");
    if (m.CodCtrlCx <= 0) throw EMovimentoCaixa("codctrlcx é obrigatório para sangria");

    const TSqlValue codemp = ExecuteScalar(kSqlEmpresaSessao, {"codctrlcx", m.CodCtrlCx});
    const bool pode = !codemp.IsNull() && (CurrentUserID < 1 || CanEnterCompany(codemp.AsInt()));
    if (!pode) return Refusal("Sessão de caixa não encontrada");

    // Checked and written under the session's lock: two withdrawals at once
    // never both take the same money.
    TTransactionScope scope(*this);
    // The key carries the session number, for example "pdv.caixa.12", so withdrawals from
    // different sessions do not wait for each other. It has to be taken before the balance is
    // read; taken later, two requests could both see the same 100.00.
    LockKey(fmt::format("pdv.caixa.{}", m.CodCtrlCx));
    // The comparison is made in numeric by the database. The amount travels as its shortest
    // decimal text, so 0.1 arrives as exactly 0.1. With a balance of 100.00, a withdrawal of 100
    // passes and leaves 0, while 100.01 is refused.
    if (!ExecuteScalar(kSqlSaldoCobre, {"codctrlcx", m.CodCtrlCx, "valor", fmt::format("{}", m.Valor)}).AsBool())
      return Refusal("Saldo insuficiente no caixa para a sangria");
    TServerResponsePtr r = LancarMovimento(*this, pode, m, "D", CurrentUserID);
    // Leaving here skips the Commit, so a refused movement is not made permanent.
    if (r->Status != TRequestStatus::rsSuccess) return r;
    scope.Commit();
    LogAudit("pdv.sangria", params);
    r->Message = "Sangria registrada com sucesso";
    return r;
  });
}

// Puts money into a session. Unlike a withdrawal it needs no balance test, and it takes no lock:
// an entry only raises the balance, so it cannot invalidate a withdrawal being checked at the same
// moment.
TServerResponsePtr TCommandPDV::ProcessEntradaCaixa(const json::object& params) {
  return RunAction("pdv.entradaCaixa", "Erro ao registrar entrada: ", [&]() -> TServerResponsePtr {
    TMovimentoCaixa m;
    m.Valor = JFloat(params, "valor", 0);
    m.Hist = ParamText(params, "hist", "Entrada de caixa");
    m.CodCtrlCx = ParamInt(params, "codctrlcx");
    if (m.Valor <= 0) throw EMovimentoCaixa("Valor deve ser maior que zero");
    if (m.CodCtrlCx <= 0) throw EMovimentoCaixa("codctrlcx é obrigatório");

    const TSqlValue codemp = ExecuteScalar(kSqlEmpresaSessao, {"codctrlcx", m.CodCtrlCx});
    const bool pode = !codemp.IsNull() && (CurrentUserID < 1 || CanEnterCompany(codemp.AsInt()));
    // `pode` is not tested here; LancarMovimento turns a false one into the refusal before it
    // writes. The movement is a single INSERT, so no transaction scope is opened around it.
    TServerResponsePtr r = LancarMovimento(*this, pode, m, "C", CurrentUserID);
    if (r->Status != TRequestStatus::rsSuccess) return r;
    LogAudit("pdv.entradaCaixa", params);
    Logger().Info(fmt::format("pdv.entradaCaixa | codctrlcx={} | valor={:.2f}", m.CodCtrlCx, m.Valor));
    r->Message = "Entrada registrada com sucesso";
    return r;
  });
}

// Answers the balance with its parts and the latest movements. With an opening amount of 100,
// sales of 250, entries of 50 and withdrawals of 80, the balance is 320.
TServerResponsePtr TCommandPDV::ProcessSaldoCaixa(const json::object& params) {
  return RunAction("pdv.saldoCaixa", "Erro ao obter saldo: ", [&]() -> TServerResponsePtr {
    const int32_t codctrlcx = ParamInt(params, "codctrlcx");
    if (codctrlcx <= 0) return Refusal("codctrlcx é obrigatório");
    json::array rows = ExecuteQuery(kSqlSaldoCaixa, {"codctrlcx", codctrlcx});
    if (rows.empty() || !rows.front().is_object()) return Refusal("Erro ao obter saldo: sem resultado");
    const json::object& s = rows.front().as_object();
    // The double serves only the message and the log line; the reply's data takes the values as
    // the query returned them.
    const double saldo = JFloat(s, "saldo");

    auto r = Ok(fmt::format("Saldo: R$ {:.2f}", saldo));
    for (const char* k : {"vlrabrt", "vlrvendas", "vlrentradas", "vlrsangrias", "saldo", "dtabrt"})
      JAdd(r->Data, k, s.at(k));
    // Read by a query of its own and limited to the newest lines, whereas the totals above cover
    // the session's whole statement.
    r->AddWireMember("movimentos", ExecuteRows(kSqlUltimosMovimentos, {"codctrlcx", codctrlcx}));
    Logger().Debug(fmt::format("pdv.saldoCaixa | codctrlcx={} | saldo={:.2f}", codctrlcx, saldo));
    return r;
  });
}

// Creates a second session for the current user and company, separate from the one making this
// call, and returns its token with the names the terminal displays.
TServerResponsePtr TCommandPDV::ProcessGerarTokenAcesso(const json::object& params) {
  return RunAction("pdv.gerarTokenAcesso", "Erro ao gerar token PDV: ", [&]() -> TServerResponsePtr {
    const TSqlValue empresa = ExecuteScalar(kSqlNomeEmpresa, {"cod", CurrentCompanyID});
    const std::string nomeEmpresa = empresa.IsNull() ? fmt::format("Empresa {}", CurrentCompanyID) : empresa.AsString();
    const TSqlValue usuario = ExecuteScalar(kSqlNomeUsuario, {"cod", CurrentUserID});
    const std::string nomeUsuario = usuario.IsNull() ? fmt::format("Usuário {}", CurrentUserID) : usuario.AsString();

    // The terminal's session reaches the same tenant database as this one.
    std::string dbName, dbUser;
    // Without a session manager, or without client information for the current token, both names
    // stay empty and are passed on that way.
    if (TClientInfoPtr info = SessionManager() ? SessionManager()->GetClientInfo(CurrentToken()) : nullptr) {
      dbName = info->DatabaseName;
      dbUser = info->UserName;
    }
    // Company, user and the time of day make up the identifier, so repeated requests by one user
    // get different ones as long as the time differs.
    const std::string clientId = fmt::format("pdv_{}_{}_{}", CurrentCompanyID, CurrentUserID, FormatNow("hhnnsszzz"));
    const std::string token = SessionManager() ? SessionManager()->CreateSessionForUser(
                                                     clientId, CurrentUserID, CurrentCompanyID, nomeEmpresa, dbUser,
                                                     dbName, TSessionOrigin::soPdvSignIn, nomeUsuario)
                                               : std::string();
    // An empty token stands for two cases: there is no session manager, or it did not create the
    // session. Both end as an error before anything is logged as generated.
    if (token.empty()) throw std::runtime_error("Falha ao criar sessão para o PDV");

    Logger().Info(fmt::format("Token PDV gerado | Empresa={} | Usuario={} | Token={}...", nomeEmpresa, nomeUsuario,
                              token.substr(0, 12)));
    LogAudit("pdv.gerarTokenAcesso", params);
    json::object data;
    JAdd(data, "token", json::string(token));
    JAdd(data, "empresa", json::string(nomeEmpresa));
    JAdd(data, "usuario", json::string(nomeUsuario));
    JAdd(data, "codemp", CurrentCompanyID);
    JAdd(data, "coduser", CurrentUserID);
    return Ok("Token PDV gerado com sucesso", std::move(data));
  });
}

}  // namespace velmar
