#pragma once
// Municipalities, optionally filtered by state: module "muncp".

#include "SQLDBComandos/Cadastros/uCommandRegisterEngine.h"

#include <string>

namespace velmar {

class TCommandMuncp : public TCommandRegister {
 public:
  TCommandMuncp(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token);

  static const TRegisterDescriptor& Register();
};

}  // namespace velmar
