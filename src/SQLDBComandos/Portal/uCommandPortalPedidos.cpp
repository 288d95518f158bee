// Customer portal: the catalogue at the customer's prices and orders placed
// as sales orders through the sales-order service in one transaction,
// announced in the inbox once committed. Both run on the customer's portal
// session, whose company and customer they use.

#include "SQLDBComandos/Portal/uCommandPortal.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Comercial/uPedidoVendaService.h"
#include "SQLDBComandos/uAcessoEmpresa.h"
#include "uCaixaEntradaPublisher.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <stdexcept>
#include <vector>

namespace velmar {

namespace {

// Page size used when the request gives none or one below 1; a larger request is cut to
// kLimiteMaximo, so 500 gives 100 rows.
constexpr int32_t kLimitePadrao = 24;
constexpr int32_t kLimiteMaximo = 100;
// Counts cart entries, not quantities. The refusal in ProcessPedidoCriar spells out the number 100
// in its text, so the two have to change together.
constexpr size_t kMaxItensPedido = 100;

// Gives no row when the portal is inactive, orders are switched off or the customer belongs to
// another company; the catalogue is then refused. A customer without a price table reads as 0,
// which PORTAL_PRECO_TABELA takes as "no table".
const char* const kSqlPortalCliente =
    "SELECT p.idemp, COALESCE(c.idtbprc, 0) AS idtbprc"
    " FROM integracao.portal_config p"
    " JOIN geral.clientes c ON c.cod = :codcli AND c.codemp = p.idemp"
    " WHERE p.idemp = :idemp AND p.ativo AND p.habilitar_pedidos";

// Accented letters folded to plain ones (both cases), then lower-cased, so a
// search matches whatever the database's locale makes of lower().
#define PORTAL_SEM_ACENTO(x)                                                                          \
  "LOWER(translate(" x                                                                                \
  ", 'áàâãäéèêëíìîïóòôõöúùûüçÁÀÂÃÄÉÈÊËÍÌÎÏÓÒÔÕÖÚÙÛÜÇ'," \
  " 'aaaaaeeeeiiiiooooouuuucAAAAAEEEEIIIIOOOOOUUUUC'))"

// The company's and the shared active products; without a search only those
// the customer ordered in the last 30 days (latest purchase first). The
// search is matched as plain text (no wildcards), or as the product's code.
const char* const kOrigemCatalogo =
    " FROM ("
    "SELECT p.cod, p.nome, p.codbrras, p.codund, p.codemp, p.vlrvnd,"
    " (SELECT MAX(v.dtalnc) FROM vendas.vnd v"
    " JOIN vendas.vnditns i ON i.codvnd = v.cod"
    " WHERE v.codemp = :idemp AND v.codcli = :codcli AND COALESCE(v.stavnd, '') NOT IN ('C', 'L')"
    " AND v.dtalnc >= CURRENT_DATE - 30 AND i.codprod = p.cod) AS ultima_compra"
    " FROM estoque.prdto p"
    " WHERE (p.codemp = :idemp OR p.multemp = 'T') AND p.staprod) b";
// The alias b belongs to the subquery of kOrigemCatalogo, so this text has to follow it. A code
// must match in full: a search for 12 finds product 12 by its code, and product 120 only if its
// name contains "12".
const char* const kFiltroCatalogo =
    " WHERE CASE WHEN :busca = '' THEN b.ultima_compra IS NOT NULL"
    " ELSE strpos(" PORTAL_SEM_ACENTO("COALESCE(b.nome, '')") ", " PORTAL_SEM_ACENTO("CAST(:busca AS text)") ") > 0"
    " OR CAST(b.cod AS text) = :busca END";

// Built from the same source and filter as the listing, so the total counts the rows the pages
// walk through. It binds no price table, limit or offset.
const std::string kSqlContarCatalogo = std::string("SELECT COUNT(*)") + kOrigemCatalogo + kFiltroCatalogo;

// The customer's table price when the customer has a table with a price for
// the product, else the sale price.
#define PORTAL_PRECO_TABELA                                                    \
  "(SELECT pp.vlrprc FROM estoque.prdprc pp"                                   \
  " WHERE pp.codprd = b.cod AND pp.codtbprc = :idtbprc AND pp.codemp = :idemp" \
  " AND :idtbprc > 0 ORDER BY pp.cod DESC LIMIT 1)"

// The price and its origin test the same subquery: a table price of 10 against a sale price of 12
// gives 10 and 'tabela', no table price gives 12 and 'normal'. Stock is entries minus exits in the
// product's own company, which for a shared product may not be the portal's. With a search the
// first sort key is NULL on all rows, leaving name and code to decide; the code keeps products of
// equal name in a fixed order from page to page.
const std::string kSqlListarCatalogo =
    std::string(
        "SELECT b.cod, b.nome, COALESCE(b.codbrras, '') AS codbrras, b.codund, COALESCE(u.nome, '') AS unidade,"
        " CAST(COALESCE(" PORTAL_PRECO_TABELA
        ", b.vlrvnd, 0) AS float8) AS preco,"
        " CASE WHEN " PORTAL_PRECO_TABELA
        " IS NOT NULL THEN 'tabela' ELSE 'normal' END AS origem_preco,"
        " CAST(COALESCE((SELECT SUM(COALESCE(m.qtdent, 0)) - SUM(COALESCE(m.qtdesda, 0)) FROM estoque.mvprd m"
        " WHERE m.codprd = b.cod AND m.codemp = b.codemp), 0) AS float8) AS estoque") +
    kOrigemCatalogo + " LEFT JOIN estoque.und u ON u.cod = b.codund" + kFiltroCatalogo +
    " ORDER BY CASE WHEN :busca = '' THEN b.ultima_compra END DESC NULLS LAST, b.nome, b.cod"
    " LIMIT :limite OFFSET :offset";

// ---- Orders --------------------------------------------------------------------

const char* const kSqlDadosPedido =
    "SELECT p.idemp, COALESCE(p.codfun_padrao, 0) AS codfun,"
    " CAST(COALESCE(p.pedido_minimo, 0) AS float8) AS minimo, COALESCE(c.nome, '') AS nome,"
    " COALESCE(c.idtbprc, 0) AS idtbprc,"
    " COALESCE(NULLIF(c.codprzpgto, 0), pr.codprzpgto, 0) AS codprzpgto,"
    " COALESCE(NULLIF(c.idtipdoc, 0), pr.idtipdoc, 0) AS idtipdoc,"
    " COALESCE(pr.idtipvnd, 0) AS idtipvnd, COALESCE(pr.idfrmpgto, 0) AS idfrmpgto"
    " FROM integracao.portal_config p"
    " JOIN geral.clientes c ON c.cod = :codcli AND c.codemp = p.idemp"
    " LEFT JOIN vendas.parametros pr ON pr.idemp = p.idemp"
    " WHERE p.idemp = :idemp AND p.ativo AND p.habilitar_pedidos"
    " LIMIT 1";

// Follows the catalogue's price rule, table price first and then sale price, so a change to one
// has to be made in the other or the customer is charged something else than was shown. A product
// that is inactive, or of another company and not shared, gives no row.
const char* const kSqlProdutoPedido =
    "SELECT COALESCE(p.codund, 0) AS codund, COALESCE(p.nome, '') AS nome,"
    " CAST(COALESCE((SELECT pp.vlrprc FROM estoque.prdprc pp"
    " WHERE pp.codprd = p.cod AND pp.codtbprc = :idtbprc AND pp.codemp = :idemp AND :idtbprc > 0"
    " ORDER BY pp.cod DESC LIMIT 1), p.vlrvnd, 0) AS float8) AS preco"
    " FROM estoque.prdto p"
    " WHERE p.cod = :codprd AND (p.codemp = :idemp OR p.multemp = 'T') AND p.staprod";

// Gross and net receive the same figure because the order's header is created with a discount of
// 0.
const char* const kSqlTotaisPedido =
    "UPDATE vendas.vnd SET vlrtotbrt = :total, vlrtotliq = :total"
    " WHERE cod = :codvnd AND codemp = :idemp";

// A cart line that has passed its checks. The lines are collected first and written later, so the
// whole cart is known to be orderable before the transaction opens.
struct TLinhaPedido {
  int32_t Produto = 0;
  // Comes from the product's row, not from the cart; below 1 the line is refused.
  int32_t Unidade = 0;
  // May be fractional, but must be above 0.
  double Quantidade = 0;
  double Preco = 0;
  std::string Nome;
};

// A failure of an order after validation: answered with its own prefix.
class EPedidoPortal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One step of the order through the sales-order service: its refusals read
// as they are, anything else with the step's prefix, as the sales-order
// actions answer them.
template <class F>
auto Etapa(const char* prefixo, F&& passo) {
  try {
    // The handlers below all throw, so the return type is the step's own; that is how Novo's order
    // code reaches the caller.
    return passo();
  } catch (const ERecusaPedido& r) {
    throw EPedidoPortal(r.what());
  } catch (const EPedidoPortal&) {
    // Has to stand before the std::exception handler: EPedidoPortal derives from
    // std::runtime_error and would otherwise get a second prefix on a message that is already
    // complete.
    throw;
  } catch (const std::exception& e) {
    throw EPedidoPortal(prefixo + TextoParaCliente(e));
  }
}

// The cart's lines at the customer's prices, `total` their sum; the first
// line that cannot be ordered refuses the order.
std::vector<TLinhaPedido> LinhasPedido(TCommandBase& cmd, const json::array& itens, int32_t idemp, int64_t idtbprc,
                                       double& total) {
  std::vector<TLinhaPedido> linhas;
  for (const json::value& entrada : itens) {
    if (!entrada.is_object()) throw EPedidoPortal("Item inválido no carrinho");
    const json::object& e = entrada.as_object();
    TLinhaPedido l;
    // A missing code reads as 0 and is refused by the check below, as is a missing quantity.
    l.Produto = TCommandBase::GetIntField(e, "codprd", 0);
    l.Quantidade = JFloat(e, "quantidade", 0.0);
    // Written as !(x > 0) rather than x <= 0 so that a NaN quantity is refused too.
    if (l.Produto < 1 || !(l.Quantidade > 0)) throw EPedidoPortal("Produto e quantidade devem ser positivos");
    // The price is looked up here and a price sent in the cart is not read. A product that appears
    // twice in the cart stays as two lines, and both count in the total.
    json::array prod = cmd.ExecuteQuery(kSqlProdutoPedido, {"codprd", l.Produto, "idemp", idemp, "idtbprc", idtbprc});
    if (prod.empty()) throw EPedidoPortal(fmt::format("Produto {} não está disponível", l.Produto));
    const json::object& pr = prod.front().as_object();
    l.Unidade = static_cast<int32_t>(JInt(pr, "codund"));
    l.Preco = JFloat(pr, "preco");
    l.Nome = JStr(pr, "nome");
    // The query turns a missing price into 0, so this check keeps a product without a price from
    // being ordered for nothing.
    if (l.Unidade < 1 || !(l.Preco > 0))
      throw EPedidoPortal(fmt::format("Produto {} está sem unidade ou preço válido", l.Produto));
    // Adds to the caller's variable, which must start at 0. Two units at 10.50 and three at 4.00
    // give 21.00 + 12.00 = 33.00.
    total += l.Preco * l.Quantidade;
    linhas.push_back(std::move(l));
  }
  return linhas;
}

// The inbox notice of a new portal order.
TCaixaEntradaPublicacao AvisoPedido(int32_t idemp, int32_t codvnd, size_t itens, double total,
                                    const std::string& nomeCliente) {
  TCaixaEntradaPublicacao aviso;
  aviso.IdEmp = idemp;
  aviso.Origem = "LUPIVA";
  aviso.Tipo = "NOVO_PEDIDO";
  aviso.Titulo = fmt::format("Novo pedido #{} recebido pelo Lupiva", codvnd);
  aviso.Resumo = fmt::format("{} item(ns) - Total R$ {:.2f}", itens, total);
  aviso.Remetente = nomeCliente.empty() ? "Cliente" : nomeCliente;
  aviso.ReferenciaTipo = "PEDIDO";
  // Company and order code make up the key: order 120 of company 3 gives "LUPIVA:PEDIDO:3:120".
  aviso.ReferenciaChave = fmt::format("LUPIVA:PEDIDO:{}:{}", idemp, codvnd);
  aviso.ReferenciaId = codvnd;
  aviso.Prioridade = 3;
  return aviso;
}

}  // namespace

TServerResponsePtr TCommandPortal::ProcessProdutosListar(const json::object& params) {
  TClientePortal sessao;
  TServerResponsePtr recusa;
  if (!ClienteDaSessao(nullptr, nullptr, sessao, recusa)) return recusa;
  const int32_t codcli = sessao.CodCli;
  const std::string busca = ParamText(params, "busca");
  int32_t pagina = GetIntField(params, "pagina", 1);
  if (pagina < 1) pagina = 1;
  int32_t limite = GetIntField(params, "limite", kLimitePadrao);
  // Zero or a negative limit falls back to the default of 24, not to 1.
  if (limite < 1) limite = kLimitePadrao;
  if (limite > kLimiteMaximo) limite = kLimiteMaximo;
  // Widened before the multiplication so that a high page number does not overflow 32 bits. Page 3
  // at 24 rows skips 48.
  const int64_t offset = static_cast<int64_t>(pagina - 1) * limite;

  json::array portal = ExecuteQuery(kSqlPortalCliente, {"idemp", sessao.IdEmp, "codcli", codcli});
  if (portal.empty()) throw std::runtime_error("Cliente ou portal não encontrado");
  const json::object& p = portal.front().as_object();
  const int64_t idemp = JInt(p, "idemp");
  const int64_t idtbprc = JInt(p, "idtbprc");

  const TSqlParams filtro{"idemp", idemp, "codcli", codcli, "busca", busca};
  const int64_t total = ExecuteScalar(kSqlContarCatalogo, filtro).AsInt64();
  // The listing works on a copy, so the count binds only the names its own SQL uses.
  TSqlParams pagina_params = filtro;
  pagina_params.insert(pagina_params.end(), {"idtbprc", idtbprc, "limite", limite, "offset", offset});
  TRowListPtr items = ExecuteRows(kSqlListarCatalogo, pagina_params);

  auto reply = Ok("Produtos do portal carregados");
  reply->AddWireMember("items", std::move(items));
  JAdd(reply->Data, "total", total);
  JAdd(reply->Data, "pagina", pagina);
  JAdd(reply->Data, "idtbprc", idtbprc);
  return reply;
}

// Takes from the request just the product codes and quantities in "itens"; the customer comes from
// the session, and prices, seller and payment terms from the database. Checks run first, then the
// transaction writes the header, lines, totals and instalments in that order.
TServerResponsePtr TCommandPortal::ProcessPedidoCriar(const json::object& params) {
  TClientePortal sessao;
  TServerResponsePtr recusa;
  if (!ClienteDaSessao(nullptr, nullptr, sessao, recusa)) return recusa;
  const int32_t codcli = sessao.CodCli;
  const json::array* itens = JArr(params, "itens");
  // Thrown before RunAction starts, so these two refusals are not given its "Não foi possível
  // criar o pedido: " prefix.
  if (!itens || itens->empty()) throw std::runtime_error("O carrinho está vazio");
  if (itens->size() > kMaxItensPedido) throw std::runtime_error("O pedido excede o limite de 100 itens");

  return RunAction("portal.pedido_criar", "Não foi possível criar o pedido: ", [&]() -> TServerResponsePtr {
    json::array dados = ExecuteQuery(kSqlDadosPedido, {"idemp", sessao.IdEmp, "codcli", codcli});
    if (dados.empty()) throw EPedidoPortal("Cliente ou portal não encontrado");
    const json::object& d = dados.front().as_object();
    const int32_t idemp = static_cast<int32_t>(JInt(d, "idemp"));
    const int64_t codfun = JInt(d, "codfun");
    const double minimo = JFloat(d, "minimo");
    std::string nomeCliente = JStr(d, "nome");
    const int64_t idtbprc = JInt(d, "idtbprc");
    const int64_t codprzpgto = JInt(d, "codprzpgto");
    const int64_t idtipdoc = JInt(d, "idtipdoc");
    const int64_t idtipvnd = JInt(d, "idtipvnd");
    const int64_t idfrmpgto = JInt(d, "idfrmpgto");
    if (codfun < 1) throw EPedidoPortal("Configure o vendedor padrão do Lupiva no VelmarERP antes de receber pedidos");
    // Payment term and document type are the customer's own, or the company's when the customer
    // has none or 0. Sale type and payment form come only from the company's parameters, so a
    // company without a row there is refused here.
    if (idtipvnd < 1 || idfrmpgto < 1 || codprzpgto < 1 || idtipdoc < 1)
      throw EPedidoPortal("Os parâmetros comerciais padrão do pedido estão incompletos no VelmarERP");

    double total = 0;
    // Runs before the transaction opens, so a cart with a bad line is refused before anything is
    // written.
    const std::vector<TLinhaPedido> linhas = LinhasPedido(*this, *itens, idemp, idtbprc, total);
    // A minimum of 0 switches the rule off, and a total equal to the minimum passes: with a
    // minimum of 50, 49.90 is refused and 50.00 accepted.
    if (minimo > 0 && total < minimo) throw EPedidoPortal(fmt::format("O pedido mínimo é R$ {:.2f}", minimo));

    // The portal's company is checked as "pedido.novo" checks a company named in a request.
    if (idemp != CurrentCompanyID && !CanEnterCompany(idemp)) throw EPedidoPortal(kMsgSemAcessoEmpresa);

    // Header, lines, totals and instalments in one transaction: a failure
    // anywhere leaves nothing behind, reservations included.
    TTransactionScope scope(*this);
    // Built on the same command object as the scope, so the service's writes belong to that
    // transaction.
    TPedidoVendaService pedidos(*this);
    const auto inteiro = [](int64_t v) { return static_cast<int32_t>(v); };
    // clang-format off
    const TSqlParams cabecalho{"codcli",     codcli,               "codfun",    inteiro(codfun),
                               "idtbprc",    inteiro(idtbprc),     "idtipvnd",  inteiro(idtipvnd),
                               "codprzpgto", inteiro(codprzpgto),  "idfrmpgto", inteiro(idfrmpgto),
                               "idtipdoc",   inteiro(idtipdoc),    "dsctotvlr", 0.0,
                               "obs",        "Pedido criado pelo Lupiva", "infnf", "",
                               "dtaentrg",   ""};
    // clang-format on
    const int32_t codvnd = Etapa("Erro ao criar pedido: ", [&] { return pedidos.Novo(idemp, cabecalho); });

    // Uses the prices LinhasPedido already read instead of reading them again; a price changed in
    // the meantime cannot set the lines apart from the total.
    for (const TLinhaPedido& l : linhas) {
      TItemPedido item;
      item.Produto = l.Produto;
      item.Unidade = l.Unidade;
      item.Quantidade = l.Quantidade;
      item.Unitario = l.Preco;
      Etapa("Erro ao adicionar item: ", [&] { return pedidos.InserirItem(codvnd, idemp, item); });
    }
    // The same total goes to the header and to GerarParcelas, so the instalments are made from the
    // amount the order shows.
    ExecuteCommand(kSqlTotaisPedido, {"total", total, "codvnd", codvnd, "idemp", idemp});
    Etapa("Erro ao gerar parcelas: ",
          [&] { return pedidos.GerarParcelas(codvnd, idemp, inteiro(codprzpgto), inteiro(idfrmpgto), total, ""); });

    json::object data;
    JAdd(data, "codvnd", codvnd);
    JAdd(data, "total", total);
    JAdd(data, "quantidade_itens", static_cast<int64_t>(itens->size()));
    auto reply = Ok(fmt::format("Pedido #{} criado com sucesso", codvnd), std::move(data));

    // Built before the commit and copied into the callback, which therefore does not depend on
    // this function's local variables.
    const TCaixaEntradaPublicacao aviso = AvisoPedido(idemp, codvnd, itens->size(), total, nomeCliente);
    // Announced only once the order is there.
    scope.AfterCommit([this, aviso] { PublicarNaCaixa(*this, aviso); });
    // The callback has to be registered before this call. An exception thrown earlier skips it,
    // and the order is not kept.
    scope.Commit();
    return reply;
  });
}

}  // namespace velmar
