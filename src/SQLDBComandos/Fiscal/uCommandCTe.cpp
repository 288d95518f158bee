/*
 * Dispatches the "cte." commands and implements listing, reading, trashing and restoring CT-e
 * rows, storing their fiscal status and forwarding calls to the remote fiscal service. Execute
 * picks the handler and runs it inside one error frame. The statements on cte.cte filter by
 * company, so an id of another company behaves like a missing one. The status shown comes from two
 * columns, status and situacao, by a rule written once in SQL and once in C++, and both must
 * change together. Trash, restore and status changes are also carried to the fiscal document
 * index.
 */
#include "SQLDBComandos/Fiscal/uCommandCTe.h"

#include "Core/uPlatform.h"
#include "SQLDBComandos/Fiscal/uCommandCTeApoio.h"
#include "SQLDBComandos/Fiscal/uFiscalDocumentoIndex.h"
#include "SQLDBComandos/Fiscal/uFiscalReaders.h"
#include "SQLDBComandos/Fiscal/uMarcaTransmissao.h"
#include "SQLDBComandos/uActionOwnLog.h"
#include "uClientSession.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <algorithm>

namespace velmar {

namespace {

const char* const kMsgIdObrigatorio = "Parâmetro id obrigatório";
const char* const kMsgNaoEncontrado = "CT-e não encontrado";

// The environment is 1 only when operacional is exactly 'true'; any other value, NULL included,
// gives 2. COALESCE replaces NULLs alone, so an empty trade name stays empty and does not fall
// back to nome.
const char* const kSqlCarregarEmpresa =
    "SELECT COALESCE(cert_base64, '') AS cert_base64, COALESCE(pwdcert, '') AS pwdcert,"
    " COALESCE(uf, '') AS uf, COALESCE(cnpj, '') AS cnpj,"
    " CASE WHEN operacional = 'true' THEN 1 ELSE 2 END AS ambiente,"
    " COALESCE(fantazia, nome, '') AS empresa_nome,"
    " COALESCE(email_smtp, '') AS email_smtp, COALESCE(email_smtpport, '587') AS email_smtpport,"
    " COALESCE(email_smtpuser, '') AS email_smtpuser, COALESCE(email_smtppasswd, '') AS email_smtppasswd,"
    " COALESCE(email_smtpssl, true) AS email_smtpssl"
    " FROM empresa"
    " WHERE cod = :cod";

// The name is compared without regard to case, the state code exactly as given. Ordering by id
// makes the choice repeatable when a state has the same name twice.
const char* const kSqlLookupMunicipio =
    "SELECT cod"
    " FROM geral.muncp"
    " WHERE codest = :uf AND UPPER(nome) = UPPER(:nome)"
    " ORDER BY id"
    " LIMIT 1";

// to_regclass yields NULL for a table that does not exist instead of raising an error, so this can
// run on a database without the module.
const char* const kSqlTabelasInstaladas =
    "SELECT to_regclass('cte.cte') IS NOT NULL AS principal,"
    " to_regclass('cte.cte_componente_valor') IS NOT NULL AS componentes";

// The e-mail count is an integer from migration step 25 on: before it, an
// e-mail would leave and its count could not be written.
const char* const kSqlContadorEmailInstalado =
    "SELECT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_schema = 'cte' AND table_name = 'cte'"
    " AND column_name = 'enviar_email' AND data_type = 'integer')";
const char* const kMsgContadorEmailIndisponivel =
    "Contador de e-mails do CT-e indisponível. E-mail não enviado; atualize o banco deste cliente"
    " (schema.atualizar).";

// The displayed status: the trash, the fiscal situation of a draft, or the
// stored fiscal status text (CTeStatusExibido is the same rule in C++).
const char* const kSqlStatusExibido =
    "CASE WHEN c.status IN ('L', 'Lixeira') THEN 'Lixeira'"
    " WHEN COALESCE(c.status, '') IN ('A', 'Rascunho', '') THEN"
    " CASE c.situacao WHEN 2 THEN 'Autorizado' WHEN 3 THEN 'Cancelado' ELSE 'Rascunho' END"
    " ELSE c.status END";

// A format template, not SQL yet: {status} and {valor} are filled in by ProcessListar. Any literal
// brace added here would have to be doubled.
const char* const kSqlListarColunas =
    "SELECT c.id, c.numero, c.serie, c.chave_acesso,"
    " {status} AS status,"
    " COALESCE(c.natureza_carga, '') AS natureza_carga, c.data_emissao,"
    " {valor} AS valor_total,"
    " COALESCE(c.remetente_razao_social, '') AS nome_rem,"
    " COALESCE(c.destinatario_razao_social, '') AS nome_dest"
    " FROM cte.cte c";

const char* const kSqlValorComComponentes =
    "CASE WHEN COALESCE(c.valor_total, 0) <> 0 THEN c.valor_total"
    " ELSE COALESCE((SELECT SUM(v.valor) FROM cte.cte_componente_valor v WHERE v.id_cte = c.id), 0) END";

// Used when the component table is missing: PostgreSQL rejects a statement that names an absent
// table, even if that branch would never be evaluated.
const char* const kSqlValorSemComponentes = "COALESCE(c.valor_total, 0)";

// Both spellings of the trash status are accepted here and in the filter of active rows, so a row
// falls in exactly one of the two lists.
const char* const kSqlFiltroLixeira = " WHERE c.idemp = :idemp AND c.status IN ('L', 'Lixeira')";

// Rows without an issue date pass whatever the period, so undated drafts do not vanish from the
// list. The cast to date drops the time, which keeps the whole last day inside the range.
const char* const kSqlFiltroAtivos =
    " WHERE c.idemp = :idemp AND COALESCE(c.status, '') NOT IN ('L', 'Lixeira')"
    " AND (c.data_emissao IS NULL"
    " OR c.data_emissao::date BETWEEN CAST(:dt_ini AS date) AND CAST(:dt_fim AS date))";

// The stored status (the fiscal situation when it is blank) or the
// displayed one.
const char* const kSqlFiltroSituacao =
    " AND (COALESCE(NULLIF(c.status, ''),"
    " CASE c.situacao WHEN 2 THEN 'Autorizado' WHEN 3 THEN 'Cancelado' ELSE 'Rascunho' END) = :situacao"
    " OR {status} = :situacao)";

// The number is cast to text so that part of it can be searched: "%12%" finds 1203. The caller
// adds the percent signs.
const char* const kSqlFiltroTexto =
    " AND (CAST(c.numero AS text) ILIKE :filtro OR c.remetente_razao_social ILIKE :filtro"
    " OR c.destinatario_razao_social ILIKE :filtro OR c.chave_acesso ILIKE :filtro)";

// The id breaks ties between equal issue dates; without it rows could repeat or go missing between
// pages.
const char* const kSqlListarOrdem = " ORDER BY c.data_emissao DESC NULLS LAST, c.id DESC LIMIT :limite OFFSET :offset";

// FOR UPDATE locks the row only until the transaction ends, so this must run inside a
// TTransactionScope. The columns added by SqlEstadoMarca travel in the same row that
// ProcessExcluir passes to RecusaSeEmTransmissao.
const std::string& SqlTravarStatus() {
  static const std::string sql = "SELECT COALESCE(status, '') AS status, situacao, " + SqlEstadoMarca(kMarcaCTe) +
                                 " FROM cte.cte"
                                 " WHERE id = :id AND idemp = :idemp"
                                 " FOR UPDATE";
  return sql;
}

const char* const kSqlMoverParaLixeira = "UPDATE cte.cte SET status = 'L' WHERE id = :id AND idemp = :idemp";

// The status test makes a second restore change nothing, and keeps a row outside the trash, such
// as an authorised one, from being reset to 'A'.
const char* const kSqlRestaurar =
    "UPDATE cte.cte"
    " SET status = 'A'"
    " WHERE id = :id AND idemp = :idemp AND status IN ('L', 'Lixeira')";

// Reads what the index entry needs when ProcessRestaurar inserts it again; the total is the stored
// one, without the component sum used by the list.
const char* const kSqlLerParaIndice =
    "SELECT numero, serie, data_emissao,"
    " COALESCE(destinatario_razao_social, '') AS nome, COALESCE(destinatario_cpf_cnpj, '') AS cpf_cnpj,"
    " COALESCE(valor_total, 0) AS valor_total"
    " FROM cte.cte"
    " WHERE id = :id AND idemp = :idemp";

// Every use of a parameter carries the same type: PostgreSQL deduces one
// per parameter.
const char* const kSqlAtualizarStatus =
    "UPDATE cte.cte"
    " SET chave_acesso = CASE WHEN CAST(:chave AS text) <> '' THEN CAST(:chave AS text) ELSE chave_acesso END,"
    " protocolo_autorizacao = CASE WHEN CAST(:protocolo AS text) <> '' THEN CAST(:protocolo AS text)"
    " ELSE protocolo_autorizacao END,"
    " status = CAST(:status AS text),"
    " situacao = CASE CAST(:status AS text) WHEN 'Autorizado' THEN 2 WHEN 'Cancelado' THEN 3"
    " WHEN 'Denegado' THEN 4 ELSE situacao END,"
    " cstat = :cstat, msnstat = :msnstat"
    " WHERE id = :id AND idemp = :idemp";

// Fills the {status} placeholder of a fragment. The template is a run-time pointer, so fmt cannot
// check it while compiling, and a wrong placeholder name throws when the text is built.
std::string ComStatus(const char* sql) { return fmt::format(fmt::runtime(sql), fmt::arg("status", kSqlStatusExibido)); }

// Built once, on first use, because part of the column list comes from CTePartesLidas. The
// authorised XML is returned under two names, xml_assinado and ctexml, so both members always hold
// the same text.
const std::string& SqlBuscarCTe() {
  static const std::string sql = [] {
    std::string s =
        "SELECT c.id, c.idemp, c.chave_acesso, c.versao, c.ambiente, c.modelo, c.serie, c.numero,"
        " c.tipo_emissao, c.tipo_cte, c.finalidade, c.cfop, c.natureza_carga, c.data_emissao, c.data_saida,"
        " COALESCE(c.valor_total, 0) AS valor_total, COALESCE(c.valor_receber, 0) AS valor_receber,"
        " c.informacoes_complementares, c.situacao,"
        " COALESCE(c.xml_autorizado, '') AS xml_assinado, COALESCE(c.xml_autorizado, '') AS ctexml,"
        " c.protocolo_autorizacao";
    for (const TCTeParte& parte : CTePartesLidas())
      for (const std::string& coluna : parte.Colunas()) s += ", c." + coluna;
    // The service and payer codes are padded to two digits, 1 becoming "01", while NULL stays
    // NULL. The numeric columns wrapped in COALESCE read as 0 when they are empty.
    s += ", c.rntrc, c.status, c.cstat,"
         " LPAD(CAST(c.tipo_servico AS text), 2, '0') AS tipo_servico,"
         " LPAD(CAST(c.tomador_servico AS text), 2, '0') AS tomador_servico,"
         " c.produto_predominante, c.descricao_produto, c.obs,"
         " COALESCE(c.quantidade, 0) AS quantidade, c.und_quantidade, c.icms_situacao_tributaria,"
         " COALESCE(c.icms_aliquota, 0) AS icms_aliquota, COALESCE(c.icms_valor, 0) AS icms_valor,"
         " c.icms_situacao_tributaria_desc, c.cmun_ini, c.xmun_ini, c.uf_ini, c.cmun_fim, c.xmun_fim, c.uf_fim,"
         " c.retira, COALESCE(c.ppis, 0) AS ppis, COALESCE(c.vpis, 0) AS vpis,"
         " COALESCE(c.pcofins, 0) AS pcofins, COALESCE(c.vcofins, 0) AS vcofins,"
         " c.cst_pis, c.cst_cofins, c.cst_pis_descricao, c.cst_cofins_descricao,"
         " c.msnstat, c.recibo, c.protocolo_cancelamento, c.enviar_email"
         " FROM cte.cte c"
         " WHERE c.id = :id AND c.idemp = :idemp";
    return s;
  }();
  return sql;
}

}  // namespace

// ---------------------------------------------------------------- support

std::string CTeStatusExibido(const std::string& status, int32_t situacao) {
  // The trash is tested first and hides any fiscal situation. situacao counts only while the
  // status is blank or a draft: ("A", 2) gives "Autorizado", whereas ("Rejeitado", 2) stays
  // "Rejeitado". kSqlStatusExibido must follow any change made here.
  if (status == "L" || status == "Lixeira") return "Lixeira";
  if (status.empty() || status == "A" || status == "Rascunho")
    return situacao == 2 ? "Autorizado" : situacao == 3 ? "Cancelado" : "Rascunho";
  return status;
}

// An empty result means the index has no counterpart for the status; GravarStatusCTe then leaves
// the index alone. The comparison is exact, including case.
std::string CTeStatusIndice(const std::string& status) {
  if (status == "Autorizado") return SF_AUTORIZADO;
  if (status == "Cancelado") return SF_CANCELADO;
  if (status == "Denegado") return SF_DENEGADO;
  if (status == "Rejeitado") return SF_REJEITADO;
  if (status == "Transmitido") return SF_TRANSMITIDO;
  return {};
}

// ---------------------------------------------------------------- command

TCommandCTe::TCommandCTe(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token)
    : TFiscalServiceCommand(sessionManager, databaseManager, std::move(token), "[CTe]", true) {}

// Routes a command in two steps: the fixed table first, then the child record families, whose four
// verbs share generic handlers. An unknown command is answered before the error frame is entered.
TServerResponsePtr TCommandCTe::Execute(const std::string& command, const json::object& params) {
  Logger().Info(fmt::format("[CTe] Execute | cmd={} | empresa={}", LogValue(command), CurrentCompanyID));
  static constexpr TAction<TCommandCTe> kAcoes[] = {
      {"cte.listar", &TCommandCTe::ProcessListar},
      {"cte.buscar", &TCommandCTe::ProcessBuscar},
      {"cte.criar", &TCommandCTe::ProcessCriar},
      {"cte.salvar", &TCommandCTe::ProcessSalvar},
      {"cte.excluir", &TCommandCTe::ProcessExcluir},
      {"cte.restaurar", &TCommandCTe::ProcessRestaurar},
      {"cte.enviar", &TCommandCTe::ProcessEnviar},
      {"cte.cancelar", &TCommandCTe::ProcessCancelar},
      {"cte.consultar", &TCommandCTe::ProcessConsultar},
      {"cte.registrar_autorizacao", &TCommandCTe::ProcessRegistrarAutorizacao},
      {"cte.cce", &TCommandCTe::ProcessCCe},
      {"cte.inutilizar", &TCommandCTe::ProcessInutilizar},
      {"cte.dacte", &TCommandCTe::ProcessDacte},
      {"cte.enviar_email", &TCommandCTe::ProcessEnviarEmail},
      {"cte.status_servico", &TCommandCTe::ProcessStatusServico},
  };
  const auto* a = FindAction(kAcoes, command);
  // The child lookup runs only when the table has no match, and on the lower-cased command.
  // Familia left null means that neither lookup knew it.
  const TCTeFilhoAcao filho = a ? TCTeFilhoAcao{} : ProcurarAcaoFilho(ToLower(command));
  if (!a && !filho.Familia) return Reply(TRequestStatus::rsError, "Comando CTe não reconhecido: " + command);
  return RunActionOwnLog(
      *this, "",
      [&](const std::exception& e) {
        Logger().Error(fmt::format("[CTe] Execute erro | cmd={} | {}", LogValue(command), e.what()));
      },
      [&]() -> TServerResponsePtr {
        // Compares the handler and not the command text, so the check follows the handler whatever
        // name leads to it. It runs before the handler because a sent e-mail cannot be taken back
        // if its count then fails to be written.
        if (a && a->Body == &TCommandCTe::ProcessEnviarEmail && !ExecuteScalar(kSqlContadorEmailInstalado).AsBool())
          return Refusal(kMsgContadorEmailIndisponivel);
        if (a) return (this->*a->Body)(params);
        switch (filho.Verbo) {
          case TCTeFilhoVerbo::Listar: return ProcessFilhoListar(*filho.Familia, params);
          case TCTeFilhoVerbo::Inserir: return ProcessFilhoInserir(*filho.Familia, params);
          case TCTeFilhoVerbo::Atualizar: return ProcessFilhoAtualizar(*filho.Familia, params);
          case TCTeFilhoVerbo::Excluir: return ProcessFilhoExcluir(*filho.Familia, params);
        }
        return Reply(TRequestStatus::rsError, "Comando CTe não reconhecido: " + command);
      });
}

TTordixEmpresa TCommandCTe::EmpresaFiscal() const { return FEmpresa; }

// Loads the fiscal data into FEmpresa and, through the callback, the company name and mail
// settings into their own fields. FEmpresaCarregada is handed over to record the load.
void TCommandCTe::CarregarEmpresa() {
  CarregarEmpresaTordix(*this, FEmpresaCarregada, kSqlCarregarEmpresa, CurrentCompanyID, "[CTe]", FEmpresa,
                        [this](const json::object& r) {
                          FEmpresaNome = JStr(r, "empresa_nome");
                          FEmailSmtp = JStr(r, "email_smtp");
                          // A port text that yields no integer falls back to 587, the same default
                          // the SELECT gives for NULL.
                          FEmailSmtpPort =
                              static_cast<int32_t>(CTeTextoInteiro(Trim(JStr(r, "email_smtpport"))).value_or(587));
                          FEmailSmtpUser = JStr(r, "email_smtpuser");
                          FEmailSmtpPasswd = JStr(r, "email_smtppasswd");
                          FEmailSmtpSsl = JBool(r, "email_smtpssl", true);
                        });
}

// Completes the request with the company's fiscal data and posts it to the given path; chamada is
// passed through to the client's Post.
TServerResponsePtr TCommandCTe::ProxyTordix(const std::string& path, const json::object& params,
                                            TTordixChamada* chamada) {
  // Has to come first: the log line and the completed body both read FEmpresa.
  CarregarEmpresa();
  // The certificate's length only: its content is a secret.
  Logger().Warning(
      fmt::format("[CTe-DBG] ProxyTordix path={} | CertLen={} | UF={} | CNPJ={} | EmpresaCarregada={} | "
                  "CompanyID={}",
                  path, FEmpresa.CertBase64.size(), FEmpresa.UF, FEmpresa.CNPJ, FEmpresaCarregada ? "True" : "False",
                  CurrentCompanyID));
  return RunAction("", "Erro ao processar resposta Tordix: ", [&]() -> TServerResponsePtr {
    // A completed copy: the certificate never reaches the audit trail.
    json::object body = params;
    TTordixClient client(TordixProfileCTe(), FTordixURL);
    client.Complete(body, EmpresaFiscal(), CurrentCompanyID);
    return client.Post(path, body, chamada);
  });
}

// Returns 0 when either argument is empty, when no municipality matches or when the value is no
// integer, so callers must treat 0 as "not found".
int32_t TCommandCTe::LookupCodMunicipio(const std::string& nome, const std::string& uf) {
  if (nome.empty() || uf.empty()) return 0;
  const TSqlValue cod = ExecuteScalar(kSqlLookupMunicipio, {"uf", uf, "nome", nome});
  return cod.IsInteger() ? cod.AsInt(0) : 0;
}

// The variant that does not throw on a standard exception: a failed write is logged and the caller
// goes on without being told. Call GravarStatusCTe directly where the failure has to reach the
// caller.
void TCommandCTe::AtualizarStatusCTe(int64_t id, const std::string& chave, const std::string& protocolo,
                                     const std::string& status, const std::string& mensagem, int32_t cstat) {
  try {
    GravarStatusCTe(id, chave, protocolo, status, mensagem, cstat);
  } catch (const std::exception& e) {
    Logger().Error(std::string("[CTe] AtualizarStatusCTe | ") + e.what());
  }
}

// Writes the row first and then its index entry, and lets exceptions through. An empty status is a
// no-op. An empty key or protocol keeps the stored one, and a status without a situation code,
// such as "Rejeitado", leaves situacao as it was. No transaction is opened here, so the two writes
// stand or fall together only if the caller holds one.
void TCommandCTe::GravarStatusCTe(int64_t id, const std::string& chave, const std::string& protocolo,
                                  const std::string& status, const std::string& mensagem, int32_t cstat) {
  if (status.empty()) return;
  // clang-format off
  ExecuteCommand(kSqlAtualizarStatus, {"chave", chave, "protocolo", protocolo, "status", status, "cstat", cstat,
                                       "msnstat", mensagem, "id", id, "idemp", CurrentCompanyID});
  // clang-format on
  const std::string indice = CTeStatusIndice(status);
  // The CT-e row is already updated at this point; a status unknown to the index, or a document
  // without an index entry, merely ends the work early.
  if (indice.empty()) return;
  TFiscalDocumentoIndex index(*this);
  const int64_t indexId = index.BuscarId(TD_CTE, id, CurrentCompanyID);
  if (indexId == 0) return;
  index.AtualizarStatus(indexId, indice, "");
  // The XML flag is set only when this call brought an access key.
  if (!chave.empty()) index.AtualizarXML(indexId, true);
}

// ---------------------------------------------------------------- list, get, trash

TServerResponsePtr TCommandCTe::ProcessListar(const json::object& params) {
  return RunAction("cte.listar", "Erro ao listar CT-e: ", [&]() -> TServerResponsePtr {
    json::array tabelas = ExecuteQuery(kSqlTabelasInstaladas);
    bool componentes = true;
    if (!tabelas.empty()) {
      const json::object& t = tabelas.front().as_object();
      componentes = JBool(t, "componentes", false);
      if (!JBool(t, "principal", false)) {
        // An integrated query gets an empty successful list marked disponivel=false, but only when
        // both tables are absent. Any other request without the main table is refused with an
        // explanation.
        if (JBool(params, "consulta_integrada", false) && !componentes)
          return Ok("Estrutura de CT-e não instalada neste banco.",
                    {{"items", json::array()}, {"total", 0}, {"disponivel", false}});
        return Refusal(
            "CT-e indisponível: a tabela cte.cte não está instalada neste banco. O suporte precisa conferir a "
            "instalação do módulo no Pralix. Não é um erro no cadastro do cliente.");
      }
    }

    // A missing limite gives 50 and larger requests are cut at 500, so 1000 returns no more than
    // 500 rows.
    const int64_t limite = std::min<int64_t>(CTeNumeroJson(params, "limite", 50), 500);
    const int64_t offset = CTeNumeroJson(params, "offset", 0);
    const std::string situacao = JStr(params, "situacao");
    std::string filtro = JStr(params, "filtro");
    std::string dtIni = JStr(params, "dt_ini");
    std::string dtFim = JStr(params, "dt_fim");
    // Open ends become far-off dates because the filter always binds both bounds.
    if (dtIni.empty()) dtIni = "1900-01-01";
    if (dtFim.empty()) dtFim = "2999-12-31";
    if (!filtro.empty()) filtro = "%" + filtro + "%";
    const bool lixeira = ToLower(JStr(params, "lixeira", "false")) == "true";

    std::string sql = fmt::format(fmt::runtime(kSqlListarColunas), fmt::arg("status", kSqlStatusExibido),
                                  fmt::arg("valor", componentes ? kSqlValorComComponentes : kSqlValorSemComponentes));
    TSqlParams p{"idemp", CurrentCompanyID};
    // The trash view ignores the period, situation and text filters. Their parameters are
    // therefore added only in the other branch, next to the SQL that names them.
    if (lixeira) {
      sql += kSqlFiltroLixeira;
    } else {
      sql += kSqlFiltroAtivos;
      p.insert(p.end(), {"dt_ini", dtIni, "dt_fim", dtFim});
      if (!situacao.empty()) {
        sql += ComStatus(kSqlFiltroSituacao);
        p.insert(p.end(), {"situacao", situacao});
      }
      if (!filtro.empty()) {
        sql += kSqlFiltroTexto;
        p.insert(p.end(), {"filtro", filtro});
      }
    }
    sql += kSqlListarOrdem;
    p.insert(p.end(), {"limite", limite, "offset", offset});

    TRowListPtr rows = ExecuteRows(sql, p);
    // The count is taken before the rows are moved into the reply, since the pointer must not be
    // used afterwards.
    const int64_t total = static_cast<int64_t>(rows->Count());
    auto reply = Reply(TRequestStatus::rsSuccess, "");
    reply->AddWireMember("items", std::move(rows));
    JAdd(reply->Data, "total", total);
    return reply;
  });
}

TServerResponsePtr TCommandCTe::ProcessBuscar(const json::object& params) {
  return RunAction("cte.buscar", "Erro ao buscar CT-e: ", [&]() -> TServerResponsePtr {
    const int64_t id = CTeNumeroJson(params, "id", 0);
    // A missing id reads as 0 and is refused here, before any query.
    if (id < 1) return Refusal(kMsgIdObrigatorio);
    json::array rows = ExecuteQuery(SqlBuscarCTe(), {"id", id, "idemp", CurrentCompanyID});
    if (rows.empty()) return Refusal(kMsgNaoEncontrado);
    return Ok("", {{"cte", std::move(rows.front())}});
  });
}

// Only a row displayed as "Rascunho" may go to the trash: ("A", 1) passes, while ("A", 2) counts
// as authorised and is refused. The refusals all return before the first write.
TServerResponsePtr TCommandCTe::ProcessExcluir(const json::object& params) {
  return RunAction("cte.excluir", "Erro ao excluir CT-e: ", [&]() -> TServerResponsePtr {
    const int64_t id = CTeNumeroJson(params, "id", 0);
    if (id < 1) return Refusal(kMsgIdObrigatorio);
    // Held until the row is in the trash: an authorisation recorded meanwhile
    // waits, and is not trashed with it.
    TTransactionScope scope(*this);
    json::array rows = ExecuteQuery(SqlTravarStatus(), {"id", id, "idemp", CurrentCompanyID});
    if (rows.empty()) return Refusal(kMsgNaoEncontrado);
    const json::object& r = rows.front().as_object();
    // A non-null result is the refusal itself. It is tested under the row lock, so the marker read
    // is the current one.
    if (TServerResponsePtr recusa = RecusaSeEmTransmissao(kMarcaCTe, r)) return recusa;
    const std::string status = CTeStatusExibido(JStr(r, "status"), static_cast<int32_t>(JInt(r, "situacao", 0)));
    if (status != "Rascunho")
      return Refusal("Somente CT-e em Rascunho pode ser movido para lixeira (situação atual: " + status + ")");
    ExecuteCommand(kSqlMoverParaLixeira, {"id", id, "idemp", CurrentCompanyID});
    // Shares the transaction with the status change, so the index cannot keep an entry for a
    // trashed CT-e or lose one for a row that stayed.
    TFiscalDocumentoIndex(*this).ExcluirDocumento(TD_CTE, id, CurrentCompanyID);
    scope.Commit();
    return Ok("CT-e movido para lixeira com sucesso");
  });
}

TServerResponsePtr TCommandCTe::ProcessRestaurar(const json::object& params) {
  return RunAction("cte.restaurar", "Erro ao restaurar CT-e: ", [&]() -> TServerResponsePtr {
    const int64_t id = CTeNumeroJson(params, "id", 0);
    if (id < 1) return Refusal(kMsgIdObrigatorio);
    // A failed statement inside a PostgreSQL transaction makes the following ones fail too, so
    // this load must not move below the scope. Its result is needed for Ambiente further down.
    CarregarEmpresa();  // before the scope: its failure is only logged
    TTransactionScope scope(*this);
    // The number of changed rows is not looked at; the SELECT that follows decides whether the
    // CT-e exists.
    ExecuteCommand(kSqlRestaurar, {"id", id, "idemp", CurrentCompanyID});
    json::array rows = ExecuteQuery(kSqlLerParaIndice, {"id", id, "idemp", CurrentCompanyID});
    // Another company's CT-e, or none: not found. One of the company's that
    // is not in the trash is left as it is (restoring twice is no fault).
    if (rows.empty()) return Refusal(kMsgNaoEncontrado);
    const json::object& r = rows.front().as_object();
    TFiscalDocParams p = CTeParametrosIndice(CurrentCompanyID, id);
    p.Numero = static_cast<int32_t>(JInt(r, "numero", 0));
    // The series is stored as text; one that yields no integer is indexed as 1.
    p.Serie = static_cast<int32_t>(CTeTextoInteiro(Trim(JStr(r, "serie"))).value_or(1));
    p.DataEmissao = JStr(r, "data_emissao");
    p.NomeCliente = JStr(r, "nome");
    p.CpfCnpj = JStr(r, "cpf_cnpj");
    p.ValorTotal = JFloat(r, "valor_total", 0);
    p.Ambiente = static_cast<int16_t>(FEmpresa.AmbienteDB);
    TFiscalDocumentoIndex(*this).Inserir(p);  // nothing when the row is there
    scope.Commit();
    return Ok("CT-e restaurado da lixeira com sucesso");
  });
}

TServerResponsePtr TCommandCTe::ProcessStatusServico(const json::object& params) {
  return ProxyTordix("/cte/verificar-servico", params);
}

}  // namespace velmar
