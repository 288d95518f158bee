/*
 * Describes the cost centre register as a descriptor of SQL texts, fields and messages that the
 * constructor hands to the TCommandRegister base. The code comes from the client, not from a
 * sequence, which shapes the whole set: the insert names cod itself and returns nothing, and a
 * guard query that looks for the code is set for creation.
 */
#include "SQLDBComandos/Financeiro/uCommandCCusto.h"

namespace velmar {

namespace {

// The client chooses the code; it is unique within the company only.
const char* const kSqlListarCentrosCusto =
    "SELECT cod, COALESCE(codcfc, '') AS codcfc, nome"
    " FROM financeiro.ccusto"
    " WHERE codemp = :codemp"
    " ORDER BY ";
// Takes the same columns and :codemp as the plain listing plus :termo, and likewise stops after
// ORDER BY, so a sort column must be appended.
const char* const kSqlListarCentrosCustoTermo =
    "SELECT cod, COALESCE(codcfc, '') AS codcfc, nome"
    " FROM financeiro.ccusto"
    " WHERE codemp = :codemp"
    " AND UPPER(nome) LIKE UPPER(:termo)"
    " ORDER BY ";
const char* const kSqlObterCentroCusto =
    "SELECT cod, COALESCE(codcfc, '') AS codcfc, nome"
    " FROM financeiro.ccusto"
    " WHERE cod = :cod AND codemp = :codemp";
// Serves both as SqlExiste and as the query of CreateGuard, so a change here affects the duplicate
// check as well.
const char* const kSqlExisteCodigoCentroCusto =
    "SELECT cod FROM financeiro.ccusto WHERE cod = :cod AND codemp = :codemp";
const char* const kSqlInserirCentroCusto =
    "INSERT INTO financeiro.ccusto (cod, codcfc, nome, codemp)"
    " VALUES (:cod, :codcfc, :nome, :codemp)";
// cod appears only in the filter, so an edit cannot renumber a cost centre.
const char* const kSqlAlterarCentroCusto =
    "UPDATE financeiro.ccusto SET codcfc = :codcfc, nome = :nome"
    " WHERE cod = :cod AND codemp = :codemp";
const char* const kSqlExcluirCentroCusto = "DELETE FROM financeiro.ccusto WHERE cod = :cod AND codemp = :codemp";

TRegisterDescriptor Build() {
  TRegisterDescriptor d;
  d.ClassName = "TCommandCCusto";
  d.Module = "ccusto";
  d.KeyColumn = "cod";
  d.ClientKey = true;
  d.DataKey = "ccusto";
  d.CompanyParam = "codemp";
  d.DefaultOrder = "cod";
  d.SqlListar = kSqlListarCentrosCusto;
  d.SqlListarTermo = kSqlListarCentrosCustoTermo;
  d.SqlObter = kSqlObterCentroCusto;
  d.SqlNovo = kSqlInserirCentroCusto;
  d.SqlAlterar = kSqlAlterarCentroCusto;
  d.SqlExiste = kSqlExisteCodigoCentroCusto;
  d.SqlExcluir = kSqlExcluirCentroCusto;
  d.CreateGuard = TRegisterGuard{kSqlExisteCodigoCentroCusto, false, "Já existe um centro de custo com este código"};
  // The placeholders take the code first and the name second; a swap would pair %d with text.
  d.CreatedLine = "ccusto.novo | Novo CC cod=%d nome=%s";
  d.Fields = {
      RegisterText("codcfc"),
      RegisterText("nome", "Nome"),
  };
  d.Msg.Listed = "%d centro(s) de custo encontrado(s)";
  d.Msg.KeyMissing = "Código do centro de custo é obrigatório";
  d.Msg.NotFound = "Centro de custo não encontrado";
  d.Msg.Read = "Centro de custo obtido com sucesso";
  d.Msg.Created = "Centro de custo cadastrado com sucesso";
  d.Msg.CreateFailed = "Falha ao cadastrar centro de custo";
  d.Msg.Changed = "Centro de custo alterado com sucesso";
  d.Msg.NotChanged = "Centro de custo não encontrado para alteração";
  d.Msg.Deleted = "Centro de custo excluído com sucesso";
  d.Msg.NotDeleted = "Centro de custo não encontrado para exclusão";
  d.Msg.ListFailed = "Erro ao listar centros de custo: ";
  d.Msg.ReadFailed = "Erro ao obter centro de custo: ";
  d.Msg.CreateError = "Erro ao cadastrar centro de custo: ";
  d.Msg.ChangeError = "Erro ao alterar centro de custo: ";
  d.Msg.DeleteError = "Erro ao excluir centro de custo: ";
  return d;
}

}  // namespace

TCommandCCusto::TCommandCCusto(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager,
                               std::string token)
    : TCommandRegister(sessionManager, databaseManager, std::move(token), Register()) {}

const TRegisterDescriptor& TCommandCCusto::Register() {
  // Built once, on the first call, even with several threads calling; the reference stays valid
  // until the program exits.
  static const TRegisterDescriptor descriptor = Build();
  return descriptor;
}

}  // namespace velmar
