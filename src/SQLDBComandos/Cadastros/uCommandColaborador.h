#pragma once
// Module "colaborador": the employee register of one company. The register
// keeps little; the replies also carry fixed members for the fields a fuller
// client form shows.

#include "SQLDBComandos/uCommandBase.h"

namespace velmar {

class TCommandColaborador : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  TServerResponsePtr ProcessListar(const json::object& params);
  TServerResponsePtr ProcessObter(const json::object& params);
  TServerResponsePtr ProcessNovo(const json::object& params);
  TServerResponsePtr ProcessAlterar(const json::object& params);

 private:
};

}  // namespace velmar
