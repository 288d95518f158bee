/*
 * Sets up the register of stock movement types, a plain id and name list. Build collects the SQL
 * texts, the single field and the messages, and the constructor passes the result to the
 * TCommandRegister base. No statement mentions a company, so a change or a delete is seen by all
 * users of the same database.
 */
#include "SQLDBComandos/Cadastros/uCommandTpMv.h"

namespace velmar {

namespace {

const char* const kSqlContarTiposMov = "SELECT COUNT(*) FROM estoque.tpmv";
// Needs a sort column after it; the trailing space keeps the appended name apart from BY.
const char* const kSqlListarTiposMov = "SELECT id, nome FROM estoque.tpmv ORDER BY ";
// Both sides are put in upper case, so the match ignores case. The statement adds no wildcards, so
// any % has to be part of the bound :termo. The answer stops at 100 rows.
const char* const kSqlBuscarTiposMov =
    "SELECT id, nome"
    " FROM estoque.tpmv"
    " WHERE UPPER(nome) LIKE UPPER(:termo)"
    " ORDER BY nome"
    " LIMIT 100";
const char* const kSqlObterTipoMov = "SELECT id, nome FROM estoque.tpmv WHERE id = :id";
// The id is left to the database and read back through RETURNING.
const char* const kSqlInserirTipoMov = "INSERT INTO estoque.tpmv (nome) VALUES (:nome) RETURNING id";
const char* const kSqlAlterarTipoMov = "UPDATE estoque.tpmv SET nome = :nome WHERE id = :id";
const char* const kSqlExisteTipoMov = "SELECT id FROM estoque.tpmv WHERE id = :id";
const char* const kSqlExcluirTipoMov = "DELETE FROM estoque.tpmv WHERE id = :id";

// CompanyParam is not set here, in line with the SQL, which has no :codemp. If the table ever
// becomes per company, the statements and the descriptor must change together.
TRegisterDescriptor Build() {
  TRegisterDescriptor d;
  d.ClassName = "TCommandTpMv";
  d.Module = "tpmv";
  d.KeyColumn = "id";
  d.DataKey = "tpmv";
  d.DefaultOrder = "nome";
  d.OrderBy = {"id", "nome"};
  d.SqlContar = kSqlContarTiposMov;
  d.SqlListar = kSqlListarTiposMov;
  d.SqlBuscar = kSqlBuscarTiposMov;
  d.SqlObter = kSqlObterTipoMov;
  d.SqlNovo = kSqlInserirTipoMov;
  d.SqlAlterar = kSqlAlterarTipoMov;
  d.SqlExiste = kSqlExisteTipoMov;
  d.SqlExcluir = kSqlExcluirTipoMov;
  d.Fields = {
      RegisterText("nome", "Nome do tipo de movimentação"),
  };
  d.Msg.Listed = "%d tipo(s) de movimentação";
  d.Msg.Found = "%d tipo(s) encontrado(s)";
  d.Msg.KeyMissing = "id do tipo de movimentação é obrigatório";
  d.Msg.NotFound = "Tipo de movimentação não encontrado";
  d.Msg.Read = "Tipo de movimentação obtido com sucesso";
  d.Msg.Created = "Tipo de movimentação cadastrado com sucesso";
  d.Msg.CreateFailed = "Falha ao cadastrar tipo de movimentação";
  d.Msg.Changed = "Tipo de movimentação alterado com sucesso";
  d.Msg.NotChanged = "Tipo de movimentação não encontrado para alteração";
  d.Msg.Deleted = "Tipo de movimentação excluído com sucesso";
  d.Msg.NotDeleted = "Tipo de movimentação não encontrado para exclusão";
  d.Msg.ListFailed = "Erro ao listar tipos de movimentação: ";
  d.Msg.SearchFailed = "Erro ao buscar tipo de movimentação: ";
  d.Msg.ReadFailed = "Erro ao obter tipo de movimentação: ";
  d.Msg.CreateError = "Erro ao cadastrar tipo de movimentação: ";
  d.Msg.ChangeError = "Erro ao alterar tipo de movimentação: ";
  d.Msg.DeleteError = "Erro ao excluir tipo de movimentação: ";
  return d;
}

}  // namespace

TCommandTpMv::TCommandTpMv(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token)
    : TCommandRegister(sessionManager, databaseManager, std::move(token), Register()) {}

// One descriptor serves all commands of this class; it is built on first use and lives until the
// program ends.
const TRegisterDescriptor& TCommandTpMv::Register() {
  static const TRegisterDescriptor descriptor = Build();
  return descriptor;
}

}  // namespace velmar
