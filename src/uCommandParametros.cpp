/*
 * Serves three commands on the session company's row of vendas.parametros. Execute hands a command
 * to its action through a table; the reads select the row by CurrentCompanyID and blank the
 * service key before answering. A save is driven by kColunasSalvas alone: MontarSqlSalvar builds
 * the UPDATE text from it and ValorSalvo picks each value from the request, so statement and
 * values agree by name. Empty or zero values become NULL, or keep the stored key, inside the SQL
 * and not in the C++ code.
 */
#include "uCommandParametros.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/uPermissaoConfig.h"
#include "uLogger.h"

#include <fmt/format.h>

namespace velmar {

namespace {

const char* const kMsgEmpresaNaoIdentificada = "Empresa não identificada na sessão";

// Returns every column, the service key included, so a row read with it must pass through
// MascararSegredo before it is answered.
const char* const kSqlObterParametros = "SELECT * FROM vendas.parametros WHERE idemp = :empresa_cod";
// Two first reads at once: the one that loses the race reads the other's row.
const char* const kSqlCriarParametros =
    "INSERT INTO vendas.parametros (idemp) VALUES (:empresa_cod)"
    " ON CONFLICT DO NOTHING"
    " RETURNING *";

// The joins are LEFT because any reference may be NULL: an inner join would lose the whole
// settings row over one unset reference. A missing match yields an empty name instead.
// vendas.tipvnd is joined twice, once for each of the two columns that point to it.
const char* const kSqlObterParametrosConfig =
    "SELECT p.*,"
    " COALESCE(c.nome, '') AS nome_cliente_padrao, COALESCE(l.nome, '') AS nome_local_estoque,"
    " COALESCE(t.nome, '') AS nome_tipo_venda, COALESCE(tp.nome, '') AS nome_tipo_venda_pdv,"
    " COALESCE(f.nome, '') AS nome_forma_pgto, COALESCE(z.nome, '') AS nome_prazo_pgto,"
    " COALESCE(tb.nome, '') AS nome_tabela_preco"
    " FROM vendas.parametros p"
    " LEFT JOIN geral.clientes c ON c.cod = p.idclientepadrao"
    " LEFT JOIN estoque.locstq l ON l.cod = p.idlcstq"
    " LEFT JOIN vendas.tipvnd t ON t.id = p.idtipvnd"
    " LEFT JOIN vendas.tipvnd tp ON tp.id = p.idtipvndpdv"
    " LEFT JOIN financeiro.tb003 f ON f.id = p.idfrmpgto"
    " LEFT JOIN financeiro.przpgto z ON z.cod = p.codprzpgto"
    // price tables are numbered per company
    " LEFT JOIN estoque.tbprc tb ON tb.cod = p.idtbprc AND tb.codemp = p.idemp"
    " WHERE p.idemp = :empresa_cod"
    " LIMIT 1";

const char* const kSqlLocaisEstoque = "SELECT cod, nome FROM estoque.locstq WHERE codemp = :empresa_cod ORDER BY nome";
const char* const kSqlTiposVenda =
    "SELECT id AS cod, nome, sigla FROM vendas.tipvnd WHERE idemp = :empresa_cod ORDER BY nome";
const char* const kSqlTabelasPreco = "SELECT cod, nome FROM estoque.tbprc WHERE codemp = :empresa_cod ORDER BY nome";
// This list and the next are not filtered by company and have no placeholder, so they are run
// without parameters.
const char* const kSqlFormasPgto = "SELECT id AS cod, nome, abv FROM financeiro.tb003 ORDER BY nome";
const char* const kSqlPrazosPgto = "SELECT cod, nome FROM financeiro.przpgto ORDER BY nome";
// A company with more than 200 rows gets only the first 200 by codop.
const char* const kSqlCfops =
    "SELECT id AS cod, codop AS sigla, nome"
    " FROM tributacao.cfop"
    " WHERE codemp = :empresa_cod"
    " ORDER BY codop"
    " LIMIT 200";

// The columns the settings screen saves, in the order of the UPDATE, with
// the value a save stores when the request leaves the key out (or sends
// another JSON type): a key left out is reset, not kept.
enum class TTipoParametro {
  Referencia,  // integer; 0 stores NULL
  Inteiro,
  Numero,
  Logico,
  Texto,
  TextoOuNulo,  // empty stores NULL
  Segredo       // empty keeps the stored value; never answered
};

// Nome is at once the column, the SQL parameter and the key looked up in the request, so renaming
// an entry changes all three together.
struct TColunaParametro {
  const char* Nome;
  TTipoParametro Tipo;
  double Padrao;            // numbers, integers and flags
  const char* PadraoTexto;  // texts
};

// An entry here is enough for a column to be saved. Each name may appear once, since PostgreSQL
// rejects an UPDATE that sets a column twice. Example of a default: a request without
// casasdecimais stores 2.
constexpr TColunaParametro kColunasSalvas[] = {
    {"idlcstq", TTipoParametro::Referencia, 0, ""},
    {"idcfop", TTipoParametro::Referencia, 0, ""},
    {"idclientepadrao", TTipoParametro::Referencia, 0, ""},
    {"idtbprc", TTipoParametro::Referencia, 0, ""},
    {"idtipvnd", TTipoParametro::Referencia, 0, ""},
    {"idtipvndpdv", TTipoParametro::Referencia, 0, ""},
    {"idfrmpgto", TTipoParametro::Referencia, 0, ""},
    {"codprzpgto", TTipoParametro::Referencia, 0, ""},
    {"dscmax", TTipoParametro::Numero, 0, ""},
    {"frazeorc", TTipoParametro::Texto, 0, ""},
    {"casasdecimais", TTipoParametro::Numero, 2, ""},
    {"arredondar", TTipoParametro::Logico, 0, ""},
    {"viasn", TTipoParametro::Inteiro, 1, ""},
    {"mprdoc", TTipoParametro::Logico, 0, ""},
    {"nfevndabr", TTipoParametro::Logico, 0, ""},
    {"tipmprnfce", TTipoParametro::Inteiro, 0, ""},
    {"lcslvxml", TTipoParametro::Texto, 0, ""},
    {"trvtbpreco", TTipoParametro::Logico, 0, ""},
    {"trvvlrunit", TTipoParametro::Logico, 0, ""},
    {"trvvlrdsc", TTipoParametro::Logico, 0, ""},
    {"trvvlrtot", TTipoParametro::Logico, 0, ""},
    {"trvvlrunitmenor", TTipoParametro::Logico, 0, ""},
    {"trvvlrunitpdv", TTipoParametro::Logico, 0, ""},
    {"trvvlrdscvnd", TTipoParametro::Logico, 0, ""},
    {"ctrldscvnd", TTipoParametro::Logico, 0, ""},
    {"dscpdv", TTipoParametro::Inteiro, 0, ""},
    {"pdvhbdesconto", TTipoParametro::Logico, 0, ""},
    {"pdvhbfaturar", TTipoParametro::Logico, 0, ""},
    {"bxstq", TTipoParametro::Inteiro, 0, ""},
    {"mprcupomautopdv", TTipoParametro::Logico, 0, ""},
    {"mprmatricialautopdv", TTipoParametro::Logico, 0, ""},
    {"prvmprautopdv", TTipoParametro::Logico, 0, ""},
    {"undpdv", TTipoParametro::Logico, 0, ""},
    {"metragem", TTipoParametro::Logico, 0, ""},
    {"liberavalorincorretos", TTipoParametro::Logico, 0, ""},
    {"veiculo_provider", TTipoParametro::Texto, 0, "brasilapi"},
    {"veiculo_api_key", TTipoParametro::Segredo, 0, ""},
    {"veiculo_api_email", TTipoParametro::Texto, 0, ""},
    {"cfg_financeiro", TTipoParametro::TextoOuNulo, 0, ""},
};

// Masking goes by this name, not by the Segredo kind: another column of that kind would need its
// own masking.
constexpr const char* kColunaSegredo = "veiculo_api_key";

// The names come from the table above, never from the request.
std::string MontarSqlSalvar() {
  std::string sets;
  for (const TColunaParametro& c : kColunasSalvas) {
    if (!sets.empty()) sets += ", ";
    switch (c.Tipo) {
      // For idlcstq this gives "idlcstq = NULLIF(:idlcstq, 0)", so a request with 0, or without
      // the key, clears the reference.
      case TTipoParametro::Referencia: sets += fmt::format("{0} = NULLIF(:{0}, 0)", c.Nome); break;
      case TTipoParametro::TextoOuNulo: sets += fmt::format("{0} = NULLIF(CAST(:{0} AS text), '')", c.Nome); break;
      case TTipoParametro::Segredo:
        // An empty text turns into NULL, and COALESCE then falls back to the column's current
        // value; a text that is not empty replaces it.
        sets += fmt::format("{0} = COALESCE(NULLIF(CAST(:{0} AS text), ''), {0})", c.Nome);
        break;
      default: sets += fmt::format("{0} = :{0}", c.Nome); break;
    }
  }
  return "UPDATE vendas.parametros SET " + sets + " WHERE idemp = :empresa_cod";
}

// Built on the first call and reused: the column table is constant, so the text never changes.
const std::string& SqlSalvarParametros() {
  static const std::string sql = MontarSqlSalvar();
  return sql;
}

// Gives the value to bind for one column, read by its kind, with the table's default as fallback.
// It leaves 0 and empty texts as they are, because the UPDATE decides what they mean.
TSqlValue ValorSalvo(const json::object& params, const TColunaParametro& c) {
  switch (c.Tipo) {
    case TTipoParametro::Referencia:
    case TTipoParametro::Inteiro: return ParamInt(params, c.Nome, static_cast<int32_t>(c.Padrao));
    case TTipoParametro::Numero: return JFloat(params, c.Nome, c.Padrao);
    case TTipoParametro::Logico: return JBool(params, c.Nome, c.Padrao != 0);
    // Covers the three text kinds. A service key left out arrives as an empty text, which the
    // UPDATE takes as "keep".
    default: return JStr(params, c.Nome, c.PadraoTexto);
  }
}

// The stored key of the paid plate service never leaves the server.
void MascararSegredo(json::object& row) {
  // A row without the column is left alone, so an empty object stays empty. The blank also suits a
  // client that sends the row back on a save, since an empty key keeps the stored one.
  if (json::value* v = row.if_contains(kColunaSegredo)) *v = "";
}

}  // namespace

TServerResponsePtr TCommandParametros::Execute(const std::string& command, const json::object& params) {
  static constexpr TAction<TCommandParametros> kAcoes[] = {
      {"parametros.obter", &TCommandParametros::ProcessObterParametros, "Erro ao obter parâmetros: "},
      {"parametros.salvar", &TCommandParametros::ProcessSalvarParametros, "Erro ao salvar parâmetros: "},
      // Its failures are logged as "parametros.obterConfig", in its own frame.
      {"parametros.obterconfig", &TCommandParametros::ProcessObterConfig},
  };
  Logger().Debug("Executando comando: " + LogValue(command));
  // A null result means that no entry of the table matched, and only then is the command refused
  // as unknown.
  if (TServerResponsePtr r = Dispatch(command, params, kAcoes)) return r;
  Logger().Warning("Comando inválido recebido: " + LogValue(command));
  return Refusal("Comando não reconhecido: " + command, TRequestStatus::rsInvalidCommand);
}

// Reads the row and, if there is none, inserts one that names only the company, leaving the other
// columns to the table's defaults.
TServerResponsePtr TCommandParametros::ProcessObterParametros(const json::object&) {
  Logger().Debug("parametros.obter solicitado");
  Logger().Debug(fmt::format("Empresa da sessão: {}", CurrentCompanyID));
  // Checked before any query, so that no row is ever created for a company number below 1.
  if (CurrentCompanyID < 1) throw ECommandError(kMsgEmpresaNaoIdentificada);

  json::array rows = ExecuteQuery(kSqlObterParametros, {"empresa_cod", CurrentCompanyID});
  std::string message = "Parâmetros obtidos com sucesso";
  std::string logLine = "Parâmetros encontrados para empresa ";
  if (rows.empty()) {
    Logger().Warning(fmt::format("Nenhum parâmetro encontrado para empresa {}", CurrentCompanyID));
    Logger().Debug(std::string("Criando parâmetros padrão com SQL: ") + kSqlCriarParametros);
    rows = ExecuteQuery(kSqlCriarParametros, {"empresa_cod", CurrentCompanyID});
    // The insert returns nothing when it met a conflict, as when another request has just created
    // the row; reading again then finds it, and the reply keeps the ordinary message.
    if (rows.empty()) {
      rows = ExecuteQuery(kSqlObterParametros, {"empresa_cod", CurrentCompanyID});
    } else {
      message = "Parâmetros padrão criados";
      logLine = "Parâmetros padrão criados para empresa ";
    }
    if (rows.empty() || !rows.front().is_object()) {
      Logger().Error(fmt::format("Falha ao criar parâmetros padrão para empresa {}", CurrentCompanyID));
      return Refusal("Não foi possível criar parâmetros padrão");
    }
  }
  json::object row = rows.front().as_object();
  const json::value* id = row.if_contains("id");
  Logger().Info(fmt::format("{}{} | ID={}", logLine, CurrentCompanyID, id ? JsonToWire(*id) : "null"));
  // Must come before the row is moved into the reply.
  MascararSegredo(row);
  json::object data;
  JAdd(data, "parametros", std::move(row));
  return Ok(message, std::move(data));
}

TServerResponsePtr TCommandParametros::ProcessSalvarParametros(const json::object& params) {
  if (CurrentCompanyID < 1) throw ECommandError(kMsgEmpresaNaoIdentificada);
  // The company's sales settings, the paid plate service's key among them.
  if (!SessaoPodeAdministrar(*this, CurrentUserID)) return Refusal(kMsgSemPermissaoOperacao);

  // A flat list of name, value, name, value: 39 columns and the company make 2 * 39 + 2 = 80
  // entries.
  TSqlParams values;
  values.reserve(2 * std::size(kColunasSalvas) + 2);
  for (const TColunaParametro& c : kColunasSalvas) {
    values.emplace_back(c.Nome);
    values.push_back(ValorSalvo(params, c));
  }
  values.emplace_back("empresa_cod");
  values.emplace_back(CurrentCompanyID);
  // A save never creates the row: a company whose settings were never read has none, and is
  // refused here.
  if (ExecuteCommand(SqlSalvarParametros(), values) < 1)
    return Refusal("Nenhum registro afetado — empresa não encontrada nos parâmetros");
  // Reached only once the UPDATE has hit a row, so a refused save leaves no entry from this call.
  LogAudit("parametros.salvar", params);
  return Ok("Parâmetros salvos com sucesso");
}

TServerResponsePtr TCommandParametros::ProcessObterConfig(const json::object&) {
  return RunAction("parametros.obterConfig", "Erro ao obter configuração: ", [&]() -> TServerResponsePtr {
    if (CurrentCompanyID < 1) throw ECommandError(kMsgEmpresaNaoIdentificada);
    const TSqlParams empresa = {"empresa_cod", CurrentCompanyID};

    json::array rows = ExecuteQuery(kSqlObterParametrosConfig, empresa);
    json::object parametros;
    // Unlike parametros.obter, this creates nothing: with no row, parametros is answered as an
    // empty object and the lists still follow.
    if (!rows.empty() && rows.front().is_object()) parametros = rows.front().as_object();
    MascararSegredo(parametros);

    auto reply = Ok("Configuração obtida com sucesso");
    JAdd(reply->Data, "parametros", std::move(parametros));
    reply->AddWireMember("locais_estoque", ExecuteRows(kSqlLocaisEstoque, empresa));
    reply->AddWireMember("tipos_venda", ExecuteRows(kSqlTiposVenda, empresa));
    reply->AddWireMember("tabelas_preco", ExecuteRows(kSqlTabelasPreco, empresa));
    reply->AddWireMember("formas_pgto", ExecuteRows(kSqlFormasPgto));
    reply->AddWireMember("prazos_pgto", ExecuteRows(kSqlPrazosPgto));
    reply->AddWireMember("cfops", ExecuteRows(kSqlCfops, empresa));
    return reply;
  });
}

}  // namespace velmar
