#pragma once
// Module "cte": a company's CT-e (transport bill, model 57, road modal) in
// cte.cte and its five child lists (documents carried, vehicles, drivers,
// value components, insurance), from draft to the fiscal outcome recorded by
// AtualizarStatusCTe. The class carries its own copy of the company's fiscal
// settings and its own client of the fiscal service (the CT-e profile of
// TTordixClient), and keeps each CT-e's row of the fiscal document index.
//
// Numbers taken from MAX + 1 are taken under the advisory lock
// "cte.numero.<company>", the one emission numbering takes as well.
//
// The tables come from the tenant schema migration (step 14; the insurer's
// CNPJ and the e-mail counter as an integer, step 25); no command changes them.

#include "SQLDBComandos/Fiscal/uFiscalServiceCommand.h"
#include "SQLDBComandos/Fiscal/uTordixClient.h"
#include "SQLDBComandos/uCommandBase.h"

#include <cstdint>
#include <string>

namespace velmar {

struct TCTeFilho;
class TFaixaEmInutilizacao;
class TMarcaTransmissao;
enum class TCodigoAutoridade;

// The displayed status of a CT-e from its stored `status` and `situacao`.
std::string CTeStatusExibido(const std::string& status, int32_t situacao);
// The index status that a fiscal status text of the CT-e gives; empty for
// any other text (the index is then left alone).
std::string CTeStatusIndice(const std::string& status);

class TCommandCTe : public TFiscalServiceCommand {
 public:
  TCommandCTe(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token);

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  TServerResponsePtr ProcessListar(const json::object& params);
  TServerResponsePtr ProcessBuscar(const json::object& params);
  TServerResponsePtr ProcessCriar(const json::object& params);
  TServerResponsePtr ProcessSalvar(const json::object& params);
  TServerResponsePtr ProcessExcluir(const json::object& params);
  TServerResponsePtr ProcessRestaurar(const json::object& params);
  TServerResponsePtr ProcessStatusServico(const json::object& params);
  // Emission and events (uCommandCTeEmissao.cpp).
  TServerResponsePtr ProcessEnviar(const json::object& params);
  TServerResponsePtr ProcessCancelar(const json::object& params);
  TServerResponsePtr ProcessConsultar(const json::object& params);
  TServerResponsePtr ProcessRegistrarAutorizacao(const json::object& params);
  TServerResponsePtr ProcessCCe(const json::object& params);
  TServerResponsePtr ProcessInutilizar(const json::object& params);
  TServerResponsePtr ProcessDacte(const json::object& params);
  TServerResponsePtr ProcessEnviarEmail(const json::object& params);
  // The claim and number of an emission, in one short transaction.
  TServerResponsePtr MarcarParaEnvio(TMarcaTransmissao& marca, int64_t id, bool reenviar, bool& consultar);
  // The status query; `codigo` says what the authority answered of the CT-e.
  TServerResponsePtr ConsultarSituacao(const json::object& params, TCodigoAutoridade& codigo);
  // `mantido`: the CT-e is denied and the answer is not, so nothing was written.
  // `conferir`: why an authorisation was not recorded, the CT-e holding now
  // content other than what the authority was sent under the key.
  bool RegistrarConsulta(int64_t id, const std::string& chave, bool assinadoConhecido, const json::object& data,
                         bool& mantido, std::string& conferir);
  // The status query in place of an emission that finds a lapsed mark.
  TServerResponsePtr ConsultarEnvioAnterior(int64_t id, TCodigoAutoridade& codigo);
  // `anterior`: the key of the send a resend takes over (empty for a first
  // send); a description giving another key is not written nor sent.
  // `guardado`: the send kept (fiscal.envio_guardado).
  std::string GravarChaveAntesDoEnvio(int64_t id, const std::string& ini, int64_t ambiente, const std::string& anterior,
                                      std::string& falha, int64_t& guardado);
  // Raises EResultadoNaoGravado when the answer could not be written.
  void RegistrarEnvio(TMarcaTransmissao& marca, int64_t id, const json::object& data, int32_t cstat);
  TServerResponsePtr DuplicidadeConsultada(TMarcaTransmissao& marca, int64_t id, const std::string& motivo);

  // The child lists: one engine fed by the family's descriptor.
  TServerResponsePtr ProcessFilhoListar(const TCTeFilho& f, const json::object& params);
  TServerResponsePtr ProcessFilhoInserir(const TCTeFilho& f, const json::object& params);
  TServerResponsePtr ProcessFilhoAtualizar(const TCTeFilho& f, const json::object& params);
  TServerResponsePtr ProcessFilhoExcluir(const TCTeFilho& f, const json::object& params);
  // `sql` (the family's update or delete, bound to `p`, :id and :idemp) on
  // the row `id`, once its CT-e is found open.
  TServerResponsePtr ProcessFilhoMudar(const TCTeFilho& f, const std::string& sql, TSqlParams p, int64_t id);

  // Loads the company's settings once per command object; never raises.
  void CarregarEmpresa();
  // One request to the fiscal service, on a copy of `params` completed with
  // the session company, the certificate, UF, CNPJ and environment. Never
  // raises: failures are error replies.
  TServerResponsePtr ProxyTordix(const std::string& path, const json::object& params,
                                 TTordixChamada* chamada = nullptr);
  // ProxyTordix for an event the service answers as it came (the letter,
  // the voiding): a failure after the request left without the authority's
  // code carries "resultado": "desconhecido".
  // An "ok" around the authority's refusal is an error, and one around a
  // code that tells nothing of the event (processing, 108, 656, 999, ...)
  // an error with "resultado": "desconhecido". A voiding's `faixa` (its
  // hold on the range) goes by the outcome: back when the authority's word
  // is known or the request never left, lapsed when it is unknown.
  TServerResponsePtr EventoSemPalavra(const std::string& path, const json::object& req,
                                      TFaixaEmInutilizacao* faixa = nullptr);
  // IBGE code of a municipality of `uf` by name (letter case ignored); 0
  // when either text is empty or nothing matches.
  int32_t LookupCodMunicipio(const std::string& nome, const std::string& uf);
  // Records a fiscal outcome on the CT-e of the session company and on its
  // index row. An empty status does nothing; an empty key or protocol keeps
  // the stored one. Never raises.
  void AtualizarStatusCTe(int64_t id, const std::string& chave, const std::string& protocolo, const std::string& status,
                          const std::string& mensagem, int32_t cstat);
  // The same, raising when the CT-e's row could not be written (the index
  // row's failures are only logged).
  void GravarStatusCTe(int64_t id, const std::string& chave, const std::string& protocolo, const std::string& status,
                       const std::string& mensagem, int32_t cstat);

  // The INI description of the session company's CT-e `id` that the fiscal
  // service turns into XML (uCommandCTeIni.cpp); empty when the CT-e or its
  // company row is missing. Database failures reach the caller.
  std::string BuildCTeINI(int64_t id);

  int32_t AmbienteEmpresa() const { return FEmpresa.AmbienteDB; }

 private:
  TTordixEmpresa EmpresaFiscal() const;

  bool FEmpresaCarregada = false;
  // Certificate, UF, CNPJ and environment (AmbienteDB 0 until loaded).
  TTordixEmpresa FEmpresa;
  std::string FEmpresaNome;
  std::string FEmailSmtp;
  int32_t FEmailSmtpPort = 587;
  std::string FEmailSmtpUser;
  std::string FEmailSmtpPasswd;
  bool FEmailSmtpSsl = true;
};

}  // namespace velmar
