#pragma once
// Sales orders: module "pedido". An order is a row of vendas.vnd (the table
// the point of sale shares) with items in vendas.vnditns and instalments in
// vendas.extrcxfrmpgto. Orders are created, filled, moved to the trash and
// back, finalised into stock and finance by the tenant database's closing
// function and undone. Every change writes, in one transaction, the order,
// its totals and its stock reservations (TPedidoVendaService, which also
// builds the customer portal's orders); the delivery event in the agenda
// (uAgendaSync) follows the commit and never fails the action.
//
// An order, or several service orders of one customer, becomes an NF-e or
// NFC-e draft (uCommandPedidoVendaNFe.cpp), and an order is taken from its
// draft to the tax authority's answer in one request, each stage recorded in
// the emission queue nfe.documento_fiscal_fila (uCommandPedidoVendaEmissao.cpp).

#include "SQLDBComandos/uCommandBase.h"

#include <optional>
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

  // NF-e or NFC-e draft of an order ("codvnd") or of service orders of one
  // customer ("idos", "idos_list"); an editable draft of the same origin is
  // reused.
  TServerResponsePtr ProcessGerarNFe(const json::object& params);
  // Draft, signing and transmission of an order in one request.
  TServerResponsePtr ProcessGerarDocumento(const json::object& params);

  // NF-e draft of one or more service orders of a customer; service orders
  // call it with their request data unchanged.
  TServerResponsePtr PrepararDocumentosOS(const json::object& params);

  // The staged emission of an order (or, with `codos` > 0, of that service
  // order); the reply always carries the stages reached.
  TServerResponsePtr EmitirDocumentoFiscal(int32_t codvnd, int32_t modelo, int32_t codos);

 private:
  // The company named by "codemp" (default the session's), checked against the caller.
  bool Empresa(const json::object& params, int32_t& codemp);
  // The item or instalment list of the order "codvnd" of a company the user
  // may enter: {<key>: rows, "total": n} with the count text ("%d item(ns)").
  struct TListaPedido {
    const char* Action;
    const char* FailPrefix;
    const char* Sql;  // bound to :codvnd and :codemp
    const char* Key;
    const char* Count;
  };
  TServerResponsePtr ListaDoPedido(const json::object& params, const TListaPedido& lista);
  bool PedidoExiste(int32_t codvnd, int32_t codemp);
  // After a change of status, inside its scope: the reservations now, the
  // delivery event once the scope has committed.
  void Sincronizar(TTransactionScope& scope, int32_t codemp, int32_t codvnd);
  // The end of a change of an order: Sincronizar, commit, audit under `action`.
  void Concluir(TTransactionScope& scope, int32_t codemp, int32_t codvnd, const char* action,
                const json::object& params);
  // The order a request addresses: "codvnd" and the company; the refusal when
  // either is missing or not the caller's, else null.
  TServerResponsePtr PedidoAlvo(const json::object& params, int32_t& codvnd, int32_t& codemp);
  // The refusal of a request's "codcli" that is no shared customer nor one of
  // a company the user may enter ("Cliente não encontrado"), else null.
  TServerResponsePtr ClienteRecusado(const json::object& params);
  // The order "codvnd" of a workflow action, reached as PedidoAlvo reaches
  // it and present in `codemp` ("Pedido não encontrado"); null when it is.
  TServerResponsePtr PedidoDoWorkflow(const json::object& params, int32_t& codemp);
  // The order's status; empty when the order has none or is not there.
  std::optional<std::string> StatusPedido(int32_t codvnd, int32_t codemp);

  // The draft itself, inside the action frame of ProcessGerarNFe.
  TServerResponsePtr GerarNFe(const json::object& params, int32_t codemp);

  // Emission queue rows; both are best effort and never raise.
  int32_t CriarEntradaFila(int32_t codvnd, int32_t modelo);
  void AtualizarFila(int32_t idFila, const std::string& status, const std::string& mensagem, int32_t idDocumento = 0,
                     const std::string& chave = "", const std::string& protocolo = "", int32_t cstat = 0);
};

}  // namespace velmar
