#pragma once
// Module "prazo": the payment terms of the session's company. A missing id,
// a rule a value breaks and a term still in use are logged as error lines.

#include "SQLDBComandos/Cadastros/uCommandRegisterEngine.h"

#include <string>

namespace velmar {

class TCommandPrazoPgto : public TCommandRegister {
 public:
  TCommandPrazoPgto(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token);

  static const TRegisterDescriptor& Register();
};

}  // namespace velmar
