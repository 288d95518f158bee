// Point of sale: closing, cancelling and splitting tickets. Each action runs
// in one transaction: a failure leaves the tickets, their items, payments and
// stock as they were.
#include "SQLDBComandos/Comercial/uCommandPDV.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace velmar {

namespace {

// Whole cents of an amount sent by the terminal, half away from zero.
int64_t Centavos(double v) { return std::llround(v * 100.0); }

// Cents as a decimal text for SQL ("-0.05", "12.30").
std::string TextoCentavos(int64_t c) {
  // The sign is written apart because integer division drops it: -5 / 100 is 0, so -5 cents would
  // lose its minus. With the absolute value, -5 gives "-", 0 and "05", and 1230 gives "12.30".
  return fmt::format("{}{}.{:02}", c < 0 ? "-" : "", std::llabs(c) / 100, std::llabs(c) % 100);
}

// ComoObjeto hands this out by reference, so it has to outlive each call. A temporary empty object
// there would leave the caller with a dangling reference.
const json::object kVazio;

// An element that is not an object reads as an empty object.
const json::object& ComoObjeto(const json::value& v) { return v.is_object() ? v.as_object() : kVazio; }

// The ids that decide which total each payment is added to. A column that is NULL arrives as 0,
// and a company without a row in this table cannot close tickets at all.
const char* const kSqlParametrosFechamento =
    "SELECT COALESCE(idtipcnt_credito, 0) AS crd, COALESCE(idtipcnt_debito, 0) AS deb,"
    " COALESCE(idtipcnt_carteira, 0) AS cart, COALESCE(idtipcnt_bol, 0) AS bol, COALESCE(idtipcnt_pix, 0) AS pix"
    " FROM vendas.parametros WHERE idemp = :codemp LIMIT 1";

// The gross total leaves the database already in whole cents, so the closing adds and subtracts
// integers. The filter on 'A' makes a missing ticket and a closed one look the same: no row.
const char* const kSqlVendaAberta =
    "SELECT CAST(ROUND(COALESCE(vlrtotbrt, 0) * 100) AS bigint) AS brt, COALESCE(codcx, 0) AS codcx"
    " FROM vendas.vnd WHERE cod = :codvnd AND stavnd = 'A'";

// The amounts travel as decimal text and are cast to numeric, so no binary fraction reaches the
// function. The alias matters: the caller reads the result by the name f_fnlvnd.
const char* const kSqlFecharVenda =
    "SELECT vendas.f_fnlvnd(:codemp, :coduser, :codvnd, :codcx, CURRENT_DATE, '', CAST(:dsc AS numeric),"
    " CAST(:din AS numeric), CAST(:deb AS numeric), CAST(:crd AS numeric), CAST(:cart AS numeric),"
    " CAST(:bol AS numeric), CAST(:pix AS numeric), 0) AS f_fnlvnd";

// The filter on the payment form leaves the due dates of the ticket's other payments alone. The
// two statements after it do the same in their own tables and take the same three parameters.
const char* const kSqlVencBoletoPagamentos =
    "UPDATE vendas.extrcxfrmpgto SET dtavnc = CAST(:dtavnc AS date) WHERE codvnd = :codvnd AND codfrmpgto = :bol";
const char* const kSqlVencBoletoCaixa =
    "UPDATE vendas.extrcaixafrmpgto SET dtavnc = CAST(:dtavnc AS date) WHERE codvnd = :codvnd AND codfrmpgto = :bol";
// Same date and same keys as above, but here the ticket is in idvnd and the payment form in
// idtipdoc.
const char* const kSqlVencBoletoTitulos =
    "UPDATE financeiro.tb001 SET dtavnc = CAST(:dtavnc AS date) WHERE idvnd = :codvnd AND idtipdoc = :bol";

// Reads without a lock, enough to check the company and choose a refusal message. Whether stock
// goes back is decided later, from the status that the cancelling update returns.
const char* const kSqlVendaChave =
    "SELECT COALESCE(stavnd, '') AS stavnd, COALESCE(codemp, 0) AS codemp"
    " FROM vendas.vnd WHERE cod = :codvnd";

// The status moves first and only once: of two cancels at once the second
// waits for the row and then finds it cancelled.
const char* const kSqlCancelarVenda =
    "UPDATE vendas.vnd v SET stavnd = 'C', dtadel = CURRENT_TIMESTAMP"
    " FROM (SELECT cod, stavnd FROM vendas.vnd WHERE cod = :codvnd AND stavnd IN ('A', 'F') FOR UPDATE) o"
    " WHERE v.cod = o.cod AND v.stavnd IN ('A', 'F')"
    " RETURNING o.stavnd";

// Writes one entry movement for each sold item: its quantity goes into qtdent and qtdesda stays 0.
// Items whose product does not control its balance are left out by the join, so a ticket made only
// of those returns no rows. The returned rows serve the log.
const char* const kSqlEstornoEstoque =
    "INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, codentsdaprd, coduser, codvnd, iditensvnd, dtacad, hrscad,"
    " dtaent, qtdent, qtdesda, histcmp)"
    " SELECT :codemp, i.codprod, :codlcstq, :codentsda, :coduser, :codvnd, i.cod, CURRENT_DATE, LOCALTIME,"
    " CURRENT_DATE, i.qtde, 0, 'Estorno venda #' || :codvnd"
    " FROM vendas.vnditns i JOIN estoque.prdto p ON p.cod = i.codprod AND p.stactrlsldo"
    " WHERE i.codvnd = :codvnd AND i.qtde > 0 AND i.codprod > 0"
    " ORDER BY i.cod"
    " RETURNING codprd, CAST(qtdent AS float8) AS qtde";

// Has to run after the stock reversal, which reads the quantities from these same rows.
const char* const kSqlApagarItens = "DELETE FROM vendas.vnditns WHERE codvnd = :codvnd";

const char* const kSqlOrigemDivisao =
    "SELECT COALESCE(stavnd, '') AS stavnd, COALESCE(codemp, 0) AS codemp FROM vendas.vnd WHERE cod = :codvnd";

// Copies register, customer, seller and sale type from the source ticket, storing a 0 code as
// NULL. The totals start at 0 because the ticket has no items yet; they are recalculated once the
// items have moved.
const char* const kSqlNovaVendaDivisao =
    "INSERT INTO vendas.vnd (codemp, codcx, codctrlcx, stavnd, codcli, codfun, idtipvnd, coduser, dtalnc, hrslnc,"
    " obs, vlrtotprd, vlrtotbrt, vlrtotliq, vlrtotfch, dsctotprc, dsctotvlr, vlrtotadd)"
    " SELECT :codemp, NULLIF(codcx, 0), NULLIF(codctrlcx, 0), 'A', NULLIF(codcli, 0), NULLIF(codfun, 0),"
    " NULLIF(idtipvnd, 0), :coduser, CURRENT_DATE, CURRENT_TIMESTAMP, 'Divisão da venda #' || :codvnd,"
    " 0, 0, 0, 0, 0, 0, 0"
    " FROM vendas.vnd WHERE cod = :codvnd"
    " RETURNING cod";

// The quantity to move (capped to the item's) and the share of the item's
// discount it takes, in whole cents rounded half away from zero.
const char* const kSqlItemDivisao =
    "SELECT CAST(LEAST(CAST(:qtde AS numeric), qtde) AS text) AS mover,"
    " CAST(LEAST(CAST(:qtde AS numeric), qtde) AS float8) AS qmover,"
    " (CAST(:qtde AS numeric) >= qtde) AS inteiro,"
    " CAST(CASE WHEN qtde > 0"
    " THEN ROUND(ROUND(COALESCE(vlrdsc, 0) * 100) * LEAST(CAST(:qtde AS numeric), qtde) / qtde) / 100"
    " ELSE 0 END AS text) AS dscmov"
    " FROM vendas.vnditns WHERE cod = :coditm AND codvnd = :codvnd";

// The row keeps its key, quantity and amounts and only changes ticket. The condition on codvnd
// stops an item of some other ticket from being moved.
const char* const kSqlMoverItem = "UPDATE vendas.vnditns SET codvnd = :novo WHERE cod = :coditm AND codvnd = :codvnd";

// In an UPDATE the right-hand sides see the row as it was, so each qtde and vlrdsc here is the old
// value. With 3 units at 10.00, a discount of 1.00 and 1 unit moving with 0.33, the row ends with
// 2 units, discount 0.67, gross 20.00 and net 19.33.
const char* const kSqlReduzirItem =
    "UPDATE vendas.vnditns"
    " SET qtde = qtde - CAST(:mover AS numeric), vlrdsc = COALESCE(vlrdsc, 0) - CAST(:dscmov AS numeric),"
    " vlrtotb = vlrunit * (qtde - CAST(:mover AS numeric)),"
    " vlrtot = vlrunit * (qtde - CAST(:mover AS numeric)) - (COALESCE(vlrdsc, 0) - CAST(:dscmov AS numeric))"
    " WHERE cod = :coditm AND codvnd = :codvnd";

// The counterpart of the reduction above. In the same example the copy gets 1 unit, discount 0.33,
// gross 10.00 and net 9.67, and the two nets add up to the original 29.00. Both statements must be
// given the same quantity and discount, or the parts stop matching the whole.
const char* const kSqlCopiarItem =
    "INSERT INTO vendas.vnditns (codvnd, codprod, qtde, vlrunit, vlrdsc, vlrtotb, vlrtot, codund, idsetor, lote, hist)"
    " SELECT :novo, codprod, CAST(:mover AS numeric), vlrunit, CAST(:dscmov AS numeric),"
    " vlrunit * CAST(:mover AS numeric), vlrunit * CAST(:mover AS numeric) - CAST(:dscmov AS numeric),"
    " codund, idsetor, lote, hist"
    " FROM vendas.vnditns WHERE cod = :coditm AND codvnd = :codvnd";

// Counts what is left on the source ticket after the split; 0 means that everything moved.
const char* const kSqlContarItens = "SELECT COUNT(*) FROM vendas.vnditns WHERE codvnd = :codvnd";
const char* const kSqlFecharOrigem =
    "UPDATE vendas.vnd SET stavnd = 'F', dtafch = CURRENT_TIMESTAMP WHERE cod = :codvnd";

// A due date "YYYY-MM-DD" that exists in the calendar.
bool DataIsoValida(const std::string& texto) {
  // The length and the hyphens are checked first, so the fixed positions used below exist.
  if (texto.size() != 10 || texto[4] != '-' || texto[7] != '-') return false;
  // Covers each position except the two hyphens. Without it atoi would stop at the first other
  // character and read "1x" as 1.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (texto[i] < '0' || texto[i] > '9') return false;
  const int ano = std::atoi(texto.substr(0, 4).c_str());
  const unsigned mes = static_cast<unsigned>(std::atoi(texto.substr(5, 2).c_str()));
  const unsigned dia = static_cast<unsigned>(std::atoi(texto.substr(8, 2).c_str()));
  // The calendar check catches what the digits cannot: 2023-02-29 and month 13 are refused, while
  // 2024-02-29 passes.
  return std::chrono::year_month_day{std::chrono::year{ano}, std::chrono::month{mes}, std::chrono::day{dia}}.ok();
}

}  // namespace

// ---- Closing ------------------------------------------------------------------

TServerResponsePtr TCommandPDV::ProcessFinalizarVenda(const json::object& params) {
  // Checks the request first, then inside one transaction reads the ticket, sorts the payments
  // into six totals in cents, takes the change out of the cash and hands the result to the
  // database function that closes the ticket.
  return RunAction("pdv.finalizarVenda", "Erro ao finalizar venda: ", [&]() -> TServerResponsePtr {
    const int32_t codvnd = ParamInt(params, "codvnd");
    if (codvnd <= 0) return Refusal("Código da venda é obrigatório");
    const json::value* pagamentos = params.if_contains("pagamentos");
    if (!pagamentos || !pagamentos->is_array()) return Refusal("Pagamentos são obrigatórios para finalizar a venda");
    if (pagamentos->as_array().empty()) return Refusal("Informe ao menos uma forma de pagamento");
    TServerResponse check;
    int32_t codemp = 0;
    if (!RequestCompany(params, "codemp", check, codemp)) return CompanyAccessRefused();
    const double dsctotvlr = JFloat(params, "dsctotvlr", 0);

    // A return before Commit gives up whatever was done in the transaction, so the refusals below
    // need no cleanup of their own.
    TTransactionScope scope(*this);
    // Comes before the ticket is read. Keep this order: the open status and the total used below
    // must be the ones found after this call.
    TravarVenda(codvnd);
    json::array par = ExecuteQuery(kSqlParametrosFechamento, {"codemp", codemp});
    if (par.empty() || !par.front().is_object())
      return Refusal(fmt::format("Parâmetros PDV não encontrados para a empresa {}", codemp));
    const json::object& p = par.front().as_object();
    const int64_t idCrd = JInt(p, "crd"), idDeb = JInt(p, "deb"), idCart = JInt(p, "cart"), idBol = JInt(p, "bol"),
                  idPix = JInt(p, "pix");
    json::array venda = ExecuteQuery(kSqlVendaAberta, {"codvnd", codvnd});
    if (venda.empty() || !venda.front().is_object()) return Refusal("Venda não encontrada ou já finalizada");
    const json::object& v = venda.front().as_object();

    // From here on amounts are whole cents. A gross of 50.00 with a discount of 5.00 gives 5000 -
    // 500 = 4500.
    int64_t total = JInt(v, "brt");
    if (dsctotvlr > 0) total -= Centavos(dsctotvlr);
    // A nonzero register in the request wins over the one stored on the ticket.
    const int32_t codcx =
        ParamInt(params, "codcx") != 0 ? ParamInt(params, "codcx") : static_cast<int32_t>(JInt(v, "codcx"));

    int64_t din = 0, deb = 0, crd = 0, cart = 0, bol = 0, pix = 0;
    std::string vencBoleto;
    for (const json::value& item : pagamentos->as_array()) {
      const json::object& pg = ComoObjeto(item);
      // The form may come under either name; codfrmpgto is read only when idforma is missing or 0.
      int64_t forma = GetIntField(pg, "idforma", 0);
      if (forma == 0) forma = GetIntField(pg, "codfrmpgto", 0);
      // Each payment is rounded to cents before it is added, so the sums are exact: 0.10 and 0.20
      // become 10 + 20 = 30.
      const int64_t valor = Centavos(JFloat(pg, "valor", 0));
      // The first id that matches takes the amount. A form that matches none of the five falls
      // through to cash, and so can also give change.
      if (forma == idCrd)
        crd += valor;
      else if (forma == idDeb)
        deb += valor;
      else if (forma == idCart)
        cart += valor;
      else if (forma == idBol) {
        bol += valor;
        // Several boletos add up to one amount but share one due date: the last one filled in
        // wins. A blank date is accepted and leaves the earlier one in place.
        const std::string venc = Trim(JStr(pg, "dtavnc"));
        if (!venc.empty() && !DataIsoValida(venc))
          return Refusal("Data de vencimento do boleto inválida (use AAAA-MM-DD): " + LogValue(venc));
        if (!venc.empty()) vencBoleto = venc;
      } else if (forma == idPix)
        pix += valor;
      else
        din += valor;
    }
    // Change comes out of the cash only, never below 0.
    if (din > 0) {
      // With a total of 4500, 2000 on credit and 3000 in cash, the excess is 500 and the cash
      // drops to 2500. With 5000 on credit and 1000 in cash the excess is 1500, more than the
      // cash, which then stops at 0. A negative excess, when less than the total was paid, changes
      // nothing.
      const int64_t excesso = deb + din + crd + cart + bol + pix - total;
      if (excesso > 0) din = std::max<int64_t>(din - excesso, 0);
    }
    // Logged after the change is taken out, so the figures are the ones the closing function
    // receives.
    Logger().Debug(
        fmt::format("pdv.finalizarVenda | vnd={} | tot={} | din={} | deb={} | crd={} | cart={} | bol={} | pix={}",
                    codvnd, TextoCentavos(total), TextoCentavos(din), TextoCentavos(deb), TextoCentavos(crd),
                    TextoCentavos(cart), TextoCentavos(bol), TextoCentavos(pix)));

    // clang-format off
    json::array fechamento = ExecuteQuery(
        kSqlFecharVenda,
        {"codemp", codemp, "coduser", CurrentUserID, "codvnd", codvnd, "codcx", codcx, "dsc",
         fmt::format("{}", dsctotvlr), "din", TextoCentavos(din), "deb", TextoCentavos(deb), "crd",
         TextoCentavos(crd), "cart", TextoCentavos(cart), "bol", TextoCentavos(bol), "pix", TextoCentavos(pix)});
    // clang-format on
    std::string idsBoleto;
    // Without a usable row the text stays empty, and the reply still carries idsboleto.
    if (!fechamento.empty() && fechamento.front().is_object())
      idsBoleto = JStr(fechamento.front().as_object(), "f_fnlvnd");

    // The boleto's due date belongs to the closing: written in its
    // transaction, so a crash never leaves a closed ticket without it.
    if (bol > 0 && !vencBoleto.empty() && idBol > 0) {
      // One parameter set serves the three updates because they use the same names.
      const TSqlParams chave = {"dtavnc", vencBoleto, "codvnd", codvnd, "bol", idBol};
      ExecuteCommand(kSqlVencBoletoPagamentos, chave);
      ExecuteCommand(kSqlVencBoletoCaixa, chave);
      ExecuteCommand(kSqlVencBoletoTitulos, chave);
    }
    // The audit entry and the log line come after the commit, so they are written only for a
    // closing that was kept.
    scope.Commit();
    LogAudit("pdv.finalizarVenda", params);
    // Back to reais only for the log and the reply; nothing is calculated from this value.
    const double totalReais = static_cast<double>(total) / 100.0;
    Logger().Info(fmt::format("pdv.finalizarVenda | Venda {} fechada via f_fnlvnd. Total={:.2f}", codvnd, totalReais));

    json::object data;
    JAdd(data, "codvnd", codvnd);
    JAdd(data, "vlrtotfch", totalReais);
    JAdd(data, "idsboleto", json::string(idsBoleto));
    JAdd(data, "stavnd", "F");
    return Ok(fmt::format("Venda {} finalizada com sucesso | Total: R$ {:.2f}", codvnd, totalReais), std::move(data));
  });
}

// ---- Cancelling ---------------------------------------------------------------

// Inside the cancel's transaction: a failure fails the cancel, so a closed
// ticket is never cancelled without its stock given back.
void TCommandPDV::GerarMovimentoEstoque(int32_t codvnd, int32_t codemp, int32_t codlcstq, int32_t codentsda) {
  // clang-format off
  json::array rows = ExecuteQuery(kSqlEstornoEstoque, {"codemp", codemp, "codlcstq", codlcstq, "codentsda", codentsda,
                                                       "coduser", CurrentUserID, "codvnd", codvnd});
  // clang-format on
  if (rows.empty()) {
    // Not a failure: the ticket had no item of a product with controlled balance, and the cancel
    // goes on.
    Logger().Debug(fmt::format("GerarMovimentoEstoque | venda={} sem itens com controle de saldo", codvnd));
    return;
  }
  // The movements are already written by the statement above; this loop only logs them.
  for (const json::value& r : rows) {
    if (!r.is_object()) continue;
    Logger().Debug(fmt::format("GerarMovimentoEstoque | prd={} qtde={:g} reversao={}", JInt(r.as_object(), "codprd"),
                               JFloat(r.as_object(), "qtde"), codentsda));
  }
  Logger().Info(fmt::format("GerarMovimentoEstoque | venda={} | {} movimentos gerados | reversao={}", codvnd,
                            rows.size(), codentsda));
}

TServerResponsePtr TCommandPDV::ProcessCancelarVenda(const json::object& params) {
  // Reads the ticket to give a precise refusal, then changes the status with a guarded update,
  // gives the stock back if the ticket had been closed, and deletes the items, all in one
  // transaction.
  return RunAction("pdv.cancelarVenda", "Erro ao cancelar venda: ", [&]() -> TServerResponsePtr {
    const int32_t codvnd = ParamInt(params, "codvnd");
    if (codvnd <= 0) return Refusal("Código da venda é obrigatório");
    TServerResponse check;
    int32_t codemp = 0;
    if (!RequestCompany(params, "codemp", check, codemp)) return CompanyAccessRefused();
    Logger().Debug(fmt::format("pdv.cancelarVenda | codvnd={}", codvnd));

    TTransactionScope scope(*this);
    json::array venda = ExecuteQuery(kSqlVendaChave, {"codvnd", codvnd});
    // A ticket of a company the user cannot enter gets the same answer as one that does not exist,
    // so the reply does not reveal it.
    if (venda.empty() || !venda.front().is_object() ||
        !CanEnterCompany(static_cast<int32_t>(JInt(venda.front().as_object(), "codemp"))))
      return Refusal("Venda não encontrada");
    const std::string status = JStr(venda.front().as_object(), "stavnd");
    if (status == "C") return Refusal("Venda já está cancelada");
    const int32_t codlcstq = ParamInt(params, "codlcstq");
    const int32_t codentsda = ParamInt(params, "codentsdavenda");
    // Only a closed ticket has stock to give back, so an open one can be cancelled without these
    // two codes.
    if (status == "F") {
      if (codlcstq <= 0) return Refusal("Para cancelar venda finalizada é obrigatório informar codlcstq");
      if (codentsda <= 0) return Refusal("Para cancelar venda finalizada é obrigatório informar codentsdavenda");
    }

    json::array cancelada = ExecuteQuery(kSqlCancelarVenda, {"codvnd", codvnd});
    // No row means that the status was no longer 'A' or 'F' when the update reached the ticket,
    // for example because another cancel got there first.
    if (cancelada.empty() || !cancelada.front().is_object()) return Refusal("Venda não encontrada ou já cancelada");
    // The status before the change, as the update found it under its row lock. It takes precedence
    // over the earlier read when deciding about stock.
    const std::string anterior = JStr(cancelada.front().as_object(), "stavnd");
    if (anterior == "F") GerarMovimentoEstoque(codvnd, codemp, codlcstq, codentsda);
    // Must stay after the stock movements, which are built from these items.
    ExecuteCommand(kSqlApagarItens, {"codvnd", codvnd});
    scope.Commit();
    LogAudit("pdv.cancelarVenda", params);
    Logger().Info(fmt::format("pdv.cancelarVenda | Venda {} cancelada", codvnd));

    json::object data;
    JAdd(data, "codvnd", codvnd);
    JAdd(data, "stavnd_anterior", json::string(anterior));
    return Ok(fmt::format("Venda {} cancelada com sucesso", codvnd), std::move(data));
  });
}

// ---- Splitting ----------------------------------------------------------------

TServerResponsePtr TCommandPDV::ProcessDividirVenda(const json::object& params) {
  // Opens a second ticket and moves whole items or parts of items to it, then recalculates both
  // tickets. Unusable entries are skipped, and the split is refused only if none could be moved.
  return RunAction("pdv.dividirVenda", "Erro ao dividir venda: ", [&]() -> TServerResponsePtr {
    const int32_t codvnd = ParamInt(params, "codvnd");
    if (codvnd <= 0) return Refusal("Código da venda de origem é obrigatório");
    const json::value* itens = params.if_contains("itens");
    if (!itens || !itens->is_array() || itens->as_array().empty())
      return Refusal("Informe ao menos um item para dividir a venda");
    TServerResponse check;
    int32_t codemp = 0;
    if (!RequestCompany(params, "codemp", check, codemp)) return CompanyAccessRefused();

    TTransactionScope scope(*this);
    TravarVenda(codvnd);
    json::array origem = ExecuteQuery(kSqlOrigemDivisao, {"codvnd", codvnd});
    if (origem.empty() || !origem.front().is_object() ||
        !CanEnterCompany(static_cast<int32_t>(JInt(origem.front().as_object(), "codemp"))))
      return Refusal("Venda de origem não encontrada");
    // Checked after TravarVenda and before the new ticket is inserted.
    if (JStr(origem.front().as_object(), "stavnd") != "A") return Refusal("Só é possível dividir uma venda aberta");
    Logger().Debug(
        fmt::format("pdv.dividirVenda | origem={} | {} item(ns) a separar", codvnd, itens->as_array().size()));

    // The new ticket has to exist before the items, because its key goes into each row moved or
    // copied.
    const int32_t novo =
        ExecuteScalar(kSqlNovaVendaDivisao, {"codemp", codemp, "coduser", CurrentUserID, "codvnd", codvnd}).AsInt();
    if (novo <= 0) return Refusal("Falha ao criar venda filha para divisão");

    json::array movidos;
    for (const json::value& entrada : itens->as_array()) {
      const json::object& e = ComoObjeto(entrada);
      const int32_t coditm = GetIntField(e, "coditm", 0);
      const double qtde = JFloat(e, "qtde", 0);
      // Entries that are not objects end here too: they read as empty and give 0 for both fields.
      if (coditm <= 0 || qtde <= 0) continue;
      // The quantity goes as its shortest decimal text, so 0.1 reaches the numeric cast as exactly
      // 0.1.
      const TSqlParams chave = {"coditm", coditm, "codvnd", codvnd, "qtde", fmt::format("{}", qtde)};
      // Calculated again for each entry, on the item as the earlier ones left it. If an item of 3
      // is listed twice with 2, the first entry splits off 2, and the second is capped to the
      // remaining 1 and moves the row itself.
      json::array calc = ExecuteQuery(kSqlItemDivisao, chave);
      // No row means that the item is not, or is no longer, on the source ticket.
      if (calc.empty() || !calc.front().is_object()) continue;
      const json::object& c = calc.front().as_object();
      // True when the request covers the whole remaining quantity. The row is then moved, so no
      // item with quantity 0 stays behind.
      const bool inteiro = c.if_contains("inteiro") && c.at("inteiro").is_bool() && c.at("inteiro").as_bool();
      if (inteiro) {
        ExecuteCommand(kSqlMoverItem, {"novo", novo, "coditm", coditm, "codvnd", codvnd});
      } else {
        // clang-format off
        const TSqlParams parte = {"coditm", coditm, "codvnd", codvnd, "mover", JStr(c, "mover"),
                                  "dscmov", JStr(c, "dscmov")};
        // clang-format on
        TSqlParams copia = parte;
        copia.insert(copia.end(), {"novo", novo});
        ExecuteCommand(kSqlCopiarItem, copia);
        ExecuteCommand(kSqlReduzirItem, parte);
      }
      json::object m;
      JAdd(m, "coditm", coditm);
      // Reports the capped quantity: asking for 5 of an item with 3 returns 3.
      JAdd(m, "qtde", JFloat(c, "qmover"));
      movidos.push_back(std::move(m));
    }
    // Nothing moved: the new ticket goes with the rollback.
    if (movidos.empty()) return Refusal("Nenhum item válido para dividir");

    // Both totals wait until the last item has moved, and are written in the same transaction as
    // the items.
    RecalcularTotaisVenda(codvnd);
    RecalcularTotaisVenda(novo);
    // Counted after the moves. A source left without items does not stay open.
    const bool origemFinalizada = ExecuteScalar(kSqlContarItens, {"codvnd", codvnd}).AsInt() == 0;
    if (origemFinalizada) ExecuteCommand(kSqlFecharOrigem, {"codvnd", codvnd});
    scope.Commit();
    LogAudit("pdv.dividirVenda", params);
    // Taken before the list is moved into the reply, where its size could no longer be relied on.
    const size_t quantos = movidos.size();
    Logger().Info(
        fmt::format("pdv.dividirVenda | origem={} -> filha={} | {} item(ns) movido(s)", codvnd, novo, quantos));

    json::object data;
    JAdd(data, "codvndorigem", codvnd);
    JAdd(data, "codvndnovo", novo);
    JAdd(data, "origemfinalizada", origemFinalizada);
    JAdd(data, "itensmovidos", std::move(movidos));
    return Ok(fmt::format("Venda {} dividida — nova venda #{} criada", codvnd, novo), std::move(data));
  });
}

}  // namespace velmar
