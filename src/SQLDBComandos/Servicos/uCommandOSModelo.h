#pragma once
// Module "os_modelo": whole workflow models as the designer sees them —
// listing, fetch, save, delete or deactivate, the loaded structure and its
// preview tree, duplicate, export and import. A model of company 0 is
// shared: every company reads it, none changes it.

#include "SQLDBComandos/Workflow/uCommandWorkflowBase.h"

#include <cstdint>
#include <string>

namespace velmar {

class TCommandOSModelo : public TCommandWorkflowBase {
 public:
  using TCommandWorkflowBase::TCommandWorkflowBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  // The model row, its stages, its active fields and their options; only
  // "erro" when the model is not one the session's company may read.
  json::object CarregarEstrutura(int32_t idModelo);

 private:
  TServerResponsePtr ProcessModeloListar(const json::object& params);
  TServerResponsePtr ProcessModeloBuscar(const json::object& params);
  TServerResponsePtr ProcessModeloSalvar(const json::object& params);
  TServerResponsePtr ProcessModeloExcluir(const json::object& params);
  TServerResponsePtr ProcessModeloCarregar(const json::object& params);
  TServerResponsePtr ProcessModeloRender(const json::object& params);
  TServerResponsePtr ProcessModeloDuplicar(const json::object& params);
  TServerResponsePtr ProcessModeloExportar(const json::object& params);
  TServerResponsePtr ProcessModeloImportar(const json::object& params);
};

// The text stored in a jsonb configuration column for the member `key`:
// "null" when absent or JSON null, else the value's JSON text. With
// `parseText`, a string that holds JSON text is stored as that JSON value.
std::string WorkflowConfigText(const json::object& obj, std::string_view key, bool parseText);

}  // namespace velmar
