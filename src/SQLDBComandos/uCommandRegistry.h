#pragma once
// The module table of the router: which command class serves which module.
// One ordered table; the first entry whose key matches decides.

#include "SQLDBComandos/uCommandBase.h"
#include "SQLDBComandos/uEventoNaTransacao.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmar {

struct TCommandCreateArgs {
  TClientSessionManager* SessionMgr = nullptr;
  TDatabaseManager* DbMgr = nullptr;
  std::string Token;
  std::string LowerCommand;    // the whole command, lower-cased (for the split modules)
  TDateTime StartTime{};       // the processor's start (diagnostics)
  int32_t ActiveSessions = 0;  // taken when the command is created (diagnostics)
};

using TCommandFactory = std::function<std::unique_ptr<TCommandBase>(const TCommandCreateArgs&)>;

struct TModuleEntry {
  std::vector<std::string> Keys;  // lower-case module keys
  TCommandFactory Create;
  // The module's commands may wait on an outside service (HTTP, TEF, the
  // fiscal service, curl): their lines run on the outside-call pool, never
  // on a request worker. A module with outside calls sets it in its row.
  bool CallsOutside = false;
  // The module's commands that change data although their names carry none
  // of the audit trail's change words (TCommandAuditoria::DeveAuditar), in
  // lower case: each leaves its audit event whether or not it wrote a row
  // (an e-mail sent, a refusal). A new changing command either carries a
  // change word in its name or is named here.
  std::vector<std::string> Changes = {};
};

// Value of TModuleEntry::CallsOutside for the rows of such modules.
inline constexpr bool kCallsOutside = true;

// The table, in match order.
const std::vector<TModuleEntry>& ModuleTable();

// Finds the factory for a lower-cased module key; nullptr when none.
const TCommandFactory* FindModule(const std::string& moduleKey);

// Whether the module of this lower-cased key is marked CallsOutside.
bool ModuleCallsOutside(const std::string& moduleKey);
// The keys of every module marked CallsOutside.
const std::vector<std::string>& OutsideModuleKeys();
// Single commands (lower case) that wait on an outside service in a module
// whose other commands stay on the request workers.
const std::vector<std::string>& OutsideCommands();
// Whether a lower-cased command runs on the outside-call pool: its module is
// marked CallsOutside, or it is one of OutsideCommands().
bool CommandCallsOutside(const std::string& lowerCommand);

// Whether a lower-cased command is named in its module's Changes.
bool DeclaredChange(const std::string& lowerCommand);
// Whether a lower-cased command changes data by its declaration: a change
// word in its name, or named in its module's Changes.
bool CommandChangesData(const std::string& lowerCommand);
// Every command named in a module's Changes, in table order.
std::vector<std::string> DeclaredChanges();

// The writer of the audit event a command's first change commits with
// (TEventoNaTransacao); empty for a command never recorded. The arguments
// outlive the command's run.
TEventoNaTransacao::TGravar EventoDoComando(const TCommandCreateArgs& args, const std::string& command,
                                            const json::object& params);
// Marks the committed event of a command whose request to an outside
// service is leaving (TEventoNaTransacao::EnvioSaindo). The arguments outlive
// the command's run.
TEventoNaTransacao::TMarcarEnvio MarcaDeEnvioDoComando(const TCommandCreateArgs& args);
// The same event as one statement, for a change that sends it in its own
// round trip (TEventoNaTransacao::Antecipar, asked only while the writer
// above is pending).
TEventoNaTransacao::TPreparar PreparoDoEvento(const TCommandCreateArgs& args, const std::string& command,
                                              const json::object& params);
// Records the audit event of a finished command: one that changes data by
// its declaration (CommandChangesData), or any other that wrote rows
// (`escreveu`, as the router counted them); an event written with its
// change (`eventoGravado`) gets the reply's outcome. Never raises.
void RegistrarAuditoria(const TCommandCreateArgs& args, const std::string& command, const json::object& params,
                        const TServerResponse& reply, bool escreveu, int64_t eventoGravado);

}  // namespace velmar
