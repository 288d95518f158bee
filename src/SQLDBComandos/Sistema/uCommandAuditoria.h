#pragma once
// Module "auditoria": the audit trail of every changing command (recorded by
// RegistrarComando after the command has answered) and approval requests.

#include "SQLDBComandos/uCommandBase.h"
#include "SQLDBComandos/uEventosSemDesfecho.h"

#include <cstdint>
#include <string>

namespace velmar {

class TCommandAuditoria : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  // Records one event (and its field differences) when the command changed
  // something: its name says so (DeveAuditar), or `alterou` (it wrote rows,
  // as the router counted, or its module declares it a change) and
  // AuditaEscrita. An event written already with the command's change
  // (`eventoGravado`, GravarEvento) only gets the reply's outcome. Never
  // raises and never touches the reply.
  void RegistrarComando(const std::string& command, const json::object& data, const TServerResponse* reply,
                        bool alterou = false, int64_t eventoGravado = 0);
  // The event of a command that has written rows, inside the transaction
  // about to commit them (this object joined to the command): not a
  // success, with the message "Resultado ainda não conhecido", until RegistrarComando
  // completes it with the reply, so a crash or a COMMIT whose outcome is
  // unknown never leaves it saying success. Its id; 0 when the command
  // records none. Raises.
  int64_t GravarEvento(const std::string& command, const json::object& data);
  // The same event as one statement (RETURNING its id) and its parameters,
  // for a change that sends it in its own round trip instead of running it
  // here; false when the command records none, or when its event takes
  // more than one statement (field differences from a before-image).
  bool EventoEmUmaInstrucao(const std::string& command, const json::object& data, std::string& sql, TSqlParams& params);
  // The committed event `evento` of a command whose request to an outside
  // service is leaving: "Resultado ainda não conhecido" becomes the call's
  // unknown outcome until the reply completes it. Raises.
  void MarcarEnvio(int64_t evento);

  // The pieces of an event, public for the tests.
  // By the name alone: a change word ("X.novo", "X.excluir", "X_salvar", ...).
  static bool DeveAuditar(const std::string& command);
  // Whether a command that changed data without a change word in its name
  // (it wrote rows, or its module declares it) is recorded: every command
  // but the trail's own and the sign-in's (its bookkeeping of sessions and
  // attempts changes no data of the company).
  static bool AuditaEscrita(const std::string& command);
  // Whether RegistrarComando records anything for the command: known
  // before any session or company is looked up for it.
  static bool DeixaRastro(const std::string& command, bool alterou, int64_t eventoGravado) {
    return eventoGravado != 0 || DeveAuditar(command) || (alterou && AuditaEscrita(command));
  }
  static bool IsSensitive(const std::string& key);
  // Sensitive members replaced by "[PROTEGIDO]" and texts over 65,536 bytes
  // by "[omitido: <bytes> bytes]", at every nesting level; compact JSON
  // text, "{}" for no object.
  static std::string SanitizeObject(const json::object* obj);
  static std::string DetectAction(const std::string& command);
  static std::string DetectOrigin(const std::string& command, const json::object& data);
  static int64_t DetectEntityId(const json::object& data);
  // True when the database will read the text as an inet value.
  static bool IsInetText(const std::string& text);

  // Events that could not be recorded since the process started.
  static int64_t FalhasRegistro();

 private:
  int64_t InserirEvento(const std::string& command, const json::object& data, const TServerResponse* reply);
  // The event's insert parameters (kSqlInserirEvento); `anteriores` and
  // `novos` get the before and after images as written.
  TSqlParams ParametrosEvento(const std::string& command, const json::object& data, const TServerResponse* reply,
                              std::string& anteriores, std::string& novos);
  // Writes the reply of an event written with its change; a reply the
  // database cannot take is written as not recorded. Raises when neither.
  void CompletarEvento(const TEventosSemDesfecho::TResposta& resposta);
  // Settles the events of this database still unknown once their fate can be
  // known (TEventosSemDesfecho), each on its own; what fails is left for the
  // next audit.
  void AcertarSemDesfecho();
  // The events still unknown whose reply nobody kept, by what their rows
  // tell: a request that left with its outcome unknown, none sent, or the
  // change alone. Raises.
  void AcertarGravados();
  TServerResponsePtr ProcessListar(const json::object& params);
  TServerResponsePtr ProcessObter(const json::object& params);
  TServerResponsePtr ProcessResumo(const json::object& params);
  TServerResponsePtr ProcessTimeline(const json::object& params);
  TServerResponsePtr ProcessAprovacaoListar(const json::object& params);
  TServerResponsePtr ProcessAprovacaoSolicitar(const json::object& params);
  TServerResponsePtr ProcessAprovacaoDecidir(const json::object& params);
};

}  // namespace velmar
