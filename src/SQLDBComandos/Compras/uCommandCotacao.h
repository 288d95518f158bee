#pragma once
// "cotacao": the purchase quotations of a company, read only. A quotation
// asks for items; each supplier's offer prices one item. The list takes the
// company from the request ("codemp", checked like every company a request
// names); one quotation is always looked up in the session's company.

#include "SQLDBComandos/uCommandBase.h"

#include <string>

namespace velmar {

class TCommandCotacao : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  TServerResponsePtr ProcessListar(const json::object& params);
  // The header with its items under "itens", each item with its offers,
  // cheapest first, under "ofertas".
  TServerResponsePtr ProcessBuscar(const json::object& params);
};

}  // namespace velmar
