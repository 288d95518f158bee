/*
 * Sets up the document-type register of one company: SQL texts, fields and messages are collected
 * by Build and handed to the TCommandRegister base through Register(). Each statement here filters
 * or writes codemp, so a row is reached only together with its company. The key is generated by
 * the database on insert and returned from there.
 */
#include "SQLDBComandos/Cadastros/uCommandTipDoc.h"

namespace velmar {

namespace {

const char* const kSqlContarTiposDoc = "SELECT COUNT(*) FROM geral.tpodoc WHERE codemp = :codemp";
// Stops at an open ORDER BY; a column name cannot be sent as a bound value, so the sort is
// appended as text. "mod" is quoted as an identifier here and in the other statements.
const char* const kSqlListarTiposDoc =
    "SELECT cod, nome, \"mod\", fiscal, noestoque"
    " FROM geral.tpodoc"
    " WHERE codemp = :codemp"
    " ORDER BY ";
// The parentheses around the OR matter: AND binds tighter, so without them a match on "mod" would
// bring rows of other companies. Unlike the list, this text is complete, with a fixed order and at
// most 100 rows.
const char* const kSqlBuscarTiposDoc =
    "SELECT cod, nome, \"mod\", fiscal, noestoque"
    " FROM geral.tpodoc"
    " WHERE codemp = :codemp"
    "   AND (UPPER(nome) LIKE UPPER(:termo)"
    " OR UPPER(\"mod\") LIKE UPPER(:termo))"
    " ORDER BY nome"
    " LIMIT 100";
const char* const kSqlObterTipoDoc =
    "SELECT cod, codemp, nome, \"mod\", fiscal, noestoque"
    " FROM geral.tpodoc"
    " WHERE cod = :cod"
    " AND codemp = :codemp";
// RETURNING hands back the generated cod, so no separate query for the key is needed.
const char* const kSqlInserirTipoDoc =
    "INSERT INTO geral.tpodoc (codemp, nome, \"mod\", fiscal, noestoque)"
    " VALUES (:codemp, :nome, :mod, :fiscal, :noestoque)"
    " RETURNING cod";
const char* const kSqlAlterarTipoDoc =
    "UPDATE geral.tpodoc SET nome = :nome, \"mod\" = :mod, fiscal = :fiscal,"
    " noestoque = :noestoque"
    " WHERE cod = :cod"
    " AND codemp = :codemp";
const char* const kSqlExisteTipoDoc =
    "SELECT cod"
    " FROM geral.tpodoc"
    " WHERE cod = :cod"
    " AND codemp = :codemp";
const char* const kSqlExcluirTipoDoc =
    "DELETE"
    " FROM geral.tpodoc"
    " WHERE cod = :cod"
    " AND codemp = :codemp";

// The names in Fields match the placeholders :nome, :mod, :fiscal and :noestoque of both write
// statements; a renamed field must be renamed there as well. The company is not a field but is
// named through CompanyParam.
TRegisterDescriptor Build() {
  TRegisterDescriptor d;
  d.ClassName = "TCommandTipDoc";
  d.Module = "tipdoc";
  d.KeyColumn = "cod";
  d.DataKey = "tipdoc";
  d.CompanyParam = "codemp";
  d.DefaultOrder = "nome";
  d.OrderBy = {"cod", "nome", "mod"};
  d.SqlContar = kSqlContarTiposDoc;
  d.SqlListar = kSqlListarTiposDoc;
  d.SqlBuscar = kSqlBuscarTiposDoc;
  d.SqlObter = kSqlObterTipoDoc;
  d.SqlNovo = kSqlInserirTipoDoc;
  d.SqlAlterar = kSqlAlterarTipoDoc;
  d.SqlExiste = kSqlExisteTipoDoc;
  d.SqlExcluir = kSqlExcluirTipoDoc;
  d.Fields = {
      RegisterText("nome", "Nome do tipo de documento"),
      RegisterText("mod", "Modelo (mod)"),
      RegisterValue("fiscal", TRegisterFieldKind::Bool),
      RegisterValue("noestoque", TRegisterFieldKind::Bool),
  };
  d.Msg.Listed = "%d tipo(s) de documento";
  d.Msg.Found = "%d tipo(s) encontrado(s)";
  d.Msg.KeyMissing = "cod do tipo de documento é obrigatório";
  d.Msg.NotFound = "Tipo de documento não encontrado";
  d.Msg.Read = "Tipo de documento obtido com sucesso";
  d.Msg.Created = "Tipo de documento cadastrado com sucesso";
  d.Msg.CreateFailed = "Falha ao cadastrar tipo de documento";
  d.Msg.Changed = "Tipo de documento alterado com sucesso";
  d.Msg.NotChanged = "Tipo de documento não encontrado para alteração";
  d.Msg.Deleted = "Tipo de documento excluído com sucesso";
  d.Msg.NotDeleted = "Tipo de documento não encontrado para exclusão";
  d.Msg.ListFailed = "Erro ao listar tipos de documento: ";
  d.Msg.SearchFailed = "Erro ao buscar tipo de documento: ";
  d.Msg.ReadFailed = "Erro ao obter tipo de documento: ";
  d.Msg.CreateError = "Erro ao cadastrar tipo de documento: ";
  d.Msg.ChangeError = "Erro ao alterar tipo de documento: ";
  d.Msg.DeleteError = "Erro ao excluir tipo de documento: ";
  return d;
}

}  // namespace

TCommandTipDoc::TCommandTipDoc(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager,
                               std::string token)
    : TCommandRegister(sessionManager, databaseManager, std::move(token), Register()) {}

// Runs before the base class is constructed, which is fine because it is static and touches no
// member. The descriptor is built on the first call and shared by later commands.
const TRegisterDescriptor& TCommandTipDoc::Register() {
  static const TRegisterDescriptor descriptor = Build();
  return descriptor;
}

}  // namespace velmar
