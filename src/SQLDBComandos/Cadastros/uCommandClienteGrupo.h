#pragma once
// Module "clientegrupo": the customer groups of each company (a customer
// names its group in `idgrp`).

#include "SQLDBComandos/Cadastros/uCommandRegisterEngine.h"

#include <string>

namespace velmar {

class TCommandClienteGrupo : public TCommandRegister {
 public:
  TCommandClienteGrupo(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token);

  static const TRegisterDescriptor& Register();
};

}  // namespace velmar
