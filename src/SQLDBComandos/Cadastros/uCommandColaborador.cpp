/*
 * Answers the list, read, create and change requests for the employees in geral.funcnr. Execute
 * finds the handler by the command's name, and each handler runs inside RunAction with its own
 * error prefix. List, create and change first settle the company through RequestCompany, then bind
 * it in their SQL. Create also takes the next code of that company, inside one transaction with
 * the insert.
 */
#include "SQLDBComandos/Cadastros/uCommandColaborador.h"

#include "Core/uPlatform.h"
#include "SQLDBComandos/uAcessoEmpresa.h"
#include "SQLDBComandos/uNumeracao.h"
#include "uLogger.h"

#include <fmt/format.h>

namespace velmar {

namespace {

// The condition texts end in a space because the next piece is appended directly; the alias f has
// to match the FROM of both the count and the list.
const char* const kSqlCondicaoEmpresa = "WHERE f.codemp = :codemp ";
// The outer parentheses keep the OR group from escaping the company condition before it. The code
// is compared as text, so a search for 12 finds 12, 112 and 120.
const char* const kSqlCondicaoBusca =
    "AND (f.cod::text LIKE :busca"
    " OR LOWER(COALESCE(f.nome, '')) LIKE LOWER(:busca)"
    " OR LOWER(COALESCE(f.email, '')) LIKE LOWER(:busca)) ";

const char* const kSqlContarColaboradores = "SELECT COUNT(*) AS total FROM geral.funcnr f ";

const char* const kSqlListarColaboradores =
    "SELECT f.cod, f.codemp, COALESCE(f.nome, '') AS nome, COALESCE(f.email, '') AS email,"
    " COALESCE(f.fone, '') AS fone, '' AS fone2, '' AS cpf, '' AS cargo, 'S' AS staativo, FALSE AS cmpemp,"
    " '' AS dtadmiss"
    " FROM geral.funcnr f ";

// One code may exist in several companies: the caller's own row comes first.
const char* const kSqlObterColaborador =
    "SELECT f.cod, f.codemp, COALESCE(f.nome, '') AS nome, COALESCE(f.email, '') AS email,"
    " COALESCE(f.fone, '') AS fone, '' AS fone2, '' AS cpf, '' AS cargo, '' AS obs, 'S' AS staativo,"
    " FALSE AS cmpemp, '' AS endrco, 0 AS numend, '' AS bairro, '' AS compend, '' AS cep, '' AS uf,"
    " 0 AS codmun, '' AS nomemun, '' AS dtadmiss, '' AS dtsaida, '' AS dtacad"
    " FROM geral.funcnr f"
    " WHERE f.cod = :cod"
    " ORDER BY CASE WHEN f.codemp = :codemp THEN 0 ELSE 1 END, f.codemp"
    " LIMIT 1";

// A company with no employees starts at 1, and one whose highest code is 41 gets 42. Gaps below
// the maximum are not filled.
const char* const kSqlProximoCodColaborador =
    "SELECT COALESCE(MAX(cod), 0) + 1 AS prox"
    " FROM geral.funcnr"
    " WHERE codemp = :codemp";

const char* const kSqlInserirColaborador =
    "INSERT INTO geral.funcnr (codemp, cod, nome, email, fone)"
    " VALUES (:codemp, :cod, :nome, :email, :fone)";

// All three columns are written on each change, so the caller sends the whole record and not only
// the field that differs. Code and company stand only in the WHERE and cannot be changed here.
const char* const kSqlAlterarColaborador =
    "UPDATE geral.funcnr"
    " SET nome = :nome, email = :email, fone = :fone"
    " WHERE cod = :cod"
    " AND codemp = :codemp";

}  // namespace

TServerResponsePtr TCommandColaborador::Execute(const std::string& command, const json::object& params) {
  Logger().Debug("TCommandColaborador: " + LogValue(command));
  static constexpr TAction<TCommandColaborador> kAcoes[] = {
      {"colaborador.listar", &TCommandColaborador::ProcessListar},
      {"colaborador.obter", &TCommandColaborador::ProcessObter},
      {"colaborador.novo", &TCommandColaborador::ProcessNovo},
      {"colaborador.alterar", &TCommandColaborador::ProcessAlterar},
  };
  // A null reply from Dispatch means no handler took the command, and control falls to the
  // invalid-command answer.
  if (TServerResponsePtr r = Dispatch(command, params, kAcoes, "colaborador.")) return r;
  return std::make_unique<TServerResponse>(TRequestStatus::rsInvalidCommand, "Comando não reconhecido: " + command);
}

TServerResponsePtr TCommandColaborador::ProcessListar(const json::object& params) {
  return RunAction("colaborador.listar", "Erro ao listar colaboradores: ", [&]() -> TServerResponsePtr {
    auto r = std::make_unique<TServerResponse>();
    int32_t codemp = 0;
    // On false the reply r goes back as it stands, and no SQL has run yet.
    if (!RequestCompany(params, "codemp", *r, codemp)) return r;
    const std::string busca = ParamText(params, "busca");

    std::string where = kSqlCondicaoEmpresa;
    // The text in where and the values in p grow together: a condition added to one needs its
    // value in the other, and both serve the count and the page.
    TSqlParams p{"codemp", codemp};
    if (!busca.empty()) {
      where += kSqlCondicaoBusca;
      // Percent signs on both sides match the text anywhere, so "ana" is bound as "%ana%" and
      // finds "Mariana".
      p.insert(p.end(), {"busca", "%" + busca + "%"});
    }
    // Has to run before the list query: limite and offset are named in that SQL, and this call is
    // what adds them to p. The total covers all matches, not just the page.
    const int64_t total = CountAndPage(std::string(kSqlContarColaboradores) + where, p, params);
    TRowListPtr rows =
        ExecuteRows(std::string(kSqlListarColaboradores) + where + "ORDER BY f.nome LIMIT :limite OFFSET :offset", p);
    // Counted before the move below, which hands the rows to the reply and leaves the pointer
    // null.
    const int64_t n = static_cast<int64_t>(rows->Count());
    r->AddWireMember("items", std::move(rows));
    JAdd(r->Data, "total", total);
    r->Message = CountText("%d de %d colaborador(es)", n, total);
    return r;
  });
}

TServerResponsePtr TCommandColaborador::ProcessObter(const json::object& params) {
  return RunAction("colaborador.obter", "Erro ao obter colaborador: ", [&]() -> TServerResponsePtr {
    auto r = std::make_unique<TServerResponse>();
    const int32_t cod = ParamInt(params, "cod", 0);
    // Zero is the default for a missing code, so one test refuses missing, zero and negative codes
    // before the query.
    if (cod <= 0) return Refusal("cod é obrigatório");
    json::array rows = ExecuteQuery(kSqlObterColaborador, {"cod", cod, "codemp", CurrentCompanyID});
    if (rows.empty()) return Refusal("Colaborador não encontrado");
    JAdd(r->Data, "colaborador", std::move(rows.front()));
    r->Message = "OK";
    return r;
  });
}

TServerResponsePtr TCommandColaborador::ProcessNovo(const json::object& params) {
  return RunAction("colaborador.novo", "Erro ao criar colaborador: ", [&]() -> TServerResponsePtr {
    auto r = std::make_unique<TServerResponse>();
    int32_t codemp = 0;
    if (!RequestCompany(params, "codemp", *r, codemp)) return r;
    const std::string nome = ParamText(params, "nome");
    if (nome.empty()) return Refusal("nome é obrigatório");
    // Codes are unique per company (the tenant's index is on company and
    // code), so each company's series has a lock of its own.
    TTransactionScope scope(*this);
    // The number and the insert share one transaction. Without the lock two creators could both
    // read 41 as the maximum and both try to insert 42. For company 3 the lock is named
    // "colaborador.cod.3".
    const int32_t cod =
        NextNumber(*this, fmt::format("colaborador.cod.{}", codemp), kSqlProximoCodColaborador, {"codemp", codemp});
    // clang-format off
    ExecuteCommand(kSqlInserirColaborador, {"codemp", codemp, "cod", cod, "nome", nome, "email",
                                            ParamText(params, "email"), "fone", ParamText(params, "fone")});
    // clang-format on
    scope.Commit();
    // Filled in after the commit, so a code is reported only for a row that was saved.
    JAdd(r->Data, "cod", cod);
    r->Message = "Colaborador criado com sucesso";
    return r;
  });
}

TServerResponsePtr TCommandColaborador::ProcessAlterar(const json::object& params) {
  return RunAction("colaborador.alterar", "Erro ao atualizar colaborador: ", [&]() -> TServerResponsePtr {
    auto r = std::make_unique<TServerResponse>();
    const int32_t cod = ParamInt(params, "cod", 0);
    if (cod <= 0) return Refusal("cod é obrigatório");
    int32_t codemp = 0;
    if (!RequestCompany(params, "codemp", *r, codemp)) return r;
    // A code the company does not have changed nothing: say so.
    // clang-format off
    const int32_t afetados =
        ExecuteCommand(kSqlAlterarColaborador, {"nome", ParamText(params, "nome"), "email", ParamText(params, "email"),
                                                "fone", ParamText(params, "fone"), "cod", cod, "codemp", codemp});
    // clang-format on
    if (afetados == 0) return Refusal("Colaborador não encontrado");
    r->Message = "Colaborador atualizado com sucesso";
    return r;
  });
}

}  // namespace velmar
