#pragma once
// Module "cobranca": bank billing slips of receivable titles and the
// remittance batches that group them.
//
// A slip is one row of financeiro.cobranca_bancaria per title. It is
// described as an INI text and generated, registered, queried or cancelled
// through the Tordix fiscal service (ProxyFiscal of the fiscal command
// class), which answers the digitable line, the barcode, the bank's own
// number and the PDF. Batches are numbered per account from the account's
// counter; the server hands the client the complete request for the fiscal
// service and records the outcome and the sending the client reports back.
//
// The company of every statement is the session company. Filters and id
// lists are bound, never written into the SQL text; a batch, its number and
// its items are written in one transaction.

#include "SQLDBComandos/Fiscal/uCommandFiscal.h"

#include <cstdint>
#include <string>

namespace velmar {

// The bank's own number of a title: per legacy bank code 3 seven digits, 11
// five digits, 8 the agreement text followed by the id, any other eleven
// digits (never truncated).
std::string CobrancaNossoNumero(int64_t tituloId, int32_t bancoLegado, const std::string& convenio);

class TCommandCobrancaBancaria : public TCommandFiscal {
 public:
  TCommandCobrancaBancaria(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token);

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  TServerResponsePtr Listar(const json::object& params);
  TServerResponsePtr TitulosDisponiveis(const json::object& params);
  TServerResponsePtr Preparar(const json::object& params);
  TServerResponsePtr SolicitarDocumento(const json::object& params);
  TServerResponsePtr Registrar(const json::object& params);
  TServerResponsePtr Consultar(const json::object& params);
  TServerResponsePtr ObterPDF(const json::object& params);
  TServerResponsePtr ConfirmarDocumento(const json::object& params);
  TServerResponsePtr Cancelar(const json::object& params);

  TServerResponsePtr ListarRemessas(const json::object& params);
  TServerResponsePtr CriarRemessa(const json::object& params);
  TServerResponsePtr SolicitarRemessa(const json::object& params);
  TServerResponsePtr ConfirmarRemessa(const json::object& params);
  TServerResponsePtr MarcarEnviada(const json::object& params);

  // The INI text of one slip of the company; raises when the slip or the
  // company's data are missing.
  std::string GerarIniTitulo(int64_t id);
  // One action of the fiscal service ("gerar", "registrar", "consultar",
  // "cancelar") for a slip; a failure is recorded on the slip and answered.
  TServerResponsePtr ExecutarTordix(int64_t id, const std::string& action);
};

}  // namespace velmar
