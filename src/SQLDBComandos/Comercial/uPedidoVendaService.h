#pragma once
// The writes of a sales order (vendas.vnd, its items in vendas.vnditns, its
// instalments in vendas.extrcxfrmpgto and its stock reservations in
// estoque.reserva_pedido) as operations on the caller's command object:
// every statement runs through that command, so each operation joins the
// caller's transaction scope when one is open and opens its own otherwise.
// An item write, the order's totals and its reservations are one
// transaction; a failure of any of them fails the whole.
//
// The "pedido" actions use it one operation per request; the customer
// portal builds a whole order (header, items, totals, instalments) in one
// scope of its own, so the order is written whole or not at all.
//
//   TTransactionScope scope(*this);
//   TPedidoVendaService pedidos(*this);
//   const int32_t codvnd = pedidos.Novo(codemp, cabecalho);
//   pedidos.InserirItem(codvnd, codemp, item);
//   scope.Commit();
//
// Expected refusals ("Pedido não encontrado", ...) raise ERecusaPedido,
// whose text is the reply's message; anything else is unexpected.

#include "SQLDBComandos/uCommandBase.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace velmar {

class ERecusaPedido : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TItemPedido {
  int32_t Produto = 0;
  int32_t Unidade = 0;  // 0: the product's own
  double Quantidade = 1;
  double Unitario = 0;
  double Desconto = 0;
  double Total = 0;  // 0: quantity times unit price minus the discount
  std::string Historico;
  std::string XPed;
  std::string NItemPed;
};

struct TPlanoParcelas {
  json::array Parcelas;  // {"numero", "dtavnc", "vlrtot", "cod"}
  int64_t Quantidade = 0;
  int64_t Centavos = 0;  // the total planned
};

class TPedidoVendaService {
 public:
  explicit TPedidoVendaService(TCommandBase& cmd) : FCmd(cmd) {}

  // A new open order of `codemp` with the header fields `cabecalho` (codcli,
  // codfun, idtbprc, idtipvnd, codprzpgto, idfrmpgto, idtipdoc, dsctotvlr,
  // obs, infnf, dtaentrg); its delivery event follows the commit.
  int32_t Novo(int32_t codemp, const TSqlParams& cabecalho);

  // The item, the totals and the reservations in one transaction; returns
  // the item's id.
  int64_t InserirItem(int32_t codvnd, int32_t codemp, const TItemPedido& item);
  // Rows changed (0: no such item on the order; the totals are recomputed
  // all the same).
  int32_t AlterarItem(int32_t cod, int32_t codvnd, int32_t codemp, const TItemPedido& item);
  void ExcluirItem(int32_t cod, int32_t codvnd, int32_t codemp);

  // Replaces the order's instalments by the plan of payment term
  // `codprzpgto` over `total` (0: the order's own total) from `dtabase`
  // (empty: today).
  TPlanoParcelas GerarParcelas(int32_t codvnd, int32_t codemp, int32_t codprzpgto, int32_t codfrmpgto, double total,
                               const std::string& dtabase);

  // Gross and net totals of the order from its items.
  void RecalcularTotais(int32_t codvnd);
  // The order's reservations in line with its status and items: for an open
  // order one upsert of what its items hold and one cancel of what they no
  // longer hold; for any other status the active ones end. Raises.
  void SincronizarReservas(int32_t codvnd, int32_t codemp);
  // Locks the order's row until the transaction ends, so concurrent item
  // writes of one order follow each other and each sees the others' items
  // in its totals. Refuses a missing order with "Pedido não encontrado".
  void TravarPedido(int32_t codvnd, int32_t codemp);

  // The item total: 0 means quantity times unit price minus the discount.
  static double TotalItem(const TItemPedido& item);

 private:
  TCommandBase& FCmd;  // not owned
};

}  // namespace velmar
