#pragma once
// Units of measure: module "und".

#include "SQLDBComandos/Cadastros/uCommandRegisterEngine.h"

#include <string>

namespace velmar {

class TCommandUnd : public TCommandRegister {
 public:
  TCommandUnd(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token);

  static const TRegisterDescriptor& Register();
};

}  // namespace velmar
