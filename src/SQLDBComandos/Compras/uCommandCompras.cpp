/*
 * Turns the purchase-order commands into parameterised SQL over orders, their lines, suppliers and
 * goods receipts. Execute picks a body from the action table; each body reads its parameters, runs
 * one or more of the statements defined up front and builds the reply. Writes that touch lines or
 * several rows follow one order: open a transaction scope, lock or change the order row, write,
 * recompute what derives from the lines, then commit. Order totals and the received status are
 * stored on the order, so every change to lines, freight or receipts has to refresh them before
 * the commit. Header changes and cancellation need status 'A', while receiving refuses only 'C'
 * and 'F'.
 */
#include "SQLDBComandos/Compras/uCommandCompras.h"

#include "Core/uPlatform.h"
#include "Core/uValueConverter.h"
#include "SQLDBComandos/uActionOwnLog.h"
#include "SQLDBComandos/uRowChanges.h"
#include "uLogger.h"

#include <fmt/printf.h>

#include <stdexcept>

namespace velmar {

namespace {

// Display name of the order's supplier, looked up in the order's own company.
#define NOME_FORNECEDOR "COALESCE(NULLIF(TRIM(f.nomefnt), ''), NULLIF(TRIM(f.nome), ''), 'SEM FORNECEDOR')"
// Needs the order table under the alias c. A letter without a text here is shown as it is, and a
// NULL status stays NULL.
#define STATUS_DESCRICAO                                                                                  \
  "CASE c.status WHEN 'A' THEN 'Aberto' WHEN 'P' THEN 'Parcialmente Recebido' WHEN 'F' THEN 'Finalizado'" \
  " WHEN 'C' THEN 'Cancelado' ELSE c.status END"
// Quantity of one product received for an order: lines of its receipts that
// are not cancelled.
#define RECEBIDO_DO_PRODUTO(produto)                            \
  "COALESCE((SELECT SUM(ei.qtde) FROM compras.entrada_itens ei" \
  " JOIN compras.entrada e ON e.id = ei.identrada"              \
  " WHERE e.idcmp = :idcmp AND e.idemp = :idemp"                \
  " AND COALESCE(e.status, '') <> 'X' AND ei.codprd = " produto "), 0)"

// Shared by the count and the page, so the total always belongs to the same filter. An empty text
// or a supplier id of zero or less switches its condition off; the casts give those parameters a
// type when they are compared with a constant. strpos matches the search text literally, so '%'
// and '_' are ordinary characters. Orders with status 'L' stay out even when :status asks for 'L',
// while a NULL status is let through.
const char* const kSqlFiltroPedidos =
    " FROM compras.cmp c"
    " LEFT JOIN geral.frndor f ON f.cod = c.idfrn AND f.codemp = c.idemp"
    " WHERE c.idemp = :idemp AND COALESCE(c.status, '') <> 'L'"
    " AND (CAST(:status AS text) = '' OR c.status = :status)"
    " AND (CAST(:dataini AS text) = '' OR c.dtaemissao >= CAST(:dataini AS date))"
    " AND (CAST(:datafim AS text) = '' OR c.dtaemissao <= CAST(:datafim AS date))"
    " AND (CAST(:idfrn AS integer) <= 0 OR c.idfrn = :idfrn)"
    " AND (CAST(:busca AS text) = ''"
    " OR strpos(LOWER(COALESCE(c.ndoc, '')), LOWER(:busca)) > 0"
    " OR strpos(LOWER(" NOME_FORNECEDOR "), LOWER(:busca)) > 0)";

// Has no FROM of its own: it is completed by kSqlFiltroPedidos, which starts with a space for that
// reason.
const char* const kSqlContarPedidos = "SELECT COUNT(*) AS total";

// The line count is a subquery and not a join, so an order with five lines is still one row and
// the page size counts orders.
const char* const kSqlListarPedidos =
    "SELECT c.id, c.ndoc, c.dtaemissao, c.dtaentrada,"
    " COALESCE(c.totvlrnota, 0) AS totvlrnota, COALESCE(c.totvlrprod, 0) AS totvlrprod,"
    " COALESCE(c.totvlrfrete, 0) AS totvlrfrete, COALESCE(c.totvlrdsc, 0) AS totvlrdsc,"
    " c.status, " STATUS_DESCRICAO
    " AS status_descricao, c.dtabx, c.dtacd, c.idfrn,"
    " " NOME_FORNECEDOR
    " AS nome_fornecedor, f.cgc AS cnpj_fornecedor,"
    " (SELECT COUNT(*) FROM compras.cmpitens i WHERE i.idcmp = c.id) AS qtd_itens";

// The id as last key makes the order total. Without it, orders with equal dates could change
// places between two requests, and LIMIT/OFFSET pages would repeat or skip them.
const char* const kSqlOrdemPedidos =
    " ORDER BY c.dtaemissao DESC NULLS LAST, c.dtaentrada DESC NULLS LAST, c.dtacd DESC, c.id DESC"
    " LIMIT :limit OFFSET :offset";

// Reads one order with NULLs turned into empty texts or zeros. Concatenating to a NULL dtabx gives
// NULL, so a missing date becomes '' and not a bare ' 00:00:00'; a date such as 2024-05-03 becomes
// '2024-05-03 00:00:00'. Unlike the list, it also finds orders with status 'L'.
const char* const kSqlBuscarPedido =
    "SELECT c.id, COALESCE(c.ndoc, '') AS ndoc, COALESCE(c.serie, '') AS serie,"
    " COALESCE(TO_CHAR(c.dtaemissao, 'YYYY-MM-DD'), '') AS dtaemissao,"
    " COALESCE(TO_CHAR(c.dtaentrada, 'YYYY-MM-DD'), '') AS dtaentrada,"
    " COALESCE(c.totvlrnota, 0) AS totvlrnota, COALESCE(c.totvlrprod, 0) AS totvlrprod,"
    " COALESCE(c.totvlrfrete, 0) AS totvlrfrete, COALESCE(c.totvlrdsc, 0) AS totvlrdsc,"
    " COALESCE(c.totvlripi, 0) AS totvlripi, COALESCE(c.totvlricms, 0) AS totvlricms,"
    " COALESCE(c.vlrfrete, 0) AS vlrfrete, COALESCE(c.cfop, 0) AS cfop,"
    " COALESCE(c.obs, '') AS obs, COALESCE(c.chnfe, '') AS chnfe,"
    " COALESCE(c.status, '') AS status, COALESCE(" STATUS_DESCRICAO
    ", '') AS status_descricao,"
    " COALESCE(TO_CHAR(c.dtabx, 'YYYY-MM-DD') || ' 00:00:00', '') AS dtabx,"
    " COALESCE(TO_CHAR(c.dtacd, 'YYYY-MM-DD HH24:MI:SS'), '') AS dtacd,"
    " COALESCE(c.idfrn, 0) AS idfrn, " NOME_FORNECEDOR
    " AS nome_fornecedor,"
    " COALESCE(f.cgc, '') AS cnpj_fornecedor, COALESCE(f.fone, '') AS fone_fornecedor,"
    " COALESCE(f.email, '') AS email_fornecedor"
    " FROM compras.cmp c"
    " LEFT JOIN geral.frndor f ON f.cod = c.idfrn AND f.codemp = c.idemp"
    " WHERE c.id = :id AND c.idemp = :idemp";

// The product's name as the order's company sees it: its own product first.
#define NOME_PRODUTO(col)                                  \
  "(SELECT p.nome FROM estoque.prdto p WHERE p.cod = " col \
  " AND (p.codemp = :idemp OR p.multemp = 'T')"            \
  " ORDER BY (p.codemp = :idemp) DESC LIMIT 1)"

// Filters by order id alone; :idemp only chooses the product name. The caller has to establish
// first that the order may be read, as ProcessBuscar does by loading the header for the session's
// company.
const char* const kSqlItensDetalhe =
    "SELECT i.id, i.idprod, i.idcmp, COALESCE(i.und, '') AS und, COALESCE(i.qtde, 0) AS qtde,"
    " COALESCE(i.vlrunit, 0) AS vlrunit, COALESCE(i.vlrtot, 0) AS vlrtot, COALESCE(i.vlrdsc, 0) AS vlrdsc,"
    " COALESCE(i.icmsperc, 0) AS icmsperc, COALESCE(i.icmsreal, 0) AS icmsreal,"
    " COALESCE(i.ipiperc, 0) AS ipiperc, COALESCE(i.ipireal, 0) AS ipireal,"
    " COALESCE(i.lotefab, '') AS lotefab, COALESCE(" NOME_PRODUTO("i.idprod") ", 'SEM NOME') AS nome_produto"
    " FROM compras.cmpitens i"
    " WHERE i.idcmp = :idcmp"
    " ORDER BY i.id";

// Shorter column set for the line list, with the same precondition: PedidoAlcancavel must have
// accepted the order before this runs.
const char* const kSqlItensLista =
    "SELECT i.id, i.idprod, i.idcmp, COALESCE(i.und, '') AS und, COALESCE(i.qtde, 0) AS qtde,"
    " COALESCE(i.vlrunit, 0) AS vlrunit, COALESCE(i.vlrtot, 0) AS vlrtot, COALESCE(i.vlrdsc, 0) AS vlrdsc,"
    " COALESCE(" NOME_PRODUTO("i.idprod") ", 'SEM NOME') AS nome_produto"
    " FROM compras.cmpitens i"
    " WHERE i.idcmp = :idcmp"
    " ORDER BY i.id";

// A new order has no lines, so its note total is just the freight: with vlrfrete 25, totvlrprod
// and totvlrdsc are 0, and totvlrfrete and totvlrnota are 25. The dates are cast without NULLIF,
// so an empty text would fail; ProcessNovo fills them in beforehand.
const char* const kSqlInserirPedido =
    "INSERT INTO compras.cmp (idemp, idfrn, ndoc, serie, dtaemissao, dtaentrada, cfop, obs, vlrfrete, status,"
    " totvlrprod, totvlrfrete, totvlrdsc, totvlrnota, dtacd)"
    " VALUES (:idemp, :idfrn, :ndoc, :serie, CAST(:dtaemissao AS date), CAST(:dtaentrada AS date), :cfop, :obs,"
    " :vlrfrete, 'A', 0, :vlrfrete, 0, :vlrfrete, NOW())"
    " RETURNING id";

// A change of an order that is not open, not found or of another company.
const char* const kMsgPedidoNaoAberto = "Pedido não encontrado ou não está aberto";

// Empty dates are stored as NULL here. The freight is part of totvlrnota, which this statement
// leaves alone, so RecalcularTotais has to follow in the same transaction.
const char* const kSqlAlterarPedido =
    "UPDATE compras.cmp SET idfrn = :idfrn, ndoc = :ndoc, serie = :serie,"
    " dtaemissao = CAST(NULLIF(:dtaemissao, '') AS date), dtaentrada = CAST(NULLIF(:dtaentrada, '') AS date),"
    " cfop = :cfop, obs = :obs, vlrfrete = :vlrfrete, totvlrfrete = :vlrfrete"
    " WHERE id = :id AND idemp = :idemp AND status = 'A'";

// The status test sits in the UPDATE itself, so an order that stops being open just before this
// runs is not cancelled. A partly received order ('P') does not match either.
const char* const kSqlCancelarPedido =
    "UPDATE compras.cmp SET status = 'C'"
    " WHERE id = :id AND idemp = :idemp AND status = 'A'";

// vlrtot of a line is already net of its discount, so totvlrdsc is informative and is not
// subtracted again. A line of 2 x 50 with discount 10 has vlrtot 90; with freight 15 the order
// gets prod 90, dsc 10 and nota 105. The aggregate returns a row even without lines, so an order
// whose last line was deleted falls back to zero products plus freight.
const char* const kSqlRecalcularTotais =
    "UPDATE compras.cmp c SET totvlrprod = t.prod, totvlrdsc = t.dsc, totvlrnota = t.prod + COALESCE(c.vlrfrete, 0)"
    " FROM (SELECT COALESCE(SUM(vlrtot), 0) AS prod, COALESCE(SUM(vlrdsc), 0) AS dsc"
    "       FROM compras.cmpitens WHERE idcmp = :idcmp) t"
    " WHERE c.id = :idcmp";

// Deliberately not limited to a company: PedidoAlcancavel needs the owner's id to decide whether
// the session may reach the order.
const char* const kSqlEmpresaDoPedido = "SELECT idemp FROM compras.cmp WHERE id = :idcmp";
// Same lookup, but it holds the order row until the transaction ends, which makes writers of one
// order's lines take turns.
const char* const kSqlEmpresaDoPedidoTravado = "SELECT idemp FROM compras.cmp WHERE id = :idcmp FOR UPDATE";

// Line numbers are taken while the order row is locked.
const char* const kSqlInserirItem =
    "INSERT INTO compras.cmpitens (idcmp, id, idprod, und, qtde, vlrunit, vlrdsc, vlrtot, hist)"
    " SELECT :idcmp, COALESCE(MAX(id), 0) + 1, :idprod, :und, CAST(:qtde AS numeric), CAST(:vlrunit AS numeric),"
    " CAST(:vlrdsc AS numeric), CAST(:vlrunit AS numeric) * CAST(:qtde AS numeric) - CAST(:vlrdsc AS numeric), :hist"
    " FROM compras.cmpitens WHERE idcmp = :idcmp"
    " RETURNING id";

// Line ids start again at 1 in each order, so the id alone would match lines of other orders; both
// conditions are needed.
const char* const kSqlExcluirItem = "DELETE FROM compras.cmpitens WHERE id = :id AND idcmp = :idcmp";

// Takes the session's own suppliers plus those flagged cmpemp. The display name is nomefnt, or
// nome when that is blank, and NULL when both are; ORDER BY 2 sorts by this computed name.
const char* const kSqlListarFornecedores =
    "SELECT f.cod, NULLIF(COALESCE(NULLIF(TRIM(f.nomefnt), ''), TRIM(f.nome)), '') AS nome,"
    " f.nome AS nome_completo, f.cgc, f.fone, f.email"
    " FROM geral.frndor f"
    " WHERE (f.codemp = :idemp OR f.cmpemp IS TRUE)"
    " AND (CAST(:busca AS text) = ''"
    " OR strpos(LOWER(COALESCE(f.nome, '')), LOWER(:busca)) > 0"
    " OR strpos(LOWER(COALESCE(f.nomefnt, '')), LOWER(:busca)) > 0"
    " OR strpos(COALESCE(f.cgc, ''), LOWER(:busca)) > 0)"
    " ORDER BY 2"
    " LIMIT :limit";

// The order row stays locked until the receipt is written: a concurrent
// receipt of the same order waits and then sees this one's quantities.
const char* const kSqlPedidoParaReceber =
    "SELECT c.status, COALESCE(c.idfrn, 0) AS idfrn,"
    " COALESCE(NULLIF(TRIM(f.nomefnt), ''), NULLIF(TRIM(f.nome), ''), '') AS nome_frn"
    " FROM compras.cmp c"
    " LEFT JOIN geral.frndor f ON f.cod = c.idfrn AND f.codemp = c.idemp"
    " WHERE c.id = :idcmp AND c.idemp = :idemp"
    " FOR UPDATE OF c";

const char* const kSqlPendenciaDaLinha =
    "SELECT COALESCE(" NOME_PRODUTO("i.idprod") ", '') AS nome,"
    " COALESCE(i.qtde, 0) - " RECEBIDO_DO_PRODUTO("i.idprod") " AS pendente,"
    " CAST(:quantidade AS numeric) > COALESCE(i.qtde, 0) - " RECEBIDO_DO_PRODUTO("i.idprod") " + 0.001 AS excede"
    " FROM compras.cmpitens i"
    " WHERE i.id = :item AND i.idcmp = :idcmp";

// The idcmp stored here ties the receipt to its order. RECEBIDO_DO_PRODUTO leaves out only status
// 'X', so a receipt created with 'A' counts as received at once.
const char* const kSqlInserirEntradaDoPedido =
    "INSERT INTO compras.entrada (idemp, origem, tipo, status, idfrn, nome_frn, dtaentrada, obs, idcmp, dtacd)"
    " VALUES (:idemp, 'PEDIDO', 'SEM_NF', 'A', :idfrn, :nome_frn, CAST(:hoje AS date), '', :idcmp, NOW())"
    " RETURNING id";

// Product, unit and price come from the order line, not from the request; only the quantity is the
// caller's. The LEFT JOIN LATERAL keeps a line whose product is not found, with empty code and
// name, and an idprod of 0 is stored as NULL. RETURNING gives ProcessReceber the values for its
// reply.
const char* const kSqlInserirItemDoPedido =
    "INSERT INTO compras.entrada_itens (identrada, orig_codigo, orig_desc, orig_gtin, orig_ncm, orig_unidade,"
    " orig_qtde, orig_vlrunit, codprd, resolver_status, resolver_matched_by, qtde, vlrunit, vlrtot)"
    " SELECT :identrada, COALESCE(p.codint, ''), COALESCE(p.nome, ''), '', '', COALESCE(i.und, ''),"
    " CAST(:quantidade AS numeric), i.vlrunit, NULLIF(i.idprod, 0), 'MATCH_EXACT', 'item_pedido',"
    " CAST(:quantidade AS numeric), i.vlrunit, CAST(:quantidade AS numeric) * COALESCE(i.vlrunit, 0)"
    " FROM compras.cmpitens i"
    " LEFT JOIN LATERAL (SELECT p.nome, p.codint FROM estoque.prdto p"
    "   WHERE p.cod = i.idprod AND (p.codemp = :idemp OR p.multemp = 'T')"
    "   ORDER BY (p.codemp = :idemp) DESC LIMIT 1) p ON TRUE"
    " WHERE i.id = :item AND i.idcmp = :idcmp"
    " RETURNING codprd, orig_desc AS nome, vlrunit";

// Sets 'F' when no line has more than 0.001 pending, otherwise 'P': with 10 ordered, 4 received
// gives 'P' and 10 gives 'F'. The last EXISTS leaves the status untouched while nothing counts as
// received, so an open order does not turn into 'P' without a receipt. It does not look at the
// current status, so a cancelled order must be refused before this runs.
const char* const kSqlAtualizarStatusPedido =
    "WITH linhas AS ("
    " SELECT COALESCE(i.qtde, 0) - " RECEBIDO_DO_PRODUTO("i.idprod") " AS pendente,"
    " " RECEBIDO_DO_PRODUTO("i.idprod") " AS recebido"
    " FROM compras.cmpitens i WHERE i.idcmp = :idcmp)"
    " UPDATE compras.cmp SET status ="
    " CASE WHEN NOT EXISTS (SELECT 1 FROM linhas WHERE pendente > 0.001) THEN 'F' ELSE 'P' END"
    " WHERE id = :idcmp AND idemp = :idemp"
    " AND EXISTS (SELECT 1 FROM linhas WHERE recebido > 0.001)";

// Read again after the update, because that update may have changed no row and left the former
// status.
const char* const kSqlStatusDoPedido = "SELECT status FROM compras.cmp WHERE id = :idcmp AND idemp = :idemp";

}  // namespace

// Each row ties a command name to its body and to the prefix for its failure text. A body without
// a row here cannot be reached through Execute.
const TCommandCompras::TAction<TCommandCompras> TCommandCompras::kAcoes[] = {
    {"compras.listar", &TCommandCompras::ProcessListar, "Erro: "},
    {"compras.buscar", &TCommandCompras::ProcessBuscar, "Erro: "},
    {"compras.novo", &TCommandCompras::ProcessNovo, "Erro ao criar pedido: "},
    {"compras.alterar", &TCommandCompras::ProcessAlterar, "Erro ao alterar pedido: "},
    {"compras.cancelar", &TCommandCompras::ProcessCancelar, "Erro ao cancelar: "},
    {"compras.listar_itens", &TCommandCompras::ProcessListarItens, "Erro: "},
    {"compras.item_inserir", &TCommandCompras::ProcessItemInserir, "Erro ao inserir item: "},
    {"compras.item_excluir", &TCommandCompras::ProcessItemExcluir, "Erro ao excluir item: "},
    {"compras.listar_fornecedores", &TCommandCompras::ProcessListarFornecedores, "Erro: "},
    {"compras.receber", &TCommandCompras::ProcessReceber, "Erro ao receber pedido: "},
};

// An unknown name is answered with rsInvalidCommand before a body or a statement runs. Known ones
// run inside RunActionOwnLog, so bodies can throw for bad input and need no try block of their
// own.
TServerResponsePtr TCommandCompras::Execute(const std::string& command, const json::object& params) {
  Logger().Debug("CommandCompras: " + LogValue(command));
  const auto* a = FindAction(kAcoes, command);
  if (!a) return Reply(TRequestStatus::rsInvalidCommand, "Comando desconhecido: " + command);
  return RunActionOwnLog(
      *this, a->FailPrefix,
      [a](const std::exception& e) { Logger().Error("ERRO em " + std::string(a->Name) + ": " + e.what()); },
      [&]() -> TServerResponsePtr { return (this->*a->Body)(params); });
}

// ---- Orders ----------------------------------------------------------------------

TServerResponsePtr TCommandCompras::ProcessListar(const json::object& params) {
  // clang-format off
  const TSqlParams filtro{"idemp",   CurrentCompanyID,
                          "status",  ParamText(params, "status"),
                          "dataini", ParamText(params, "dataini"),
                          "datafim", ParamText(params, "datafim"),
                          "idfrn",   GetIntField(params, "idfrn", 0),
                          "busca",   ToLower(ParamText(params, "busca"))};
  // clang-format on
  const int64_t total = ExecuteScalar(std::string(kSqlContarPedidos) + kSqlFiltroPedidos, filtro).AsInt64();
  // A copy, because the count statement has no :limit or :offset; the two are added only for the
  // page query.
  TSqlParams pagina = filtro;
  pagina.insert(pagina.end(), {"limit", GetIntField(params, "limit", 20), "offset", GetIntField(params, "offset", 0)});
  auto r = Ok("Compras carregadas");
  r->AddWireMember("compras",
                   ExecuteRows(std::string(kSqlListarPedidos) + kSqlFiltroPedidos + kSqlOrdemPedidos, pagina));
  // Counts all orders matching the filter, not the rows of this page, so a client can work out the
  // number of pages.
  r->Data["total_registros"] = total;
  return r;
}

// A missing id is an error, while an order that does not exist or belongs to another company gets
// one and the same refusal, which does not tell the two apart.
TServerResponsePtr TCommandCompras::ProcessBuscar(const json::object& params) {
  const int32_t id = GetIntField(params, "id", 0);
  if (id <= 0) throw std::runtime_error("id é obrigatório");
  json::array rows = ExecuteQuery(kSqlBuscarPedido, {"id", id, "idemp", CurrentCompanyID});
  if (rows.empty()) return Refusal("Compra não encontrada");
  json::object compra = std::move(rows.front().as_object());
  // Safe to filter by order id alone at this point, since the header query above has matched the
  // order to the session's company.
  compra["itens"] = ExecuteQuery(kSqlItensDetalhe, {"idcmp", id, "idemp", CurrentCompanyID});
  json::object d;
  d["compra"] = std::move(compra);
  return Ok("Compra encontrada", std::move(d));
}

// Creates only the header; lines are added afterwards one by one through ProcessItemInserir, which
// brings the totals up to date.
TServerResponsePtr TCommandCompras::ProcessNovo(const json::object& params) {
  std::string dtaemissao = ParamText(params, "dtaemissao");
  if (dtaemissao.empty()) dtaemissao = FormatNow("yyyy-mm-dd");
  std::string dtaentrada = ParamText(params, "dtaentrada");
  // Falls back to the issue date after that one has received its own default, so a request without
  // dates gets today in both.
  if (dtaentrada.empty()) dtaentrada = dtaemissao;
  // clang-format off
  const TSqlValue id =
      ExecuteScalar(kSqlInserirPedido, {"idemp", CurrentCompanyID, "idfrn", GetIntField(params, "idfrn", 0), "ndoc",
                                        ParamText(params, "ndoc"), "serie", ParamText(params, "serie"), "dtaemissao",
                                        dtaemissao, "dtaentrada", dtaentrada, "cfop", GetIntField(params, "cfop", 1102),
                                        "obs", ParamText(params, "obs"), "vlrfrete", ParamNum(params, "vlrfrete", 0)});
  // clang-format on
  if (id.IsNull() || id.AsInt() <= 0) throw std::runtime_error("Falha ao gerar ID do pedido de compra");
  json::object d;
  d["id"] = id.AsInt();
  return Ok("Pedido de compra criado", std::move(d));
}

// Overwrites the whole header: a field left out of the request is written with its default, such
// as supplier 0, cfop 1102, freight 0 or a NULL date. Callers therefore have to send every field
// they want to keep. The scope joins the header change and the new totals, so a changed freight is
// not committed with the old note total.
TServerResponsePtr TCommandCompras::ProcessAlterar(const json::object& params) {
  const int32_t id = GetIntField(params, "id", 0);
  if (id <= 0) throw std::runtime_error("id é obrigatório");
  TTransactionScope scope(*this);
  // clang-format off
  // Only an open order of the session's company changes; anything else is said so.
  ExecuteChange(*this, kSqlAlterarPedido, {"id",         id,
                                     "idemp",      CurrentCompanyID,
                                     "idfrn",      GetIntField(params, "idfrn", 0),
                                     "ndoc",       ParamText(params, "ndoc"),
                                     "serie",      ParamText(params, "serie"),
                                     "dtaemissao", ParamText(params, "dtaemissao"),
                                     "dtaentrada", ParamText(params, "dtaentrada"),
                                     "cfop",       GetIntField(params, "cfop", 1102),
                                     "obs",        ParamText(params, "obs"),
                                     "vlrfrete",   ParamNum(params, "vlrfrete", 0)},
                kMsgPedidoNaoAberto);
  // clang-format on
  RecalcularTotais(id);
  scope.Commit();
  return Ok("Pedido atualizado");
}

// One conditional UPDATE is enough, so no scope is opened: zero changed rows means the order is
// missing, not open or of another company.
TServerResponsePtr TCommandCompras::ProcessCancelar(const json::object& params) {
  const int32_t id = GetIntField(params, "id", 0);
  if (id <= 0) throw std::runtime_error("id é obrigatório");
  // Only an open order of the session's company is cancelled; anything else
  // changes nothing and is said so.
  if (ExecuteCommand(kSqlCancelarPedido, {"id", id, "idemp", CurrentCompanyID}) == 0)
    return Refusal(kMsgPedidoNaoAberto);
  return Ok("Pedido cancelado");
}

// ---- Lines -----------------------------------------------------------------------

bool TCommandCompras::PedidoAlcancavel(int32_t idcmp, bool travar) {
  // Locks only inside a transaction, since outside one the lock would end with the statement and
  // protect nothing. Callers that want it must open their scope before calling.
  const TSqlValue emp =
      ExecuteScalar(travar && InTransaction() ? kSqlEmpresaDoPedidoTravado : kSqlEmpresaDoPedido, {"idcmp", idcmp});
  // Covers both an order that does not exist and one stored without a company.
  if (emp.IsNull()) return false;
  const int32_t idemp = emp.AsInt();
  // An order of the session's own company is reachable if that id is positive; for another company
  // CanEnterCompany decides.
  return idemp == CurrentCompanyID ? idemp > 0 : CanEnterCompany(idemp);
}

// Recomputes from the stored lines instead of adding differences. Call it after the line or
// freight change and in the same transaction, with the order already checked, because the
// statement has no company condition.
void TCommandCompras::RecalcularTotais(int32_t idcmp) { ExecuteCommand(kSqlRecalcularTotais, {"idcmp", idcmp}); }

// Asks PedidoAlcancavel without the lock, as nothing is written here.
TServerResponsePtr TCommandCompras::ProcessListarItens(const json::object& params) {
  const int32_t id = GetIntField(params, "id", 0);
  if (id <= 0) throw std::runtime_error("id é obrigatório");
  // Another company's order lists no lines.
  if (!PedidoAlcancavel(id, false)) return Ok(CountText("%d item(s)", 0), {{"itens", json::array()}});
  TRowListPtr itens = ExecuteRows(kSqlItensLista, {"idcmp", id, "idemp", CurrentCompanyID});
  auto r = Ok(CountText("%d item(s)", static_cast<int64_t>(itens->Count())));
  r->AddWireMember("itens", std::move(itens));
  return r;
}

// Adds a line and refreshes the totals as one unit. The defaults are unit 'UN', quantity 1, and
// price and discount 0; the database computes the line total.
TServerResponsePtr TCommandCompras::ProcessItemInserir(const json::object& params) {
  const int32_t idcmp = GetIntField(params, "idcmp", 0);
  const int32_t idprod = GetIntField(params, "idprod", 0);
  if (idcmp <= 0 || idprod <= 0) throw std::runtime_error("idcmp e idprod são obrigatórios");
  TTransactionScope scope(*this);
  // Has to come after the scope and before the insert. The new line takes MAX(id) + 1, so without
  // the lock two concurrent inserts could read the same maximum and choose the same number.
  if (!PedidoAlcancavel(idcmp, true)) throw std::runtime_error("Pedido não encontrado");
  // clang-format off
  const int32_t linha =
      ExecuteScalar(kSqlInserirItem, {"idcmp", idcmp, "idprod", idprod, "und", ParamText(params, "und", "UN"), "qtde",
                                      ParamNum(params, "qtde", 1), "vlrunit", ParamNum(params, "vlrunit", 0), "vlrdsc",
                                      ParamNum(params, "vlrdsc", 0), "hist", ParamText(params, "hist")})
          // clang-format on
          .AsInt();
  RecalcularTotais(idcmp);
  scope.Commit();
  json::object d;
  // This is the line's number within its order, so a client needs it together with idcmp to delete
  // the line.
  d["id"] = linha;
  return Ok("Item adicionado", std::move(d));
}

// Takes the same order lock as the insert, so the totals are summed with no other line change of
// this order in progress.
TServerResponsePtr TCommandCompras::ProcessItemExcluir(const json::object& params) {
  const int32_t id = GetIntField(params, "id", 0);
  const int32_t idcmp = GetIntField(params, "idcmp", 0);
  if (id <= 0 || idcmp <= 0) throw std::runtime_error("id e idcmp são obrigatórios");
  TTransactionScope scope(*this);
  // A line of another company's order is answered as one that is not there.
  if (!PedidoAlcancavel(idcmp, true)) return Refusal("Item não encontrado");
  ExecuteChange(*this, kSqlExcluirItem, {"id", id, "idcmp", idcmp}, "Item não encontrado");
  RecalcularTotais(idcmp);
  scope.Commit();
  return Ok("Item removido");
}

TServerResponsePtr TCommandCompras::ProcessListarFornecedores(const json::object& params) {
  auto r = Ok("Fornecedores carregados");
  // clang-format off
  r->AddWireMember("fornecedores", ExecuteRows(kSqlListarFornecedores,
                                               {"idemp", CurrentCompanyID, "busca", ToLower(ParamText(params, "busca")),
                                                "limit", GetIntField(params, "limit", 50)}));
  // clang-format on
  return r;
}

// ---- Receiving -------------------------------------------------------------------

void TCommandCompras::AtualizarStatusPedido(int32_t idcmp) {
  // Has to run after the receipt lines are inserted and inside their transaction: the statement
  // derives the status from the stored receipts, not from the request.
  ExecuteCommand(kSqlAtualizarStatusPedido, {"idcmp", idcmp, "idemp", CurrentCompanyID});
}

// Receives goods in two passes under one lock on the order. The first checks every requested line
// against what is still pending, the second writes the receipt and its lines; then the order's
// status is derived again. Statements see the writes of their own transaction, so the new status
// already includes this receipt.
TServerResponsePtr TCommandCompras::ProcessReceber(const json::object& params) {
  const int32_t idcmp = GetIntField(params, "pedido_id", 0);
  if (idcmp <= 0) throw std::runtime_error("pedido_id é obrigatório");
  const json::value* itensValue = params.if_contains("itens");
  // A missing, null or empty list gets the same message, while a value of another type is told
  // apart below. Both checks come before the scope, so a malformed request takes no lock.
  if (!itensValue || itensValue->is_null() || (itensValue->is_array() && itensValue->as_array().empty()))
    throw std::runtime_error("Informe ao menos um item para receber");
  if (!itensValue->is_array()) throw std::runtime_error("itens deve ser uma lista de itens");
  const json::array& itens = itensValue->as_array();

  // Holds the checked pairs, so the writing pass works from the validated values and does not
  // parse the request again.
  struct TRecebimento {
    int32_t Item;
    double Quantidade;
  };
  std::vector<TRecebimento> recebimentos;
  recebimentos.reserve(itens.size());

  TTransactionScope scope(*this);
  // The statement locks only the order (FOR UPDATE OF c), because PostgreSQL refuses to lock the
  // optional side of an outer join, here the supplier.
  const json::array pedido = ExecuteQuery(kSqlPedidoParaReceber, {"idcmp", idcmp, "idemp", CurrentCompanyID});
  if (pedido.empty()) throw std::runtime_error("Pedido não encontrado");
  const json::object& cab = pedido.front().as_object();
  const std::string status = JStr(cab, "status");
  // Tested after the row is locked, so a concurrent cancellation or final receipt cannot slip in
  // between this test and the writes.
  if (status == "C") throw std::runtime_error("Pedido cancelado — não pode ser recebido");
  if (status == "F") throw std::runtime_error("Pedido já totalmente recebido");

  // Every element is checked before the first write.
  int n = 0;
  for (const json::value& v : itens) {
    ++n;
    const json::object* el = v.if_object();
    // An element that is not an object yields item 0 and is refused on the next line, so el is
    // never null where it is dereferenced below. The messages count elements from 1.
    const int32_t item = el ? GetIntField(*el, "item_id", 0) : 0;
    if (item <= 0) throw std::runtime_error(fmt::sprintf("Item %d: item_id inválido", n));
    const double quantidade = ParamNum(*el, "quantidade", 0);
    // Written as a negated comparison so that NaN is refused too; quantidade <= 0 would let it
    // pass.
    if (!(quantidade > 0)) throw std::runtime_error(fmt::sprintf("Item %d: quantidade deve ser maior que zero", n));
    const json::array linha = ExecuteQuery(
        kSqlPendenciaDaLinha, {"item", item, "idcmp", idcmp, "idemp", CurrentCompanyID, "quantidade", quantidade});
    if (linha.empty()) throw std::runtime_error(fmt::sprintf("Item %d (id=%d) não pertence a este pedido", n, item));
    const json::object& l = linha.front().as_object();
    // The comparison is made in the database on numeric values, tolerance included; the figures
    // formatted here are only for the message.
    if (JBool(l, "excede"))
      throw std::runtime_error(fmt::sprintf("Produto \"%s\": receber %.3f excede pendente de %.3f", JStr(l, "nome"),
                                            quantidade, JFloat(l, "pendente")));
    recebimentos.push_back({item, quantidade});
  }

  // clang-format off
  const TSqlValue entrada = ExecuteScalar(kSqlInserirEntradaDoPedido,
                                          {"idemp", CurrentCompanyID, "idfrn", JInt(cab, "idfrn"), "nome_frn",
                                           JStr(cab, "nome_frn"), "hoje", FormatNow("yyyy-mm-dd"), "idcmp", idcmp});
  // clang-format on
  if (entrada.IsNull() || entrada.AsInt() <= 0) throw std::runtime_error("Falha ao criar entrada de compra");
  // Links the receipt lines below to their header, and is returned as entrada_id.
  const int32_t identrada = entrada.AsInt();

  json::array recebidos;
  for (const auto& r : recebimentos) {
    // clang-format off
    const json::array rows =
        ExecuteQuery(kSqlInserirItemDoPedido, {"identrada", identrada, "item", r.Item, "idcmp", idcmp, "idemp",
                                               CurrentCompanyID, "quantidade", r.Quantidade});
    // clang-format on
    if (rows.empty()) continue;
    const json::object& row = rows.front().as_object();
    json::object o;
    // Taken from the inserted row, so codprd is null when the order line has no product.
    o["codprd"] = row.at("codprd");
    o["nome"] = row.at("nome");
    o["qtde"] = r.Quantidade;
    o["vlrunit"] = row.at("vlrunit");
    recebidos.emplace_back(std::move(o));
  }

  AtualizarStatusPedido(idcmp);
  const TSqlValue novo = ExecuteScalar(kSqlStatusDoPedido, {"idcmp", idcmp, "idemp", CurrentCompanyID});
  // The fallback 'P' is used only if the status comes back NULL.
  const std::string statusPedido = novo.IsNull() ? std::string("P") : novo.AsString();
  scope.Commit();

  // Logged after the commit, so the entry stands for a receipt that was really stored.
  Logger().Info(fmt::sprintf("compras.receber | pedido=%d entrada=%d status=%s", idcmp, identrada, statusPedido));
  json::object d;
  d["entrada_id"] = identrada;
  d["pedido_id"] = idcmp;
  d["status_pedido"] = statusPedido;
  d["itens"] = std::move(recebidos);
  return Ok(fmt::sprintf("Entrada #%d criada — pedido %s", identrada, statusPedido), std::move(d));
}

}  // namespace velmar
