#pragma once
// States; a duplicate or referenced state is answered in the register's own words: module "uf".

#include "SQLDBComandos/Cadastros/uCommandRegisterEngine.h"

#include <string>

namespace velmar {

class TCommandUF : public TCommandRegister {
 public:
  TCommandUF(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token);

  static const TRegisterDescriptor& Register();
};

}  // namespace velmar
