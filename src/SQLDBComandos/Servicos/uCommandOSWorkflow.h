#pragma once
// Modules "os_workflow", "os_timeline" and "os_anexo": the transitions of a
// model's stages, executing them on a service order's workflow instance
// under the model's control mode (free, guided, strict) with mandatory
// fields, exceptions and approvals, checklist answers, starting an
// instance, the instance's timeline and its attachments.
//
// A service order is addressed by its id ("idos"); its instance is the
// first one of entity type "os" for that id.

#include "SQLDBComandos/Workflow/uCommandWorkflowBase.h"

#include <string>

namespace velmar {

class TCommandOSWorkflow : public TCommandWorkflowBase {
 public:
  using TCommandWorkflowBase::TCommandWorkflowBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

 private:
  TServerResponsePtr ProcessTransicaoListar(const json::object& params);
  TServerResponsePtr ProcessTransicaoSalvar(const json::object& params);
  TServerResponsePtr ProcessTransicaoExcluir(const json::object& params);
  TServerResponsePtr ProcessTransicaoExecutar(const json::object& params);
  TServerResponsePtr ProcessAprovacaoListar(const json::object& params);
  TServerResponsePtr ProcessAprovacaoResponder(const json::object& params);
  TServerResponsePtr ProcessRespostaSalvar(const json::object& params);
  TServerResponsePtr ProcessIniciar(const json::object& params);
  TServerResponsePtr ProcessTimelineListar(const json::object& params);
  TServerResponsePtr ProcessTimelineInserir(const json::object& params);
  TServerResponsePtr ProcessAnexoListar(const json::object& params);
  TServerResponsePtr ProcessAnexoSalvar(const json::object& params);
  TServerResponsePtr ProcessAnexoBuscar(const json::object& params);
  TServerResponsePtr ProcessAnexoExcluir(const json::object& params);

  // One timeline event on the service order's latest instance; nothing
  // when the order has none.
  void RegistrarEvento(int32_t idos, const std::string& tipo, const std::string& titulo, const std::string& descricao,
                       const json::object* dados = nullptr);
  // The same on a given instance.
  void EventoNaInstancia(int32_t idinstancia, const std::string& tipo, const std::string& titulo,
                         const std::string& descricao, const json::object* dados = nullptr);
  // True when every active mandatory field of the stage has an answer.
  bool EtapaLiberada(int32_t idinstancia, int32_t idetapa);
  // The service order's first instance id, 0 when it has none.
  int32_t InstanciaDaOS(int32_t idos);
};

}  // namespace velmar
