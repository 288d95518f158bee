/*
 * Builds the description of a register over geral.muncp and hands it to the shared register
 * engine. Build gathers the statements, sortable columns, fields and reply texts; Register keeps
 * the result in a static, and the constructor passes that to TCommandRegister, from which the
 * request handling is inherited. Counting, listing and searching each have a second statement
 * limited to one state, and both forms must return the same columns so that replies look alike.
 */
#include "SQLDBComandos/Cadastros/uCommandMuncp.h"

namespace velmar {

namespace {

const char* const kSqlContarMunicipios = "SELECT COUNT(*) FROM geral.muncp";
// Ends after ORDER BY, so a column has to be appended; with the default order and the suffix set
// in Build it reads ORDER BY nome LIMIT 500.
const char* const kSqlListarMunicipios = "SELECT id, cod, codest, nome FROM geral.muncp ORDER BY ";
const char* const kSqlContarMunicipiosDaUF = "SELECT COUNT(*) FROM geral.muncp WHERE codest = :uf";
const char* const kSqlListarMunicipiosDaUF =
    "SELECT id, cod, codest, nome"
    " FROM geral.muncp"
    " WHERE codest = :uf"
    " ORDER BY ";
// The LEFT JOIN keeps a municipality whose codest matches no geral.uf row; its iduf is then 0
// instead of NULL.
const char* const kSqlBuscarMunicipios =
    "SELECT m.id, m.cod, m.codest, m.nome,        COALESCE(u.id, 0) AS iduf"
    " FROM geral.muncp m"
    " LEFT JOIN geral.uf u ON u.cod = m.codest"
    " WHERE UPPER(m.nome) LIKE UPPER(:termo)"
    " ORDER BY m.nome"
    " LIMIT 100";
const char* const kSqlBuscarMunicipiosDaUF =
    "SELECT m.id, m.cod, m.codest, m.nome,        COALESCE(u.id, 0) AS iduf"
    " FROM geral.muncp m"
    " LEFT JOIN geral.uf u ON u.cod = m.codest"
    " WHERE UPPER(m.nome) LIKE UPPER(:termo)"
    " AND m.codest = :uf"
    " ORDER BY m.nome"
    " LIMIT 100";
const char* const kSqlObterMunicipio = "SELECT id, cod, codest, nome FROM geral.muncp WHERE id = :id";
const char* const kSqlInserirMunicipio =
    "INSERT INTO geral.muncp (cod, codest, nome)"
    " VALUES (:cod, :uf, :nome)"
    " RETURNING id";
const char* const kSqlAlterarMunicipio =
    "UPDATE geral.muncp SET cod = :cod, codest = :uf, nome = :nome"
    " WHERE id = :id";
const char* const kSqlExisteMunicipio = "SELECT id FROM geral.muncp WHERE id = :id";
const char* const kSqlExcluirMunicipio = "DELETE FROM geral.muncp WHERE id = :id";

TRegisterDescriptor Build() {
  TRegisterDescriptor d;
  d.ClassName = "TCommandMuncp";
  d.Module = "muncp";
  d.KeyColumn = "id";
  d.DataKey = "muncp";
  d.DefaultOrder = "nome";
  d.OrderBy = {"id", "cod", "nome", "codest"};
  // Param names the :uf placeholder shared by the three statements. Designated initialisers must
  // follow the member order of TRegisterFilter, or the code doesn't compile.
  d.Filter = TRegisterFilter{.Member = "codest",
                             .Param = "uf",
                             .SqlContar = kSqlContarMunicipiosDaUF,
                             .SqlListar = kSqlListarMunicipiosDaUF,
                             .SqlBuscar = kSqlBuscarMunicipiosDaUF};
  // Without a state the list is capped; "total" still counts them all.
  d.ListSuffix = " LIMIT 500";
  d.SqlContar = kSqlContarMunicipios;
  d.SqlListar = kSqlListarMunicipios;
  d.SqlBuscar = kSqlBuscarMunicipios;
  d.SqlObter = kSqlObterMunicipio;
  d.SqlNovo = kSqlInserirMunicipio;
  // The placeholders :cod, :uf and :nome, here and in the insert, have to match the names given in
  // Fields; codest is bound as :uf after ToUpper, so "sp" is stored as "SP".
  d.SqlAlterar = kSqlAlterarMunicipio;
  d.SqlExiste = kSqlExisteMunicipio;
  d.SqlExcluir = kSqlExcluirMunicipio;
  d.Fields = {
      RegisterText("nome", "Nome do município"),
      RegisterText("codest", "UF do município").BoundAs("uf").Normalized(ToUpper),
      RegisterValue("cod", TRegisterFieldKind::Int),
  };
  d.Msg.Listed = "%d município(s)";
  d.Msg.Found = "%d município(s) encontrado(s)";
  d.Msg.KeyMissing = "id do município é obrigatório";
  d.Msg.NotFound = "Município não encontrado";
  d.Msg.Read = "Município obtido com sucesso";
  d.Msg.Created = "Município cadastrado com sucesso";
  d.Msg.CreateFailed = "Falha ao cadastrar município";
  d.Msg.Changed = "Município alterado com sucesso";
  d.Msg.NotChanged = "Município não encontrado para alteração";
  d.Msg.Deleted = "Município excluído com sucesso";
  d.Msg.NotDeleted = "Município não encontrado para exclusão";
  d.Msg.ListFailed = "Erro ao listar municípios: ";
  d.Msg.SearchFailed = "Erro ao buscar município: ";
  d.Msg.ReadFailed = "Erro ao obter município: ";
  d.Msg.CreateError = "Erro ao cadastrar município: ";
  d.Msg.ChangeError = "Erro ao alterar município: ";
  d.Msg.DeleteError = "Erro ao excluir município: ";
  return d;
}

}  // namespace

TCommandMuncp::TCommandMuncp(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager,
                             std::string token)
    : TCommandRegister(sessionManager, databaseManager, std::move(token), Register()) {}

const TRegisterDescriptor& TCommandMuncp::Register() {
  // Built on the first call and then reused; C++ guarantees that concurrent first calls build it
  // once.
  static const TRegisterDescriptor descriptor = Build();
  return descriptor;
}

}  // namespace velmar
