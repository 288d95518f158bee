// Confirmation of a goods receipt: the one place where a receipt reaches the
// stock ledger, product cost and price, payables, the supplier register, the
// supplier links, the purchase order and the receiving divergences.
//
// It runs in one transaction that first locks the receipt row and re-reads
// its status, so a receipt is posted at most once (a concurrent second
// confirmation waits and then finds it confirmed) and wholly: every item is
// checked before the first write, and any later failure rolls everything
// back. Supplier creation and divergences run in savepoints: their failure
// is logged and never undoes the posting.

#include "SQLDBComandos/Compras/uCommandEntradaCompra.h"

#include "Core/uPlatform.h"
#include "uLogger.h"

#include <fmt/printf.h>

#include <stdexcept>

namespace velmar {

namespace {

// The row lock is held until the transaction ends, so the status read here stays true while the
// receipt is posted. A null status comes back as an empty string, which the confirmation refuses
// as invalid.
const char* const kSqlTravarEntrada =
    "SELECT COALESCE(status, '') AS status FROM compras.entrada"
    " WHERE id = :id AND idemp = :idemp"
    " FOR UPDATE";

// Items sent for repair (CFOP 5915 or 6915) move nothing.
const char* const kSqlRemessaConserto =
    "SELECT COUNT(*) > 0 AND COUNT(*) = COUNT(*) FILTER (WHERE orig_cfop IN ('5915', '6915'))"
    " FROM compras.entrada_itens WHERE identrada = :id";

// An item is pending when its match was never settled (a null status counts as PENDING), when it
// has no product, or when its product is neither the company's own nor shared through multemp. The
// last case also catches a product that was removed or stopped being shared after the item was
// matched.
const char* const kSqlItensPendentes =
    "SELECT i.id, i.orig_codigo, i.orig_desc, i.orig_gtin, i.orig_ncm, i.orig_unidade, i.orig_qtde, i.orig_vlrunit"
    " FROM compras.entrada_itens i"
    " JOIN compras.entrada e ON e.id = i.identrada"
    " WHERE i.identrada = :id"
    " AND (COALESCE(i.resolver_status, 'PENDING') = 'PENDING' OR i.codprd IS NULL"
    " OR NOT EXISTS (SELECT 1 FROM estoque.prdto p WHERE p.cod = i.codprd"
    " AND (p.codemp = e.idemp OR p.multemp = 'T')))"
    " ORDER BY i.id";

// Names are compared without regard to case; when several suppliers share a name, the lowest code
// is taken, so repeated confirmations settle on the same one.
const char* const kSqlFornecedorPorNome =
    "SELECT cod FROM geral.frndor"
    " WHERE codemp = :idemp AND LOWER(nome) = LOWER(:nome)"
    " ORDER BY cod LIMIT 1";
// The register's trigger numbers the new supplier.
const char* const kSqlCriarFornecedor =
    "INSERT INTO geral.frndor (codemp, nome, dtacad) VALUES (:idemp, :nome, CURRENT_DATE)"
    " RETURNING cod";
// The code must reach the receipt row itself, because the payables take their supplier from
// e.idfrn and not from a parameter.
const char* const kSqlFornecedorDaEntrada =
    "UPDATE compras.entrada SET idfrn = :idfrn WHERE id = :id AND idemp = :idemp";

// Fallback for a receipt without a stock location: the company's lowest location code.
const char* const kSqlPrimeiroLocal = "SELECT cod FROM estoque.locstq WHERE codemp = :idemp ORDER BY cod LIMIT 1";

// Kind 'S' is what this document has always been written with; it is
// written already finalised.
const char* const kSqlInserirDocumento =
    "INSERT INTO estoque.entsdaprd (codemp, codlcstq, coduser, numdoc, dtacad, staentsda, staabrfch, hrscad)"
    " SELECT e.idemp, :codlcstq, :coduser, NULLIF(e.ndoc, ''), COALESCE(e.dtaentrada, CURRENT_DATE), 'S', 'F',"
    " LOCALTIME"
    " FROM compras.entrada e WHERE e.id = :id"
    " RETURNING cod";

// Each item becomes a document line, including items whose product keeps no stock; those get no
// movement later in PostarItem.
const char* const kSqlInserirLinhasDocumento =
    "INSERT INTO estoque.entsdaprditens (codentsdaprd, codprd, qtde, lote)"
    " SELECT :codentsdaprd, codprd, qtde, NULL"
    " FROM compras.entrada_itens WHERE identrada = :id"
    " ORDER BY id";

// Cost and price as they were before this item, as exact text.
const char* const kSqlCustoPrecoProduto =
    "SELECT CAST(COALESCE(vlrcustounit, 0) AS text) AS custo, CAST(COALESCE(vlrvnd, 0) AS text) AS preco,"
    " COALESCE(trvvlrvnd, FALSE) AS travado"
    " FROM estoque.prdto WHERE cod = :codprd AND codemp = :idemp";

// The stored balance is read before this item's movement exists.
const char* const kSqlAtualizarCustoMedio =
    "UPDATE estoque.prdto p SET vlrcustounit ="
    " CASE WHEN b.saldo + i.qtde > 0"
    " THEN (b.saldo * COALESCE(p.vlrcustounit, 0) + i.qtde * COALESCE(i.vlrunit, 0)) / (b.saldo + i.qtde)"
    " ELSE COALESCE(i.vlrunit, 0) END"
    " FROM compras.entrada_itens i,"
    " (SELECT COALESCE(SUM(s.stqatual), 0) AS saldo FROM estoque.prdtosald s"
    "  WHERE s.codprdto = :codprd AND s.idemp = :idemp) b"
    " WHERE i.id = :iditem AND p.cod = :codprd AND p.codemp = :idemp";

// The movement carries two dates: dtacad is the day of posting, dtaent the receipt's own entry
// date, or today when it has none.
const char* const kSqlInserirMovimento =
    "INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, codentsdaprd, coduser, dtacad, hrscad, dtaent,"
    " qtdent, qtdesda, histcmp)"
    " SELECT :idemp, i.codprd, :codlcstq, :codentsdaprd, :coduser, CURRENT_DATE, LOCALTIME,"
    " COALESCE(e.dtaentrada, CURRENT_DATE), i.qtde, 0, 'EC ' || COALESCE(e.ndoc, '')"
    " FROM compras.entrada_itens i JOIN compras.entrada e ON e.id = i.identrada"
    " WHERE i.id = :iditem";

// The sale price keeps its margin over the new average cost.
const char* const kSqlAtualizarPrecoPelaMargem =
    "UPDATE estoque.prdto"
    " SET vlrvnd = ROUND(vlrcustounit * (CAST(:preco AS numeric) / NULLIF(CAST(:custo AS numeric), 0)), 2)"
    " WHERE cod = :codprd AND codemp = :idemp"
    " AND CAST(:custo AS numeric) > 0 AND CAST(:preco AS numeric) > 0";

// One payable per instalment, in instalment order; cash ones are written
// paid. Each title names the order the receipt came from.
const char* const kSqlGerarTitulos =
    "INSERT INTO financeiro.tb001 (idemp, iduser, status, tiplnc, tipfav, idfav, dtaemiss, dtavnc, prc, totprc,"
    " vlr, vlrsld, ndoc, obs, idcmp)"
    " SELECT e.idemp, :iduser, CASE WHEN t.tipo = 'vista' THEN 'P' ELSE 'A' END, 'D', 'F', e.idfrn,"
    " COALESCE(e.dtaemissao, e.dtaentrada),"
    " COALESCE(f.dtavnc, CASE WHEN t.tipo = 'vista' THEN COALESCE(e.dtaentrada, CURRENT_DATE)"
    "   ELSE CURRENT_DATE + 30 END),"
    " 1, 1, f.vlr, CASE WHEN t.tipo = 'vista' THEN 0 ELSE f.vlr END, e.ndoc,"
    " CASE WHEN COALESCE(f.ndup, '') <> '' THEN 'Dup.' || f.ndup || ' - Entrada #' || e.id"
    "   ELSE 'Entrada de Compra #' || e.id END,"
    " CASE WHEN e.idcmp >= 1 THEN e.idcmp END"
    " FROM compras.entrada_faturas f"
    " JOIN compras.entrada e ON e.id = f.identrada"
    " CROSS JOIN LATERAL (SELECT COALESCE(NULLIF(LOWER(TRIM(f.tipo)), ''), 'prazo') AS tipo) t"
    " WHERE f.identrada = :id AND f.idemp = :idemp"
    " ORDER BY f.id"
    " RETURNING id";

// The last item of a supplier code wins within one receipt.
const char* const kSqlAtualizarVinculos =
    "INSERT INTO estoque.produto_fornecedores (codemp, codprd, codfrn, cod_frn, desc_frn, fator, ativo, dtacd)"
    " SELECT DISTINCT ON (TRIM(i.orig_codigo)) :idemp, i.codprd, :codfrn, TRIM(i.orig_codigo),"
    " COALESCE(i.orig_desc, ''), 1, TRUE, NOW()"
    " FROM compras.entrada_itens i"
    " WHERE i.identrada = :id AND i.resolver_status = 'MATCH_CONFIRMED'"
    " AND COALESCE(TRIM(i.orig_codigo), '') <> '' AND i.codprd IS NOT NULL"
    " ORDER BY TRIM(i.orig_codigo), i.id DESC"
    " ON CONFLICT (codemp, codfrn, cod_frn) DO UPDATE SET codprd = EXCLUDED.codprd, ativo = TRUE, dtaalt = NOW()";

// A repair receipt passes 0 as the stock document, so the CASE leaves id_entsdaprd as it was
// instead of writing a 0 into it.
const char* const kSqlFecharEntrada =
    "UPDATE compras.entrada SET status = 'C', dtaconfirmacao = NOW(),"
    " id_entsdaprd = CASE WHEN :codentsdaprd > 0 THEN :codentsdaprd ELSE id_entsdaprd END"
    " WHERE id = :id AND idemp = :idemp";

// Only an order in status A moves to F; an order in another status is left untouched, and that is
// no error for the confirmation.
const char* const kSqlFinalizarPedido =
    "UPDATE compras.cmp SET status = 'F' WHERE id = :idcmp AND idemp = :idemp AND status = 'A'";

// ---- Divergences ----
// Only an order of the receipt's own company is compared.
const char* const kSqlPedidoDaEmpresa = "SELECT COUNT(*) FROM compras.cmp WHERE id = :idcmp AND idemp = :idemp";

// Only PENDENTE rows are cleared. A row in another status survives and may meet the same key
// again, which is why the inserts below carry ON CONFLICT and refresh its figures without touching
// its status.
const char* const kSqlLimparDivergencias =
    "DELETE FROM compras.divergencia_recebimento"
    " WHERE identrada = :id AND idemp = :idemp AND status = 'PENDENTE'";

// The order line of an item: the first line of its product.
#define LINHA_DO_PEDIDO                                                         \
  " CROSS JOIN LATERAL (SELECT l.id, l.qtde, l.vlrunit FROM compras.cmpitens l" \
  "   WHERE l.idcmp = :idcmp AND l.idprod = i.codprd ORDER BY l.id LIMIT 1) l"

// The received quantity is summed over all receipts of the order that are not cancelled, this one
// included, not just over the item at hand. With 10 ordered, 4 on an earlier receipt and 3 on this
// one, recebido is 7 and diferenca -3; had this one brought 6, the total would be 10 and no row
// would be written. Two items of one product each get a row with the same total.
const char* const kSqlDivergenciaQuantidade =
    "INSERT INTO compras.divergencia_recebimento (idemp, idcmp, identrada, iditem_pedido, iditem_entrada, codprd,"
    " tipo, esperado, recebido, diferenca)"
    " SELECT :idemp, :idcmp, :id, l.id, i.id, i.codprd, 'QUANTIDADE', COALESCE(l.qtde, 0), r.recebido,"
    " r.recebido - COALESCE(l.qtde, 0)"
    " FROM compras.entrada_itens i" LINHA_DO_PEDIDO
    " CROSS JOIN LATERAL (SELECT COALESCE(SUM(x.qtde), 0) AS recebido FROM compras.entrada_itens x"
    "   JOIN compras.entrada e ON e.id = x.identrada"
    "   WHERE e.idcmp = :idcmp AND e.idemp = :idemp AND COALESCE(e.status, '') <> 'X' AND x.codprd = i.codprd) r"
    " WHERE i.identrada = :id AND ABS(r.recebido - COALESCE(l.qtde, 0)) > 0.001"
    " ON CONFLICT (idemp, identrada, iditem_entrada, tipo) DO UPDATE SET esperado = EXCLUDED.esperado,"
    " recebido = EXCLUDED.recebido, diferenca = EXCLUDED.diferenca, criado_em = NOW()";

// This divergence belongs to the whole receipt, so iditem_entrada is 0 rather than null: nulls
// count as distinct in a unique key by default, and ON CONFLICT would then not recognise the
// earlier row.
const char* const kSqlDivergenciaDocumento =
    "INSERT INTO compras.divergencia_recebimento (idemp, idcmp, identrada, iditem_entrada, tipo, observacao)"
    " SELECT :idemp, :idcmp, e.id, 0, 'DOCUMENTO', 'Entrada com NF-e sem chave informada'"
    " FROM compras.entrada e"
    " WHERE e.id = :id AND e.tipo = 'COM_NF' AND COALESCE(TRIM(e.chnfe), '') = ''"
    " ON CONFLICT (idemp, identrada, iditem_entrada, tipo) DO UPDATE SET observacao = EXCLUDED.observacao,"
    " criado_em = NOW()";

// Differences up to 0.005 are taken as rounding. Against an order price of 10.00, a receipt price
// of 10.004 gives no row, while 10.01 gives one with diferenca 0.01. A missing price counts as 0
// on either side.
const char* const kSqlDivergenciaPreco =
    "INSERT INTO compras.divergencia_recebimento (idemp, idcmp, identrada, iditem_pedido, iditem_entrada, codprd,"
    " tipo, esperado, recebido, diferenca)"
    " SELECT :idemp, :idcmp, :id, l.id, i.id, i.codprd, 'PRECO', COALESCE(l.vlrunit, 0), COALESCE(i.vlrunit, 0),"
    " COALESCE(i.vlrunit, 0) - COALESCE(l.vlrunit, 0)"
    " FROM compras.entrada_itens i" LINHA_DO_PEDIDO
    " WHERE i.identrada = :id AND ABS(COALESCE(i.vlrunit, 0) - COALESCE(l.vlrunit, 0)) > 0.005"
    " ON CONFLICT (idemp, identrada, iditem_entrada, tipo) DO UPDATE SET esperado = EXCLUDED.esperado,"
    " recebido = EXCLUDED.recebido, diferenca = EXCLUDED.diferenca, criado_em = NOW()";

// Covers the items the quantity and price checks drop: their lateral join yields no row when the
// order has no line for the product. The expected quantity is 0 by definition, so the update on
// conflict need not repeat it.
const char* const kSqlDivergenciaProduto =
    "INSERT INTO compras.divergencia_recebimento (idemp, idcmp, identrada, iditem_entrada, codprd,"
    " tipo, esperado, recebido, diferenca, observacao)"
    " SELECT :idemp, :idcmp, :id, i.id, i.codprd, 'PRODUTO', 0, COALESCE(i.qtde, 0), COALESCE(i.qtde, 0),"
    " 'Produto não consta no pedido'"
    " FROM compras.entrada_itens i"
    " WHERE i.identrada = :id AND i.codprd IS NOT NULL"
    " AND NOT EXISTS (SELECT 1 FROM compras.cmpitens l WHERE l.idcmp = :idcmp AND l.idprod = i.codprd)"
    " ON CONFLICT (idemp, identrada, iditem_entrada, tipo) DO UPDATE SET recebido = EXCLUDED.recebido,"
    " diferenca = EXCLUDED.diferenca, criado_em = NOW()";

}  // namespace

// The name is pasted into the SQL text, so callers must pass a fixed, valid identifier. PostgreSQL
// refuses further statements in a transaction after an error until it is rolled back, at least to
// a savepoint; catching the C++ exception alone would not be enough to carry on.
void TCommandEntradaCompra::EmSavepoint(const char* nome, const std::function<void()>& fn,
                                        const std::function<void(const std::exception&)>& falha) {
  ExecuteCommand(std::string("SAVEPOINT ") + nome);
  try {
    fn();
    // The release sits inside the try, so a failure here is also undone and reported through
    // falha.
    ExecuteCommand(std::string("RELEASE SAVEPOINT ") + nome);
  } catch (const std::exception& e) {
    // Back to the savepoint: the transaction is usable again and keeps
    // everything written before it.
    ExecuteCommand(std::string("ROLLBACK TO SAVEPOINT ") + nome);
    // falha runs after the rollback, so it may use the database again; an exception it throws
    // itself would reach the caller.
    falha(e);
  }
}

TServerResponsePtr TCommandEntradaCompra::ProcessConfirmar(const json::object& params) {
  const int32_t id = GetIntField(params, "id", 0);
  // Thrown before the try block, so a missing id is not logged as a failed confirmation.
  if (id < 1) throw std::runtime_error("id é obrigatório");
  try {
    // Only the Commit near the end keeps the work. Each return before it comes ahead of the first
    // write, so a refusal has nothing to undo.
    TTransactionScope scope(*this);
    const json::array trava = ExecuteQuery(kSqlTravarEntrada, {"id", id, "idemp", CurrentCompanyID});
    if (trava.empty()) return Refusal("Entrada não encontrada");
    const std::string status = JStr(trava.front().as_object(), "status");
    if (status == "C") return Refusal("Entrada já confirmada");
    if (status == "X") return Refusal("Entrada cancelada");
    // Catches empty and unknown letters; only the three open statuses go on.
    if (status != "R" && status != "P" && status != "A") return Refusal("Status inválido para confirmação: " + status);

    // Decided before the product check because goods for repair need no matched product. All items
    // must carry a repair CFOP: one ordinary item among them makes the whole receipt post as a
    // purchase. A receipt without items is not a repair either.
    const bool conserto = ExecuteScalar(kSqlRemessaConserto, {"id", id}).AsBool();
    if (!conserto) {
      json::array pendentes = ExecuteQuery(kSqlItensPendentes, {"id", id});
      if (!pendentes.empty()) {
        const auto n = static_cast<int64_t>(pendentes.size());
        json::object d;
        d["status"] = "PENDENTE_PRODUTO";
        d["sucesso"] = false;
        d["pendentes"] = std::move(pendentes);
        // Answered with Ok so that the list of pending items reaches the client; a caller must
        // look at sucesso or status to tell this from a confirmed receipt.
        return Ok(CountText("%d produto(s) precisam ser identificados antes de confirmar a entrada", n), std::move(d));
      }
    }

    json::object cab;
    json::array itens;
    // Read after the lock, so header and items are not taken from a state that a concurrent
    // confirmation has since closed.
    if (!LerEntrada(id, cab, itens)) return Refusal("Entrada não encontrada");

    // Every item is checked before anything is written.
    if (!conserto) {
      for (const auto& v : itens) {
        const json::object& it = v.as_object();
        const int64_t codprd = JInt(it, "codprd");
        if (codprd < 1) continue;
        const double qtde = JFloat(it, "qtde");
        const double vlrunit = JFloat(it, "vlrunit");
        // Written as a negated comparison so that NaN is refused along with zero and negative
        // quantities. A positive quantity is what the averaging in PostarItem relies on.
        if (!(qtde > 0))
          throw std::runtime_error(fmt::sprintf("Quantidade inválida (%.3f) para o produto %d", qtde, codprd));
        // A cost of zero is accepted, as for goods received free; it pulls the average cost down.
        if (vlrunit < 0)
          throw std::runtime_error(
              fmt::sprintf("Custo negativo (%.4f) para o produto %d — verifique o lançamento", vlrunit, codprd));
      }
    }

    int32_t idfrn = static_cast<int32_t>(JInt(cab, "idfrn"));
    // Runs for repair receipts too, and before GerarFinanceiro and AtualizarVinculos, which both
    // need the supplier. If it fails, idfrn stays below 1 and the posting goes on without links.
    if (idfrn < 1) idfrn = GarantirFornecedor(id, idfrn, Trim(JStr(cab, "nome_frn")));

    json::array eventos;
    eventos.emplace_back("entrada.confirmada");
    // Both ids stay 0 when nothing of the kind was created, and go to the client that way.
    int32_t codentsdaprd = 0;
    int32_t idPagar = 0;
    if (conserto) {
      eventos.emplace_back("bem_terceiro.recebido");
    } else {
      int32_t codlocstq = 0;
      codentsdaprd = RegistrarEstoque(id, cab, codlocstq);
      // Items are posted one at a time: when a product appears twice, the second item averages on
      // the cost left by the first.
      for (const auto& v : itens) PostarItem(v.as_object(), codentsdaprd, codlocstq);
      eventos.emplace_back("estoque.movimentado");
      eventos.emplace_back("custo.atualizado");
      // Payables arise only from receipts of tipo COM_NF; for others the instalments are not
      // turned into titles.
      if (JStr(cab, "tipo") == "COM_NF") idPagar = GerarFinanceiro(id);
      if (idPagar > 0) eventos.emplace_back("financeiro.criado");
      AtualizarVinculos(id, idfrn);
    }

    // Closing comes after all mandatory postings, within the same transaction, so status C is
    // never visible without them.
    ExecuteCommand(kSqlFecharEntrada, {"codentsdaprd", codentsdaprd, "id", id, "idemp", CurrentCompanyID});
    const int32_t idcmp = static_cast<int32_t>(JInt(cab, "idcmp"));
    if (idcmp >= 1) ExecuteCommand(kSqlFinalizarPedido, {"idcmp", idcmp, "idemp", CurrentCompanyID});
    // Runs before the Commit so that the divergences are stored together with the posting they
    // describe.
    GerarDivergencias(id, idcmp);
    scope.Commit();

    Logger().Info(fmt::sprintf("EntradaCompra #%d confirmada — entsdaprd=%d pagar=%d", id, codentsdaprd, idPagar));
    json::object d;
    d["status"] = "CONFIRMADO";
    d["sucesso"] = true;
    d["id_entsdaprd"] = codentsdaprd;
    d["id_pagar"] = idPagar;
    d["eventos"] = std::move(eventos);
    return Ok(conserto ? "Recebimento para conserto confirmado sem movimentar estoque, custo ou financeiro"
                       : "Entrada confirmada com sucesso",
              std::move(d));
  } catch (const std::exception& e) {
    // Refusals return normally and are not logged here; exceptions are logged with the receipt id
    // and passed on unchanged.
    Logger().Error(fmt::sprintf("EntradaCompra.Confirmar #%d: %s", id, e.what()));
    throw;
  }
}

// Returns the code found or created, or the idfrn it was given when there is no name or no code
// could be obtained.
int32_t TCommandEntradaCompra::GarantirFornecedor(int32_t identrada, int32_t idfrn, const std::string& nomeFrn) {
  if (nomeFrn.empty()) return idfrn;
  int32_t cod = 0;
  EmSavepoint(
      "garantir_fornecedor",
      [&] {
        // Looks for an existing supplier first, so a receipt with a known name does not create a
        // duplicate in the register.
        TSqlValue v = ExecuteScalar(kSqlFornecedorPorNome, {"idemp", CurrentCompanyID, "nome", nomeFrn});
        if (v.IsNull()) v = ExecuteScalar(kSqlCriarFornecedor, {"idemp", CurrentCompanyID, "nome", nomeFrn});
        cod = v.IsNull() ? 0 : v.AsInt();
        // Linking shares the savepoint with the creation: if the update fails, a supplier just
        // created is undone as well.
        if (cod > 0)
          ExecuteCommand(kSqlFornecedorDaEntrada, {"idfrn", cod, "id", identrada, "idemp", CurrentCompanyID});
      },
      [&](const std::exception& e) {
        // cod may already hold the code of a supplier the rollback has just removed, so it must be
        // cleared before it is tested below.
        cod = 0;
        Logger().Warning(std::string("GarantirFornecedor: ") + e.what());
      });
  if (cod <= 0) {
    Logger().Warning(fmt::sprintf("GarantirFornecedor: não foi possível criar fornecedor \"%s\" para entrada #%d",
                                  nomeFrn, identrada));
    return idfrn;
  }
  Logger().Info(
      fmt::sprintf("GarantirFornecedor: fornecedor \"%s\" cod=%d vinculado à entrada #%d", nomeFrn, cod, identrada));
  return cod;
}

int32_t TCommandEntradaCompra::RegistrarEstoque(int32_t identrada, const json::object& cab, int32_t& codlocstq) {
  codlocstq = static_cast<int32_t>(JInt(cab, "codlocstq"));
  // codlocstq is also the output: the caller passes the location settled here to every PostarItem,
  // so document and movements name the same one.
  if (codlocstq == 0) {
    const TSqlValue loc = ExecuteScalar(kSqlPrimeiroLocal, {"idemp", CurrentCompanyID});
    if (loc.IsNull())
      throw std::runtime_error("Nenhum local de estoque disponível. Cadastre ao menos 1 em Estoque → Locais.");
    codlocstq = loc.AsInt();
  }
  const TSqlValue doc =
      ExecuteScalar(kSqlInserirDocumento, {"codlcstq", codlocstq, "coduser", CurrentUserID, "id", identrada});
  // A null result means the insert produced no document. Going on would leave lines and movements
  // without a header, so the whole confirmation is abandoned.
  if (doc.IsNull() || doc.AsInt() <= 0) throw std::runtime_error("Falha ao registrar entrada de estoque");
  ExecuteCommand(kSqlInserirLinhasDocumento, {"codentsdaprd", doc.AsInt(), "id", identrada});
  return doc.AsInt();
}

// Cost, movement and price of one item whose product keeps stock.
void TCommandEntradaCompra::PostarItem(const json::object& item, int32_t codentsdaprd, int32_t codlocstq) {
  const int64_t codprd = JInt(item, "codprd");
  // A missing stock flag counts as true, so an item is skipped only when its product is expressly
  // marked as not keeping stock.
  if (codprd < 1 || !JBool(item, "prd_ctrl_estoque", true)) return;
  const int64_t iditem = JInt(item, "id");
  std::string custo = "0", preco = "0";
  bool travado = false;
  // Must be read before the cost update, since the margin is the old price over the old cost. When
  // no row comes back, as for a product shared by another company, both stay "0" and the guards in
  // the price update leave the price alone.
  const json::array atual = ExecuteQuery(kSqlCustoPrecoProduto, {"codprd", codprd, "idemp", CurrentCompanyID});
  if (!atual.empty()) {
    const json::object& p = atual.front().as_object();
    custo = JStr(p, "custo");
    preco = JStr(p, "preco");
    travado = JBool(p, "travado");
  }
  // With 10 in stock at 5.00 and 10 received at 7.00, the cost becomes (50 + 70) / 20 = 6.00. A
  // former price of 10.00 was twice the old cost, so the price update below makes it 12.00. If
  // stock plus receipt is not above zero, say -15 and 10, no average makes sense and the cost
  // becomes the item's own 7.00.
  ExecuteCommand(kSqlAtualizarCustoMedio, {"codprd", codprd, "idemp", CurrentCompanyID, "iditem", iditem});
  // clang-format off
  ExecuteCommand(kSqlInserirMovimento, {"idemp", CurrentCompanyID, "codlcstq", codlocstq, "codentsdaprd", codentsdaprd,
                                        "coduser", CurrentUserID, "iditem", iditem});
  // clang-format on
  if (!travado)
    ExecuteCommand(kSqlAtualizarPrecoPelaMargem,
                   {"preco", preco, "custo", custo, "codprd", codprd, "idemp", CurrentCompanyID});
}

int32_t TCommandEntradaCompra::GerarFinanceiro(int32_t identrada) {
  // An instalment of tipo vista for 100.00 becomes a title with status P and balance 0; other
  // types, and a blank one read as prazo, give status A with the full 100.00 open. Without a due
  // date, the latter falls due 30 days from today.
  const json::array titulos =
      ExecuteQuery(kSqlGerarTitulos, {"iduser", CurrentUserID, "id", identrada, "idemp", CurrentCompanyID});
  // The client gets a single id, the lowest of the new titles: for 501, 502 and 503 it is 501.
  // Without instalments the result is 0, and the caller reports no financial event.
  int64_t primeiro = 0;
  for (const auto& v : titulos) {
    const int64_t t = JInt(v.as_object(), "id");
    if (primeiro == 0 || t < primeiro) primeiro = t;
  }
  return static_cast<int32_t>(primeiro);
}

// Links need a supplier: without one the confirmed items keep no link.
void TCommandEntradaCompra::AtualizarVinculos(int32_t identrada, int32_t idfrn) {
  if (idfrn < 1) return;
  // A link that already exists for the supplier's code is pointed at the new product and
  // reactivated; its stored description and factor are kept.
  ExecuteCommand(kSqlAtualizarVinculos, {"idemp", CurrentCompanyID, "codfrn", idfrn, "id", identrada});
}

void TCommandEntradaCompra::GerarDivergencias(int32_t identrada, int32_t idcmp) {
  if (idcmp < 1) return;
  // A receipt may name an order that does not belong to the company; it is then confirmed without
  // any comparison.
  if (ExecuteScalar(kSqlPedidoDaEmpresa, {"idcmp", idcmp, "idemp", CurrentCompanyID}).AsInt() == 0) return;
  const TSqlParams p{"idemp", CurrentCompanyID, "idcmp", idcmp, "id", identrada};
  // The deletion of old pending rows lies inside the savepoint too, so if one of the inserts
  // fails, the earlier divergences come back and the posting stands.
  EmSavepoint(
      "gerar_divergencias",
      [&] {
        ExecuteCommand(kSqlLimparDivergencias, {"id", identrada, "idemp", CurrentCompanyID});
        ExecuteCommand(kSqlDivergenciaQuantidade, p);
        ExecuteCommand(kSqlDivergenciaDocumento, p);
        ExecuteCommand(kSqlDivergenciaPreco, p);
        ExecuteCommand(kSqlDivergenciaProduto, p);
      },
      [&](const std::exception& e) {
        Logger().Warning(fmt::sprintf("Divergências da entrada #%d não geradas: %s", identrada, e.what()));
      });
}

}  // namespace velmar
