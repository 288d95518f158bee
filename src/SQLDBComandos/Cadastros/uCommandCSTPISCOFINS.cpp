/*
 * Supplies the SQL, field list and messages for keeping the rows of tributacao.cstcofins, and
 * hands them to the shared register engine as one descriptor. Build fills the descriptor, Register
 * keeps a single copy of it, and the constructor passes that copy to the base class, so no request
 * handling is written here. The parameter names in the SQL, the key column and the field names
 * must stay the same words.
 */
#include "SQLDBComandos/Cadastros/uCommandCSTPISCOFINS.h"

namespace velmar {

namespace {

// Ends open at ORDER BY, so it is not a complete statement until a column name follows.
const char* const kSqlListarCSTPISCOFINS = "SELECT id, nome FROM tributacao.cstcofins ORDER BY ";
const char* const kSqlBuscarCSTPISCOFINS =
    "SELECT id, nome"
    " FROM tributacao.cstcofins"
    " WHERE UPPER(id) LIKE UPPER(:termo)"
    " OR UPPER(nome) LIKE UPPER(:termo)"
    " ORDER BY id"
    " LIMIT 100";
const char* const kSqlObterCSTPISCOFINS = "SELECT id, nome FROM tributacao.cstcofins WHERE id = :id";
const char* const kSqlInserirCSTPISCOFINS =
    "INSERT INTO tributacao.cstcofins (id, nome)"
    " VALUES (:id, :nome)";
// The id only selects the row; a change rewrites the name and leaves the code as it was.
const char* const kSqlAlterarCSTPISCOFINS =
    "UPDATE tributacao.cstcofins SET nome = :nome"
    " WHERE id = :id";
const char* const kSqlExcluirCSTPISCOFINS = "DELETE FROM tributacao.cstcofins WHERE id = :id";

TRegisterDescriptor Build() {
  TRegisterDescriptor d;
  d.ClassName = "TCommandCSTPISCOFINS";
  d.Module = "cstpiscofins";
  d.KeyColumn = "id";
  // The id is matched with UPPER and LIKE in the search, so it is handled as text and not as a
  // number.
  d.TextKey = true;
  d.DataKey = "cstpiscofins";
  d.DefaultOrder = "id";
  d.OrderBy = {"id", "nome"};
  d.AnswerAfetados = false;
  d.Quiet = true;
  d.SqlListar = kSqlListarCSTPISCOFINS;
  d.SqlBuscar = kSqlBuscarCSTPISCOFINS;
  d.SqlObter = kSqlObterCSTPISCOFINS;
  d.SqlNovo = kSqlInserirCSTPISCOFINS;
  d.SqlAlterar = kSqlAlterarCSTPISCOFINS;
  d.SqlExcluir = kSqlExcluirCSTPISCOFINS;
  d.Fields = {
      RegisterText("id", "Código CST"),
      RegisterText("nome", "Descrição"),
  };
  d.Msg.Listed = "%d CST(s) PIS/COFINS";
  d.Msg.Found = "%d CST(s) encontrado(s)";
  d.Msg.KeyMissing = "id do CST PIS/COFINS é obrigatório";
  d.Msg.NotFound = "CST PIS/COFINS não encontrado";
  d.Msg.Read = "CST PIS/COFINS obtido com sucesso";
  d.Msg.Created = "CST PIS/COFINS cadastrado com sucesso";
  d.Msg.CreateFailed = "Falha ao confirmar cadastro de CST PIS/COFINS";
  d.Msg.Changed = "CST PIS/COFINS alterado com sucesso";
  d.Msg.NotChanged = "CST PIS/COFINS não encontrado para alteração";
  d.Msg.Deleted = "CST PIS/COFINS excluído com sucesso";
  d.Msg.NotDeleted = "CST PIS/COFINS não encontrado para exclusão";
  d.Msg.ListFailed = "Erro ao listar CST PIS/COFINS: ";
  d.Msg.SearchFailed = "Erro ao buscar CST PIS/COFINS: ";
  d.Msg.ReadFailed = "Erro ao obter CST PIS/COFINS: ";
  d.Msg.CreateError = "Erro ao cadastrar CST PIS/COFINS: ";
  d.Msg.ChangeError = "Erro ao alterar CST PIS/COFINS: ";
  d.Msg.DeleteError = "Erro ao excluir CST PIS/COFINS: ";
  return d;
}

}  // namespace

TCommandCSTPISCOFINS::TCommandCSTPISCOFINS(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager,
                                           std::string token)
    : TCommandRegister(sessionManager, databaseManager, std::move(token), Register()) {}

const TRegisterDescriptor& TCommandCSTPISCOFINS::Register() {
  // Built on the first call and kept until the program ends, so the reference given to the base
  // class stays valid.
  static const TRegisterDescriptor descriptor = Build();
  return descriptor;
}

}  // namespace velmar
