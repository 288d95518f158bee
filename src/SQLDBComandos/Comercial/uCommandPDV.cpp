/*
 * Handles the point-of-sale commands: it matches a command name to a handler through a route
 * table, and the handlers here open tickets, add, change and remove their items, and read a ticket
 * back. The SQL statements do the money arithmetic, while the C++ code checks the request, binds
 * values and builds the answer. Every item change keeps one order: open a transaction, lock the
 * ticket and check access to its company, write the line, recompute the ticket's totals, commit. A
 * refusal on the way returns before the commit. Reading a ticket takes no lock and is limited to
 * the session's company.
 */
#include "SQLDBComandos/Comercial/uCommandPDV.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace velmar {

namespace {

// Amounts and quantities go to SQL as decimal texts and are multiplied and
// summed there in numeric, never as binary floats.
std::string Decimal(double v) { return fmt::format("{}", v); }

// A new ticket starts in status 'A' with all its totals at zero; the recalculation after each item
// change fills three of them. NULLIF stores "none", sent as 0, as NULL for customer, employee and
// sale type, and the read query turns a NULL customer back into 0.
const char* const kSqlAbrirVenda =
    "INSERT INTO vendas.vnd (codemp, codcx, codctrlcx, stavnd, codcli, codfun, idtipvnd, coduser, dtalnc, hrslnc,"
    " obs, vlrtotprd, vlrtotbrt, vlrtotliq, vlrtotfch, dsctotprc, dsctotvlr, vlrtotadd)"
    " VALUES (:codemp, :codcx, :codctrlcx, 'A', NULLIF(:codcli, 0), NULLIF(:codfun, 0), NULLIF(:idtipvnd, 0),"
    " :coduser, CURRENT_DATE, CURRENT_TIMESTAMP, :obs, 0, 0, 0, 0, 0, 0, 0)"
    " RETURNING cod";

// The price is returned as text so that it can be bound again in the item insert without passing
// through a double. A product without a price yields '0', and one without a unit yields 0.
const char* const kSqlPrecoProduto =
    "SELECT CAST(COALESCE(vlrvnd, 0) AS text) AS vlrvnd, COALESCE(codund, 0) AS codund"
    " FROM estoque.prdto"
    " WHERE cod = :codprod"
    " LIMIT 1";

// Amounts are bound as text, hence the casts before any arithmetic. With quantity 3, unit price
// 2.50 and discount 0.50, vlrtotb becomes 7.50 and vlrtot 7.00. RETURNING hands back the new key
// and both amounts as stored, which saves a second read.
const char* const kSqlInserirItem =
    "INSERT INTO vendas.vnditns (codvnd, codprod, qtde, vlrunit, vlrdsc, vlrtotb, vlrtot, codund, idsetor, lote, hist)"
    " VALUES (:codvnd, :codprod, CAST(:qtde AS numeric), CAST(:vlrunit AS numeric), CAST(:vlrdsc AS numeric),"
    " CAST(:qtde AS numeric) * CAST(:vlrunit AS numeric),"
    " CAST(:qtde AS numeric) * CAST(:vlrunit AS numeric) - CAST(:vlrdsc AS numeric),"
    " NULLIF(:codund, 0), NULLIF(:idsetor, 0), :lote, :hist)"
    " RETURNING cod, vlrtot, vlrtotb";

// Both keys are needed: an item number that exists, but on another ticket, must count as not
// found.
const char* const kSqlExisteItem = "SELECT cod FROM vendas.vnditns WHERE cod = :coditm AND codvnd = :codvnd";

// The line discount is an amount: it stays as stored when quantity or price change.
const char* const kSqlAlterarItemQtde =
    "UPDATE vendas.vnditns"
    " SET qtde = CAST(:qtde AS numeric), vlrtotb = vlrunit * CAST(:qtde AS numeric),"
    " vlrtot = vlrunit * CAST(:qtde AS numeric) - COALESCE(vlrdsc, 0)"
    " WHERE cod = :coditm AND codvnd = :codvnd"
    " RETURNING vlrtot";

// The right-hand sides of an UPDATE see the row as it was, so qtde is the stored quantity, while
// vlrunit there would still be the old price; that is why the new price is repeated as a
// parameter. With a stored quantity of 4, a discount of 1 and a new price of 3, vlrtotb is 12 and
// vlrtot 11.
const char* const kSqlAlterarItemValor =
    "UPDATE vendas.vnditns"
    " SET vlrunit = CAST(:vlrunit AS numeric), vlrtotb = CAST(:vlrunit AS numeric) * qtde,"
    " vlrtot = CAST(:vlrunit AS numeric) * qtde - COALESCE(vlrdsc, 0)"
    " WHERE cod = :coditm AND codvnd = :codvnd"
    " RETURNING vlrtot";

// An item of another ticket matches no row, and the caller reads the zero row count as "not
// found".
const char* const kSqlRemoverItem = "DELETE FROM vendas.vnditns WHERE cod = :coditm AND codvnd = :codvnd";

// One statement: the sums are those of the items as they stand when it runs.
const char* const kSqlRecalcularTotais =
    "UPDATE vendas.vnd v"
    " SET vlrtotprd = s.liq, vlrtotbrt = s.brt, vlrtotliq = s.liq"
    " FROM (SELECT COALESCE(SUM(vlrtotb), 0) AS brt, COALESCE(SUM(vlrtot), 0) AS liq"
    " FROM vendas.vnditns WHERE codvnd = :codvnd) s"
    " WHERE v.cod = :codvnd"
    " RETURNING s.liq";

// The customer is an outer join, so a ticket without one is still found and has empty customer
// texts. The company is an inner join and supplies ambiente_fiscal: 1 when operacional is 'true',
// and 2 for anything else, NULL included. The column aliases are looked up by name in
// ProcessObterVenda, so the two must change together.
const char* const kSqlObterVenda =
    "SELECT v.cod, COALESCE(v.stavnd, '') AS stavnd, COALESCE(v.codcx, 0) AS codcx,"
    " COALESCE(v.codctrlcx, 0) AS codctrlcx, COALESCE(v.codcli, 0) AS codcli, COALESCE(c.nome, '') AS nomecli,"
    " COALESCE(v.vlrtotliq, 0) AS vlrtotliq, COALESCE(v.vlrtotbrt, 0) AS vlrtotbrt,"
    " CASE WHEN e.operacional = 'true' THEN 1 ELSE 2 END AS ambiente_fiscal,"
    " COALESCE(c.cpf, '') AS cliente_cpf, COALESCE(c.cgc, '') AS cliente_cnpj,"
    " COALESCE(c.endrco, '') AS cliente_endereco, COALESCE(c.bairro, '') AS cliente_bairro,"
    " COALESCE(c.cep, '') AS cliente_cep, COALESCE(c.uf, '') AS cliente_uf,"
    " COALESCE(c.nomemun, '') AS cliente_cidade"
    " FROM vendas.vnd v"
    " LEFT JOIN geral.clientes c ON c.cod = v.codcli"
    " JOIN public.empresa e ON e.cod = v.codemp"
    " WHERE v.cod = :codvnd AND v.codemp = :codemp";

// In this result codund holds the unit's name, not its number. An item without a unit is kept by
// the outer join, while the inner join on the product needs a matching product row. Ordering by
// key gives the lines in the same order on each read.
const char* const kSqlItensVenda =
    "SELECT i.cod, i.codprod, COALESCE(i.qtde, 0) AS qtde, COALESCE(i.vlrunit, 0) AS vlrunit,"
    " COALESCE(i.vlrdsc, 0) AS vlrdsc, COALESCE(i.vlrtot, 0) AS vlrtot, COALESCE(i.vlrtotb, 0) AS vlrtotb,"
    " COALESCE(i.lote, '') AS lote, COALESCE(i.hist, '') AS hist, COALESCE(i.status, '') AS status,"
    " COALESCE(p.ncm, '') AS ncm, COALESCE(p.nome, '') AS nome, COALESCE(u.nome, '') AS codund,"
    " COALESCE(p.codbrras, '') AS codbrras"
    " FROM vendas.vnditns i"
    " JOIN estoque.prdto p ON p.cod = i.codprod"
    " LEFT JOIN estoque.und u ON u.cod = i.codund"
    " WHERE i.codvnd = :codvnd"
    " ORDER BY i.cod";

// Cancelled (101) and voided (151) documents and those in the trash are no
// longer the ticket's fiscal documents. The model is stored as text ('55',
// '65') and answered as a number.
const char* const kSqlDocumentosFiscaisVenda =
    "SELECT id, CAST(mod AS integer) AS mod, nnf, COALESCE(situacao, '') AS situacao, COALESCE(cstat, 0) AS cstat"
    " FROM nfe.nfe"
    " WHERE idemp = :codemp AND idvnd = :codvnd"
    " AND COALESCE(status, 'A') <> 'L' AND COALESCE(cstat, 0) NOT IN (101, 151)"
    " ORDER BY id DESC";

// Every action of the module, in the order they are matched.
constexpr TCommandBase::TAction<TCommandPDV> kRotasPDV[] = {
    {"pdv.listarvendas", &TCommandPDV::ProcessListarVendas},
    {"pdv.listaritens", &TCommandPDV::ProcessListarItensPedido},
    {"pdv.abrirvenda", &TCommandPDV::ProcessAbrirVenda},
    {"pdv.adicionaritem", &TCommandPDV::ProcessAdicionarItem},
    {"pdv.alteraritemqtde", &TCommandPDV::ProcessAlterarItemQtde},
    {"pdv.alteraritemvalor", &TCommandPDV::ProcessAlterarItemValor},
    {"pdv.removeritem", &TCommandPDV::ProcessRemoverItem},
    {"pdv.obtervenda", &TCommandPDV::ProcessObterVenda},
    {"pdv.finalizarvenda", &TCommandPDV::ProcessFinalizarVenda},
    {"pdv.cancelarvenda", &TCommandPDV::ProcessCancelarVenda},
    {"pdv.dividirvenda", &TCommandPDV::ProcessDividirVenda},
    {"pdv.listargrupos", &TCommandPDV::ProcessListarGrupos},
    {"pdv.produtosporgrupo", &TCommandPDV::ProcessProdutosPorGrupo},
    {"pdv.listargruposadmin", &TCommandPDV::ProcessListarGruposAdmin},
    {"pdv.ativargrupo", &TCommandPDV::ProcessAtivarGrupo},
    {"pdv.novogrupo", &TCommandPDV::ProcessNovoGrupo},
    {"pdv.alterargrupo", &TCommandPDV::ProcessAlterarGrupo},
    {"pdv.excluirgrupo", &TCommandPDV::ProcessExcluirGrupo},
    {"pdv.listarformaspgto", &TCommandPDV::ProcessListarFormasPgto},
    {"pdv.listarprazospgto", &TCommandPDV::ProcessListarPrazosPgto},
    {"pdv.caixaaberto", &TCommandPDV::ProcessCaixaAberto},
    {"pdv.buscarprodutos", &TCommandPDV::ProcessBuscarProdutos},
    {"pdv.buscarprodutosmaisvendidos", &TCommandPDV::ProcessBuscarProdutosMaisVendidos},
    {"pdv.carregarparametros", &TCommandPDV::ProcessCarregarParametros},
    {"pdv.buscarcliente", &TCommandPDV::ProcessBuscarCliente},
    {"pdv.buscarfuncionarios", &TCommandPDV::ProcessBuscarFuncionarios},
    {"pdv.sangria", &TCommandPDV::ProcessSangria},
    {"pdv.gerartokenacesso", &TCommandPDV::ProcessGerarTokenAcesso},
    {"pdv.listarvendasabertas", &TCommandPDV::ProcessListarVendasAbertas},
    {"pdv.atualizarobsvenda", &TCommandPDV::ProcessAtualizarObsVenda},
    {"pdv.saldocaixa", &TCommandPDV::ProcessSaldoCaixa},
    {"pdv.entradacaixa", &TCommandPDV::ProcessEntradaCaixa},
};

}  // namespace

// Ping is answered before the route table is consulted. A null from Dispatch means that no route
// took the command, and only then is it refused as invalid.
TServerResponsePtr TCommandPDV::Execute(const std::string& command, const json::object& params) {
  Logger().Debug("TCommandPDV.Execute: " + LogValue(command));
  const std::string cmd = ToLower(command);
  // The lower-cased copy serves this comparison alone; Dispatch gets the command as it was
  // received.
  if (cmd == "pdv.ping") return Ok("pong");
  // Failures are logged under the command as received.
  if (TServerResponsePtr r = Dispatch(command, params, kRotasPDV, "")) return r;
  Logger().Warning("Comando inválido no PDV: " + LogValue(command));
  return Refusal("Comando PDV não reconhecido: " + command, TRequestStatus::rsInvalidCommand);
}

// An item change and the ticket's totals are written together, one change of
// a ticket at a time: the totals always match the items, also when two
// terminals change one ticket at once.
void TCommandPDV::TravarVenda(int32_t codvnd) { LockKey(fmt::format("pdv.venda.{}", codvnd)); }

// Call it inside an open transaction scope and before any write to the ticket. The lock is taken
// first, so the company is read once this caller holds the ticket. False covers both a ticket that
// does not exist and one whose company the user may not enter, and callers answer both with the
// same text.
bool TCommandPDV::TravarVendaAcessivel(int32_t codvnd) {
  TravarVenda(codvnd);
  const TSqlValue codemp = ExecuteScalar("SELECT codemp FROM vendas.vnd WHERE cod = :codvnd", {"codvnd", codvnd});
  // Null means there is no such ticket, or that it has no company; neither can pass the access
  // check.
  if (codemp.IsNull()) return false;
  // The session's own company needs no access lookup (as RequestCompany).
  const int32_t empresa = codemp.AsInt();
  // The test for a positive number keeps a ticket with company 0 from matching a session whose
  // company is also 0; such a ticket goes to CanEnterCompany instead.
  return (empresa > 0 && empresa == CurrentCompanyID) || CanEnterCompany(empresa);
}

// Rewrites the ticket's totals from its items and returns the net sum. Items with gross 10 and 5
// and net 9 and 5 give vlrtotbrt 15, and 14 in both vlrtotprd and vlrtotliq. It has to run after
// the line is written and before the commit, so that the sums include the change and are stored
// with it.
double TCommandPDV::RecalcularTotaisVenda(int32_t codvnd) {
  try {
    json::array rows = ExecuteQuery(kSqlRecalcularTotais, {"codvnd", codvnd});
    // The UPDATE returns no row when the ticket number does not exist. A ticket without items does
    // return a row, with a sum of 0.
    if (rows.empty() || !rows.front().is_object()) return 0;
    return JFloat(rows.front().as_object(), "liq");
  } catch (const std::exception& e) {
    Logger().Error(fmt::format("RecalcularTotaisVenda | codvnd={} | Erro: {}", codvnd, e.what()));
    return 0;
  }
}

// ---- Tickets and items -------------------------------------------------------

TServerResponsePtr TCommandPDV::ProcessAbrirVenda(const json::object& params) {
  return RunAction("pdv.abrirVenda", "Erro ao abrir venda: ", [&]() -> TServerResponsePtr {
    const int32_t codcx = ParamInt(params, "codcx");
    const int32_t codctrlcx = ParamInt(params, "codctrlcx");
    if (codcx <= 0) return Refusal("Caixa é obrigatório para abrir venda");
    if (codctrlcx <= 0) return Refusal("Controle de caixa é obrigatório para abrir venda");
    TServerResponse check;
    int32_t codemp = 0;
    // RequestCompany fills codemp when it succeeds. On failure the general access refusal is
    // answered, and what it left in check is not used.
    if (!RequestCompany(params, "codemp", check, codemp)) return CompanyAccessRefused();
    const int32_t codcli = ParamInt(params, "codcli");
    // Customer 0 means a sale without a customer: it skips this check and is stored as NULL.
    if (codcli > 0 && !CanUseCustomer(codcli)) return Refusal("Cliente não encontrado");

    Logger().Debug(fmt::format("pdv.abrirVenda | codemp={} | codcx={} | codcli={}", codemp, codcx, codcli));
    // clang-format off
    const int32_t codvnd =
        ExecuteScalar(kSqlAbrirVenda, {"codemp", codemp, "codcx", codcx, "codctrlcx", codctrlcx, "codcli", codcli,
                                       "codfun", ParamInt(params, "codfun", CurrentUserID), "idtipvnd",
                                       ParamInt(params, "idtipvnd"), "coduser", CurrentUserID, "obs",
                                       ParamText(params, "obs")})
            // clang-format on
            .AsInt();
    // The key comes from RETURNING, so a value of zero or less means that no ticket was created.
    // The audit entry follows this test and is therefore written just for tickets that were
    // opened.
    if (codvnd <= 0) return Refusal("Falha ao abrir venda");
    Logger().Info(fmt::format("pdv.abrirVenda | Nova venda cod={}", codvnd));
    LogAudit("pdv.abrirVenda", params);

    json::object data;
    JAdd(data, "codvnd", codvnd);
    JAdd(data, "stavnd", "A");
    return Ok("Venda aberta com sucesso", std::move(data));
  });
}

TServerResponsePtr TCommandPDV::ProcessAdicionarItem(const json::object& params) {
  // The request is checked before the transaction starts, so a malformed one never takes the
  // ticket's lock.
  return RunAction("pdv.adicionarItem", "Erro ao adicionar item: ", [&]() -> TServerResponsePtr {
    const int32_t codvnd = ParamInt(params, "codvnd");
    const int32_t codprod = ParamInt(params, "codprod");
    int32_t codund = ParamInt(params, "codund");
    // A request without a quantity adds one unit. ProcessAlterarItemQtde instead defaults to 0,
    // which it refuses, because a change must name its new quantity.
    const double qtde = JFloat(params, "qtde", 1);
    const double vlrunitPedido = JFloat(params, "vlrunit", 0);
    if (codvnd <= 0) return Refusal("Código da venda é obrigatório");
    if (codprod <= 0) return Refusal("Código do produto é obrigatório");
    if (qtde <= 0) return Refusal("Quantidade deve ser maior que zero");
    Logger().Debug(fmt::format("pdv.adicionarItem | codvnd={} | codprod={} | qtde={:g} | vlrunit={:g}", codvnd, codprod,
                               qtde, vlrunitPedido));

    // The scope must be open before the lock is taken and must last until the totals are
    // rewritten. The refusals below leave it without reaching Commit.
    TTransactionScope scope(*this);
    if (!TravarVendaAcessivel(codvnd)) return Refusal("Venda não encontrada");
    // Without a price the product's sale price (and, when none was sent, its
    // unit) is used; a product that does not exist leaves the price as sent.
    std::string vlrunit = Decimal(vlrunitPedido);
    // A negative price also counts as no price and is replaced by the product's own.
    if (vlrunitPedido <= 0) {
      json::array produto = ExecuteQuery(kSqlPrecoProduto, {"codprod", codprod});
      if (!produto.empty() && produto.front().is_object()) {
        const json::object& p = produto.front().as_object();
        // The database's decimal text is passed on unchanged: a stored 12.90 reaches the insert as
        // "12.90".
        vlrunit = JStr(p, "vlrvnd", "0");
        // A unit sent in the request wins over the product's. When a price was sent, this lookup
        // does not run, and a missing unit stays 0 and is stored as NULL.
        if (codund == 0) codund = static_cast<int32_t>(JInt(p, "codund"));
      }
    }

    // clang-format off
    json::array rows = ExecuteQuery(
        kSqlInserirItem, {"codvnd", codvnd, "codprod", codprod, "qtde", Decimal(qtde), "vlrunit", vlrunit, "vlrdsc",
                          Decimal(JFloat(params, "vlrdsc", 0)), "codund", codund, "idsetor",
                          ParamInt(params, "idsetor"), "lote", ParamText(params, "lote"), "hist",
                          ParamText(params, "hist")});
    // clang-format on
    const json::object* item = !rows.empty() && rows.front().is_object() ? &rows.front().as_object() : nullptr;
    const int64_t coditm = item ? JInt(*item, "cod") : 0;
    // A positive key is possible only when item points to a row, so the code below can use item
    // without testing it again.
    if (coditm <= 0) return Refusal("Falha ao adicionar item");
    RecalcularTotaisVenda(codvnd);
    scope.Commit();
    Logger().Info(fmt::format("pdv.adicionarItem | Item cod={} adicionado na venda {}", coditm, codvnd));

    json::object data;
    JAdd(data, "coditm", coditm);
    JAdd(data, "codvnd", codvnd);
    // Both amounts are taken from the inserted row, so the client shows what the database computed
    // and not a sum of its own.
    JAdd(data, "vlrtot", item->at("vlrtot"));
    JAdd(data, "vlrtotb", item->at("vlrtotb"));
    return Ok("Item adicionado com sucesso", std::move(data));
  });
}

// Shared body of the quantity and price changes. The statement in a.Sql must use :coditm, :codvnd
// and the parameter named by a.Campo, and must return vlrtot. Null means success, with vlrtot
// filled; otherwise the refusal to send is returned and vlrtot is left as it was.
TServerResponsePtr TCommandPDV::AlterarItem(int32_t codvnd, int32_t coditm, const TAlteracaoItem& a,
                                            json::value& vlrtot) {
  TTransactionScope scope(*this);
  // The order matters: the item is looked up only once the ticket's lock is held, so another
  // terminal's removal through this module cannot fall between this check and the update. An
  // inaccessible ticket and a missing item get the same text.
  if (!TravarVendaAcessivel(codvnd) || ExecuteQuery(kSqlExisteItem, {"coditm", coditm, "codvnd", codvnd}).empty())
    return Refusal(a.SemItem);
  json::array rows = ExecuteQuery(a.Sql, {"coditm", coditm, "codvnd", codvnd, a.Campo, a.Valor});
  if (rows.empty() || !rows.front().is_object()) return Refusal(a.NaoAlterado);
  RecalcularTotaisVenda(codvnd);
  scope.Commit();
  // The output is set after the commit, so a caller never receives an amount from a change that
  // was not committed.
  vlrtot = rows.front().as_object().at("vlrtot");
  return nullptr;
}

TServerResponsePtr TCommandPDV::ProcessAlterarItemQtde(const json::object& params) {
  return RunAction("pdv.alterarItemQtde", "Erro ao alterar item: ", [&]() -> TServerResponsePtr {
    const int32_t coditm = ParamInt(params, "coditm");
    const int32_t codvnd = ParamInt(params, "codvnd");
    const double qtde = JFloat(params, "qtde", 0);
    if (coditm <= 0) return Refusal("Código do item é obrigatório");
    if (codvnd <= 0) return Refusal("Código da venda é obrigatório");
    if (qtde <= 0) return Refusal("Quantidade deve ser maior que zero");
    Logger().Debug(fmt::format("pdv.alterarItemQtde | coditm={} | qtde={:g}", coditm, qtde));

    json::value vlrtot;
    // The braces fill the statement, parameter name, value and two refusal texts in that order.
    // For a stored price of 2.50 and a discount of 1, a quantity of 4 gives a gross of 10.00 and a
    // vlrtot of 9.00.
    if (auto recusa = AlterarItem(codvnd, coditm,
                                  {kSqlAlterarItemQtde, "qtde", Decimal(qtde), "Item não encontrado na venda",
                                   "Item não encontrado para alteração"},
                                  vlrtot))
      return recusa;
    Logger().Info(fmt::format("pdv.alterarItemQtde | Item {} atualizado para qtde={:g}", coditm, qtde));

    json::object data;
    JAdd(data, "coditm", coditm);
    // The quantity is echoed from the request, while vlrtot is the amount returned by the UPDATE.
    JAdd(data, "qtde", qtde);
    JAdd(data, "vlrtot", std::move(vlrtot));
    return Ok("Quantidade alterada com sucesso", std::move(data));
  });
}

TServerResponsePtr TCommandPDV::ProcessAlterarItemValor(const json::object& params) {
  // Static storage lets the lambdas use the prefix without capturing it. One constant serves both
  // the text given to RunAction and the refusals built here.
  static constexpr std::string_view kPrefixo = "Erro ao alterar valor: ";
  return RunAction("pdv.alterarItemValor", kPrefixo, [&]() -> TServerResponsePtr {
    // Refusals of this action carry the prefix as well, unlike those of the other item actions,
    // which send the bare reason.
    const auto recusa = [](std::string_view motivo) { return Refusal(std::string(kPrefixo) + std::string(motivo)); };
    const int32_t coditm = ParamInt(params, "coditm");
    const int32_t codvnd = ParamInt(params, "codvnd");
    const double vlrunit = JFloat(params, "vlrunit", 0);
    if (coditm <= 0 || codvnd <= 0) return recusa("Venda e item são obrigatórios");
    if (vlrunit <= 0) return recusa("O novo valor deve ser maior que zero");

    json::value vlrtot;
    const std::string prefixo(kPrefixo);
    // AlterarItem sends its refusal texts as given, so the prefix has to be joined to them
    // beforehand.
    if (auto falha = AlterarItem(codvnd, coditm,
                                 {kSqlAlterarItemValor, "vlrunit", Decimal(vlrunit),
                                  prefixo + "Item não encontrado nesta venda", prefixo + "Item não alterado"},
                                 vlrtot))
      return falha;

    json::object data;
    JAdd(data, "coditm", coditm);
    JAdd(data, "vlrunit", vlrunit);
    JAdd(data, "vlrtot", std::move(vlrtot));
    return Ok("Valor do item alterado", std::move(data));
  });
}

TServerResponsePtr TCommandPDV::ProcessRemoverItem(const json::object& params) {
  return RunAction("pdv.removerItem", "Erro ao remover item: ", [&]() -> TServerResponsePtr {
    const int32_t coditm = ParamInt(params, "coditm");
    const int32_t codvnd = ParamInt(params, "codvnd");
    if (coditm <= 0) return Refusal("Código do item é obrigatório");
    if (codvnd <= 0) return Refusal("Código da venda é obrigatório");
    Logger().Debug(fmt::format("pdv.removerItem | coditm={} | codvnd={}", coditm, codvnd));

    TTransactionScope scope(*this);
    // The text is the same as for a missing item, so the answer does not tell whether the ticket
    // exists.
    if (!TravarVendaAcessivel(codvnd)) return Refusal("Item não encontrado para remoção");
    const int32_t afetados = ExecuteCommand(kSqlRemoverItem, {"coditm", coditm, "codvnd", codvnd});
    if (afetados <= 0) return Refusal("Item não encontrado para remoção");
    // Removing the last item leaves nothing to sum, and the COALESCE in the statement then sets
    // the totals to 0 instead of NULL.
    RecalcularTotaisVenda(codvnd);
    scope.Commit();
    Logger().Info(fmt::format("pdv.removerItem | Item {} removido da venda {}", coditm, codvnd));

    json::object data;
    JAdd(data, "coditm", coditm);
    JAdd(data, "afetados", afetados);
    return Ok("Item removido com sucesso", std::move(data));
  });
}

// Unlike the item changes, which accept any company the user can enter, this finds tickets of the
// session's current company alone; others are answered as not found.
TServerResponsePtr TCommandPDV::ProcessObterVenda(const json::object& params) {
  return RunAction("pdv.obterVenda", "Erro ao obter venda: ", [&]() -> TServerResponsePtr {
    const int32_t codvnd = ParamInt(params, "codvnd");
    if (codvnd <= 0) return Refusal("Código da venda é obrigatório");
    const bool conferenciaFiscal = JBool(params, "conferencia_fiscal", false);
    Logger().Debug(fmt::format("pdv.obterVenda | codvnd={}", codvnd));

    // Only tickets of the session's company; the request's "codemp" is not read.
    const TSqlParams chave = {"codvnd", codvnd, "codemp", CurrentCompanyID};
    // The same pair of keys is used again for the fiscal documents, as both statements filter by
    // ticket and company.
    json::array vendas = ExecuteQuery(kSqlObterVenda, chave);
    if (vendas.empty() || !vendas.front().is_object()) return Refusal("Venda não encontrada");
    json::object& venda = vendas.front().as_object();
    TRowListPtr itens = ExecuteRows(kSqlItensVenda, {"codvnd", codvnd});
    // The count is taken now because the list is moved into the response further down, after which
    // itens must not be used.
    const size_t quantos = itens->Count();

    auto r = Ok(fmt::format("Venda {} com {} item(ns)", codvnd, quantos));
    json::object& data = r->Data;
    // Reading with at() throws when a column is absent, so each name listed here must be an alias
    // in kSqlObterVenda.
    for (const char* k : {"cod", "stavnd", "codcx", "codctrlcx", "codcli", "nomecli", "vlrtotliq", "vlrtotbrt"})
      JAdd(data, k, venda.at(k));
    r->AddWireMember("itens", std::move(itens));
    // The fiscal documents cost a further query, which runs only when the request asks for them;
    // otherwise the member is absent from the answer, not empty.
    if (conferenciaFiscal) r->AddWireMember("fiscal_documentos", ExecuteRows(kSqlDocumentosFiscaisVenda, chave));
    JAdd(data, "conferencia_fiscal", 1);
    // clang-format off
    for (const char* k : {"ambiente_fiscal", "cliente_cpf", "cliente_cnpj", "cliente_endereco", "cliente_bairro",
                          "cliente_cep", "cliente_uf", "cliente_cidade"})
      // clang-format on
      JAdd(data, k, venda.at(k));
    Logger().Debug(fmt::format("pdv.obterVenda | venda={} com {} itens retornada", codvnd, quantos));
    return r;
  });
}

}  // namespace velmar
