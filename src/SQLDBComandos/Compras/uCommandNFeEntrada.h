#pragma once
// "nfeentrada": the company's store of the fiscal documents suppliers issued
// to it. Documents come from the national distribution through the fiscal
// service (by the per-company NSU cursor or by access key) or from an
// uploaded XML; the recipient's manifestation events go out through the same
// service and are recorded. A stored NF-e becomes a goods-receipt draft with
// "nfeentrada.gerar_entrada" (the full import is "entrada.importar_nfe").
//
// A stored complete NF-e is never replaced by a summary; each document is
// saved under an advisory lock on company and key (or NSU), so two
// synchronisations never store one document twice.

#include "SQLDBComandos/Fiscal/uCommandFiscal.h"

#include <cstdint>
#include <string>

namespace velmar {

// A registration time of the authority ("DD/MM/YYYY HH:MM:SS" or ISO with
// an offset) as a timestamp text ("YYYY-MM-DD HH:MM:SS", offset dropped);
// empty when it is neither.
std::string IsoDateTimeFromBR(const std::string& text);

class TCommandNFeEntrada : public TCommandFiscal {
 public:
  using TCommandFiscal::TCommandFiscal;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  TServerResponsePtr ProcessListar(const json::object& params);
  TServerResponsePtr ProcessBuscar(const json::object& params);
  TServerResponsePtr ProcessExcluir(const json::object& params);
  TServerResponsePtr ProcessSincronizar(const json::object& params);
  TServerResponsePtr ProcessBuscarChave(const json::object& params);
  TServerResponsePtr ProcessImportarXml(const json::object& params);
  TServerResponsePtr ProcessGerarEntrada(const json::object& params);
  TServerResponsePtr ProcessEnviarCiencia(const json::object& params);
  TServerResponsePtr ProcessManifestar(const json::object& params);
  TServerResponsePtr ProcessManifestacoes(const json::object& params);

 private:
  // One call of the incoming-NF-e profile on a completed copy of `body`;
  // `chamada`, when given, says how the call ended.
  TServerResponsePtr ProxyTordix(const std::string& path, const json::object& body, TTordixChamada* chamada = nullptr);
  // What the authority's answer to a manifestation decides (the outcome
  // table, Core/uFiscalOutcome), with the reply of the outcomes that
  // record nothing; nullptr when the event is registered or held already.
  TServerResponsePtr ManifestacaoSemRegistro(const TServerResponse& r, const TTordixChamada& chamada, int32_t cstat,
                                             TDecisaoFiscal& decisao);
  // Consultation record of one answer; 0 when it could not be written.
  int64_t CriarConsulta(int64_t cstat, const std::string& xmotivo, const std::string& ultNsu,
                        const std::string& maxNsu);
  // Stores one distributed document (insert, or update of the stored one).
  void SalvarDocumento(const json::object& doc, int64_t idConsulta);
  void SalvarCursor(const std::string& cursor);
  // Records a manifestation event sent.
  void RegistrarManifestacao(const std::string& chave, const std::string& tipo, int64_t cstat,
                             const std::string& motivo, const std::string& protocolo, const std::string& dhRegistro);
};

}  // namespace velmar
