#pragma once
// "entrada": goods receipts of the session's company, from the draft to the
// posting. A receipt holds the items as the supplier described them, the
// internal product each one is matched to (through the supplier product
// matcher) and the instalments to pay; confirming it posts stock, average
// cost, sale prices, payables, supplier links and the order's status, at
// most once and wholly (uCommandEntradaCompraConfirmar.cpp).
//
// Status letters: R draft, P pending product, A awaiting confirmation,
// C confirmed, X cancelled. C and X are final.

#include "SQLDBComandos/uCommandBase.h"

#include <cstdint>
#include <functional>
#include <string>

namespace velmar {

class TXmlNode;

class TCommandEntradaCompra : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  TServerResponsePtr ProcessIniciar(const json::object& params);
  TServerResponsePtr ProcessBuscar(const json::object& params);
  TServerResponsePtr ProcessListar(const json::object& params);
  TServerResponsePtr ProcessAdicionarItem(const json::object& params);
  TServerResponsePtr ProcessRemoverItem(const json::object& params);
  TServerResponsePtr ProcessAlterarCfopItem(const json::object& params);
  TServerResponsePtr ProcessConfirmar(const json::object& params);
  TServerResponsePtr ProcessCancelar(const json::object& params);
  TServerResponsePtr ProcessCadastrarProdutoItem(const json::object& params);
  TServerResponsePtr ProcessAtualizarPrecos(const json::object& params);
  TServerResponsePtr ProcessListarFaturas(const json::object& params);
  TServerResponsePtr ProcessSalvarFatura(const json::object& params);
  TServerResponsePtr ProcessExcluirFatura(const json::object& params);
  // From a stored incoming NF-e (uCommandEntradaCompraNFe.cpp).
  TServerResponsePtr ProcessImportarNfe(const json::object& params);
  TServerResponsePtr ProcessResolverItem(const json::object& params);
  TServerResponsePtr ProcessResolverTodos(const json::object& params);

 private:
  static const TAction<TCommandEntradaCompra> kAcoes[];

  // Inside a scope: locks the receipt of the session's company while it is
  // still open (R, P or A); false when there is no such receipt.
  bool TravarEntradaAberta(int32_t identrada);
  // Header row and item rows as "entrada.buscar" answers them; false when
  // the receipt is not the company's.
  bool LerEntrada(int32_t identrada, json::object& cabecalho, json::array& itens);
  // Runs `fn` inside a savepoint of the open scope: a failure is undone to
  // the savepoint and handed to `falha`, never to the caller.
  void EmSavepoint(const char* nome, const std::function<void()>& fn,
                   const std::function<void(const std::exception&)>& falha);

  // The adding rule: P while an item has no product the company sees, else
  // A; only while the receipt is open.
  void RederivarStatus(int32_t identrada);
  // Asks the supplier product matcher (a service on this command, inside its
  // transaction when one is open) which product the supplier's item is;
  // true, with the product and how it was found, only for an exact match.
  // Texts are trimmed; description and unit are lower-cased here.
  bool IdentificarProduto(int64_t idfrn, const std::string& codigo, const std::string& gtin, const std::string& ncm,
                          const std::string& desc, const std::string& unidade, int64_t& codprd, std::string& matchedBy);
  // One product of an imported NF-e into the receipt; true when matched exactly.
  bool ImportarItemNfe(int32_t identrada, int64_t idfrn, const TXmlNode& prod);

  // Steps of the confirmation.
  int32_t GarantirFornecedor(int32_t identrada, int32_t idfrn, const std::string& nomeFrn);
  int32_t RegistrarEstoque(int32_t identrada, const json::object& cabecalho, int32_t& codlocstq);
  void PostarItem(const json::object& item, int32_t codentsdaprd, int32_t codlocstq);
  int32_t GerarFinanceiro(int32_t identrada);
  void AtualizarVinculos(int32_t identrada, int32_t idfrn);
  void GerarDivergencias(int32_t identrada, int32_t idcmp);
};

}  // namespace velmar
