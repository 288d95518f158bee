#pragma once
// "fiscal.documento.listar" and "fiscal.documento.kpis": the session
// company's fiscal documents of every kind, filtered and paged, and counts
// and the authorised amount per kind. Both read only the index
// (fiscal.documento).

#include "SQLDBComandos/uCommandBase.h"

namespace velmar {

class TCommandFiscalDocumento : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

 private:
  TServerResponsePtr ProcessListar(const json::object& params);
  TServerResponsePtr ProcessKpis(const json::object& params);
};

}  // namespace velmar
