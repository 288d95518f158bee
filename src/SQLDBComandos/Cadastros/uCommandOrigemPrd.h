/*
 * Declares a register command that adds only a constructor and access to the descriptor its base
 * class works from.
 */
#pragma once
// Origins of goods: module "origemprd".

#include "SQLDBComandos/Cadastros/uCommandRegisterEngine.h"

#include <string>

namespace velmar {

class TCommandOrigemPrd : public TCommandRegister {
 public:
  TCommandOrigemPrd(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token);

  static const TRegisterDescriptor& Register();
};

}  // namespace velmar
