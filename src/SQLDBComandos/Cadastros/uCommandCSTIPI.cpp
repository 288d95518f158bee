/*
 * Describes the IPI tax situation register over tributacao.cstipi, in one descriptor that the
 * constructor passes to TCommandRegister. The column names are easy to misread here: cod is the
 * generated key, and id is the CST code the user types. Reads of one row, changes and deletions
 * therefore go by cod, whereas searching and the default order go by id.
 */
#include "SQLDBComandos/Cadastros/uCommandCSTIPI.h"

namespace velmar {

namespace {

const char* const kSqlContarCSTIPI = "SELECT COUNT(*) FROM tributacao.cstipi";
const char* const kSqlListarCSTIPI = "SELECT cod, id, nome FROM tributacao.cstipi ORDER BY ";
// Searches the visible code and the name, not the key: a term equal to some row's cod finds
// nothing by that alone.
const char* const kSqlBuscarCSTIPI =
    "SELECT cod, id, nome"
    " FROM tributacao.cstipi"
    " WHERE UPPER(id) LIKE UPPER(:termo)"
    " OR UPPER(nome) LIKE UPPER(:termo)"
    " ORDER BY id"
    " LIMIT 100";
const char* const kSqlObterCSTIPI = "SELECT cod, id, nome FROM tributacao.cstipi WHERE cod = :cod";
// The database supplies cod, which comes back through RETURNING; :id is the typed code.
const char* const kSqlInserirCSTIPI =
    "INSERT INTO tributacao.cstipi (id, nome)"
    " VALUES (:id, :nome)"
    " RETURNING cod";
// Since the row is found by cod, its id can be corrected, say from "05" to "50", without losing
// the row.
const char* const kSqlAlterarCSTIPI =
    "UPDATE tributacao.cstipi SET id = :id, nome = :nome"
    " WHERE cod = :cod";
const char* const kSqlExcluirCSTIPI = "DELETE FROM tributacao.cstipi WHERE cod = :cod";

TRegisterDescriptor Build() {
  TRegisterDescriptor d;
  d.ClassName = "TCommandCSTIPI";
  d.Module = "cstipi";
  // Must stay "cod": the statements that address one row bind :cod, and "id" would name the
  // editable code instead.
  d.KeyColumn = "cod";
  d.DataKey = "cstipi";
  d.DefaultOrder = "id";
  d.OrderBy = {"cod", "id", "nome"};
  d.SqlContar = kSqlContarCSTIPI;
  d.SqlListar = kSqlListarCSTIPI;
  d.SqlBuscar = kSqlBuscarCSTIPI;
  d.SqlObter = kSqlObterCSTIPI;
  d.SqlNovo = kSqlInserirCSTIPI;
  d.SqlAlterar = kSqlAlterarCSTIPI;
  d.SqlExiste = kSqlObterCSTIPI;
  d.SqlExcluir = kSqlExcluirCSTIPI;
  // cod is absent because it is never written; the label "Código CST" belongs to id.
  d.Fields = {
      RegisterText("id", "Código CST"),
      RegisterText("nome", "Descrição"),
  };
  d.Msg.Listed = "%d CST(s) IPI";
  d.Msg.Found = "%d CST(s) encontrado(s)";
  d.Msg.KeyMissing = "cod do CST IPI é obrigatório";
  d.Msg.NotFound = "CST IPI não encontrado";
  d.Msg.Read = "CST IPI obtido com sucesso";
  d.Msg.Created = "CST IPI cadastrado com sucesso";
  d.Msg.CreateFailed = "Falha ao cadastrar CST IPI";
  d.Msg.Changed = "CST IPI alterado com sucesso";
  d.Msg.NotChanged = "CST IPI não encontrado para alteração";
  d.Msg.Deleted = "CST IPI excluído com sucesso";
  d.Msg.NotDeleted = "CST IPI não encontrado para exclusão";
  d.Msg.ListFailed = "Erro ao listar CST IPI: ";
  d.Msg.SearchFailed = "Erro ao buscar CST IPI: ";
  d.Msg.ReadFailed = "Erro ao obter CST IPI: ";
  d.Msg.CreateError = "Erro ao cadastrar CST IPI: ";
  d.Msg.ChangeError = "Erro ao alterar CST IPI: ";
  d.Msg.DeleteError = "Erro ao excluir CST IPI: ";
  return d;
}

}  // namespace

TCommandCSTIPI::TCommandCSTIPI(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager,
                               std::string token)
    : TCommandRegister(sessionManager, databaseManager, std::move(token), Register()) {}

// Built on first use and shared afterwards, so no command can change it through this const
// reference.
const TRegisterDescriptor& TCommandCSTIPI::Register() {
  static const TRegisterDescriptor descriptor = Build();
  return descriptor;
}

}  // namespace velmar
