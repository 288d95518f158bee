#pragma once
// Puts a business record (a service order, a sales order) on a workflow
// model and moves it along the model's transitions, keeping the stage
// history, the empty answer rows and the timeline events.
//
// Every statement runs through the command object that created the engine,
// so it reaches that session's tenant database and joins the command's
// transaction scope when one is open. Start and Advance each run in a scope
// of their own (joining the caller's), so a failure leaves nothing half
// written. Failures are plain exceptions; the caller words the reply.
//
//   TWorkflowEngine engine(*this, CurrentUserID);
//   const int32_t idinstancia = engine.Start(idmodelo, "os", idos);

#include "SQLDBComandos/uCommandBase.h"

#include <cstdint>
#include <string>

namespace velmar {

class TWorkflowEngine {
 public:
  TWorkflowEngine(TCommandBase& cmd, int32_t userId) : FCmd(cmd), FUserID(userId) {}

  // Returns the new instance id.
  int32_t Start(int32_t modeloId, const std::string& entidadeTipo, int32_t entidadeId);
  void Advance(int32_t instanciaId, int32_t transicaoId);

 private:
  std::string NomeUsuario();
  int32_t BuscarVersaoModelo(int32_t modeloId);
  int32_t BuscarPrimeiraEtapa(int32_t modeloId);
  void CriarRespostasVazias(int32_t instanciaId, int32_t modeloId);
  void RegistrarEstado(int32_t instanciaId, int32_t etapaId);
  void RegistrarEvento(int32_t instanciaId, const std::string& tipo, const std::string& titulo,
                       const std::string& descricao, const json::object* dados = nullptr);

  TCommandBase& FCmd;  // not owned
  int32_t FUserID;
  std::string FNomeUser;
  bool FNomeResolvido = false;
};

}  // namespace velmar
