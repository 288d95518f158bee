#pragma once
// Module "usuario": the users of the tenant, their per-module flags and
// fine-grained rights, activation and passwords.

#include "SQLDBComandos/uCommandBase.h"

#include <string>

namespace velmar {

class TCommandUsuario : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  // MD5 of the password as 32 lower-case hex digits, unsalted (the form
  // sign-in and the tenant's own functions compare with).
  static std::string CriptografarSenha(const std::string& senha);

 private:
  static const TAction<TCommandUsuario> kAcoes[];

  TServerResponsePtr ProcessListar(const json::object& params);
  TServerResponsePtr ProcessBuscar(const json::object& params);
  TServerResponsePtr ProcessBuscarCompleto(const json::object& params);
  TServerResponsePtr ProcessInserir(const json::object& params);
  TServerResponsePtr ProcessAtualizar(const json::object& params);
  TServerResponsePtr ProcessAtivar(const json::object& params);
  TServerResponsePtr ProcessDesativar(const json::object& params);
  TServerResponsePtr ProcessAlterarSenha(const json::object& params);
  TServerResponsePtr ProcessResetarSenha(const json::object& params);
  TServerResponsePtr ProcessSalvarModulos(const json::object& params);
  TServerResponsePtr ProcessSalvarFuncao(const json::object& params);
  TServerResponsePtr ProcessListarPermissoes(const json::object& params);
  TServerResponsePtr ProcessEmpresaModulos(const json::object& params);

  // The signed-in user may administer users (super-user login, else the
  // "salvar" right of module "CONFIG", else md_config). A session without a
  // signed-in user is the tenant's own verified login and may.
  bool PodeAdministrar();
};

}  // namespace velmar
