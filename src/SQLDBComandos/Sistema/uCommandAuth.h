#pragma once
// Module "auth": signs a user into a company of the tenant database and ties
// user and company to a session (the desktop client's own session, a new
// one for a client that only knows its database, or a point-of-sale session),
// and hands the client its login bundle.

#include "SQLDBComandos/Sistema/uConferenciaLogin.h"
#include "SQLDBComandos/uCommandBase.h"

#include <optional>
#include <string>

namespace velmar {

class TCommandAuth : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  // MD5 of the password as 32 lower-case hex digits, unsalted.
  static std::string CriptografarSenha(const std::string& senha);
  // True when `sent` (already trimmed) is the password stored as `stored`.
  // A stored digest (32 hex digits) matches only the digest of the sent
  // password; any other stored text matches the sent one, letter case and
  // surrounding blanks ignored.
  static bool SenhaConfere(const std::string& stored, const std::string& sent);

 private:
  TServerResponsePtr ProcessListarEmpresas(const json::object& params);
  TServerResponsePtr ProcessLogin(const json::object& params);
  TServerResponsePtr ProcessPDVLogin(const json::object& params);
  TServerResponsePtr ProcessTrocarEmpresa(const json::object& params);
  TServerResponsePtr ProcessLogout(const json::object& params);
  TServerResponsePtr ProcessValidarSessao(const json::object& params);
  TServerResponsePtr ProcessObterDadosUsuario(const json::object& params);
  TServerResponsePtr ProcessPing(const json::object& params);

  // The user's row (cod, login, nome, email, senha, status), or raises with
  // the reason of the refusal.
  json::object ValidarCredenciais(const std::string& login, const std::string& senha, int32_t empresaCod);
  // ValidarCredenciais behind the guessing limits of `banco` (the database
  // the check runs in): a blocked address is refused before any statement, a
  // blocked login before its password is read, and every refusal is counted.
  // `papel` is the role when the request names the database (a session of
  // its own is opened there): that database must be a
  // tenant database of that role. Empty: the database of the request's
  // session, which was checked when the session opened. A login that does
  // not exist there is found before any connection of the sign-in's own.
  // Raises ELoginAdiado when the line must wait (AtrasoDaLinha) first.
  json::object VerificarLogin(const std::string& banco, const std::string& papel, const std::string& login,
                              const std::string& senha, int32_t empresaCod);
  json::object CarregarDadosCompletos(int32_t userCod, int32_t empresaCod);

  // Its database's place of the sign-in lane, held for the command's life.
  std::optional<TVagaLogin> FVagaLogin;
};

}  // namespace velmar
