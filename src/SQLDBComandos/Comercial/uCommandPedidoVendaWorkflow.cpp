// Workflow of sales orders: an order carries instances of entity type
// "pedido" with the order's number as entity id. Starting and advancing go
// through the workflow engine, each in one transaction; the rest reads and
// writes the workflow tables directly. No control mode, stage permission or
// approval applies here, and failures answer with the message as it stands.
// An order is reached as "pedido.obter" reaches it (of the request's company,
// which the user may enter) and takes only a model of its company or a
// shared one.

#include "SQLDBComandos/Comercial/uCommandPedidoVenda.h"

#include "Core/uJson.h"
#include "SQLDBComandos/Workflow/uWorkflowEngine.h"

#include <utility>

namespace velmar {

namespace {

// A model without 'aplicacao' in its metadata counts as 'os' and so stays off this list. IS
// DISTINCT FROM keeps models whose status is null, which a plain <> would drop. The CASE puts the
// company's own models ahead of the shared ones, those with codemp 0.
const char* const kSqlModelosPedido =
    "SELECT id, nome, descricao, status, COALESCE(metadata::text, '{}') AS metadata"
    " FROM workflow.modelo"
    " WHERE (codemp = :codemp OR codemp = 0)"
    " AND ativo"
    " AND status IS DISTINCT FROM 'arquivado'"
    " AND COALESCE(metadata->>'aplicacao', 'os') IN ('pedido', 'pedido_venda')"
    " ORDER BY CASE WHEN codemp = :codemp THEN 0 ELSE 1 END, nome, id";

// Counting gives one row in every case: an unknown id and a model of another company both answer
// 0, so the caller refuses them with the same message.
const char* const kSqlModeloDaEmpresa =
    "SELECT COUNT(*)"
    " FROM workflow.modelo"
    " WHERE id = :idmodelo"
    " AND (codemp = :codemp OR codemp = 0)";

// No status filter here: an instance that has ended or been cancelled is found too, and the lowest
// id wins.
const char* const kSqlPrimeiraInstanciaPedido =
    "SELECT id"
    " FROM workflow.instancia"
    " WHERE entidade_tipo = 'pedido'"
    " AND entidade_id = :codvnd"
    " ORDER BY id"
    " LIMIT 1";
// Held until the advance commits, so two advances of one order queue up.
const char* const kSqlInstanciaAtivaPedido =
    "SELECT id"
    " FROM workflow.instancia"
    " WHERE entidade_tipo = 'pedido'"
    " AND entidade_id = :codvnd"
    " AND status = 'ativo'"
    " ORDER BY id"
    " LIMIT 1"
    " FOR UPDATE";
// Keeps one answer per instance and checklist entry, which needs a unique index on that pair;
// saving again overwrites value, user and time. Only valor_texto is written, and the runtime query
// reads that column first, so a saved text wins over a typed value in the same row.
const char* const kSqlSalvarRespostaPedido =
    "INSERT INTO workflow.resposta (idinstancia, idchecklist, valor_texto, coduser_resp, dtaresposta)"
    " VALUES (:idinstancia, :idchecklist, :valor, :coduser, NOW())"
    " ON CONFLICT (idinstancia, idchecklist)"
    " DO UPDATE SET valor_texto = EXCLUDED.valor_texto, coduser_resp = EXCLUDED.coduser_resp,"
    " dtaresposta = EXCLUDED.dtaresposta";

// ---- runtime view ---------------------------------------------------------------

const char* const kSqlRuntimeInstanciaPedido =
    "SELECT id, idmodelo, COALESCE(idetapa_atual, 0) AS idetapa, status"
    " FROM workflow.instancia"
    " WHERE entidade_tipo = 'pedido'"
    " AND entidade_id = :codvnd"
    " AND status IS DISTINCT FROM 'cancelado'"
    " ORDER BY id DESC"
    " LIMIT 1";
// The control mode falls back to 'orientado' when metadata is null, has no 'controle' object, or
// that object has no 'modo'.
const char* const kSqlRuntimeModeloPedido =
    "SELECT id, nome, descricao, versao_atual, COALESCE(metadata::text, '{}') AS metadata,"
    " COALESCE(metadata->'controle'->>'modo', 'orientado') AS modo_controle"
    " FROM workflow.modelo"
    " WHERE id = :idmodelo";
// Select list shared by the two stage queries below, which append their own WHERE; the aliases
// therefore stay the same for the current stage and for the list. A null permite_edicao reads as
// true, a null finaliza as false.
const char* const kSqlColunasEtapaPedido =
    "SELECT id, nome, descricao, cor, icone, ordem, COALESCE(permite_edicao, TRUE) AS permite_edicao,"
    " COALESCE(finaliza, FALSE) AS finaliza"
    " FROM workflow.etapa";
// Has no filter on ativo, unlike the list below, so an order standing in a stage that was switched
// off still shows where it is.
const std::string kSqlRuntimeEtapaAtualPedido = std::string(kSqlColunasEtapaPedido) + " WHERE id = :idetapa";
const std::string kSqlRuntimeEtapasPedido =
    std::string(kSqlColunasEtapaPedido) + " WHERE idmodelo = :idmodelo AND ativo ORDER BY ordem, id";
const char* const kSqlRuntimeCamposPedido =
    "SELECT id, nome, tipo, obrigatorio, ordem, COALESCE(somente_leitura, FALSE) AS somente_leitura,"
    " COALESCE(visivel, TRUE) AS visivel, COALESCE(editavel, TRUE) AS editavel,"
    " COALESCE(config::text, '{}') AS config"
    " FROM workflow.checklist"
    " WHERE idetapa = :idetapa"
    " AND ativo"
    " ORDER BY ordem, id";
// The first column that is not null wins, in the order written, and each is cast to text so that
// one member can carry every type; a boolean comes out as 'true' or 'false'. A row with no value
// at all gives ''.
const char* const kSqlRuntimeRespostasPedido =
    "SELECT idchecklist,"
    " COALESCE(valor_texto, valor_numero::text, valor_data::text, valor_bool::text, valor_opcao,"
    " valor_json::text, '') AS valor"
    " FROM workflow.resposta"
    " WHERE idinstancia = :idinstancia"
    " ORDER BY idchecklist";
// The LEFT JOIN keeps transitions that lead to no stage; an inner join would hide them. Their
// destination is shown as 'Concluído'.
const char* const kSqlRuntimeTransicoesPedido =
    "SELECT t.id, t.idetapa_origem, t.idetapa_destino, t.label, t.cor, t.icone, t.ordem,"
    " t.exige_checklists_obrig, t.exige_aprovacao, COALESCE(d.nome, 'Concluído') AS nome_destino"
    " FROM workflow.transicao t"
    " LEFT JOIN workflow.etapa d ON d.id = t.idetapa_destino"
    " WHERE t.idetapa_origem = :idetapa"
    " AND t.ativo"
    " ORDER BY t.ordem, t.id";

// Answers 0 when there is no row, which the callers test as "below 1" to mean that nothing was
// found.
int32_t PrimeiroId(const json::array& rows) {
  return rows.empty() ? 0 : static_cast<int32_t>(JInt(rows.front().as_object(), "id", 0));
}

// Takes the array by value so the first row can be moved out. With no row it gives an empty
// object, not null, so the member keeps its type for the client.
json::value PrimeiraLinha(json::array rows) {
  return rows.empty() ? json::value(json::object()) : std::move(rows.front());
}

}  // namespace

// Gate shared by the actions on one order. A non-null answer is the refusal to send back; nullptr
// means go on, with codemp set to the order's company.
TServerResponsePtr TCommandPedidoVenda::PedidoDoWorkflow(const json::object& params, int32_t& codemp) {
  int32_t codvnd = 0;
  if (auto recusa = PedidoAlvo(params, codvnd, codemp)) return recusa;
  if (!PedidoExiste(codvnd, codemp)) return Refusal("Pedido não encontrado");
  return nullptr;
}

TServerResponsePtr TCommandPedidoVenda::ProcessWorkflowModelos(const json::object&) {
  return RunAction("", "", [&]() -> TServerResponsePtr {
    auto r = Ok("Modelos de pedido carregados");
    r->AddWireMember("modelos", ExecuteRows(kSqlModelosPedido, {"codemp", CurrentCompanyID}));
    return r;
  });
}

// Starting twice is harmless: the second call answers Ok with the id of the instance already
// there.
TServerResponsePtr TCommandPedidoVenda::ProcessWorkflowIniciar(const json::object& params) {
  return RunAction("", "", [&]() -> TServerResponsePtr {
    const int32_t codvnd = ParamInt(params, "codvnd");
    const int32_t idmodelo = ParamInt(params, "idmodelo");
    if (codvnd < 1 || idmodelo < 1) return Refusal("codvnd e idmodelo são obrigatórios");
    int32_t codemp = 0;
    if (auto recusa = PedidoDoWorkflow(params, codemp)) return recusa;
    // Checks against the order's company, as PedidoDoWorkflow set it, and not against
    // CurrentCompanyID, since the two may differ.
    if (ExecuteScalar(kSqlModeloDaEmpresa, {"idmodelo", idmodelo, "codemp", codemp}).AsInt64() == 0)
      return Refusal("Modelo não encontrado");
    // Under the order's lock, so two starts at once make one instance.
    TTransactionScope scope(*this);
    // The lock has to come before the lookup: a second start waits here and then finds the first
    // one's instance. Looking first would let both see none. The key holds the order number, so
    // starts on different orders do not wait for each other.
    LockKey("workflow.instancia.pedido." + std::to_string(codvnd));
    // Leaves without Commit, as nothing has been written in this scope yet.
    if (const int32_t existente = PrimeiroId(ExecuteQuery(kSqlPrimeiraInstanciaPedido, {"codvnd", codvnd}));
        existente > 0)
      return Ok("Workflow já iniciado", {{"idinstancia", existente}});
    TWorkflowEngine engine(*this, CurrentUserID);
    const int32_t idinstancia = engine.Start(idmodelo, "pedido", codvnd);
    scope.Commit();
    return Ok("Workflow iniciado no pedido", {{"idinstancia", idinstancia}});
  });
}

TServerResponsePtr TCommandPedidoVenda::ProcessWorkflowAvancar(const json::object& params) {
  return RunAction("", "", [&]() -> TServerResponsePtr {
    const int32_t codvnd = ParamInt(params, "codvnd");
    const int32_t idtransicao = ParamInt(params, "idtransicao");
    int32_t codemp = 0;
    if (auto recusa = PedidoDoWorkflow(params, codemp)) return recusa;
    TTransactionScope scope(*this);
    // Runs inside the scope because a FOR UPDATE lock lasts only as long as its transaction. The
    // instance is looked up from the order; the request names only the transition.
    const int32_t idinstancia = PrimeiroId(ExecuteQuery(kSqlInstanciaAtivaPedido, {"codvnd", codvnd}));
    if (idinstancia < 1) return Refusal("Pedido sem workflow ativo");
    TWorkflowEngine engine(*this, CurrentUserID);
    engine.Advance(idinstancia, idtransicao);
    scope.Commit();
    return Ok("Pedido avançado no workflow");
  });
}

// The write is a single upsert, so it needs no transaction scope of its own.
TServerResponsePtr TCommandPedidoVenda::ProcessWorkflowRespostaSalvar(const json::object& params) {
  return RunAction("", "", [&]() -> TServerResponsePtr {
    const int32_t codvnd = ParamInt(params, "codvnd");
    const int32_t idchecklist = ParamInt(params, "idchecklist");
    int32_t codemp = 0;
    if (auto recusa = PedidoDoWorkflow(params, codemp)) return recusa;
    const int32_t idinstancia = PrimeiroId(ExecuteQuery(kSqlPrimeiraInstanciaPedido, {"codvnd", codvnd}));
    if (idinstancia < 1) return Refusal("Pedido sem workflow");
    // clang-format off
    ExecuteCommand(kSqlSalvarRespostaPedido, {"idinstancia", idinstancia, "idchecklist", idchecklist, "valor",
                                              JStr(params, "valor"), "coduser", CurrentUserID});
    // clang-format on
    return Ok("Resposta salva");
  });
}

TServerResponsePtr TCommandPedidoVenda::ProcessWorkflowRuntime(const json::object& params) {
  return RunAction("", "", [&]() -> TServerResponsePtr {
    const int32_t codvnd = ParamInt(params, "codvnd");
    if (codvnd < 1) return Refusal("codvnd obrigatório");
    int32_t codemp = 0;
    if (auto recusa = PedidoDoWorkflow(params, codemp)) return recusa;
    json::array instancias = ExecuteQuery(kSqlRuntimeInstanciaPedido, {"codvnd", codvnd});
    // Sends the same members as the full answer, each one empty, so a client can read both cases
    // in one way.
    if (instancias.empty())
      return Ok("Pedido sem workflow", {{"instancia", json::object()},
                                        {"modelo", json::object()},
                                        {"etapaAtual", json::object()},
                                        {"etapas", json::array()},
                                        {"campos", json::array()},
                                        {"respostas", json::object()},
                                        {"transicoes", json::array()}});

    // A reference into instancias, not a copy. The three ids are read out now because the object
    // is moved into the answer further down.
    json::object& inst = instancias.front().as_object();
    const int32_t idinstancia = static_cast<int32_t>(JInt(inst, "id", 0));
    const int32_t idmodelo = static_cast<int32_t>(JInt(inst, "idmodelo", 0));
    const int32_t idetapa = static_cast<int32_t>(JInt(inst, "idetapa", 0));
    // Keyed by checklist id as text, since JSON keys are strings: the answer to entry 12 sits
    // under "12", ready to be matched with the ids in "campos".
    json::object respostas;
    for (const json::value& r : ExecuteQuery(kSqlRuntimeRespostasPedido, {"idinstancia", idinstancia}))
      respostas[std::to_string(JInt(r.as_object(), "idchecklist", 0))] = JStr(r.as_object(), "valor");

    json::object data;
    data["instancia"] = std::move(inst);
    data["modelo"] = PrimeiraLinha(ExecuteQuery(kSqlRuntimeModeloPedido, {"idmodelo", idmodelo}));
    data["etapaAtual"] = PrimeiraLinha(ExecuteQuery(kSqlRuntimeEtapaAtualPedido, {"idetapa", idetapa}));
    auto r = Ok("Workflow do pedido carregado", std::move(data));
    r->AddWireMember("etapas", ExecuteRows(kSqlRuntimeEtapasPedido, {"idmodelo", idmodelo}));
    r->AddWireMember("campos", ExecuteRows(kSqlRuntimeCamposPedido, {"idetapa", idetapa}));
    // Goes straight into the response's Data, because data was already moved into Ok.
    JAdd(r->Data, "respostas", std::move(respostas));
    r->AddWireMember("transicoes", ExecuteRows(kSqlRuntimeTransicoesPedido, {"idetapa", idetapa}));
    return r;
  });
}

}  // namespace velmar
