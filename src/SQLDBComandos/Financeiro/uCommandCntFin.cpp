/*
 * Lists, reads, creates, edits and deletes the cash and bank accounts of the session's company.
 * Execute looks the command up in a table and runs the matching method, and each method binds
 * CurrentCompanyID, so an id of another company behaves like one that does not exist. Creation and
 * edit share ReadAccount, which turns the request into one parameter set for both statements. A
 * successful write is audited after the database has accepted it; refusals return before that.
 */
#include "SQLDBComandos/Financeiro/uCommandCntFin.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Cadastros/uCommandRegisterEngine.h"
#include "SQLDBComandos/Financeiro/uFinanceiroApoio.h"
#include "uLogger.h"

#include <fmt/format.h>
#include <fmt/printf.h>

namespace velmar {

namespace {

const char* const kMsgComandoNaoReconhecido = "Comando não reconhecido: ";
const char* const kMsgIdObrigatorio = "ID do caixa é obrigatório";
const char* const kMsgNaoEncontrado = "Caixa não encontrado";

// Reads answer NULLs as empty text or 0, except the columns with a meaning
// of their own when unset.
const char* const kSqlListarCaixas =
    "SELECT id, idemp, nome, COALESCE(sld, 0) AS sld, COALESCE(tipo_conta, 'CAIXA') AS tipo_conta,"
    " COALESCE(ativo, true) AS ativo, COALESCE(banco_codigo, '') AS banco_codigo,"
    " COALESCE(cobbanco, 0) AS cobbanco, COALESCE(cobag, '') AS cobag, COALESCE(cobagdig, '') AS cobagdig,"
    " COALESCE(cobcnt, '') AS cobcnt, COALESCE(cobcntdig, '') AS cobcntdig,"
    " COALESCE(cobcarteira, '') AS cobcarteira, COALESCE(cobcodcedente, '') AS cobcodcedente,"
    " COALESCE(cobconvenio, '') AS cobconvenio, COALESCE(boleto_habilitado, false) AS boleto_habilitado,"
    " COALESCE(cobranca_modalidade, 'CNAB_MANUAL') AS cobranca_modalidade,"
    " COALESCE(cobranca_ambiente, 'HOMOLOGACAO') AS cobranca_ambiente"
    " FROM financeiro.tb002"
    " WHERE idemp = :idemp";
// IS NOT FALSE also lets NULL through, which agrees with the listing showing an unset ativo as
// true.
const char* const kSqlSoAtivas = " AND ativo IS NOT FALSE";
const char* const kSqlComTermo = " AND UPPER(nome) LIKE UPPER(:termo)";
// Added last, since no further AND may follow it; the leading space keeps it off the preceding
// text.
const char* const kSqlOrdemCaixas = " ORDER BY nome";

// The join is a LEFT one because cobidtipdocperso may be NULL; an inner join would make such
// accounts unreadable.
const char* const kSqlObterCaixa =
    "SELECT t.id, t.idemp, t.nome, COALESCE(t.sld, 0) AS sld, COALESCE(t.tipo_conta, 'CAIXA') AS tipo_conta,"
    " COALESCE(t.ativo, true) AS ativo, COALESCE(t.banco_codigo, '') AS banco_codigo,"
    " COALESCE(t.cobbanco, 0) AS cobbanco, COALESCE(t.cobag, '') AS cobag, COALESCE(t.cobagdig, '') AS cobagdig,"
    " COALESCE(t.cobcnt, '') AS cobcnt, COALESCE(t.cobcntdig, '') AS cobcntdig,"
    " COALESCE(t.cmpemp, false) AS cmpemp, COALESCE(t.boleto_habilitado, false) AS boleto_habilitado,"
    " COALESCE(t.cobranca_modalidade, 'CNAB_MANUAL') AS cobranca_modalidade,"
    " COALESCE(t.cobranca_ambiente, 'HOMOLOGACAO') AS cobranca_ambiente,"
    " COALESCE(t.cobespdoc, '') AS cobespdoc, COALESCE(t.cobespmoeda, '') AS cobespmoeda,"
    " COALESCE(t.cobaceite, 'N') AS cobaceite, COALESCE(t.cobcarteira, '') AS cobcarteira,"
    " COALESCE(t.cobcarteiravariacao, '') AS cobcarteiravariacao,"
    " COALESCE(t.cobcodcedente, '') AS cobcodcedente, COALESCE(t.cobconvenio, '') AS cobconvenio,"
    " COALESCE(t.cobnossnum, '') AS cobnossnum, COALESCE(t.coblocalpgto, '') AS coblocalpgto,"
    " COALESCE(t.cobinst, '') AS cobinst, COALESCE(t.cobmodjuros, '') AS cobmodjuros,"
    " COALESCE(t.cobpercjuros, '') AS cobpercjuros, COALESCE(t.cobmulta, '') AS cobmulta,"
    " COALESCE(t.cobcodprotsto, '') AS cobcodprotsto, COALESCE(t.cobdiasprotsto, '') AS cobdiasprotsto,"
    " COALESCE(t.coblayoutremss, '240') AS coblayoutremss, COALESCE(t.cobcarteiraremss, '') AS cobcarteiraremss,"
    " COALESCE(t.cobcarteiravariacaoemss, '') AS cobcarteiravariacaoemss,"
    " COALESCE(t.cobnomearqremss, '') AS cobnomearqremss, COALESCE(t.cobnomearqretorno, '') AS cobnomearqretorno,"
    " COALESCE(t.cobdirarqremss, '') AS cobdirarqremss, COALESCE(t.coddirarqretorno, '') AS coddirarqretorno,"
    " COALESCE(t.cobidtipdocperso, 0) AS cobidtipdocperso, COALESCE(t.ultnumremessa, 0) AS ultnumremessa,"
    " COALESCE(f.nome, '') AS nometipdoc"
    " FROM financeiro.tb002 t"
    " LEFT JOIN financeiro.tb003 f ON f.id = t.cobidtipdocperso"
    " WHERE t.id = :id AND t.idemp = :idemp";

// The order matters: the insert matches these names by position with its VALUES list. A new column
// needs a place here, the same place in VALUES, an assignment in kSqlAlterarCaixa and a pair in
// ReadAccount.
constexpr TSqlFragment kSqlCntFinColunas =
    "nome, tipo_conta, ativo, banco_codigo, cobbanco, cobag, cobagdig, cobcnt, cobcntdig, cmpemp,"
    " boleto_habilitado, cobranca_modalidade, cobranca_ambiente, cobespdoc, cobespmoeda, cobaceite,"
    " cobcarteira, cobcarteiravariacao, cobcodcedente, cobconvenio, cobnossnum, coblocalpgto, cobinst,"
    " cobmodjuros, cobpercjuros, cobmulta, cobcodprotsto, cobdiasprotsto, coblayoutremss,"
    " cobcarteiraremss, cobcarteiravariacaoemss, cobnomearqremss, cobnomearqretorno, cobdirarqremss,"
    " coddirarqretorno, cobidtipdocperso";

// idemp comes before the shared list and ultnumremessa after it, and VALUES keeps the same order.
// A cobidtipdocperso of 0 is stored as NULL, meaning no document type, and a NULL counter becomes
// 0. RETURNING id gives ProcessNovo the new key.
const char* const kSqlInserirCaixa =
    SqlJoin<"INSERT INTO financeiro.tb002 (idemp, ", kSqlCntFinColunas,
            ", ultnumremessa)"
            " VALUES (:idemp, :nome, :tipo_conta, :ativo, :banco_codigo, :cobbanco, :cobag, :cobagdig, :cobcnt,"
            " :cobcntdig, :cmpemp, :boleto_habilitado, :cobranca_modalidade, :cobranca_ambiente, :cobespdoc,"
            " :cobespmoeda, :cobaceite, :cobcarteira, :cobcarteiravariacao, :cobcodcedente, :cobconvenio, :cobnossnum,"
            " :coblocalpgto, :cobinst, :cobmodjuros, :cobpercjuros, :cobmulta, :cobcodprotsto, :cobdiasprotsto,"
            " :coblayoutremss, :cobcarteiraremss, :cobcarteiravariacaoemss, :cobnomearqremss, :cobnomearqretorno,"
            " :cobdirarqremss, :coddirarqretorno, NULLIF(CAST(:cobidtipdocperso AS integer), 0),"
            " COALESCE(CAST(:ultnumremessa AS integer), 0))"
            " RETURNING id">;

// An edit without "ultnumremessa" keeps the remittance counter: resetting it
// would make the next remittance of the account reuse a number already sent.
const char* const kSqlAlterarCaixa =
    "UPDATE financeiro.tb002 SET nome = :nome, tipo_conta = :tipo_conta, ativo = :ativo,"
    " banco_codigo = :banco_codigo, cobbanco = :cobbanco, cobag = :cobag, cobagdig = :cobagdig,"
    " cobcnt = :cobcnt, cobcntdig = :cobcntdig, cmpemp = :cmpemp, boleto_habilitado = :boleto_habilitado,"
    " cobranca_modalidade = :cobranca_modalidade, cobranca_ambiente = :cobranca_ambiente,"
    " cobespdoc = :cobespdoc, cobespmoeda = :cobespmoeda, cobaceite = :cobaceite, cobcarteira = :cobcarteira,"
    " cobcarteiravariacao = :cobcarteiravariacao, cobcodcedente = :cobcodcedente, cobconvenio = :cobconvenio,"
    " cobnossnum = :cobnossnum, coblocalpgto = :coblocalpgto, cobinst = :cobinst, cobmodjuros = :cobmodjuros,"
    " cobpercjuros = :cobpercjuros, cobmulta = :cobmulta, cobcodprotsto = :cobcodprotsto,"
    " cobdiasprotsto = :cobdiasprotsto, coblayoutremss = :coblayoutremss, cobcarteiraremss = :cobcarteiraremss,"
    " cobcarteiravariacaoemss = :cobcarteiravariacaoemss, cobnomearqremss = :cobnomearqremss,"
    " cobnomearqretorno = :cobnomearqretorno, cobdirarqremss = :cobdirarqremss,"
    " coddirarqretorno = :coddirarqretorno,"
    " cobidtipdocperso = NULLIF(CAST(:cobidtipdocperso AS integer), 0),"
    " ultnumremessa = COALESCE(CAST(:ultnumremessa AS integer), ultnumremessa)"
    " WHERE id = :id AND idemp = :idemp";

const char* const kSqlExisteCaixa = "SELECT id FROM financeiro.tb002 WHERE id = :id AND idemp = :idemp";
// Any entry counts, deleted ones included: the account's history stays whole.
const char* const kSqlCaixaComMovimento =
    "SELECT id FROM financeiro.tb004 WHERE idcnt = :id AND idemp = :idemp LIMIT 1";
const char* const kSqlExcluirCaixa = "DELETE FROM financeiro.tb002 WHERE id = :id AND idemp = :idemp";

}  // namespace

TServerResponsePtr TCommandCntFin::Execute(const std::string& command, const json::object& params) {
  // Each row ties a command name to its method and an error prefix. A new command needs a row
  // here; without one it ends in the invalid-command reply below.
  static constexpr TAction<TCommandCntFin> kAcoes[] = {
      {"cntfin.listar", &TCommandCntFin::ProcessListar, "Erro ao listar caixas: "},
      {"cntfin.obter", &TCommandCntFin::ProcessObter, "Erro ao obter caixa: "},
      {"cntfin.novo", &TCommandCntFin::ProcessNovo, "Erro ao cadastrar caixa: "},
      {"cntfin.alterar", &TCommandCntFin::ProcessAlterar, "Erro ao alterar caixa: "},
      {"cntfin.excluir", &TCommandCntFin::ProcessExcluir, "Erro ao excluir caixa: "},
  };
  Logger().Debug("TCommandCntFin.Execute: " + LogValue(command));
  // An empty pointer means no row matched; a refusal is a reply too and is returned here, so it
  // never reaches the warning.
  if (TServerResponsePtr r = Dispatch(command, params, kAcoes)) return r;
  Logger().Warning("Comando inválido em cntfin: " + LogValue(command));
  return Reply(TRequestStatus::rsInvalidCommand, kMsgComandoNaoReconhecido + command);
}

// Builds the statement from pieces in a fixed order: base text with its WHERE, optional AND
// filters, then the sort. :termo is added to the text and to the values under the same test, so
// placeholders and bound values stay in step.
TServerResponsePtr TCommandCntFin::ProcessListar(const json::object& params) {
  const std::string termo = ParamText(params, "termo");
  const bool inativas = JBool(params, "incluir_inativas", false);
  std::string sql = kSqlListarCaixas;
  TSqlParams values = {"idemp", CurrentCompanyID};
  if (!inativas) sql += kSqlSoAtivas;
  if (!termo.empty()) {
    sql += kSqlComTermo;
    values.emplace_back("termo");
    // The term is bound, not pasted into the SQL, and the percent signs match it anywhere in the
    // name: "cen" finds "Caixa Central".
    values.emplace_back("%" + termo + "%");
  }
  sql += kSqlOrdemCaixas;
  TRowListPtr rows = ExecuteRows(sql, values);
  // Counted before rows is moved into the reply, after which it must not be read.
  const int64_t total = RowCount(rows);
  Logger().Debug(fmt::format("cntfin.listar retornou {} registros", total));
  return ListReply(CountText("%d caixa(s) encontrado(s)", total), std::move(rows));
}

TServerResponsePtr TCommandCntFin::ProcessObter(const json::object& params) {
  // The default of 0 lets a missing id fall under the same refusal as a negative one.
  const int32_t id = RegisterReadInt(params, "id", 0);
  if (id <= 0) return Refusal(kMsgIdObrigatorio);
  json::array rows = ExecuteQuery(kSqlObterCaixa, {"id", id, "idemp", CurrentCompanyID});
  if (rows.empty()) return Refusal(kMsgNaoEncontrado);
  auto reply = Reply(TRequestStatus::rsSuccess, "Caixa obtido com sucesso");
  JAdd(reply->Data, "cntfin", std::move(rows.front()));
  return reply;
}

// Turns the request into the name/value list that both write statements bind. Names and values
// alternate, so an entry without its partner shifts all that follow. id is not included, because
// the insert has none; ProcessAlterar appends it.
TSqlParams TCommandCntFin::ReadAccount(const json::object& params) const {
  const std::string nome = ParamText(params, "nome");
  // The result is not tested, so only an exception from this call keeps an unnamed account from
  // being written.
  ValidateRequired(nome, "Nome");
  // Missing or null: the stored counter stays (a new account starts at 0).
  auto it = params.find("ultnumremessa");
  // Three cases for an edit: left out or null binds NULL and COALESCE keeps the stored number; 15
  // stores 15; 0 stores 0, which starts the count again.
  const TSqlValue ultnumremessa = (it == params.end() || it->value().is_null())
                                      ? TSqlValue()
                                      : TSqlValue(RegisterReadInt(params, "ultnumremessa", 0));
  // Apart from the counter, a field left out of the request is bound to its default, not skipped.
  // An edit therefore replaces the whole record: a request with only id and nome sets tipo_conta
  // to CAIXA, ativo to true and cobag to empty text. Clients have to send the full account.
  return {
      "nome",
      nome,
      "tipo_conta",
      ToUpper(JStr(params, "tipo_conta", "CAIXA")),
      "ativo",
      JBool(params, "ativo", true),
      "banco_codigo",
      JStr(params, "banco_codigo"),
      "cobbanco",
      RegisterReadInt(params, "cobbanco", 0),
      "cobag",
      JStr(params, "cobag"),
      "cobagdig",
      JStr(params, "cobagdig"),
      "cobcnt",
      JStr(params, "cobcnt"),
      "cobcntdig",
      JStr(params, "cobcntdig"),
      "cmpemp",
      JBool(params, "cmpemp", false),
      "boleto_habilitado",
      JBool(params, "boleto_habilitado", false),
      "cobranca_modalidade",
      ToUpper(JStr(params, "cobranca_modalidade", "CNAB_MANUAL")),
      "cobranca_ambiente",
      ToUpper(JStr(params, "cobranca_ambiente", "HOMOLOGACAO")),
      "cobespdoc",
      JStr(params, "cobespdoc", "DM"),
      "cobespmoeda",
      JStr(params, "cobespmoeda", "R$"),
      "cobaceite",
      JStr(params, "cobaceite", "N"),
      "cobcarteira",
      JStr(params, "cobcarteira"),
      "cobcarteiravariacao",
      JStr(params, "cobcarteiravariacao"),
      "cobcodcedente",
      JStr(params, "cobcodcedente"),
      "cobconvenio",
      JStr(params, "cobconvenio"),
      "cobnossnum",
      JStr(params, "cobnossnum"),
      "coblocalpgto",
      JStr(params, "coblocalpgto"),
      "cobinst",
      JStr(params, "cobinst"),
      "cobmodjuros",
      JStr(params, "cobmodjuros", "1"),
      "cobpercjuros",
      JStr(params, "cobpercjuros"),
      "cobmulta",
      JStr(params, "cobmulta"),
      "cobcodprotsto",
      JStr(params, "cobcodprotsto", "0"),
      "cobdiasprotsto",
      JStr(params, "cobdiasprotsto", "0"),
      "coblayoutremss",
      JStr(params, "coblayoutremss", "240"),
      "cobcarteiraremss",
      JStr(params, "cobcarteiraremss"),
      "cobcarteiravariacaoemss",
      JStr(params, "cobcarteiravariacaoemss"),
      "cobnomearqremss",
      JStr(params, "cobnomearqremss"),
      "cobnomearqretorno",
      JStr(params, "cobnomearqretorno"),
      "cobdirarqremss",
      JStr(params, "cobdirarqremss"),
      "coddirarqretorno",
      JStr(params, "coddirarqretorno"),
      "cobidtipdocperso",
      RegisterReadInt(params, "cobidtipdocperso", 0),
      "ultnumremessa",
      ultnumremessa,
      "idemp",
      CurrentCompanyID,
  };
}

// ReadAccount comes first so that the name check precedes the insert. The statement hands back the
// new id, and a null or non-positive one counts as a failed creation; the audit and log entries
// are written only past that test.
TServerResponsePtr TCommandCntFin::ProcessNovo(const json::object& params) {
  const TSqlParams values = ReadAccount(params);
  const TSqlValue novo = ExecuteScalar(kSqlInserirCaixa, values);
  const int32_t id = novo.IsNull() ? 0 : novo.AsInt();
  if (id <= 0) return Refusal("Falha ao cadastrar caixa");
  auto reply = Reply(TRequestStatus::rsSuccess, "Caixa cadastrado com sucesso");
  JAdd(reply->Data, "id", id);
  LogAudit("cntfin.novo", params);
  Logger().Info(fmt::sprintf("cntfin.novo | Novo caixa id=%d nome=%s", id, ParamText(params, "nome")));
  return reply;
}

TServerResponsePtr TCommandCntFin::ProcessAlterar(const json::object& params) {
  const int32_t id = RegisterReadInt(params, "id", 0);
  if (id <= 0) return Refusal(kMsgIdObrigatorio);
  TSqlParams values = ReadAccount(params);
  // kSqlAlterarCaixa uses :id beside the values shared with the insert, so the pair is added here.
  values.emplace_back("id");
  values.emplace_back(id);
  const int32_t affected = ExecuteCommand(kSqlAlterarCaixa, values);
  // The count is of rows matched by the filter, not of real changes: saving identical values still
  // gives 1, and 0 means the id is not in this company.
  if (affected == 0) return Refusal("Caixa não encontrado para alteração");
  auto reply = Reply(TRequestStatus::rsSuccess, "Caixa alterado com sucesso");
  JAdd(reply->Data, "afetados", affected);
  LogAudit("cntfin.alterar", params);
  return reply;
}

// Deletion passes three gates: the account must exist in the company, must have no entries in
// financeiro.tb004, and the DELETE itself must hit a row. The last one covers an account removed
// by another session between the check and the delete.
TServerResponsePtr TCommandCntFin::ProcessExcluir(const json::object& params) {
  const int32_t id = RegisterReadInt(params, "id", 0);
  if (id <= 0) return Refusal(kMsgIdObrigatorio);
  // One key list serves the three statements, as each uses just :id and :idemp.
  const TSqlParams key = {"id", id, "idemp", CurrentCompanyID};
  if (ExecuteQuery(kSqlExisteCaixa, key).empty()) return Refusal(kMsgNaoEncontrado);
  // The refusal points to ativo instead: an inactive account drops out of the default listing but
  // keeps its entries.
  if (!ExecuteQuery(kSqlCaixaComMovimento, key).empty())
    return Refusal("A conta possui movimentações e não pode ser excluída. Marque-a como inativa.");
  // Titles that name the account do not hold it back.
  if (ExecuteCommand(kSqlExcluirCaixa, key) == 0) return Refusal("Caixa não encontrado para exclusão");
  auto reply = Reply(TRequestStatus::rsSuccess, "Caixa excluído com sucesso");
  JAdd(reply->Data, "id", id);
  LogAudit("cntfin.excluir", params);
  return reply;
}

}  // namespace velmar
