/*
 * Supplies the statements, fields and messages that turn the generic register engine into the one
 * for contabilidade.histpad; no command is handled by code here. Build fills a descriptor,
 * Register keeps the single copy of it, and the constructor passes that copy to TCommandRegister.
 * The parts are tied together by text: field names are also the parameter names in the SQL, so a
 * renamed or added column has to be followed through the select, insert, update and field list.
 */
#include "SQLDBComandos/Financeiro/uCommandHistPad.h"

#include "SQLDBComandos/Financeiro/uFinanceiroApoio.h"

namespace velmar {

namespace {

// Categories are shared by the tenant's companies; cost centres are not, so
// the centre's name is the one of the session company (a code other
// companies also use must not repeat the row).
constexpr TSqlFragment kSqlHistPadColunas =
    "SELECT h.cod, h.nome, COALESCE(h.tipo, '') AS tipo,"
    " COALESCE(h.idplc_c, 0) AS idplc_c,"
    " CASE WHEN pc.id IS NULL THEN '' ELSE COALESCE(pc.classf, '') || ' - ' || COALESCE(pc.nome, '') END"
    " AS nomeplc_c,"
    " COALESCE(h.idplc_d, 0) AS idplc_d,"
    " CASE WHEN pd.id IS NULL THEN '' ELSE COALESCE(pd.classf, '') || ' - ' || COALESCE(pd.nome, '') END"
    " AS nomeplc_d,"
    " COALESCE(h.idccusto, 0) AS idccusto,"
    " COALESCE((SELECT cc.nome FROM financeiro.ccusto cc"
    " WHERE cc.cod = h.idccusto AND cc.codemp = :codemp), '') AS nomeccusto,"
    " COALESCE(h.idsetor, 0) AS idsetor, COALESCE(s.nome, '') AS nomesetor,"
    " CASE WHEN h.financeiro THEN 1 ELSE 0 END AS financeiro,"
    " CASE WHEN h.compras THEN 1 ELSE 0 END AS compras,"
    " CASE WHEN h.estoque THEN 1 ELSE 0 END AS estoque,"
    " CASE WHEN h.vendas THEN 1 ELSE 0 END AS vendas"
    " FROM contabilidade.histpad h"
    " LEFT JOIN contabilidade.tb001 pc ON pc.id = h.idplc_c"
    " LEFT JOIN contabilidade.tb001 pd ON pd.id = h.idplc_d"
    " LEFT JOIN geral.setor s ON s.id = h.idsetor";

// Stops after ORDER BY on purpose: it is not a complete statement until an order expression is
// appended.
const char* const kSqlListarHistoricos = SqlJoin<kSqlHistPadColunas, " ORDER BY ">;
// UPPER on both sides makes the search ignore case. The statement adds no wildcards, so :termo has
// to bring its own % signs to match part of a name.
const char* const kSqlListarHistoricosTermo = SqlJoin<kSqlHistPadColunas,
                                                      " WHERE UPPER(h.nome) LIKE UPPER(:termo)"
                                                      " ORDER BY ">;
// Shares its columns with the lists, so a single record has the same shape as a listed one. It
// therefore needs :codemp as well as :cod.
const char* const kSqlObterHistorico = SqlJoin<kSqlHistPadColunas, " WHERE h.cod = :cod">;

// Runs under the advisory lock taken in the statement before, so MAX(cod)
// sees every category committed before the lock was granted. The sequence is
// set to the code used (not yet called), so that it never falls below a code
// written explicitly.
const char* const kSqlInserirHistorico =
    "WITH seq AS ("
    " SELECT COALESCE(pg_get_serial_sequence('contabilidade.histpad', 'cod'),"
    " 'contabilidade.histpad_cod_seq')::regclass AS oid"
    "), codigo AS ("
    " SELECT setval(seq.oid, GREATEST((SELECT COALESCE(MAX(cod), 0) + 1 FROM contabilidade.histpad),"
    " nextval(seq.oid)), false) AS cod"
    " FROM seq"
    ")"
    " INSERT INTO contabilidade.histpad"
    " (cod, nome, tipo, idplc_c, idplc_d, idccusto, idsetor, financeiro, compras, estoque, vendas)"
    " SELECT codigo.cod, :nome, :tipo, NULLIF(CAST(:idplc_c AS integer), 0), NULLIF(CAST(:idplc_d AS integer), 0),"
    " NULLIF(CAST(:idccusto AS integer), 0), NULLIF(CAST(:idsetor AS integer), 0),"
    " :financeiro, :compras, :estoque, :vendas"
    " FROM codigo"
    " RETURNING cod";
// Sets every column except the key, so the bound values must form the whole record. A link of 0 is
// stored as NULL and read back as 0 with an empty name, which makes 0 the value for "none" in both
// directions.
const char* const kSqlAlterarHistorico =
    "UPDATE contabilidade.histpad SET nome = :nome, tipo = :tipo,"
    " idplc_c = NULLIF(CAST(:idplc_c AS integer), 0), idplc_d = NULLIF(CAST(:idplc_d AS integer), 0),"
    " idccusto = NULLIF(CAST(:idccusto AS integer), 0), idsetor = NULLIF(CAST(:idsetor AS integer), 0),"
    " financeiro = :financeiro, compras = :compras, estoque = :estoque, vendas = :vendas"
    " WHERE cod = :cod";
const char* const kSqlExisteHistorico = "SELECT cod FROM contabilidade.histpad WHERE cod = :cod";
// Removes the row itself; no deleted status is kept.
const char* const kSqlExcluirHistorico = "DELETE FROM contabilidade.histpad WHERE cod = :cod";

// The area columns are booleans in the table, but the select returns them as 1 or 0, with NULL
// read as 0.
TRegisterField Area(const char* name) { return RegisterValue(name, TRegisterFieldKind::Flag); }

TRegisterDescriptor Build() {
  TRegisterDescriptor d;
  d.ClassName = "TCommandHistPad";
  d.Module = "histpad";
  d.KeyColumn = "cod";
  d.DataKey = "histpad";
  d.CompanyParam = "codemp";  // only for the cost centre's name
  // Carries the alias h because it must be valid after the open ORDER BY of the list statements.
  d.DefaultOrder = "h.nome";
  d.SqlListar = kSqlListarHistoricos;
  d.SqlListarTermo = kSqlListarHistoricosTermo;
  d.SqlObter = kSqlObterHistorico;
  d.SqlNovo = kSqlInserirHistorico;
  d.SqlAlterar = kSqlAlterarHistorico;
  d.SqlExiste = kSqlExisteHistorico;
  d.SqlExcluir = kSqlExcluirHistorico;
  // Serialises creation, since two inserts running together could otherwise compute the same code.
  // With a highest cod of 41 and a sequence that yields 12, GREATEST picks 42; if the sequence
  // yields 50, it picks 50. As setval gets false, the next nextval returns that same number, and
  // by then MAX(cod) + 1 has moved past it.
  d.CreateLockKey = "contabilidade.histpad.cod";
  // The code comes first as %d and the name second as %s; a new wording must keep that order and
  // those types.
  d.CreatedLine = "histpad.novo | Novo histpad cod=%d nome=%s";
  // Each name must match a :parameter of both the insert and the update.
  d.Fields = {
      RegisterText("nome", "Nome"),
      RegisterText("tipo"),
      RegisterInt("idplc_c"),
      RegisterInt("idplc_d"),
      RegisterInt("idccusto"),
      RegisterInt("idsetor"),
      Area("financeiro"),
      Area("compras"),
      Area("estoque"),
      Area("vendas"),
  };
  d.Msg.Listed = "%d histórico(s) padrão encontrado(s)";
  d.Msg.KeyMissing = "Código do histórico padrão é obrigatório";
  d.Msg.NotFound = "Histórico padrão não encontrado";
  d.Msg.Read = "Histórico padrão obtido com sucesso";
  d.Msg.Created = "Histórico padrão cadastrado com sucesso";
  d.Msg.CreateFailed = "Falha ao cadastrar histórico padrão";
  d.Msg.Changed = "Histórico padrão alterado com sucesso";
  d.Msg.NotChanged = "Histórico padrão não encontrado para alteração";
  d.Msg.Deleted = "Histórico padrão excluído com sucesso";
  d.Msg.NotDeleted = "Histórico padrão não encontrado para exclusão";
  d.Msg.ListFailed = "Erro ao listar históricos padrão: ";
  d.Msg.ReadFailed = "Erro ao obter histórico padrão: ";
  d.Msg.CreateError = "Erro ao cadastrar histórico padrão: ";
  d.Msg.ChangeError = "Erro ao alterar histórico padrão: ";
  d.Msg.DeleteError = "Erro ao excluir histórico padrão: ";
  return d;
}

}  // namespace

// Register() is static, so it can be called here before the base class is constructed.
TCommandHistPad::TCommandHistPad(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager,
                                 std::string token)
    : TCommandRegister(sessionManager, databaseManager, std::move(token), Register()) {}

// Built on the first call, which C++ makes thread-safe for a local static, and then shared by all
// instances. The reference stays valid for the life of the program.
const TRegisterDescriptor& TCommandHistPad::Register() {
  static const TRegisterDescriptor descriptor = Build();
  return descriptor;
}

}  // namespace velmar
