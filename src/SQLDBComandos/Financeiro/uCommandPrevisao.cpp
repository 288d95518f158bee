/*
 * Keeps the receivable (tiplnc 'C') and payable ('D') titles of financeiro.tb001: creates them in
 * instalments, changes, trashes, restores, settles and reopens them, and answers listings and
 * agenda details. Execute finds the command in a table and calls its Process method, which goes
 * through Run for the error prefix and audit line to the Do method with the work. A title's status
 * decides what may happen to it: 'A' and 'P' are open, 'F' is settled, 'L' is in the trash. The
 * updates test that status in their own WHERE, together with the companies from CompaniesOf, and
 * the agenda is synchronised after the change.
 */
#include "SQLDBComandos/Financeiro/uCommandPrevisao.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Cadastros/uCommandRegisterEngine.h"
#include "SQLDBComandos/Financeiro/uAgendaFinSync.h"
#include "SQLDBComandos/Financeiro/uFinanceiroApoio.h"
#include "uLogger.h"

#include <fmt/format.h>
#include <chrono>
#include <cstdlib>
#include <set>

namespace velmar {

namespace {

const char* const kMsgComandoNaoReconhecido = "Comando não reconhecido: ";

// Titles without a company are left out, so they add nothing to the list that CompaniesOf builds.
const char* const kSqlEmpresasDosTitulos =
    SqlJoin<"SELECT DISTINCT idemp FROM financeiro.tb001 WHERE", kSqlFinIdsLista<"">, " AND idemp IS NOT NULL">;

// Due date of instalment i: the base moved i - 1 months, the day clamped to
// the month's last day by the database.
const char* const kSqlInserirTitulo =
    "INSERT INTO financeiro.tb001 (idemp, iduser, tiplnc, status, idplc_c, idplc_d, idccusto, idsetor, idhistp,"
    " idtipdoc, idcnt, dtacd, dtaemiss, dtavnc, vlr, vlrsld, histcmp, ndoc, obs, tipfav, idfav, prc, totprc, rat)"
    " VALUES (:idemp, :iduser, :tiplnc, 'A',"
    " (SELECT h.idplc_c FROM contabilidade.histpad h WHERE h.cod = :idhistp),"
    " (SELECT h.idplc_d FROM contabilidade.histpad h WHERE h.cod = :idhistp),"
    " NULLIF(CAST(:idccusto AS integer), 0), NULLIF(CAST(:idsetor AS integer), 0), :idhistp, :idtipdoc, :idcnt,"
    " CURRENT_DATE, COALESCE(CAST(NULLIF(CAST(:dtaemiss AS text), '') AS date), CURRENT_DATE),"
    " CAST(COALESCE(CAST(NULLIF(CAST(:base AS text), '') AS date), CURRENT_DATE)"
    " + make_interval(months => CAST(:prc AS integer) - 1) AS date),"
    " CAST(:vlr AS numeric), CAST(:vlr AS numeric), :histcmp, :ndoc, :obs, :tipfav, :idfav, :prc, :totprc, 'N')"
    " RETURNING id";

// The status test sits in the UPDATE itself, so a settled or trashed title changes zero rows,
// which DoAlterar answers as a refusal. The two account columns are looked up again from the
// standard history, so they follow a changed idhistp. A cost centre or sector of 0 is stored as
// NULL.
const char* const kSqlAlterarTitulo = SqlJoin<
    "UPDATE financeiro.tb001 SET iduserupd = :iduser, tiplnc = :tiplnc,"
    " idplc_c = (SELECT h.idplc_c FROM contabilidade.histpad h WHERE h.cod = :idhistp),"
    " idplc_d = (SELECT h.idplc_d FROM contabilidade.histpad h WHERE h.cod = :idhistp),"
    " idccusto = NULLIF(CAST(:idccusto AS integer), 0), idsetor = NULLIF(CAST(:idsetor AS integer), 0),"
    " idhistp = :idhistp, idtipdoc = :idtipdoc, idcnt = :idcnt,"
    " dtaemiss = CAST(:dtaemiss AS date), dtavnc = CAST(:dtavnc AS date),"
    " vlr = CAST(:vlr AS numeric), vlrsld = CAST(:vlr AS numeric), histcmp = :histcmp, ndoc = :ndoc, obs = :obs,"
    " tipfav = :tipfav, idfav = :idfav"
    " WHERE id = :id AND status IN ('A', 'P') AND",
    kSqlFinEmpsLista>;

// Deleting only moves the title to status 'L'; the row stays and can be restored. COALESCE around
// log is needed because NULL joined with text gives NULL, which would lose the new entry.
const char* const kSqlExcluirTitulos = SqlJoin<
    "UPDATE financeiro.tb001 SET status = 'L', iduserdel = :iduser,"
    " log = COALESCE(log, '') || ' ' || CAST(CURRENT_TIMESTAMP AS text) || ' Excluído pelo usuário ' || :usuario"
    " WHERE",
    kSqlFinIdsLista<"">, " AND status IN ('A', 'P') AND", kSqlFinEmpsLista>;

// Only rows in status 'L' match, so ids that are not in the trash stay as they are and are not
// counted.
const char* const kSqlRestaurarTitulos = SqlJoin<
    "UPDATE financeiro.tb001 SET status = 'A', iduserupd = :iduser"
    " WHERE",
    kSqlFinIdsLista<"">, " AND status = 'L' AND", kSqlFinEmpsLista>;

// Supplies the company and payee for the entries that DoBaixar writes. With several ids, one row
// gives these values for all the entries, hence LIMIT 1.
const char* const kSqlTituloPendente = SqlJoin<
    "SELECT idemp, tipfav, idfav FROM financeiro.tb001"
    " WHERE",
    kSqlFinIdsLista<"">, " AND status IN ('A', 'P') AND", kSqlFinEmpsLista, " LIMIT 1">;

// Once a title is 'F' it no longer matches the status test, so settling the same id again affects
// no row and does not overwrite dtabx.
const char* const kSqlBaixarTitulos = SqlJoin<
    "UPDATE financeiro.tb001 SET status = 'F', iduserbx = :iduser, dtabx = CAST(:dtabx AS date), vlrsld = 0,"
    " log = COALESCE(log, '') || ' ' || CAST(CURRENT_TIMESTAMP AS text) || ' Baixa pelo usuário ' || :usuario"
    " WHERE",
    kSqlFinIdsLista<"">, " AND status IN ('A', 'P') AND", kSqlFinEmpsLista>;

// Entries are inserted directly as 'F'. Their credit and debit accounts come from the standard
// history of the line, not from the settled title.
const char* const kSqlInserirLancamento =
    "INSERT INTO financeiro.tb004 (idemp, iduser, tiplnc, status, idcnt, idplc_c, idplc_d, idccusto, idsetor,"
    " idhistp, idfrmpgto, dtalnc, vlr, histcmp, obs, ndoc, tipfav, idfav, idstb001)"
    " VALUES (:idemp, :iduser, :tiplnc, 'F', :idcnt,"
    " (SELECT h.idplc_c FROM contabilidade.histpad h WHERE h.cod = :idhistp),"
    " (SELECT h.idplc_d FROM contabilidade.histpad h WHERE h.cod = :idhistp),"
    " NULLIF(CAST(:idccusto AS integer), 0), NULLIF(CAST(:idsetor AS integer), 0), :idhistp, :idfrmpgto,"
    " CAST(:dtalnc AS date), CAST(:vlr AS numeric), :histcmp, :obs, :ndoc, :tipfav, :idfav, :idstb001)";

// The mirror of the settlement on tb001: the balance, set to 0 there, goes back to the full vlr,
// and the settlement date is cleared. Only 'F' rows match, so an open title keeps its balance.
const char* const kSqlDesfazerBaixa = SqlJoin<
    "UPDATE financeiro.tb001 SET status = 'A', dtabx = NULL, vlrsld = vlr, vlr_recebido = 0, iduserupd = :iduser,"
    " log = COALESCE(log, '') || ' ' || CAST(CURRENT_TIMESTAMP AS text) || ' Desfazer baixa pelo usuário '"
    " || :usuario"
    " WHERE",
    kSqlFinIdsLista<"">, " AND status = 'F' AND", kSqlFinEmpsLista>;

// Shared by the listing and the single read, which both use the aliases defined in these joins.
// Renaming one breaks both statements, and the text filter of DoListar too.
constexpr auto kSqlPrvJoins =
    JoinSql<kSqlFinJoinsClassificacao, " LEFT JOIN financeiro.tb003 h ON h.id = a.idtipdoc", kSqlFinJoinsFavorecido>();

// The OVER () columns are computed over the whole filtered set before LIMIT cuts the page, so each
// row carries the totals of every page: with 120 matches and a page of 50, row_total is 120 on
// each of the 50 rows. vlrc and vlrd split the open balance by side, always as a positive number,
// and a settled title adds 0. The text ends inside the WHERE, so DoListar can append further AND
// conditions.
const char* const kSqlListarTitulosInicio = SqlJoin<
    "SELECT a.idemp, a.id, a.tiplnc, a.status,"
    " CASE a.status WHEN 'A' THEN 'PENDENTE' WHEN 'P' THEN 'PARCIAL'"
    "  WHEN 'F' THEN CASE WHEN a.tiplnc = 'C' THEN 'RECEBIDO' ELSE 'PAGO' END"
    "  WHEN 'R' THEN 'RENEGOCIADO' WHEN 'I' THEN 'COBRANÇÃO' WHEN 'L' THEN 'LIXEIRA' ELSE a.status END AS status_msg,"
    " a.idcnt, COALESCE(b.nome, '') AS nomecnt, a.idhistp, COALESCE(g.nome, '') AS nomehistp,"
    " a.idtipdoc, COALESCE(h.nome, '') AS nomefrmpgto, COALESCE(h.abv, '') AS abv,"
    " a.idccusto, COALESCE(e.nome, '') AS nomeccusto, a.idsetor, COALESCE(f.nome, '') AS nomesetor,"
    " a.dtacd, a.dtaemiss, to_char(a.dtavnc, 'YYYY-MM-DD') AS dtavnc, a.dtabx, a.vlr,"
    " CASE WHEN a.status = 'F' THEN 0 ELSE a.vlrsld END AS vlrsld,"
    " COALESCE(a.ndoc, '') AS ndoc, COALESCE(CAST(a.histcmp AS text), '') AS histcmp, COALESCE(a.obs, '') AS obs,"
    " a.tipfav, a.idfav, a.prc, a.totprc,"
    " cb.id AS cobranca_id, COALESCE(cb.status, '') AS boleto_status,"
    " COALESCE(cb.modalidade, '') AS boleto_modalidade,"
    " COALESCE(cb.pdf_base64, '') <> '' AS boleto_pdf_disponivel,"
    " COALESCE(cb.linha_digitavel, '') AS boleto_linha_digitavel,"
    " COALESCE(cb.nosso_numero, '') AS boleto_nosso_numero,"
    " COALESCE(cb.situacao_banco, '') AS boleto_situacao_banco,"
    " ",
    kSqlFinNomeFav,
    " AS nomefav,"
    " CASE WHEN a.tiplnc = 'C' AND a.status <> 'F' THEN ABS(COALESCE(a.vlrsld, 0)) ELSE 0 END AS vlrc,"
    " CASE WHEN a.tiplnc = 'D' AND a.status <> 'F' THEN ABS(COALESCE(a.vlrsld, 0)) ELSE 0 END AS vlrd,"
    " count(*) OVER () AS row_total,"
    " SUM(CASE WHEN a.tiplnc = 'C' AND a.status <> 'F' THEN ABS(COALESCE(a.vlrsld, 0)) ELSE 0 END) OVER ()"
    "  AS tot_vlrc,"
    " SUM(CASE WHEN a.tiplnc = 'D' AND a.status <> 'F' THEN ABS(COALESCE(a.vlrsld, 0)) ELSE 0 END) OVER ()"
    "  AS tot_vlrd"
    " FROM financeiro.tb001 a",
    kSqlPrvJoins,
    " LEFT JOIN financeiro.cobranca_bancaria cb ON cb.idemp = a.idemp AND cb.idtitulo = a.id"
    " WHERE a.idemp = :codemp">;

// The query filters by id alone. It returns idemp so that DoObter can check the company before the
// row is answered.
const char* const kSqlObterTitulo = SqlJoin<
    "SELECT a.idemp, a.id, a.tiplnc, a.status,"
    " CASE a.status WHEN 'A' THEN 'PENDENTE' WHEN 'P' THEN 'PARCIAL'"
    "  WHEN 'F' THEN CASE WHEN a.tiplnc = 'C' THEN 'RECEBIDO' ELSE 'PAGO' END"
    "  WHEN 'R' THEN 'RENEGOCIADO' WHEN 'I' THEN 'COBRANÇA' WHEN 'L' THEN 'LIXEIRA' ELSE a.status END AS status_msg,"
    " a.idcnt, COALESCE(b.nome, '') AS nomecnt, a.idhistp, COALESCE(g.nome, '') AS nomehistp,"
    " a.idtipdoc, COALESCE(h.nome, '') AS nomefrmpgto, a.idccusto, COALESCE(e.nome, '') AS nomeccusto,"
    " a.idsetor, COALESCE(f.nome, '') AS nomesetor, a.idplc_c, COALESCE(pc.nome, '') AS nomeplc_c,"
    " a.idplc_d, COALESCE(pd.nome, '') AS nomeplc_d, a.dtacd, a.dtaemiss, a.dtavnc, a.dtabx, a.vlr, a.vlrsld,"
    " a.vlr_juros, a.vlr_multa, COALESCE(a.ndoc, '') AS ndoc, COALESCE(CAST(a.histcmp AS text), '') AS histcmp,"
    " COALESCE(a.obs, '') AS obs, a.tipfav, a.idfav,"
    " CAST(COALESCE(a.tipfav, '') || COALESCE(CAST(a.idfav AS text), '') AS varchar(30)) AS codfav,"
    " ",
    kSqlFinNomeFav,
    " AS nomefav, a.prc, a.totprc, a.rat, COALESCE(a.log, '') AS log"
    " FROM financeiro.tb001 a",
    kSqlPrvJoins,
    " LEFT JOIN contabilidade.tb001 pc ON pc.id = a.idplc_c"
    " LEFT JOIN contabilidade.tb001 pd ON pd.id = a.idplc_d"
    " WHERE a.id = :id">;

const char* const kSqlEmpresaDoEvento = "SELECT codemp FROM geral.agenda_eventos WHERE origem_chave = :chave LIMIT 1";

// Ends in AND, so it is valid only with one of the conditions from kTipos behind it. The table
// that gives the payee's name depends on tipfav. Where a code exists in several companies,
// ordering by the comparison in descending order puts the row of the title's own company ahead of
// the others. dias_atraso is positive for overdue titles: due on the 10th and read on the 13th
// gives 3.
const char* const kSqlDetalheAgendaInicio =
    "SELECT t.id, t.tiplnc, t.status, COALESCE(CAST(t.histcmp AS text), '') AS histpad,"
    " CAST(t.vlrsld AS float8) AS vlrsld, CAST(t.vlr AS float8) AS vlrtot,"
    " to_char(t.dtavnc, 'YYYY-MM-DD') AS dtavnc, to_char(t.dtacd, 'YYYY-MM-DD') AS dtacad,"
    " COALESCE(CASE TRIM(t.tipfav) WHEN 'C' THEN (SELECT c.nome FROM geral.clientes c WHERE c.cod = t.idfav)"
    "  WHEN 'F' THEN (SELECT x.nome FROM geral.frndor x WHERE x.cod = t.idfav ORDER BY (x.codemp = t.idemp) DESC"
    "   LIMIT 1)"
    "  WHEN 'Fr' THEN (SELECT x.nome FROM geral.frndor x WHERE x.cod = t.idfav ORDER BY (x.codemp = t.idemp) DESC"
    "   LIMIT 1)"
    "  WHEN 'L' THEN (SELECT y.nome FROM geral.funcnr y WHERE y.cod = t.idfav ORDER BY (y.codemp = t.idemp) DESC"
    "   LIMIT 1) END, '') AS nomefav,"
    " '' AS centrocusto, CURRENT_DATE - t.dtavnc AS dias_atraso"
    " FROM financeiro.tb001 t"
    " WHERE t.idemp = :codemp AND t.tiplnc = :tiplnc AND t.status IN ('A', 'P', 'I') AND t.vlrsld > 0 AND ";

// Converts a piece of a date and leaves out unchanged on failure, so out may be used only after a
// true result.
bool ParteInteira(const std::string& s, int& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  // strtol stops at the first character it cannot use. Requiring it to reach the end refuses "1a",
  // which would otherwise be read as 1.
  if (end != s.c_str() + s.size()) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

// Returns the date as YYYY-MM-DD, or empty text when it is not a real date. The parts are taken by
// position, so the separators and whatever follows the tenth character are not looked at:
// "2024/03/05T10:00" gives "2024-03-05".
std::string ParseDataISO(const std::string& s) {
  if (s.size() < 10) return "";
  int y = 0, m = 0, d = 0;
  if (!ParteInteira(s.substr(0, 4), y) || !ParteInteira(s.substr(5, 2), m) || !ParteInteira(s.substr(8, 2), d))
    return "";
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  // ok() covers the length of the month, leap years included: 2024-02-29 passes and 2023-02-29
  // does not. The test on y is still needed, because chrono accepts the year 0.
  if (m < 1 || m > 12 || d < 1 || d > 31 || y < 1 || !ymd.ok()) return "";
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

// An unknown command is answered with rsInvalidCommand instead of raising an error. The Process
// methods enter RunAction a second time through Run, with their own name and error prefix.
TServerResponsePtr TCommandPrevisao::Execute(const std::string& command, const json::object& params) {
  return RunAction(command, "", [&]() -> TServerResponsePtr {
    Logger().Debug("TCommandPrevisao.Execute: " + LogValue(command));
    // A new action needs a row here as well as its Process method; without the row the command is
    // answered as unknown.
    static constexpr TAction<TCommandPrevisao> kAcoes[] = {
        {"previsao.novo", &TCommandPrevisao::ProcessNovo},
        {"previsao.alterar", &TCommandPrevisao::ProcessAlterar},
        {"previsao.excluir", &TCommandPrevisao::ProcessExcluir},
        {"previsao.desfazerexcl", &TCommandPrevisao::ProcessDesfazerExcl},
        {"previsao.baixar", &TCommandPrevisao::ProcessBaixar},
        {"previsao.desfazerbaixa", &TCommandPrevisao::ProcessDesfazerBaixa},
        {"previsao.listar", &TCommandPrevisao::ProcessListar},
        {"previsao.obter", &TCommandPrevisao::ProcessObter},
        {"previsao.detalheagenda", &TCommandPrevisao::ProcessDetalheAgenda},
    };
    if (const auto* a = FindAction(kAcoes, command)) return (this->*a->Body)(params);
    Logger().Warning("Comando inválido em previsao: " + LogValue(command));
    return Reply(TRequestStatus::rsInvalidCommand, kMsgComandoNaoReconhecido + command);
  });
}

// Runs the body inside RunAction and writes the audit line afterwards, so the line exists only for
// work that was done: a refusal leaves none.
TServerResponsePtr TCommandPrevisao::Run(const char* command, const char* failPrefix, const json::object& params,
                                         TServerResponsePtr (TCommandPrevisao::*body)(const json::object&)) {
  return RunAction(command, failPrefix, [&] {
    auto reply = (this->*body)(params);
    // Only the changing actions leave an audit line.
    const std::string_view name(command);
    // This list names the reading actions. A new one has to be added here, or each successful read
    // of it would be audited as a change.
    const bool leitura = name == "previsao.listar" || name == "previsao.obter" || name == "previsao.detalheagenda";
    if (!leitura && reply && reply->Status == TRequestStatus::rsSuccess) LogAudit(command, params);
    return reply;
  });
}

// The name given to Run must be the same as in kAcoes, since Run compares it to tell reading from
// changing actions and writes it to the audit line.
TServerResponsePtr TCommandPrevisao::ProcessNovo(const json::object& params) {
  return Run("previsao.novo", "Erro ao cadastrar previsão: ", params, &TCommandPrevisao::DoNovo);
}
TServerResponsePtr TCommandPrevisao::ProcessAlterar(const json::object& params) {
  return Run("previsao.alterar", "Erro ao alterar previsão: ", params, &TCommandPrevisao::DoAlterar);
}
TServerResponsePtr TCommandPrevisao::ProcessExcluir(const json::object& params) {
  return Run("previsao.excluir", "Erro ao excluir previsão: ", params, &TCommandPrevisao::DoExcluir);
}
TServerResponsePtr TCommandPrevisao::ProcessDesfazerExcl(const json::object& params) {
  return Run("previsao.desfazerexcl", "Erro ao restaurar previsão: ", params, &TCommandPrevisao::DoDesfazerExcl);
}
TServerResponsePtr TCommandPrevisao::ProcessBaixar(const json::object& params) {
  return Run("previsao.baixar", "Erro ao baixar previsão: ", params, &TCommandPrevisao::DoBaixar);
}
TServerResponsePtr TCommandPrevisao::ProcessDesfazerBaixa(const json::object& params) {
  return Run("previsao.desfazerbaixa", "Erro ao desfazer baixa: ", params, &TCommandPrevisao::DoDesfazerBaixa);
}

TServerResponsePtr TCommandPrevisao::ProcessListar(const json::object& params) {
  return Run("previsao.listar", "Erro ao listar previsões: ", params, &TCommandPrevisao::DoListar);
}
TServerResponsePtr TCommandPrevisao::ProcessObter(const json::object& params) {
  return Run("previsao.obter", "Erro ao obter previsão: ", params, &TCommandPrevisao::DoObter);
}
TServerResponsePtr TCommandPrevisao::ProcessDetalheAgenda(const json::object& params) {
  return Run("previsao.detalheagenda", "", params, &TCommandPrevisao::DoDetalheAgenda);
}

// Builds the statement piece by piece from the filters that were sent. Text from the request
// reaches the database only as bound values. The date column, order column and direction cannot be
// bound, so they are picked from fixed names.
TServerResponsePtr TCommandPrevisao::DoListar(const json::object& params) {
  TServerResponse check;
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", check, codemp)) return CompanyAccessRefused();
  const std::string tiplnc = ToUpper(ParamText(params, "tiplnc"));
  const std::string status = ToUpper(ParamText(params, "status"));
  const std::string busca = ParamText(params, "busca");
  const std::string dtaini = ParamText(params, "dtaini");
  const std::string dtafim = ParamText(params, "dtafim");
  const std::string tipdata = ToLower(ParamText(params, "tipdata", "venc"));
  std::string ordem = ParamText(params, "ordem", "prioridade");
  // Only the exact text "DESC" sorts downwards; any other value gives ASC. The result goes into
  // the SQL text, so it must stay one of these two words.
  const std::string orderdir = ParamText(params, "orderdir", "ASC") == "DESC" ? "DESC" : "ASC";
  const int32_t codcli = RegisterReadInt(params, "codcli", 0);
  // Page numbers start at 1. Without the lower bound, page 0 would give a negative OFFSET, which
  // the database refuses.
  const int32_t pagina = std::max(RegisterReadInt(params, "pagina", 1), 1);
  // Caps the page: a request for 1000 rows gets 200, and the reply carries this corrected limit.
  const int32_t limite = std::min(RegisterReadInt(params, "limite", 50), 200);
  // clang-format off
  static const char* const kOrdens[] = {"dtavnc", "dtaemiss", "dtabx", "dtacd", "nomefav",
                                        "vlrsld", "ndoc",     "status"};
  // clang-format on
  bool conhecida = false;
  // ordem is written into the ORDER BY as it stands, so it has to match a known column exactly.
  // "prioridade" is not in the list itself and arrives at the same value through the fallback.
  for (const char* o : kOrdens) conhecida = conhecida || ordem == o;
  if (!conhecida) ordem = "prioridade";

  std::string sql = kSqlListarTitulosInicio;
  // sql and values grow together: each condition with a placeholder must add its name and its
  // value here, in pairs.
  TSqlParams values = {"codemp", codemp};
  if (!tiplnc.empty()) {
    sql += " AND a.tiplnc = :tiplnc";
    values.emplace_back("tiplnc");
    values.emplace_back(tiplnc);
  }
  if (!status.empty()) {
    sql += " AND a.status = :status";
    values.emplace_back("status");
    values.emplace_back(status);
  } else {
    // Without a requested status the trash stays hidden; asking for status 'L' is the way to list
    // it.
    sql += " AND a.status <> 'L'";
  }
  if (!busca.empty()) {
    sql +=
        " AND (LOWER(COALESCE(i.nome, '')) LIKE LOWER(:busca) OR LOWER(COALESCE(i.nomefnt, '')) LIKE LOWER(:busca)"
        " OR LOWER(COALESCE(j.nome, '')) LIKE LOWER(:busca) OR LOWER(COALESCE(j.nomefnt, '')) LIKE LOWER(:busca)"
        " OR LOWER(COALESCE(n.nome, '')) LIKE LOWER(:busca) OR LOWER(COALESCE(a.ndoc, '')) LIKE LOWER(:busca)"
        " OR LOWER(COALESCE(CAST(a.histcmp AS text), '')) LIKE LOWER(:busca)"
        " OR CAST(a.id AS text) LIKE :busca)";
    values.emplace_back("busca");
    // The percent signs make this a search inside the text: "12" becomes "%12%" and finds document
    // "A-12" as well as title 312. One bound value serves all the places where :busca appears.
    values.emplace_back("%" + busca + "%");
  }
  // The period applies only when both ends are given; a single date is ignored.
  if (!dtaini.empty() && !dtafim.empty()) {
    // The due date is the default, also for a tipdata that matches none of the names below.
    const char* coluna = "a.dtavnc";
    if (tipdata == "cadastro" || tipdata == "cad" || tipdata == "lancamento")
      coluna = "a.dtacd";
    else if (tipdata == "emiss")
      coluna = "a.dtaemiss";
    else if (tipdata == "baixa")
      coluna = "a.dtabx";
    // BETWEEN includes both ends, so the same day in dtaini and dtafim selects that one day.
    sql += fmt::format(" AND {} BETWEEN CAST(:dtaini AS date) AND CAST(:dtafim AS date)", coluna);
    values.emplace_back("dtaini");
    values.emplace_back(dtaini);
    values.emplace_back("dtafim");
    values.emplace_back(dtafim);
  }
  if (codcli > 0) {
    // idfav is a code within the table chosen by tipfav, so the number alone is ambiguous: without
    // the test for 'C', customer 7 would also bring the titles of supplier 7.
    sql += " AND a.tipfav = 'C' AND a.idfav = :codcli";
    values.emplace_back("codcli");
    values.emplace_back(codcli);
  }
  if (ordem == "prioridade") {
    // Open titles come first, then partly paid ones, with settled ones near the end. Within a
    // status the oldest due date leads.
    sql +=
        " ORDER BY CASE a.status WHEN 'A' THEN 0 WHEN 'P' THEN 1 WHEN 'I' THEN 2 WHEN 'R' THEN 3"
        " WHEN 'F' THEN 4 ELSE 5 END, a.dtavnc ASC, nomefav ASC, a.id";
  } else {
    // a.id breaks ties. Without it, rows with the same date or value could change places between
    // two queries and show up on two pages or on none.
    sql += fmt::format(" ORDER BY {} {}, a.id", ordem, orderdir);
  }
  sql += " LIMIT :limite OFFSET :offset";
  values.emplace_back("limite");
  values.emplace_back(limite);
  values.emplace_back("offset");
  // The cast comes before the multiplication, so a large page number does not overflow 32 bits.
  // Page 3 with 50 rows skips 100.
  values.emplace_back(static_cast<int64_t>(pagina - 1) * limite);
  TRowListPtr rows = ExecuteRows(sql, values);
  // The totals and the row count must be taken before the rows are moved into the reply below.
  const TTotaisPagina totais = TotaisDaPagina(*rows);
  const int64_t n = static_cast<int64_t>(rows->Count());
  const int64_t totalN = TSqlValue(totais.Total).AsInt64();
  Logger().Debug(fmt::format("previsao.listar | {} de {}", n, totalN));
  auto reply = Reply(TRequestStatus::rsSuccess, CountText("%d de %d registro(s)", n, totalN));
  reply->AddWireMember("items", std::move(rows));
  JAdd(reply->Data, "total", totalN);
  JAdd(reply->Data, "pagina", pagina);
  JAdd(reply->Data, "limite", limite);
  JAdd(reply->Data, "tot_vlrc", totais.Creditos);
  JAdd(reply->Data, "tot_vlrd", totais.Debitos);
  return reply;
}

// Reads one title, whatever its status, so settled and trashed ones can be opened too.
TServerResponsePtr TCommandPrevisao::DoObter(const json::object& params) {
  const int32_t id = RegisterReadInt(params, "id", 0);
  if (id <= 0) return Refusal("Id é obrigatório");
  json::array rows = ExecuteQuery(kSqlObterTitulo, {"id", id});
  // A missing id and a title of a company the caller may not enter get the same answer, so the
  // reply does not reveal that the id exists elsewhere.
  if (rows.empty() || !CanEnterCompany(TSqlValue(rows.front().as_object().at("idemp")).AsInt()))
    return Refusal("Registro não encontrado");
  auto reply = Reply(TRequestStatus::rsSuccess, "Registro obtido com sucesso");
  JAdd(reply->Data, "item", std::move(rows.front()));
  return reply;
}

// Lists the titles behind an agenda summary. tipo selects side and period, while chave, when
// given, identifies the agenda event whose company is to be used.
TServerResponsePtr TCommandPrevisao::DoDetalheAgenda(const json::object& params) {
  const std::string tipo = ToLower(ParamText(params, "tipo"));
  if (tipo.empty()) return Refusal("Parâmetro \"tipo\" obrigatório");
  const std::string chave = ParamText(params, "chave");
  int32_t codemp = CurrentCompanyID;
  if (!chave.empty()) {
    const int32_t doEvento = ExecuteScalar(kSqlEmpresaDoEvento, {"chave", chave}).AsInt();
    // Only a company the caller may enter; otherwise the session's.
    if (doEvento >= 1 && CanEnterCompany(doEvento)) codemp = doEvento;
  }
  // Each condicao holds the rest of the WHERE and also the ORDER BY, so the code below may only
  // append further sort columns and the LIMIT. The seven-day kinds start tomorrow: on the 10th
  // they cover the 11th to the 17th, so today's titles appear only under the "hoje" kinds.
  static const struct {
    const char* tipo;
    const char* tiplnc;
    const char* condicao;
  } kTipos[] = {
      // clang-format off
      {"receber_atraso", "C", "t.dtavnc < CURRENT_DATE ORDER BY t.dtavnc ASC"},
      {"pagar_atraso", "D", "t.dtavnc < CURRENT_DATE ORDER BY t.dtavnc ASC"},
      {"receber_hoje", "C", "t.dtavnc = CURRENT_DATE ORDER BY t.dtavnc ASC, t.vlrsld DESC"},
      {"pagar_hoje", "D", "t.dtavnc = CURRENT_DATE ORDER BY t.dtavnc ASC, t.vlrsld DESC"},
      {"receber_7dias", "C",
       "t.dtavnc > CURRENT_DATE AND t.dtavnc <= CURRENT_DATE + 7 ORDER BY t.dtavnc ASC, t.vlrsld DESC"},
      // clang-format on
      // clang-format off
      {"pagar_7dias", "D",
       "t.dtavnc > CURRENT_DATE AND t.dtavnc <= CURRENT_DATE + 7 ORDER BY t.dtavnc ASC, t.vlrsld DESC"},
      // clang-format on
  };
  for (const auto& k : kTipos) {
    if (tipo != k.tipo) continue;
    TRowListPtr rows = ExecuteRows(std::string(kSqlDetalheAgendaInicio) + k.condicao + ", t.id LIMIT 200",
                                   {"codemp", codemp, "tiplnc", k.tiplnc});
    // Counts the rows returned, so it is never above the 200 of the LIMIT.
    const int64_t total = static_cast<int64_t>(rows->Count());
    auto reply = Reply(TRequestStatus::rsSuccess, "");
    reply->AddWireMember("itens", std::move(rows));
    JAdd(reply->Data, "total", total);
    JAdd(reply->Data, "tipo", json::string(tipo));
    return reply;
  }
  return Refusal("Tipo inválido: " + tipo);
}

// Brings the agenda up to date after a change, first the titles in ids and then the summaries. It
// must run after the update has been made. DoNovo makes the same two calls itself, because it
// passes the company of the request.
void TCommandPrevisao::SincAgenda(const std::string& ids) {
  SincIdsCSV(*this, CurrentCompanyID, ids);
  SincronizarAgendaFinResumos(*this, CurrentCompanyID);
}

// Gives the value for :emps in the updates, which limits them to companies the caller may enter.
// Ids outside these companies are skipped silently and show only as a lower count. The ids must
// already be a valid list.
std::string TCommandPrevisao::CompaniesOf(const std::string& ids) {
  return EnterableCompanies(kSqlEmpresasDosTitulos, {"ids", ids});
}

// Creates one title per instalment and answers with their ids. The required fields are checked
// before the transaction opens, so a refusal writes nothing.
TServerResponsePtr TCommandPrevisao::DoNovo(const json::object& params) {
  TServerResponse check;
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", check, codemp)) return CompanyAccessRefused();
  const std::string tiplnc = ToUpper(ParamText(params, "tiplnc", "C"));
  const std::string tipfav = ToUpper(ParamText(params, "tipfav", "C"));
  const int32_t idfav = RegisterReadInt(params, "idfav", 0);
  const int32_t idhistp = RegisterReadInt(params, "idhistp", 0);
  const int32_t idtipdoc = RegisterReadInt(params, "idtipdoc", 0);
  const int32_t idcnt = RegisterReadInt(params, "idcnt", 0);
  const int32_t idccusto = RegisterReadInt(params, "idccusto", 0);
  const int32_t idsetor = RegisterReadInt(params, "idsetor", 0);
  // The amount stays text until the database casts it to numeric, so it does not pass through a
  // binary floating-point value here.
  const std::string vlr = ReadAmount(params, "vlr");
  int32_t parcelas = RegisterReadInt(params, "parcelas", 1);
  if (idfav <= 0) return Refusal("Favorecido é obrigatório");
  if (idhistp <= 0) return Refusal("Histórico padrão é obrigatório");
  if (idtipdoc <= 0) return Refusal("Forma de pagamento é obrigatória");
  if (idcnt <= 0) return Refusal("Conta caixa/banco é obrigatória");
  if (!AmountPositive(vlr)) return Refusal("Valor deve ser maior que zero");
  // Brings the count into range instead of refusing it: 0 becomes 1 and 100 becomes 60. The
  // corrected number is stored as totprc and answered.
  parcelas = std::clamp(parcelas, 1, 60);
  std::string dtaemiss = ParamText(params, "dtaemiss");
  if (dtaemiss.empty()) dtaemiss = HojeIso();
  // An absent due date and one that ParseDataISO cannot read both give empty text and so fall back
  // to today.
  std::string base = ParseDataISO(ParamText(params, "dtavnc"));
  if (base.empty()) base = HojeIso();

  const std::string histcmp = ParamText(params, "histcmp");
  const std::string ndoc = ParamText(params, "ndoc");
  const std::string obs = ParamText(params, "obs");

  std::string ids;
  {
    // Groups the inserts so that the instalments are saved together: Commit is reached only after
    // the last one, and an error on the way leaves the scope without it.
    TTransactionScope scope(*this);
    // Each due date is counted from the base and not from the previous instalment, so a short
    // month does not shift the later ones: base 2024-01-31 gives 2024-01-31, 2024-02-29 and
    // 2024-03-31. The amount is not divided: 300 in 3 instalments makes three titles of 300.
    for (int32_t i = 1; i <= parcelas; ++i) {
      // clang-format off
      const int32_t id =
          ExecuteScalar(kSqlInserirTitulo,
                        {"idemp", codemp, "iduser", CurrentUserID, "tiplnc", tiplnc, "idhistp", idhistp, "idccusto",
                         idccusto, "idsetor", idsetor, "idtipdoc", idtipdoc, "idcnt", idcnt, "dtaemiss", dtaemiss,
                         "base", base, "prc", i, "vlr", vlr, "histcmp", histcmp, "ndoc", ndoc, "obs", obs, "tipfav", tipfav,
                         "idfav", idfav, "totprc", parcelas})
              // clang-format on
              .AsInt();
      // Builds the comma-separated form that the synchronisation takes, such as "101,102,103",
      // without a leading comma.
      if (!ids.empty()) ids += ",";
      ids += std::to_string(id);
    }
    scope.Commit();
  }
  SincIdsCSV(*this, codemp, ids);
  SincronizarAgendaFinResumos(*this, codemp);
  Logger().Info(fmt::format("previsao.novo | codemp={} | tiplnc={} | ids={}", codemp, tiplnc, ids));
  auto reply = Reply(TRequestStatus::rsSuccess, CountText("%d parcela(s) cadastrada(s) com sucesso", parcelas));
  JAdd(reply->Data, "ids", json::string(ids));
  JAdd(reply->Data, "parcelas", parcelas);
  return reply;
}

// Changes one open title as a whole: every column in the UPDATE is written, so a field missing
// from the request is replaced by its default and does not keep the stored value.
TServerResponsePtr TCommandPrevisao::DoAlterar(const json::object& params) {
  const int32_t id = RegisterReadInt(params, "id", 0);
  const int32_t idfav = RegisterReadInt(params, "idfav", 0);
  const std::string vlr = ReadAmount(params, "vlr");
  if (id <= 0) return Refusal("Id é obrigatório");
  if (idfav <= 0) return Refusal("Favorecido é obrigatório");
  if (!AmountPositive(vlr)) return Refusal("Valor deve ser maior que zero");
  // A single id is a valid list of one, so the same company check serves here.
  const std::string emps = CompaniesOf(std::to_string(id));
  const std::string tiplnc = ToUpper(ParamText(params, "tiplnc", "C"));
  const std::string tipfav = ToUpper(ParamText(params, "tipfav", "C"));
  const int32_t idhistp = RegisterReadInt(params, "idhistp", 0);
  const int32_t idccusto = RegisterReadInt(params, "idccusto", 0);
  const int32_t idsetor = RegisterReadInt(params, "idsetor", 0);
  const int32_t idtipdoc = RegisterReadInt(params, "idtipdoc", 0);
  const int32_t idcnt = RegisterReadInt(params, "idcnt", 0);
  const std::string dtaemiss = ParamText(params, "dtaemiss");
  const std::string dtavnc = ParamText(params, "dtavnc");
  const std::string histcmp = ParamText(params, "histcmp");
  const std::string ndoc = ParamText(params, "ndoc");
  const std::string obs = ParamText(params, "obs");
  // clang-format off
  const int32_t n = ExecuteCommand(
      kSqlAlterarTitulo,
      {"iduser", CurrentUserID, "tiplnc", tiplnc, "idhistp", idhistp, "idccusto", idccusto, "idsetor", idsetor,
       "idtipdoc", idtipdoc, "idcnt", idcnt, "dtaemiss", dtaemiss, "dtavnc", dtavnc, "vlr", vlr, "histcmp", histcmp,
       "ndoc", ndoc, "obs", obs, "tipfav", tipfav, "idfav", idfav, "id", id, "emps", emps});
  // clang-format on
  if (n == 0) return Refusal("Registro não encontrado ou não pode ser alterado (status inválido)");
  // Reached only when a row was changed. One title is synchronised by its id, then the summaries
  // that may count it.
  SincronizarAgendaFinTitulo(*this, CurrentCompanyID, id);
  SincronizarAgendaFinResumos(*this, CurrentCompanyID);
  auto reply = Reply(TRequestStatus::rsSuccess, "Registro alterado com sucesso");
  JAdd(reply->Data, "id", id);
  return reply;
}

TServerResponsePtr TCommandPrevisao::DoExcluir(const json::object& params) {
  const std::string ids = ParamText(params, "ids");
  if (ids.empty()) return Refusal("Informe os ids para excluir");
  // The list must pass this check before CompaniesOf and the update use it.
  if (!IdsValidos(ids)) return Refusal(kMsgListaIdsInvalida);
  // Passed as text because the statement joins it into the log column; iduser carries the same id
  // as a number.
  const std::string usuario = std::to_string(CurrentUserID);
  const std::string emps = CompaniesOf(ids);
  // Counts the rows really moved: for "5,6,7" with 6 already settled the answer is 2. Zero is
  // answered as success too, unlike in DoAlterar and DoDesfazerBaixa.
  const int32_t n =
      ExecuteCommand(kSqlExcluirTitulos, {"iduser", CurrentUserID, "usuario", usuario, "ids", ids, "emps", emps});
  SincAgenda(ids);
  auto reply = Reply(TRequestStatus::rsSuccess, CountText("%d registro(s) movido(s) para lixeira", n));
  JAdd(reply->Data, "afetados", n);
  return reply;
}

// Takes titles out of the trash. They were dropped from no table, so a change of status is enough,
// and the agenda is synchronised for the same ids as after a deletion.
TServerResponsePtr TCommandPrevisao::DoDesfazerExcl(const json::object& params) {
  const std::string ids = ParamText(params, "ids");
  if (ids.empty()) return Refusal("Informe os ids para restaurar");
  if (!IdsValidos(ids)) return Refusal(kMsgListaIdsInvalida);
  const std::string emps = CompaniesOf(ids);
  const int32_t n = ExecuteCommand(kSqlRestaurarTitulos, {"iduser", CurrentUserID, "ids", ids, "emps", emps});
  SincAgenda(ids);
  auto reply = Reply(TRequestStatus::rsSuccess, CountText("%d registro(s) restaurado(s)", n));
  JAdd(reply->Data, "afetados", n);
  return reply;
}

// Settles the titles in ids and writes one entry in financeiro.tb004 per line of "lancamentos".
// The number of lines is independent of the number of titles: two titles can be settled with one
// entry, or one title with three.
TServerResponsePtr TCommandPrevisao::DoBaixar(const json::object& params) {
  const std::string ids = ParamText(params, "ids");
  if (ids.empty()) return Refusal("Informe os ids para baixar");
  if (!IdsValidos(ids)) return Refusal(kMsgListaIdsInvalida);
  std::string dtabaixa = ParamText(params, "dtabaixa");
  if (dtabaixa.empty()) dtabaixa = HojeIso();
  const json::array* lancs = JArr(params, "lancamentos");
  if (lancs == nullptr || lancs->empty()) return Refusal("Informe pelo menos um lançamento");

  // Every line is checked before anything is written; a line that is not
  // an object reads as an empty one.
  static const json::object kVazio;
  std::vector<const json::object*> linhas;
  for (const auto& v : *lancs) linhas.push_back(v.is_object() ? &v.as_object() : &kVazio);
  for (size_t i = 0; i < linhas.size(); ++i) {
    const json::object& l = *linhas[i];
    // Positions in the messages count from 1, as a user counts lines.
    const auto pos = static_cast<int64_t>(i + 1);
    if (RegisterReadInt(l, "idcnt", 0) < 1) return Refusal(CountText("Lançamento %d: conta é obrigatória", pos));
    if (RegisterReadInt(l, "idhistp", 0) < 1) return Refusal(CountText("Lançamento %d: histórico é obrigatório", pos));
    if (RegisterReadInt(l, "idtipdoc", 0) < 1)
      return Refusal(CountText("Lançamento %d: forma de pgto é obrigatória", pos));
    if (!AmountPositive(ReadAmount(l, "vlr"))) return Refusal(CountText("Lançamento %d: valor deve ser > zero", pos));
  }

  int32_t afetados = 0;
  {
    // Closing the titles and writing the entries belong together. The refusals inside this block
    // return before Commit, so they leave neither half behind.
    TTransactionScope scope(*this);
    const std::string emps = CompaniesOf(ids);
    json::array titulo = ExecuteQuery(kSqlTituloPendente, {"ids", ids, "emps", emps});
    // Stops before any write when none of the ids is an open title in a company the caller may
    // enter.
    if (titulo.empty()) return Refusal("Nenhum registro pendente encontrado para baixar");
    const json::object& t = titulo.front().as_object();
    int32_t idemp = TSqlValue(t.at("idemp")).AsInt();
    if (TSqlValue(t.at("idemp")).IsNull()) idemp = CurrentCompanyID;
    // Payee type and code are kept as read from the title and go into each entry; a payee sent in
    // the lines is not used.
    const TSqlValue tipfav(t.at("tipfav"));
    const TSqlValue idfav(t.at("idfav"));
    const std::string usuario = std::to_string(CurrentUserID);
    // clang-format off
    afetados = ExecuteCommand(kSqlBaixarTitulos, {"iduser", CurrentUserID, "dtabx", dtabaixa, "usuario", usuario,
                                                  "ids", ids, "emps", emps});
    // clang-format on
    if (afetados == 0) return Refusal("Falha ao atualizar os registros (status inesperado)");
    // The entries follow only after the update has closed at least one title, so a settlement that
    // changed nothing cannot produce entries.
    for (const json::object* lp : linhas) {
      const json::object& l = *lp;
      std::string dtalnc = ParamText(l, "dtalnc");
      // A line without its own date takes the settlement date, which is itself today when the
      // request has none.
      if (dtalnc.empty()) dtalnc = dtabaixa;
      const std::string tiplnc = ParamText(l, "tiplnc", "C");
      const int32_t idcnt = RegisterReadInt(l, "idcnt", 0);
      const int32_t idhistp = RegisterReadInt(l, "idhistp", 0);
      const int32_t idccusto = RegisterReadInt(l, "idccusto", 0);
      const int32_t idsetor = RegisterReadInt(l, "idsetor", 0);
      // The line sends this as idtipdoc, but the entry stores it in the idfrmpgto column.
      const int32_t idfrmpgto = RegisterReadInt(l, "idtipdoc", 0);
      const std::string vlr = ReadAmount(l, "vlr");
      const std::string histcmp = ParamText(l, "histcmp");
      const std::string obs = ParamText(l, "obs");
      // Leaves a readable trace from the entry to its titles: settling 12 and 15 gives "IDs Prv:
      // 12,15".
      const std::string ndoc = "IDs Prv: " + ids;
      // clang-format off
      ExecuteCommand(kSqlInserirLancamento,
                     {"idemp", idemp, "iduser", CurrentUserID, "tiplnc", tiplnc, "idcnt", idcnt, "idhistp", idhistp,
                      "idccusto", idccusto, "idsetor", idsetor, "idfrmpgto", idfrmpgto, "dtalnc", dtalnc, "vlr", vlr,
                      "histcmp", histcmp, "obs", obs, "ndoc", ndoc, "tipfav", tipfav, "idfav", idfav, "idstb001",
                      ids});
      // clang-format on
    }
    scope.Commit();
  }
  // Runs after the commit, so the agenda is worked out from the saved state and an error here no
  // longer undoes the settlement.
  SincAgenda(ids);
  Logger().Info(fmt::format("previsao.baixar | ids={} | lancamentos={} | afetados={}", ids, linhas.size(), afetados));
  auto reply = Reply(TRequestStatus::rsSuccess, CountText("%d título(s) baixado(s), %d lançamento(s) gerado(s)",
                                                          afetados, static_cast<int64_t>(linhas.size())));
  JAdd(reply->Data, "afetados", afetados);
  return reply;
}

// Reopens settled titles with their full amount as balance. The status test in the statement skips
// ids that are not settled, so a mixed list reopens only part of them and the count tells how
// many.
TServerResponsePtr TCommandPrevisao::DoDesfazerBaixa(const json::object& params) {
  const std::string ids = ParamText(params, "ids");
  if (ids.empty()) return Refusal("Informe os ids para desfazer baixa");
  if (!IdsValidos(ids)) return Refusal(kMsgListaIdsInvalida);
  const std::string usuario = std::to_string(CurrentUserID);
  const std::string emps = CompaniesOf(ids);
  const int32_t n =
      ExecuteCommand(kSqlDesfazerBaixa, {"iduser", CurrentUserID, "usuario", usuario, "ids", ids, "emps", emps});
  // Returning here skips the synchronisation, which has nothing to update when no title was
  // reopened.
  if (n == 0) return Refusal("Nenhum registro encontrado com status baixado");
  SincAgenda(ids);
  auto reply = Reply(TRequestStatus::rsSuccess, CountText("%d registro(s) reaberto(s) com sucesso", n));
  JAdd(reply->Data, "afetados", n);
  return reply;
}

}  // namespace velmar
