#pragma once
// The agenda: module "agenda". One table of calendar events per company
// (geral.agenda_eventos, made by the schema migration). Users keep their own
// events here; sales orders keep their delivery events through uAgendaSync.
// An event with an origin key is unique per company and key: creating it again
// updates the first one.

#include "SQLDBComandos/uCommandBase.h"

#include <string>

namespace velmar {

class TCommandAgenda : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  TServerResponsePtr ProcessPeriodo(const json::object& params);
  TServerResponsePtr ProcessObter(const json::object& params);
  TServerResponsePtr ProcessNovo(const json::object& params);
  TServerResponsePtr ProcessAlterar(const json::object& params);
  TServerResponsePtr ProcessExcluir(const json::object& params);
  TServerResponsePtr ProcessSincronizarPedidos(const json::object& params);

 private:
  // Runs one action; a failure answers `prefixo` plus the message and is logged
  // under the action's name.
  template <typename Body>
  TServerResponsePtr Acao(std::string_view acao, std::string_view prefixo, Body&& body);
};

}  // namespace velmar
