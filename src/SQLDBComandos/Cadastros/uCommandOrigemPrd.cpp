/*
 * Describes a register over tributacao.cst, a row being an id, a codigo and a nome, and leaves the
 * handling of requests to TCommandRegister. Build fills a descriptor with statements, sortable
 * columns, fields and texts; Register keeps it in a static that the constructor passes to the
 * base. No filter and no list suffix are set, so a listing gets no limit from here.
 */
#include "SQLDBComandos/Cadastros/uCommandOrigemPrd.h"

namespace velmar {

namespace {

const char* const kSqlContarOrigens = "SELECT COUNT(*) FROM tributacao.cst";
const char* const kSqlListarOrigens = "SELECT id, codigo, nome FROM tributacao.cst ORDER BY ";
// One :termo is compared with both columns, ignoring case, and a hit in either is enough; rows
// beyond the first 100 by codigo are cut.
const char* const kSqlBuscarOrigens =
    "SELECT id, codigo, nome"
    " FROM tributacao.cst"
    " WHERE UPPER(codigo) LIKE UPPER(:termo)"
    " OR UPPER(nome) LIKE UPPER(:termo)"
    " ORDER BY codigo"
    " LIMIT 100";
const char* const kSqlObterOrigem = "SELECT id, codigo, nome FROM tributacao.cst WHERE id = :id";
const char* const kSqlInserirOrigem =
    "INSERT INTO tributacao.cst (codigo, nome)"
    " VALUES (:codigo, :nome)"
    " RETURNING id";
const char* const kSqlAlterarOrigem =
    "UPDATE tributacao.cst SET codigo = :codigo, nome = :nome"
    " WHERE id = :id";
const char* const kSqlExcluirOrigem = "DELETE FROM tributacao.cst WHERE id = :id";

TRegisterDescriptor Build() {
  TRegisterDescriptor d;
  d.ClassName = "TCommandOrigemPrd";
  d.Module = "origemprd";
  d.KeyColumn = "id";
  d.DataKey = "origem";
  d.DefaultOrder = "codigo";
  d.OrderBy = {"id", "codigo", "nome"};
  d.SqlContar = kSqlContarOrigens;
  d.SqlListar = kSqlListarOrigens;
  d.SqlBuscar = kSqlBuscarOrigens;
  d.SqlObter = kSqlObterOrigem;
  // The fields set below carry the same names as the placeholders :codigo and :nome, so neither
  // needs BoundAs.
  d.SqlNovo = kSqlInserirOrigem;
  d.SqlAlterar = kSqlAlterarOrigem;
  // The reading statement doubles as the existence check, so a change to kSqlObterOrigem affects
  // both uses.
  d.SqlExiste = kSqlObterOrigem;
  d.SqlExcluir = kSqlExcluirOrigem;
  d.Fields = {
      RegisterText("codigo", "Código"),
      RegisterText("nome", "Descrição"),
  };
  d.Msg.Listed = "%d origem(ns) de produto";
  d.Msg.Found = "%d origem(ns) encontrada(s)";
  d.Msg.KeyMissing = "ID da origem é obrigatório";
  d.Msg.NotFound = "Origem não encontrada";
  d.Msg.Read = "Origem obtida com sucesso";
  d.Msg.Created = "Origem cadastrada com sucesso";
  d.Msg.CreateFailed = "Falha ao cadastrar origem";
  d.Msg.Changed = "Origem alterada com sucesso";
  d.Msg.NotChanged = "Origem não encontrada para alteração";
  d.Msg.Deleted = "Origem excluída com sucesso";
  d.Msg.NotDeleted = "Origem não encontrada para exclusão";
  d.Msg.ListFailed = "Erro ao listar origens: ";
  d.Msg.SearchFailed = "Erro ao buscar origens: ";
  d.Msg.ReadFailed = "Erro ao obter origem: ";
  d.Msg.CreateError = "Erro ao cadastrar origem: ";
  d.Msg.ChangeError = "Erro ao alterar origem: ";
  d.Msg.DeleteError = "Erro ao excluir origem: ";
  return d;
}

}  // namespace

TCommandOrigemPrd::TCommandOrigemPrd(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager,
                                     std::string token)
    : TCommandRegister(sessionManager, databaseManager, std::move(token), Register()) {}

const TRegisterDescriptor& TCommandOrigemPrd::Register() {
  // Lives until the program ends, so the returned reference stays valid for later callers.
  static const TRegisterDescriptor descriptor = Build();
  return descriptor;
}

}  // namespace velmar
