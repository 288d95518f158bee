/*
 * Describes the CFOP register as data: SQL texts, field rules and messages gathered in one
 * descriptor, which the base class TCommandRegister receives when a command is constructed. Build
 * fills the descriptor on the first call of Register, and later commands share that same object.
 * The column names in the SQL, the sort list and the field list have to agree, because they are
 * tied together only by their spelling.
 */
#include "SQLDBComandos/Cadastros/uCommandCFOP.h"

namespace velmar {

namespace {

const char* const kSqlContarCFOPs = "SELECT COUNT(*) as total FROM tributacao.cfop";
// Ends open at ORDER BY: it is no valid statement until a sort column follows, and the paging
// suffix can only come after that column.
const char* const kSqlListarCFOPs = "SELECT id, codemp, codop, nome FROM tributacao.cfop ORDER BY ";
// The code is cast to text because LIKE compares text. No wildcard is added here, so a bound "51%"
// finds 5102 while a bound "51" matches only a code or name equal to it.
const char* const kSqlBuscarCFOPs =
    "SELECT id, codemp, codop, nome"
    " FROM tributacao.cfop"
    " WHERE UPPER(nome) LIKE UPPER(:termo)"
    "    OR CAST(codop AS varchar) LIKE :termo"
    " ORDER BY codop"
    " LIMIT 100";
const char* const kSqlObterCFOP = "SELECT id, codemp, codop, nome FROM tributacao.cfop WHERE id = :id";
const char* const kSqlInserirCFOP =
    "INSERT INTO tributacao.cfop (codemp, codop, nome)"
    " VALUES (:codemp, :codop, :nome)"
    " RETURNING id";
// codemp is left out, so a change keeps the company stored at insertion.
const char* const kSqlAlterarCFOP =
    "UPDATE tributacao.cfop SET codop = :codop, nome = :nome"
    " WHERE id = :id";
const char* const kSqlExisteCFOP = "SELECT id, codop, nome FROM tributacao.cfop WHERE id = :id";
const char* const kSqlExcluirCFOP = "DELETE FROM tributacao.cfop WHERE id = :id";

// A CFOP code is a positive number; 0 also stands for "not sent as a number".
void CheckCodigoCFOP(const TSqlValue& codop) {
  // 5102 passes; 0 and -1 throw before the value is accepted.
  if (codop.AsInt() < 1) throw ECommandError("Código CFOP inválido");
}

TRegisterDescriptor Build() {
  TRegisterDescriptor d;
  d.ClassName = "TCommandCFOP";
  d.Module = "cfop";
  d.KeyColumn = "id";
  d.DataKey = "cfop";
  d.CompanyParam = "codemp";
  d.CompanyMember = "codemp";
  d.DefaultOrder = "codop";
  d.OrderBy = {"id", "codop", "nome"};
  // Goes with ListSuffix below, whose :limite and :offset carry the page.
  d.Paging = TRegisterPaging{.DefaultLimit = 500, .MaxLimit = 1000};
  d.ListSuffix = " LIMIT :limite OFFSET :offset";
  d.SqlContar = kSqlContarCFOPs;
  d.SqlListar = kSqlListarCFOPs;
  d.SqlBuscar = kSqlBuscarCFOPs;
  d.SqlObter = kSqlObterCFOP;
  d.SqlNovo = kSqlInserirCFOP;
  d.SqlAlterar = kSqlAlterarCFOP;
  d.SqlExiste = kSqlExisteCFOP;
  d.SqlExcluir = kSqlExcluirCFOP;
  d.Fields = {
      RegisterValue("codop", TRegisterFieldKind::Int).Checked(CheckCodigoCFOP),
      RegisterText("nome", "Descrição"),
  };
  // Takes two numbers, unlike Found, which takes one; the count and kind of placeholders must stay
  // as they are.
  d.Msg.Listed = "%d de %d CFOP(s)";
  d.Msg.Found = "%d CFOP(s) encontrado(s)";
  d.Msg.KeyMissing = "ID do CFOP é obrigatório";
  d.Msg.NotFound = "CFOP não encontrado";
  d.Msg.Read = "CFOP obtido com sucesso";
  d.Msg.Created = "CFOP cadastrado com sucesso";
  d.Msg.CreateFailed = "Falha ao cadastrar CFOP";
  d.Msg.Changed = "CFOP alterado com sucesso";
  d.Msg.NotChanged = "CFOP não encontrado para alteração";
  d.Msg.Deleted = "CFOP excluído com sucesso";
  d.Msg.NotDeleted = "CFOP não encontrado para exclusão";
  d.Msg.ListFailed = "Erro ao listar CFOPs: ";
  d.Msg.SearchFailed = "Erro ao buscar CFOPs: ";
  d.Msg.ReadFailed = "Erro ao obter CFOP: ";
  d.Msg.CreateError = "Erro ao cadastrar CFOP: ";
  d.Msg.ChangeError = "Erro ao alterar CFOP: ";
  d.Msg.DeleteError = "Erro ao excluir CFOP: ";
  return d;
}

}  // namespace

// Register is static, so it can be called here, before the base part of the object exists.
TCommandCFOP::TCommandCFOP(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token)
    : TCommandRegister(sessionManager, databaseManager, std::move(token), Register()) {}

const TRegisterDescriptor& TCommandCFOP::Register() {
  static const TRegisterDescriptor descriptor = Build();
  return descriptor;
}

}  // namespace velmar
