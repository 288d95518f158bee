#pragma once
// Module "produto": the product register that stock, purchasing, fiscal
// documents and sales read, with its categories, manufacturers, units,
// photo, stock flag, service-order history and prices per price table.
//
// A product belongs to the company in `codemp` and is visible to company C
// when `codemp` = C or `multemp` = 'T'. Reads use visibility; changes reach
// only the owner's row (the stock flag alone finds the owner among the
// visible rows). Product codes repeat across companies.
//
// The supplier links ("produto.fornecedores.*") are served by
// TCommandProdutoFornecedores; the router hands them over.

#include "SQLDBComandos/uCommandBase.h"

#include <cstdint>

namespace velmar {

class TCommandProduto : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  // Each raises on an unexpected failure; Execute answers it with the
  // action's prefix.
  TServerResponsePtr ProcessBuscar(const json::object& params);
  TServerResponsePtr ProcessObter(const json::object& params);
  TServerResponsePtr ProcessNovo(const json::object& params);
  TServerResponsePtr ProcessAlterar(const json::object& params);
  TServerResponsePtr ProcessListar(const json::object& params);
  TServerResponsePtr ProcessListarGrupos(const json::object& params);
  TServerResponsePtr ProcessPorGrupo(const json::object& params);
  TServerResponsePtr ProcessExcluir(const json::object& params);
  TServerResponsePtr ProcessSalvarFoto(const json::object& params);
  TServerResponsePtr ProcessListarUnidades(const json::object& params);
  TServerResponsePtr ProcessListarCategorias(const json::object& params);
  TServerResponsePtr ProcessListarFabricantes(const json::object& params);
  TServerResponsePtr ProcessNovaCategoria(const json::object& params);
  TServerResponsePtr ProcessExcluirCategoria(const json::object& params);
  TServerResponsePtr ProcessNovoFabricante(const json::object& params);
  TServerResponsePtr ProcessExcluirFabricante(const json::object& params);
  TServerResponsePtr ProcessListarPrecos(const json::object& params);
  TServerResponsePtr ProcessSalvarPreco(const json::object& params);
  TServerResponsePtr ProcessExcluirPreco(const json::object& params);
  TServerResponsePtr ProcessHistoricoOS(const json::object& params);
  TServerResponsePtr ProcessAlterarCtrlEstoque(const json::object& params);

 private:
  // A row addressed by code alone is reachable when it has no company or
  // its company is one the caller may enter.
  bool RowCompanyReachable(const TSqlValue& rowCompany);
};

}  // namespace velmar
