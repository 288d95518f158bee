// Customer portal: the customer's own orders, service orders, receivable
// titles and fiscal documents, and the DANFE of an authorised document drawn
// by the fiscal service through the NF-e service. Each view runs on the
// customer's portal session, whose company and customer it shows, and needs
// the portal's flag for it on.

#include "SQLDBComandos/Portal/uCommandPortal.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Fiscal/uServicoNFe.h"
#include "uLogger.h"

#include <stdexcept>

namespace velmar {

namespace {

// The items are counted in a subquery, so an order without lines still appears, with 0. Rows are
// sorted by code because the dates leave as DD/MM/YYYY text, which does not sort by time. The
// company and customer tests keep other customers' orders out.
const char* const kSqlPedidosCliente =
    "SELECT v.cod, COALESCE(to_char(v.dtalnc, 'DD/MM/YYYY'), '') AS data,"
    " COALESCE(to_char(v.dtaentrg, 'DD/MM/YYYY'), '') AS entrega,"
    " CAST(COALESCE(v.vlrtotliq, 0) AS float8) AS total, COALESCE(v.stavnd, '') AS status,"
    " (SELECT COUNT(*) FROM vendas.vnditns i WHERE i.codvnd = v.cod) AS itens"
    " FROM vendas.vnd v"
    " WHERE v.codemp = :idemp AND v.codcli = :codcli AND COALESCE(v.stavnd, '') <> 'L'"
    " ORDER BY v.cod DESC"
    " LIMIT 100";

// Shared by the list and the detail, so both show an order with the same members. It ends without
// a comma: kSqlOSObter adds its extra column starting with one, and kSqlOSCliente goes straight to
// FROM.
#define PORTAL_OS_COLUNAS                                                                                 \
  "SELECT o.cod, COALESCE(o.staos, '') AS status, COALESCE(o.prioridade, '') AS prioridade,"              \
  " COALESCE(to_char(o.dtalnc, 'DD/MM/YYYY'), '') AS abertura,"                                           \
  " COALESCE(to_char(o.dtaentrg, 'DD/MM/YYYY'), '') AS previsao, COALESCE(o.eqp_dsc, '') AS equipamento," \
  " COALESCE(o.eqp_marca, '') AS marca, COALESCE(o.eqp_modelo, '') AS modelo,"                            \
  " COALESCE(o.eqp_defeito, '') AS defeito, COALESCE(o.laudotec, '') AS diagnostico,"                     \
  " CAST(COALESCE(o.vlrtotliq, 0) AS float8) AS total"

// Unlike the sales orders, service orders are listed in every status, the newest 100 by code.
const char* const kSqlOSCliente = PORTAL_OS_COLUNAS
    " FROM servico.os o"
    " WHERE o.codemp = :idemp AND o.codcli = :codcli"
    " ORDER BY o.cod DESC"
    " LIMIT 100";

// The company and customer tests here are what ties a requested code to its owner. The queries for
// lines and history below filter by :cod alone and rely on this one having found a row.
const char* const kSqlOSObter = PORTAL_OS_COLUNAS
    ", COALESCE(o.eqp_serieplc, '') AS serie"
    " FROM servico.os o"
    " WHERE o.cod = :cod AND o.codemp = :idemp AND o.codcli = :codcli";

// Parts and services share their line shape; the table comes from this list only.
#define PORTAL_OS_LINHAS(tabela)                                                                                  \
  "SELECT COALESCE(NULLIF(p.nome, ''), NULLIF(l.hist, ''), '') AS nome,"                                          \
  " CAST(COALESCE(l.qtde, 0) AS float8) AS quantidade, CAST(COALESCE(l.vlrunit, 0) AS float8) AS valor_unitario," \
  " CAST(COALESCE(l.vlrtot, 0) AS float8) AS total"                                                               \
  " FROM " tabela                                                                                                 \
  " l"                                                                                                            \
  " LEFT JOIN estoque.prdto p ON p.cod = l.codprod"                                                               \
  " WHERE l.idos = :cod"                                                                                          \
  " ORDER BY l.cod"

// Both expand to the same columns. The product's name comes first, then the line's own text when
// the product is missing or unnamed; the LEFT JOIN keeps lines that have no product.
const char* const kSqlOSItens = PORTAL_OS_LINHAS("servico.ositens");
const char* const kSqlOSServicos = PORTAL_OS_LINHAS("servico.ossrv");

// The order's history is its status messages (servico.tbupdmsn).
const char* const kSqlOSTimeline =
    "SELECT COALESCE(to_char(t.dtacd, 'DD/MM/YYYY HH24:MI'), '') AS data, COALESCE(m.nome, '') AS etapa,"
    " COALESCE(t.obs, '') AS observacao"
    " FROM servico.tbupdmsn t"
    " LEFT JOIN vendas.vndmsn m ON m.id = t.idmsn"
    " WHERE t.idos = :cod"
    " ORDER BY t.dtacd, t.id";

// One filter for the list and the totals, so both speak of the same customer's titles. A change to
// only one of them would make the sums disagree with the rows.
#define PORTAL_TITULOS_CLIENTE                                                  \
  " FROM financeiro.tb001"                                                      \
  " WHERE idemp = :idemp AND tiplnc = 'C' AND tipfav = 'C' AND idfav = :codcli" \
  " AND COALESCE(status, '') <> 'L'"

// A title is overdue when its due date is before today and a balance remains: one due today is
// not, and one without a date gives false through the outer COALESCE. NULLS LAST is needed because
// PostgreSQL puts nulls first in descending order.
const char* const kSqlTitulosCliente =
    "SELECT id, COALESCE(ndoc, '') AS documento, COALESCE(histcmp, '') AS historico,"
    " COALESCE(to_char(dtavnc, 'DD/MM/YYYY'), '') AS vencimento, CAST(COALESCE(vlr, 0) AS float8) AS valor,"
    " CAST(COALESCE(vlrsld, 0) AS float8) AS saldo, COALESCE(status, '') AS status,"
    " COALESCE(dtavnc < CURRENT_DATE AND COALESCE(vlrsld, 0) > 0, false) AS vencido" PORTAL_TITULOS_CLIENTE
    " ORDER BY dtavnc DESC NULLS LAST, id DESC"
    " LIMIT 100";

// Sums the whole set, not just the 100 titles listed. With 100.00 due yesterday and 50.00 due
// tomorrow, both in status 'A', aberto is 150.00 and vencido 100.00, so the second is part of the
// first. A sum over no rows is NULL and is turned into 0.
const char* const kSqlResumoTitulos =
    "SELECT CAST(COALESCE(SUM(vlrsld) FILTER (WHERE status IN ('A', 'P', 'I')), 0) AS float8) AS aberto,"
    " CAST(COALESCE(SUM(vlrsld) FILTER (WHERE status IN ('A', 'P', 'I') AND dtavnc < CURRENT_DATE), 0)"
    " AS float8) AS vencido" PORTAL_TITULOS_CLIENTE;

// A document is the customer's when its recipient document without mask is
// the customer's CNPJ (legal entity; letters compared in capitals) or CPF; an
// empty document matches nothing. Authorised: status 100, or a situation
// saying so.
#define PORTAL_DOC_CLIENTE_SEM_MASCARA                                                         \
  " upper(regexp_replace(COALESCE(CASE WHEN c.stafisjrd = 'J' THEN c.cgc ELSE c.cpf END, '')," \
  " '[^0-9A-Za-z]', '', 'g'))"
// Documents are tied to the customer by document number and not by code, so both sides are
// stripped and raised the same way. Without the test against '' a customer with no number would
// match each document that has no recipient number. The queries built on it must bind :idemp and
// :codcli.
#define PORTAL_DOCS_CLIENTE                                         \
  " FROM nfe.nfe n"                                                 \
  " JOIN geral.clientes c ON c.cod = :codcli AND c.codemp = :idemp" \
  " WHERE n.idemp = :idemp AND COALESCE(n.status, 'A') <> 'L'"      \
  " AND" PORTAL_DOC_CLIENTE_SEM_MASCARA                             \
  " <> ''"                                                          \
  " AND upper(regexp_replace(COALESCE(n.cli_cnpjcpf, ''), '[^0-9A-Za-z]', '', 'g')) =" PORTAL_DOC_CLIENTE_SEM_MASCARA

// The outer parentheses matter: kSqlDocumentoAutorizado joins this with AND, which binds tighter
// than OR, and without them the second test alone would let through documents of other customers.
#define PORTAL_DOC_AUTORIZADO "(COALESCE(n.cstat, 0) = 100 OR LOWER(COALESCE(n.situacao, '')) LIKE '%autoriz%')"

// A missing model counts as 55, and just 65 is shown as NFC-e. possui_pdf needs both authorisation
// and a stored XML, because the DANFE is drawn from that XML: an unauthorised document with its
// XML gives possui_pdf 0 and possui_xml 1.
const char* const kSqlDocumentosCliente =
    "SELECT n.id, CASE WHEN TRIM(COALESCE(n.mod, '55')) = '65' THEN 'NFC-e' ELSE 'NF-e' END AS tipo,"
    " CASE WHEN TRIM(COALESCE(n.mod, '55')) = '65' THEN 65 ELSE 55 END AS modelo,"
    " COALESCE(n.nnf, 0) AS numero, COALESCE(n.serie, 1) AS serie, COALESCE(n.idnfe, '') AS chave,"
    " COALESCE(n.nprot, '') AS protocolo, COALESCE(to_char(n.demi, 'DD/MM/YYYY'), '') AS emissao,"
    " CAST(COALESCE(n.vl_doc, 0) AS float8) AS total,"
    " CASE WHEN " PORTAL_DOC_AUTORIZADO
    " THEN 'AUTORIZADO' ELSE UPPER(COALESCE(n.situacao, '')) END"
    " AS status_fiscal,"
    " CASE WHEN " PORTAL_DOC_AUTORIZADO
    " AND COALESCE(n.nfexml, '') <> '' THEN 1 ELSE 0 END AS possui_pdf,"
    " CASE WHEN COALESCE(n.nfexml, '') <> '' THEN 1 ELSE 0 END AS possui_xml" PORTAL_DOCS_CLIENTE
    " ORDER BY n.demi DESC NULLS LAST, n.id DESC"
    " LIMIT 100";

// Repeats the customer filter of the list, so an id taken from elsewhere finds nothing. It has no
// test for the XML, which lets ProcessDocumentoPDF give a message of its own when that is missing.
const char* const kSqlDocumentoAutorizado =
    "SELECT CASE WHEN TRIM(COALESCE(n.mod, '55')) = '65' THEN 65 ELSE 55 END AS modelo,"
    " COALESCE(n.nfexml, '') AS nfexml" PORTAL_DOCS_CLIENTE " AND n.id = :id AND " PORTAL_DOC_AUTORIZADO;

// ambiente is 1 only when operacional is the text 'true'; another value, or NULL, gives 2. The
// certificate and its password are read to be passed to the fiscal service and must not be copied
// into an answer.
const char* const kSqlEmpresaFiscal =
    "SELECT COALESCE(cert_base64, '') AS cert_base64, COALESCE(pwdcert, '') AS pwdcert, COALESCE(uf, '') AS uf,"
    " COALESCE(cnpj, '') AS cnpj, CASE WHEN operacional = 'true' THEN 1 ELSE 2 END AS ambiente"
    " FROM empresa"
    " WHERE cod = :idemp";

}  // namespace

// Common path of the simple lists: resolve the customer, then run `sql` with the session's company
// and customer bound. The request's parameters do not reach it, so a caller cannot ask for someone
// else's rows. `sql` must use both :idemp and :codcli, and `flag` must be a column of
// kSqlClienteDaSessao.
TServerResponsePtr TCommandPortal::ListaDoCliente(const char* flag, const char* refusal, const char* sql,
                                                  const char* message) {
  TClientePortal v;
  TServerResponsePtr recusa;
  if (!ClienteDaSessao(flag, refusal, v, recusa)) return recusa;
  auto reply = Ok(message);
  reply->AddWireMember("items", ExecuteRows(sql, {"idemp", v.IdEmp, "codcli", v.CodCli}));
  return reply;
}

// Ignores the request entirely: the page size and the order are fixed in the query.
TServerResponsePtr TCommandPortal::ProcessPedidosListar(const json::object&) {
  return ListaDoCliente("habilitar_pedidos", "Consulta de pedidos não habilitada", kSqlPedidosCliente,
                        "Pedidos carregados");
}

TServerResponsePtr TCommandPortal::ProcessOSListar(const json::object&) {
  return ListaDoCliente("habilitar_os", "Acompanhamento de OS não habilitado", kSqlOSCliente,
                        "Ordens de serviço carregadas");
}

TServerResponsePtr TCommandPortal::ProcessOSObter(const json::object& params) {
  TClientePortal v;
  TServerResponsePtr recusa;
  // The flag's refusal has the same text as an invalid code below, so the two cases read alike to
  // the caller.
  if (!ClienteDaSessao("habilitar_os", "OS inválida", v, recusa)) return recusa;
  const int32_t cod = GetIntField(params, "cod", 0);
  if (cod < 1) throw std::runtime_error("OS inválida");
  json::array os = ExecuteQuery(kSqlOSObter, {"cod", cod, "idemp", v.IdEmp, "codcli", v.CodCli});
  // Must stay ahead of the three queries below, which go by code alone. A code that belongs to
  // another customer ends here with the same message as one that does not exist.
  if (os.empty()) throw std::runtime_error("OS não encontrada para este cliente");
  auto reply = Ok("Detalhes da OS carregados");
  JAdd(reply->Data, "os", std::move(os.front()));
  reply->AddWireMember("itens", ExecuteRows(kSqlOSItens, {"cod", cod}));
  reply->AddWireMember("servicos", ExecuteRows(kSqlOSServicos, {"cod", cod}));
  reply->AddWireMember("timeline", ExecuteRows(kSqlOSTimeline, {"cod", cod}));
  return reply;
}

TServerResponsePtr TCommandPortal::ProcessFinanceiro(const json::object&) {
  TClientePortal v;
  TServerResponsePtr recusa;
  if (!ClienteDaSessao("habilitar_financeiro", "Consulta financeira não habilitada", v, recusa)) return recusa;
  // Both queries bind the same pair, which keeps the totals and the list on one customer.
  const TSqlParams chave{"idemp", v.IdEmp, "codcli", v.CodCli};
  json::array resumo = ExecuteQuery(kSqlResumoTitulos, chave);
  auto reply = Ok("Situação financeira carregada");
  reply->AddWireMember("items", ExecuteRows(kSqlTitulosCliente, chave));
  // A SUM without GROUP BY returns one row even when no title matches, so a customer without
  // titles gets zeros; the empty object is a guard.
  JAdd(reply->Data, "resumo", resumo.empty() ? json::value(json::object{}) : std::move(resumo.front()));
  return reply;
}

TServerResponsePtr TCommandPortal::ProcessDocumentos(const json::object&) {
  return ListaDoCliente("habilitar_documentos", "Documentos fiscais não habilitados", kSqlDocumentosCliente,
                        "Documentos fiscais carregados");
}

// Finds the authorised document among the customer's own, joins its XML with the company's fiscal
// data, has the NF-e service draw the DANFE and returns PDF and XML together. Each missing piece
// stops it with its own message before the service is called.
TServerResponsePtr TCommandPortal::ProcessDocumentoPDF(const json::object& params) {
  TClientePortal v;
  TServerResponsePtr recusa;
  if (!ClienteDaSessao("habilitar_documentos", "Documento fiscal inválido", v, recusa)) return recusa;
  const int32_t id = GetIntField(params, "id", 0);
  if (id < 1) throw std::runtime_error("Documento fiscal inválido");
  json::array docs = ExecuteQuery(kSqlDocumentoAutorizado, {"idemp", v.IdEmp, "codcli", v.CodCli, "id", id});
  // Not found, not the customer's and not authorised are answered alike, so the message reveals
  // nothing about other customers' documents.
  if (docs.empty()) throw std::runtime_error("Documento não encontrado ou não autorizado");
  // Refers to the row inside `docs`, which therefore has to outlive the building of the request.
  const json::object& doc = docs.front().as_object();
  const std::string xml = JStr(doc, "nfexml");
  // Trim also catches an XML made up only of blanks, which the list's test against '' counts as
  // present.
  if (Trim(xml).empty()) throw std::runtime_error("XML da NF-e não está armazenado. Solicite reemissão ao emitente.");
  json::array empresa = ExecuteQuery(kSqlEmpresaFiscal, {"idemp", v.IdEmp});
  if (empresa.empty()) throw std::runtime_error("Empresa não configurada para emissão fiscal");
  const json::object& e = empresa.front().as_object();

  json::object req;
  JAdd(req, "nfexml", json::string(xml));
  JAdd(req, "formato", "A4");
  JAdd(req, "modelo", JInt(doc, "modelo"));
  JAdd(req, "tenant_id", v.IdEmp);
  // The company's certificate, password, state and CNPJ go to the service alone; the answer below
  // is built from a new object that holds just the PDF, the XML and its file name.
  JAdd(req, "cert_base64", json::string(JStr(e, "cert_base64")));
  JAdd(req, "cert_senha", json::string(JStr(e, "pwdcert")));
  JAdd(req, "uf", json::string(JStr(e, "uf")));
  JAdd(req, "cnpj", json::string(JStr(e, "cnpj")));
  JAdd(req, "ambiente", JInt(e, "ambiente"));
  const std::string logo = LogoDanfe(v.IdEmp);
  // Without a logo the member is left out instead of being sent empty.
  if (!logo.empty()) JAdd(req, "logo_base64", json::string(logo));

  TServerResponsePtr r = TServicoNFe(*this).Danfe(req);
  // A failure of the service is raised again with its own message, so it reaches the caller
  // through RunAction like the other errors of the module.
  if (r->Status != TRequestStatus::rsSuccess) throw std::runtime_error(r->Message);
  const std::string pdf = JStr(r->Data, "pdf_base64");
  // A success without a PDF is treated as a failure, since the caller would otherwise receive an
  // empty file.
  if (pdf.empty()) throw std::runtime_error("Tordix não retornou o PDF");

  json::object data;
  JAdd(data, "pdf_base64", json::string(pdf));
  JAdd(data, "xml", json::string(xml));
  // Named after the database id and not the fiscal number: id 42 gives "nfe_42.xml".
  JAdd(data, "xml_filename", json::string("nfe_" + std::to_string(id) + ".xml"));
  return Ok("DANFE gerado com segurança", std::move(data));
}

}  // namespace velmar
