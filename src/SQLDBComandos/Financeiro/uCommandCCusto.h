#pragma once
// Cost centres of the session company: module "ccusto".

#include "SQLDBComandos/Cadastros/uCommandRegisterEngine.h"

#include <string>

namespace velmar {

class TCommandCCusto : public TCommandRegister {
 public:
  TCommandCCusto(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token);

  static const TRegisterDescriptor& Register();
};

}  // namespace velmar
