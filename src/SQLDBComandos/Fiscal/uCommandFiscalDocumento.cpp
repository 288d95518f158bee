/*
 * Turns a client's JSON filters into one parameterised SELECT on the index and hands the rows back
 * in the reply. Execute routes the command to a listing or to a per-kind summary, and both start
 * from a base statement ending in the company condition. Each filter is a fragment beginning with
 * " AND", so fragments can follow in any order, but ordering, paging and grouping must come after
 * the last of them. A fragment and its named value are added together, which keeps placeholders
 * and bound values matched.
 */
#include "SQLDBComandos/Fiscal/uCommandFiscalDocumento.h"

#include "Core/uDocumentosBR.h"
#include "Core/uPlatform.h"

#include <string>

namespace velmar {

namespace {

const char* const kSqlListarDocumentos =
    "SELECT id, tipo, modelo, id_documento, numero, serie, chave, protocolo, data_emissao, cliente_id,"
    " COALESCE(nome_cliente, '') AS nome_cliente, COALESCE(cpf_cnpj, '') AS cpf_cnpj,"
    " COALESCE(valor_total, 0) AS valor_total, status_fiscal,"
    " COALESCE(status_operacional, '') AS status_operacional, ambiente, COALESCE(origem, '') AS origem,"
    " possui_xml, possui_pdf, criado_em, atualizado_em"
    " FROM fiscal.documento"
    " WHERE empresa = :empresa";

// The id breaks ties between documents issued at the same moment; without it, rows could repeat or
// vanish from one page to the next.
const char* const kSqlOrdemDocumentos =
    " ORDER BY data_emissao DESC, id DESC"
    " LIMIT :limit OFFSET :offset";

// The total counts documents in any status, so it can exceed the sum of the four status counts.
// SUM over no authorised rows gives NULL, which COALESCE turns into 0.
const char* const kSqlKpisDocumentos =
    "SELECT tipo, COUNT(*) AS total,"
    " COUNT(*) FILTER (WHERE status_fiscal = 'AUTORIZADO') AS autorizados,"
    " COUNT(*) FILTER (WHERE status_fiscal = 'CANCELADO') AS cancelados,"
    " COUNT(*) FILTER (WHERE status_fiscal = 'REJEITADO') AS rejeitados,"
    " COUNT(*) FILTER (WHERE status_fiscal = 'RASCUNHO') AS rascunhos,"
    " COALESCE(SUM(valor_total) FILTER (WHERE status_fiscal = 'AUTORIZADO'), 0) AS valor_autorizado"
    " FROM fiscal.documento"
    " WHERE empresa = :empresa";

// Filters joined to the statement only when their member is given; every
// value is bound.
const char* const kSqlFiltroTipos = " AND tipo IN (SELECT jsonb_array_elements_text(CAST(:tipos AS jsonb)))";
const char* const kSqlFiltroStatus = " AND status_fiscal IN (SELECT jsonb_array_elements_text(CAST(:status AS jsonb)))";
const char* const kSqlFiltroAmbiente = " AND ambiente = :ambiente";
const char* const kSqlFiltroDataIni = " AND data_emissao >= CAST(:data_ini AS date)";
// The day after: the whole of the last day counts.
const char* const kSqlFiltroDataFim = " AND data_emissao < CAST(:data_fim AS date) + 1";
// The party's CPF or CNPJ is also sought as the index holds it (without its
// mask, a CNPJ's letters in capitals).
const char* const kSqlFiltroBusca =
    " AND (nome_cliente ILIKE :busca OR cpf_cnpj ILIKE :busca OR cpf_cnpj ILIKE :busca_doc OR chave ILIKE :busca"
    " OR CAST(numero AS text) ILIKE :busca)";

// The text members of an array member, as a JSON array text; empty when the
// member is no array or holds no text.
std::string TextArray(const json::object& params, std::string_view key) {
  const json::array* arr = JArr(params, key);
  if (!arr) return {};
  json::array texts;
  // Members that are not strings are dropped rather than refused: ["NFE", 5] becomes ["NFE"], and
  // [5] gives an empty text, which the caller takes as no filter.
  for (const auto& v : *arr)
    if (v.is_string()) texts.push_back(v);
  return texts.empty() ? std::string() : JsonToCompact(texts);
}

// A search term matched as it was typed: LIKE's own wildcards are escaped.
std::string LikeContains(std::string_view term) {
  std::string out = "%";
  for (char c : term) {
    // The backslash is LIKE's default escape character, so it needs escaping too. The term 10%_a
    // becomes %10\%\_a%, where only the outer signs are wildcards.
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

// Shared by the listing and the summary, so the same period selects the same documents in both.
// Either bound may be missing, leaving that side open.
void AddDateFilters(const json::object& params, std::string& sql, TSqlParams& args) {
  const std::string dataIni = JStr(params, "data_ini");
  const std::string dataFim = JStr(params, "data_fim");
  if (!dataIni.empty()) {
    sql += kSqlFiltroDataIni;
    args.insert(args.end(), {"data_ini", dataIni});
  }
  if (!dataFim.empty()) {
    sql += kSqlFiltroDataFim;
    args.insert(args.end(), {"data_fim", dataFim});
  }
}

}  // namespace

TServerResponsePtr TCommandFiscalDocumento::Execute(const std::string& command, const json::object& params) {
  static constexpr TAction<TCommandFiscalDocumento> kAcoes[] = {
      {"fiscal.documento.listar", &TCommandFiscalDocumento::ProcessListar},
      {"fiscal.documento.kpis", &TCommandFiscalDocumento::ProcessKpis},
  };
  // Failures are logged under the command as received.
  if (TServerResponsePtr r = Dispatch(command, params, kAcoes, "")) return r;
  return Reply(TRequestStatus::rsInvalidCommand, "Subcomando desconhecido: " + command);
}

TServerResponsePtr TCommandFiscalDocumento::ProcessListar(const json::object& params) {
  std::string sql = kSqlListarDocumentos;
  TSqlParams args{"empresa", CurrentCompanyID};

  if (std::string tipos = TextArray(params, "tipos"); !tipos.empty()) {
    sql += kSqlFiltroTipos;
    args.insert(args.end(), {"tipos", tipos});
  }
  if (std::string status = TextArray(params, "status"); !status.empty()) {
    sql += kSqlFiltroStatus;
    args.insert(args.end(), {"status", status});
  }
  // Zero, a negative number or a missing member means documents of every environment.
  if (const int64_t ambiente = JInt(params, "ambiente", 0); ambiente > 0) {
    sql += kSqlFiltroAmbiente;
    args.insert(args.end(), {"ambiente", ambiente});
  }
  AddDateFilters(params, sql, args);
  if (const std::string busca = JStr(params, "busca"); !busca.empty()) {
    sql += kSqlFiltroBusca;
    // The number is compared as text, so 12 also finds 312 and 1205.
    args.insert(args.end(), {"busca", LikeContains(busca), "busca_doc", LikeContains(DocumentoSemMascara(busca))});
  }
  const int64_t limit = JInt(params, "limit", 100);
  const int64_t offset = JInt(params, "offset", 0);
  sql += kSqlOrdemDocumentos;
  args.insert(args.end(), {"limit", limit, "offset", offset});

  TRowListPtr rows = ExecuteRows(sql, args);
  // Counted before the rows are moved into the reply, and after LIMIT: with 250 matches and a
  // limit of 100, the first page gives 100.
  const int64_t total = static_cast<int64_t>(rows->Count());
  auto r = Ok("Documentos fiscais listados");
  r->AddWireMember("documentos", std::move(rows));
  JAdd(r->Data, "total", total);
  JAdd(r->Data, "offset", offset);
  JAdd(r->Data, "limit", limit);
  return r;
}

TServerResponsePtr TCommandFiscalDocumento::ProcessKpis(const json::object& params) {
  std::string sql = kSqlKpisDocumentos;
  TSqlParams args{"empresa", CurrentCompanyID};
  AddDateFilters(params, sql, args);
  // Grouping has to follow the date conditions, which belong to WHERE. A kind with no document in
  // the period gets no row, not a row of zeros.
  sql += " GROUP BY tipo ORDER BY tipo";
  auto r = Ok("KPIs fiscais");
  r->AddWireMember("kpis", ExecuteRows(sql, args));
  return r;
}

}  // namespace velmar
