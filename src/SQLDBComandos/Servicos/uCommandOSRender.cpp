// Instance render, model preview and publishing. The render reads the
// columns the workflow writers fill (answers in valor_texto, dtaresposta and
// coduser_resp; an attachment's field in iditem) under the reply keys the
// client knows, and computes each stage's release state with the rule the
// transitions apply: a stage is released when every active mandatory field
// has an answer.

#include "SQLDBComandos/Servicos/uCommandOSRender.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Workflow/uWorkflowCache.h"

#include <fmt/format.h>

#include <map>
#include <utility>

namespace velmar {

namespace {

// ---- model structure ---------------------------------------------------------

const char* const kSqlEstruturaModelo =
    "SELECT id, nome, descricao, cor, icone, status, versao_atual"
    " FROM workflow.modelo"
    " WHERE id = :idmodelo";
// Ties in ordem fall back to id, so two stages with the same ordem keep one order from load to
// load, in the render and in a published snapshot alike.
const char* const kSqlEstruturaEtapas =
    "SELECT id, ordem, nome, descricao, cor, sigla, finaliza, entrega"
    " FROM workflow.etapa"
    " WHERE idmodelo = :idmodelo"
    " ORDER BY ordem, id";
// One row per active field and option (a field without options gives one
// row without option), in the order the structure lists them.
const char* const kSqlEstruturaCampos =
    "SELECT c.id, c.idetapa, c.ordem, COALESCE(c.nome, '') AS nome, COALESCE(c.descricao, '') AS descricao,"
    " COALESCE(c.tipo, '') AS tipo, COALESCE(c.obrigatorio, FALSE) AS obrigatorio, c.config::text AS config,"
    " COALESCE(o.id, 0) AS opcao_id, o.ordem AS opcao_ordem, o.valor AS opcao_valor, o.label AS opcao_label,"
    " o.cor AS opcao_cor"
    " FROM workflow.checklist c"
    " JOIN workflow.etapa e ON e.id = c.idetapa"
    " LEFT JOIN workflow.checklist_opcao o ON o.iditem = c.id"
    " WHERE e.idmodelo = :idmodelo"
    " AND c.ativo"
    " ORDER BY c.idetapa, c.ordem, c.id, o.ordem, o.id";

// ---- render ------------------------------------------------------------------

const char* const kSqlInstanciaDaOS =
    "SELECT COALESCE(idwf_instancia, 0) AS idwf_instancia"
    " FROM servico.os"
    " WHERE cod = :idos"
    " AND codemp = :codemp";
// The inner join makes an instance whose model row is gone give no row, which the render refuses.
// The left join keeps an instance without a current stage: idetapa_atual is then 0 and the three
// etapa_ members are empty strings.
const char* const kSqlInstancia =
    "SELECT i.id, i.idmodelo, COALESCE(i.versao_modelo, 1) AS versao_modelo,"
    " COALESCE(i.idetapa_atual, 0) AS idetapa_atual, COALESCE(i.status, 'ativo') AS status,"
    " COALESCE(m.nome, '') AS modelo_nome, COALESCE(m.cor, '') AS modelo_cor, COALESCE(m.icone, '') AS modelo_icone,"
    " COALESCE(e.nome, '') AS etapa_nome, COALESCE(e.cor, '') AS etapa_cor, COALESCE(e.sigla, '') AS etapa_sigla"
    " FROM workflow.instancia i"
    " JOIN workflow.modelo m ON m.id = i.idmodelo"
    " LEFT JOIN workflow.etapa e ON e.id = i.idetapa_atual"
    " WHERE i.id = :idinstancia";
// The order's header; the order is always one of the session's company.
const char* const kSqlCabecalhoColunas =
    "SELECT o.cod, o.staos, o.prioridade, o.dtalnc AS dtaos, o.dtafch, c.nome AS cliente_nome";
// Begins with a space because it is glued to the end of a select list that may have been extended.
// The left join keeps an order without a client; its cliente_nome is null.
const char* const kSqlCabecalhoOrigem =
    " FROM servico.os o"
    " LEFT JOIN geral.clientes c ON c.cod = o.codcli";
// The first operand must be a std::string, since two character pointers cannot be joined with +.
// The pieces are constant pointers defined above, ready before these strings are built at
// start-up.
const std::string kSqlCabecalhoPorOS = std::string(kSqlCabecalhoColunas) + ", c.fone AS cliente_fone" +
                                       kSqlCabecalhoOrigem + " WHERE o.cod = :idos AND o.codemp = :codemp";
// Used for an order that has no instance, so that reply's header carries no cliente_fone member.
const std::string kSqlCabecalhoSemFone =
    std::string(kSqlCabecalhoColunas) + kSqlCabecalhoOrigem + " WHERE o.cod = :idos AND o.codemp = :codemp";
// Several orders may point at one instance; the lowest cod of the session's company is taken, so
// repeated renders show the same order.
const std::string kSqlCabecalhoPorInstancia = std::string(kSqlCabecalhoColunas) + ", c.fone AS cliente_fone" +
                                              kSqlCabecalhoOrigem +
                                              " WHERE o.idwf_instancia = :idinstancia AND o.codemp = :codemp"
                                              " ORDER BY o.cod"
                                              " LIMIT 1";
// The three NULL columns keep valor_hora, valor_lista and versao present in each answer, always
// null.
const char* const kSqlRespostas =
    "SELECT idchecklist, valor_texto, valor_numero, valor_data, NULL::text AS valor_hora, valor_bool,"
    " NULL::text AS valor_lista, dtaresposta AS dtaresp, coduser_resp AS coduser, NULL::integer AS versao"
    " FROM workflow.resposta"
    " WHERE idinstancia = :idinstancia"
    " ORDER BY idchecklist";
// A transition without a destination stage still comes back, with destino_nome and destino_cor
// null; an inner join would drop it from the client's choices.
const char* const kSqlTransicoesDaEtapa =
    "SELECT t.id, t.label, t.cor, t.icone, t.ordem, t.idetapa_destino, d.nome AS destino_nome,"
    " d.cor AS destino_cor, t.exige_checklists_obrig, t.exige_aprovacao, t.acao_automatica, t.acao_config"
    " FROM workflow.transicao t"
    " LEFT JOIN workflow.etapa d ON d.id = t.idetapa_destino"
    " WHERE t.idetapa_origem = :idetapa"
    " AND t.ativo"
    " ORDER BY t.ordem, t.id";
// Every stage of the instance's model with its counts of active fields.
const char* const kSqlLiberacao =
    "SELECT e.id AS idetapa, COUNT(c.id) AS total_campos,"
    " COUNT(c.id) FILTER (WHERE r.valor_texto IS NOT NULL) AS respondidos,"
    " COUNT(c.id) FILTER (WHERE c.obrigatorio) AS obrigatorios,"
    " COUNT(c.id) FILTER (WHERE c.obrigatorio AND r.valor_texto IS NOT NULL) AS obrig_respondidos,"
    " COUNT(c.id) FILTER (WHERE c.obrigatorio AND r.valor_texto IS NULL) = 0 AS etapa_liberada"
    " FROM workflow.instancia i"
    " JOIN workflow.etapa e ON e.idmodelo = i.idmodelo"
    " LEFT JOIN workflow.checklist c ON c.idetapa = e.id AND c.ativo"
    " LEFT JOIN workflow.resposta r ON r.idinstancia = i.id AND r.idchecklist = c.id"
    " WHERE i.id = :idinstancia"
    " GROUP BY e.id, e.ordem"
    " ORDER BY e.ordem, e.id";
// Newest first, with id deciding between events of the same moment, so the cut at 50 drops the
// oldest ones.
const char* const kSqlEventos =
    "SELECT id, dtaevento, coduser, nome_user, tipo, titulo, descricao, dados"
    " FROM workflow.evento"
    " WHERE idinstancia = :idinstancia"
    " ORDER BY dtaevento DESC, id DESC"
    " LIMIT 50";
// The reply key idresposta carries the id of the field the file belongs to, not the id of an
// answer row. Unlike the events, the list has no limit.
const char* const kSqlAnexos =
    "SELECT id, iditem AS idresposta, tipo, nome, mime, tamanho, url, meta, dtaanexo, legenda"
    " FROM workflow.anexo"
    " WHERE idinstancia = :idinstancia"
    " ORDER BY dtaanexo DESC, id DESC";

// ---- preview and publishing --------------------------------------------------

const char* const kSqlTransicoesDoModelo =
    "SELECT t.id, t.idetapa_origem, t.idetapa_destino, t.label, t.cor, t.icone, t.ordem,"
    " t.exige_checklists_obrig, t.exige_aprovacao, t.acao_automatica, t.condicao_campo, t.condicao_operador,"
    " t.condicao_valor, d.nome AS destino_nome, d.cor AS destino_cor"
    " FROM workflow.transicao t"
    " JOIN workflow.etapa o ON o.id = t.idetapa_origem"
    " LEFT JOIN workflow.etapa d ON d.id = t.idetapa_destino"
    " WHERE o.idmodelo = :idmodelo"
    " AND t.ativo"
    " ORDER BY o.ordem, o.id, t.ordem, t.id";
// Only the rule's own ativo is tested, so a rule may name a field that is inactive and therefore
// absent from the structure in the same preview. A rule without configuration gives the text null
// instead of an SQL null.
const char* const kSqlRegrasDoModelo =
    "SELECT r.id, r.idchecklist, r.campo_origem, r.operador, r.valor, r.acao, r.campo_alvo,"
    " COALESCE(r.config::text, 'null') AS config, r.ordem"
    " FROM workflow.checklist_regra r"
    " JOIN workflow.checklist c ON c.id = r.idchecklist"
    " JOIN workflow.etapa e ON e.id = c.idetapa"
    " WHERE e.idmodelo = :idmodelo"
    " AND r.ativo"
    " ORDER BY r.idchecklist, r.ordem, r.id";
// By id alone: a model of any company of the database.
const char* const kSqlPublicarModelo =
    "UPDATE workflow.modelo SET versao_atual = COALESCE(versao_atual, 0) + 1, status = 'publicado'"
    " WHERE id = :idmodelo"
    " RETURNING COALESCE(versao_atual, 1) AS versao";
// One row per model and version: storing a version that already has a snapshot replaces its
// content, user and date instead of failing. A user id of 0 is stored as NULL. The cast parses the
// text, so malformed JSON fails the statement.
const char* const kSqlGravarSnapshot =
    "INSERT INTO workflow.modelo_versao (idmodelo, versao, snapshot, coduser)"
    " VALUES (:idmodelo, :versao, CAST(:snapshot AS jsonb), NULLIF(:coduser, 0))"
    " ON CONFLICT (idmodelo, versao)"
    " DO UPDATE SET snapshot = EXCLUDED.snapshot, coduser = EXCLUDED.coduser, dtacad = NOW()";

// One text serves both a model that does not exist and one the session may not read or change, so
// the reply does not tell the two cases apart.
const char* const kModeloNaoEncontrado = "Modelo não encontrado";

// Returns a copy, and JSON null when the column is absent, so callers can build a reply member
// without testing for the key first.
json::value Member(const json::object& row, std::string_view key) {
  const auto it = row.find(key);
  return it == row.end() ? json::value() : it->value();
}

// Rows keyed by one of their integer columns, in decimal text.
json::object KeyedBy(json::array rows, std::string_view key) {
  // Stays an empty object when there are no rows, so the client gets {} and not null.
  json::object out;
  for (json::value& r : rows) {
    // The key must be read before the row is moved on the next line. A row with idchecklist 42
    // becomes member "42"; should two rows share a key, the later one replaces the earlier.
    const std::string name = std::to_string(JInt(r.as_object(), key, 0));
    out[name] = std::move(r);
  }
  return out;
}

}  // namespace

TServerResponsePtr TCommandOSRender::Execute(const std::string& command, const json::object& params) {
  // Publishing answers its failures without a log line.
  static constexpr TAction<TCommandOSRender> kActions[] = {
      {"os_render.render", &TCommandOSRender::ProcessRender, "", false, true},
      {"os_render.preview", &TCommandOSRender::ProcessPreview, "", false, true},
      {"os_render.publicar", &TCommandOSRender::ProcessPublicar, "", false, false},
  };
  // A null reply means no entry of the table took the command, and only then is the refusal below
  // reached.
  if (TServerResponsePtr r = Dispatch(command, params, kActions, "[OSRender] ")) return r;
  return Refusal("Comando OSRender não reconhecido: " + command);
}

// ---- structure ----------------------------------------------------------------

std::optional<json::object> TCommandOSRender::CarregarEstrutura(int32_t idmodelo) {
  // The header is read first so that an unknown id ends here, before the stage and field queries
  // run.
  json::array modelo = ExecuteQuery(kSqlEstruturaModelo, {"idmodelo", idmodelo});
  if (modelo.empty()) return std::nullopt;

  json::array etapas = ExecuteQuery(kSqlEstruturaEtapas, {"idmodelo", idmodelo});
  // Holds positions, not pointers, and is filled once the stage array is complete, so the field
  // rows can find their stage in whatever order the stages are listed.
  std::map<int64_t, std::size_t> indice;  // stage id -> position in etapas
  for (std::size_t i = 0; i < etapas.size(); ++i) {
    json::object& e = etapas[i].as_object();
    // Created even for a stage without fields: the client then sees an empty list, and the
    // as_array call in the field loop needs an array to be there.
    e["campos"] = json::array();
    indice[JInt(e, "id", 0)] = i;
  }

  // Both point into the structure under construction. opcoes refers to the field added last and is
  // taken again after each new field, because adding one may move the earlier fields in memory.
  json::array* campos = nullptr;
  json::array* opcoes = nullptr;
  int64_t campoAnterior = 0;
  for (const json::value& v : ExecuteQuery(kSqlEstruturaCampos, {"idmodelo", idmodelo})) {
    const json::object& r = v.as_object();
    const auto etapa = indice.find(JInt(r, "idetapa", 0));
    // Stages and fields come from separate queries, so a stage added between them could have
    // fields here but no position above; its rows are skipped.
    if (etapa == indice.end()) continue;
    const int64_t campoId = JInt(r, "id", 0);
    // The query keeps the rows of one field together, so a change of id starts a new field. Rows
    // (10, option 1), (10, option 2), (11, no option) give field 10 with two options and field 11
    // with none. The null test makes the first row open a field whatever its id. Changing the
    // query's order would split a field into duplicates.
    if (campoId != campoAnterior || opcoes == nullptr) {
      campos = &etapas[etapa->second].as_object()["campos"].as_array();
      campos->push_back(json::object{{"id", campoId},
                                     {"idetapa", JInt(r, "idetapa", 0)},
                                     {"ordem", JInt(r, "ordem", 0)},
                                     {"nome", JStr(r, "nome")},
                                     {"descricao", JStr(r, "descricao")},
                                     {"tipo", JStr(r, "tipo")},
                                     {"obrigatorio", JBool(r, "obrigatorio", false)},
                                     {"config", Member(r, "config")},
                                     {"opcoes", json::array()}});
      opcoes = &campos->back().as_object()["opcoes"].as_array();
      campoAnterior = campoId;
    }
    // The query turns a missing option into id 0, so a field without options adds nothing and
    // keeps its empty list.
    if (JInt(r, "opcao_id", 0) >= 1)
      opcoes->push_back(json::object{{"id", JInt(r, "opcao_id", 0)},
                                     {"ordem", Member(r, "opcao_ordem")},
                                     {"valor", Member(r, "opcao_valor")},
                                     {"label", Member(r, "opcao_label")},
                                     {"cor", Member(r, "opcao_cor")}});
  }
  return json::object{{"modelo", std::move(modelo.front())}, {"etapas", std::move(etapas)}};
}

json::object TCommandOSRender::EstruturaEmCache(int32_t idmodelo) {
  // Model ids are unique only within one database, so the database name is part of the cache key;
  // without it one tenant could be shown another's model.
  const std::string database = CurrentDatabaseName();
  const uint64_t geracao = WorkflowCache().Generation();  // read before the rows are
  // A hit avoids the three structure queries.
  if (auto cached = WorkflowCache().Get(database, idmodelo)) return std::move(*cached);
  std::optional<json::object> estrutura = CarregarEstrutura(idmodelo);
  // A missing model gives an empty object and is not cached, so a later call looks in the database
  // again.
  if (!estrutura) return {};
  // The generation predates the load, so an invalidation that happened while the rows were being
  // read shows as a difference and the outdated structure need not be kept. The store must come
  // before the move in the return, which empties the local copy.
  WorkflowCache().PutIfCurrent(database, idmodelo, *estrutura, geracao);
  return std::move(*estrutura);
}

json::object TCommandOSRender::CarregarRespostas(int32_t idinstancia) {
  return KeyedBy(ExecuteQuery(kSqlRespostas, {"idinstancia", idinstancia}), "idchecklist");
}

// A stage with three active fields, two of them mandatory, where one mandatory and the optional
// one are answered gives total_campos 3, respondidos 2, obrigatorios 2, obrig_respondidos 1 and
// etapa_liberada false. A stage without active fields has nothing pending and counts as released.
// An empty string in valor_texto is an answer; only NULL is not.
json::object TCommandOSRender::VerificarLiberacao(int32_t idinstancia) {
  return KeyedBy(ExecuteQuery(kSqlLiberacao, {"idinstancia", idinstancia}), "idetapa");
}

// ---- actions ------------------------------------------------------------------

TServerResponsePtr TCommandOSRender::ProcessRender(const json::object& params) {
  // When both ids are sent, this one picks the instance and idos only picks the order header.
  int32_t idinstancia = GetIntField(params, "idinstancia", 0);
  const int32_t idos = GetIntField(params, "idos", 0);
  if (idinstancia < 1 && idos < 1) return Refusal("Informe idinstancia ou idos");

  if (idinstancia < 1) {
    // The company is part of the lookup, so an order of another company is answered as not found.
    const json::array os = ExecuteQuery(kSqlInstanciaDaOS, {"idos", idos, "codemp", CurrentCompanyID});
    if (os.empty()) return Refusal("OS não encontrada");
    idinstancia = RowInt32(os.front().as_object(), "idwf_instancia");
    // An order without a workflow is a normal case: the reply succeeds with the header and
    // tem_workflow false, and the client must test that flag before reading the other members.
    if (idinstancia < 1) {
      json::array cabecalho = ExecuteQuery(kSqlCabecalhoSemFone, {"idos", idos, "codemp", CurrentCompanyID});
      return Ok("OS sem modelo de workflow",
                {{"os", cabecalho.empty() ? json::value(json::object()) : std::move(cabecalho.front())},
                 {"tem_workflow", false}});
    }
  }

  // An instance named by id alone is rendered only for an order (or sales
  // order) the user may reach.
  if (!AlcancaInstancia(idinstancia)) return Refusal("Instância de workflow não encontrada");
  const json::array instancias = ExecuteQuery(kSqlInstancia, {"idinstancia", idinstancia});
  if (instancias.empty()) return Refusal("Instância de workflow não encontrada");
  const json::object& inst = instancias.front().as_object();
  const int32_t idmodelo = RowInt32(inst, "idmodelo");
  const int32_t idetapa = RowInt32(inst, "idetapa_atual");

  // The choice rests on idos, since idinstancia is filled by now on either path.
  json::array cabecalho =
      idos > 0 ? ExecuteQuery(kSqlCabecalhoPorOS, {"idos", idos, "codemp", CurrentCompanyID})
               : ExecuteQuery(kSqlCabecalhoPorInstancia, {"idinstancia", idinstancia, "codemp", CurrentCompanyID});

  auto reply = Ok("");
  json::object& data = reply->Data;
  data["tem_workflow"] = true;
  data["idinstancia"] = idinstancia;
  // An instance reached through a sales order may have no service order; os is then an empty
  // object, not null.
  data["os"] = cabecalho.empty() ? json::value(json::object()) : std::move(cabecalho.front());
  // clang-format off
  for (const char* key : {"status", "idmodelo", "versao_modelo", "idetapa_atual", "modelo_nome", "modelo_cor",
                          "modelo_icone", "etapa_nome", "etapa_cor", "etapa_sigla"})
    // clang-format on
    data[key] = Member(inst, key);
  // Looked up by model id alone. The instance's versao_modelo is reported to the client but does
  // not select a stored snapshot.
  data["estrutura"] = EstruturaEmCache(idmodelo);
  data["respostas"] = CarregarRespostas(idinstancia);
  // Without a current stage there is nothing to leave from, so the query is skipped and the member
  // is still sent, as an empty list.
  if (idetapa > 0)
    reply->AddWireMember("transicoes", ExecuteRows(kSqlTransicoesDaEtapa, {"idetapa", idetapa}));
  else
    data["transicoes"] = json::array();
  data["liberacao"] = VerificarLiberacao(idinstancia);
  reply->AddWireMember("eventos", ExecuteRows(kSqlEventos, {"idinstancia", idinstancia}));
  reply->AddWireMember("anexos", ExecuteRows(kSqlAnexos, {"idinstancia", idinstancia}));
  return reply;
}

TServerResponsePtr TCommandOSRender::ProcessPreview(const json::object& params) {
  const int32_t idmodelo = GetIntField(params, "idmodelo", 0);
  if (idmodelo < 1) return Refusal("idmodelo obrigatório");
  if (!PodeLerModelo(TWorkflowAlvo::waModelo, idmodelo)) return Refusal(kModeloNaoEncontrado);
  // Bypasses the cache, so the designer sees edits made since the model was last published.
  std::optional<json::object> estrutura = CarregarEstrutura(idmodelo);
  if (!estrutura) return Refusal(kModeloNaoEncontrado);

  json::object transicoes;
  for (json::value& t : ExecuteQuery(kSqlTransicoesDoModelo, {"idmodelo", idmodelo})) {
    const std::string origem = std::to_string(JInt(t.as_object(), "idetapa_origem", 0));
    // Indexing creates a null member the first time an origin stage appears, which the next line
    // turns into a list. Origins 5, 5, 7 give "5" with two transitions and "7" with one; a stage
    // with no active transition has no member at all.
    json::value& grupo = transicoes[origem];
    if (!grupo.is_array()) grupo = json::array();
    grupo.as_array().push_back(std::move(t));
  }
  auto reply =
      Ok("", {{"idmodelo", idmodelo}, {"estrutura", std::move(*estrutura)}, {"transicoes", std::move(transicoes)}});
  reply->AddWireMember("regras", ExecuteRows(kSqlRegrasDoModelo, {"idmodelo", idmodelo}));
  return reply;
}

TServerResponsePtr TCommandOSRender::ProcessPublicar(const json::object& params) {
  const int32_t idmodelo = GetIntField(params, "idmodelo", 0);
  if (idmodelo < 1) return Refusal("idmodelo obrigatório");
  if (!PodeAlterarModelo(TWorkflowAlvo::waModelo, idmodelo)) return Refusal(kModeloNaoEncontrado);

  // The new version and its snapshot land together; the version row lock
  // taken by the update serialises two publications of one model.
  TTransactionScope scope(*this);
  // A model never published goes from NULL to version 1, and version 3 becomes 4. RETURNING gives
  // the value after the update, the number the snapshot is filed under.
  const json::array versao = ExecuteQuery(kSqlPublicarModelo, {"idmodelo", idmodelo});
  // The model may have been deleted after the permission check; this return leaves the scope
  // without a commit.
  if (versao.empty()) return Refusal(kModeloNaoEncontrado);
  const int32_t nova = RowInt32(versao.front().as_object(), "versao");
  // Read after the update and in the same transaction, so the header inside the snapshot already
  // shows the new versao_atual and the status publicado.
  std::optional<json::object> estrutura = CarregarEstrutura(idmodelo);
  if (!estrutura) return Refusal(kModeloNaoEncontrado);
  // clang-format off
  ExecuteCommand(kSqlGravarSnapshot, {"idmodelo", idmodelo, "versao", nova, "snapshot", JsonToCompact(*estrutura),
                                      "coduser", CurrentUserID});
  // clang-format on
  const std::string database = CurrentDatabaseName();
  // Dropping the entry before the commit would let a render on another connection reload the old
  // rows and cache them again. The lambda holds its own copies of the database name and id, so it
  // does not depend on these locals.
  scope.AfterCommit([database, idmodelo] { WorkflowCache().Invalidate(database, idmodelo); });
  scope.Commit();
  return Ok(fmt::format("Modelo publicado — versão {}", nova), {{"versao", nova}});
}

}  // namespace velmar
