#pragma once
// "compras": purchase orders of the session's company with their lines,
// totals and status, the supplier pick list, and "compras.receber", which
// turns part or all of an order into a goods receipt after checking every
// line against the quantity still pending.
//
// An order is created open ("A"); receiving moves it to "P" (partly) or "F"
// (wholly); "C" is cancelled. Received quantities are the receipt lines of
// the order's receipts that are not cancelled, summed per product.

#include "SQLDBComandos/uCommandBase.h"

#include <cstdint>
#include <string>

namespace velmar {

class TCommandCompras : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  TServerResponsePtr ProcessListar(const json::object& params);
  TServerResponsePtr ProcessBuscar(const json::object& params);
  TServerResponsePtr ProcessNovo(const json::object& params);
  TServerResponsePtr ProcessAlterar(const json::object& params);
  TServerResponsePtr ProcessCancelar(const json::object& params);
  TServerResponsePtr ProcessListarItens(const json::object& params);
  TServerResponsePtr ProcessItemInserir(const json::object& params);
  TServerResponsePtr ProcessItemExcluir(const json::object& params);
  TServerResponsePtr ProcessListarFornecedores(const json::object& params);
  TServerResponsePtr ProcessReceber(const json::object& params);

 private:
  static const TAction<TCommandCompras> kAcoes[];

  // Sums of the lines into the order's totals.
  void RecalcularTotais(int32_t idcmp);
  // "P" or "F" from the received quantities; untouched while nothing is received.
  void AtualizarStatusPedido(int32_t idcmp);
  // The order's lines are reachable when the order belongs to a company the
  // caller may enter. Inside a scope the order row stays locked until it ends.
  bool PedidoAlcancavel(int32_t idcmp, bool travar);
};

}  // namespace velmar
