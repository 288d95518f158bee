#pragma once
// Module "os_modelo_etapa": the stages of a workflow model and each stage's
// permissions per user profile. Writes reach only stages of the session
// company's own models; a row of a shared or another company's model is
// left as it is and the reply stays the same.

#include "SQLDBComandos/Workflow/uCommandWorkflowBase.h"

#include <string>

namespace velmar {

class TCommandOSEtapa : public TCommandWorkflowBase {
 public:
  using TCommandWorkflowBase::TCommandWorkflowBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

 private:
  TServerResponsePtr ProcessListar(const json::object& params);
  TServerResponsePtr ProcessSalvar(const json::object& params);
  TServerResponsePtr ProcessExcluir(const json::object& params);
  TServerResponsePtr ProcessReordenar(const json::object& params);
  TServerResponsePtr ProcessPermissaoListar(const json::object& params);
  TServerResponsePtr ProcessPermissaoSalvar(const json::object& params);
  TServerResponsePtr ProcessPermissaoExcluir(const json::object& params);
};

}  // namespace velmar
