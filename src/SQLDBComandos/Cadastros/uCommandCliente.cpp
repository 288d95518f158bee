/*
 * Answers the "cliente." commands: search, read, create, change, list, remove, the lists that hang
 * from one customer, and two reports. Execute picks a method by command name, and the method does
 * its work inside RunAction, which gets the text to put before an error. Searches, the paged list
 * and the reports keep to one company through the :codemp filter in their SQL, while actions that
 * start from a customer code test the row's company with ClienteAcessivel. Change and removal lock
 * the customer's row first and commit before they log, audit or end portal sessions.
 */
#include "SQLDBComandos/Cadastros/uCommandCliente.h"

#include "Core/uPlatform.h"
#include "SQLDBComandos/Cadastros/uDocumentoCliente.h"
#include "SQLDBComandos/uAcessoEmpresa.h"
#include "uClientSession.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <stdexcept>

namespace velmar {

namespace {

// Finds active customers of the company, or shared ones, by part of a name, document or phone.
// nome_display adds the CPF when there is one: "Ana" with cpf "123" reads "Ana (CPF: 123)", and
// without it just "Ana". No more than 50 rows come back, so the total in the reply stops at 50
// too.
const char* const kSqlBuscarClientes =
    "SELECT c.cod, c.nome, COALESCE(c.nomefnt, '') AS nomefnt, c.cpf, c.cgc, c.fone, c.fone2, c.email,"
    " c.endrco, c.numend, c.bairro, c.cep, c.nomemun, c.uf, c.trvcarteira, c.limitepagardepois, c.codprzpgto,"
    " c.idtbprc, c.consumidorfinal, c.stafisjrd,"
    " COALESCE(c.nome, '') || CASE WHEN c.cpf IS NOT NULL AND c.cpf <> '' THEN ' (CPF: ' || c.cpf || ')'"
    " ELSE '' END AS nome_display"
    " FROM geral.clientes c"
    " WHERE c.ativo = TRUE"
    " AND (c.codemp = :codemp OR c.cmpemp = TRUE)"
    " AND (UPPER(COALESCE(c.nome,'')) LIKE UPPER(:termo)"
    " OR UPPER(COALESCE(c.nomefnt,'')) LIKE UPPER(:termo)"
    " OR c.cpf LIKE :termo"
    " OR UPPER(c.cgc) LIKE UPPER(:termo)"
    " OR c.fone LIKE :termo"
    " OR c.fone2 LIKE :termo)"
    " ORDER BY c.nome"
    " LIMIT 50";

// Has no company filter of its own. ProcessObter tests the row after reading it, so codemp and
// cmpemp must stay among the columns. The LEFT JOIN keeps a customer that has no group.
const char* const kSqlObterCliente =
    "SELECT c.cod, c.codemp, c.nome, c.nomefnt, c.email, c.stafisjrd, c.cpf, c.rg, c.ssp, c.cgc, c.ine,"
    " c.dtacad, c.dtaultalt, c.dtansc, c.obs, c.fone, c.fone2, c.codmun, c.nomemun, c.uf, c.endrco, c.numend,"
    " c.bairro, c.compend, c.cep, c.idtbprc, c.cmpemp, c.subtrib, c.prcsubtrib, c.obsped, c.prcmarg, c.ativo,"
    " c.trvcarteira, c.geracrdauto, c.prccrdauto, c.codprzpgto, c.idtipdoc, c.nfeconsumidorfinal,"
    " c.consumidorfinal, c.diasatraso, c.qtdeprc, c.limitepagardepois, cg.nome as grupo_nome"
    " FROM geral.clientes c"
    " LEFT JOIN geral.clientesgrupo cg ON cg.id = c.idgrp"
    " WHERE c.cod = :cod";

// A new customer starts active and as a final consumer whatever the request says, because both are
// written as TRUE here. RETURNING hands back the generated code, which is why the insert is run as
// a query.
const char* const kSqlInserirCliente =
    "INSERT INTO geral.clientes (codemp, nome, nomefnt, fone, fone2, email, cpf, cgc, rg, ssp, ine, endrco,"
    " bairro, compend, cep, nomemun, uf, obs, obsped, dtacad, ativo, stafisjrd, consumidorfinal, cmpemp)"
    " VALUES (:codemp, :nome, :nomefnt, :fone, :fone2, :email, :cpf, :cgc::varchar, :rg, :ssp, :ine,"
    " :endrco, :bairro, :compend, :cep, :nomemun, :uf, :obs, :obsped, NOW(), TRUE, :stafisjrd, TRUE, :cmpemp)"
    " RETURNING cod";

// Rewrites the whole set of columns at once, so a value absent from the request is not kept from
// the row. An empty dtansc becomes NULL before the cast, since an empty text cannot be cast to a
// date. The active flag and the company are not touched.
const char* const kSqlAlterarCliente =
    "UPDATE geral.clientes"
    " SET nome = :nome, nomefnt = :nomefnt, fone = :fone, fone2 = :fone2, email = :email, cpf = :cpf,"
    " cgc = :cgc::varchar, rg = :rg, ssp = :ssp, ine = :ine, dtansc = NULLIF(:dtansc, '')::date,"
    " endrco = :endrco, numend = :numend, bairro = :bairro, compend = :compend, cep = :cep, codmun = :codmun,"
    " nomemun = :nomemun, uf = :uf, idtbprc = :idtbprc, codprzpgto = :codprzpgto, idtipdoc = :idtipdoc,"
    " cmpemp = :cmpemp, subtrib = :subtrib, prcsubtrib = :prcsubtrib, prcmarg = :prcmarg,"
    " geracrdauto = :geracrdauto, prccrdauto = :prccrdauto, nfeconsumidorfinal = :nfeconsumidorfinal,"
    " consumidorfinal = :consumidorfinal, diasatraso = :diasatraso, qtdeprc = :qtdeprc,"
    " limitepagardepois = :limitepagardepois, obs = :obs, obsped = :obsped, dtaultalt = NOW(),"
    " stafisjrd = :stafisjrd"
    " WHERE cod = :cod";

// Must use the same alias c as the list query, because ProcessListar appends one shared WHERE text
// to both.
const char* const kSqlContarClientes = "SELECT COUNT(*) AS total FROM geral.clientes c";

const char* const kSqlListarClientes =
    "SELECT c.cod, c.nome, COALESCE(c.nomefnt, '') AS nomefnt, c.cpf, c.cgc, c.fone, c.fone2, c.email,"
    " COALESCE(c.nomemun, '') AS nomemun, COALESCE(c.uf, '') AS uf, c.ativo, c.stafisjrd, c.trvcarteira,"
    " c.codprzpgto"
    " FROM geral.clientes c";

// Starts with AND and so needs a WHERE before it. The outer parentheses hold the ORs together;
// without them a match on a phone or city would bring in customers of other companies.
const char* const kSqlCondicaoBuscaLista =
    " AND (UPPER(COALESCE(c.nome,'')) LIKE UPPER(:busca)"
    " OR UPPER(COALESCE(c.nomefnt,'')) LIKE UPPER(:busca)"
    " OR COALESCE(c.cpf,'') LIKE :busca"
    " OR UPPER(COALESCE(c.cgc,'')) LIKE UPPER(:busca)"
    " OR COALESCE(c.fone,'') LIKE :busca"
    " OR COALESCE(c.fone2,'') LIKE :busca"
    " OR UPPER(COALESCE(c.email,'')) LIKE UPPER(:busca)"
    " OR UPPER(COALESCE(c.nomemun,'')) LIKE UPPER(:busca))";

// Reads just the two columns that ClienteAcessivel looks at, without a lock, for actions that do
// not change the customer.
const char* const kSqlEmpresaCliente = "SELECT codemp, cmpemp FROM geral.clientes WHERE cod = :cod";
// The same, holding the row until the change commits.
const char* const kSqlTravarCliente = "SELECT codemp, cmpemp FROM geral.clientes WHERE cod = :cod FOR UPDATE";
// Counts sales of every status and company, so a single cancelled or open sale is enough to stop a
// permanent removal.
const char* const kSqlContarVendasCliente = "SELECT COUNT(*) as total FROM vendas.vnd WHERE codcli = :cod";
const char* const kSqlExcluirCliente = "DELETE FROM geral.clientes WHERE cod = :cod";
const char* const kSqlDesativarCliente =
    "UPDATE geral.clientes"
    " SET ativo = FALSE, dtaultalt = NOW()"
    " WHERE cod = :cod";

// Gives the credit limit records of the customer, the highest id first, with dates already
// formatted as text. The LEFT JOIN keeps records that have no approver and shows an empty name for
// them.
const char* const kSqlLimitesCliente =
    "SELECT cl.id, cl.codcli, COALESCE(cl.limite_credito, 0) AS limite_credito,"
    " COALESCE(cl.limite_utilizado, 0) AS limite_utilizado,"
    " cl.limite_credito - COALESCE(cl.limite_utilizado, 0) AS limite_disponivel,"
    " TO_CHAR(cl.limite_data_alteracao, 'DD/MM/YYYY HH24:MI') AS limite_data_alteracao,"
    " TO_CHAR(cl.limite_ultima_analise, 'DD/MM/YYYY') AS limite_ultima_analise,"
    " TO_CHAR(cl.limite_validade, 'DD/MM/YYYY') AS limite_validade, COALESCE(u.nome, '') AS aprovador_nome,"
    " COALESCE(cl.limite_observacao, '') AS limite_observacao, cl.limite_status, cl.limite_tipo"
    " FROM geral.clientes_limite cl"
    " LEFT JOIN usuario.\"user\" u ON u.cod = cl.limite_aprovador"
    " WHERE cl.codcli = :cod"
    " ORDER BY cl.id DESC";

// The latest entries come first, so :limite cuts off the oldest ones.
const char* const kSqlCreditosCliente =
    "SELECT cr.id, TO_CHAR(cr.dtacd, 'DD/MM/YYYY HH24:MI') AS dtacd, COALESCE(cr.hist, '') AS hist,"
    " COALESCE(cr.vlr, 0) AS vlr, COALESCE(cr.tipcd, '') AS tipcd, COALESCE(u.nome, '') AS usuario_nome,"
    " cr.idvnd, cr.iddev"
    " FROM geral.clientescrd cr"
    " LEFT JOIN usuario.\"user\" u ON u.cod = cr.iduser"
    " WHERE cr.idcli = :cod"
    " ORDER BY cr.dtacd DESC"
    " LIMIT :limite";

const char* const kSqlEnderecosCliente =
    "SELECT e.id, e.tpoend, e.endrco, e.numend, e.compend, COALESCE(e.bairro, '') AS bairro,"
    " COALESCE(e.cep, '') AS cep, COALESCE(e.uf, '') AS uf, COALESCE(m.nome, '') AS cidade"
    " FROM geral.clientesend e"
    " LEFT JOIN geral.municipio m ON m.cod = e.codmuncp"
    " WHERE e.codcli = :cod"
    " ORDER BY e.id";

const char* const kSqlContatosCliente =
    "SELECT t.id, COALESCE(t.tpotel, '') AS tpotel, COALESCE(t.dddtel, '') AS dddtel,"
    " COALESCE(t.numtel, '') AS numtel, COALESCE(t.cnt, '') AS cnt, COALESCE(TRIM(t.email), '') AS email,"
    " COALESCE(TRIM(t.fnlemail), '') AS fnlemail"
    " FROM geral.clientestel t"
    " WHERE t.codcli = :cod"
    " ORDER BY t.id";

// Matches the code exactly, unlike the text search, and gives at most one active customer of the
// company or shared with it.
const char* const kSqlBuscarPorCodigoFlow =
    "SELECT c.cod, c.nome, c.cpf, c.cgc, c.fone, c.fone2, c.email, c.endrco, c.numend, c.bairro, c.cep,"
    " c.nomemun, c.uf, c.codigo_flow"
    " FROM geral.clientes c"
    " WHERE c.ativo = TRUE"
    " AND (c.codemp = :codemp OR c.cmpemp = TRUE)"
    " AND c.codigo_flow = :codigo_flow"
    " LIMIT 1";

// Ends inside a complete WHERE, so the person-type condition can be added as a further AND,
// followed by the ORDER BY.
const char* const kSqlRelatorioCadastro =
    "SELECT c.cod, c.nome, COALESCE(c.cpf, '') AS cpf, COALESCE(c.cgc, '') AS cgc,"
    " COALESCE(c.fone, '') AS fone, COALESCE(c.fone2,'') AS fone2, COALESCE(c.email,'') AS email, c.dtansc,"
    " UPPER(COALESCE(c.stafisjrd, 'F')) AS tipo_pessoa, COALESCE(c.nomemun, '') AS cidade,"
    " COALESCE(c.uf, '') AS uf"
    " FROM geral.clientes c"
    " WHERE (c.codemp = :codemp OR c.cmpemp = TRUE)"
    " AND c.ativo = TRUE";

// Ends inside the ON clause of the join, so the date conditions are added first and the WHERE
// after them. The inner join leaves out customers with no matching sale. The sale must belong to
// the requested company even when the customer is a shared one. Three sales adding up to 100 give
// a ticket_medio of 33.33. Nothing here tests c.ativo, so deactivated customers who bought still
// appear.
const char* const kSqlRelatorioCompradores =
    "SELECT c.cod, c.nome, COALESCE(c.cpf, '') AS cpf, COALESCE(c.cgc, '') AS cgc,"
    " COALESCE(c.fone, '') AS fone, COALESCE(c.email,'') AS email,"
    " UPPER(COALESCE(c.stafisjrd, 'F')) AS tipo_pessoa, COALESCE(c.nomemun, '') AS cidade,"
    " COUNT(v.cod)::bigint AS qtde_compras, COALESCE(SUM(v.vlrtotliq), 0)::float8 AS total_comprado,"
    " ROUND((COALESCE(SUM(v.vlrtotliq), 0) / NULLIF(COUNT(v.cod), 0))::numeric, 2)::float8 AS ticket_medio,"
    " MIN(v.dtalnc) AS primeira_compra, MAX(v.dtalnc) AS ultima_compra"
    " FROM geral.clientes c"
    " INNER JOIN vendas.vnd v ON v.codcli = c.cod"
    " AND v.codemp = :codemp"
    " AND v.stavnd = 'F'";

// Has to come last in the statement, after the WHERE. The biggest buyers are listed first.
const char* const kSqlCompradoresGrupo =
    " GROUP BY c.cod, c.nome, c.cpf, c.cgc, c.fone, c.email, c.stafisjrd, c.nomemun"
    " ORDER BY total_comprado DESC";

// Person-type filter of the two reports; a customer without a type counts as "F".
std::string CondicaoTipoRelatorio(const std::string& tipo) {
  // Expects an upper-case letter, which both reports provide through ToUpper. Each condition
  // starts with AND and so needs a WHERE before it. Any other value, the empty one included, adds
  // nothing and leaves both person types in the report.
  if (tipo == "F") return " AND UPPER(COALESCE(c.stafisjrd,'F')) = 'F'";
  if (tipo == "J") return " AND UPPER(COALESCE(c.stafisjrd,'F')) = 'J'";
  return "";
}

// The customer fields of create and change, placed by the document rules.
struct TDadosCliente {
  std::string nome, nomefnt, fone, fone2, email, cpf, cgc, rg, ssp, ine, endrco, bairro, compend, cep, nomemun, uf, obs,
      obsped, stafisjrd;

  // Copies the text fields out of the request without checking them. The caller tests the name and
  // calls PrepararDocumento before it sends the fields to the database.
  void Ler(const json::object& p) {
    nome = ParamText(p, "nome");
    nomefnt = ParamText(p, "nomefnt");
    fone = ParamText(p, "fone");
    fone2 = ParamText(p, "fone2");
    email = ParamText(p, "email");
    cpf = ParamText(p, "cpf");
    cgc = ParamText(p, "cgc");
    rg = ParamText(p, "rg");
    ssp = ParamText(p, "ssp");
    ine = ParamText(p, "ine");
    endrco = ParamText(p, "endrco");
    bairro = ParamText(p, "bairro");
    compend = ParamText(p, "compend");
    cep = ParamText(p, "cep");
    nomemun = ParamText(p, "nomemun");
    uf = ParamText(p, "uf");
    obs = ParamText(p, "obs");
    obsped = ParamText(p, "obsped");
    stafisjrd = JStr(p, "stafisjrd");
  }

  // A refused document ends the action with its own message.
  void PrepararDocumento() {
    std::string erro;
    // The text in erro becomes the exception's message. Both callers run this before their INSERT
    // or UPDATE, so a refused document leaves the customer table as it was.
    if (!PrepararCadastroPessoa(cpf, cgc, stafisjrd, erro)) throw std::runtime_error(erro);
  }
};

const char* const kMsgCodigoCliente = "Código do cliente é obrigatório";

}  // namespace

TServerResponsePtr TCommandCliente::Execute(const std::string& command, const json::object& params) {
  Logger().Debug("TCommandCliente.Execute: " + LogValue(command));
  // A new action needs a row here and a method with the same signature; without the row its
  // command ends in the invalid-command answer below.
  static constexpr TAction<TCommandCliente> kAcoes[] = {
      {"cliente.buscar", &TCommandCliente::ProcessBuscar},
      {"cliente.obter", &TCommandCliente::ProcessObter},
      {"cliente.novo", &TCommandCliente::ProcessNovo},
      {"cliente.alterar", &TCommandCliente::ProcessAlterar},
      {"cliente.listar", &TCommandCliente::ProcessListar},
      {"cliente.excluir", &TCommandCliente::ProcessExcluir},
      {"cliente.limite", &TCommandCliente::ProcessLimite},
      {"cliente.creditos", &TCommandCliente::ProcessCreditos},
      {"cliente.enderecos", &TCommandCliente::ProcessEnderecos},
      {"cliente.contatos", &TCommandCliente::ProcessContatos},
      {"cliente.buscarporcodigoflow", &TCommandCliente::ProcessBuscarPorCodigoFlow},
      {"cliente.relatorio_cadastro", &TCommandCliente::ProcessRelatorioCadastro},
      {"cliente.relatorio_compradores", &TCommandCliente::ProcessRelatorioCompradores},
  };
  // A null result means that no action took the command, and control goes on to the refusal.
  if (TServerResponsePtr r = Dispatch(command, params, kAcoes, "cliente.")) return r;
  Logger().Warning("Comando inválido em cliente: " + LogValue(command));
  return std::make_unique<TServerResponse>(TRequestStatus::rsInvalidCommand, "Comando não reconhecido: " + command);
}

// Refuses an empty term before the company is checked and the database is asked, since "%%" would
// match nearly every customer.
TServerResponsePtr TCommandCliente::ProcessBuscar(const json::object& params) {
  return RunAction("cliente.buscar", "Erro ao buscar clientes: ", [&]() -> TServerResponsePtr {
    auto r = std::make_unique<TServerResponse>();
    const std::string termo = ParamText(params, "termo");
    if (termo.empty()) return Refusal("Informe um termo para busca");
    int32_t codemp = 0;
    // On false the reply goes back just as RequestCompany left it, so nothing may be added to r
    // before this return.
    if (!RequestCompany(params, "codemp", *r, codemp)) return r;
    Logger().Debug(fmt::format("cliente.buscar | codemp={} | termo={}", codemp, termo));
    TRowListPtr rows = ExecuteRows(kSqlBuscarClientes, {"codemp", codemp, "termo", "%" + termo + "%"});
    // Counted before the rows are moved into the reply, because the pointer no longer holds them
    // afterwards.
    const int64_t total = static_cast<int64_t>(rows->Count());
    r->AddWireMember("items", std::move(rows));
    JAdd(r->Data, "total", total);
    r->Message = CountText("%d cliente(s) encontrado(s)", total);
    Logger().Debug(fmt::format("cliente.buscar retornou {} registros", total));
    return r;
  });
}

// Reads one customer by code and tests the company on the row it has read, so a foreign customer
// costs a query but none of its data reaches the reply.
TServerResponsePtr TCommandCliente::ProcessObter(const json::object& params) {
  return RunAction("cliente.obter", "Erro ao obter cliente: ", [&]() -> TServerResponsePtr {
    auto r = std::make_unique<TServerResponse>();
    const int32_t cod = ParamInt(params, "cod", 0);
    Logger().Debug(fmt::format("cliente.obter | cod={}", cod));
    if (cod <= 0) return Refusal(kMsgCodigoCliente);
    json::array rows = ExecuteQuery(kSqlObterCliente, {"cod", cod});
    if (rows.empty()) return Refusal("Cliente não encontrado");
    // Must stay before the move below, which empties the row that this test reads.
    if (!ClienteAcessivel(rows.front().as_object())) return CompanyAccessRefused();
    JAdd(r->Data, "cliente", std::move(rows.front()));
    r->Message = "Cliente obtido com sucesso";
    Logger().Debug(fmt::format("cliente.obter | cod={} retornado com sucesso", cod));
    return r;
  });
}

// Creates a customer in the company that RequestCompany settles on and answers with the generated
// code. The name, company and document are checked in that order, and the INSERT runs only when
// they pass.
TServerResponsePtr TCommandCliente::ProcessNovo(const json::object& params) {
  return RunAction("cliente.novo", "Erro ao cadastrar cliente: ", [&]() -> TServerResponsePtr {
    auto r = std::make_unique<TServerResponse>();
    TDadosCliente d;
    d.Ler(params);
    ValidateRequired(d.nome, "Nome");
    int32_t codemp = 0;
    if (!RequestCompany(params, "codemp", *r, codemp)) return r;
    Logger().Debug(fmt::format("cliente.novo | codemp={} | nome={}", codemp, d.nome));
    // A new customer is shared between companies unless the request says otherwise; in
    // cliente.alterar the same flag falls back to false.
    const bool cmpemp = JBool(params, "cmpemp", true);
    // Runs before the INSERT parameters are listed, so that cpf, cgc and stafisjrd go in as the
    // document rules leave them.
    d.PrepararDocumento();

    // clang-format off
    json::array rows = ExecuteQuery(
        kSqlInserirCliente,
        {"codemp", codemp,     "nome",    d.nome,    "nomefnt", d.nomefnt, "fone",    d.fone,   "fone2",   d.fone2,
         "email",  d.email,    "cpf",     d.cpf,     "cgc",     d.cgc,     "rg",      d.rg,     "ssp",     d.ssp,
         "ine",    d.ine,      "endrco",  d.endrco,  "bairro",  d.bairro,  "compend", d.compend, "cep",    d.cep,
         "nomemun", d.nomemun, "uf",      d.uf,      "obs",     d.obs,     "obsped",  d.obsped, "stafisjrd", d.stafisjrd,
         "cmpemp", cmpemp});
    // clang-format on
    const int32_t cod = rows.empty() ? 0 : ParamInt(rows.front().as_object(), "cod", 0);
    // A zero stands for both an INSERT that returned no row and a row without a usable code, and
    // neither is reported as a success.
    if (cod <= 0) return Refusal("Falha ao cadastrar cliente");
    JAdd(r->Data, "cod", cod);
    r->Message = "Cliente cadastrado com sucesso";
    Logger().Info(fmt::format("cliente.novo | Novo cliente cod={} nome={}", cod, d.nome));
    LogAudit("cliente.novo", params);
    return r;
  });
}

// Changes the full record, so the caller must send every field it wants to keep. A number missing
// from the request is written as 0 and a missing flag as false: leaving out diasatraso, for
// example, stores 0 over the old value. The input checks come before the transaction opens, so a
// bad request never locks the row.
TServerResponsePtr TCommandCliente::ProcessAlterar(const json::object& params) {
  return RunAction("cliente.alterar", "Erro ao alterar cliente: ", [&]() -> TServerResponsePtr {
    auto r = std::make_unique<TServerResponse>();
    const int32_t cod = ParamInt(params, "cod", 0);
    TDadosCliente d;
    d.Ler(params);
    Logger().Debug(fmt::format("cliente.alterar | cod={} | nome={}", cod, d.nome));
    if (cod <= 0) return Refusal(kMsgCodigoCliente);
    ValidateRequired(d.nome, "Nome");
    // Kept as text, and the UPDATE turns an empty value into NULL.
    const std::string dtansc = ParamText(params, "dtansc");
    d.PrepararDocumento();

    // A customer of a company the user may not enter is answered as missing and left as it is.
    TTransactionScope scope(*this);
    // The lock keeps codemp and cmpemp from changing between the company test and the UPDATE. It
    // lasts until the transaction ends, so slow work does not belong in between.
    const json::array dono = ExecuteQuery(kSqlTravarCliente, {"cod", cod});
    if (dono.empty() || !ClienteAcessivel(dono.front().as_object()))
      return Refusal("Cliente não encontrado para alteração");
    // clang-format off
    const int32_t afetados = ExecuteCommand(
        kSqlAlterarCliente,
        {"nome",       d.nome,
         "nomefnt",    d.nomefnt,
         "fone",       d.fone,
         "fone2",      d.fone2,
         "email",      d.email,
         "cpf",        d.cpf,
         "cgc",        d.cgc,
         "rg",         d.rg,
         "ssp",        d.ssp,
         "ine",        d.ine,
         "dtansc",     dtansc,
         "endrco",     d.endrco,
         "numend",     ParamInt(params, "numend", 0),
         "bairro",     d.bairro,
         "compend",    d.compend,
         "cep",        d.cep,
         "codmun",     ParamInt(params, "codmun", 0),
         "nomemun",    d.nomemun,
         "uf",         d.uf,
         "idtbprc",    ParamInt(params, "idtbprc", 0),
         "codprzpgto", ParamInt(params, "codprzpgto", 0),
         "idtipdoc",   ParamInt(params, "idtipdoc", 0),
         "cmpemp",     JBool(params, "cmpemp", false),
         "subtrib",    JBool(params, "subtrib", false),
         "prcsubtrib", JFloat(params, "prcsubtrib", 0),
         "prcmarg",    JFloat(params, "prcmarg", 0),
         "geracrdauto", JBool(params, "geracrdauto", false),
         "prccrdauto", JFloat(params, "prccrdauto", 0),
         "nfeconsumidorfinal", JBool(params, "nfeconsumidorfinal", false),
         "consumidorfinal", JBool(params, "consumidorfinal", false),
         "diasatraso", ParamInt(params, "diasatraso", 0),
         "qtdeprc",    ParamInt(params, "qtdeprc", 0),
         "limitepagardepois", JFloat(params, "limitepagardepois", 0),
         "obs",        d.obs,
         "obsped",     d.obsped,
         "stafisjrd",  d.stafisjrd,
         "cod",        cod});
    // clang-format on
    if (afetados == 0) return Refusal("Cliente não encontrado para alteração");
    // The refusals above return without reaching this call. The log and audit entries come after
    // it, so a commit that throws leaves no record of a change that was not kept.
    scope.Commit();
    JAdd(r->Data, "cod", cod);
    JAdd(r->Data, "afetados", afetados);
    r->Message = "Cliente alterado com sucesso";
    Logger().Info(fmt::format("cliente.alterar | cod={} alterado com sucesso", cod));
    LogAudit("cliente.alterar", params);
    return r;
  });
}

// Builds one WHERE text and uses it for both the count and the page, so the total always speaks of
// the same filter as the rows. The count runs first with the shared parameters, and the page query
// then adds its own two.
TServerResponsePtr TCommandCliente::ProcessListar(const json::object& params) {
  return RunAction("cliente.listar", "Erro ao listar clientes: ", [&]() -> TServerResponsePtr {
    auto r = std::make_unique<TServerResponse>();
    int32_t codemp = 0;
    if (!RequestCompany(params, "codemp", *r, codemp)) return r;
    int32_t pagina = ParamInt(params, "pagina", 1);
    // A page below 1 would give a negative offset.
    if (pagina < 1) pagina = 1;
    int32_t limite = ParamInt(params, "limite", 50);
    // Caps the page size, so a request for 1000 rows gets 200 at most.
    if (limite > 200) limite = 200;
    const std::string busca = ParamText(params, "busca");
    // Active customers are the default. "N" lists the inactive ones, and any other letter adds no
    // condition and lists both.
    const std::string ativo = ToUpper(ParamText(params, "ativo", "S"));
    const std::string tipo = ToUpper(ParamText(params, "tipo"));
    // A column name cannot be bound as a parameter and is joined into the SQL text, so it has to
    // come from this fixed list. A new sort column must exist in geral.clientes, because "c." is
    // put before it.
    const std::string ordem =
        ValidateOrderBy(JStr(params, "ordem", "nome"), {"cod", "nome", "fone", "email", "nomemun", "uf", "cgc", "cpf"});
    // An offset in the request wins over the page number. Otherwise page 3 with 50 rows starts at
    // (3 - 1) * 50 = 100. The cast comes before the multiplication because page 20000001 with 200
    // rows gives 4000000000, more than 32 bits can hold.
    const int64_t offset =
        JHas(params, "offset") ? ParamInt(params, "offset", 0) : static_cast<int64_t>(pagina - 1) * limite;
    Logger().Debug(
        fmt::format("cliente.listar | codemp={} | offset={} | limite={} | busca={}", codemp, offset, limite, busca));

    // The parentheses matter, as the conditions added below are joined with AND and must apply to
    // shared customers as well.
    std::string where = " WHERE (c.codemp = :codemp OR c.cmpemp = TRUE)";
    if (ativo == "S") {
      where += " AND c.ativo = TRUE";
    } else if (ativo == "N") {
      where += " AND c.ativo = FALSE";
    }
    // Only the two known letters reach the text, so nothing of the request is spliced.
    if (tipo == "F" || tipo == "J") where += " AND c.stafisjrd = '" + tipo + "'";
    TSqlParams countParams{"codemp", codemp};
    if (!busca.empty()) {
      where += kSqlCondicaoBuscaLista;
      // Bound only when the condition that uses :busca is in the text, so parameters and
      // placeholders keep matching. A search for "ana" is bound as "%ana%".
      countParams.insert(countParams.end(), {"busca", "%" + busca + "%"});
    }

    const int64_t total = ExecuteScalar(std::string(kSqlContarClientes) + where, countParams).AsInt64();
    // A copy, because :limite and :offset appear in the page query but not in the count.
    TSqlParams pageParams = countParams;
    pageParams.insert(pageParams.end(), {"limite", limite, "offset", offset});
    TRowListPtr rows = ExecuteRows(
        std::string(kSqlListarClientes) + where + " ORDER BY c." + ordem + " LIMIT :limite OFFSET :offset", pageParams);
    // n is the size of this page and total the number of matches: 230 matches read with a limit of
    // 50 give "50 de 230 clientes" on the first page.
    const int64_t n = static_cast<int64_t>(rows->Count());
    Logger().Debug(fmt::format("cliente.listar retornou {} de {}", n, total));
    return PageReply(CountText("%d de %d clientes", n, total), std::move(rows), total, pagina, limite);
  });
}

// Removes a customer in one of two ways: permanente deletes the row, and the default only marks it
// inactive. Both ways share the lock, the company test, the commit and the ending of portal
// sessions.
TServerResponsePtr TCommandCliente::ProcessExcluir(const json::object& params) {
  return RunAction("cliente.excluir", "Erro ao excluir cliente: ", [&]() -> TServerResponsePtr {
    auto r = std::make_unique<TServerResponse>();
    const int32_t cod = ParamInt(params, "cod", 0);
    const bool permanente = JBool(params, "permanente", false);
    Logger().Debug(fmt::format("cliente.excluir | cod={} | permanente={}", cod, permanente ? "True" : "False"));
    if (cod <= 0) return Refusal(kMsgCodigoCliente);
    // A customer of a company the user may not enter is answered as missing and left as it is.
    TTransactionScope scope(*this);
    const json::array dono = ExecuteQuery(kSqlTravarCliente, {"cod", cod});
    if (dono.empty() || !ClienteAcessivel(dono.front().as_object())) return Refusal("Cliente não encontrado");
    int32_t afetados = 0;
    std::string mensagem;
    if (permanente) {
      // Asked only for a permanent removal. Deactivation keeps the row, so the sales that refer to
      // the customer still find it.
      const int64_t vendas = ExecuteScalar(kSqlContarVendasCliente, {"cod", cod}).AsInt64();
      if (vendas > 0) {
        return Refusal(
            CountText("Cliente possui %d venda(s) e não pode ser excluído permanentemente. Use permanente=false para "
                      "desativá-lo.",
                      vendas));
      }
      afetados = ExecuteCommand(kSqlExcluirCliente, {"cod", cod});
      mensagem = "Cliente excluído permanentemente";
    } else {
      // The row stays in the table but drops out of the searches and the registration report,
      // which ask for ativo = TRUE. It can still be read by code or listed with ativo "N".
      afetados = ExecuteCommand(kSqlDesativarCliente, {"cod", cod});
      mensagem = "Cliente desativado com sucesso";
    }
    if (afetados == 0) return Refusal("Cliente não encontrado para exclusão");
    scope.Commit();
    // Comes after the commit, so a refused or failed removal leaves the customer's sessions open.
    // A deactivated customer loses them just as a deleted one does.
    EncerrarSessoesPortal(cod);
    JAdd(r->Data, "cod", cod);
    JAdd(r->Data, "permanente", permanente);
    r->Message = mensagem;
    Logger().Info(fmt::format("cliente.excluir | cod={} | permanente={}", cod, permanente ? "True" : "False"));
    LogAudit("cliente.excluir", params);
    return r;
  });
}

// Ends the portal sessions of one customer and logs how many there were. Without a session manager
// it does nothing.
void TCommandCliente::EncerrarSessoesPortal(int32_t cod) {
  if (!FSessionManager) return;
  // Customer codes are numbered per database, so code 7 in another database is another person. The
  // name is read once here and compared with every session.
  const std::string banco = CurrentDatabaseName();
  const int32_t encerradas = FSessionManager->RemoveSessionsIf([&](const TClientInfo& c) {
    // All three tests are needed: the origin spares sessions that are not of portal customers, and
    // the database and the code together point to one customer.
    return c.Origin == TSessionOrigin::soPortalCustomer && c.DatabaseName == banco && c.PortalCustomerID == cod;
  });
  if (encerradas > 0)
    Logger().Info(fmt::format("Sessões do Lupiva encerradas | Cliente={} | Sessões={}", cod, encerradas));
}

// Decides from codemp and cmpemp whether the user may reach a customer. The row passed in must
// carry both columns: a missing cmpemp counts as not shared, and a missing codemp as 0, which
// belongs to no company.
bool TCommandCliente::ClienteAcessivel(const json::object& row) {
  if (JBool(row, "cmpemp", false)) return true;
  const int32_t codemp = static_cast<int32_t>(JInt(row, "codemp", 0));
  // A customer without a company is open to everyone. CanEnterCompany is asked only when the
  // customer's company differs from the current one: with company 1 current, a customer of company
  // 1 passes at once and one of company 3 depends on its answer.
  return codemp < 1 || codemp == CurrentCompanyID || CanEnterCompany(codemp);
}

// Looks the customer up by code and applies the row test above. An unknown code gives true, so it
// is not answered as a customer of another company.
bool TCommandCliente::ClienteAcessivel(int32_t cod) {
  const json::array rows = ExecuteQuery(kSqlEmpresaCliente, {"cod", cod});
  return rows.empty() || ClienteAcessivel(rows.front().as_object());
}

// Shared path of the four lists that belong to one customer. Each caller describes its list, and
// the company test goes in as a function that ListByCode can apply to the code. The lambda holds
// this, so it must not outlive the command object.
TServerResponsePtr TCommandCliente::ListarSatelite(const json::object& params, const TCodeList& list) {
  return ListByCode(params, list, [this](int32_t cod) { return ClienteAcessivel(cod); });
}

// The descriptor is filled by position: action name, error prefix, SQL, name of the list in the
// reply, count text and the message for a missing code. Swapping two of the texts would still
// compile.
TServerResponsePtr TCommandCliente::ProcessLimite(const json::object& params) {
  return ListarSatelite(params, {"cliente.limite", "Erro ao obter limite: ", kSqlLimitesCliente, "limites",
                                 "%d registro(s) de limite", kMsgCodigoCliente});
}

// The trailing true sets this list apart from the other three; its query is the one that has a
// :limite parameter besides :cod.
TServerResponsePtr TCommandCliente::ProcessCreditos(const json::object& params) {
  return ListarSatelite(params, {"cliente.creditos", "Erro ao obter créditos: ", kSqlCreditosCliente, "creditos",
                                 "%d lançamento(s)", kMsgCodigoCliente, true});
}

// Address rows keep the order of their ids, and the city name comes from the municipality table,
// empty when there is no match.
TServerResponsePtr TCommandCliente::ProcessEnderecos(const json::object& params) {
  return ListarSatelite(params, {"cliente.enderecos", "Erro ao obter endereços: ", kSqlEnderecosCliente, "enderecos",
                                 "%d endereço(s)", kMsgCodigoCliente});
}

// Contact rows come in id order, with the e-mail columns trimmed and nulls turned into empty texts
// by the query.
TServerResponsePtr TCommandCliente::ProcessContatos(const json::object& params) {
  return ListarSatelite(params, {"cliente.contatos", "Erro ao obter contatos: ", kSqlContatosCliente, "contatos",
                                 "%d contato(s)", kMsgCodigoCliente});
}

// Finds one active customer by its codigo_flow within the company. The company is settled first,
// so an empty code is refused only after that check has passed.
TServerResponsePtr TCommandCliente::ProcessBuscarPorCodigoFlow(const json::object& params) {
  return RunAction(
      "cliente.buscarPorCodigoFlow", "Erro ao buscar cliente por codigo_flow: ", [&]() -> TServerResponsePtr {
        auto r = std::make_unique<TServerResponse>();
        int32_t codemp = 0;
        if (!RequestCompany(params, "codemp", *r, codemp)) return r;
        const std::string codigo = ParamText(params, "codigo_flow");
        Logger().Debug(fmt::format("cliente.buscarPorCodigoFlow | codemp={} | codigo_flow={}", codemp, codigo));
        if (codigo.empty()) return Refusal("Informe o codigo_flow");
        json::array rows = ExecuteQuery(kSqlBuscarPorCodigoFlow, {"codemp", codemp, "codigo_flow", codigo});
        if (rows.empty()) return Refusal("Cliente não encontrado para o codigo_flow: " + codigo);
        // The columns become the reply's data directly, whereas cliente.obter puts them under a
        // "cliente" member. The assignment replaces whatever Data held, so extra members have to
        // be added after it.
        r->Data = std::move(rows.front().as_object());
        r->Message = "Cliente encontrado";
        Logger().Debug("cliente.buscarPorCodigoFlow encontrou cliente");
        return r;
      });
}

// Lists the active customers of the company and the shared ones, with no page or row limit, so the
// reply grows with the table.
TServerResponsePtr TCommandCliente::ProcessRelatorioCadastro(const json::object& params) {
  return RunAction("cliente.relatorio_cadastro", "Erro ao gerar relatório de cadastro: ", [&]() -> TServerResponsePtr {
    auto r = std::make_unique<TServerResponse>();
    int32_t codemp = 0;
    if (!RequestCompany(params, "codemp", *r, codemp)) return r;
    const std::string tipo = ToUpper(ParamText(params, "tipo"));
    // Only these two columns may be used for sorting, as the name goes straight into the SQL text
    // below.
    const std::string ordem = ValidateOrderBy(JStr(params, "ordem", "nome"), {"nome", "cod"});
    Logger().Debug(fmt::format("cliente.relatorio_cadastro | codemp={} | tipo={}", codemp, tipo));
    TRowListPtr rows = ExecuteRows(
        std::string(kSqlRelatorioCadastro) + CondicaoTipoRelatorio(tipo) + " ORDER BY c." + ordem, {"codemp", codemp});
    const int64_t total = static_cast<int64_t>(rows->Count());
    r->AddWireMember("clientes", std::move(rows));
    JAdd(r->Data, "total", total);
    r->Message = CountText("%d cliente(s) encontrado(s)", total);
    Logger().Debug(fmt::format("cliente.relatorio_cadastro retornou {} registros", total));
    return r;
  });
}

// Reports who bought from the company in a period, with the count, total, average and first and
// last purchase. The statement is put together in a fixed order: join, date conditions, WHERE,
// person type, then grouping.
TServerResponsePtr TCommandCliente::ProcessRelatorioCompradores(const json::object& params) {
  return RunAction(
      "cliente.relatorio_compradores", "Erro ao gerar relatório de compradores: ", [&]() -> TServerResponsePtr {
        auto r = std::make_unique<TServerResponse>();
        int32_t codemp = 0;
        if (!RequestCompany(params, "codemp", *r, codemp)) return r;
        const std::string inicio = ParamText(params, "dtainicio");
        const std::string fim = ParamText(params, "dtafim");
        const std::string tipo = ToUpper(ParamText(params, "tipo"));
        Logger().Debug(fmt::format("cliente.relatorio_compradores | codemp={} | ini={} | fim={}", codemp, inicio, fim));

        std::string sql = kSqlRelatorioCompradores;
        // One codemp value serves two places, the company of the sale in the join and the company
        // of the customer in the WHERE.
        TSqlParams p{"codemp", codemp};
        if (!inicio.empty()) {
          // Still part of the join's ON clause, so the dates limit which sales are counted and
          // added up. Either end may be left out, and with neither the whole history counts.
          sql += " AND v.dtalnc >= :dtainicio";
          p.insert(p.end(), {"dtainicio", inicio});
        }
        if (!fim.empty()) {
          sql += " AND v.dtalnc <= :dtafim";
          p.insert(p.end(), {"dtafim", fim});
        }
        // Closes the join conditions, so a further test on the sales has to be added above this
        // line. The person-type text that follows starts with AND and relies on this WHERE.
        sql += " WHERE (c.codemp = :codemp OR c.cmpemp = TRUE)";
        sql += CondicaoTipoRelatorio(tipo);
        sql += kSqlCompradoresGrupo;

        TRowListPtr rows = ExecuteRows(sql, p);
        // One row stands for one customer after the grouping, so this counts buyers and not sales.
        const int64_t total = static_cast<int64_t>(rows->Count());
        r->AddWireMember("clientes", std::move(rows));
        JAdd(r->Data, "total", total);
        r->Message = CountText("%d cliente(s) com compras", total);
        Logger().Debug(fmt::format("cliente.relatorio_compradores retornou {} registros", total));
        return r;
      });
}

}  // namespace velmar
