#pragma once
// The account ledger (`financeiro.tb004`): module "extrato". Lists entries
// with filters, paging and totals, shows one, records one by hand, edits,
// confirms, reopens and deletes entries. Entries are "A" open, "F"
// confirmed (they count in the account balance) or "L" deleted; rows are
// never removed. By-id actions reach only entries of companies the caller
// may enter.

#include "SQLDBComandos/uCommandBase.h"

#include <string>

namespace velmar {

class TCommandExtrato : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  TServerResponsePtr ProcessListar(const json::object& params);
  TServerResponsePtr ProcessObter(const json::object& params);
  TServerResponsePtr ProcessNovo(const json::object& params);
  TServerResponsePtr ProcessAlterar(const json::object& params);
  TServerResponsePtr ProcessConciliar(const json::object& params);
  TServerResponsePtr ProcessDesfazer(const json::object& params);
  TServerResponsePtr ProcessExcluir(const json::object& params);

 private:
  // One UPDATE of the listed entries of companies the caller may enter;
  // "afetados" and the count message.
  TServerResponsePtr MudarStatus(const json::object& params, const char* command, const char* sql, const char* msgVazia,
                                 const char* msgContagem);
};

}  // namespace velmar
