#pragma once
// Stock movement types: module "tpmv".

#include "SQLDBComandos/Cadastros/uCommandRegisterEngine.h"

#include <string>

namespace velmar {

class TCommandTpMv : public TCommandRegister {
 public:
  TCommandTpMv(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token);

  static const TRegisterDescriptor& Register();
};

}  // namespace velmar
