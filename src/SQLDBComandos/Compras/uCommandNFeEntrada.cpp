/*
 * Keeps a company's local store of incoming NF-e documents and acts on them. Documents enter
 * through the fiscal service, by NSU cursor or by key, and through an uploaded XML; both ways lock
 * on the company and key, so one key is updated rather than stored twice. A stored complete XML
 * can then be turned into a draft goods receipt with supplier and items. Manifestations travel the
 * other way: the event is sent first, its outcome is classified, and only a registered or already
 * held event goes on to the callers' own handling. Execute maps the command names to these
 * methods, which share the current company and its fiscal data.
 */
#include "SQLDBComandos/Compras/uCommandNFeEntrada.h"

#include "Core/uDocumentosBR.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Compras/uNFeXml.h"
#include "SQLDBComandos/uRowChanges.h"
#include "uLogger.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <stdexcept>

namespace velmar {

namespace {

// Stands for the start of the distribution. It is also the default for a missing NSU in an answer,
// and ProcessSincronizar stops when ultNSU equals it.
constexpr const char* kNsuZero = "000000000000000";
// Bounds the calls made within one request; when the service still has more after the last one,
// the reply sets tem_mais and the user continues with another request.
constexpr int kMaxChamadasSync = 5;

// ---- Store ----

const char* const kSqlFiltroDocumentos =
    " FROM nfe.distribuicao_documentos d"
    " WHERE d.idemp = :codemp"
    " AND (CAST(:tipo_documento AS text) = '' OR d.tipo_documento = :tipo_documento)"
    " AND (CAST(:situacao AS text) = '' OR strpos(LOWER(COALESCE(d.situacao, '')), LOWER(:situacao)) > 0)"
    " AND (CAST(:dataini AS text) = '' OR d.dh_emissao::date >= CAST(:dataini AS date))"
    " AND (CAST(:datafim AS text) = '' OR d.dh_emissao::date <= CAST(:datafim AS date))"
    " AND (CAST(:busca AS text) = ''"
    " OR strpos(LOWER(COALESCE(d.xnome, '')), :busca) > 0 OR strpos(LOWER(COALESCE(d.cnpj, '')), :busca) > 0"
    " OR strpos(LOWER(COALESCE(d.chave, '')), :busca) > 0 OR strpos(LOWER(COALESCE(d.nsu, '')), :busca) > 0)";

// Only the column list: ProcessListar appends kSqlFiltroDocumentos, so the subqueries depend on
// its alias d. The latest manifestation is the one sent last, with the higher id deciding between
// equal times.
const char* const kSqlListarDocumentos =
    "SELECT d.id, d.nsu, d.schema, d.chave, d.cnpj, d.xnome, d.tipo_documento,"
    " TO_CHAR(d.dh_emissao, 'DD/MM/YYYY HH24:MI') AS dh_emissao, COALESCE(d.valor, 0) AS valor,"
    " d.situacao, d.protocolo, d.tipo_evento, COALESCE(d.descr_evento, '') AS descr_evento,"
    " TO_CHAR(d.data_inclusao, 'DD/MM/YYYY HH24:MI') AS data_inclusao,"
    " (SELECT m.tipo_manifestacao FROM nfe.manifestacoes_enviadas m"
    "   WHERE m.idemp = d.idemp AND m.chave = d.chave ORDER BY m.data_envio DESC, m.id DESC LIMIT 1)"
    " AS ultima_manifestacao,"
    " (SELECT e.id FROM compras.entrada e WHERE e.idemp = d.idemp AND e.chnfe = d.chave ORDER BY e.id LIMIT 1)"
    " AS entrada_compra_id";

// The only one of the two readers that returns the XML itself; the list leaves it out because it
// can be large and is repeated for up to 200 rows.
const char* const kSqlBuscarDocumento =
    "SELECT d.id, d.nsu, d.schema, d.chave, d.cnpj, d.xnome, d.tipo_documento,"
    " TO_CHAR(d.dh_emissao, 'DD/MM/YYYY HH24:MI') AS dh_emissao,"
    " TO_CHAR(d.dh_recebimento, 'DD/MM/YYYY HH24:MI') AS dh_recebimento,"
    " TO_CHAR(d.data_inclusao, 'DD/MM/YYYY HH24:MI') AS data_inclusao,"
    " (SELECT e.id FROM compras.entrada e WHERE e.idemp = d.idemp AND e.chnfe = d.chave ORDER BY e.id LIMIT 1)"
    " AS entrada_compra_id,"
    " d.valor, d.situacao, d.protocolo, d.tipo_evento, d.descr_evento,"
    " TO_CHAR(d.dh_evento, 'DD/MM/YYYY HH24:MI') AS dh_evento, d.nprot_evento, d.xml_descompactado"
    " FROM nfe.distribuicao_documentos d"
    " WHERE d.id = :id AND d.idemp = :idemp";

// The company is part of the condition, so an id of another company deletes nothing and is
// answered as not found.
const char* const kSqlExcluirDocumento = "DELETE FROM nfe.distribuicao_documentos WHERE id = :id AND idemp = :idemp";

// If older data holds a key more than once, the lowest id is the row that receives the updates,
// each time the same one.
const char* const kSqlDocumentoPorChave =
    "SELECT id FROM nfe.distribuicao_documentos WHERE chave = :chave AND idemp = :idemp ORDER BY id LIMIT 1";
// Used only for a document without a 44-character key, such as one known by its NSU alone.
const char* const kSqlDocumentoPorNsu =
    "SELECT id FROM nfe.distribuicao_documentos WHERE nsu = :nsu AND idemp = :idemp ORDER BY id LIMIT 1";

// Empty values never overwrite, and a stored complete NF-e never gives way
// to a summary.
const char* const kSqlAtualizarDocumento =
    "UPDATE nfe.distribuicao_documentos SET"
    " situacao = CASE WHEN CAST(:situacao AS text) <> '' THEN :situacao ELSE situacao END,"
    " protocolo = CASE WHEN CAST(:protocolo AS text) <> '' THEN :protocolo ELSE protocolo END,"
    " valor = CASE WHEN CAST(:valor AS numeric) <> 0 THEN CAST(:valor AS numeric) ELSE valor END,"
    " xml_descompactado = CASE WHEN CAST(:xml AS text) = '' THEN xml_descompactado"
    "   WHEN COALESCE(xml_descompactado, '') ~ '<([A-Za-z0-9_.-]+:)?nfeProc[[:space:]>]'"
    "    AND CAST(:resumo AS boolean) THEN xml_descompactado"
    "   ELSE :xml END"
    " WHERE id = :id";

// The value arrives as two-decimal text and is cast here. Empty issuer fields and an empty issue
// date become NULL, since an empty text cannot be cast to a timestamp.
const char* const kSqlInserirDocumento =
    "INSERT INTO nfe.distribuicao_documentos (idemp, id_consulta, nsu, schema, chave, cnpj, xnome, tipo_documento,"
    " dh_emissao, valor, situacao, protocolo, tipo_evento, descr_evento, xml_descompactado, dh_recebimento,"
    " data_inclusao)"
    " VALUES (:idemp, :id_consulta, :nsu, :schema, :chave, NULLIF(:cnpj, ''), NULLIF(:xnome, ''), :tipo_documento,"
    " CAST(NULLIF(:dh_emissao, '') AS timestamp), CAST(:valor AS numeric), :situacao, :protocolo, :tipo_evento,"
    " :descr_evento, :xml, NOW(), NOW())";

// One row per answer that brought documents; the returned id goes into their id_consulta. The LEFT
// calls cut long texts to 255 and 20 characters instead of passing them on whole.
const char* const kSqlCriarConsulta =
    "INSERT INTO nfe.distribuicao_dfe (idemp, cstat, xmotivo, ultnsu, maxnsu)"
    " VALUES (:idemp, :cstat, LEFT(:xmotivo, 255), LEFT(:ultnsu, 20), LEFT(:maxnsu, 20))"
    " RETURNING id";

// No row and an empty ult_nsu mean different things to ProcessSincronizar: no row is a first run,
// an empty value is a cursor at zero.
const char* const kSqlLerCursor =
    "SELECT COALESCE(ult_nsu, '') AS ult_nsu FROM nfe.sincronizacao_cursor WHERE idemp = :idemp";
// Each company has a single cursor row, so the first save inserts it and later ones overwrite it.
// ON CONFLICT needs the unique idemp to work.
const char* const kSqlSalvarCursor =
    "INSERT INTO nfe.sincronizacao_cursor (idemp, ult_nsu, dtasincronizacao) VALUES (:idemp, :ult_nsu, NOW())"
    " ON CONFLICT (idemp) DO UPDATE SET ult_nsu = EXCLUDED.ult_nsu, dtasincronizacao = NOW()";

// ---- XML import ----

const char* const kSqlAtualizarDocumentoXml =
    "UPDATE nfe.distribuicao_documentos SET xml_descompactado = :xml, schema = 'nfeProc',"
    " cnpj = NULLIF(:cnpj, ''), xnome = NULLIF(:xnome, ''), valor = CAST(:valor AS numeric), protocolo = :protocolo,"
    " situacao = CASE WHEN CAST(:cstat AS text) = '100' THEN 'Autorizado' ELSE situacao END"
    " WHERE id = :id";
// An upload has no service answer behind it, so this row stands in its place and gives the
// document the id_consulta that downloaded ones also have.
const char* const kSqlConsultaDoArquivo =
    "INSERT INTO nfe.distribuicao_dfe (idemp, cstat, xmotivo) VALUES (:idemp, 138, 'Importado de arquivo XML')"
    " RETURNING id";
// An uploaded file has no NSU and is stored with '0', the value SalvarDocumento also treats as
// none. The status 100 of the protocol makes it 'Autorizado'; any other gives 'Desconhecido'.
const char* const kSqlInserirDocumentoXml =
    "INSERT INTO nfe.distribuicao_documentos (id_consulta, idemp, nsu, schema, chave, cnpj, xnome, dh_emissao, valor,"
    " tipo_documento, situacao, protocolo, xml_descompactado, dh_recebimento, data_inclusao)"
    " VALUES (:id_consulta, :idemp, '0', 'nfeProc', :chave, NULLIF(:cnpj, ''), NULLIF(:xnome, ''),"
    " CAST(:dh_emissao AS timestamp), CAST(:valor AS numeric), 'NFe',"
    " CASE WHEN CAST(:cstat AS text) = '100' THEN 'Autorizado' ELSE 'Desconhecido' END, :protocolo, :xml,"
    " NOW(), NOW())"
    " RETURNING id";

// ---- Purchase-entry draft ----

const char* const kSqlDocumentoParaEntrada =
    "SELECT COALESCE(schema, '') AS schema, COALESCE(chave, '') AS chave, COALESCE(xml_descompactado, '') AS xml"
    " FROM nfe.distribuicao_documentos WHERE id = :id AND idemp = :idemp";
// The cgc column is always compared, the cpf column only when the :cpf flag says the issuer is a
// person. :doc must come without its mask, since the stored side is stripped in the query.
const char* const kSqlFornecedorPorDocumento =
    "SELECT cod FROM geral.frndor"
    " WHERE codemp = :idemp AND (UPPER(regexp_replace(COALESCE(cgc, ''), '[^0-9A-Za-z]', '', 'g')) = :doc"
    " OR (CAST(:cpf AS boolean) AND regexp_replace(COALESCE(cpf, ''), '[^0-9]', '', 'g') = :doc))"
    " ORDER BY cod LIMIT 1";
// The caller fills exactly one of the two documents, and a non-empty cpf is what marks the
// supplier 'F' instead of 'J'.
const char* const kSqlCriarFornecedor =
    "INSERT INTO geral.frndor (codemp, nome, cgc, cpf, stafisjrd, dtacad)"
    " VALUES (:idemp, :nome, NULLIF(:cgc, ''), NULLIF(:cpf, ''), CASE WHEN :cpf <> '' THEN 'F' ELSE 'J' END,"
    " CURRENT_DATE)"
    " RETURNING cod";
// The draft's header takes no totals from the document. It is created as 'R' and stays so until
// kSqlStatusRascunho, at the end of the same transaction.
const char* const kSqlInserirEntradaRascunho =
    "INSERT INTO compras.entrada (idemp, origem, tipo, status, idfrn, nome_frn, ndoc, dtaentrada, dtaemissao, chnfe,"
    " obs, dtacd)"
    " VALUES (:idemp, 'NFE', 'COM_NF', 'R', :idfrn, :nome_frn, :ndoc, CURRENT_DATE,"
    " CAST(NULLIF(:dtaemissao, '') AS date), NULLIF(:chnfe, ''), 'Importado de NF-e via DFe', NOW())"
    " RETURNING id";
// The bar code among the products the company sees, its own first.
const char* const kSqlProdutoPorCodigoBarras =
    "SELECT cod FROM estoque.prdto"
    " WHERE codbrras = :gtin AND (codemp = :idemp OR multemp = 'T')"
    " ORDER BY (codemp = :idemp) DESC, cod LIMIT 1";
// The product code alone decides three columns: above zero the item is MATCH_EXACT by 'gtin',
// while 0 gives a NULL product, PENDING and no matcher. An empty :vprod makes the line value
// quantity times unit value, so 2.5 at 3.33 becomes ROUND(8.325, 2) = 8.33.
const char* const kSqlInserirItemRascunho =
    "INSERT INTO compras.entrada_itens (identrada, orig_codigo, orig_desc, orig_gtin, orig_ncm, orig_unidade,"
    " orig_qtde, orig_vlrunit, codprd, resolver_status, resolver_matched_by, qtde, vlrunit, vlrtot)"
    " VALUES (:identrada, :codigo, :desc, :gtin, :ncm, :unidade, CAST(:qtde AS numeric), CAST(:vlrunit AS numeric),"
    " NULLIF(:codprd, 0), CASE WHEN :codprd > 0 THEN 'MATCH_EXACT' ELSE 'PENDING' END,"
    " CASE WHEN :codprd > 0 THEN 'gtin' END, CAST(:qtde AS numeric), CAST(:vlrunit AS numeric),"
    " COALESCE(CAST(NULLIF(:vprod, '') AS numeric), ROUND(CAST(:qtde AS numeric) * CAST(:vlrunit AS numeric), 2)))";
// Reads the items as stored, so it must run after the last one is inserted. A single pending item
// gives 'P'; a receipt without items has none pending and becomes 'A'.
const char* const kSqlStatusRascunho =
    "UPDATE compras.entrada e SET status = CASE WHEN EXISTS (SELECT 1 FROM compras.entrada_itens i"
    " WHERE i.identrada = e.id AND i.resolver_status = 'PENDING') THEN 'P' ELSE 'A' END"
    " WHERE e.id = :id";

// ---- Manifestation ----

const char* const kSqlRegistrarManifestacao =
    "INSERT INTO nfe.manifestacoes_enviadas (idemp, chave, tipo_manifestacao, status_retorno, motivo, protocolo,"
    " dh_registro, data_envio)"
    " VALUES (:idemp, :chave, :tipo, :cstat, :motivo, :protocolo, CAST(NULLIF(:dh, '') AS timestamp), NOW())";
// Carries no LIMIT: every row the company holds for the key takes the new situation, not just the
// one the look-ups would pick.
const char* const kSqlSituacaoManifestada =
    "UPDATE nfe.distribuicao_documentos SET situacao = :situacao WHERE chave = :chave AND idemp = :idemp";
// Sends recorded at the same moment are ordered by id, so the newest still comes first.
const char* const kSqlListarManifestacoes =
    "SELECT id, tipo_manifestacao, status_retorno, motivo, COALESCE(protocolo, '') AS protocolo,"
    " TO_CHAR(dh_registro, 'DD/MM/YYYY HH24:MI') AS dh_registro,"
    " TO_CHAR(data_envio, 'DD/MM/YYYY HH24:MI') AS data_envio"
    " FROM nfe.manifestacoes_enviadas"
    " WHERE chave = :chave AND idemp = :idemp"
    " ORDER BY data_envio DESC, id DESC";

// Accepts a JSON number in any of its three storage forms; 100 and 100.0 arrive as different
// kinds. A missing member or a text such as "12.50" gives 0, which SalvarDocumento reads as a gap
// to fill from the XML.
double Numero(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v) return 0;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return 0;
}

// "2024-05-10T08:30:00-04:00" → "2024-05-10 08:30:00".
std::string TimestampDeEmissao(const std::string& dh) {
  // Nineteen characters end just after the seconds, which drops the zone offset: the local time of
  // issue is stored without conversion. A text without a time, or an empty one, passes through
  // unchanged.
  std::string s = dh.substr(0, 19);
  if (const size_t t = s.find('T'); t != std::string::npos) s[t] = ' ';
  return s;
}

// For a CPF only, since the letters a CNPJ may hold would be dropped: "123.456.789-09" becomes
// "12345678909".
std::string SoDigitos(const std::string& s) {
  std::string r;
  for (char c : s)
    if (c >= '0' && c <= '9') r += c;
  return r;
}

// The issuer's document, inside <emit> when there is one (a summary or an
// event carries it at the top).
std::string DocumentoDoEmitente(const TXmlDoc& xml, bool& cpf) {
  // The flag is set on every path, so callers need not prepare it. It becomes true only when there
  // is no CNPJ and a CPF was found; with neither, the result is empty and the flag stays false.
  cpf = false;
  std::string doc = nfexml::TagDoGrupo(xml, "emit", "CNPJ");
  if (doc.empty()) {
    doc = nfexml::TagDoGrupo(xml, "emit", "CPF");
    cpf = !doc.empty();
  }
  return doc;
}

// Why the issuer's document cannot be taken; empty when it can (or there is
// none).
std::string DocumentoInvalido(const std::string& doc, bool cpf) {
  // An empty document passes, so callers that need one must test for it themselves. The text
  // returned is ready for the user; ProcessImportarXml refuses with it and ProcessGerarEntrada
  // throws it.
  if (doc.empty()) return {};
  if (cpf) return CpfValido(doc) ? std::string() : "CPF do emitente inválido: " + doc;
  return CnpjValido(doc) ? std::string() : "CNPJ do emitente inválido: " + doc;
}

// The decimal text of a tag as the database reads it exactly; "0" when it is
// no number.
std::string Decimal(const std::string& t) { return nfexml::DecimalExato(t); }

// The same, empty when the text holds no number.
std::string DecimalOuVazio(const std::string& t) {
  // Keeps "0" and no number apart, because an empty vprod makes the item INSERT compute the line
  // value, while a zero would be stored as the value.
  bool ok = false;
  nfexml::LerDecimal(t, &ok);
  return ok ? nfexml::DecimalExato(t) : std::string();
}

std::string Booleano(bool b) { return b ? "True" : "False"; }

// The codigo member lets the client tell an incomplete or wrong file from other errors without
// reading the message.
TServerResponsePtr XmlIncompleto(const std::string& msg) {
  json::object d;
  d["codigo"] = "XML_NFE_NAO_COMPLETO";
  return Reply(TRequestStatus::rsError, msg, std::move(d));
}

}  // namespace

// Accepts the two forms an answer may bring and gives text the database can cast: "10/05/2024
// 08:30:00" becomes "2024-05-10 08:30:00". Anything it does not recognise gives an empty text,
// which kSqlRegistrarManifestacao stores as NULL.
std::string IsoDateTimeFromBR(const std::string& text) {
  if (text.size() < 10) return {};
  // Reading text[4] is allowed because of the length test above. An ISO text keeps its 'T' and
  // loses only what follows the seconds, such as the zone offset.
  if (text[0] >= '0' && text[0] <= '9' && text[4] == '-') return text.substr(0, 19);
  const size_t blank = text.find(' ');
  const std::string data = text.substr(0, blank);
  const std::string hora = blank == std::string::npos ? std::string() : text.substr(blank + 1);
  std::vector<std::string> partes;
  size_t de = 0;
  // Splits the date at its slashes and also keeps the part after the last one, so "10/05/2024"
  // gives "10", "05" and "2024", joined in reverse order below.
  while (true) {
    const size_t barra = data.find('/', de);
    partes.push_back(data.substr(de, barra == std::string::npos ? std::string::npos : barra - de));
    if (barra == std::string::npos) break;
    de = barra + 1;
  }
  // Without three parts there is no year to put first, and partes[2] would read past the end.
  if (partes.size() < 3) return {};
  std::string r = partes[2] + "-" + partes[1] + "-" + partes[0];
  if (!hora.empty()) r += " " + hora;
  return r;
}

// The table ties each command name to its method and to the text that introduces its errors; a new
// command needs only a new line here. Dispatch gives back null for a name outside the table, which
// is answered as an invalid command.
TServerResponsePtr TCommandNFeEntrada::Execute(const std::string& command, const json::object& params) {
  Logger().Debug("TCommandNFeEntrada: " + LogValue(command));
  static constexpr TAction<TCommandNFeEntrada> kAcoes[] = {
      {"nfeentrada.listar", &TCommandNFeEntrada::ProcessListar, "Erro ao listar NF-e de entrada: "},
      {"nfeentrada.buscar", &TCommandNFeEntrada::ProcessBuscar, "Erro ao buscar documento: "},
      {"nfeentrada.manifestacoes", &TCommandNFeEntrada::ProcessManifestacoes, "Erro ao buscar manifestações: "},
      {"nfeentrada.sincronizar", &TCommandNFeEntrada::ProcessSincronizar, "Erro na sincronização: "},
      {"nfeentrada.buscar_chave", &TCommandNFeEntrada::ProcessBuscarChave, "Erro ao buscar por chave: "},
      {"nfeentrada.importar_xml", &TCommandNFeEntrada::ProcessImportarXml, "Erro ao importar XML: "},
      {"nfeentrada.enviar_ciencia", &TCommandNFeEntrada::ProcessEnviarCiencia, "Erro ao enviar Ciência: "},
      {"nfeentrada.manifestar", &TCommandNFeEntrada::ProcessManifestar, "Erro ao enviar manifestação: "},
      {"nfeentrada.excluir", &TCommandNFeEntrada::ProcessExcluir, "Erro ao excluir documento: "},
      {"nfeentrada.gerar_entrada", &TCommandNFeEntrada::ProcessGerarEntrada, "Erro ao gerar entrada: "},
  };
  if (TServerResponsePtr r = Dispatch(command, params, kAcoes)) return r;
  return Reply(TRequestStatus::rsInvalidCommand, "Comando não reconhecido: " + command);
}

TServerResponsePtr TCommandNFeEntrada::ProxyTordix(const std::string& path, const json::object& body,
                                                   TTordixChamada* chamada) {
  // Every call to the service passes here, so the company's fiscal data is loaded before the body
  // is completed with it. The chamada pointer is for callers that must know afterwards how far the
  // request got; the distribution calls leave it out.
  CarregarEmpresa();
  TTordixEmpresa empresa = EmpresaFiscal();
  // EmpresaFiscal is taken by value, so this default for a company without a state affects the
  // request alone.
  if (empresa.UF.empty()) empresa.UF = "MT";
  // Completed on a copy because the caller's body must stay as it was: ProcessBuscarChave sends
  // the same one twice.
  json::object completo = body;
  TTordixClient client(TordixProfileNFeEntrada(), FTordixURL);
  client.Complete(completo, empresa, CurrentCompanyID);
  return client.Post(path, completo, chamada);
}

// Failure is reported as 0 and not as an exception, so a consultation row that could not be
// written does not stop the download; the documents are then saved with id_consulta 0.
int64_t TCommandNFeEntrada::CriarConsulta(int64_t cstat, const std::string& xmotivo, const std::string& ultNsu,
                                          const std::string& maxNsu) {
  const TSqlQueryResult r = SafeExecuteQuery(kSqlCriarConsulta, {"idemp", CurrentCompanyID, "cstat", cstat, "xmotivo",
                                                                 xmotivo, "ultnsu", ultNsu, "maxnsu", maxNsu});
  if (!r.Success || r.Data.empty()) return 0;
  return JInt(r.Data.front().as_object(), "id");
}

void TCommandNFeEntrada::SalvarCursor(const std::string& cursor) {
  ExecuteCommand(kSqlSalvarCursor, {"idemp", CurrentCompanyID, "ult_nsu", cursor});
}

void TCommandNFeEntrada::SalvarDocumento(const json::object& doc, int64_t idConsulta) {
  // An NSU of "0" means none from here on, whether it came that way or was missing.
  std::string nsu = JStr(doc, "nsu");
  if (nsu.empty()) nsu = "0";
  const std::string schema = JStr(doc, "schema");
  const std::string chave = JStr(doc, "chave");
  std::string cnpj = JStr(doc, "cnpj");
  std::string xnome = JStr(doc, "xnome");
  std::string dhEmissao = JStr(doc, "dh_emissao");
  // Zero counts as unknown: it is looked for in the XML, and if it stays zero the update keeps the
  // value already stored.
  double valor = Numero(doc, "valor");
  std::string tipo = JStr(doc, "tipo_documento");
  if (tipo.empty()) tipo = "NFe";
  std::string situacao = JStr(doc, "situacao");
  std::string protocolo = JStr(doc, "protocolo");
  const std::string xml = JStr(doc, "xml_descompactado");

  // Gaps are filled from the XML, the issuer and the total from their groups.
  if (!xml.empty() && (cnpj.empty() || xnome.empty() || dhEmissao.empty() || valor == 0)) {
    // A JSON member is decoded text: its declaration names no encoding to apply.
    const TXmlDoc lido(xml, TXmlOrigemTexto::Unicode);
    // The issuer inside <emit> is tried first; a document without that group may still name its
    // party in a CNPJCPF tag.
    if (cnpj.empty()) {
      bool cpf = false;
      cnpj = DocumentoDoEmitente(lido, cpf);
      if (cnpj.empty()) cnpj = lido.Text("CNPJCPF");
    }
    if (xnome.empty()) xnome = nfexml::TagDoGrupo(lido, "emit", "xNome");
    if (dhEmissao.empty()) dhEmissao = lido.Text("dhEmi");
    if (valor == 0) valor = nfexml::NumeroDoGrupo(lido, "ICMSTot", "vNF");
    // Situation and protocol are read from the XML only inside this block, so a document whose
    // issuer, name, date and value all came filled keeps them as received. A code outside 1 to 4
    // leaves the situation empty, and an empty one never overwrites the stored text.
    if (situacao.empty()) {
      const std::string sit = lido.Text("cSitDFe");
      if (sit == "1")
        situacao = "Autorizado";
      else if (sit == "2")
        situacao = "Cancelado";
      else if (sit == "3")
        situacao = "Denegado";
      else if (sit == "4")
        situacao = "Encerrado";
    }
    if (protocolo.empty()) protocolo = lido.Text("nProt");
  }

  // Two fixed decimals give the database a plain number: 1234.5 becomes "1234.50". Zero becomes
  // "0.00", which the update compares with 0 and ignores.
  const std::string valorTexto = fmt::format("{:.2f}", valor);
  // A full key identifies the document best, and the NSU serves only when there is none. With
  // neither, no lock is taken and no search is made, and the document is simply inserted.
  const bool porChave = chave.size() == 44;
  const bool porNsu = !porChave && nsu != "0";
  TTransactionScope scope(*this);
  // The lock comes before the search, so two savers of one document cannot both find nothing and
  // both insert. ProcessImportarXml builds the same name for a key, which makes an upload and a
  // download of one NF-e wait for each other.
  if (porChave || porNsu)
    LockKey(fmt::format("nfeentrada.documento.{}.{}", CurrentCompanyID, porChave ? chave : "nsu." + nsu));
  json::array achado;
  if (porChave)
    achado = ExecuteQuery(kSqlDocumentoPorChave, {"chave", chave, "idemp", CurrentCompanyID});
  else if (porNsu)
    achado = ExecuteQuery(kSqlDocumentoPorNsu, {"nsu", nsu, "idemp", CurrentCompanyID});
  if (!achado.empty()) {
    // The root element tells a summary from a complete document, whatever the schema member says.
    // The flag lets kSqlAtualizarDocumento keep a stored nfeProc when only a resNFe arrives.
    const bool resumo = !xml.empty() && TXmlDoc(xml, TXmlOrigemTexto::Unicode).Root().Name() == "resNFe";
    // clang-format off
    ExecuteCommand(kSqlAtualizarDocumento, {"situacao", situacao, "protocolo", protocolo, "valor", valorTexto, "xml",
                                            xml, "resumo", resumo, "id", JInt(achado.front().as_object(), "id")});
    // clang-format on
  } else {
    // clang-format off
    ExecuteCommand(kSqlInserirDocumento, {"idemp",          CurrentCompanyID,
                                          "id_consulta",    idConsulta,
                                          "nsu",            nsu,
                                          "schema",         schema,
                                          "chave",          chave,
                                          "cnpj",           cnpj,
                                          "xnome",          xnome,
                                          "tipo_documento", tipo,
                                          "dh_emissao",     TimestampDeEmissao(dhEmissao),
                                          "valor",          valorTexto,
                                          "situacao",       situacao,
                                          "protocolo",      protocolo,
                                          "tipo_evento",    JStr(doc, "tipo_evento"),
                                          "descr_evento",   JStr(doc, "descr_evento"),
                                          "xml",            xml});
    // clang-format on
  }
  scope.Commit();
}

// ---- Store ---------------------------------------------------------------------

TServerResponsePtr TCommandNFeEntrada::ProcessListar(const json::object& params) {
  // The company may come from the request and starts as the current one. RequestCompany decides
  // whether the user may see it; the reply to a refusal is built by CompanyAccessRefused, so the
  // content of refused is not used.
  TServerResponse refused;
  int32_t codemp = CurrentCompanyID;
  if (!RequestCompany(params, "codemp", refused, codemp)) return CompanyAccessRefused();
  // The page size ends up between 1 and 200: 0 or a negative number gives 30 like a missing one,
  // and 500 gives 200. A negative offset counts as the first page, because PostgreSQL refuses one.
  int32_t limite = GetIntField(params, "limite", 30);
  if (limite < 1) limite = 30;
  if (limite > 200) limite = 200;
  int32_t offset = GetIntField(params, "offset", 0);
  if (offset < 0) offset = 0;
  // clang-format off
  const TSqlParams filtro{"codemp",   codemp,
                          "tipo_documento", ParamText(params, "tipo_documento"),
                          "situacao", ParamText(params, "situacao"),
                          "dataini",  ParamText(params, "dataini"),
                          "datafim",  ParamText(params, "datafim"),
                          "busca",    ToLower(ParamText(params, "busca"))};
  // clang-format on
  const int64_t total = ExecuteScalar(std::string("SELECT COUNT(*)") + kSqlFiltroDocumentos, filtro).AsInt64();
  // The count above takes the filter alone, and the page takes the same values plus limit and
  // offset. Both queries use the same filter text, so the total always describes the list being
  // paged.
  TSqlParams pagina = filtro;
  pagina.insert(pagina.end(), {"limite", limite, "offset", offset});
  TRowListPtr docs = ExecuteRows(std::string(kSqlListarDocumentos) + kSqlFiltroDocumentos +
                                     " ORDER BY d.dh_emissao DESC NULLS LAST, d.id DESC LIMIT :limite OFFSET :offset",
                                 pagina);
  // The reply must be built before the next line, which moves the rows away and leaves docs
  // without them to count.
  auto r = Ok(CountText("%d de %d documento(s)", static_cast<int64_t>(docs->Count()), total));
  r->AddWireMember("documentos", std::move(docs));
  r->Data["total"] = total;
  return r;
}

TServerResponsePtr TCommandNFeEntrada::ProcessBuscar(const json::object& params) {
  const int32_t id = GetIntField(params, "id", 0);
  if (id <= 0) return Refusal("id é obrigatório");
  json::array rows = ExecuteQuery(kSqlBuscarDocumento, {"id", id, "idemp", CurrentCompanyID});
  if (rows.empty()) return Refusal("Documento não encontrado");
  json::object d;
  d["documento"] = std::move(rows.front());
  return Ok("", std::move(d));
}

TServerResponsePtr TCommandNFeEntrada::ProcessExcluir(const json::object& params) {
  const int32_t id = GetIntField(params, "id", 0);
  if (id <= 0) return Refusal("id é obrigatório");
  // The message is the answer for an id that deletes nothing, whether unknown or of another
  // company. The deletion concerns the local copy alone; the service is not told.
  ExecuteChange(*this, kSqlExcluirDocumento, {"id", id, "idemp", CurrentCompanyID}, "Documento não encontrado");
  return Ok("Documento removido da base local");
}

// ---- Distribution ----------------------------------------------------------------

TServerResponsePtr TCommandNFeEntrada::ProcessSincronizar(const json::object& params) {
  CarregarEmpresa();
  const std::string nsuInicial = ParamText(params, "nsu_inicial");
  std::string cursor = kNsuZero;
  const json::array linha = ExecuteQuery(kSqlLerCursor, {"idemp", CurrentCompanyID});
  // A company without a cursor row is on its first run. A row with an empty position is not: it
  // goes on to download from zero.
  bool primeira = linha.empty();
  if (!primeira) {
    cursor = JStr(linha.front().as_object(), "ult_nsu");
    if (cursor.empty()) cursor = kNsuZero;
  }
  // A starting NSU given by the user is stored before the service is called, so it replaces the
  // old position even if the call then fails. It also skips the first-run step, which would
  // overwrite it with the newest position.
  if (!nsuInicial.empty()) {
    cursor = nsuInicial;
    SalvarCursor(cursor);
    primeira = false;
  }

  if (primeira) {
    // The first run only learns where the distribution stands.
    json::object req;
    // Asks from zero but uses only maxNSU from the answer; any documents in it are ignored. A
    // first run therefore starts at the present and stores nothing, and older documents come only
    // through nsu_inicial or a search by key.
    req["ult_nsu"] = kNsuZero;
    const TServerResponsePtr r = ProxyTordix("/distribuicao-ult-nsu", req);
    cursor = kNsuZero;
    if (r->Status == TRequestStatus::rsSuccess) {
      cursor = JStr(r->Data, "maxNSU");
      if (cursor.empty()) cursor = kNsuZero;
    }
    SalvarCursor(cursor);
    json::object d;
    d["salvos"] = 0;
    d["ult_nsu"] = cursor;
    d["max_nsu"] = cursor;
    d["tem_mais"] = false;
    d["primeira_sync"] = true;
    return Ok("Cursor NSU inicializado. Clique em Sincronizar novamente para baixar documentos recentes.",
              std::move(d));
  }

  int64_t salvos = 0;
  std::string maxNsu = kNsuZero;
  bool temMais = false;
  // Each round asks from the cursor the previous one stored. The loop ends when the service has
  // nothing new, when it says no more follows, or after the fifth call.
  for (int chamadas = 1; chamadas <= kMaxChamadasSync; ++chamadas) {
    json::object req;
    req["ult_nsu"] = cursor;
    const TServerResponsePtr r = ProxyTordix("/distribuicao-ult-nsu", req);
    // Rounds already completed keep both their documents and their cursor, so the next
    // synchronisation resumes after the last good answer.
    if (r->Status != TRequestStatus::rsSuccess) return Reply(r->Status, r->Message);
    const json::object& data = r->Data;
    const int64_t cStat = JInt(data, "cStat", 0);
    std::string ultNsu = JStr(data, "ultNSU", kNsuZero);
    maxNsu = JStr(data, "maxNSU", kNsuZero);
    const bool indCont = JBool(data, "indCont", false);
    // 137 is the authority's code for no document found. Leaving here skips the cursor update
    // below, so an answer without a usable position cannot move the stored one back to zero.
    if (cStat == 137 || ultNsu == kNsuZero) break;

    const json::value* docs = data.if_contains("documentos");
    if (docs && docs->is_array() && !docs->as_array().empty()) {
      // Created only when the answer holds documents, so empty answers leave no consultation row.
      const int64_t consulta = CriarConsulta(cStat, JStr(data, "xMotivo"), ultNsu, maxNsu);
      for (const json::value& v : docs->as_array()) {
        // One element of the wrong type is logged and skipped, since throwing would block the
        // cursor and the same answer would stop each later run.
        if (!v.is_object()) {
          Logger().Warning("[nfeentrada.sincronizar] elemento de documentos que não é objeto ignorado");
          continue;
        }
        SalvarDocumento(v.as_object(), consulta);
        ++salvos;
      }
    }
    // Saved only after all documents of the round. If a save fails, the cursor still points before
    // them and they are received again, to be updated by key or NSU; moved first, it would leave
    // them behind for good.
    cursor = ultNsu;
    SalvarCursor(cursor);
    if (!indCont) break;
    // Reached only when the service announced more, so tem_mais is true if the fifth answer still
    // does. If that answer is the last one, the break above leaves it false.
    if (chamadas == kMaxChamadasSync) temMais = true;
  }

  json::object d;
  d["salvos"] = salvos;
  d["ult_nsu"] = cursor;
  d["max_nsu"] = maxNsu;
  d["tem_mais"] = temMais;
  d["primeira_sync"] = false;
  return Ok(temMais ? CountText("Sincronização parcial: %d documento(s). Clique novamente para continuar.", salvos)
                    : CountText("Sincronização concluída: %d documento(s) recebido(s)", salvos),
            std::move(d));
}

TServerResponsePtr TCommandNFeEntrada::ProcessBuscarChave(const json::object& params) {
  const std::string chave = ChaveAcessoDigitada(ParamText(params, "chave"));
  if (chave.empty()) return Refusal("chave é obrigatória (44 dígitos)");
  // ChaveAcessoDigitada only tidies what was typed; this second test refuses a key that is not an
  // acceptable NF-e key before a call is spent on it.
  if (std::string recusa = ChaveAcessoRecusada(chave, TFamiliaChave::NFe); !recusa.empty()) return Refusal(recusa);
  CarregarEmpresa();
  json::object req;
  req["chave"] = chave;
  const TServerResponsePtr r = ProxyTordix("/distribuicao-dfe-por-chave", req);
  if (r->Status != TRequestStatus::rsSuccess) return Reply(r->Status, r->Message);

  int64_t salvos = 0;
  const json::value* docs = r->Data.if_contains("documentos");
  const std::string xmlCompleto = JStr(r->Data, "xml_completo");
  // The answer comes in two shapes: a list of documents, or the complete XML alone. The second is
  // considered only when the documents member is absent, so an empty list saves nothing.
  if (docs && docs->is_array() && !docs->as_array().empty()) {
    const int64_t consulta = CriarConsulta(138, "Documento localizado por chave de acesso", "", "");
    for (const json::value& v : docs->as_array()) {
      if (!v.is_object()) {
        Logger().Warning("[nfeentrada.buscar_chave] elemento de documentos que não é objeto ignorado");
        continue;
      }
      // Copied because schema and XML may be replaced below, while the answer itself is read-only
      // here.
      json::object doc = v.as_object();
      // For a summary the same request is sent once more, hoping for xml_completo. On success the
      // document takes that XML and the schema "NFe"; otherwise the summary is saved, which cannot
      // displace a complete NF-e stored earlier.
      if (ToLower(JStr(doc, "schema")) == "resnfe") {
        Logger().Warning("[nfeentrada.buscar_chave] schema=resNFe recebido — tentando obter xml_completo por chave");
        const TServerResponsePtr r2 = ProxyTordix("/distribuicao-dfe-por-chave", req);
        const std::string completo =
            r2->Status == TRequestStatus::rsSuccess ? JStr(r2->Data, "xml_completo") : std::string();
        if (!completo.empty()) {
          doc["schema"] = "NFe";
          doc["xml_descompactado"] = completo;
          Logger().Info("[nfeentrada.buscar_chave] xml_completo obtido na segunda tentativa");
        } else {
          Logger().Warning("[nfeentrada.buscar_chave] segunda tentativa não retornou xml_completo — salvando resNFe");
        }
      }
      SalvarDocumento(doc, consulta);
      ++salvos;
    }
  } else if (!docs && !xmlCompleto.empty()) {
    const int64_t consulta = CriarConsulta(138, "Documento localizado por chave de acesso", "", "");
    // Only key, schema and XML are known here; SalvarDocumento finds issuer, name, date and value
    // missing and reads them from the XML.
    json::object doc;
    doc["chave"] = chave;
    // The member's name promises a complete document, but the root element decides. The schema
    // matters later, since ProcessGerarEntrada refuses a document marked resNFe.
    doc["schema"] = TXmlDoc(xmlCompleto, TXmlOrigemTexto::Unicode).Root().Name() == "resNFe" ? "resNFe" : "NFe";
    doc["xml_descompactado"] = xmlCompleto;
    SalvarDocumento(doc, consulta);
    ++salvos;
  }
  // Finding nothing is still a success, with salvos at 0; the client has to look at the count.
  json::object d;
  d["salvos"] = salvos;
  return Ok(CountText("%d documento(s) baixado(s) para a chave especificada", salvos), std::move(d));
}

// ---- Uploaded XML ----------------------------------------------------------------

TServerResponsePtr TCommandNFeEntrada::ProcessImportarXml(const json::object& params) {
  const std::string xml = ParamText(params, "xml");
  if (xml.empty()) return Refusal("xml é obrigatório");
  // A JSON string is decoded text: its declaration names no encoding to apply.
  const TXmlDoc doc(xml, TXmlOrigemTexto::Unicode);
  // The accepted file is the authorised form: an nfeProc holding the NFe, plus a protNFe. These
  // findings are logged before any refusal, so a rejected file leaves its size and structure in
  // the log.
  const TXmlNode proc = doc.Find("nfeProc");
  const bool temProc = !proc.Empty();
  const bool temRes = !doc.Find("resNFe").Empty();
  const bool temProt = !doc.Find("protNFe").Empty();
  Logger().Info(fmt::format("[DIAG][1] IMPORT_XML recebido: {} bytes", xml.size()));
  Logger().Info(fmt::format("[DIAG][1] tem <nfeProc>={} tem <resNFe>={} tem <protNFe>={}", Booleano(temProc),
                            Booleano(temRes), Booleano(temProt)));
  // First among the refusals, because what Find reports on a broken text says little about the
  // document.
  if (!doc.WellFormed()) return XmlIncompleto("XML inválido: o arquivo não é um XML bem formado.");
  // Tested before the missing nfeProc: a summary has none either and would otherwise get the less
  // helpful message.
  if (temRes) {
    Logger().Warning("[IMPORT_XML] Rejeitado: resNFe (resumo)");
    return XmlIncompleto(
        "O arquivo selecionado contém apenas o resumo da NF-e (resNFe). Selecione o XML completo da NF-e.");
  }
  if (!temProc) return XmlIncompleto("XML inválido: elemento <nfeProc> não encontrado.");
  // Searched within proc and not in the whole document, so an NFe element elsewhere does not
  // satisfy it.
  if (proc.Find("NFe").Empty()) return XmlIncompleto("XML inválido: elemento <NFe> não encontrado dentro do nfeProc.");
  if (!temProt)
    return XmlIncompleto(
        "XML inválido: elemento <protNFe> não encontrado. A NF-e não possui protocolo de autorização.");

  // The key is taken from a chNFe element if there is one, and otherwise from wherever ChaveDoXml
  // finds it.
  std::string chave = doc.Text("chNFe");
  if (chave.empty()) chave = nfexml::ChaveDoXml(doc);
  // The length is tested apart from the validity so the user can tell a file without a key from a
  // file with a wrong one.
  if (chave.size() != 44) return Refusal("Chave de acesso (44 dígitos) não encontrada no XML.");
  if (ConferirChaveNFe(chave) != TChaveNFe::Valida) return Refusal("Chave de acesso inválida");
  bool cpf = false;
  const std::string cnpj = DocumentoDoEmitente(doc, cpf);
  if (const std::string erro = DocumentoInvalido(cnpj, cpf); !erro.empty()) return Refusal(erro);
  const std::string xnome = nfexml::TagDoGrupo(doc, "emit", "xNome");
  const std::string dhEmi = nfexml::TagDoGrupo(doc, "ide", "dhEmi");
  const std::string nnf = nfexml::TagDoGrupo(doc, "ide", "nNF");
  const std::string serie = nfexml::TagDoGrupo(doc, "ide", "serie");
  // Kept as decimal text so the database stores the exact amount; it becomes a number only for the
  // reply.
  const std::string vnf = Decimal(nfexml::TagDoGrupo(doc, "ICMSTot", "vNF"));
  const std::string nprot = doc.Text("nProt");
  // Only "100" changes the situation to 'Autorizado'. With another code an existing row keeps its
  // situation, while a new one gets 'Desconhecido'.
  const std::string cstat = doc.Text("cStat");
  Logger().Info(fmt::format("[DIAG][2] Chave extraída: {} len={}", chave, chave.size()));
  Logger().Info(fmt::format("[DIAG][2] NF-e: {}/{} Valor: {}", nnf, serie, vnf));

  TTransactionScope scope(*this);
  // Same name as in SalvarDocumento for the same key. It must be taken before the search below, or
  // an upload and a synchronisation could both insert the NF-e.
  LockKey(fmt::format("nfeentrada.documento.{}.{}", CurrentCompanyID, chave));
  const json::array achado = ExecuteQuery(kSqlDocumentoPorChave, {"chave", chave, "idemp", CurrentCompanyID});
  // An existing row, often a summary from the distribution, becomes the complete document: XML,
  // schema, issuer, value and protocol are replaced, while its NSU and consultation stay.
  if (!achado.empty()) {
    const int64_t id = JInt(achado.front().as_object(), "id");
    // clang-format off
    ExecuteCommand(kSqlAtualizarDocumentoXml, {"xml", xml, "cnpj", cnpj, "xnome", xnome, "valor", vnf, "protocolo",
                                               nprot, "cstat", cstat, "id", id});
    // clang-format on
    Logger().Info(fmt::format("[DIAG][4] UPDATE id={} OK", id));
  } else {
    // Created within the transaction, so a failed insert of the document leaves no consultation
    // row without one.
    const int64_t consulta = ExecuteScalar(kSqlConsultaDoArquivo, {"idemp", CurrentCompanyID}).AsInt64();
    Logger().Info(fmt::format("[DIAG][4] DFE criado id={}", consulta));
    // clang-format off
    ExecuteScalar(kSqlInserirDocumentoXml, {"id_consulta", consulta,
                                            "idemp",       CurrentCompanyID,
                                            "chave",       chave,
                                            "cnpj",        cnpj,
                                            "xnome",       xnome,
                                            "dh_emissao",  TimestampDeEmissao(dhEmi),
                                            "valor",       vnf,
                                            "cstat",       cstat,
                                            "protocolo",   nprot,
                                            "xml",         xml});
    // clang-format on
    Logger().Info("[DIAG][4] INSERT novo OK");
  }
  scope.Commit();
  Logger().Info(fmt::format("[DIAG][5] Concluído: xml original len={} bytes", xml.size()));

  json::object d;
  d["chave"] = chave;
  d["schema"] = "nfeProc";
  d["cnpj"] = cnpj;
  d["xnome"] = xnome;
  d["nnf"] = nnf;
  d["serie"] = serie;
  d["dh_emi"] = dhEmi;
  d["valor"] = nfexml::LerDecimal(vnf);
  d["protocolo"] = nprot;
  d["salvos"] = 1;
  return Ok("NF-e importada com sucesso", std::move(d));
}

// ---- Purchase-entry draft --------------------------------------------------------

// Supplier, header and items in one transaction: a failure leaves nothing.
TServerResponsePtr TCommandNFeEntrada::ProcessGerarEntrada(const json::object& params) {
  // Makes a simple draft from a stored document: header and items, with products matched by bar
  // code alone. Everything up to the transaction only reads and checks.
  const int32_t id = GetIntField(params, "id", 0);
  if (id < 1) throw std::runtime_error("id é obrigatório");
  const json::array rows = ExecuteQuery(kSqlDocumentoParaEntrada, {"id", id, "idemp", CurrentCompanyID});
  if (rows.empty()) throw std::runtime_error("Documento não encontrado");
  const json::object& doc = rows.front().as_object();
  // The comparison ignores case because the schema is stored as the sender wrote it. A summary has
  // no items, so a draft made from it would be empty; the user is told how to get the full XML.
  if (ToLower(JStr(doc, "schema")) == "resnfe")
    return Refusal(
        "Esta NF-e ainda possui apenas o resumo (resNFe) na base local, sem itens ou parcelas. Clique em \"Buscar "
        "pela chave\" novamente para tentar baixar o XML completo da SEFAZ.");
  const std::string xml = JStr(doc, "xml");
  if (Trim(xml).empty()) throw std::runtime_error("XML não disponível para este documento");
  const TXmlDoc lido(xml, TXmlOrigemTexto::Unicode);
  if (!lido.WellFormed()) throw std::runtime_error("XML da NF-e inválido: o documento não é um XML bem formado.");

  bool cpf = false;
  const std::string emitente = DocumentoDoEmitente(lido, cpf);
  // Checked before the transaction, so an issuer with wrong digits never reaches the supplier
  // register.
  if (const std::string erro = DocumentoInvalido(emitente, cpf); !erro.empty()) throw std::runtime_error(erro);
  const std::string xnome = nfexml::TagDoGrupo(lido, "emit", "xNome");
  const std::string nnf = nfexml::TagDoGrupo(lido, "ide", "nNF");
  const std::string dhEmi = nfexml::TagDoGrupo(lido, "ide", "dhEmi");
  const std::string dtaemissao = dhEmi.size() > 9 ? dhEmi.substr(0, 10) : std::string();

  TTransactionScope scope(*this);
  // Unmasked for the search only. A CNPJ keeps its letters, a CPF is reduced to digits, and
  // registration below stores the document as it came.
  const std::string digitos = cpf ? SoDigitos(emitente) : CnpjSemMascara(emitente);
  TSqlValue fornecedor;
  // With no document the search is skipped and the supplier is registered by name. An empty :doc
  // would otherwise equal the stripped cgc of suppliers that have none and pick one of them.
  if (!digitos.empty())
    fornecedor = ExecuteScalar(kSqlFornecedorPorDocumento, {"idemp", CurrentCompanyID, "doc", digitos, "cpf", cpf});
  // clang-format off
  if (fornecedor.IsNull())
    fornecedor = ExecuteScalar(kSqlCriarFornecedor, {"idemp", CurrentCompanyID,
                                                     "nome",  xnome.empty() ? "Emitente " + emitente : xnome,
                                                     "cgc",   cpf ? std::string() : emitente,
                                                     "cpf",   cpf ? emitente : std::string()});
  // clang-format on
  if (fornecedor.IsNull() || fornecedor.AsInt64() <= 0) throw std::runtime_error("Falha ao localizar/criar fornecedor");

  // clang-format off
  const TSqlValue entrada = ExecuteScalar(kSqlInserirEntradaRascunho, {"idemp",      CurrentCompanyID,
                                                                       "idfrn",      fornecedor.AsInt64(),
                                                                       "nome_frn",   xnome,
                                                                       "ndoc",       nnf,
                                                                       "dtaemissao", dtaemissao,
                                                                       "chnfe",      JStr(doc, "chave")});
  // clang-format on
  if (entrada.IsNull() || entrada.AsInt() <= 0) throw std::runtime_error("Falha ao criar entrada");
  const int32_t identrada = entrada.AsInt();

  for (const TXmlNode& prod : nfexml::Produtos(lido)) {
    std::string gtin = prod.Text("cEAN");
    // The NF-e layout writes "SEM GTIN" for a product without a bar code; cleared, it skips the
    // search and is stored as empty.
    if (gtin == "SEM GTIN") gtin.clear();
    int64_t codprd = 0;
    // The guard matters: an empty code compared with codbrras could match a product registered
    // with an empty bar code. Without a match codprd stays 0 and the item is stored as PENDING.
    if (!gtin.empty()) {
      const TSqlValue p = ExecuteScalar(kSqlProdutoPorCodigoBarras, {"gtin", gtin, "idemp", CurrentCompanyID});
      if (!p.IsNull()) codprd = p.AsInt64();
    }
    // clang-format off
    ExecuteCommand(kSqlInserirItemRascunho, {"identrada", identrada,
                                             "codigo",    prod.Text("cProd"),
                                             "desc",      prod.Text("xProd"),
                                             "gtin",      gtin,
                                             "ncm",       prod.Text("NCM"),
                                             "unidade",   prod.Text("uCom"),
                                             "qtde",      Decimal(prod.Text("qCom")),
                                             "vlrunit",   Decimal(prod.Text("vUnCom")),
                                             "vprod",     DecimalOuVazio(prod.Text("vProd")),
                                             "codprd",    codprd});
    // clang-format on
  }
  // Only now are all items in place for the status to be derived: one pending item makes the draft
  // 'P', none makes it 'A'.
  ExecuteCommand(kSqlStatusRascunho, {"id", identrada});
  scope.Commit();

  json::object d;
  d["entrada_id"] = identrada;
  return Ok("Entrada de compra gerada com sucesso", std::move(d));
}

// ---- Manifestation ---------------------------------------------------------------

void TCommandNFeEntrada::RegistrarManifestacao(const std::string& chave, const std::string& tipo, int64_t cstat,
                                               const std::string& motivo, const std::string& protocolo,
                                               const std::string& dhRegistro) {
  // clang-format off
  ExecuteCommand(kSqlRegistrarManifestacao, {"idemp", CurrentCompanyID, "chave", chave, "tipo", tipo, "cstat", cstat,
                                             "motivo", motivo, "protocolo", protocolo, "dh", dhRegistro});
  // clang-format on
}

// A manifestation is the authority's only on its registration code (135,
// 136) or its word that it holds the event already (573); a refusal code is
// answered with its code and records nothing; no code (the service speaking
// for itself, an answer lost) is an unknown outcome: nothing is recorded, and
// the reply says the authority may hold the event. A request that never left
// is answered as the service's failure.
TServerResponsePtr TCommandNFeEntrada::ManifestacaoSemRegistro(const TServerResponse& r, const TTordixChamada& chamada,
                                                               int32_t cstat, TDecisaoFiscal& decisao) {
  // The result goes back through decisao, and a null reply tells the caller to continue. Both
  // callers must then look at decisao, since null covers a new registration as well as a
  // duplicate.
  decisao = DecisaoFiscal(TChamadaFiscal::Manifestacao, chamada, cstat);
  // The service's failure naming the duplicate in its text alone.
  if (decisao == TDecisaoFiscal::Desconhecida && cstat == 0 && r.Status != TRequestStatus::rsSuccess &&
      r.Message.find("573") != std::string::npos)
    decisao = TDecisaoFiscal::Duplicada;
  json::object d;
  switch (decisao) {
    case TDecisaoFiscal::Registrada:
    // Null here means success: the event is with the authority and the caller handles what
    // follows.
    case TDecisaoFiscal::Duplicada: return nullptr;
    // The request never left, so nothing can have been registered and the same event can be sent
    // again.
    case TDecisaoFiscal::NaoEnviada: return Reply(r.Status, r.Message);
    case TDecisaoFiscal::Recusada: {
      // The authority's reason goes into the message when it gave one; the fixed text keeps the
      // sentence complete when it did not.
      const std::string motivo = JStr(r.Data, "xMotivo");
      d["cStat"] = cstat;
      return Reply(TRequestStatus::rsError,
                   fmt::format("SEFAZ rejeitou a manifestação (cStat {}): {}", cstat,
                               motivo.empty() ? std::string("SEFAZ rejeitou o evento") : motivo),
                   std::move(d));
    }
    default: break;
  }
  // Marks the open outcome for the client, which should search by the key before sending again:
  // the event may exist even though no answer proves it.
  d["resultado"] = "desconhecido";
  // The service's own failure after the request left keeps its text.
  if (cstat == 0 && r.Status != TRequestStatus::rsSuccess) return Reply(r.Status, r.Message, std::move(d));
  // The code is added only if there was one. An answer without it has cstat 0, and the message
  // then says that the code was missing instead of printing a zero.
  if (cstat > 0) d["cStat"] = cstat;
  const std::string causa = cstat > 0 ? fmt::format("cStat {}", cstat) : std::string("resposta sem o código da SEFAZ");
  return Reply(TRequestStatus::rsError,
               fmt::format("Manifestação sem resultado da SEFAZ ({}): nada foi registrado; busque a chave antes de "
                           "enviar de novo",
                           causa),
               std::move(d));
}

TServerResponsePtr TCommandNFeEntrada::ProcessEnviarCiencia(const json::object& params) {
  const std::string chave = ChaveAcessoDigitada(ParamText(params, "chave"));
  if (chave.empty()) return Refusal("chave é obrigatória (44 dígitos)");
  if (std::string recusa = ChaveAcessoRecusada(chave, TFamiliaChave::NFe); !recusa.empty()) return Refusal(recusa);
  CarregarEmpresa();
  // The acknowledgement is always event 210210 with sequence 1 and no justification, so the
  // request needs nothing from the user but the key.
  json::object req;
  req["chave"] = chave;
  req["tp_evento"] = "210210";
  req["nseq"] = 1;
  req["justificativa"] = "";
  TTordixChamada chamada;
  TServerResponsePtr r = ProxyTordix("/manifestacao", req, &chamada);
  // A missing cStat becomes 0, which ManifestacaoSemRegistro treats as no code at all.
  const int32_t cstat = static_cast<int32_t>(JInt(r->Data, "cStat", 0));
  TDecisaoFiscal decisao{};
  if (TServerResponsePtr semRegistro = ManifestacaoSemRegistro(*r, chamada, cstat, decisao)) return semRegistro;
  // The authority held the event before this call, so nothing is recorded here and the reply is a
  // success. The code is written as 573 because it may have come only in the failure's text, with
  // cstat still 0.
  if (decisao == TDecisaoFiscal::Duplicada) {
    json::object d;
    d["cStat"] = 573;
    d["duplicidade"] = true;
    d["aguardar_seg"] = 5;
    return Ok("Ciência já enviada anteriormente (573). Aguarde ~5 segundos e busque pela chave.", std::move(d));
  }
  RegistrarManifestacao(chave, "210210", cstat, "", JStr(r->Data, "nProt"),
                        IsoDateTimeFromBR(JStr(r->Data, "dhRegEvento")));
  // The wait is advice for the client: the full XML becomes available some time after the event,
  // and this method does not fetch it.
  json::object d;
  d["cStat"] = cstat;
  d["aguardar_seg"] = 5;
  return Ok("Ciência da Operação enviada com sucesso. Aguarde ~5 segundos e busque pela chave.", std::move(d));
}

TServerResponsePtr TCommandNFeEntrada::ProcessManifestar(const json::object& params) {
  const std::string chave = ChaveAcessoDigitada(ParamText(params, "chave"));
  if (chave.empty()) return Refusal("chave é obrigatória");
  if (std::string recusa = ChaveAcessoRecusada(chave, TFamiliaChave::NFe); !recusa.empty()) return Refusal(recusa);
  // Passed to the service as given. The four codes in the message are not enforced here; another
  // one is left to the authority to judge and would change no situation below.
  const std::string tpEvento = ParamText(params, "tp_evento");
  if (tpEvento.empty()) return Refusal("tp_evento é obrigatório (210210|210200|210220|210240)");
  const int32_t nseq = ParamInt(params, "nseq", 1);
  const std::string justificativa = ParamText(params, "justificativa");
  CarregarEmpresa();
  json::object req;
  req["chave"] = chave;
  req["tp_evento"] = tpEvento;
  req["nseq"] = nseq;
  req["justificativa"] = justificativa;
  TTordixChamada chamada;
  TServerResponsePtr r = ProxyTordix("/manifestacao", req, &chamada);
  const int32_t cstat = static_cast<int32_t>(JInt(r->Data, "cStat", 0));
  TDecisaoFiscal decisao{};
  if (TServerResponsePtr semRegistro = ManifestacaoSemRegistro(*r, chamada, cstat, decisao)) return semRegistro;

  // Registered, or held by the authority already (an earlier send whose
  // answer was lost): the document's situation is the event's either way.
  const int32_t codigo = decisao == TDecisaoFiscal::Duplicada ? 573 : cstat;
  const std::string nprot = JStr(r->Data, "nProt");
  // Maps the event to the one-digit situation stored on the document: 210200 gives "2" and 210240
  // gives "4". Any other event leaves it empty, and the update is then skipped instead of clearing
  // the column.
  std::string situacao;
  if (tpEvento == "210210")
    situacao = "1";
  else if (tpEvento == "210200")
    situacao = "2";
  else if (tpEvento == "210220")
    situacao = "3";
  else if (tpEvento == "210240")
    situacao = "4";
  // Opened only after the service has answered, so no transaction waits on the network. It joins
  // the record of the event and the new situation, so neither is stored without the other.
  TTransactionScope scope(*this);
  RegistrarManifestacao(chave, tpEvento, codigo, justificativa, nprot, IsoDateTimeFromBR(JStr(r->Data, "dhRegEvento")));
  if (!situacao.empty())
    ExecuteCommand(kSqlSituacaoManifestada, {"situacao", situacao, "chave", chave, "idemp", CurrentCompanyID});
  scope.Commit();
  json::object d;
  d["cStat"] = codigo;
  d["nProt"] = nprot;
  // Both outcomes are recorded and answered as a success; the flag alone tells the client that an
  // earlier send had already done the work.
  if (decisao == TDecisaoFiscal::Duplicada) {
    d["duplicidade"] = true;
    return Ok(fmt::format("Manifestação já registrada na SEFAZ (cStat={})", codigo), std::move(d));
  }
  return Ok(fmt::format("Manifestação registrada na SEFAZ (cStat={})", codigo), std::move(d));
}

TServerResponsePtr TCommandNFeEntrada::ProcessManifestacoes(const json::object& params) {
  // A look-up: the key as stored, however it was typed.
  const std::string chave = ChaveAcessoDigitada(ParamText(params, "chave"));
  // The key is not checked beyond its presence: a wrong one finds no rows and gives an empty list
  // with total 0.
  if (chave.empty()) return Refusal("chave é obrigatória");
  TRowListPtr rows = ExecuteRows(kSqlListarManifestacoes, {"chave", chave, "idemp", CurrentCompanyID});
  // Counted before the rows are moved into the reply, because both the message and total need the
  // number afterwards.
  const auto n = static_cast<int64_t>(rows->Count());
  auto r = Ok(CountText("%d manifestação(ões)", n));
  r->AddWireMember("manifestacoes", std::move(rows));
  r->Data["total"] = n;
  return r;
}

}  // namespace velmar
