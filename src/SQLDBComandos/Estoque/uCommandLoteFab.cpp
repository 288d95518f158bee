/*
 * Describes the production lot register as data: SQL texts, request fields and reply messages are
 * gathered into one descriptor, which the constructor passes to the TCommandRegister base. There
 * is no request handling of its own here, so a change of behaviour is a change of a descriptor
 * value or a statement. Each statement carries :idemp, which ties the rows it reads or writes to
 * one company.
 */
#include "SQLDBComandos/Estoque/uCommandLoteFab.h"

namespace velmar {

namespace {

const char* const kSqlContarLotes = "SELECT COUNT(*) FROM estoque.lotefab WHERE idemp = :idemp";
// Not runnable as it stands: the text stops after ORDER BY and needs a sort column appended.
const char* const kSqlListarLotes =
    "SELECT id, nome,   TO_CHAR(dtafab, 'YYYY-MM-DD') AS dtafab,   TO_CHAR(dtavnc,"
    " 'YYYY-MM-DD') AS dtavnc"
    " FROM estoque.lotefab"
    " WHERE idemp = :idemp"
    " ORDER BY ";
// At most 100 rows come back, in name order, so a broad term loses the later names.
const char* const kSqlBuscarLotes =
    "SELECT id, nome,   TO_CHAR(dtafab, 'YYYY-MM-DD') AS dtafab,   TO_CHAR(dtavnc,"
    " 'YYYY-MM-DD') AS dtavnc"
    " FROM estoque.lotefab"
    " WHERE idemp = :idemp"
    "   AND UPPER(nome) LIKE UPPER(:termo)"
    " ORDER BY nome"
    " LIMIT 100";
const char* const kSqlObterLote =
    "SELECT id, nome,   TO_CHAR(dtafab, 'YYYY-MM-DD') AS dtafab,   TO_CHAR(dtavnc,"
    " 'YYYY-MM-DD') AS dtavnc"
    " FROM estoque.lotefab"
    " WHERE id = :id"
    " AND idemp = :idemp";
const char* const kSqlInserirLote =
    "INSERT INTO estoque.lotefab (idemp, nome, dtafab, dtavnc)"
    " VALUES (:idemp, :nome, :dtafab::date, :dtavnc::date)"
    " RETURNING id";
// idemp stands only in the filter, so an edit cannot move a lot to another company; no row changes
// when the id belongs to a different one.
const char* const kSqlAlterarLote =
    "UPDATE estoque.lotefab SET nome = :nome, dtafab = :dtafab::date,"
    " dtavnc = :dtavnc::date, dtaupd = CURRENT_DATE"
    " WHERE id = :id"
    " AND idemp = :idemp";
const char* const kSqlExisteLote = "SELECT id FROM estoque.lotefab WHERE id = :id AND idemp = :idemp";
const char* const kSqlExcluirLote = "DELETE FROM estoque.lotefab WHERE id = :id AND idemp = :idemp";

TRegisterDescriptor Build() {
  TRegisterDescriptor d;
  d.ClassName = "TCommandLoteFab";
  d.Module = "lotefab";
  d.KeyColumn = "id";
  d.DataKey = "lotefab";
  d.CompanyParam = "idemp";
  d.DefaultOrder = "nome";
  // dtafab and dtavnc sort by their TO_CHAR text, since ORDER BY takes the output alias first;
  // YYYY-MM-DD keeps that order chronological, and a day-first format would break it.
  d.OrderBy = {"id", "nome", "dtafab", "dtavnc"};
  d.SqlContar = kSqlContarLotes;
  d.SqlListar = kSqlListarLotes;
  d.SqlBuscar = kSqlBuscarLotes;
  d.SqlObter = kSqlObterLote;
  d.SqlNovo = kSqlInserirLote;
  d.SqlAlterar = kSqlAlterarLote;
  d.SqlExiste = kSqlExisteLote;
  d.SqlExcluir = kSqlExcluirLote;
  d.Fields = {
      RegisterText("nome", "Nome do lote de fabricação"),
      RegisterText("dtafab", "Data de fabricação"),
      RegisterText("dtavnc", "Data de validade"),
  };
  d.Msg.Listed = "%d lote(s) de fabricação";
  d.Msg.Found = "%d lote(s) encontrado(s)";
  d.Msg.KeyMissing = "id do lote de fabricação é obrigatório";
  d.Msg.NotFound = "Lote de fabricação não encontrado";
  d.Msg.Read = "Lote de fabricação obtido com sucesso";
  d.Msg.Created = "Lote de fabricação cadastrado com sucesso";
  d.Msg.CreateFailed = "Falha ao cadastrar lote de fabricação";
  d.Msg.Changed = "Lote de fabricação alterado com sucesso";
  d.Msg.NotChanged = "Lote de fabricação não encontrado para alteração";
  d.Msg.Deleted = "Lote de fabricação excluído com sucesso";
  d.Msg.NotDeleted = "Lote de fabricação não encontrado para exclusão";
  d.Msg.ListFailed = "Erro ao listar lotes de fabricação: ";
  d.Msg.SearchFailed = "Erro ao buscar lote de fabricação: ";
  d.Msg.ReadFailed = "Erro ao obter lote de fabricação: ";
  d.Msg.CreateError = "Erro ao cadastrar lote de fabricação: ";
  d.Msg.ChangeError = "Erro ao alterar lote de fabricação: ";
  d.Msg.DeleteError = "Erro ao excluir lote de fabricação: ";
  return d;
}

}  // namespace

// Register() is static, so it can be called while the base is still being built.
TCommandLoteFab::TCommandLoteFab(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager,
                                 std::string token)
    : TCommandRegister(sessionManager, databaseManager, std::move(token), Register()) {}

const TRegisterDescriptor& TCommandLoteFab::Register() {
  static const TRegisterDescriptor descriptor = Build();
  return descriptor;
}

}  // namespace velmar
