/*
 * Declares the command class for module "sitprd", a TCommandRegister whose behaviour is given by
 * the descriptor that Register() returns.
 */
#pragma once
// Production situations: module "sitprd".

#include "SQLDBComandos/Cadastros/uCommandRegisterEngine.h"

#include <string>

namespace velmar {

class TCommandSitPrd : public TCommandRegister {
 public:
  TCommandSitPrd(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token);

  static const TRegisterDescriptor& Register();
};

}  // namespace velmar
