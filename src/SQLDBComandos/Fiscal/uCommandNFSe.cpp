/*
 * Manages a company's NFS-e records: it lists, reads, creates, edits, trashes and restores them,
 * and completes requests to the fiscal service with the company's data. Execute finds the command
 * in a table and runs the matching method. One field table drives the INSERT, the UPDATE and their
 * parameters, so the three stay in step. The writing methods change the nfse.nfse row and its
 * fiscal index entry in one transaction and commit them together. Creation and restoring load the
 * company before that, because the index entry needs its environment.
 */
#include "SQLDBComandos/Fiscal/uCommandNFSe.h"

#include "Core/uDocumentosBR.h"
#include "Core/uPlatform.h"
#include "Core/uTypeConverter.h"
#include "SQLDBComandos/Fiscal/uFiscalDocumentoIndex.h"
#include "SQLDBComandos/Fiscal/uFiscalReaders.h"
#include "SQLDBComandos/Fiscal/uMarcaTransmissao.h"
#include "SQLDBComandos/uActionOwnLog.h"
#include "uClientSession.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace velmar {

namespace {

const char* const kMsgIdObrigatorio = "Parâmetro id obrigatório";
const char* const kMsgNaoEncontrada = "NFS-e não encontrada";

// The record keys of "nfse.criar" and "nfse.salvar", each named as its
// column, and how the request's value reaches it.
enum class TTipoCampo { Texto, Inteiro, Numero };
// Nome serves as request key, column name and statement parameter at once. It is put into the SQL
// text as it stands, so it must be a fixed identifier and never come from a request.
struct TCampoNFSe {
  const char* Nome;
  TTipoCampo Tipo;
};

// A line added here reaches the INSERT, the UPDATE and the parameter list together, but not
// kSqlBuscarNFSe, whose columns are written out by hand. The order is free, since columns and
// placeholders are generated in the same pass and values are bound by name.
const TCampoNFSe kCampos[] = {
    {"tomador_cpfcnpj", TTipoCampo::Texto},
    {"tomador_cpf", TTipoCampo::Texto},
    {"tomador_cnpj", TTipoCampo::Texto},
    {"tomador_inscst", TTipoCampo::Texto},
    {"tomador_razao", TTipoCampo::Texto},
    {"tomador_end", TTipoCampo::Texto},
    {"tomador_num", TTipoCampo::Texto},
    {"tomador_bairro", TTipoCampo::Texto},
    {"tomador_codmuncp", TTipoCampo::Texto},
    {"tomador_cep", TTipoCampo::Texto},
    {"tomador_muncp", TTipoCampo::Texto},
    {"tomador_uf", TTipoCampo::Texto},
    {"tomador_contato", TTipoCampo::Texto},
    {"tomador_email", TTipoCampo::Texto},
    {"srv_idsrv", TTipoCampo::Inteiro},
    {"srv_codigocnae", TTipoCampo::Texto},
    {"srv_qtde", TTipoCampo::Numero},
    {"srv_vlrunit", TTipoCampo::Numero},
    {"srv_discriminacao", TTipoCampo::Texto},
    {"valorservicos", TTipoCampo::Numero},
    {"basecalculo", TTipoCampo::Numero},
    {"valorliquidonfse", TTipoCampo::Numero},
    {"aliquota", TTipoCampo::Numero},
    {"valordeducoes", TTipoCampo::Numero},
    {"dscincondicionado", TTipoCampo::Numero},
    {"dsccondicionado", TTipoCampo::Numero},
    {"valorpis", TTipoCampo::Numero},
    {"valorcofins", TTipoCampo::Numero},
    {"valorinss", TTipoCampo::Numero},
    {"valorir", TTipoCampo::Numero},
    {"valorcsll", TTipoCampo::Numero},
    {"valorissretido", TTipoCampo::Numero},
    {"outrasretencoes", TTipoCampo::Numero},
    {"valoriss", TTipoCampo::Numero},
    {"situacaotributaria", TTipoCampo::Inteiro},
    {"resp_retencao", TTipoCampo::Inteiro},
    {"exigibilidadeiss", TTipoCampo::Inteiro},
};

// Gives the placeholder for one field: tomador_uf becomes ":tomador_uf", while aliquota becomes
// "CAST(:aliquota AS numeric)", so that the database treats the bound value as a numeric.
std::string Marcador(const TCampoNFSe& c) {
  return c.Tipo == TTipoCampo::Numero ? fmt::format("CAST(:{} AS numeric)", c.Nome) : std::string(":") + c.Nome;
}

// Runs once at start-up. One loop fills both lists, which keeps each column aligned with its
// placeholder. 'RASCUNHO' and FALSE are literals, so a new record begins as a draft outside the
// trash whatever the request says.
const std::string kSqlInserirNFSe = [] {
  std::string cols, vals;
  for (const auto& c : kCampos) {
    cols += std::string(", ") + c.Nome;
    vals += ", " + Marcador(c);
  }
  return "INSERT INTO nfse.nfse"
         " (idemp, idos, numero, serie, tipo, dtamss, status, ambiente, lixeira" +
         cols +
         ")"
         " VALUES (:idemp, :idos, :numero, :serie, :tipo, CAST(:dtamss AS timestamp), 'RASCUNHO', :ambiente, FALSE" +
         vals +
         ")"
         " RETURNING id, numero";
}();

// Sets every field of kCampos each time, so a key left out of the request is not kept but
// overwritten: a missing srv_idsrv becomes 0. status and lixeira are not in the list, so a save
// does not move a record from one state to another.
const std::string kSqlSalvarNFSe = [] {
  std::string sets;
  for (const auto& c : kCampos) sets += fmt::format(", {} = {}", c.Nome, Marcador(c));
  return "UPDATE nfse.nfse"
         " SET serie = :serie, tipo = :tipo, dtamss = CAST(:dtamss AS timestamp)" +
         sets +
         ", atualizado_em = CURRENT_TIMESTAMP"
         " WHERE id = :id AND idemp = :idemp";
}();

// Turns NULL text into '' and a NULL nfse_regime into 1. The environment is 1 only where
// operacional equals 'true'; any other value, NULL included, falls to the ELSE and gives 2.
const char* const kSqlCarregarEmpresa =
    "SELECT COALESCE(cert_base64, '') AS cert_base64, COALESCE(pwdcert, '') AS pwdcert,"
    " COALESCE(uf, '') AS uf, COALESCE(cnpj, '') AS cnpj,"
    " CASE WHEN operacional = 'true' THEN 1 ELSE 2 END AS ambiente,"
    " COALESCE(codmuncp::text, '') AS codmuncp, COALESCE(nfse_regime, 1) AS nfse_regime"
    " FROM public.empresa"
    " WHERE cod = :cod";

// An empty :situacao or :filtro switches its condition off. Rows without dtamss pass whatever the
// date range and come last. The id as second sort key fixes the order of rows with equal dates;
// without it LIMIT and OFFSET could repeat or skip rows between pages.
const char* const kSqlListarNFSe =
    "SELECT id, numero, numero_nfse, serie, tipo, status, dtamss,"
    " COALESCE(valorservicos, 0) AS valorservicos, COALESCE(tomador_razao, '') AS tomador_razao,"
    " COALESCE(tomador_cpfcnpj, '') AS tomador_cpfcnpj"
    " FROM nfse.nfse"
    " WHERE idemp = :idemp AND lixeira = FALSE"
    " AND (:situacao = '' OR status = :situacao)"
    " AND (dtamss IS NULL OR CAST(dtamss AS date) BETWEEN CAST(:dt_ini AS date) AND CAST(:dt_fim AS date))"
    " AND (:filtro = '' OR CAST(numero AS text) ILIKE :filtro OR numero_nfse ILIKE :filtro"
    " OR tomador_razao ILIKE :filtro OR tomador_cpfcnpj ILIKE :filtro)"
    " ORDER BY dtamss DESC NULLS LAST, id DESC"
    " LIMIT :limite OFFSET :offset";

// Returns the same columns as the normal list, so both can be read alike, but knows no status,
// date or text filter.
const char* const kSqlListarLixeira =
    "SELECT id, numero, numero_nfse, serie, tipo, status, dtamss,"
    " COALESCE(valorservicos, 0) AS valorservicos, COALESCE(tomador_razao, '') AS tomador_razao,"
    " COALESCE(tomador_cpfcnpj, '') AS tomador_cpfcnpj"
    " FROM nfse.nfse"
    " WHERE idemp = :idemp AND lixeira = TRUE"
    " ORDER BY dtamss DESC NULLS LAST, id DESC"
    " LIMIT :limite OFFSET :offset";

// The company stands beside the id in the condition, so an id of another company finds nothing and
// is answered as not found.
const char* const kSqlBuscarNFSe =
    "SELECT id, idemp, idos, numero, serie, tipo, dtamss, status, ambiente, lixeira,"
    " tomador_cpfcnpj, tomador_cpf, tomador_cnpj, tomador_inscst, tomador_razao, tomador_end, tomador_num,"
    " tomador_bairro, tomador_codmuncp, tomador_cep, tomador_muncp, tomador_uf, tomador_contato, tomador_email,"
    " srv_idsrv, srv_codigocnae, srv_qtde, srv_vlrunit, srv_discriminacao,"
    " valorservicos, basecalculo, valorliquidonfse, aliquota, valordeducoes, dscincondicionado, dsccondicionado,"
    " valorpis, valorcofins, valorinss, valorir, valorcsll, valorissretido, outrasretencoes, valoriss,"
    " situacaotributaria, resp_retencao, exigibilidadeiss,"
    " numero_nfse, protocolo, codigo_verificacao, chave_nfse,"
    " COALESCE(xml_nfse, '') AS xml_nfse, COALESCE(pdf_path, '') AS pdf_path"
    " FROM nfse.nfse"
    " WHERE id = :id AND idemp = :idemp";

// Trashed records are left out, so a service order whose NFS-e was trashed can get a new one.
// Should several exist, the lowest id is chosen each time.
const char* const kSqlNFSeDaOS =
    "SELECT id, numero"
    " FROM nfse.nfse"
    " WHERE idemp = :idemp AND idos = :idos AND lixeira = FALSE"
    " ORDER BY id"
    " LIMIT 1";

// Numbers run per company whatever the series, and the lock key in ProcessCriar names only the
// company to match. With 57 as the highest the result is 58, and with no rows it is 1.
const char* const kSqlProximoNumero =
    "SELECT COALESCE(MAX(numero), 0) + 1"
    " FROM nfse.nfse"
    " WHERE idemp = :idemp AND lixeira = FALSE";

// Held until the change is written; the transmission mark read with it.
const std::string& SqlSituacaoNFSe() {
  // Built on the first call and reused, so it does not hinge on the order of static
  // initialisation. FOR UPDATE makes a second save or deletion of the same row wait for the first
  // transaction to end before it reads the status.
  static const std::string sql = "SELECT COALESCE(status, '') AS status, " + SqlEstadoMarca(kMarcaNFSe) +
                                 " FROM nfse.nfse"
                                 " WHERE id = :id AND idemp = :idemp"
                                 " FOR UPDATE";
  return sql;
}

// Nothing is erased: the flag moves the row from the normal list to the trash list. The statement
// sets no condition on the status, so the caller must have checked it under the row lock.
const char* const kSqlMoverParaLixeira =
    "UPDATE nfse.nfse"
    " SET lixeira = TRUE, status = 'LIXEIRA', atualizado_em = CURRENT_TIMESTAMP"
    " WHERE id = :id AND idemp = :idemp";

// The condition on lixeira matters: without it, restoring an authorised NFS-e that was never in
// the trash would turn it back into a draft.
const char* const kSqlRestaurarNFSe =
    "UPDATE nfse.nfse"
    " SET lixeira = FALSE, status = 'RASCUNHO', atualizado_em = CURRENT_TIMESTAMP"
    " WHERE id = :id AND idemp = :idemp AND lixeira = TRUE";

const char* const kSqlDadosIndice =
    "SELECT numero, serie, dtamss, tomador_razao, tomador_cpfcnpj, COALESCE(valorservicos, 0) AS valorservicos"
    " FROM nfse.nfse"
    " WHERE id = :id AND idemp = :idemp";

// A cancelled record counts as issued as well, so ProcessSalvar refuses it just like an authorised
// one.
bool Emitida(const std::string& status) { return status == SF_AUTORIZADO || status == SF_CANCELADO; }

std::string DataEmissao(const json::object& params) {
  std::string d = Trim(GetStr(params, "dtamss"));
  // A missing or blank dtamss means today, without a time. An empty string must not get through,
  // since the statements cast it to timestamp and the cast would fail.
  return d.empty() ? FormatNow("yyyy-mm-dd") : d;
}

// The record keys as statement parameters.
void ParametrosDoRegistro(const json::object& params, TSqlParams& out) {
  // Name and value are appended in turn. Each type needs a case in the switch: one without it
  // would push a name with no value and shift all pairs after it.
  for (const auto& c : kCampos) {
    out.push_back(c.Nome);
    switch (c.Tipo) {
      // Built in place: moving a fresh TSqlValue in makes g++ 12 warn of its
      // variant as maybe uninitialised.
      case TTipoCampo::Texto: out.emplace_back(GetStr(params, c.Nome)); break;
      case TTipoCampo::Inteiro: out.emplace_back(ParamInt(params, c.Nome, 0)); break;
      case TTipoCampo::Numero: out.emplace_back(TTypeConverter::ToNumeric(GetStr(params, c.Nome))); break;
    }
  }
}

}  // namespace

TCommandNFSe::TCommandNFSe(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token)
    : TFiscalServiceCommand(sessionManager, databaseManager, std::move(token), "[NFSe]", false) {}

TServerResponsePtr TCommandNFSe::Execute(const std::string& command, const json::object& params) {
  Logger().Info(fmt::format("[NFSe] Execute | cmd={} | empresa={}", LogValue(command), CurrentCompanyID));
  // Maps each command to a member function. A new command needs a line here and a method taking
  // the request's object; a name not in the table is refused before anything runs.
  static constexpr TAction<TCommandNFSe> kAcoes[] = {
      {"nfse.listar", &TCommandNFSe::ProcessListar},       {"nfse.buscar", &TCommandNFSe::ProcessBuscar},
      {"nfse.criar", &TCommandNFSe::ProcessCriar},         {"nfse.salvar", &TCommandNFSe::ProcessSalvar},
      {"nfse.excluir", &TCommandNFSe::ProcessExcluir},     {"nfse.restaurar", &TCommandNFSe::ProcessRestaurar},
      {"nfse.enviar", &TCommandNFSe::ProcessEnviar},       {"nfse.cancelar", &TCommandNFSe::ProcessCancelar},
      {"nfse.consultar", &TCommandNFSe::ProcessConsultar},
  };
  const auto* acao = FindAction(kAcoes, command);
  if (!acao) return Refusal("Comando NFS-e não reconhecido: " + command);
  return RunActionOwnLog(
      *this, "",
      [&](const std::exception& e) {
        Logger().Error("[NFSe] Execute erro | cmd=" + LogValue(command) + " | " + e.what());
      },
      [&]() -> TServerResponsePtr { return (this->*acao->Body)(params); });
}

// ---------------------------------------------------------------- company and fiscal service

void TCommandNFSe::CarregarEmpresa() {
  // The callback keeps two more columns in fields of this command. FCodMunicipio is needed later,
  // when the company's data are put together for the fiscal client.
  CarregarEmpresaTordix(*this, FEmpresaCarregada, kSqlCarregarEmpresa, CurrentCompanyID, "[NFSe]", FEmpresa,
                        [this](const json::object& r) {
                          FCodMunicipio = JStr(r, "codmuncp");
                          FNFSeRegime = static_cast<int32_t>(JInt(r, "nfse_regime", 1));
                        });
}

TTordixEmpresa TCommandNFSe::EmpresaTordix() const {
  // Works on a copy, so the loaded FEmpresa stays as it was. The result is meaningful only after
  // CarregarEmpresa has filled FEmpresa and FCodMunicipio.
  TTordixEmpresa e = FEmpresa;
  e.Municipio = FCodMunicipio;
  return e;
}

TServerResponsePtr TCommandNFSe::ProxyTordix(const std::string& path, const json::object& params,
                                             TTordixChamada* chamada) {
  // Has to come first: Complete fills the body from the company's data, which are not there before
  // this call.
  CarregarEmpresa();
  TTordixClient client(TordixProfileNFSe(), FTordixURL);
  // The company's data go into a copy: the request as the client sent it is
  // what the audit trail records.
  json::object body = params;
  client.Complete(body, EmpresaTordix(), CurrentCompanyID);
  return client.Post(path, body, chamada);
}

// ---------------------------------------------------------------- drafts

void TCommandNFSe::IndexarNFSe(int32_t id, int32_t numero, int32_t serie, const std::string& dtamss,
                               const std::string& razao, const std::string& cpfCnpj, double valor) {
  TFiscalDocParams p;
  p.Empresa = CurrentCompanyID;
  p.Tipo = TD_NFSE;
  p.Modelo = 99;
  p.IdDocumento = id;
  p.Numero = numero;
  p.Serie = serie;
  p.DataEmissao = dtamss;
  p.NomeCliente = razao;
  // Stored without its mask, as ProcessSalvar does too, so the index entry keeps one form after an
  // edit.
  p.CpfCnpj = DocumentoSemMascara(cpfCnpj);
  p.ValorTotal = valor;
  p.StatusFiscal = SF_RASCUNHO;
  // Callers must have run CarregarEmpresa, which fills FEmpresa. A value of 0 or less becomes 2,
  // the same rule ProcessCriar applies to the row's own ambiente.
  p.Ambiente = static_cast<int16_t>(FEmpresa.AmbienteDB > 0 ? FEmpresa.AmbienteDB : 2);
  p.Origem = TFiscalOrigem::foERP;
  TFiscalDocumentoIndex(*this).Inserir(p);
}

TServerResponsePtr TCommandNFSe::ProcessListar(const json::object& params) {
  return RunAction("nfse.listar", "Erro ao listar NFS-e: ", [&]() -> TServerResponsePtr {
    // Bounds the page whatever the client asks: a missing value or 0 gives 50, and 900 is cut to
    // 500.
    int32_t limite = ParamInt(params, "limite", 50);
    if (limite < 1) limite = 50;
    if (limite > 500) limite = 500;
    // PostgreSQL rejects a negative OFFSET, so -10 is raised to 0.
    const int32_t offset = std::max(ParamInt(params, "offset", 0), 0);
    TRowListPtr rows;
    // Compared in lower case, so "TRUE" counts too. This branch uses paging alone; status, dates
    // and filter are read only for the normal list.
    if (ToLower(ParamText(params, "lixeira", "false")) == "true") {
      rows = ExecuteRows(kSqlListarLixeira, {"idemp", CurrentCompanyID, "limite", limite, "offset", offset});
    } else {
      // Either date may be left open. An empty one would fail in the query's CAST, so a day far in
      // the past or future takes its place. A filter such as "silva" is sent as "%silva%" to match
      // anywhere in the text, while an empty one stays '' and switches the condition off.
      std::string dtIni = ParamText(params, "dt_ini");
      std::string dtFim = ParamText(params, "dt_fim");
      const std::string filtro = ParamText(params, "filtro");
      // clang-format off
      rows = ExecuteRows(kSqlListarNFSe,
                         {"idemp", CurrentCompanyID, "situacao", ParamText(params, "situacao"), "dt_ini",
                          dtIni.empty() ? "1900-01-01" : dtIni, "dt_fim", dtFim.empty() ? "2999-12-31" : dtFim,
                          "filtro", filtro.empty() ? "" : "%" + filtro + "%", "limite", limite, "offset", offset});
      // clang-format on
    }
    const int64_t total = static_cast<int64_t>(rows->Count());
    auto reply = Ok("");
    reply->AddWireMember("items", rows);
    reply->Data["total"] = total;
    return reply;
  });
}

TServerResponsePtr TCommandNFSe::ProcessBuscar(const json::object& params) {
  return RunAction("nfse.buscar", "Erro ao buscar NFS-e: ", [&]() -> TServerResponsePtr {
    // A missing id becomes 0 and is refused before the database is asked.
    const int32_t id = GetIntField(params, "id", 0);
    if (id < 1) return Refusal(kMsgIdObrigatorio);
    json::array rows = ExecuteQuery(kSqlBuscarNFSe, {"id", id, "idemp", CurrentCompanyID});
    if (rows.empty()) return Refusal(kMsgNaoEncontrada);
    return Ok("", {{"nfse", rows.front()}});
  });
}

// Creates a draft, or answers with the existing one when the service order already has it. Under
// one lock it looks for that record, draws the number, inserts the row and indexes it, so no other
// creation of the company can slip in between.
TServerResponsePtr TCommandNFSe::ProcessCriar(const json::object& params) {
  return RunAction("nfse.criar", "Erro ao criar NFS-e: ", [&]() -> TServerResponsePtr {
    const std::string dtamss = DataEmissao(params);
    const int32_t idos = GetIntField(params, "idos", 0);
    const int32_t serie = ParamInt(params, "serie", 1);
    // Both the ambiente parameter and IndexarNFSe read FEmpresa. Loading it before the transaction
    // keeps the time under the lock short.
    CarregarEmpresa();

    TTransactionScope scope(*this);
    // Taken before the service order's check: two creations for one order
    // meet here, and the second one finds the first one's row.
    LockKey(fmt::format("nfse.numero.{}", CurrentCompanyID));
    // Without a service order there is nothing to compare with: the check is skipped and idos is
    // stored as NULL, not 0.
    if (idos > 0) {
      json::array existente = ExecuteQuery(kSqlNFSeDaOS, {"idemp", CurrentCompanyID, "idos", idos});
      if (!existente.empty()) {
        const json::object& r = existente.front().as_object();
        // Nothing has been written yet, so this returns without Commit. existente tells the client
        // that the id belongs to an earlier record and not to a new one.
        return Ok("NFS-e da OS já existente", {{"id", r.at("id")}, {"numero", r.at("numero")}, {"existente", true}});
      }
    }
    int32_t numero = ParamInt(params, "numero", 0);
    // Draws a number only when the request brings none or 0. MAX + 1 holds until the INSERT
    // because the lock taken above is still in force.
    if (numero == 0) numero = ExecuteScalar(kSqlProximoNumero, {"idemp", CurrentCompanyID}).AsInt(1);

    // clang-format off
    TSqlParams values{"idemp",    CurrentCompanyID,
                      "idos",     idos > 0 ? TSqlValue(idos) : TSqlValue(),
                      "numero",   numero,
                      "serie",    serie,
                      "tipo",     ParamInt(params, "tipo", 1),
                      "dtamss",   dtamss,
                      "ambiente", FEmpresa.AmbienteDB > 0 ? FEmpresa.AmbienteDB : 2};
    // clang-format on
    ParametrosDoRegistro(params, values);
    json::array rows = ExecuteQuery(kSqlInserirNFSe, values);
    if (rows.empty()) return Refusal("Falha ao criar NFS-e");
    const json::object& r = rows.front().as_object();
    const int32_t id = static_cast<int32_t>(JInt(r, "id", 0));
    // id and number come from RETURNING, so the index entry and the reply carry what the table
    // holds.
    numero = static_cast<int32_t>(JInt(r, "numero", numero));

    IndexarNFSe(id, numero, serie, dtamss, GetStr(params, "tomador_razao"), GetStr(params, "tomador_cpfcnpj"),
                GetFloat(params, "valorservicos", 0));
    scope.Commit();
    return Ok("NFS-e criada com sucesso", {{"id", id}, {"numero", numero}, {"existente", false}});
  });
}

TServerResponsePtr TCommandNFSe::ProcessSalvar(const json::object& params) {
  return RunAction("nfse.salvar", "Erro ao salvar NFS-e: ", [&]() -> TServerResponsePtr {
    const int32_t id = GetIntField(params, "id", 0);
    if (id < 1) return Refusal(kMsgIdObrigatorio);
    const std::string dtamss = DataEmissao(params);
    const int32_t serie = ParamInt(params, "serie", 1);

    TTransactionScope scope(*this);
    // Locks the row until the transaction ends, so the status and transmission mark checked here
    // still hold when the UPDATE runs.
    json::array atual = ExecuteQuery(SqlSituacaoNFSe(), {"id", id, "idemp", CurrentCompanyID});
    if (!atual.empty()) {
      // An issued NFS-e is the municipality's document: a draft edit would
      // leave the row saying something the invoice does not.
      const std::string status = JStr(atual.front().as_object(), "status");
      if (Emitida(status))
        return Refusal("Somente NFS-e em Rascunho pode ser alterada (situação atual: " + status + ")");
      // A null result lets the save go on; anything else is the refusal to send back. This is
      // asked separately because Emitida looks at the status alone and not at the transmission
      // mark.
      if (TServerResponsePtr recusa = RecusaSeEmTransmissao(kMarcaNFSe, atual.front().as_object())) return recusa;
    }
    // clang-format off
    TSqlParams values{"id",     id,    "idemp", CurrentCompanyID, "serie", serie, "tipo", ParamInt(params, "tipo", 1),
                      "dtamss", dtamss};
    // clang-format on
    ParametrosDoRegistro(params, values);
    ExecuteCommand(kSqlSalvarNFSe, values);

    TFiscalDocumentoIndex index(*this);
    // Only an existing index entry is updated. A record without one is saved all the same, and no
    // entry is created for it here.
    if (const int64_t indexId = index.BuscarId(TD_NFSE, id, CurrentCompanyID); indexId > 0) {
      TFiscalDocParams p;
      p.Numero = ParamInt(params, "numero", 0);
      p.Serie = serie;
      p.DataEmissao = dtamss;
      p.NomeCliente = GetStr(params, "tomador_razao");
      p.CpfCnpj = DocumentoSemMascara(GetStr(params, "tomador_cpfcnpj"));
      p.ValorTotal = GetFloat(params, "valorservicos", 0);
      p.StatusFiscal = SF_RASCUNHO;
      index.Atualizar(indexId, p);
    }
    scope.Commit();
    return Ok("NFS-e atualizada com sucesso");
  });
}

// Checks and moves the record under the row lock, then removes its index entry before Commit, so
// the index does not go on listing a record that is in the trash.
TServerResponsePtr TCommandNFSe::ProcessExcluir(const json::object& params) {
  return RunAction("nfse.excluir", "Erro ao excluir NFS-e: ", [&]() -> TServerResponsePtr {
    const int32_t id = GetIntField(params, "id", 0);
    if (id < 1) return Refusal(kMsgIdObrigatorio);

    TTransactionScope scope(*this);
    json::array atual = ExecuteQuery(SqlSituacaoNFSe(), {"id", id, "idemp", CurrentCompanyID});
    if (atual.empty()) return Refusal(kMsgNaoEncontrada);
    if (TServerResponsePtr recusa = RecusaSeEmTransmissao(kMarcaNFSe, atual.front().as_object())) return recusa;
    const std::string status = JStr(atual.front().as_object(), "status");
    // Stricter than saving: every status but draft is refused. That includes 'LIXEIRA', so
    // deleting the same record twice is refused the second time.
    if (status != SF_RASCUNHO)
      return Refusal("Somente NFS-e em Rascunho pode ser excluída (situação atual: " + status + ")");
    ExecuteCommand(kSqlMoverParaLixeira, {"id", id, "idemp", CurrentCompanyID});
    TFiscalDocumentoIndex(*this).ExcluirDocumento(TD_NFSE, id, CurrentCompanyID);
    scope.Commit();
    return Ok("NFS-e movida para lixeira com sucesso");
  });
}

TServerResponsePtr TCommandNFSe::ProcessRestaurar(const json::object& params) {
  return RunAction("nfse.restaurar", "Erro ao restaurar NFS-e: ", [&]() -> TServerResponsePtr {
    const int32_t id = GetIntField(params, "id", 0);
    if (id < 1) return Refusal(kMsgIdObrigatorio);
    // IndexarNFSe below reads the environment from FEmpresa, so the company must be loaded even
    // though the restore itself does not use it.
    CarregarEmpresa();

    TTransactionScope scope(*this);
    ExecuteCommand(kSqlRestaurarNFSe, {"id", id, "idemp", CurrentCompanyID});
    // Reads the row after the UPDATE in the same transaction and without regard to lixeira, so it
    // is this query, not the UPDATE, that tells whether the record exists.
    json::array rows = ExecuteQuery(kSqlDadosIndice, {"id", id, "idemp", CurrentCompanyID});
    // Another company's NFS-e, or none: not found. One of the company's that
    // is not in the trash is left as it is (restoring twice is no fault).
    if (rows.empty()) return Refusal(kMsgNaoEncontrada);
    const json::object& r = rows.front().as_object();
    // ProcessExcluir removed the index entry, so it is built again from the stored columns; the
    // request has to bring no more than the id. It precedes Commit so that the entry and the
    // restored row appear together.
    IndexarNFSe(id, static_cast<int32_t>(JInt(r, "numero", 0)), static_cast<int32_t>(JInt(r, "serie", 1)),
                JStr(r, "dtamss"), JStr(r, "tomador_razao"), JStr(r, "tomador_cpfcnpj"), JFloat(r, "valorservicos", 0));
    scope.Commit();
    return Ok("NFS-e restaurada com sucesso");
  });
}

}  // namespace velmar
