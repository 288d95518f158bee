#pragma once
// Document types of the session's company: module "tipdoc".

#include "SQLDBComandos/Cadastros/uCommandRegisterEngine.h"

#include <string>

namespace velmar {

class TCommandTipDoc : public TCommandRegister {
 public:
  TCommandTipDoc(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token);

  static const TRegisterDescriptor& Register();
};

}  // namespace velmar
