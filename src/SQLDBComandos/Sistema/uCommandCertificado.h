#pragma once
// The digital certificate of the session's company: whether one is stored,
// a short description of it, storing a new one and removing it. The fiscal
// commands read the stored certificate from the same company record.

#include "SQLDBComandos/uCommandBase.h"

#include <string>

namespace velmar {

class TCommandCertificado : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

 private:
  TServerResponsePtr ProcessVerificar(const json::object& params);
  TServerResponsePtr ProcessInfo(const json::object& params);
  TServerResponsePtr ProcessSalvar(const json::object& params);
  TServerResponsePtr ProcessRemover(const json::object& params);

  static const TAction<TCommandCertificado> kAcoes[];
};

}  // namespace velmar
