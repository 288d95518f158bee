/*
 * Carries the commands common to NF-e and NFC-e: Execute matches a command name to a handler, and
 * the handlers shown reach the fiscal service through ProxyFiscal, which completes the request
 * with the company's data and settles its environment, 1 for production or 2 for homologation.
 * CarregarEmpresa must run before FEmpresa is read, so ProxyFiscal and CriarContextoFiscal call it
 * first. Answers flow back into nfe.nfe and its row in fiscal.documento: AtualizarStatus writes
 * both, and AtualizarPeloProtocolo decides from a protocol's XML whether it may be called. The
 * free functions at the top read keys, protocols and the environment from XML or INI text and keep
 * no state.
 */
#include "SQLDBComandos/Fiscal/uCommandFiscal.h"

#include "Core/uFiscalOutcome.h"
#include "Core/uPlatform.h"
#include "Core/uXml.h"
#include "SQLDBComandos/Fiscal/uFiscalDocumentoIndex.h"
#include "SQLDBComandos/Fiscal/uFiscalReaders.h"
#include "uClientSession.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <stdexcept>

namespace velmar {

namespace {

// A null operacional makes the comparison not true, so the CASE gives 2, homologation. COALESCE
// skips only nulls: an empty but non-null fantazia is still taken as the company name instead of
// nome.
const char* const kSqlCarregarEmpresa =
    "SELECT COALESCE(cert_base64, '') AS cert_base64, COALESCE(pwdcert, '') AS pwdcert,"
    " COALESCE(uf, '') AS uf, COALESCE(cnpj, '') AS cnpj,"
    " COALESCE(idcsc, '') AS idcsc, COALESCE(csc, '') AS csc,"
    " CASE WHEN operacional = 'true' THEN 1 ELSE 2 END AS ambiente,"
    " COALESCE(fantazia, nome, '') AS empresa_nome,"
    " COALESCE(email_smtp, '') AS email_smtp, COALESCE(email_smtpport, '587') AS email_smtpport,"
    " COALESCE(email_smtpuser, '') AS email_smtpuser, COALESCE(email_smtppasswd, '') AS email_smtppasswd,"
    " COALESCE(email_smtpssl, true) AS email_smtpssl"
    " FROM empresa"
    " WHERE cod = :cod";

// tpamb is left without COALESCE so that CriarContextoFiscal can tell a null from a value and keep
// the company's environment.
const char* const kSqlContextoNFe =
    "SELECT tpamb, COALESCE(serie, 1) AS serie"
    " FROM nfe.nfe"
    " WHERE id = :id AND idemp = :idemp";

// The CT-e series is text: blank or not a number counts as 1.
const char* const kSqlContextoCTe =
    "SELECT ambiente, serie"
    " FROM cte.cte"
    " WHERE id = :id AND idemp = :idemp";

const char* const kSqlTpAmbDocumento =
    "SELECT tpamb"
    " FROM nfe.nfe"
    " WHERE id = :id AND idemp = :idemp";

// dtaaut moves only when :autorizada is true; a later cancellation therefore keeps the date of the
// authorisation. The other columns are overwritten with whatever is bound, empty text included.
const char* const kSqlAtualizarStatusNFe =
    "UPDATE nfe.nfe"
    " SET cstat = :cstat, msnstat = :msnstat, nprot = :nprot, situacao = :situacao, idnfe = :idnfe,"
    " tpamb = :tpamb, dig_val = :dig_val,"
    " dtaaut = CASE WHEN :autorizada THEN CURRENT_TIMESTAMP ELSE dtaaut END"
    " WHERE id = :id AND idemp = :idemp";

// What the NF-e holds of the authority's word, held until its status is written.
const char* const kSqlTravarSituacaoChave =
    "SELECT COALESCE(situacao, '') AS situacao, COALESCE(TRIM(idnfe), '') AS idnfe,"
    " COALESCE(TRIM(nprot), '') AS nprot"
    " FROM nfe.nfe"
    " WHERE id = :id AND idemp = :idemp"
    " FOR UPDATE";

const char* const kSqlLerNFeAutorizada =
    "SELECT COALESCE(vl_doc, 0) AS vl_doc, COALESCE(nnf, 0) AS nnf,"
    " COALESCE(idnfe, '') AS idnfe, COALESCE(nprot, '') AS nprot"
    " FROM nfe.nfe"
    " WHERE id = :id AND idemp = :idemp";

// Zero amounts and null texts mean "no value" and leave the index as it is. With vl_doc 0 and nnf
// 120, for example, valor_total stays and numero becomes 120. AtualizarStatus binds null for a
// blank key or protocol, because an empty string would get past COALESCE and erase the stored one.
const char* const kSqlCopiarAutorizadaNoIndice =
    "UPDATE fiscal.documento"
    " SET valor_total = CASE WHEN :vl_doc <> 0 THEN :vl_doc ELSE valor_total END,"
    " numero = CASE WHEN :nnf <> 0 THEN :nnf ELSE numero END,"
    " chave = COALESCE(:chave, chave),"
    " protocolo = COALESCE(:protocolo, protocolo)"
    " WHERE id = :id";

// One XML fills both columns, so the signed XML is replaced too; SalvarXmlCompletoObtido checks
// the text before it runs this.
const char* const kSqlSalvarXmlCompleto =
    "UPDATE nfe.nfe"
    " SET nfexml = :xml, xml_assinado = :xml"
    " WHERE id = :id AND idemp = :idemp";

const char* const kSqlChaveNFe = "SELECT COALESCE(idnfe, '') AS idnfe FROM nfe.nfe WHERE id = :id AND idemp = :idemp";

const char* const kSqlXmlAutorizado = "SELECT nfexml AS xml FROM nfe.nfe WHERE id = :id AND idemp = :idemp";
const char* const kSqlXmlAssinado = "SELECT xml_assinado AS xml FROM nfe.nfe WHERE id = :id AND idemp = :idemp";

// Paths whose environment is the company's when the request names none.
const char* const kCompanyScopePaths[] = {"/nfe/verificar-servico", "/nfe/inutilizar", "/nfe/danfe", "/nfe/email"};

// For log text only: every value but 1, even 0, reads as Homologacao.
const char* AmbienteNome(int32_t amb) { return amb == 1 ? "Producao" : "Homologacao"; }

// Accepts the text only when the whole of it is a number that fits in 32 bits: "+12" gives 12,
// while "", "12a", "1 " and "3000000000" give nullopt. Spaces are not skipped, so callers with
// loose text trim it first.
std::optional<int32_t> ParseInt(std::string_view s) {
  // std::from_chars takes a minus sign but refuses a plus, so the plus is dropped beforehand.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int32_t out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The pointer check refuses trailing characters: from_chars would otherwise succeed on "12a" and
  // stop after 12.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return out;
}

// The match is exact, capitals included. Any other text falls to SF_RASCUNHO, and that covers the
// "Pendente" that AtualizarPeloProtocolo writes.
std::string SituacaoParaStatusFiscal(const std::string& situacao) {
  if (situacao == "Autorizada") return SF_AUTORIZADO;
  if (situacao == "Cancelada") return SF_CANCELADO;
  if (situacao == "Denegada") return SF_DENEGADO;
  if (situacao == "Assinada") return SF_ASSINADO;
  if (situacao == "Transmitida") return SF_TRANSMITIDO;
  if (situacao == "Rejeitada") return SF_REJEITADO;
  return SF_RASCUNHO;
}

}  // namespace

// ---------------------------------------------------------------- support

TDocFiscalProfile GetDocFiscalProfile(int32_t modelo) {
  // Each branch sets only the flags that are true for its model; the rest keep the defaults of
  // TDocFiscalProfile. Model 57 throws here, although ValidarContextoFiscal accepts it, so a CT-e
  // must not ask for a profile.
  TDocFiscalProfile p;
  p.Modelo = modelo;
  if (modelo == 55) {
    p.Nome = "NF-e";
    p.GeraDanfe = p.ExigeDestinatario = p.PermiteTransportador = p.PermiteFrete = p.PermiteIEDestinatario = true;
    p.PermiteCCe = true;
  } else if (modelo == 65) {
    p.Nome = "NFC-e";
    p.ImpressaoTermica = p.UsaQRCode = p.UsaCSC = p.ExigeConsumidorFinal = p.ExigeOperacaoPresencial = true;
  } else {
    throw std::runtime_error(fmt::format("GetDocFiscalProfile: modelo {} não suportado", modelo));
  }
  p.PermiteCancelamento = p.PermiteInutilizacao = true;
  return p;
}

// The XML these read is text already (a JSON member, a column, a file
// decoded when it was read): UTF-8 whatever its declaration names.
bool FiscalXmlPareceCompleto(std::string_view xml) {
  // An XML holding only the protocol (protNFe, with neither NFe nor nfeProc) gives false, which
  // keeps SalvarXmlCompletoObtido from storing it over the note.
  const TXmlDoc doc(xml, TXmlOrigemTexto::Unicode);
  return doc.WellFormed() && (!doc.Find("NFe").Empty() || !doc.Find("nfeProc").Empty());
}

TProtocoloNFe FiscalProtocoloDoXml(std::string_view xml) {
  const TXmlDoc doc(xml, TXmlOrigemTexto::Unicode);
  TXmlNode base = doc.Find("protNFe");
  // The search starts inside protNFe so that the values come from the protocol and not from the
  // rest of the note. Without that element the root is used, and fields not found there stay
  // empty.
  if (base.Empty()) base = doc.Root();
  TProtocoloNFe p;
  p.Chave = base.Text("chNFe");
  p.NProt = base.Text("nProt");
  // A missing or non-numeric cStat becomes 0, which matches none of the authorised or cancelled
  // codes tested in AtualizarPeloProtocolo.
  p.CStat = ParseInt(base.Text("cStat")).value_or(0);
  return p;
}

std::string FiscalExtrairChaveDoXML(std::string_view xml) {
  const TXmlDoc doc(xml, TXmlOrigemTexto::Unicode);
  const std::string id = doc.Find("infNFe").Attribute("Id");
  // 47 characters are the prefix "NFe" plus the 44 of the access key. Anything else returns an
  // empty string, which ProcessFiscalConsultar treats as having no key to ask with.
  if (id.size() != 47 || id.compare(0, 3, "NFe") != 0) return {};
  for (size_t i = 3; i < id.size(); ++i)
    if (id[i] < '0' || id[i] > '9') return {};
  return id.substr(3);
}

// Returns the value of the first line that begins with "tpAmb=", in whatever section it stands,
// and 2 when there is no such line or its value is not a number. For "[ide]\ntpAmb=1" the first
// pass reads "[ide]", the second finds the prefix and returns 1. The number is not checked against
// 1 and 2 here; ValidarContextoFiscal does that for a context.
int32_t ExtrairTpAmbDoINI(std::string_view ini) {
  size_t pos = 0;
  while (pos <= ini.size()) {
    size_t eol = ini.find('\n', pos);
    // The last line may lack a line break; eol then becomes the size, and pos passes it by one,
    // which ends the loop.
    if (eol == std::string_view::npos) eol = ini.size();
    const std::string line = Trim(ini.substr(pos, eol - pos));
    if (StartsWith(line, "tpAmb=")) return ParseInt(Trim(std::string_view(line).substr(6))).value_or(2);
    pos = eol + 1;
  }
  return 2;
}

// Throws at the first rule broken, so the message names one problem at a time. The CSC id and
// token are demanded only of model 65; models 55 and 57 pass without them.
void ValidarContextoFiscal(const TFiscalContext& ctx) {
  if (ctx.TpAmb != 1 && ctx.TpAmb != 2)
    throw std::runtime_error(
        fmt::format("[FiscalContext] tpAmb inválido: {} (esperado 1=Produção ou 2=Homologação)", ctx.TpAmb));
  if (ctx.Modelo != 55 && ctx.Modelo != 57 && ctx.Modelo != 65)
    throw std::runtime_error(fmt::format("[FiscalContext] Modelo inválido: {}", ctx.Modelo));
  if (ctx.CertBase64.empty())
    throw std::runtime_error("[FiscalContext] Certificado digital não encontrado para esta empresa");
  if (ctx.UF.empty()) throw std::runtime_error("[FiscalContext] UF não configurada na empresa");
  if (ctx.Modelo == 65 && ctx.CSCId.empty())
    throw std::runtime_error("[FiscalContext] NFC-e requer IdCSC (idcsc) preenchido na empresa");
  if (ctx.Modelo == 65 && ctx.CSCToken.empty())
    throw std::runtime_error("[FiscalContext] NFC-e requer CSC token preenchido na empresa");
}

void AplicarContextoEmParams(const TFiscalContext& ctx, json::object& params) {
  // Presence alone decides: a key already in the request stays, even if its value is null or
  // empty.
  auto addIfAbsent = [&](std::string_view key, const std::string& value) {
    if (!params.contains(key)) params[key] = json::string(value);
  };
  addIfAbsent("cert_base64", ctx.CertBase64);
  addIfAbsent("cert_senha", ctx.CertSenha);
  addIfAbsent("uf", ctx.UF);
  addIfAbsent("cnpj", ctx.CNPJ);
  if (!ctx.CSCId.empty()) addIfAbsent("csc_id", ctx.CSCId);
  if (!ctx.CSCToken.empty()) addIfAbsent("csc_token", ctx.CSCToken);
  // Unlike the fields above, the environment is always the context's. A request with ambiente 1
  // and tpamb 1 under a context with TpAmb 2 leaves with ambiente 2 and no tpamb, so two keys
  // can't disagree.
  params.erase("ambiente");
  params.erase("tpamb");
  params["ambiente"] = ctx.TpAmb;
}

// ---------------------------------------------------------------- command

TCommandFiscal::TCommandFiscal(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager,
                               std::string token)
    : TCommandBase(sessionManager, databaseManager, std::move(token)) {
  // Stays empty when there is no token, no session manager or no session for the token; the base
  // address is then resolved without one.
  std::string sessionUrl;
  if (!FToken.empty() && FSessionManager) {
    if (TClientInfoPtr info = FSessionManager->GetClientInfo(FToken)) {
      sessionUrl = info->TordixURL;
      FAmbiente = info->AmbienteNfe;
      FCredenciaisInicio = {info->ClientID, info->DatabaseName, info->UserName};
    }
  }
  FTordixURL = ResolveTordixBaseUrl(sessionUrl, "[Fiscal]");
  // Zero means no environment was given, and 2 keeps such a command out of production. This value
  // is the session's; ProxyFiscal takes the environment from the request, the document or the
  // company instead.
  if (FAmbiente == 0) FAmbiente = 2;
  Logger().Info(fmt::format("[Fiscal] INIT | URL={} | Ambiente={} ({}) | Token={}...", FTordixURL, FAmbiente,
                            AmbienteNome(FAmbiente), FToken.substr(0, 12)));
}

void TCommandFiscal::CarregarEmpresa() {
  if (FEmpresaCarregada) return;
  // One read per command object; a read the database did not answer is
  // the command's failure, and is tried again by a later call.
  CarregarEmpresaTordix(*this, FEmpresaCarregada, kSqlCarregarEmpresa, CurrentCompanyID, "[Fiscal]", FEmpresa,
                        [this](const json::object& r) {
                          // The callback fills what this command needs beyond the common company
                          // data, from the same row. An SMTP port that is not a number becomes
                          // 587, the same default the query gives a null one.
                          FEmpresa.CSCId = JStr(r, "idcsc");
                          FEmpresa.CSCToken = JStr(r, "csc");
                          FEmpresaNome = JStr(r, "empresa_nome");
                          FEmailSmtp = JStr(r, "email_smtp");
                          FEmailSmtpPort = ParseInt(Trim(JStr(r, "email_smtpport"))).value_or(587);
                          FEmailSmtpUser = JStr(r, "email_smtpuser");
                          FEmailSmtpPasswd = JStr(r, "email_smtppasswd");
                          FEmailSmtpSsl = JBool(r, "email_smtpssl", true);
                        });
  Logger().Info(fmt::format("[Fiscal] CarregarEmpresa | empresa={} | UF={} | CNPJ={}", CurrentCompanyID, FEmpresa.UF,
                            FEmpresa.CNPJ));
}

// Starts from the company's values and lets the document override environment and series. With the
// company in 1 and an NF-e whose tpamb is 2, TpAmb ends as 2. For docId 0, or a document this
// company does not have, the company's environment stays and Serie remains 0. The result is not
// validated here: ValidarContextoFiscal is a separate call.
TFiscalContext TCommandFiscal::CriarContextoFiscal(int32_t docId, int32_t modelo) {
  CarregarEmpresa();
  TFiscalContext ctx;
  ctx.DocumentoID = docId;
  ctx.Modelo = modelo;
  ctx.TpAmb = FEmpresa.AmbienteDB;
  ctx.Serie = 0;
  ctx.UF = FEmpresa.UF;
  ctx.CNPJ = FEmpresa.CNPJ;
  ctx.CSCId = FEmpresa.CSCId;
  ctx.CSCToken = FEmpresa.CSCToken;
  ctx.CertBase64 = FEmpresa.CertBase64;
  ctx.CertSenha = FEmpresa.CertSenha;
  ctx.EmpresaNome = FEmpresaNome;
  if (docId > 0) {
    // Model 57 reads cte.cte; every other model reads nfe.nfe, whose environment column has
    // another name.
    const bool cte = modelo == 57;
    json::array rows = ExecuteQuery(cte ? kSqlContextoCTe : kSqlContextoNFe, {"id", docId, "idemp", CurrentCompanyID});
    if (!rows.empty()) {
      const json::object& r = rows.front().as_object();
      const char* ambCol = cte ? "ambiente" : "tpamb";
      // A null environment keeps the company's, assigned above, instead of turning into a fixed
      // default.
      if (JHas(r, ambCol) && !r.at(ambCol).is_null()) ctx.TpAmb = static_cast<int32_t>(JInt(r, ambCol, ctx.TpAmb));
      ctx.Serie = cte ? ParseInt(Trim(JStr(r, "serie"))).value_or(1) : static_cast<int32_t>(JInt(r, "serie", 1));
    }
  }
  Logger().Info(fmt::format("[FiscalContext] Criado | doc={} | modelo={} | tpAmb={} | empresa={}", docId, modelo,
                            ctx.TpAmb, FEmpresaNome));
  return ctx;
}

// An environment outside 1 and 2 is written out as invalid rather than thrown, so a context can be
// logged before it is validated.
void TCommandFiscal::LogContextoFiscal(const TFiscalContext& ctx) {
  std::string modelo = ctx.Modelo == 55 ? "NF-e (55)" : ctx.Modelo == 65 ? "NFC-e (65)" : std::to_string(ctx.Modelo);
  std::string ambiente = ctx.TpAmb == 1   ? "1 (Produção)"
                         : ctx.TpAmb == 2 ? "2 (Homologação)"
                                          : fmt::format("{} (INVÁLIDO({}))", ctx.TpAmb, ctx.TpAmb);
  // Only the certificate's length: the certificate and the CSC token are secrets.
  const std::string cert = ctx.CertBase64.empty() ? "AUSENTE" : fmt::format("OK ({} chars)", ctx.CertBase64.size());
  const std::string text = fmt::format(
      "========== FISCAL CONTEXT ==========\r\n"
      "Documento: {}\r\nModelo: {}\r\nAmbiente: {}\r\nEmpresa: {}\r\nCNPJ: {}\r\nUF: {}\r\nSérie: {}\r\n"
      "CSC Id: {}\r\nCertificado: {}\r\n{}",
      ctx.DocumentoID, modelo, ambiente, ctx.EmpresaNome, ctx.CNPJ, ctx.UF, ctx.Serie,
      ctx.CSCId.empty() ? "(vazio)" : ctx.CSCId, cert, std::string(36, '='));
  Logger().Info(text);
}

int32_t TCommandFiscal::ObterTpAmbDocumento(int32_t docId) {
  const TSqlValue v = ExecuteScalar(kSqlTpAmbDocumento, {"id", docId, "idemp", CurrentCompanyID});
  // A null tpamb counts as 2, homologation. CriarContextoFiscal differs here: it falls back to the
  // company's environment.
  const int32_t tpamb = v.IsNull() ? 2 : v.AsInt(2);
  Logger().Info(fmt::format("[Fiscal] ObterTpAmbDocumento | doc_id={} | tpamb={}", docId, tpamb));
  return tpamb;
}

// Posts a copy of the request, so the caller's params stay unchanged. Throws when the environment
// can't be determined, rather than guess between production and homologation; callers must be
// ready for that as well as for an error reply.
TServerResponsePtr TCommandFiscal::ProxyFiscal(const std::string& path, const json::object& params, int32_t ioTimeoutMs,
                                               TTordixChamada* chamada) {
  Logger().Info("[Fiscal] ProxyFiscal INICIO | path=" + path);
  CarregarEmpresa();

  std::string base = FTordixURL;
  json::object body = params;
  if (const json::value* requested = body.if_contains("tordix_url")) {
    // A client-chosen address receives the certificate: only where allowed.
    if (requested->is_string()) {
      const TTordixBases bases = TTordixBases::FromProcess();
      if (bases.Allowed(requested->get_string()))
        base = NormalizeTordixBase(requested->get_string());
      else
        Logger().Warning("[Fiscal] tordix_url não permitido, ignorado: " +
                         std::string(requested->get_string()).substr(0, 200));
    }
    // Removed whether it was accepted, refused or not even text, so the address never travels in
    // the body.
    body.erase("tordix_url");
  }

  TTordixClient client(TordixProfileFiscal(), base, ioTimeoutMs);
  client.Complete(body, FEmpresa, CurrentCompanyID);

  // The first source found wins: ambiente already in the body, then tpamb, then the document named
  // by nfe_id, then the company for the listed paths. "/nfe/danfe" with an nfe_id therefore uses
  // the document's environment, and the company's only when neither tpamb nor nfe_id is present.
  if (!body.contains("ambiente")) {
    int32_t ambiente = 0;
    bool known = true;
    if (body.contains("tpamb")) {
      ambiente = FiscalSafeInt(body, "tpamb", 2);
    } else if (body.contains("nfe_id")) {
      ambiente = ObterTpAmbDocumento(FiscalSafeInt(body, "nfe_id", 0));
    } else if (std::find(std::begin(kCompanyScopePaths), std::end(kCompanyScopePaths), path) !=
               std::end(kCompanyScopePaths)) {
      ambiente = FEmpresa.AmbienteDB;
    } else {
      // A separate flag, because ambiente is still 0 here and 0 alone would not tell "not found"
      // from a value that was read.
      known = false;
    }
    if (!known)
      throw std::runtime_error("[Fiscal] ProxyFiscal: ambiente não determinado para " + path +
                               " — certifique-se de que nfe_id ou tpamb estejam em AParams");
    body["ambiente"] = ambiente;
  }

  TServerResponsePtr reply = client.Post(path, body, chamada);
  Logger().Info("[Fiscal] ProxyFiscal FIM | path=" + path + " | status=" +
                (reply->Status == TRequestStatus::rsSuccess ? "OK" : "ERRO") + " | msg=" + reply->Message);
  return reply;
}

TServerResponsePtr TCommandFiscal::Execute(const std::string& command, const json::object& params) {
  Logger().Info(fmt::format("[Fiscal] Execute | cmd={} | empresa={}", LogValue(command), CurrentCompanyID));
  using T = TCommandFiscal;
  // "fiscal.consultar" is the one entry without the ModeloDoPedido wrapper: its handler sets
  // modelo to 55 itself when the request has none. A new command needs an entry here, or it ends
  // in the invalid command reply below.
  static constexpr TAction<T> kAcoes[] = {
      {"fiscal.verificarservico", &T::ModeloDoPedido<&T::ProcessFiscalVerificarServico>},
      {"fiscal.assinar", &T::ModeloDoPedido<&T::ProcessFiscalAssinar>},
      {"fiscal.transmitir", &T::ModeloDoPedido<&T::ProcessFiscalTransmitir>},
      {"fiscal.atualizar_status", &T::ModeloDoPedido<&T::ProcessFiscalAtualizarStatus>},
      {"fiscal.consultar", &T::ProcessFiscalConsultar},
      {"fiscal.cancelar", &T::ModeloDoPedido<&T::ProcessFiscalCancelar>},
      {"fiscal.danfe", &T::ModeloDoPedido<&T::ProcessFiscalDanfe>},
      {"fiscal.email", &T::ModeloDoPedido<&T::ProcessFiscalEmail>},
      {"fiscal.cce", &T::ModeloDoPedido<&T::ProcessFiscalCCe>},
      {"fiscal.inutilizar", &T::ModeloDoPedido<&T::ProcessFiscalInutilizar>},
  };
  // Failures are logged under the command as received.
  if (TServerResponsePtr r = Dispatch(command, params, kAcoes, "")) return r;
  Logger().Warning("[Fiscal] Comando inválido: " + LogValue(command));
  return Reply(TRequestStatus::rsInvalidCommand, "Comando Fiscal não reconhecido: " + command);
}

// The NF-e's events in the answer settle its pending correction letters. An
// NF-e of the company named by "nfe_id" is asked for with its own key, as the
// status query asks: the answer then lists its events.
TServerResponsePtr TCommandFiscal::ProcessFiscalConsultar(const json::object& params) {
  // The copy receives modelo and the key, while nfe_id is still read from the request as it came.
  json::object p = params;
  if (!p.contains("modelo")) p["modelo"] = 55;
  const int32_t nfeId = FiscalSafeInt(params, "nfe_id", 0);
  std::string chave;  // the NF-e's own key, when the query asks with it
  if (nfeId > 0) {
    TServerResponsePtr falha =
        RunAction("fiscal.consultar", "Erro ao preparar consultar: ", [&]() -> TServerResponsePtr {
          json::array rows = ExecuteQuery(kSqlChaveNFe, {"id", nfeId, "idemp", CurrentCompanyID});
          chave = rows.empty() ? "" : JStr(rows.front().as_object(), "idnfe");
          // A note with no key recorded yet may already be signed, so the key is taken from the Id
          // of its signed XML. When the row does not exist for this company, chave stays empty and
          // the request's own key, if any, goes out unchanged.
          if (!rows.empty() && chave.empty()) {
            chave = FiscalExtrairChaveDoXML(
                ExecuteScalar(kSqlXmlAssinado, {"id", nfeId, "idemp", CurrentCompanyID}).AsString());
          }
          // Replaces a key sent by the client, so the answer concerns the same NF-e that nfe_id
          // names.
          if (!chave.empty()) p["chave"] = json::string(chave);
          return nullptr;
        });
    // The action returns nullptr on success, so a reply here is the failure of the preparation and
    // nothing has been sent to the service.
    if (falha) return falha;
  }
  TTordixChamada chamada;
  TServerResponsePtr reply = ProxyFiscal("/nfe/consultar", p, 90000, &chamada);
  if (reply->Status == TRequestStatus::rsSuccess) AssentarCCePendentesDaConsulta(nfeId, reply->Data);
  // A denial of the NF-e asked about is recorded, as its transmission and
  // "nfe.atualizar_status" record it: the authority holds its number for good.
  const int32_t cStat = FiscalSafeInt(reply->Data, "cStat", 0);
  // chave is filled only from the company's own NF-e. A denial answered for a key that came only
  // from the request is thus not recorded against any note.
  if (!chave.empty() && DecisaoFiscal(TChamadaFiscal::Consulta, chamada, cStat) == TDecisaoFiscal::Denegada)
    return RegistrarDenegacaoConsultada(std::move(reply), nfeId, chave);
  return reply;
}

// Only logged when it fails: the status answer is the reply, and the next
// letter or query settles the letters again.
void TCommandFiscal::AssentarCCePendentesDaConsulta(int32_t nfeId, const json::object& data) {
  // Catches here so that a failed settlement can't turn a successful query into an error, nor stop
  // the denial check that follows in ProcessFiscalConsultar.
  try {
    AssentarCCePendentes(nfeId, data);
  } catch (const std::exception& e) {
    Logger().Error(
        fmt::format("[Fiscal] CC-e pendentes não conferidas pela consulta | nfe_id={} | {}", nfeId, e.what()));
  }
}

// ---------------------------------------------------------------- default virtual operations

void TCommandFiscal::AtualizarStatus(int32_t docId, int32_t empId, const std::string& chave,
                                     const std::string& protocolo, const std::string& situacao,
                                     const std::string& msgStatus, const std::string& digVal, int32_t cStat,
                                     int32_t tpAmb) {
  // 100 and 150 are the two codes of an authorised NF-e, 150 being authorisation granted late.
  // They alone set dtaaut and lead to the copy into the index below.
  const bool autorizada = cStat == 100 || cStat == 150;
  // clang-format off
  ExecuteCommand(kSqlAtualizarStatusNFe,
                 {"cstat", cStat, "msnstat", msgStatus, "nprot", protocolo, "situacao", situacao, "idnfe", chave,
                  "tpamb", tpAmb, "dig_val", digVal, "autorizada", autorizada, "id", docId, "idemp", empId});
  // clang-format on

  TFiscalDocumentoIndex index(*this);
  int64_t indexId = index.BuscarId(TD_NFE, docId, empId);
  // NF-e and NFC-e share nfe.nfe but are indexed under different types, so the second is tried
  // when the first finds nothing. With no index row, only nfe.nfe is updated.
  if (indexId == 0) indexId = index.BuscarId(TD_NFCE, docId, empId);
  if (indexId == 0) return;
  // The index status follows the text of situacao, not cStat, so callers must pass the two in
  // agreement.
  index.AtualizarStatus(indexId, SituacaoParaStatusFiscal(situacao), "");
  if (!autorizada) return;
  // Read after the update above, so the key and protocol copied to the index are the ones just
  // written.
  json::array rows = ExecuteQuery(kSqlLerNFeAutorizada, {"id", docId, "idemp", empId});
  if (rows.empty()) return;
  const json::object& r = rows.front().as_object();
  const std::string nfeChave = Trim(JStr(r, "idnfe"));
  const std::string nfeProt = Trim(JStr(r, "nprot"));
  // clang-format off
  ExecuteCommand(kSqlCopiarAutorizadaNoIndice,
                 {"vl_doc", JFloat(r, "vl_doc", 0), "nnf", static_cast<int32_t>(JInt(r, "nnf", 0)), "chave",
                  nfeChave.empty() ? TSqlValue() : TSqlValue(nfeChave), "protocolo",
                  nfeProt.empty() ? TSqlValue() : TSqlValue(nfeProt), "id", indexId});
  // clang-format on
}

void TCommandFiscal::SalvarXmlCompletoObtido(int32_t docId, int32_t empId, int32_t tpAmb,
                                             const std::string& xmlCompleto) {
  // The check comes before the write because the XML replaces both stored columns: a bare protocol
  // would overwrite the signed note. Nothing is changed in that case, status included.
  if (!FiscalXmlPareceCompleto(xmlCompleto)) {
    Logger().Warning(
        fmt::format("[Fiscal] SalvarXmlCompletoObtido | XML incompleto (só protocolo?) — ignorado | doc_id={}", docId));
    return;
  }
  ExecuteCommand(kSqlSalvarXmlCompleto, {"xml", xmlCompleto, "id", docId, "idemp", empId});
  AtualizarPeloProtocolo(docId, empId, tpAmb, xmlCompleto, true);
}

// Turns the protocol inside an XML into a status, if the state already recorded allows it.
// outrosPendentes decides what a code that is neither authorisation, cancellation nor denial does:
// true records "Pendente", false leaves the NF-e untouched. No transaction is opened here, and the
// row lock taken below lasts only as long as the one the caller holds.
void TCommandFiscal::AtualizarPeloProtocolo(int32_t docId, int32_t empId, int32_t tpAmb, const std::string& xmlCompleto,
                                            bool outrosPendentes) {
  const TProtocoloNFe prot = FiscalProtocoloDoXml(xmlCompleto);
  const std::string& chave = prot.Chave;
  const std::string& nProt = prot.NProt;
  const int32_t cStat = prot.CStat;
  // Without both key and protocol number there is no proof of a decision to record.
  if (chave.empty() || nProt.empty()) return;
  // An authorisation in a stored XML never undoes what the authority
  // decided since (a cancellation, a denial), and the protocol of another
  // NF-e's key is never this one's.
  json::array atual = ExecuteQuery(kSqlTravarSituacaoChave, {"id", docId, "idemp", empId});
  if (atual.empty()) return;
  const std::string situacao = JStr(atual.front().as_object(), "situacao");
  const std::string registrada = JStr(atual.front().as_object(), "idnfe");
  // An NF-e with no key yet accepts the protocol's key; one that has a key accepts only the same
  // one.
  if (!registrada.empty() && registrada != chave) {
    Logger().Warning(
        fmt::format("[Fiscal] protocolo da chave {} ignorado: a NF-e {} tem a chave {}", chave, docId, registrada));
    return;
  }
  // A denial recorded without its protocol (the status query's answer
  // carried none) takes the one its XML holds.
  const bool denegacao = CodigoAutoridade(cStat) == TCodigoAutoridade::Denegado;
  const bool semProtocolo = JStr(atual.front().as_object(), "nprot").empty();
  // Recorded "Cancelada" with cStat 100 stops here, while cStat 101 goes on and is written again
  // as cancelled. Recorded "Denegada" goes on only for a denial code when nprot is still blank;
  // once the protocol is stored, nothing changes it from here.
  if ((situacao == "Denegada" && !(denegacao && semProtocolo)) || (situacao == "Cancelada" && cStat != 101)) return;
  if (cStat == 100 || cStat == 150)
    AtualizarStatus(docId, empId, chave, nProt, "Autorizada", "Autorizado o uso da NF-e", "", cStat, tpAmb);
  else if (cStat == 101)
    AtualizarStatus(docId, empId, chave, nProt, "Cancelada", "", "", cStat, tpAmb);
  else if (denegacao)
    GravarDenegacao(docId, empId, chave, nProt, cStat, "", tpAmb);
  else if (outrosPendentes)
    AtualizarStatus(docId, empId, chave, nProt, "Pendente", "", "", cStat, tpAmb);
}

std::string TCommandFiscal::ObterXMLBanco(int32_t docId, int32_t empId, const std::string& tipoXml) {
  // Only "autorizado", in any mix of capitals, selects nfexml; every other type, an empty one
  // included, reads the signed XML.
  const char* sql = ToLower(tipoXml) == "autorizado" ? kSqlXmlAutorizado : kSqlXmlAssinado;
  return ExecuteScalar(sql, {"id", docId, "idemp", empId}).AsString();
}

// Always throws in this class, so a model whose subclass lacks an override fails here instead of
// going on with an empty INI.
std::string TCommandFiscal::GerarINIDocumento(int32_t docId, int32_t modelo) {
  throw std::runtime_error(fmt::format(
      "GerarINIDocumento não implementado para modelo={} (doc_id={}). Subclasse deve sobrescrever este método.", modelo,
      docId));
}

}  // namespace velmar
