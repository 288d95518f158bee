#pragma once
// Print settings of the session's company (receipt, labels, DANFE and its
// logo, the printer of each kind of document), kept for the client, which
// does the printing. The table is created by the first command that needs it.

#include "SQLDBComandos/uCommandBase.h"

#include <string>

namespace velmar {

class TCommandImpressora : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

 private:
  TServerResponsePtr ProcessConfigBuscar(const json::object& params);
  TServerResponsePtr ProcessConfigSalvar(const json::object& params);
  TServerResponsePtr ProcessLogoSalvar(const json::object& params);
  TServerResponsePtr ProcessLogoBuscar(const json::object& params);
  TServerResponsePtr ProcessLogoRemover(const json::object& params);

  void GarantirLinha();

  static const TAction<TCommandImpressora> kAcoes[];
};

}  // namespace velmar
