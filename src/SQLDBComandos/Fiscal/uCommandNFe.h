#pragma once
// Modules "nfe" and "nfce": a company's NF-e (model 55) and NFC-e (model 65)
// drafts in nfe.nfe — numbered per company, model and series, listed, read,
// changed while not authorised or cancelled, moved to the trash — with their
// items (nfe.nfeprod) and instalments (nfe.nfeduplicatas), each draft entered
// in the fiscal document index. Fiscal actions that reach the fiscal service
// go through TCommandFiscal with the model fixed by the command name; names
// this class does not know fall through to the fiscal base, which answers
// them.
//
// A failed save also leaves an error entry in the company's integration
// inbox (integracao.caixa_entrada) so that it shows up for a person.
//
// Header actions are in uCommandNFe.cpp, item and instalment actions in
// uCommandNFeItens.cpp, the INI description in uCommandNFeIni.cpp.

#include "SQLDBComandos/Fiscal/uCommandFiscal.h"

#include <functional>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmar {

inline constexpr size_t NFE_NATOP_MAX_LENGTH = 60;

// A carrier's CPF/CNPJ as stored: trimmed, without ".", "/", "-" and blanks;
// a CNPJ's letters in capitals (CnpjDigitado).
std::string NormalizarDocumentoTransporte(std::string_view doc);

// One request member bound under its own name, read as the drafts read it:
// a text (JSON strings only), a whole number (SafeInt), a decimal (SafeFloat),
// a boolean (JSON booleans only) or a text holding a CPF/CNPJ, stored as the
// registers store a CNPJ (CnpjParaCadastro), each with its default.
struct TNFeCampo {
  enum TTipo { Texto, Inteiro, Decimal, Booleano, Cnpj };
  const char* Nome;
  TTipo Tipo;
  double Padrao = 0;  // Inteiro, Decimal, Booleano (non-zero: true)
  const char* PadraoTexto = "";
};
void LerCamposNFe(const json::object& params, std::span<const TNFeCampo> campos, TSqlParams& args);

// In the caller's scope: takes the lock an NF-e's transmission claim is taken
// under and answers the refusal of a change while a claim stands (live: the
// NF-e is at the authority; lapsed: the outcome is unknown until the status
// query settles it); nullptr when no claim stands.
TServerResponsePtr RecusaNFeEmTransmissao(TCommandBase& cmd, int64_t nfeId, int32_t idemp);

class TCommandNFe : public TCommandFiscal {
 public:
  using TCommandFiscal::TCommandFiscal;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  // Writes the inbox entry of a failed save; a failure to write it is only
  // logged. `referenciaId` 0 is stored as NULL.
  void RegistrarErroCentral(const std::string& acao, const std::string& motivo, int64_t referenciaId);

  // The INI description of an NF-e (55) or NFC-e (65) draft of the session's
  // company, from which the fiscal service builds the XML (uCommandNFeIni.cpp).
  // Raises with the user's message when the draft cannot be described;
  // nothing is written to the database.
  std::string GerarINI(int32_t docId, int32_t modelo);
  std::string GerarINIDocumento(int32_t docId, int32_t modelo) override;

 private:
  // Header (uCommandNFe.cpp).
  TServerResponsePtr ProcessListar(const json::object& params);
  TServerResponsePtr ProcessObter(const json::object& params);
  TServerResponsePtr ProcessBuscar(const json::object& params);
  TServerResponsePtr ProcessInserir(const json::object& params);
  TServerResponsePtr ProcessAtualizar(const json::object& params);
  TServerResponsePtr ProcessExcluir(const json::object& params);
  TServerResponsePtr InserirRascunho(const json::object& params);
  TServerResponsePtr AtualizarRascunho(const json::object& params, int32_t nfeId);
  TServerResponsePtr MoverParaLixeira(int32_t nfeId, int32_t usuario);
  // The same refusal for a JSON string of digits as for a missing member.
  static int32_t NfeIdDe(const json::object& params) { return ParamInt(params, "nfe_id"); }

  // The XML outside the signing road and the correction letters (uCommandNFeEventos.cpp).
  TServerResponsePtr ProcessObterXml(const json::object& params);
  TServerResponsePtr ProcessImportarXml(const json::object& params);
  TServerResponsePtr ProcessRemoverAssinatura(const json::object& params);
  TServerResponsePtr ProcessCceListar(const json::object& params);
  // Administrators only: a test message through the company's mail account.
  TServerResponsePtr ProcessEmailTestar(const json::object& params);

  // Items and instalments (uCommandNFeItens.cpp).
  TServerResponsePtr ProcessItensListar(const json::object& params);
  TServerResponsePtr ProcessItemInserir(const json::object& params);
  TServerResponsePtr ProcessItemAtualizar(const json::object& params);
  TServerResponsePtr ProcessItemExcluir(const json::object& params);
  TServerResponsePtr ProcessDuplicatasListar(const json::object& params);
  TServerResponsePtr ProcessDuplicataInserir(const json::object& params);
  TServerResponsePtr ProcessDuplicataExcluir(const json::object& params);
  // Why nothing was added under a header the insert could not reach: "NF-e
  // não encontrada" or the authorised/cancelled refusal.
  TServerResponsePtr CabecalhoForaDeAlcance(int64_t nfeId);
  // Runs `alterar`, a change to NF-e `nfeId` of the session company, in one
  // transaction under the lock its transmission's claim is taken with:
  // refused while a transmission holds the claim (the NF-e is at the
  // authority) and once the NF-e is denied; a signed NF-e that changed loses
  // its signature with the change (`assinatura`), so what is sent is signed
  // from what it holds.
  TServerResponsePtr AlterarNFe(int64_t nfeId, bool assinatura, const std::function<TServerResponsePtr()>& alterar);
  // The NF-e of an item or an instalment of the session company; 0 when none.
  int64_t NFeDaLinha(const char* sql, int64_t id);
};

}  // namespace velmar
