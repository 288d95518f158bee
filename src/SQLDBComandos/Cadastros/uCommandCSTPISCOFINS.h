#pragma once
// PIS/COFINS tax situation codes, keyed by the code itself: module "cstpiscofins".

#include "SQLDBComandos/Cadastros/uCommandRegisterEngine.h"

#include <string>

namespace velmar {

class TCommandCSTPISCOFINS : public TCommandRegister {
 public:
  TCommandCSTPISCOFINS(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token);

  static const TRegisterDescriptor& Register();
};

}  // namespace velmar
