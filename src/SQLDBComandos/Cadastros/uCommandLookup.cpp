/*
 * Answers lookup requests by turning database rows into JSON cards, dashboards and short lists.
 * Execute picks an action from the command name, GetProvider picks the provider for the entity,
 * and the provider runs its statement through a query function bound to the command. A search goes
 * from TLookupSearchParams to the SQL and then through Cards and a card builder. Each statement
 * and its reader are tied by column aliases: an alias renamed on one side alone reads as empty
 * text or 0, with no error. Providers keep no results between calls.
 */
#include "SQLDBComandos/Cadastros/uCommandLookup.h"

#include "uLogger.h"

#include <algorithm>
#include <cctype>

namespace velmar {

namespace {

// ---- customers ----

const char* const kSqlClienteBuscar =
    "SELECT c.cod, c.nome, c.nomefnt, c.cpf, c.cgc, c.fone, c.fone2, c.email, c.nomemun AS cidade, c.uf,"
    " g.nome AS grupo, COUNT(o.cod) AS total_os,"
    " TO_CHAR(MAX(o.dtalnc), 'YYYY-MM-DD HH24:MI:SS') AS ultima_os,"
    " CASE WHEN c.cod::text = :qexact THEN 1000 WHEN c.cgc = :qexact OR c.cpf = :qexact THEN 900 WHEN c.fone"
    " = :qexact OR c.fone2 = :qexact THEN 800 WHEN c.nome ILIKE :qexact OR c.nomefnt ILIKE :qexact THEN 700"
    " WHEN c.nome ILIKE :qstart OR c.nomefnt ILIKE :qstart THEN 600 ELSE 100 END AS score"
    " FROM geral.clientes c"
    " LEFT JOIN geral.clientesgrupo g ON g.id = c.idgrp"
    " LEFT JOIN servico.os o ON o.codcli = c.cod"
    " WHERE (:qlike = ''"
    " OR c.cod::text ILIKE :qlike"
    " OR c.nome ILIKE :qlike"
    " OR c.nomefnt ILIKE :qlike"
    " OR c.cpf ILIKE :qlike"
    " OR c.cgc ILIKE :qlike"
    " OR c.fone ILIKE :qlike"
    " OR c.fone2 ILIKE :qlike"
    " OR c.email ILIKE :qlike)"
    " GROUP BY c.cod, c.nome, c.nomefnt, c.cpf, c.cgc, c.fone, c.fone2, c.email, c.nomemun, c.uf, g.nome"
    " ORDER BY score DESC, c.nome ASC"
    " LIMIT :lim"
    " OFFSET :off";

// Gives the name as razao, already merged from nome and nomefnt, where the search statement gives
// the two columns apart. ClienteCard must therefore be called with withExtra false for these rows,
// or the title would come out empty.
const char* const kSqlClientePorId =
    "SELECT c.cod, COALESCE(c.nome, c.nomefnt, '') AS razao, c.cpf, c.cgc, c.fone, c.fone2,"
    " c.nomemun AS cidade, c.uf, g.nome AS grupo"
    " FROM geral.clientes c"
    " LEFT JOIN geral.clientesgrupo g ON g.id = c.idgrp"
    " WHERE c.cod = :id"
    " LIMIT 1";

// An aggregate without GROUP BY returns one row even for a customer with no orders: the counts and
// sums are then 0 and the dates NULL. IS DISTINCT FROM makes an order whose staos is NULL count as
// open, which a plain <> would leave out. em_garantia counts orders in state 'E' whose dtafch lies
// within the last 90 days.
const char* const kSqlClienteDashboardOS =
    "SELECT COUNT(*) AS total_os, COALESCE(SUM(vlrtotliq), 0) AS valor_total,"
    " COALESCE(AVG(vlrtotliq), 0) AS ticket_medio, TO_CHAR(MAX(dtalnc), 'YYYY-MM-DD HH24:MI:SS') AS ultima_os,"
    " TO_CHAR(MIN(dtalnc), 'YYYY-MM-DD HH24:MI:SS') AS primeira_os,"
    " COUNT(*) FILTER (WHERE staos IS DISTINCT FROM 'E' AND staos IS DISTINCT FROM 'C') AS os_abertas,"
    " COUNT(*) FILTER (WHERE staos = 'E' AND dtafch >= CURRENT_DATE - 90) AS em_garantia"
    " FROM servico.os"
    " WHERE codcli = :id";

// Vehicles have no table of their own here, so they are counted as the different eqp_serieplc
// values on the customer's orders; ten orders for two plates give 2.
const char* const kSqlClienteDashboardVeiculos =
    "SELECT COUNT(DISTINCT eqp_serieplc) AS veiculos"
    " FROM servico.os"
    " WHERE codcli = :id"
    " AND eqp_serieplc IS NOT NULL";

// The customers whose latest service order is the most recent come first;
// only orders of the companies given, and customers of those companies,
// shared or of no company.
const char* const kSqlClienteRecentes =
    "SELECT r.cod, r.razao, r.fone"
    " FROM (SELECT DISTINCT ON (o.codcli) c.cod, COALESCE(c.nome, c.nomefnt, '') AS razao, c.fone, o.dtalnc"
    " AS ultima FROM servico.os o JOIN geral.clientes c ON c.cod = o.codcli"
    " WHERE o.codemp = ANY(string_to_array(CAST(:empresas AS text), ',')::int[])"
    " AND (c.cmpemp IS TRUE OR COALESCE(c.codemp, 0) < 1"
    " OR c.codemp = ANY(string_to_array(CAST(:empresas AS text), ',')::int[]))"
    " ORDER BY o.codcli, o.dtalnc DESC NULLS LAST) r"
    " ORDER BY r.ultima DESC NULLS LAST, r.cod"
    " LIMIT :lim";

// Every company of the tenant database, for EnterableCompanies.
const char* const kSqlEmpresasDoBanco = "SELECT cod AS idemp FROM public.empresa ORDER BY cod";

// ---- products ----

const char* const kSqlProdutoCampos =
    "SELECT p.cod AS codprd, p.nome AS descr, p.codbrras AS codbarra, p.codint AS codref,"
    " f.nome AS fabricante, g.nome AS grupo, l.nome AS locestq, u.nome AS unidade,"
    " COALESCE(s.qtd, 0) AS estoque, COALESCE(p.estmin, 0) AS estmin, COALESCE(p.vlrvnd, 0) AS preco,"
    " COALESCE(p.vlrcustounit, 0) AS custo, CASE WHEN p.staprod IS FALSE THEN 'I' ELSE 'A' END AS sitprd, ";

// Stock is kept per location, so both laterals return at most one row per product; joining
// prdtosald directly would repeat the product for each location. The first sums the stock within
// the product's own company. The second picks the location holding the most, the lowest codlocstq
// winning a tie, and that one names locestq. With 3 units at location 1 and 8 at location 2,
// estoque is 11 and the location shown is 2.
const char* const kSqlProdutoJuncoes =
    "FROM estoque.prdto p"
    " LEFT JOIN estoque.fbrcant f ON f.cod = p.codfbrcant"
    " LEFT JOIN estoque.ctaprd g ON g.cod = p.codctaprd"
    " LEFT JOIN estoque.und u ON u.cod = p.codund"
    " LEFT JOIN LATERAL (SELECT SUM(sd.stqatual) AS qtd FROM estoque.prdtosald sd WHERE sd.codprdto = p.cod"
    " AND sd.idemp = p.codemp) s ON TRUE"
    " LEFT JOIN LATERAL (SELECT sd.codlocstq FROM estoque.prdtosald sd WHERE sd.codprdto = p.cod AND"
    " sd.idemp = p.codemp ORDER BY sd.stqatual DESC NULLS LAST, sd.codlocstq LIMIT 1) ls ON TRUE"
    " LEFT JOIN estoque.locstq l ON l.cod = ls.codlocstq ";

// The score puts the closest match first: the product's code, then barcode or reference, then the
// whole name, then the start of the name, and 100 for a match elsewhere. IS NOT FALSE keeps
// products whose staprod is NULL, in line with the CASE in the field list that reports them as
// 'A'.
const std::string kSqlProdutoBuscar =
    std::string(kSqlProdutoCampos) +
    "       CASE WHEN p.cod::text = :qexact THEN 1000 "
    "            WHEN p.codbrras = :qexact OR p.codint = :qexact THEN 900 "
    "            WHEN p.nome ILIKE :qexact THEN 700 "
    "            WHEN p.nome ILIKE :qstart THEN 600 "
    "            ELSE 100 END AS score " +
    kSqlProdutoJuncoes +
    "WHERE p.staprod IS NOT FALSE "
    "  AND (:qlike = '' OR p.cod::text ILIKE :qlike OR p.nome ILIKE :qlike OR p.codbrras ILIKE :qlike "
    "       OR p.codint ILIKE :qlike OR f.nome ILIKE :qlike) "
    "ORDER BY score DESC, p.nome ASC "
    "LIMIT :lim OFFSET :off";

// The field list ends in a comma, so a last column has to follow; the constant score fills that
// place. Inactive products are not filtered out here, so a record found by id can carry status
// 'I'. If a code exists in several companies, the one with the lowest codemp is taken.
const std::string kSqlProdutoPorId =
    std::string(kSqlProdutoCampos) + "0 AS score " + kSqlProdutoJuncoes + "WHERE p.cod = :id ORDER BY p.codemp LIMIT 1";

// The 90-day limit applies to the whole statement, the two dates included: a product that last
// left stock 120 days ago shows no ultima_saida, not an old date.
const char* const kSqlProdutoDashboard =
    "SELECT COALESCE(SUM(m.qtdent), 0) AS entradas_90d, COALESCE(SUM(m.qtdesda), 0) AS saidas_90d,"
    " TO_CHAR(MAX(m.dtacad) FILTER (WHERE m.qtdesda > 0), 'YYYY-MM-DD HH24:MI:SS') AS ultima_saida,"
    " TO_CHAR(MAX(m.dtacad) FILTER (WHERE m.qtdent > 0), 'YYYY-MM-DD HH24:MI:SS') AS ultima_entrada"
    " FROM estoque.mvprd m"
    " WHERE m.codprd = :id"
    " AND m.dtacad >= CURRENT_DATE - 90";

// ---- technicians ----

const char* const kSqlTecnicoBuscar =
    "SELECT f.cod AS idusuario, f.nome, f.email, ''::text AS cargo,"
    " COUNT(o.cod) FILTER (WHERE o.staos IS DISTINCT FROM 'E' AND o.staos IS DISTINCT FROM 'C') AS"
    " os_abertas,"
    " COUNT(o.cod) FILTER (WHERE o.dtalnc::date = CURRENT_DATE) AS os_hoje"
    " FROM geral.funcnr f"
    " LEFT JOIN servico.os o ON o.codfun = f.cod"
    " AND o.codemp = f.codemp"
    " WHERE f.codemp = :codemp"
    " AND (:q = '' OR f.nome ILIKE :q)"
    " GROUP BY f.cod, f.nome, f.email"
    " ORDER BY f.nome"
    " LIMIT :lim"
    " OFFSET :off";

// Brings no order counts, which is why GetById builds its own card instead of calling TecnicoCard.
const char* const kSqlTecnicoPorId =
    "SELECT f.cod AS idusuario, f.nome, ''::text AS cargo"
    " FROM geral.funcnr f"
    " WHERE f.cod = :id"
    " LIMIT 1";

// The average time is in hours: an order closed 5400 seconds after its opening adds 5400 / 3600 =
// 1.5. AVG skips NULL, so orders without dtafch do not pull it down, and COALESCE gives 0 when
// none is closed. The float8 cast fixes the type of the result, since N is meant to read it as a
// number.
const char* const kSqlTecnicoDashboard =
    "SELECT COUNT(*) AS total_os,"
    " COUNT(*) FILTER (WHERE staos IS DISTINCT FROM 'E' AND staos IS DISTINCT FROM 'C') AS os_abertas,"
    " COUNT(*) FILTER (WHERE dtalnc::date = CURRENT_DATE) AS os_hoje,"
    " COALESCE(AVG(EXTRACT(EPOCH FROM (dtafch::timestamp - dtalnc::timestamp)) / 3600.0), 0)::float8 AS tempo_medio_h"
    " FROM servico.os"
    " WHERE codfun = :id";

// ---- vehicles (known only through service orders) ----

const char* const kSqlVeiculoBuscar =
    "SELECT v.cod AS idos, v.eqp_dsc, v.eqp_serieplc AS placa, v.eqp_marca AS marca, v.eqp_modelo AS modelo,"
    " TO_CHAR(v.dtalnc, 'YYYY-MM-DD HH24:MI:SS') AS ultima_os"
    " FROM (SELECT DISTINCT ON (o.eqp_serieplc) o.cod, o.eqp_dsc, o.eqp_serieplc, o.eqp_marca,"
    " o.eqp_modelo, o.dtalnc FROM servico.os o WHERE o.eqp_serieplc IS NOT NULL AND o.eqp_serieplc <> '' AND"
    " (:idcli = 0 OR o.codcli = :idcli) AND (:q = ''"
    " OR o.eqp_serieplc ILIKE :q"
    " OR o.eqp_dsc ILIKE :q"
    " OR o.eqp_marca ILIKE :q"
    " OR o.eqp_modelo ILIKE :q) ORDER BY o.eqp_serieplc, o.dtalnc DESC NULLS LAST, o.cod DESC) v"
    " ORDER BY v.eqp_serieplc"
    " LIMIT :lim"
    " OFFSET :off";

// The id is that of a service order, the same one the search card carries, because a vehicle is
// known only by the orders that mention it.
const char* const kSqlVeiculoPorId =
    "SELECT o.cod AS idos, o.eqp_dsc, o.eqp_serieplc AS placa, o.eqp_marca AS marca, o.eqp_modelo AS modelo"
    " FROM servico.os o"
    " WHERE o.cod = :id"
    " LIMIT 1";

// ---- suppliers ----

const char* const kSqlFornecedorBuscar =
    "SELECT f.cod, COALESCE(f.nome, '') AS razao, COALESCE(f.nomefnt, f.nome, '') AS fantasia, f.cgc AS cnpj,"
    " f.fone, f.nomemun AS cidade,"
    " CASE WHEN f.cod::text = :qexact THEN 1000 WHEN f.cgc = :qexact THEN 900 WHEN f.nome ILIKE :qexact THEN"
    " 700 WHEN f.nome ILIKE :qstart THEN 600 ELSE 100 END AS score"
    " FROM geral.frndor f"
    " WHERE (:qlike = ''"
    " OR f.nome ILIKE :qlike"
    " OR f.nomefnt ILIKE :qlike"
    " OR f.cgc ILIKE :qlike"
    " OR f.fone ILIKE :qlike)"
    " ORDER BY score DESC, f.nome ASC"
    " LIMIT :lim"
    " OFFSET :off";

// COALESCE works both ways, so a supplier with only one of the two names still gets a title.
const char* const kSqlFornecedorPorId =
    "SELECT f.cod, COALESCE(f.nome, f.nomefnt, '') AS razao, COALESCE(f.nomefnt, f.nome, '') AS fantasia,"
    " f.cgc AS cnpj, f.fone, f.nomemun AS cidade"
    " FROM geral.frndor f"
    " WHERE f.cod = :id"
    " LIMIT 1";

// ---- service orders ----

const char* const kSqlOSBuscar =
    "SELECT o.cod AS idos, COALESCE(c.nome, c.nomefnt, '') AS cliente, o.eqp_dsc AS equipamento, o.staos,"
    " TO_CHAR(o.dtalnc, 'YYYY-MM-DD HH24:MI:SS') AS dtalnc, COALESCE(o.vlrtotliq, 0) AS vlrtot,"
    " CASE WHEN o.cod::text = :qexact THEN 1000 WHEN c.nome ILIKE :qexact THEN 700 WHEN c.nome ILIKE"
    " :qstart THEN 600 ELSE 100 END AS score"
    " FROM servico.os o"
    " LEFT JOIN geral.clientes c ON c.cod = o.codcli"
    " WHERE (:qlike = ''"
    " OR o.cod::text ILIKE :qlike"
    " OR c.nome ILIKE :qlike"
    " OR c.nomefnt ILIKE :qlike"
    " OR o.eqp_dsc ILIKE :qlike"
    " OR o.eqp_serieplc ILIKE :qlike)"
    " ORDER BY score DESC, o.cod DESC"
    " LIMIT :lim"
    " OFFSET :off";

// Leaves out value and date, so its rows go to OSCard with withExtra false.
const char* const kSqlOSPorId =
    "SELECT o.cod AS idos, COALESCE(c.nome, c.nomefnt, '') AS cliente, o.eqp_dsc AS equipamento, o.staos"
    " FROM servico.os o"
    " LEFT JOIN geral.clientes c ON c.cod = o.codcli"
    " WHERE o.cod = :id"
    " LIMIT 1";

// Row readers: a NULL or a value of another type reads as empty text / 0.
std::string S(const json::object& row, std::string_view key) { return JStr(row, key); }

double N(const json::object& row, std::string_view key) { return JFloat(row, key, 0.0); }

// Which number type a column arrives as depends on its SQL type, so all three JSON kinds are
// accepted. A double loses its fraction, 12.9 giving 12; a number held as text gives 0.
int64_t I(const json::object& row, std::string_view key) {
  auto it = row.find(key);
  if (it == row.end()) return 0;
  if (it->value().is_int64()) return it->value().as_int64();
  if (it->value().is_uint64()) return static_cast<int64_t>(it->value().as_uint64());
  if (it->value().is_double()) return static_cast<int64_t>(it->value().as_double());
  return 0;
}

// A dashboard's figures, each under its column's name, read with the reader
// its letter names ('I', 'N' or 'S').
json::object Painel(const json::object& row, std::initializer_list<std::pair<const char*, char>> campos) {
  // A column absent from the row still gets its key, with 0 or empty text, so a dashboard has the
  // same keys even when RowById found nothing.
  json::object d;
  for (const auto& [chave, leitor] : campos) {
    // Any letter other than 'I' and 'N' falls through to the text reader.
    if (leitor == 'I')
      d[chave] = I(row, chave);
    else if (leitor == 'N')
      d[chave] = N(row, chave);
    else
      d[chave] = S(row, chave);
  }
  return d;
}

// The CNPJ wins when a customer has both documents; with neither, the subtitle is empty and has no
// label.
std::string DocumentoSubtitulo(const json::object& row) {
  const std::string cgc = S(row, "cgc");
  if (!cgc.empty()) return "CNPJ " + cgc;
  const std::string cpf = S(row, "cpf");
  if (!cpf.empty()) return "CPF " + cpf;
  return "";
}

// The second number is used only when the first is NULL or empty.
std::string Telefone(const json::object& row) {
  std::string fone = S(row, "fone");
  return fone.empty() ? S(row, "fone2") : fone;
}

// Applies one builder to each row in the order of the statement, so the SQL's ORDER BY is also the
// order on screen. An entry that is not an object is skipped, which can leave fewer cards than
// rows.
json::array Cards(const json::array& rows, const std::function<json::object(const json::object&)>& build) {
  json::array out;
  out.reserve(rows.size());
  for (const auto& r : rows)
    if (r.is_object()) out.emplace_back(build(r.as_object()));
  return out;
}

// The pointer leads into the caller's array, so that array must stay alive while the row is used;
// this is why CardById and RowById hold the query result in a local first.
const json::object* FirstRow(const json::array& rows) {
  return !rows.empty() && rows.front().is_object() ? &rows.front().as_object() : nullptr;
}

// The names must match the placeholders of the scored statements: customers, products, suppliers
// and service orders. Technician and vehicle searches have no score and bind their own sets.
TSqlParams ScoredParams(const TLookupSearchParams& p) {
  return {"qexact", p.QExact, "qstart", p.QStart, "qlike", p.QLike, "lim", p.Lim, "off", p.Off};
}

}  // namespace

// For "ana", page 3 and limit 20 this gives "ana", "ana%", "%ana%", Lim 20 and Off 40. An empty
// text must leave QLike empty rather than "%%", because the statements test it against '' to
// switch the filter off, and "%%" would still drop rows whose columns are all NULL.
TLookupSearchParams TLookupSearchParams::From(const std::string& texto, int32_t pagina, int32_t limite) {
  TLookupSearchParams p;
  p.QExact = texto;
  p.QStart = texto + "%";
  p.QLike = texto.empty() ? std::string() : "%" + texto + "%";
  p.Lim = limite;
  // Pages count from 1, and a page of 0 would make the offset negative. The limits set in
  // ProcessBuscar keep the product in range: 50 * 9999999 = 499999950 fits in 32 bits.
  p.Off = limite * (pagina - 1);
  return p;
}

// ---- base ----

json::object TLookupProviderBase::GetDashboard(int32_t) { return {}; }
json::object TLookupProviderBase::CardById(const std::string& sql, int32_t id,
                                           const std::function<json::object(const json::object&)>& build) {
  // The statement must use the placeholder :id, the only one bound here.
  const json::array rows = FQuery(sql, {"id", id});
  const json::object* row = FirstRow(rows);
  return row ? build(*row) : json::object();
}
// Returns a copy, since the array that holds the row ends with this call.
json::object TLookupProviderBase::RowById(const std::string& sql, int32_t id) {
  const json::array rows = FQuery(sql, {"id", id});
  const json::object* row = FirstRow(rows);
  return row ? *row : json::object();
}
// Defaults for providers without such a list: they answer with an empty array, not an error. The
// customer provider replaces GetRecent.
json::array TLookupProviderBase::GetRecent(int32_t, const std::string&) { return {}; }
json::array TLookupProviderBase::GetFavorites(int32_t) { return {}; }

// ---- card builders ----

json::object ClienteCard(const json::object& row, bool withExtra) {
  json::object c;
  c["id"] = I(row, "cod");
  // withExtra also says which statement the row came from: the search gives nome and nomefnt, the
  // one by id gives razao.
  if (withExtra) {
    std::string titulo = S(row, "nome");
    // The test for empty text covers both NULL and a blank name stored as '', while a COALESCE in
    // the SQL would replace NULL only.
    c["titulo"] = titulo.empty() ? S(row, "nomefnt") : titulo;
  } else {
    c["titulo"] = S(row, "razao");
  }
  c["subtitulo"] = DocumentoSubtitulo(row);
  c["cidade"] = S(row, "cidade");
  c["uf"] = S(row, "uf");
  c["telefone"] = Telefone(row);
  c["badge"] = S(row, "grupo");
  // The customer statements select no state column, so the card has a fixed one to keep the common
  // shape.
  c["status"] = "A";
  json::object extra;
  if (withExtra) {
    extra["total_os"] = I(row, "total_os");
    extra["ultima_os"] = S(row, "ultima_os");
    extra["email"] = S(row, "email");
  }
  // The key is set even when there is nothing to add, so a client can read extra without testing
  // for it.
  c["extra"] = std::move(extra);
  return c;
}

json::object ProdutoCard(const json::object& row) {
  const double preco = N(row, "preco");
  const double custo = N(row, "custo");
  json::object c;
  c["id"] = I(row, "codprd");
  c["titulo"] = S(row, "descr");
  c["subtitulo"] = S(row, "fabricante");
  c["codbarra"] = S(row, "codbarra");
  c["estoque"] = N(row, "estoque");
  c["preco"] = preco;
  c["badge"] = "";
  auto it = row.find("sitprd");
  // Reads the field directly instead of through S, because the fallback here is "A" and not empty
  // text.
  c["status"] = it != row.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string("A");
  json::object extra;
  extra["grupo"] = S(row, "grupo");
  extra["locestq"] = S(row, "locestq");
  extra["unidade"] = S(row, "unidade");
  extra["estmin"] = N(row, "estmin");
  extra["custo"] = custo;
  // The percentage is taken on cost, not on price: cost 80 and price 100 give 25, and a price
  // under cost gives a negative figure. A cost of zero or less gives 0, which avoids the division.
  extra["margem"] = custo > 0 ? (preco - custo) / custo * 100.0 : 0.0;
  extra["codref"] = S(row, "codref");
  c["extra"] = std::move(extra);
  return c;
}

json::object TecnicoCard(const json::object& row) {
  json::object c;
  c["id"] = I(row, "idusuario");
  c["titulo"] = S(row, "nome");
  c["subtitulo"] = S(row, "cargo");
  // The count comes from the search statement's aggregates; a row without that column would read
  // "0 OS abertas".
  c["badge"] = std::to_string(I(row, "os_abertas")) + " OS abertas";
  c["status"] = "A";
  json::object extra;
  extra["os_abertas"] = I(row, "os_abertas");
  extra["os_hoje"] = I(row, "os_hoje");
  c["extra"] = std::move(extra);
  return c;
}

json::object VeiculoCard(const json::object& row, bool withExtra) {
  json::object c;
  // This is the order's code, not a key of the vehicle. In a search it belongs to the latest order
  // for that plate, so it can change when a new order is opened.
  c["id"] = I(row, "idos");
  c["titulo"] = Trim(S(row, "eqp_dsc"));
  // The alias placa holds eqp_serieplc, so subtitle and placa show the same value.
  c["subtitulo"] = "Série " + S(row, "placa");
  c["placa"] = S(row, "placa");
  c["badge"] = "";
  c["status"] = "A";
  json::object extra;
  if (withExtra) {
    extra["marca"] = S(row, "marca");
    extra["modelo"] = S(row, "modelo");
    extra["ultima_os"] = S(row, "ultima_os");
  }
  c["extra"] = std::move(extra);
  return c;
}

json::object FornecedorCard(const json::object& row) {
  json::object c;
  c["id"] = I(row, "cod");
  const std::string razao = S(row, "razao");
  // The search statement turns a NULL nome into '' without trying nomefnt, so the second choice is
  // made here.
  c["titulo"] = razao.empty() ? S(row, "fantasia") : razao;
  c["subtitulo"] = "CNPJ " + S(row, "cnpj");
  c["cidade"] = S(row, "cidade");
  c["telefone"] = S(row, "fone");
  c["badge"] = "";
  c["status"] = "A";
  c["extra"] = json::object();
  return c;
}

json::object OSCard(const json::object& row, bool withExtra) {
  json::object c;
  c["id"] = I(row, "idos");
  // An order 15 for Maria reads "OS #15 — Maria"; the number comes from the same column as id.
  c["titulo"] = "OS #" + std::to_string(I(row, "idos")) + " — " + S(row, "cliente");
  c["subtitulo"] = S(row, "equipamento");
  c["badge"] = "";
  // Unlike the cards with a fixed "A", this one passes on the order's own state, empty when staos
  // is NULL.
  c["status"] = S(row, "staos");
  json::object extra;
  if (withExtra) {
    extra["vlrtot"] = N(row, "vlrtot");
    extra["dtalnc"] = S(row, "dtalnc");
  }
  c["extra"] = std::move(extra);
  return c;
}

// ---- customers ----

json::array TClienteLookupProvider::Search(const std::string& texto, int32_t pagina, int32_t limite,
                                           const json::object*) {
  const auto p = TLookupSearchParams::From(texto, pagina, limite);
  return Cards(FQuery(kSqlClienteBuscar, ScoredParams(p)), [](const json::object& r) { return ClienteCard(r, true); });
}

json::object TClienteLookupProvider::GetById(int32_t id) {
  return CardById(kSqlClientePorId, id, [](const json::object& r) { return ClienteCard(r, false); });
}

json::object TClienteLookupProvider::GetDashboard(int32_t id) {
  // Two statements feed one dashboard; both are bound to the same customer id and return a single
  // row each.
  const json::object a = RowById(kSqlClienteDashboardOS, id);
  const json::object v = RowById(kSqlClienteDashboardVeiculos, id);
  json::object d = Painel(a, {{"total_os", 'I'},
                              {"valor_total", 'N'},
                              {"ticket_medio", 'N'},
                              {"ultima_os", 'S'},
                              {"primeira_os", 'S'},
                              {"os_abertas", 'I'},
                              {"em_garantia", 'I'}});
  d["veiculos"] = I(v, "veiculos");
  return d;
}

json::array TClienteLookupProvider::GetRecent(int32_t limite, const std::string& empresas) {
  // The company list travels as one text value, and the statement splits it into an integer array,
  // so the number of companies does not change the SQL.
  return Cards(FQuery(kSqlClienteRecentes, {"lim", limite, "empresas", empresas}), [](const json::object& r) {
    // Built here because the statement selects only cod, razao and fone; the remaining keys are
    // filled by hand to keep the shape of the other cards.
    json::object c;
    c["id"] = I(r, "cod");
    c["titulo"] = S(r, "razao");
    c["subtitulo"] = "";
    c["telefone"] = S(r, "fone");
    c["status"] = "A";
    c["badge"] = "";
    c["extra"] = json::object();
    return c;
  });
}

// ---- products ----

json::array TProdutoLookupProvider::Search(const std::string& texto, int32_t pagina, int32_t limite,
                                           const json::object*) {
  const auto p = TLookupSearchParams::From(texto, pagina, limite);
  return Cards(FQuery(kSqlProdutoBuscar, ScoredParams(p)), ProdutoCard);
}

json::object TProdutoLookupProvider::GetById(int32_t id) { return CardById(kSqlProdutoPorId, id, ProdutoCard); }

json::object TProdutoLookupProvider::GetDashboard(int32_t id) {
  const json::object r = RowById(kSqlProdutoDashboard, id);
  return Painel(r, {{"entradas_90d", 'N'}, {"saidas_90d", 'N'}, {"ultima_saida", 'S'}, {"ultima_entrada", 'S'}});
}

// ---- technicians ----

json::array TTecnicoLookupProvider::Search(const std::string& texto, int32_t pagina, int32_t limite,
                                           const json::object* filtro) {
  const auto p = TLookupSearchParams::From(texto, pagina, limite);
  // The statement requires f.codemp to equal this value. ProcessBuscar puts codemp into the filter
  // before each search; 0 is the fallback for a caller that passes no filter.
  const int64_t codemp = filtro ? JInt(*filtro, "codemp", 0) : 0;
  // Only the contains pattern is bound: technicians are matched by name and sorted by name, with
  // no score.
  return Cards(FQuery(kSqlTecnicoBuscar, {"q", p.QLike, "codemp", codemp, "lim", p.Lim, "off", p.Off}), TecnicoCard);
}

json::object TTecnicoLookupProvider::GetById(int32_t id) {
  return CardById(kSqlTecnicoPorId, id, [](const json::object& r) {
    // Leaves the badge and extra empty, since TecnicoCard would show counts of 0 that were never
    // queried.
    json::object c;
    c["id"] = I(r, "idusuario");
    c["titulo"] = S(r, "nome");
    c["subtitulo"] = S(r, "cargo");
    c["badge"] = "";
    c["status"] = "A";
    c["extra"] = json::object();
    return c;
  });
}

json::object TTecnicoLookupProvider::GetDashboard(int32_t id) {
  const json::object r = RowById(kSqlTecnicoDashboard, id);
  return Painel(r, {{"total_os", 'I'}, {"os_abertas", 'I'}, {"os_hoje", 'I'}, {"tempo_medio_h", 'N'}});
}

// ---- vehicles ----

json::array TVeiculoLookupProvider::Search(const std::string& texto, int32_t pagina, int32_t limite,
                                           const json::object*) {
  const auto p = TLookupSearchParams::From(texto, pagina, limite);
  // An FIdCliente of 0 turns the customer condition off; any other value keeps only plates seen on
  // that customer's orders.
  return Cards(FQuery(kSqlVeiculoBuscar, {"idcli", FIdCliente, "q", p.QLike, "lim", p.Lim, "off", p.Off}),
               [](const json::object& r) { return VeiculoCard(r, true); });
}

json::object TVeiculoLookupProvider::GetById(int32_t id) {
  return CardById(kSqlVeiculoPorId, id, [](const json::object& r) { return VeiculoCard(r, false); });
}

// ---- suppliers ----

json::array TFornecedorLookupProvider::Search(const std::string& texto, int32_t pagina, int32_t limite,
                                              const json::object*) {
  const auto p = TLookupSearchParams::From(texto, pagina, limite);
  return Cards(FQuery(kSqlFornecedorBuscar, ScoredParams(p)), FornecedorCard);
}

json::object TFornecedorLookupProvider::GetById(int32_t id) {
  return CardById(kSqlFornecedorPorId, id, FornecedorCard);
}

// ---- service orders ----

json::array TOSLookupProvider::Search(const std::string& texto, int32_t pagina, int32_t limite, const json::object*) {
  const auto p = TLookupSearchParams::From(texto, pagina, limite);
  return Cards(FQuery(kSqlOSBuscar, ScoredParams(p)), [](const json::object& r) { return OSCard(r, true); });
}

json::object TOSLookupProvider::GetById(int32_t id) {
  return CardById(kSqlOSPorId, id, [](const json::object& r) { return OSCard(r, false); });
}

// ---- command ----

ILookupProviderPtr TCommandLookup::GetProvider(const std::string& entity, int32_t idCliente) {
  // The function holds a pointer to this command, so a provider must not outlive the command that
  // made it. Each provider stores its own copy of the function.
  TLookupQueryFunc q = [this](const std::string& sql, const TSqlParams& params) { return ExecuteQuery(sql, params); };
  const std::string e = ToLower(entity);
  if (e == "cliente") return std::make_unique<TClienteLookupProvider>(q);
  if (e == "produto") return std::make_unique<TProdutoLookupProvider>(q);
  if (e == "tecnico") return std::make_unique<TTecnicoLookupProvider>(q);
  if (e == "veiculo") return std::make_unique<TVeiculoLookupProvider>(q, idCliente);
  if (e == "fornecedor") return std::make_unique<TFornecedorLookupProvider>(q);
  if (e == "os") return std::make_unique<TOSLookupProvider>(q);
  // An unknown name is not an exception; the callers test for null and answer with a refusal that
  // names the entity.
  return nullptr;
}

TServerResponsePtr TCommandLookup::Execute(const std::string& command, const json::object& params) {
  // The action is what follows the first dot, in lower case: "lookup.Buscar" gives "buscar".
  // Without a dot it is empty, matches no action and ends as rsInvalidCommand.
  const auto dot = command.find('.');
  const std::string action = ToLower(dot == std::string::npos ? std::string() : command.substr(dot + 1));
  if (action == "buscar") return ProcessBuscar(params);
  // Several spellings lead to the same action; removing one would turn clients that send it away
  // with an unknown action.
  if (action == "buscarporid" || action == "buscarporiid" || action == "buscarpor_id" || action == "buscarpid")
    return ProcessBuscarPorId(params);
  if (action == "dashboard") return ProcessDashboard(params);
  if (action == "recentes") return ProcessRecentes(params);
  if (action == "favoritos") return ProcessFavoritos(params);
  return std::make_unique<TServerResponse>(TRequestStatus::rsInvalidCommand, "Ação lookup desconhecida: " + action);
}

bool TCommandLookup::UserMayEnterCompany(int32_t codemp) { return CanEnterCompany(codemp); }

TServerResponsePtr TCommandLookup::ProcessBuscar(const json::object& params) {
  return RunAction("lookup.buscar", "", [&]() -> TServerResponsePtr {
    auto resp = std::make_unique<TServerResponse>();
    const std::string entity = ToLower(Trim(JStr(params, "entity")));
    const std::string texto = Trim(JStr(params, "texto"));
    // The upper bound only keeps the offset inside 32 bits.
    const int32_t pagina = static_cast<int32_t>(std::clamp<int64_t>(JInt(params, "pagina", 1), 1, 10000000));
    // Out-of-range values are corrected, not refused: 0 becomes 1 and 500 becomes 50. The adjusted
    // limit is also the one tem_mais is compared with.
    const int32_t limite = static_cast<int32_t>(std::clamp<int64_t>(JInt(params, "limite", 20), 1, 50));
    const int32_t idCliente = static_cast<int32_t>(JInt(params, "id_cliente", 0));

    // A copy, because codemp may be added below and params is const.
    json::object filtro;
    if (JHas(params, "filtro")) {
      const json::object* f = JObj(params, "filtro");
      // A filter that is present but not an object raises an error; ignoring it would return
      // results the client believes are filtered.
      if (!f) throw EJSONError("\"filtro\" deve ser um objeto");
      filtro = *f;
      // A company named by the client is one the user may enter, as at sign-in.
      if (filtro.contains("codemp")) {
        const int64_t codemp = JInt(filtro, "codemp", 0);
        // The session's current company passes at once, so the access check runs only when the
        // client names another one.
        if (codemp != CurrentCompanyID && !UserMayEnterCompany(static_cast<int32_t>(codemp))) {
          return Refusal("Usuário não possui acesso à empresa selecionada");
        }
      }
    }
    // From here on the filter holds a codemp, either the one checked above or the session's, and
    // the technician search relies on that.
    if (!filtro.contains("codemp")) filtro["codemp"] = CurrentCompanyID;

    if (entity.empty()) {
      return Refusal("\"entity\" obrigatório");
    }
    ILookupProviderPtr provider = GetProvider(entity, idCliente);
    if (!provider) {
      return Refusal("Entidade não suportada: " + entity);
    }
    json::array items = provider->Search(texto, pagina, limite, &filtro);
    // Counted before the items are moved into the response, as the array must not be read after
    // that. It is the number of cards on this page, not of all matches.
    const auto total = static_cast<int64_t>(items.size());
    resp->Status = TRequestStatus::rsSuccess;
    resp->Data["items"] = std::move(items);
    resp->Data["total"] = total;
    resp->Data["pagina"] = pagina;
    // A full page is taken as a sign that more may follow, which saves a counting query. With a
    // limit of 20, 7 cards give false and 20 give true; if exactly 20 records match, the next page
    // is empty.
    resp->Data["tem_mais"] = total == limite;
    return resp;
  });
}

TServerResponsePtr TCommandLookup::ProcessBuscarPorId(const json::object& params) {
  // The member pointer names the interface's method, and the call through it is still virtual, so
  // the provider's own override runs.
  return ProcessPorId(params, "item", "lookup.buscarPorId", &ILookupProvider::GetById);
}

TServerResponsePtr TCommandLookup::ProcessDashboard(const json::object& params) {
  return ProcessPorId(params, "dashboard", "lookup.dashboard", &ILookupProvider::GetDashboard);
}

// One record of an entity by id: the card ("item") or its dashboard.
TServerResponsePtr TCommandLookup::ProcessPorId(const json::object& params, const char* dataKey, const char* action,
                                                json::object (ILookupProvider::*read)(int32_t)) {
  return RunAction(action, "", [&]() -> TServerResponsePtr {
    auto resp = std::make_unique<TServerResponse>();
    const std::string entity = ToLower(Trim(JStr(params, "entity")));
    const int64_t id = JInt(params, "id", 0);
    const int32_t idCliente = static_cast<int32_t>(JInt(params, "id_cliente", 0));
    // A missing id reads as 0, so one test covers absent, zero and negative ids.
    if (entity.empty() || id <= 0) {
      return Refusal("\"entity\" e \"id\" obrigatórios");
    }
    ILookupProviderPtr provider = GetProvider(entity, idCliente);
    if (!provider) {
      return Refusal("Entidade não suportada: " + entity);
    }
    // An id above the 32-bit range is capped at 2147483647 before the cast, so it cannot wrap
    // round to some other record's id. An id that matches nothing is still answered, with whatever
    // the provider gives for an empty row.
    resp->Data[dataKey] = ((*provider).*read)(static_cast<int32_t>(std::min<int64_t>(id, INT32_MAX)));
    return resp;
  });
}

TServerResponsePtr TCommandLookup::ProcessRecentes(const json::object& params) {
  return ProcessLista(params, "lookup.recentes", [this](ILookupProvider& p) {
    // The companies are worked out only after ProcessLista has found a provider, so an unknown
    // entity costs no company query. They go to the provider, which narrows its records to them.
    return p.GetRecent(10, EnterableCompanies(kSqlEmpresasDoBanco, {}));
  });
}

TServerResponsePtr TCommandLookup::ProcessFavoritos(const json::object& params) {
  return ProcessLista(params, "lookup.favoritos", [](ILookupProvider& p) { return p.GetFavorites(20); });
}

// A short list of an entity ("cliente" when none is named): recent or favourite records.
TServerResponsePtr TCommandLookup::ProcessLista(const json::object& params, const char* action,
                                                const std::function<json::array(ILookupProvider&)>& read) {
  return RunAction(action, "", [&]() -> TServerResponsePtr {
    auto resp = std::make_unique<TServerResponse>();
    std::string entity = ToLower(Trim(JStr(params, "entity", "cliente")));
    // No customer applies to these lists, so the vehicle provider gets 0, its value for no
    // restriction.
    ILookupProviderPtr provider = GetProvider(entity, 0);
    if (!provider) {
      return Refusal("Entidade não suportada: " + entity);
    }
    resp->Data["items"] = read(*provider);
    return resp;
  });
}

}  // namespace velmar
