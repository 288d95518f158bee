/*
 * Answers vehicle requests: finding a vehicle, saving it, listing those of a customer and reading
 * the service history. A search goes through the tenant's service orders, then a plate cache
 * shared between tenants, then the outside service chosen by the company, and stops at the first
 * usable answer. What an outside service answers, and what a user saves with a brand, is offered
 * to the cache. The cache lives in another database, so its statements must run inside a
 * TCacheCredentials block and the tenant's own statements outside it. Keys are normalized first,
 * because the SQL compares them without hyphens and in upper case.
 */
#include "SQLDBComandos/Cadastros/uCommandVeiculo.h"

#include "Core/uHttpClient.h"
#include "Core/uJsonBounded.h"
#include "uClientSession.h"
#include "uLogger.h"
#include "uServerConfig.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace velmar {

namespace {

// ---- tenant: service-order history ----

const char* const kSqlHistoricoPorPlaca =
    "SELECT REPLACE(UPPER(o.eqp_serieplc), '-', '') AS placa, o.eqp_dsc AS descricao, o.eqp_marca AS marca,"
    " o.eqp_modelo AS modelo, 0 AS ano, '' AS cor, '' AS combustivel, '' AS chassi, 0 AS km_ultimo,"
    " (SELECT COUNT(*) FROM servico.os o2 WHERE o2.codemp = o.codemp AND o2.eqp_serieplc = o.eqp_serieplc)"
    " AS total_os,"
    " (SELECT TO_CHAR(MAX(o2.dtalnc), 'DD/MM/YYYY') FROM servico.os o2 WHERE o2.codemp = o.codemp AND"
    " o2.eqp_serieplc = o.eqp_serieplc) AS ultima_os,"
    " COALESCE(c.nome, '') AS cliente, COALESCE(o.codcli, 0) AS codcli"
    " FROM servico.os o"
    " LEFT JOIN geral.clientes c ON c.cod = o.codcli"
    " WHERE o.codemp = :codemp"
    " AND REPLACE(UPPER(o.eqp_serieplc), '-', '') = :qry"
    " ORDER BY o.dtalnc DESC NULLS LAST"
    " LIMIT 1";

// Serial and asset numbers are matched on the stored text.
const char* const kSqlHistoricoPorSerie =
    "SELECT o.eqp_serieplc AS placa, o.eqp_dsc AS descricao, o.eqp_marca AS marca, o.eqp_modelo AS modelo,"
    " 0 AS ano, '' AS cor, '' AS combustivel, '' AS chassi, 0 AS km_ultimo,"
    " (SELECT COUNT(*) FROM servico.os o2 WHERE o2.codemp = o.codemp AND o2.eqp_serieplc = o.eqp_serieplc)"
    " AS total_os,"
    " (SELECT TO_CHAR(MAX(o2.dtalnc), 'DD/MM/YYYY') FROM servico.os o2 WHERE o2.codemp = o.codemp AND"
    " o2.eqp_serieplc = o.eqp_serieplc) AS ultima_os,"
    " COALESCE(c.nome, '') AS cliente, COALESCE(o.codcli, 0) AS codcli"
    " FROM servico.os o"
    " LEFT JOIN geral.clientes c ON c.cod = o.codcli"
    " WHERE o.codemp = :codemp"
    " AND UPPER(o.eqp_serieplc) LIKE :qry"
    " ORDER BY o.dtalnc DESC NULLS LAST"
    " LIMIT 1";

// DISTINCT ON keeps one row per stored serial, and the inner ORDER BY makes it the newest order;
// it must start with the DISTINCT ON column. The window count is taken before the duplicates are
// dropped, so a serial with 3 orders gives one row with total_os 3.
const char* const kSqlListarVeiculosCliente =
    "SELECT REPLACE(UPPER(v.eqp_serieplc), '-', '') AS placa, COALESCE(v.eqp_dsc, '') AS descricao,"
    " COALESCE(v.eqp_marca, '') AS marca, COALESCE(v.eqp_modelo, '') AS modelo,"
    " COALESCE(TO_CHAR(v.dtalnc, 'DD/MM/YYYY'), '') AS ultima_os, v.total_os"
    " FROM (SELECT DISTINCT ON (o.eqp_serieplc) o.eqp_serieplc, o.eqp_dsc, o.eqp_marca, o.eqp_modelo,"
    " o.dtalnc, COUNT(*) OVER (PARTITION BY o.eqp_serieplc) AS total_os FROM servico.os o WHERE o.codcli ="
    " :codcli AND o.codemp = :codemp AND o.eqp_serieplc IS NOT NULL AND o.eqp_serieplc <> '' ORDER BY"
    " o.eqp_serieplc, o.dtalnc DESC NULLS LAST) v"
    " ORDER BY v.eqp_serieplc";

// Only the 20 newest orders are read, with undated ones last. An employee code may exist in
// several companies, so the subquery prefers the one of the order's own company and falls back to
// another.
const char* const kSqlHistoricoOS =
    "SELECT o.cod AS idos, o.staos, TO_CHAR(o.dtalnc, 'DD/MM/YYYY') AS dtalnc, o.eqp_defeito AS defeito,"
    " o.laudotec AS laudo, COALESCE(o.vlrtotliq, 0) AS vlrtot,"
    " COALESCE((SELECT f.nome FROM geral.funcnr f WHERE f.cod = o.codfun ORDER BY (f.codemp = o.codemp) DESC"
    " LIMIT 1), '') AS tecnico"
    " FROM servico.os o"
    " WHERE o.codemp = :codemp"
    " AND REPLACE(UPPER(o.eqp_serieplc), '-', '') = :qry"
    " ORDER BY o.dtalnc DESC NULLS LAST"
    " LIMIT 20";

// Needs a unique key on (codemp, placa) for ON CONFLICT. On an existing asset, a codcli of 0
// becomes NULL and keeps the stored customer, while brand, model, year and the rest are replaced
// even by blanks. The description is set only on the first insert. RETURNING gives the id in both
// cases.
const char* const kSqlSalvarAtivo =
    "INSERT INTO servico.veiculo (codemp, codcli, placa, descricao, marca, modelo, ano, cor, combustivel,"
    " chassi)"
    " VALUES (:codemp, NULLIF(:codcli, 0), :placa, :descricao, :marca, :modelo, NULLIF(:ano, 0), :cor,"
    " :combustivel, :chassi)"
    " ON CONFLICT (codemp, placa)"
    " DO UPDATE"
    " SET codcli = COALESCE(EXCLUDED.codcli, servico.veiculo.codcli), marca = EXCLUDED.marca,"
    " modelo = EXCLUDED.modelo, ano = EXCLUDED.ano, cor = EXCLUDED.cor, combustivel = EXCLUDED.combustivel,"
    " chassi = EXCLUDED.chassi, updated_at = NOW()"
    " RETURNING id";

// ---- tenant: the company's choice of outside service ----

const char* const kSqlLerProviderEmpresa =
    "SELECT COALESCE(veiculo_provider, 'brasilapi') AS cfg, COALESCE(veiculo_api_key, '') AS api_key,"
    " COALESCE(veiculo_api_email, '') AS api_email"
    " FROM vendas.parametros"
    " WHERE idemp = :emp"
    " LIMIT 1";

// ---- shared plate cache (database velmardsk) ----

const std::string kSqlLerCache = fmt::format(
    "SELECT marca, modelo, ano_modelo, ano_fabricacao, cor, combustivel, municipio, uf, chassi_parcial, fonte, "
    "       consulta_count "
    "FROM geral.veiculo_cache "
    "WHERE placa = :placa AND consultado_em > NOW() - INTERVAL '{} days' "
    "LIMIT 1",
    CACHE_TTL_DAYS);

// Leaves consultado_em as it is, so reading an entry often does not make it live longer than
// CACHE_TTL_DAYS.
const char* const kSqlContarAcessoCache =
    "UPDATE geral.veiculo_cache"
    " SET consulta_count = consulta_count + 1, ultima_empresa = :empresa, ultimo_codemp = :codemp,"
    " updated_at = NOW()"
    " WHERE placa = :placa";

// Data typed by a user never overwrites a still-valid provider answer: one
// tenant must not be able to plant data that other tenants then trust.
const std::string kSqlGravarCache = fmt::format(
    "INSERT INTO geral.veiculo_cache (placa, marca, modelo, ano_modelo, ano_fabricacao, cor, combustivel, "
    "  municipio, uf, chassi_parcial, fonte, consulta_count, ultima_empresa, ultimo_codemp, consultado_em, "
    "  created_at, updated_at) "
    "VALUES (:placa, :marca, :modelo, NULLIF(:ano, 0), NULLIF(:anofab, 0), :cor, :combustivel, :municipio, :uf, "
    "  NULLIF(:chassi, ''), :fonte, 1, :empresa, :codemp, NOW(), NOW(), NOW()) "
    "ON CONFLICT (placa) DO UPDATE SET "
    "  marca = COALESCE(EXCLUDED.marca, geral.veiculo_cache.marca), "
    "  modelo = COALESCE(EXCLUDED.modelo, geral.veiculo_cache.modelo), "
    "  ano_modelo = COALESCE(EXCLUDED.ano_modelo, geral.veiculo_cache.ano_modelo), "
    "  ano_fabricacao = COALESCE(EXCLUDED.ano_fabricacao, geral.veiculo_cache.ano_fabricacao), "
    "  cor = COALESCE(EXCLUDED.cor, geral.veiculo_cache.cor), "
    "  combustivel = COALESCE(EXCLUDED.combustivel, geral.veiculo_cache.combustivel), "
    "  municipio = COALESCE(EXCLUDED.municipio, geral.veiculo_cache.municipio), "
    "  uf = COALESCE(EXCLUDED.uf, geral.veiculo_cache.uf), "
    "  chassi_parcial = COALESCE(EXCLUDED.chassi_parcial, geral.veiculo_cache.chassi_parcial), "
    "  fonte = EXCLUDED.fonte, ultima_empresa = EXCLUDED.ultima_empresa, "
    "  ultimo_codemp = EXCLUDED.ultimo_codemp, consulta_count = geral.veiculo_cache.consulta_count + 1, "
    "  consultado_em = NOW(), updated_at = NOW() "
    "WHERE EXCLUDED.fonte <> 'usuario' OR geral.veiculo_cache.fonte = 'usuario' "
    "   OR geral.veiculo_cache.consultado_em <= NOW() - INTERVAL '{} days'",
    CACHE_TTL_DAYS);

// Must stay equal to the literal 'usuario' in kSqlGravarCache, whose WHERE clause tells typed data
// from a service's answer by it.
const char* const kFonteUsuario = "usuario";
const char* const kUserAgent = "Velmar-ERP/2.0";

// Direct credentials of the shared cache for one statement block.
class TCacheCredentials {
 public:
  // Points the command at the shared database until the guard goes out of scope. Keep the scope to
  // the cache statement alone, or tenant queries would run with these credentials.
  explicit TCacheCredentials(TCommandBase& cmd) : FCmd(cmd) {
    FCmd.SetDirectCredentials(CACHE_SHARED_CLIENT, CACHE_SHARED_DB, CACHE_SHARED_USER);
  }
  // Runs when the statement throws as well, so a failed cache access does not leave the command on
  // the shared credentials.
  ~TCacheCredentials() { FCmd.ClearDirectCredentials(); }
  // A copy would clear the credentials a second time, possibly while the first guard is still in
  // use.
  TCacheCredentials(const TCacheCredentials&) = delete;
  TCacheCredentials& operator=(const TCacheCredentials&) = delete;

 private:
  // Not owned; the command must outlive the guard, which holds when it is a local made from *this.
  TCommandBase& FCmd;
};

// Tolerant read of a number: a double is cut to its whole part (3.9 gives 3), and a missing key, a
// null or a text gives 0.
int64_t RowInt(const json::object& row, std::string_view key) {
  auto it = row.find(key);
  if (it == row.end()) return 0;
  if (it->value().is_int64()) return it->value().as_int64();
  if (it->value().is_double()) return static_cast<int64_t>(it->value().as_double());
  return 0;
}

// Keeps the type and the null of the column, unlike RowInt, so a year that is not known can be
// answered as null and not as 0.
json::value RowValue(const json::object& row, std::string_view key) {
  auto it = row.find(key);
  return it == row.end() ? json::value(nullptr) : it->value();
}

// Texts of a key given in the request: the key itself, else the fallback.
std::string TextoOu(const json::object& o, std::string_view key, std::string_view fallback) {
  auto it = o.find(key);
  // An empty text under the key still counts as given; the fallback is used only when the key is
  // missing or is not a text.
  if (it != o.end() && it->value().is_string()) return std::string(it->value().as_string());
  return JStr(o, fallback);
}

// Texts are handled first because compact JSON would put quotes around them. A number 2019 gives
// "2019" and a null gives an empty text.
std::string AsTexto(const json::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  if (v.is_null()) return "";
  return JsonToCompact(v);
}

// "2019" -> 2019; anything that is not a whole number -> 0.
int64_t AnoDeTexto(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  if (it->value().is_int64()) return it->value().as_int64();
  if (!it->value().is_string()) return 0;
  const std::string t = Trim(std::string(it->value().as_string()));
  // At most 9 digits are accepted, so the value stays within 999999999 and fits both stoll and the
  // later cast to 32 bits. Signs and mixed texts fail the digit test: "2019/2020" gives 0. The
  // unsigned char parameter is required by isdigit for bytes above 127.
  if (t.empty() || t.size() > 9 || !std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); }))
    return 0;
  return std::stoll(t);
}

// Service orders hold no year, colour, fuel or chassis, so those members are filled with 0 or an
// empty text to give the client the same shape whatever was found.
json::object VeiculoLocal(const json::object& row) {
  json::object v;
  v["placa"] = JStr(row, "placa");
  v["descricao"] = JStr(row, "descricao");
  v["marca"] = JStr(row, "marca");
  v["modelo"] = JStr(row, "modelo");
  v["ano"] = 0;
  v["cor"] = "";
  v["combustivel"] = "";
  v["chassi"] = "";
  v["km_ultimo"] = 0;
  v["total_os"] = RowInt(row, "total_os");
  v["ultima_os"] = JStr(row, "ultima_os");
  v["cliente"] = JStr(row, "cliente");
  v["codcli"] = RowInt(row, "codcli");
  return v;
}

}  // namespace

// ---- helpers ----

std::string NormalizaQuery(std::string_view text) {
  // Keeps only ASCII letters and digits and raises the letters: "abc-1d23" becomes "ABC1D23".
  // Bytes of accented characters are dropped, and a text made only of signs ends up empty, which
  // the callers must check. Plain range comparisons keep the result independent of the locale.
  std::string out;
  for (unsigned char c : text) {
    if (c >= 'a' && c <= 'z')
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
      out.push_back(static_cast<char>(c));
  }
  return out;
}

// "veiculo" is an object even when nothing was found, so a client can read its members without
// testing for null first.
json::object TVeiculoResolveResult::ToJson() const {
  json::object o;
  o["encontrado"] = Encontrado;
  o["origem"] = Origem;
  o["confirmacao_necessaria"] = ConfirmacaoNecessaria;
  o["veiculo"] = Dados ? *Dados : json::object();
  return o;
}

// ---- outside services ----

void TBrasilAPIProvider::CompletarResposta(json::object& answer, const std::string& placa) {
  // Maps the service's upper-case names to the lower-case ones used in the answers. Values go
  // through AsTexto, so a numeric ANO of 2019 becomes the text "2019".
  static const std::pair<const char*, const char*> kCopias[] = {
      {"MARCA", "marca"}, {"MODELO", "modelo"}, {"ANO", "ano"}, {"COR", "cor"}, {"COMBUSTIVEL", "combustivel"}};
  for (const auto& [from, to] : kCopias) {
    auto it = answer.find(from);
    if (it == answer.end()) continue;
    // The text is taken out before JAdd changes the object, as growing a JSON object can
    // invalidate the iterator.
    std::string text = AsTexto(it->value());
    JAdd(answer, to, json::value(std::move(text)));
  }
  JAdd(answer, "placa", json::value(placa));
}

std::optional<json::object> TBrasilAPIProvider::Resolve(const std::string& query, const std::string& searchBy) {
  const std::string placa = NormalizaQuery(query);
  // This service is asked about plates only; for a serial or asset number no request leaves the
  // server.
  if (ToLower(searchBy) != "placa" || placa.empty()) return std::nullopt;
  std::optional<json::object> answer;
  try {
    THttpOptions opt;
    // Five seconds to connect and thirteen in all, so a slow service holds the request for a
    // limited time.
    opt.ConnectTimeoutMs = 5000;
    opt.TotalTimeoutMs = 5000 + 8000;
    opt.Headers = {{"User-Agent", kUserAgent}};
    const std::string body = HttpGetOk(TrimBaseUrl(ServicosVeiculoURL) + "/api/vehicles/v1/" + placa, opt);
    if (body.empty()) return std::nullopt;
    TCountedJson counted;  // the parse counts with the line's reads
    json::value parsed = counted.Parse(body);
    if (!parsed.is_object()) return std::nullopt;
    answer = std::move(parsed.as_object());
    CompletarResposta(*answer, placa);
  } catch (const std::exception& e) {
    // A hanging service's refusals are logged where refused, a few lines at a time.
    if (!IsBusyRefusal(e)) Logger().Warning(std::string("BrasilAPIProvider: ") + e.what());
  }
  // Still empty when the request or the parse threw, so the caller sees a failure in the same way
  // as an unknown plate.
  return answer;
}

// Turns the nested answer into the flat vehicle object used elsewhere. A status other than "ok",
// in any letter case, is logged with the service's own message and gives no vehicle.
std::optional<json::object> TConsultarPlacaProvider::LerResposta(const json::object& answer, const std::string& placa) {
  if (ToLower(JStr(answer, "status")) != "ok") {
    // Tries both spellings of the message member, then a fixed word, so the log line is not left
    // without a reason.
    std::string msg = JStr(answer, "mensagem");
    if (msg.empty()) msg = JStr(answer, "message");
    if (msg.empty()) msg = "erro";
    Logger().Warning("ConsultarPlaca: " + msg);
    return std::nullopt;
  }
  // Each level is looked up only if the one above was found; a gap anywhere in dados,
  // informacoes_veiculo, dados_veiculo ends as "no vehicle" and not as a null access.
  const json::object* dados = JObj(answer, "dados");
  const json::object* info = dados ? JObj(*dados, "informacoes_veiculo") : nullptr;
  const json::object* dv = info ? JObj(*info, "dados_veiculo") : nullptr;
  if (!dv) return std::nullopt;
  json::object v;
  v["placa"] = placa;
  v["marca"] = JStr(*dv, "marca");
  v["modelo"] = JStr(*dv, "modelo");
  // The years are turned into integers here, "2019" into 2019, which is the form that SalvarCache
  // accepts for its year columns.
  v["ano"] = AnoDeTexto(*dv, "ano_modelo");
  v["ano_fabricacao"] = AnoDeTexto(*dv, "ano_fabricacao");
  v["cor"] = JStr(*dv, "cor");
  v["combustivel"] = JStr(*dv, "combustivel");
  v["chassi"] = JStr(*dv, "chassi");
  v["municipio"] = JStr(*dv, "municipio");
  v["uf"] = JStr(*dv, "uf_municipio");
  v["procedencia"] = JStr(*dv, "procedencia");
  return v;
}

std::optional<json::object> TConsultarPlacaProvider::Resolve(const std::string& query, const std::string& searchBy) {
  const std::string placa = NormalizaQuery(query);
  // Without both e-mail and key the request could not be authorized, so a company that has not
  // filled them in gets "not found" with no call made.
  if (FEmail.empty() || FApiKey.empty() || ToLower(searchBy) != "placa" || placa.empty()) return std::nullopt;
  try {
    THttpOptions opt;
    opt.ConnectTimeoutMs = 8000;
    // Twenty seconds in all, eight of them at most for connecting.
    opt.TotalTimeoutMs = 8000 + 12000;
    opt.Headers = {{"User-Agent", kUserAgent},
                   {"Authorization", BasicAuthHeader(FEmail, FApiKey)},
                   {"Accept", "application/json"}};
    const std::string body =
        HttpGetOk(TrimBaseUrl(ServicosPlacaURL) + "/v2/consultarPlaca?placa=" + UrlEncode(placa), opt);
    if (body.empty()) return std::nullopt;
    TCountedJson counted;  // the parse counts with the line's reads
    const json::value parsed = counted.Parse(body);
    if (!parsed.is_object()) return std::nullopt;
    return LerResposta(parsed.as_object(), placa);
  } catch (const std::exception& e) {
    // A hanging service's refusals are logged where refused, a few lines at a time.
    if (!IsBusyRefusal(e)) Logger().Warning(std::string("ConsultarPlacaProvider: ") + e.what());
  }
  return std::nullopt;
}

// ---- command ----

TServerResponsePtr TCommandVeiculo::Execute(const std::string& command, const json::object& params) {
  // The action is what follows the first dot, in lower case: "veiculo.Resolver" runs "resolver". A
  // command without a dot gives an empty action and ends in the invalid-command answer.
  const auto dot = command.find('.');
  const std::string action = ToLower(dot == std::string::npos ? std::string() : command.substr(dot + 1));
  if (action == "resolver" || action == "resolve") return ProcessResolver(params);
  if (action == "salvar" || action == "save") return ProcessSalvar(params);
  if (action == "listarcliente" || action == "listarcliante") return ProcessListarCliente(params);
  if (action == "historico" || action == "history") return ProcessHistorico(params);
  return std::make_unique<TServerResponse>(TRequestStatus::rsInvalidCommand, "Ação veiculo desconhecida: " + action);
}

// Looks in the tenant's service orders and reports in two ways: the result says whether the
// vehicle is known well enough, and historyRow keeps the newest order's row even when it is not,
// for ProcessResolver to use later.
TVeiculoResolveResult TCommandVeiculo::ResolveLocal(const std::string& key, const std::string& searchBy,
                                                    std::optional<json::object>& historyRow) {
  TVeiculoResolveResult r;
  // Compared as is, so the caller must pass searchBy in lower case. An empty value means a plate.
  const bool porPlaca = searchBy.empty() || searchBy == "placa";
  const json::array rows =
      ExecuteQuery(porPlaca ? kSqlHistoricoPorPlaca : kSqlHistoricoPorSerie, {"qry", key, "codemp", CurrentCompanyID});
  if (rows.empty() || !rows.front().is_object()) return r;
  historyRow = rows.front().as_object();
  r.Dados = VeiculoLocal(*historyRow);
  // A row with neither brand nor model does not count as found, so the search goes on to the cache
  // and the outside service, but the customer and the order count are not lost.
  if (!JStr(*historyRow, "marca").empty() || !JStr(*historyRow, "modelo").empty()) {
    r.Encontrado = true;
    r.Origem = "local";
  }
  return r;
}

// Answers from the shared cache if the entry is younger than CACHE_TTL_DAYS; an older one is
// filtered out by the SQL and looks like a miss.
TVeiculoResolveResult TCommandVeiculo::ResolveCache(const std::string& key) {
  TVeiculoResolveResult r;
  json::array rows;
  {
    // The block ends right after the read, which returns the command to its own credentials before
    // the row is examined.
    TCacheCredentials creds(*this);
    rows = ExecuteQuery(kSqlLerCache, {"placa", key});
  }
  if (rows.empty() || !rows.front().is_object()) return r;
  const json::object& row = rows.front().as_object();
  json::object v;
  v["placa"] = key;
  v["marca"] = JStr(row, "marca");
  v["modelo"] = JStr(row, "modelo");
  v["ano"] = RowValue(row, "ano_modelo");
  v["ano_fabricacao"] = RowValue(row, "ano_fabricacao");
  v["cor"] = JStr(row, "cor");
  v["combustivel"] = JStr(row, "combustivel");
  v["municipio"] = JStr(row, "municipio");
  v["uf"] = JStr(row, "uf");
  v["chassi"] = JStr(row, "chassi_parcial");
  // Read before the counter is raised: a stored 4 is answered as 4 while the row goes on to 5.
  v["consultas"] = RowInt(row, "consulta_count");
  r.Encontrado = true;
  r.Origem = "cache";
  // What a user typed is not vouched for by any service.
  r.ConfirmacaoNecessaria = JStr(row, "fonte") == kFonteUsuario;
  r.Dados = std::move(v);
  {
    // Counting the access is a side matter: the outcome is ignored on purpose, and the vehicle
    // already read is returned either way.
    TCacheCredentials creds(*this);
    (void)SafeExecuteCommand(kSqlContarAcessoCache,
                             {"empresa", CurrentClientID, "codemp", CurrentCompanyID, "placa", key});
  }
  return r;
}

// Picks the service from the company's settings. If the query fails or there is no settings row,
// the default "brasilapi" stays in force, while a name that matches neither service gives the null
// provider.
std::unique_ptr<IVehicleProvider> TCommandVeiculo::GetExternalProvider() {
  std::string cfg = "brasilapi", apiKey, apiEmail;
  TSqlQueryResult q = SafeExecuteQuery(kSqlLerProviderEmpresa, {"emp", CurrentCompanyID});
  if (q.Success && !q.Data.empty() && q.Data.front().is_object()) {
    const json::object& row = q.Data.front().as_object();
    cfg = JStr(row, "cfg", "brasilapi");
    apiKey = Trim(JStr(row, "api_key"));
    apiEmail = Trim(JStr(row, "api_email"));
  }
  // Spaces and letter case in the setting do not matter: " ConsultarPlaca " selects the same
  // service as "consultarplaca".
  cfg = ToLower(Trim(cfg));
  if (cfg == "brasilapi") return std::make_unique<TBrasilAPIProvider>();
  if (cfg == "consultarplaca") return std::make_unique<TConsultarPlacaProvider>(apiEmail, apiKey);
  return std::make_unique<TNullVehicleProvider>();
}

// Wraps a provider's answer in a result. Whatever comes from outside is marked as needing
// confirmation, and the provider's name becomes the origin that the client sees.
TVeiculoResolveResult TCommandVeiculo::ResolveExterno(IVehicleProvider& provider, const std::string& key,
                                                      const std::string& searchBy) {
  TVeiculoResolveResult r;
  Logger().Debug("VeiculoEngine: chamando provider " + provider.GetProviderName());
  std::optional<json::object> v = provider.Resolve(key, searchBy);
  if (v) {
    r.Encontrado = true;
    r.Origem = provider.GetProviderName();
    r.ConfirmacaoNecessaria = true;
    r.Dados = std::move(v);
  }
  return r;
}

// Offers vehicle data to the shared cache under the given source. The upsert itself decides
// whether an existing entry may be replaced, so a call can end without changing the row.
void TCommandVeiculo::SalvarCache(const std::string& placa, const json::object& dados, const std::string& fonte) {
  if (placa.empty()) return;
  // Only a JSON integer is accepted, anything else counts as 0, which the SQL stores as NULL. The
  // fallback name is tried only when the first key is absent.
  auto inteiro = [&](std::string_view key, std::string_view fallback) -> int64_t {
    auto it = dados.find(key);
    if (it == dados.end() && !fallback.empty()) it = dados.find(fallback);
    return it != dados.end() && it->value().is_int64() ? it->value().as_int64() : 0;
  };
  const int64_t ano = inteiro("ano", "ANO");
  const int64_t anoFab = inteiro("ano_fabricacao", "");
  // The cache is an extra: a failure is logged and goes no further, so the caller still answers
  // with the vehicle it has. The guard is inside the try block and is gone before the handler
  // runs.
  try {
    TCacheCredentials creds(*this);
    // clang-format off
    ExecuteCommand(kSqlGravarCache,
                   {"placa", placa,
                    "marca", TextoOu(dados, "marca", "MARCA"),
                    "modelo", TextoOu(dados, "modelo", "MODELO"),
                    "ano", static_cast<int32_t>(ano),
                    "anofab", static_cast<int32_t>(anoFab),
                    "cor", TextoOu(dados, "cor", "COR"),
                    "combustivel", TextoOu(dados, "combustivel", "COMBUSTIVEL"),
                    "municipio", TextoOu(dados, "municipio", "MUNICIPIO"),
                    "uf", TextoOu(dados, "uf", "UF"),
                    "chassi", Utf8Prefix(TextoOu(dados, "chassi", "CHASSI"), 20),
                    "fonte", fonte,
                    "empresa", CurrentClientID,
                    "codemp", CurrentCompanyID});
    // clang-format on
  } catch (const std::exception& e) {
    Logger().Warning(std::string("SalvarCache: ") + e.what());
  }
}

// Runs the search in order of cost: own history, shared cache, outside service. Each step returns
// at once when it finds the vehicle, so the outside service is called only after both databases
// have failed to answer.
TServerResponsePtr TCommandVeiculo::ProcessResolver(const json::object& params) {
  auto resp = std::make_unique<TServerResponse>();
  const std::string key = NormalizaQuery(JHas(params, "query") ? JStr(params, "query") : JStr(params, "placa"));
  std::string searchBy = "placa";
  if (JHas(params, "searchby"))
    searchBy = JStr(params, "searchby");
  else if (JHas(params, "search_by"))
    searchBy = JStr(params, "search_by");
  searchBy = ToLower(searchBy);
  if (key.empty()) {
    resp->Status = TRequestStatus::rsError;
    resp->Message = "Informe a chave de busca (placa, série, patrimônio...)";
    return resp;
  }

  // Filled by ResolveLocal and kept through the later steps, which use it for the order count and
  // the customer.
  std::optional<json::object> historyRow;
  TVeiculoResolveResult local = ResolveLocal(key, searchBy, historyRow);
  if (local.Encontrado) {
    resp->Message = "Veículo encontrado no histórico";
    resp->Data["resultado"] = local.ToJson();
    return resp;
  }

  // The cache is keyed by plate, so a search by serial or asset number skips it.
  if (searchBy.empty() || searchBy == "placa") {
    TVeiculoResolveResult cache = ResolveCache(key);
    if (cache.Encontrado) {
      resp->Message = "Veículo encontrado na base Velmar";
      resp->Data["resultado"] = cache.ToJson();
      return resp;
    }
  }

  std::unique_ptr<IVehicleProvider> provider = GetExternalProvider();
  const int64_t historyTotal = historyRow ? RowInt(*historyRow, "total_os") : 0;
  // With no service configured, the history row is the last resort: it is now accepted without
  // brand or model as long as it has orders. With total_os 2 the answer is "Veículo no histórico";
  // without a row it says that the API is not configured. The extra member api_configurada lets
  // the client tell this case from a plain miss.
  if (provider->GetProviderName() == "none") {
    if (historyRow) {
      local.Encontrado = historyTotal > 0;
      local.Origem = "local";
    }
    resp->Message = local.Encontrado ? "Veículo no histórico" : "API de placas não configurada";
    json::object resultado = local.ToJson();
    resultado["api_configurada"] = false;
    resp->Data["resultado"] = std::move(resultado);
    return resp;
  }

  TVeiculoResolveResult ext = ResolveExterno(*provider, key, searchBy);
  if (ext.Encontrado && ext.Dados) {
    // Done before the history is merged in, and SalvarCache picks its own columns, so the tenant's
    // customer name and code do not reach the shared cache.
    SalvarCache(key, *ext.Dados, provider->GetProviderName());
    // Adds what only this tenant knows to the outside answer. The reference changes ext.Dados in
    // place, so ToJson below includes it.
    if (historyRow && historyTotal > 0) {
      json::object& v = *ext.Dados;
      v["total_os"] = historyTotal;
      v["ultima_os"] = JStr(*historyRow, "ultima_os");
      v["cliente"] = JStr(*historyRow, "cliente");
      v["codcli"] = RowInt(*historyRow, "codcli");
    }
  }
  resp->Message = ext.Encontrado ? "Veículo encontrado via API" : "Veículo não encontrado";
  resp->Data["resultado"] = ext.ToJson();
  return resp;
}

// Stores the asset for this company first and, only after that has worked, offers the data to the
// shared cache.
TServerResponsePtr TCommandVeiculo::ProcessSalvar(const json::object& params) {
  auto resp = std::make_unique<TServerResponse>();
  const std::string placa = NormalizaQuery(JStr(params, "placa"));
  if (placa.empty()) {
    resp->Status = TRequestStatus::rsError;
    resp->Message = "Placa/chave não informada";
    return resp;
  }
  // clang-format off
  TSqlQueryResult r = SafeExecuteQuery(
      kSqlSalvarAtivo, {"codemp", CurrentCompanyID,
                        "codcli", static_cast<int32_t>(JInt(params, "codcli", 0)),
                        "placa", placa,
                        "descricao", JStr(params, "descricao"),
                        "marca", JStr(params, "marca"),
                        "modelo", JStr(params, "modelo"),
                        "ano", static_cast<int32_t>(JInt(params, "ano", 0)),
                        "cor", JStr(params, "cor"),
                        "combustivel", JStr(params, "combustivel"),
                        "chassi", JStr(params, "chassi")});
  // clang-format on
  if (!r.Success) {
    Logger().Debug("veiculo.salvar: " + r.ErrorMessage);
    // A workshop without the asset table still gets its data back to use.
    if (r.ErrorCode == "42P01") {
      // 42P01 is PostgreSQL's code for an undefined table. The id 0 tells the client that nothing
      // was stored.
      resp->Message = "Dados prontos (tabela ainda não criada)";
      resp->Data["id"] = 0;
      resp->Data["placa"] = placa;
    } else {
      // The client gets ClientText, while the database's full message goes only to the log.
      resp->Status = TRequestStatus::rsError;
      resp->Message = "Erro ao salvar ativo: " + r.ClientText;
      LogError("veiculo.salvar", std::runtime_error(r.ErrorMessage));
    }
    return resp;
  }
  int64_t id = 0;
  if (!r.Data.empty() && r.Data.front().is_object()) id = RowInt(r.Data.front().as_object(), "id");
  resp->Message = "Ativo salvo";
  resp->Data["id"] = id;
  resp->Data["placa"] = placa;
  // Without a brand there is little worth sharing, so nothing is cached. The entry is marked as
  // typed by a user, so ResolveCache later asks for confirmation.
  if (!JStr(params, "marca").empty()) SalvarCache(placa, params, kFonteUsuario);
  return resp;
}

TServerResponsePtr TCommandVeiculo::ProcessListarCliente(const json::object& params) {
  auto resp = std::make_unique<TServerResponse>();
  const int64_t codcli = JInt(params, "codcli", 0);
  // A missing codcli reads as 0 through the default, so both cases are refused here before the
  // query runs.
  if (codcli == 0) {
    resp->Status = TRequestStatus::rsError;
    resp->Message = "Código do cliente não informado";
    return resp;
  }
  resp->AddWireMember("veiculos",
                      ExecuteRows(kSqlListarVeiculosCliente, {"codcli", codcli, "codemp", CurrentCompanyID}));
  return resp;
}

TServerResponsePtr TCommandVeiculo::ProcessHistorico(const json::object& params) {
  auto resp = std::make_unique<TServerResponse>();
  // Normalized just as in ProcessResolver, because the SQL strips hyphens and raises case on the
  // stored side: "abc-1234" finds orders saved as "ABC-1234" or "abc1234".
  const std::string key = NormalizaQuery(JHas(params, "query") ? JStr(params, "query") : JStr(params, "placa"));
  if (key.empty()) {
    resp->Status = TRequestStatus::rsError;
    resp->Message = "Chave de busca não informada";
    return resp;
  }
  resp->AddWireMember("historico", ExecuteRows(kSqlHistoricoOS, {"qry", key, "codemp", CurrentCompanyID}));
  // Gives back the key as it was searched, not as typed, so the client can match the answer to its
  // request.
  resp->Data["query"] = key;
  return resp;
}

}  // namespace velmar
