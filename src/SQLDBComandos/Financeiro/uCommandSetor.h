#pragma once
// Sectors, shared by the companies of the tenant: module "setor".

#include "SQLDBComandos/Cadastros/uCommandRegisterEngine.h"

#include <string>

namespace velmar {

class TCommandSetor : public TCommandRegister {
 public:
  TCommandSetor(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token);

  static const TRegisterDescriptor& Register();
};

}  // namespace velmar
