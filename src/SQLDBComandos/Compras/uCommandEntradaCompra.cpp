/*
 * Runs the goods-receipt commands of the session's company, from draft through items and
 * instalments to cancellation. Execute looks the command up in kAcoes and runs its method inside
 * RunActionOwnLog, so a method may report a failure by throwing. The receipt's status steers the
 * rest: 'R', 'P' and 'A' are open and may change, 'C' and 'X' are closed. Adding, removing or
 * registering an item follows one order: open a transaction, lock the open receipt, write the
 * item, work out the status again, commit. Products are matched by TServicoResolverProduto, and an
 * item without an exact match waits as pending.
 */
#include "SQLDBComandos/Compras/uCommandEntradaCompra.h"

#include "Core/uPlatform.h"
#include "Core/uValueConverter.h"
#include "SQLDBComandos/Compras/uCommandProdutoFornecedores.h"
#include "SQLDBComandos/uActionOwnLog.h"
#include "SQLDBComandos/uRowChanges.h"
#include "uLogger.h"

#include <fmt/printf.h>

#include <charconv>
#include <stdexcept>

namespace velmar {

namespace {

// An item change that reached no item of an open receipt of the company.
const char* const kMsgItemForaDeAlcance = "Item não encontrado ou entrada já confirmada/cancelada";

// A macro and not a constant, so that the compiler can join it to the string literals around it.
// The statement using it must name compras.entrada as `e`. A status outside the five known codes
// is shown as its own code.
#define STATUS_LABEL                                                                               \
  "CASE e.status WHEN 'R' THEN 'Rascunho' WHEN 'P' THEN 'Pendente produto'"                        \
  " WHEN 'A' THEN 'Aguardando confirmação' WHEN 'C' THEN 'Confirmado' WHEN 'X' THEN 'Cancelado'" \
  " ELSE e.status END"
// An item is pending while it has no product the receipt's company can see.
#define ITEM_PENDENTE(i)                                             \
  "(COALESCE(" i ".resolver_status, 'PENDING') = 'PENDING' OR " i    \
  ".codprd IS NULL"                                                  \
  " OR NOT EXISTS (SELECT 1 FROM estoque.prdto pp WHERE pp.cod = " i \
  ".codprd"                                                          \
  " AND (pp.codemp = e.idemp OR pp.multemp = 'T')))"

// Zero ids and an empty issue date are stored as null. The entry date has no such guard, so the
// caller must bind a real date there. The status is fixed to 'R', whatever the request says.
const char* const kSqlInserirEntrada =
    "INSERT INTO compras.entrada (idemp, origem, tipo, status, idfrn, nome_frn, ndoc, dtaentrada, dtaemissao,"
    " chnfe, obs, idcmp, codlocstq, dtacd)"
    " VALUES (:idemp, :origem, :tipo, 'R', :idfrn, :nome_frn, :ndoc, CAST(:dtaentrada AS date),"
    " CAST(NULLIF(:dtaemissao, '') AS date), :chnfe, :obs, NULLIF(:idcmp, 0), NULLIF(:codlocstq, 0), NOW())"
    " RETURNING id";

// The company is part of the condition, so another company's receipt looks the same as one that
// does not exist. idfrn and nome_frn are passed on as stored and may be null, unlike the columns
// under COALESCE.
const char* const kSqlCabecalhoEntrada =
    "SELECT e.id, e.idemp, e.origem, e.tipo, e.status, " STATUS_LABEL
    " AS status_label,"
    " COALESCE(e.idcmp, 0) AS idcmp, COALESCE(e.chnfe, '') AS chnfe, COALESCE(e.ndoc, '') AS ndoc,"
    " e.idfrn, e.nome_frn, COALESCE(e.codlocstq, 0) AS codlocstq,"
    " TO_CHAR(e.dtaentrada, 'YYYY-MM-DD') AS dtaentrada, TO_CHAR(e.dtaemissao, 'YYYY-MM-DD') AS dtaemissao,"
    " TO_CHAR(e.dtacd, 'YYYY-MM-DD') AS dtacd, TO_CHAR(e.dtaconfirmacao, 'YYYY-MM-DD HH24:MI') AS dtaconfirmacao,"
    " COALESCE(e.totvlrprod, 0) AS totvlrprod, COALESCE(e.totvlrfrete, 0) AS totvlrfrete,"
    " COALESCE(e.totvlrdsc, 0) AS totvlrdsc, COALESCE(e.totvlrnota, 0) AS totvlrnota,"
    " COALESCE(e.obs, '') AS obs"
    " FROM compras.entrada e"
    " WHERE e.id = :id AND e.idemp = :idemp";

// The product is the one the session's company sees under that code, its
// own first.
const char* const kSqlItensEntrada =
    "SELECT i.id, i.identrada, i.orig_codigo, i.orig_desc, i.orig_gtin, i.orig_ncm, i.orig_unidade,"
    " COALESCE(i.orig_cfop, '') AS orig_cfop, COALESCE(i.cfop_entrada, '') AS cfop_entrada,"
    " i.orig_qtde, i.orig_vlrunit, COALESCE(i.codprd, 0) AS codprd,"
    " COALESCE(p.nome, '') AS nome_produto, COALESCE(p.stactrlsldo, TRUE) AS prd_ctrl_estoque,"
    " CASE WHEN i.codprd IS NULL OR p.cod IS NULL THEN 'PENDING' ELSE i.resolver_status END AS resolver_status,"
    " COALESCE(i.resolver_matched_by, '') AS resolver_matched_by,"
    " i.qtde, i.vlrunit, COALESCE(i.vlrdsc, 0) AS vlrdsc, COALESCE(i.vlrfrete_r, 0) AS vlrfrete_r, i.vlrtot,"
    " COALESCE(i.codund, 0) AS codund, COALESCE(i.fator_conv, 1) AS fator_conv, COALESCE(i.lotefab, '') AS lotefab"
    " FROM compras.entrada_itens i"
    " LEFT JOIN LATERAL (SELECT p.cod, p.nome, p.stactrlsldo FROM estoque.prdto p"
    "   WHERE p.cod = i.codprd AND (p.codemp = :idemp OR p.multemp = 'T')"
    "   ORDER BY (p.codemp = :idemp) DESC LIMIT 1) p ON TRUE"
    " WHERE i.identrada = :id"
    " ORDER BY i.id";

const char* const kSqlFiltroEntradas =
    " FROM compras.entrada e"
    " WHERE e.idemp = :idemp"
    " AND (CASE WHEN CAST(:status AS text) = '' THEN COALESCE(e.status, '') <> 'X'"
    "      WHEN UPPER(CAST(:status AS text)) = 'TODOS' THEN TRUE"
    "      ELSE e.status = :status END)"
    " AND (CAST(:busca AS text) = ''"
    " OR strpos(CAST(e.id AS text), LOWER(:busca)) > 0"
    " OR strpos(LOWER(COALESCE(e.nome_frn, '')), LOWER(:busca)) > 0"
    " OR strpos(LOWER(COALESCE(e.ndoc, '')), LOWER(:busca)) > 0"
    " OR strpos(LOWER(COALESCE(e.chnfe, '')), LOWER(:busca)) > 0)"
    " AND (CAST(:origem AS text) IN ('', 'TODAS') OR e.origem = :origem)"
    " AND (CAST(:tipo AS text) IN ('', 'TODOS') OR e.tipo = :tipo)"
    " AND (CAST(:data_ini AS text) = '' OR e.dtaentrada >= CAST(:data_ini AS date))"
    " AND (CAST(:data_fim AS text) = '' OR e.dtaentrada <= CAST(:data_fim AS date))";

// Only the select list: kSqlFiltroEntradas must follow, as it brings the FROM clause and the alias
// `e` that the subqueries refer to. With three items of which one has no product, qtd_itens is 3
// and qtd_pendentes is 1.
const char* const kSqlListarEntradas =
    "SELECT e.id, e.origem, e.tipo, e.status, " STATUS_LABEL " AS status_label, e.idfrn, e.nome_frn, e.ndoc,"
    " TO_CHAR(e.dtaentrada, 'YYYY-MM-DD') AS dtaentrada, COALESCE(e.totvlrnota, 0) AS totvlrnota,"
    " TO_CHAR(e.dtacd, 'YYYY-MM-DD') AS dtacd,"
    " (SELECT COUNT(*) FROM compras.entrada_itens i WHERE i.identrada = e.id) AS qtd_itens,"
    " (SELECT COUNT(*) FROM compras.entrada_itens i WHERE i.identrada = e.id AND " ITEM_PENDENTE("i") ")"
    " AS qtd_pendentes";

// FOR UPDATE holds the row until the transaction ends, so this has to run inside one. Meanwhile no
// other session can confirm, cancel or restate the receipt, and the open status found here stays
// true for the writes that follow.
const char* const kSqlTravarEntradaAberta =
    "SELECT e.idfrn FROM compras.entrada e"
    " WHERE e.id = :id AND e.idemp = :idemp AND e.status IN ('R', 'P', 'A')"
    " FOR UPDATE";

// The same test for an open receipt but without the lock, for use before a transaction is opened.
// A receipt without a supplier gives 0, which the matcher takes as "no match".
const char* const kSqlFornecedorDaEntrada =
    "SELECT COALESCE(e.idfrn, 0) AS idfrn FROM compras.entrada e"
    " WHERE e.id = :id AND e.idemp = :idemp AND e.status IN ('R', 'P', 'A')";

// The orig_ columns keep the item as it was given, while qtde and vlrunit start as copies of them.
// The total is computed by the database in numeric: 3 units at 2.50 give vlrtot 7.50. A codprd of
// 0 and an empty matched-by text become null.
const char* const kSqlInserirItemEntrada =
    "INSERT INTO compras.entrada_itens (identrada, orig_codigo, orig_desc, orig_gtin, orig_ncm, orig_unidade,"
    " orig_cfop, orig_qtde, orig_vlrunit, codprd, resolver_status, resolver_matched_by, qtde, vlrunit, vlrtot)"
    " VALUES (:identrada, :orig_codigo, :orig_desc, :orig_gtin, :orig_ncm, :orig_unidade, :orig_cfop,"
    " CAST(:orig_qtde AS numeric), CAST(:orig_vlrunit AS numeric), NULLIF(:codprd, 0), :resolver_status,"
    " NULLIF(:resolver_matched_by, ''), CAST(:orig_qtde AS numeric), CAST(:orig_vlrunit AS numeric),"
    " CAST(:orig_qtde AS numeric) * CAST(:orig_vlrunit AS numeric))"
    " RETURNING id";

// Status rules of the item commands, only while the receipt is open.
const char* const kSqlStatusAoAdicionar =
    "UPDATE compras.entrada e SET status ="
    " CASE WHEN EXISTS (SELECT 1 FROM compras.entrada_itens i WHERE i.identrada = e.id AND " ITEM_PENDENTE("i") ")"
    " THEN 'P' ELSE 'A' END"
    " WHERE e.id = :id AND e.idemp = :idemp AND e.status IN ('R', 'P', 'A')";

// Differs from the rule for adding in its first branch: a receipt left without items goes back to
// draft. With two items, one of them pending, removing the pending one gives 'A', and removing the
// last one then gives 'R'.
const char* const kSqlStatusAoRemover =
    "UPDATE compras.entrada e SET status ="
    " CASE WHEN NOT EXISTS (SELECT 1 FROM compras.entrada_itens i WHERE i.identrada = e.id) THEN 'R'"
    " WHEN EXISTS (SELECT 1 FROM compras.entrada_itens i WHERE i.identrada = e.id AND " ITEM_PENDENTE("i") ")"
    " THEN 'P' ELSE 'A' END"
    " WHERE e.id = :id AND e.idemp = :idemp AND e.status IN ('R', 'P', 'A')";

// Has no condition on the company or the status. It relies on the caller having locked the receipt
// first, which checks both.
const char* const kSqlRemoverItem = "DELETE FROM compras.entrada_itens WHERE id = :id AND identrada = :identrada";

// Checks the item, its receipt, the company and the open status in a single statement, so no
// separate lock is taken. Zero rows changed means that one of these did not hold, without telling
// which.
const char* const kSqlAlterarCfopItem =
    "UPDATE compras.entrada_itens i SET cfop_entrada = :cfop"
    " WHERE i.id = :id AND i.identrada = :identrada"
    " AND EXISTS (SELECT 1 FROM compras.entrada e"
    "   WHERE e.id = i.identrada AND e.idemp = :idemp AND e.status IN ('R', 'P', 'A'))";

// Nulls become empty texts and the texts are trimmed, so the caller can test for a missing value
// with empty(). The receipt's status is not tested here; the lock taken afterwards does that.
const char* const kSqlItemParaCadastro =
    "SELECT i.id, i.identrada, COALESCE(i.resolver_status, 'PENDING') AS resolver_status,"
    " COALESCE(TRIM(i.orig_codigo), '') AS orig_codigo, COALESCE(TRIM(i.orig_desc), '') AS orig_desc,"
    " COALESCE(TRIM(i.orig_gtin), '') AS orig_gtin, COALESCE(TRIM(i.orig_ncm), '') AS orig_ncm,"
    " COALESCE(TRIM(i.orig_unidade), '') AS orig_unidade, COALESCE(e.idfrn, 0) AS idfrn"
    " FROM compras.entrada_itens i"
    " JOIN compras.entrada e ON e.id = i.identrada"
    " WHERE i.id = :id AND e.idemp = :idemp";

// Spaces around the name and its case are ignored, so " un " finds "UN". When several units share
// a name, the lowest code wins, which keeps the choice the same on each run.
const char* const kSqlUnidadePorNome =
    "SELECT cod FROM estoque.und"
    " WHERE UPPER(TRIM(nome)) = UPPER(TRIM(:nome))"
    " ORDER BY cod LIMIT 1";
// The fallback when the item names no unit or one that is not registered. It gives no row only
// when the unit table is empty.
const char* const kSqlPrimeiraUnidade = "SELECT cod FROM estoque.und ORDER BY cod LIMIT 1";

// Cost and sale price of the new product come from the item, in the
// database's own numbers.
const char* const kSqlCadastrarProdutoDoItem =
    "INSERT INTO estoque.prdto (codemp, nome, tipitns, codbrras, codund, ncm, vlrvnd, vlrcustounit, vlrmaxdesc,"
    " staprod, stactrlsldo, lotectrl, ctrlstq, stqngtv, trvvlrvnd, calcpeso, calcst, multemp, undcnv, estmin, dtacad)"
    " SELECT :idemp, TRIM(i.orig_desc), '0', NULLIF(TRIM(i.orig_gtin), ''), :codund, NULLIF(TRIM(i.orig_ncm), ''),"
    " 0, COALESCE(i.orig_vlrunit, 0), 0, TRUE, :stactrlsldo, FALSE, TRUE, 'N', FALSE, FALSE, FALSE, 'T', 1, 0, NOW()"
    " FROM compras.entrada_itens i WHERE i.id = :id"
    " RETURNING cod";

// The ON CONFLICT target needs a unique index on exactly these three columns. If the supplier's
// code is already linked in this company, the link is moved to the new product and made active
// again instead of failing. Its fator is not in the update list, so an existing link keeps its own
// factor, while a new one starts at 1.
const char* const kSqlVincularProdutoDoItem =
    "INSERT INTO estoque.produto_fornecedores (codemp, codprd, codfrn, cod_frn, desc_frn, und_frn, fator, ativo, dtacd)"
    " SELECT :idemp, :codprd, :codfrn, TRIM(i.orig_codigo), COALESCE(TRIM(i.orig_desc), ''),"
    " COALESCE(TRIM(i.orig_unidade), ''), 1, TRUE, NOW()"
    " FROM compras.entrada_itens i WHERE i.id = :id"
    " ON CONFLICT (codemp, codfrn, cod_frn) DO UPDATE SET codprd = EXCLUDED.codprd, desc_frn = EXCLUDED.desc_frn,"
    " und_frn = EXCLUDED.und_frn, ativo = TRUE, dtaalt = NOW()";

// Sets the working quantity, price and total back to the original figures, together with the
// product. The right-hand sides use the orig_ columns, so the total does not depend on the values
// being replaced.
const char* const kSqlItemAutoCadastrado =
    "UPDATE compras.entrada_itens SET codprd = :codprd, resolver_status = 'AUTO_CREATED',"
    " qtde = orig_qtde, vlrunit = orig_vlrunit, vlrtot = orig_qtde * orig_vlrunit"
    " WHERE id = :id";

const char* const kSqlContarItensPendentes =
    "SELECT COUNT(*) FROM compras.entrada_itens"
    " WHERE identrada = :identrada AND resolver_status = 'PENDING'";

// Moves a receipt on only from 'P'. One that is a draft, already awaiting confirmation or closed
// is left as it is.
const char* const kSqlEntradaProntaParaConfirmar =
    "UPDATE compras.entrada SET status = 'A'"
    " WHERE id = :identrada AND idemp = :idemp AND status = 'P'";

// Reaches only products that the session's company owns. A product shared by another company
// through multemp can be seen on a receipt, but its price is not changed from here.
const char* const kSqlAtualizarPrecoVenda =
    "UPDATE estoque.prdto SET vlrvnd = CAST(:vlrvnd AS numeric)"
    " WHERE cod = :codprd AND codemp = :idemp";

// The descending order on tipo puts "vista" before "prazo". Within each type the earliest due date
// comes first, instalments without a date come last, and the id settles equal dates.
const char* const kSqlListarFaturas =
    "SELECT id, ndup, TO_CHAR(dtavnc, 'YYYY-MM-DD') AS dtavnc, CAST(vlr AS double precision) AS vlr, tipo, tpag, obs"
    " FROM compras.entrada_faturas"
    " WHERE identrada = :identrada AND idemp = :idemp"
    " ORDER BY tipo DESC, dtavnc, id";

// An empty due date is stored as null, since an empty text cannot be cast to a date.
const char* const kSqlInserirFatura =
    "INSERT INTO compras.entrada_faturas (identrada, idemp, ndup, dtavnc, vlr, tipo, tpag, obs)"
    " VALUES (:identrada, :idemp, :ndup, CAST(NULLIF(:dtavnc, '') AS date), CAST(:vlr AS numeric), :tipo, :tpag, :obs)"
    " RETURNING id";

// The id must belong to the given receipt and company, so an instalment cannot be changed through
// another receipt or moved to one.
const char* const kSqlAlterarFatura =
    "UPDATE compras.entrada_faturas SET ndup = :ndup, dtavnc = CAST(NULLIF(:dtavnc, '') AS date),"
    " vlr = CAST(:vlr AS numeric), tipo = :tipo, tpag = :tpag, obs = :obs"
    " WHERE id = :id AND identrada = :identrada AND idemp = :idemp";

const char* const kSqlExcluirFatura = "DELETE FROM compras.entrada_faturas WHERE id = :id AND idemp = :idemp";

// Only open receipts change. A confirmed one keeps its 'C', and for one already cancelled the
// statement does nothing, so it can be repeated.
const char* const kSqlCancelarEntrada =
    "UPDATE compras.entrada SET status = 'X'"
    " WHERE id = :id AND idemp = :idemp AND status IN ('R', 'P', 'A')";

// Exactly four characters that read as a non-zero whole number.
bool CfopValido(const std::string& cfop) {
  // The length is tested on the text because the number alone would lose leading zeros.
  if (cfop.size() != 4) return false;
  int v = 0;
  auto [end, ec] = std::from_chars(cfop.data(), cfop.data() + cfop.size(), v);
  // The end position must be checked as well as the error code, because from_chars stops quietly
  // at the first character it cannot read: "12a4" parses as 12 without an error. "0000" is turned
  // away by the zero test. A minus sign is accepted here, so "-123" passes, and it is the caller's
  // test of the first character that rejects it.
  return ec == std::errc() && end == cfop.data() + cfop.size() && v != 0;
}

}  // namespace

// Logged: an ERROR line "ERRO <action>: ..." before the failure reply.
const TCommandEntradaCompra::TAction<TCommandEntradaCompra> TCommandEntradaCompra::kAcoes[] = {
    {"entrada.iniciar", &TCommandEntradaCompra::ProcessIniciar, "Erro ao iniciar entrada: ", false, false},
    {"entrada.buscar", &TCommandEntradaCompra::ProcessBuscar, "Erro ao buscar entrada: ", false, false},
    {"entrada.listar", &TCommandEntradaCompra::ProcessListar, "Erro ao listar entradas: ", false, false},
    {"entrada.adicionar_item", &TCommandEntradaCompra::ProcessAdicionarItem, "Erro ao adicionar item: ", false, false},
    {"entrada.remover_item", &TCommandEntradaCompra::ProcessRemoverItem, "Erro ao remover item: ", false, false},
    {"entrada.alterar_cfop_item", &TCommandEntradaCompra::ProcessAlterarCfopItem, "Erro ao alterar CFOP: ", false,
     false},
    {"entrada.confirmar", &TCommandEntradaCompra::ProcessConfirmar, "Erro ao confirmar entrada: ", false, false},
    {"entrada.cancelar", &TCommandEntradaCompra::ProcessCancelar, "Erro ao cancelar: ", false, false},
    {"entrada.cadastrar_produto_item", &TCommandEntradaCompra::ProcessCadastrarProdutoItem,
     "Erro ao cadastrar produto: ", false, true},
    {"entrada.atualizar_precos", &TCommandEntradaCompra::ProcessAtualizarPrecos, "Erro ao atualizar preços: ", false,
     true},
    {"entrada.listar_faturas", &TCommandEntradaCompra::ProcessListarFaturas, "Erro ao listar faturas: ", false, false},
    {"entrada.salvar_fatura", &TCommandEntradaCompra::ProcessSalvarFatura, "Erro ao salvar fatura: ", false, false},
    {"entrada.excluir_fatura", &TCommandEntradaCompra::ProcessExcluirFatura, "Erro ao excluir fatura: ", false, false},
    {"entrada.importar_nfe", &TCommandEntradaCompra::ProcessImportarNfe, "Erro ao importar NF-e: ", false, true},
    {"entrada.resolver_item", &TCommandEntradaCompra::ProcessResolverItem, "Erro ao resolver item: ", false, false},
    {"entrada.resolver_todos", &TCommandEntradaCompra::ProcessResolverTodos, "Erro ao resolver itens: ", false, false},
};

TServerResponsePtr TCommandEntradaCompra::Execute(const std::string& command, const json::object& params) {
  Logger().Debug("CommandEntradaCompra: " + LogValue(command));
  // Gives null for a name that is not in the table. That case is answered here with its own
  // status, before the error frame is entered.
  const auto* a = FindAction(kAcoes, command);
  if (!a) return Reply(TRequestStatus::rsInvalidCommand, "Comando desconhecido: " + command);
  return RunActionOwnLog(
      *this, a->FailPrefix,
      [a](const std::exception& e) {
        // Only actions with Logged set write this line; for the others the failure is told in the
        // reply alone.
        if (a->Logged) Logger().Error("ERRO " + std::string(a->Name) + ": " + e.what());
      },
      [&]() -> TServerResponsePtr { return (this->*a->Body)(params); });
}

// True when the receipt exists in the company and is open. Only the presence of a row counts, and
// the supplier it returns is ignored. The lock lasts as long as the transaction, so call it after
// TTransactionScope has been created and before the first write.
bool TCommandEntradaCompra::TravarEntradaAberta(int32_t identrada) {
  return !ExecuteQuery(kSqlTravarEntradaAberta, {"id", identrada, "idemp", CurrentCompanyID}).empty();
}

// The header is read first because it is what ties the receipt to the company. In the items
// statement the company only chooses which product is visible, not which receipt may be read. On
// false neither output is touched.
bool TCommandEntradaCompra::LerEntrada(int32_t identrada, json::object& cabecalho, json::array& itens) {
  json::array rows = ExecuteQuery(kSqlCabecalhoEntrada, {"id", identrada, "idemp", CurrentCompanyID});
  if (rows.empty()) return false;
  cabecalho = std::move(rows.front().as_object());
  itens = ExecuteQuery(kSqlItensEntrada, {"id", identrada, "idemp", CurrentCompanyID});
  return true;
}

// Applies the rule used after adding an item: 'P' while any item is pending, otherwise 'A'. A
// receipt with no items would come out as 'A', so removal uses kSqlStatusAoRemover instead.
void TCommandEntradaCompra::RederivarStatus(int32_t identrada) {
  ExecuteCommand(kSqlStatusAoAdicionar, {"id", identrada, "idemp", CurrentCompanyID});
}

bool TCommandEntradaCompra::IdentificarProduto(int64_t idfrn, const std::string& codigo, const std::string& gtin,
                                               const std::string& ncm, const std::string& desc,
                                               const std::string& unidade, int64_t& codprd, std::string& matchedBy) {
  // The outputs are cleared before the first return, so that a caller who ignores the result does
  // not see a product left over from an earlier item.
  codprd = 0;
  matchedBy.clear();
  // Matching is done within a supplier. Without one there is no attempt, even if the item has a
  // GTIN.
  if (idfrn <= 0) return false;
  json::object req;
  req["codfrn"] = idfrn;
  // Empty values are left out of the request and not sent as empty texts, so the resolver sees
  // only the data that the item really has.
  if (!codigo.empty()) req["cod_frn"] = codigo;
  if (!gtin.empty()) req["gtin"] = gtin;
  if (!ncm.empty()) req["ncm"] = ncm;
  // The description and the unit are sent in lower case, while the codes go exactly as given.
  if (!desc.empty()) req["desc_frn"] = ToLower(desc);
  if (!unidade.empty()) req["und_frn"] = ToLower(unidade);
  const TServerResponsePtr r = TServicoResolverProduto(*this).Resolver(req);
  // Only an exact match counts. A failed reply and a weaker match both end as "no product", which
  // leaves the item pending for the user instead of stopping the command that asked.
  if (!r || r->Status != TRequestStatus::rsSuccess || JStr(r->Data, "status") != "MATCH_EXACT") return false;
  const json::value* produto = r->Data.if_contains("produto");
  if (!produto || !produto->is_object()) return false;
  codprd = JInt(produto->as_object(), "codprd");
  if (codprd <= 0) return false;
  matchedBy = JStr(r->Data, "matched_by");
  return true;
}

// ---- Drafts ----------------------------------------------------------------------

TServerResponsePtr TCommandEntradaCompra::ProcessIniciar(const json::object& params) {
  // An unknown origin or type falls back to its default and is not refused: "xml" as origem is
  // stored as PEDIDO. Upper case is applied first, so "nfe" is accepted.
  std::string origem = ToUpper(ParamText(params, "origem", "PEDIDO"));
  if (origem != "PEDIDO" && origem != "NFE" && origem != "MANUAL") origem = "PEDIDO";
  std::string tipo = ToUpper(ParamText(params, "tipo", "SEM_NF"));
  if (tipo != "SEM_NF" && tipo != "COM_NF") tipo = "SEM_NF";
  const int32_t idfrn = GetIntField(params, "idfrn", 0);
  if (idfrn == 0) throw std::runtime_error("idfrn é obrigatório");
  std::string dtaentrada = ParamText(params, "dtaentrada");
  // Today's date replaces an empty one, in the form that the statement's date cast reads. Without
  // this the cast would fail on an empty text.
  if (dtaentrada.empty()) dtaentrada = FormatNow("yyyy-mm-dd");
  // clang-format off
  const TSqlValue id = ExecuteScalar(kSqlInserirEntrada, {"idemp",      CurrentCompanyID,
                                                          "origem",     origem,
                                                          "tipo",       tipo,
                                                          "idfrn",      idfrn,
                                                          "nome_frn",   ParamText(params, "nome_frn"),
                                                          "ndoc",       ParamText(params, "ndoc"),
                                                          "dtaentrada", dtaentrada,
                                                          "dtaemissao", ParamText(params, "dtaemissao"),
                                                          "chnfe",      ParamText(params, "chnfe"),
                                                          "obs",        ParamText(params, "obs"),
                                                          "idcmp",      GetIntField(params, "idcmp", 0),
                                                          "codlocstq",  GetIntField(params, "codlocstq", 0)});
  // clang-format on
  if (id.IsNull() || id.AsInt() <= 0) throw std::runtime_error("Falha ao criar entrada");
  json::object d;
  d["id"] = id.AsInt();
  return Ok("Entrada criada (Rascunho)", std::move(d));
}

TServerResponsePtr TCommandEntradaCompra::ProcessBuscar(const json::object& params) {
  const int32_t id = GetIntField(params, "id", 0);
  if (id < 1) throw std::runtime_error("id é obrigatório");
  json::object entrada;
  json::array itens;
  if (!LerEntrada(id, entrada, itens)) return Refusal("Entrada não encontrada");
  // Counts by the status that the items statement worked out, not by the stored column. An item
  // whose product the company cannot see therefore counts as pending too.
  int64_t pendentes = 0;
  for (const auto& v : itens)
    if (JStr(v.as_object(), "resolver_status") == "PENDING") ++pendentes;
  // The move comes after the count because it empties the list that the loop reads.
  entrada["itens"] = std::move(itens);
  entrada["qtd_pendentes"] = pendentes;
  json::object d;
  d["entrada"] = std::move(entrada);
  return Ok("Entrada carregada", std::move(d));
}

TServerResponsePtr TCommandEntradaCompra::ProcessListar(const json::object& params) {
  // Brings the page size into 1 to 200: 0 or -5 becomes 20, and 500 becomes 200. A negative offset
  // starts at the first row.
  int32_t limit = GetIntField(params, "limit", 20);
  if (limit < 1) limit = 20;
  if (limit > 200) limit = 200;
  int32_t offset = GetIntField(params, "offset", 0);
  if (offset < 0) offset = 0;
  // clang-format off
  const TSqlParams filtro{"idemp",    CurrentCompanyID,
                          "status",   ParamText(params, "status"),
                          "busca",    ToLower(ParamText(params, "busca")),
                          "origem",   ToUpper(ParamText(params, "origem")),
                          "tipo",     ToUpper(ParamText(params, "tipo")),
                          "data_ini", ParamText(params, "data_ini"),
                          "data_fim", ParamText(params, "data_fim")};
  // clang-format on
  const int64_t total = ExecuteScalar(std::string("SELECT COUNT(*)") + kSqlFiltroEntradas, filtro).AsInt64();
  // The page needs two parameters that the count statement does not have, so they are added to a
  // copy and the shared filter stays unchanged.
  TSqlParams pagina = filtro;
  pagina.insert(pagina.end(), {"limit", limit, "offset", offset});
  auto r = Ok("Entradas carregadas");
  // The id as second sort key gives receipts created at the same moment a fixed order. Without it
  // a row could appear on two pages or on none.
  r->AddWireMember("entradas", ExecuteRows(std::string(kSqlListarEntradas) + kSqlFiltroEntradas +
                                               " ORDER BY e.dtacd DESC, e.id DESC LIMIT :limit OFFSET :offset",
                                           pagina));
  r->Data["total"] = total;
  return r;
}

// ---- Items -----------------------------------------------------------------------

TServerResponsePtr TCommandEntradaCompra::ProcessAdicionarItem(const json::object& params) {
  const int32_t identrada = GetIntField(params, "identrada", 0);
  if (identrada < 1) throw std::runtime_error("identrada é obrigatório");
  const std::string codigo = ParamText(params, "orig_codigo");
  const std::string desc = ParamText(params, "orig_desc");
  const std::string gtin = ParamText(params, "orig_gtin");
  const std::string ncm = ParamText(params, "orig_ncm");
  const std::string unidade = ParamText(params, "orig_unidade");
  const double qtde = ParamNum(params, "orig_qtde");
  const double vlrunit = ParamNum(params, "orig_vlrunit");

  // Finds the supplier for the matcher and stops early when the receipt is closed, before any
  // matching work. Nothing is locked yet, so this answer can go out of date.
  const json::array receipt = ExecuteQuery(kSqlFornecedorDaEntrada, {"id", identrada, "idemp", CurrentCompanyID});
  if (receipt.empty()) throw std::runtime_error("Entrada não encontrada ou já confirmada/cancelada");
  const int64_t idfrn = JInt(receipt.front().as_object(), "idfrn");

  // The matcher runs on its own connection, before the item is written.
  int64_t codprd = 0;
  std::string matchedBy;
  // A failed match does not refuse the item. It is stored as PENDING without a product and can be
  // resolved later.
  const std::string status =
      IdentificarProduto(idfrn, codigo, gtin, ncm, desc, unidade, codprd, matchedBy) ? "MATCH_EXACT" : "PENDING";

  TTransactionScope scope(*this);
  // The open status is tested again, now under the lock, because the receipt may have been
  // confirmed or cancelled while the matcher was running.
  if (!TravarEntradaAberta(identrada)) throw std::runtime_error("Entrada não encontrada ou já confirmada/cancelada");
  // clang-format off
  const int32_t id = ExecuteScalar(kSqlInserirItemEntrada, {"identrada",
                                                            identrada,
                                                            "orig_codigo",
                                                            codigo,
                                                            "orig_desc",
                                                            desc,
                                                            "orig_gtin",
                                                            gtin,
                                                            "orig_ncm",
                                                            ncm,
                                                            "orig_unidade",
                                                            unidade,
                                                            "orig_cfop",
                                                            ParamText(params, "orig_cfop"),
                                                            "orig_qtde",
                                                            qtde,
                                                            "orig_vlrunit",
                                                            vlrunit,
                                                            "codprd",
                                                            codprd,
                                                            "resolver_status",
                                                            status,
                                                            "resolver_matched_by",
                                                            matchedBy})
                         // clang-format on
                         .AsInt();
  // Must follow the insert, in the same transaction, so that the new item counts. Adding a pending
  // item to a receipt in 'A' takes it back to 'P', and adding a matched one to an empty draft
  // gives 'A'.
  ExecuteCommand(kSqlStatusAoAdicionar, {"id", identrada, "idemp", CurrentCompanyID});
  scope.Commit();

  json::object d;
  d["id"] = id;
  d["resolver_status"] = status;
  d["resolver_matched_by"] = matchedBy;
  // The product is part of the reply only when there was a match, so its absence goes together
  // with the status PENDING.
  if (codprd > 0) d["codprd"] = codprd;
  return Ok("Item adicionado — resolver: " + status, std::move(d));
}

TServerResponsePtr TCommandEntradaCompra::ProcessRemoverItem(const json::object& params) {
  const int32_t id = GetIntField(params, "id", 0);
  const int32_t identrada = GetIntField(params, "identrada", 0);
  if (id < 1 || identrada < 1) return Refusal("id e identrada são obrigatórios");
  TTransactionScope scope(*this);
  // Besides taking the lock, this is the only check that the receipt belongs to the company, as
  // the delete statement does not look at it.
  if (!TravarEntradaAberta(identrada)) return Refusal(kMsgItemForaDeAlcance);
  ExecuteChange(*this, kSqlRemoverItem, {"id", id, "identrada", identrada}, kMsgItemForaDeAlcance);
  // Runs after the delete, so that the removed item no longer affects the status.
  ExecuteCommand(kSqlStatusAoRemover, {"id", identrada, "idemp", CurrentCompanyID});
  scope.Commit();
  return Ok("Item removido");
}

TServerResponsePtr TCommandEntradaCompra::ProcessAlterarCfopItem(const json::object& params) {
  const int32_t id = GetIntField(params, "id", 0);
  const int32_t identrada = GetIntField(params, "identrada", 0);
  if (id < 1 || identrada < 1) throw std::runtime_error("id e identrada são obrigatórios");
  const std::string cfop = ParamText(params, "cfop");
  if (!CfopValido(cfop)) throw std::runtime_error("Informe um CFOP válido com 4 dígitos");
  // "5102" passes the number test but is refused here, because an entry code starts with 1, 2 or
  // 3. Reading cfop[0] needs no check for an empty text, since the length was already tested.
  if (cfop[0] != '1' && cfop[0] != '2' && cfop[0] != '3')
    throw std::runtime_error("CFOP de entrada deve iniciar com 1, 2 ou 3");
  if (ExecuteCommand(kSqlAlterarCfopItem,
                     {"cfop", cfop, "id", id, "identrada", identrada, "idemp", CurrentCompanyID}) == 0)
    throw std::runtime_error(kMsgItemForaDeAlcance);
  return Ok("CFOP alterado para " + cfop);
}

// Product, link and item change together; the receipt stays locked meanwhile.
TServerResponsePtr TCommandEntradaCompra::ProcessCadastrarProdutoItem(const json::object& params) {
  const int32_t idItem = GetIntField(params, "id_item", 0);
  if (idItem < 1) throw std::runtime_error("\"id_item\" é obrigatório");
  const bool ctrlEstoque = JBool(params, "stactrlsldo", true);

  TTransactionScope scope(*this);
  // The request names only the item, so this read supplies the receipt id needed for the lock. It
  // also limits the search to the company's own receipts.
  const json::array rows = ExecuteQuery(kSqlItemParaCadastro, {"id", idItem, "idemp", CurrentCompanyID});
  if (rows.empty()) throw std::runtime_error("Item não encontrado");
  const json::object& item = rows.front().as_object();
  const int32_t identrada = static_cast<int32_t>(JInt(item, "identrada"));
  // A confirmed or cancelled receipt keeps its items as they are.
  if (!TravarEntradaAberta(identrada)) throw std::runtime_error("Item não encontrado");
  const std::string status = JStr(item, "resolver_status");
  // Only a pending item may create a product. One that was matched, or created by an earlier call,
  // already has its product and is refused.
  if (status != "PENDING") throw std::runtime_error("Item já está resolvido (status: " + status + ")");
  const std::string desc = JStr(item, "orig_desc");
  // The description becomes the name of the new product, so an item without one cannot be
  // registered.
  if (desc.empty()) throw std::runtime_error("Descrição do produto não disponível no item");

  // Starts as null, so an item without a unit and one with an unknown unit both reach the fallback
  // below. If "CX" is not registered, the product gets the unit with the lowest code.
  TSqlValue und;
  const std::string unidade = JStr(item, "orig_unidade");
  if (!unidade.empty()) und = ExecuteScalar(kSqlUnidadePorNome, {"nome", unidade});
  if (und.IsNull()) und = ExecuteScalar(kSqlPrimeiraUnidade);
  if (und.IsNull())
    throw std::runtime_error("Nenhuma unidade cadastrada. Cadastre pelo menos uma unidade antes de continuar.");

  // clang-format off
  const TSqlValue cod = ExecuteScalar(kSqlCadastrarProdutoDoItem, {"idemp", CurrentCompanyID, "codund", und.AsInt(),
                                                                   "stactrlsldo", ctrlEstoque, "id", idItem});
  // clang-format on
  if (cod.IsNull() || cod.AsInt() <= 0) throw std::runtime_error("Falha ao criar produto");
  const int32_t codprd = cod.AsInt();

  // The link needs the supplier's code; an item without one gets no link.
  const int64_t idfrn = JInt(item, "idfrn");
  // Both parts of the link's key that come from the receipt must be present. Without them the
  // product is still created, and the reply tells this in vinculo_criado.
  const bool vinculo = idfrn > 0 && !JStr(item, "orig_codigo").empty();
  if (vinculo)
    ExecuteCommand(kSqlVincularProdutoDoItem,
                   {"idemp", CurrentCompanyID, "codprd", codprd, "codfrn", idfrn, "id", idItem});
  ExecuteCommand(kSqlItemAutoCadastrado, {"codprd", codprd, "id", idItem});
  // Counted after the item was marked AUTO_CREATED, so it no longer counts itself. With two
  // pending items the first call leaves 1 and the receipt stays in 'P'; the second leaves 0 and
  // moves it to 'A'.
  const int64_t pendentes = ExecuteScalar(kSqlContarItensPendentes, {"identrada", identrada}).AsInt64();
  if (pendentes == 0)
    ExecuteCommand(kSqlEntradaProntaParaConfirmar, {"identrada", identrada, "idemp", CurrentCompanyID});
  // Product, link, item and status become visible together. A throw at any step above leaves this
  // line unreached.
  scope.Commit();

  json::object d;
  d["codprd"] = codprd;
  d["nome"] = desc;
  d["status"] = "AUTO_CREATED";
  d["vinculo_criado"] = vinculo;
  d["itens_pendentes"] = pendentes;
  return Ok("Produto cadastrado e vinculado com sucesso", std::move(d));
}

TServerResponsePtr TCommandEntradaCompra::ProcessAtualizarPrecos(const json::object& params) {
  // A missing list, a value that is not an array and an empty array are refused alike, before a
  // transaction is opened.
  const json::value* itens = params.if_contains("itens");
  if (!itens || !itens->is_array() || itens->as_array().empty())
    return Refusal("itens é obrigatório e não pode ser vazio");
  int64_t atualizados = 0;
  // One transaction spans the whole list, so an error at a later price does not leave the earlier
  // ones committed.
  TTransactionScope scope(*this);
  for (const json::value& v : itens->as_array()) {
    const json::object* el = v.if_object();
    // An entry that is not an object, or has no positive codprd, is passed over without failing
    // the rest, and it is not counted.
    if (!el) continue;
    const int32_t codprd = GetIntField(*el, "codprd", 0);
    if (codprd <= 0) continue;
    ExecuteCommand(kSqlAtualizarPrecoVenda,
                   {"vlrvnd", ParamNum(*el, "vlrvnd"), "codprd", codprd, "idemp", CurrentCompanyID});
    ++atualizados;
  }
  scope.Commit();
  json::object d;
  d["atualizados"] = atualizados;
  return Ok(CountText("%d preço(s) atualizado(s)", atualizados), std::move(d));
}

// ---- Instalments -----------------------------------------------------------------

TServerResponsePtr TCommandEntradaCompra::ProcessListarFaturas(const json::object& params) {
  const int32_t identrada = GetIntField(params, "identrada", 0);
  if (identrada < 1) throw std::runtime_error("identrada é obrigatório");
  TRowListPtr faturas = ExecuteRows(kSqlListarFaturas, {"identrada", identrada, "idemp", CurrentCompanyID});
  // The count is taken before the list is moved into the reply, since the pointer can no longer be
  // used after that.
  const auto n = static_cast<int64_t>(faturas->Count());
  auto r = Ok("");
  r->AddWireMember("faturas", std::move(faturas));
  r->Data["total"] = n;
  return r;
}

TServerResponsePtr TCommandEntradaCompra::ProcessSalvarFatura(const json::object& params) {
  const int32_t identrada = GetIntField(params, "identrada", 0);
  if (identrada < 1) throw std::runtime_error("identrada é obrigatório");
  const double vlr = ParamNum(params, "vlr");
  // Written as a negation so that NaN is refused too: every comparison with NaN is false, and `vlr
  // <= 0` would let it through.
  if (!(vlr > 0)) throw std::runtime_error("vlr deve ser maior que zero");
  std::string tipo = ToLower(ParamText(params, "tipo", "prazo"));
  // An empty tipo sent by the client means the same as none, so it becomes "prazo" before the
  // check below.
  if (tipo.empty()) tipo = "prazo";
  if (tipo != "prazo" && tipo != "vista") throw std::runtime_error("tipo deve ser \"prazo\" ou \"vista\"");
  const int32_t id = GetIntField(params, "id", 0);
  // clang-format off
  const TSqlParams p{"identrada", identrada,
                     "idemp",     CurrentCompanyID,
                     "ndup",      ParamText(params, "ndup"),
                     "dtavnc",    ParamText(params, "dtavnc"),
                     "vlr",       vlr,
                     "tipo",      tipo,
                     "tpag",      ParamText(params, "tpag"),
                     "obs",       ParamText(params, "obs")};
  // clang-format on
  json::object d;
  // The id chooses the operation: below 1 a new instalment is inserted and its id comes from the
  // database, otherwise the existing one is changed and the given id is returned.
  if (id < 1) {
    d["id"] = ExecuteScalar(kSqlInserirFatura, p).AsInt();
  } else {
    TSqlParams u = p;
    // The id is added to a copy for the update alone, because the insert statement has no ":id".
    u.insert(u.end(), {"id", id});
    ExecuteChange(*this, kSqlAlterarFatura, u, "Fatura não encontrada");
    d["id"] = id;
  }
  return Ok("Fatura salva", std::move(d));
}

TServerResponsePtr TCommandEntradaCompra::ProcessExcluirFatura(const json::object& params) {
  const int32_t id = GetIntField(params, "id", 0);
  if (id < 1) throw std::runtime_error("id é obrigatório");
  // The instalment is found by its id and the company, so the request does not need to name the
  // receipt.
  ExecuteChange(*this, kSqlExcluirFatura, {"id", id, "idemp", CurrentCompanyID}, "Fatura não encontrada");
  return Ok("Fatura excluída");
}

// ---- Cancellation ----------------------------------------------------------------

// A confirmed receipt stays confirmed; the answer is the same.
TServerResponsePtr TCommandEntradaCompra::ProcessCancelar(const json::object& params) {
  const int32_t id = GetIntField(params, "id", 0);
  if (id < 1) throw std::runtime_error("id é obrigatório");
  // Cancelling only sets the status; this statement leaves the items and instalments in place. The
  // number of changed rows is not read, so repeating the call gives the same reply.
  ExecuteCommand(kSqlCancelarEntrada, {"id", id, "idemp", CurrentCompanyID});
  return Ok("Entrada cancelada");
}

}  // namespace velmar
