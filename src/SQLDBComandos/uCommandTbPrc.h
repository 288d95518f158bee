#pragma once
// Module "tbprc": the price tables of each company, numbered per company,
// with their rules (read here, deleted with their table).

#include "SQLDBComandos/uCommandBase.h"

namespace velmar {

class TCommandTbPrc : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  TServerResponsePtr ProcessListar(const json::object& params);
  TServerResponsePtr ProcessFormulas(const json::object& params);
  TServerResponsePtr ProcessNovo(const json::object& params);
  TServerResponsePtr ProcessAlterar(const json::object& params);
  TServerResponsePtr ProcessExcluir(const json::object& params);

 private:
};

}  // namespace velmar
