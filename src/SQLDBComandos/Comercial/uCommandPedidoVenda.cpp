/*
 * Answers the "pedido." commands for sales orders: Execute looks the command up in a route table
 * and calls the matching method with the request's JSON. Methods settle the ids and the company
 * first, then run one of the SQL constants or hand the work to TPedidoVendaService. Editing,
 * trashing and restoring open a transaction and lock the order row through StatusPedido before
 * judging its status. Those three, closing and undoing all end in Concluir, which must run before
 * the scope closes. The status column stavnd steers the rules: 'L' is the trash, 'F' a finalised
 * order, 'A' what a restored order gets.
 */
#include "SQLDBComandos/Comercial/uCommandPedidoVenda.h"
#include "SQLDBComandos/uLimiteLista.h"

#include "SQLDBComandos/Comercial/uPedidoVendaService.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "uAgendaSync.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace velmar {

namespace {

// ---- Orders --------------------------------------------------------------------

// Every filter is bound: an empty status hides the trash, "TODOS" shows all.
const char* const kFiltroPedidos =
    " FROM vendas.vnd v"
    " LEFT JOIN geral.clientes c ON c.cod = v.codcli"
    " LEFT JOIN geral.funcnr f ON f.cod = v.codfun"
    " WHERE v.codemp = :codemp"
    " AND (CASE WHEN :stavnd = '' THEN v.stavnd IS DISTINCT FROM 'L'"
    " WHEN :stavnd = 'TODOS' THEN true ELSE v.stavnd = :stavnd END)"
    " AND (:dtainicio = '' OR v.dtalnc::date >= CAST(NULLIF(:dtainicio, '') AS date))"
    " AND (:dtafim = '' OR v.dtalnc::date <= CAST(NULLIF(:dtafim, '') AS date))"
    " AND (:busca = '' OR CAST(v.cod AS TEXT) LIKE '%' || CAST(:busca AS text) || '%'"
    " OR LOWER(COALESCE(c.nome, '')) LIKE LOWER('%' || CAST(:busca AS text) || '%')"
    " OR LOWER(COALESCE(v.obs, '')) LIKE LOWER('%' || CAST(:busca AS text) || '%'))"
    " AND (:codcli <= 0 OR v.codcli = :codcli)";

// Shares kFiltroPedidos with the page query below, so the total counts the same orders that the
// pages walk through. A condition added to the filter reaches both statements, and its placeholder
// must then be bound in ProcessListar.
const std::string kSqlContarPedidos = std::string("SELECT COUNT(*) AS total") + kFiltroPedidos;

// The item count is a subquery rather than a join, so an order with three items still gives one
// row and LIMIT counts orders. Sorting by the order code alone gives a fixed order from page to
// page, newest code first.
const std::string kSqlListarPedidos =
    std::string(
        "SELECT v.cod, v.stavnd, COALESCE(CAST(v.dtalnc AS text), '') AS dtalnc,"
        " COALESCE(CAST(v.dtaentrg AS text), '') AS dtaentrg, c.nome AS nomecli, f.nome AS nomefun,"
        " v.vlrtotbrt, v.vlrtotliq, COALESCE(v.dsctotvlr, 0) AS dsctotvlr,"
        " (SELECT COUNT(*) FROM vendas.vnditns i WHERE i.codvnd = v.cod) AS qtditns") +
    kFiltroPedidos + " ORDER BY v.cod DESC LIMIT :limite OFFSET :offset";

// The lookups are LEFT JOINs, so an order whose customer, seller or payment term is empty or gone
// is still returned, with 0 or '' in place of NULL. The price table must also belong to the
// order's company: otherwise idtbprc keeps its code while nometbprc comes back empty.
const char* const kSqlObterPedido =
    "SELECT v.cod, COALESCE(v.codemp, 0) AS codemp, v.stavnd,"
    " COALESCE(v.codcli, 0) AS codcli, COALESCE(c.nome, '') AS nomecli, COALESCE(c.cpf, '') AS cpfcli,"
    " COALESCE(c.cgc, '') AS cgccli, COALESCE(v.codfun, 0) AS codfun, COALESCE(f.nome, '') AS nomefun,"
    " COALESCE(v.idtbprc, 0) AS idtbprc, COALESCE(t.nome, '') AS nometbprc,"
    " COALESCE(v.idtipvnd, 0) AS idtipvnd, COALESCE(tv.nome, '') AS nometipvnd,"
    " COALESCE(v.codprzpgto, 0) AS codprzpgto, COALESCE(pz.nome, '') AS nomeprzpgto,"
    " COALESCE(v.idfrmpgto, 0) AS idfrmpgto, COALESCE(fp.nome, '') AS nomefrmpgto,"
    " COALESCE(v.idtipdoc, 0) AS idtipdoc,"
    " COALESCE(CAST(v.dtalnc AS text), '') AS dtalnc, COALESCE(CAST(v.dtaentrg AS text), '') AS dtaentrg,"
    " COALESCE(v.vlrtotbrt, 0) AS vlrtotbrt, COALESCE(v.vlrtotliq, 0) AS vlrtotliq,"
    " COALESCE(v.dsctotvlr, 0) AS dsctotvlr, COALESCE(v.obs, '') AS obs, COALESCE(v.infnf, '') AS infnf,"
    " COALESCE(v.endrco, '') AS endrco, COALESCE(v.endbairro, '') AS endbairro,"
    " COALESCE(v.endcidade, '') AS endcidade, COALESCE(v.enduf, '') AS enduf, COALESCE(v.endcep, '') AS endcep,"
    " COALESCE(v.endcnt, '') AS endcnt, COALESCE(v.endcmp, '') AS endcmp"
    " FROM vendas.vnd v"
    " LEFT JOIN geral.clientes c ON c.cod = v.codcli"
    " LEFT JOIN geral.funcnr f ON f.cod = v.codfun"
    " LEFT JOIN estoque.tbprc t ON t.cod = v.idtbprc AND t.codemp = v.codemp"
    " LEFT JOIN vendas.tipvnd tv ON tv.id = v.idtipvnd"
    " LEFT JOIN financeiro.przpgto pz ON pz.cod = v.codprzpgto"
    " LEFT JOIN financeiro.tb003 fp ON fp.id = v.idfrmpgto"
    " WHERE v.cod = :codvnd AND v.codemp = :codemp";

// Read inside the scope that changes the order: the row stays locked until it ends.
const char* const kSqlStatusPedido =
    "SELECT stavnd FROM vendas.vnd WHERE cod = :codvnd AND codemp = :codemp FOR UPDATE";

// Overwrites every header column it lists, so a request has to carry the whole header and not just
// what changed. A code of 0 is stored as NULL, meaning no reference, and an empty delivery date
// becomes NULL before the cast, because casting '' to date would raise an error. The status is
// left out and has its own statement.
const char* const kSqlAlterarPedido =
    "UPDATE vendas.vnd SET codcli = NULLIF(:codcli, 0), codfun = NULLIF(:codfun, 0), idtbprc = NULLIF(:idtbprc, 0),"
    " idtipvnd = NULLIF(:idtipvnd, 0), codprzpgto = NULLIF(:codprzpgto, 0), idfrmpgto = NULLIF(:idfrmpgto, 0),"
    " idtipdoc = NULLIF(:idtipdoc, 0), dtaentrg = CAST(NULLIF(:dtaentrg, '') AS date), dsctotvlr = :dsctotvlr,"
    " obs = :obs, infnf = :infnf, endrco = :endrco, endbairro = :endbairro, endcidade = :endcidade,"
    " enduf = :enduf, endcep = :endcep, endcnt = :endcnt, endcmp = :endcmp, dtalter = now()"
    " WHERE cod = :codvnd AND codemp = :codemp";

// Kept apart from the header update so that an edit sent without a status leaves stavnd as it was.
const char* const kSqlAlterarStatus =
    "UPDATE vendas.vnd SET stavnd = :stavnd, dtalter = now() WHERE cod = :codvnd AND codemp = :codemp";
// A soft delete: the row and its items stay, and the listing hides the order because its empty
// status filter leaves out 'L'. The previous status is overwritten and not kept anywhere in this
// statement.
const char* const kSqlLixeira =
    "UPDATE vendas.vnd SET stavnd = 'L', dtadel = now(), dtalter = now() WHERE cod = :codvnd AND codemp = :codemp";
// Undoes kSqlLixeira by clearing dtadel, but the status becomes 'A' whatever it was before the
// order was trashed, since that value was overwritten.
const char* const kSqlRestaurar =
    "UPDATE vendas.vnd SET stavnd = 'A', dtadel = NULL, dtalter = now() WHERE cod = :codvnd AND codemp = :codemp";

// Tells an existing order with a NULL status from an order that is not there, which
// kSqlStatusPedido alone cannot do.
const char* const kSqlContarPedido = "SELECT COUNT(*) FROM vendas.vnd WHERE cod = :codvnd AND codemp = :codemp";

// ---- Items ---------------------------------------------------------------------

const char* const kSqlItens =
    "SELECT i.cod, i.codvnd, i.codprod, COALESCE(p.nome, '') AS nomeprod, COALESCE(p.codbrras, '') AS codbrras,"
    " COALESCE(p.codint, '') AS codint, COALESCE(i.codund, p.codund, 0) AS codund,"
    " COALESCE(u.nome, '') AS nomeund, COALESCE(i.qtde, 0) AS qtde, COALESCE(i.vlrunit, 0) AS vlrunit,"
    " COALESCE(i.vlrdsc, 0) AS vlrdsc, COALESCE(i.vlrtot, 0) AS vlrtot, COALESCE(i.hist, '') AS hist,"
    " COALESCE(i.xped, '') AS xped, COALESCE(i.nitemped, '') AS nitemped"
    " FROM vendas.vnditns i"
    " JOIN vendas.vnd v ON v.cod = i.codvnd AND v.codemp = :codemp"
    " LEFT JOIN estoque.prdto p ON p.cod = i.codprod"
    " LEFT JOIN estoque.und u ON u.cod = COALESCE(i.codund, p.codund)"
    " WHERE i.codvnd = :codvnd"
    " ORDER BY i.cod";

// ---- Instalments ---------------------------------------------------------------

const char* const kSqlParcelas =
    "SELECT e.cod, e.codvnd, COALESCE(e.codfrmpgto, 0) AS codfrmpgto, COALESCE(fp.nome, '') AS nomefrmpgto,"
    " COALESCE(e.vlrtot, 0) AS vlrtot, COALESCE(CAST(e.dtavnc AS text), '') AS dtavnc,"
    " COALESCE(e.ndoc, '') AS ndoc"
    " FROM vendas.extrcxfrmpgto e"
    " JOIN vendas.vnd v ON v.cod = e.codvnd AND v.codemp = :codemp"
    " LEFT JOIN financeiro.tb003 fp ON fp.id = e.codfrmpgto"
    " WHERE e.codvnd = :codvnd"
    " ORDER BY e.dtavnc, e.cod";

// RETURNING makes the insert yield the new instalment's code, which the caller reads as a scalar.
// An empty due date is stored as NULL.
const char* const kSqlInserirParcela =
    "INSERT INTO vendas.extrcxfrmpgto (codvnd, codfrmpgto, vlrtot, dtavnc, ndoc)"
    " VALUES (:codvnd, :codfrmpgto, :vlrtot, CAST(NULLIF(:dtavnc, '') AS date), :ndoc)"
    " RETURNING cod";

// Both codes must match, so an instalment code paired with another order's number deletes nothing.
const char* const kSqlExcluirParcela = "DELETE FROM vendas.extrcxfrmpgto WHERE cod = :cod AND codvnd = :codvnd";

// ---- Finalising ----------------------------------------------------------------

const char* const kSqlFinalizar =
    "SELECT CAST(vendas.f_fnlvnd(:codemp, :coduser, :codvnd, :codcx, CURRENT_DATE, '',"
    " 0, 0, 0, 0, 0, 0, 0, 1) AS text)";

// An invoice with a NULL status is read as 'A' and still counts. Without the COALESCE the
// comparison with 'L' would give NULL, and an authorised invoice would slip past the check in
// ProcessDesfazer.
const char* const kSqlNFeAutorizada =
    "SELECT COUNT(*) FROM nfe.nfe WHERE idvnd = :codvnd AND COALESCE(status, 'A') <> 'L'"
    " AND situacao = 'Autorizada'";

// The database function takes an array of orders; this command undoes one at a time, so it passes
// an array with a single element.
const char* const kSqlDesfazer =
    "SELECT CAST(vendas.desfazfin_vnd_multiplas(:coduser, :codemp, ARRAY[CAST(:codvnd AS integer)]) AS text)";

// ---- Lookups -------------------------------------------------------------------

const char* const kSqlParametros =
    "SELECT p.idemp, COALESCE(p.idtbprc, 0) AS idtbprc, COALESCE(t.nome, '') AS nometbprc,"
    " COALESCE(p.idtipvnd, 0) AS idtipvnd, COALESCE(tv.nome, '') AS nometipvnd,"
    " COALESCE(p.idfrmpgto, 0) AS idfrmpgto, COALESCE(fp.nome, '') AS nomefrmpgto,"
    " COALESCE(p.codprzpgto, 0) AS codprzpgto, COALESCE(pz.nome, '') AS nomeprzpgto,"
    " COALESCE(p.idtipdoc, 0) AS idtipdoc, COALESCE(f.cod, 0) AS codfun_padrao,"
    " COALESCE(f.nome, '') AS nomefun_padrao"
    " FROM vendas.parametros p"
    " LEFT JOIN estoque.tbprc t ON t.cod = p.idtbprc AND t.codemp = p.idemp"
    " LEFT JOIN vendas.tipvnd tv ON tv.id = p.idtipvnd"
    " LEFT JOIN financeiro.tb003 fp ON fp.id = p.idfrmpgto"
    " LEFT JOIN financeiro.przpgto pz ON pz.cod = p.codprzpgto"
    " LEFT JOIN LATERAL (SELECT g.cod, g.nome FROM geral.funcnr g WHERE g.cod = :coduser"
    " AND (g.codemp = p.idemp OR g.cmpemp) ORDER BY g.codemp LIMIT 1) f ON true"
    " WHERE p.idemp = :codemp"
    " LIMIT 1";

// The id after the name settles the order of entries that share a name. The next two lists do the
// same.
const char* const kSqlTiposVenda = "SELECT id, nome FROM vendas.tipvnd ORDER BY nome, id";
// Reads the same table that supplies nomefrmpgto in the order, instalment and parameter queries,
// so the ids listed here are the ones stored there.
const char* const kSqlFormasPgto = "SELECT id, nome FROM financeiro.tb003 ORDER BY nome, id";
// A term with missing figures is sent with one instalment and 30 for both day columns, so the
// client does not have to handle NULL.
const char* const kSqlPrazos =
    "SELECT cod, nome, COALESCE(qtdeprc, 1) AS qtdeprc, COALESCE(qtdedias, 30) AS qtdedias,"
    " COALESCE(qtdedp, 30) AS qtdedp FROM financeiro.przpgto WHERE codemp = :codemp ORDER BY nome, cod";

// Returns the company's own employees plus those flagged cmpemp, whichever company they belong to.
// The search text is looked for inside the name, ignoring case, or inside the cpf exactly as it is
// stored.
const char* const kSqlFuncionarios =
    "SELECT cod, nome FROM geral.funcnr"
    " WHERE (codemp = :codemp OR cmpemp)"
    " AND (:busca = '' OR LOWER(nome) LIKE LOWER('%' || CAST(:busca AS text) || '%')"
    " OR COALESCE(cpf, '') LIKE '%' || CAST(:busca AS text) || '%')"
    " ORDER BY nome, cod LIMIT :limite";

// The normalised name (letters and digits only) lets "x.y-z" find "X Y Z".
const char* const kSqlProdutos =
    "SELECT p.cod, p.nome, p.codund, COALESCE(u.nome, '') AS nomeund, COALESCE(p.vlrvnd, 0) AS vlrvnd,"
    " COALESCE(p.codbrras, '') AS codbrras, COALESCE(p.codint, '') AS codint, p.staprod,"
    " COALESCE((SELECT pp.vlrprc FROM estoque.prdprc pp WHERE pp.codprd = p.cod AND pp.codtbprc = :idtbprc"
    " ORDER BY pp.vlrprc LIMIT 1), p.vlrvnd, 0) AS vlrtbprc"
    " FROM estoque.prdto p"
    " LEFT JOIN estoque.und u ON u.cod = p.codund"
    " WHERE p.staprod AND (p.codemp = :codemp OR p.multemp = 'T')"
    " AND (:busca = '' OR LOWER(p.nome) LIKE LOWER('%' || CAST(:busca AS text) || '%')"
    " OR regexp_replace(LOWER(p.nome), '[^a-z0-9]', '', 'g') LIKE '%' || CAST(:normal AS text) || '%'"
    " OR CAST(p.cod AS text) = :busca"
    " OR COALESCE(p.codint, '') LIKE '%' || CAST(:busca AS text) || '%'"
    " OR COALESCE(p.codbrras, '') LIKE '%' || CAST(:busca AS text) || '%')"
    " ORDER BY p.nome, p.cod LIMIT :limite";

// Joining the items repeats an order once per line, hence COUNT(DISTINCT): a product on two lines
// of one order, 2 and 3 units, gives qtdpedidos 1 and qtdtotal 5. MAX(u.nome) is there because the
// unit name is not in the GROUP BY. The COALESCE on stavnd keeps orders with a NULL status, which
// NOT IN would drop. Products in the most orders come first, then those bought most recently.
const char* const kSqlRecentes =
    "SELECT p.cod, p.nome, p.codund, COALESCE(MAX(u.nome), '') AS nomeund, COUNT(DISTINCT v.cod) AS qtdpedidos,"
    " COALESCE(SUM(i.qtde), 0) AS qtdtotal, CAST(MAX(v.dtalnc) AS text) AS ultimacompra"
    " FROM vendas.vnd v"
    " JOIN vendas.vnditns i ON i.codvnd = v.cod"
    " JOIN estoque.prdto p ON p.cod = i.codprod AND p.codemp = v.codemp AND p.staprod"
    " LEFT JOIN estoque.und u ON u.cod = p.codund"
    " WHERE v.codemp = :codemp AND v.codcli = :codcli AND COALESCE(v.stavnd, '') NOT IN ('C', 'L')"
    " AND v.dtalnc >= CURRENT_DATE - CAST(:dias AS integer)"
    " AND (:busca = '' OR LOWER(p.nome) LIKE LOWER('%' || CAST(:busca AS text) || '%'))"
    " GROUP BY p.cod, p.nome, p.codund"
    " ORDER BY qtdpedidos DESC, MAX(v.dtalnc) DESC, p.nome LIMIT :limite";

// Maps the command text to the method that answers it. A new action needs a row here, or Execute
// refuses it as unknown. The same name is written again in the method's RunAction and LogAudit
// calls, so a rename has to touch them all.
constexpr TCommandBase::TAction<TCommandPedidoVenda> kRotasPedido[] = {
    {"pedido.listar", &TCommandPedidoVenda::ProcessListar},
    {"pedido.parametros", &TCommandPedidoVenda::ProcessParametros},
    {"pedido.tipovenda_listar", &TCommandPedidoVenda::ProcessTipoVendaListar},
    {"pedido.formapgto_listar", &TCommandPedidoVenda::ProcessFormaPgtoListar},
    {"pedido.prazopgto_listar", &TCommandPedidoVenda::ProcessPrazoPgtoListar},
    {"pedido.buscar_funcionarios", &TCommandPedidoVenda::ProcessBuscarFuncionarios},
    {"pedido.buscar_produtos", &TCommandPedidoVenda::ProcessBuscarProdutos},
    {"pedido.produtos_recentes_cliente", &TCommandPedidoVenda::ProcessProdutosRecentesCliente},
    {"pedido.obter", &TCommandPedidoVenda::ProcessObter},
    {"pedido.novo", &TCommandPedidoVenda::ProcessNovo},
    {"pedido.alterar", &TCommandPedidoVenda::ProcessAlterar},
    {"pedido.excluir", &TCommandPedidoVenda::ProcessExcluir},
    {"pedido.restaurar", &TCommandPedidoVenda::ProcessRestaurar},
    {"pedido.itens", &TCommandPedidoVenda::ProcessItens},
    {"pedido.item_inserir", &TCommandPedidoVenda::ProcessItemInserir},
    {"pedido.item_alterar", &TCommandPedidoVenda::ProcessItemAlterar},
    {"pedido.item_excluir", &TCommandPedidoVenda::ProcessItemExcluir},
    {"pedido.parcelas", &TCommandPedidoVenda::ProcessParcelas},
    {"pedido.parcela_inserir", &TCommandPedidoVenda::ProcessParcelaInserir},
    {"pedido.parcela_excluir", &TCommandPedidoVenda::ProcessParcelaExcluir},
    {"pedido.gerar_parcelas", &TCommandPedidoVenda::ProcessGerarParcelas},
    {"pedido.recalcular_totais", &TCommandPedidoVenda::ProcessRecalcularTotais},
    {"pedido.finalizar", &TCommandPedidoVenda::ProcessFinalizar},
    {"pedido.desfazer", &TCommandPedidoVenda::ProcessDesfazer},
    {"pedido.workflow_modelos", &TCommandPedidoVenda::ProcessWorkflowModelos},
    {"pedido.workflow_runtime", &TCommandPedidoVenda::ProcessWorkflowRuntime},
    {"pedido.workflow_iniciar", &TCommandPedidoVenda::ProcessWorkflowIniciar},
    {"pedido.workflow_avancar", &TCommandPedidoVenda::ProcessWorkflowAvancar},
    {"pedido.workflow_resposta_salvar", &TCommandPedidoVenda::ProcessWorkflowRespostaSalvar},
    {"pedido.gerarnfe", &TCommandPedidoVenda::ProcessGerarNFe},
    {"pedido.gerardocumento", &TCommandPedidoVenda::ProcessGerarDocumento},
};

// Refusals of the order service are answered as they are; anything else
// reaches the action's frame.
template <class Body>
auto Recusavel(Body&& body) {
  // The wrapper holds the body by reference, not a copy. That works because the callers build both
  // inside the argument list of RunAction, where the temporary lambda lives until the whole
  // expression ends. Storing the result in a variable to call it later would leave a dangling
  // reference.
  return [&body]() -> TServerResponsePtr {
    return TCommandBase::RunActionAnswering(body, [](const std::exception& e) -> TServerResponsePtr {
      // ERecusaPedido carries a message meant for the user, so its text becomes the whole answer,
      // without the action's failure prefix.
      if (const auto* recusa = dynamic_cast<const ERecusaPedido*>(&e)) return Refusal(recusa->what());
      // A bare throw passes on the exception being handled with its real type; throwing e instead
      // would slice it to std::exception. It needs an active exception, so this handler may only
      // run from within a catch block.
      throw;  // the action's frame answers it
    });
  };
}

// The values of an item as "pedido.item_inserir" and "pedido.item_alterar" read them.
TItemPedido ItemDaRequisicao(const json::object& params) {
  // Holds just the values both actions share. Product, unit, xped and nitemped are filled in by
  // ProcessItemInserir alone; on an alteration they keep the defaults of TItemPedido. A request
  // without qtde means one unit.
  TItemPedido item;
  item.Quantidade = JFloat(params, "qtde", 1.0);
  item.Unitario = JFloat(params, "vlrunit");
  item.Desconto = JFloat(params, "vlrdsc");
  item.Total = JFloat(params, "vlrtot");
  item.Historico = ParamText(params, "hist");
  return item;
}

// Builds a flat list of alternating names and values, where each name must match a placeholder of
// the statement it is bound to. Novo and Alterar both start from this list, so a field added here
// reaches the service's creation of an order as well as kSqlAlterarPedido. The address fields are
// not included; ProcessAlterar appends them itself.
TSqlParams CamposCabecalho(const json::object& params) {
  // clang-format off
  return {"codcli",     ParamInt(params, "codcli"),     "codfun",    ParamInt(params, "codfun"),
          "idtbprc",    ParamInt(params, "idtbprc"),    "idtipvnd",  ParamInt(params, "idtipvnd"),
          "codprzpgto", ParamInt(params, "codprzpgto"), "idfrmpgto", ParamInt(params, "idfrmpgto"),
          "idtipdoc",   ParamInt(params, "idtipdoc"),   "dsctotvlr", JFloat(params, "dsctotvlr"),
          "obs",        ParamText(params, "obs"),       "infnf",     ParamText(params, "infnf"),
          "dtaentrg",   ParamText(params, "dtaentrg")};
  // clang-format on
}

}  // namespace

// Entry point for the order commands. The command comes from the request, so it passes through
// LogValue before being written to the log.
TServerResponsePtr TCommandPedidoVenda::Execute(const std::string& command, const json::object& params) {
  Logger().Debug("TCommandPedidoVenda.Execute: " + LogValue(command));
  // Each action answers its own failures.
  if (const auto* acao = FindAction(kRotasPedido, command)) return (this->*acao->Body)(params);
  // Reached when the route table has no such name. The reply carries rsInvalidCommand, which lets
  // the caller tell an unknown command from an ordinary refusal such as a missing order.
  Logger().Warning("Comando inválido em pedido: " + LogValue(command));
  return Refusal("Comando não reconhecido: " + command, TRequestStatus::rsInvalidCommand);
}

// Puts the company the request may work on into codemp and returns false when access is refused.
// The response RequestCompany fills in is dropped, because the callers answer with
// CompanyAccessRefused instead. On false, codemp must not be used.
bool TCommandPedidoVenda::Empresa(const json::object& params, int32_t& codemp) {
  TServerResponse check;
  return RequestCompany(params, "codemp", check, codemp);
}

// Counts by order and company together, so an order of another company is reported as not
// existing. It takes no lock; StatusPedido does that.
bool TCommandPedidoVenda::PedidoExiste(int32_t codvnd, int32_t codemp) {
  return ExecuteScalar(kSqlContarPedido, {"codvnd", codvnd, "codemp", codemp}).AsInt64() > 0;
}

// Must be called before the scope commits. The stock reservations are rewritten inside the
// transaction, so they stand or fall with the order change. The agenda is only registered here and
// runs after the commit, when the change is final. The callback copies the two codes because this
// method has returned by then.
void TCommandPedidoVenda::Sincronizar(TTransactionScope& scope, int32_t codemp, int32_t codvnd) {
  TPedidoVendaService(*this).SincronizarReservas(codvnd, codemp);
  scope.AfterCommit([this, codemp, codvnd] { SincronizarAgendaPedidoVenda(*this, codemp, codvnd); });
}

// Common ending of the actions that change an order's header or status. The order of the three
// steps matters: synchronising after the commit would leave the reservations outside the
// transaction, and auditing before it could record a change that was then lost. If synchronising
// or committing throws, no audit entry is written.
void TCommandPedidoVenda::Concluir(TTransactionScope& scope, int32_t codemp, int32_t codvnd, const char* action,
                                   const json::object& params) {
  Sincronizar(scope, codemp, codvnd);
  scope.Commit();
  LogAudit(action, params);
}

// Reads the target order and company into the two output parameters. A null result means go on;
// anything else is the refusal to return as it is. It does not look the order up, so callers that
// need it to exist must check that themselves.
TServerResponsePtr TCommandPedidoVenda::PedidoAlvo(const json::object& params, int32_t& codvnd, int32_t& codemp) {
  codvnd = ParamInt(params, "codvnd");
  if (codvnd <= 0) return Refusal("codvnd é obrigatório");
  if (!Empresa(params, codemp)) return CompanyAccessRefused();
  return nullptr;
}

// Null means the customer is acceptable. A code below 1 passes, since an order may have no
// customer. A customer this user may not use gets the same answer as one that does not exist.
TServerResponsePtr TCommandPedidoVenda::ClienteRecusado(const json::object& params) {
  const int32_t codcli = ParamInt(params, "codcli");
  if (codcli < 1 || CanUseCustomer(codcli)) return nullptr;
  return Refusal("Cliente não encontrado");
}

// Reads the status and, through FOR UPDATE, locks the order row, so it belongs inside an open
// TTransactionScope; outside one the lock would be gone as soon as the statement ended. No value
// can mean either a missing order or a NULL status, which is why callers pair it with
// PedidoExiste.
std::optional<std::string> TCommandPedidoVenda::StatusPedido(int32_t codvnd, int32_t codemp) {
  const TSqlValue status = ExecuteScalar(kSqlStatusPedido, {"codvnd", codvnd, "codemp", codemp});
  if (status.IsNull()) return std::nullopt;
  return status.AsString();
}

// Answers one page of orders plus the total for the filter. With 135 matching orders, limite 50
// and offset 100, the message says 35, the rows on this page, while total says 135. The two
// queries run separately, so an order created between them can make the figures differ.
TServerResponsePtr TCommandPedidoVenda::ProcessListar(const json::object& params) {
  return RunAction("pedido.listar", "Erro ao listar pedidos: ", [&]() -> TServerResponsePtr {
    int32_t codemp = 0;
    if (!Empresa(params, codemp)) return CompanyAccessRefused();
    // A limit below 1 falls back to 50 and one above 200 is cut to 200: 0 gives 50, 500 gives 200.
    // A negative offset is raised to 0, as PostgreSQL rejects one.
    int32_t limite = ParamInt(params, "limite", 50);
    if (limite < 1) limite = 50;
    if (limite > 200) limite = 200;
    int32_t offset = ParamInt(params, "offset", 0);
    if (offset < 0) offset = 0;
    // clang-format off
    TSqlParams filtro{"codemp",    codemp,
                      "stavnd",    ToUpper(Trim(ParamText(params, "stavnd"))),
                      "dtainicio", Trim(ParamText(params, "dtainicio")),
                      "dtafim",    Trim(ParamText(params, "dtafim")),
                      "busca",     Trim(ParamText(params, "busca")),
                      "codcli",    ParamInt(params, "codcli")};
    // clang-format on
    const int64_t total = ExecuteScalar(kSqlContarPedidos, filtro).AsInt64();
    // Added only after the count has run, because kSqlContarPedidos has no :limite or :offset
    // placeholder.
    filtro.insert(filtro.end(), {"limite", limite, "offset", offset});
    TRowListPtr items = ExecuteRows(kSqlListarPedidos, filtro);
    // The count has to be taken before the list is moved into the response; afterwards items no
    // longer holds it. The other listings here follow the same order.
    const int64_t linhas = static_cast<int64_t>(items->Count());
    auto r = Ok(CountText("%d pedido(s)", linhas));
    r->AddWireMember("items", std::move(items));
    JAdd(r->Data, "total", total);
    return r;
  });
}

// Gives the company's default values for a new order. The suggested seller is the employee whose
// code equals the current user's id, provided that employee belongs to the company or is flagged
// cmpemp; otherwise the seller comes back as 0 and ''.
TServerResponsePtr TCommandPedidoVenda::ProcessParametros(const json::object& params) {
  return RunAction("pedido.parametros", "Erro ao obter parâmetros: ", [&]() -> TServerResponsePtr {
    int32_t codemp = 0;
    if (!Empresa(params, codemp)) return CompanyAccessRefused();
    json::array rows = ExecuteQuery(kSqlParametros, {"codemp", codemp, "coduser", CurrentUserID});
    json::object data;
    // A company without a parameter row gets an empty object, so "parametros" is present either
    // way. The test also keeps front() from being called on an empty array.
    JAdd(data, "parametros", rows.empty() ? json::value(json::object()) : std::move(rows.front()));
    return Ok("OK", std::move(data));
  });
}

// Takes nothing from the request: sale types are the same for all companies, so no company check
// is made.
TServerResponsePtr TCommandPedidoVenda::ProcessTipoVendaListar(const json::object&) {
  return RunAction("pedido.tipovenda_listar", "Erro: ", [&]() -> TServerResponsePtr {
    TRowListPtr items = ExecuteRows(kSqlTiposVenda);
    const int64_t n = static_cast<int64_t>(items->Count());
    auto r = Ok(CountText("%d tipo(s)", n));
    r->AddWireMember("items", std::move(items));
    return r;
  });
}

// Like the sale types, this list has no company column in its query and ignores the request.
TServerResponsePtr TCommandPedidoVenda::ProcessFormaPgtoListar(const json::object&) {
  return RunAction("pedido.formapgto_listar", "Erro: ", [&]() -> TServerResponsePtr {
    TRowListPtr items = ExecuteRows(kSqlFormasPgto);
    const int64_t n = static_cast<int64_t>(items->Count());
    auto r = Ok(CountText("%d forma(s)", n));
    r->AddWireMember("items", std::move(items));
    return r;
  });
}

// Payment terms belong to a company, and the one used is the session's CurrentCompanyID. A codemp
// sent in the request has no effect here.
TServerResponsePtr TCommandPedidoVenda::ProcessPrazoPgtoListar(const json::object&) {
  return RunAction("pedido.prazopgto_listar", "Erro: ", [&]() -> TServerResponsePtr {
    TRowListPtr items = ExecuteRows(kSqlPrazos, {"codemp", CurrentCompanyID});
    const int64_t n = static_cast<int64_t>(items->Count());
    auto r = Ok(CountText("%d prazo(s)", n));
    r->AddWireMember("items", std::move(items));
    return r;
  });
}

// Searches sellers by name or cpf; an empty search lists them up to the limit, which passes
// through LimiteLista with 30 as the value when none is sent.
TServerResponsePtr TCommandPedidoVenda::ProcessBuscarFuncionarios(const json::object& params) {
  return RunAction("pedido.buscar_funcionarios", "Erro: ", [&]() -> TServerResponsePtr {
    int32_t codemp = 0;
    if (!Empresa(params, codemp)) return CompanyAccessRefused();
    // clang-format off
    TRowListPtr rows = ExecuteRows(kSqlFuncionarios, {"codemp", codemp, "busca", Trim(ParamText(params, "busca")),
                                                      "limite", LimiteLista(ParamInt(params, "limite", 30))});
    // clang-format on
    const int64_t n = static_cast<int64_t>(rows->Count());
    auto r = Ok(CountText("%d funcionário(s)", n));
    r->AddWireMember("funcionarios", std::move(rows));
    return r;
  });
}

// Searches active products by name, code, internal code or barcode. When idtbprc names a price
// table, vlrtbprc is the lowest price the product has in it; without such a price it falls back to
// the product's own vlrvnd, then to 0.
TServerResponsePtr TCommandPedidoVenda::ProcessBuscarProdutos(const json::object& params) {
  return RunAction("pedido.buscar_produtos", "Erro: ", [&]() -> TServerResponsePtr {
    int32_t codemp = 0;
    if (!Empresa(params, codemp)) return CompanyAccessRefused();
    int32_t limite = ParamInt(params, "limite", 50);
    if (limite < 1) limite = 50;
    if (limite > 200) limite = 200;
    const std::string busca = Trim(ParamText(params, "busca"));
    std::string normal;
    // Builds the search term that is compared with the normalised name: "AB-12/x.5" becomes
    // "ab12x5" and so finds a product named "AB 12 X5". Going byte by byte is harmless to UTF-8
    // text, since the four characters removed are ASCII and never occur inside a multibyte letter.
    for (char ch : ToLower(busca))
      if (ch != ' ' && ch != '/' && ch != '-' && ch != '.') normal += ch;
    // clang-format off
    TRowListPtr rows = ExecuteRows(kSqlProdutos, {"codemp", codemp, "busca", busca, "normal", normal, "idtbprc",
                                                  ParamInt(params, "idtbprc"), "limite", limite});
    // clang-format on
    const int64_t n = static_cast<int64_t>(rows->Count());
    auto r = Ok(CountText("%d produto(s)", n));
    r->AddWireMember("produtos", std::move(rows));
    return r;
  });
}

// Lists what a customer bought in the last days, most frequent first. The customer is required, as
// the query compares codcli directly and has no "all customers" case like the order listing.
TServerResponsePtr TCommandPedidoVenda::ProcessProdutosRecentesCliente(const json::object& params) {
  return RunAction(
      "pedido.produtos_recentes_cliente", "Erro ao buscar produtos habituais: ", [&]() -> TServerResponsePtr {
        int32_t codemp = 0;
        if (!Empresa(params, codemp)) return CompanyAccessRefused();
        const int32_t codcli = ParamInt(params, "codcli");
        if (codcli <= 0) return Refusal("codcli é obrigatório");
        int32_t dias = ParamInt(params, "dias", 30);
        // Out-of-range values return to the default instead of being cut to the nearest bound,
        // unlike the order listing: dias 400 becomes 30, not 365, and limite 150 becomes 30, not
        // 100.
        if (dias < 1 || dias > 365) dias = 30;
        int32_t limite = ParamInt(params, "limite", 30);
        if (limite < 1 || limite > 100) limite = 30;
        // clang-format off
    TRowListPtr items = ExecuteRows(kSqlRecentes, {"codemp", codemp, "codcli", codcli, "dias", dias, "busca",
                                                   Trim(ParamText(params, "busca")), "limite", limite});
        // clang-format on
        const int64_t total = RowCount(items);
        return ListReply(CountText("%d produto(s) habitual(is)", total), std::move(items));
      });
}

// Reads the full header of one order. The query does not filter by status, so an order in the
// trash can still be opened.
TServerResponsePtr TCommandPedidoVenda::ProcessObter(const json::object& params) {
  return RunAction("pedido.obter", "Erro ao obter pedido: ", [&]() -> TServerResponsePtr {
    int32_t codvnd = 0, codemp = 0;
    if (auto recusa = PedidoAlvo(params, codvnd, codemp)) return recusa;
    json::array rows = ExecuteQuery(kSqlObterPedido, {"codvnd", codvnd, "codemp", codemp});
    if (rows.empty()) return Refusal("Pedido não encontrado");
    json::object data;
    JAdd(data, "pedido", std::move(rows.front()));
    return Ok("OK", std::move(data));
  });
}

// Creates the order through the service from the shared header fields. The address fields are not
// read here, so they enter through a later "pedido.alterar". The customer is checked first, so a
// refused one leaves no order behind.
TServerResponsePtr TCommandPedidoVenda::ProcessNovo(const json::object& params) {
  return RunAction("pedido.novo", "Erro ao criar pedido: ", [&]() -> TServerResponsePtr {
    int32_t codemp = 0;
    if (!Empresa(params, codemp)) return CompanyAccessRefused();
    if (auto recusa = ClienteRecusado(params)) return recusa;
    const int32_t codvnd = TPedidoVendaService(*this).Novo(codemp, CamposCabecalho(params));
    LogAudit("pedido.novo", params);
    json::object data;
    JAdd(data, "codvnd", codvnd);
    return Ok("Pedido criado com sucesso", std::move(data));
  });
}

// Rewrites the header, and the status if one was sent, under a lock on the order row. Finalised
// and trashed orders are refused. A return before Concluir leaves the scope without a commit.
TServerResponsePtr TCommandPedidoVenda::ProcessAlterar(const json::object& params) {
  return RunAction("pedido.alterar", "Erro ao alterar pedido: ", [&]() -> TServerResponsePtr {
    int32_t codvnd = 0, codemp = 0;
    if (auto recusa = PedidoAlvo(params, codvnd, codemp)) return recusa;
    TTransactionScope scope(*this);
    // Locking before the checks keeps the status true until the update: another request that wants
    // to finalise or trash this order has to wait for the row.
    const std::optional<std::string> status = StatusPedido(codvnd, codemp);
    const std::string atual = status.value_or(std::string());
    // The second query runs only when no status came back. An order that exists with a NULL status
    // goes on with atual empty, which neither of the next two refusals matches, so it can be
    // edited.
    if (!status && !PedidoExiste(codvnd, codemp)) return Refusal("Pedido não encontrado");
    if (atual == "F") return Refusal("Pedido já finalizado não pode ser editado — desfaça a baixa primeiro");
    if (atual == "L") return Refusal("Pedido está na lixeira e não pode ser editado");
    // Runs on each save that names a customer, even if the customer is unchanged, so a user who
    // may not use the order's customer cannot save the order with it.
    if (auto recusa = ClienteRecusado(params)) return recusa;
    TSqlParams campos = CamposCabecalho(params);
    // Each name is at once the request field, the placeholder and the column, so a new address
    // field needs only an entry here and a line in kSqlAlterarPedido.
    for (const char* k : {"endrco", "endbairro", "endcidade", "enduf", "endcep", "endcnt", "endcmp"})
      campos.insert(campos.end(), {k, ParamText(params, k)});
    campos.insert(campos.end(), {"codvnd", codvnd, "codemp", codemp});
    const int32_t n = ExecuteCommand(kSqlAlterarPedido, campos);
    const std::string stavnd = ParamText(params, "stavnd");
    if (!stavnd.empty()) ExecuteCommand(kSqlAlterarStatus, {"stavnd", stavnd, "codvnd", codvnd, "codemp", codemp});
    // n comes from the header update, not from the status update that may have run after it. With
    // no row touched, this leaves before Concluir, so nothing is synchronised or audited.
    if (n == 0) return Refusal("Pedido não encontrado");
    Concluir(scope, codemp, codvnd, "pedido.alterar", params);
    json::object data;
    JAdd(data, "codvnd", codvnd);
    return Ok("Pedido alterado com sucesso", std::move(data));
  });
}

// Moves an order to the trash rather than deleting it. A finalised order must be undone first.
// Concluir then has the service bring the reservations in line with the new status.
TServerResponsePtr TCommandPedidoVenda::ProcessExcluir(const json::object& params) {
  return RunAction("pedido.excluir", "Erro ao excluir pedido: ", [&]() -> TServerResponsePtr {
    int32_t codvnd = 0, codemp = 0;
    if (auto recusa = PedidoAlvo(params, codvnd, codemp)) return recusa;
    TTransactionScope scope(*this);
    if (!PedidoExiste(codvnd, codemp)) return Refusal("Pedido não encontrado");
    const std::optional<std::string> status = StatusPedido(codvnd, codemp);
    // A NULL status becomes an empty string, which matches neither refusal, so such an order can
    // be trashed.
    const std::string atual = status.value_or(std::string());
    if (atual == "F") return Refusal("Não é possível excluir pedido finalizado");
    if (atual == "L") return Refusal("Pedido já está na lixeira");
    ExecuteCommand(kSqlLixeira, {"codvnd", codvnd, "codemp", codemp});
    Concluir(scope, codemp, codvnd, "pedido.excluir", params);
    return Ok("Pedido movido para lixeira");
  });
}

// The reverse of ProcessExcluir. Only status 'L' is accepted; a NULL status turns into an empty
// string and is refused like any other.
TServerResponsePtr TCommandPedidoVenda::ProcessRestaurar(const json::object& params) {
  return RunAction("pedido.restaurar", "Erro ao restaurar pedido: ", [&]() -> TServerResponsePtr {
    int32_t codvnd = 0, codemp = 0;
    if (auto recusa = PedidoAlvo(params, codvnd, codemp)) return recusa;
    TTransactionScope scope(*this);
    if (!PedidoExiste(codvnd, codemp)) return Refusal("Pedido não encontrado");
    if (StatusPedido(codvnd, codemp).value_or(std::string()) != "L") return Refusal("Pedido não está na lixeira");
    ExecuteCommand(kSqlRestaurar, {"codvnd", codvnd, "codemp", codemp});
    Concluir(scope, codemp, codvnd, "pedido.restaurar", params);
    return Ok("Pedido restaurado da lixeira");
  });
}

// Shared body of the item and instalment listings; lista supplies what differs between them. An
// order that is missing or belongs to another company is not refused: both queries join the order
// by company, so the answer is an empty list with total 0.
TServerResponsePtr TCommandPedidoVenda::ListaDoPedido(const json::object& params, const TListaPedido& lista) {
  return RunAction(lista.Action, lista.FailPrefix, [&]() -> TServerResponsePtr {
    int32_t codvnd = 0, codemp = 0;
    if (auto recusa = PedidoAlvo(params, codvnd, codemp)) return recusa;
    TRowListPtr linhas = ExecuteRows(lista.Sql, {"codvnd", codvnd, "codemp", codemp});
    const int64_t total = static_cast<int64_t>(linhas->Count());
    auto r = Ok(CountText(lista.Count, total));
    r->AddWireMember(lista.Key, std::move(linhas));
    JAdd(r->Data, "total", total);
    return r;
  });
}

// The braces fill TListaPedido by position: action, failure prefix, statement, name of the list in
// the reply and count text. The two texts are easy to swap unnoticed, as they have the same type.
TServerResponsePtr TCommandPedidoVenda::ProcessItens(const json::object& params) {
  return ListaDoPedido(params, {"pedido.itens", "Erro ao listar itens: ", kSqlItens, "itens", "%d item(ns)"});
}

// Adds a line to an order. The ids and the company are checked here, while the service does the
// write and raises ERecusaPedido for what it will not accept; Recusavel turns that into a plain
// refusal.
TServerResponsePtr TCommandPedidoVenda::ProcessItemInserir(const json::object& params) {
  return RunAction("pedido.item_inserir", "Erro ao adicionar item: ", Recusavel([&]() -> TServerResponsePtr {
                     const int32_t codvnd = ParamInt(params, "codvnd");
                     const int32_t codprod = ParamInt(params, "codprod");
                     if (codvnd < 1 || codprod < 1) return Refusal("codvnd e codprod são obrigatórios");
                     int32_t codemp = 0;
                     if (!Empresa(params, codemp)) return CompanyAccessRefused();
                     TItemPedido item = ItemDaRequisicao(params);
                     item.Produto = codprod;
                     item.Unidade = ParamInt(params, "codund");
                     item.XPed = ParamText(params, "xped");
                     item.NItemPed = ParamText(params, "nitemped");
                     const int64_t cod = TPedidoVendaService(*this).InserirItem(codvnd, codemp, item);
                     LogAudit("pedido.item_inserir", params);
                     json::object data;
                     JAdd(data, "cod", cod);
                     return Ok("Item adicionado com sucesso", std::move(data));
                   }));
}

// Changes quantity, prices, discount and history of a line. The product, unit, xped and nitemped
// of the request are not read, so switching the product means removing the line and adding
// another.
TServerResponsePtr TCommandPedidoVenda::ProcessItemAlterar(const json::object& params) {
  return RunAction("pedido.item_alterar", "Erro ao alterar item: ", Recusavel([&]() -> TServerResponsePtr {
                     const int32_t cod = ParamInt(params, "cod");
                     const int32_t codvnd = ParamInt(params, "codvnd");
                     if (cod < 1 || codvnd < 1) return Refusal("cod e codvnd são obrigatórios");
                     int32_t codemp = 0;
                     if (!Empresa(params, codemp)) return CompanyAccessRefused();
                     const int32_t n =
                         TPedidoVendaService(*this).AlterarItem(cod, codvnd, codemp, ItemDaRequisicao(params));
                     // Zero means no line matched the item, order and company. Leaving here keeps
                     // a change that did not happen out of the audit.
                     if (n == 0) return Refusal("Item não encontrado");
                     LogAudit("pedido.item_alterar", params);
                     json::object data;
                     JAdd(data, "cod", cod);
                     return Ok("Item alterado com sucesso", std::move(data));
                   }));
}

// The item is always removed through its order: the service gets the item, order and company codes
// together. Nothing it returns is examined, so unless it throws the answer is success.
TServerResponsePtr TCommandPedidoVenda::ProcessItemExcluir(const json::object& params) {
  return RunAction("pedido.item_excluir", "Erro ao remover item: ", Recusavel([&]() -> TServerResponsePtr {
                     const int32_t cod = ParamInt(params, "cod");
                     const int32_t codvnd = ParamInt(params, "codvnd");
                     if (cod < 1 || codvnd < 1) return Refusal("cod e codvnd são obrigatórios");
                     int32_t codemp = 0;
                     if (!Empresa(params, codemp)) return CompanyAccessRefused();
                     TPedidoVendaService(*this).ExcluirItem(cod, codvnd, codemp);
                     LogAudit("pedido.item_excluir", params);
                     return Ok("Item removido com sucesso");
                   }));
}

// Instalments come sorted by due date; PostgreSQL puts those without a date last.
TServerResponsePtr TCommandPedidoVenda::ProcessParcelas(const json::object& params) {
  return ListaDoPedido(params,
                       {"pedido.parcelas", "Erro ao listar parcelas: ", kSqlParcelas, "parcelas", "%d parcela(s)"});
}

// Adds a single instalment by hand, with the amount and date as sent; "pedido.gerar_parcelas" is
// the action that works out a whole plan.
TServerResponsePtr TCommandPedidoVenda::ProcessParcelaInserir(const json::object& params) {
  return RunAction("pedido.parcela_inserir", "Erro ao adicionar parcela: ", [&]() -> TServerResponsePtr {
    const int32_t codvnd = ParamInt(params, "codvnd");
    const int32_t codfrmpgto = ParamInt(params, "codfrmpgto");
    if (codvnd < 1 || codfrmpgto < 1) return Refusal("codvnd e codfrmpgto são obrigatórios");
    int32_t codemp = 0;
    if (!Empresa(params, codemp)) return CompanyAccessRefused();
    // The INSERT stores only the order code and compares no company, so this check is what ties
    // the new instalment to an order of the company the request may use.
    if (!PedidoExiste(codvnd, codemp)) return Refusal("Pedido não encontrado");
    // clang-format off
    const int64_t cod = ExecuteScalar(kSqlInserirParcela, {"codvnd", codvnd, "codfrmpgto", codfrmpgto, "vlrtot",
                                                           JFloat(params, "vlrtot"), "dtavnc",
                                                           ParamText(params, "dtavnc"), "ndoc",
                                                           ParamText(params, "ndoc")})
                            // clang-format on
                            .AsInt64();
    LogAudit("pedido.parcela_inserir", params);
    json::object data;
    JAdd(data, "cod", cod);
    return Ok("Parcela adicionada com sucesso", std::move(data));
  });
}

TServerResponsePtr TCommandPedidoVenda::ProcessParcelaExcluir(const json::object& params) {
  return RunAction("pedido.parcela_excluir", "Erro ao remover parcela: ", [&]() -> TServerResponsePtr {
    const int32_t cod = ParamInt(params, "cod");
    if (cod < 1) return Refusal("cod é obrigatório");
    const int32_t codvnd = ParamInt(params, "codvnd");
    int32_t codemp = 0;
    if (!Empresa(params, codemp)) return CompanyAccessRefused();
    // The DELETE does not look at the company either, so for a positive codvnd the order's company
    // is settled here first.
    if (codvnd > 0 && !PedidoExiste(codvnd, codemp)) return Refusal("Pedido não encontrado");
    ExecuteCommand(kSqlExcluirParcela, {"cod", cod, "codvnd", codvnd});
    LogAudit("pedido.parcela_excluir", params);
    return Ok("Parcela removida com sucesso");
  });
}

// The service computes the plan, and this method only shapes the reply. The company is the
// session's CurrentCompanyID, not a codemp from the request. The ids are passed on unchecked, and
// a refusal by the service comes back through Recusavel.
TServerResponsePtr TCommandPedidoVenda::ProcessGerarParcelas(const json::object& params) {
  return RunAction("pedido.gerar_parcelas", "Erro ao gerar parcelas: ", Recusavel([&]() -> TServerResponsePtr {
                     TPlanoParcelas plano = TPedidoVendaService(*this).GerarParcelas(
                         ParamInt(params, "codvnd"), CurrentCompanyID, ParamInt(params, "codprzpgto"),
                         ParamInt(params, "codfrmpgto"), JFloat(params, "vlrtotal"), ParamText(params, "dtabase"));
                     json::object data;
                     // Moves just the instalment list out of the plan; Quantidade and Centavos are
                     // separate members and remain valid for the lines below.
                     JAdd(data, "parcelas", std::move(plano.Parcelas));
                     JAdd(data, "total", plano.Quantidade);
                     // The total is held in whole cents and becomes a decimal only for the reply:
                     // 12345 gives 123.45. Dividing by 100 without the decimal point after a cast
                     // to integer would lose the cents.
                     JAdd(data, "vlrtotal", static_cast<double>(plano.Centavos) / 100.0);
                     return Ok(CountText("%d parcela(s) gerada(s)", plano.Quantidade), std::move(data));
                   }));
}

// Recomputes the order's totals on request. Unlike the header actions it does not go through
// Concluir, so the reservations, the agenda and the audit are left alone.
TServerResponsePtr TCommandPedidoVenda::ProcessRecalcularTotais(const json::object& params) {
  return RunAction("pedido.recalcular_totais", "Erro: ", [&]() -> TServerResponsePtr {
    int32_t codvnd = 0, codemp = 0;
    if (auto recusa = PedidoAlvo(params, codvnd, codemp)) return recusa;
    // The order row stays locked until the totals are written, as an item write holds it.
    TTransactionScope scope(*this);
    // StatusPedido is called for its lock as much as for its value. PedidoExiste runs only when
    // the status is NULL, to tell an order without a status from no order at all.
    if (!StatusPedido(codvnd, codemp) && !PedidoExiste(codvnd, codemp)) return Refusal("Pedido não encontrado");
    TPedidoVendaService(*this).RecalcularTotais(codvnd);
    scope.Commit();
    return Ok("Totais recalculados");
  });
}

// Closes an order against an open cash register. The closing itself is done by the database
// function in kSqlFinalizar, which returns the ids sent back as idsfinanceiro. Order and register
// are checked before RunAction, so those two refusals need no database access.
TServerResponsePtr TCommandPedidoVenda::ProcessFinalizar(const json::object& params) {
  const int32_t codvnd = ParamInt(params, "codvnd");
  if (codvnd <= 0) return Refusal("codvnd é obrigatório");
  const int32_t codcx = ParamInt(params, "codcx");
  if (codcx <= 0) return Refusal("Selecione um caixa de vendas aberto para finalizar o pedido");
  // The failure prefix is empty, where the other actions pass a lead-in such as "Erro ao criar
  // pedido: ".
  return RunAction("pedido.finalizar", "", [&]() -> TServerResponsePtr {
    int32_t codemp = 0;
    if (!Empresa(params, codemp)) return CompanyAccessRefused();
    // The closing and the reservations it turns into stock exits commit together.
    TTransactionScope scope(*this);
    // clang-format off
    const std::string ids = ExecuteScalar(kSqlFinalizar, {"codemp", codemp, "coduser", CurrentUserID, "codvnd",
                                                          codvnd, "codcx", codcx})
            // clang-format on
            .AsString();
    // Runs after the closing so that the service sees the order as the database function left it,
    // and still inside the scope, so a failure while synchronising prevents the closing from being
    // committed too.
    Concluir(scope, codemp, codvnd, "pedido.finalizar", params);
    json::object data;
    // Sent as a string even when it holds a single number, so the client gets the same type each
    // time.
    JAdd(data, "idsfinanceiro", json::string(ids));
    return Ok(fmt::format("Pedido #{} finalizado com sucesso", codvnd), std::move(data));
  });
}

// Reverses a closing through the database function, whose returned text becomes the message to the
// user. This is the step ProcessAlterar asks for before a finalised order can be edited.
TServerResponsePtr TCommandPedidoVenda::ProcessDesfazer(const json::object& params) {
  return RunAction("pedido.desfazer", "Erro ao desfazer pedido: ", [&]() -> TServerResponsePtr {
    int32_t codvnd = 0, codemp = 0;
    if (auto recusa = PedidoAlvo(params, codvnd, codemp)) return recusa;
    // An authorised NF-e blocks the undo, as the order would otherwise reopen while its invoice
    // still stands. The check comes before the transaction is opened, so a refusal has nothing to
    // roll back.
    if (ExecuteScalar(kSqlNFeAutorizada, {"codvnd", codvnd}).AsInt64() > 0)
      return Refusal("Este pedido já possui NF-e autorizada pela SEFAZ — cancele a nota antes de desfazer o pedido");
    TTransactionScope scope(*this);
    const std::string msg =
        ExecuteScalar(kSqlDesfazer, {"coduser", CurrentUserID, "codemp", codemp, "codvnd", codvnd}).AsString();
    // Reopening changes what the order should hold in stock, so the reservations are synchronised
    // again in the same transaction as the undo.
    Concluir(scope, codemp, codvnd, "pedido.desfazer", params);
    return Ok(msg);
  });
}

}  // namespace velmar
