#pragma once
// Stock locations of the session's company: module "locestq".

#include "SQLDBComandos/Cadastros/uCommandRegisterEngine.h"

#include <string>

namespace velmar {

class TCommandLocEstq : public TCommandRegister {
 public:
  TCommandLocEstq(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token);

  static const TRegisterDescriptor& Register();
};

}  // namespace velmar
