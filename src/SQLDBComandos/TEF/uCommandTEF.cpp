#include "SQLDBComandos/TEF/uCommandTEF.h"

#include "Core/uHttpClient.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/TEF/uTefAmount.h"
#include "uLogger.h"
#include "uServerConfig.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>

namespace velmar {

namespace {

const char* const kSqlColunasLinha =
    "SELECT cod, status, COALESCE(transaction_id, '') AS transaction_id, valor, idempotency_key,"
    " COALESCE(referencia, '') AS referencia, requires_recovery,"
    " CAST(EXTRACT(EPOCH FROM (COALESCE(dtaprazo,"
    " dtainicio + make_interval(secs => CAST(:prazo_legado_ms AS double precision) / 1000)) - now())) * 1000"
    " AS bigint) AS prazo_restante_ms"
    " FROM financeiro.tef_transacao";
const char* const kSqlOndeIdempotencia = " WHERE codemp=:emp AND idempotency_key=:chave LIMIT 1";
const char* const kSqlOndeCod = " WHERE codemp=:emp AND cod=:cod";
const char* const kSqlBuscarPorTransacao =
    "SELECT cod"
    " FROM financeiro.tef_transacao"
    " WHERE codemp=:emp AND transaction_id=:txn"
    " LIMIT 1";
// Marked for recovery from the start: the proxy may be asked to charge as
// soon as this row is there. Its deadline is fixed now, by the database's
// clock, as an instant: no later setting or session time zone moves it.
const char* const kSqlInserirTransacao =
    "INSERT INTO financeiro.tef_transacao"
    " (codemp, idempotency_key, terminal_id, operacao, forma, valor, parcelas, status, referencia, requires_recovery,"
    " dtainicio, dtaprazo)"
    " VALUES (:emp, :chave, :terminal, :operacao, :forma, CAST(:valor AS numeric), :parcelas, 'created', :referencia,"
    " true, now(), now() + make_interval(secs => CAST(:prazo_ms AS double precision) / 1000))"
    " RETURNING cod";
const char* const kSqlMarcarRecuperacao =
    "UPDATE financeiro.tef_transacao"
    " SET requires_recovery=true"
    " WHERE cod=:cod AND codemp=:emp";
const char* const kSqlLerConfigProxy =
    "SELECT COALESCE(fenzor_url, '') AS fenzor_url, COALESCE(timeout_segundos, 0) AS timeout_segundos"
    " FROM financeiro.tef_config"
    " WHERE codemp=:emp";
// The proxy's reply carries none of nsu, authorisation, brand, acquirer,
// error code or raw reply: every update leaves them null.
const char* const kSqlAtualizarStatus =
    "UPDATE financeiro.tef_transacao"
    " SET status=:status, transaction_id=NULLIF(:txn, ''),"
    " nsu=NULL, autorizacao=NULL, bandeira=NULL, adquirente=NULL, erro_codigo=NULL, retorno_json=NULL,"
    " erro_mensagem=NULLIF(:erro, ''), requires_recovery=:recuperar";
const char* const kSqlAtualizarStatusOnde = " WHERE cod=:cod AND codemp=:emp";
const char* const kMsgEstadoDesconhecido = "Estado desconhecido — consulte tef.status antes de prosseguir";
const char* const kMsgRegistroIndisponivel =
    "Registro TEF indisponível. Cobrança não iniciada; verifique financeiro.tef_transacao.";
const char* const kPendente = "TEF_TRANSACTION_PENDING";
const char* const kMsgNaoChegou = "Transação não chegou ao Fenzor";
const char* const kMsgEmAndamento = "Cobrança em andamento no Fenzor — consulte novamente";
const char* const kMsgJaRegistradaComFalha =
    "Transação já registrada com falha (idempotência): nova cobrança exige nova chave";
const char* const kMsgProxyNaoPermitido =
    "Endereço do Fenzor não permitido: use o endereço salvo em tef.config ou um listado em [TEF] FenzorPermitidos";
const char* const kMsgProxyInvalido = "Endereço do Fenzor inválido";
const char* const kMsgMarcaIndisponivel =
    "Registro TEF indisponível. Operação não enviada ao Fenzor; verifique financeiro.tef_transacao.";
constexpr int64_t kTimeoutMaxSegundos = 600;
// A row without a deadline (written by an earlier release still running
// next to this one; the migration gave the open rows it found theirs): the
// longest any start could have run.
constexpr int64_t kPrazoLegadoMs = TProxyTEF::StartDeadlineMs(kTimeoutMaxSegundos * 1000);

// Starts waiting on the proxy in this process. A repeated start of one of
// these keys must not conclude from the proxy's "not found" that the request
// never left: it may still be on its way.
class TStartsRunning {
 public:
  class TMark {
   public:
    TMark(TStartsRunning& owner, std::string key) : FOwner(owner), FKey(std::move(key)) {
      std::lock_guard lock(FOwner.FLock);
      FInserted = FOwner.FKeys.insert(FKey).second;
    }
    ~TMark() {
      if (!FInserted) return;
      std::lock_guard lock(FOwner.FLock);
      FOwner.FKeys.erase(FKey);
    }
    TMark(const TMark&) = delete;
    TMark& operator=(const TMark&) = delete;

   private:
    TStartsRunning& FOwner;
    const std::string FKey;
    bool FInserted = false;
  };

  bool Contains(const std::string& key) {
    std::lock_guard lock(FLock);
    return FKeys.contains(key);
  }

 private:
  std::mutex FLock;  // guards FKeys
  std::set<std::string> FKeys;
};

TStartsRunning& StartsRunning() {
  static TStartsRunning running;
  return running;
}

// A row whose outcome the proxy has to tell: marked, unknown, or pending
// without the proxy's transaction id.
bool NeedsRecovery(bool requiresRecovery, const std::string& status, const std::string& transactionId) {
  return requiresRecovery || status == "unknown" ||
         (transactionId.empty() && (status == "created" || status == "started"));
}

// A transaction in one of these may still be charged: its key starts nothing new.
bool IsPending(const std::string& status) {
  return status == "created" || status == "started" || status == "authorized" || status == "unknown";
}

// A start that ended without a charge that stood (error, declined, or a
// status the proxy reports that is none of the known ones): its key never
// reads as a charge made.
bool IsFailedStart(const std::string& status) {
  return !IsPending(status) && status != "confirmed" && status != "reversed" && status != "cancelled";
}

const char* StampColumn(TUpdateTimestampKind kind) {
  switch (kind) {
    case TUpdateTimestampKind::utkAutorizacao: return "dtaautorizacao";
    case TUpdateTimestampKind::utkConfirmacao: return "dtaconfirmacao";
    case TUpdateTimestampKind::utkCancelamento: return "dtacancelamento";
    case TUpdateTimestampKind::utkDesfazimento: return "dtadesfazimento";
    case TUpdateTimestampKind::utkNone: break;
  }
  return nullptr;
}

// The stamp a reported transaction status earns.
TUpdateTimestampKind StampFor(const std::string& status) {
  if (status == "authorized") return TUpdateTimestampKind::utkAutorizacao;
  if (status == "confirmed") return TUpdateTimestampKind::utkConfirmacao;
  if (status == "reversed") return TUpdateTimestampKind::utkDesfazimento;
  if (status == "cancelled") return TUpdateTimestampKind::utkCancelamento;
  return TUpdateTimestampKind::utkNone;
}

// A text member; missing, of another type or empty gives `def`.
std::string TextOr(const json::object& params, std::string_view key, std::string_view def) {
  std::string v = JStr(params, key);
  return v.empty() ? std::string(def) : v;
}

bool Blank(const std::string& s) { return Trim(s).empty(); }

}  // namespace

// ---- dispatch ---------------------------------------------------------------

TServerResponsePtr TCommandTEF::Execute(const std::string& command, const json::object& params) {
  static constexpr TAction<TCommandTEF> kActions[] = {
      {"tef.iniciar", &TCommandTEF::HandleIniciar},
      {"tef.status", &TCommandTEF::HandleStatus},
      {"tef.confirmar", &TCommandTEF::HandleConfirmar},
      {"tef.desfazer", &TCommandTEF::HandleDesfazer},
      {"tef.cancelar", &TCommandTEF::HandleCancelar},
      {"tef.administrativo", &TCommandTEF::HandleAdministrativo},
      {"tef.health", &TCommandTEF::HandleHealth},
      {"tef.historico", &TCommandTEF::HandleHistorico},
      {"tef.recuperar", &TCommandTEF::HandleRecuperar},
      {"tef.config.obter", &TCommandTEF::HandleConfigObter},
      {"tef.config.salvar", &TCommandTEF::HandleConfigSalvar},
      {"tef.diagnostico", &TCommandTEF::HandleDiagnostico},
  };
  Logger().Info("[TEF] Comando: " + LogValue(command));
  // Each action answers its own failures.
  if (const auto* a = FindAction(kActions, command)) return (this->*a->Body)(params);
  return Refusal("Comando desconhecido: " + command);
}

// ---- shared steps -------------------------------------------------------------

TServerResponsePtr TCommandTEF::OpenProxy(const json::object& params) {
  if (FProxy) return nullptr;
  std::string saved;
  int64_t timeoutSeconds = 0;
  const TSqlQueryResult q = SafeExecuteQuery(kSqlLerConfigProxy, {"emp", CurrentCompanyID});
  if (!q.Success)
    Logger().Warning("[TEF] tef_config não lida, endereço padrão: " + q.ErrorMessage);
  else if (!q.Data.empty()) {
    saved = JStr(q.Data[0].as_object(), "fenzor_url");
    timeoutSeconds = JInt(q.Data[0].as_object(), "timeout_segundos");
  }
  std::string requested;
  if (const auto it = params.find("fenzor_url"); it != params.end() && it->value().is_string())
    requested = std::string(it->value().get_string());

  const TFenzorAddress address = ResolveFenzorAddress(requested, saved, SplitBaseList(TefFenzorPermitidos));
  if (!address.RefusalText.empty()) {
    Logger().Warning("[TEF] Endereço do Fenzor recusado: " + LogValue(requested.empty() ? saved : requested));
    return Refusal(address.RefusalText);
  }
  const long readMs =
      timeoutSeconds > 0 ? static_cast<long>(std::min(timeoutSeconds, kTimeoutMaxSegundos) * 1000) : TEF_TIMEOUT_MS;
  FProxy = std::make_unique<TProxyTEF>(address.Base, readMs);
  return nullptr;
}

namespace {

std::string NormalFenzorAddress(std::string_view url) {
  std::string s = Trim(url);
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The loopback default, or one of [TEF] FenzorPermitidos.
bool FenzorListed(const std::string& address, const std::vector<std::string>& permitted) {
  const std::string lower = ToLower(address);
  if (lower == kFenzorDefaultBase) return true;
  for (const std::string& p : permitted)
    if (lower == ToLower(p)) return true;
  return false;
}

}  // namespace

bool FenzorAddressMayBeSaved(std::string_view url, const std::vector<std::string>& permitted) {
  const std::string address = NormalFenzorAddress(url);
  return address.empty() || FenzorListed(address, permitted);
}

TFenzorAddress ResolveFenzorAddress(std::string_view requested, std::string_view saved,
                                    const std::vector<std::string>& permitted) {
  std::string base = NormalFenzorAddress(saved);
  if (base.empty()) base = kFenzorDefaultBase;
  // The saved address obeys the list as well: one saved before the list was
  // set (or written around "tef.config.salvar") is not spoken to. Without a
  // list only the loopback default is.
  const bool savedValid = IsPlainBaseUrl(base);
  const bool savedAllowed = savedValid && FenzorListed(base, permitted);
  if (const std::string asked = NormalFenzorAddress(requested); !asked.empty()) {
    if (!IsPlainBaseUrl(asked)) return {"", kMsgProxyInvalido};
    const bool allowed = (savedAllowed && ToLower(asked) == ToLower(base)) || FenzorListed(asked, permitted);
    if (!allowed) return {"", kMsgProxyNaoPermitido};
    return {asked, ""};
  }
  if (!savedValid) return {"", kMsgProxyInvalido};
  if (!savedAllowed) return {"", kMsgProxyNaoPermitido};
  return {base, ""};
}

std::string TCommandTEF::StartKey(const std::string& idempotencyKey) const {
  return fmt::format("{}:{}:{}", CurrentDatabaseName(), CurrentCompanyID, idempotencyKey);
}

TTefTenant TCommandTEF::ExtractTenantContext(const json::object& params) {
  TTefTenant t{JStr(params, "tenant_id"), JStr(params, "estabelecimento_id"), JStr(params, "terminal_id")};
  const json::object* nested = JObj(params, "tenant");
  if (nested && (t.TenantID.empty() || t.TerminalID.empty())) {
    if (t.TenantID.empty()) t.TenantID = JStr(*nested, "tenant_id");
    if (t.EstabelecimentoID.empty()) t.EstabelecimentoID = JStr(*nested, "estabelecimento_id");
    if (t.TerminalID.empty()) t.TerminalID = JStr(*nested, "terminal_id");
  }
  return t;
}

TServerResponsePtr TCommandTEF::ProxyResultToResponse(TTefProxyResult r) {
  if (r.RequiresRecovery) {
    json::object data;
    data["requires_recovery"] = true;
    data["transaction_id"] = r.TransactionID;
    data["transaction_status"] = "unknown";
    return Reply(TRequestStatus::rsError, kMsgEstadoDesconhecido, std::move(data));
  }
  if (r.Success)
    return Reply(TRequestStatus::rsSuccess, std::move(r.Message), r.Data ? std::move(*r.Data) : json::object());
  json::object data;
  if (!r.TransactionID.empty()) data["transaction_id"] = r.TransactionID;
  if (!r.TransactionStatus.empty()) data["transaction_status"] = r.TransactionStatus;
  return Reply(TRequestStatus::rsError, std::move(r.Message), std::move(data));
}

void TCommandTEF::ReadRow(const json::object& r, TTefRow& row) {
  row.Cod = JInt(r, "cod");
  row.Status = JStr(r, "status");
  row.TransactionID = JStr(r, "transaction_id");
  row.IdempotencyKey = JStr(r, "idempotency_key");
  row.Reference = JStr(r, "referencia");
  row.RequiresRecovery = JBool(r, "requires_recovery");
  row.Valor = JFloat(r, "valor");
  row.DeadlineLeftMs = JInt(r, "prazo_restante_ms");
}

bool TCommandTEF::FindByIdempotency(const std::string& key, TTefRow& row) {
  const TSqlQueryResult q =
      SafeExecuteQuery(std::string(kSqlColunasLinha) + kSqlOndeIdempotencia,
                       {"emp", CurrentCompanyID, "chave", key, "prazo_legado_ms", kPrazoLegadoMs});
  if (!q.Success) {
    Logger().Warning("[TEF] FindByIdempotency falhou: " + q.ErrorMessage);
    return false;
  }
  if (q.Data.empty()) return false;
  ReadRow(q.Data[0].as_object(), row);
  return true;
}

bool TCommandTEF::FindByCod(int64_t cod, TTefRow& row) {
  // Not caught: a failing read reaches the router.
  const json::array rows = ExecuteQuery(std::string(kSqlColunasLinha) + kSqlOndeCod,
                                        {"emp", CurrentCompanyID, "cod", cod, "prazo_legado_ms", kPrazoLegadoMs});
  if (rows.empty()) return false;
  ReadRow(rows[0].as_object(), row);
  return true;
}

int64_t TCommandTEF::FindByTransactionId(const std::string& transactionId) {
  const TSqlQueryResult q = SafeExecuteQuery(kSqlBuscarPorTransacao, {"emp", CurrentCompanyID, "txn", transactionId});
  if (!q.Success) {
    Logger().Warning("[TEF] Busca por transaction_id falhou: " + q.ErrorMessage);
    return -1;
  }
  return q.Data.empty() ? 0 : JInt(q.Data[0].as_object(), "cod");
}

int64_t TCommandTEF::InsertTefTransacao(const TTefInicio& in) {
  // A second request with the same key loses here on the unique index, also
  // when both missed the row in FindByIdempotency at the same moment.
  // clang-format off
  const TSqlQueryResult q = SafeExecuteQuery(
      kSqlInserirTransacao, {"emp", CurrentCompanyID, "chave", in.IdempotencyKey, "terminal", in.Tenant.TerminalID,
                             "operacao", in.Operation, "forma", in.PaymentType, "valor", TefAmountText(in.AmountCents),
                             "parcelas", in.Installments, "referencia", in.Reference,
                             "prazo_ms", static_cast<int64_t>(Proxy().StartDeadlineMs())});
  // clang-format on
  if (!q.Success) {
    Logger().Error("[TEF] InsertTefTransacao falhou: " + q.ErrorMessage);
    return 0;
  }
  return q.Data.empty() ? 0 : JInt(q.Data[0].as_object(), "cod");
}

bool TCommandTEF::MarkRequiresRecovery(int64_t cod) {
  const TSqlCommandResult r = SafeExecuteCommand(kSqlMarcarRecuperacao, {"cod", cod, "emp", CurrentCompanyID});
  if (!r.Success) Logger().Error(fmt::format("[TEF] MarkRequiresRecovery cod={} falhou: {}", cod, r.ErrorMessage));
  return r.Success;
}

void TCommandTEF::UpdateTefStatus(int64_t cod, const std::string& status, const std::string& transactionId,
                                  const std::string& errorMessage, bool requiresRecovery, TUpdateTimestampKind stamp) {
  if (cod <= 0) return;
  std::string sql = kSqlAtualizarStatus;
  if (const char* column = StampColumn(stamp)) sql += fmt::format(", {}=CURRENT_TIMESTAMP", column);
  sql += kSqlAtualizarStatusOnde;
  // clang-format off
  const TSqlCommandResult r =
      SafeExecuteCommand(sql, {"status", status, "txn", transactionId, "erro", errorMessage, "recuperar",
                               requiresRecovery, "cod", cod, "emp", CurrentCompanyID});
  // clang-format on
  if (!r.Success) Logger().Error(fmt::format("[TEF] UpdateTefStatus cod={} falhou: {}", cod, r.ErrorMessage));
}

TCommandTEF::TRecovery TCommandTEF::Recover(const TTefRow& row) {
  TRecovery out;
  out.TransactionID = row.TransactionID;
  Logger().Info(fmt::format("[TEF] Recuperando | cod={} | txn={} | key={} | banco={}", row.Cod,
                            LogValue(row.TransactionID), LogValue(row.IdempotencyKey), row.Status));
  const TTefProxyResult r = row.TransactionID.empty()
                                ? Proxy().ConsultarPorIdempotencia(row.IdempotencyKey, row.Reference)
                                : Proxy().ConsultarTransacao(row.TransactionID);
  if (r.NotFound && row.TransactionID.empty()) {
    // The proxy knows a start only once it answers it, and the request may
    // still be on its way or at work there (also when the server that sent
    // it has died since, or gave up on it sooner). Only after the deadline
    // stored with the start does "not found" mean that it never arrived.
    if (NeedsRecovery(row.RequiresRecovery, row.Status, row.TransactionID) && row.DeadlineLeftMs > 0) {
      Logger().Warning(fmt::format("[TEF] Recuperar: início ainda dentro do prazo (faltam {} ms) — cod={} em andamento",
                                   row.DeadlineLeftMs, row.Cod));
      out.InProgress = true;
      out.ProxyStatus = "unknown";
      return out;
    }
    // The proxy never got the start: nothing was charged under this key.
    out.Settled = out.NotFound = true;
    out.ProxyStatus = "not_found_in_fenzor";
    UpdateTefStatus(row.Cod, "error", "", kMsgNaoChegou, false, TUpdateTimestampKind::utkNone);
    return out;
  }
  if (r.RequiresRecovery) {
    out.Settled = true;
    out.ProxyStatus = "unknown";
    if (out.TransactionID.empty()) out.TransactionID = r.TransactionID;
    UpdateTefStatus(row.Cod, "unknown", out.TransactionID, r.Message, true, TUpdateTimestampKind::utkNone);
    return out;
  }
  if (r.Success) {
    out.Settled = true;
    out.ProxyStatus = ToLower(r.TransactionStatus);
    if (out.TransactionID.empty()) out.TransactionID = r.TransactionID;
    if (out.ProxyStatus != row.Status || row.RequiresRecovery || out.TransactionID != row.TransactionID) {
      UpdateTefStatus(row.Cod, out.ProxyStatus, out.TransactionID, "", false, StampFor(out.ProxyStatus));
      Logger().Info(fmt::format("[TEF] Recuperar: banco {} → {}", row.Status, out.ProxyStatus));
    } else {
      Logger().Info("[TEF] Recuperar: banco já atualizado (" + out.ProxyStatus + ")");
    }
    return out;
  }
  // Unreachable, or a transaction the proxy does not know: nothing learnt.
  out.ProxyStatus = row.TransactionID.empty() ? "unknown" : "not_found_in_fenzor";
  return out;
}

// ---- start ----------------------------------------------------------------------

TServerResponsePtr TCommandTEF::HandleIniciar(const json::object& params) {
  if (params.empty()) return Refusal("Parâmetros obrigatórios ausentes em tef.iniciar");
  TTefInicio in;
  in.Tenant = ExtractTenantContext(params);
  in.IdempotencyKey = JStr(params, "idempotency_key");
  in.Reference = JStr(params, "reference");
  in.Operation = TextOr(params, "operation", "sale");
  in.PaymentType = TextOr(params, "payment_type", "credit");
  in.Installments = GetIntField(params, "installments", 1);
  // A number sent as text reads 0. The card is charged in whole cents: the
  // rounded amount is the one recorded and the one sent.
  const std::optional<int64_t> amount4 = TefReadAmount4(params, "amount");

  if (Blank(in.IdempotencyKey)) return Refusal("tef.iniciar: idempotency_key obrigatório");
  if (Blank(in.Tenant.TerminalID)) return Refusal("tef.iniciar: terminal_id obrigatório");
  if (!amount4) return Refusal("tef.iniciar: amount acima do limite");
  in.AmountCents = TefAmountToCents(*amount4);
  if (in.AmountCents <= 0) return Refusal("tef.iniciar: amount deve ser maior que zero");
  if (TServerResponsePtr refusal = OpenProxy(params)) return refusal;

  const std::string startKey = StartKey(in.IdempotencyKey);
  if (TTefRow row; FindByIdempotency(in.IdempotencyKey, row)) {
    // The answer to the first start may have been lost after the proxy
    // charged: the proxy tells what happened before anything else is decided.
    // A start still running (here, or one whose time-out has not passed yet)
    // is in progress.
    bool inProgress = false;
    if (NeedsRecovery(row.RequiresRecovery, row.Status, row.TransactionID)) {
      if (StartsRunning().Contains(startKey)) {
        inProgress = true;
      } else {
        Logger().Warning(fmt::format("[TEF] Chave repetida com resultado em aberto: key={} cod={} status={}",
                                     LogValue(in.IdempotencyKey), row.Cod, row.Status));
        inProgress = Recover(row).InProgress;
        if (TTefRow after; FindByIdempotency(in.IdempotencyKey, after)) row = after;
      }
    }
    if (IsPending(row.Status)) {
      Logger().Warning(fmt::format(
          "[TEF] BLOQUEIO idempotência: key={} cod={} status={} — transação pendente, não inicia nova cobrança",
          LogValue(in.IdempotencyKey), row.Cod, row.Status));
      json::object data;
      data["code"] = kPendente;
      data["transaction_id"] = row.TransactionID;
      data["status"] = row.Status;
      data["valor"] = row.Valor;
      data["requires_recovery"] = row.Status == "unknown" || row.RequiresRecovery;
      return Reply(TRequestStatus::rsError, inProgress ? kMsgEmAndamento : kPendente, std::move(data));
    }
    Logger().Info(fmt::format("[TEF] Idempotência (final): key={} cod={} status={}", LogValue(in.IdempotencyKey),
                              row.Cod, row.Status));
    json::object data;
    data["transaction_id"] = row.TransactionID;
    data["transaction_status"] = row.Status;
    data["idempotent"] = true;
    // A failed start charged nothing: never answered as a success.
    if (IsFailedStart(row.Status)) return Reply(TRequestStatus::rsError, kMsgJaRegistradaComFalha, std::move(data));
    return Ok("Transação já registrada (idempotência)", std::move(data));
  }

  // The record exists, marked for recovery, before the proxy is asked to charge.
  const TStartsRunning::TMark running(StartsRunning(), startKey);
  const int64_t cod = InsertTefTransacao(in);
  if (cod <= 0) return Refusal(kMsgRegistroIndisponivel);

  Logger().Info(fmt::format("[TEF] Iniciando | terminal={} | valor={}.{:02} | key={} | cod={}",
                            LogValue(in.Tenant.TerminalID), in.AmountCents / 100, in.AmountCents % 100,
                            LogValue(in.IdempotencyKey), cod));
  TTefProxyResult r = Proxy().IniciarTransacao(in);

  // "error" only when the request never left or the proxy refused it.
  std::string status = "error";
  TUpdateTimestampKind stamp = TUpdateTimestampKind::utkNone;
  if (r.RequiresRecovery) {
    status = "unknown";
  } else if (r.Success) {
    status = r.TransactionStatus.empty() ? "started" : ToLower(r.TransactionStatus);
    if (status == "authorized") stamp = TUpdateTimestampKind::utkAutorizacao;
  }
  UpdateTefStatus(cod, status, r.TransactionID, r.Message, r.RequiresRecovery, stamp);
  return ProxyResultToResponse(std::move(r));
}

// ---- query, confirm, reverse, cancel -------------------------------------------------

TServerResponsePtr TCommandTEF::HandleStatus(const json::object& params) {
  const std::string txn = JStr(params, "transaction_id");
  if (Blank(txn)) return Refusal("tef.status: transaction_id obrigatório");
  if (TServerResponsePtr refusal = OpenProxy(params)) return refusal;
  TTefProxyResult r = Proxy().ConsultarTransacao(txn);
  if (r.Success || r.RequiresRecovery) {
    const std::string status = r.RequiresRecovery ? "unknown" : ToLower(r.TransactionStatus);
    UpdateTefStatus(FindByTransactionId(txn), status, txn, "", r.RequiresRecovery,
                    status == "authorized" ? TUpdateTimestampKind::utkAutorizacao : TUpdateTimestampKind::utkNone);
  }
  return ProxyResultToResponse(std::move(r));
}

struct TCommandTEF::TFinishAction {
  enum TKind { Confirm, Reverse, Cancel } Kind;
  const char* Command;
  const char* SuccessStatus;
  TUpdateTimestampKind Stamp;
  const char* DefaultReason;
};

namespace {

const char* const kMotivoEstorno = "Estorno solicitado pelo operador";
const char* const kMotivoCancelamento = "Cancelado pelo operador";

}  // namespace

TServerResponsePtr TCommandTEF::HandleConfirmar(const json::object& params) {
  static const TFinishAction kAction{TFinishAction::Confirm, "tef.confirmar", "confirmed",
                                     TUpdateTimestampKind::utkConfirmacao, ""};
  return FinishTransaction(kAction, params);
}

TServerResponsePtr TCommandTEF::HandleDesfazer(const json::object& params) {
  static const TFinishAction kAction{TFinishAction::Reverse, "tef.desfazer", "reversed",
                                     TUpdateTimestampKind::utkDesfazimento, kMotivoEstorno};
  return FinishTransaction(kAction, params);
}

TServerResponsePtr TCommandTEF::HandleCancelar(const json::object& params) {
  static const TFinishAction kAction{TFinishAction::Cancel, "tef.cancelar", "cancelled",
                                     TUpdateTimestampKind::utkCancelamento, kMotivoCancelamento};
  return FinishTransaction(kAction, params);
}

TServerResponsePtr TCommandTEF::FinishTransaction(const TFinishAction& a, const json::object& params) {
  const std::string txn = JStr(params, "transaction_id");
  if (Blank(txn)) return Refusal(std::string(a.Command) + ": transaction_id obrigatório");
  const TTefTenant tenant = ExtractTenantContext(params);
  const std::string reason = TextOr(params, "reason", a.DefaultReason);
  if (TServerResponsePtr refusal = OpenProxy(params)) return refusal;

  // Marked before the request leaves, so that a lost answer (or a server
  // that dies meanwhile) leaves the row to recover. An id without a row
  // still goes to the proxy.
  const int64_t cod = FindByTransactionId(txn);
  if (cod < 0 || (cod > 0 && !MarkRequiresRecovery(cod))) return Refusal(kMsgMarcaIndisponivel);

  TTefProxyResult r;
  switch (a.Kind) {
    case TFinishAction::Confirm:
      Logger().Info("[TEF] Confirmando | txn=" + LogValue(txn));
      r = Proxy().ConfirmarTransacao(txn, tenant);
      break;
    case TFinishAction::Reverse:
      Logger().Warning("[TEF] Desfazendo | txn=" + LogValue(txn) + " | motivo=" + LogValue(reason));
      r = Proxy().DesfazerTransacao(txn, reason);
      break;
    case TFinishAction::Cancel:
      Logger().Info("[TEF] Cancelando | txn=" + LogValue(txn));
      r = Proxy().CancelarTransacao(txn, reason);
      break;
  }

  // Whatever the row's status was: the proxy decides, the row records it. An
  // outcome the proxy could not tell (or whose answer was lost) stays open.
  if (r.RequiresRecovery)
    UpdateTefStatus(cod, "unknown", txn, r.Message, true, TUpdateTimestampKind::utkNone);
  else if (r.Success)
    UpdateTefStatus(cod, a.SuccessStatus, txn, "", false, a.Stamp);
  else
    UpdateTefStatus(cod, "error", txn, r.Message, false, TUpdateTimestampKind::utkNone);
  return ProxyResultToResponse(std::move(r));
}

// ---- administrative, recovery -----------------------------------------------

TServerResponsePtr TCommandTEF::HandleAdministrativo(const json::object& params) {
  const std::string operation = JStr(params, "operation");
  if (Blank(operation)) return Refusal("tef.administrativo: operation obrigatório");
  const TTefTenant tenant = ExtractTenantContext(params);
  if (TServerResponsePtr refusal = OpenProxy(params)) return refusal;
  Logger().Info("[TEF] Administrativo | op=" + LogValue(operation) + " | terminal=" + LogValue(tenant.TerminalID));
  return ProxyResultToResponse(Proxy().Administrativo(operation, tenant));
}

TServerResponsePtr TCommandTEF::HandleRecuperar(const json::object& params) {
  const int64_t cod = ParamInt64(params, "cod");
  if (cod <= 0) return Refusal("tef.recuperar: cod obrigatório");
  TTefRow row;
  if (!FindByCod(cod, row)) return Refusal(fmt::format("tef.recuperar: transação não encontrada (cod={})", cod));

  const auto answer = [&](TRequestStatus status, std::string message, const std::string& fenzor, bool synced,
                          bool withTransaction) {
    json::object data;
    data["cod"] = cod;
    if (withTransaction) data["transaction_id"] = row.TransactionID;
    data["status_banco"] = row.Status;
    data["status_fenzor"] = fenzor;
    data["sincronizado"] = synced;
    data["pode_confirmar"] = fenzor == "authorized";
    data["pode_desfazer"] = fenzor == "authorized";
    return Reply(status, std::move(message), std::move(data));
  };
  // A start still running here, or one whose time-out has not passed, may
  // yet charge: no conclusion before it ends.
  if (row.TransactionID.empty() && StartsRunning().Contains(StartKey(row.IdempotencyKey)))
    return answer(TRequestStatus::rsError, kMsgEmAndamento, "", false, false);
  if (TServerResponsePtr refusal = OpenProxy(params)) return refusal;

  const TRecovery rec = Recover(row);
  if (row.TransactionID.empty()) {
    if (rec.InProgress) return answer(TRequestStatus::rsError, kMsgEmAndamento, "", false, false);
    if (rec.NotFound)
      return answer(TRequestStatus::rsSuccess, "Transação não chegou ao Fenzor — status: " + row.Status,
                    rec.ProxyStatus, true, false);
    if (!rec.Settled)
      return answer(TRequestStatus::rsError, "Fenzor indisponível: recuperação não concluída; tente novamente",
                    rec.ProxyStatus, false, false);
    row.TransactionID = rec.TransactionID;
  }
  return answer(TRequestStatus::rsSuccess, "Recuperação concluída", rec.ProxyStatus, rec.Settled, true);
}

}  // namespace velmar
