#pragma once
// Module "cliente": the customer register, shared between the companies of
// a tenant (a row of one company, visible to all when `cmpemp` is true), and
// the read-only questions sales screens ask about a customer.

#include "SQLDBComandos/uCommandBase.h"

namespace velmar {

class TCommandCliente : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  TServerResponsePtr ProcessBuscar(const json::object& params);
  TServerResponsePtr ProcessObter(const json::object& params);
  TServerResponsePtr ProcessNovo(const json::object& params);
  TServerResponsePtr ProcessAlterar(const json::object& params);
  TServerResponsePtr ProcessListar(const json::object& params);
  TServerResponsePtr ProcessExcluir(const json::object& params);
  TServerResponsePtr ProcessLimite(const json::object& params);
  TServerResponsePtr ProcessCreditos(const json::object& params);
  TServerResponsePtr ProcessEnderecos(const json::object& params);
  TServerResponsePtr ProcessContatos(const json::object& params);
  TServerResponsePtr ProcessBuscarPorCodigoFlow(const json::object& params);
  TServerResponsePtr ProcessRelatorioCadastro(const json::object& params);
  TServerResponsePtr ProcessRelatorioCompradores(const json::object& params);

 private:
  // A customer row read by its code is open to the user when the row is
  // shared ("cmpemp"), has no company, or belongs to a company the user may
  // enter.
  bool ClienteAcessivel(const json::object& row);
  // The same for a code; a code that names no customer passes (the caller
  // answers what it answers for it).
  bool ClienteAcessivel(int32_t cod);
  // The satellite lists keyed by the customer's code, refused for a customer
  // of a company the user may not enter.
  TServerResponsePtr ListarSatelite(const json::object& params, const TCodeList& list);
  // Ends the portal sessions of a customer of this tenant database (deactivated or deleted).
  void EncerrarSessoesPortal(int32_t cod);
};

}  // namespace velmar
