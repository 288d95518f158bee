/*
 * Runs the "nfecns" actions: a filtered, paged list of a company's NF-e and NFC-e, moves to and
 * from the trash, copies, and figures on the fiscal queue. Execute looks the command up in a table
 * of methods, and each method puts its statement together from the SQL constants above it, with
 * values bound by name. The constants are fragments, so the order in which they are joined
 * matters, and a placeholder added to one needs its argument in the method that uses it.
 * Statements on the tables are tied to CurrentCompanyID. Only the trash moves open a transaction
 * here, because their checks and their update must see the same rows.
 */
#include "SQLDBComandos/Fiscal/uCommandNFeCns.h"

#include "Core/uPlatform.h"
#include "SQLDBComandos/Fiscal/uCommandNFe.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace velmar {

namespace {

const char* const kMsgNfeIdObrigatorio = "Parâmetro nfe_id obrigatório";

// ---- list

const char* const kSqlContarNFe =
    "SELECT COUNT(*) AS total_registros, COALESCE(SUM(a.vl_doc), 0) AS vl_total"
    " FROM nfe.nfe a ";

// The page: the documents of the page are chosen first (condition, order,
// limit), then joined to the sums over their items of ICMS-ST, ICMS and
// freight, so only the page's items are summed. The listed total adds the
// freight and the ICMS-ST to the stored one.
const char* const kSqlPaginaNFe =
    "SELECT a.id, COALESCE(a.idnfe, '') AS idnfe, COALESCE(a.tpamb, 0) AS tpamb,"
    " COALESCE(a.finnfe, 0) AS finnfe, COALESCE(CAST(a.serie AS text), '1') AS serie, COALESCE(a.nnf, 0) AS nnf,"
    " COALESCE(a.cli_email, '') AS cli_email, TO_CHAR(a.demi, 'DD/MM/YYYY HH24:MI') AS demi,"
    " TO_CHAR(a.dsaient, 'DD/MM/YYYY') AS dsaient, COALESCE(a.mod, '55') AS mod, COALESCE(a.nrcb, '') AS nrcb,"
    " COALESCE(a.cstat, 0) AS cstat, COALESCE(a.msnstat, '') AS msnstat, COALESCE(a.nprot, '') AS nprot,"
    " COALESCE(a.cli_nome, '') AS cli_nome, COALESCE(a.cli_nomefnt, '') AS cli_nomefnt,"
    " COALESCE(a.natop, '') AS natop, COALESCE(a.situacao, '') AS situacao,"
    " TO_CHAR(a.dtaaut, 'DD/MM/YYYY HH24:MI') AS dtaaut, COALESCE(CAST(a.cfop AS text), '0') AS cfop,"
    " COALESCE(a.cli_cnpjcpf, '') AS cli_cnpjcpf, COALESCE(a.cli_uf, '') AS cli_uf,"
    " COALESCE(a.vl_doc, 0) + COALESCE(i.vl_frete, 0) + COALESCE(i.vlricmsst, 0) AS vl_doc,"
    " ROUND(COALESCE(a.vl_merc, 0), 2) AS vl_merc, COALESCE(a.obs, '') AS obs,"
    " COALESCE(a.emailsend, 0) AS emailsend, COALESCE(a.aliqst, 0) AS aliqst,"
    " CASE WHEN a.icmsst THEN 1 ELSE 0 END AS icmsst, COALESCE(a.prcmarg, 0) AS prcmarg,"
    " COALESCE(i.vlricmsst, 0) AS vlricmsst, COALESCE(i.vlricms, 0) AS vlricms,"
    " COALESCE(i.vl_frete, 0) AS vl_frete, COALESCE(a.status, 'A') AS status"
    " FROM (SELECT a.* FROM nfe.nfe a ";
// Closes the subquery that kSqlPaginaNFe leaves open; condition, order and limit must stand
// between the two. The sums have no GROUP BY, so a document without items still gets one row of
// NULLs, which the COALESCEs of the select list turn into 0. A document of 100.00 with 10.00 of
// freight and 5.00 of ICMS-ST is listed as 115.00.
const char* const kSqlPaginaItens =
    ") a"
    " LEFT JOIN LATERAL (SELECT SUM(p.vicmsst) AS vlricmsst, SUM(p.vicms) AS vlricms, SUM(p.vl_frete) AS vl_frete"
    " FROM nfe.nfeprod p WHERE p.idnfe = a.id) i ON TRUE ";

// This fragment opens the WHERE and the others begin with AND, so it has to come first. Each ends
// in a blank, which keeps the next fragment or the ORDER BY from running into it.
const char* const kSqlFiltroEmpresa = "WHERE a.idemp = :idemp ";
// A NULL status counts as 'A' here, in the active filter and in the bulk move, so a row that never
// had a status is listed as active and can be moved to the trash.
const char* const kSqlFiltroLixeira = "AND COALESCE(a.status, 'A') = 'L' ";
const char* const kSqlFiltroAtivos = "AND COALESCE(a.status, 'A') = 'A' ";
// Leaves out rows whose tpamb is NULL, since the equality is not true for them; without this
// fragment they are listed.
const char* const kSqlFiltroAmbiente = "AND a.tpamb = :ambiente ";

// What a filter kind binds besides the company.
enum TExecFiltro { EXEC_PLAIN = 0, EXEC_FILTRO = 1, EXEC_DATAS = 2, EXEC_NUMEROS = 3, EXEC_IDVND = 4 };

struct TFiltroNFe {
  int32_t Tipo;
  // Has to agree with the placeholders in Sql: ProcessListar binds by this value alone and does
  // not look at the text.
  TExecFiltro Exec;
  const char* Sql;
};

// One condition per filter kind; a kind not listed is TF_HOJE. demi is a
// date: compared as it is, so the (idemp, demi) index serves.
const TFiltroNFe kFiltros[] = {
    {TF_HOJE, EXEC_PLAIN, "AND a.demi = CURRENT_DATE "},
    {TF_TODOS, EXEC_FILTRO,
     "AND (CAST(a.id AS text) LIKE '%' || :filtro || '%'"
     " OR CAST(a.nnf AS text) LIKE '%' || :filtro || '%'"
     " OR UPPER(COALESCE(a.cli_nome, '')) LIKE UPPER('%' || :filtro || '%')"
     " OR UPPER(COALESCE(a.cli_cnpjcpf, '')) LIKE UPPER('%' || :filtro || '%')"
     " OR CAST(COALESCE(a.vl_doc, 0) AS text) LIKE '%' || :filtro || '%'"
     " OR TO_CHAR(a.demi, 'DD/MM/YYYY') LIKE '%' || :filtro || '%') "},
    {TF_ID, EXEC_FILTRO, "AND CAST(a.id AS text) LIKE '%' || :filtro || '%' "},
    {TF_NUMERO, EXEC_FILTRO, "AND CAST(a.nnf AS text) LIKE '%' || :filtro || '%' "},
    {TF_CNPJ, EXEC_FILTRO, "AND UPPER(COALESCE(a.cli_cnpjcpf, '')) LIKE UPPER('%' || :filtro || '%') "},
    {TF_CLIENTE, EXEC_FILTRO, "AND UPPER(COALESCE(a.cli_nome, '')) LIKE UPPER('%' || :filtro || '%') "},
    {TF_VALOR, EXEC_FILTRO, "AND CAST(COALESCE(a.vl_doc, 0) AS text) LIKE '%' || :filtro || '%' "},
    {TF_DATA, EXEC_FILTRO, "AND TO_CHAR(a.demi, 'DD/MM/YYYY') LIKE '%' || :filtro || '%' "},
    {TF_DATAS, EXEC_DATAS, "AND a.demi BETWEEN CAST(:d1 AS date) AND CAST(:d2 AS date) "},
    {TF_NUMEROS, EXEC_NUMEROS, "AND a.nnf BETWEEN :n1 AND :n2 "},
    {TF_CHAVE, EXEC_FILTRO, "AND COALESCE(a.idnfe, '') LIKE '%' || :filtro || '%' "},
    {TF_PEDIDO, EXEC_IDVND, "AND a.idvnd = :idvnd "},
};

// The fallback is by position, so the TF_HOJE entry must remain the first of kFiltros. The kind is
// compared as 64 bits; a huge number from a request is not cut down to a listed kind but falls
// back to today's documents.
const TFiltroNFe& FiltroDoTipo(int64_t tipo) {
  for (const TFiltroNFe& f : kFiltros)
    if (f.Tipo == tipo) return f;
  return kFiltros[0];
}

const char* const kSqlFiltroSituacao = "AND a.situacao = :situacao ";
// Rows without a model count as 55, the same reading the page's select list and the KPIs use.
const char* const kSqlFiltroModelo = "AND COALESCE(a.mod, '55') = :mod ";

// The only columns a client may sort by.
// clang-format off
const char* const kCamposOrdem[] = {"id",    "nnf",      "serie",  "demi",  "dtaaut", "cli_nome",
                                    "cstat", "situacao", "vl_doc", "tpamb", "mod"};
// clang-format on

// ---- bulk moves

const char* const kSqlMoverLixeira =
    "UPDATE nfe.nfe"
    " SET status = :novo, iduserdel = NULLIF(:iduser, 0),"
    " histcmp = COALESCE(histcmp, '') || :historico || CAST(CURRENT_TIMESTAMP AS text)"
    " WHERE idemp = :idemp AND COALESCE(status, 'A') = :atual AND id IN (";
// The listed NF-e of the session company, locked until the move commits,
// with what the authority decided of each: its situation, and its protocol
// (an authorisation recorded under another word keeps it).
const char* const kSqlTravarDaEmpresa =
    "SELECT id, COALESCE(situacao, '') AS situacao, COALESCE(nprot, '') AS nprot"
    " FROM nfe.nfe"
    " WHERE idemp = :idemp AND id IN (";

// What the authority decided of an NF-e ("autorizada", "cancelada",
// "denegada"); nullptr while it decided nothing. A decided document is the
// authority's for good and never goes to the bin.
const char* DecididaPelaSefaz(const json::object& nfe) {
  // The situation is tested before the protocol because a cancelled document may still carry the
  // protocol of its authorisation: "Cancelada" with a protocol must answer "cancelada", not
  // "autorizada". The protocol alone is enough for "autorizada", whatever the situation says; a
  // protocol of blanks counts as none.
  const std::string situacao = JStr(nfe, "situacao");
  if (situacao == "Cancelada") return "cancelada";
  if (situacao == "Denegada") return "denegada";
  if (situacao == "Autorizada" || !Trim(JStr(nfe, "nprot")).empty()) return "autorizada";
  return nullptr;
}

// ---- copy

const char* const kSqlNFeAtiva =
    "SELECT id FROM nfe.nfe"
    " WHERE id = :id AND idemp = :idemp AND COALESCE(status, 'A') = 'A'";
// The copy is made by the database function, which receives only the source id and no company. The
// caller therefore has to establish with kSqlNFeAtiva that the document belongs to the session's
// company.
const char* const kSqlDuplicarNFe = "SELECT nfe.duplicar_nfe_simples(:id_nfe_origem) AS id_novo";

// ---- queue

const char* const kSqlExisteNFe = "SELECT id FROM nfe.nfe WHERE id = :id AND idemp = :idemp";

// The latest run of one document. PostgreSQL puts NULLs first in a descending order, so without
// NULLS LAST a run not yet started would hide the one that ran last; id decides between equal
// starts. A run from 10:00:00 to 10:00:07.4 gives duracao_s 7, and one still without an end gives
// NULL.
const char* const kSqlFilaDocumento =
    "SELECT id, idpedido, modelo, status, cstat, tentativas,"
    " TO_CHAR(inicio, 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') AS inicio,"
    " TO_CHAR(fim, 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') AS fim,"
    " CAST(ROUND(EXTRACT(EPOCH FROM (fim - inicio))) AS integer) AS duracao_s, mensagem"
    " FROM nfe.documento_fiscal_fila"
    " WHERE iddocumento = :id AND idemp = :idemp"
    " ORDER BY inicio DESC NULLS LAST, id DESC"
    " LIMIT 1";

// One pass over the period, both days included. total_hoje counts the active documents of the
// period in any situation, so it can exceed the sum of the other four: 3 authorised NF-e, 1
// rejected and 2 in some other situation give 6. Despite its name it follows :d1 and :d2, not the
// current day.
const char* const kSqlKpis =
    "SELECT"
    " COUNT(*) FILTER (WHERE situacao = 'Autorizada' AND COALESCE(mod, '55') = '55') AS nfe_autorizadas,"
    " COUNT(*) FILTER (WHERE situacao = 'Autorizada' AND COALESCE(mod, '55') = '65') AS nfce_autorizadas,"
    " COUNT(*) FILTER (WHERE situacao = 'Rejeitada') AS rejeitadas,"
    " COUNT(*) FILTER (WHERE situacao = 'Cancelada') AS canceladas,"
    " COUNT(*) AS total_hoje"
    " FROM nfe.nfe"
    " WHERE idemp = :idemp AND COALESCE(status, 'A') = 'A'"
    " AND demi BETWEEN CAST(:d1 AS date) AND CAST(:d2 AS date)";

// A run's duration: the stored one, else the seconds between start and end,
// so the figures hold whether or not the queue's writer fills duracao_s.
#define NFE_FILA_DURACAO "COALESCE(f.duracao_s, CAST(EXTRACT(EPOCH FROM (f.fim - f.inicio)) AS numeric))"

// The day is a half-open range, from midnight up to but not including the next midnight, so a run
// at 23:59:59.5 still counts. Runs with no start satisfy neither comparison and are left out. A
// status with no run today yields no row; ProcessMonitorFila supplies the zeros.
const char* const kSqlContagensFila =
    "SELECT f.status, COUNT(*) AS total"
    " FROM nfe.documento_fiscal_fila f"
    " WHERE f.idemp = :idemp AND f.inicio >= CURRENT_DATE AND f.inicio < CURRENT_DATE + 1"
    " GROUP BY f.status";

// The durations cover authorised runs only, so failures do not distort them. Runs without a usable
// duration are skipped by the aggregates, and the outer COALESCE gives 0 when none is left.
// Authorised runs of 4 and 7 seconds give a mean of 5.50, a minimum of 4.00 and a maximum of 7.00.
const char* const kSqlMetricasFila =
    "SELECT COUNT(*) AS total_hoje,"
    " COUNT(*) FILTER (WHERE f.status = 'AUTORIZADO') AS autorizados,"
    " COUNT(*) FILTER (WHERE f.status = 'ERRO') AS erros,"
    " COALESCE(ROUND(AVG(" NFE_FILA_DURACAO
    ") FILTER (WHERE f.status = 'AUTORIZADO'), 2), 0) AS duracao_media,"
    " COALESCE(ROUND(MIN(" NFE_FILA_DURACAO
    ") FILTER (WHERE f.status = 'AUTORIZADO'), 2), 0) AS duracao_minima,"
    " COALESCE(ROUND(MAX(" NFE_FILA_DURACAO
    ") FILTER (WHERE f.status = 'AUTORIZADO'), 2), 0) AS duracao_maxima"
    " FROM nfe.documento_fiscal_fila f"
    " WHERE f.idemp = :idemp AND f.inicio >= CURRENT_DATE AND f.inicio < CURRENT_DATE + 1";

// Not limited to today, unlike the counts and metrics, so the monitor still has rows on a quiet
// day. The LEFT JOIN keeps a run whose document is not found, with number and customer empty;
// joining on the company too keeps another company's customer name out of the row.
const char* const kSqlUltimasFila =
    "SELECT f.id, f.idpedido, COALESCE(f.modelo, 55) AS modelo, f.status,"
    " COALESCE(ROUND(" NFE_FILA_DURACAO
    ", 2), 0) AS duracao_s,"
    " TO_CHAR(f.inicio, 'HH24:MI:SS') AS hora, TO_CHAR(f.inicio, 'YYYY-MM-DD HH24:MI:SS') AS inicio,"
    " COALESCE(f.mensagem, '') AS mensagem, COALESCE(CAST(n.nnf AS text), '') AS numero,"
    " COALESCE(n.cli_nome, '') AS cliente"
    " FROM nfe.documento_fiscal_fila f"
    " LEFT JOIN nfe.nfe n ON n.id = f.iddocumento AND n.idemp = f.idemp"
    " WHERE f.idemp = :idemp"
    " ORDER BY f.inicio DESC NULLS LAST, f.id DESC"
    " LIMIT :limite";

// The range on inicio already drops runs without a start, so this order needs no NULLS LAST.
const char* const kSqlUltimosErrosFila =
    "SELECT f.id, f.idpedido, COALESCE(f.modelo, 55) AS modelo, TO_CHAR(f.inicio, 'HH24:MI:SS') AS hora,"
    " COALESCE(f.mensagem, '') AS mensagem, COALESCE(CAST(n.nnf AS text), '') AS numero,"
    " COALESCE(n.cli_nome, '') AS cliente"
    " FROM nfe.documento_fiscal_fila f"
    " LEFT JOIN nfe.nfe n ON n.id = f.iddocumento AND n.idemp = f.idemp"
    " WHERE f.idemp = :idemp AND f.inicio >= CURRENT_DATE AND f.inicio < CURRENT_DATE + 1 AND f.status = 'ERRO'"
    " ORDER BY f.inicio DESC, f.id DESC"
    " LIMIT 5";

#undef NFE_FILA_DURACAO

// clang-format off
const char* const kStatusFila[] = {"PENDENTE",    "GERANDO_XML", "ASSINANDO", "TRANSMITINDO",
                                   "CONSULTANDO", "AUTORIZADO",  "ERRO"};
// clang-format on

// "data1"/"data2": a text, today when missing or empty.
std::string DataOuHoje(const json::object& params, std::string_view key) {
  // The text is passed on as received and only the statement's CAST turns it into a date, so text
  // that is no date makes the query fail. The default is year-month-day, which PostgreSQL reads
  // the same way under any date style.
  std::string d = JStr(params, key);
  return d.empty() ? FormatNow("yyyy-mm-dd") : d;
}

// {9, 4} becomes "9,4", in the order given. An empty list gives an empty text, which would leave
// "IN ()", a syntax error in PostgreSQL; callers must refuse an empty list beforehand.
std::string JoinIds(const std::vector<int32_t>& ids) {
  std::string out;
  for (int32_t id : ids) {
    if (!out.empty()) out += ",";
    out += std::to_string(id);
  }
  return out;
}

}  // namespace

// Reads "ids" leniently: numbers and texts of digits are taken, and an entry that is no positive
// 32-bit integer is dropped without an error. ["12", 7, "7x", 3.5, -1, 12] gives 12, 7, 12: order
// and repetitions are kept. The result is empty both when the array is missing and when no entry
// qualifies. Being integers, the values can be joined into SQL text.
std::vector<int32_t> ExtrairIds(const json::object& params) {
  std::vector<int32_t> ids;
  const json::array* arr = JArr(params, "ids");
  if (!arr) return ids;
  for (const json::value& v : *arr) {
    std::string text;
    if (v.is_string())
      text = std::string(v.get_string());
    else if (v.is_int64() || v.is_uint64())
      text = JsonToCompact(v);
    else
      continue;  // a fraction, a boolean, null: no integer
    int32_t id = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // from_chars stops at the first character it cannot use, so reaching the end of the text is
    // what rejects "7x". Values beyond 32 bits come back as an error in ec, and leading blanks or
    // a "+" are not accepted.
    if (ec == std::errc() && p == text.data() + text.size() && !text.empty() && id > 0) ids.push_back(id);
  }
  return ids;
}

TServerResponsePtr TCommandNFeCns::Execute(const std::string& command, const json::object& params) {
  static constexpr TAction<TCommandNFeCns> kAcoes[] = {
      {"nfecns.listar", &TCommandNFeCns::ProcessListar, "Erro ao listar NF-e: "},
      {"nfecns.excluir", &TCommandNFeCns::ProcessExcluir, "Erro ao excluir NF-e: "},
      {"nfecns.restaurar", &TCommandNFeCns::ProcessRestaurar, "Erro ao restaurar NF-e: "},
      {"nfecns.duplicar", &TCommandNFeCns::ProcessDuplicar, "Erro ao duplicar NF-e: "},
      {"nfecns.fila", &TCommandNFeCns::ProcessFila, "Erro ao buscar fila: "},
      {"nfecns.kpis", &TCommandNFeCns::ProcessKpis, "Erro ao calcular KPIs: "},
      {"nfecns.monitorfila", &TCommandNFeCns::ProcessMonitorFila, "Erro no monitor de fila: "},
  };
  // A null reply means that no entry of kAcoes matched; only then is the command logged and
  // refused as unknown.
  if (TServerResponsePtr r = Dispatch(command, params, kAcoes)) return r;
  Logger().Warning("TCommandNFeCns: comando inválido: " + LogValue(command));
  return Reply(TRequestStatus::rsInvalidCommand, "Comando NF-e Cns não reconhecido: " + command);
}

// ---------------------------------------------------------------- list

TServerResponsePtr TCommandNFeCns::ProcessListar(const json::object& params) {
  // The two ends are treated differently: 500 is cut to 200, while 0 or a negative number goes
  // back to the default of 50. A negative offset becomes 0, because PostgreSQL rejects one.
  int64_t limite = JInt(params, "limite", 50);
  if (limite > 200) limite = 200;
  if (limite < 1) limite = 50;
  const int64_t offset = std::max<int64_t>(0, JInt(params, "offset", 0));
  const int64_t tipo = JInt(params, "tipo_filtro", TF_HOJE);
  const int64_t ambiente = JInt(params, "ambiente", 0);
  const bool lixeira = JBool(params, "lixeira", false);
  const std::string situacao = Trim(JStr(params, "situacao"));
  const std::string mod = Trim(JStr(params, "mod"));

  // A column name cannot be bound as a parameter, so it is joined into the statement. What gets
  // joined is the matching literal of kCamposOrdem, never the request's own text: " NNF " sorts by
  // nnf, an unlisted name by demi. The direction is likewise reduced to one of two literals.
  const std::string pedido = ToLower(Trim(JStr(params, "campo", "demi")));
  std::string campo = "demi";
  for (const char* c : kCamposOrdem)
    if (pedido == c) campo = c;
  const std::string ordem = ToUpper(JStr(params, "ordem", "DESC")) == "ASC" ? "ASC" : "DESC";

  // The condition and its arguments grow side by side, and both are used twice, for the totals and
  // for the page, so the two always describe the same set of documents.
  std::string where = kSqlFiltroEmpresa;
  where += lixeira ? kSqlFiltroLixeira : kSqlFiltroAtivos;
  TSqlParams args{"idemp", CurrentCompanyID};
  // Any other value, including the default 0, adds no condition and lists both environments.
  if (ambiente == 1 || ambiente == 2) {
    where += kSqlFiltroAmbiente;
    args.insert(args.end(), {"ambiente", ambiente});
  }
  const TFiltroNFe& filtro = FiltroDoTipo(tipo);
  where += filtro.Sql;
  switch (filtro.Exec) {
    case EXEC_PLAIN: break;
    // An empty text turns the pattern into '%%', which matches any value that is not NULL, so
    // TF_TODOS with no text still lists documents.
    case EXEC_FILTRO: args.insert(args.end(), {"filtro", JStr(params, "filtro")}); break;
    case EXEC_DATAS:
      args.insert(args.end(), {"d1", DataOuHoje(params, "data1"), "d2", DataOuHoje(params, "data2")});
      break;
    case EXEC_NUMEROS:
      // Both ends are included and a missing one is 0, so a request with only num_final 10 covers
      // 0 to 10.
      args.insert(args.end(), {"n1", JInt(params, "num_inicial", 0), "n2", JInt(params, "num_final", 0)});
      break;
    case EXEC_IDVND: args.insert(args.end(), {"idvnd", GetIntField(params, "idvnd", 0)}); break;
  }
  if (!situacao.empty()) {
    where += kSqlFiltroSituacao;
    args.insert(args.end(), {"situacao", situacao});
  }
  // A model other than these two is ignored rather than refused; the list then holds both.
  if (mod == "55" || mod == "65") {
    where += kSqlFiltroModelo;
    args.insert(args.end(), {"mod", mod});
  }

  // Runs before "limite" and "offset" join the arguments, since the totals cover everything that
  // matches and their statement has neither placeholder.
  json::array totais = ExecuteQuery(std::string(kSqlContarNFe) + where, args);
  json::value totalRegistros = 0, vlTotal = 0;
  if (!totais.empty()) {
    const json::object& t = totais.front().as_object();
    totalRegistros = t.at("total_registros");
    vlTotal = t.at("vl_total");
  }
  // Ties broken by id, so that pages never overlap.
  const std::string ordenacao = "ORDER BY a." + campo + " " + ordem + ", a.id " + ordem;
  // The order appears twice on purpose: inside, it decides which documents make up the page;
  // outside, it puts them in order again, since a join promises none. Its "a." prefix matters too:
  // a bare demi in the outer ORDER BY would mean the formatted output text, which sorts by day
  // before month and year.
  const std::string sql =
      std::string(kSqlPaginaNFe) + where + ordenacao + " LIMIT :limite OFFSET :offset" + kSqlPaginaItens + ordenacao;
  args.insert(args.end(), {"limite", limite, "offset", offset});
  TRowListPtr rows = ExecuteRows(sql, args);

  // The message gives the number of matches, not of rows sent: 120 matches with a limit of 50 read
  // as 120.
  auto reply = Ok(CountText("%d NF-e(s) encontrada(s)", totalRegistros.is_int64() ? totalRegistros.get_int64() : 0));
  reply->AddWireMember("nfes", std::move(rows));
  JAdd(reply->Data, "total_registros", totalRegistros);
  JAdd(reply->Data, "vl_total", vlTotal);
  JAdd(reply->Data, "offset", offset);
  JAdd(reply->Data, "limite", limite);
  JAdd(reply->Data, "lixeira", lixeira);
  return reply;
}

// ---------------------------------------------------------------- trash and restore

TServerResponsePtr TCommandNFeCns::ProcessExcluir(const json::object& params) { return MoverLixeira(params, true); }

TServerResponsePtr TCommandNFeCns::ProcessRestaurar(const json::object& params) { return MoverLixeira(params, false); }

// Both directions of the move. The checks all come before the single UPDATE, so a refusal leaves
// the scope without a commit and with no status changed. The UPDATE also demands the opposite
// status, so a document already where it should go is not touched and gains no second history
// entry.
TServerResponsePtr TCommandNFeCns::MoverLixeira(const json::object& params, bool paraLixeira) {
  const std::vector<int32_t> ids = ExtrairIds(params);
  if (ids.empty()) return Refusal("Parâmetro \"ids\" obrigatório (array de inteiros não vazio)");
  const std::string lista = JoinIds(ids);
  const std::string historico =
      (paraLixeira ? "Excluído em " : "Restaurado em ") + FormatNow("dd/mm/yyyy hh:nn:ss") + " ";
  // Only the integers parsed above are joined into the statements.
  TTransactionScope scope(*this);
  // An NF-e whose transmission may be at the authority stays where it is, as
  // for every change; the claims' locks in id order, before the rows'.
  if (paraLixeira) {
    // Sorted in a copy, because the reply and the history keep the requested order. With a fixed
    // order, requests for [9, 4] and [4, 9] both lock 4 first, so neither can hold a lock the
    // other needs while waiting for it.
    std::vector<int32_t> ordem = ids;
    std::sort(ordem.begin(), ordem.end());
    for (int32_t id : ordem)
      if (TServerResponsePtr recusa = RecusaNFeEmTransmissao(*this, id, CurrentCompanyID)) {
        recusa->Message += fmt::format(" (nfe_id={})", id);
        return recusa;
      }
  }
  // A list naming an unknown id or another company's NF-e moves nothing.
  const json::array achadas =
      ExecuteQuery(std::string(kSqlTravarDaEmpresa) + lista + ") ORDER BY id FOR UPDATE", {"idemp", CurrentCompanyID});
  // Each requested id is looked up among the locked rows instead of comparing counts: a repeated
  // id brings back one row, so counts would differ for a valid list, and this way the refusal can
  // name the id. The authority's decision only bars the way into the trash, not the way back.
  for (int32_t id : ids) {
    const auto achada = std::find_if(achadas.begin(), achadas.end(),
                                     [&](const json::value& r) { return JInt(r.as_object(), "id") == id; });
    if (achada == achadas.end()) return Refusal(fmt::format("NF-e não encontrada (nfe_id={})", id));
    if (paraLixeira)
      if (const char* decidida = DecididaPelaSefaz(achada->as_object()))
        return Refusal(fmt::format("NF-e {} pela SEFAZ não pode ir para a lixeira (nfe_id={})", decidida, id));
  }
  // clang-format off
  ExecuteCommand(std::string(kSqlMoverLixeira) + lista + ")",
                 {"novo", paraLixeira ? "L" : "A", "iduser", CurrentUserID, "historico", historico, "idemp",
                  CurrentCompanyID, "atual", paraLixeira ? "A" : "L"});
  // clang-format on
  scope.Commit();

  const int64_t count = static_cast<int64_t>(ids.size());
  json::object data;
  // Sent as one text such as "9,4", not as a JSON array.
  JAdd(data, "ids", json::string(lista));
  JAdd(data, "count", count);
  Logger().Info(fmt::format("{} | Empresa={} | User={} | IDs={}",
                            paraLixeira ? "NF-e excluída (lixeira)" : "NF-e restaurada", CurrentCompanyID,
                            CurrentUserID, lista));
  return Ok(CountText(paraLixeira ? "%d NF-e(s) movida(s) para lixeira" : "%d NF-e(s) restaurada(s) da lixeira", count),
            std::move(data));
}

// ---------------------------------------------------------------- copy

TServerResponsePtr TCommandNFeCns::ProcessDuplicar(const json::object& params) {
  const int32_t nfeId = ParamInt(params, "nfe_id");
  if (nfeId < 1) return Refusal(kMsgNfeIdObrigatorio);
  // Has to precede the copy: it proves that the source belongs to the company and is not in the
  // trash.
  if (ExecuteQuery(kSqlNFeAtiva, {"id", nfeId, "idemp", CurrentCompanyID}).empty())
    return Refusal(fmt::format("NF-e não encontrada ou já está na lixeira (nfe_id={})", nfeId));
  json::array rows = ExecuteQuery(kSqlDuplicarNFe, {"id_nfe_origem", nfeId});
  if (rows.empty()) return Refusal("Falha ao chamar nfe.duplicar_nfe_simples()");
  const int64_t novo = JInt(rows.front().as_object(), "id_novo", 0);
  if (novo <= 0) return Refusal("Stored procedure não retornou ID válido");
  json::object data;
  JAdd(data, "nfe_id_original", nfeId);
  JAdd(data, "nfe_id_novo", novo);
  Logger().Info(fmt::format("NF-e duplicada | Empresa={} | Original={} | Nova={}", CurrentCompanyID, nfeId, novo));
  return Ok(fmt::format("NF-e duplicada com sucesso | Original: {} → Nova: {}", nfeId, novo), std::move(data));
}

// ---------------------------------------------------------------- queue

TServerResponsePtr TCommandNFeCns::ProcessFila(const json::object& params) {
  const int32_t nfeId = ParamInt(params, "nfe_id");
  if (nfeId < 1) return Refusal(kMsgNfeIdObrigatorio);
  // Separates an unknown document, which is refused, from a known one that never entered the
  // queue, which gets an empty "fila" object and a successful reply.
  if (ExecuteQuery(kSqlExisteNFe, {"id", nfeId, "idemp", CurrentCompanyID}).empty())
    return Refusal("Documento não encontrado");
  json::array rows = ExecuteQuery(kSqlFilaDocumento, {"id", nfeId, "idemp", CurrentCompanyID});
  json::object data;
  JAdd(data, "fila", rows.empty() ? json::value(json::object()) : std::move(rows.front()));
  JAdd(data, "etapas", json::array());
  return Ok("", std::move(data));
}

TServerResponsePtr TCommandNFeCns::ProcessKpis(const json::object& params) {
  // Each date defaults to today on its own: with only data1 the period runs from that day to
  // today, and with neither it is today alone.
  json::array rows = ExecuteQuery(
      kSqlKpis, {"idemp", CurrentCompanyID, "d1", DataOuHoje(params, "data1"), "d2", DataOuHoje(params, "data2")});
  json::object data;
  // These names are at once the column aliases of kSqlKpis and the members of the reply; an alias
  // renamed on one side only would turn its figure into 0.
  for (const char* k : {"nfe_autorizadas", "nfce_autorizadas", "rejeitadas", "canceladas", "total_hoje"})
    JAdd(data, k, rows.empty() ? 0 : JInt(rows.front().as_object(), k, 0));
  return Ok("", std::move(data));
}

TServerResponsePtr TCommandNFeCns::ProcessMonitorFila(const json::object& params) {
  // A limit above 100 goes back to 15 instead of being cut to 100, unlike in ProcessListar.
  int64_t limite = JInt(params, "limite", 15);
  if (limite < 1 || limite > 100) limite = 15;
  json::object contagens;
  // Starting every known status at 0 gives the reply a fixed set of members, although the query
  // returns only statuses that occurred today.
  for (const char* s : kStatusFila) JAdd(contagens, s, 0);
  for (const json::value& row : ExecuteQuery(kSqlContagensFila, {"idemp", CurrentCompanyID})) {
    const json::object& r = row.as_object();
    // if_contains returns null for a status outside kStatusFila, so such a row is passed over
    // instead of adding a member the reply does not otherwise have.
    if (json::value* slot = contagens.if_contains(JStr(r, "status"))) *slot = JInt(r, "total", 0);
  }
  json::array metricas = ExecuteQuery(kSqlMetricasFila, {"idemp", CurrentCompanyID});

  json::object data;
  JAdd(data, "contagens", std::move(contagens));
  JAdd(data, "metricas", metricas.empty() ? json::value(json::object()) : std::move(metricas.front()));
  auto reply = Ok("Monitor de fila retornado", std::move(data));
  reply->AddWireMember("ultimas", ExecuteRows(kSqlUltimasFila, {"idemp", CurrentCompanyID, "limite", limite}));
  reply->AddWireMember("ultimos_erros", ExecuteRows(kSqlUltimosErrosFila, {"idemp", CurrentCompanyID}));
  return reply;
}

}  // namespace velmar
