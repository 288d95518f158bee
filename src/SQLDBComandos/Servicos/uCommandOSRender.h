#pragma once
// Module "os_render": everything the client needs to draw one workflow
// instance of a service order in one reply (the order's header, the
// instance, the model structure, answers, transitions of the current stage,
// release state per stage, latest events, attachments); a model's preview
// with all its transitions and rules; and publishing a model as a new
// version.
//
// The model structure of a render comes from the process-wide model cache
// (uWorkflowCache), keyed by the session's tenant database and the model
// id; publishing drops that entry, so the next render rebuilds it.

#include "SQLDBComandos/Workflow/uCommandWorkflowBase.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmar {

class TCommandOSRender : public TCommandWorkflowBase {
 public:
  using TCommandWorkflowBase::TCommandWorkflowBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

 private:
  TServerResponsePtr ProcessRender(const json::object& params);
  TServerResponsePtr ProcessPreview(const json::object& params);
  TServerResponsePtr ProcessPublicar(const json::object& params);

  // The model header, every stage (active or not) by order, each with its
  // active fields and their options; nothing when the model does not exist.
  // Always built from the live rows.
  std::optional<json::object> CarregarEstrutura(int32_t idmodelo);
  // The structure through the model cache.
  json::object EstruturaEmCache(int32_t idmodelo);
  json::object CarregarRespostas(int32_t idinstancia);
  json::object VerificarLiberacao(int32_t idinstancia);
};

}  // namespace velmar
