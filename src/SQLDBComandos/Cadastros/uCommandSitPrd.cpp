/*
 * Supplies the SQL, field rules and answer texts with which the shared register engine maintains
 * the rows of industria.tb004. Build fills one descriptor, Register keeps it, and the constructor
 * hands it to TCommandRegister, which runs the actions. No company parameter is set, so every
 * session works on the same rows.
 */
#include "SQLDBComandos/Cadastros/uCommandSitPrd.h"

namespace velmar {

namespace {

const char* const kSqlContarSituacoes = "SELECT COUNT(*) FROM industria.tb004";
// Must end right after ORDER BY, since the engine appends the column: "sigla" gives "ORDER BY
// sigla".
const char* const kSqlListarSituacoes = "SELECT id, cor, sigla, nome FROM industria.tb004 ORDER BY ";
// A row with a null sigla can still match by nome. Past 100 matches, those later in nome order are
// dropped.
const char* const kSqlBuscarSituacoes =
    "SELECT id, cor, sigla, nome"
    " FROM industria.tb004"
    " WHERE UPPER(nome) LIKE UPPER(:termo)"
    " OR UPPER(sigla) LIKE UPPER(:termo)"
    " ORDER BY nome"
    " LIMIT 100";
const char* const kSqlObterSituacao =
    "SELECT id, cor, sigla, nome"
    " FROM industria.tb004"
    " WHERE id = :id";
const char* const kSqlInserirSituacao =
    "INSERT INTO industria.tb004 (cor, sigla, nome)"
    " VALUES (:cor, :sigla, :nome)"
    " RETURNING id";
const char* const kSqlAlterarSituacao =
    "UPDATE industria.tb004 SET cor = :cor, sigla = :sigla, nome = :nome"
    " WHERE id = :id";
const char* const kSqlExisteSituacao = "SELECT id FROM industria.tb004 WHERE id = :id";
const char* const kSqlExcluirSituacao = "DELETE FROM industria.tb004 WHERE id = :id";

TRegisterDescriptor Build() {
  TRegisterDescriptor d;
  d.ClassName = "TCommandSitPrd";
  d.Module = "sitprd";
  d.KeyColumn = "id";
  d.DataKey = "sitprd";
  d.DefaultOrder = "nome";
  d.OrderBy = {"id", "nome", "sigla"};
  d.SqlContar = kSqlContarSituacoes;
  d.SqlListar = kSqlListarSituacoes;
  d.SqlBuscar = kSqlBuscarSituacoes;
  d.SqlObter = kSqlObterSituacao;
  d.SqlNovo = kSqlInserirSituacao;
  d.SqlAlterar = kSqlAlterarSituacao;
  d.SqlExiste = kSqlExisteSituacao;
  d.SqlExcluir = kSqlExcluirSituacao;
  // Checks run in this order, so a request lacking both nome and sigla is refused for nome; cor
  // has no label and may be missing. Each name is also the :parameter of the insert and update, so
  // rename them together.
  d.Fields = {
      RegisterText("nome", "Nome da situação"),
      RegisterText("sigla", "Sigla da situação"),
      RegisterText("cor"),
  };
  d.Msg.Listed = "%d situação(ões) de produção";
  d.Msg.Found = "%d situação(ões) encontrada(s)";
  d.Msg.KeyMissing = "id da situação é obrigatório";
  d.Msg.NotFound = "Situação de produção não encontrada";
  d.Msg.Read = "Situação obtida com sucesso";
  d.Msg.Created = "Situação de produção cadastrada com sucesso";
  d.Msg.CreateFailed = "Falha ao cadastrar situação de produção";
  d.Msg.Changed = "Situação de produção alterada com sucesso";
  d.Msg.NotChanged = "Situação de produção não encontrada para alteração";
  d.Msg.Deleted = "Situação de produção excluída com sucesso";
  d.Msg.NotDeleted = "Situação de produção não encontrada para exclusão";
  // The failure texts end in ": " because the exception's message follows.
  d.Msg.ListFailed = "Erro ao listar situações de produção: ";
  d.Msg.SearchFailed = "Erro ao buscar situação de produção: ";
  d.Msg.ReadFailed = "Erro ao obter situação de produção: ";
  d.Msg.CreateError = "Erro ao cadastrar situação de produção: ";
  d.Msg.ChangeError = "Erro ao alterar situação de produção: ";
  d.Msg.DeleteError = "Erro ao excluir situação de produção: ";
  return d;
}

}  // namespace

TCommandSitPrd::TCommandSitPrd(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager,
                               std::string token)
    : TCommandRegister(sessionManager, databaseManager, std::move(token), Register()) {}

// The base class keeps only a reference, so the descriptor must outlive every command; the local
// static is built on the first call and then shared.
const TRegisterDescriptor& TCommandSitPrd::Register() {
  static const TRegisterDescriptor descriptor = Build();
  return descriptor;
}

}  // namespace velmar
