/*
 * Supplies the data that turns the generic register engine into the "setor" module. Build fills
 * one descriptor with the SQL texts, the field list and the user messages, and the constructor
 * hands it to TCommandRegister. The statements carry no company filter, so a sector added or
 * renamed here changes for the whole tenant.
 */
#include "SQLDBComandos/Financeiro/uCommandSetor.h"

namespace velmar {

namespace {

// Ends at ORDER BY on purpose: the text is incomplete until an order column is appended.
const char* const kSqlListarSetores = "SELECT id, nome FROM geral.setor ORDER BY ";
// LIKE matches the whole name, so wildcards must come in the bound term: "%adm%" finds
// "Administrativo", plain "adm" does not.
const char* const kSqlListarSetoresTermo =
    "SELECT id, nome"
    " FROM geral.setor"
    " WHERE UPPER(nome) LIKE UPPER(:termo)"
    " ORDER BY ";
const char* const kSqlObterSetor = "SELECT id, nome FROM geral.setor WHERE id = :id";
const char* const kSqlInserirSetor = "INSERT INTO geral.setor (nome) VALUES (:nome) RETURNING id";
const char* const kSqlAlterarSetor = "UPDATE geral.setor SET nome = :nome WHERE id = :id";
const char* const kSqlExisteSetor = "SELECT id FROM geral.setor WHERE id = :id";
const char* const kSqlExcluirSetor = "DELETE FROM geral.setor WHERE id = :id";

TRegisterDescriptor Build() {
  TRegisterDescriptor d;
  d.ClassName = "TCommandSetor";
  d.Module = "setor";
  d.KeyColumn = "id";
  d.DataKey = "setor";
  d.DefaultOrder = "nome";
  d.SqlListar = kSqlListarSetores;
  d.SqlListarTermo = kSqlListarSetoresTermo;
  d.SqlObter = kSqlObterSetor;
  d.SqlNovo = kSqlInserirSetor;
  d.SqlAlterar = kSqlAlterarSetor;
  d.SqlExiste = kSqlExisteSetor;
  d.SqlExcluir = kSqlExcluirSetor;
  // The placeholders take the id first and then the name.
  d.CreatedLine = "setor.novo | Novo setor id=%d nome=%s";
  d.Fields = {RegisterText("nome", "Nome")};
  d.Msg.Listed = "%d setor(es) encontrado(s)";
  d.Msg.KeyMissing = "ID do setor é obrigatório";
  d.Msg.NotFound = "Setor não encontrado";
  d.Msg.Read = "Setor obtido com sucesso";
  d.Msg.Created = "Setor cadastrado com sucesso";
  d.Msg.CreateFailed = "Falha ao cadastrar setor";
  d.Msg.Changed = "Setor alterado com sucesso";
  d.Msg.NotChanged = "Setor não encontrado para alteração";
  d.Msg.Deleted = "Setor excluído com sucesso";
  d.Msg.NotDeleted = "Setor não encontrado para exclusão";
  d.Msg.ListFailed = "Erro ao listar setores: ";
  d.Msg.ReadFailed = "Erro ao obter setor: ";
  d.Msg.CreateError = "Erro ao cadastrar setor: ";
  d.Msg.ChangeError = "Erro ao alterar setor: ";
  d.Msg.DeleteError = "Erro ao excluir setor: ";
  return d;
}

}  // namespace

TCommandSetor::TCommandSetor(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager,
                             std::string token)
    : TCommandRegister(sessionManager, databaseManager, std::move(token), Register()) {}

// The static local is built on the first call and lives until the program ends, so the returned
// reference stays valid for every command object.
const TRegisterDescriptor& TCommandSetor::Register() {
  static const TRegisterDescriptor descriptor = Build();
  return descriptor;
}

}  // namespace velmar
