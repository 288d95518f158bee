#pragma once
// Point of sale: module "pdv". A terminal keeps each ticket (a row of
// vendas.vnd) open on the server while the cashier adds and corrects items
// (vendas.vnditns); every item change recomputes the ticket's totals in the
// database, in the same transaction as the change. Beside the tickets: the lookups and listings that fill the sales
// screens, and the maintenance of the product groups shown on them.
//
// Sources: uCommandPDV.cpp (dispatch, tickets and items),
// uCommandPDVConsultas.cpp (lookups and listings), uCommandPDVGrupos.cpp
// (product groups).

#include "SQLDBComandos/uCommandBase.h"

#include <string>

namespace velmar {

class TCommandPDV : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  // Tickets and items.
  TServerResponsePtr ProcessAbrirVenda(const json::object& params);
  TServerResponsePtr ProcessAdicionarItem(const json::object& params);
  TServerResponsePtr ProcessAlterarItemQtde(const json::object& params);
  TServerResponsePtr ProcessAlterarItemValor(const json::object& params);
  TServerResponsePtr ProcessRemoverItem(const json::object& params);
  TServerResponsePtr ProcessObterVenda(const json::object& params);

  // Closing, cancelling and splitting (uCommandPDVFechamento.cpp).
  TServerResponsePtr ProcessFinalizarVenda(const json::object& params);
  TServerResponsePtr ProcessCancelarVenda(const json::object& params);
  TServerResponsePtr ProcessDividirVenda(const json::object& params);

  // Lookups and listings.
  TServerResponsePtr ProcessListarVendas(const json::object& params);
  TServerResponsePtr ProcessListarItensPedido(const json::object& params);
  TServerResponsePtr ProcessListarGrupos(const json::object& params);
  TServerResponsePtr ProcessProdutosPorGrupo(const json::object& params);
  TServerResponsePtr ProcessListarFormasPgto(const json::object& params);
  TServerResponsePtr ProcessListarPrazosPgto(const json::object& params);
  TServerResponsePtr ProcessBuscarProdutos(const json::object& params);
  TServerResponsePtr ProcessBuscarProdutosMaisVendidos(const json::object& params);
  TServerResponsePtr ProcessCarregarParametros(const json::object& params);
  TServerResponsePtr ProcessBuscarCliente(const json::object& params);
  TServerResponsePtr ProcessBuscarFuncionarios(const json::object& params);
  TServerResponsePtr ProcessListarVendasAbertas(const json::object& params);
  TServerResponsePtr ProcessAtualizarObsVenda(const json::object& params);

  // Product groups.
  TServerResponsePtr ProcessListarGruposAdmin(const json::object& params);
  TServerResponsePtr ProcessAtivarGrupo(const json::object& params);
  TServerResponsePtr ProcessNovoGrupo(const json::object& params);
  TServerResponsePtr ProcessAlterarGrupo(const json::object& params);
  TServerResponsePtr ProcessExcluirGrupo(const json::object& params);

  // Cash side of the terminal and its own access token.
  TServerResponsePtr ProcessCaixaAberto(const json::object& params);
  TServerResponsePtr ProcessSangria(const json::object& params);
  TServerResponsePtr ProcessEntradaCaixa(const json::object& params);
  TServerResponsePtr ProcessSaldoCaixa(const json::object& params);
  TServerResponsePtr ProcessGerarTokenAcesso(const json::object& params);

  // Writes the ticket's product, gross and net totals from its items and
  // returns the net total. Never raises: a failure is logged and 0 returned
  // (inside a transaction scope the failure still fails its Commit).
  double RecalcularTotaisVenda(int32_t codvnd);

 private:
  // Puts back the stock of a closed ticket's stock-controlled items.
  void GerarMovimentoEstoque(int32_t codvnd, int32_t codemp, int32_t codlcstq, int32_t codentsda);
  // Inside a scope: holds the ticket's lock until the scope ends.
  void TravarVenda(int32_t codvnd);
  // Locks the ticket like TravarVenda and tells whether it exists in a
  // company the session may enter: the item actions address a ticket by its
  // key alone, so another company's ticket (or a key with no ticket) must
  // not receive, change or lose items.
  bool TravarVendaAcessivel(int32_t codvnd);
  // One change of an item of a ticket, in one scope: the ticket locked and
  // reachable with the item in it (else the refusal `SemItem`), `Sql` bound
  // to :coditm, :codvnd and `Campo` returning the item's "vlrtot" into
  // `vlrtot` (else `NaoAlterado`), then the totals recalculated.
  struct TAlteracaoItem {
    const char* Sql;
    const char* Campo;
    std::string Valor;
    std::string SemItem;
    std::string NaoAlterado;
  };
  TServerResponsePtr AlterarItem(int32_t codvnd, int32_t coditm, const TAlteracaoItem& a, json::value& vlrtot);
};

}  // namespace velmar
