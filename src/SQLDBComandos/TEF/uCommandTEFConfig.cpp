// Module "tef": the transaction history, the company's TEF settings, the
// proxy's health report and the diagnostic that joins them.

#include "SQLDBComandos/TEF/uCommandTEF.h"
#include "SQLDBComandos/uLimiteLista.h"

#include "Core/uHttpClient.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/uActionOwnLog.h"
#include "SQLDBComandos/uPermissaoConfig.h"
#include "uLogger.h"
#include "uServerConfig.h"

#include <fmt/format.h>

namespace velmar {

namespace {

// The company condition always applies, while a blank :terminal or :status switches its own filter
// off: terminal "" with status "unknown" lists the unknown rows of all the company's terminals.
// The sort comes before LIMIT, so a short list holds the most recent starts. A null valor is
// answered as 0, and a null timestamp stays null.
const char* const kSqlListarHistorico =
    "SELECT cod, terminal_id, operacao, forma, COALESCE(valor, 0)::float8 AS valor, parcelas, status,"
    " transaction_id, nsu, autorizacao, bandeira, adquirente, requires_recovery,"
    " to_char(dtainicio, 'YYYY-MM-DD HH24:MI:SS') AS dtainicio,"
    " to_char(dtaautorizacao, 'YYYY-MM-DD HH24:MI:SS') AS dtaautorizacao,"
    " to_char(dtaconfirmacao, 'YYYY-MM-DD HH24:MI:SS') AS dtaconfirmacao,"
    " to_char(dtacancelamento, 'YYYY-MM-DD HH24:MI:SS') AS dtacancelamento,"
    " to_char(dtadesfazimento, 'YYYY-MM-DD HH24:MI:SS') AS dtadesfazimento,"
    " erro_mensagem, idempotency_key"
    " FROM financeiro.tef_transacao"
    " WHERE codemp=:emp"
    " AND (CAST(:terminal AS text)='' OR terminal_id=:terminal)"
    " AND (CAST(:status AS text)='' OR status=:status)"
    " ORDER BY dtainicio DESC"
    " LIMIT :limite";
// The column names must equal the keys of kConfigFields, because ReadConfig looks the row's values
// up by those names. A setting left out of this list raises no error: it would be answered with
// its default even when another value is stored.
const char* const kSqlLerConfig =
    "SELECT provedor, ambiente, fenzor_url, timeout_segundos, pdc, cnpj, auto_confirmar,"
    " terminal_id, terminal_descricao, pinpad_porta, pgweblib_path"
    " FROM financeiro.tef_config"
    " WHERE codemp=:emp";
// One row per company, so codemp needs a unique constraint for ON CONFLICT to work. Apart from
// :emp, the placeholders carry the names of kConfigFields keys, which is how HandleConfigSalvar
// binds them. An update overwrites each setting; nothing of the earlier row is merged in.
const char* const kSqlSalvarConfig =
    "INSERT INTO financeiro.tef_config"
    " (codemp, provedor, ambiente, fenzor_url, timeout_segundos, pdc, cnpj, auto_confirmar,"
    " terminal_id, terminal_descricao, pinpad_porta, pgweblib_path, atualizado_em)"
    " VALUES (:emp, :provedor, :ambiente, :fenzor_url, :timeout_segundos, :pdc, :cnpj, :auto_confirmar,"
    " :terminal_id, :terminal_descricao, :pinpad_porta, :pgweblib_path, CURRENT_TIMESTAMP)"
    " ON CONFLICT (codemp) DO UPDATE"
    " SET provedor=EXCLUDED.provedor, ambiente=EXCLUDED.ambiente, fenzor_url=EXCLUDED.fenzor_url,"
    " timeout_segundos=EXCLUDED.timeout_segundos, pdc=EXCLUDED.pdc, cnpj=EXCLUDED.cnpj,"
    " auto_confirmar=EXCLUDED.auto_confirmar, terminal_id=EXCLUDED.terminal_id,"
    " terminal_descricao=EXCLUDED.terminal_descricao, pinpad_porta=EXCLUDED.pinpad_porta,"
    " pgweblib_path=EXCLUDED.pgweblib_path, atualizado_em=CURRENT_TIMESTAMP";
// The proxy's address is not read here, since OpenProxy settles which one is used.
const char* const kSqlLerConfigDiagnostico =
    "SELECT provedor, terminal_id, pdc, pgweblib_path"
    " FROM financeiro.tef_config"
    " WHERE codemp=:emp";

// Used both when the request names no limit and when it names one below 1.
constexpr int32_t kHistoricoLimitePadrao = 50;

// Whatever kept the proxy's report from coming (closed or silent port, an
// HTTP status, a reply that is not the proxy's): one text, so that the
// address cannot be used to tell other services of the network apart.
const char* const kMsgFenzorIndisponivel = "Fenzor indisponível";

// The members of the proxy's health report that are answered, with their
// types; anything else in the report stays out of the reply.
struct THealthField {
  const char* Key;
  // True expects a JSON boolean under Key, false a JSON string.
  bool Boolean;
};
// A new member of the proxy's report reaches the "tef.health" reply only once it is listed here.
// HandleDiagnostico doesn't use this table and names its members itself.
const THealthField kHealthFields[] = {
    {"version", false},          {"backend", false},          {"dll_carregada", true},
    {"abi_version", false},      {"acbr_inicializado", true}, {"pgweblib_encontrada", true},
    {"pgweblib_version", false}, {"pinpad_detectado", true},  {"pinpad_info", false},
};

// A member that is absent or has the wrong type is left out rather than replaced by a default:
// "pinpad_detectado" sent as the text "true" doesn't appear in the result. Callers must therefore
// expect any of the members to be missing.
json::object KnownHealthFields(const json::object& report) {
  json::object out;
  for (const THealthField& f : kHealthFields) {
    const auto it = report.find(f.Key);
    if (it == report.end()) continue;
    if (f.Boolean ? it->value().is_bool() : it->value().is_string()) out[f.Key] = it->value();
  }
  return out;
}

// The settings, in reply order, with the column defaults that stand in for
// a missing or null value.
struct TConfigField {
  // Selects which one of the three defaults below ReadConfig uses; the other two are ignored.
  enum TKind { Text, Int, Bool } Kind;
  const char* Key;
  const char* TextDefault = "";
  int32_t IntDefault = 0;
  bool BoolDefault = false;
};

// The entries are filled by position, so an Int or Bool default needs the ones before it written
// out, as in "timeout_segundos", "", 120. Each key serves as request member, column name and SQL
// parameter, so adding or renaming one means changing kSqlLerConfig and kSqlSalvarConfig too.
const TConfigField kConfigFields[] = {
    {TConfigField::Text, "provedor", "mock"},
    {TConfigField::Text, "ambiente", "homologacao"},
    {TConfigField::Text, "fenzor_url", "http://127.0.0.1:8002"},
    {TConfigField::Int, "timeout_segundos", "", 120},
    {TConfigField::Text, "pdc"},
    {TConfigField::Text, "cnpj"},
    {TConfigField::Bool, "auto_confirmar", "", 0, false},
    {TConfigField::Text, "terminal_id", "CX01"},
    {TConfigField::Text, "terminal_descricao", "Caixa 01"},
    {TConfigField::Text, "pinpad_porta", "auto"},
    {TConfigField::Text, "pgweblib_path"},
};

// Every setting read from `source` (a stored row or a request), defaults
// where a value is missing, null or of another type.
json::object ReadConfig(const json::object* source) {
  // An empty object stands in for a null source, so each lookup below misses and yields its
  // default.
  static const json::object kNone;
  const json::object& s = source ? *source : kNone;
  json::object out;
  for (const TConfigField& f : kConfigFields) {
    switch (f.Kind) {
      case TConfigField::Text: out[f.Key] = JStr(s, f.Key, f.TextDefault); break;
      case TConfigField::Int: out[f.Key] = TCommandBase::GetIntField(s, f.Key, f.IntDefault); break;
      case TConfigField::Bool: out[f.Key] = JBool(s, f.Key, f.BoolDefault); break;
    }
  }
  return out;
}

}  // namespace

TServerResponsePtr TCommandTEF::HandleHistorico(const json::object& params) {
  int32_t limite = GetIntField(params, "limit", kHistoricoLimitePadrao);
  // Zero and negative limits become the default before LimiteLista sees them: -5 turns into 50.
  if (limite < 1) limite = kHistoricoLimitePadrao;
  limite = LimiteLista(limite);
  // Not caught: a failing query reaches the router.
  // clang-format off
  TRowListPtr rows = ExecuteRows(kSqlListarHistorico, {"emp", CurrentCompanyID, "terminal", JStr(params, "terminal_id"),
                                                       "status", JStr(params, "status"), "limite", limite});
  // clang-format on
  auto reply = Ok("Histórico TEF obtido");
  reply->AddWireMember("transacoes", std::move(rows));
  return reply;
}

// Answers success in each case. A stored row, a company without one and a failed read differ only
// in the message text and, for the failure, in the logged warning.
TServerResponsePtr TCommandTEF::HandleConfigObter(const json::object&) {
  const TSqlQueryResult q = SafeExecuteQuery(kSqlLerConfig, {"emp", CurrentCompanyID});
  if (!q.Success) Logger().Warning("[TEF] tef_config não existe ainda: " + q.ErrorMessage);
  if (q.Success && !q.Data.empty()) return Ok("Configuração TEF obtida", ReadConfig(&q.Data[0].as_object()));
  return Ok("Configuração TEF padrão (não salva)", ReadConfig(nullptr));
}

TServerResponsePtr TCommandTEF::HandleConfigSalvar(const json::object& params) {
  // Without this check an empty request would go on as a complete set of defaults.
  if (params.empty()) return Refusal("tef.config.salvar: parâmetros ausentes");
  const auto logar = [](const std::exception& e) {
    Logger().Error(std::string("[TEF] tef.config.salvar falhou: ") + e.what());
  };
  return RunActionOwnLog(*this, "Falha ao salvar configuração: ", logar, [&]() -> TServerResponsePtr {
    // The settings name the proxy that charges the company's cards.
    if (!SessaoPodeAdministrar(*this, CurrentUserID)) return Refusal(kMsgSemPermissaoOperacao);
    // A save replaces the whole record: a setting the request omits is stored as its default, not
    // kept. A request with "pdc" but no "terminal_id" sets the terminal back to CX01, so callers
    // must send all the settings.
    const json::object cfg = ReadConfig(&params);
    // Every charge of the company goes to this address: it must be a plain
    // base that a path can be appended to, and the loopback default or one of
    // [TEF] FenzorPermitidos.
    const std::string fenzorUrl = Trim(JStr(cfg, "fenzor_url"));
    if (!IsPlainBaseUrl(fenzorUrl)) return Refusal("tef.config.salvar: fenzor_url inválido");
    if (!FenzorAddressMayBeSaved(fenzorUrl, SplitBaseList(TefFenzorPermitidos)))
      return Refusal("tef.config.salvar: fenzor_url não permitido: use um endereço listado em [TEF] FenzorPermitidos");
    TSqlParams sqlParams{"emp", CurrentCompanyID};
    // The list alternates names and values. Looping over cfg instead of params lets only
    // kConfigFields keys become SQL parameters, so an "emp" member in the request can't displace
    // the session's company.
    for (const auto& m : cfg) {
      sqlParams.emplace_back(std::string(m.key()));
      sqlParams.emplace_back(m.value());
    }
    ExecuteCommand(kSqlSalvarConfig, sqlParams);
    // Comes after the statement, so a save that raised leaves no such line.
    Logger().Info(fmt::format("[TEF] Config salva: codemp={} provedor={} terminal={}", CurrentCompanyID,
                              LogValue(JStr(cfg, "provedor")), LogValue(JStr(cfg, "terminal_id"))));
    json::object data;
    data["salvo"] = true;
    return Ok("Configuração TEF salva", std::move(data));
  });
}

TServerResponsePtr TCommandTEF::HandleHealth(const json::object& params) {
  // OpenProxy must run first because Proxy() dereferences FProxy, which is empty until then.
  if (TServerResponsePtr refusal = OpenProxy(params)) return refusal;
  TTefProxyResult r = Proxy().Health();
  if (!r.Success) return Refusal(kMsgFenzorIndisponivel);
  // A successful answer without data still gives an empty object.
  return Reply(TRequestStatus::rsSuccess, std::move(r.Message), r.Data ? KnownHealthFields(*r.Data) : json::object());
}

TServerResponsePtr TCommandTEF::HandleDiagnostico(const json::object& params) {
  std::string provedor = "mock", terminal, pdc, pgweblibPath;
  bool configSalva = false;
  // A failed read isn't reported: it counts as no saved settings, and the diagnostic carries on.
  // The terminal then stays blank, where HandleConfigObter would show its default.
  const TSqlQueryResult q = SafeExecuteQuery(kSqlLerConfigDiagnostico, {"emp", CurrentCompanyID});
  if (q.Success && !q.Data.empty()) {
    const json::object& row = q.Data[0].as_object();
    provedor = JStr(row, "provedor", "mock");
    terminal = JStr(row, "terminal_id");
    pdc = JStr(row, "pdc");
    pgweblibPath = JStr(row, "pgweblib_path");
    configSalva = true;
  }

  // A refused address ends the diagnostic with no data at all, whereas an unreachable proxy still
  // gets the full reply below.
  if (TServerResponsePtr refusal = OpenProxy(params)) return refusal;
  const TTefProxyResult health = Proxy().Health();
  json::object data;
  data["fenzor_online"] = health.Success;
  data["fenzor_version"] = "";
  data["config_salva"] = configSalva;
  data["terminal_id"] = terminal;
  data["provedor"] = provedor;
  // Both branches set the same members, so the reply keeps one shape whether or not the proxy
  // answered.
  if (health.Success && health.Data) {
    const json::object& h = *health.Data;
    data["backend"] = ToLower(JStr(h, "backend", "mock"));
    data["fenzor_version"] = JStr(h, "version");
    data["dll_carregada"] = JBool(h, "dll_carregada");
    data["abi_version"] = JStr(h, "abi_version");
    data["acbr_inicializado"] = JBool(h, "acbr_inicializado");
    data["pgweblib_encontrada"] = JBool(h, "pgweblib_encontrada");
    data["pgweblib_version"] = JStr(h, "pgweblib_version");
    data["pinpad_detectado"] = JBool(h, "pinpad_detectado");
    data["pinpad_info"] = JStr(h, "pinpad_info");
  } else {
    // With no report to go by, the configured provider is shown as the backend.
    data["backend"] = provedor;
    data["dll_carregada"] = false;
    data["abi_version"] = "";
    data["acbr_inicializado"] = false;
    data["pgweblib_encontrada"] = false;
    data["pgweblib_version"] = "";
    data["pinpad_detectado"] = false;
    data["pinpad_info"] = "";
  }
  data["pdc_configurado"] = !pdc.empty();
  data["pdc_valor"] = pdc;
  data["pgweblib_path_config"] = pgweblibPath;
  // Depends on the data as well as on success: a proxy that answers without a report gives
  // fenzor_online true together with this error.
  if (!(health.Success && health.Data)) data["fenzor_error"] = kMsgFenzorIndisponivel;
  return Ok("Diagnóstico TEF obtido", std::move(data));
}

}  // namespace velmar
