// Stock locations as the stock module sees them: movement counts and ledger
// balances per location, and no delete while any movement names one. The
// "locestq" register keeps the same table with rules of its own.

#include "SQLDBComandos/Estoque/uCommandEstoque.h"

#include "SQLDBComandos/Estoque/uEstoqueApoio.h"

namespace velmar {

namespace {

// A broad term returns at most 50 locations, and the total in the reply counts those rows, not all
// the matches.
const char* const kSqlBuscarLocais =
    "SELECT cod, codemp, nome"
    " FROM estoque.locstq"
    " WHERE codemp = :codemp"
    " AND UPPER(nome) LIKE UPPER(:termo)"
    " ORDER BY nome"
    " LIMIT 50";
// Movements count at their location whatever their company.
const char* const kSqlObterLocal =
    "SELECT l.cod, l.codemp, l.nome, COUNT(m.cod) AS total_movimentos"
    " FROM estoque.locstq l"
    " LEFT JOIN estoque.mvprd m ON m.codlcstq = l.cod"
    " WHERE l.cod = :cod"
    " AND l.codemp = :codemp"
    " GROUP BY l.cod, l.codemp, l.nome";
// UPPER on both sides makes "Central" and "CENTRAL" the same name. One row is enough to prove a
// clash, hence the LIMIT.
const char* const kSqlLocalMesmoNome =
    "SELECT cod"
    " FROM estoque.locstq"
    " WHERE codemp = :codemp"
    " AND UPPER(nome) = UPPER(:nome)"
    " LIMIT 1";
const char* const kSqlInserirLocal =
    "INSERT INTO estoque.locstq (codemp, nome)"
    " VALUES (:codemp, :nome)"
    " RETURNING cod";
const char* const kSqlAlterarLocal =
    "UPDATE estoque.locstq SET nome = :nome"
    " WHERE cod = :cod"
    " AND codemp = :codemp";
const char* const kSqlContarLocais = "SELECT COUNT(*) as total FROM estoque.locstq WHERE codemp = :codemp";
// COUNT(m.cod) skips the NULL that the LEFT JOIN gives a location without movements, so it shows 0
// where COUNT(*) would show 1. The COALESCE calls turn that location's NULL sums into 0 as well.
// Entries of 10 and 5 with one exit of 4 give a saldo_geral of 11.
const char* const kSqlListarLocais =
    "SELECT l.cod, l.codemp, l.nome, COUNT(m.cod) AS total_movimentos,"
    " COALESCE(SUM(m.qtdent), 0) - COALESCE(SUM(m.qtdesda), 0) AS saldo_geral"
    " FROM estoque.locstq l"
    " LEFT JOIN estoque.mvprd m ON m.codlcstq = l.cod"
    " WHERE l.codemp = :codemp"
    " GROUP BY l.cod, l.codemp, l.nome"
    " ORDER BY l.nome"
    " LIMIT :limite OFFSET :offset";
const char* const kSqlExisteLocal =
    "SELECT cod"
    " FROM estoque.locstq"
    " WHERE cod = :cod"
    " AND codemp = :codemp";
// There is no company condition, so a movement recorded under another company also blocks the
// delete.
const char* const kSqlContarMovimentosLocal = "SELECT COUNT(*) FROM estoque.mvprd WHERE codlcstq = :cod";
const char* const kSqlExcluirLocal =
    "DELETE FROM estoque.locstq"
    " WHERE cod = :cod"
    " AND codemp = :codemp";

}  // namespace

TServerResponsePtr TCommandEstoque::ProcessLocBuscar(const json::object& params) {
  auto reply = std::make_unique<TServerResponse>();
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", *reply, codemp)) return reply;
  const std::string termo = EstoqueText(params, "termo");
  EstoqueDebug("estoque.locbuscar | codemp=%d | termo=%s", codemp, termo);
  // An empty term would become "%%", which matches whatever name is stored, so it is refused
  // before the query.
  if (termo.empty()) return Refusal("Informe um termo para busca");
  // The wildcards on both sides find the term anywhere in the name: "sul" finds "Galpao Sul 2".
  TRowListPtr items = ExecuteRows(kSqlBuscarLocais, {"codemp", codemp, "termo", "%" + termo + "%"});
  // Counted before the list is moved into the reply, because the arguments of one call have no
  // fixed order of evaluation.
  const int64_t total = RowCount(items);
  return ListReply(EstoqueFormat("%d local(ais) encontrado(s)", total), std::move(items));
}

TServerResponsePtr TCommandEstoque::ProcessLocObter(const json::object& params) {
  auto reply = std::make_unique<TServerResponse>();
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", *reply, codemp)) return reply;
  const int32_t cod = EstoqueInt(params, "cod");
  EstoqueDebug("estoque.locobter | cod=%d", cod);
  if (cod <= 0) return Refusal("Código do local é obrigatório");
  // The company is part of the condition, so another company's location gets the same refusal as a
  // code that does not exist.
  json::array rows = ExecuteQuery(kSqlObterLocal, {"cod", cod, "codemp", codemp});
  if (rows.empty()) return Refusal("Local de estoque não encontrado");
  // The GROUP BY folds the location's movements into a single row, so the first row is the whole
  // answer.
  return Ok("Local obtido com sucesso", {{"local", std::move(rows.front())}});
}

TServerResponsePtr TCommandEstoque::ProcessLocNovo(const json::object& params) {
  auto reply = std::make_unique<TServerResponse>();
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", *reply, codemp)) return reply;
  const std::string nome = EstoqueText(params, "nome");
  EstoqueDebug("estoque.locnovo | codemp=%d | nome=%s", codemp, nome);
  // The name is checked before the transaction opens, so a request without one does not wait for
  // the lock.
  ValidateRequired(nome, "Nome");

  // One name per company: the check and the insert hold the company's lock.
  TTransactionScope scope(*this);
  // The key carries the company, "estoque.locstq.3" for company 3, so different companies do not
  // wait for each other. The lock must come before the name check: otherwise two requests for the
  // same new name could both find no match and both insert.
  LockKey(EstoqueFormat("estoque.locstq.%d", codemp));
  if (!ExecuteQuery(kSqlLocalMesmoNome, {"codemp", codemp, "nome", nome}).empty())
    return Refusal("Já existe um local com este nome");
  // RETURNING hands back the new cod in the same statement. A value of 0 or less is taken as a
  // failed insert and leaves without reaching Commit.
  const int32_t cod = ExecuteScalar(kSqlInserirLocal, {"codemp", codemp, "nome", nome}).AsInt();
  if (cod <= 0) return Refusal("Falha ao cadastrar local");
  scope.Commit();
  // Audited after the commit, so the refusals above leave no audit entry.
  LogAudit("estoque.locnovo", params);
  EstoqueInfo("estoque.locnovo | cod=%d nome=%s", cod, nome);
  return Ok("Local de estoque cadastrado com sucesso", {{"cod", cod}});
}

TServerResponsePtr TCommandEstoque::ProcessLocAlterar(const json::object& params) {
  auto reply = std::make_unique<TServerResponse>();
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", *reply, codemp)) return reply;
  const int32_t cod = EstoqueInt(params, "cod");
  const std::string nome = EstoqueText(params, "nome");
  EstoqueDebug("estoque.localterar | cod=%d | nome=%s", cod, nome);
  if (cod <= 0) return Refusal("Código do local é obrigatório");
  ValidateRequired(nome, "Nome");
  // No separate existence check is needed: zero changed rows means that the code is unknown or
  // belongs to another company. Saving the same name again still changes one row and succeeds.
  if (ExecuteCommand(kSqlAlterarLocal, {"nome", nome, "cod", cod, "codemp", codemp}) == 0)
    return Refusal("Local não encontrado para alteração");
  LogAudit("estoque.localterar", params);
  EstoqueInfo("estoque.localterar | cod=%d nome=%s", cod, nome);
  return Ok("Local alterado com sucesso", {{"cod", cod}});
}

// Lists one page together with the company's full count. The count comes from its own query,
// because LIMIT hides the rows outside the page.
TServerResponsePtr TCommandEstoque::ProcessLocListar(const json::object& params) {
  auto reply = std::make_unique<TServerResponse>();
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", *reply, codemp)) return reply;
  int32_t pagina = EstoqueInt(params, "pagina", 1);
  int32_t limite = EstoqueInt(params, "limite", 50);
  if (pagina < 1) pagina = 1;
  if (limite > 200) limite = 200;
  // Pages start at 1, so page 3 with a limit of 50 skips 100 rows. The cast comes before the
  // multiplication, which keeps the product in 64 bits for very large page numbers.
  const int64_t offset = static_cast<int64_t>(pagina - 1) * limite;
  EstoqueDebug("estoque.loclistar | codemp=%d", codemp);
  const int64_t total = ExecuteScalar(kSqlContarLocais, {"codemp", codemp}).AsInt64();
  TRowListPtr items = ExecuteRows(kSqlListarLocais, {"codemp", codemp, "limite", limite, "offset", offset});
  // Built in its own statement because it reads items, which the next line moves away. With 70
  // locations and a limit of 50, page 2 reads "20 de 70 local(ais)".
  std::string message = EstoqueFormat("%d de %d local(ais)", static_cast<int64_t>(items->Count()), total);
  return PageReply(std::move(message), std::move(items), total, pagina, limite);
}

TServerResponsePtr TCommandEstoque::ProcessLocExcluir(const json::object& params) {
  auto reply = std::make_unique<TServerResponse>();
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", *reply, codemp)) return reply;
  const int32_t cod = EstoqueInt(params, "cod");
  EstoqueDebug("estoque.locexcluir | cod=%d", cod);
  if (cod <= 0) return Refusal("Código do local é obrigatório");
  // The company is checked here first because the movement count below goes by location code alone
  // and would otherwise report on another company's location.
  if (ExecuteQuery(kSqlExisteLocal, {"cod", cod, "codemp", codemp}).empty())
    return Refusal("Local de estoque não encontrado");
  const int64_t movimentos = ExecuteScalar(kSqlContarMovimentosLocal, {"cod", cod}).AsInt64();
  if (movimentos > 0)
    return Refusal(EstoqueFormat("Não é possível excluir: local possui %d movimento(s) de estoque", movimentos));
  // Zero rows here means the location disappeared after the existence check above.
  if (ExecuteCommand(kSqlExcluirLocal, {"cod", cod, "codemp", codemp}) == 0)
    return Refusal("Local não encontrado para exclusão");
  LogAudit("estoque.locexcluir", params);
  EstoqueInfo("estoque.locexcluir | cod=%d excluído", cod);
  return Ok("Local de estoque excluído com sucesso", {{"cod", cod}});
}

}  // namespace velmar
