#pragma once
// Module "estoque": the stock movement ledger with its balances and the
// product statement, the stock module's view of locations, and stock entry
// and exit documents that post one movement per item when finalised. The
// ledger (`estoque.mvprd`) is the one record of every stock change; the
// stored balance per location follows it inside the database.
//
// Sources: uCommandEstoque.cpp (dispatch, movements, balances),
// uCommandEstoqueLocal.cpp (locations), uCommandEstoqueDoc.cpp (documents).

#include "SQLDBComandos/uCommandBase.h"

#include <cstdint>
#include <string>

namespace velmar {

class TCommandEstoque : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  // Movements and balances
  TServerResponsePtr ProcessMvBuscar(const json::object& params);
  TServerResponsePtr ProcessMvObter(const json::object& params);
  TServerResponsePtr ProcessMvNovo(const json::object& params);
  TServerResponsePtr ProcessMvAlterar(const json::object& params);
  TServerResponsePtr ProcessMvListar(const json::object& params);
  TServerResponsePtr ProcessMvExcluir(const json::object& params);
  TServerResponsePtr ProcessSaldo(const json::object& params);
  TServerResponsePtr ProcessSaldoLista(const json::object& params);
  TServerResponsePtr ProcessExtrato(const json::object& params);
  TServerResponsePtr ProcessAjustarSaldo(const json::object& params);
  TServerResponsePtr ProcessEntSdaListar(const json::object& params);

  // Locations
  TServerResponsePtr ProcessLocBuscar(const json::object& params);
  TServerResponsePtr ProcessLocObter(const json::object& params);
  TServerResponsePtr ProcessLocNovo(const json::object& params);
  TServerResponsePtr ProcessLocAlterar(const json::object& params);
  TServerResponsePtr ProcessLocListar(const json::object& params);
  TServerResponsePtr ProcessLocExcluir(const json::object& params);

  // Stock documents
  TServerResponsePtr ProcessDocListar(const json::object& params);
  TServerResponsePtr ProcessDocCriar(const json::object& params);
  TServerResponsePtr ProcessDocExcluir(const json::object& params);
  TServerResponsePtr ProcessDocFinalizar(const json::object& params);
  TServerResponsePtr ProcessDocDesfin(const json::object& params);
  TServerResponsePtr ProcessDocItensObter(const json::object& params);
  TServerResponsePtr ProcessDocItemAdd(const json::object& params);
  TServerResponsePtr ProcessDocItemDel(const json::object& params);

 private:
  // A row addressed by its code alone (movement, document, item) is reached
  // only when its company is one the caller may enter.
  bool MayReach(int32_t company);
  // Company of a stock document; false when there is no such document.
  bool DocumentCompany(int32_t doc, int32_t& company);
};

}  // namespace velmar
