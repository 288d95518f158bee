#pragma once
// Module "fornecedor": the supplier register. Suppliers are shared like
// customers (`cmpemp`), but their codes are numbered per company and a
// change addresses the row by code and company.

#include "SQLDBComandos/uCommandBase.h"

namespace velmar {

class TCommandFornecedor : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  TServerResponsePtr ProcessListar(const json::object& params);
  TServerResponsePtr ProcessObter(const json::object& params);
  TServerResponsePtr ProcessNovo(const json::object& params);
  TServerResponsePtr ProcessAlterar(const json::object& params);
  TServerResponsePtr ProcessEnderecos(const json::object& params);
  TServerResponsePtr ProcessContatos(const json::object& params);
};

}  // namespace velmar
