#pragma once
// "produto.fornecedores.*": the links between a supplier's item codes and
// internal products, and the matcher that tells which product a supplier
// item is. The goods receipt asks the matcher about every item it receives
// through TServicoResolverProduto, on its own connection and transaction.
//
// Links live in `estoque.produto_fornecedores`, one per (company, supplier,
// supplier code); the database's trigger fills the company that owns the
// linked product and refuses products the company may not link.

#include "SQLDBComandos/uCommandBase.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velmar {

// One product considered by the matcher, as read from the database.
struct TProdutoCandidato {
  int64_t Codprd = 0;
  std::string Nome;  // as stored
  std::string Gtin;
  std::string Ncm;
  std::string Unidade;  // name of the product's unit, empty when none
};

// What the matcher asks about a supplier item (texts already trimmed;
// description and unit lower-cased).
struct TItemFornecedor {
  std::string Ncm;
  std::string Descricao;
  std::string Unidade;
};

struct TCandidatoPontuado {
  const TProdutoCandidato* Produto = nullptr;
  int Score = 0;
  std::vector<std::string> Matches;
};

// Scores each product against the item, drops those scoring 0 and keeps the
// best `max`, highest first, equal scores in the order given.
std::vector<TCandidatoPontuado> PontuarCandidatos(const std::vector<TProdutoCandidato>& produtos,
                                                  const TItemFornecedor& item, size_t max = 10);

class TCommandProdutoFornecedores : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  TServerResponsePtr ProcessListar(const json::object& params);
  TServerResponsePtr ProcessVincular(const json::object& params);
  TServerResponsePtr ProcessDesvincular(const json::object& params);
  TServerResponsePtr ProcessResolver(const json::object& params);

 private:
  // The link a GTIN match leaves behind; its failure is ignored.
  void VincularPorGtin(const TSqlParams& args);
};

// The matcher as a service of another command: it runs on the caller's
// connection and joins its transaction scope, and answers as
// "produto.fornecedores.resolver" does. Inside the caller's transaction it
// works behind a savepoint, so a failure of its own leaves that transaction
// as it was.
//
//   TServicoResolverProduto matcher(*this);
//   const TServerResponsePtr r = matcher.Resolver(item);
class TServicoResolverProduto {
 public:
  explicit TServicoResolverProduto(TCommandBase& caller);
  TServerResponsePtr Resolver(const json::object& item);

 private:
  TCommandProdutoFornecedores FCmd;  // joined to the caller
};

}  // namespace velmar
