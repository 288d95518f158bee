/*
 * Serves the customer groups kept in geral.clientesgrupo: paged listing, name search, read by id,
 * insert, rename and delete. Execute passes the request to one handler by command name, and each
 * handler runs its body inside RunAction with its own error prefix, reads its parameters, runs
 * bound SQL and fills a response. Listing, search and insert take the company from the request
 * through RequestCompany, while rename and delete read the company stored on the group and check
 * it with PodeAlterarGrupo. Insert, rename and delete end with a LogAudit entry, which is reached
 * only once the write has taken effect.
 */
#include "SQLDBComandos/uCommandClienteGrupo.h"

#include "Core/uPlatform.h"
#include "SQLDBComandos/uAcessoEmpresa.h"
#include "uLogger.h"

#include <fmt/format.h>

namespace velmar {

namespace {

// Uses the same filter as kSqlListarGrupos, so the total covers every group of the company and not
// just the page sent.
const char* const kSqlContarGrupos =
    "SELECT COUNT(*) as total"
    " FROM geral.clientesgrupo"
    " WHERE idemp = :idemp";
// Not complete by itself: ProcessListar appends the sort column and the LIMIT/OFFSET clause after
// the open ORDER BY.
const char* const kSqlListarGrupos =
    "SELECT id, idemp, nome"
    " FROM geral.clientesgrupo"
    " WHERE idemp = :idemp"
    " ORDER BY ";
// UPPER on both sides makes the match ignore case. At most 50 rows come back, with no paging.
const char* const kSqlBuscarGrupos =
    "SELECT id, idemp, nome"
    " FROM geral.clientesgrupo"
    " WHERE idemp = :idemp"
    " AND UPPER(nome) LIKE UPPER(:termo)"
    " ORDER BY nome"
    " LIMIT 50";
const char* const kSqlObterGrupo = "SELECT id, idemp, nome FROM geral.clientesgrupo WHERE id = :id";
// RETURNING makes the insert yield a row, which is why ProcessNovo runs it through ExecuteQuery
// instead of ExecuteCommand.
const char* const kSqlInserirGrupo =
    "INSERT INTO geral.clientesgrupo (idemp, nome)"
    " VALUES (:idemp, :nome)"
    " RETURNING id";
const char* const kSqlEmpresaDoGrupo = "SELECT idemp FROM geral.clientesgrupo WHERE id = :id";
const char* const kSqlAlterarGrupo = "UPDATE geral.clientesgrupo SET nome = :nome WHERE id = :id";
const char* const kSqlGrupoExiste = "SELECT id, nome, idemp FROM geral.clientesgrupo WHERE id = :id";
const char* const kSqlExcluirGrupo = "DELETE FROM geral.clientesgrupo WHERE id = :id";

}  // namespace

TServerResponsePtr TCommandClienteGrupo::Execute(const std::string& command, const json::object& params) {
  Logger().Debug("TCommandClienteGrupo.Execute: " + command);
  // Only the comparison uses the lowercased copy, so "ClienteGrupo.Listar" reaches ProcessListar
  // while the log and the error message keep the caller's spelling.
  const std::string cmd = ToLower(command);
  return RunAction("clientegrupo." + command, "", [&]() -> TServerResponsePtr {
    if (cmd == "clientegrupo.listar") return ProcessListar(params);
    if (cmd == "clientegrupo.buscar") return ProcessBuscar(params);
    if (cmd == "clientegrupo.obter") return ProcessObter(params);
    if (cmd == "clientegrupo.novo") return ProcessNovo(params);
    if (cmd == "clientegrupo.alterar") return ProcessAlterar(params);
    if (cmd == "clientegrupo.excluir") return ProcessExcluir(params);
    Logger().Warning("Comando inválido em clientegrupo: " + command);
    return std::make_unique<TServerResponse>(TRequestStatus::rsInvalidCommand, "Comando não reconhecido: " + command);
  });
}

// The session's own company passes at once; CanEnterCompany is asked only about other companies.
// On false the refusal is already written into `reply`, so the caller must return that same
// response and stop before its write.
bool TCommandClienteGrupo::PodeAlterarGrupo(int32_t idemp, TServerResponse& reply) {
  if (idemp == CurrentCompanyID || CanEnterCompany(idemp)) return true;
  reply.Status = TRequestStatus::rsError;
  reply.Message = kMsgSemAcessoEmpresa;
  return false;
}

TServerResponsePtr TCommandClienteGrupo::ProcessListar(const json::object& params) {
  return RunAction("clientegrupo.listar", "Erro ao listar grupos de clientes: ", [&]() -> TServerResponsePtr {
    auto r = std::make_unique<TServerResponse>();
    int32_t idemp = 0;
    // On false the handler returns `r` as it stands and runs no query; `idemp` may be used only
    // after a true result.
    if (!RequestCompany(params, "idemp", *r, idemp)) return r;
    int32_t pagina = ParamInt(params, "pagina", 1);
    // Keeps `pagina - 1` in the offset from going below zero.
    if (pagina < 1) pagina = 1;
    int32_t limite = ParamInt(params, "limite", 50);
    // The capped value drives both the query and the answer: a request for 500 reads up to 200
    // rows and gets `limite` 200 back.
    if (limite > 200) limite = 200;
    // A column name cannot be bound like a value, so this text is joined into the SQL. It
    // therefore has to pass through ValidateOrderBy with the list of sortable columns; extend that
    // list when a new sort column is needed.
    const std::string ordem = ValidateOrderBy(JStr(params, "ordem", "nome"), {"id", "nome"});
    // Page 3 with 50 rows per page skips 100 rows. The cast comes before the product because page
    // 20000000 with 200 rows gives 3999999800, which does not fit in 32 bits.
    const int64_t offset = static_cast<int64_t>(pagina - 1) * limite;
    Logger().Debug(fmt::format("clientegrupo.listar | idemp={} | pagina={} | limite={}", idemp, pagina, limite));

    const int64_t total = ExecuteScalar(kSqlContarGrupos, {"idemp", idemp}).AsInt64();
    json::array rows = ExecuteQuery(std::string(kSqlListarGrupos) + ordem + " LIMIT :limite OFFSET :offset",
                                    {"idemp", idemp, "limite", limite, "offset", offset});
    // Taken before the rows are moved into the response; afterwards the size of `rows` could not
    // be relied on.
    const int64_t n = static_cast<int64_t>(rows.size());
    JAdd(r->Data, "items", std::move(rows));
    JAdd(r->Data, "total", total);
    JAdd(r->Data, "pagina", pagina);
    JAdd(r->Data, "limite", limite);
    // With 120 groups, page 3 of 50 holds the last 20 and reads "20 de 120 grupo(s)".
    r->Message = CountText("%d de %d grupo(s)", n, total);
    Logger().Debug(fmt::format("clientegrupo.listar retornou {} de {}", n, total));
    return r;
  });
}

TServerResponsePtr TCommandClienteGrupo::ProcessBuscar(const json::object& params) {
  return RunAction("clientegrupo.buscar", "Erro ao buscar grupos de clientes: ", [&]() -> TServerResponsePtr {
    auto r = std::make_unique<TServerResponse>();
    const std::string termo = ParamText(params, "termo");
    // Without this test an empty term would become the pattern "%%", which matches every name.
    if (termo.empty()) return Refusal("Informe um termo para busca");
    int32_t idemp = 0;
    if (!RequestCompany(params, "idemp", *r, idemp)) return r;
    Logger().Debug(fmt::format("clientegrupo.buscar | idemp={} | termo={}", idemp, termo));
    // The wildcards on both sides find the term anywhere in the name: "sul" is bound as "%sul%"
    // and matches "Zona Sul".
    json::array rows = ExecuteQuery(kSqlBuscarGrupos, {"idemp", idemp, "termo", "%" + termo + "%"});
    const int64_t total = static_cast<int64_t>(rows.size());
    JAdd(r->Data, "items", std::move(rows));
    // Counts the rows returned, so unlike the total of ProcessListar it never exceeds 50, even
    // when more groups match.
    JAdd(r->Data, "total", total);
    r->Message = CountText("%d grupo(s) encontrado(s)", total);
    Logger().Debug(fmt::format("clientegrupo.buscar retornou {} registros", total));
    return r;
  });
}

TServerResponsePtr TCommandClienteGrupo::ProcessObter(const json::object& params) {
  return RunAction("clientegrupo.obter", "Erro ao obter grupo de cliente: ", [&]() -> TServerResponsePtr {
    auto r = std::make_unique<TServerResponse>();
    const int32_t id = ParamInt(params, "id", 0);
    Logger().Debug(fmt::format("clientegrupo.obter | id={}", id));
    // A missing id was read as 0 and is refused here together with negative ones, before any
    // query.
    if (id <= 0) return Refusal("ID do grupo é obrigatório");
    json::array rows = ExecuteQuery(kSqlObterGrupo, {"id", id});
    if (rows.empty()) return Refusal("Grupo de cliente não encontrado");
    JAdd(r->Data, "grupo", std::move(rows.front()));
    r->Message = "Grupo obtido com sucesso";
    Logger().Debug(fmt::format("clientegrupo.obter | id={} retornado com sucesso", id));
    return r;
  });
}

TServerResponsePtr TCommandClienteGrupo::ProcessNovo(const json::object& params) {
  return RunAction("clientegrupo.novo", "Erro ao cadastrar grupo de cliente: ", [&]() -> TServerResponsePtr {
    auto r = std::make_unique<TServerResponse>();
    const std::string nome = ParamText(params, "nome");
    ValidateRequired(nome, "Nome");
    int32_t idemp = 0;
    if (!RequestCompany(params, "idemp", *r, idemp)) return r;
    Logger().Debug(fmt::format("clientegrupo.novo | idemp={} | nome={}", idemp, nome));
    json::array rows = ExecuteQuery(kSqlInserirGrupo, {"idemp", idemp, "nome", nome});
    // No returned row counts as id 0, so one test covers both failures and neither reaches the
    // audit entry.
    const int32_t id = rows.empty() ? 0 : ParamInt(rows.front().as_object(), "id", 0);
    if (id <= 0) return Refusal("Falha ao cadastrar grupo de cliente");
    JAdd(r->Data, "id", id);
    r->Message = "Grupo de cliente cadastrado com sucesso";
    Logger().Info(fmt::format("clientegrupo.novo | Novo grupo id={} nome={}", id, nome));
    LogAudit("clientegrupo.novo", params);
    return r;
  });
}

TServerResponsePtr TCommandClienteGrupo::ProcessAlterar(const json::object& params) {
  return RunAction("clientegrupo.alterar", "Erro ao alterar grupo de cliente: ", [&]() -> TServerResponsePtr {
    auto r = std::make_unique<TServerResponse>();
    const int32_t id = ParamInt(params, "id", 0);
    const std::string nome = ParamText(params, "nome");
    Logger().Debug(fmt::format("clientegrupo.alterar | id={} | nome={}", id, nome));
    if (id <= 0) return Refusal("ID do grupo é obrigatório");
    ValidateRequired(nome, "Nome");
    // A missing group falls through to the update, which then finds nothing.
    json::array dono = ExecuteQuery(kSqlEmpresaDoGrupo, {"id", id});
    // The company checked is the one stored on the group; an "idemp" sent by the client has no
    // effect here.
    if (!dono.empty() && !PodeAlterarGrupo(ParamInt(dono.front().as_object(), "idemp", 0), *r)) return r;
    const int32_t afetados = ExecuteCommand(kSqlAlterarGrupo, {"nome", nome, "id", id});
    // Also covers a group deleted by someone else between the lookup and the update.
    if (afetados == 0) return Refusal("Grupo de cliente não encontrado para alteração");
    JAdd(r->Data, "id", id);
    JAdd(r->Data, "afetados", afetados);
    r->Message = "Grupo de cliente alterado com sucesso";
    Logger().Info(fmt::format("clientegrupo.alterar | id={} alterado com sucesso", id));
    LogAudit("clientegrupo.alterar", params);
    return r;
  });
}

TServerResponsePtr TCommandClienteGrupo::ProcessExcluir(const json::object& params) {
  return RunAction("clientegrupo.excluir", "Erro ao excluir grupo de cliente: ", [&]() -> TServerResponsePtr {
    auto r = std::make_unique<TServerResponse>();
    const int32_t id = ParamInt(params, "id", 0);
    Logger().Debug(fmt::format("clientegrupo.excluir | id={}", id));
    if (id <= 0) return Refusal("ID do grupo é obrigatório");
    // The row supplies the company for the access check, and a missing group is refused here, not
    // left to the write as in ProcessAlterar.
    json::array rows = ExecuteQuery(kSqlGrupoExiste, {"id", id});
    if (rows.empty()) return Refusal("Grupo de cliente não encontrado");
    if (!PodeAlterarGrupo(ParamInt(rows.front().as_object(), "idemp", 0), *r)) return r;
    // The group existed at the lookup, so zero rows means it disappeared in between, for instance
    // when two users delete it at once.
    if (ExecuteCommand(kSqlExcluirGrupo, {"id", id}) == 0) {
      return Refusal("Grupo de cliente não encontrado para exclusão");
    }
    JAdd(r->Data, "id", id);
    r->Message = "Grupo de cliente excluído com sucesso";
    Logger().Info(fmt::format("clientegrupo.excluir | id={} excluído com sucesso", id));
    LogAudit("clientegrupo.excluir", params);
    return r;
  });
}

}  // namespace velmar
