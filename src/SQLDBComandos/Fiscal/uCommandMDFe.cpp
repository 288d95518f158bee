/*
 * Answers the manifest commands of a session: Execute finds the action in a fixed table of member
 * functions and, failing that, offers the command to the child-list engine. The SQL texts at the
 * top derive a manifest's situation from status and cstat, for the list, the detail and the draft
 * check. Trash and restore change the row and the fiscal document index inside one transaction.
 * Calls to the fiscal service load the company's settings first, and GravarStatusMDFe turns an
 * outcome back into the status and cstat those texts read.
 */
#include "SQLDBComandos/Fiscal/uCommandMDFe.h"
#include "SQLDBComandos/uLimiteLista.h"

#include "Core/uPlatform.h"
#include "SQLDBComandos/Fiscal/uFiscalDocumentoIndex.h"
#include "uClientSession.h"
#include "uLogger.h"

#include <fmt/format.h>

namespace velmar {

// The situation a list or detail shows, and the wording of the trash check.
const char* const kSqlMDFeSituacao =
    "CASE WHEN status = 'F' THEN 'ENCERRADO'"
    " WHEN status = 'A' AND cstat = 101 THEN 'CANCELADO'"
    " WHEN status = 'A' THEN 'AUTORIZADO'"
    " WHEN status = 'D' THEN 'DENEGADO'"
    " ELSE 'RASCUNHO' END";
// The cancelled branch must stand before the plain 'A' one, since CASE takes the first match: 'A'
// with cstat 101 reads Cancelado, 'A' with a NULL cstat reads Autorizado. Unlike here, the
// upper-case expression above words a trashed row ('X') as RASCUNHO.
const char* const kSqlMDFeSituacaoTexto =
    "CASE WHEN status = 'F' THEN 'Encerrado'"
    " WHEN status = 'A' AND cstat = 101 THEN 'Cancelado'"
    " WHEN status = 'A' THEN 'Autorizado'"
    " WHEN status = 'D' THEN 'Denegado'"
    " WHEN status = 'X' THEN 'Lixeira'"
    " ELSE 'Rascunho' END";
// A manifest a call has at the authority (its transmission mark,
// uMarcaTransmissao) reads as such here, whatever its status says.
const std::string kSqlMDFeTravarSituacao = std::string("SELECT CASE WHEN transmissao_desde IS NOT NULL THEN '") +
                                           kMDFeNaSefaz + "' ELSE " + kSqlMDFeSituacaoTexto +
                                           " END AS situacao"
                                           " FROM mdfe.mdfe"
                                           " WHERE id = :id AND idemp = :idemp"
                                           " FOR UPDATE";

// Compares with the exact wordings of the locking query, so a wording changed in the SQL has to
// change here too. Lixeira gives false: a trashed manifest does not count as closed.
bool MDFeFechado(const std::string& situacaoTexto) {
  return situacaoTexto == "Autorizado" || situacaoTexto == "Cancelado" || situacaoTexto == "Encerrado" ||
         situacaoTexto == "Denegado" || situacaoTexto == kMDFeNaSefaz;
}

std::string MDFeSomenteRascunho(const std::string& situacaoTexto) {
  if (situacaoTexto == kMDFeNaSefaz)
    return "MDF-e em transmissão na SEFAZ: não pode ser alterado até o resultado ser registrado";
  return "Somente MDF-e em Rascunho pode ser alterado (situação atual: " + situacaoTexto + ")";
}

namespace {

// NULL columns load as empty texts, so a missing certificate is an empty one. Any operacional but
// the text 'true', NULL included, gives ambiente 2.
const char* const kSqlCarregarEmpresa =
    "SELECT COALESCE(cert_base64, '') AS cert_base64, COALESCE(pwdcert, '') AS pwdcert,"
    " COALESCE(uf, '') AS uf, COALESCE(cnpj, '') AS cnpj,"
    " CASE WHEN operacional = 'true' THEN 1 ELSE 2 END AS ambiente"
    " FROM empresa"
    " WHERE cod = :cod";

// Key and protocol each fill two columns that change together, and an empty new value leaves both
// as they were. Status, cstat, xmotivo and situacao are overwritten by each call. The
// authorisation time comes from the database's clock and is kept when the situation is another
// one, so a later cancellation does not move it.
const char* const kSqlAtualizarStatusMDFe =
    "UPDATE mdfe.mdfe"
    " SET chavemdfe = CASE WHEN :comchave THEN :chave ELSE chavemdfe END,"
    " chmdfe = CASE WHEN :comchave THEN :chave ELSE chmdfe END,"
    " protocolo = CASE WHEN :comprotocolo THEN :protocolo ELSE protocolo END,"
    " nprot = CASE WHEN :comprotocolo THEN :protocolo ELSE nprot END,"
    " status = :status, cstat = :cstat, xmotivo = :xmotivo, situacao = :situacao,"
    " ide_dhemi_autorizado = CASE WHEN :autorizado THEN LOCALTIMESTAMP ELSE ide_dhemi_autorizado END"
    " WHERE id = :id";

// The text has to end inside its WHERE clause, because ProcessListar appends its " AND ..."
// conditions, the order and the page to it.
std::string SqlListarMDFe() {
  return std::string(
             "SELECT id, idemp, COALESCE(ide_serie, 1) AS serie, COALESCE(ide_nmdf, 0) AS numero,"
             " COALESCE(ide_modal, 1) AS modal, COALESCE(ide_tpemit, 1) AS tpemit, ide_dhemi AS dhemi,"
             " COALESCE(ide_ufini, '') AS ufini, COALESCE(ide_uffim, '') AS uffim,"
             " COALESCE(rodo_veictracao_placa, '') AS placa, ") +
         kSqlMDFeSituacao +
         " AS situacao,"
         " COALESCE(cstat, 0) AS cstat, xmotivo, COALESCE(protocolo, '') AS nprot,"
         " COALESCE(chavemdfe, '') AS chmdfe, COALESCE(tot_vcarga, 0) AS vcarga"
         " FROM mdfe.mdfe"
         " WHERE idemp = :idemp";
}

// A trashed manifest is found here as well and worded RASCUNHO; the raw status column, 'X', is
// what tells it from a draft.
std::string SqlBuscarMDFe() {
  return std::string(
             "SELECT id, idemp, status, cstat, xmotivo, COALESCE(ide_cuf, 51) AS cuf,"
             " COALESCE(ide_serie, 1) AS serie, COALESCE(ide_nmdf, 0) AS numero,"
             " COALESCE(ide_modal, 1) AS modal, COALESCE(ide_tpemit, 1) AS tpemit, ide_dhemi AS dhemi,"
             " COALESCE(ide_ufini, '') AS ufini, COALESCE(ide_uffim, '') AS uffim,"
             " COALESCE(rodo_rntrc, '') AS rntrc, COALESCE(rodo_ciot, '') AS ciot,"
             " COALESCE(rodo_veictracao_placa, '') AS placa, COALESCE(rodo_veictracao_renavam, '') AS renavam,"
             " COALESCE(rodo_veictracao_tara, 0) AS tara, COALESCE(rodo_veictracao_capkg, 0) AS capkg,"
             " COALESCE(rodo_veictracao_capm3, 0) AS capm3,"
             " COALESCE(rodo_veictracao_tprod, 2) AS tprod, COALESCE(rodo_veictracao_tpcar, 2) AS tpcar,"
             " rodo_veictracao_uf AS uf, prodpred_xprod AS xprod, COALESCE(prodpred_tpcarga, '05') AS tpcarga,"
             " prodpred_ncm AS ncm, crg_cmun AS codmuncarrega, crg_xmun AS nommuncarrega,"
             " COALESCE(tot_vcarga, 0) AS vcarga, COALESCE(tot_cunid, 1) AS cunid,"
             " COALESCE(tot_qcarga, 0) AS qcarga,"
             " infpag_xnome, infpag_cnpjcpf, COALESCE(infpag_vcontrato, 0) AS infpag_vcontrato,"
             " COALESCE(infpag_indpag, 0) AS infpag_indpag, COALESCE(infpag_codbanco, '') AS infpag_codbanco,"
             " COALESCE(infpag_codagencia, '') AS infpag_codagencia, COALESCE(infpag_conta, '') AS infpag_conta,"
             " COALESCE(rodo_cpfcnpj, '') AS rodo_cpfcnpj, COALESCE(infcpl, '') AS infcpl,"
             " COALESCE(chavemdfe, '') AS chmdfe, COALESCE(protocolo, '') AS nprot, ") +
         kSqlMDFeSituacao +
         " AS situacao"
         " FROM mdfe.mdfe"
         " WHERE id = :id AND idemp = :idemp";
}

// A CT-e draft stores IBGE codes in its municipality columns; older rows
// hold the id of a geral.muncp row. A seven-digit code (1,000,000 and up)
// is answered as it is, a shorter number as the code of the row with that
// id, anything else 0.
std::string MunicipioIBGE(const std::string& col) {
  // The name is pasted into the SQL as it is, so it must be a column name fixed in the code, never
  // a value from a request.
  const std::string v = "btrim(c." + col + ")";
  // '5103403' is answered as it is, '812' as the cod of row 812, and '0812345', with its leading
  // zero, is looked up as id 812345. The limit of nine digits keeps the second cast within an
  // integer. A longer number, a word or NULL makes the inner CASE NULL, which matches no row and
  // ends as 0.
  return "CASE WHEN " + v + " ~ '^[1-9][0-9]{6}$' THEN CAST(" + v + " AS integer)" +
         " ELSE COALESCE((SELECT m.cod FROM geral.muncp m WHERE m.id = CASE WHEN " + v +
         " ~ '^[0-9]{1,9}$' THEN CAST(" + v + " AS integer) END), 0) END AS " + col;
}

// Each column, such as c.remetente_uf, ends in a comma, the last one too, so another column must
// follow this piece in the SELECT.
std::string Parte(const std::string& p) {
  std::string s;
  for (const char* suffix : {"cpf_cnpj", "razao_social", "uf"}) s += " c." + p + "_" + suffix + ",";
  s.append(" ").append(MunicipioIBGE(p + "_cod_municipio")).append(",");
  for (const char* suffix : {"municipio", "endereco", "numero", "bairro", "cep", "fone", "email"})
    s += " c." + p + "_" + suffix + ",";
  return s;
}

// The CT-e of the session company each CT-e row of the manifest names,
// keys compared by their digits; an empty key names none.
std::string SqlCTeDetalhes() {
  std::string s =
      "SELECT c.id, c.chave_acesso, c.numero, c.serie, c.data_emissao, c.data_saida, c.natureza_carga,"
      " c.produto_predominante, c.descricao_produto, COALESCE(c.quantidade, 0) AS quantidade, c.und_quantidade,"
      " COALESCE(c.valor_total, 0) AS valor_total, COALESCE(c.valor_receber, 0) AS valor_receber,"
      " c.tipo_servico, c.tomador_servico, c.rntrc, c.informacoes_complementares, c.obs, ";
  s.append(MunicipioIBGE("cmun_ini")).append(", c.xmun_ini, c.uf_ini, ");
  s.append(MunicipioIBGE("cmun_fim")).append(", c.xmun_fim, c.uf_fim,");
  for (const char* p : {"remetente", "destinatario", "expedidor", "recebedor"}) s += Parte(p);
  // The driver is the cte_condutor row with the lowest id, and the LEFT JOIN keeps a CT-e that has
  // none, with empty name and CPF. Comparing digits alone lets a key stored with dots or spaces
  // match its plain form.
  s += " COALESCE(d.nome, '') AS motorista_nome, COALESCE(d.cpf, '') AS motorista_cpf"
       " FROM mdfe.mdfe_cte k"
       " JOIN cte.cte c ON c.idemp = :idemp"
       " AND regexp_replace(c.chave_acesso, '[^0-9]', '', 'g') = regexp_replace(k.chcte, '[^0-9]', '', 'g')"
       " LEFT JOIN LATERAL (SELECT nome, cpf FROM cte.cte_condutor WHERE id_cte = c.id ORDER BY id LIMIT 1) d"
       " ON true"
       " WHERE k.idmdfe = :id AND regexp_replace(k.chcte, '[^0-9]', '', 'g') <> ''"
       " ORDER BY k.id, c.id";
  return s;
}

const std::string kSqlListarMDFe = SqlListarMDFe();
const std::string kSqlBuscarMDFe = SqlBuscarMDFe();
const std::string kSqlBuscarCTeDetalhes = SqlCTeDetalhes();

// Has no condition on the status: ProcessExcluir reads it under the row lock first. Run without
// that check, this would trash an authorised manifest too.
const char* const kSqlMoverParaLixeira =
    "UPDATE mdfe.mdfe SET status = 'X'"
    " WHERE id = :id AND idemp = :idemp";
// The condition on 'X' gives the row count its meaning: 1 when the manifest left the trash, 0 when
// it was not there or is not the company's.
const char* const kSqlRestaurarDaLixeira =
    "UPDATE mdfe.mdfe SET status = 'L'"
    " WHERE id = :id AND idemp = :idemp AND status = 'X'";

}  // namespace

// Knows the upper-case words alone: the mixed-case "Autorizado" of the draft check would give "L"
// and turn the manifest into a draft. CANCELADO shares its letter with AUTORIZADO, so cStat 101
// must be stored with it for the manifest to read as cancelled.
std::string MDFeStatusLetter(const std::string& situacao) {
  if (situacao == "AUTORIZADO" || situacao == "CANCELADO") return "A";
  if (situacao == "ENCERRADO") return "F";
  if (situacao == "DENEGADO") return "D";
  return "L";
}

TCommandMDFe::TCommandMDFe(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token)
    : TFiscalServiceCommand(sessionManager, databaseManager, std::move(token), "[MDFe]", true) {}

TServerResponsePtr TCommandMDFe::Falha(std::string_view op, std::string_view prefix, const std::string& message) {
  Logger().Error(fmt::format("[MDFe] {} | {}", op, message));
  return Refusal(std::string(prefix) + message);
}

TServerResponsePtr TCommandMDFe::Falha(std::string_view op, std::string_view prefix, const std::exception& e) {
  Logger().Error(fmt::format("[MDFe] {} | {}", op, e.what()));
  return Refusal(std::string(prefix) + TextoParaCliente(e));
}

TServerResponsePtr TCommandMDFe::Execute(const std::string& command, const json::object& params) {
  using T = TCommandMDFe;
  // Each action answers its failures in its own frame (or leaves them to
  // the request router).
  static constexpr TAction<T> kAcoes[] = {
      {"mdfe.listar", &T::ProcessListar},
      {"mdfe.buscar", &T::ProcessBuscar},
      {"mdfe.criar", &T::ProcessCriar},
      {"mdfe.duplicar", &T::ProcessDuplicar},
      {"mdfe.salvar", &T::ProcessSalvar},
      {"mdfe.excluir", &T::ProcessExcluir},
      {"mdfe.restaurar", &T::ProcessRestaurar},
      {"mdfe.status_servico", &T::ProcessStatusServico},
      {"mdfe.enviar", &T::ProcessEnviar},
      {"mdfe.consultar", &T::ProcessConsultar},
      {"mdfe.cancelar", &T::ProcessCancelar},
      {"mdfe.encerrar", &T::ProcessEncerrar},
      {"mdfe.documentos", &T::ProcessDocumentosBaixar},
      {"mdfe.enviar_email", &T::ProcessDocumentosEmail},
      {"mdfe.consultar_nao_encerrado", &T::ProcessConsultarNaoEncerrado},
      {"mdfe.efrete_config_buscar", &T::ProcessEfreteConfigBuscar},
      {"mdfe.efrete_config_salvar", &T::ProcessEfreteConfigSalvar},
      {"mdfe.ciot_dados_buscar", &T::ProcessCIOTDadosBuscar},
      {"mdfe.ciot_dados_salvar", &T::ProcessCIOTDadosSalvar},
      {"mdfe.gerar_ciot", &T::ProcessGerarCIOT},
  };
  // A Body takes the parameters and nothing else, so actions that share a routine and differ by a
  // flag need the small functions below to fit the table.
  if (const auto* a = FindAction(kAcoes, command)) return (this->*a->Body)(params);
  // The lists of a manifest ("mdfe.<family>.listar|inserir|excluir") come
  // from the family table.
  if (TServerResponsePtr r = ProcessFilho(ToLower(command), params)) return r;
  return Refusal("Comando MDFe não reconhecido: " + command);
}

TServerResponsePtr TCommandMDFe::ProcessDocumentosBaixar(const json::object& params) {
  return ProcessDocumentos(params, false);
}

TServerResponsePtr TCommandMDFe::ProcessDocumentosEmail(const json::object& params) {
  return ProcessDocumentos(params, true);
}

TServerResponsePtr TCommandMDFe::ProcessEfreteConfigBuscar(const json::object& params) {
  return ProcessEfreteConfig(params, false);
}

TServerResponsePtr TCommandMDFe::ProcessEfreteConfigSalvar(const json::object& params) {
  return ProcessEfreteConfig(params, true);
}

TServerResponsePtr TCommandMDFe::ProcessCIOTDadosBuscar(const json::object& params) {
  return ProcessCIOTDados(params, false);
}

TServerResponsePtr TCommandMDFe::ProcessCIOTDadosSalvar(const json::object& params) {
  return ProcessCIOTDados(params, true);
}

// ---------------------------------------------------------------- fiscal service

void TCommandMDFe::CarregarEmpresa() {
  CarregarEmpresaTordix(*this, FEmpresaCarregada, kSqlCarregarEmpresa, CurrentCompanyID, "[MDFe]", FEmpresa);
}

// The settings must be loaded before Complete, which fills the request from FEmpresa. The caller's
// object is changed, so pass a copy when the original has to stay as it was.
TServerResponsePtr TCommandMDFe::ProxyTordix(const std::string& path, json::object& request, TTordixChamada* chamada) {
  CarregarEmpresa();
  TTordixClient client(TordixProfileMDFe(), FTordixURL);
  client.Complete(request, FEmpresa, CurrentCompanyID);
  return client.Post(path, request, chamada);
}

void TCommandMDFe::AtualizarStatusMDFe(int32_t id, const std::string& chave, const std::string& protocolo,
                                       const std::string& situacao, const std::string& xmotivo, int32_t cStat) {
  // The exception ends here and the log alone tells of it; a caller that must know whether the row
  // was written uses GravarStatusMDFe.
  try {
    GravarStatusMDFe(id, chave, protocolo, situacao, xmotivo, cStat);
  } catch (const std::exception& e) {
    Logger().Error(fmt::format("[MDFe] AtualizarStatusMDFe | id={} | {}", id, e.what()));
  }
}

// An empty chave or protocolo keeps what is stored. CANCELADO with cStat 101 and an empty chave
// leaves status 'A', cstat 101 and the old key, which the list then words as CANCELADO.
void TCommandMDFe::GravarStatusMDFe(int32_t id, const std::string& chave, const std::string& protocolo,
                                    const std::string& situacao, const std::string& xmotivo, int32_t cStat) {
  // clang-format off
  ExecuteCommand(kSqlAtualizarStatusMDFe,
                 {"comchave", !chave.empty(), "chave", chave, "comprotocolo", !protocolo.empty(), "protocolo",
                  protocolo, "status", MDFeStatusLetter(situacao), "cstat", cStat, "xmotivo", xmotivo, "situacao",
                  situacao, "autorizado", situacao == "AUTORIZADO", "id", id});
  // clang-format on
}

TServerResponsePtr TCommandMDFe::ProcessStatusServico(const json::object& params) {
  // The request travels as the client sent it, completed where it is silent.
  json::object request = params;
  return ProxyTordix("/mdfe/status-servico", request);
}

// ---------------------------------------------------------------- list and detail

TServerResponsePtr TCommandMDFe::ProcessListar(const json::object& params) {
  return RunAction("[MDFe] listar", "mdfe.listar: ", [&]() -> TServerResponsePtr {
    // The pieces added below are fixed SQL, and what the client typed goes into p as bound values.
    // A piece that names a parameter must be added together with its value.
    std::string sql = kSqlListarMDFe;
    TSqlParams p = {"idemp", CurrentCompanyID};

    // Only the text "true" opens the trash; a JSON true is no text.
    if (ToLower(JStr(params, "lixeira", "false")) == "true")
      sql += " AND status = 'X'";
    else
      sql += " AND COALESCE(status, 'L') <> 'X'";

    const std::string filtro = ParamText(params, "filtro");
    // One bound value serves three comparisons: "45" becomes "%45%" and is found anywhere in the
    // plate, the number written as text or the access key.
    if (!filtro.empty()) {
      sql +=
          " AND (COALESCE(rodo_veictracao_placa, '') ILIKE :filtro"
          " OR CAST(ide_nmdf AS text) ILIKE :filtro"
          " OR COALESCE(chavemdfe, '') ILIKE :filtro)";
      p.insert(p.end(), {"filtro", "%" + filtro + "%"});
    }

    // A word not listed below adds no condition. AUTORIZADO needs its COALESCE because NULL <> 101
    // is NULL, which would drop an authorised row without a cstat; RASCUNHO takes in rows whose
    // status is NULL.
    const std::string situacao = ToUpper(ParamText(params, "situacao"));
    if (situacao == "PENDENTE_ENCERRAMENTO")
      sql += " AND status = 'A'";
    else if (situacao == "AUTORIZADO")
      sql += " AND status = 'A' AND COALESCE(cstat, 0) <> 101";
    else if (situacao == "ENCERRADO")
      sql += " AND status = 'F'";
    else if (situacao == "CANCELADO")
      sql += " AND status = 'A' AND cstat = 101";
    else if (situacao == "DENEGADO")
      sql += " AND status = 'D'";
    else if (situacao == "RASCUNHO")
      sql += " AND (status = 'L' OR status IS NULL)";

    // yyyy-mm-dd only; any other length is ignored.
    const std::string dataIni = ParamText(params, "data_ini");
    if (dataIni.size() == 10) {
      sql += " AND ide_dhemi >= CAST(:data_ini AS date)";
      p.insert(p.end(), {"data_ini", dataIni});
    }
    const std::string dataFim = ParamText(params, "data_fim");
    if (dataFim.size() == 10) {
      // The end day counts in full: for the 30th the limit is midnight at the start of the 31st,
      // so a manifest issued at 18:30 on the 30th is listed.
      sql += " AND ide_dhemi < CAST(:data_fim AS date) + 1";
      p.insert(p.end(), {"data_fim", dataFim});
    }

    // The id breaks ties between manifests of the same moment, so their order does not vary from
    // page to page. Rows without a date come first, as PostgreSQL sorts NULL highest.
    sql += " ORDER BY ide_dhemi DESC, id DESC LIMIT :limite OFFSET :offset";
    p.insert(p.end(),
             {"limite", LimiteLista(ParamInt(params, "limite", 100)), "offset", ParamInt(params, "offset", 0)});

    TRowListPtr rows = ExecuteRows(sql, p);
    // Counted before the rows are moved into the reply, after which there is nothing left to
    // count.
    const int64_t total = static_cast<int64_t>(rows->Count());
    auto reply = Ok("");
    reply->AddWireMember("rows", std::move(rows));
    reply->Data["total"] = total;
    return reply;
  });
}

TServerResponsePtr TCommandMDFe::ProcessBuscar(const json::object& params) {
  return RunAction("[MDFe] buscar", "mdfe.buscar: ", [&]() -> TServerResponsePtr {
    const int32_t id = ParamInt(params, "id");
    if (id == 0) return Falha("buscar", "mdfe.buscar: ", "Parâmetro \"id\" obrigatório");
    json::array header = ExecuteQuery(kSqlBuscarMDFe, {"id", id, "idemp", CurrentCompanyID});
    // This check covers the lists below too: they are read by idmdfe alone, so the header query is
    // what ties them to the session company.
    if (header.empty()) return Falha("buscar", "mdfe.buscar: ", fmt::format("MDF-e {} não encontrado", id));

    auto reply = Ok("");
    reply->Data["mdfe"] = std::move(header.front());
    // Table and order are pasted into the SQL because names cannot be bound as parameters; they
    // come from the family table, not from the request.
    for (const TMDFeFamilia& f : MDFeFamilias()) {
      reply->AddWireMember(
          f.DataKey,
          ExecuteRows(fmt::format("SELECT * FROM {} WHERE idmdfe = :id ORDER BY {}", f.Tabela, f.Ordem), {"id", id}));
      if (std::string_view(f.Chave) == "cte")
        reply->AddWireMember("cte_detalhes", ExecuteRows(kSqlBuscarCTeDetalhes, {"idemp", CurrentCompanyID, "id", id}));
    }
    return reply;
  });
}

// ---------------------------------------------------------------- trash

TServerResponsePtr TCommandMDFe::ProcessExcluir(const json::object& params) {
  return RunAction("[MDFe] excluir", "Erro ao excluir MDF-e: ", [&]() -> TServerResponsePtr {
    const int32_t id = ParamInt(params, "id");
    if (id < 1) return Refusal("Parâmetro id obrigatório");

    // The query below locks the row, so a status update of the same manifest waits and cannot slip
    // in between the check and the move. The index entry goes before the commit, together with the
    // row's change.
    TTransactionScope scope(*this);
    json::array rows = ExecuteQuery(kSqlMDFeTravarSituacao, {"id", id, "idemp", CurrentCompanyID});
    if (rows.empty()) return Refusal("MDF-e não encontrado");
    const std::string situacao = JStr(rows.front().as_object(), "situacao");
    // A manifest already in the trash reads Lixeira and is refused here, as is one in
    // transmission.
    if (situacao != "Rascunho")
      return Refusal("Somente MDF-e em Rascunho pode ser movido para lixeira (situação atual: " + situacao + ")");
    ExecuteCommand(kSqlMoverParaLixeira, {"id", id, "idemp", CurrentCompanyID});
    TFiscalDocumentoIndex(*this).ExcluirDocumento(TD_MDFE, id, CurrentCompanyID);
    scope.Commit();

    // Comes after the commit, so a refused or failed move leaves no audit entry.
    LogAudit("mdfe.excluir", params);
    return Ok("MDF-e movido para lixeira com sucesso");
  });
}

TServerResponsePtr TCommandMDFe::ProcessRestaurar(const json::object& params) {
  return RunAction("[MDFe] restaurar", "Erro ao restaurar MDF-e: ", [&]() -> TServerResponsePtr {
    const int32_t id = ParamInt(params, "id");
    if (id < 1) return Refusal("Parâmetro id obrigatório");
    // Another company's manifest, or none: not found. One of the company's
    // that is not in the trash is left as it is (restoring twice is no fault).
    // A manifest back from the trash is a draft of the index again.
    TTransactionScope scope(*this);
    if (ExecuteCommand(kSqlRestaurarDaLixeira, {"id", id, "idemp", CurrentCompanyID}) == 0) {
      // Asked just to learn whether the company has this manifest; the wording it returns is not
      // looked at.
      if (ExecuteQuery(kSqlMDFeTravarSituacao, {"id", id, "idemp", CurrentCompanyID}).empty())
        return Refusal("MDF-e não encontrado");
    } else {
      // The counterpart of ExcluirDocumento in ProcessExcluir, run before the commit and skipped
      // when no row left the trash.
      IndexarMDFe(id);
    }
    scope.Commit();
    return Ok("MDF-e restaurado da lixeira com sucesso");
  });
}

}  // namespace velmar
