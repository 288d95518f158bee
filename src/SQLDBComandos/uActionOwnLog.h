#pragma once
// The action frame for the modules that write their own line for a failed
// action (wordings older than the base's "[ERROR] ... | Action: ..." line)
// or note the failure elsewhere before it is answered: `noteFailure` runs
// with the exception, then it is answered as the base's frame answers, without
// a line of its own: `failPrefix` and the exception's message.
//
//   return RunActionOwnLog(
//       *this, "Erro ao listar eventos: ",
//       [](const std::exception& e) { Logger().Error(std::string("agenda.periodo: ") + e.what()); },
//       [&]() -> TServerResponsePtr { ... });

#include "SQLDBComandos/uCommandBase.h"
#include "SQLDBComandos/uRowChanges.h"

#include <exception>
#include <string_view>

namespace velmar {

template <class Note, class Body>
TServerResponsePtr RunActionOwnLog(TCommandBase& cmd, std::string_view failPrefix, Note&& noteFailure, Body&& body) {
  return TCommandBase::RunActionAnswering(body, [&](const std::exception& e) {
    // A change that reached no row is a refusal: no failure to note.
    if (!dynamic_cast<const ERowNotFound*>(&e)) noteFailure(e);
    return cmd.ActionFailed({}, failPrefix, e);
  });
}

}  // namespace velmar
