#pragma once
// IPI tax situation codes: module "cstipi".

#include "SQLDBComandos/Cadastros/uCommandRegisterEngine.h"

#include <string>

namespace velmar {

class TCommandCSTIPI : public TCommandRegister {
 public:
  TCommandCSTIPI(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token);

  static const TRegisterDescriptor& Register();
};

}  // namespace velmar
