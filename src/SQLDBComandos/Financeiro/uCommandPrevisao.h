#pragma once
// Receivable and payable titles of the company, one row per instalment:
// module "previsao". Creation in monthly instalments, edit, trash and
// restore, settlement into ledger entries and its undo.

#include "SQLDBComandos/uCommandBase.h"

#include <string>

namespace velmar {

class TCommandPrevisao : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  TServerResponsePtr ProcessNovo(const json::object& params);
  TServerResponsePtr ProcessAlterar(const json::object& params);
  TServerResponsePtr ProcessExcluir(const json::object& params);
  TServerResponsePtr ProcessDesfazerExcl(const json::object& params);
  TServerResponsePtr ProcessBaixar(const json::object& params);
  TServerResponsePtr ProcessDesfazerBaixa(const json::object& params);
  TServerResponsePtr ProcessListar(const json::object& params);
  TServerResponsePtr ProcessObter(const json::object& params);
  TServerResponsePtr ProcessDetalheAgenda(const json::object& params);

 private:
  TServerResponsePtr DoNovo(const json::object& params);
  TServerResponsePtr DoAlterar(const json::object& params);
  TServerResponsePtr DoExcluir(const json::object& params);
  TServerResponsePtr DoDesfazerExcl(const json::object& params);
  TServerResponsePtr DoBaixar(const json::object& params);
  TServerResponsePtr DoDesfazerBaixa(const json::object& params);
  TServerResponsePtr DoListar(const json::object& params);
  TServerResponsePtr DoObter(const json::object& params);
  TServerResponsePtr DoDetalheAgenda(const json::object& params);
  // The action frame, with an audit line for every changing action that succeeded.
  TServerResponsePtr Run(const char* command, const char* failPrefix, const json::object& params,
                         TServerResponsePtr (TCommandPrevisao::*body)(const json::object&));
  // The companies, as "1,2", of the listed titles that the caller may
  // enter; titles of other companies are left out of every by-id action.
  std::string CompaniesOf(const std::string& ids);
  // Agenda events of the listed titles and the company's daily summaries,
  // after the change is stored; never fails the action.
  void SincAgenda(const std::string& ids);
};

// "YYYY-MM-DD" as a valid calendar date, written back the same way; empty
// when any part is no integer, the text is short or the date does not exist.
std::string ParseDataISO(const std::string& s);

}  // namespace velmar
