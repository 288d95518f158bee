/*
 * Lists, creates, changes and deletes a company's price tables and reads the rules of one table.
 * Execute picks the handler by command name, and each handler does its work inside RunAction with
 * its own error prefix. Listing, creating, changing and deleting first obtain the company through
 * RequestCompany and stop if it refuses. Create and change take their columns from CamposTabela,
 * so a new column has to be added there and in both the INSERT and the UPDATE. The three writing
 * handlers call LogAudit only after their statement has succeeded.
 */
#include "SQLDBComandos/uCommandTbPrc.h"

#include "Core/uPlatform.h"
#include "SQLDBComandos/uAcessoEmpresa.h"
#include "uLogger.h"

#include <fmt/format.h>

namespace velmar {

namespace {

// Ends in a blank and without ORDER BY, because ProcessListar appends the optional search
// condition and then the ordering. COALESCE gives the reader 0, blank or false in place of NULL.
const char* const kSqlListarTabelas =
    "SELECT t.cod, t.nome, COALESCE(t.dscmax, 0) AS dscmax, COALESCE(t.tipvlr, '') AS tipvlr,"
    " COALESCE(t.updvlr, 0) AS updvlr, COALESCE(t.tipfnc, 0) AS tipfnc, COALESCE(t.tipvlr2, '') AS tipvlr2,"
    " COALESCE(t.updvlr2, 0) AS updvlr2, COALESCE(t.tipfnc2, 0) AS tipfnc2,"
    " COALESCE(t.calcpeso, FALSE) AS calcpeso,"
    " (SELECT COUNT(*) FROM estoque.prdprc pp WHERE pp.codtbprc = t.cod) AS qtd_produtos"
    " FROM estoque.tbprc t"
    " WHERE t.codemp = :codemp ";
// Starts with AND, so it can only follow the WHERE of the list query, and ends in a blank for the
// ORDER BY that comes after it.
const char* const kSqlCondicaoBusca = "AND LOWER(t.nome) LIKE LOWER(:busca) ";

// Returns the stored kinds in the _cod columns and their labels beside them: tipvlr 'C' with
// tipfnc 0 reads "Adicionar" and "R$". The LEFT JOINs keep a rule that has no matching payment
// row, with a blank name.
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

// Numbers run per company: a highest code of 7 gives 8, and a company without tables starts at 1.
const char* const kSqlProximoCodTabela =
    "SELECT COALESCE(MAX(cod),0)+1"
    " FROM estoque.tbprc"
    " WHERE codemp = :codemp";

const char* const kSqlInserirTabela =
    "INSERT INTO estoque.tbprc (codemp, cod, nome, dscmax, tipvlr, updvlr, tipfnc, tipvlr2, updvlr2,"
    " tipfnc2, calcpeso)"
    " VALUES (:codemp, :cod, :nome, :dscmax, :tipvlr, :updvlr, :tipfnc, :tipvlr2, :updvlr2, :tipfnc2,"
    " :calcpeso)";

// The company and the code only select the row and are never changed here, so prices and rules
// that refer to the code keep their table.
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

// The table fields of create and change; the two kinds are stored as sent.
TSqlParams CamposTabela(const json::object& p, const std::string& nome) {
  // A field missing from the request takes the default given here. The UPDATE sets all of these
  // columns, so a change sent without dscmax stores 0 instead of keeping the old value. The names
  // must match the placeholders in both statements; codemp and cod are added by the callers.
  return {"nome",    nome,
          "dscmax",  JFloat(p, "dscmax", 0),
          "tipvlr",  JStr(p, "tipvlr", "C"),
          "updvlr",  JFloat(p, "updvlr", 0),
          "tipfnc",  ParamInt(p, "tipfnc", 0),
          "tipvlr2", JStr(p, "tipvlr2", "C"),
          "updvlr2", JFloat(p, "updvlr2", 0),
          "tipfnc2", ParamInt(p, "tipfnc2", 0),
          "calcpeso", JBool(p, "calcpeso", false)};
}

}  // namespace

TServerResponsePtr TCommandTbPrc::Execute(const std::string& command, const json::object& params) {
  Logger().Debug("TCommandTbPrc.Execute: " + command);
  // Used for matching only, so "TbPrc.Listar" reaches ProcessListar while the log and the reply
  // show the name as it was sent.
  const std::string cmd = ToLower(command);
  return RunAction("tbprc." + command, "", [&]() -> TServerResponsePtr {
    if (cmd == "tbprc.listar") return ProcessListar(params);
    if (cmd == "tbprc.formulas") return ProcessFormulas(params);
    if (cmd == "tbprc.novo") return ProcessNovo(params);
    if (cmd == "tbprc.alterar") return ProcessAlterar(params);
    if (cmd == "tbprc.excluir") return ProcessExcluir(params);
    Logger().Warning("Comando inválido em tbprc: " + command);
    // An unknown name is answered with its own status rather than raised as an error.
    return std::make_unique<TServerResponse>(TRequestStatus::rsInvalidCommand, "Comando não reconhecido: " + command);
  });
}

TServerResponsePtr TCommandTbPrc::ProcessListar(const json::object& params) {
  return RunAction("tbprc.listar", "Erro ao listar tabelas de preço: ", [&]() -> TServerResponsePtr {
    auto r = std::make_unique<TServerResponse>();
    int32_t codemp = 0;
    // On refusal the reply handed to RequestCompany goes back as it stands, and no query runs.
    if (!RequestCompany(params, "codemp", *r, codemp)) return r;
    const std::string busca = ParamText(params, "busca");
    std::string sql = kSqlListarTabelas;
    TSqlParams p{"codemp", codemp};
    // The condition and its parameter are added together, so :busca is bound only when the SQL
    // contains it. A search for "vista" binds "%vista%" and matches anywhere in the name; a blank
    // search lists all the company's tables.
    if (!busca.empty()) {
      sql += kSqlCondicaoBusca;
      p.insert(p.end(), {"busca", "%" + busca + "%"});
    }
    json::array rows = ExecuteQuery(sql + "ORDER BY t.nome", p);
    // Counted before the rows are moved into the reply.
    const int64_t total = static_cast<int64_t>(rows.size());
    JAdd(r->Data, "items", std::move(rows));
    JAdd(r->Data, "total", total);
    r->Message = CountText("%d tabela(s) de preço", total);
    Logger().Debug(fmt::format("tbprc.listar | codemp={} | {} tabelas", codemp, total));
    return r;
  });
}

TServerResponsePtr TCommandTbPrc::ProcessFormulas(const json::object& params) {
  return RunAction("tbprc.formulas", "Erro ao obter fórmulas: ", [&]() -> TServerResponsePtr {
    auto r = std::make_unique<TServerResponse>();
    const int32_t cod = ParamInt(params, "cod", 0);
    // Catches a missing code too, since ParamInt then gives the default 0.
    if (cod <= 0) return Refusal("Código da tabela é obrigatório");
    json::array rows = ExecuteQuery(kSqlFormulasTabela, {"cod", cod});
    const int64_t total = static_cast<int64_t>(rows.size());
    JAdd(r->Data, "formulas", std::move(rows));
    JAdd(r->Data, "total", total);
    r->Message = CountText("%d regra(s)", total);
    Logger().Debug(fmt::format("tbprc.formulas | cod={} | {} formulas", cod, total));
    return r;
  });
}

TServerResponsePtr TCommandTbPrc::ProcessNovo(const json::object& params) {
  return RunAction("tbprc.novo", "Erro ao cadastrar tabela de preço: ", [&]() -> TServerResponsePtr {
    auto r = std::make_unique<TServerResponse>();
    int32_t codemp = 0;
    if (!RequestCompany(params, "codemp", *r, codemp)) return r;
    const std::string nome = ParamText(params, "nome");
    ValidateRequired(nome, "Nome");
    TSqlParams p{"codemp", codemp};
    const TSqlParams campos = CamposTabela(params, nome);
    // The code is chosen by the server, and a cod in the request is not read. It is fetched only
    // after the name has been checked.
    const int32_t cod = static_cast<int32_t>(ExecuteScalar(kSqlProximoCodTabela, {"codemp", codemp}).AsInt(1));
    p.insert(p.end(), {"cod", cod});
    // The parameters are now codemp, cod and the shared fields, which together fill every
    // placeholder of the INSERT.
    p.insert(p.end(), campos.begin(), campos.end());
    ExecuteCommand(kSqlInserirTabela, p);
    // The caller learns the number of its new table from here.
    JAdd(r->Data, "cod", cod);
    r->Message = "Tabela de preço cadastrada com sucesso";
    LogAudit("tbprc.novo", params);
    return r;
  });
}

TServerResponsePtr TCommandTbPrc::ProcessAlterar(const json::object& params) {
  return RunAction("tbprc.alterar", "Erro ao alterar tabela de preço: ", [&]() -> TServerResponsePtr {
    auto r = std::make_unique<TServerResponse>();
    int32_t codemp = 0;
    if (!RequestCompany(params, "codemp", *r, codemp)) return r;
    const int32_t cod = ParamInt(params, "cod", 0);
    if (cod <= 0) return Refusal("cod obrigatório");
    const std::string nome = ParamText(params, "nome");
    ValidateRequired(nome, "Nome");
    TSqlParams p = CamposTabela(params, nome);
    p.insert(p.end(), {"codemp", codemp, "cod", cod});
    // PostgreSQL counts the rows matched, even when the values stay the same, so 0 means that this
    // company has no table with the code. Saving unchanged data still succeeds.
    if (ExecuteCommand(kSqlAlterarTabela, p) == 0) return Refusal("Tabela não encontrada");
    JAdd(r->Data, "cod", cod);
    r->Message = "Tabela de preço alterada com sucesso";
    LogAudit("tbprc.alterar", params);
    return r;
  });
}

TServerResponsePtr TCommandTbPrc::ProcessExcluir(const json::object& params) {
  return RunAction("tbprc.excluir", "Erro ao excluir tabela de preço: ", [&]() -> TServerResponsePtr {
    auto r = std::make_unique<TServerResponse>();
    int32_t codemp = 0;
    if (!RequestCompany(params, "codemp", *r, codemp)) return r;
    const int32_t cod = ParamInt(params, "cod", 0);
    if (cod <= 0) return Refusal("cod obrigatório");
    // Checked before the delete, because that statement removes the table and its rules but does
    // not touch prdprc. A single price row is enough to refuse.
    const int64_t produtos = ExecuteScalar(kSqlContarPrecosDaTabela, {"cod", cod}).AsInt64();
    if (produtos >= 1) {
      return Refusal(CountText("Não é possível excluir: %d produto(s) vinculado(s) a esta tabela", produtos));
    }
    // Deleting is idempotent: a table that is not there (any more) answers
    // success too; the rules go only with a table of this company.
    ExecuteQuery(kSqlExcluirTabelaERegras, {"codemp", codemp, "cod", cod});
    // The counts the delete returns are not read, so the message is the same whether or not a row
    // was removed.
    r->Message = "Tabela de preço excluída com sucesso";
    LogAudit("tbprc.excluir", params);
    return r;
  });
}

}  // namespace velmar
