#pragma once
// Module "nfse": a company's service invoices. Each NFS-e is one RPS (the
// provisional receipt the municipality turns into the NFS-e) kept in
// nfse.nfse: drafted, listed, trashed and restored here, with at most one
// live NFS-e per service order; emitted (uCommandNFSeEmissao.cpp), queried
// and cancelled (uCommandNFSeSituacao.cpp) through the Tordix fiscal service,
// which gets the RPS batch as an INI text. Every change keeps the fiscal
// document index in step.
//
// RPS numbers are MAX + 1 over the company's rows outside the trash, taken
// in a transaction under the advisory lock "nfse.numero.<company>"; the
// creation checks the service order's live NFS-e under the same lock. An
// issued NFS-e is neither edited nor sent again, and two emissions of one
// NFS-e at once run one after the other.
//
// The company's municipal login and password are never read: no call sends
// them. The certificate and its password travel only in the body of the
// fiscal-service call, never in a log line or a reply.

#include "SQLDBComandos/Fiscal/uFiscalServiceCommand.h"
#include "SQLDBComandos/Fiscal/uTordixClient.h"
#include "SQLDBComandos/uCommandBase.h"

#include <cstdint>
#include <string>

namespace velmar {

class TMarcaTransmissao;

class TCommandNFSe : public TFiscalServiceCommand {
 public:
  TCommandNFSe(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token);

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  TServerResponsePtr ProcessListar(const json::object& params);
  TServerResponsePtr ProcessBuscar(const json::object& params);
  TServerResponsePtr ProcessCriar(const json::object& params);
  TServerResponsePtr ProcessSalvar(const json::object& params);
  TServerResponsePtr ProcessExcluir(const json::object& params);
  TServerResponsePtr ProcessRestaurar(const json::object& params);
  TServerResponsePtr ProcessEnviar(const json::object& params);
  TServerResponsePtr ProcessCancelar(const json::object& params);
  TServerResponsePtr ProcessConsultar(const json::object& params);

  // The company's fiscal data, loaded once per command object; a failure is
  // logged and leaves the fields empty.
  void CarregarEmpresa();
  // One call to the fiscal service on a copy of `params` completed with the
  // company's data; never raises.
  TServerResponsePtr ProxyTordix(const std::string& path, const json::object& params,
                                 TTordixChamada* chamada = nullptr);

  // Writes the month's ISS into the NFS-e and fills `reply` with what was
  // applied; false, with `reply` the blocked refusal, when the company has
  // no settings valid on the NFS-e's date (the NFS-e is not touched then).
  bool AplicarConfiguracaoTributaria(int32_t id, TServerResponse& reply);
  // The RPS batch of the NFS-e; empty when the company has no such row.
  std::string BuildRpsINI(int32_t id);
  // The service's failed answer as the reply: its message and, when it sent
  // one, its "error" object.
  static void CopiarFalha(const TServerResponse& answer, TServerResponse& reply);
  // The issued NFS-e's data when an answer carries its number: in its data,
  // or in the municipality's "error" object; empty otherwise.
  static json::object DadosDaNFSeEmitida(const TServerResponse& answer);

 private:
  // Enters the NFS-e in the fiscal document index (nothing when it is there),
  // the taker's CPF/CNPJ without mask as the index searches it.
  void IndexarNFSe(int32_t id, int32_t numero, int32_t serie, const std::string& dtamss, const std::string& razao,
                   const std::string& cpfCnpj, double valor);
  // The authorised NFS-e's data and status 'AUTORIZADO', row and index.
  void RegistrarAutorizacao(int32_t id, const json::object& answer);
  // Status 'CANCELADO'; the authorised data stay as they are.
  void RegistrarCancelamento(int32_t id);
  // RegistrarCancelamento under `marca`; raises the outcome when it could not be recorded.
  void GravarCancelamento(TMarcaTransmissao& marca, int32_t id, TServerResponse& reply);
  // "nfse.enviar" answered with no issued NFS-e: the refusal or the content to
  // be checked, answered; nothing when "RPS já informado" names the NFS-e the
  // municipality issued for what it was sent first (then in `emitida`).
  TServerResponsePtr RpsNaoEmitido(int32_t id, const std::string& ini, bool reenvio, int64_t guardado,
                                   TServerResponse& answer, TMarcaTransmissao& marca, TServerResponsePtr& reply,
                                   json::object& emitida);
  // The [Cancelamento] or [ConsultaNFSe] text.
  std::string IniPorNumero(const char* section, const std::string& numeroNFSe, const std::string* motivo);

  // What the municipality says of an issued NFS-e in a status answer.
  enum class TSituacaoNaPrefeitura { Indefinida, Normal, Cancelada };
  // The status query of the issued NFS-e `numeroNFSe`, recording nothing.
  TServerResponsePtr PerguntarSituacao(const json::object& params, const std::string& numeroNFSe,
                                       TSituacaoNaPrefeitura& situacao);
  // "nfse.consultar" of an NFS-e whose emission's outcome is unknown: the
  // municipality is asked for the RPS that was sent (`linha`: the row).
  TServerResponsePtr ConsultarRpsEnviado(const json::object& params, int32_t id, const json::object& linha);
  // A cancellation refused after one whose outcome is unknown, or refused as
  // already done: the status query tells whether the NFS-e is cancelled.
  TServerResponsePtr CancelamentoConferido(int32_t id, const std::string& numeroNFSe, const TServerResponse& recusa,
                                           TMarcaTransmissao& marca);
  TTordixEmpresa EmpresaTordix() const;

  // Loaded by CarregarEmpresa.
  bool FEmpresaCarregada = false;
  // Certificate, UF, CNPJ and environment (AmbienteDB 0 until loaded).
  TTordixEmpresa FEmpresa;
  std::string FCodMunicipio;
  int32_t FNFSeRegime = 1;
};

}  // namespace velmar
