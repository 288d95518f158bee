/*
 * Answers the produto.* commands: product search, reading, saving, paging and removal, plus units,
 * categories, manufacturers, prices per table and service order history. Execute looks the command
 * up in kAcoes, and the handler found checks its input, runs its statements and builds the reply.
 * Handlers that accept a company in the request settle it through RequestCompany before using it;
 * those that reach a category, manufacturer or price by cod alone read the row's company first and
 * ask RowCompanyReachable. Products are read when owned or shared, but deactivated, deleted or
 * given a photo only under the owning company.
 */
#include "SQLDBComandos/Cadastros/uCommandProduto.h"
#include "SQLDBComandos/uLimiteLista.h"

#include "Core/uPlatform.h"
#include "SQLDBComandos/Cadastros/uCommandRegisterEngine.h"
#include "SQLDBComandos/Cadastros/uProdutoColunas.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace velmar {

namespace {

// ---- Catalogue statements -------------------------------------------------

// A product is visible to company :codemp when it is the company's own or
// shared (multemp 'T').

const char* const kSqlBuscarProdutos =
    "SELECT p.cod, p.nome, p.codbrras, p.codint, p.vlrvnd, p.vlrcustounit, p.staprod, p.stqngtv,"
    " p.trvvlrvnd, p.vlrmaxdesc, u.nome AS undnome, u.cod AS undcod, c.nome AS gruponome, c.cod AS grupocod"
    " FROM estoque.prdto p"
    " LEFT JOIN estoque.und u ON u.cod = p.codund"
    " LEFT JOIN estoque.ctaprd c ON c.cod = p.codctaprd"
    " WHERE p.staprod AND (p.codemp = :codemp OR p.multemp = 'T')"
    " AND (UPPER(p.nome) LIKE UPPER(:contem)"
    " OR p.codbrras LIKE :inicio OR p.codint LIKE :inicio OR p.numprodfab LIKE :inicio"
    " OR p.cod::text = :termo)"
    " ORDER BY p.nome, p.codemp, p.cod"
    " LIMIT 50";

// A code both owned and shared by another company reads the own row.
const char* const kSqlObterProduto =
    "SELECT p.cod, p.codemp, p.nome, p.codbrras, p.codint, p.numprodfab, p.tipitns, p.staprod, p.stqngtv,"
    " p.stactrlsldo, p.vlrvnd, p.vlrcustounit, p.trvvlrvnd, p.vlrmaxdesc, p.peso, p.ncm,"
    " TRIM(p.cest) AS cest, COALESCE(p.obs, '') AS obs, COALESCE(p.localz, '') AS localz,"
    " COALESCE(p.modelo, '') AS modelo, COALESCE(p.abnt, '') AS abnt,"
    " COALESCE(p.numprodfab, '') AS numprodfab_1,"
    " p.codund, COALESCE(u.nome, '') AS undnome, p.codundent, COALESCE(ue.nome, '') AS undnomeent,"
    " p.codctaprd, COALESCE(c.nome, '') AS gruponome, p.codfbrcant, COALESCE(f.nome, '') AS fabricantenome,"
    " p.codtrib, COALESCE(t.nome, '') AS tribnome, p.estmin, p.lotectrl, p.ctrlstq, p.calcpeso, p.multemp,"
    " p.undcnv, p.aliqnfse, TRIM(p.codnfse) AS codnfse, COALESCE(p.cbenef, '') AS cbenef,"
    " COALESCE(p.img, '') AS img, p.calcst, p.calcprf,"
    " TO_CHAR(p.dtacad, 'DD/MM/YYYY') AS dtacad, TO_CHAR(p.dtaultalt, 'DD/MM/YYYY') AS dtaultalt"
    " FROM estoque.prdto p"
    " LEFT JOIN estoque.und u ON u.cod = p.codund"
    " LEFT JOIN estoque.und ue ON ue.cod = p.codundent"
    " LEFT JOIN estoque.ctaprd c ON c.cod = p.codctaprd"
    " LEFT JOIN estoque.fbrcant f ON f.cod = p.codfbrcant"
    " LEFT JOIN tributacao.trib t ON t.id = p.codtrib"
    " WHERE p.cod = :cod AND (p.codemp = :codemp OR p.multemp = 'T')"
    " ORDER BY (p.codemp = :codemp) DESC, p.codemp"
    " LIMIT 1";

// The listing's conditions on top of visibility; every value is bound.
const char* const kSqlCondicoesListagem =
    " WHERE (p.codemp = :codemp OR p.multemp = 'T')"
    " AND (NOT CAST(:somente_ativos AS boolean) OR p.staprod)"
    " AND (CAST(:busca AS text) = ''"
    " OR STRPOS(LOWER(p.nome), LOWER(:busca)) > 0"
    " OR STRPOS(p.codbrras, LOWER(:busca)) > 0"
    " OR STRPOS(LOWER(p.codint), LOWER(:busca)) > 0)"
    " AND (CAST(:codgrupo AS integer) <= 0 OR p.codctaprd = :codgrupo)"
    " AND (CAST(:tipo AS text) = '' OR p.tipitns = :tipo)";

// Has no condition of its own: ProcessListar appends kSqlCondicoesListagem, which relies on the
// alias p used here and inside the page statement.
const char* const kSqlContarListagem = "SELECT COUNT(*) FROM estoque.prdto p";

// The page is cut first, so balances are summed for its rows only. Balances
// are those of the owning company.
const char* const kSqlPaginaListagem =
    "SELECT p.cod, p.nome, p.codbrras, p.codint, p.tipitns, COALESCE(p.ncm, '') AS ncm, p.vlrvnd,"
    " p.vlrcustounit, p.staprod, p.stqngtv, p.estmin, p.stactrlsldo, u.nome AS undnome, c.nome AS gruponome,"
    " p.codtrib, COALESCE(t.tribicms::text, '') AS cst, COALESCE(t.cfop::text, '') AS cfop_trib,"
    " COALESCE(t.cfop_f::text, '') AS cfop_f_trib, COALESCE(t.cstipi::text, '') AS cstipi_trib,"
    " COALESCE(t.cstpis::text, '') AS cstpis_trib, COALESCE(t.cstcofins::text, '') AS cstcofins_trib,"
    " COALESCE(t.orig::text, '0') AS orig_trib, COALESCE(t.icms, 0) AS aliqicms_trib,"
    " COALESCE(t.ipi, 0) AS aliqipi_trib,"
    " COALESCE(s.saldo, 0) AS saldo_total,"
    " COALESCE(d.entrada, 0) AS saldo_pendente_entrada, COALESCE(d.saida, 0) AS saldo_pendente_saida"
    " FROM (SELECT p.* FROM estoque.prdto p {} ORDER BY p.{}, p.codemp, p.cod"
    " LIMIT :limite OFFSET :offset) p"
    " LEFT JOIN estoque.und u ON u.cod = p.codund"
    " LEFT JOIN estoque.ctaprd c ON c.cod = p.codctaprd"
    " LEFT JOIN tributacao.trib t ON t.id = p.codtrib"
    " LEFT JOIN LATERAL (SELECT COALESCE(SUM(m.qtdent), 0) - COALESCE(SUM(m.qtdesda), 0) AS saldo"
    " FROM estoque.mvprd m WHERE m.codprd = p.cod AND m.codemp = p.codemp) s ON TRUE"
    " LEFT JOIN LATERAL (SELECT SUM(i.qtde) FILTER (WHERE e.staentsda = 'E') AS entrada,"
    " SUM(i.qtde) FILTER (WHERE e.staentsda = 'S') AS saida"
    " FROM estoque.entsdaprditens i JOIN estoque.entsdaprd e ON e.cod = i.codentsdaprd"
    " WHERE i.codprd = p.cod AND e.codemp = p.codemp AND e.staabrfch = 'A') d ON TRUE"
    " ORDER BY p.{}, p.codemp, p.cod";

// The inner join drops categories that hold no active product visible to the company, so
// total_produtos is at least 1 in every row.
const char* const kSqlListarGrupos =
    "SELECT c.cod, c.nome, COUNT(*) AS total_produtos"
    " FROM estoque.ctaprd c"
    " JOIN estoque.prdto p ON p.codctaprd = c.cod"
    " WHERE p.staprod AND (p.codemp = :codemp OR p.multemp = 'T')"
    " GROUP BY c.cod, c.nome"
    " ORDER BY c.nome, c.cod";

const char* const kSqlProdutosDoGrupo =
    "SELECT p.cod, p.nome, p.codbrras, p.codint, p.vlrvnd, p.vlrcustounit, p.trvvlrvnd, p.vlrmaxdesc,"
    " p.stqngtv, u.nome AS undnome, u.cod AS undcod, c.nome AS gruponome"
    " FROM estoque.prdto p"
    " LEFT JOIN estoque.und u ON u.cod = p.codund"
    " LEFT JOIN estoque.ctaprd c ON c.cod = p.codctaprd"
    " WHERE p.staprod AND (p.codemp = :codemp OR p.multemp = 'T') AND p.codctaprd = :codgrupo"
    " ORDER BY p.nome, p.codemp, p.cod";

// Counts only the company's own row. A product shared by another company can be read through the
// visibility condition but isn't found here, so ProcessExcluir refuses it.
const char* const kSqlExisteProdutoProprio = "SELECT COUNT(*) FROM estoque.prdto WHERE cod = :cod AND codemp = :codemp";
// Deactivating keeps the row: searches and category lists leave it out through p.staprod,
// ProcessObter still reads it, and ProcessListar shows it when somente_ativos is false.
const char* const kSqlDesativarProduto =
    "UPDATE estoque.prdto SET staprod = FALSE, dtaultalt = NOW() WHERE cod = :cod AND codemp = :codemp";
// Codes repeat across companies: any company's sale or movement keeps the code.
const char* const kSqlContarItensVenda = "SELECT COUNT(*) FROM vendas.vnditns WHERE codprod = :cod";
const char* const kSqlContarMovimentos = "SELECT COUNT(*) FROM estoque.mvprd WHERE codprd = :cod";
const char* const kSqlExcluirProduto = "DELETE FROM estoque.prdto WHERE cod = :cod AND codemp = :codemp";

const char* const kSqlSalvarFoto =
    "UPDATE estoque.prdto SET img = :img, dtaultalt = NOW() WHERE cod = :cod AND codemp = :codemp";

// DISTINCT leaves one row per owner, so the row count tells ProcessAlterarCtrlEstoque whether the
// code is unambiguous. A code owned by company 2 and also shared by company 7 gives company 2 two
// rows.
const char* const kSqlDonosVisiveis =
    "SELECT DISTINCT codemp"
    " FROM estoque.prdto"
    " WHERE cod = :cod AND (codemp = :codemp OR multemp = 'T')"
    " ORDER BY codemp";
// Uses :dono, the owner found by kSqlDonosVisiveis, in place of the session's company; for a
// shared product the two may differ.
const char* const kSqlAlterarCtrlEstoque =
    "UPDATE estoque.prdto SET stactrlsldo = :stactrlsldo, dtaultalt = NOW() WHERE cod = :cod AND codemp = :dono";

// Parts and services of service orders alike.
const char* const kSqlHistoricoOS =
    "SELECT o.cod AS os_cod, TO_CHAR(o.dtalnc, 'DD/MM') AS data, COALESCE(cl.nome, '—') AS cliente,"
    " COALESCE(l.hist, '') AS eqp_dsc, l.qtde, l.vlrunit"
    " FROM (SELECT cod, idos, codprod, hist, qtde, vlrunit FROM servico.ositens WHERE codprod = :codprd"
    " UNION ALL"
    " SELECT cod, idos, codprod, hist, qtde, vlrunit FROM servico.ossrv WHERE codprod = :codprd) l"
    " JOIN servico.os o ON o.cod = l.idos"
    " LEFT JOIN geral.clientes cl ON cl.cod = o.codcli"
    " WHERE (CAST(:codemp AS integer) = 0 OR o.codemp = :codemp)"
    " ORDER BY o.dtalnc DESC, o.cod DESC, l.cod"
    " LIMIT :limite";

// ---- Units, categories and manufacturers ----------------------------------

const char* const kSqlListarUnidades = "SELECT cod, nome FROM estoque.und ORDER BY nome, cod";
// Company 1's categories are offered to every company.
const char* const kSqlListarCategorias =
    "SELECT cod, nome FROM estoque.ctaprd"
    " WHERE codemp = :codemp OR codemp IS NULL OR codemp = 1"
    " ORDER BY nome, cod";
// Offers the company's own rows and those without a company; company 1 gets no special place here,
// unlike with categories.
const char* const kSqlListarFabricantes =
    "SELECT cod, nome FROM estoque.fbrcant"
    " WHERE codemp = :codemp OR codemp IS NULL"
    " ORDER BY nome, cod";
// Group and subgroup of 0 or less: the company's first one, else 1.
const char* const kSqlInserirCategoria =
    "INSERT INTO estoque.ctaprd (codemp, nome, codcfc, codgrpprd, codsubgrpprd)"
    " VALUES (:codemp, :nome, :codcfc,"
    " CASE WHEN CAST(:codgrpprd AS integer) > 0 THEN CAST(:codgrpprd AS integer)"
    " ELSE COALESCE((SELECT MIN(cod) FROM estoque.grpprd WHERE codemp = :codemp), 1) END,"
    " CASE WHEN CAST(:codsubgrpprd AS integer) > 0 THEN CAST(:codsubgrpprd AS integer)"
    " ELSE COALESCE((SELECT MIN(cod) FROM estoque.subgrpprd1 WHERE codemp = :codemp), 1) END)"
    " RETURNING cod";
// Read before the delete so that RowCompanyReachable can judge the row; the delete itself has only
// the cod in its condition.
const char* const kSqlEmpresaCategoria = "SELECT codemp FROM estoque.ctaprd WHERE cod = :cod";
const char* const kSqlExcluirCategoria = "DELETE FROM estoque.ctaprd WHERE cod = :cod";
const char* const kSqlInserirFabricante =
    "INSERT INTO estoque.fbrcant (codemp, nome) VALUES (:codemp, :nome) RETURNING cod";
const char* const kSqlEmpresaFabricante = "SELECT codemp FROM estoque.fbrcant WHERE cod = :cod";
const char* const kSqlExcluirFabricante = "DELETE FROM estoque.fbrcant WHERE cod = :cod";

// ---- Prices per price table -------------------------------------------------

const char* const kSqlListarPrecos =
    "SELECT pp.cod, pp.codprd, pp.codtbprc, COALESCE(t.nome, 'Padrão') AS nometbprc,"
    " COALESCE(pp.vlrprc, 0) AS vlrprc, COALESCE(pp.vlrcustounit, 0) AS vlrcustounit,"
    " COALESCE(pp.vlripi, 0) AS vlripi, COALESCE(pp.vlricms, 0) AS vlricms,"
    " COALESCE(pp.vlroutros, 0) AS vlroutros, COALESCE(pp.vlrfrete, 0) AS vlrfrete,"
    " COALESCE(pp.vlrcustoliquido, 0) AS vlrcustoliquido, COALESCE(pp.marckp, 0) AS marckp,"
    " COALESCE(pp.descprc, 0) AS descprc,"
    " COALESCE(pp.calcpeso, FALSE) AS calcpeso, COALESCE(pp.calcprf, FALSE) AS calcprf"
    " FROM estoque.prdprc pp"
    " LEFT JOIN estoque.tbprc t ON t.cod = pp.codtbprc AND t.codemp = pp.codemp"
    " WHERE pp.codprd = :codprd AND pp.codemp = :codemp"
    " AND (CAST(:filtro AS integer) <= 0 OR COALESCE(pp.codtbprc, 0) = :filtro)"
    " ORDER BY pp.codtbprc NULLS FIRST, pp.cod";

// A request may name a price row by cod alone, so the row's company has to be read and checked
// before the write.
const char* const kSqlEmpresaPreco = "SELECT codemp FROM estoque.prdprc WHERE cod = :cod";
// If a product has several rows for one table, the lowest cod is the one that gets updated.
const char* const kSqlPrecoDaTabela =
    "SELECT cod FROM estoque.prdprc"
    " WHERE codprd = :codprd AND codtbprc = :codtbprc AND codemp = :codemp"
    " ORDER BY cod LIMIT 1";
// The default price is the row whose codtbprc is NULL. It needs its own statement because an
// equality test against NULL never matches a row.
const char* const kSqlPrecoPadrao =
    "SELECT cod FROM estoque.prdprc"
    " WHERE codprd = :codprd AND codtbprc IS NULL AND codemp = :codemp"
    " ORDER BY cod LIMIT 1";
// Writes values only: the product, company and table of a price row stay as they were, whatever
// the request says about them.
const char* const kSqlAlterarPreco =
    "UPDATE estoque.prdprc SET vlrprc = :vlrprc, vlrcustounit = :vlrcustounit, vlripi = :vlripi,"
    " vlricms = :vlricms, vlroutros = :vlroutros, vlrfrete = :vlrfrete,"
    " vlrcustoliquido = :vlrcustoliquido, marckp = :marckp, descprc = :descprc,"
    " calcpeso = :calcpeso, calcprf = :calcprf"
    " WHERE cod = :cod";
// The CASE has no ELSE, so a codtbprc of 0 is stored as NULL, the mark kSqlPrecoPadrao looks for;
// storing 0 would make the next save miss the row and insert another.
const char* const kSqlInserirPreco =
    "INSERT INTO estoque.prdprc (codprd, codemp, codtbprc, vlrprc, vlrcustounit, vlripi, vlricms, vlroutros,"
    " vlrfrete, vlrcustoliquido, marckp, descprc, calcpeso, calcprf)"
    " VALUES (:codprd, :codemp, CASE WHEN CAST(:codtbprc AS integer) > 0 THEN CAST(:codtbprc AS integer) END,"
    " :vlrprc, :vlrcustounit, :vlripi, :vlricms, :vlroutros,"
    " :vlrfrete, :vlrcustoliquido, :marckp, :descprc, :calcpeso, :calcprf)";
const char* const kSqlExcluirPreco = "DELETE FROM estoque.prdprc WHERE cod = :cod";

// clang-format off
const char* const kPrecoValores[] = {"vlrcustounit", "vlripi", "vlricms", "vlroutros",
                                     "vlrfrete", "vlrcustoliquido", "marckp", "descprc"};
// clang-format on

// ---- Replies ------------------------------------------------------------------

TServerResponsePtr ComCod(std::string message, int64_t cod) {
  auto r = Ok(std::move(message));
  JAdd(r->Data, "cod", cod);
  return r;
}

// Each entry ties a command name to its handler and to the text put before an error. A new command
// needs its entry here, or Execute answers that it isn't recognised.
constexpr TCommandBase::TAction<TCommandProduto> kAcoes[] = {
    {"produto.buscar", &TCommandProduto::ProcessBuscar, "Erro ao buscar produtos: ", false, true},
    {"produto.obter", &TCommandProduto::ProcessObter, "Erro ao obter produto: ", false, true},
    {"produto.novo", &TCommandProduto::ProcessNovo, "Erro ao cadastrar produto: ", false, true},
    {"produto.alterar", &TCommandProduto::ProcessAlterar, "Erro ao alterar produto: ", false, true},
    {"produto.listar", &TCommandProduto::ProcessListar, "Erro ao listar produtos: ", false, true},
    {"produto.listargrupos", &TCommandProduto::ProcessListarGrupos, "Erro ao listar grupos: ", false, true},
    {"produto.porgrupo", &TCommandProduto::ProcessPorGrupo, "Erro ao listar produtos do grupo: ", false, true},
    {"produto.excluir", &TCommandProduto::ProcessExcluir, "Erro ao excluir produto: ", false, true},
    {"produto.salvarfoto", &TCommandProduto::ProcessSalvarFoto, "Erro ao salvar foto: ", false, true},
    {"produto.listarunidades", &TCommandProduto::ProcessListarUnidades, "Erro ao listar unidades: ", false, true},
    {"produto.listarcategorias", &TCommandProduto::ProcessListarCategorias, "Erro ao listar categorias: ", false, true},
    {"produto.listarfabricantes", &TCommandProduto::ProcessListarFabricantes, "Erro ao listar fabricantes: ", true},
    {"produto.novacategoria", &TCommandProduto::ProcessNovaCategoria, "Erro ao criar categoria: ", false, false},
    {"produto.excluircategoria", &TCommandProduto::ProcessExcluirCategoria, "Erro ao excluir categoria: ", false,
     false},
    {"produto.novofabricante", &TCommandProduto::ProcessNovoFabricante, "Erro ao criar fabricante: ", false, false},
    {"produto.excluirfabricante", &TCommandProduto::ProcessExcluirFabricante, "Erro ao excluir fabricante: ", false},
    {"produto.listarprecos", &TCommandProduto::ProcessListarPrecos, "Erro ao listar preços: ", false, true},
    {"produto.salvarpreco", &TCommandProduto::ProcessSalvarPreco, "Erro ao salvar preço: ", false, true},
    {"produto.excluirpreco", &TCommandProduto::ProcessExcluirPreco, "Erro ao excluir preço: ", false, true},
    {"produto.historico_os", &TCommandProduto::ProcessHistoricoOS, "", false, false},
    {"produto.alterar_ctrl_estoque", &TCommandProduto::ProcessAlterarCtrlEstoque,
     "Erro ao alterar controle de estoque: ", false, true},
};

const char* const kMsgCodigoObrigatorio = "Código do produto é obrigatório";

}  // namespace

// A null result from Dispatch means no entry fits the name; it is then logged and answered with
// rsInvalidCommand. LogValue is applied to the name only for the log, while the reply repeats it
// as received.
TServerResponsePtr TCommandProduto::Execute(const std::string& command, const json::object& params) {
  Logger().Debug("TCommandProduto.Execute: " + LogValue(command));
  if (TServerResponsePtr r = Dispatch(command, params, kAcoes)) return r;
  Logger().Warning("Comando inválido em produto: " + LogValue(command));
  return Reply(TRequestStatus::rsInvalidCommand, "Comando não reconhecido: " + command);
}

// Decides on rows addressed by cod alone. A NULL company marks a row that belongs to no single
// company and passes for every session; otherwise the row must be of the current company or of one
// that CanEnterCompany accepts. The comparison comes first, so CanEnterCompany isn't asked about
// the current company.
bool TCommandProduto::RowCompanyReachable(const TSqlValue& rowCompany) {
  if (rowCompany.IsNull()) return true;
  const int32_t company = rowCompany.AsInt();
  return company == CurrentCompanyID || CanEnterCompany(company);
}

// ---- Catalogue ------------------------------------------------------------

TServerResponsePtr TCommandProduto::ProcessBuscar(const json::object& params) {
  auto r = std::make_unique<TServerResponse>();
  int32_t codemp = 0;
  // RequestCompany either sets codemp or returns false, and then r goes back as that call left it.
  // The other handlers that take a company follow the same pattern, so codemp mustn't be used
  // before this check.
  if (!RequestCompany(params, "codemp", *r, codemp)) return r;
  // One term serves three ways of matching: 789 becomes %789% for the name, 789% for codbrras,
  // codint and numprodfab, and plain 789 for cod. cod is compared as text, so a term with letters
  // causes no conversion error.
  const std::string termo = ParamText(params, "termo");
  // An empty term would turn into the pattern %%, which matches every name, so it is refused here.
  if (termo.empty()) return Refusal("Informe um termo para busca");
  // clang-format off
  TRowListPtr rows = ExecuteRows(kSqlBuscarProdutos, {"codemp", codemp, "contem", "%" + termo + "%", "inicio",
                                                      termo + "%", "termo", termo});
  // clang-format on
  const int64_t total = RowCount(rows);
  return ListReply(CountText("%d produto(s) encontrado(s)", total), std::move(rows));
}

TServerResponsePtr TCommandProduto::ProcessObter(const json::object& params) {
  auto r = std::make_unique<TServerResponse>();
  const int32_t cod = GetIntField(params, "cod", 0);
  if (cod <= 0) return Refusal(kMsgCodigoObrigatorio);
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", *r, codemp)) return r;
  json::array rows = ExecuteQuery(kSqlObterProduto, {"cod", cod, "codemp", codemp});
  if (rows.empty()) return Refusal("Produto não encontrado");
  r = Ok("Produto obtido com sucesso");
  JAdd(r->Data, "produto", std::move(rows.front()));
  return r;
}

TServerResponsePtr TCommandProduto::ProcessNovo(const json::object& params) {
  const std::string& sql = SqlInserirProduto();
  auto r = std::make_unique<TServerResponse>();
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", *r, codemp)) return r;
  ValidateRequired(ParamText(params, "nome"), "Nome");
  const int32_t codund = ParamInt(params, "codund", 0);
  if (codund <= 0) return Refusal("Unidade de saída é obrigatória");
  // Values are collected by name, then For(sql) gives the parameters for the statement. codemp and
  // codund come from the variables checked above; the columns of ColunasProduto are read from the
  // request by LerColunaProduto.
  TRegisterBindings b;
  b.Set("codemp", codemp);
  b.Set("codund", codund);
  for (const auto& c : ColunasProduto()) b.Set(c.Nome, LerColunaProduto(params, c));
  json::array rows = ExecuteQuery(sql, b.For(sql));
  // No returned row and a row without cod both end as 0, which is treated as a failed insert; no
  // audit entry is written then.
  const int64_t cod = rows.empty() ? 0 : JInt(rows.front().as_object(), "cod", 0);
  if (cod <= 0) return Refusal("Falha ao cadastrar produto");
  LogAudit("produto.novo", params);
  return ComCod("Produto cadastrado com sucesso", cod);
}

TServerResponsePtr TCommandProduto::ProcessAlterar(const json::object& params) {
  const std::string& sql = SqlAlterarProduto();
  auto r = std::make_unique<TServerResponse>();
  const int32_t cod = GetIntField(params, "cod", 0);
  if (cod <= 0) return Refusal(kMsgCodigoObrigatorio);
  ValidateRequired(ParamText(params, "nome"), "Nome");
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", *r, codemp)) return r;
  TRegisterBindings b;
  b.Set("cod", cod);
  b.Set("codemp", codemp);
  // Unlike in ProcessNovo, a missing unit isn't refused: 0 goes to the statement as it is.
  b.Set("codund", ParamInt(params, "codund", 0));
  for (const auto& c : ColunasProduto()) b.Set(c.Nome, LerColunaProduto(params, c));
  const int32_t afetados = ExecuteCommand(sql, b.For(sql));
  // The number of changed rows is the only test that the product exists; there is no read
  // beforehand.
  if (afetados == 0) return Refusal("Produto não encontrado para alteração");
  r = Ok("Produto alterado com sucesso");
  JAdd(r->Data, "cod", cod);
  JAdd(r->Data, "afetados", afetados);
  LogAudit("produto.alterar", params);
  return r;
}

// Runs two statements over the same conditions: one counts all matches, the other reads one page
// of them. An empty busca or tipo and a codgrupo of 0 or less switch their conditions off, so a
// request without filters lists all active products visible to the company.
TServerResponsePtr TCommandProduto::ProcessListar(const json::object& params) {
  auto r = std::make_unique<TServerResponse>();
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", *r, codemp)) return r;
  // A page below 1 is read as page 1, and a request for more than 200 rows is cut to 200.
  const int32_t pagina = std::max(GetIntField(params, "pagina", 1), 1);
  const int32_t limite = std::min(GetIntField(params, "limite", 50), 200);
  // Page 3 with 50 rows gives (3 - 1) * 50 = 100 rows to skip. The cast comes before the product,
  // so a very large page number is multiplied in 64 bits and doesn't overflow.
  const int64_t offset = static_cast<int64_t>(pagina - 1) * limite;
  // An empty order sorts by name, the documented default.
  const std::string pedida = ParamText(params, "ordem");
  // The column name is spliced into the SQL text, since a placeholder can stand for values only.
  // It therefore has to come from this fixed list, and a column added to it must exist in
  // estoque.prdto, because the page statement writes it after p.
  const std::string ordem = pedida.empty() ? "nome" : ValidateOrderBy(pedida, {"cod", "nome", "vlrvnd", "codbrras"});
  // clang-format off
  const TSqlParams filtros{"codemp",   codemp,
                           "somente_ativos", JBool(params, "somente_ativos", true),
                           "busca",    ParamText(params, "busca"),
                           "codgrupo", GetIntField(params, "codgrupo", 0),
                           "tipo",     ToUpper(ParamText(params, "tipo"))};
  // clang-format on

  const int64_t total = ExecuteScalar(std::string(kSqlContarListagem) + kSqlCondicoesListagem, filtros).AsInt64();
  // The page needs the filter values plus its own limite and offset; the count statement has
  // neither placeholder, so it gets filtros unextended.
  TSqlParams pagParams = filtros;
  pagParams.insert(pagParams.end(), {"limite", limite, "offset", offset});
  // The three gaps are filled in order: conditions, inner order, outer order. The order is written
  // twice because the inner one picks the rows of the page, and the joins around it don't promise
  // to keep their sequence. Ties on the chosen column fall to codemp and cod, which keeps the
  // sequence steady from page to page. fmt::runtime is needed because the format text isn't a
  // compile-time constant.
  TRowListPtr rows =
      ExecuteRows(fmt::format(fmt::runtime(kSqlPaginaListagem), kSqlCondicoesListagem, ordem, ordem), pagParams);
  const int64_t naPagina = static_cast<int64_t>(rows->Count());
  return PageReply(CountText("%d de %d produtos", naPagina, total), std::move(rows), total, pagina, limite);
}

TServerResponsePtr TCommandProduto::ProcessListarGrupos(const json::object& params) {
  auto r = std::make_unique<TServerResponse>();
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", *r, codemp)) return r;
  return ListReply("", ExecuteRows(kSqlListarGrupos, {"codemp", codemp}));
}

TServerResponsePtr TCommandProduto::ProcessPorGrupo(const json::object& params) {
  auto r = std::make_unique<TServerResponse>();
  const int32_t codgrupo = GetIntField(params, "codgrupo", 0);
  if (codgrupo <= 0) return Refusal("Código do grupo é obrigatório");
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", *r, codemp)) return r;
  r = ListReply("", ExecuteRows(kSqlProdutosDoGrupo, {"codemp", codemp, "codgrupo", codgrupo}));
  JAdd(r->Data, "codgrupo", codgrupo);
  return r;
}

// Deactivates the product unless permanente is true, in which case it deletes the row; without the
// field the reversible way is taken. Either way the product must belong to the company itself, not
// just be visible to it.
TServerResponsePtr TCommandProduto::ProcessExcluir(const json::object& params) {
  auto r = std::make_unique<TServerResponse>();
  const int32_t cod = GetIntField(params, "cod", 0);
  if (cod <= 0) return Refusal(kMsgCodigoObrigatorio);
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", *r, codemp)) return r;
  const TSqlParams chave{"cod", cod, "codemp", codemp};
  if (ExecuteScalar(kSqlExisteProdutoProprio, chave).AsInt64() == 0) return Refusal("Produto não encontrado");
  const bool permanente = JBool(params, "permanente", false);
  int32_t afetados = 0;
  if (!permanente) {
    afetados = ExecuteCommand(kSqlDesativarProduto, chave);
  } else {
    // Deletion is refused at the first kind of use found, sales before movements, so the message
    // names just one even when both exist.
    const int64_t vendas = ExecuteScalar(kSqlContarItensVenda, {"cod", cod}).AsInt64();
    if (vendas > 0)
      return Refusal(CountText("Produto possui %d item(ns) em vendas. Use permanente=false para desativá-lo.", vendas));
    const int64_t movimentos = ExecuteScalar(kSqlContarMovimentos, {"cod", cod}).AsInt64();
    if (movimentos > 0)
      return Refusal(
          CountText("Produto possui %d movimento(s) de estoque. Use permanente=false para desativá-lo.", movimentos));
    afetados = ExecuteCommand(kSqlExcluirProduto, chave);
  }
  // Covers a row that disappeared between the existence check and the write.
  if (afetados == 0) return Refusal("Produto não encontrado para exclusão");
  r = Ok(permanente ? "Produto excluído permanentemente" : "Produto desativado com sucesso");
  JAdd(r->Data, "cod", cod);
  JAdd(r->Data, "permanente", permanente);
  LogAudit("produto.excluir", params);
  return r;
}

TServerResponsePtr TCommandProduto::ProcessSalvarFoto(const json::object& params) {
  auto r = std::make_unique<TServerResponse>();
  const int32_t cod = GetIntField(params, "cod", 0);
  if (cod <= 0) return Refusal(kMsgCodigoObrigatorio);
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", *r, codemp)) return r;
  // Stored exactly as sent; an absent or empty photo clears it.
  const std::string img = JStr(params, "img");
  // An empty text is bound as an empty TSqlValue, not as a zero-length string, so img ends up
  // without a value; ProcessObter then reads it as '' through its COALESCE.
  const TSqlValue foto = img.empty() ? TSqlValue() : TSqlValue(img);
  if (ExecuteCommand(kSqlSalvarFoto, {"img", foto, "cod", cod, "codemp", codemp}) == 0)
    return Refusal("Produto não encontrado");
  return ComCod("Foto salva com sucesso", cod);
}

// Sets stactrlsldo for a product found by cod among those visible to the current company; no
// company is taken from the request. The owner is looked up first because the same cod can exist
// in several companies, and the update needs exactly one of them.
TServerResponsePtr TCommandProduto::ProcessAlterarCtrlEstoque(const json::object& params) {
  const int32_t cod = GetIntField(params, "cod", 0);
  if (cod <= 0) return Refusal(kMsgCodigoObrigatorio);
  const json::array donos = ExecuteQuery(kSqlDonosVisiveis, {"cod", cod, "codemp", CurrentCompanyID});
  if (donos.empty()) return Refusal("Produto não encontrado");
  // Two or more owners mean that cod alone can't tell which row is meant, so nothing is changed.
  if (donos.size() > 1) return Refusal("Produto ambíguo entre empresas — altere pelo cadastro do produto");
  const int64_t dono = JInt(donos.front().as_object(), "codemp", 0);
  // A missing field counts as true, so a request with only cod sets stactrlsldo to true.
  const bool movimenta = JBool(params, "stactrlsldo", true);
  if (ExecuteCommand(kSqlAlterarCtrlEstoque, {"stactrlsldo", movimenta, "cod", cod, "dono", dono}) == 0)
    return Refusal("Produto não encontrado para alteração");
  auto r = Ok(movimenta ? "Produto agora movimenta estoque" : "Produto marcado como não movimenta estoque");
  JAdd(r->Data, "cod", cod);
  JAdd(r->Data, "stactrlsldo", movimenta);
  LogAudit("produto.alterar_ctrl_estoque", params);
  return r;
}

TServerResponsePtr TCommandProduto::ProcessHistoricoOS(const json::object& params) {
  const int32_t codprd = GetIntField(params, "codprd", 0);
  if (codprd <= 0) return Refusal("codprd obrigatório");
  // "codemp" 0 reads every company's orders; that is open only to a session
  // that may address every company of the database.
  int32_t codemp = CurrentCompanyID;
  auto r = std::make_unique<TServerResponse>();
  // JHas separates an explicit 0 from a missing field, which goes on to RequestCompany instead.
  // The default of -1 differs from 0, so it can't be taken for a request for all companies.
  if (JHas(params, "codemp") && GetIntField(params, "codemp", -1) == 0) {
    if (CurrentUserID >= 1) return CompanyAccessRefused();
    codemp = 0;
  } else if (!RequestCompany(params, "codemp", *r, codemp)) {
    return r;
  }
  // Five entries unless the request gives another number; either way the value passes through
  // LimiteLista.
  const int32_t limite = LimiteLista(GetIntField(params, "limite", 5));
  r = Ok("");
  // The rows go into the reply under their own name, historico, rather than through ListReply.
  r->AddWireMember("historico", ExecuteRows(kSqlHistoricoOS, {"codprd", codprd, "codemp", codemp, "limite", limite}));
  return r;
}

// ---- Units, categories and manufacturers ----------------------------------

TServerResponsePtr TCommandProduto::ProcessListarUnidades(const json::object&) {
  // estoque.und is read without a company condition, so every company gets the same units and the
  // request parameters are ignored.
  return ListReply("", ExecuteRows(kSqlListarUnidades));
}

TServerResponsePtr TCommandProduto::ProcessListarCategorias(const json::object& params) {
  auto r = std::make_unique<TServerResponse>();
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", *r, codemp)) return r;
  return ListReply("", ExecuteRows(kSqlListarCategorias, {"codemp", codemp}));
}

TServerResponsePtr TCommandProduto::ProcessListarFabricantes(const json::object& params) {
  auto r = std::make_unique<TServerResponse>();
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", *r, codemp)) return r;
  return ListReply("", ExecuteRows(kSqlListarFabricantes, {"codemp", codemp}));
}

TServerResponsePtr TCommandProduto::ProcessNovaCategoria(const json::object& params) {
  auto r = std::make_unique<TServerResponse>();
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", *r, codemp)) return r;
  const std::string nome = ParamText(params, "nome");
  ValidateRequired(nome, "Nome");
  std::string codcfc = ParamText(params, "codcfc");
  // An empty codcfc is replaced, so the insert never receives an empty text for it.
  if (codcfc.empty()) codcfc = "00.00.000";
  // clang-format off
  const json::array rows = ExecuteQuery(kSqlInserirCategoria, {"codemp", codemp, "nome", nome, "codcfc", codcfc,
                                                               "codgrpprd", GetIntField(params, "codgrpprd", 0),
                                                               "codsubgrpprd",
                                                               GetIntField(params, "codsubgrpprd", 0)});
  // clang-format on
  return ComCod("Categoria criada com sucesso", rows.empty() ? 0 : JInt(rows.front().as_object(), "cod", 0));
}

TServerResponsePtr TCommandProduto::ProcessNovoFabricante(const json::object& params) {
  auto r = std::make_unique<TServerResponse>();
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", *r, codemp)) return r;
  const std::string nome = ParamText(params, "nome");
  ValidateRequired(nome, "Nome");
  const json::array rows = ExecuteQuery(kSqlInserirFabricante, {"codemp", codemp, "nome", nome});
  return ComCod("Fabricante criado com sucesso", rows.empty() ? 0 : JInt(rows.front().as_object(), "cod", 0));
}

TServerResponsePtr TCommandProduto::ProcessExcluirCategoria(const json::object& params) {
  const int32_t cod = GetIntField(params, "cod", 0);
  if (cod <= 0) return Refusal("cod é obrigatório");
  const json::array rows = ExecuteQuery(kSqlEmpresaCategoria, {"cod", cod});
  // The order of the three tests matters: front needs a non-empty result, and the delete must run
  // only after the company check has passed, which || ensures by stopping at the first true. A
  // missing row, a row out of reach and a delete that touches nothing share one answer, so the
  // caller can't tell which it was.
  if (rows.empty() || !RowCompanyReachable(TSqlValue(rows.front().as_object().at("codemp"))) ||
      ExecuteCommand(kSqlExcluirCategoria, {"cod", cod}) == 0)
    return Refusal("Categoria não encontrada");
  return ComCod("Categoria excluída", cod);
}

TServerResponsePtr TCommandProduto::ProcessExcluirFabricante(const json::object& params) {
  const int32_t cod = GetIntField(params, "cod", 0);
  if (cod <= 0) return Refusal("cod é obrigatório");
  const json::array rows = ExecuteQuery(kSqlEmpresaFabricante, {"cod", cod});
  // Same chain as for categories: existence, then company, then the delete as the last operand.
  if (rows.empty() || !RowCompanyReachable(TSqlValue(rows.front().as_object().at("codemp"))) ||
      ExecuteCommand(kSqlExcluirFabricante, {"cod", cod}) == 0)
    return Refusal("Fabricante não encontrado");
  return ComCod("Fabricante excluído", cod);
}

// ---- Prices per price table -------------------------------------------------

TServerResponsePtr TCommandProduto::ProcessListarPrecos(const json::object& params) {
  auto r = std::make_unique<TServerResponse>();
  const int32_t codprd = GetIntField(params, "codprd", 0);
  if (codprd <= 0) return Refusal(kMsgCodigoObrigatorio);
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", *r, codemp)) return r;
  // idtbprc wins whenever it is present, even as 0: with idtbprc 0 and codtbprc 5 the filter is 0
  // and the prices of all tables are listed.
  const int32_t filtro =
      JHas(params, "idtbprc") ? GetIntField(params, "idtbprc", 0) : GetIntField(params, "codtbprc", 0);
  TRowListPtr rows = ExecuteRows(kSqlListarPrecos, {"codprd", codprd, "codemp", codemp, "filtro", filtro});
  const int64_t total = RowCount(rows);
  Logger().Debug(fmt::format("produto.listarprecos | codprd={} | idtbprc={} | {} registros", codprd, filtro, total));
  return ListReply(CountText("%d preço(s)", total), std::move(rows));
}

// Saves a price in one of three ways. A cod updates that row; without it the row for the product,
// company and table is updated if found and inserted if not; forceinsert skips the search and
// inserts, which may leave several rows for one table. codprd and a positive vlrprc are required
// in each case, though an update by cod uses codprd for nothing but that check.
TServerResponsePtr TCommandProduto::ProcessSalvarPreco(const json::object& params) {
  auto r = std::make_unique<TServerResponse>();
  const int32_t codprd = GetIntField(params, "codprd", 0);
  if (codprd <= 0) return Refusal(kMsgCodigoObrigatorio);
  const double vlrprc = JFloat(params, "vlrprc", 0);
  // Written as a negated comparison so that NaN is refused too; vlrprc <= 0 would let it through.
  if (!(vlrprc > 0)) return Refusal("Valor de venda deve ser maior que zero");
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", *r, codemp)) return r;

  // clang-format off
  TSqlParams valores{"vlrprc", vlrprc, "calcpeso", JBool(params, "calcpeso", false), "calcprf",
                     JBool(params, "calcprf", false)};
  // clang-format on
  for (const char* nome : kPrecoValores) valores.insert(valores.end(), {nome, JFloat(params, nome, 0)});
  // valores alternates name and value, and its names must match the placeholders of both the
  // update and the insert. It is copied before cod is added because the insert needs other extra
  // parameters. Fields absent from the request are already in it as 0 or false, so an update
  // overwrites the stored values with these; callers have to send the full set.
  auto alterar = [&](int64_t cod) {
    TSqlParams p = valores;
    p.insert(p.end(), {"cod", cod});
    return ExecuteCommand(kSqlAlterarPreco, p);
  };

  // A cod above 0 takes precedence over codtbprc, and the row keeps the table it had.
  const int32_t cod = GetIntField(params, "cod", 0);
  const int32_t codtbprc = GetIntField(params, "codtbprc", 0);
  int32_t afetados = 0;
  if (cod > 0) {
    // A row addressed by its code alone: only within the caller's companies.
    const json::array rows = ExecuteQuery(kSqlEmpresaPreco, {"cod", cod});
    if (rows.empty() || !RowCompanyReachable(TSqlValue(rows.front().as_object().at("codemp"))))
      return Refusal("Registro de preço não encontrado");
    afetados = alterar(cod);
  } else {
    // Two saves of one product's price could both miss the row and both
    // insert: the look-up and the write run under one lock.
    TTransactionScope scope(*this);
    // Company 3 and product 120 give the key produto.preco.3.120. The table isn't part of it, so
    // saves for different tables of one product also take turns.
    LockKey(fmt::format("produto.preco.{}.{}", codemp, codprd));
    // A value below 1 means there is no row to update; with forceinsert it keeps this 0, so the
    // insert runs.
    int64_t existente = 0;
    if (!JBool(params, "forceinsert", false)) {
      existente =
          codtbprc > 0
              ? ExecuteScalar(kSqlPrecoDaTabela, {"codprd", codprd, "codtbprc", codtbprc, "codemp", codemp}).AsInt64()
              : ExecuteScalar(kSqlPrecoPadrao, {"codprd", codprd, "codemp", codemp}).AsInt64();
    }
    if (existente >= 1) {
      afetados = alterar(existente);
    } else {
      TSqlParams p = valores;
      p.insert(p.end(), {"codprd", codprd, "codemp", codemp, "codtbprc", codtbprc});
      afetados = ExecuteCommand(kSqlInserirPreco, p);
    }
    // Ends the search and write as one unit. The branch by cod above needs no such scope because
    // it updates a known row and never inserts.
    scope.Commit();
  }
  r = Ok("Preço salvo com sucesso");
  JAdd(r->Data, "afetados", afetados);
  LogAudit("produto.salvarpreco", params);
  return r;
}

TServerResponsePtr TCommandProduto::ProcessExcluirPreco(const json::object& params) {
  const int32_t cod = GetIntField(params, "cod", 0);
  if (cod <= 0) return Refusal("Código do registro de preço é obrigatório");
  const json::array rows = ExecuteQuery(kSqlEmpresaPreco, {"cod", cod});
  // Existence and company are settled before the delete, the last operand, can run; only a delete
  // that removed a row gets past this to the audit entry and the success reply.
  if (rows.empty() || !RowCompanyReachable(TSqlValue(rows.front().as_object().at("codemp"))) ||
      ExecuteCommand(kSqlExcluirPreco, {"cod", cod}) == 0)
    return Refusal("Registro de preço não encontrado");
  LogAudit("produto.excluirpreco", params);
  return ComCod("Preço excluído com sucesso", cod);
}

}  // namespace velmar
