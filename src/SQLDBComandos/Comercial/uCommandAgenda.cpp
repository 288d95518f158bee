/*
 * Answers the calendar commands by checking the request, binding its fields by name and running
 * one of the fixed statements below. Execute finds the handler in kRotasAgenda, and the handler
 * runs its body inside Acao or RunAction, which turn an exception into an error reply. Creating
 * and changing an event share Campos for the common fields, and each adds the parameters that its
 * own statement needs. Except for reading one event, which uses the session's company, the
 * handlers resolve the company through RequestCompany before they touch the database.
 */
#include "SQLDBComandos/Comercial/uCommandAgenda.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/uActionOwnLog.h"
#include "uAgendaSync.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace velmar {

namespace {

// The shared SELECT list. `extra` must be a string literal, since it is pasted between the last
// column and FROM; it is either empty or starts with a comma. The quoted T in the time pattern is
// copied as a letter, giving texts such as 09:30 on a day as "...T09:30:00". COALESCE lets the
// client read 0 or an empty text where the table holds NULL, which mirrors the NULLIF calls used
// when writing.
#define VELMAR_AGENDA_COLUNAS(extra)                                                                                \
  "SELECT cod, codemp, titulo, tipo, status,"                                                                       \
  " to_char(inicio, 'YYYY-MM-DD\"T\"HH24:MI:SS') AS inicio, to_char(fim, 'YYYY-MM-DD\"T\"HH24:MI:SS') AS fim,"      \
  " dia_inteiro, COALESCE(prioridade, 2) AS prioridade, COALESCE(responsavel, '') AS responsavel,"                  \
  " COALESCE(responsavel_id, 0) AS responsavel_id, COALESCE(recurso_tipo, '') AS recurso_tipo,"                     \
  " COALESCE(recurso_id, 0) AS recurso_id, COALESCE(recurso_nome, '') AS recurso_nome,"                             \
  " COALESCE(antecedencia_min, 0) AS antecedencia_min, COALESCE(ordem_rota, 0) AS ordem_rota,"                      \
  " COALESCE(cliente, '') AS cliente, COALESCE(cliente_id, 0) AS cliente_id, COALESCE(local_evt, '') AS local_evt," \
  " COALESCE(observacao, '') AS observacao, COALESCE(origem, '') AS origem, COALESCE(origem_id, 0) AS origem_id,"   \
  " COALESCE(origem_chave, '') AS origem_chave, COALESCE(integracao_provedor, '') AS integracao_provedor,"          \
  " COALESCE(integracao_evento_id, '') AS integracao_evento_id,"                                                    \
  " COALESCE(integracao_calendario_id, '') AS integracao_calendario_id,"                                            \
  " COALESCE(integracao_status, 'LOCAL') AS integracao_status" extra " FROM geral.agenda_eventos"

// Selects events that overlap the period, not just those that start in it: for days 10 to 12, an
// event from day 9 to day 11 is listed. Both ends are inclusive. A `fim` without a time is cast to
// midnight, so it reaches only the first instant of that day.
const char* const kSqlPeriodo = VELMAR_AGENDA_COLUNAS(
    ", COALESCE(to_char(integracao_atualizado_em, 'YYYY-MM-DD\"T\"HH24:MI:SS'), '') AS integracao_atualizado_em")
    " WHERE codemp = :codemp AND inicio <= CAST(:fim AS timestamp) AND fim >= CAST(:inicio AS timestamp)"
    " ORDER BY inicio, cod";

// The company is part of the condition, so an event of another company looks the same as one that
// does not exist.
const char* const kSqlObter = VELMAR_AGENDA_COLUNAS("") " WHERE cod = :cod AND codemp = :codemp";

// These values pair by position with the first columns of VELMAR_AGENDA_INSERT, so a change to one
// list needs the same change in the other. NULLIF stores NULL for the 0 or empty text that Campos
// binds when an optional link is missing. The casts are needed because the times arrive as text.
#define VELMAR_AGENDA_VALORES                                                                                  \
  ":codemp, :titulo, :tipo, :status, CAST(:inicio AS timestamp), CAST(:fim AS timestamp), :dia_inteiro,"       \
  " :prioridade, :responsavel, NULLIF(:responsavel_id, 0), NULLIF(:recurso_tipo, ''), NULLIF(:recurso_id, 0)," \
  " NULLIF(:recurso_nome, ''), :antecedencia_min, NULLIF(:ordem_rota, 0), :cliente, NULLIF(:cliente_id, 0),"   \
  " :local, :observacao, NULLIF(:origem, ''), NULLIF(:origem_id, 0)"

// The column list is left open, without its closing parenthesis, so that the keyed insert can
// append its two extra columns before VALUES.
#define VELMAR_AGENDA_INSERT                                                                                   \
  "INSERT INTO geral.agenda_eventos (codemp, titulo, tipo, status, inicio, fim, dia_inteiro, prioridade,"      \
  " responsavel, responsavel_id, recurso_tipo, recurso_id, recurso_nome, antecedencia_min, ordem_rota,"        \
  " cliente, cliente_id, local_evt, observacao, origem, origem_id, integracao_provedor, integracao_evento_id," \
  " integracao_calendario_id, integracao_status, dtacad, dtalter"

// For events without an origin key. There is no conflict clause, so sending the same request twice
// creates two events.
const char* const kSqlNovo = VELMAR_AGENDA_INSERT
    ") VALUES (" VELMAR_AGENDA_VALORES
    ", NULLIF(:provedor, ''), NULLIF(:evento_id, ''), NULLIF(:calendario_id, ''), :integracao_status, now(), now())"
    " RETURNING cod";

// Creates the event or refreshes the one that already has this company and key; the conflict
// clause needs a unique index on that pair. The update leaves `dia_inteiro`, `observacao`, the
// origin fields, the integration fields and `dtacad` as they were, so a repeated creation does not
// overwrite them. RETURNING gives the code of the row in both cases, so the caller cannot tell an
// insert from an update by it.
const char* const kSqlNovoComChave = VELMAR_AGENDA_INSERT
    ", origem_chave, sincronizado_em) VALUES (" VELMAR_AGENDA_VALORES
    ", NULLIF(:provedor, ''), NULLIF(:evento_id, ''), NULLIF(:calendario_id, ''), :integracao_status, now(), now(),"
    " :origem_chave, now())"
    " ON CONFLICT (codemp, origem_chave) DO UPDATE SET titulo = EXCLUDED.titulo, tipo = EXCLUDED.tipo,"
    " status = EXCLUDED.status, inicio = EXCLUDED.inicio, fim = EXCLUDED.fim, prioridade = EXCLUDED.prioridade,"
    " antecedencia_min = EXCLUDED.antecedencia_min, ordem_rota = EXCLUDED.ordem_rota,"
    " responsavel = EXCLUDED.responsavel, responsavel_id = EXCLUDED.responsavel_id,"
    " recurso_tipo = EXCLUDED.recurso_tipo, recurso_id = EXCLUDED.recurso_id, recurso_nome = EXCLUDED.recurso_nome,"
    " cliente = EXCLUDED.cliente, cliente_id = EXCLUDED.cliente_id, local_evt = EXCLUDED.local_evt,"
    " sincronizado_em = now(), dtalter = now()"
    " RETURNING cod";

// The integration status is derived from the provider here: an empty one makes the event LOCAL and
// a named one puts it back to PENDENTE, whatever status the client sent. The external event and
// calendar ids and the origin key are not in the SET list, so they survive the change.
const char* const kSqlAlterar =
    "UPDATE geral.agenda_eventos SET titulo = :titulo, tipo = :tipo, status = :status,"
    " inicio = CAST(:inicio AS timestamp), fim = CAST(:fim AS timestamp), dia_inteiro = :dia_inteiro,"
    " prioridade = :prioridade, responsavel = :responsavel, responsavel_id = NULLIF(:responsavel_id, 0),"
    " recurso_tipo = NULLIF(:recurso_tipo, ''), recurso_id = NULLIF(:recurso_id, 0),"
    " recurso_nome = NULLIF(:recurso_nome, ''), antecedencia_min = :antecedencia_min,"
    " ordem_rota = NULLIF(:ordem_rota, 0), cliente = :cliente, cliente_id = NULLIF(:cliente_id, 0),"
    " local_evt = :local, observacao = :observacao, origem = NULLIF(:origem, ''), origem_id = NULLIF(:origem_id, 0),"
    " integracao_provedor = NULLIF(:provedor, ''),"
    " integracao_status = CASE WHEN :provedor = '' THEN 'LOCAL' ELSE 'PENDENTE' END, dtalter = now()"
    " WHERE cod = :cod AND codemp = :codemp";

const char* const kSqlExcluir = "DELETE FROM geral.agenda_eventos WHERE cod = :cod AND codemp = :codemp";

// The text is the command as the client sends it. A new action needs a row here, or Execute
// answers that the command is unknown.
constexpr TCommandBase::TAction<TCommandAgenda> kRotasAgenda[] = {
    {"agenda.periodo", &TCommandAgenda::ProcessPeriodo},
    {"agenda.obter", &TCommandAgenda::ProcessObter},
    {"agenda.novo", &TCommandAgenda::ProcessNovo},
    {"agenda.alterar", &TCommandAgenda::ProcessAlterar},
    {"agenda.excluir", &TCommandAgenda::ProcessExcluir},
    {"agenda.sincronizar_pedidos", &TCommandAgenda::ProcessSincronizarPedidos},
};

// The event fields that "agenda.novo" and "agenda.alterar" share.
TSqlParams Campos(const json::object& params, const std::string& titulo, int32_t codemp) {
  // A missing priority becomes 2, the same value the SELECT shows for NULL. Others are forced into
  // 1 to 3, so 0 is stored as 1 and 7 as 3.
  int32_t prioridade = ParamInt(params, "prioridade", 2);
  if (prioridade < 1) prioridade = 1;
  if (prioridade > 3) prioridade = 3;
  // A negative lead time is stored as 0; -15 does not become a reminder after the start.
  int32_t antecedencia = ParamInt(params, "antecedencia_min");
  if (antecedencia < 0) antecedencia = 0;
  // clang-format off
  return {"codemp", codemp, "titulo", titulo, "tipo", ParamTextOr(params, "tipo", "compromisso"), "status",
          ParamTextOr(params, "status", "agendado"), "inicio", ParamText(params, "inicio"), "fim", ParamText(params, "fim"),
          "dia_inteiro", JBool(params, "dia_inteiro", false), "prioridade", prioridade, "responsavel",
          ParamText(params, "responsavel"), "responsavel_id", ParamInt(params, "responsavel_id"), "recurso_tipo",
          ToUpper(ParamText(params, "recurso_tipo")), "recurso_id", ParamInt(params, "recurso_id"), "recurso_nome",
          ParamText(params, "recurso_nome"), "antecedencia_min", antecedencia, "ordem_rota",
          ParamInt(params, "ordem_rota"), "cliente", ParamText(params, "cliente"), "cliente_id",
          ParamInt(params, "cliente_id"), "local", ParamText(params, "local"), "observacao", ParamText(params, "observacao"),
          "origem", ParamText(params, "origem"), "origem_id", ParamInt(params, "origem_id"), "provedor",
          ToUpper(ParamText(params, "integracao_provedor"))};
  // clang-format on
}

}  // namespace

template <typename Body>
TServerResponsePtr TCommandAgenda::Acao(std::string_view acao, std::string_view prefixo, Body&& body) {
  // The logger callback keeps a view of the action name, not a copy, so callers must pass text
  // that outlives the call; the handlers pass literals. The template is defined in this source
  // file, so it can be used just by the handlers below.
  return RunActionOwnLog(
      *this, prefixo, [acao](const std::exception& e) { Logger().Error(std::string(acao) + ": " + e.what()); },
      std::forward<Body>(body));
}

TServerResponsePtr TCommandAgenda::Execute(const std::string& command, const json::object& params) {
  // The command comes from the client and may be anything at this point, so it goes through
  // LogValue before it is written to the log.
  Logger().Debug("TCommandAgenda: " + LogValue(command));
  // Each action answers its own failures.
  if (const auto* acao = FindAction(kRotasAgenda, command)) return (this->*acao->Body)(params);
  // The separate status lets the caller tell an unknown command from an action that refused its
  // input.
  return Refusal("Comando não reconhecido: " + command, TRequestStatus::rsInvalidCommand);
}

TServerResponsePtr TCommandAgenda::ProcessPeriodo(const json::object& params) {
  return Acao("agenda.periodo", "Erro ao listar eventos: ", [&]() -> TServerResponsePtr {
    TServerResponse check;
    int32_t codemp = 0;
    // RequestCompany fills `codemp` when it succeeds. On failure the reply comes from
    // CompanyAccessRefused, and `check` is not read.
    if (!RequestCompany(params, "codemp", check, codemp)) return CompanyAccessRefused();
    const std::string inicio = ParamText(params, "inicio");
    const std::string fim = ParamText(params, "fim");
    // Refused before the query, because an empty text cannot be cast to a timestamp and would come
    // back as a database error.
    if (inicio.empty() || fim.empty()) return Refusal("Parâmetros inicio e fim são obrigatórios");
    TRowListPtr eventos = ExecuteRows(kSqlPeriodo, {"codemp", codemp, "inicio", inicio, "fim", fim});
    // Counted before the rows are moved into the reply; afterwards `eventos` no longer holds them.
    const int64_t total = static_cast<int64_t>(eventos->Count());
    auto r = Ok("OK");
    r->AddWireMember("eventos", std::move(eventos));
    JAdd(r->Data, "total", total);
    return r;
  });
}

TServerResponsePtr TCommandAgenda::ProcessObter(const json::object& params) {
  return Acao("agenda.obter", "Erro ao obter evento: ", [&]() -> TServerResponsePtr {
    const int32_t cod = ParamInt(params, "cod");
    if (cod <= 0) return Refusal("cod é obrigatório");
    // The company is the session's own and not a `codemp` from the request, unlike in the other
    // handlers.
    json::array rows = ExecuteQuery(kSqlObter, {"cod", cod, "codemp", CurrentCompanyID});
    if (rows.empty()) return Refusal("Evento não encontrado");
    json::object data;
    // The lookup by code gives at most one event, so the first row is the whole answer.
    JAdd(data, "evento", std::move(rows.front()));
    return Ok("OK", std::move(data));
  });
}

TServerResponsePtr TCommandAgenda::ProcessNovo(const json::object& params) {
  return Acao("agenda.novo", "Erro ao criar evento: ", [&]() -> TServerResponsePtr {
    TServerResponse check;
    int32_t codemp = 0;
    if (!RequestCompany(params, "codemp", check, codemp)) return CompanyAccessRefused();
    const std::string titulo = ParamText(params, "titulo");
    if (titulo.empty()) return Refusal("titulo é obrigatório");
    // Both times are mandatory because the insert casts them. Their order is not compared here.
    if (ParamText(params, "inicio").empty() || ParamText(params, "fim").empty())
      return Refusal("inicio e fim são obrigatórios");
    TSqlParams campos = Campos(params, titulo, codemp);
    // Worked out again, in the same upper case that Campos binds, because the status depends on
    // it. With a provider the event starts as PENDENTE and the client's status is ignored; without
    // one the client's status is used, or LOCAL when it sends none.
    const std::string provedor = ToUpper(ParamText(params, "integracao_provedor"));
    // clang-format off
    campos.insert(campos.end(), {"evento_id", ParamText(params, "integracao_evento_id"), "calendario_id",
                                 ParamText(params, "integracao_calendario_id"), "integracao_status",
                                 provedor.empty() ? ToUpper(ParamTextOr(params, "integracao_status", "LOCAL"))
                                                  : std::string("PENDENTE")});
    // clang-format on
    const std::string chave = ParamText(params, "origem_chave");
    int64_t cod = 0;
    // The key decides the statement: without it each request is a new event, with it a repeated
    // request lands on the same row.
    if (chave.empty()) {
      cod = ExecuteScalar(kSqlNovo, campos).AsInt64();
    } else {
      // Added just in this branch, since kSqlNovo has no :origem_chave parameter.
      campos.insert(campos.end(), {"origem_chave", chave});
      cod = ExecuteScalar(kSqlNovoComChave, campos).AsInt64();
    }
    json::object data;
    JAdd(data, "cod", cod);
    return Ok("Evento criado com sucesso", std::move(data));
  });
}

TServerResponsePtr TCommandAgenda::ProcessAlterar(const json::object& params) {
  return Acao("agenda.alterar", "Erro ao alterar evento: ", [&]() -> TServerResponsePtr {
    const int32_t cod = ParamInt(params, "cod");
    if (cod <= 0) return Refusal("cod é obrigatório");
    TServerResponse check;
    int32_t codemp = 0;
    if (!RequestCompany(params, "codemp", check, codemp)) return CompanyAccessRefused();
    const std::string titulo = ParamText(params, "titulo");
    if (titulo.empty()) return Refusal("titulo é obrigatório");
    TSqlParams campos = Campos(params, titulo, codemp);
    // Campos does not carry the key of the row, so it is added here for the WHERE clause.
    campos.insert(campos.end(), {"cod", cod});
    // No changed row means that the code does not exist or belongs to another company; the reply
    // does not tell the two apart.
    if (ExecuteCommand(kSqlAlterar, campos) == 0) return Refusal("Evento não encontrado ou sem permissão");
    json::object data;
    JAdd(data, "cod", cod);
    return Ok("Evento atualizado com sucesso", std::move(data));
  });
}

TServerResponsePtr TCommandAgenda::ProcessExcluir(const json::object& params) {
  return Acao("agenda.excluir", "Erro ao excluir evento: ", [&]() -> TServerResponsePtr {
    const int32_t cod = ParamInt(params, "cod");
    if (cod <= 0) return Refusal("cod é obrigatório");
    TServerResponse check;
    int32_t codemp = 0;
    if (!RequestCompany(params, "codemp", check, codemp)) return CompanyAccessRefused();
    // The delete itself checks the company, so no earlier read is needed and the row count tells
    // whether the event was there.
    if (ExecuteCommand(kSqlExcluir, {"cod", cod, "codemp", codemp}) == 0)
      return Refusal("Evento não encontrado ou sem permissão");
    return Ok("Evento excluído com sucesso");
  });
}

TServerResponsePtr TCommandAgenda::ProcessSincronizarPedidos(const json::object& params) {
  // Goes through RunAction directly and not through Acao, so failures here do not use the logging
  // callback that Acao supplies.
  return RunAction("agenda.sincronizar_pedidos", "Erro na sincronização: ", [&]() -> TServerResponsePtr {
    TServerResponse check;
    int32_t codemp = 0;
    if (!RequestCompany(params, "codemp", check, codemp)) return CompanyAccessRefused();
    // The work is done by the agenda synchronisation on this command's own connection object.
    // `dtaapos` is passed on as text and is not checked here, so its format is a matter for that
    // function.
    SincronizarAgendaPedidosLote(*this, codemp, ParamText(params, "dtaapos"));
    return Ok("Sincronização de pedidos concluída");
  });
}

}  // namespace velmar
