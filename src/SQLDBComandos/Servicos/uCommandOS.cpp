/*
 * Answers the "os." commands on the orders held in servico.os. Execute looks the command up in
 * kRotasOS and runs its method, which replies with data or with a refusal. Below, a method given
 * an order's code calls LerOrdem first, which reads the order's company and status and tells
 * whether the user may work on it. A change to an existing order opens its transaction before that
 * read, so the row stays locked until the end, and SincronizarAgendaOS runs only after the commit.
 * Listing and detail share the SQL pieces that decide which customer data is shown and how totals
 * are worked out.
 */
#include "SQLDBComandos/Servicos/uCommandOS.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Workflow/uWorkflowEngine.h"
#include "SQLDBComandos/uActionOwnLog.h"
#include "uAgendaSync.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <string_view>

namespace velmar {

namespace {

// ---- Listing --------------------------------------------------------------------

// The order's customer, joined only when the session may use it: shared, of
// no company, of the session's company or of one the user may enter
// (:empresas_cliente, from EmpresasDosClientes). An order written before
// customers were checked may name another company's customer: it shows none
// of that customer's data, and a search does not reach it.
#define VELMAR_OS_JOIN_CLIENTE                                                                 \
  " LEFT JOIN geral.clientes c ON c.cod = o.codcli"                                            \
  " AND (COALESCE(c.cmpemp, FALSE) OR COALESCE(c.codemp, 0) < 1 OR c.codemp = :empresa_sessao" \
  " OR c.codemp = ANY(string_to_array(CAST(:empresas_cliente AS text), ',')::int[]))"

// The companies of the unshared customers on a company's orders (one order's
// when :cod is above 0), other than the session's.
const char* const kSqlEmpresasDosClientesOS =
    "SELECT DISTINCT c.codemp AS idemp"
    " FROM servico.os o"
    " JOIN geral.clientes c ON c.cod = o.codcli"
    " WHERE o.codemp = :codemp"
    " AND (:cod <= 0 OR o.cod = :cod)"
    " AND NOT COALESCE(c.cmpemp, FALSE)"
    " AND c.codemp >= 1"
    " AND c.codemp <> :empresa_sessao";

// Every filter is bound; an empty value switches its condition off.
const char* const kFiltroOS =
    " FROM servico.os o" VELMAR_OS_JOIN_CLIENTE
    " WHERE o.codemp = :codemp"
    " AND (:staos = '' OR o.staos = :staos)"
    " AND (:codcli <= 0 OR o.codcli = :codcli)"
    " AND (:d1 = '' OR :d2 = ''"
    " OR (CASE WHEN :dtpor = 'dtafch' THEN o.dtafch ELSE o.dtalnc END)"
    " BETWEEN CAST(NULLIF(:d1, '') AS date) AND CAST(NULLIF(:d2, '') AS date))"
    " AND (:busca = ''"
    " OR CAST(o.cod AS text) ILIKE '%' || CAST(:busca AS text) || '%'"
    " OR c.nome ILIKE '%' || CAST(:busca AS text) || '%'"
    " OR c.nomefnt ILIKE '%' || CAST(:busca AS text) || '%'"
    " OR o.eqp_dsc ILIKE '%' || CAST(:busca AS text) || '%'"
    " OR o.eqp_marca ILIKE '%' || CAST(:busca AS text) || '%'"
    " OR o.eqp_modelo ILIKE '%' || CAST(:busca AS text) || '%'"
    " OR o.eqp_serieplc ILIKE '%' || CAST(:busca AS text) || '%'"
    " OR (:digitos <> '' AND COALESCE(c.cgc, '') !~ '[A-Za-z]'"
    " AND regexp_replace(COALESCE(c.cgc, ''), '[^0-9]', '', 'g') LIKE '%' || CAST(:digitos AS text) || '%')"
    " OR (:cnpj <> '' AND c.cgc ~ '[A-Za-z]'"
    " AND upper(regexp_replace(c.cgc, '[^0-9A-Za-z]', '', 'g')) LIKE '%' || CAST(:cnpj AS text) || '%')"
    " OR (:digitos <> '' AND regexp_replace(COALESCE(c.cpf, ''), '[^0-9]', '', 'g')"
    " LIKE '%' || CAST(:digitos AS text) || '%'))";

// Uses the listing's filter unchanged, so the total covers all pages of the same search. A
// condition added to kFiltroOS reaches both.
const std::string kSqlContarOS = std::string("SELECT COUNT(*)") + kFiltroOS;

// The net total is computed from the lines, not read from the stored one.
#define VELMAR_OS_TOTAL_LINHAS(col, o)                                     \
  "COALESCE((SELECT SUM(" col ") FROM servico.ositens i WHERE i.idos = " o \
  ".cod), 0)"                                                              \
  " + COALESCE((SELECT SUM(" col ") FROM servico.ossrv s WHERE s.idos = " o ".cod), 0)"

// Takes nomefnt unless it is blank, then nome. When the join withholds the customer, both are NULL
// and the name comes out empty while the order itself is still listed.
#define VELMAR_OS_CLIENTE_NOME "COALESCE(NULLIF(TRIM(c.nomefnt), ''), c.nome, '')"

// The net total adds product and service lines, takes off the order's discount and stops at 0:
// lines of 100 and 50 with a discount of 20 give 130, with a discount of 200 they give 0. The
// highest order codes come first.
const std::string kSqlListarOS =
    std::string(
        "SELECT o.cod, o.staos, COALESCE(o.prioridade, '') AS prioridade,"
        " COALESCE(to_char(o.dtalnc, 'DD/MM/YYYY'), '') AS dtalnc,"
        " COALESCE(to_char(o.dtaentrg, 'DD/MM/YYYY'), '') AS dtaentrg,"
        " " VELMAR_OS_CLIENTE_NOME " AS cliente_nome,"
        " COALESCE((SELECT f.nome FROM geral.funcnr f WHERE f.cod = o.codfun LIMIT 1), '') AS tecnico_nome,"
        " COALESCE(o.eqp_dsc, '') AS eqp_dsc, COALESCE(o.eqp_marca, '') AS eqp_marca,"
        " COALESCE(o.eqp_modelo, '') AS eqp_modelo,"
        " GREATEST(" VELMAR_OS_TOTAL_LINHAS("vlrtot", "o") " - COALESCE(o.dsctotvlr, 0), 0) AS vlrtotliq,"
        " COALESCE(o.garantiadias, 0) AS garantiadias") +
    kFiltroOS + " ORDER BY o.cod DESC LIMIT :limite OFFSET :offset";

// ---- Detail ---------------------------------------------------------------------

// Phones and e-mail fall back to the customer's phone rows, in id order.
const char* const kSqlObterOS =
    "SELECT o.cod, o.staos, COALESCE(o.prioridade, '') AS prioridade, COALESCE(o.codemp, 0) AS codemp,"
    " COALESCE(o.codcli, 0) AS codcli, COALESCE(o.codfun, 0) AS codfun,"
    " COALESCE(o.codprzpgto, 0) AS codprzpgto, COALESCE(o.idfrmpgto, 0) AS idfrmpgto,"
    " COALESCE(o.obs, '') AS obs, COALESCE(o.idtbprc, 0) AS idtbprc, COALESCE(o.dsctotvlr, 0) AS dsctotvlr,"
    " COALESCE(o.eqp_dsc, '') AS eqp_dsc, COALESCE(o.eqp_marca, '') AS eqp_marca,"
    " COALESCE(o.eqp_modelo, '') AS eqp_modelo, COALESCE(o.eqp_serieplc, '') AS eqp_serieplc,"
    " COALESCE(o.eqp_outras, '') AS eqp_outras, COALESCE(o.eqp_defeito, '') AS eqp_defeito,"
    " COALESCE(o.laudotec, '') AS laudotec, COALESCE(o.garantiadias, 0) AS garantiadias,"
    " COALESCE(CAST(o.eqp_defeito_conferido AS text), '') AS eqp_defeito_conferido,"
    " " VELMAR_OS_TOTAL_LINHAS("qtde * vlrunit", "o") " AS vlrtotbrt,"
    " GREATEST(" VELMAR_OS_TOTAL_LINHAS("vlrtot", "o") " - COALESCE(o.dsctotvlr, 0), 0) AS vlrtotliq,"
    " COALESCE(to_char(o.dtalnc, 'DD/MM/YYYY'), '') AS dtalnc,"
    " COALESCE(to_char(o.dtaentrg, 'DD/MM/YYYY'), '') AS dtaentrg,"
    " " VELMAR_OS_CLIENTE_NOME " AS cliente_nome,"
    " COALESCE(NULLIF(TRIM(c.fone), ''), (SELECT COALESCE(t.dddtel, '') || COALESCE(t.numtel, '')"
    " FROM geral.clientestel t WHERE t.codcli = c.cod ORDER BY t.id LIMIT 1), '') AS cliente_fone,"
    " COALESCE(NULLIF(TRIM(c.fone2), ''), (SELECT COALESCE(t.dddtel, '') || COALESCE(t.numtel, '')"
    " FROM geral.clientestel t WHERE t.codcli = c.cod ORDER BY t.id OFFSET 1 LIMIT 1), '') AS cliente_fone2,"
    " COALESCE(NULLIF(TRIM(c.email), ''),"
    " (SELECT t.email FROM geral.clientestel t WHERE t.codcli = c.cod AND COALESCE(TRIM(t.email), '') <> ''"
    " ORDER BY t.id LIMIT 1),"
    " (SELECT t.fnlemail FROM geral.clientestel t WHERE t.codcli = c.cod"
    " AND COALESCE(TRIM(t.fnlemail), '') <> '' ORDER BY t.id LIMIT 1), '') AS cliente_email,"
    " COALESCE(NULLIF(TRIM(c.cpf), ''), NULLIF(TRIM(c.cgc), ''), '') AS cliente_cpf,"
    " COALESCE((SELECT f.nome FROM geral.funcnr f WHERE f.cod = o.codfun LIMIT 1), '') AS tecnico_nome,"
    " COALESCE((SELECT SUM(i.vlrtot) FROM servico.ositens i WHERE i.idos = o.cod), 0) AS totitens,"
    " COALESCE((SELECT SUM(s.vlrtot) FROM servico.ossrv s WHERE s.idos = o.cod), 0) AS totsrv"
    " FROM servico.os o"
    VELMAR_OS_JOIN_CLIENTE
    " WHERE o.cod = :cod";

// A product code may exist in several companies: the order's own comes first.
const char* const kSqlItensOS =
    "SELECT i.cod, i.idos, COALESCE(i.codprod, 0) AS codprod, COALESCE(i.qtde, 0) AS qtde,"
    " COALESCE(i.vlrunit, 0) AS vlrunit, COALESCE(i.vlrdsc, 0) AS vlrdsc, COALESCE(i.vlrtot, 0) AS vlrtot,"
    " COALESCE(i.hist, '') AS hist, COALESCE(i.codund, 0) AS codund, COALESCE(i.staitem, 'pendente') AS staitem,"
    " COALESCE(p.nome, '') AS produto_nome, COALESCE(p.img, '') AS img"
    " FROM servico.ositens i"
    " JOIN servico.os o ON o.cod = i.idos"
    " LEFT JOIN LATERAL (SELECT x.nome, x.img FROM estoque.prdto x WHERE x.cod = i.codprod"
    " ORDER BY (x.codemp = o.codemp) DESC LIMIT 1) p ON true"
    " WHERE i.idos = :cod"
    " ORDER BY i.cod";

// The lateral subquery returns at most one product row, so a service line is not repeated when its
// code exists in several companies, and ON true keeps a line whose product is gone.
const char* const kSqlServicosOS =
    "SELECT s.cod, s.idos, COALESCE(s.codprod, 0) AS codprod, COALESCE(s.qtde, 0) AS qtde,"
    " COALESCE(s.vlrunit, 0) AS vlrunit, COALESCE(s.vlrdsc, 0) AS vlrdsc, COALESCE(s.vlrtot, 0) AS vlrtot,"
    " COALESCE(s.hist, '') AS hist, COALESCE(s.codund, 0) AS codund,"
    " COALESCE(p.nome, '') AS servico_nome, COALESCE(p.codnfse, '') AS codnfse,"
    " COALESCE(p.aliqnfse, 0) AS aliqnfse"
    " FROM servico.ossrv s"
    " JOIN servico.os o ON o.cod = s.idos"
    " LEFT JOIN LATERAL (SELECT x.nome, x.codnfse, x.aliqnfse FROM estoque.prdto x WHERE x.cod = s.codprod"
    " ORDER BY (x.codemp = o.codemp) DESC LIMIT 1) p ON true"
    " WHERE s.idos = :cod"
    " ORDER BY s.cod";

// The name is read by a subquery limited to one row, so a technician without an employee row is
// still listed, with an empty name.
const char* const kSqlTecnicosOS =
    "SELECT t.id, COALESCE(t.idfunc, 0) AS idfunc, COALESCE(t.dsc, '') AS dsc,"
    " COALESCE((SELECT f.nome FROM geral.funcnr f WHERE f.cod = t.idfunc LIMIT 1), '') AS nome"
    " FROM servico.ostec t"
    " WHERE t.idos = :cod"
    " ORDER BY t.id";

// Oldest event first, with the id deciding between events of the same time. The left joins keep an
// event whose message or user no longer exists. There is no company condition here: callers check
// the order through LerOrdem beforehand.
const char* const kSqlTimelineOS =
    "SELECT t.id, COALESCE(t.idmsn, 0) AS idmsn, COALESCE(t.obs, '') AS obs,"
    " COALESCE(to_char(t.dtacd, 'DD/MM/YYYY HH24:MI'), '') AS dtacd,"
    " COALESCE(m.nome, '') AS nome_msn, COALESCE(u.nome, '') AS usuario_nome"
    " FROM servico.tbupdmsn t"
    " LEFT JOIN vendas.vndmsn m ON m.id = t.idmsn"
    " LEFT JOIN usuario.\"user\" u ON u.cod = t.iduser"
    " WHERE t.idos = :cod"
    " ORDER BY t.dtacd, t.id";

// ---- Writes ---------------------------------------------------------------------

const char* const kSqlLerOS =
    "SELECT COALESCE(codemp, 0) AS codemp, COALESCE(staos, '') AS staos"
    " FROM servico.os"
    " WHERE cod = :cod";
// The row lock orders a change after any other change of the same order.
const std::string kSqlLerOSTravada = std::string(kSqlLerOS) + " FOR UPDATE";

// Ids sent as 0 and an empty delivery date are stored as NULL. Discount and totals start at 0,
// since a new order has no lines yet. The workflow instance is not set here because it can only be
// started once the order has the code this statement returns.
const char* const kSqlInserirOS =
    "INSERT INTO servico.os (codemp, codcli, codfun, staos, dtalnc, hrslnc, dtaentrg, obs, coduser, idtbprc,"
    " codprzpgto, idfrmpgto, dsctotvlr, eqp_dsc, eqp_marca, eqp_modelo, eqp_serieplc, eqp_outras, eqp_defeito,"
    " laudotec, garantiadias, eqp_defeito_conferido, prioridade, vlrtotbrt, vlrtotliq, idwf_modelo)"
    " VALUES (:codemp, NULLIF(:codcli, 0), NULLIF(:codfun, 0), :staos, CURRENT_DATE, now(),"
    " CAST(NULLIF(:dtaentrg, '') AS date), :obs, :coduser, NULLIF(:idtbprc, 0), NULLIF(:codprzpgto, 0),"
    " NULLIF(:idfrmpgto, 0), 0, :eqp_dsc, :eqp_marca, :eqp_modelo, :eqp_serieplc, :eqp_outras, :eqp_defeito,"
    " :laudotec, :garantiadias, :eqp_defeito_conferido, :prioridade, 0, 0, NULLIF(:idwf_modelo, 0))"
    " RETURNING cod";

// Second half of creating an order with a workflow: ties the started instance back to the order.
const char* const kSqlGravarInstancia = "UPDATE servico.os SET idwf_instancia = :idinstancia WHERE cod = :cod";

// Rewrites all the columns it names, so a request has to carry the whole order and not just the
// changed fields: a text sent empty clears the stored one. Company, user and opening date are not
// among them and stay as created.
const char* const kSqlAlterarOS =
    "UPDATE servico.os SET codcli = NULLIF(:codcli, 0), codfun = NULLIF(:codfun, 0),"
    " codprzpgto = NULLIF(:codprzpgto, 0), idfrmpgto = NULLIF(:idfrmpgto, 0),"
    " dtaentrg = CAST(NULLIF(:dtaentrg, '') AS date), obs = :obs, idtbprc = NULLIF(:idtbprc, 0),"
    " dsctotvlr = CAST(:dsctotvlr AS numeric), eqp_dsc = :eqp_dsc, eqp_marca = :eqp_marca,"
    " eqp_modelo = :eqp_modelo, eqp_serieplc = :eqp_serieplc, eqp_outras = :eqp_outras,"
    " eqp_defeito = :eqp_defeito, laudotec = :laudotec, eqp_defeito_conferido = :eqp_defeito_conferido,"
    " garantiadias = :garantiadias, prioridade = :prioridade, staos = :staos"
    " WHERE cod = :cod";

// A database function called through a SELECT, which is why it is run with ExecuteQuery and not
// ExecuteCommand.
const char* const kSqlAtualizarTotal = "SELECT servico.os_atualiza_total(:cod)";

// Writes the letter it is given without looking at the current one; which changes are allowed is
// up to the calling method.
const char* const kSqlGravarStatus = "UPDATE servico.os SET staos = :staos WHERE cod = :cod";

// MIN over no rows is NULL, so callers test for an id above 0 before they record an event.
const char* const kSqlPrimeiraMensagem = "SELECT MIN(id) FROM vendas.vndmsn WHERE idemp = :codemp";

// The time is the database's now(), which in PostgreSQL is the start of the transaction. Events
// written in one transaction share it, and the timeline then orders them by id.
const char* const kSqlInserirTimeline =
    "INSERT INTO servico.tbupdmsn (idemp, idos, iduser, idmsn, dtacd, obs)"
    " VALUES (:codemp, :cod, :coduser, :idmsn, now(), :obs)";

// Keeps on the order the message of its latest event, so it belongs with the insert above;
// RegistrarTimeline runs the two together.
const char* const kSqlGravarMensagem = "UPDATE servico.os SET idmsn = :idmsn WHERE cod = :cod";

// These four run in this order in ProcessExcluir: the rows that point to the order through idos go
// first, the order itself last.
const char* const kSqlExcluirServicos = "DELETE FROM servico.ossrv WHERE idos = :cod";
const char* const kSqlExcluirItens = "DELETE FROM servico.ositens WHERE idos = :cod";
const char* const kSqlExcluirTimeline = "DELETE FROM servico.tbupdmsn WHERE idos = :cod";
const char* const kSqlExcluirOS = "DELETE FROM servico.os WHERE cod = :cod";

// Command names and the methods that answer them. A command is reachable through Execute only if
// it has an entry here.
constexpr TCommandBase::TAction<TCommandOS> kRotasOS[] = {
    {"os.listar", &TCommandOS::ProcessListar},
    {"os.obter", &TCommandOS::ProcessObter},
    {"os.novo", &TCommandOS::ProcessNovo},
    {"os.alterar", &TCommandOS::ProcessAlterar},
    {"os.avancar", &TCommandOS::ProcessAvancar},
    {"os.concluir", &TCommandOS::ProcessConcluir},
    {"os.cancelar", &TCommandOS::ProcessCancelar},
    {"os.excluir", &TCommandOS::ProcessExcluir},
    {"os.timeline.listar", &TCommandOS::ProcessTimelineListar},
    {"os.timeline.add", &TCommandOS::ProcessTimelineAdd},
    {"os.itens.salvar", &TCommandOS::ProcessItensSalvar},
    {"os.servicos.salvar", &TCommandOS::ProcessServicosSalvar},
    {"os.finalizar", &TCommandOS::ProcessFinalizar},
    {"os.gerarnfe", &TCommandOS::ProcessGerarNFe},
};

// Given both for an order that does not exist and for one of a company the user may not enter, so
// the reply does not tell the two apart.
const char* const kMsgOSNaoEncontrada = "OS não encontrada";
const char* const kMsgCodigoObrigatorio = "Código da OS é obrigatório";
const char* const kMsgClienteNaoEncontrado = "Cliente não encontrado";

// Knows capital letters only, and an unknown value comes back unchanged: "E" gives "Em
// Atendimento", "Z" gives "Z". ProcessAvancar upper-cases the status before it calls this.
std::string NomeStatus(const std::string& staos) {
  if (staos == "A") return "Aberta";
  if (staos == "E") return "Em Atendimento";
  if (staos == "P") return "Aguardando Peças";
  if (staos == "C") return "Concluída";
  if (staos == "F") return "Faturada";
  if (staos == "X") return "Cancelada";
  return staos;
}

// The order fields creation and editing share.
TSqlParams CamposOS(const json::object& params) {
  const std::string prioridade = ParamText(params, "prioridade");
  // An empty status is stored as 'A' and an empty priority as "normal", on creation and on editing
  // alike.
  const std::string staos = ParamText(params, "staos");
  // clang-format off
  return {"codcli",       ParamInt(params, "codcli"),
          "codfun",       ParamInt(params, "codfun"),
          "dtaentrg",     ParamText(params, "dtaentrg"),
          "obs",          ParamText(params, "obs"),
          "idtbprc",      ParamInt(params, "idtbprc"),
          "codprzpgto",   ParamInt(params, "codprzpgto"),
          "idfrmpgto",    ParamInt(params, "idfrmpgto"),
          "eqp_dsc",      ParamText(params, "eqp_dsc"),
          "eqp_marca",    ParamText(params, "eqp_marca"),
          "eqp_modelo",   ParamText(params, "eqp_modelo"),
          "eqp_serieplc", ParamText(params, "eqp_serieplc"),
          "eqp_outras",   ParamText(params, "eqp_outras"),
          "eqp_defeito",  ParamText(params, "eqp_defeito"),
          "laudotec",     ParamText(params, "laudotec"),
          "garantiadias", ParamInt(params, "garantiadias", 90),
          "eqp_defeito_conferido", ParamText(params, "eqp_defeito_conferido"),
          "prioridade",   prioridade.empty() ? std::string("normal") : prioridade,
          "staos",        staos.empty() ? std::string("A") : staos};
  // clang-format on
}

// Turns "12.345/0001" into "123450001". Text without digits gives an empty string, which switches
// off the document conditions of kFiltroOS; without that test the pattern would be '%%' and match
// any document.
std::string SoDigitos(const std::string& s) {
  std::string out;
  for (char ch : s)
    if (ch >= '0' && ch <= '9') out += ch;
  return out;
}

// A search for part of an alphanumeric CNPJ: the text without ".", "/", "-"
// and blanks, lower-case letters as their capitals; empty when anything else
// is left. Such a CNPJ is matched with its letters, so two CNPJs with the
// same digits stay apart; a CNPJ of digits only keeps the digits rule.
std::string ParteDeCnpj(const std::string& s) {
  // "ab.12" becomes "AB12". A search of digits only passes as well and is then tried against CNPJs
  // that contain letters, while the digits rule covers the others.
  std::string out;
  for (char ch : ToUpper(s)) {
    if (ch == '.' || ch == '/' || ch == '-' || ch == ' ' || ch == '\t') continue;
    // One foreign character, such as an accented letter or "&", empties the result and so switches
    // the CNPJ condition off for the whole search.
    if (!((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z'))) return {};
    out += ch;
  }
  return out;
}

}  // namespace

// An unknown command is logged and refused with rsInvalidCommand before any action code runs.
TServerResponsePtr TCommandOS::Execute(const std::string& command, const json::object& params) {
  Logger().Debug("TCommandOS.Execute: " + LogValue(command));
  const auto* rota = FindAction(kRotasOS, command);
  if (!rota) {
    Logger().Warning("Comando inválido em os: " + LogValue(command));
    return Refusal("Comando não reconhecido: " + command, TRequestStatus::rsInvalidCommand);
  }
  // The prefix is left empty here because the actions give RunAction a prefix of their own, such
  // as "Erro ao listar OS: ".
  return RunActionOwnLog(
      *this, "", [](const std::exception& e) { Logger().Error(std::string("TCommandOS.Execute: ") + e.what()); },
      [&]() -> TServerResponsePtr { return (this->*rota->Body)(params); });
}

// The session's own company passes at once; CanEnterCompany is asked only about another one.
bool TCommandOS::EmpresaPermitida(int32_t codemp) { return codemp == CurrentCompanyID || CanEnterCompany(codemp); }

bool TCommandOS::ClientePermitido(const json::object& params) {
  // Read as CamposOS reads it, so the customer checked is the one written.
  const int32_t codcli = ParamInt(params, "codcli");
  // An order may have no customer, so code 0 passes without a check; CamposOS sends the same 0 and
  // the SQL stores it as NULL.
  return codcli < 1 || CanUseCustomer(codcli);
}

// False means either that the order does not exist or that its company is closed to the user, and
// callers answer both alike. With lock set, call it inside an open transaction: the row lock of
// FOR UPDATE lasts only as long as the transaction does.
bool TCommandOS::LerOrdem(int32_t cod, TOrdem& ordem, bool lock) {
  json::array rows = ExecuteQuery(lock ? kSqlLerOSTravada : std::string(kSqlLerOS), {"cod", cod});
  if (rows.empty() || !rows.front().is_object()) return false;
  const json::object& r = rows.front().as_object();
  ordem.Codemp = static_cast<int32_t>(JInt(r, "codemp"));
  ordem.Staos = JStr(r, "staos");
  // The company is checked after `ordem` is filled, so its content may be used only when the
  // result is true.
  return EmpresaPermitida(ordem.Codemp);
}

// With cod 0 it looks at the customers of all the company's orders, as the listing needs; with a
// code, at that order's customer only. The result is bound as :empresas_cliente, which the join
// splits at the commas.
std::string TCommandOS::EmpresasDosClientes(int32_t codemp, int32_t cod) {
  return EnterableCompanies(kSqlEmpresasDosClientesOS,
                            {"codemp", codemp, "cod", cod, "empresa_sessao", CurrentCompanyID});
}

// The lowest message id of the company serves as the message for events the program records
// itself, on a status change and on completion.
int32_t TCommandOS::PrimeiraMensagem(int32_t codemp) {
  return ExecuteScalar(kSqlPrimeiraMensagem, {"codemp", codemp}).AsInt();
}

// Two writes that belong together, the event and the order's latest message, so callers hold a
// transaction open around it.
void TCommandOS::RegistrarTimeline(int32_t codemp, int32_t cod, int32_t idmsn, const std::string& obs) {
  ExecuteCommand(kSqlInserirTimeline,
                 {"codemp", codemp, "cod", cod, "coduser", CurrentUserID, "idmsn", idmsn, "obs", obs});
  ExecuteCommand(kSqlGravarMensagem, {"idmsn", idmsn, "cod", cod});
}

TServerResponsePtr TCommandOS::ProcessListar(const json::object& params) {
  return RunAction("os.listar", "Erro ao listar OS: ", [&]() -> TServerResponsePtr {
    // Without a company in the request the session's is used; a named one has to be open to the
    // user.
    const int32_t codemp = ParamInt(params, "codemp", CurrentCompanyID);
    if (!EmpresaPermitida(codemp)) return CompanyAccessRefused();
    int32_t pagina = ParamInt(params, "pagina", 1);
    if (pagina < 1) pagina = 1;
    int32_t limite = ParamInt(params, "limite", 50);
    // Caps a page at 200 orders: a request for 500 gets 200, and the offset below is worked out
    // from the capped value.
    if (limite > 200) limite = 200;
    const std::string busca = ParamText(params, "busca");
    // clang-format off
    TSqlParams filtro{"codemp", codemp,
                      "staos",  ToUpper(ParamText(params, "staos")),
                      "codcli", ParamInt(params, "codcli"),
                      "d1",     ParamText(params, "d1"),
                      "d2",     ParamText(params, "d2"),
                      "dtpor",  ToLower(ParamText(params, "dtpor")),
                      "busca",  busca,
                      "digitos", SoDigitos(busca),
                      "cnpj",    ParteDeCnpj(busca),
                      "empresa_sessao",   CurrentCompanyID,
                      "empresas_cliente", EmpresasDosClientes(codemp, 0)};
    // clang-format on
    const int64_t total = ExecuteScalar(kSqlContarOS, filtro).AsInt64();
    // Added only after the count has run, since its SQL has no limit or offset. Page 3 at 50 rows
    // skips 100.
    filtro.insert(filtro.end(), {"limite", limite, "offset", static_cast<int64_t>(pagina - 1) * limite});
    TRowListPtr items = ExecuteRows(kSqlListarOS, filtro);
    // Tells the rows of this page from the total, as in "50 de 120 OS". It is made before `items`
    // is moved into the reply.
    std::string message = CountText("%d de %d OS", static_cast<int64_t>(items->Count()), total);
    return PageReply(std::move(message), std::move(items), total, pagina, limite);
  });
}

TServerResponsePtr TCommandOS::ProcessObter(const json::object& params) {
  return RunAction("os.obter", "Erro ao obter OS: ", [&]() -> TServerResponsePtr {
    const int32_t cod = GetIntField(params, "cod", 0);
    if (cod < 1) return Refusal(kMsgCodigoObrigatorio);
    TOrdem ordem;
    // This is where access is decided: the detail queries below select by order code alone. No
    // lock is taken, as nothing is changed.
    if (!LerOrdem(cod, ordem)) return Refusal(kMsgOSNaoEncontrada);
    json::array rows = ExecuteQuery(kSqlObterOS, {"cod", cod, "empresa_sessao", CurrentCompanyID, "empresas_cliente",
                                                  EmpresasDosClientes(ordem.Codemp, cod)});
    // The order is read twice without a transaction, so it may have been deleted since LerOrdem
    // found it.
    if (rows.empty() || !rows.front().is_object()) return Refusal(kMsgOSNaoEncontrada);
    auto r = Ok("OS obtida com sucesso");
    // The order goes into the reply's data, its lines, services, technicians and events beside it
    // as lists of their own; an order without any of these still gets its reply.
    JAdd(r->Data, "os", std::move(rows.front()));
    r->AddWireMember("itens", ExecuteRows(kSqlItensOS, {"cod", cod}));
    r->AddWireMember("servicos", ExecuteRows(kSqlServicosOS, {"cod", cod}));
    r->AddWireMember("tecnicos", ExecuteRows(kSqlTecnicosOS, {"cod", cod}));
    r->AddWireMember("timeline", ExecuteRows(kSqlTimelineOS, {"cod", cod}));
    return r;
  });
}

// Company, equipment description and customer are checked before the transaction opens, so a
// refused request writes nothing.
TServerResponsePtr TCommandOS::ProcessNovo(const json::object& params) {
  return RunAction("os.novo", "Erro ao criar OS: ", [&]() -> TServerResponsePtr {
    const int32_t codemp = ParamInt(params, "codemp", CurrentCompanyID);
    if (!EmpresaPermitida(codemp)) return CompanyAccessRefused();
    const int32_t idmodelo = GetIntField(params, "idwf_modelo", 0);
    ValidateRequired(ParamText(params, "eqp_dsc"), "Descrição do equipamento");
    if (!ClientePermitido(params)) return Refusal(kMsgClienteNaoEncontrado);

    TSqlParams campos = CamposOS(params);
    campos.insert(campos.end(), {"codemp", codemp, "coduser", CurrentUserID, "idwf_modelo", idmodelo});
    // The order, its workflow instance and the instance's id on the order
    // stand or fall together.
    TTransactionScope scope(*this);
    const int32_t cod = ExecuteScalar(kSqlInserirOS, campos).AsInt();
    // Leaves without a commit, as the other refusals inside a transaction do.
    if (cod <= 0) return Refusal("Falha ao criar OS");
    int32_t idinstancia = 0;
    // The workflow is optional: without a model the order is created alone and the reply carries
    // instance 0.
    if (idmodelo > 0) {
      TWorkflowEngine engine(*this, CurrentUserID);
      // Needs the order's code, so it cannot come before the insert.
      idinstancia = engine.Start(idmodelo, "os", cod);
      if (idinstancia > 0) ExecuteCommand(kSqlGravarInstancia, {"idinstancia", idinstancia, "cod", cod});
    }
    // Runs once the order is committed, so the agenda is not given an order that was rolled back.
    // Company and code are captured by value because the callback is run by the scope.
    scope.AfterCommit([this, codemp, cod] { SincronizarAgendaOS(*this, codemp, cod); });
    scope.Commit();
    Logger().Info(fmt::format("os.novo | cod={} instancia={}", cod, idinstancia));
    json::object data;
    JAdd(data, "cod", cod);
    JAdd(data, "idwf_instancia", idinstancia);
    return Ok("OS criada com sucesso", std::move(data));
  });
}

TServerResponsePtr TCommandOS::ProcessAlterar(const json::object& params) {
  return RunAction("os.alterar", "Erro ao alterar OS: ", [&]() -> TServerResponsePtr {
    const int32_t cod = GetIntField(params, "cod", 0);
    if (cod < 1) return Refusal(kMsgCodigoObrigatorio);
    TSqlParams campos = CamposOS(params);
    // The discount can be set only when editing; the insert writes 0 itself and does not bind this
    // name.
    campos.insert(campos.end(), {"cod", cod, "dsctotvlr", JFloat(params, "dsctotvlr", 0.0)});
    // Opened before LerOrdem so that the lock it takes holds through the checks, the update and
    // the recalculation.
    TTransactionScope scope(*this);
    TOrdem ordem;
    if (!LerOrdem(cod, ordem, true)) return Refusal(kMsgOSNaoEncontrada);
    if (!ClientePermitido(params)) return Refusal(kMsgClienteNaoEncontrado);
    if (ExecuteCommand(kSqlAlterarOS, campos) == 0) return Refusal(kMsgOSNaoEncontrada);
    // Has to follow the update, which may have changed the discount, and stays in the same
    // transaction so the order is not seen half changed.
    ExecuteQuery(kSqlAtualizarTotal, {"cod", cod});
    // Passes the company read from the order under the lock, which may differ from the session's.
    scope.AfterCommit([this, ordem, cod] { SincronizarAgendaOS(*this, ordem.Codemp, cod); });
    scope.Commit();
    json::object data;
    JAdd(data, "cod", cod);
    return Ok("OS atualizada com sucesso", std::move(data));
  });
}

TServerResponsePtr TCommandOS::ProcessAvancar(const json::object& params) {
  return RunAction("os.avancar", "Erro ao avançar OS: ", [&]() -> TServerResponsePtr {
    const int32_t cod = GetIntField(params, "cod", 0);
    if (cod < 1) return Refusal(kMsgCodigoObrigatorio);
    // Upper-cased so that "e" is stored as "E", the form NomeStatus and the status checks compare
    // with.
    const std::string staos = ToUpper(ParamText(params, "staos"));
    if (staos.empty()) return Refusal("Informe o novo staos");
    TTransactionScope scope(*this);
    TOrdem ordem;
    if (!LerOrdem(cod, ordem, true)) return Refusal(kMsgOSNaoEncontrada);
    ExecuteCommand(kSqlGravarStatus, {"staos", staos, "cod", cod});
    const int32_t idmsn = PrimeiraMensagem(CurrentCompanyID);
    // The new status does not depend on the timeline: when the company has no message, the status
    // is saved and no event is recorded.
    if (idmsn > 0) RegistrarTimeline(CurrentCompanyID, cod, idmsn, "Status alterado para: " + NomeStatus(staos));
    scope.AfterCommit([this, ordem, cod] { SincronizarAgendaOS(*this, ordem.Codemp, cod); });
    scope.Commit();
    json::object data;
    JAdd(data, "cod", cod);
    JAdd(data, "staos", json::value(json::string(staos)));
    return Ok("OS atualizada para: " + staos, std::move(data));
  });
}

TServerResponsePtr TCommandOS::ProcessConcluir(const json::object& params) {
  return RunAction("os.concluir", "Erro ao concluir OS: ", [&]() -> TServerResponsePtr {
    const int32_t cod = GetIntField(params, "cod", 0);
    if (cod < 1) return Refusal("cod é obrigatório");
    TTransactionScope scope(*this);
    TOrdem ordem;
    if (!LerOrdem(cod, ordem, true)) return Refusal(kMsgOSNaoEncontrada);
    // Checked while the row is locked: of two requests at the same moment the second waits, reads
    // "C" and is refused, so completion is recorded once.
    if (ordem.Staos == "C") return Refusal("OS já está concluída");
    ExecuteCommand(kSqlGravarStatus, {"staos", "C", "cod", cod});
    const int32_t idmsn = PrimeiraMensagem(CurrentCompanyID);
    if (idmsn > 0) RegistrarTimeline(CurrentCompanyID, cod, idmsn, "OS concluída pelo workflow");
    scope.AfterCommit([this, ordem, cod] { SincronizarAgendaOS(*this, ordem.Codemp, cod); });
    scope.Commit();
    return Ok("OS concluída com sucesso");
  });
}

// Changes the status to "X" and nothing else in the database: the order keeps its lines and
// events, whereas ProcessExcluir removes them.
TServerResponsePtr TCommandOS::ProcessCancelar(const json::object& params) {
  return RunAction("os.cancelar", "Erro ao cancelar OS: ", [&]() -> TServerResponsePtr {
    const int32_t cod = GetIntField(params, "cod", 0);
    if (cod < 1) return Refusal(kMsgCodigoObrigatorio);
    TTransactionScope scope(*this);
    TOrdem ordem;
    if (!LerOrdem(cod, ordem, true)) return Refusal(kMsgOSNaoEncontrada);
    ExecuteCommand(kSqlGravarStatus, {"staos", "X", "cod", cod});
    scope.AfterCommit([this, ordem, cod] { SincronizarAgendaOS(*this, ordem.Codemp, cod); });
    scope.Commit();
    json::object data;
    JAdd(data, "cod", cod);
    return Ok("OS cancelada", std::move(data));
  });
}

TServerResponsePtr TCommandOS::ProcessExcluir(const json::object& params) {
  return RunAction("os.excluir", "Erro ao excluir OS: ", [&]() -> TServerResponsePtr {
    const int32_t cod = GetIntField(params, "cod", 0);
    if (cod < 1) return Refusal(kMsgCodigoObrigatorio);
    TTransactionScope scope(*this);
    TOrdem ordem;
    if (!LerOrdem(cod, ordem, true)) return Refusal(kMsgOSNaoEncontrada);
    // An order with status "F" is kept. The lock taken by LerOrdem keeps another request from
    // changing the status between this check and the deletes.
    if (ordem.Staos == "F") return Refusal("OS finalizada não pode ser excluída");
    ExecuteCommand(kSqlExcluirServicos, {"cod", cod});
    ExecuteCommand(kSqlExcluirItens, {"cod", cod});
    ExecuteCommand(kSqlExcluirTimeline, {"cod", cod});
    ExecuteCommand(kSqlExcluirOS, {"cod", cod});
    // The order is gone when this runs, so company and code come from the copies captured here.
    scope.AfterCommit([this, ordem, cod] { SincronizarAgendaOS(*this, ordem.Codemp, cod); });
    scope.Commit();
    json::object data;
    JAdd(data, "cod", cod);
    return Ok("OS excluída com sucesso", std::move(data));
  });
}

TServerResponsePtr TCommandOS::ProcessTimelineListar(const json::object& params) {
  return RunAction("os.timeline.listar", "Erro ao listar timeline: ", [&]() -> TServerResponsePtr {
    const int32_t idos = GetIntField(params, "idos", 0);
    if (idos < 1) return Refusal("idos é obrigatório");
    TOrdem ordem;
    // The timeline query selects by order code only, so this check is what keeps the events of a
    // closed company from being read.
    if (!LerOrdem(idos, ordem)) return Refusal(kMsgOSNaoEncontrada);
    TRowListPtr items = ExecuteRows(kSqlTimelineOS, {"cod", idos});
    // Counts the rows before the next line moves the list into the reply.
    auto r = Ok(CountText("%d evento(s)", static_cast<int64_t>(items->Count())));
    r->AddWireMember("items", std::move(items));
    return r;
  });
}

TServerResponsePtr TCommandOS::ProcessTimelineAdd(const json::object& params) {
  return RunAction("os.timeline.add", "Erro ao registrar evento: ", [&]() -> TServerResponsePtr {
    const int32_t idos = GetIntField(params, "idos", 0);
    if (idos < 1) return Refusal("idos é obrigatório");
    const int32_t idmsn = GetIntField(params, "idmsn", 0);
    if (idmsn < 1) return Refusal("idmsn é obrigatório");
    // The company recorded on the event, the session's unless the request names one. It is checked
    // apart from the order's own company, which LerOrdem checks below.
    const int32_t codemp = GetIntField(params, "codemp", CurrentCompanyID);
    if (!EmpresaPermitida(codemp)) return CompanyAccessRefused();
    TTransactionScope scope(*this);
    TOrdem ordem;
    // The lock puts events added at the same moment one after another, so the message left on the
    // order is that of the last one written.
    if (!LerOrdem(idos, ordem, true)) return Refusal(kMsgOSNaoEncontrada);
    RegistrarTimeline(codemp, idos, idmsn, ParamText(params, "obs"));
    scope.Commit();
    return Ok("Evento registrado");
  });
}

}  // namespace velmar
