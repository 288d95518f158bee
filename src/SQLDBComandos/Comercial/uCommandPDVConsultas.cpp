// Point of sale: the read-only lookups and listings of the sales screens,
// and the one edit of a ticket's observation.

#include "SQLDBComandos/Comercial/uCommandPDV.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <utility>

namespace velmar {

namespace {

// A term "contains" literally: no LIKE wildcard of the request takes effect.
#define CONTEM(coluna, termo) " POSITION(LOWER(CAST(" termo " AS text)) IN LOWER(COALESCE(" coluna ", ''))) > 0"

// Wallet and boleto locks are stored as text or boolean; empty reads as false.
#define TRAVA(coluna, nome) \
  " UPPER(TRIM(COALESCE(CAST(" coluna " AS text), ''))) IN ('TRUE', 'T', 'S', 'SIM', '1') AS " nome

// An empty term switches the text filter off and gives the first products by name. The product's
// own barcode is preferred and the one from the barcode table fills in when it is blank, but the
// search looks at both. Only the company's own products are considered, without those shared
// through "multemp".
const char* const kSqlBuscarProdutos =
    "SELECT p.cod, p.nome, p.vlrvnd, COALESCE(u.nome, '') AS codund, p.staprod, p.img,"
    " COALESCE(NULLIF(p.codbrras, ''), b.codbrras, '') AS codbrras, p.codint, p.codctaprd,"
    " COALESCE(g.nome, '') AS nomegrupo"
    " FROM estoque.prdto p"
    " LEFT JOIN estoque.und u ON u.cod = p.codund"
    " LEFT JOIN estoque.ctaprd g ON g.cod = p.codctaprd"
    " LEFT JOIN estoque.prdto_codbrras b ON b.codprd = p.cod"
    " WHERE p.staprod = true AND p.codemp = :codemp"
    " AND (CAST(:termo AS text) = ''"
    " OR" CONTEM("p.nome", ":termo") " OR" CONTEM("p.codbrras", ":termo") " OR" CONTEM("b.codbrras", ":termo")
    " OR" CONTEM("p.codint", ":termo") ")"
    " ORDER BY p.nome"
    " LIMIT :limite";

// Sold: the closed tickets of the last 90 days.
const char* const kSqlMaisVendidos =
    "SELECT p.cod, p.nome, p.vlrvnd, COALESCE(u.nome, '') AS codund, p.staprod, p.img,"
    " COALESCE(p.codctaprd, 0) AS codctaprd, COALESCE(g.nome, '') AS nomegrupo, s.totalvendido"
    " FROM (SELECT i.codprod, SUM(i.qtde) AS totalvendido"
    " FROM vendas.vnditns i"
    " JOIN vendas.vnd v ON v.cod = i.codvnd"
    " WHERE v.codemp = :codemp AND v.stavnd = 'F' AND v.dtalnc >= CURRENT_DATE - 90"
    " GROUP BY i.codprod) s"
    " JOIN estoque.prdto p ON p.cod = s.codprod"
    " LEFT JOIN estoque.und u ON u.cod = p.codund"
    " LEFT JOIN estoque.ctaprd g ON g.cod = p.codctaprd"
    " WHERE p.codemp = :codemp AND p.staprod = true"
    " ORDER BY s.totalvendido DESC"
    " LIMIT 30";

// A company sees its own active products and those of others marked "T" in "multemp". The
// parentheses keep the OR from swallowing the conditions appended after it. The text expects the
// alias `p` and a bound :codemp. The group listing and the products of a group both use it, so a
// group's count agrees with the products it opens.
#define PRODUTO_DA_EMPRESA " p.staprod = true AND (p.codemp = :codemp OR p.multemp = 'T')"

// The inner join leaves out groups with no product visible to the company, so a group created a
// moment ago stays off this list until it has one. A null "pdvfood" counts as shown.
const char* const kSqlListarGrupos =
    "SELECT g.cod AS id, g.nome, COUNT(p.cod) AS total_produtos, COALESCE(g.pdvfood, true) AS pdvfood"
    " FROM estoque.ctaprd g"
    " JOIN estoque.prdto p ON p.codctaprd = g.cod AND" PRODUTO_DA_EMPRESA
    " WHERE COALESCE(g.pdvfood, true)"
    " GROUP BY g.cod, g.nome, g.pdvfood"
    " ORDER BY g.nome";

// The text ends inside its WHERE clause, so a query built on it may continue with AND or go
// straight to ORDER BY. "staprod" can be the constant 1 because the condition admits active
// products only.
#define SELECT_PRODUTOS_GRUPO                                                                             \
  "SELECT p.cod, p.nome, COALESCE(p.codbrras, '') AS codbrras, p.vlrvnd, COALESCE(u.nome, '') AS codund," \
  " 1 AS staprod, p.codctaprd, COALESCE(g.nome, '') AS nomegrupo, p.img"                                  \
  " FROM estoque.prdto p"                                                                                 \
  " LEFT JOIN estoque.und u ON u.cod = p.codund"                                                          \
  " LEFT JOIN estoque.ctaprd g ON g.cod = p.codctaprd"                                                    \
  " WHERE" PRODUTO_DA_EMPRESA

// A single group is returned whole, without a limit.
const char* const kSqlProdutosDoGrupo = SELECT_PRODUTOS_GRUPO " AND p.codctaprd = :codgrupo ORDER BY p.nome";
// Without a group the result could be the whole catalogue, so it is cut at the first 200 names.
const char* const kSqlProdutosTodos = SELECT_PRODUTOS_GRUPO " ORDER BY p.nome LIMIT 200";

// Documents are compared without their punctuation, the term as sent (a
// CNPJ's letters in either case).
const char* const kSqlBuscarCliente =
    "SELECT c.cod, c.nome, COALESCE(c.cgc, '') AS doc," TRAVA("c.trvcarteira", "trvcarteira") ","
    TRAVA("c.trvboleto", "trvboleto") ","
    " COALESCE(c.limitepagardepois, 0) AS limitepagardepois, COALESCE(c.codprzpgto, 0) AS codprzpgto,"
    " COALESCE(c.idtipdoc, 0) AS idtipdoc"
    " FROM geral.clientes c"
    " WHERE COALESCE(c.ativo, true) AND (c.codemp = :codemp OR c.cmpemp = true)"
    " AND (" CONTEM("c.nome", ":termo")
    " OR POSITION(UPPER(CAST(:termo AS text))"
    " IN UPPER(REPLACE(REPLACE(REPLACE(COALESCE(c.cgc, ''), '.', ''), '-', ''), '/', ''))) > 0"
    " OR POSITION(CAST(:termo AS text) IN REPLACE(REPLACE(COALESCE(c.cpf, ''), '.', ''), '-', '')) > 0"
    " OR POSITION(CAST(:termo AS text) IN COALESCE(c.fone, '')) > 0)"
    " ORDER BY c.nome"
    " LIMIT 30";

// The CPF is compared as stored, with no punctuation removed, unlike the client search: if it was
// saved with dots, the term must contain them too.
const char* const kSqlBuscarFuncionarios =
    "SELECT f.cod, f.nome, COALESCE(f.cpf, '') AS cpf"
    " FROM geral.funcnr f"
    " WHERE (f.codemp = :codemp OR f.cmpemp = true)"
    " AND (" CONTEM("f.nome", ":termo") " OR POSITION(CAST(:termo AS text) IN COALESCE(f.cpf, '')) > 0)"
    " ORDER BY f.nome"
    " LIMIT 30";

// No company filter applies: the methods are the same for every company, and a null "pdv" keeps a
// method out just as false does.
const char* const kSqlListarFormasPgto =
    "SELECT id, nome, abv, tipolnc, boleto, cor, corfont, tpag, gerafinvnd, pdv"
    " FROM financeiro.tb003"
    " WHERE pdv = true"
    " ORDER BY nome";

// Terms are common to all companies as well; a missing number of days reads as 0.
const char* const kSqlListarPrazosPgto =
    "SELECT cod, nome, COALESCE(qtdedias, 0) AS dias FROM financeiro.przpgto ORDER BY nome";

// Missing keys come back as 0 and missing boleto days as 30, so the terminal need not handle nulls
// in those fields. The LEFT JOIN keeps the row when no default client is set; the client's name is
// then empty and both locks read as false.
const char* const kSqlCarregarParametros =
    "SELECT p.idemp, COALESCE(p.idlcstq, 0) AS idlcstq, COALESCE(p.idcfop, 0) AS idcfop,"
    " COALESCE(p.idtipcnt_credito, 0) AS idtipcnt_credito, COALESCE(p.idtipcnt_debito, 0) AS idtipcnt_debito,"
    " COALESCE(p.idtipcnt_carteira, 0) AS idtipcnt_carteira, COALESCE(p.idtipcnt_bol, 0) AS idtipcnt_boleto,"
    " COALESCE(p.idtipcnt_pix, 0) AS idtipcnt_pix, COALESCE(p.idclientepadrao, 0) AS idclientepadrao,"
    " COALESCE(c.nome, '') AS nomeclipadrao," TRAVA("c.trvcarteira", "trvcarteira") ","
    TRAVA("c.trvboleto", "trvboleto") ","
    " COALESCE(p.idtipvndpdv, 0) AS idtipvndpdv, COALESCE(p.diasbol, 30) AS diasbol,"
    " COALESCE(CAST(p.codbrrasinterno AS text), '') AS codbrrasinterno"
    " FROM vendas.parametros p"
    " LEFT JOIN geral.clientes c ON c.cod = p.idclientepadrao"
    " WHERE p.idemp = :codemp"
    " LIMIT 1";

// The sales history: the filters are fixed texts, every request value is bound.
const char* const kSqlVendasDe =
    " FROM vendas.vnd v"
    " LEFT JOIN geral.clientes c ON c.cod = v.codcli"
    " WHERE v.codemp = :codemp";
// The default view: tickets in status "A" or "O" from whatever day, plus those in "F", "C" or "L"
// dated today. A ticket still open from last week stays visible, while one closed last week does
// not.
const char* const kSqlFiltroPadrao =
    " AND (v.stavnd IN ('A', 'O') OR (v.stavnd IN ('F', 'C', 'L') AND CAST(v.dtalnc AS date) = CURRENT_DATE))";
const char* const kSqlFiltroStatus = " AND v.stavnd = CAST(:status AS text)";
// The inner cast fixes the parameter as text and the outer one turns it into a date, so a text
// that PostgreSQL cannot read as a date makes the query fail rather than match nothing.
const char* const kSqlFiltroInicio = " AND CAST(v.dtalnc AS date) >= CAST(CAST(:dtainicio AS text) AS date)";
// Comparing whole dates makes the last day inclusive: a ticket of 23:50 on the end date is still
// listed.
const char* const kSqlFiltroFim = " AND CAST(v.dtalnc AS date) <= CAST(CAST(:dtafim AS text) AS date)";
// The number is matched as text, in part: "12" finds tickets 12, 120 and 312. The same term is
// also looked for in the observation and in the client's name, which is why the FROM clause shared
// with the count must join the clients.
const char* const kSqlFiltroBusca =
    " AND (POSITION(CAST(:busca AS text) IN CAST(v.cod AS text)) > 0"
    " OR" CONTEM("v.obs", ":busca") " OR" CONTEM("c.nome", ":busca") ")";
// The salesperson comes from a subselect limited to one row, preferring the employee of the
// ticket's own company. A plain join could repeat a ticket when several employees share the key,
// and the page would no longer agree with the count.
const char* const kSqlColunasVendas =
    "SELECT v.cod, COALESCE(v.stavnd, '') AS stavnd, v.dtalnc AS data_pedido,"
    " COALESCE(TO_CHAR(v.dtafch, 'YYYY-MM-DD HH24:MI:SS'), '') AS dtafch, COALESCE(c.nome, '') AS nomecli,"
    " COALESCE((SELECT f.nome FROM geral.funcnr f WHERE f.cod = v.codfun"
    " ORDER BY (f.codemp = v.codemp) DESC LIMIT 1), '') AS nomevend,"
    " COALESCE(v.vlrtotliq, 0) AS vlrtotliq, COALESCE(v.vlrtotbrt, 0) AS vlrtotbrt, COALESCE(v.obs, '') AS obs,"
    " (SELECT COUNT(*) FROM vendas.vnditns i WHERE i.codvnd = v.cod) AS qtditns";
// The ticket key closes the ordering so that tickets with equal date and time keep a fixed order;
// without it, one could show up on two pages or on none.
const char* const kSqlPaginaVendas =
    " ORDER BY v.dtalnc DESC NULLS LAST, v.hrslnc DESC NULLS LAST, v.cod DESC"
    " LIMIT :limite OFFSET :offset";

// The inner join means an item is listed only while its product exists; a missing unit merely
// leaves the name empty. Ordering by the item's key gives a stable sequence.
const char* const kSqlListarItens =
    "SELECT i.cod, i.codprod, COALESCE(p.nome, '') AS nome, COALESCE(i.qtde, 0) AS qtde,"
    " COALESCE(i.vlrunit, 0) AS vlrunit, COALESCE(i.vlrdsc, 0) AS vlrdsc, COALESCE(i.vlrtot, 0) AS vlrtot,"
    " COALESCE(i.vlrtotb, 0) AS vlrtotb, COALESCE(u.nome, '') AS unidade, COALESCE(p.codbrras, '') AS codbrras,"
    " COALESCE(i.hist, '') AS hist"
    " FROM vendas.vnditns i"
    " JOIN estoque.prdto p ON p.cod = i.codprod"
    " LEFT JOIN estoque.und u ON u.cod = i.codund"
    " WHERE i.codvnd = :codvnd"
    " ORDER BY i.cod";

// A split leaves its new ticket open with the observation "Divisão da
// venda #n"; it is no ticket of its own on the register's screen.
const char* const kSqlListarVendasAbertas =
    "SELECT v.cod, COALESCE(v.codcli, 0) AS codcli, COALESCE(c.nome, '') AS nomecli, COALESCE(v.obs, '') AS obs,"
    " COALESCE(v.vlrtotliq, 0) AS vlrtotliq,"
    " (SELECT COUNT(*) FROM vendas.vnditns i WHERE i.codvnd = v.cod) AS qtdeitens,"
    " COALESCE(TO_CHAR(v.hrslnc, 'HH24:MI'), '') AS hrslnc"
    " FROM vendas.vnd v"
    " LEFT JOIN geral.clientes c ON c.cod = v.codcli"
    " WHERE v.codemp = :codemp AND v.codcx = :codcx AND v.stavnd = 'A'"
    " AND (:codctrlcx <= 0 OR v.codctrlcx = :codctrlcx)"
    " AND COALESCE(v.obs, '') NOT ILIKE 'divis_o da venda%'"
    " ORDER BY v.cod";

// The status condition makes the update touch no row when the ticket is no longer open, and the
// caller reads that count as its refusal.
const char* const kSqlAtualizarObsVenda = "UPDATE vendas.vnd SET obs = :obs WHERE cod = :codvnd AND stavnd = 'A'";

// "limite" of the searches and listings: 50 unless 1 to 200.
int32_t Limite(const json::object& params) {
  // A missing limit gives 50, and so do 0 and -5. A value above 200 is lowered to 200 instead of
  // going back to 50: 500 gives 200.
  const int32_t limite = ParamInt(params, "limite", 50);
  if (limite <= 0) return 50;
  return limite > 200 ? 200 : limite;
}

}  // namespace

// Searches in the session's current company, not in one named by the request. The term is passed
// as a bound value, and Limite bounds the number of rows.
TServerResponsePtr TCommandPDV::ProcessBuscarProdutos(const json::object& params) {
  return RunAction("pdv.buscarProdutos", "", [&]() -> TServerResponsePtr {
    // clang-format off
    TRowListPtr rows = ExecuteRows(kSqlBuscarProdutos, {"codemp", CurrentCompanyID, "termo", JStr(params, "termo"),
                                                        "limite", Limite(params)});
    // clang-format on
    const size_t total = rows->Count();
    auto reply = Ok("");
    // The rows are moved into the reply here, so their count has to be taken beforehand. The other
    // listings that report a total keep the same order.
    reply->AddWireMember("produtos", std::move(rows));
    JAdd(reply->Data, "total", total);
    return reply;
  });
}

// Takes nothing from the request: period, company and number of rows are fixed by the query and
// the session. Quantities sold are added up per product first, and products since deactivated drop
// out afterwards.
TServerResponsePtr TCommandPDV::ProcessBuscarProdutosMaisVendidos(const json::object&) {
  return RunAction("pdv.buscarProdutosMaisVendidos", "", [&]() -> TServerResponsePtr {
    auto reply = Ok("");
    reply->AddWireMember("produtos", ExecuteRows(kSqlMaisVendidos, {"codemp", CurrentCompanyID}));
    return reply;
  });
}

// The request may name the company, and RequestCompany decides whether it can be used. The query
// must run with the `codemp` it fills in, not with the raw parameter.
TServerResponsePtr TCommandPDV::ProcessListarGrupos(const json::object& params) {
  return RunAction("pdv.listarGrupos", "Erro ao listar grupos: ", [&]() -> TServerResponsePtr {
    TServerResponse check;
    int32_t codemp = 0;
    if (!RequestCompany(params, "codemp", check, codemp)) return CompanyAccessRefused();
    Logger().Debug(fmt::format("pdv.listarGrupos | codemp={}", codemp));
    TRowListPtr rows = ExecuteRows(kSqlListarGrupos, {"codemp", codemp});
    const size_t total = rows->Count();
    Logger().Debug(fmt::format("pdv.listarGrupos retornou {} grupos", total));
    auto reply = Ok(CountText("%d grupo(s) disponível(is)", static_cast<int64_t>(total)));
    reply->AddWireMember("grupos", std::move(rows));
    JAdd(reply->Data, "total", total);
    return reply;
  });
}

// Lists one group, or the general listing when "codgrupo" is 0 or less. The group is sent back in
// the reply, so the client can tell which request an answer belongs to.
TServerResponsePtr TCommandPDV::ProcessProdutosPorGrupo(const json::object& params) {
  return RunAction("pdv.produtosPorGrupo", "Erro ao listar produtos do grupo: ", [&]() -> TServerResponsePtr {
    const int32_t codgrupo = ParamInt(params, "codgrupo");
    TServerResponse check;
    int32_t codemp = 0;
    if (!RequestCompany(params, "codemp", check, codemp)) return CompanyAccessRefused();
    Logger().Debug(fmt::format("pdv.produtosPorGrupo | codgrupo={} | codemp={}", codgrupo, codemp));
    // The general query has no :codgrupo placeholder, so each branch binds exactly the values its
    // own text uses.
    TRowListPtr rows = codgrupo > 0 ? ExecuteRows(kSqlProdutosDoGrupo, {"codemp", codemp, "codgrupo", codgrupo})
                                    : ExecuteRows(kSqlProdutosTodos, {"codemp", codemp});
    const size_t total = rows->Count();
    Logger().Debug(fmt::format("pdv.produtosPorGrupo retornou {} produtos", total));
    auto reply = Ok(CountText("%d produto(s) no grupo", static_cast<int64_t>(total)));
    reply->AddWireMember("produtos", std::move(rows));
    JAdd(reply->Data, "total", total);
    JAdd(reply->Data, "codgrupo", codgrupo);
    return reply;
  });
}

// Finds clients by name, document or phone. Documents lose their punctuation on the stored side
// only: "12.345.6" in the table matches a typed "123456", but a typed "12.345" does not match it.
// In PostgreSQL an empty text is found at position 1 of any text, so an empty term gives the first
// 30 clients by name.
TServerResponsePtr TCommandPDV::ProcessBuscarCliente(const json::object& params) {
  return RunAction("pdv.buscarCliente", "", [&]() -> TServerResponsePtr {
    auto reply = Ok("");
    // clang-format off
    reply->AddWireMember("clientes", ExecuteRows(kSqlBuscarCliente, {"codemp", CurrentCompanyID, "termo",
                                                                     JStr(params, "termo")}));
    // clang-format on
    return reply;
  });
}

// Matches the name in either letter case, or part of the CPF. Employees of other companies appear
// when they are marked as shared, and an empty term gives the first 30 by name.
TServerResponsePtr TCommandPDV::ProcessBuscarFuncionarios(const json::object& params) {
  return RunAction("pdv.buscarFuncionarios", "", [&]() -> TServerResponsePtr {
    auto reply = Ok("");
    // clang-format off
    reply->AddWireMember("funcionarios", ExecuteRows(kSqlBuscarFuncionarios, {"codemp", CurrentCompanyID, "termo",
                                                                              JStr(params, "termo")}));
    // clang-format on
    return reply;
  });
}

// Needs no company check, since the query binds nothing and reads a table common to all companies.
TServerResponsePtr TCommandPDV::ProcessListarFormasPgto(const json::object&) {
  return RunAction("pdv.listarFormasPgto", "Erro ao listar formas de pagamento: ", [&]() -> TServerResponsePtr {
    Logger().Debug("pdv.listarFormasPgto");
    TRowListPtr rows = ExecuteRows(kSqlListarFormasPgto);
    const size_t total = rows->Count();
    Logger().Debug(fmt::format("pdv.listarFormasPgto retornou {} formas", total));
    auto reply = Ok(CountText("%d forma(s) de pagamento", static_cast<int64_t>(total)));
    reply->AddWireMember("formas", std::move(rows));
    JAdd(reply->Data, "total", total);
    return reply;
  });
}

// Built like the list of payment methods, again without anything from the request.
TServerResponsePtr TCommandPDV::ProcessListarPrazosPgto(const json::object&) {
  return RunAction("pdv.listarPrazosPgto", "Erro ao listar prazos de pagamento: ", [&]() -> TServerResponsePtr {
    Logger().Debug("pdv.listarPrazosPgto");
    TRowListPtr rows = ExecuteRows(kSqlListarPrazosPgto);
    const size_t total = rows->Count();
    Logger().Debug(fmt::format("pdv.listarPrazosPgto retornou {} prazos", total));
    auto reply = Ok(CountText("%d prazo(s) de pagamento", static_cast<int64_t>(total)));
    reply->AddWireMember("prazos", std::move(rows));
    JAdd(reply->Data, "total", total);
    return reply;
  });
}

// Loads the sales settings of the current company, with the default client's name and locks
// already resolved, so the terminal needs no second lookup for them.
TServerResponsePtr TCommandPDV::ProcessCarregarParametros(const json::object&) {
  return RunAction("pdv.carregarParametros", "", [&]() -> TServerResponsePtr {
    json::array rows = ExecuteQuery(kSqlCarregarParametros, {"codemp", CurrentCompanyID});
    json::object data;
    // A company without a settings row gets an empty object, so "parametros" is present in the
    // reply in either case.
    JAdd(data, "parametros",
         !rows.empty() && rows.front().is_object() ? std::move(rows.front()) : json::value(json::object()));
    return Ok("", std::move(data));
  });
}

// Builds the sales history page by page. The filter text and its values grow together, then the
// same pair serves the count and the page, so the total describes exactly the tickets being paged
// through.
TServerResponsePtr TCommandPDV::ProcessListarVendas(const json::object& params) {
  return RunAction("pdv.listarVendas", "Erro ao listar vendas: ", [&]() -> TServerResponsePtr {
    TServerResponse check;
    int32_t codemp = 0;
    if (!RequestCompany(params, "codemp", check, codemp)) return CompanyAccessRefused();
    const std::string status = ToUpper(ParamText(params, "status"));
    const std::string dtainicio = ParamText(params, "dtainicio");
    const std::string dtafim = ParamText(params, "dtafim");
    const std::string busca = ParamText(params, "busca");
    const int32_t limite = Limite(params);
    // A negative offset is raised to 0, because PostgreSQL rejects a negative OFFSET.
    const int32_t offset = std::max(ParamInt(params, "offset"), 0);

    std::string filtro = kSqlVendasDe;
    // Each clause added below must bring its own value along in the same branch: a placeholder
    // without a value, or the reverse, would leave text and parameters out of step.
    TSqlParams valores = {"codemp", codemp};
    const bool padrao = status.empty() || status == "PADRAO";
    // A search looks through every status and day unless a status is asked for.
    if (padrao && busca.empty()) {
      // The date limits below still apply on top of this view: a start date of last Monday leaves
      // the open tickets since then and those closed with today's date.
      filtro += kSqlFiltroPadrao;
    } else if (!padrao && status != "TODOS") {
      filtro += kSqlFiltroStatus;
      valores.insert(valores.end(), {"status", status});
    }
    if (!dtainicio.empty()) {
      filtro += kSqlFiltroInicio;
      valores.insert(valores.end(), {"dtainicio", dtainicio});
    }
    if (!dtafim.empty()) {
      filtro += kSqlFiltroFim;
      valores.insert(valores.end(), {"dtafim", dtafim});
    }
    // Combined by AND with the dates and the status already chosen, so it narrows the list
    // further.
    if (!busca.empty()) {
      filtro += kSqlFiltroBusca;
      valores.insert(valores.end(), {"busca", busca});
    }

    const int64_t total = ExecuteScalar("SELECT COUNT(*) AS total" + filtro, valores).AsInt64();
    // Added only after the count has run, since the counting text contains neither placeholder.
    valores.insert(valores.end(), {"limite", limite, "offset", offset});
    TRowListPtr rows = ExecuteRows(kSqlColunasVendas + filtro + kSqlPaginaVendas, valores);
    const size_t pagina = rows->Count();
    // The first number is the size of this page, the second that of the whole result: with 132
    // matches, a limit of 50 and an offset of 100, the message reads "32 de 132 pedidos".
    auto reply = Ok(CountText("%d de %d pedidos", static_cast<int64_t>(pagina), total));
    reply->AddWireMember("vendas", std::move(rows));
    JAdd(reply->Data, "total", total);
    return reply;
  });
}

TServerResponsePtr TCommandPDV::ProcessListarItensPedido(const json::object& params) {
  return RunAction("pdv.listarItens", "Erro ao listar itens: ", [&]() -> TServerResponsePtr {
    const int32_t codvnd = ParamInt(params, "codvnd");
    if (codvnd <= 0) return Refusal("codvnd é obrigatório");
    TRowListPtr rows = ExecuteRows(kSqlListarItens, {"codvnd", codvnd});
    const size_t total = rows->Count();
    auto reply = Ok(CountText("%d itens", static_cast<int64_t>(total)));
    reply->AddWireMember("itens", std::move(rows));
    JAdd(reply->Data, "total", total);
    return reply;
  });
}

// Shows the open tickets of one register. The register is required, while a "codctrlcx" of 0 or
// less includes tickets of every session of that register. Tickets left by a split are filtered
// out in the query through their observation.
TServerResponsePtr TCommandPDV::ProcessListarVendasAbertas(const json::object& params) {
  return RunAction("pdv.listarVendasAbertas", "Erro ao listar fichas: ", [&]() -> TServerResponsePtr {
    const int32_t codcx = ParamInt(params, "codcx");
    if (codcx <= 0) return Refusal("codcx é obrigatório");
    TServerResponse check;
    int32_t codemp = 0;
    if (!RequestCompany(params, "codemp", check, codemp)) return CompanyAccessRefused();
    // clang-format off
    TRowListPtr rows = ExecuteRows(kSqlListarVendasAbertas, {"codemp", codemp, "codcx", codcx, "codctrlcx",
                                                             ParamInt(params, "codctrlcx")});
    // clang-format on
    const size_t total = rows->Count();
    Logger().Debug(fmt::format("pdv.listarVendasAbertas | codcx={} | {} fichas", codcx, total));
    auto reply = Ok(CountText("%d ficha(s) aberta(s)", static_cast<int64_t>(total)));
    reply->AddWireMember("fichas", std::move(rows));
    JAdd(reply->Data, "total", total);
    return reply;
  });
}

// Changes the observation of an open ticket only. The scope must be opened before
// TravarVendaAcessivel, because the lock lasts until the scope ends and so covers the update as
// well.
TServerResponsePtr TCommandPDV::ProcessAtualizarObsVenda(const json::object& params) {
  return RunAction("pdv.atualizarObsVenda", "Erro ao atualizar observação: ", [&]() -> TServerResponsePtr {
    const int32_t codvnd = ParamInt(params, "codvnd");
    if (codvnd <= 0) return Refusal("codvnd é obrigatório");
    const std::string obs = ParamText(params, "obs");
    Logger().Debug(fmt::format("pdv.atualizarObsVenda | codvnd={} | obs={}", codvnd, LogValue(obs)));
    // The ticket's company is resolved as the item actions resolve it.
    TTransactionScope scope(*this);
    if (!TravarVendaAcessivel(codvnd)) return Refusal("Venda não encontrada");
    // The ticket is already known to exist and to be reachable, so no changed row here means that
    // its status is no longer "A". Both refusals return before the Commit.
    if (ExecuteCommand(kSqlAtualizarObsVenda, {"obs", obs, "codvnd", codvnd}) <= 0)
      return Refusal("Venda não encontrada ou já fechada");
    scope.Commit();
    // The reply is built after the Commit, so the text it returns is the one stored, and the
    // terminal can show it without reading the ticket again.
    json::object data;
    JAdd(data, "codvnd", codvnd);
    JAdd(data, "obs", json::string(obs));
    return Ok("Observação atualizada", std::move(data));
  });
}

}  // namespace velmar
