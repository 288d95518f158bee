/*
 * Manages cash registers and their sessions: the records themselves, opening and closing, and the
 * statement of what passed through a session. Execute dispatches to a handler, which checks its
 * input, settles whether the user may act on the company and then runs statements from the top of
 * the file. Whether a register is open is held twice, in its session rows and in the flag
 * `staabtrfch`, so closing updates both in one transaction and "caixa.corrigirstatus" rebuilds the
 * flag from the sessions. Statements keyed by register or session code mostly carry no company
 * condition, so the handler must check the company before using them.
 */
#include "SQLDBComandos/Comercial/uCommandCaixa.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <cmath>
#include <string_view>
#include <utility>

namespace velmar {

namespace {

// ---- Registers -----------------------------------------------------------------

const char* const kColunasCaixa =
    "x.cod, x.codemp, x.nome, x.dtacad, x.dtaultalt, x.hrsabtr, x.hrsfecha, x.staabtrfch, x.ctrlfnccxvnd";

// A session is open while its status is "A" or it has no closing time.
#define VELMAR_SESSAO_ABERTA(a) "(" a ".status = 'A' OR " a ".dtafch IS NULL)"

// Has the same company condition as the listing, so the total describes the rows being paged
// through.
const char* const kSqlContarCaixas = "SELECT COUNT(*) FROM vendas.caixa WHERE codemp = :codemp";

// The ORDER BY column comes from the allow-list of ProcessListar.
const std::string kSqlListarCaixas = std::string("SELECT ") + kColunasCaixa +
                                     ","
                                     " (SELECT c.cod FROM vendas.ctrlcx c"
                                     " WHERE c.codcx = x.cod AND c.codemp = x.codemp AND " VELMAR_SESSAO_ABERTA("c")
                                     " ORDER BY c.dtabrt DESC NULLS LAST, c.cod DESC LIMIT 1) AS codctrlcx_aberto"
                                     " FROM vendas.caixa x"
                                     " WHERE x.codemp = :codemp"
                                     " ORDER BY x.{}, x.cod"
                                     " LIMIT :limite OFFSET :offset";

// The term is searched as plain text with strpos, so "%" and "_" have no special meaning as they
// would with LIKE. Positions start at 1, hence the test above 0. Both sides are lowered, which
// makes the match ignore case.
const std::string kSqlBuscarCaixas = std::string("SELECT ") + kColunasCaixa +
                                     " FROM vendas.caixa x"
                                     " WHERE x.codemp = :codemp"
                                     " AND strpos(lower(x.nome), lower(:termo)) > 0"
                                     " ORDER BY x.nome, x.cod"
                                     " LIMIT 50";

// Not limited to a company; the handler compares the `codemp` of the row it gets back.
const std::string kSqlObterCaixa = std::string("SELECT ") + kColunasCaixa + " FROM vendas.caixa x WHERE x.cod = :cod";

// Keeps two cases apart: a register with no company gives 0, while a register that does not exist
// gives no row, which the handlers read as NULL.
const char* const kSqlEmpresaCaixa = "SELECT COALESCE(codemp, 0) FROM vendas.caixa WHERE cod = :cod";

// The usual times are stored on 2000-01-01; an empty text stores NULL.
#define VELMAR_HORA(p) "CASE WHEN :" p " = '' THEN NULL ELSE CAST('2000-01-01 ' || :" p " AS timestamp) END"

// Each time parameter is used twice by VELMAR_HORA, once for the empty test and once for the cast,
// so "08:30" becomes 08:30 on the fixed day and an empty text becomes NULL.
const char* const kSqlNovoCaixa =
    "INSERT INTO vendas.caixa (codemp, nome, dtacad, dtaultalt, hrsabtr, hrsfecha, staabtrfch, ctrlfnccxvnd)"
    " VALUES (:codemp, :nome, CURRENT_DATE, CURRENT_DATE, " VELMAR_HORA("hrsabtr") ", " VELMAR_HORA("hrsfecha") ","
    " :staabtrfch, :ctrlfnccxvnd)"
    " RETURNING cod";

// `codemp` and `dtacad` are not set, so a change cannot move a register to another company. The
// WHERE has just the code, so the company has to be checked with kSqlEmpresaCaixa first.
const char* const kSqlAlterarCaixa =
    "UPDATE vendas.caixa"
    " SET nome = :nome, dtaultalt = CURRENT_DATE, hrsabtr = " VELMAR_HORA("hrsabtr") ","
    " hrsfecha = " VELMAR_HORA("hrsfecha") ", staabtrfch = :staabtrfch, ctrlfnccxvnd = :ctrlfnccxvnd"
    " WHERE cod = :cod";

// Deletes by code alone and relies on the same earlier company check as the update.
const char* const kSqlExcluirCaixa = "DELETE FROM vendas.caixa WHERE cod = :cod";

// ---- Sessions ------------------------------------------------------------------

// Columns of a session as the listing and the statement show it.
const char* const kColunasSessao =
    "c.cod, c.status, c.codemp, c.codcx, COALESCE(x.nome, '') AS nomecx,"
    " COALESCE(to_char(c.dtabrt, 'DD/MM/YYYY HH24:MI'), '') AS dtabrt,"
    " CASE WHEN " VELMAR_SESSAO_ABERTA("c") " THEN '' ELSE to_char(c.dtafch, 'DD/MM/YYYY HH24:MI') END AS dtafch,"
    " COALESCE(c.rspbrt, 0) AS rspbrt,"
    " COALESCE((SELECT f.nome FROM usuario.\"user\" u JOIN geral.funcnr f ON f.cod = u.cod_resp"
    " WHERE u.cod = c.rspbrt ORDER BY f.codemp LIMIT 1), '') AS nomerspbrt,"
    " COALESCE(c.rspfch, 0) AS rspfch,"
    " COALESCE((SELECT f.nome FROM usuario.\"user\" u JOIN geral.funcnr f ON f.cod = u.cod_resp"
    " WHERE u.cod = c.rspfch ORDER BY f.codemp LIMIT 1), '') AS nomerspfch,"
    " COALESCE(c.vlrabrt, 0) AS vlrabrt, COALESCE(c.vlrfchm, 0) AS vlrfchm";

// Takings of a session: "C" adds, "D" subtracts.
#define VELMAR_VALOR_FRMPGTO(a) "CASE WHEN " a ".stadebcrd = 'D' THEN -" a ".vlrtot ELSE " a ".vlrtot END"

// The dates are bound; an empty one sets no bound.
const char* const kFiltroDatas =
    "(NULLIF(:dataini, '') IS NULL OR CAST(c.dtabrt AS date) >= CAST(NULLIF(:dataini, '') AS date))"
    " AND (NULLIF(:datafim, '') IS NULL OR CAST(c.dtabrt AS date) <= CAST(NULLIF(:datafim, '') AS date))";

// Sessions of the company (and register) that the status filter selects.
std::string FiltroSessoes(std::string_view status) {
  // The date condition contains an AND of its own, so it is wrapped to act as one term wherever it
  // is joined below. With both dates empty it is true for each session.
  std::string datas = std::string("(") + kFiltroDatas + ")";
  std::string filtro;
  // The status is just compared and never copied into the SQL. A value other than "A" or "F",
  // including an empty one, takes the last branch: sessions opened within the dates, plus the open
  // ones whatever their date.
  if (status == "A")
    filtro = VELMAR_SESSAO_ABERTA("c") " AND " + datas;
  else if (status == "F")
    filtro = "(c.status = 'F' AND c.dtafch IS NOT NULL AND " + datas + ") OR " VELMAR_SESSAO_ABERTA("c");
  else
    filtro = datas + " OR " VELMAR_SESSAO_ABERTA("c");
  // The parentheses around the filter are essential: without them its OR would escape the company
  // and register conditions and bring in sessions of other companies. A :codcx of 0 means all
  // registers.
  return " WHERE c.codemp = :codemp AND (:codcx = 0 OR c.codcx = :codcx) AND (" + filtro + ")";
}

// The takings come from a subquery and not from a join, so a session with several payment lines
// stays one row and one without payments shows 0. The newest openings come first, and at most 200
// sessions are returned.
std::string SqlListarSessoes(std::string_view status) {
  return std::string("SELECT ") + kColunasSessao +
         ", COALESCE((SELECT SUM(" VELMAR_VALOR_FRMPGTO("e") ") FROM vendas.extrcaixafrmpgto e"
         " WHERE e.codctrlcx = c.cod), 0) AS vlrtot"
         " FROM vendas.ctrlcx c"
         " LEFT JOIN vendas.caixa x ON x.cod = c.codcx" +
         FiltroSessoes(status) + " ORDER BY c.dtabrt DESC NULLS LAST, c.cod DESC LIMIT 200";
}

// Totals the same filtered sessions by payment form, so it takes the same parameters as the
// listing. GROUP BY repeats the COALESCE because the bare name would mean the table's column and
// give NULL and 0 separate rows. A form with no name on record is shown as 'Outro'. With 100 in
// "C" lines and 30 in "D" lines, a form shows 70.
std::string SqlResumoFrmPgto(std::string_view status) {
  return "SELECT COALESCE(e.codfrmpgto, 0) AS codfrmpgto, COALESCE(MAX(f.nome), 'Outro') AS nome,"
         " SUM(" VELMAR_VALOR_FRMPGTO("e") ") AS vlrtot"
         " FROM vendas.ctrlcx c"
         " JOIN vendas.extrcaixafrmpgto e ON e.codctrlcx = c.cod"
         " LEFT JOIN financeiro.tb003 f ON f.id = e.codfrmpgto" +
         FiltroSessoes(status) + " GROUP BY COALESCE(e.codfrmpgto, 0) ORDER BY vlrtot DESC, codfrmpgto";
}

// A register may have more than one open session; this picks the most recently opened, and an
// opening without a time comes last.
const char* const kSqlSessaoAbertaDoCaixa =
    "SELECT c.cod, COALESCE(to_char(c.dtabrt, 'DD/MM/YYYY HH24:MI'), '') AS dtabrt"
    " FROM vendas.ctrlcx c"
    " WHERE c.codcx = :codcx AND " VELMAR_SESSAO_ABERTA("c") " ORDER BY c.dtabrt DESC NULLS LAST, c.cod DESC LIMIT 1";

// The password goes under a name holding "senha", which the SQL trace hides.
const char* const kSqlAbrirCaixa =
    "SELECT CAST(vendas.f_abrircaixavendas(:codcx, :codemp, :coduser, CAST(:senha AS text),"
    " CAST(:dnh AS numeric), CAST(:crd AS numeric), CAST(:deb AS numeric), CAST(:quando AS text)) AS text) AS retorno";

// The register and company come from the stored session, so closing does not depend on what the
// client says about them.
const char* const kSqlSessaoParaFechar =
    "SELECT COALESCE(c.codcx, 0) AS codcx, COALESCE(c.codemp, 0) AS codemp FROM vendas.ctrlcx c WHERE c.cod = :cod";

// Closes all open sessions of the register, not just the named one. If sessions 7 and 9 are open
// and 9 is closed with 250, session 9 gets 250 and session 7 gets 0. Status and closing time must
// be set together, because either one left as it was would still count the session as open.
const char* const kSqlFecharSessoes =
    "UPDATE vendas.ctrlcx c"
    " SET status = 'F', dtafch = CURRENT_TIMESTAMP, rspfch = :rspfch,"
    " vlrfchm = CASE WHEN c.cod = :codctrlcx THEN :vlrfchm ELSE 0 END"
    " WHERE c.codcx = :codcx AND " VELMAR_SESSAO_ABERTA("c");

// Brings the register's own flag in line after its sessions are closed; it belongs in the same
// transaction as kSqlFecharSessoes.
const char* const kSqlMarcarCaixaFechado = "UPDATE vendas.caixa SET staabtrfch = false WHERE cod = :codcx";

// The company is taken from the register first and from the session if the register has none. The
// opener's name is looked up for the reply, with 'desconhecido' when no employee is linked to the
// user.
const char* const kSqlSessaoAbertaComResponsavel =
    "SELECT c.cod, COALESCE(x.codemp, c.codemp, 0) AS codemp,"
    " COALESCE((SELECT f.nome FROM usuario.\"user\" u JOIN geral.funcnr f ON f.cod = u.cod_resp"
    " WHERE u.cod = c.rspbrt ORDER BY f.codemp LIMIT 1), 'desconhecido') AS responsavel"
    " FROM vendas.ctrlcx c"
    " LEFT JOIN vendas.caixa x ON x.cod = c.codcx"
    " WHERE c.codcx = :codcx AND " VELMAR_SESSAO_ABERTA("c") " ORDER BY c.dtabrt DESC NULLS LAST, c.cod DESC LIMIT 1";

// Recomputes the flag from the sessions instead of toggling it, so running it again gives the same
// result. RETURNING hands back the new value, and no row means that the register does not exist.
const char* const kSqlCorrigirStatus =
    "UPDATE vendas.caixa x"
    " SET staabtrfch = EXISTS (SELECT 1 FROM vendas.ctrlcx c WHERE c.codcx = x.cod AND " VELMAR_SESSAO_ABERTA("c") ")"
    " WHERE x.cod = :codcx"
    " RETURNING x.staabtrfch";

// The LEFT JOIN keeps a session whose register row is missing, with an empty name. The company is
// checked by the handler, not here.
const std::string kSqlSessao = std::string("SELECT ") + kColunasSessao +
                               " FROM vendas.ctrlcx c"
                               " LEFT JOIN vendas.caixa x ON x.cod = c.codcx"
                               " WHERE c.cod = :codctrlcx";

// LEFT JOINs keep movements that have no customer or sale, such as a plain cash entry. The user's
// name comes from a subquery limited to one row, because a join could repeat a movement when
// several employees match the user.
const char* const kSqlMovimentosSessao =
    "SELECT m.cod, COALESCE(m.codcli, 0) AS codcli, COALESCE(cl.nome, '') AS nomecli,"
    " COALESCE(m.codvnd, 0) AS codvnd, COALESCE(m.stadebcrd, '') AS stadebcrd,"
    " COALESCE(to_char(m.hrslnc, 'DD/MM/YYYY HH24:MI:SS'), '') AS hrslnc,"
    " COALESCE(m.vlrtot, 0) AS vlrtot, COALESCE(m.vlrdsc, 0) AS vlrdsc, COALESCE(m.vlrtotliq, 0) AS vlrtotliq,"
    " COALESCE(m.hist, '') AS hist, COALESCE(m.ndoc, '') AS ndoc,"
    " COALESCE((SELECT f.nome FROM usuario.\"user\" u JOIN geral.funcnr f ON f.cod = u.cod_resp"
    " WHERE u.cod = m.coduser ORDER BY f.codemp LIMIT 1), '') AS nomeuser,"
    " COALESCE(v.obs, '') AS obsficha"
    " FROM vendas.extrcx m"
    " LEFT JOIN geral.clientes cl ON cl.cod = m.codcli"
    " LEFT JOIN vendas.vnd v ON v.cod = m.codvnd"
    " WHERE m.codctrlcx = :codctrlcx"
    " ORDER BY m.hrslnc NULLS FIRST, m.cod";

// Groups and signs the payment lines like SqlResumoFrmPgto, but for one session, and also counts
// the lines behind each total.
const char* const kSqlFormasPgtoSessao =
    "SELECT COALESCE(e.codfrmpgto, 0) AS codfrmpgto, COALESCE(MAX(f.nome), 'Outro') AS nomefrmpgto,"
    " SUM(" VELMAR_VALOR_FRMPGTO("e") ") AS vlrtot, COUNT(*) AS qtdlanc"
    " FROM vendas.extrcaixafrmpgto e"
    " LEFT JOIN financeiro.tb003 f ON f.id = e.codfrmpgto"
    " WHERE e.codctrlcx = :codctrlcx"
    " GROUP BY COALESCE(e.codfrmpgto, 0)"
    " ORDER BY vlrtot DESC, codfrmpgto";

// The sales are matched with IN and not with a join, so a sale that appears in several movements
// of the session has its items counted once. A product without a name on record is shown by its
// code, as in 'Produto #12'.
const char* const kSqlProdutosSessao =
    "SELECT i.codprod, COALESCE(MAX(p.nome), 'Produto #' || i.codprod) AS nomeprod,"
    " SUM(COALESCE(i.qtde, 0)) AS qtde, SUM(COALESCE(i.vlrtot, 0)) AS vlrtot, COALESCE(MAX(u.nome), '') AS undnome"
    " FROM vendas.vnditns i"
    " LEFT JOIN estoque.prdto p ON p.cod = i.codprod"
    " LEFT JOIN estoque.und u ON u.cod = p.codund"
    " WHERE i.codvnd IN (SELECT m.codvnd FROM vendas.extrcx m WHERE m.codctrlcx = :codctrlcx AND m.codvnd IS NOT NULL)"
    " GROUP BY i.codprod"
    " ORDER BY vlrtot DESC, i.codprod";

// A line without a debit/credit letter counts as money in.
const char* const kSqlTotaisSessao =
    "SELECT COALESCE(SUM(COALESCE(vlrtotliq, 0)) FILTER (WHERE stadebcrd IS DISTINCT FROM 'D'), 0) AS totentradas,"
    " COALESCE(SUM(COALESCE(vlrtotliq, 0)) FILTER (WHERE stadebcrd = 'D'), 0) AS totsaidas"
    " FROM vendas.extrcx"
    " WHERE codctrlcx = :codctrlcx";

// Maps each command text to its handler. The texts are what clients send, so changing the spelling
// of one breaks its callers.
constexpr TCommandBase::TAction<TCommandCaixa> kAcoesCaixa[] = {
    {"caixa.listar", &TCommandCaixa::ProcessListar},
    {"caixa.buscar", &TCommandCaixa::ProcessBuscar},
    {"caixa.obter", &TCommandCaixa::ProcessObter},
    {"caixa.novo", &TCommandCaixa::ProcessNovo},
    {"caixa.alterar", &TCommandCaixa::ProcessAlterar},
    {"caixa.excluir", &TCommandCaixa::ProcessExcluir},
    {"caixa.ctrllistar", &TCommandCaixa::ProcessCtrlListar},
    {"caixa.abrir", &TCommandCaixa::ProcessAbrir},
    {"caixa.fechar", &TCommandCaixa::ProcessFechar},
    {"caixa.forcararfechar", &TCommandCaixa::ProcessForcarFechar},
    {"caixa.corrigirstatus", &TCommandCaixa::ProcessCorrigirStatus},
    {"caixa.extrato", &TCommandCaixa::ProcessExtrato},
};

// The result points into `rows` and is valid just while that array is alive and its first element
// has not been moved. Null covers both an empty result and a first row that is not an object.
const json::object* PrimeiraLinha(const json::array& rows) {
  return !rows.empty() && rows.front().is_object() ? &rows.front().as_object() : nullptr;
}

// The register fields of "caixa.novo" and "caixa.alterar".
TSqlParams CamposCaixa(const json::object& params, const std::string& nome) {
  // clang-format off
  return {"nome", nome, "hrsabtr", ParamText(params, "hrsabtr"), "hrsfecha", ParamText(params, "hrsfecha"),
          "staabtrfch", ParamText(params, "staabtrfch", "F") == "A", "ctrlfnccxvnd",
          JBool(params, "ctrlfnccxvnd", false)};
  // clang-format on
}

// Sums of a money column as integer cents, so the total of many rows is exact.
int64_t Centavos(double v) { return std::llround(v * 100.0); }

}  // namespace

TServerResponsePtr TCommandCaixa::Execute(const std::string& command, const json::object& params) {
  Logger().Debug("TCommandCaixa.Execute: " + LogValue(command));
  // Failures are logged under the command as received.
  if (TServerResponsePtr r = Dispatch(command, params, kAcoesCaixa, "")) return r;
  // Reached when Dispatch returned no reply, which means that no row of kAcoesCaixa matched the
  // command.
  Logger().Warning("Comando inválido em caixa: " + LogValue(command));
  return Refusal("Comando não reconhecido: " + command, TRequestStatus::rsInvalidCommand);
}

// Decides on a company read from the database, where RequestCompany deals with the one named in
// the request. Handlers that receive just a register or session code call it after loading the
// record. CanEnterCompany is asked for user ids of 1 and above.
bool TCommandCaixa::PodeAlterar(int32_t codemp) { return CurrentUserID < 1 || CanEnterCompany(codemp); }

// ---- Registers -----------------------------------------------------------------

TServerResponsePtr TCommandCaixa::ProcessListar(const json::object& params) {
  return RunAction("caixa.listar", "Erro ao listar caixas: ", [&]() -> TServerResponsePtr {
    TServerResponse check;
    int32_t codemp = 0;
    if (!RequestCompany(params, "codemp", check, codemp)) return CompanyAccessRefused();
    // Pages count from 1, so 0 or a negative page is treated as the first and the offset cannot go
    // below zero because of it.
    int32_t pagina = ParamInt(params, "pagina", 1);
    if (pagina < 1) pagina = 1;
    // Caps the page size: a request for 500 rows gets 200, and one that names no size gets 50.
    int32_t limite = ParamInt(params, "limite", 50);
    if (limite > 200) limite = 200;
    std::string ordem = ParamText(params, "ordem", "nome");
    // Covers an `ordem` that was sent but is empty, so that it sorts by name like a missing one.
    if (ordem.empty()) ordem = "nome";
    // A column name cannot be bound as a parameter and is formatted into the SQL, so it has to
    // pass this allow-list first.
    ordem = ValidateOrderBy(ordem, {"cod", "nome"});
    Logger().Debug(fmt::format("caixa.listar | codemp={} | pagina={} | limite={}", codemp, pagina, limite));

    // A separate count is needed because the listing returns one page, while the reply also gives
    // the number of registers in the company.
    const int64_t total = ExecuteScalar(kSqlContarCaixas, {"codemp", codemp}).AsInt64();
    // The single {} in the statement takes the sort column; the values stay bound. Page 3 with 50
    // rows gives an offset of 100. The product is computed in 64 bits, since a large page number
    // times the limit could overflow 32.
    TRowListPtr items =
        ExecuteRows(fmt::format(fmt::runtime(kSqlListarCaixas), ordem),
                    {"codemp", codemp, "limite", limite, "offset", static_cast<int64_t>(pagina - 1) * limite});
    // Read before `items` is moved into the reply.
    const int64_t linhas = static_cast<int64_t>(items->Count());
    Logger().Debug(fmt::format("caixa.listar retornou {} de {}", linhas, total));

    return PageReply(CountText("%d de %d caixa(s)", linhas, total), std::move(items), total, pagina, limite);
  });
}

TServerResponsePtr TCommandCaixa::ProcessBuscar(const json::object& params) {
  return RunAction("caixa.buscar", "Erro ao buscar caixas: ", [&]() -> TServerResponsePtr {
    const std::string termo = ParamText(params, "termo");
    // An empty term must stop here, because strpos finds an empty text at position 1 and the
    // search would match each register of the company.
    if (termo.empty()) return Refusal("Informe um termo para busca");
    TServerResponse check;
    int32_t codemp = 0;
    if (!RequestCompany(params, "codemp", check, codemp)) return CompanyAccessRefused();
    Logger().Debug(fmt::format("caixa.buscar | codemp={} | termo={}", codemp, termo));

    TRowListPtr items = ExecuteRows(kSqlBuscarCaixas, {"codemp", codemp, "termo", termo});
    // Taken before the list is moved into the reply. It counts the rows returned, so it does not
    // exceed the statement's limit of 50.
    const int64_t total = RowCount(items);
    Logger().Debug(fmt::format("caixa.buscar retornou {} registros", total));
    return ListReply(CountText("%d caixa(s) encontrado(s)", total), std::move(items));
  });
}

TServerResponsePtr TCommandCaixa::ProcessObter(const json::object& params) {
  return RunAction("caixa.obter", "Erro ao obter caixa: ", [&]() -> TServerResponsePtr {
    const int32_t cod = ParamInt(params, "cod");
    if (cod <= 0) return Refusal("Código do caixa é obrigatório");
    Logger().Debug(fmt::format("caixa.obter | cod={}", cod));
    json::array rows = ExecuteQuery(kSqlObterCaixa, {"cod", cod});
    const json::object* caixa = PrimeiraLinha(rows);
    // A register of another company gets the same answer as a missing one, so the reply does not
    // reveal that it exists.
    if (!caixa || !PodeAlterar(static_cast<int32_t>(JInt(*caixa, "codemp")))) return Refusal("Caixa não encontrado");
    json::object data;
    // The row is moved out here, so `caixa` must not be read after this step.
    JAdd(data, "caixa", std::move(rows.front()));
    Logger().Debug(fmt::format("caixa.obter | cod={} retornado com sucesso", cod));
    return Ok("Caixa obtido com sucesso", std::move(data));
  });
}

TServerResponsePtr TCommandCaixa::ProcessNovo(const json::object& params) {
  return RunAction("caixa.novo", "Erro ao cadastrar caixa: ", [&]() -> TServerResponsePtr {
    const std::string nome = ParamText(params, "nome");
    ValidateRequired(nome, "Nome");
    TServerResponse check;
    int32_t codemp = 0;
    if (!RequestCompany(params, "codemp", check, codemp)) return CompanyAccessRefused();
    Logger().Debug(fmt::format("caixa.novo | codemp={} | nome={}", codemp, nome));

    TSqlParams campos = CamposCaixa(params, nome);
    // The company is added apart from CamposCaixa because the update shares those fields and has
    // no :codemp parameter.
    campos.insert(campos.end(), {"codemp", codemp});
    // RETURNING supplies the new code; a value of 0 or less is treated as a failed insert.
    const int32_t cod = ExecuteScalar(kSqlNovoCaixa, campos).AsInt();
    if (cod <= 0) return Refusal("Falha ao cadastrar caixa");
    Logger().Info(fmt::format("caixa.novo | Novo caixa cod={} nome={}", cod, nome));
    // Written after the insert has succeeded, so refused attempts leave no audit entry from this
    // handler.
    LogAudit("caixa.novo", params);
    json::object data;
    JAdd(data, "cod", cod);
    return Ok("Caixa cadastrado com sucesso", std::move(data));
  });
}

TServerResponsePtr TCommandCaixa::ProcessAlterar(const json::object& params) {
  return RunAction("caixa.alterar", "Erro ao alterar caixa: ", [&]() -> TServerResponsePtr {
    const int32_t cod = ParamInt(params, "cod");
    if (cod <= 0) return Refusal("Código do caixa é obrigatório");
    const std::string nome = ParamText(params, "nome");
    ValidateRequired(nome, "Nome");
    Logger().Debug(fmt::format("caixa.alterar | cod={} | nome={}", cod, nome));

    // The company is read from the register itself, because the update statement does not test it.
    // NULL means no such register, and it is checked first so that AsInt is applied to a real
    // value.
    const TSqlValue codemp = ExecuteScalar(kSqlEmpresaCaixa, {"cod", cod});
    if (codemp.IsNull() || !PodeAlterar(codemp.AsInt())) return Refusal("Caixa não encontrado para alteração");
    TSqlParams campos = CamposCaixa(params, nome);
    campos.insert(campos.end(), {"cod", cod});
    // Can still be zero if the register was deleted after its company was read, which is why the
    // count is checked again.
    const int32_t afetados = ExecuteCommand(kSqlAlterarCaixa, campos);
    if (afetados <= 0) return Refusal("Caixa não encontrado para alteração");
    Logger().Info(fmt::format("caixa.alterar | cod={} alterado com sucesso", cod));
    LogAudit("caixa.alterar", params);
    json::object data;
    JAdd(data, "cod", cod);
    JAdd(data, "afetados", afetados);
    return Ok("Caixa alterado com sucesso", std::move(data));
  });
}

TServerResponsePtr TCommandCaixa::ProcessExcluir(const json::object& params) {
  return RunAction("caixa.excluir", "Erro ao excluir caixa: ", [&]() -> TServerResponsePtr {
    const int32_t cod = ParamInt(params, "cod");
    if (cod <= 0) return Refusal("Código do caixa é obrigatório");
    Logger().Debug(fmt::format("caixa.excluir | cod={}", cod));
    // The company check has to come before the delete, since kSqlExcluirCaixa looks at the code
    // alone.
    const TSqlValue codemp = ExecuteScalar(kSqlEmpresaCaixa, {"cod", cod});
    if (codemp.IsNull() || !PodeAlterar(codemp.AsInt())) return Refusal("Caixa não encontrado");
    // The row count catches a register that was removed between the check and this statement.
    if (ExecuteCommand(kSqlExcluirCaixa, {"cod", cod}) <= 0) return Refusal("Caixa não encontrado para exclusão");
    Logger().Info(fmt::format("caixa.excluir | cod={} excluído com sucesso", cod));
    LogAudit("caixa.excluir", params);
    json::object data;
    JAdd(data, "cod", cod);
    return Ok("Caixa excluído com sucesso", std::move(data));
  });
}

// ---- Sessions ------------------------------------------------------------------

TServerResponsePtr TCommandCaixa::ProcessCtrlListar(const json::object& params) {
  return RunAction("caixa.ctrllistar", "Erro ao listar controle de caixa: ", [&]() -> TServerResponsePtr {
    TServerResponse check;
    int32_t codemp = 0;
    if (!RequestCompany(params, "codemp", check, codemp)) return CompanyAccessRefused();
    const std::string status = ParamText(params, "status");
    // clang-format off
    const TSqlParams filtro = {"codemp", codemp, "codcx", ParamInt(params, "codcx"), "dataini",
                               ParamText(params, "dataini"), "datafim", ParamText(params, "datafim")};
    // clang-format on

    TRowListPtr sessoes = ExecuteRows(SqlListarSessoes(status), filtro);
    const int64_t total = static_cast<int64_t>(sessoes->Count());
    int64_t centavos = 0;
    // The column position is looked up once for the loop. A negative position means that the
    // column is absent, and the total then stays 0.
    if (const int vlrtot = sessoes->Column("vlrtot"); vlrtot >= 0) {
      for (size_t i = 0; i < sessoes->Count(); ++i) {
        const json::value v = sessoes->Field(i, vlrtot);
        // Each value is rounded to cents before it is added: 0.29 times 100 is slightly under 29
        // as a double and still counts as 29. A value that is not a number is skipped.
        if (v.is_number()) centavos += Centavos(v.to_number<double>());
      }
    }

    auto r = Ok(CountText("%d sessão(ões)", total));
    // The rows are handed over after the loop above has finished reading them.
    r->AddWireMember("sessoes", std::move(sessoes));
    JAdd(r->Data, "total", total);
    // Turned back from cents at the very end, so 3030 is answered as 30.3.
    JAdd(r->Data, "totalGeral", static_cast<double>(centavos) / 100.0);
    r->AddWireMember("resumoFrmPgto", ExecuteRows(SqlResumoFrmPgto(status), filtro));
    return r;
  });
}

TServerResponsePtr TCommandCaixa::ProcessAbrir(const json::object& params) {
  static constexpr std::string_view kAcao = "caixa.abrir";
  static constexpr std::string_view kPrefixo = "Erro ao abrir caixa: ";
  return RunAction(kAcao, kPrefixo, [&]() -> TServerResponsePtr {
    const int32_t codcx = ParamInt(params, "codcx");
    if (codcx <= 0) return Refusal("Código do caixa é obrigatório");
    TServerResponse check;
    int32_t codemp = 0;
    if (!RequestCompany(params, "codemp", check, codemp)) return CompanyAccessRefused();

    // The register's open session, if any, answered with its key and opening time.
    const auto recusaAberto = [&]() -> TServerResponsePtr {
      // Runs the query anew at each call, because the answer can change between the check before
      // opening and the one after a failed opening.
      json::array rows = ExecuteQuery(kSqlSessaoAbertaDoCaixa, {"codcx", codcx});
      const json::object* s = PrimeiraLinha(rows);
      // Null tells the caller that nothing blocks the opening.
      if (!s) return nullptr;
      const int64_t cod = JInt(*s, "cod");
      const std::string dtabrt = JStr(*s, "dtabrt");
      json::object data;
      JAdd(data, "codctrlcx_aberto", cod);
      JAdd(data, "dtabrt", json::string(dtabrt));
      return Reply(TRequestStatus::rsError,
                   fmt::format("Este caixa já possui uma sessão aberta desde {}. Feche a sessão atual antes de abrir "
                               "uma nova (sessão: {}).",
                               dtabrt, cod),
                   std::move(data));
    };
    // Gives the usual refusal, with the session's details, without calling the opening function.
    // It does not replace the handling below, as another user can open the register right after
    // this check.
    if (TServerResponsePtr r = recusaAberto()) return r;

    // Stays empty if the database function returns something that is not text, which later counts
    // as a failed opening.
    std::string retorno;
    // False when another opening of the same register got there first.
    const bool abriu = [&]() -> bool {
      // The opening is left to a database function. The amounts travel as text and are cast to
      // numeric in the statement, so 150.5 is sent as "150.5". The opening time is taken from this
      // server's clock, not from the database.
      try {
        // clang-format off
        const TSqlValue v = ExecuteScalar(
            kSqlAbrirCaixa,
            {"codcx", codcx, "codemp", codemp, "coduser", ParamInt(params, "coduser", CurrentUserID), "senha",
             ParamText(params, "passuser"), "dnh", fmt::format("{}", JFloat(params, "dnh", 0)), "crd",
             fmt::format("{}", JFloat(params, "crd", 0)), "deb", fmt::format("{}", JFloat(params, "deb", 0)),
             "quando", FormatNow("yyyy-mm-dd hh:nn:ss")});
        // clang-format on
        if (v.IsText()) retorno = v.AsString();
        return true;
      } catch (const std::exception& e) {
        // The conflict is recognised by the wording of the database error, so this text must stay
        // in lower case and match the function's message. Any other error is thrown on to
        // RunAction and answered as a failure.
        if (ToLower(e.what()).find("já esta aberto") == std::string::npos) throw;
        return false;
      }
    }();
    // The register was taken in between, so the open session is read again to tell the user which
    // one it is.
    if (!abriu) {
      TServerResponsePtr r;
      try {
        r = recusaAberto();
      } catch (const std::exception& leitura) {
        // A failure of this second read is just logged, because the user should still hear that
        // the register is open and not see an unrelated read error.
        Logger().Warning(std::string("caixa.abrir | sessão aberta não lida: ") + leitura.what());
      }
      // The general text serves when the read failed or when the other session was closed again in
      // the meantime.
      return r ? std::move(r) : Refusal("Este caixa já possui uma sessão aberta. Feche-a antes de abrir uma nova.");
    }

    int64_t codctrlcx = 0;
    try {
      // The function answers with text, and a positive number in it is the new session's code. An
      // empty or non-numeric text, or a number too large, makes stoll throw, and the code becomes
      // 0.
      codctrlcx = std::stoll(Trim(retorno));
    } catch (const std::exception&) {
      codctrlcx = 0;
    }
    // The function's own text is not passed on; the user gets one message that covers both a wrong
    // password and a missing permission.
    if (codctrlcx <= 0)
      return Refusal(
          "Não foi possível abrir o caixa. Verifique a senha informada ou se o usuário tem permissão para abrir este "
          "caixa.");
    LogAudit("caixa.abrir", params);
    json::object data;
    JAdd(data, "codctrlcx", codctrlcx);
    return Ok("Caixa aberto com sucesso", std::move(data));
  });
}

TServerResponsePtr TCommandCaixa::ProcessFechar(const json::object& params) {
  return RunAction("caixa.fechar", "Erro ao fechar caixa: ", [&]() -> TServerResponsePtr {
    const int32_t codctrlcx = ParamInt(params, "codctrlcx");
    if (codctrlcx <= 0) return Refusal("Código da sessão do caixa é obrigatório");
    // Loads the session to learn its register and company. The request carries just the session
    // code, so this is where access is decided.
    json::array rows = ExecuteQuery(kSqlSessaoParaFechar, {"cod", codctrlcx});
    const json::object* s = PrimeiraLinha(rows);
    if (!s || !PodeAlterar(static_cast<int32_t>(JInt(*s, "codemp")))) return Refusal("Sessão de caixa não encontrada");
    // The statements below work by register, since other open sessions of the same register are
    // closed along with this one.
    const int32_t codcx = static_cast<int32_t>(JInt(*s, "codcx"));

    // Sessions and register flag change together. The refusal after the first update leaves before
    // Commit, so the flag is not touched when no session was closed.
    TTransactionScope scope(*this);
    // clang-format off
    const int32_t fechadas =
        ExecuteCommand(kSqlFecharSessoes, {"codcx", codcx, "codctrlcx", codctrlcx, "rspfch",
                                           ParamInt(params, "rspfch", CurrentUserID), "vlrfchm",
                                           JFloat(params, "vlrfchm", 0)});
    // clang-format on
    if (fechadas <= 0) return Refusal("Sessão não encontrada ou caixa já fechado");
    // Needs to run after the sessions are closed and before Commit, or the register would go on
    // showing as open.
    ExecuteCommand(kSqlMarcarCaixaFechado, {"codcx", codcx});
    scope.Commit();
    // Placed after Commit, so the audit records a closing that has really been stored.
    LogAudit("caixa.fechar", params);

    json::object data;
    JAdd(data, "codctrlcx", codctrlcx);
    // Can be more than 1 when the register had several sessions open.
    JAdd(data, "sessoes_fechadas", fechadas);
    return Ok("Caixa fechado com sucesso", std::move(data));
  });
}

TServerResponsePtr TCommandCaixa::ProcessForcarFechar(const json::object& params) {
  return RunAction("caixa.forcararfechar", "Erro ao forçar fechamento: ", [&]() -> TServerResponsePtr {
    const int32_t codcx = ParamInt(params, "codcx");
    if (codcx <= 0) return Refusal("Código do caixa é obrigatório");
    TServerResponse check;
    int32_t codemp = 0;
    if (!RequestCompany(params, "codemp", check, codemp)) return CompanyAccessRefused();
    Logger().Warning(fmt::format("caixa.forcararfechar | codcx={} | codemp={} | solicitado por user={}", codcx, codemp,
                                 CurrentUserID));

    // Must be read before the sessions are closed: afterwards none matches as open, and the name
    // of the person who opened it could not be reported.
    json::array rows = ExecuteQuery(kSqlSessaoAbertaComResponsavel, {"codcx", codcx});
    const json::object* s = PrimeiraLinha(rows);
    // RequestCompany checked the company that the client named, but nothing ties that company to
    // `codcx`, so the company found through the session is checked as well.
    if (!s || !PodeAlterar(static_cast<int32_t>(JInt(*s, "codemp"))))
      return Refusal("Não há sessão em aberto para este caixa");
    // Copied into a string of its own because it is used in the reply at the end.
    const std::string responsavel = JStr(*s, "responsavel");

    TTransactionScope scope(*this);
    // Session code 0 is passed so that no session takes a counted amount and each one closes with
    // 0. The closing user is the current one, where "caixa.fechar" lets the request name another.
    const int32_t fechadas =
        ExecuteCommand(kSqlFecharSessoes, {"codcx", codcx, "codctrlcx", 0, "rspfch", CurrentUserID, "vlrfchm", 0.0});
    // Covers a session that was closed normally after it was read above.
    if (fechadas <= 0) return Refusal("Nenhuma sessão foi fechada (verifique se o caixa possui sessão aberta)");
    ExecuteCommand(kSqlMarcarCaixaFechado, {"codcx", codcx});
    // Both updates take effect here; the audit entry and the log lines follow once the closing is
    // stored.
    scope.Commit();
    LogAudit("caixa.forcararfechar", params);
    Logger().Warning(
        fmt::format("caixa.forcararfechar | {} sessão(ões) fechada(s) pelo user={}", fechadas, CurrentUserID));

    json::object data;
    JAdd(data, "sessoes_fechadas", fechadas);
    return Ok(fmt::format("{} sessão(ões) forçadamente fechada(s). Responsável original: {}", fechadas, responsavel),
              std::move(data));
  });
}

TServerResponsePtr TCommandCaixa::ProcessCorrigirStatus(const json::object& params) {
  return RunAction("caixa.corrigirstatus", "Erro ao corrigir status: ", [&]() -> TServerResponsePtr {
    const int32_t codcx = ParamInt(params, "codcx");
    if (codcx <= 0) return Refusal("Código do caixa é obrigatório");
    // The register's own company is used for the check, so the client does not need to send one.
    const TSqlValue codemp = ExecuteScalar(kSqlEmpresaCaixa, {"cod", codcx});
    if (codemp.IsNull() || !PodeAlterar(codemp.AsInt())) return Refusal("Caixa não encontrado");
    const TSqlValue v = ExecuteScalar(kSqlCorrigirStatus, {"codcx", codcx});
    // The register was there a moment ago; NULL now means that it was deleted before the update
    // ran.
    if (v.IsNull()) return Refusal("Caixa não encontrado");
    // The flag as the update stored it, so the message to the user reflects the sessions found and
    // not the earlier value.
    const bool aberto = v.AsBool();
    LogAudit("caixa.corrigirstatus", params);
    Logger().Warning(fmt::format("caixa.corrigirstatus | codcx={} | aberto={} | solicitado por user={}", codcx,
                                 aberto ? "true" : "false", CurrentUserID));
    json::object data;
    JAdd(data, "codcx", codcx);
    JAdd(data, "aberto", aberto);
    return Ok(aberto ? "Status corrigido: caixa marcado como ABERTO (sessão ativa encontrada)."
                     : "Status corrigido: caixa marcado como FECHADO (nenhuma sessão ativa).",
              std::move(data));
  });
}

TServerResponsePtr TCommandCaixa::ProcessExtrato(const json::object& params) {
  return RunAction("caixa.extrato", "Erro ao obter extrato da sessão: ", [&]() -> TServerResponsePtr {
    const int32_t codctrlcx = ParamInt(params, "codctrlcx");
    if (codctrlcx <= 0) return Refusal("codctrlcx é obrigatório (identifica a vida/sessão do caixa)");
    // One parameter set for all the session's statements, as each of them needs just the session
    // code.
    const TSqlParams chave = {"codctrlcx", codctrlcx};
    json::array sessao = ExecuteQuery(kSqlSessao, chave);
    const json::object* s = PrimeiraLinha(sessao);
    // The company must be checked before the other queries, because none of them looks at it.
    if (!s || !PodeAlterar(static_cast<int32_t>(JInt(*s, "codemp")))) return Refusal("Sessão de caixa não encontrada");
    TRowListPtr movimentos = ExecuteRows(kSqlMovimentosSessao, chave);
    // Counted now because the rows are moved into the reply below.
    const int64_t quantos = static_cast<int64_t>(movimentos->Count());
    json::array totais = ExecuteQuery(kSqlTotaisSessao, chave);
    const json::object* t = PrimeiraLinha(totais);
    // Both sums are rounded to cents first, so that the net amount can be taken without floating
    // error. A missing totals row counts as 0.
    const int64_t entradas = t ? Centavos(JFloat(*t, "totentradas")) : 0;
    const int64_t saidas = t ? Centavos(JFloat(*t, "totsaidas")) : 0;

    auto r = Ok(CountText("%d movimento(s)", quantos));
    // `s` points at this element, so it may be moved just now that the access check is done with
    // it.
    JAdd(r->Data, "sessao", std::move(sessao.front()));
    r->AddWireMember("movimentos", std::move(movimentos));
    // These totals come from the payment lines, while `totentradas` and `totsaidas` come from the
    // movements, so they are two separate sums over different tables.
    r->AddWireMember("formaspgto", ExecuteRows(kSqlFormasPgtoSessao, chave));
    r->AddWireMember("produtos", ExecuteRows(kSqlProdutosSessao, chave));
    JAdd(r->Data, "totentradas", static_cast<double>(entradas) / 100.0);
    JAdd(r->Data, "totsaidas", static_cast<double>(saidas) / 100.0);
    // Subtracted in cents: 100.10 in and 30.05 out is 10010 minus 3005, which gives 70.05. The
    // result is negative when more went out than came in.
    JAdd(r->Data, "totliquido", static_cast<double>(entradas - saidas) / 100.0);
    return r;
  });
}

}  // namespace velmar
