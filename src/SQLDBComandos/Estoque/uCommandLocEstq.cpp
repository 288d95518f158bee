/*
 * Supplies the descriptor that makes the general register class TCommandRegister work on stock
 * locations. Build fills it with the SQL, the sort columns, the delete guard, the single editable
 * field and the messages. Register builds it once and the constructor hands it to the base class,
 * so the code here runs no query itself.
 */
#include "SQLDBComandos/Estoque/uCommandLocEstq.h"

namespace velmar {

namespace {

const char* const kSqlContarLocais = "SELECT COUNT(*) FROM estoque.locstq WHERE codemp = :codemp";
// The text stops at "s." and is complete only once a column name is added; both names in OrderBy
// are columns of s. Balances come from the stored prdtosald rows, not from summed movements, and a
// location without such rows shows 0.
const char* const kSqlListarLocais =
    "SELECT s.cod, s.nome,        COALESCE(SUM(p.stqatual), 0) AS totalestq"
    " FROM estoque.locstq AS s"
    " LEFT JOIN estoque.prdtosald AS p ON p.codlocstq = s.cod"
    " WHERE s.codemp = :codemp"
    " GROUP BY s.cod, s.nome"
    " ORDER BY s.";
const char* const kSqlBuscarLocais =
    "SELECT s.cod, s.nome,        COALESCE(SUM(p.stqatual), 0) AS totalestq"
    " FROM estoque.locstq AS s"
    " LEFT JOIN estoque.prdtosald AS p ON p.codlocstq = s.cod"
    " WHERE s.codemp = :codemp"
    "   AND UPPER(s.nome) LIKE UPPER(:termo)"
    " GROUP BY s.cod, s.nome"
    " ORDER BY s.nome"
    " LIMIT 100";
const char* const kSqlObterLocal =
    "SELECT cod, codemp, nome"
    " FROM estoque.locstq"
    " WHERE cod = :cod"
    " AND codemp = :codemp";
const char* const kSqlInserirLocal =
    "INSERT INTO estoque.locstq (codemp, nome)"
    " VALUES (:codemp, :nome)"
    " RETURNING cod";
const char* const kSqlAlterarLocal =
    "UPDATE estoque.locstq SET nome = :nome"
    " WHERE cod = :cod"
    " AND codemp = :codemp";
const char* const kSqlExisteLocal =
    "SELECT cod"
    " FROM estoque.locstq"
    " WHERE cod = :cod"
    " AND codemp = :codemp";
// Any balance other than zero blocks the delete, negative ones included. Balances of 5 and -5
// still block, because rows are tested one by one and not summed. One row is enough, hence the
// LIMIT.
const char* const kSqlSaldoNoLocal =
    "SELECT codlocstq"
    " FROM estoque.prdtosald"
    " WHERE codlocstq = :cod"
    " AND stqatual <> 0"
    " LIMIT 1";
const char* const kSqlExcluirLocal =
    "DELETE"
    " FROM estoque.locstq"
    " WHERE cod = :cod"
    " AND codemp = :codemp";

TRegisterDescriptor Build() {
  TRegisterDescriptor d;
  d.ClassName = "TCommandLocEstq";
  d.Module = "locestq";
  d.KeyColumn = "cod";
  d.DataKey = "locestq";
  d.CompanyParam = "codemp";
  d.DefaultOrder = "nome";
  // DefaultOrder has to be one of these names, and each must exist in estoque.locstq, because
  // kSqlListarLocais puts the alias s in front.
  d.OrderBy = {"cod", "nome"};
  // CountsRows is false because the query returns a location code when something blocks, not a
  // COUNT whose value would have to be compared.
  d.Guard = TRegisterGuard{.Sql = kSqlSaldoNoLocal,
                           .CountsRows = false,
                           .Message = "Não é possível excluir: existem produtos com saldo neste local"};
  d.SqlContar = kSqlContarLocais;
  d.SqlListar = kSqlListarLocais;
  d.SqlBuscar = kSqlBuscarLocais;
  d.SqlObter = kSqlObterLocal;
  d.SqlNovo = kSqlInserirLocal;
  d.SqlAlterar = kSqlAlterarLocal;
  d.SqlExiste = kSqlExisteLocal;
  d.SqlExcluir = kSqlExcluirLocal;
  // The field name matches the :nome parameter of the insert and update statements; a new column
  // needs both an entry here and a place in that SQL.
  d.Fields = {
      RegisterText("nome", "Nome do local"),
  };
  d.Msg.Listed = "%d local(is) de estoque";
  d.Msg.Found = "%d local(is) encontrado(s)";
  d.Msg.KeyMissing = "cod do local de estoque é obrigatório";
  d.Msg.NotFound = "Local de estoque não encontrado";
  d.Msg.Read = "Local de estoque obtido com sucesso";
  d.Msg.Created = "Local de estoque cadastrado com sucesso";
  d.Msg.CreateFailed = "Falha ao cadastrar local de estoque";
  d.Msg.Changed = "Local de estoque alterado com sucesso";
  d.Msg.NotChanged = "Local de estoque não encontrado para alteração";
  d.Msg.Deleted = "Local de estoque excluído com sucesso";
  d.Msg.NotDeleted = "Local de estoque não encontrado para exclusão";
  d.Msg.ListFailed = "Erro ao listar locais de estoque: ";
  d.Msg.SearchFailed = "Erro ao buscar local de estoque: ";
  d.Msg.ReadFailed = "Erro ao obter local de estoque: ";
  d.Msg.CreateError = "Erro ao cadastrar local de estoque: ";
  d.Msg.ChangeError = "Erro ao alterar local de estoque: ";
  d.Msg.DeleteError = "Erro ao excluir local de estoque: ";
  return d;
}

}  // namespace

TCommandLocEstq::TCommandLocEstq(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager,
                                 std::string token)
    : TCommandRegister(sessionManager, databaseManager, std::move(token), Register()) {}

const TRegisterDescriptor& TCommandLocEstq::Register() {
  // A local static is built on the first call, once even when threads arrive together, and lives
  // until the program ends, so the returned reference outlives the command objects that use it.
  static const TRegisterDescriptor descriptor = Build();
  return descriptor;
}

}  // namespace velmar
