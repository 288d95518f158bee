/*
 * Describes the manufacturers in estoque.fbrcant to the shared register engine, which carries out
 * the actions. Build gathers the SQL and messages into one descriptor, which the constructor
 * passes to the base through Register. No statement here names a company, so the rows are common
 * to all companies using the database.
 */
#include "SQLDBComandos/Cadastros/uCommandFabrCnt.h"

namespace velmar {

namespace {

const char* const kSqlContarFabricantes = "SELECT COUNT(*) FROM estoque.fbrcant";
// An order column has to be appended before this can run; the text itself sets no row limit.
const char* const kSqlListarFabricantes = "SELECT cod, nome FROM estoque.fbrcant ORDER BY ";
const char* const kSqlBuscarFabricantes =
    "SELECT cod, nome"
    " FROM estoque.fbrcant"
    " WHERE UPPER(nome) LIKE UPPER(:termo)"
    " ORDER BY nome"
    " LIMIT 100";
const char* const kSqlObterFabricante = "SELECT cod, nome FROM estoque.fbrcant WHERE cod = :cod";
// The code is not among the inserted columns: the database assigns it, and RETURNING hands it back
// without a second query.
const char* const kSqlInserirFabricante =
    "INSERT INTO estoque.fbrcant (nome)"
    " VALUES (:nome)"
    " RETURNING cod";
const char* const kSqlAlterarFabricante = "UPDATE estoque.fbrcant SET nome = :nome WHERE cod = :cod";
const char* const kSqlExisteFabricante = "SELECT cod FROM estoque.fbrcant WHERE cod = :cod";
const char* const kSqlExcluirFabricante = "DELETE FROM estoque.fbrcant WHERE cod = :cod";

TRegisterDescriptor Build() {
  TRegisterDescriptor d;
  d.ClassName = "TCommandFabrCnt";
  d.Module = "fabrcnt";
  // The same name as the :cod placeholder and the RETURNING column, so the three change together.
  d.KeyColumn = "cod";
  d.DataKey = "fabrcnt";
  d.DefaultOrder = "nome";
  d.OrderBy = {"cod", "nome"};
  d.SqlContar = kSqlContarFabricantes;
  d.SqlListar = kSqlListarFabricantes;
  d.SqlBuscar = kSqlBuscarFabricantes;
  d.SqlObter = kSqlObterFabricante;
  d.SqlNovo = kSqlInserirFabricante;
  d.SqlAlterar = kSqlAlterarFabricante;
  d.SqlExiste = kSqlExisteFabricante;
  d.SqlExcluir = kSqlExcluirFabricante;
  // The field's name matches :nome in the insert and the update. Another field would need an entry
  // here and a place in both statements.
  d.Fields = {
      RegisterText("nome", "Nome do fabricante"),
  };
  d.Msg.Listed = "%d fabricante(s)";
  d.Msg.Found = "%d fabricante(s) encontrado(s)";
  d.Msg.KeyMissing = "cod do fabricante é obrigatório";
  d.Msg.NotFound = "Fabricante não encontrado";
  d.Msg.Read = "Fabricante obtido com sucesso";
  d.Msg.Created = "Fabricante cadastrado com sucesso";
  d.Msg.CreateFailed = "Falha ao cadastrar fabricante";
  d.Msg.Changed = "Fabricante alterado com sucesso";
  d.Msg.NotChanged = "Fabricante não encontrado para alteração";
  d.Msg.Deleted = "Fabricante excluído com sucesso";
  d.Msg.NotDeleted = "Fabricante não encontrado para exclusão";
  d.Msg.ListFailed = "Erro ao listar fabricantes: ";
  d.Msg.SearchFailed = "Erro ao buscar fabricante: ";
  d.Msg.ReadFailed = "Erro ao obter fabricante: ";
  d.Msg.CreateError = "Erro ao cadastrar fabricante: ";
  d.Msg.ChangeError = "Erro ao alterar fabricante: ";
  d.Msg.DeleteError = "Erro ao excluir fabricante: ";
  return d;
}

}  // namespace

TCommandFabrCnt::TCommandFabrCnt(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager,
                                 std::string token)
    : TCommandRegister(sessionManager, databaseManager, std::move(token), Register()) {}

// Built on the first call and shared by every later instance; being static, it can be called while
// the base is still being constructed.
const TRegisterDescriptor& TCommandFabrCnt::Register() {
  static const TRegisterDescriptor descriptor = Build();
  return descriptor;
}

}  // namespace velmar
