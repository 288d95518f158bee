/*
 * Maintains the payment terms of the session's company in financeiro.przpgto: list, read, create,
 * change and delete. Every statement is bound to CurrentCompanyID, so an id belonging to another
 * company behaves like one that does not exist. Create and change share TDadosPrazo to read and
 * check the values, and the handlers that address one term get its id from IdObrigatorio. Broken
 * input rules are raised as exceptions inside the RunAction body, whereas a term that is not found
 * is returned as a Refusal.
 */
#include "SQLDBComandos/uCommandPrazoPgto.h"

#include "Core/uPlatform.h"
#include "SQLDBComandos/uAcessoEmpresa.h"
#include "uLogger.h"

#include <stdexcept>

namespace velmar {

namespace {

// The search text is bound, never written into the statement.
const char* const kSqlListarPrazos =
    "SELECT cod, nome, COALESCE(qtdeprc, 0) AS qtdeprc, COALESCE(qtdedias, 0) AS qtdedias,"
    " COALESCE(qtdedp, 0) AS qtdedp"
    " FROM financeiro.przpgto"
    " WHERE codemp = :emp";
// Only the column is lowercased here; ProcessListar lowercases the bound text itself, and both are
// needed for a match that ignores case.
const char* const kSqlCondicaoBusca = " AND LOWER(nome) LIKE :busca";

// Null numbers are read as 0, so a stored row can show values that TDadosPrazo would not accept
// when it is saved again.
const char* const kSqlBuscarPrazo =
    "SELECT cod, nome, COALESCE(qtdeprc, 0) AS qtdeprc, COALESCE(qtdedias, 0) AS qtdedias,"
    " COALESCE(qtdedp, 0) AS qtdedp"
    " FROM financeiro.przpgto"
    " WHERE cod = :id"
    " AND codemp = :emp";

const char* const kSqlInserirPrazo =
    "INSERT INTO financeiro.przpgto (codemp, nome, qtdeprc, qtdedias, qtdedp)"
    " VALUES (:emp, :nome, :qtdeprc, :qtdedias, :qtdedp)"
    " RETURNING cod";

const char* const kSqlAlterarPrazo =
    "UPDATE financeiro.przpgto"
    " SET nome = :nome, qtdeprc = :qtdeprc, qtdedias = :qtdedias, qtdedp = :qtdedp"
    " WHERE cod = :id"
    " AND codemp = :emp";

// Counts the sales that still use the term, which ProcessExcluir needs before it deletes.
const char* const kSqlContarVendasDoPrazo =
    "SELECT COUNT(*)"
    " FROM vendas.vnd"
    " WHERE codprzpgto = :id"
    " AND codemp = :emp";
const char* const kSqlExcluirPrazo = "DELETE FROM financeiro.przpgto WHERE cod = :id AND codemp = :emp";

// The values of one term as the request gives them. Ler must run before they are used, because the
// initial values leave the name empty.
struct TDadosPrazo {
  std::string nome;
  int32_t qtdeprc = 1, qtdedias = 30, qtdedp = 30;

  // Raises the first rule the values break.
  void Ler(const json::object& p) {
    // An omitted number takes its default in a change as well: prazo.alterar without "qtdedias"
    // writes 30 and does not keep the stored value.
    nome = ParamText(p, "nome");
    qtdeprc = ParamInt(p, "qtdeprc", 1);
    qtdedias = ParamInt(p, "qtdedias", 30);
    qtdedp = ParamInt(p, "qtdedp", 30);
    if (nome.empty()) throw std::runtime_error("Descrição é obrigatória");
    if (qtdeprc < 1) throw std::runtime_error("Número de parcelas deve ser ≥ 1");
    // The first instalment may have 0 days, but the interval must be at least 1: 3 instalments
    // with qtdedp 0 and qtdedias 30 pass, while qtdedias 0 is refused.
    if (qtdedp < 0) throw std::runtime_error("Dias da 1ª parcela deve ser ≥ 0");
    if (qtdedias < 1) throw std::runtime_error("Intervalo entre parcelas deve ser ≥ 1");
  }
};

// A missing id is read as 0 and raised like a negative one, so callers can use the result without
// testing it.
int32_t IdObrigatorio(const json::object& p) {
  const int32_t id = ParamInt(p, "id", 0);
  if (id <= 0) throw std::runtime_error("id é obrigatório");
  return id;
}

}  // namespace

TServerResponsePtr TCommandPrazoPgto::Execute(const std::string& command, const json::object& params) {
  Logger().Debug("CommandPrazoPgto: " + command);
  const std::string cmd = ToLower(command);
  return RunAction(command, "", [&]() -> TServerResponsePtr {
    if (cmd == "prazo.listar") return ProcessListar(params);
    if (cmd == "prazo.buscar") return ProcessBuscar(params);
    if (cmd == "prazo.novo") return ProcessNovo(params);
    if (cmd == "prazo.alterar") return ProcessAlterar(params);
    if (cmd == "prazo.excluir") return ProcessExcluir(params);
    return std::make_unique<TServerResponse>(TRequestStatus::rsInvalidCommand, "Comando desconhecido: " + command);
  });
}

TServerResponsePtr TCommandPrazoPgto::ProcessListar(const json::object& params) {
  return RunAction("prazo.listar", "Erro: ", [&]() -> TServerResponsePtr {
    auto r = std::make_unique<TServerResponse>();
    // Lowercased to meet LOWER(nome) in the search condition; an uppercase letter left in the
    // pattern could never match.
    const std::string busca = ToLower(ParamText(params, "busca"));
    std::string sql = kSqlListarPrazos;
    TSqlParams p{"emp", CurrentCompanyID};
    if (!busca.empty()) {
      sql += kSqlCondicaoBusca;
      // Parameters alternate name and value in one flat list, so both go in together, and only
      // when the condition that names :busca was added. A search for "30 Dias" binds "%30 dias%".
      p.insert(p.end(), {"busca", "%" + busca + "%"});
    }
    // The sort is appended last because the optional condition has to stay inside the WHERE
    // clause.
    json::array rows = ExecuteQuery(sql + " ORDER BY nome", p);
    // Read before the move below. The query has no LIMIT, so this is the full number of matches.
    const int64_t total = static_cast<int64_t>(rows.size());
    JAdd(r->Data, "prazos", std::move(rows));
    JAdd(r->Data, "total", total);
    r->Message = "Prazos carregados";
    return r;
  });
}

TServerResponsePtr TCommandPrazoPgto::ProcessBuscar(const json::object& params) {
  return RunAction("prazo.buscar", "Erro: ", [&]() -> TServerResponsePtr {
    auto r = std::make_unique<TServerResponse>();
    const int32_t id = IdObrigatorio(params);
    json::array rows = ExecuteQuery(kSqlBuscarPrazo, {"id", id, "emp", CurrentCompanyID});
    if (rows.empty()) return Refusal("Prazo não encontrado");
    JAdd(r->Data, "prazo", std::move(rows.front()));
    r->Message = "Prazo encontrado";
    return r;
  });
}

TServerResponsePtr TCommandPrazoPgto::ProcessNovo(const json::object& params) {
  return RunAction("prazo.novo", "Erro ao criar: ", [&]() -> TServerResponsePtr {
    auto r = std::make_unique<TServerResponse>();
    TDadosPrazo d;
    // Raises before the insert, so invalid values write nothing.
    d.Ler(params);
    json::array rows = ExecuteQuery(kSqlInserirPrazo, {"emp", CurrentCompanyID, "nome", d.nome, "qtdeprc", d.qtdeprc,
                                                       "qtdedias", d.qtdedias, "qtdedp", d.qtdedp});
    JAdd(r->Data, "id", rows.empty() ? 0 : ParamInt(rows.front().as_object(), "cod", 0));
    r->Message = "Prazo criado com sucesso";
    return r;
  });
}

TServerResponsePtr TCommandPrazoPgto::ProcessAlterar(const json::object& params) {
  return RunAction("prazo.alterar", "Erro ao alterar: ", [&]() -> TServerResponsePtr {
    auto r = std::make_unique<TServerResponse>();
    const int32_t id = IdObrigatorio(params);
    TDadosPrazo d;
    d.Ler(params);
    const int32_t afetados =
        ExecuteCommand(kSqlAlterarPrazo, {"nome", d.nome, "qtdeprc", d.qtdeprc, "qtdedias", d.qtdedias, "qtdedp",
                                          d.qtdedp, "id", id, "emp", CurrentCompanyID});
    // A term of another company changed nothing: say so.
    if (afetados == 0) return Refusal("Prazo não encontrado");
    r->Message = "Prazo atualizado";
    return r;
  });
}

TServerResponsePtr TCommandPrazoPgto::ProcessExcluir(const json::object& params) {
  return RunAction("prazo.excluir", "Erro ao excluir: ", [&]() -> TServerResponsePtr {
    auto r = std::make_unique<TServerResponse>();
    const int32_t id = IdObrigatorio(params);
    // Must come before the delete: a term used by 3 orders stops here with that number in the
    // message, and the row stays.
    const int64_t vendas = ExecuteScalar(kSqlContarVendasDoPrazo, {"id", id, "emp", CurrentCompanyID}).AsInt64();
    if (vendas > 0)
      throw std::runtime_error(CountText("Prazo em uso em %d pedido(s) — remova o vínculo antes de excluir", vendas));
    // Reached only when no order uses the term; zero deleted rows then means the id is unknown in
    // this company.
    if (ExecuteCommand(kSqlExcluirPrazo, {"id", id, "emp", CurrentCompanyID}) == 0) {
      return Refusal("Prazo não encontrado");
    }
    r->Message = "Prazo excluído";
    return r;
  });
}

}  // namespace velmar
