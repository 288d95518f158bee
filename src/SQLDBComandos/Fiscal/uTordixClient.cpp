#include "SQLDBComandos/Fiscal/uTordixClient.h"

#include "Core/uDocumentosBR.h"
#include "Core/uHttpClient.h"
#include "Core/uJsonBounded.h"
#include "Core/uPgConnection.h"
#include "Core/uPlatform.h"
#include "Core/uReadMeter.h"
#include "SQLDBComandos/uCommandBase.h"
#include "SQLDBComandos/uEventoNaTransacao.h"
#include "uLogger.h"
#include "uServerConfig.h"

#include <fmt/format.h>

namespace velmar {

namespace {

const TTordixProfile kFiscal = [] {
  TTordixProfile p;
  p.LogPrefix = "[Fiscal]";
  p.PathPrefix = "/api/v1";
  p.ReadTimeoutMs = 90000;
  p.AddsCsc = true;
  p.AmbienteFromCompany = false;
  p.ErrorObject = TTordixErrorObject::Ignored;
  p.Unavailable = "Tordix indisponível";
  p.NotObject = "Resposta inválida do Tordix (não é JSON object)";
  p.ParseFailure = "Erro ao parsear resposta do Tordix";
  p.ReadFailure = p.ParseFailure;
  p.ErrorBodyLogChars = 500;
  p.InfoBodyLogChars = 300;
  return p;
}();

const TTordixProfile kNFeEntrada = [] {
  TTordixProfile p;
  p.LogPrefix = "[NFeEntrada]";
  p.PathPrefix = "/api/v1/nfe";
  p.ConnectTimeoutMs = 120000;
  p.ReadTimeoutMs = 120000;
  p.FollowRedirects = true;
  p.ErrorObject = TTordixErrorObject::BeforeData;
  p.Unavailable = "Tordix indisponível";
  p.EmptyBody = "Resposta inválida de Tordix";
  p.NotObject = "Resposta inválida de Tordix";
  p.ParseFailure = "Erro ao parsear resposta Tordix";
  p.ReadFailure = p.ParseFailure;
  return p;
}();

// What the services of the transport and service documents share.
TTordixProfile DocumentProfile(const char* logPrefix) {
  TTordixProfile p;
  p.LogPrefix = logPrefix;
  p.PathPrefix = "/api/v1";
  p.Unavailable = "Tordix indisponível";
  p.NotObject = "Resposta inválida do Tordix";
  return p;
}

const TTordixProfile kMDFe = [] {
  TTordixProfile p = DocumentProfile("[MDFe]");
  p.EmptyBody =
      "Tordix encerrou a conexão sem retornar o resultado. Consulte a situação do MDF-e antes de tentar "
      "transmitir novamente.";
  p.ParseFailure = "Erro ao parsear resposta";
  p.ReadFailure = p.ParseFailure;
  return p;
}();

const TTordixProfile kCTe = [] {
  TTordixProfile p = DocumentProfile("[CTe]");
  p.EmptyBody = "Resposta vazia ou inválida do Tordix";
  p.ParseFailure = "Erro ao processar resposta Tordix";
  p.ReadFailure = p.ParseFailure;
  return p;
}();

const TTordixProfile kNFSe = [] {
  TTordixProfile p = DocumentProfile("[NFSe]");
  p.TenantIdAsText = true;
  p.AddsMunicipio = true;
  p.EmptyBody = "Resposta vazia ou inválida do Tordix";
  p.ParseFailure = "Resposta vazia ou inválida do Tordix";
  p.ReadFailure = "Erro ao processar resposta Tordix";
  return p;
}();

std::string Cut(const std::string& s, size_t n) { return n == 0 || s.size() <= n ? s : s.substr(0, n); }

void AddIfAbsent(json::object& o, std::string_view key, const std::string& value, bool onlyWhenKnown = true) {
  if (onlyWhenKnown && value.empty()) return;
  if (!o.contains(key)) o[key] = json::string(value);
}

}  // namespace

std::string NormalizeTordixBase(std::string_view url) {
  std::string s = Trim(url);
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

TTordixBases TTordixBases::FromProcess() {
  TTordixBases b;
  b.Env = GetEnv("TORDIX_URL");
  b.Permitted = SplitBaseList(FiscalTordixPermitidos);
  return b;
}

std::string TTordixBases::Default() const {
  std::string env = NormalizeTordixBase(Env);
  return env.empty() ? std::string(kTordixDefaultBase) : env;
}

bool TTordixBases::Allowed(std::string_view url) const {
  const std::string u = ToLower(NormalizeTordixBase(url));
  if (u.empty()) return false;
  if (u == ToLower(Default()) || u == kTordixDefaultBase) return true;
  for (const auto& p : Permitted)
    if (u == ToLower(p)) return true;
  return false;
}

std::string TTordixBases::Resolve(std::string_view sessionUrl, std::string_view logPrefix) const {
  const std::string session = NormalizeTordixBase(sessionUrl);
  if (!session.empty()) {
    if (Allowed(session)) return session;
    Logger().Warning(
        fmt::format("{} Endereço do serviço fiscal não permitido, ignorado: {}", logPrefix, Cut(session, 200)));
  }
  return Default();
}

void CarregarEmpresaTordix(TCommandBase& cmd, bool& carregada, const char* sql, int32_t cod, const char* logPrefix,
                           TTordixEmpresa& empresa, const std::function<void(const json::object&)>& resto) {
  if (carregada) return;
  carregada = true;
  try {
    json::array rows = cmd.ExecuteQuery(sql, {"cod", cod});
    if (rows.empty()) return;
    const json::object& r = rows.front().as_object();
    empresa = TordixEmpresaDaLinha(r);
    if (resto) resto(r);
  } catch (const EPgError& e) {
    // The row could not be read as asked (a tenant whose table lacks a
    // column): the company goes on as unknown, the caller says what it lacks.
    Logger().Error(fmt::format("{} CarregarEmpresa FALHOU | empresa={} | {}", logPrefix, cod, e.what()));
  } catch (const std::exception& e) {
    // The database was not reached, or the read did not end: nothing is known
    // of the company, not even that it lacks a certificate or is in
    // homologation. The command fails as its reads do; a later call reads again.
    carregada = false;
    Logger().Error(fmt::format("{} CarregarEmpresa FALHOU | empresa={} | {}", logPrefix, cod, e.what()));
    throw;
  }
}

TTordixEmpresa TordixEmpresaDaLinha(const json::object& row) {
  TTordixEmpresa e;
  e.CertBase64 = JStr(row, "cert_base64");
  e.CertSenha = JStr(row, "pwdcert");
  e.UF = JStr(row, "uf");
  // The fiscal service reads the CNPJ without mask, letters kept.
  e.CNPJ = DocumentoSemMascara(JStr(row, "cnpj"));
  e.AmbienteDB = static_cast<int32_t>(JInt(row, "ambiente", 2));
  return e;
}

std::string ResolveTordixBaseUrl(std::string_view sessionUrl, std::string_view logPrefix) {
  return TTordixBases::FromProcess().Resolve(sessionUrl, logPrefix);
}

const TTordixProfile& TordixProfileFiscal() { return kFiscal; }
const TTordixProfile& TordixProfileNFeEntrada() { return kNFeEntrada; }
const TTordixProfile& TordixProfileMDFe() { return kMDFe; }
const TTordixProfile& TordixProfileCTe() { return kCTe; }
const TTordixProfile& TordixProfileNFSe() { return kNFSe; }

TTordixClient::TTordixClient(const TTordixProfile& profile, std::string baseUrl, long readTimeoutMs)
    : FProfile(profile),
      FBase(NormalizeTordixBase(baseUrl)),
      FReadTimeoutMs(readTimeoutMs > 0 ? readTimeoutMs : profile.ReadTimeoutMs) {}

std::string TTordixClient::UrlFor(const std::string& path) const { return FBase + FProfile.PathPrefix + path; }

void TTordixClient::Complete(json::object& body, const TTordixEmpresa& e, int32_t companyId) const {
  // The service keys its work by company: a client value never replaces the
  // session's.
  if (FProfile.TenantIdAsText)
    body["tenant_id"] = json::string(std::to_string(companyId));
  else
    body["tenant_id"] = companyId;
  if (!e.CertBase64.empty()) {
    AddIfAbsent(body, "cert_base64", e.CertBase64);
    AddIfAbsent(body, "cert_senha", e.CertSenha, false);
  }
  AddIfAbsent(body, "uf", e.UF);
  AddIfAbsent(body, "cnpj", e.CNPJ);
  if (FProfile.AddsCsc) {
    AddIfAbsent(body, "csc_id", e.CSCId);
    AddIfAbsent(body, "csc_token", e.CSCToken);
  }
  if (FProfile.AddsMunicipio) AddIfAbsent(body, "municipio", e.Municipio);
  if (FProfile.AmbienteFromCompany && !body.contains("ambiente"))
    body["ambiente"] = e.AmbienteDB > 0 ? e.AmbienteDB : 2;
}

namespace {

// Whether a call may change something outside the server: every path but
// those that only prepare, print or ask (the audit says a request left,
// TEventoNaTransacao::EnvioSaindo). A path not listed counts as a change.
bool MudaForaDoServidor(std::string_view path) {
  static constexpr std::string_view kSoLeitura[] = {"/gerar-xml",
                                                    "/assinar",
                                                    "/consultar",
                                                    "/consultar-nao-encerrado",
                                                    "/status-servico",
                                                    "/verificar-servico",
                                                    "/dacte",
                                                    "/danfe",
                                                    "/documentos",
                                                    "/obter-xml-completo",
                                                    "/recuperar-xml-chave",
                                                    "/distribuicao-ult-nsu",
                                                    "/distribuicao-dfe-por-chave"};
  for (std::string_view fim : kSoLeitura)
    if (path.ends_with(fim)) return false;
  return true;
}

}  // namespace

TServerResponsePtr TTordixClient::Post(const std::string& path, const json::object& body,
                                       TTordixChamada* chamada) const {
  TTordixChamada local;
  TTordixChamada& fim = chamada ? *chamada : local;
  fim = TTordixChamada{};
  const std::string url = UrlFor(path);
  const std::string& pfx = FProfile.LogPrefix;
  Logger().Info(pfx + " HTTP POST → " + url);

  THttpOptions opt;
  opt.ConnectTimeoutMs = FProfile.ConnectTimeoutMs;
  opt.TotalTimeoutMs = FProfile.ConnectTimeoutMs + FReadTimeoutMs;
  opt.FollowRedirects = FProfile.FollowRedirects;
  // The body carries the certificate: it never follows a redirect elsewhere.
  opt.SameOriginRedirects = true;
  opt.Headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};

  if (MudaForaDoServidor(path)) TEventoNaTransacao::EnvioSaindo();
  THttpResponse resp;
  try {
    resp = HttpPost(url, JsonToCompact(body), opt);
  } catch (const std::exception& e) {
    fim.Enviada = dynamic_cast<const EHttpNotSent*>(&e) == nullptr;
    if (!IsBusyRefusal(e)) Logger().Error(pfx + " HTTP FALHOU | URL=" + url + " | erro=" + e.what());
    // An answer stopped at the reply budget: the request went out, its
    // outcome is unknown (Respondida and Lida stay false); the client is
    // told which ceiling stopped it.
    if (dynamic_cast<const EHttpBodyCut*>(&e)) return Reply(TRequestStatus::rsError, e.what());
    return Reply(TRequestStatus::rsError, FProfile.Unavailable);
  }
  // The answer's data lives on in the reply: its count stays with the line
  // until the reply is built in its place.
  resp.Charge.Keep();
  if (resp.Status >= 400)
    Logger().Error(fmt::format("{} HTTP ERRO {} | url={} | body={}", pfx, resp.Status, url,
                               Cut(resp.Body, FProfile.ErrorBodyLogChars)));
  else
    Logger().Info(fmt::format("{} HTTP resposta | status={} | body={}", pfx, resp.Status,
                              Cut(resp.Body, FProfile.InfoBodyLogChars)));
  fim.Enviada = fim.Respondida = true;
  fim.HttpStatus = resp.Status;
  return TordixReplyFromAnswer(FProfile, resp.Status, std::move(resp.Body), &fim.Lida);
}

TServerResponsePtr TordixReplyFromAnswer(const TTordixProfile& profile, long httpStatus, std::string body, bool* lida) {
  if (lida) *lida = false;
  // An answer that cannot be read: the profile's text, after the service's
  // status when that is an error (an HTML error page says nothing more).
  auto illegible = [&](const std::string& text) {
    return Reply(TRequestStatus::rsError,
                 httpStatus >= 400 ? fmt::format("Tordix HTTP {}: {}", httpStatus, text) : text);
  };
  if (!profile.EmptyBody.empty() && Trim(body).empty()) return illegible(profile.EmptyBody);

  // The parse counts with the line's reads while the answer is read, beyond
  // twice the body: the body's count, kept for the data that goes into the
  // reply, stands for the parser's copy of its texts and their value. Its
  // data is copied into the reply (the reply's own storage), the parsed
  // form going with this call.
  TCountedJson counted(TReadMeter::Current(), 0, std::max(TCountedJson::kFree, 2 * body.size()));
  json::value parsed(counted.Storage());
  try {
    parsed = counted.Parse(body);
    // Read: the body goes at once, so that an answer is never held in
    // more than two forms at a time.
    std::string().swap(body);
  } catch (const EJsonTooLarge& e) {
    Logger().Error(fmt::format("{} resposta não lida | HTTP {} | {}", profile.LogPrefix, httpStatus, e.what()));
    return Reply(TRequestStatus::rsError, std::string("Resposta do serviço não lida: ") + e.what());
  } catch (const std::exception& e) {
    Logger().Error(fmt::format("{} resposta ilegível | HTTP {} | {}", profile.LogPrefix, httpStatus, e.what()));
    return illegible(profile.ParseFailure);
  }
  const json::object* answer = parsed.if_object();
  if (!answer) return illegible(profile.NotObject);

  const std::string status = JStr(*answer, "status", "error");
  std::string message = JStr(*answer, "message");
  if (message.empty()) message = JStr(*answer, "detail");

  auto reply = std::make_unique<TServerResponse>();
  if (httpStatus >= 400) {
    reply->Status = TRequestStatus::rsError;
    reply->Message = fmt::format("Tordix HTTP {}: {}", httpStatus, message);
  } else {
    reply->Status = status == "ok" || status == "success" ? TRequestStatus::rsSuccess : TRequestStatus::rsError;
    reply->Message = message;
  }

  try {
    const json::object* error = JObj(*answer, "error");
    const bool withError = error && profile.ErrorObject != TTordixErrorObject::Ignored;
    if (withError && profile.ErrorObject == TTordixErrorObject::BeforeData) JAdd(reply->Data, "error", *error);
    // The parsed answer is this call's own: its data goes into the reply.
    if (auto* data = const_cast<json::object*>(JObj(*answer, "data")))
      for (auto& member : *data) JAdd(reply->Data, member.key(), std::move(member.value()));
    if (withError && profile.ErrorObject == TTordixErrorObject::AfterData) JAdd(reply->Data, "error", *error);
  } catch (const std::exception& e) {
    Logger().Error(fmt::format("{} resposta ilegível | HTTP {} | {}", profile.LogPrefix, httpStatus, e.what()));
    return illegible(profile.ReadFailure);
  }
  if (lida) *lida = true;
  return reply;
}

}  // namespace velmar
