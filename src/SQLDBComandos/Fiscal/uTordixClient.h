#pragma once
// The one client of the Tordix fiscal service. Every caller (the fiscal
// command base and bank billing, incoming NF-e, MDF-e, CT-e, NFS-e) posts a
// JSON body to base + path prefix + path and reads the same reply contract;
// what differs between callers is data, one TTordixProfile each.
//
// The body carries the company's certificate, so the base address is chosen
// by the operator: a client-chosen address (the session's, or a request's
// "tordix_url") is used only when it is on the allow-list of TTordixBases.
//
//   TTordixClient client(TordixProfileMDFe(), FTordixURL);
//   json::object body = params;  // the request stays as the client sent it
//   client.Complete(body, empresa, CurrentCompanyID);
//   TServerResponsePtr reply = client.Post("/mdfe/status-servico", body);

#include "Core/uFiscalOutcome.h"
#include "uServerTypes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmar {

class TCommandBase;

inline constexpr const char* kTordixDefaultBase = "http://127.0.0.1:8001";

// Trimmed, one trailing "/" removed: the form every base is compared and
// joined in.
std::string NormalizeTordixBase(std::string_view url);

// Where the fiscal service may be: "TORDIX_URL", the loopback default and
// the comma-separated bases of [Fiscal] TordixPermitidos.
struct TTordixBases {
  std::string Env;                     // "TORDIX_URL" as set
  std::vector<std::string> Permitted;  // normalised

  // From the environment and the loaded configuration.
  static TTordixBases FromProcess();

  // TORDIX_URL when set, else the loopback default.
  std::string Default() const;
  bool Allowed(std::string_view url) const;
  // The session's base when allowed, else Default(); a refused address is
  // logged at WARNING with `logPrefix`.
  std::string Resolve(std::string_view sessionUrl, std::string_view logPrefix = "[Fiscal]") const;
};

// Base address for a session's command object (session, env, default).
std::string ResolveTordixBaseUrl(std::string_view sessionUrl, std::string_view logPrefix = "[Fiscal]");

// What a call adds of the company.
struct TTordixEmpresa {
  std::string CertBase64;
  std::string CertSenha;
  std::string UF;
  std::string CNPJ;
  std::string CSCId;
  std::string CSCToken;
  std::string Municipio;
  int32_t AmbienteDB = 0;  // 1 production, 2 homologation, 0 unknown
};

// The company's certificate, UF, CNPJ and environment from its row of
// "empresa", read with the columns cert_base64, pwdcert, uf, cnpj and
// ambiente (2 when the column is missing).
TTordixEmpresa TordixEmpresaDaLinha(const json::object& row);

// The company row a fiscal command reads once per command object, also when
// the read fails or finds no row: `sql` bound to :cod, its Tordix settings
// into `empresa`, then the row to `resto`. A failure is logged after
// `logPrefix` ("[CTe]") and otherwise ignored.
void CarregarEmpresaTordix(TCommandBase& cmd, bool& carregada, const char* sql, int32_t cod, const char* logPrefix,
                           TTordixEmpresa& empresa, const std::function<void(const json::object&)>& resto = {});

// Where the service's "error" object goes in the reply data, if anywhere.
enum class TTordixErrorObject { Ignored, BeforeData, AfterData };

// How one call ended (Core/uFiscalOutcome decides what it means for the
// document the call carried).
using TTordixChamada = TFiscalChamada;

// One caller's rules. The wordings are the client's whole text: the
// library's own message and the service's address go to the log only.
struct TTordixProfile {
  std::string LogPrefix;
  std::string PathPrefix;
  long ConnectTimeoutMs = 10000;
  long ReadTimeoutMs = 60000;
  bool FollowRedirects = false;
  bool TenantIdAsText = false;
  bool AddsCsc = false;
  bool AddsMunicipio = false;
  // "ambiente" where absent: the company's (2 when unknown); when false the
  // caller decides it.
  bool AmbienteFromCompany = true;
  TTordixErrorObject ErrorObject = TTordixErrorObject::AfterData;
  std::string Unavailable;  // transport failure
  std::string EmptyBody;    // blank answer; empty: read as a parse failure
  std::string NotObject;    // JSON that is no object
  std::string ParseFailure;
  std::string ReadFailure;       // copying the answer failed (a duplicate member)
  size_t ErrorBodyLogChars = 0;  // 0: the whole body
  size_t InfoBodyLogChars = 500;
};

const TTordixProfile& TordixProfileFiscal();      // fiscal command base, bank billing
const TTordixProfile& TordixProfileNFeEntrada();  // incoming NF-e
const TTordixProfile& TordixProfileMDFe();
const TTordixProfile& TordixProfileCTe();
const TTordixProfile& TordixProfileNFSe();

class TTordixClient {
 public:
  // `readTimeoutMs` 0 takes the profile's. The total time-out of a call is
  // connect plus read.
  TTordixClient(const TTordixProfile& profile, std::string baseUrl, long readTimeoutMs = 0);

  // "tenant_id" is always the session company; certificate, UF, CNPJ (and
  // CSC, municipality, environment as the profile says) only where absent
  // and known.
  void Complete(json::object& body, const TTordixEmpresa& empresa, int32_t companyId) const;

  // One POST; never raises. Transport failures, HTTP errors, refusals and
  // unreadable answers are error replies in the profile's words (an
  // unreadable answer with an HTTP error status as "Tordix HTTP <status>: "
  // and those words); the members of the answer's "data" object are copied
  // into the reply data.
  // `chamada`, when given, says how the call ended.
  TServerResponsePtr Post(const std::string& path, const json::object& body, TTordixChamada* chamada = nullptr) const;

  std::string UrlFor(const std::string& path) const;
  const TTordixProfile& Profile() const { return FProfile; }

 private:
  // Fixed at construction.
  const TTordixProfile& FProfile;
  const std::string FBase;
  const long FReadTimeoutMs;
};

// The answer of one call read by the profile's rules (exposed for tests);
// `lida`, when given, says whether the body was read by the contract.
TServerResponsePtr TordixReplyFromAnswer(const TTordixProfile& profile, long httpStatus, std::string body,
                                         bool* lida = nullptr);

}  // namespace velmar
