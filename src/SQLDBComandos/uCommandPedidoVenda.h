#pragma once
// Sales orders: module "pedido". An order is a row of vendas.vnd (the table
// the point of sale shares) with items in vendas.vnditns and instalments in
// vendas.extrcxfrmpgto. Orders are created, filled, moved to the trash and
// back, finalised into stock and finance by the tenant database's closing
// function and undone; after every change the order's stock reservations are
// brought in step (SincronizarReservas) and its delivery event in the agenda
// (uAgendaSync); neither ever fails its caller.

#include "SQLDBComandos/uCommandBase.h"

#include <string>

namespace velmar {

class TCommandPedidoVenda : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  TServerResponsePtr ProcessListar(const json::object& params);
  // Lookups of the order screen.
  TServerResponsePtr ProcessParametros(const json::object& params);
  TServerResponsePtr ProcessTipoVendaListar(const json::object& params);
  TServerResponsePtr ProcessFormaPgtoListar(const json::object& params);
  TServerResponsePtr ProcessPrazoPgtoListar(const json::object& params);
  TServerResponsePtr ProcessBuscarFuncionarios(const json::object& params);
  TServerResponsePtr ProcessBuscarProdutos(const json::object& params);
  TServerResponsePtr ProcessProdutosRecentesCliente(const json::object& params);

  TServerResponsePtr ProcessObter(const json::object& params);
  TServerResponsePtr ProcessNovo(const json::object& params);
  TServerResponsePtr ProcessAlterar(const json::object& params);
  TServerResponsePtr ProcessExcluir(const json::object& params);
  TServerResponsePtr ProcessRestaurar(const json::object& params);
  TServerResponsePtr ProcessItens(const json::object& params);
  TServerResponsePtr ProcessItemInserir(const json::object& params);
  TServerResponsePtr ProcessItemAlterar(const json::object& params);
  TServerResponsePtr ProcessItemExcluir(const json::object& params);
  TServerResponsePtr ProcessParcelas(const json::object& params);
  TServerResponsePtr ProcessParcelaInserir(const json::object& params);
  TServerResponsePtr ProcessParcelaExcluir(const json::object& params);
  TServerResponsePtr ProcessGerarParcelas(const json::object& params);
  TServerResponsePtr ProcessRecalcularTotais(const json::object& params);
  TServerResponsePtr ProcessFinalizar(const json::object& params);
  TServerResponsePtr ProcessDesfazer(const json::object& params);
  // Workflow of an order (entity type "pedido"), uCommandPedidoVendaWorkflow.
  TServerResponsePtr ProcessWorkflowModelos(const json::object& params);
  TServerResponsePtr ProcessWorkflowRuntime(const json::object& params);
  TServerResponsePtr ProcessWorkflowIniciar(const json::object& params);
  TServerResponsePtr ProcessWorkflowAvancar(const json::object& params);
  TServerResponsePtr ProcessWorkflowRespostaSalvar(const json::object& params);

  // NF-e draft of one or more service orders of a customer; service orders
  // call it with their request data unchanged.
  TServerResponsePtr PrepararDocumentosOS(const json::object& params);

  // Gross and net totals of the order from its items; failures are logged only.
  void RecalcularTotaisVnd(int32_t codvnd);

 private:
  // The company named by "codemp" (default the session's), checked against the caller.
  bool Empresa(const json::object& params, int32_t& codemp);
  bool PedidoExiste(int32_t codvnd, int32_t codemp);
  // After a change of status: the delivery event, then the reservations.
  void Sincronizar(int32_t codemp, int32_t codvnd);
};

// Brings the reservations of one order in line with its status and items.
// Never raises; failures are logged as warnings.
void SincronizarReservas(TCommandBase& cmd, int32_t codvnd, int32_t codemp);

}  // namespace velmar
