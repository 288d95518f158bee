/*
 * Answers the "estoque." commands over a ledger of stock movements: a balance here is not a stored
 * figure but the sum of qtdent minus the sum of qtdesda in estoque.mvprd. Execute sends a command
 * through kActions to its handler, which settles the company, checks the parameters, runs its
 * statement and moves the rows into the reply. The company comes from the request, from the
 * session, or from the row itself, which MayReach then judges. Movements tied to a sale are
 * refused twice, by the handler's check and by the WHERE of the statement. A balance is corrected
 * by inserting a compensating movement, under a lock and in one transaction.
 */
#include "SQLDBComandos/Estoque/uCommandEstoque.h"

#include "Core/uPlatform.h"
#include "SQLDBComandos/Estoque/uEstoqueApoio.h"
#include "uLogger.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace velmar {

namespace {

// One movement row as the search, the list and the read show it: the
// product must exist, the location may be missing.
const char* const kSqlMovimentoBusca =
    "SELECT m.cod, m.codemp, m.codprd, m.codlcstq, m.codvnd, m.dtacad, m.hrscad,"
    " m.qtdent, m.qtdesda, m.histcmp, m.lote, m.lotefab, m.idsetor, m.codentsdaprd, m.coduser,"
    " p.nome AS prodnome, p.codbrras, l.nome AS locnome,"
    " CASE WHEN m.qtdent > 0 THEN 'Entrada' ELSE 'Saída' END AS entsdanome"
    " FROM estoque.mvprd m"
    " INNER JOIN estoque.prdto p ON p.cod = m.codprd"
    " LEFT JOIN estoque.locstq l ON l.cod = m.codlcstq";
// Shorter column set for the paged list. It ends before any WHERE because ProcessMvListar appends
// the filter, the order and the page; the aliases m and p are part of that contract, since the
// filter text names them.
const char* const kSqlMovimentoLista =
    "SELECT m.cod, m.codprd, m.codlcstq, m.codvnd, m.dtacad,"
    " m.qtdent, m.qtdesda, m.histcmp, m.lote, m.codentsdaprd, m.coduser,"
    " p.nome AS prodnome, p.codbrras, l.nome AS locnome,"
    " CASE WHEN m.qtdent > 0 THEN 'Entrada' ELSE 'Saída' END AS entsdanome"
    " FROM estoque.mvprd m"
    " INNER JOIN estoque.prdto p ON p.cod = m.codprd"
    " LEFT JOIN estoque.locstq l ON l.cod = m.codlcstq";
// Counts with the same filter text as kSqlMovimentoLista. The inner join on the product must stay:
// the filter reads p.nome, and movements without a product have to drop out of the total as they
// do from the list. The location join can be absent because a left join removes no rows and the
// filter does not use l.
const char* const kSqlContarMovimentosLista =
    "SELECT COUNT(*) as total"
    " FROM estoque.mvprd m"
    " INNER JOIN estoque.prdto p ON p.cod = m.codprd";
// Has no company condition, so the row comes back whichever company owns it; the caller must test
// codemp with MayReach before it shows anything.
const char* const kSqlObterMovimento =
    "SELECT m.cod, m.codemp, m.codprd, m.codlcstq, m.coduser, m.codvnd, m.codentsdaprd, m.codhstpd,"
    " m.codprdtcao, m.idajuste, m.idnfe, m.tpmvprdcao, m.dtacad, m.hrscad, m.dtaent,"
    " m.qtdent, m.qtdesda, m.histcmp, m.lote, m.lotefab, m.loteval, m.idsetor,"
    " p.nome AS prodnome, p.codbrras, l.nome AS locnome,"
    " CASE WHEN m.qtdent > 0 THEN 'Entrada' ELSE 'Saída' END AS entsdanome"
    " FROM estoque.mvprd m"
    " INNER JOIN estoque.prdto p ON p.cod = m.codprd"
    " LEFT JOIN estoque.locstq l ON l.cod = m.codlcstq"
    " WHERE m.cod = :cod";
// Read before a change or a deletion: the owner for MayReach, and the two links to a sale that
// decide whether the movement may be touched.
const char* const kSqlVinculoMovimento =
    "SELECT codemp, codvnd, iditensvnd"
    " FROM estoque.mvprd"
    " WHERE cod = :cod";
// Empty texts and zeros stand for "not given": an empty dtaent becomes today, an empty loteval and
// an idsetor of 0 become NULL. NULLIF has to run before the ::date cast, since an empty text does
// not cast to a date. RETURNING hands the new code to ExecuteScalar.
const char* const kSqlInserirMovimento =
    "INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, coduser, dtacad, hrscad, dtaent,"
    " qtdent, qtdesda, histcmp, lote, lotefab, loteval, idsetor)"
    " VALUES (:codemp, :codprd, :codlcstq, :coduser, CURRENT_DATE, NOW(),"
    " COALESCE(NULLIF(:dtaent, '')::date, CURRENT_DATE),"
    " :qtdent, :qtdesda, :histcmp, :lote, :lotefab, NULLIF(:loteval, '')::date, NULLIF(:idsetor, 0))"
    " RETURNING cod";
// A sale's movement is never changed, whatever was checked before.
const char* const kSqlAlterarMovimento =
    "UPDATE estoque.mvprd SET qtdent = :qtdent, qtdesda = :qtdesda, histcmp = :histcmp,"
    " lote = :lote, lotefab = :lotefab, loteval = NULLIF(:loteval, '')::date,"
    " codlcstq = CASE WHEN :codlcstq > 0 THEN :codlcstq ELSE codlcstq END,"
    " codentsdaprd = CASE WHEN :codentsdaprd > 0 THEN :codentsdaprd ELSE codentsdaprd END,"
    " idsetor = NULLIF(:idsetor, 0)"
    " WHERE cod = :cod"
    " AND codvnd IS NULL";
// Repeats the sale conditions that ProcessMvExcluir has already checked, so a link added between
// that read and this statement leaves zero rows deleted and not a sale without its movement.
const char* const kSqlExcluirMovimento =
    "DELETE FROM estoque.mvprd"
    " WHERE cod = :cod"
    " AND codvnd IS NULL"
    " AND iditensvnd IS NULL";
// Renames id to cod in the result, the key name the movement rows of this file also use.
const char* const kSqlListarTiposMovimento = "SELECT id as cod, nome FROM estoque.tpmv ORDER BY nome";

// Ledger balance of one product per location.
const char* const kSqlSaldoPorLocal =
    "SELECT m.codlcstq, l.nome AS locnome,"
    " COALESCE(SUM(m.qtdent), 0) AS total_entrada,"
    " COALESCE(SUM(m.qtdesda), 0) AS total_saida,"
    " COALESCE(SUM(m.qtdent), 0) - COALESCE(SUM(m.qtdesda), 0) AS saldo"
    " FROM estoque.mvprd m"
    " LEFT JOIN estoque.locstq l ON l.cod = m.codlcstq"
    " WHERE m.codemp = :codemp"
    " AND m.codprd = :codprd";
// The product's total, what open documents still mean to move, and the
// balance once they are finalised; pending items count at every location.
const char* const kSqlSaldoTotais =
    "SELECT t.saldo_total, p.entrada AS saldo_pendente_entrada, p.saida AS saldo_pendente_saida,"
    " p.entrada + t.saldo_total - p.saida AS saldo_futuro"
    " FROM (SELECT COALESCE(SUM(m.qtdent), 0) - COALESCE(SUM(m.qtdesda), 0) AS saldo_total"
    "       FROM estoque.mvprd m"
    "       WHERE m.codemp = :codemp AND m.codprd = :codprd{local}) t,"
    " (SELECT COALESCE(SUM(i.qtde) FILTER (WHERE b.staentsda = 'E'), 0) AS entrada,"
    "         COALESCE(SUM(i.qtde) FILTER (WHERE b.staentsda = 'S'), 0) AS saida"
    "  FROM estoque.entsdaprditens i"
    "  INNER JOIN estoque.entsdaprd b ON b.cod = i.codentsdaprd"
    "  WHERE b.codemp = :codemp AND b.staabrfch = 'A' AND i.codprd = :codprd) p";
// The {lista} mark is replaced with comma-separated codes before execution. Grouping starts from
// the movements, so a product that has none yields no row, not a zero balance, and a code listed
// twice still yields one row.
const char* const kSqlSaldoLista =
    "SELECT m.codprd,"
    " COALESCE(SUM(m.qtdent), 0) AS total_entrada,"
    " COALESCE(SUM(m.qtdesda), 0) AS total_saida,"
    " COALESCE(SUM(m.qtdent), 0) - COALESCE(SUM(m.qtdesda), 0) AS saldo"
    " FROM estoque.mvprd m"
    " WHERE m.codemp = :codemp"
    " AND m.codprd IN ({lista})"
    " GROUP BY m.codprd"
    " ORDER BY m.codprd";

// Matches the product's own codemp, so a product registered under another company, or with a NULL
// codemp, counts as not found for the statement of account.
const char* const kSqlProdutoExtrato =
    "SELECT p.cod, p.nome, COALESCE(p.codbrras, '') AS codbrras, COALESCE(p.vlrcustounit, 0) AS vlrcustounit"
    " FROM estoque.prdto p"
    " WHERE p.cod = :codprd"
    " AND p.codemp = :codemp";
// One pass over the product's ledger gives four figures. With 10 in and 4 out before the period, 5
// in and 3 out inside it and 2 in after it, saldo_inicial is 6, saldo_final is 5 + 6 - 3 = 8 and
// saldo_atual is 10, as that one ignores the dates. Both ends of the period are inclusive. A
// filtered SUM over no rows is NULL, which is why each figure is wrapped in COALESCE.
const char* const kSqlTotaisExtrato =
    "SELECT t.saldo_atual, t.saldo_inicial, t.total_entradas, t.total_saidas,"
    " t.total_entradas + t.saldo_inicial - t.total_saidas AS saldo_final"
    " FROM (SELECT COALESCE(SUM(m.qtdent) - SUM(m.qtdesda), 0) AS saldo_atual,"
    "  COALESCE(SUM(m.qtdent) FILTER (WHERE m.dtacad < :dtainicio::date)"
    "   - SUM(m.qtdesda) FILTER (WHERE m.dtacad < :dtainicio::date), 0) AS saldo_inicial,"
    "  COALESCE(SUM(m.qtdent) FILTER (WHERE m.dtacad >= :dtainicio::date AND m.dtacad <= :dtafim::date), 0)"
    "   AS total_entradas,"
    "  COALESCE(SUM(m.qtdesda) FILTER (WHERE m.dtacad >= :dtainicio::date AND m.dtacad <= :dtafim::date), 0)"
    "   AS total_saidas"
    "  FROM estoque.mvprd m"
    "  WHERE m.codemp = :codemp AND m.codprd = :codprd{local}) t";
// Lines of the period with the running balance from the opening balance.
const char* const kSqlLinhasExtrato =
    "WITH ini AS ("
    " SELECT COALESCE(SUM(m.qtdent) - SUM(m.qtdesda), 0) AS saldo"
    " FROM estoque.mvprd m"
    " WHERE m.codemp = :codemp AND m.codprd = :codprd{local} AND m.dtacad < :dtainicio::date)"
    " SELECT m.cod, m.dtacad, TO_CHAR(m.hrscad, 'HH24:MI') AS hrcad,"
    " CASE WHEN m.qtdent > 0 THEN 'E' ELSE 'S' END AS tipo,"
    " CASE WHEN m.qtdent > 0 THEN m.qtdent ELSE m.qtdesda END AS qtde,"
    " m.qtdent, m.qtdesda, COALESCE(m.histcmp, '') AS histcmp, m.codlcstq,"
    " COALESCE(l.nome, 'Padrão') AS locnome, COALESCE(m.codvnd, 0) AS codvnd,"
    " SUM(m.qtdent - m.qtdesda) OVER w AS delta_acum,"
    " ini.saldo + SUM(m.qtdent - m.qtdesda) OVER w AS saldo_acumulado"
    " FROM estoque.mvprd m"
    " LEFT JOIN estoque.locstq l ON l.cod = m.codlcstq"
    " CROSS JOIN ini"
    " WHERE m.codemp = :codemp AND m.codprd = :codprd{local}"
    " AND m.dtacad >= :dtainicio::date AND m.dtacad <= :dtafim::date"
    " WINDOW w AS (ORDER BY m.dtacad, m.hrscad, m.cod ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)"
    " ORDER BY m.dtacad, m.hrscad, m.cod";

// Balance of the product over every location of the company, and how far it
// is from the wanted one, both in the database's exact numbers.
const char* const kSqlSaldoParaAjuste =
    "SELECT s.sld, :desejado::numeric - s.sld AS ajuste"
    " FROM (SELECT COALESCE(SUM(qtdent) - SUM(qtdesda), 0) AS sld"
    "       FROM estoque.mvprd"
    "       WHERE codprd = :codprd AND codemp = :codemp) s";
// Turns the signed difference into the ledger's two non-negative columns: an ajuste of 6 is
// written as qtdent 6 and qtdesda 0, one of -3 as qtdent 0 and qtdesda 3. The sign must not reach
// the columns, because the balance subtracts qtdesda.
const char* const kSqlInserirAjuste =
    "INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, coduser, dtacad, hrscad, histcmp, qtdent, qtdesda)"
    " VALUES (:codemp, :codprd, :codlcstq, :coduser, CURRENT_DATE, NOW(), :histcmp,"
    " CASE WHEN :ajuste > 0 THEN :ajuste ELSE 0 END,"
    " CASE WHEN :ajuste > 0 THEN 0 ELSE -:ajuste END)"
    " RETURNING cod";

// Finds the owner of a document for DocumentCompany; it judges nothing about access.
const char* const kSqlEmpresaDocumento = "SELECT codemp FROM estoque.entsdaprd WHERE cod = :cod";

// Differences below this, in either direction, count as no difference. Against a balance of 10, a
// wanted 10.00005 writes no movement, while 10.001 does.
constexpr double kAjusteMinimo = 0.0001;

// Replaces each occurrence, which matters for kSqlLinhasExtrato: it carries {local} twice, and a
// mark left behind would break the statement. The token must not be empty, as an empty one matches
// at each position and the loop would not end.
std::string Replace(std::string text, std::string_view token, const std::string& with) {
  // The search resumes after the inserted text, so a replacement that itself contains the token is
  // not expanded again.
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + with.size()))
    text.replace(at, token.size(), with);
  return text;
}

// The location filter of the balance statements, when one is named.
std::string ComLocal(const char* sql, int32_t codlcstq) {
  // The inserted condition names :codlcstq, so the caller must bind that parameter under the same
  // test, codlcstq > 0. The statement must also call the movement table m. With no location, the
  // mark simply disappears and the figures span all locations.
  return Replace(sql, "{local}", codlcstq > 0 ? " AND m.codlcstq = :codlcstq" : "");
}

// Reads a figure from a result row with 0.0 as the fallback. Sums are left to the database, and
// the doubles read here serve for the reply, the log and the adjustment.
double Num(const json::object& row, std::string_view key) { return JFloat(row, key, 0.0); }

// One element of "produtos" as a product code: a whole number, or a text
// holding one.
int64_t CodigoProduto(const json::value& v) {
  // The order of the tests follows how JSON numbers are held: a signed integer is taken as it is,
  // and an unsigned one only when it fits int64_t, since a larger value would change in the cast.
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v.get_uint64());
  // Accepts a double such as 42.0 but not 42.5. The bound of 9e15 stays below 2^53, up to which a
  // double holds each whole number exactly; it also rejects infinity, and NaN fails the comparison
  // with its own truncation.
  if (v.is_double() && std::trunc(v.get_double()) == v.get_double() && std::fabs(v.get_double()) < 9e15)
    return static_cast<int64_t>(v.get_double());
  // Spaces around the number are allowed, other characters are not: " 42 " gives 42, while "42a"
  // stops the parser at the a, so end is not the end of the text and the value is refused. A
  // number too large for int64_t sets ec and is refused as well.
  if (v.is_string()) {
    const std::string t = Trim(v.get_string());
    int64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (!t.empty() && ec == std::errc() && end == t.data() + t.size()) return n;
  }
  // Reached by null, booleans, arrays, fractions and texts that are not a number. Throwing rejects
  // the whole list, so a caller is not given balances with one product silently left out.
  throw std::runtime_error("código de produto inválido: " + JsonToCompact(v));
}

// Ties a command name to its handler and to the lead-in of its error message. A handler with no
// row here cannot be reached through Execute, which answers its command as unrecognised.
constexpr TCommandBase::TAction<TCommandEstoque> kActions[] = {
    {"estoque.mvbuscar", &TCommandEstoque::ProcessMvBuscar, "Erro ao buscar movimentos: "},
    {"estoque.mvobter", &TCommandEstoque::ProcessMvObter, "Erro ao obter movimento: "},
    {"estoque.mvnovo", &TCommandEstoque::ProcessMvNovo, "Erro ao registrar movimento: "},
    {"estoque.mvalterar", &TCommandEstoque::ProcessMvAlterar, "Erro ao alterar movimento: "},
    {"estoque.mvlistar", &TCommandEstoque::ProcessMvListar, "Erro ao listar movimentos: "},
    {"estoque.mvexcluir", &TCommandEstoque::ProcessMvExcluir, "Erro ao excluir movimento: "},
    {"estoque.saldo", &TCommandEstoque::ProcessSaldo, "Erro ao obter saldo: "},
    {"estoque.saldolista", &TCommandEstoque::ProcessSaldoLista, "Erro ao obter saldos: "},
    {"estoque.extrato", &TCommandEstoque::ProcessExtrato, "Erro no extrato: "},
    {"estoque.locbuscar", &TCommandEstoque::ProcessLocBuscar, "Erro ao buscar locais: "},
    {"estoque.locobter", &TCommandEstoque::ProcessLocObter, "Erro ao obter local: "},
    {"estoque.locnovo", &TCommandEstoque::ProcessLocNovo, "Erro ao cadastrar local: "},
    {"estoque.localterar", &TCommandEstoque::ProcessLocAlterar, "Erro ao alterar local: "},
    {"estoque.loclistar", &TCommandEstoque::ProcessLocListar, "Erro ao listar locais: "},
    {"estoque.locexcluir", &TCommandEstoque::ProcessLocExcluir, "Erro ao excluir local: "},
    {"estoque.ajustarsaldo", &TCommandEstoque::ProcessAjustarSaldo, "Erro ao ajustar saldo: "},
    {"estoque.entsdalistar", &TCommandEstoque::ProcessEntSdaListar, "Erro ao listar tipos: "},
    {"estoque.doclistar", &TCommandEstoque::ProcessDocListar, "Erro ao listar documentos: "},
    {"estoque.doccriar", &TCommandEstoque::ProcessDocCriar, "Erro ao criar documento: "},
    {"estoque.docexcluir", &TCommandEstoque::ProcessDocExcluir, "Erro ao excluir documento: "},
    {"estoque.docfinalizar", &TCommandEstoque::ProcessDocFinalizar, "Erro ao finalizar documento: "},
    {"estoque.docdesfin", &TCommandEstoque::ProcessDocDesfin, "Erro ao desfazer finalização: "},
    {"estoque.docitens", &TCommandEstoque::ProcessDocItensObter, "Erro ao obter itens: "},
    {"estoque.docitemadd", &TCommandEstoque::ProcessDocItemAdd, "Erro ao salvar item: "},
    {"estoque.docitemdel", &TCommandEstoque::ProcessDocItemDel, "Erro ao remover item: "},
};

}  // namespace

// An empty result from Dispatch means that no row of kActions carries the command. A handler's own
// reply, a refusal included, is returned as it is, and the invalid-command status is kept for
// unknown names.
TServerResponsePtr TCommandEstoque::Execute(const std::string& command, const json::object& params) {
  Logger().Debug("TCommandEstoque.Execute: " + LogValue(command));
  if (TServerResponsePtr r = Dispatch(command, params, kActions)) return r;
  Logger().Warning("Comando inválido em estoque: " + LogValue(command));
  return Reply(TRequestStatus::rsInvalidCommand, "Comando não reconhecido: " + command);
}

// The session's own company passes without a further question; another one is left to
// CanEnterCompany. The test for a positive number keeps a row whose codemp reads as 0 from
// matching a session that has no company set.
bool TCommandEstoque::MayReach(int32_t company) {
  if (company > 0 && company == CurrentCompanyID) return true;
  return CanEnterCompany(company);
}

// Returns false when the document does not exist and then leaves company untouched, so the result
// must be tested before company is used. True says that the document was found, not that the
// session may reach it; that is for MayReach.
bool TCommandEstoque::DocumentCompany(int32_t doc, int32_t& company) {
  const json::array rows = ExecuteQuery(kSqlEmpresaDocumento, {"cod", doc});
  if (rows.empty()) return false;
  company = static_cast<int32_t>(JInt(rows.front().as_object(), "codemp", 0));
  return true;
}

// ---- Movements -----------------------------------------------------------------

TServerResponsePtr TCommandEstoque::ProcessMvBuscar(const json::object& params) {
  // This reply serves the early return alone: RequestCompany gets it to fill when it does not
  // grant a company. Past that point the handler builds a fresh reply.
  auto reply = std::make_unique<TServerResponse>();
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", *reply, codemp)) return reply;
  const int32_t codprd = EstoqueInt(params, "codprd");
  const int32_t codvnd = EstoqueInt(params, "codvnd");
  const std::string dtainicio = EstoqueText(params, "dtainicio");
  const std::string dtafim = EstoqueText(params, "dtafim");
  EstoqueDebug("estoque.mvbuscar | codemp=%d | codprd=%d | codvnd=%d", codemp, codprd, codvnd);
  // Demands a filter that narrows the ledger. A dtafim alone does not count, as it would still
  // leave the whole past open.
  if (codprd == 0 && codvnd == 0 && dtainicio.empty())
    return Refusal("Informe codprd, codvnd ou dtainicio para buscar movimentos");

  // Each optional condition is added together with its parameter, so the names in the text and the
  // names bound stay in step. A new filter has to add both in the same branch.
  std::string sql = std::string(kSqlMovimentoBusca) + " WHERE m.codemp = :codemp";
  TSqlParams p{"codemp", codemp};
  if (codprd > 0) {
    sql += " AND m.codprd = :codprd";
    p.insert(p.end(), {"codprd", codprd});
  }
  if (codvnd > 0) {
    sql += " AND m.codvnd = :codvnd";
    p.insert(p.end(), {"codvnd", codvnd});
  }
  if (!dtainicio.empty()) {
    // The date travels as text and is parsed by the database, so a text that is not a date makes
    // the statement fail; it does not widen the search.
    sql += " AND m.dtacad >= :dtainicio::date";
    p.insert(p.end(), {"dtainicio", dtainicio});
  }
  if (!dtafim.empty()) {
    sql += " AND m.dtacad <= :dtafim::date";
    p.insert(p.end(), {"dtafim", dtafim});
  }
  // Newest first, then cut at 200. The count in the reply is therefore the number of rows
  // returned: with 350 matches it says 200.
  sql += " ORDER BY m.dtacad DESC, m.hrscad DESC LIMIT 200";
  TRowListPtr items = ExecuteRows(sql, p);
  // Counted before the rows are moved into the reply, since items is empty afterwards.
  const int64_t n = RowCount(items);
  EstoqueDebug("estoque.mvbuscar retornou %d registros", n);
  return ListReply(EstoqueFormat("%d movimento(s) encontrado(s)", n), std::move(items));
}

TServerResponsePtr TCommandEstoque::ProcessMvObter(const json::object& params) {
  const int32_t cod = EstoqueInt(params, "cod");
  EstoqueDebug("estoque.mvobter | cod=%d", cod);
  if (cod <= 0) return Refusal("Código do movimento é obrigatório");
  json::array rows = ExecuteQuery(kSqlObterMovimento, {"cod", cod});
  // The emptiness test must come first, because front() needs a row. A movement of a company out
  // of reach gets the same answer as one that does not exist, so the reply does not reveal that
  // the code is in use.
  if (rows.empty() || !MayReach(static_cast<int32_t>(JInt(rows.front().as_object(), "codemp", 0))))
    return Refusal("Movimento não encontrado");
  return Ok("Movimento obtido com sucesso", {{"movimento", std::move(rows.front())}});
}

// Records a manual movement, with today as its registration date and the session's user as its
// author. It sets no sale or document link, so ProcessMvAlterar and ProcessMvExcluir can later
// change or delete it.
TServerResponsePtr TCommandEstoque::ProcessMvNovo(const json::object& params) {
  auto reply = std::make_unique<TServerResponse>();
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", *reply, codemp)) return reply;
  const int32_t codprd = EstoqueInt(params, "codprd");
  const int32_t codlcstq = EstoqueInt(params, "codlcstq");
  const double qtdent = EstoqueNum(params, "qtdent");
  const double qtdesda = EstoqueNum(params, "qtdesda");
  EstoqueDebug("estoque.mvnovo | codemp=%d | codprd=%d | codlcstq=%d | qtdent=%g | qtdesda=%g", codemp, codprd,
               codlcstq, qtdent, qtdesda);
  if (codprd <= 0) return Refusal("Produto é obrigatório");
  if (codlcstq <= 0) return Refusal("Local de estoque é obrigatório");
  // Written as !(x > 0) and not as x <= 0, so that NaN, for which both comparisons are false,
  // counts as not given.
  if (!(qtdent > 0) && !(qtdesda > 0))
    return Refusal("Informe qtdent (entrada) ou qtdesda (saída) com valor maior que zero");

  // clang-format off
  const TSqlValue cod = ExecuteScalar(
      kSqlInserirMovimento,
      {"codemp", codemp, "codprd", codprd, "codlcstq", codlcstq, "coduser", CurrentUserID, "dtaent",
       EstoqueText(params, "dtaent"), "qtdent", qtdent, "qtdesda", qtdesda, "histcmp", EstoqueText(params, "histcmp"),
       "lote", EstoqueText(params, "lote"), "lotefab", EstoqueText(params, "lotefab"), "loteval",
       EstoqueText(params, "loteval"), "idsetor", EstoqueInt(params, "idsetor")});
  // clang-format on
  if (cod.AsInt() <= 0) return Refusal("Falha ao registrar movimento");
  // Reached only once the insert has returned a code, so a refused movement leaves no audit entry.
  LogAudit("estoque.mvnovo", params);
  EstoqueInfo("estoque.mvnovo | cod=%d | prd=%d | ent=%g | sda=%g", cod.AsInt(), codprd, qtdent, qtdesda);
  return Ok("Movimento registrado com sucesso",
            {{"cod", cod.AsInt()}, {"codprd", codprd}, {"qtdent", qtdent}, {"qtdesda", qtdesda}});
}

// Overwrites the movement, it does not patch it: quantities, history and lot fields take what the
// request yields, so an empty lote clears the stored one, and an empty loteval or an idsetor of 0
// becomes NULL. Just codlcstq and codentsdaprd keep their stored value when the request gives none
// above zero. Product, company and registration date are not changed.
TServerResponsePtr TCommandEstoque::ProcessMvAlterar(const json::object& params) {
  const int32_t cod = EstoqueInt(params, "cod");
  EstoqueDebug("estoque.mvalterar | cod=%d", cod);
  if (cod <= 0) return Refusal("Código do movimento é obrigatório");
  const json::array rows = ExecuteQuery(kSqlVinculoMovimento, {"cod", cod});
  if (rows.empty()) return Refusal("Movimento não encontrado");
  const json::object& row = rows.front().as_object();
  if (!MayReach(static_cast<int32_t>(JInt(row, "codemp", 0)))) return Refusal("Movimento não encontrado");
  // Gives the precise reason before anything is written. The UPDATE then asks for codvnd IS NULL,
  // which is stricter: a row holding codvnd 0 passes here but changes no row there, and ends in
  // the general refusal.
  if (JInt(row, "codvnd", 0) >= 1) return Refusal("Não é permitido alterar movimentos vinculados a vendas");
  const double qtdent = EstoqueNum(params, "qtdent");
  const double qtdesda = EstoqueNum(params, "qtdesda");
  if (!(qtdent > 0) && !(qtdesda > 0)) return Refusal("Informe qtdent ou qtdesda com valor maior que zero");

  // clang-format off
  const int32_t changed = ExecuteCommand(
      kSqlAlterarMovimento,
      {"qtdent", qtdent, "qtdesda", qtdesda, "histcmp", EstoqueText(params, "histcmp"), "lote",
       EstoqueText(params, "lote"), "lotefab", EstoqueText(params, "lotefab"), "loteval",
       EstoqueText(params, "loteval"), "codlcstq", EstoqueInt(params, "codlcstq"), "codentsdaprd",
       EstoqueInt(params, "codentsdaprd"), "idsetor", EstoqueInt(params, "idsetor"), "cod", cod});
  // clang-format on
  if (changed == 0) return Refusal("Movimento não encontrado ou não pode ser alterado");
  LogAudit("estoque.mvalterar", params);
  EstoqueInfo("estoque.mvalterar | cod=%d alterado", cod);
  return Ok("Movimento alterado com sucesso", {{"cod", cod}});
}

// Runs two statements over one filter, a count of all matches and then the requested page, so the
// client can work out how many pages there are.
TServerResponsePtr TCommandEstoque::ProcessMvListar(const json::object& params) {
  auto reply = std::make_unique<TServerResponse>();
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", *reply, codemp)) return reply;
  const int32_t codprd = EstoqueInt(params, "codprd");
  const int32_t codlcstq = EstoqueInt(params, "codlcstq");
  const std::string dtainicio = EstoqueText(params, "dtainicio");
  const std::string dtafim = EstoqueText(params, "dtafim");
  const std::string busca = EstoqueText(params, "busca");
  int32_t pagina = EstoqueInt(params, "pagina", 1);
  int32_t limite = EstoqueInt(params, "limite", 50);
  if (pagina < 1) pagina = 1;
  // Caps the page size, so one request cannot pull more than 500 rows.
  if (limite > 500) limite = 500;
  // Widened to 64 bits before the multiplication, because a high page number times the limit can
  // exceed 32 bits. Page 3 with a limit of 50 skips (3 - 1) * 50 = 100 rows.
  const int64_t offset = static_cast<int64_t>(pagina - 1) * limite;
  EstoqueDebug("estoque.mvlistar | codemp=%d | pagina=%d | busca=%s", codemp, pagina, busca);

  std::string filtro = " WHERE m.codemp = :codemp AND LOWER(p.nome) LIKE :busca";
  // The name condition is part of the filter even without a search; then the pattern is a bare
  // "%", which fits any name that is not NULL. With a search, both sides are lowercased: "Café"
  // becomes "%café%" and matches inside the name.
  TSqlParams p{"codemp", codemp, "busca",
               busca.empty() ? std::string("%") : std::string("%").append(ToLower(busca)).append("%")};
  if (codprd > 0) {
    filtro += " AND m.codprd = :codprd";
    p.insert(p.end(), {"codprd", codprd});
  }
  if (codlcstq > 0) {
    filtro += " AND m.codlcstq = :codlcstq";
    p.insert(p.end(), {"codlcstq", codlcstq});
  }
  if (!dtainicio.empty()) {
    filtro += " AND m.dtacad >= :dtainicio::date";
    p.insert(p.end(), {"dtainicio", dtainicio});
  }
  if (!dtafim.empty()) {
    filtro += " AND m.dtacad <= :dtafim::date";
    p.insert(p.end(), {"dtafim", dtafim});
  }
  // Must run before limite and offset join p: the count statement has no such parameters, and the
  // total has to cover all pages.
  const int64_t total = ExecuteScalar(kSqlContarMovimentosLista + filtro, p).AsInt64();
  p.insert(p.end(), {"limite", limite, "offset", offset});
  TRowListPtr items = ExecuteRows(
      std::string(kSqlMovimentoLista) + filtro + " ORDER BY m.dtacad DESC, m.hrscad DESC LIMIT :limite OFFSET :offset",
      p);
  const auto n = static_cast<int64_t>(items->Count());
  EstoqueDebug("estoque.mvlistar retornou %d de %d", n, total);
  return PageReply(EstoqueFormat("%d de %d movimento(s)", n, total), std::move(items), total, pagina, limite);
}

// Checks in the order existence, reach, sale link and sale item link, so each refusal can name its
// cause. The item link is tested separately because a row may carry iditensvnd without codvnd.
TServerResponsePtr TCommandEstoque::ProcessMvExcluir(const json::object& params) {
  const int32_t cod = EstoqueInt(params, "cod");
  EstoqueDebug("estoque.mvexcluir | cod=%d", cod);
  if (cod <= 0) return Refusal("Código do movimento é obrigatório");
  const json::array rows = ExecuteQuery(kSqlVinculoMovimento, {"cod", cod});
  if (rows.empty()) return Refusal("Movimento não encontrado");
  const json::object& row = rows.front().as_object();
  if (!MayReach(static_cast<int32_t>(JInt(row, "codemp", 0)))) return Refusal("Movimento não encontrado");
  if (JInt(row, "codvnd", 0) >= 1) return Refusal("Não é permitido excluir movimentos vinculados a vendas");
  if (JInt(row, "iditensvnd", 0) >= 1) return Refusal("Não é permitido excluir movimentos vinculados a itens de venda");
  // Zero rows means the movement vanished or gained a link after the read above, or holds a 0
  // where the statement wants NULL.
  if (ExecuteCommand(kSqlExcluirMovimento, {"cod", cod}) == 0) return Refusal("Movimento não pode ser excluído");
  LogAudit("estoque.mvexcluir", params);
  EstoqueInfo("estoque.mvexcluir | cod=%d excluído", cod);
  return Ok("Movimento excluído com sucesso", {{"cod", cod}});
}

// Takes no parameters and applies no company filter: the movement types are one list shared by all
// companies.
TServerResponsePtr TCommandEstoque::ProcessEntSdaListar(const json::object& /*params*/) {
  TRowListPtr items = ExecuteRows(kSqlListarTiposMovimento);
  auto r = Ok(EstoqueFormat("%d tipo(s)", static_cast<int64_t>(items->Count())));
  // Adding the rows takes them out of items, so the count in the message has to be formed before
  // this.
  r->AddWireMember("items", std::move(items));
  return r;
}

// ---- Balances ------------------------------------------------------------------

TServerResponsePtr TCommandEstoque::ProcessSaldo(const json::object& params) {
  auto reply = std::make_unique<TServerResponse>();
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", *reply, codemp)) return reply;
  const int32_t codprd = EstoqueInt(params, "codprd");
  const int32_t codlcstq = EstoqueInt(params, "codlcstq");
  EstoqueDebug("estoque.saldo | codprd=%d | codlcstq=%d", codprd, codlcstq);
  if (codprd <= 0) return Refusal("Código do produto é obrigatório");

  TSqlParams p{"codemp", codemp, "codprd", codprd};
  // Bound under the same test that puts :codlcstq into both statements; the two must change
  // together.
  if (codlcstq > 0) p.insert(p.end(), {"codlcstq", codlcstq});
  std::string sqlLocais = kSqlSaldoPorLocal;
  // With a location named, the rows all belong to it, so the order by name is left out.
  sqlLocais += codlcstq > 0 ? " AND m.codlcstq = :codlcstq GROUP BY m.codlcstq, l.nome"
                            : " GROUP BY m.codlcstq, l.nome ORDER BY l.nome";
  TRowListPtr porLocal = ExecuteRows(sqlLocais, p);
  // Both halves of this statement are aggregates without GROUP BY, so one row comes back even for
  // a product with no movements, and front() has something to read. With a total of 10, open
  // entries of 5 and open exits of 3, saldo_futuro is 5 + 10 - 3 = 12.
  const json::array totais = ExecuteQuery(ComLocal(kSqlSaldoTotais, codlcstq), p);
  const json::object& t = totais.front().as_object();
  const double saldoTotal = Num(t, "saldo_total");
  EstoqueDebug("estoque.saldo | codprd=%d saldo=%g", codprd, saldoTotal);
  auto r = Ok(EstoqueFormat("Saldo do produto: %g", saldoTotal),
              {{"codprd", codprd},
               {"saldo_total", saldoTotal},
               {"saldo_pendente_entrada", Num(t, "saldo_pendente_entrada")},
               {"saldo_pendente_saida", Num(t, "saldo_pendente_saida")},
               {"saldo_futuro", Num(t, "saldo_futuro")}});
  r->AddWireMember("por_local", std::move(porLocal));
  return r;
}

TServerResponsePtr TCommandEstoque::ProcessSaldoLista(const json::object& params) {
  auto reply = std::make_unique<TServerResponse>();
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", *reply, codemp)) return reply;
  const json::array* produtos = JArr(params, "produtos");
  EstoqueDebug("estoque.saldolista | codemp=%d | produtos=%s", codemp,
               produtos ? JsonToCompact(*produtos) : std::string());
  if (!produtos) return Refusal("Array \"produtos\" com os códigos é obrigatório");
  // Answered without the database, since an empty IN () is not valid SQL.
  if (produtos->empty()) return Ok("0 saldos retornados", {{"items", json::array()}});

  // Only whole numbers reach the text of the statement.
  std::string lista;
  // Builds the text for the {lista} mark: [3, "7"] becomes "3,7". The codes are written into the
  // statement and not bound, so what goes in must come from CodigoProduto and std::to_string,
  // never from the raw element.
  for (const json::value& v : *produtos) {
    if (!lista.empty()) lista += ",";
    lista += std::to_string(CodigoProduto(v));
  }
  TRowListPtr items = ExecuteRows(Replace(kSqlSaldoLista, "{lista}", lista), {"codemp", codemp});
  const int64_t n = RowCount(items);
  EstoqueDebug("estoque.saldolista retornou %d registros", n);
  return ListReply(EstoqueFormat("%d saldo(s) retornado(s)", n), std::move(items));
}

// Works on the session's company alone; a codemp in the request is not read. The opening balance,
// the totals and the lines share the same company, product, location and dates, so they describe
// the same stretch of the ledger.
TServerResponsePtr TCommandEstoque::ProcessExtrato(const json::object& params) {
  const int32_t codemp = CurrentCompanyID;
  const int32_t codprd = EstoqueInt(params, "codprd");
  const int32_t codlcstq = EstoqueInt(params, "codlcstq");
  std::string dtainicio = EstoqueText(params, "dtainicio");
  std::string dtafim = EstoqueText(params, "dtafim");
  // The 01 in the pattern is literal, so a missing start becomes the first day of the current
  // month, and a missing end becomes today. The dates used go back in the reply, which lets the
  // client see the period applied.
  if (dtainicio.empty()) dtainicio = FormatNow("yyyy-mm-01");
  if (dtafim.empty()) dtafim = FormatNow("yyyy-mm-dd");
  EstoqueDebug("estoque.extrato | codprd=%d | dtainicio=%s | dtafim=%s", codprd, dtainicio, dtafim);
  if (codprd <= 0) return Refusal("Informe o produto (codprd)");

  // Read before the ledger, both to refuse a product that is not the company's and to supply the
  // name, barcode and unit cost for the reply.
  json::array produto = ExecuteQuery(kSqlProdutoExtrato, {"codprd", codprd, "codemp", codemp});
  if (produto.empty()) return Refusal("Produto não encontrado");

  TSqlParams p{"codemp", codemp, "codprd", codprd, "dtainicio", dtainicio, "dtafim", dtafim};
  if (codlcstq > 0) p.insert(p.end(), {"codlcstq", codlcstq});
  // An aggregate without GROUP BY, so there is a row of zeros even when the product has never
  // moved.
  const json::array totais = ExecuteQuery(ComLocal(kSqlTotaisExtrato, codlcstq), p);
  const json::object& t = totais.front().as_object();
  TRowListPtr linhas = ExecuteRows(ComLocal(kSqlLinhasExtrato, codlcstq), p);
  const auto n = static_cast<int64_t>(linhas->Count());
  EstoqueDebug("estoque.extrato | produto=%d | %d linhas", codprd, n);

  const double saldoInicial = Num(t, "saldo_inicial");
  const double entradas = Num(t, "total_entradas");
  const double saidas = Num(t, "total_saidas");
  // Carries the same figures as the top level of the reply, plus saldo_final, which is found here
  // alone.
  json::object rodape{{"saldo_inicial", saldoInicial},
                      {"total_entradas", entradas},
                      {"total_saidas", saidas},
                      {"saldo_final", Num(t, "saldo_final")}};
  auto r = Ok(EstoqueFormat("%d movimentação(ões)", n), {{"produto", std::move(produto.front())},
                                                         {"saldo_atual", Num(t, "saldo_atual")},
                                                         {"saldo_inicial", saldoInicial},
                                                         {"total_entradas", entradas},
                                                         {"total_saidas", saidas},
                                                         {"dtainicio", dtainicio},
                                                         {"dtafim", dtafim}});
  r->AddWireMember("linhas", std::move(linhas));
  JAdd(r->Data, "rodape", std::move(rodape));
  JAdd(r->Data, "total_linhas", n);
  return r;
}

// Sets a balance by writing the difference as one movement. The balance compared is that of all
// locations, while the movement is booked whole at codlcstq, or 1 when none is given. With 10 at
// one location, 4 at another and a wanted 20, the chosen location receives an entry of 6.
TServerResponsePtr TCommandEstoque::ProcessAjustarSaldo(const json::object& params) {
  auto reply = std::make_unique<TServerResponse>();
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", *reply, codemp)) return reply;
  const int32_t codprd = EstoqueInt(params, "codprd");
  const int32_t codlcstq = EstoqueInt(params, "codlcstq", 1);
  const double desejado = EstoqueNum(params, "slddesejado");
  const std::string motivo = EstoqueText(params, "motivo");
  if (codprd <= 0) return Refusal("Código do produto é obrigatório");

  // Two adjustments of one product must not both start from the same balance.
  TTransactionScope scope(*this);
  // Taken inside the transaction and before the balance is read; after the read, two requests
  // could both compute the same difference and book it twice. The key holds company and product
  // but no location, because the balance spans them all.
  LockKey(EstoqueFormat("estoque.ajustarsaldo.%d.%d", codemp, codprd));
  const json::array rows =
      ExecuteQuery(kSqlSaldoParaAjuste, {"desejado", desejado, "codprd", codprd, "codemp", codemp});
  const json::object& row = rows.front().as_object();
  const double atual = Num(row, "sld");
  const double ajuste = Num(row, "ajuste");
  // Leaves without a commit, as nothing has been written. This also keeps rows with both
  // quantities at zero out of the ledger.
  if (std::fabs(ajuste) < kAjusteMinimo)
    return Ok("Saldo já está correto. Nenhum ajuste necessário.",
              {{"saldo_atual", atual}, {"saldo_desejado", desejado}, {"ajuste", 0.0}});

  // The reason given by the user becomes the movement's history; without one, the text tells the
  // direction, so the row can still be recognised as an adjustment.
  const std::string historico =
      !motivo.empty() ? motivo : (ajuste > 0 ? "Ajuste positivo de saldo" : "Ajuste negativo de saldo");
  // clang-format off
  ExecuteQuery(kSqlInserirAjuste, {"codemp", codemp, "codprd", codprd, "codlcstq", codlcstq, "coduser",
                                   CurrentUserID, "histcmp", historico, "ajuste", ajuste});
  // clang-format on
  scope.Commit();
  // Placed after the commit, so an adjustment that fails on the way leaves no audit entry for a
  // change that never took effect.
  LogAudit("estoque.ajustarsaldo", params);
  EstoqueInfo("estoque.ajustarsaldo | prd=%d | atual=%g | desejado=%g | ajuste=%g", codprd, atual, desejado, ajuste);
  // The new balance reported is the wanted value itself, not a second reading of the ledger.
  return Ok(EstoqueFormat("Saldo ajustado: %g → %g (ajuste: %g)", atual, desejado, ajuste),
            {{"saldo_anterior", atual},
             {"saldo_novo", desejado},
             {"ajuste", ajuste},
             {"tipo", ajuste > 0 ? "entrada" : "saida"}});
}

}  // namespace velmar
