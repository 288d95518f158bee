#pragma once
// Cash registers: module "caixa". A register (vendas.caixa) works in
// sessions (vendas.ctrlcx), each the life of the register between an opening
// and a closing; every ticket of the point of sale belongs to one. The module
// keeps the registers, lists sessions with their takings, opens a session
// through the tenant database's opening function (which checks the user's
// password), closes sessions normally or by force, repairs a register's open
// flag and gives the statement of one session.
//
// A session counts as open while its status is "A" or it has no closing time.
// The changing actions touch only registers and sessions of companies the
// caller may enter; any other answers as if it did not exist.

#include "SQLDBComandos/uCommandBase.h"

#include <string>

namespace velmar {

class TCommandCaixa : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  // Registers.
  TServerResponsePtr ProcessListar(const json::object& params);
  TServerResponsePtr ProcessBuscar(const json::object& params);
  TServerResponsePtr ProcessObter(const json::object& params);
  TServerResponsePtr ProcessNovo(const json::object& params);
  TServerResponsePtr ProcessAlterar(const json::object& params);
  TServerResponsePtr ProcessExcluir(const json::object& params);

  // Sessions.
  TServerResponsePtr ProcessCtrlListar(const json::object& params);
  TServerResponsePtr ProcessAbrir(const json::object& params);
  TServerResponsePtr ProcessFechar(const json::object& params);
  TServerResponsePtr ProcessForcarFechar(const json::object& params);
  TServerResponsePtr ProcessCorrigirStatus(const json::object& params);
  TServerResponsePtr ProcessExtrato(const json::object& params);

 private:
  // A register or session of this company may be read or changed by the
  // caller: a session without a signed-in user may reach any.
  bool PodeAlterar(int32_t codemp);
};

}  // namespace velmar
