#pragma once
// Modules "os_checklist", "os_checklist_opcao", "os_checklist_regra",
// "os_componente" and "os_campo_tipo": the fields a stage asks for, their
// options and conditional rules, the library of ready-made field groups and
// the fixed list of field types. The server stores rules and settings; it
// never evaluates them. Writes reach only rows of the session company's own
// models.

#include "SQLDBComandos/Workflow/uCommandWorkflowBase.h"

#include <string>

namespace velmar {

class TCommandOSChecklist : public TCommandWorkflowBase {
 public:
  using TCommandWorkflowBase::TCommandWorkflowBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

 private:
  TServerResponsePtr ProcessListar(const json::object& params);
  TServerResponsePtr ProcessSalvar(const json::object& params);
  TServerResponsePtr ProcessExcluir(const json::object& params);
  TServerResponsePtr ProcessReordenar(const json::object& params);
  TServerResponsePtr ProcessOpcaoListar(const json::object& params);
  TServerResponsePtr ProcessOpcaoSalvar(const json::object& params);
  TServerResponsePtr ProcessOpcaoExcluir(const json::object& params);
  TServerResponsePtr ProcessRegraListar(const json::object& params);
  TServerResponsePtr ProcessRegraSalvar(const json::object& params);
  TServerResponsePtr ProcessRegraExcluir(const json::object& params);
  TServerResponsePtr ProcessComponenteListar(const json::object& params);
  TServerResponsePtr ProcessComponenteBuscar(const json::object& params);
  TServerResponsePtr ProcessComponenteAplicar(const json::object& params);
  TServerResponsePtr ProcessCampoTipoListar(const json::object& params);
};

}  // namespace velmar
