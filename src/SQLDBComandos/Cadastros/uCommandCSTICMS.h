#pragma once
// ICMS tax situation codes: module "csticms".

#include "SQLDBComandos/Cadastros/uCommandRegisterEngine.h"

#include <string>

namespace velmar {

class TCommandCSTICMS : public TCommandRegister {
 public:
  TCommandCSTICMS(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token);

  static const TRegisterDescriptor& Register();
};

}  // namespace velmar
