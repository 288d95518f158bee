/*
 * Sets up the register of states, with id, code, name and ICMS rate. Build gathers the SQL texts,
 * the fields, the messages and the texts for constraint failures, and the constructor gives them
 * to the TCommandRegister base. The statements carry no company, so the rows are common to the
 * whole database.
 */
#include "SQLDBComandos/Cadastros/uCommandUF.h"

namespace velmar {

namespace {

const char* const kSqlContarUFs = "SELECT COUNT(*) FROM geral.uf";
const char* const kSqlListarUFs =
    "SELECT id, cod, nome, COALESCE(aliqicms, 0) AS aliqicms"
    " FROM geral.uf"
    " ORDER BY ";
// The two name and code conditions are the whole WHERE clause, so the OR needs no parentheses;
// adding another condition with AND would require them.
const char* const kSqlBuscarUFs =
    "SELECT id, cod, nome, COALESCE(aliqicms, 0) AS aliqicms"
    " FROM geral.uf"
    " WHERE UPPER(nome) LIKE UPPER(:termo)"
    " OR UPPER(cod) LIKE UPPER(:termo)"
    " ORDER BY cod"
    " LIMIT 100";
const char* const kSqlObterUF =
    "SELECT id, cod, nome, COALESCE(aliqicms, 0) AS aliqicms"
    " FROM geral.uf"
    " WHERE id = :id";
// The rate uses the short placeholder :aliq, not the column name; the field in Build is tied to it
// with BoundAs.
const char* const kSqlInserirUF =
    "INSERT INTO geral.uf (cod, nome, aliqicms)"
    " VALUES (:cod, :nome, :aliq)"
    " RETURNING id";
const char* const kSqlAlterarUF =
    "UPDATE geral.uf SET cod = :cod, nome = :nome, aliqicms = :aliq"
    " WHERE id = :id";
const char* const kSqlExisteUF = "SELECT id FROM geral.uf WHERE id = :id";
const char* const kSqlExcluirUF = "DELETE FROM geral.uf WHERE id = :id";

TRegisterDescriptor Build() {
  TRegisterDescriptor d;
  d.ClassName = "TCommandUF";
  d.Module = "uf";
  d.KeyColumn = "id";
  d.DataKey = "uf";
  d.DefaultOrder = "cod";
  d.OrderBy = {"id", "cod", "nome"};
  // The duplicate texts end in a colon and a space because the value of EchoField, the code, is
  // meant to follow, as in "Sigla de UF já cadastrada: SP".
  d.Constraint = TRegisterConstraintTexts{.EchoField = "cod",
                                          .DuplicateOnCreate = "Sigla de UF já cadastrada: ",
                                          .DuplicateOnChange = "Sigla de UF já utilizada: ",
                                          .InUse = "Não é possível excluir: UF em uso por outros registros",
                                          .VerifyFailed = "Erro ao verificar UF: "};
  d.SqlContar = kSqlContarUFs;
  d.SqlListar = kSqlListarUFs;
  d.SqlBuscar = kSqlBuscarUFs;
  d.SqlObter = kSqlObterUF;
  d.SqlNovo = kSqlInserirUF;
  d.SqlAlterar = kSqlAlterarUF;
  d.SqlExiste = kSqlExisteUF;
  d.SqlExcluir = kSqlExcluirUF;
  // The code passes through ToUpper, so "sp" is handled as "SP" and the two spellings do not
  // become two states. The rate is called aliqicms in the request and in the answers but is bound
  // as :aliq; without BoundAs the insert and the update would lack a value.
  d.Fields = {
      RegisterText("cod", "Sigla da UF").Normalized(ToUpper),
      RegisterText("nome", "Nome da UF"),
      RegisterValue("aliqicms", TRegisterFieldKind::Number).BoundAs("aliq"),
  };
  d.Msg.Listed = "%d UF(s)";
  d.Msg.Found = "%d UF(s) encontrada(s)";
  d.Msg.KeyMissing = "id da UF é obrigatório";
  d.Msg.NotFound = "UF não encontrada";
  d.Msg.Read = "UF obtida com sucesso";
  d.Msg.Created = "UF cadastrada com sucesso";
  d.Msg.CreateFailed = "Falha ao cadastrar UF";
  d.Msg.Changed = "UF alterada com sucesso";
  d.Msg.NotChanged = "UF não encontrada para alteração";
  d.Msg.Deleted = "UF excluída com sucesso";
  d.Msg.ListFailed = "Erro ao listar UFs: ";
  d.Msg.SearchFailed = "Erro ao buscar UF: ";
  d.Msg.ReadFailed = "Erro ao obter UF: ";
  d.Msg.CreateError = "Erro ao cadastrar UF: ";
  d.Msg.ChangeError = "Erro ao alterar UF: ";
  d.Msg.DeleteError = "Erro ao excluir UF: ";
  return d;
}

}  // namespace

TCommandUF::TCommandUF(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token)
    : TCommandRegister(sessionManager, databaseManager, std::move(token), Register()) {}

// The function-local static makes the first call build the descriptor and later calls reuse it.
const TRegisterDescriptor& TCommandUF::Register() {
  static const TRegisterDescriptor descriptor = Build();
  return descriptor;
}

}  // namespace velmar
