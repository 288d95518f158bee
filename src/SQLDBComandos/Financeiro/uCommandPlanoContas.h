#pragma once
// Chart of accounts of the session company: module "planocontas".

#include "SQLDBComandos/Cadastros/uCommandRegisterEngine.h"

#include <string>

namespace velmar {

class TCommandPlanoContas : public TCommandRegister {
 public:
  TCommandPlanoContas(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token);

  static const TRegisterDescriptor& Register();
};

}  // namespace velmar
