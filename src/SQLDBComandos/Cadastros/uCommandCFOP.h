#pragma once
// Fiscal operation codes (CFOP): module "cfop".

#include "SQLDBComandos/Cadastros/uCommandRegisterEngine.h"

#include <string>

namespace velmar {

class TCommandCFOP : public TCommandRegister {
 public:
  TCommandCFOP(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token);

  static const TRegisterDescriptor& Register();
};

}  // namespace velmar
