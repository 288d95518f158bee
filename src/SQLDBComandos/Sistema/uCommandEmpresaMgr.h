#pragma once
// Company groups: the companies sharing the session company's group
// (idcliente), created and updated from inside the group, and which users
// may enter which of them.

#include "SQLDBComandos/uCommandBase.h"

#include <string>

namespace velmar {

class TCommandEmpresaMgr : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  // The group of the session's company; 0 when it has none or cannot be read.
  int32_t GetIdClienteAtual();

 private:
  TServerResponsePtr ProcessListar(const json::object& params);
  TServerResponsePtr ProcessObter(const json::object& params);
  TServerResponsePtr ProcessSalvar(const json::object& params);
  TServerResponsePtr ProcessListarUsuarios(const json::object& params);
  TServerResponsePtr ProcessSalvarAcesso(const json::object& params);

  static const TAction<TCommandEmpresaMgr> kAcoes[];
};

}  // namespace velmar
