#pragma once
// Module "fiscal" and the base of the NF-e commands and of bank billing: the
// fiscal-service base address, the company's fiscal settings (loaded once
// per command object), the fiscal context of one document, and ProxyFiscal,
// the one way these classes reach the fiscal service. Also the per-model
// rules (GetDocFiscalProfile) and the small XML helpers the NF-e actions use.
//
// Secrets stay out of the request: ProxyFiscal completes a copy with the
// certificate, so the audit trail records the request as the client sent it.

#include "Core/uFiscalOutcome.h"
#include "SQLDBComandos/Fiscal/uFiscalXmlResolver.h"
#include "SQLDBComandos/Fiscal/uTordixClient.h"
#include "SQLDBComandos/uCommandBase.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace velmar {

// A duplicate's check against the text sent under the key (uEnvioGuardado.h).
struct TConferenciaEnvio;
// What the authority answered of one correction letter (uCommandNFeEventos.cpp).
struct TEventoCCe;

// The fiscal context of one document.
struct TFiscalContext {
  int32_t DocumentoID = 0;
  int32_t Modelo = 0;
  int32_t TpAmb = 0;  // 1 production, 2 homologation
  int32_t Serie = 0;
  std::string UF;
  std::string CNPJ;
  std::string CSCId;
  std::string CSCToken;
  std::string CertBase64;
  std::string CertSenha;
  std::string EmpresaNome;
};

// Per-model rules (55 NF-e, 65 NFC-e).
struct TDocFiscalProfile {
  int32_t Modelo = 0;
  std::string Nome;
  bool GeraDanfe = false;
  bool ImpressaoTermica = false;
  bool UsaQRCode = false;
  bool UsaCSC = false;
  bool ExigeDestinatario = false;
  bool PermiteTransportador = false;
  bool PermiteFrete = false;
  bool PermiteIEDestinatario = false;
  bool ExigeConsumidorFinal = false;
  bool ExigeOperacaoPresencial = false;
  bool PermiteCancelamento = false;
  bool PermiteCCe = false;
  bool PermiteInutilizacao = false;
};

// Raises "GetDocFiscalProfile: modelo <n> não suportado" for other models.
TDocFiscalProfile GetDocFiscalProfile(int32_t modelo);
// A complete XML is one well-formed document holding an NFe or nfeProc
// element (namespace prefix ignored).
bool FiscalXmlPareceCompleto(std::string_view xml);
// The authorisation an NF-e XML carries: chNFe, nProt and cStat of its
// protNFe, or of the whole document when it has none; empty and 0 when
// missing or when the text is no well-formed XML.
struct TProtocoloNFe {
  std::string Chave;
  std::string NProt;
  int32_t CStat = 0;
};
TProtocoloNFe FiscalProtocoloDoXml(std::string_view xml);
// The 44 digits after "NFe" in the Id of the first infNFe; empty otherwise.
std::string FiscalExtrairChaveDoXML(std::string_view xml);
// The value of the first line that, trimmed, begins with "tpAmb="; 2 when
// none or not a number.
int32_t ExtrairTpAmbDoINI(std::string_view ini);
// Raises at the first broken rule, in the order the messages list them.
void ValidarContextoFiscal(const TFiscalContext& ctx);
// Completes a request from the context; the document's environment replaces
// whatever the client sent.
void AplicarContextoEmParams(const TFiscalContext& ctx, json::object& params);
// Seconds an NF-e's transmission claim (nfe.transmissao_vez) holds: the
// longest its call can last and a margin; an older claim has lapsed.
int32_t ValidadeVezTransmissaoNFe();

class TCommandFiscal : public TCommandBase {
 public:
  TCommandFiscal(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token);

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  // Records a fiscal status of an NF-e in nfe.nfe and in the index.
  virtual void AtualizarStatus(int32_t docId, int32_t empId, const std::string& chave, const std::string& protocolo,
                               const std::string& situacao, const std::string& msgStatus, const std::string& digVal,
                               int32_t cStat, int32_t tpAmb);
  // Stores a complete XML and the status inside it; a bare protocol is ignored.
  virtual void SalvarXmlCompletoObtido(int32_t docId, int32_t empId, int32_t tpAmb, const std::string& xmlCompleto);
  // The status the protocol inside a complete XML names: authorised (100,
  // 150), cancelled (101), denied (GravarDenegacao), any other "Pendente"
  // when `outrosPendentes`. Nothing without key and protocol.
  void AtualizarPeloProtocolo(int32_t docId, int32_t empId, int32_t tpAmb, const std::string& xmlCompleto,
                              bool outrosPendentes);
  // A denial, as the transmission, the status queries and a protocol record
  // it: 'Denegada' with the authority's code, key and protocol ("Uso
  // Denegado" when the answer names no reason).
  void GravarDenegacao(int32_t nfeId, int32_t empId, const std::string& chave, const std::string& protocolo,
                       int32_t cStat, const std::string& motivo, int32_t tpAmb);
  // "autorizado": the authorised XML; else the signed one; empty without a row.
  virtual std::string ObterXMLBanco(int32_t docId, int32_t empId, const std::string& tipoXml);
  // The INI description of a document; subclasses that emit documents override it.
  virtual std::string GerarINIDocumento(int32_t docId, int32_t modelo);

  void CarregarEmpresa();
  TFiscalContext CriarContextoFiscal(int32_t docId, int32_t modelo);
  void LogContextoFiscal(const TFiscalContext& ctx);
  // tpamb of the company's NF-e; 2 when NULL or no row.
  int32_t ObterTpAmbDocumento(int32_t docId);
  // One request to the fiscal service on a completed copy of `params`.
  // Raises only when no environment can be determined. `chamada`, when
  // given, says how the call ended.
  TServerResponsePtr ProxyFiscal(const std::string& path, const json::object& params, int32_t ioTimeoutMs,
                                 TTordixChamada* chamada = nullptr);

  // Events of an authorised NF-e, number voiding, DANFE and e-mail
  // (uCommandNFeEventos.cpp); `modelo` travels to the fiscal service.
  TServerResponsePtr ProcessFiscalCancelar(const json::object& params, int32_t modelo);
  TServerResponsePtr ProcessFiscalCCe(const json::object& params, int32_t modelo);
  struct TCartaCorrecao;
  TServerResponsePtr ReservarCCe(TCartaCorrecao& c);
  TServerResponsePtr EnviarCCe(TCartaCorrecao& c, const json::object& params, int32_t modelo);
  TServerResponsePtr DesfechoDaCCe(TCartaCorrecao& c, TServerResponsePtr& reply, const TEventoCCe& evento,
                                   const TTordixChamada& chamada, const json::object& params, int32_t modelo);
  void DevolverCCe(const TCartaCorrecao& c);
  TServerResponsePtr CCeSemResultado(TServerResponsePtr& reply, int32_t nfeId, int32_t sequencia);
  TServerResponsePtr CCeDeOutroEnvio(TCartaCorrecao& c, TServerResponsePtr& reply, const json::object& params,
                                     int32_t modelo);
  void RegistrarCCe(int32_t nfeId, int32_t sequencia, const std::string& correcao, const TEventoCCe& evento);
  void MarcarCCeTextoIncerto(int32_t nfeId, int32_t sequencia, const std::string& enviadas, const TEventoCCe& evento);
  // Pending correction letters of NF-e `nfeId` that a status answer's
  // events list registered are recorded, and so is every registered letter
  // it lists under a sequence without a row (uCommandNFeEventos.cpp); an
  // answer, or a listed event, naming another key than the NF-e's settles
  // nothing.
  void AssentarCCePendentes(int32_t nfeId, const json::object& data);
  void AssentarCCePendentesDaConsulta(int32_t nfeId, const json::object& data);
  TServerResponsePtr ProcessFiscalInutilizar(const json::object& params, int32_t modelo);
  TServerResponsePtr ProcessFiscalDanfe(const json::object& params, int32_t modelo);
  TServerResponsePtr ProcessFiscalEmail(const json::object& params, int32_t modelo);
  // The company's DANFE logo as "logo_base64", unless the request has one.
  void AdicionarLogoDanfe(json::object& params);

  // The complete XML of one of the session company's NF-e (uFiscalXmlResolver.cpp).
  // `tipoXml` is accepted and not used; `xmlDiscoDir` is a folder relative
  // to [Fiscal] XmlDir, empty for no disk search.
  TResolvedFiscalDocument ResolveDocumentoFiscal(int32_t docId, const std::string& tipoXml,
                                                 const std::string& xmlDiscoDir);
  // The key of `xml` when it is not the key the NF-e has recorded (empty
  // when it is, or when either is unknown).
  std::string ChaveDeOutraNFe(int32_t docId, int32_t empId, const std::string& xml);
  // Stores a complete XML found outside and the status its protocol holds;
  // an XML of another NF-e's key is not stored. Inside a caller's scope it
  // joins it.
  void SalvarXmlCompletoRecuperado(int32_t docId, int32_t empId, int32_t tpAmb, const std::string& xmlCompleto,
                                   const std::string& origem, bool& salvo);
  // One row of nfe.historico_documento; never fails its caller.
  void GravarHistoricoDocumento(int32_t docId, int32_t empId, const std::string& evento, const std::string& detalhe);

  const std::string& TordixURL() const { return FTordixURL; }

  // NF-e and NFC-e signing, transmission and status (uCommandNFeEmissao.cpp).
  // Each works on a copy of `params`: the request stays as the client sent it.
  TServerResponsePtr ProcessFiscalVerificarServico(const json::object& params, int32_t modelo);
  TServerResponsePtr ProcessFiscalAssinar(const json::object& params, int32_t modelo);
  TServerResponsePtr ProcessFiscalTransmitir(const json::object& params, int32_t modelo);
  TServerResponsePtr ProcessFiscalAtualizarStatus(const json::object& params, int32_t modelo);

 protected:
  const TTordixEmpresa& EmpresaFiscal() const { return FEmpresa; }

  // ---- Action-table rows for the fiscal-service actions ----------------------
  // A fiscal-service action taking the request only: with the model the
  // request names ("modelo", 55 when missing or not a number), with a fixed
  // model, or with model 55 and "modelo": 55 added to a request naming none.
  //
  //   {"fiscal.assinar", &T::ModeloDoPedido<&T::ProcessFiscalAssinar>},
  //   {"nfce.assinar", &T::ComModelo<&T::ProcessFiscalAssinar, 65>},
  using TFiscalAction = TServerResponsePtr (TCommandFiscal::*)(const json::object&, int32_t);
  template <TFiscalAction Action>
  TServerResponsePtr ModeloDoPedido(const json::object& params) {
    return (this->*Action)(params, GetIntField(params, "modelo", 55));
  }
  template <TFiscalAction Action, int32_t Modelo>
  TServerResponsePtr ComModelo(const json::object& params) {
    return (this->*Action)(params, Modelo);
  }
  template <TFiscalAction Action>
  TServerResponsePtr Modelo55(const json::object& params) {
    json::object p = params;
    if (!p.contains("modelo")) p["modelo"] = 55;
    return (this->*Action)(p, 55);
  }
  // "fiscal.consultar": the request, with "modelo": 55 when it names none.

  TServerResponsePtr ProcessFiscalConsultar(const json::object& params);

  // The tenant database the request started on. A result the fiscal service
  // returned is written with these even when the session ended meanwhile
  // (the client hung up during the call).
  struct TCredenciaisInicio {
    std::string ClientID;
    std::string Database;
    std::string User;
  };
  TCredenciaisInicio FCredenciaisInicio;

  std::string FTordixURL;
  int32_t FAmbiente = 0;
  bool FEmpresaCarregada = false;
  // Certificate, UF, CNPJ, CSC and environment of the session company.
  TTordixEmpresa FEmpresa;
  std::string FEmpresaNome;
  std::string FEmailSmtp;
  int32_t FEmailSmtpPort = 587;
  std::string FEmailSmtpUser;
  std::string FEmailSmtpPasswd;
  bool FEmailSmtpSsl = true;

 private:
  // The parts of ProcessFiscalTransmitir (uCommandNFeEmissao.cpp): the
  // check, the recording of the authority's answer and each outcome.
  struct TTransmissao;
  TServerResponsePtr PrepararTransmissao(TTransmissao& t, const json::object& params, int32_t modelo);
  TServerResponsePtr ConsultarTransmissaoAnterior(TTransmissao& t);
  bool RegistrarTransmissao(TTransmissao& t, const std::function<void()>& gravar);
  void LiberarVez(TTransmissao& t);
  void DevolverVez(TTransmissao& t);
  TServerResponsePtr TransmissaoNaoEnviada(TTransmissao& t);
  void CaducarVez(TTransmissao& t);
  TServerResponsePtr TransmissaoSemResultado(TTransmissao& t);
  TServerResponsePtr TransmissaoDeOutraChave(TTransmissao& t, TCodigoAutoridade codigo);
  // Raises EResultadoNaoGravado for an outcome (`situacao`) not recorded.
  [[noreturn]] static void TransmissaoNaoRegistrada(TTransmissao& t, const std::string& situacao);
  TServerResponsePtr TransmissaoJaAutorizada(TTransmissao& t);
  TServerResponsePtr TransmissaoAConferir(TTransmissao& t, const TConferenciaEnvio& c, std::string_view oQue);
  TServerResponsePtr TransmissaoAutorizada(TTransmissao& t);
  TServerResponsePtr TransmissaoRejeitada(TTransmissao& t);
  TServerResponsePtr TransmissaoDenegada(TTransmissao& t);
  // The parts of ProcessFiscalInutilizar (uCommandNFeEventos.cpp): the
  // checks and the hold on the range, given back or lapsed by the outcome.
  struct TInutilizacao;
  TServerResponsePtr PrepararInutilizacao(TInutilizacao& u, const json::object& params, int32_t modelo);
  // Writes the hold `dono` with `sql`; never raises (uFaixaInutilizacao's
  // TEscrever): with the session, then with the credentials the request
  // started with when the session ended during the call.
  bool EscreverFaixa(const std::string& dono, const char* sql, const char* seFalhar);
  // Inside a transmission's scope: the refusal while NF-e `nfeId`'s number
  // (its signed XML's key's, and its row's) is held by a voiding at the
  // authority or whose outcome is unknown; nullptr when it is free.
  TServerResponsePtr RecusaSeNumeroEmInutilizacao(int32_t nfeId, const std::string& xmlAssinado);
  // A status answer (`situacao` "Autorizada", "Cancelada", "Denegada" or
  // "Pendente") for the NF-e asked about with its own `chave`, written and
  // read back in one transaction; an answer that settles the document
  // removes a lapsed transmission claim. nullptr when written (`vezCaducada`:
  // a lapsed claim still stands); else the reply to give: the final situation
  // kept, or the answer not recorded.
  TServerResponsePtr GravarSituacaoConsultada(TServerResponsePtr& reply, int32_t nfeId, const std::string& chave,
                                              int32_t tpAmb, const std::string& situacao, bool& vezCaducada);
  // "nfe.consultar" answered with a denial of the NF-e it asked about with
  // its own key: recorded as "nfe.atualizar_status" records it.
  TServerResponsePtr RegistrarDenegacaoConsultada(TServerResponsePtr reply, int32_t nfeId, const std::string& chave);
};

// The reply to an NF-e outcome of the authority (`situacao`: "Autorizada",
// "Denegada", "Cancelada", else a status answer) whose write failed: status
// "error", pointing to nfe.atualizar_status; "registrado" false, or, when
// `incerto` (its COMMIT went out and its fate is unknown), "resultado"
// "registro_incerto".
TServerResponsePtr NaoRegistrado(TServerResponsePtr reply, int32_t nfeId, const std::string& situacao, bool incerto);

}  // namespace velmar
