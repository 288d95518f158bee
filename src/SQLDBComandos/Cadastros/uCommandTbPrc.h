#pragma once
// Module "tbprc": the price tables of each company, numbered per company,
// with their rules (read here, deleted with their table).

#include "SQLDBComandos/Cadastros/uCommandRegisterEngine.h"

#include <string>

namespace velmar {

class TCommandTbPrc : public TCommandRegister {
 public:
  TCommandTbPrc(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token);

  static const TRegisterDescriptor& Register();
};

}  // namespace velmar
