/*
 * Describes the price-table register as data: the SQL texts, the fields and the messages are
 * gathered by Build into one descriptor, which the constructor hands to the TCommandRegister base.
 * Tables are keyed by company and code together, and the next code is worked out here by a query
 * instead of by the database on insert. Discount rules hang from a table by its code alone, which
 * shapes the delete statement. The placeholders in the SQL and the names in the descriptor have to
 * stay in step.
 */
#include "SQLDBComandos/Cadastros/uCommandTbPrc.h"

namespace velmar {

namespace {

// The listing's columns and table, with and without the name filter.
#define TBPRC_LISTA                                                                                        \
  "SELECT t.cod, t.nome, COALESCE(t.dscmax, 0) AS dscmax, COALESCE(t.tipvlr, '') AS tipvlr,"               \
  " COALESCE(t.updvlr, 0) AS updvlr, COALESCE(t.tipfnc, 0) AS tipfnc, COALESCE(t.tipvlr2, '') AS tipvlr2," \
  " COALESCE(t.updvlr2, 0) AS updvlr2, COALESCE(t.tipfnc2, 0) AS tipfnc2,"                                 \
  " COALESCE(t.calcpeso, FALSE) AS calcpeso,"                                                              \
  " (SELECT COUNT(*) FROM estoque.prdprc pp WHERE pp.codtbprc = t.cod) AS qtd_produtos"                    \
  " FROM estoque.tbprc t"                                                                                  \
  " WHERE t.codemp = :codemp"
// The text ends in an open ORDER BY, so a sort column must be appended before it can run. Build
// supplies t.nome, with the alias, because the macro names the table t.
const char* const kSqlListarTabelas = TBPRC_LISTA " ORDER BY ";
const char* const kSqlListarTabelasBusca = TBPRC_LISTA
    " AND LOWER(t.nome) LIKE LOWER(:termo)"
    " ORDER BY ";
#undef TBPRC_LISTA

// Answers each coded column twice, raw with the suffix _cod and as a label for display. A tipvlr
// of 'C' reads 'Adicionar' and anything else, NULL included, reads 'Retirar'. The left joins keep
// rules that name no payment term or form; their names come back empty.
const char* const kSqlFormulasTabela =
    "SELECT f.id, f.idtbprc, COALESCE(f.dscmax, 0) AS dscmax, COALESCE(f.calcesp, FALSE) AS calcesp,"
    " COALESCE(f.tipvlr, '') AS tipvlr_cod,"
    " CASE WHEN f.tipvlr = 'C' THEN 'Adicionar' ELSE 'Retirar' END AS tipvlr,"
    " COALESCE(f.updvlr, 0) AS updvlr, COALESCE(f.tipfnc::text, '0') AS tipfnc_cod,"
    " CASE WHEN f.tipfnc::text = '0' THEN 'R$' ELSE '%' END AS tipfnc, COALESCE(f.idprzpgto, 0) AS idprzpgto,"
    " COALESCE(p.nome, '') AS nomeprz, COALESCE(f.idfrmpgto, 0) AS idfrmpgto, COALESCE(b.nome, '') AS nomefrm"
    " FROM estoque.tbprcfrml f"
    " LEFT JOIN financeiro.tb003 b ON b.id = f.idfrmpgto"
    " LEFT JOIN financeiro.przpgto p ON p.cod = f.idprzpgto"
    " WHERE f.idtbprc = :cod"
    " ORDER BY f.id";

// COALESCE covers a company without tables: MAX is NULL, so the first code is 0 + 1 = 1. With a
// highest code of 7 the next is 8.
const char* const kSqlProximoCodTabela =
    "SELECT COALESCE(MAX(cod),0)+1"
    " FROM estoque.tbprc"
    " WHERE codemp = :codemp";

// The code is passed in, not generated, so there is no RETURNING clause; the value comes from
// kSqlProximoCodTabela.
const char* const kSqlInserirTabela =
    "INSERT INTO estoque.tbprc (codemp, cod, nome, dscmax, tipvlr, updvlr, tipfnc, tipvlr2, updvlr2,"
    " tipfnc2, calcpeso)"
    " VALUES (:codemp, :cod, :nome, :dscmax, :tipvlr, :updvlr, :tipfnc, :tipvlr2, :updvlr2, :tipfnc2,"
    " :calcpeso)";

// Both conditions are needed: codes repeat across companies, so cod alone would change other
// companies' tables too.
const char* const kSqlAlterarTabela =
    "UPDATE estoque.tbprc"
    " SET nome=:nome, dscmax=:dscmax, tipvlr=:tipvlr, updvlr=:updvlr, tipfnc=:tipfnc, tipvlr2=:tipvlr2,"
    " updvlr2=:updvlr2, tipfnc2=:tipfnc2, calcpeso=:calcpeso"
    " WHERE codemp=:codemp"
    " AND cod=:cod";

const char* const kSqlContarPrecosDaTabela = "SELECT COUNT(*) FROM estoque.prdprc WHERE codtbprc = :cod";

// Rules name their table by code alone, and codes repeat across companies:
// the rules go only together with this company's table, and stay while
// another company still has a table of that code.
const char* const kSqlExcluirTabelaERegras =
    "WITH tabela AS (DELETE FROM estoque.tbprc WHERE codemp = :codemp"
    " AND cod = :cod RETURNING cod), regras AS (DELETE FROM estoque.tbprcfrml f WHERE f.idtbprc IN (SELECT"
    " cod FROM tabela)"
    " AND NOT EXISTS (SELECT 1 FROM estoque.tbprc o WHERE o.cod = f.idtbprc AND o.codemp <> :codemp)"
    " RETURNING f.id)"
    " SELECT (SELECT COUNT(*) FROM tabela) AS tabelas, (SELECT COUNT(*) FROM regras) AS regras";

// Fills the descriptor once for Register(). A new column has to be added to the insert, the update
// and the Fields list together, since the fields carry the names used as placeholders.
TRegisterDescriptor Build() {
  TRegisterDescriptor d;
  d.ClassName = "TCommandTbPrc";
  d.Module = "tbprc";
  d.KeyColumn = "cod";
  d.CompanyParam = "codemp";
  d.CompanyMember = "codemp";
  d.CompanyChecked = true;
  d.WholeInts = true;
  d.DefaultOrder = "t.nome";
  d.SqlListar = kSqlListarTabelas;
  d.SqlListarTermo = kSqlListarTabelasBusca;
  d.TermMember = "busca";
  d.SqlNovo = kSqlInserirTabela;
  // Goes with kSqlInserirTabela, which expects :cod to be filled already.
  d.SqlNextKey = kSqlProximoCodTabela;
  // Two creations at once would both read the same MAX + 1.
  d.CreateLockKey = "estoque.tbprc.cod";
  d.SqlAlterar = kSqlAlterarTabela;
  d.AnswerAfetados = false;
  // Both deletes run in one statement and see the same snapshot, so the rules part would still
  // find the table being deleted; that is why its NOT EXISTS looks only at other companies. When
  // no table matches, the statement still answers one row, with 0 and 0.
  d.SqlExcluir = kSqlExcluirTabelaERegras;
  // Deleting is idempotent: a table that is not there (any more) answers
  // success too; the rules go only with a table of this company.
  d.IdempotentDelete = true;
  d.DeleteAnswersKey = false;
  d.Guard = TRegisterGuard{kSqlContarPrecosDaTabela, true,
                           "Não é possível excluir: %d produto(s) vinculado(s) a esta tabela"};
  d.ChildLists = {{"tbprc.formulas", "Erro ao obter fórmulas: ", kSqlFormulasTabela, "formulas", "%d regra(s)",
                   "Código da tabela é obrigatório"}};
  // The kinds are stored as sent.
  d.Fields = {
      RegisterText("nome", "Nome"),
      RegisterValue("dscmax", TRegisterFieldKind::Number),
      RegisterTextAsSent("tipvlr", "C"),
      RegisterValue("updvlr", TRegisterFieldKind::Number),
      RegisterInt("tipfnc"),
      RegisterTextAsSent("tipvlr2", "C"),
      RegisterValue("updvlr2", TRegisterFieldKind::Number),
      RegisterInt("tipfnc2"),
      RegisterValue("calcpeso", TRegisterFieldKind::Bool),
  };
  d.Msg.Listed = "%d tabela(s) de preço";
  d.Msg.KeyMissing = "cod obrigatório";
  d.Msg.Created = "Tabela de preço cadastrada com sucesso";
  d.Msg.Changed = "Tabela de preço alterada com sucesso";
  d.Msg.NotChanged = "Tabela não encontrada";
  d.Msg.Deleted = "Tabela de preço excluída com sucesso";
  d.Msg.ListFailed = "Erro ao listar tabelas de preço: ";
  d.Msg.CreateError = "Erro ao cadastrar tabela de preço: ";
  d.Msg.ChangeError = "Erro ao alterar tabela de preço: ";
  d.Msg.DeleteError = "Erro ao excluir tabela de preço: ";
  return d;
}

}  // namespace

TCommandTbPrc::TCommandTbPrc(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager,
                             std::string token)
    : TCommandRegister(sessionManager, databaseManager, std::move(token), Register()) {}

// The static local is built on the first call, and C++ lets only one thread do it. The reference
// stays valid until the program ends, so the constructor can pass it to the base.
const TRegisterDescriptor& TCommandTbPrc::Register() {
  static const TRegisterDescriptor descriptor = Build();
  return descriptor;
}

}  // namespace velmar
