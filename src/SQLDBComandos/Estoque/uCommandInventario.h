#pragma once
// Module "inventario": physical inventory of one stock location. A draft is
// started (the location's stored balances become the reference), counted,
// reviewed and finalised, which writes one adjustment movement per counted
// difference; it can be cancelled until then. A company has at most one
// open inventory per location.

#include "SQLDBComandos/uCommandBase.h"

#include <optional>

namespace velmar {

class TCommandInventario : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  TServerResponsePtr ProcessListar(const json::object& params);
  TServerResponsePtr ProcessObter(const json::object& params);
  TServerResponsePtr ProcessNovo(const json::object& params);
  TServerResponsePtr ProcessIniciar(const json::object& params);
  TServerResponsePtr ProcessLancar(const json::object& params);
  TServerResponsePtr ProcessConferir(const json::object& params);
  TServerResponsePtr ProcessFinalizar(const json::object& params);
  TServerResponsePtr ProcessCancelar(const json::object& params);

 private:
  // An inventory being changed: the request's company and "cod", the scope of
  // the change and the header it locked.
  struct TInventarioTravado {
    int32_t Codemp = 0;
    int32_t Cod = 0;
    std::optional<TTransactionScope> Scope;
    json::object Cabecalho;
  };
  // Checks company and code, opens the scope and locks the header; the
  // refusal when any of them fails, else null.
  TServerResponsePtr Travar(const json::object& params, TInventarioTravado& inv);
  // Commits the change and audits it under `action`.
  void Concluir(TInventarioTravado& inv, const char* action, const json::object& params);
};

}  // namespace velmar
