#pragma once
// Module "notificacoes": the per-user notices that the client application
// reports (errors, warnings, information with where, when and how often),
// kept per user and company; a newer revision replaces the stored one.

#include "SQLDBComandos/uCommandBase.h"

#include <cstdint>
#include <string>

namespace velmar {

class TCommandNotificacoes : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  // The stored form of a notice sent as JSON text; raises the refusal's
  // message when the notice breaks a rule.
  static json::object BuildPayload(const std::string& noticeText, int32_t userId);

 private:
  TServerResponsePtr ProcessListar(const json::object& params);
  TServerResponsePtr ProcessRegistrar(const json::object& params);
};

}  // namespace velmar
