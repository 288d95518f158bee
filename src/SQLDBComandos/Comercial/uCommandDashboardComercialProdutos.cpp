// The product indicators of the commercial dashboard and the filter groups
// that only the per-product sales apply. Items `i` are joined to their sale
// `v`, their product `p` and the product account `c` (estoque.ctaprd); here
// `f` is the manufacturer, so the seller and customer keys of the advanced
// filters test the manufacturer's and the account's columns.

#include "SQLDBComandos/Comercial/uCommandDashboardComercial.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "uLogger.h"

#include <fmt/format.h>

namespace velmar {

namespace {

int32_t IntOf(const json::object& req, std::string_view key, int32_t def = 0) {
  return TCommandBase::GetIntField(req, key, def);
}

// An amount bound as numeric text with two decimals.
std::string Amount(TDashSql& q, double value) {
  // The value is bound as text, so the cast is what lets the database compare it as a number:
  // 1234.5 is bound as "1234.50". Callers test for a value above 0 before this rounding.
  return fmt::format("CAST({} AS numeric)", q.Bind(fmt::format("{:.2f}", value)));
}

// Adds nothing when the value under `key` is 0 or negative. `expr` and `op` go into the statement
// as written, so they must be text of this unit and not request data; only the amount is bound.
void Compare(TDashSql& q, const std::string& expr, const char* op, const json::object& req, const char* key) {
  const double value = JFloat(req, key);
  if (value > 0) q.Filtro.Raw(fmt::format(" AND {} {} {}", expr, op, Amount(q, value)));
}

// Both bounds: BETWEEN; only one: strictly above or below it.
void Faixa(TDashSql& q, const std::string& expr, const json::object& req, const char* minKey, const char* maxKey) {
  // With 10 and 50 the condition is BETWEEN 10.00 AND 50.00 and both ends match; with only 10 as
  // the lower bound it is > 10.00, and a value of exactly 10 is left out.
  const double lo = JFloat(req, minKey), hi = JFloat(req, maxKey);
  if (lo > 0 && hi > 0) {
    const std::string a = Amount(q, lo);
    q.Filtro.Raw(fmt::format(" AND {} BETWEEN {} AND {}", expr, a, Amount(q, hi)));
  } else {
    Compare(q, expr, ">", req, minKey);
    Compare(q, expr, "<", req, maxKey);
  }
}

// "%text%" with the text's own wildcards kept.
void Like(TDashSql& q, const char* column, const char* op, const json::object& req, const char* key) {
  // Blank text adds nothing, since even the bare pattern "%%" would drop the rows whose column is
  // NULL. LIKE respects letter case and ILIKE does not.
  const std::string text = Trim(JStr(req, key));
  if (!text.empty()) q.Filtro.Raw(fmt::format(" AND {} {} {}", column, op, q.Bind("%" + text + "%")));
}

// An integer above 0, else a non-empty text; bound untyped so that the
// column decides how it is read.
void NotEqual(TDashSql& q, const char* column, const json::object& req, const char* key) {
  // SQL's != gives NULL against a NULL column, so rows without a value there drop out together
  // with the excluded one.
  const int32_t n = IntOf(req, key);
  const std::string text = n > 0 ? std::to_string(n) : Trim(JStr(req, key));
  if (!text.empty()) q.Filtro.Raw(fmt::format(" AND {} != {}", column, q.Bind(text)));
}

// The account's group ("12 - Name") and subgroup ("12.3 - Name") labels.
const char* const kSqlColunasProduto =
    "SELECT p.cod, p.nome AS produto, p.codbrras AS codigo_barras, p.ncm, p.cest,"
    " f.nome AS fabricante, u.nome AS unidade,"
    " c.codgrpprd AS cod_grupo, c.codgrpprd || ' - ' || c.nome AS grupo,"
    " c.codsubgrpprd AS cod_subgrupo, c.codgrpprd || '.' || c.codsubgrpprd || ' - ' || c.nome AS subgrupo,"
    " c.cod AS cod_conta, c.nome AS conta,"
    " COUNT(DISTINCT v.cod) AS total_pedidos,";
// "{}" takes the join kind of the product account: "" makes an inner join that drops products
// without an account, "LEFT" keeps them with NULL account columns. The text passes through
// fmt::runtime, so a literal brace added here would have to be doubled. It ends in an open WHERE
// for the filters to extend.
const char* const kSqlJuncoesProduto =
    " FROM vendas.vnditns i"
    " JOIN vendas.vnd v ON v.cod = i.codvnd"
    " JOIN estoque.prdto p ON p.cod = i.codprod"
    " {} JOIN estoque.ctaprd c ON c.cod = p.codctaprd"
    " LEFT JOIN estoque.fbrcant f ON f.cod = p.codfbrcant"
    " LEFT JOIN estoque.und u ON u.cod = p.codund"
    " WHERE 1=1";
// Has to name each plain column of kSqlColunasProduto, since PostgreSQL refuses a selected column
// that is neither aggregated nor fixed by the grouping. A column added there needs its match here.
const char* const kSqlAgrupaProduto =
    " GROUP BY p.cod, p.nome, p.codbrras, p.ncm, p.cest, f.nome, u.nome, c.cod, c.codgrpprd, c.codsubgrpprd, c.nome";

void FiltrosConta(TDashSql& q, const json::object& req) {
  q.Filtro.Int("c.codgrpprd", req, "codgrpprd");
  q.Filtro.Int("c.codsubgrpprd", req, "codsubgrpprd");
  q.Filtro.Int("c.cod", req, "codctaprd");
}

}  // namespace

// ---- Filter groups ----------------------------------------------------------

void TCommandDashboardComercial::ApplyValueFilters(TDashSql& q, const json::object& req, const char* column) {
  Faixa(q, column, req, "valor_min", "valor_max");
  Compare(q, column, ">", req, "valor_min");
  Compare(q, column, "<", req, "valor_max");
  // These three apply whenever the key is present, 0 included.
  if (JHas(req, "percentual_desconto_min"))
    q.Filtro.Raw(" AND ((vlrlist - vlrtot) / vlrlist * 100) >= " + Amount(q, JFloat(req, "percentual_desconto_min")));
  if (JHas(req, "percentual_desconto_max"))
    q.Filtro.Raw(" AND ((vlrlist - vlrtot) / vlrlist * 100) <= " + Amount(q, JFloat(req, "percentual_desconto_max")));
  // The margin is taken over the net total and not over the cost: a vlrtotliq of 200 with a
  // vlrcusto of 150 gives 25, where a markup over cost would give 33.33.
  if (JHas(req, "margem_min"))
    q.Filtro.Raw(" AND ((vlrtotliq - vlrcusto) / vlrtotliq * 100) >= " + Amount(q, JFloat(req, "margem_min")));
}

void TCommandDashboardComercial::ApplyAdvancedFilters(TDashSql& q, const json::object& req) {
  Like(q, "v.obs", "LIKE", req, "obs_like");
  Like(q, "c.nome", "ILIKE", req, "cliente_nome");
  Like(q, "f.nome", "ILIKE", req, "vendedor_nome");
  Like(q, "p.nome", "ILIKE", req, "produto_nome");
  NotEqual(q, "v.stavnd", req, "stavnd_not");
  NotEqual(q, "v.codfun", req, "codfun_not");
  NotEqual(q, "v.codcli", req, "codcli_not");
  Compare(q, "v.vlrtotliq", ">", req, "valor_maior_que");
  Compare(q, "v.vlrtotliq", "<", req, "valor_menor_que");
  Faixa(q, "v.vlrtotliq", req, "valor_min", "valor_max");
  // Counts the item lines of the sale and not the units in them: two lines of 10 units each count
  // as 2. Being correlated through v.cod, it is not lowered by filters on the joined items.
  const std::string itens = "(SELECT COUNT(*) FROM vendas.vnditns WHERE codvnd = v.cod)";
  Compare(q, itens, ">", req, "itens_maior_que");
  Compare(q, itens, "<", req, "itens_menor_que");
  const int32_t produto = IntOf(req, "tem_produto_especifico");
  // EXISTS tests the sale and not the joined item line, so a sale of products 7 and 9 keeps both
  // lines when 7 is asked for.
  if (produto > 0)
    q.Filtro.Raw(" AND EXISTS (SELECT 1 FROM vendas.vnditns WHERE codvnd = v.cod AND codprod = " + q.Bind(produto) +
                 ")");
  if (JHas(req, "json_filtros")) ApplyJsonFilters(q, req, "v.dados_json");
  // Only the presence of "array_filtros" counts here. The values are read from "array_contem",
  // "array_sobrepoe", "array_tamanho_min" and "array_tamanho_max" beside it, whereas
  // "json_filtros" holds its own conditions.
  if (JHas(req, "array_filtros")) ApplyArrayFilters(q, req, "v.tags_array");
  ApplyGeolocationFilters(q, req, "c.latitude", "c.longitude");
}

void TCommandDashboardComercial::ApplyGeolocationFilters(TDashSql& q, const json::object& req, const char* latitude,
                                                         const char* longitude) {
  // A 0 in either coordinate counts as not given. The distance condition is then left out, and the
  // address filters below still apply.
  const double lat = JFloat(req, "lat_ref"), lon = JFloat(req, "lon_ref"), maxKm = JFloat(req, "distancia_max_km");
  if (lat != 0 && lon != 0 && maxKm > 0) {
    // Spherical law of cosines; the cosine is kept within [-1, 1] so that
    // rounding at the reference point itself cannot make acos fail.
    const std::string la = q.Bind(lat), lo = q.Bind(lon);
    // acos gives an angle, which 6371 turns into kilometres: one degree of latitude comes to 6371
    // * pi / 180, about 111.2 km. PostgreSQL's LEAST and GREATEST skip NULL arguments, so a row
    // without coordinates ends with a cosine of -1 and a distance of about 20015 km, outside any
    // ordinary radius.
    q.Filtro.Raw(
        fmt::format(" AND (6371 * acos(LEAST(1.0, GREATEST(-1.0, cos(radians({0})) * cos(radians({1}))"
                    " * cos(radians({2}) - radians({3})) + sin(radians({0})) * sin(radians({1})))))) <= {4}",
                    la, latitude, longitude, lo, q.Bind(maxKm)));
  }
  q.Filtro.Str("c.uf", req, "uf");
  q.Filtro.Str("c.cidade", req, "cidade");
  q.Filtro.Str("c.bairro", req, "bairro");
  q.Filtro.List("c.uf", req, "uf_list");
  q.Filtro.List("c.cidade", req, "cidade_list");
  q.Filtro.Str("c.cep", req, "cep");
  Like(q, "c.cep", "LIKE", req, "cep_like");
}

void TCommandDashboardComercial::ApplyJsonFilters(TDashSql& q, const json::object& req, const char* column) {
  const json::object* filtros = JObj(req, "json_filtros");
  if (!filtros) return;
  for (const auto& member : *filtros) {
    const json::value& v = member.value();
    // The member's name comes from the request, so it is bound like a value. The cast picks the
    // text form of ->>, which PostgreSQL also has for an integer array index.
    const std::string name = "CAST(" + q.Bind(std::string(member.key())) + " AS text)";
    // ->> yields text, so a number is compared after a cast on both sides, which lets a stored
    // 2.50 match a requested 2.5, while a boolean is compared with the words "true" and "false". A
    // member that is null, an array or an object fits no branch and adds no condition.
    if (v.is_number())
      q.Filtro.Raw(
          fmt::format(" AND CAST({}->>{} AS NUMERIC) = CAST({} AS numeric)", column, name, q.Bind(JsonToCompact(v))));
    else if (v.is_string())
      q.Filtro.Raw(fmt::format(" AND {}->>{} = {}", column, name, q.Bind(std::string(v.as_string()))));
    else if (v.is_bool())
      q.Filtro.Raw(fmt::format(" AND {}->>{} = {}", column, name, q.Bind(v.as_bool() ? "true" : "false")));
  }
}

void TCommandDashboardComercial::ApplyArrayFilters(TDashSql& q, const json::object& req, const char* column) {
  const std::string contem = Trim(JStr(req, "array_contem"));
  if (!contem.empty()) q.Filtro.Raw(fmt::format(" AND {} @> ARRAY[CAST({} AS text)]", column, q.Bind(contem)));
  const json::array* sobrepoe = JArr(req, "array_sobrepoe");
  if (sobrepoe && !sobrepoe->empty()) {
    std::string items;
    for (const json::value& item : *sobrepoe) {
      if (!items.empty()) items += ",";
      // Each element gets its own placeholder and cast. A non-string is written as its JSON text,
      // so ["a", 7] is compared as the tags "a" and "7".
      items += "CAST(" + q.Bind(item.is_string() ? std::string(item.as_string()) : JsonToCompact(item)) + " AS text)";
    }
    q.Filtro.Raw(fmt::format(" AND {} && ARRAY[{}]", column, items));
  }
  // PostgreSQL returns NULL as the length of an empty array, so a row with an empty or NULL array
  // passes neither this test nor the one for the maximum.
  if (JHas(req, "array_tamanho_min"))
    q.Filtro.Raw(fmt::format(" AND array_length({}, 1) >= {}", column, q.Bind(IntOf(req, "array_tamanho_min"))));
  if (JHas(req, "array_tamanho_max"))
    q.Filtro.Raw(fmt::format(" AND array_length({}, 1) <= {}", column, q.Bind(IntOf(req, "array_tamanho_max"))));
}

// ---- Products ---------------------------------------------------------------

TServerResponsePtr TCommandDashboardComercial::ProcessProdutosTop(const json::object& req) {
  return Indicador("dashboard.produtos_top", "Erro ao carregar top produtos: ", "ERRO: ", false, [&] {
    // custo_medio averages only the lines whose product has a cost, because AVG skips NULL, while
    // the margin counts a missing cost as 0. With 10 units sold for 100 at a unit cost of 6,
    // margem_bruta is 40 and margem_percentual is 40.
    TDashSql q(std::string(kSqlColunasProduto) +
               " COALESCE(SUM(i.qtde), 0) AS quantidade_vendida, COALESCE(SUM(i.vlrtot), 0) AS valor_total,"
               " AVG(i.vlrunit) AS preco_medio, AVG(p.vlrcustounit) AS custo_medio,"
               " COALESCE(SUM(i.vlrtot), 0) - COALESCE(SUM(i.qtde * COALESCE(p.vlrcustounit, 0)), 0) AS margem_bruta,"
               " CASE WHEN SUM(i.vlrtot) > 0"
               " THEN (SUM(i.vlrtot) - SUM(i.qtde * COALESCE(p.vlrcustounit, 0))) / SUM(i.vlrtot) * 100"
               " ELSE 0 END AS margem_percentual,"
               " COUNT(DISTINCT v.codcli) AS clientes_distintos" +
               fmt::format(fmt::runtime(kSqlJuncoesProduto), ""));
    ApplyCompany(q);
    AnoMes(q, req);
    const std::string ini = SafeDate(Trim(JStr(req, "dataini"))), fim = SafeDate(Trim(JStr(req, "datafim")));
    if (!ini.empty()) q.Filtro.Raw(" AND v.dtalnc >= " + q.Bind(ini));
    if (!fim.empty()) q.Filtro.Raw(" AND v.dtalnc <= " + q.Bind(fim));
    q.Filtro.Int("p.codfbrcant", req, "codfbrcant");
    FiltrosConta(q, req);
    if (!JBool(req, "incluir_cancelados")) q.Filtro.Raw(" AND v.stavnd NOT IN ('C', 'L')");
    q.Filtro.List("v.stavnd", req, "stavnd_list");
    // The filter builder appends to this same text, so each condition has to be in before the
    // GROUP BY is added.
    q.Sql += kSqlAgrupaProduto;
    // Only these orders exist; any other word orders by quantity.
    const std::string ordem = ToLower(Trim(JStr(req, "ordenar_por")));
    const char* chave = ordem == "valor"      ? "valor_total"
                        : ordem == "clientes" ? "clientes_distintos"
                        : ordem == "pedidos"  ? "total_pedidos"
                        : ordem == "margem"   ? "margem_percentual"
                                              : "quantidade_vendida";
    // p.cod settles ties, so that the LIMIT does not cut between equal products at random.
    q.Sql += fmt::format(" ORDER BY {} DESC, p.cod", chave);
    // Read only for the message; Limite takes the same key itself, so the two defaults of 10 have
    // to stay equal.
    const int32_t limit = IntOf(req, "limit", 10);
    Limite(q, req, 10);
    TRowListPtr rows = ExecuteRows(q.Sql, q.Values);
    // Taken before `rows` is moved into Linhas. It is the number of rows after the LIMIT, not of
    // all products sold.
    const auto n = static_cast<int64_t>(rows->Count());
    auto reply = Linhas(fmt::format("Top {} produtos carregados", limit), "produtos", std::move(rows));
    JAdd(reply->Data, "total_produtos", n);
    return reply;
  });
}

TServerResponsePtr TCommandDashboardComercial::ProcessVendasProduto(const json::object& params) {
  // The filters write the default period into the request.
  json::object req = params;
  return Indicador("dashboard.vendas_produto",
                   "Erro ao carregar vendas por produto: ", "ERRO em vendas_produto: ", true, [&] {
                     TDashSql q(std::string(kSqlColunasProduto) +
                                " COALESCE(SUM(i.qtde), 0) AS quantidade_total,"
                                " COALESCE(SUM(i.vlrtot), 0) AS total_vendido, AVG(i.vlrunit) AS preco_medio,"
                                " COUNT(DISTINCT v.codcli) AS clientes_distintos,"
                                " COUNT(DISTINCT v.codfun) AS vendedores_distintos" +
                                fmt::format(fmt::runtime(kSqlJuncoesProduto), "LEFT"));
                     ApplyCompany(q);
                     // Runs before ApplyDateFilters, which gets the request read-only and so sees
                     // the default period only once it has been written.
                     ApplyCommonFilters(q, req);
                     ApplyAdvancedFilters(q, req);
                     ApplyDateFilters(q, req, "v.dtalnc");
                     ApplyValueFilters(q, req, "i.vlrtot");
                     FiltrosConta(q, req);
                     Like(q, "p.nome", "ILIKE", req, "produto_nome");
                     Like(q, "p.descricao", "ILIKE", req, "produto_descricao");
                     q.Sql += kSqlAgrupaProduto;
                     if (JHas(req, "quantidade_min"))
                       q.Sql += " HAVING SUM(i.qtde) >= " + q.Bind(IntOf(req, "quantidade_min"));
                     q.Sql += " ORDER BY total_vendido DESC, p.cod";
                     Limite(q, req, 10);
                     TRowListPtr rows = ExecuteRows(q.Sql, q.Values);
                     const auto n = static_cast<int64_t>(rows->Count());
                     auto reply = Linhas("Vendas por produto carregadas", "produtos", std::move(rows));
                     JAdd(reply->Data, "total_produtos", n);
                     return reply;
                   });
}

// A sale of 100 with two lines in one category adds 200 to total_vendas, while total_pedidos
// counts the sale once through DISTINCT.
TServerResponsePtr TCommandDashboardComercial::ProcessVendasCategoria(const json::object& req) {
  return Indicador("dashboard.vendas_categoria", "Erro ao carregar vendas por categoria: ", "ERRO: ", false, [&] {
    // An empty level means "subgrupo". Any word other than "grupo" and "subgrupo" falls to the
    // account level, and the reply gives that word back trimmed and in lower case.
    std::string nivel = ToLower(Trim(JStr(req, "nivel")));
    if (nivel.empty()) nivel = "subgrupo";
    const char* codigo = nullptr;
    const char* categoria = nullptr;
    const char* grupo = nullptr;
    if (nivel == "grupo") {
      codigo = "c.codgrpprd";
      categoria = "c.codgrpprd || ' - ' || c.nome";
      grupo = "c.codgrpprd, c.nome";
    } else if (nivel == "subgrupo") {
      codigo = "c.codsubgrpprd";
      categoria = "c.codgrpprd || '.' || c.codsubgrpprd || ' - ' || c.nome";
      grupo = "c.codgrpprd, c.codsubgrpprd, c.nome";
    } else {
      codigo = "c.cod";
      categoria = "c.codgrpprd || '.' || c.codsubgrpprd || '.' || c.cod || ' - ' || c.nome";
      grupo = "c.codgrpprd, c.codsubgrpprd, c.cod, c.nome";
    }
    // A sale counts once per item line of the category in the totals.
    TDashSql q(
        fmt::format("SELECT {} AS codigo, {} AS categoria, c.nome AS nome, COUNT(DISTINCT v.cod) AS total_pedidos,"
                    " COALESCE(SUM(v.vlrtotliq), 0) AS total_vendas, COALESCE(AVG(v.vlrtotliq), 0) AS ticket_medio,"
                    " COUNT(DISTINCT v.codcli) AS clientes_distintos"
                    " FROM vendas.vnditns i"
                    " JOIN vendas.vnd v ON v.cod = i.codvnd"
                    " JOIN estoque.prdto p ON p.cod = i.codprod"
                    " JOIN estoque.ctaprd c ON c.cod = p.codctaprd"
                    " WHERE 1=1",
                    codigo, categoria));
    ApplyCompany(q);
    AnoMes(q, req);
    FiltrosConta(q, req);
    q.Sql += fmt::format(" GROUP BY {} ORDER BY total_vendas DESC, categoria", grupo);
    Limite(q, req, 0);
    auto reply = Linhas("Vendas por categoria carregadas com sucesso", "categorias", ExecuteRows(q.Sql, q.Values));
    JAdd(reply->Data, "nivel", json::string(nivel));
    return reply;
  });
}

TServerResponsePtr TCommandDashboardComercial::ProcessMixProdutos(const json::object& req) {
  return Indicador("dashboard.mix_produtos", "Erro ao carregar mix de produtos: ", "ERRO: ", false, [&] {
    const char* const juncoes =
        " FROM vendas.vnditns i"
        " JOIN vendas.vnd v ON v.cod = i.codvnd"
        " JOIN estoque.prdto p ON p.cod = i.codprod";
    // The overall sums cover every item sold, with an account or not.
    TDashSql q(std::string("WITH totais AS (SELECT SUM(i.qtde) AS qtde, SUM(i.vlrtot) AS valor") + juncoes +
               " WHERE 1=1");
    ApplyCompany(q);
    AnoMes(q, req);
    // Closes the WITH part, whose conditions have just been appended, and opens the outer
    // statement. MAX(g.qtde) and MAX(g.valor) only wrap the single row of `totais`, so it need not
    // be grouped. Selling 30 of 120 units gives 25.00; NULLIF turns a total of 0 into a NULL
    // percentage in place of a division error. Items without an account are in the totals but in
    // no row, so the percentages can add up to less than 100.
    q.Sql += std::string(
                 ")"
                 " SELECT c.codgrpprd AS cod_grupo, c.nome AS grupo, c.codsubgrpprd AS cod_subgrupo,"
                 " c.nome AS subgrupo, c.cod AS cod_conta, c.nome AS conta, c.nomepdvfood AS nome_pdv,"
                 " COUNT(DISTINCT p.cod) AS total_produtos, COALESCE(SUM(i.qtde), 0) AS quantidade_vendida,"
                 " COALESCE(SUM(i.vlrtot), 0) AS valor_vendido,"
                 " ROUND(SUM(i.qtde) / NULLIF(MAX(g.qtde), 0) * 100, 2) AS percentual_quantidade,"
                 " ROUND(SUM(i.vlrtot) / NULLIF(MAX(g.valor), 0) * 100, 2) AS percentual_valor") +
             juncoes + " JOIN estoque.ctaprd c ON c.cod = p.codctaprd CROSS JOIN totais g WHERE 1=1";
    ApplyCompany(q);
    AnoMes(q, req);
    q.Sql += " GROUP BY c.codgrpprd, c.nome, c.codsubgrpprd, c.cod, c.nomepdvfood ORDER BY valor_vendido DESC, c.cod";
    return Linhas("Mix de produtos carregado com sucesso", "mix", ExecuteRows(q.Sql, q.Values));
  });
}

TServerResponsePtr TCommandDashboardComercial::ProcessSazonalidade(const json::object& req) {
  // The `false` leaves "mes" out of the conditions, so a request that names a month still gets the
  // series for the whole year. Serie puts its conditions between the two SQL texts, which is why
  // the first ends in an open WHERE.
  return Serie({"dashboard.sazonalidade", "Erro ao carregar sazonalidade: ",
                "SELECT EXTRACT(MONTH FROM v.dtalnc)::int AS mes, c.codgrpprd AS cod_grupo, c.nome AS grupo,"
                " c.codsubgrpprd AS cod_subgrupo, c.nome AS subgrupo, COUNT(DISTINCT v.cod) AS total_pedidos,"
                " COALESCE(SUM(v.vlrtotliq), 0) AS total_vendas"
                " FROM vendas.vnditns i"
                " JOIN vendas.vnd v ON v.cod = i.codvnd"
                " JOIN estoque.prdto p ON p.cod = i.codprod"
                " JOIN estoque.ctaprd c ON c.cod = p.codctaprd"
                " WHERE 1=1",
                false, " GROUP BY 1, c.cod, c.codgrpprd, c.codsubgrpprd, c.nome ORDER BY mes, total_vendas DESC, c.cod",
                "Sazonalidade carregada", "sazonalidade"},
               req);
}

TServerResponsePtr TCommandDashboardComercial::ProcessPrevisaoEstoque(const json::object&) {
  // The window covers four rows, the month itself and the three before it, and a month without
  // sales has no row. Monthly sales of 10, 20, 30, 40 and 50 give averages of 10, 15, 20, 25 and
  // 35, whose mean is 21; a stock of 42 then lasts 42 / 21 * 30 = 60 days. An account with an
  // average of 0 gets 0 days.
  return Indicador("dashboard.previsao_estoque", "Erro ao carregar previsão de estoque: ", "ERRO: ", false, [&] {
    // Stock and the moving averages are summed per account apart: joined
    // together, each balance would count once per month of history.
    TDashSql q(
        "WITH mensal AS ("
        "SELECT p.codctaprd AS conta, DATE_TRUNC('month', v.dtalnc) AS mes, SUM(i.qtde) AS qtde"
        " FROM vendas.vnditns i"
        " JOIN vendas.vnd v ON v.cod = i.codvnd"
        " JOIN estoque.prdto p ON p.cod = i.codprod"
        " WHERE v.stavnd NOT IN ('C', 'L') AND v.dtalnc >= CURRENT_DATE - INTERVAL '12 months'");
    ApplyCompany(q);
    // The balances are filtered by their own company column, s.idemp, in a part of the statement
    // that has no sale to test.
    const std::string emp = q.Bind(CurrentCompanyID);
    // `contas` joins one row per active product of the account, each repeating the same balance
    // and average; MAX picks that one value where SUM would multiply it by the number of products.
    // The LEFT JOINs keep accounts without stock or sales, as 0.
    q.Sql +=
        " GROUP BY 1, 2),"
        " medias AS (SELECT conta, AVG(qtde) OVER (PARTITION BY conta ORDER BY mes"
        " ROWS BETWEEN 3 PRECEDING AND CURRENT ROW) AS media_3_meses FROM mensal),"
        " media AS (SELECT conta, AVG(media_3_meses) AS media FROM medias GROUP BY conta),"
        " saldo AS (SELECT p.codctaprd AS conta, SUM(s.stqatual) AS estoque"
        " FROM estoque.prdto p"
        " JOIN estoque.prdtosald s ON s.codprdto = p.cod AND s.idemp = " +
        emp +
        " WHERE p.staprod = TRUE GROUP BY 1),"
        " contas AS (SELECT c.codgrpprd, c.nome AS grupo, c.codsubgrpprd, c.nome AS subgrupo, c.cod, c.nome AS conta,"
        " COALESCE(MAX(s.estoque), 0) AS estoque_atual, COALESCE(MAX(m.media), 0) AS media_vendas_3_meses"
        " FROM estoque.prdto p"
        " JOIN estoque.ctaprd c ON c.cod = p.codctaprd"
        " LEFT JOIN saldo s ON s.conta = c.cod"
        " LEFT JOIN media m ON m.conta = c.cod"
        " WHERE p.staprod = TRUE"
        " GROUP BY c.codgrpprd, c.nome, c.codsubgrpprd, c.cod)"
        " SELECT *, CASE WHEN media_vendas_3_meses = 0 THEN 0"
        " ELSE estoque_atual / media_vendas_3_meses * 30 END AS dias_estoque"
        " FROM contas ORDER BY dias_estoque, cod";
    return Linhas("Previsão de estoque carregada", "previsao_estoque", ExecuteRows(q.Sql, q.Values));
  });
}

}  // namespace velmar
