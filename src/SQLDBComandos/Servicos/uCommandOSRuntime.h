#pragma once
// Module "workflow": the service-order screen's workflow runtime. One call
// loads the order with its workflow (instance, model, stages, fields,
// answers, transitions, attachments, timeline, approvals, permissions, parts
// and services); the instance is advanced through the engine or stepped
// back one stage; the models a company may use for service orders are
// listed; and two reports count an instance's rows and check its integrity.
//
// An order is addressed by "idos"; its instance is the newest one of entity
// type "os" for that order that is not cancelled. Orders are read by number
// alone, whatever their company.

#include "SQLDBComandos/Workflow/uCommandWorkflowBase.h"

#include <cstdint>
#include <string>

namespace velmar {

class TCommandOSRuntime : public TCommandWorkflowBase {
 public:
  using TCommandWorkflowBase::TCommandWorkflowBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

 private:
  TServerResponsePtr ProcessRuntime(const json::object& params);
  TServerResponsePtr ProcessAvancar(const json::object& params);
  TServerResponsePtr ProcessRetroceder(const json::object& params);
  TServerResponsePtr ProcessModelos(const json::object& params);
  TServerResponsePtr ProcessDebug(const json::object& params);
  TServerResponsePtr ProcessIntegridade(const json::object& params);

  struct TInstancia {
    int32_t Id = 0;  // 0: the order has none
    int32_t IdModelo = 0;
    int32_t IdEtapa = 0;  // 0 when the instance has no current stage
    std::string Status;
  };
  // `travar` locks the instance row until the transaction scope ends.
  TInstancia ResolverInstancia(int32_t idos, bool travar = false);
  static TInstancia InstanciaDe(const json::array& rows);

  // The screen's reads never fail the command: a failed statement is logged
  // and leaves its key empty.
  json::array SafeQuery(const std::string& sql, const TSqlParams& params);
  json::object SafeQueryOne(const std::string& sql, const TSqlParams& params);
  // The rows of `sql` as the list `key` of `reply`, written as the database
  // sent them; an empty list when the statement fails.
  void SafeList(TServerResponse& reply, const char* key, const std::string& sql, const TSqlParams& params);
};

}  // namespace velmar
