#pragma once
// Finance categories (standard histories), shared by the companies of the
// tenant: module "histpad".

#include "SQLDBComandos/Cadastros/uCommandRegisterEngine.h"

#include <string>

namespace velmar {

class TCommandHistPad : public TCommandRegister {
 public:
  TCommandHistPad(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token);

  static const TRegisterDescriptor& Register();
};

}  // namespace velmar
