#pragma once
// Production lots of the session's company: module "lotefab".

#include "SQLDBComandos/Cadastros/uCommandRegisterEngine.h"

#include <string>

namespace velmar {

class TCommandLoteFab : public TCommandRegister {
 public:
  TCommandLoteFab(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token);

  static const TRegisterDescriptor& Register();
};

}  // namespace velmar
