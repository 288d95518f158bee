/*
 * Creates sales orders, changes their items and lays out their instalments, throwing ERecusaPedido
 * when a request cannot be met. Each item change follows one path in one transaction: lock the
 * order's row, write the item, recompute the totals, then bring the stock reservations in line.
 * The last two steps read the items table, so they must come after the write. Instalments take
 * their own path: the payment term and the order's total give a plan in whole cents that replaces
 * the previous one.
 */
#include "SQLDBComandos/Comercial/uPedidoVendaService.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "uAgendaSync.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <string>
#include <string_view>

namespace velmar {

namespace {

// Order numbers come from the table's own sequence, the one the point of sale's
// tickets use, so numbers never repeat across companies, tickets or concurrent
// creations.
const char* const kSqlProximoPedido = "SELECT nextval(pg_get_serial_sequence('vendas.vnd', 'cod'))";

// Items may remain under a number whose order row is gone, and a new order with that number would
// take them over. NOT EXISTS keeps the delete away from an order that does exist.
const char* const kSqlLimparSobras =
    "DELETE FROM vendas.vnditns WHERE codvnd = :codvnd AND NOT EXISTS (SELECT 1 FROM vendas.vnd WHERE cod = :codvnd)";
const char* const kSqlLimparSobrasParcelas =
    "DELETE FROM vendas.extrcxfrmpgto WHERE codvnd = :codvnd"
    " AND NOT EXISTS (SELECT 1 FROM vendas.vnd WHERE cod = :codvnd)";

// A code of 0 means "none" and is stored as null, and an empty delivery date becomes null where
// the bare cast would fail. The order starts with status 'A' and zero totals, which the item
// methods fill in later.
const char* const kSqlNovoPedido =
    "INSERT INTO vendas.vnd (cod, codemp, stavnd, codcli, codfun, idtbprc, idtipvnd, codprzpgto, idfrmpgto,"
    " idtipdoc, dtalnc, dtaentrg, dsctotvlr, vlrtotbrt, vlrtotliq, obs, infnf)"
    " VALUES (:codvnd, :codemp, 'A', NULLIF(:codcli, 0), NULLIF(:codfun, 0), NULLIF(:idtbprc, 0),"
    " NULLIF(:idtipvnd, 0), NULLIF(:codprzpgto, 0), NULLIF(:idfrmpgto, 0), NULLIF(:idtipdoc, 0), CURRENT_DATE,"
    " CAST(NULLIF(:dtaentrg, '') AS date), :dsctotvlr, 0, 0, :obs, :infnf)";

// Finds no row when the order belongs to another company, so the lock doubles as the ownership
// check.
const char* const kSqlTravarPedido = "SELECT cod FROM vendas.vnd WHERE cod = :codvnd AND codemp = :codemp FOR UPDATE";

// The gross total comes from quantity times unit price, the net one from the stored line totals: 2
// x 10.00 with 3.00 off gives 20.00 and 17.00. SUM over no rows is null, so COALESCE brings both
// back to 0 once the last item is gone.
const char* const kSqlRecalcular =
    "UPDATE vendas.vnd SET"
    " vlrtotbrt = COALESCE((SELECT SUM(qtde * vlrunit) FROM vendas.vnditns WHERE codvnd = :codvnd), 0),"
    " vlrtotliq = COALESCE((SELECT SUM(vlrtot) FROM vendas.vnditns WHERE codvnd = :codvnd), 0)"
    " WHERE cod = :codvnd";

const char* const kSqlProdutoExiste = "SELECT COUNT(*) FROM estoque.prdto WHERE cod = :codprod";

const char* const kSqlInserirItem =
    "INSERT INTO vendas.vnditns (codvnd, codprod, codund, qtde, vlrunit, vlrdsc, vlrtot, hist, xped, nitemped)"
    " VALUES (:codvnd, :codprod, NULLIF(:codund, 0), :qtde, :vlrunit, :vlrdsc, :vlrtot, :hist, :xped, :nitemped)"
    " RETURNING cod";

// The match on codvnd ties the item to the order that was locked; an item of another order is left
// alone. Product and unit are not changed here.
const char* const kSqlAlterarItem =
    "UPDATE vendas.vnditns SET qtde = :qtde, vlrunit = :vlrunit, vlrdsc = :vlrdsc, vlrtot = :vlrtot, hist = :hist"
    " WHERE cod = :cod AND codvnd = :codvnd";

const char* const kSqlExcluirItem = "DELETE FROM vendas.vnditns WHERE cod = :cod AND codvnd = :codvnd";

// ---- Instalments ---------------------------------------------------------------

const char* const kSqlPrazo =
    "SELECT CAST(COALESCE(qtdeprc, 1) AS integer) AS qtdeprc, CAST(COALESCE(qtdedias, 30) AS integer) AS qtdedias,"
    " CAST(COALESCE(qtdedp, 30) AS integer) AS qtdedp"
    " FROM financeiro.przpgto WHERE cod = :cod";

// Uses the net total when it is positive and the gross one otherwise.
const char* const kSqlTotalPedido =
    "SELECT CASE WHEN COALESCE(vlrtotliq, 0) > 0 THEN vlrtotliq ELSE COALESCE(vlrtotbrt, 0) END"
    " FROM vendas.vnd WHERE cod = :codvnd AND codemp = :codemp";

const char* const kSqlHoje = "SELECT CAST(CURRENT_DATE AS text)";

const char* const kSqlApagarParcelas = "DELETE FROM vendas.extrcxfrmpgto WHERE codvnd = :codvnd";

// The cents are cast to numeric before the division: 3334 becomes 33.34, where integer division
// would give 33. Adding an integer to a date adds days, and the due date is returned so that the
// answer shows what was stored.
const char* const kSqlGerarParcela =
    "INSERT INTO vendas.extrcxfrmpgto (codvnd, codfrmpgto, vlrtot, dtavnc, ndoc)"
    " VALUES (:codvnd, NULLIF(:codfrmpgto, 0), CAST(:centavos AS numeric) / 100,"
    " CAST(:base AS date) + CAST(:dias AS integer), '')"
    " RETURNING cod, CAST(dtavnc AS text) AS dtavnc";

// ---- Reservations --------------------------------------------------------------

const char* const kSqlReservaStatus =
    "SELECT COALESCE(stavnd, '') FROM vendas.vnd WHERE cod = :codvnd AND codemp = :codemp";

// Only active reservations are touched, so running it again changes nothing. Status 'F' settles
// them as 'BAIXADA'; any other status passed in cancels them.
const char* const kSqlReservasEncerrar =
    "UPDATE estoque.reserva_pedido SET status = CASE WHEN :stavnd = 'F' THEN 'BAIXADA' ELSE 'CANCELADA' END,"
    " atualizado_em = now()"
    " WHERE idemp = :codemp AND idpedido = :codvnd AND status = 'ATIVA'";

// Cancels reservations of products that no longer have an item with a positive quantity. The
// upsert below sees only products still on the order, so it could not reach these.
const char* const kSqlReservasSemItem =
    "UPDATE estoque.reserva_pedido r SET status = 'CANCELADA', atualizado_em = now()"
    " WHERE r.idemp = :codemp AND r.idpedido = :codvnd AND r.status = 'ATIVA'"
    " AND NOT EXISTS (SELECT 1 FROM vendas.vnditns i WHERE i.codvnd = :codvnd AND i.codprod = r.codprd"
    " AND COALESCE(i.qtde, 0) > 0)";

// Grouping is required: two items of one product, 2 and 3, become a single row of 5, while
// ungrouped rows would make PostgreSQL reject the upsert for touching the same row twice. The
// quantity is replaced, not added to, and a cancelled reservation becomes active again.
const char* const kSqlReservasAtivar =
    "INSERT INTO estoque.reserva_pedido (idemp, idpedido, codprd, quantidade, status, origem, criado_em, atualizado_em)"
    " SELECT :codemp, :codvnd, i.codprod, SUM(i.qtde), 'ATIVA', 'PEDIDO_VENDA', now(), now()"
    " FROM vendas.vnditns i WHERE i.codvnd = :codvnd AND COALESCE(i.qtde, 0) > 0"
    " GROUP BY i.codprod"
    " ON CONFLICT (idemp, idpedido, codprd) DO UPDATE"
    " SET quantidade = EXCLUDED.quantidade, status = 'ATIVA', atualizado_em = now()";

// The base date of an instalment plan: year first or day first, "-" and "/"
// alike. Answers "yyyy-mm-dd", or empty when the text is no date.
std::string DataBaseParcelas(const std::string& texto) {
  // Three runs of digits split by "-" or "/", nothing else.
  std::string_view partes[3];
  size_t inicio = 0;
  for (int i = 0; i < 3; ++i) {
    size_t fim = inicio;
    while (fim < texto.size() && texto[fim] >= '0' && texto[fim] <= '9') ++fim;
    // An empty run means a leading, doubled or trailing separator, as in "2024--05".
    if (fim == inicio) return "";
    partes[i] = std::string_view(texto).substr(inicio, fim - inicio);
    if (i < 2) {
      if (fim >= texto.size() || (texto[fim] != '-' && texto[fim] != '/')) return "";
      inicio = fim + 1;
    } else if (fim != texto.size()) {
      return "";
    }
  }
  // Called only after the length checks below, so at most four digits reach stoi and it cannot
  // overflow.
  const auto numero = [](std::string_view p) { return std::stoi(std::string(p)); };
  const auto curto = [](std::string_view p) { return p.size() == 1 || p.size() == 2; };
  int a = 0, me = 0, d = 0;
  // The place of the four-digit run decides the order: "2024-3-5" and "5/3/2024" both mean 5 March
  // 2024. A two-digit year fits neither branch and is refused.
  if (partes[0].size() == 4 && curto(partes[1]) && curto(partes[2])) {
    a = numero(partes[0]);
    me = numero(partes[1]);
    d = numero(partes[2]);
  } else if (curto(partes[0]) && curto(partes[1]) && partes[2].size() == 4) {
    d = numero(partes[0]);
    me = numero(partes[1]);
    a = numero(partes[2]);
  } else {
    return "";
  }
  // Catches days the month does not have, such as 31/04 or 29/02 outside a leap year.
  const std::chrono::year_month_day ymd{std::chrono::year(a), std::chrono::month(me), std::chrono::day(d)};
  if (!ymd.ok()) return "";
  return fmt::format("{:04d}-{:02d}-{:02d}", a, me, d);
}

}  // namespace

// A total of exactly 0 counts as not given and is worked out: 3 x 10.00 less 5.00 gives 25.00. Any
// other total is kept as sent.
double TPedidoVendaService::TotalItem(const TItemPedido& item) {
  return item.Total == 0.0 ? item.Quantidade * item.Unitario - item.Desconto : item.Total;
}

// The number is drawn first because both clean-ups and the insert need it. The header must bring
// every parameter of the insert except codvnd and codemp, which are added to a copy.
int32_t TPedidoVendaService::Novo(int32_t codemp, const TSqlParams& cabecalho) {
  TTransactionScope scope(FCmd);
  const int32_t codvnd = static_cast<int32_t>(FCmd.ExecuteScalar(kSqlProximoPedido).AsInt64());
  FCmd.ExecuteCommand(kSqlLimparSobras, {"codvnd", codvnd});
  FCmd.ExecuteCommand(kSqlLimparSobrasParcelas, {"codvnd", codvnd});
  TSqlParams campos = cabecalho;
  campos.insert(campos.end(), {"codvnd", codvnd, "codemp", codemp});
  FCmd.ExecuteCommand(kSqlNovoPedido, campos);
  TCommandBase& cmd = FCmd;
  // Registered before Commit but run after it, so the agenda is not touched for an order that was
  // never stored. The lambda holds the command by reference, so the command must still be alive
  // when it runs.
  scope.AfterCommit([&cmd, codemp, codvnd] { SincronizarAgendaPedidoVenda(cmd, codemp, codvnd); });
  scope.Commit();
  return codvnd;
}

// Call it with a transaction open: the row lock ends with the transaction, and it is what makes
// changes to one order's items wait for each other.
void TPedidoVendaService::TravarPedido(int32_t codvnd, int32_t codemp) {
  if (FCmd.ExecuteQuery(kSqlTravarPedido, {"codvnd", codvnd, "codemp", codemp}).empty())
    throw ERecusaPedido("Pedido não encontrado");
}

int64_t TPedidoVendaService::InserirItem(int32_t codvnd, int32_t codemp, const TItemPedido& item) {
  TTransactionScope scope(FCmd);
  TravarPedido(codvnd, codemp);
  // Asked ahead of the insert so the user gets a message naming the product.
  if (FCmd.ExecuteScalar(kSqlProdutoExiste, {"codprod", item.Produto}).AsInt64() == 0)
    throw ERecusaPedido(fmt::format("Produto #{} não encontrado — selecione um produto válido na busca", item.Produto));
  // clang-format off
  const int64_t cod =
      FCmd.ExecuteScalar(kSqlInserirItem,
                         {"codvnd", codvnd, "codprod", item.Produto, "codund", item.Unidade, "qtde", item.Quantidade,
                          "vlrunit", item.Unitario, "vlrdsc", item.Desconto, "vlrtot", TotalItem(item), "hist",
                          item.Historico, "xped", item.XPed, "nitemped", item.NItemPed})
                          // clang-format on
                          .AsInt64();
  RecalcularTotais(codvnd);
  SincronizarReservas(codvnd, codemp);
  scope.Commit();
  return cod;
}

// Returns the number of rows changed, 0 when cod is not an item of this order. Totals and
// reservations are recomputed in that case too.
int32_t TPedidoVendaService::AlterarItem(int32_t cod, int32_t codvnd, int32_t codemp, const TItemPedido& item) {
  TTransactionScope scope(FCmd);
  TravarPedido(codvnd, codemp);
  // clang-format off
  const int32_t n = FCmd.ExecuteCommand(kSqlAlterarItem, {"qtde", item.Quantidade, "vlrunit", item.Unitario, "vlrdsc",
                                                          item.Desconto, "vlrtot", TotalItem(item), "hist",
                                                          item.Historico, "cod", cod, "codvnd", codvnd});
  // clang-format on
  RecalcularTotais(codvnd);
  SincronizarReservas(codvnd, codemp);
  scope.Commit();
  return n;
}

// Deleting an item that is not there is no error; the order is simply recomputed.
void TPedidoVendaService::ExcluirItem(int32_t cod, int32_t codvnd, int32_t codemp) {
  TTransactionScope scope(FCmd);
  TravarPedido(codvnd, codemp);
  FCmd.ExecuteCommand(kSqlExcluirItem, {"cod", cod, "codvnd", codvnd});
  RecalcularTotais(codvnd);
  SincronizarReservas(codvnd, codemp);
  scope.Commit();
}

void TPedidoVendaService::RecalcularTotais(int32_t codvnd) { FCmd.ExecuteCommand(kSqlRecalcular, {"codvnd", codvnd}); }

// Rebuilds the reservations from the order's status and current items rather than from the single
// change made, so it can be repeated freely. The caller must have written its item first.
void TPedidoVendaService::SincronizarReservas(int32_t codvnd, int32_t codemp) {
  const TSqlParams chave{"codvnd", codvnd, "codemp", codemp};
  TTransactionScope scope(FCmd);
  const TSqlValue status = FCmd.ExecuteScalar(kSqlReservaStatus, chave);
  // A missing order or an unset status gives an empty text, which takes the closing branch and
  // cancels what is still active.
  const std::string stavnd = status.IsNull() ? std::string() : status.AsString();
  if (stavnd == "A") {
    FCmd.ExecuteCommand(kSqlReservasSemItem, chave);
    FCmd.ExecuteCommand(kSqlReservasAtivar, chave);
  } else {
    FCmd.ExecuteCommand(kSqlReservasEncerrar, {"codvnd", codvnd, "codemp", codemp, "stavnd", stavnd});
  }
  scope.Commit();
}

TPlanoParcelas TPedidoVendaService::GerarParcelas(int32_t codvnd, int32_t codemp, int32_t codprzpgto,
                                                  int32_t codfrmpgto, double total, const std::string& dtabase) {
  // Only builds the exception; each check throws it, so all refusals share one prefix.
  const auto recusa = [](const std::string& msg) { return ERecusaPedido("Erro ao gerar parcelas: " + msg); };
  if (codvnd < 1) throw recusa("codvnd é obrigatório");
  if (codprzpgto < 1) throw recusa("codprzpgto é obrigatório");
  json::array prazo = FCmd.ExecuteQuery(kSqlPrazo, {"cod", codprzpgto});
  if (prazo.empty()) throw recusa("Prazo de pagamento não encontrado");
  const json::object& p = prazo.front().as_object();
  int64_t n = JInt(p, "qtdeprc", 1);
  // n is a divisor further down, so a term of zero instalments counts as one.
  if (n < 1) n = 1;
  int64_t dias = JInt(p, "qtdedias", 30);
  if (dias < 1) dias = 1;
  // Days from the base date to the first instalment. It has no lower limit as dias has, so 0 makes
  // the first one fall due on the base date.
  const int64_t dp = JInt(p, "qtdedp", 30);

  // Written as !(total > 0) so that NaN is caught too, which total <= 0 would let through. A
  // positive total from the caller wins over the stored one.
  if (!(total > 0)) total = FCmd.ExecuteScalar(kSqlTotalPedido, {"codvnd", codvnd, "codemp", codemp}).AsDouble();
  if (!(total > 0)) throw recusa("Valor do pedido não encontrado ou zero");

  const std::string texto = Trim(dtabase);
  std::string base;
  if (texto.empty()) {
    base = FCmd.ExecuteScalar(kSqlHoje).AsString();
  } else {
    base = DataBaseParcelas(texto);
    if (base.empty()) throw recusa(fmt::format("'{}' não é uma data válida", texto));
  }

  // Whole cents: every instalment but the last gets the cut share, the last the rest.
  TPlanoParcelas plano;
  plano.Quantidade = n;
  // Rounds instead of cutting: 0.29 * 100.0 is slightly below 29 in a double, and a plain cast
  // would lose a cent.
  plano.Centavos = std::llround(total * 100.0);
  const int64_t parcela = plano.Centavos / n;

  TTransactionScope scope(FCmd);
  // The old plan is deleted in the same transaction that writes the new one, so the two are
  // swapped as a whole.
  FCmd.ExecuteCommand(kSqlApagarParcelas, {"codvnd", codvnd});
  for (int64_t i = 1; i <= n; ++i) {
    // For 100.00 in three parts, 10000 / 3 cuts to 3333, and the last instalment is 10000 - 2 *
    // 3333 = 3334, so the parts add up to the total. Due days are dp + (i - 1) * dias: with 30 and
    // 30 they are 30, 60 and 90.
    const int64_t valor = i == n ? plano.Centavos - (n - 1) * parcela : parcela;
    // clang-format off
    json::array linha = FCmd.ExecuteQuery(kSqlGerarParcela, {"codvnd", codvnd, "codfrmpgto", codfrmpgto, "centavos",
                                                             valor, "base", base, "dias", dp + (i - 1) * dias});
    // clang-format on
    const json::object& r = linha.front().as_object();
    json::object obj;
    JAdd(obj, "numero", i);
    JAdd(obj, "dtavnc", json::string(JStr(r, "dtavnc")));
    JAdd(obj, "vlrtot", static_cast<double>(valor) / 100.0);
    JAdd(obj, "cod", JInt(r, "cod"));
    plano.Parcelas.push_back(std::move(obj));
  }
  scope.Commit();
  Logger().Info(
      fmt::format("pedido.gerar_parcelas | vnd={} prazo={} parcelas={} total={:.2f}", codvnd, codprzpgto, n, total));
  return plano;
}

}  // namespace velmar
