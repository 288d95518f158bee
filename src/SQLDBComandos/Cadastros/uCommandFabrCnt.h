/*
 * Declares the manufacturer register as a descriptor given to the shared engine, with no action
 * methods of its own.
 */
#pragma once
// Manufacturers: module "fabrcnt".

#include "SQLDBComandos/Cadastros/uCommandRegisterEngine.h"

#include <string>

namespace velmar {

class TCommandFabrCnt : public TCommandRegister {
 public:
  TCommandFabrCnt(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token);

  static const TRegisterDescriptor& Register();
};

}  // namespace velmar
