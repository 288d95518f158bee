#pragma once
// Customer portal back end: module "portal". The Lupiva web server, connected
// with a normal session, acts for a company's customers: they sign in with a
// password of their own (salted digests in integracao.portal_acesso), browse
// the catalogue at their prices, place orders that land as sales orders with
// an instalment plan and an inbox entry, and follow their orders, service
// orders, open titles and fiscal documents, downloading the DANFE.
//
// Two kinds of caller: the company's staff act on the session company
// (settings and accesses; changing an access needs the settings right); the
// web server signs a customer in with "portal.autenticar", which opens a
// portal session bound to the tenant database, the portal's company and the
// customer. The catalogue, the orders and the customer's views take company
// and customer from that session only, and a portal session runs nothing
// but those (the command processor refuses the rest). Sign-in guessing is
// limited like the users' sign-in. The settings and access tables come with
// the tenant and the versioned migration (step 27).
//
// Sources: uCommandPortal.cpp (dispatch, settings, accesses, sign-in,
// branding), uCommandPortalPedidos.cpp (catalogue and orders),
// uCommandPortalConsultas.cpp (the customer's views and the DANFE).

#include "SQLDBComandos/uCommandBase.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace velmar {

class TCommandPortal : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  // Settings and accesses of the session company (staff).
  TServerResponsePtr ProcessConfiguracaoObter(const json::object& params);
  TServerResponsePtr ProcessConfiguracaoSalvar(const json::object& params);
  TServerResponsePtr ProcessAcessoObter(const json::object& params);
  TServerResponsePtr ProcessAcessoSalvar(const json::object& params);
  TServerResponsePtr ProcessAcessoBloquear(const json::object& params);
  // Web server: sign-in and the portal's look.
  TServerResponsePtr ProcessAutenticar(const json::object& params);
  TServerResponsePtr ProcessBranding(const json::object& params);
  // Web server: catalogue and orders.
  TServerResponsePtr ProcessProdutosListar(const json::object& params);
  TServerResponsePtr ProcessPedidoCriar(const json::object& params);
  // Web server: the customer's views.
  TServerResponsePtr ProcessPedidosListar(const json::object& params);
  TServerResponsePtr ProcessOSListar(const json::object& params);
  TServerResponsePtr ProcessOSObter(const json::object& params);
  TServerResponsePtr ProcessFinanceiro(const json::object& params);
  TServerResponsePtr ProcessDocumentos(const json::object& params);
  TServerResponsePtr ProcessDocumentoPDF(const json::object& params);

  // Password helpers. A salt is a new GUID without its "-" (34 characters,
  // braces kept); a temporary password the first 10 hexadecimal digits of
  // one; the digest is the lowercase MD5 of salt, ":" and password.
  static std::string NewSalt();
  static std::string NewTemporaryPassword();
  static std::string PasswordHash(std::string_view salt, std::string_view password);
  // Equal digests, compared without an early exit.
  static bool DigestsIguais(std::string_view a, std::string_view b);

  // True for the commands a portal customer's session may send (any letter
  // case): sign-in, branding, catalogue, orders and the customer's views.
  static bool PortalSessionMayRun(std::string_view command);

 private:
  // The company's DANFE logo without line breaks; empty when the print
  // settings table does not exist or the company has none.
  std::string LogoDanfe(int32_t idemp);
  // The company and customer of the portal session this command runs on.
  struct TClientePortal {
    int32_t IdEmp = 0;
    int32_t CodCli = 0;
  };
  // Fills `cliente` from the session when it is a portal customer's whose
  // portal is still active and whose access is still enabled; otherwise
  // writes the refusal into `recusa` (a session gone stale is ended) and
  // answers false. With `flag` (a column name of the code, never of the
  // request) the portal must also have that feature on, else `refusal` is
  // raised.
  bool ClienteDaSessao(const char* flag, const char* refusal, TClientePortal& cliente, TServerResponsePtr& recusa);
  // The session customer's rows of `sql` (bound to :idemp and :codcli) under
  // "items", answered with `message`; the refusal of ClienteDaSessao otherwise.
  TServerResponsePtr ListaDoCliente(const char* flag, const char* refusal, const char* sql, const char* message);
  // Ends the portal sessions of the session company's customer `codcli` in
  // this tenant database (its access was blocked or its password changed).
  void EncerrarSessoesDoCliente(int32_t codcli);
};

}  // namespace velmar
