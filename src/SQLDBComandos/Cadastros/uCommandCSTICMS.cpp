/*
 * Describes the ICMS tax situation register over tributacao.tribicms as one descriptor, handed to
 * TCommandRegister by the constructor. Rows are addressed by the generated id, while codtrib is an
 * ordinary text column that users may edit. The descriptor sets no paging and no company column,
 * so the list statement carries no limit of its own.
 */
#include "SQLDBComandos/Cadastros/uCommandCSTICMS.h"

namespace velmar {

namespace {

const char* const kSqlContarCSTICMS = "SELECT COUNT(*) FROM tributacao.tribicms";
// A sort column must be appended before this can run; the names meant for that place are those in
// OrderBy and DefaultOrder.
const char* const kSqlListarCSTICMS = "SELECT id, codtrib, nome FROM tributacao.tribicms ORDER BY ";
// codtrib is compared as text without a cast, and both sides are upper-cased so that case does not
// matter. At most 100 rows come back, the lowest codes first.
const char* const kSqlBuscarCSTICMS =
    "SELECT id, codtrib, nome"
    " FROM tributacao.tribicms"
    " WHERE UPPER(codtrib) LIKE UPPER(:termo)"
    " OR UPPER(nome) LIKE UPPER(:termo)"
    " ORDER BY codtrib"
    " LIMIT 100";
const char* const kSqlObterCSTICMS =
    "SELECT id, codtrib, nome"
    " FROM tributacao.tribicms"
    " WHERE id = :id";
// RETURNING hands back the new row's key in the same statement, so no second query is needed to
// learn it.
const char* const kSqlInserirCSTICMS =
    "INSERT INTO tributacao.tribicms (codtrib, nome)"
    " VALUES (:codtrib, :nome)"
    " RETURNING id";
const char* const kSqlAlterarCSTICMS =
    "UPDATE tributacao.tribicms SET codtrib = :codtrib, nome = :nome"
    " WHERE id = :id";
const char* const kSqlExcluirCSTICMS = "DELETE FROM tributacao.tribicms WHERE id = :id";

TRegisterDescriptor Build() {
  TRegisterDescriptor d;
  d.ClassName = "TCommandCSTICMS";
  d.Module = "csticms";
  d.KeyColumn = "id";
  d.DataKey = "csticms";
  d.DefaultOrder = "codtrib";
  d.OrderBy = {"id", "codtrib", "nome"};
  d.SqlContar = kSqlContarCSTICMS;
  d.SqlListar = kSqlListarCSTICMS;
  d.SqlBuscar = kSqlBuscarCSTICMS;
  d.SqlObter = kSqlObterCSTICMS;
  d.SqlNovo = kSqlInserirCSTICMS;
  d.SqlAlterar = kSqlAlterarCSTICMS;
  // The existence check reuses the read by id: no row means there is no such record.
  d.SqlExiste = kSqlObterCSTICMS;
  d.SqlExcluir = kSqlExcluirCSTICMS;
  // These names match the :codtrib and :nome parameters of the insert and the update; renaming one
  // means changing both statements.
  d.Fields = {
      RegisterText("codtrib", "Código CST"),
      RegisterText("nome", "Descrição"),
  };
  d.Msg.Listed = "%d CST(s) ICMS";
  d.Msg.Found = "%d CST(s) encontrado(s)";
  d.Msg.KeyMissing = "id do CST ICMS é obrigatório";
  d.Msg.NotFound = "CST ICMS não encontrado";
  d.Msg.Read = "CST ICMS obtido com sucesso";
  d.Msg.Created = "CST ICMS cadastrado com sucesso";
  d.Msg.CreateFailed = "Falha ao cadastrar CST ICMS";
  d.Msg.Changed = "CST ICMS alterado com sucesso";
  d.Msg.NotChanged = "CST ICMS não encontrado para alteração";
  d.Msg.Deleted = "CST ICMS excluído com sucesso";
  d.Msg.NotDeleted = "CST ICMS não encontrado para exclusão";
  // The messages from here on end in a colon and a space, leaving room for the error's detail.
  d.Msg.ListFailed = "Erro ao listar CST ICMS: ";
  d.Msg.SearchFailed = "Erro ao buscar CST ICMS: ";
  d.Msg.ReadFailed = "Erro ao obter CST ICMS: ";
  d.Msg.CreateError = "Erro ao cadastrar CST ICMS: ";
  d.Msg.ChangeError = "Erro ao alterar CST ICMS: ";
  d.Msg.DeleteError = "Erro ao excluir CST ICMS: ";
  return d;
}

}  // namespace

TCommandCSTICMS::TCommandCSTICMS(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager,
                                 std::string token)
    : TCommandRegister(sessionManager, databaseManager, std::move(token), Register()) {}

// The local static is built once, even when several threads make the first call together, and
// lives until the process ends, so the reference stays valid for every command.
const TRegisterDescriptor& TCommandCSTICMS::Register() {
  static const TRegisterDescriptor descriptor = Build();
  return descriptor;
}

}  // namespace velmar
