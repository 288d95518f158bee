// Workflow models. Reads reach the session company's models and the shared
// ones (company 0); writes reach only the company's own, and a write of any
// other model answers "Modelo não encontrado". Duplicate and
// import write the new model with all its rows in one transaction, so a
// failure leaves no partial model behind.

#include "SQLDBComandos/Servicos/uCommandOSModelo.h"

#include "Core/uJsonBounded.h"
#include "Core/uPlatform.h"
#include "uLogger.h"
#include "uServerConfig.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace velmar {

namespace {

const char* const kCorPadrao = "#3B82F6";
const char* const kIconePadrao = "ClipboardList";
const char* const kModeloNaoEncontrado = "Modelo não encontrado";

// Lists the active models of the company and the shared ones, whose order by codemp descending
// puts company 0 after the positive codes. An empty :status switches the status filter off. Fields
// and transitions are counted while active, stages without any such test, and a transition counts
// for the model its origin stage belongs to.
const char* const kSqlListarModelos =
    "SELECT m.id, m.nome, m.descricao, m.cor, m.icone, m.ativo, m.status, m.versao_atual, m.dtacad,"
    " (SELECT v.dtacad FROM workflow.modelo_versao v"
    "   WHERE v.idmodelo = m.id AND v.versao = m.versao_atual ORDER BY v.id LIMIT 1) AS ultima_publicacao,"
    " (SELECT COUNT(*) FROM workflow.etapa e WHERE e.idmodelo = m.id) AS total_etapas,"
    " (SELECT COUNT(*) FROM workflow.checklist c JOIN workflow.etapa e ON e.id = c.idetapa"
    "   WHERE e.idmodelo = m.id AND c.ativo) AS total_campos,"
    " 0 AS total_regras,"
    " (SELECT COUNT(*) FROM workflow.transicao t JOIN workflow.etapa e ON e.id = t.idetapa_origem"
    "   WHERE e.idmodelo = m.id AND t.ativo) AS total_transicoes,"
    " COALESCE(m.metadata::text, 'null') AS metadata"
    " FROM workflow.modelo m"
    " WHERE (m.codemp = :codemp OR m.codemp = 0)"
    " AND m.ativo"
    " AND (:status = '' OR m.status = :status)"
    " ORDER BY m.codemp DESC, m.nome, m.id";
// Unlike the listing, this has no test on ativo, so a deactivated model can still be opened by its
// id.
const char* const kSqlBuscarModelo =
    "SELECT id, codemp, nome, descricao, cor, icone, ativo, dtacad"
    " FROM workflow.modelo"
    " WHERE id = :id"
    " AND (codemp = :codemp OR codemp = 0)";
const char* const kSqlInserirModelo =
    "INSERT INTO workflow.modelo (codemp, nome, descricao, cor, icone, ativo, metadata)"
    " VALUES (:codemp, :nome, :descricao, :cor, :icone, :ativo, CAST(:metadata AS jsonb))"
    " RETURNING id";
const char* const kSqlAlterarModelo =
    "UPDATE workflow.modelo SET nome = :nome, descricao = :descricao, cor = :cor, icone = :icone,"
    " ativo = :ativo, metadata = CAST(:metadata AS jsonb)"
    " WHERE id = :id"
    " AND codemp = :codemp";
// Has no company filter on purpose of the count: an order of another company that uses a shared
// model counts as well.
const char* const kSqlContarOSDoModelo = "SELECT COUNT(*) FROM servico.os WHERE idwf_modelo = :id";
const char* const kSqlDesativarModelo =
    "UPDATE workflow.modelo SET ativo = FALSE"
    " WHERE id = :id"
    " AND codemp = :codemp";
const char* const kSqlModeloDaEmpresa = "SELECT id FROM workflow.modelo WHERE id = :id AND codemp = :codemp";
const char* const kSqlExcluirHistoricoDoModelo =
    "DELETE FROM workflow.instancia_estado"
    " WHERE idetapa IN (SELECT id FROM workflow.etapa WHERE idmodelo = :id)";
const char* const kSqlExcluirInstanciasDoModelo = "DELETE FROM workflow.instancia WHERE idmodelo = :id";
// Selects transitions by their destination, so it also catches those that start in a stage of
// another model and end in this one.
const char* const kSqlExcluirTransicoesParaOModelo =
    "DELETE FROM workflow.transicao"
    " WHERE idetapa_destino IN (SELECT id FROM workflow.etapa WHERE idmodelo = :id)";
const char* const kSqlExcluirModelo = "DELETE FROM workflow.modelo WHERE id = :id AND codemp = :codemp";

const char* const kSqlEstruturaModelo =
    "SELECT id, codemp, nome, descricao, cor, icone, ativo"
    " FROM workflow.modelo"
    " WHERE id = :id"
    " AND (codemp = :codemp OR codemp = 0)";
const char* const kSqlEstruturaEtapas =
    "SELECT id, idmodelo, ordem, nome, descricao, cor, sigla, finaliza, entrega"
    " FROM workflow.etapa"
    " WHERE idmodelo = :id"
    " ORDER BY ordem, id";
// Reads active fields alone. The COALESCE turns a NULL config into the text 'null', so the column
// arrives as text in every row, and ConfigObject and WorkflowConfigText both rely on getting text
// here.
const char* const kSqlEstruturaCampos =
    "SELECT c.id, c.idetapa, c.ordem, c.nome, c.descricao, c.tipo, c.obrigatorio,"
    " COALESCE(c.config::text, 'null') AS config"
    " FROM workflow.checklist c"
    " JOIN workflow.etapa e ON e.id = c.idetapa"
    " WHERE e.idmodelo = :id"
    " AND c.ativo"
    " ORDER BY e.ordem, e.id, c.ordem, c.id";
// Repeats the c.ativo test of the fields query, so the options of an inactive field do not arrive
// without their field.
const char* const kSqlEstruturaOpcoes =
    "SELECT o.id, o.iditem, o.ordem, o.valor, o.label, o.cor"
    " FROM workflow.checklist_opcao o"
    " JOIN workflow.checklist c ON c.id = o.iditem"
    " JOIN workflow.etapa e ON e.id = c.idetapa"
    " WHERE e.idmodelo = :id"
    " AND c.ativo"
    " ORDER BY o.iditem, o.ordem, o.id";

// Copies inside the database, so metadata keeps its value without passing through the server's
// JSON. The source is picked by id alone: the company test must already have been made, which
// ProcessModeloDuplicar does through CarregarEstrutura. The copy is active even when its source is
// not.
const char* const kSqlCopiarModelo =
    "INSERT INTO workflow.modelo (codemp, nome, descricao, cor, icone, metadata, ativo)"
    " SELECT :codemp, :nome, descricao, cor, icone, metadata, TRUE"
    " FROM workflow.modelo"
    " WHERE id = :id"
    " RETURNING id";
const char* const kSqlCopiarEtapa =
    "INSERT INTO workflow.etapa (idmodelo, ordem, nome, descricao, cor, sigla, finaliza, entrega)"
    " SELECT :idmodelo, ordem, nome, descricao, cor, sigla, finaliza, entrega"
    " FROM workflow.etapa"
    " WHERE id = :id"
    " RETURNING id";
const char* const kSqlCopiarCampo =
    "INSERT INTO workflow.checklist (idetapa, ordem, nome, descricao, tipo, obrigatorio, config, ativo)"
    " SELECT :idetapa, ordem, nome, descricao, tipo, obrigatorio, config, ativo"
    " FROM workflow.checklist"
    " WHERE id = :id"
    " RETURNING id";
const char* const kSqlCopiarOpcao =
    "INSERT INTO workflow.checklist_opcao (iditem, ordem, valor, label, cor)"
    " SELECT :iditem, ordem, valor, label, cor"
    " FROM workflow.checklist_opcao"
    " WHERE id = :id";

// Names no metadata column, so an imported model gets whatever default the table gives it.
const char* const kSqlImportarModelo =
    "INSERT INTO workflow.modelo (codemp, nome, descricao, cor, icone, ativo)"
    " VALUES (:codemp, :nome, :descricao, :cor, :icone, TRUE)"
    " RETURNING id";
const char* const kSqlImportarEtapa =
    "INSERT INTO workflow.etapa (idmodelo, ordem, nome, descricao, cor, sigla, finaliza, entrega)"
    " VALUES (:idmodelo, :ordem, :nome, :descricao, :cor, :sigla, :finaliza, :entrega)"
    " RETURNING id";
const char* const kSqlImportarCampo =
    "INSERT INTO workflow.checklist (idetapa, ordem, nome, descricao, tipo, obrigatorio, config, ativo)"
    " VALUES (:idetapa, :ordem, :nome, :descricao, :tipo, :obrigatorio, CAST(:config AS jsonb), TRUE)"
    " RETURNING id";
const char* const kSqlImportarOpcao =
    "INSERT INTO workflow.checklist_opcao (iditem, ordem, valor, label, cor)"
    " VALUES (:iditem, :ordem, :valor, :label, :cor)";

using TIdPairs = std::vector<std::pair<int64_t, int32_t>>;

// Translates an old id into the id its copy received, by a linear scan. With the pairs (10, 501)
// and (11, 502), 11 gives 502 and 99 gives 0, which callers treat as "no such parent". If an old
// id occurs twice, the first pair wins.
int32_t NovoId(const TIdPairs& pairs, int64_t antigo) {
  for (const auto& [velho, novo] : pairs)
    if (velho == antigo) return novo;
  return 0;
}

// Reads the id from the row of an INSERT ... RETURNING. An INSERT ... SELECT whose source row has
// vanished returns no row; throwing then leaves the caller before its Commit, instead of letting
// rows hang on an id that does not exist.
int32_t IdOf(const json::array& rows) {
  if (rows.empty()) throw std::runtime_error("O banco não devolveu o id inserido");
  return static_cast<int32_t>(JInt(rows.front().as_object(), "id", 0));
}

// An id of the document: a number or a text of digits; 0 otherwise.
int64_t DocId(const json::object& o, std::string_view key) { return TCommandBase::GetIntField(o, key, 0); }

// A stored configuration text as an object; what its parse takes counts
// with the line's reads, and one that cannot fit refuses the line.
json::value ConfigObject(const json::value* text) {
  // Absent or non-text configuration counts as empty, so the caller can put the result in the
  // reply without testing it.
  if (text == nullptr || !text->is_string()) return json::object{};
  try {
    TCountedJson counted;
    json::value v = counted.Parse(text->as_string());
    if (v.is_object()) return v;
  } catch (const EJsonTooLarge&) {
    // This handler has to stand before the general one, which would otherwise swallow the size
    // refusal and answer an empty object in its place.
    throw;
  } catch (const std::exception&) {
  }
  // Reached by malformed text and by valid JSON that is not an object: the 'null' the fields query
  // substitutes for a NULL config ends here as {}.
  return json::object{};
}

}  // namespace

// Gives the JSON text that the import casts to jsonb. A missing or null member gives "null", which
// the cast stores as a JSON null rather than an SQL NULL; the fields query reads both back as
// 'null'. With parseText, a text member holding {"a":1} is written as that object; without it, the
// same member would be stored as a quoted JSON string.
std::string WorkflowConfigText(const json::object& obj, std::string_view key, bool parseText) {
  auto it = obj.find(key);
  if (it == obj.end() || it->value().is_null()) return "null";
  const json::value& v = it->value();
  if (parseText && v.is_string()) {
    // A text from the line or the database, parsed within the line's room.
    try {
      TCountedJson counted;
      return JsonToCompact(counted.Parse(v.as_string()));
    } catch (const EJsonTooLarge&) {
      // Only the size refusal leaves the function; any other parse error falls through to the last
      // return, where the text is kept as a JSON string. For example abc becomes "abc" with its
      // quotes, which is still valid for the jsonb cast.
      throw;
    } catch (const std::exception&) {
    }
  }
  return JsonToCompact(v);
}

// Looks the command up in the table and runs the matching method. A new command needs its entry
// here besides its method, or it ends in the refusal at the bottom.
TServerResponsePtr TCommandOSModelo::Execute(const std::string& command, const json::object& params) {
  static constexpr TAction<TCommandOSModelo> kActions[] = {
      {"os_modelo.listar", &TCommandOSModelo::ProcessModeloListar},
      {"os_modelo.buscar", &TCommandOSModelo::ProcessModeloBuscar},
      {"os_modelo.salvar", &TCommandOSModelo::ProcessModeloSalvar},
      {"os_modelo.excluir", &TCommandOSModelo::ProcessModeloExcluir},
      {"os_modelo.carregar", &TCommandOSModelo::ProcessModeloCarregar},
      {"os_modelo.render", &TCommandOSModelo::ProcessModeloRender},
      {"os_modelo.duplicar", &TCommandOSModelo::ProcessModeloDuplicar},
      {"os_modelo.exportar", &TCommandOSModelo::ProcessModeloExportar},
      {"os_modelo.importar", &TCommandOSModelo::ProcessModeloImportar},
  };
  Logger().Info("[OSModelo] cmd=" + LogValue(command));
  // A null reply is taken as "no entry matched", so the methods in the table must return a reply
  // of their own, refusals included.
  if (TServerResponsePtr r = Dispatch(command, params, kActions)) return r;
  return Refusal("Comando OSModelo não reconhecido: " + command);
}

// Returns either an object with the single member "erro" or one with modelo, etapas, checklists
// and opcoes. Callers must test "erro" before touching the lists. Only the first query checks the
// company; the three others filter by model id alone and are right only because they run after it.
json::object TCommandOSModelo::CarregarEstrutura(int32_t idModelo) {
  json::object out;
  json::array modelo = ExecuteQuery(kSqlEstruturaModelo, {"id", idModelo, "codemp", CurrentCompanyID});
  if (modelo.empty()) {
    out["erro"] = kModeloNaoEncontrado;
    return out;
  }
  out["modelo"] = std::move(modelo.front());
  out["etapas"] = ExecuteQuery(kSqlEstruturaEtapas, {"id", idModelo});
  out["checklists"] = ExecuteQuery(kSqlEstruturaCampos, {"id", idModelo});
  out["opcoes"] = ExecuteQuery(kSqlEstruturaOpcoes, {"id", idModelo});
  return out;
}

TServerResponsePtr TCommandOSModelo::ProcessModeloListar(const json::object& params) {
  // Folding to lower case means the filter matches statuses stored in lower case; a missing
  // parameter leaves the text empty and lists every status.
  const std::string status = ToLower(Trim(JStr(params, "status")));
  return ListReply("", ExecuteRows(kSqlListarModelos, {"codemp", CurrentCompanyID, "status", status}));
}

TServerResponsePtr TCommandOSModelo::ProcessModeloBuscar(const json::object& params) {
  const int32_t id = GetIntField(params, "id", 0);
  if (id < 1) return Refusal("id obrigatório");
  json::array rows = ExecuteQuery(kSqlBuscarModelo, {"id", id, "codemp", CurrentCompanyID});
  if (rows.empty()) return Refusal(kModeloNaoEncontrado);
  return Ok("", {{"modelo", std::move(rows.front())}});
}

// Creates a model when id is zero or negative and updates it otherwise. An update rewrites all the
// editable columns, so a member the client leaves out is not preserved: a missing descricao is
// stored empty, a missing cor returns to the default, and a missing ativo makes a deactivated
// model active again.
TServerResponsePtr TCommandOSModelo::ProcessModeloSalvar(const json::object& params) {
  int32_t id = GetIntField(params, "id", 0);
  const std::string nome = Trim(JStr(params, "nome"));
  const std::string descricao = Trim(JStr(params, "descricao"));
  std::string cor = Trim(JStr(params, "cor"));
  if (cor.empty()) cor = kCorPadrao;
  std::string icone = Trim(JStr(params, "icone"));
  if (icone.empty()) icone = kIconePadrao;
  const bool ativo = JBool(params, "ativo", true);
  std::string metadata = Trim(JStr(params, "metadata"));
  // An empty text is not valid JSON and would make the jsonb cast fail, so no metadata is written
  // as an empty object.
  if (metadata.empty()) metadata = "{}";
  if (nome.empty()) return Refusal("Nome do modelo é obrigatório");

  // clang-format off
  const TSqlParams p{"codemp", CurrentCompanyID, "nome", nome, "descricao", descricao, "cor", cor,
                     "icone", icone, "ativo", ativo, "metadata", metadata};
  // clang-format on
  if (id > 0) {
    // The test has to come first because the row count of the UPDATE is not looked at: for a
    // shared model its codemp condition would match nothing and the reply would still report
    // success.
    if (!PodeAlterarModelo(TWorkflowAlvo::waModelo, id)) return Refusal(kModeloNaoEncontrado);
    // The id goes into a copy of the parameters, since p is shared with the INSERT, which has no
    // :id.
    TSqlParams u = p;
    u.insert(u.end(), {"id", id});
    ExecuteCommand(kSqlAlterarModelo, u);
    return Ok("Modelo atualizado com sucesso", {{"id", id}});
  }
  id = IdOf(ExecuteQuery(kSqlInserirModelo, p));
  return Ok("Modelo criado com sucesso", {{"id", id}});
}

// Has two outcomes. A model used by any order is only deactivated, so those orders keep their
// model; an unused one is deleted together with its instances and history. Both answer Ok with the
// id, and the message tells them apart.
TServerResponsePtr TCommandOSModelo::ProcessModeloExcluir(const json::object& params) {
  const int32_t id = GetIntField(params, "id", 0);
  if (id < 1) return Refusal("id obrigatório");
  // A shared model or another company's is left as it is, instances included.
  if (!PodeAlterarModelo(TWorkflowAlvo::waModelo, id)) return Refusal(kModeloNaoEncontrado);
  const int64_t emUso = ExecuteScalar(kSqlContarOSDoModelo, {"id", id}).AsInt64();
  if (emUso > 0) {
    ExecuteCommand(kSqlDesativarModelo, {"id", id, "codemp", CurrentCompanyID});
    return Ok(fmt::format("Modelo desativado (em uso em {} OS)", emUso), {{"id", id}});
  }
  TTransactionScope scope(*this);
  // Checked again inside the transaction: a concurrent delete leaves nothing to answer for.
  if (ExecuteQuery(kSqlModeloDaEmpresa, {"id", id, "codemp", CurrentCompanyID}).empty())
    return Refusal(kModeloNaoEncontrado);
  // Dependents go before what they refer to: state history is found through the model's stages, so
  // it must be deleted while they exist, then the instances, then the transitions arriving from
  // anywhere, and the model last. The method issues no delete for stages, fields or options; what
  // becomes of them is up to the schema's foreign keys.
  ExecuteCommand(kSqlExcluirHistoricoDoModelo, {"id", id});
  ExecuteCommand(kSqlExcluirInstanciasDoModelo, {"id", id});
  ExecuteCommand(kSqlExcluirTransicoesParaOModelo, {"id", id});
  ExecuteCommand(kSqlExcluirModelo, {"id", id, "codemp", CurrentCompanyID});
  scope.Commit();
  return Ok("Modelo excluído com sucesso", {{"id", id}});
}

// Gives the same four parts as CarregarEstrutura, from the same statements, but hands the three
// lists to the reply as query rows instead of building JSON arrays first. A change to the members
// of one should be matched in the other. The model is read first because its query is the one that
// checks the company.
TServerResponsePtr TCommandOSModelo::ProcessModeloCarregar(const json::object& params) {
  const int32_t id = GetIntField(params, "id", 0);
  if (id < 1) return Refusal("id obrigatório");
  json::array modelo = ExecuteQuery(kSqlEstruturaModelo, {"id", id, "codemp", CurrentCompanyID});
  if (modelo.empty()) return Refusal(kModeloNaoEncontrado);
  auto reply = Ok("Modelo carregado", {{"modelo", std::move(modelo.front())}});
  reply->AddWireMember("etapas", ExecuteRows(kSqlEstruturaEtapas, {"id", id}));
  reply->AddWireMember("checklists", ExecuteRows(kSqlEstruturaCampos, {"id", id}));
  reply->AddWireMember("opcoes", ExecuteRows(kSqlEstruturaOpcoes, {"id", id}));
  return reply;
}

// Turns the flat lists of CarregarEstrutura into a tree of stages, each with its fields, each with
// its options. Parents are matched by comparing ids over the whole list, so the order set by the
// queries carries over to every level, and a stage without fields gets an empty array.
TServerResponsePtr TCommandOSModelo::ProcessModeloRender(const json::object& params) {
  const int32_t id = GetIntField(params, "id", 0);
  if (id < 1) return Refusal("id obrigatório");
  json::object estrutura = CarregarEstrutura(id);
  if (auto it = estrutura.find("erro"); it != estrutura.end()) return Refusal(std::string(it->value().as_string()));

  // These are references into estrutura, so its lists must stay in place until the tree is built;
  // the model is moved out only in the final return.
  const json::array& etapas = estrutura["etapas"].as_array();
  const json::array& campos = estrutura["checklists"].as_array();
  const json::array& opcoes = estrutura["opcoes"].as_array();
  auto bool_or = [](const json::object& o, std::string_view k) { return JBool(o, k, false); };
  // Accepts only a JSON integer. A null, a missing member or a number held as text gives the
  // fallback position.
  auto int_or = [](const json::object& o, std::string_view k, int64_t def) {
    auto it = o.find(k);
    return it != o.end() && it->value().is_int64() ? it->value().as_int64() : def;
  };
  // A missing member becomes a JSON null, so the client finds the same keys in every item.
  auto value_of = [](const json::object& o, std::string_view k) {
    auto it = o.find(k);
    return it == o.end() ? json::value() : it->value();
  };

  json::array arvore;
  int64_t posEtapa = 0;
  for (const json::value& ev : etapas) {
    const json::object& e = ev.as_object();
    ++posEtapa;
    const int64_t idEtapa = JInt(e, "id", 0);
    json::array camposEtapa;
    int64_t posCampo = 0;
    for (const json::value& cv : campos) {
      const json::object& c = cv.as_object();
      // Counted before the stage test, so it is the field's position in the whole list, not within
      // its stage. With two fields in the first stage and one in the second, the latter falls back
      // to ordem 3. The import numbers fields without an ordem in the same way.
      ++posCampo;
      if (JInt(c, "idetapa", 0) != idEtapa) continue;
      const int64_t idCampo = JInt(c, "id", 0);
      json::array opcoesCampo;
      for (const json::value& ov : opcoes) {
        const json::object& o = ov.as_object();
        if (JInt(o, "iditem", 0) != idCampo) continue;
        json::object opcao;
        opcao["valor"] = value_of(o, "valor");
        opcao["label"] = value_of(o, "label");
        opcao["cor"] = value_of(o, "cor");
        opcoesCampo.push_back(std::move(opcao));
      }
      auto cfg = c.find("config");
      json::object campo;
      campo["id"] = idCampo;
      campo["nome"] = value_of(c, "nome");
      campo["descricao"] = value_of(c, "descricao");
      campo["tipo"] = JStr(c, "tipo", "checkbox");
      campo["obrigatorio"] = bool_or(c, "obrigatorio");
      campo["ordem"] = int_or(c, "ordem", posCampo);
      // The query delivers config as text; the client receives an object here, unlike in
      // ProcessModeloCarregar, which sends the column as read.
      campo["config"] = ConfigObject(cfg == c.end() ? nullptr : &cfg->value());
      campo["opcoes"] = std::move(opcoesCampo);
      camposEtapa.push_back(std::move(campo));
    }
    json::object etapa;
    etapa["id"] = idEtapa;
    etapa["nome"] = value_of(e, "nome");
    etapa["ordem"] = int_or(e, "ordem", posEtapa);
    etapa["cor"] = value_of(e, "cor");
    etapa["sigla"] = value_of(e, "sigla");
    etapa["finaliza"] = bool_or(e, "finaliza");
    etapa["entrega"] = bool_or(e, "entrega");
    etapa["campos"] = std::move(camposEtapa);
    arvore.push_back(std::move(etapa));
  }
  return Ok("Modelo renderizado", {{"modelo", std::move(estrutura["modelo"])}, {"etapas", std::move(arvore)}});
}

// Copies a model the caller can read into the session's company, which is how a shared model
// becomes one the company may edit. The structure read beforehand supplies the old ids, and each
// row is then copied by the database from its id. Stages, active fields and their options are
// copied; transitions are not.
TServerResponsePtr TCommandOSModelo::ProcessModeloDuplicar(const json::object& params) {
  const int32_t id = GetIntField(params, "id", 0);
  if (id < 1) return Refusal("id obrigatório");
  json::object estrutura = CarregarEstrutura(id);
  if (auto it = estrutura.find("erro"); it != estrutura.end()) return Refusal(std::string(it->value().as_string()));

  std::string nome = Trim(JStr(params, "nome"));
  if (nome.empty()) {
    std::string origem = JStr(estrutura["modelo"].as_object(), "nome");
    if (origem.empty()) origem = "Modelo";
    // A copy of "Entrega" without a given name is called "Entrega (cópia)".
    nome = origem + " (cópia)";
  }

  TTransactionScope scope(*this);
  const int32_t novo = IdOf(ExecuteQuery(kSqlCopiarModelo, {"codemp", CurrentCompanyID, "nome", nome, "id", id}));
  // Old id to new id, for stages and for fields. If stage 10 is copied as 501, a field with
  // idetapa 10 is inserted under 501. Hence the order of the loops: each level needs the complete
  // pairs of the level above.
  TIdPairs etapas, campos;
  for (const json::value& e : estrutura["etapas"].as_array()) {
    const int64_t antigo = JInt(e.as_object(), "id", 0);
    etapas.emplace_back(antigo, IdOf(ExecuteQuery(kSqlCopiarEtapa, {"idmodelo", novo, "id", antigo})));
  }
  for (const json::value& c : estrutura["checklists"].as_array()) {
    const json::object& campo = c.as_object();
    const int32_t etapa = NovoId(etapas, JInt(campo, "idetapa", 0));
    // The lists come from separate queries, so a field may name a stage that was not yet there
    // when the stages were read. It is skipped, and as it gets no pair in campos, its options are
    // skipped too.
    if (etapa < 1) continue;
    const int64_t antigo = JInt(campo, "id", 0);
    campos.emplace_back(antigo, IdOf(ExecuteQuery(kSqlCopiarCampo, {"idetapa", etapa, "id", antigo})));
  }
  for (const json::value& o : estrutura["opcoes"].as_array()) {
    const int32_t campo = NovoId(campos, JInt(o.as_object(), "iditem", 0));
    if (campo < 1) continue;
    // No id is needed back, as nothing hangs on an option. An option deleted since the read just
    // inserts no row, whereas a vanished stage or field makes IdOf throw and abandons the copy.
    ExecuteCommand(kSqlCopiarOpcao, {"iditem", campo, "id", JInt(o.as_object(), "id", 0)});
  }
  scope.Commit();
  return Ok("Modelo duplicado com sucesso", {{"id", novo}, {"nome", nome}});
}

// Builds the document that ProcessModeloImportar takes under "json". The database ids stay in it
// because they are what ties options to fields and fields to stages; the import uses them for that
// and gives every row a new id. Each config stays a JSON text within the document.
TServerResponsePtr TCommandOSModelo::ProcessModeloExportar(const json::object& params) {
  const int32_t id = GetIntField(params, "id", 0);
  if (id < 1) return Refusal("id obrigatório");
  json::object estrutura = CarregarEstrutura(id);
  if (auto it = estrutura.find("erro"); it != estrutura.end()) return Refusal(std::string(it->value().as_string()));
  const TDateTime agora = Now();
  json::object doc;
  doc["versao"] = "1.0";
  // The format uses nn for minutes because mm means the month. The result looks like
  // 2024-05-03T14:07:09, with no time zone offset.
  doc["exportado"] = FormatDateTime("yyyy-mm-dd", agora) + "T" + FormatDateTime("hh:nn:ss", agora);
  doc["modelo"] = std::move(estrutura["modelo"]);
  doc["etapas"] = std::move(estrutura["etapas"]);
  doc["checklists"] = std::move(estrutura["checklists"]);
  doc["opcoes"] = std::move(estrutura["opcoes"]);
  return Ok("Modelo exportado", {{"json", std::move(doc)}});
}

// Writes a document as a new, active model of the session's company; the company code and the
// model id inside the document are not read. The three lists are optional, and an absent one just
// adds no rows. Parents are linked as in ProcessModeloDuplicar, by pairs of document id and new
// id.
TServerResponsePtr TCommandOSModelo::ProcessModeloImportar(const json::object& params) {
  const json::object* doc = JObj(params, "json");
  if (doc == nullptr) return Refusal("Campo json obrigatório (objeto exportado)");
  const json::object* modelo = JObj(*doc, "modelo");
  if (modelo == nullptr) return Refusal("JSON inválido: campo modelo ausente");
  // A document beyond the bound is refused whole, before anything is written:
  // the import runs in one transaction on its tenant's worker.
  for (const char* lista : {"etapas", "checklists", "opcoes"}) {
    // The limit applies to each list separately, and a list of exactly ServerImportMaxItems is
    // still accepted.
    const json::array* itens = JArr(*doc, lista);
    if (itens && itens->size() > static_cast<std::size_t>(ServerImportMaxItems))
      return Refusal(
          fmt::format("JSON inválido: \"{}\" com {} itens (máximo {})", lista, itens->size(), ServerImportMaxItems));
  }

  TTransactionScope scope(*this);
  // clang-format off
  const int32_t novo = IdOf(ExecuteQuery(
      kSqlImportarModelo, {"codemp", CurrentCompanyID, "nome", JStr(*modelo, "nome", "Modelo importado"),
                           "descricao", JStr(*modelo, "descricao"), "cor", JStr(*modelo, "cor", kCorPadrao),
                           "icone", JStr(*modelo, "icone", kIconePadrao)}));
  // clang-format on

  TIdPairs etapas, campos;
  if (const json::array* lista = JArr(*doc, "etapas")) {
    for (std::size_t i = 0; i < lista->size(); ++i) {
      // as_object throws on an element that is not an object. That leaves the method before
      // Commit, so one bad element stops the whole import.
      const json::object& e = (*lista)[i].as_object();
      // A stage without an ordem takes its place in the list counted from 1: the element at index
      // 0 gets 1.
      const int32_t ordem = GetIntField(e, "ordem", static_cast<int32_t>(i + 1));
      // clang-format off
      etapas.emplace_back(DocId(e, "id"),
                          IdOf(ExecuteQuery(kSqlImportarEtapa,
                                            {"idmodelo", novo, "ordem", ordem, "nome", JStr(e, "nome"),
                                             "descricao", JStr(e, "descricao"), "cor", JStr(e, "cor"), "sigla",
                                             JStr(e, "sigla"), "finaliza", JBool(e, "finaliza", false), "entrega",
                                             JBool(e, "entrega", false)})));
      // clang-format on
    }
  }
  if (const json::array* lista = JArr(*doc, "checklists")) {
    for (std::size_t j = 0; j < lista->size(); ++j) {
      const json::object& c = (*lista)[j].as_object();
      // A field whose stage is not in the document has nowhere to go.
      const int32_t etapa = NovoId(etapas, DocId(c, "idetapa"));
      // A skipped field gets no pair in campos, so its options are dropped by the same kind of
      // test below.
      if (etapa < 1) continue;
      const int32_t ordem = GetIntField(c, "ordem", static_cast<int32_t>(j + 1));
      // clang-format off
      campos.emplace_back(
          DocId(c, "id"),
          IdOf(ExecuteQuery(kSqlImportarCampo,
                            {"idetapa", etapa, "ordem", ordem, "nome", JStr(c, "nome"), "descricao",
                             JStr(c, "descricao"), "tipo", JStr(c, "tipo", "checkbox"), "obrigatorio",
                             JBool(c, "obrigatorio", false), "config", WorkflowConfigText(c, "config", true)})));
      // clang-format on
    }
  }
  if (const json::array* lista = JArr(*doc, "opcoes")) {
    for (std::size_t k = 0; k < lista->size(); ++k) {
      const json::object& o = (*lista)[k].as_object();
      const int32_t campo = NovoId(campos, DocId(o, "iditem"));
      // Covers both an option naming no field of the document and one whose field was itself
      // skipped. Neither is reported: the reply is the same as for a full import.
      if (campo < 1) continue;
      // clang-format off
      ExecuteCommand(kSqlImportarOpcao, {"iditem", campo, "ordem", GetIntField(o, "ordem", static_cast<int32_t>(k + 1)),
                                         "valor", JStr(o, "valor"), "label", JStr(o, "label"), "cor", JStr(o, "cor")});
      // clang-format on
    }
  }
  // Everything since the scope was opened becomes permanent here; any exception above passes this
  // line by.
  scope.Commit();
  return Ok("Modelo importado com sucesso", {{"id", novo}});
}

}  // namespace velmar
