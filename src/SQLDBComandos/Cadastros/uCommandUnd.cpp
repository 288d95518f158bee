/*
 * Sets up the register of units of measure. Build collects the SQL texts, the fields and the
 * messages into a descriptor for the TCommandRegister base. The one rule of its own is the unit
 * kind, which is reduced to one of two letters before it is used. Units have no company column in
 * these statements, so they are shared within the database.
 */
#include "SQLDBComandos/Cadastros/uCommandUnd.h"

namespace velmar {

namespace {

const char* const kSqlContarUnidades = "SELECT COUNT(*) FROM estoque.und";
const char* const kSqlListarUnidades = "SELECT cod, nome, nomedsc, tipn FROM estoque.und ORDER BY ";
// Looks in the short name and in the description, ignoring case, but not in tipn. The order is
// fixed and the answer ends at 100 rows; the list, in contrast, leaves its order open.
const char* const kSqlBuscarUnidades =
    "SELECT cod, nome, nomedsc, tipn"
    " FROM estoque.und"
    " WHERE UPPER(nome) LIKE UPPER(:termo)"
    " OR UPPER(nomedsc) LIKE UPPER(:termo)"
    " ORDER BY nome"
    " LIMIT 100";
const char* const kSqlObterUnidade =
    "SELECT cod, nome, nomedsc, tipn"
    " FROM estoque.und"
    " WHERE cod = :cod";
// The key cod is generated by the database and returned, which is why it is missing from the
// column list.
const char* const kSqlInserirUnidade =
    "INSERT INTO estoque.und (nome, nomedsc, tipn)"
    " VALUES (:nome, :nomedsc, :tipn)"
    " RETURNING cod";
const char* const kSqlAlterarUnidade =
    "UPDATE estoque.und SET nome = :nome, nomedsc = :nomedsc, tipn = :tipn"
    " WHERE cod = :cod";
const char* const kSqlExisteUnidade = "SELECT cod FROM estoque.und WHERE cod = :cod";
const char* const kSqlExcluirUnidade = "DELETE FROM estoque.und WHERE cod = :cod";

// A unit is counted in whole items ("I") or in fractions ("F"); anything
// else, lower case included, counts as whole items.
std::string NormalizarTipoUnidade(const std::string& tipn) { return tipn == "F" ? "F" : "I"; }

// The placeholders :nome, :nomedsc and :tipn of the insert and the update take their names from
// Fields, so these three places must change together.
TRegisterDescriptor Build() {
  TRegisterDescriptor d;
  d.ClassName = "TCommandUnd";
  d.Module = "und";
  d.KeyColumn = "cod";
  d.DataKey = "und";
  d.DefaultOrder = "nome";
  d.OrderBy = {"cod", "nome", "nomedsc"};
  d.SqlContar = kSqlContarUnidades;
  d.SqlListar = kSqlListarUnidades;
  d.SqlBuscar = kSqlBuscarUnidades;
  d.SqlObter = kSqlObterUnidade;
  d.SqlNovo = kSqlInserirUnidade;
  d.SqlAlterar = kSqlAlterarUnidade;
  d.SqlExiste = kSqlExisteUnidade;
  d.SqlExcluir = kSqlExcluirUnidade;
  // The normalizer means that tipn gets a valid letter whatever is sent: "F" stays "F", while "f",
  // "X" or an empty text become "I".
  d.Fields = {
      RegisterText("nome", "Sigla da unidade"),
      RegisterText("nomedsc"),
      RegisterText("tipn").Normalized(NormalizarTipoUnidade),
  };
  d.Msg.Listed = "%d unidade(s)";
  d.Msg.Found = "%d unidade(s) encontrada(s)";
  d.Msg.KeyMissing = "cod da unidade é obrigatório";
  d.Msg.NotFound = "Unidade não encontrada";
  d.Msg.Read = "Unidade obtida com sucesso";
  d.Msg.Created = "Unidade cadastrada com sucesso";
  d.Msg.CreateFailed = "Falha ao cadastrar unidade";
  d.Msg.Changed = "Unidade alterada com sucesso";
  d.Msg.NotChanged = "Unidade não encontrada para alteração";
  d.Msg.Deleted = "Unidade excluída com sucesso";
  d.Msg.NotDeleted = "Unidade não encontrada para exclusão";
  d.Msg.ListFailed = "Erro ao listar unidades: ";
  d.Msg.SearchFailed = "Erro ao buscar unidade: ";
  d.Msg.ReadFailed = "Erro ao obter unidade: ";
  d.Msg.CreateError = "Erro ao cadastrar unidade: ";
  d.Msg.ChangeError = "Erro ao alterar unidade: ";
  d.Msg.DeleteError = "Erro ao excluir unidade: ";
  return d;
}

}  // namespace

TCommandUnd::TCommandUnd(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token)
    : TCommandRegister(sessionManager, databaseManager, std::move(token), Register()) {}

// Static, so that the constructor can call it while the base is still being built; the returned
// reference outlives each command.
const TRegisterDescriptor& TCommandUnd::Register() {
  static const TRegisterDescriptor descriptor = Build();
  return descriptor;
}

}  // namespace velmar
