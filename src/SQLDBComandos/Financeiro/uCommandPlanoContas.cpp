/*
 * Serves the create, read, change, delete and list actions on contabilidade.tb001 without action
 * code of its own. Build fills a descriptor with the SQL texts, field list, messages and delete
 * guard, and the constructor hands it to TCommandRegister, which does the work from it. The
 * statements read or change rows by idemp as well as by id, so an id of another company matches
 * nothing.
 */
#include "SQLDBComandos/Financeiro/uCommandPlanoContas.h"

#include "SQLDBComandos/Financeiro/uFinanceiroApoio.h"

namespace velmar {

namespace {

// "ativo" of the listing: 1 only active accounts, 0 only inactive ones, any
// other value (and a member that is not a number) all of them.
constexpr TSqlFragment kSqlPlanoContasColunas =
    "SELECT id, idemp, COALESCE(idparent, 0) AS idparent, codcontabil, codigo, classf,"
    " COALESCE(nivel, 1) AS nivel, nome, COALESCE(aceitalancto, 1) AS aceitalancto,"
    " COALESCE(ativo, 1) AS ativo"
    " FROM contabilidade.tb001";

// The text stops after ORDER BY on purpose: it is only valid once a column list such as
// DefaultOrder has been appended. The same holds for the variant with :termo.
const char* const kSqlListarContas =
    SqlJoin<kSqlPlanoContasColunas,
            " WHERE idemp = :idemp"
            " AND (CAST(:ativo AS integer) NOT IN (0, 1) OR COALESCE(ativo, 1) = CAST(:ativo AS integer))"
            " ORDER BY ">;
const char* const kSqlListarContasTermo =
    SqlJoin<kSqlPlanoContasColunas,
            " WHERE idemp = :idemp"
            " AND (CAST(:ativo AS integer) NOT IN (0, 1) OR COALESCE(ativo, 1) = CAST(:ativo AS integer))"
            " AND UPPER(nome) LIKE UPPER(:termo)"
            " ORDER BY ">;
const char* const kSqlObterConta = SqlJoin<kSqlPlanoContasColunas, " WHERE id = :id AND idemp = :idemp">;

const char* const kSqlInserirConta =
    "INSERT INTO contabilidade.tb001"
    " (idemp, idparent, codcontabil, codigo, classf, nivel, nome, aceitalancto, ativo, dtacd)"
    " VALUES (:idemp, :idparent, :codcontabil, :codigo, :classf, :nivel, :nome, :aceitalancto, :ativo,"
    " CURRENT_DATE)"
    " RETURNING id";
// idemp appears only in the condition and dtacd not at all, so a change can neither move an
// account to another company nor touch its creation date.
const char* const kSqlAlterarConta =
    "UPDATE contabilidade.tb001 SET idparent = :idparent, codcontabil = :codcontabil, codigo = :codigo,"
    " classf = :classf, nivel = :nivel, nome = :nome, aceitalancto = :aceitalancto, ativo = :ativo"
    " WHERE id = :id AND idemp = :idemp";
// One child is enough to refuse a deletion, hence LIMIT 1.
const char* const kSqlSubContas = "SELECT id FROM contabilidade.tb001 WHERE idparent = :id AND idemp = :idemp LIMIT 1";
const char* const kSqlExisteConta = "SELECT id FROM contabilidade.tb001 WHERE id = :id AND idemp = :idemp";
const char* const kSqlExcluirConta = "DELETE FROM contabilidade.tb001 WHERE id = :id AND idemp = :idemp";

TRegisterDescriptor Build() {
  TRegisterDescriptor d;
  d.ClassName = "TCommandPlanoContas";
  d.Module = "planocontas";
  d.KeyColumn = "id";
  d.DataKey = "planocontas";
  d.CompanyParam = "idemp";
  d.DefaultOrder = "codigo, nome";
  d.SqlListar = kSqlListarContas;
  d.SqlListarTermo = kSqlListarContasTermo;
  // The default of -1 lies outside 0 and 1, so a request without "ativo" makes the NOT IN (0, 1)
  // test true and lists active and inactive accounts alike.
  d.ListInts = {{"ativo", -1}};
  d.SqlObter = kSqlObterConta;
  d.SqlNovo = kSqlInserirConta;
  d.SqlAlterar = kSqlAlterarConta;
  d.SqlExiste = kSqlExisteConta;
  d.SqlExcluir = kSqlExcluirConta;
  // Asked before the account itself: an id only used as a parent is refused
  // with this text too.
  d.Guard = TRegisterGuard{kSqlSubContas, false, "Esta conta possui sub-contas vinculadas e não pode ser excluída"};
  d.GuardFirst = true;
  d.CreatedLine = "planocontas.novo | Nova conta id=%d nome=%s";
  d.Fields = {
      RegisterText("nome", "Nome"), RegisterText("classf"),  RegisterInt("codigo"),       RegisterInt("codcontabil"),
      RegisterInt("nivel", 1),      RegisterInt("idparent"), RegisterInt("aceitalancto"), RegisterInt("ativo", 1),
  };
  d.Msg.Listed = "%d conta(s) encontrada(s)";
  d.Msg.KeyMissing = "ID da conta é obrigatório";
  d.Msg.NotFound = "Conta não encontrada";
  d.Msg.Read = "Conta obtida com sucesso";
  d.Msg.Created = "Conta cadastrada com sucesso";
  d.Msg.CreateFailed = "Falha ao cadastrar conta";
  d.Msg.Changed = "Conta alterada com sucesso";
  d.Msg.NotChanged = "Conta não encontrada para alteração";
  d.Msg.Deleted = "Conta excluída com sucesso";
  d.Msg.NotDeleted = "Conta não encontrada para exclusão";
  d.Msg.ListFailed = "Erro ao listar plano de contas: ";
  d.Msg.ReadFailed = "Erro ao obter conta: ";
  d.Msg.CreateError = "Erro ao cadastrar conta: ";
  d.Msg.ChangeError = "Erro ao alterar conta: ";
  d.Msg.DeleteError = "Erro ao excluir conta: ";
  return d;
}

}  // namespace

// Register is static, so it can be called here before the base object exists.
TCommandPlanoContas::TCommandPlanoContas(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager,
                                         std::string token)
    : TCommandRegister(sessionManager, databaseManager, std::move(token), Register()) {}

// The descriptor is built on the first call and lives until the program ends, so the returned
// reference stays valid for every command object that shares it.
const TRegisterDescriptor& TCommandPlanoContas::Register() {
  static const TRegisterDescriptor descriptor = Build();
  return descriptor;
}

}  // namespace velmar
