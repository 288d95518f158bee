#pragma once
// Module "clientegrupo": the customer groups of each company (a customer
// names its group in `idgrp`).

#include "SQLDBComandos/uCommandBase.h"

namespace velmar {

class TCommandClienteGrupo : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  TServerResponsePtr ProcessListar(const json::object& params);
  TServerResponsePtr ProcessBuscar(const json::object& params);
  TServerResponsePtr ProcessObter(const json::object& params);
  TServerResponsePtr ProcessNovo(const json::object& params);
  TServerResponsePtr ProcessAlterar(const json::object& params);
  TServerResponsePtr ProcessExcluir(const json::object& params);

 private:
  // A group of a company the user may not enter is refused on `reply`.
  bool PodeAlterarGrupo(int32_t idemp, TServerResponse& reply);
};

}  // namespace velmar
