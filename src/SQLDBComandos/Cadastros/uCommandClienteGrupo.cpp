/*
 * Supplies the SQL, messages and settings that turn the shared register engine into the register
 * of customer groups in geral.clientesgrupo. Build fills one descriptor, Register keeps it, and
 * the constructor hands it to the TCommandRegister base, so the class adds no action code of its
 * own. The SQL placeholders, the key column and the field names meet by name only, so a rename has
 * to be made in all of them together.
 */
#include "SQLDBComandos/Cadastros/uCommandClienteGrupo.h"

namespace velmar {

namespace {

const char* const kSqlContarGrupos =
    "SELECT COUNT(*) as total"
    " FROM geral.clientesgrupo"
    " WHERE idemp = :idemp";
// Incomplete on its own: an order column and then kSqlPaginaGrupos have to follow the trailing
// ORDER BY.
const char* const kSqlListarGrupos =
    "SELECT id, idemp, nome"
    " FROM geral.clientesgrupo"
    " WHERE idemp = :idemp"
    " ORDER BY ";
const char* const kSqlPaginaGrupos = " LIMIT :limite OFFSET :offset";
const char* const kSqlBuscarGrupos =
    "SELECT id, idemp, nome"
    " FROM geral.clientesgrupo"
    " WHERE idemp = :idemp"
    " AND UPPER(nome) LIKE UPPER(:termo)"
    " ORDER BY nome"
    " LIMIT 50";
const char* const kSqlObterGrupo = "SELECT id, idemp, nome FROM geral.clientesgrupo WHERE id = :id";
const char* const kSqlInserirGrupo =
    "INSERT INTO geral.clientesgrupo (idemp, nome)"
    " VALUES (:idemp, :nome)"
    " RETURNING id";
// The texts that read, change and delete a group filter on its id alone, so the company that owns
// it has to be read separately.
const char* const kSqlEmpresaDoGrupo = "SELECT idemp FROM geral.clientesgrupo WHERE id = :id";
const char* const kSqlAlterarGrupo = "UPDATE geral.clientesgrupo SET nome = :nome WHERE id = :id";
const char* const kSqlGrupoExiste = "SELECT id FROM geral.clientesgrupo WHERE id = :id";
const char* const kSqlExcluirGrupo = "DELETE FROM geral.clientesgrupo WHERE id = :id";

TRegisterDescriptor Build() {
  TRegisterDescriptor d;
  d.ClassName = "TCommandClienteGrupo";
  d.Module = "clientegrupo";
  d.KeyColumn = "id";
  d.DataKey = "grupo";
  d.CompanyParam = "idemp";
  d.CompanyMember = "idemp";
  d.CompanyChecked = true;
  d.FieldsBeforeCompany = true;
  d.SqlOwner = kSqlEmpresaDoGrupo;
  d.WholeInts = true;
  d.DefaultOrder = "nome";
  // A bound parameter cannot stand for a column name, so the order goes into the SQL as text and
  // its names are listed here.
  d.OrderBy = {"id", "nome"};
  d.Paging = TRegisterPaging{50, 200};
  d.ListSuffix = kSqlPaginaGrupos;
  d.SqlContar = kSqlContarGrupos;
  d.SqlListar = kSqlListarGrupos;
  d.SqlBuscar = kSqlBuscarGrupos;
  d.SqlObter = kSqlObterGrupo;
  d.SqlNovo = kSqlInserirGrupo;
  d.SqlAlterar = kSqlAlterarGrupo;
  d.SqlExiste = kSqlGrupoExiste;
  d.SqlExcluir = kSqlExcluirGrupo;
  d.CreatedLine = "clientegrupo.novo | Novo grupo id=%d nome=%s";
  d.Fields = {RegisterText("nome", "Nome")};
  // Takes two numbers, since a page may hold fewer groups than the company has; Found takes one.
  d.Msg.Listed = "%d de %d grupo(s)";
  d.Msg.Found = "%d grupo(s) encontrado(s)";
  d.Msg.KeyMissing = "ID do grupo é obrigatório";
  d.Msg.NotFound = "Grupo de cliente não encontrado";
  d.Msg.Read = "Grupo obtido com sucesso";
  d.Msg.Created = "Grupo de cliente cadastrado com sucesso";
  d.Msg.CreateFailed = "Falha ao cadastrar grupo de cliente";
  d.Msg.Changed = "Grupo de cliente alterado com sucesso";
  d.Msg.NotChanged = "Grupo de cliente não encontrado para alteração";
  d.Msg.Deleted = "Grupo de cliente excluído com sucesso";
  d.Msg.NotDeleted = "Grupo de cliente não encontrado para exclusão";
  d.Msg.ListFailed = "Erro ao listar grupos de clientes: ";
  d.Msg.SearchFailed = "Erro ao buscar grupos de clientes: ";
  d.Msg.ReadFailed = "Erro ao obter grupo de cliente: ";
  d.Msg.CreateError = "Erro ao cadastrar grupo de cliente: ";
  d.Msg.ChangeError = "Erro ao alterar grupo de cliente: ";
  d.Msg.DeleteError = "Erro ao excluir grupo de cliente: ";
  return d;
}

}  // namespace

TCommandClienteGrupo::TCommandClienteGrupo(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager,
                                           std::string token)
    : TCommandRegister(sessionManager, databaseManager, std::move(token), Register()) {}

// Static because the constructor calls it before the base exists. The descriptor is built on the
// first call, once even with several threads, and the reference stays valid until the program
// ends.
const TRegisterDescriptor& TCommandClienteGrupo::Register() {
  static const TRegisterDescriptor descriptor = Build();
  return descriptor;
}

}  // namespace velmar
