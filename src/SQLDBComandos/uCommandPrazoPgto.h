#pragma once
// Module "prazo": the payment terms of the session's company. Every failure
// of this module is logged as an error line.

#include "SQLDBComandos/uCommandBase.h"

namespace velmar {

class TCommandPrazoPgto : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  TServerResponsePtr ProcessListar(const json::object& params);
  TServerResponsePtr ProcessBuscar(const json::object& params);
  TServerResponsePtr ProcessNovo(const json::object& params);
  TServerResponsePtr ProcessAlterar(const json::object& params);
  TServerResponsePtr ProcessExcluir(const json::object& params);

 private:
  // "ERRO em <action>: <message>" at ERROR level.
};

}  // namespace velmar
