#include "SQLDBComandos/TEF/uCommandTEF.h"

#include "Core/uPlatform.h"
#include "SQLDBComandos/TEF/uTefAmount.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <optional>

namespace velmar {

namespace {

const char* const kSqlBuscarPorIdempotencia =
    "SELECT cod, status, COALESCE(transaction_id, '') AS transaction_id, valor"
    " FROM financeiro.tef_transacao"
    " WHERE codemp=:emp AND idempotency_key=:chave"
    " LIMIT 1";
const char* const kSqlBuscarPorTransacao =
    "SELECT cod"
    " FROM financeiro.tef_transacao"
    " WHERE codemp=:emp AND transaction_id=:txn"
    " LIMIT 1";
const char* const kSqlInserirTransacao =
    "INSERT INTO financeiro.tef_transacao"
    " (codemp, idempotency_key, terminal_id, operacao, forma, valor, parcelas, status)"
    " VALUES (:emp, :chave, :terminal, :operacao, :forma, CAST(:valor AS numeric), :parcelas, 'created')"
    " RETURNING cod";
// The proxy's reply carries none of nsu, authorisation, brand, acquirer,
// error code or raw reply: every update leaves them null.
const char* const kSqlAtualizarStatus =
    "UPDATE financeiro.tef_transacao"
    " SET status=:status, transaction_id=NULLIF(:txn, ''),"
    " nsu=NULL, autorizacao=NULL, bandeira=NULL, adquirente=NULL, erro_codigo=NULL, retorno_json=NULL,"
    " erro_mensagem=NULLIF(:erro, ''), requires_recovery=:recuperar";
const char* const kSqlAtualizarStatusOnde = " WHERE cod=:cod AND codemp=:emp";
const char* const kSqlLerParaRecuperar =
    "SELECT COALESCE(transaction_id, '') AS transaction_id, status"
    " FROM financeiro.tef_transacao"
    " WHERE codemp=:emp AND cod=:cod";

const char* const kMsgEstadoDesconhecido = "Estado desconhecido — consulte tef.status antes de prosseguir";
const char* const kMsgRegistroIndisponivel =
    "Registro TEF indisponível. Cobrança não iniciada; verifique financeiro.tef_transacao.";
const char* const kPendente = "TEF_TRANSACTION_PENDING";

// A transaction in one of these may still be charged: its key starts nothing new.
bool IsPending(const std::string& status) {
  return status == "created" || status == "started" || status == "authorized" || status == "unknown";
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

// A 64-bit integer member, or a text holding one; anything else is 0.
int64_t ParamInt64(const json::object& params, std::string_view key) {
  const auto it = params.find(key);
  if (it == params.end()) return 0;
  const json::value& v = it->value();
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) return v.get_uint64() <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(v.get_uint64()) : 0;
  if (v.is_string()) {
    const std::string t = Trim(std::string_view(v.get_string()));
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    return ec == std::errc() && end == t.data() + t.size() ? n : 0;
  }
  return 0;
}

}  // namespace

// ---- dispatch ---------------------------------------------------------------

TServerResponsePtr TCommandTEF::Execute(const std::string& command, const json::object& params) {
  using THandler = TServerResponsePtr (TCommandTEF::*)(const json::object&);
  struct TAction {
    const char* Name;
    THandler Handler;
  };
  static const TAction kActions[] = {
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
  const std::string cmd = ToLower(command);
  for (const TAction& a : kActions)
    if (cmd == a.Name) return (this->*a.Handler)(params);
  return Refusal("Comando desconhecido: " + command);
}

// ---- shared steps -------------------------------------------------------------

TProxyTEF& TCommandTEF::Proxy(const json::object& params) {
  if (!FProxy) {
    std::string url;
    if (const auto it = params.find("fenzor_url"); it != params.end() && it->value().is_string())
      url = std::string(it->value().get_string());
    FProxy = std::make_unique<TProxyTEF>(url);
  }
  return *FProxy;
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
  if (r.Success) return Reply(TRequestStatus::rsSuccess, std::move(r.Message), r.Data ? std::move(*r.Data) : json::object());
  json::object data;
  if (!r.TransactionID.empty()) data["transaction_id"] = r.TransactionID;
  if (!r.TransactionStatus.empty()) data["transaction_status"] = r.TransactionStatus;
  return Reply(TRequestStatus::rsError, std::move(r.Message), std::move(data));
}

bool TCommandTEF::FindByIdempotency(const std::string& key, TTefRow& row) {
  const TSqlQueryResult q = SafeExecuteQuery(kSqlBuscarPorIdempotencia, {"emp", CurrentCompanyID, "chave", key});
  if (!q.Success) {
    Logger().Warning("[TEF] FindByIdempotency falhou: " + q.ErrorMessage);
    return false;
  }
  if (q.Data.empty()) return false;
  const json::object& r = q.Data[0].as_object();
  row.Cod = JInt(r, "cod");
  row.Status = JStr(r, "status");
  row.TransactionID = JStr(r, "transaction_id");
  row.Valor = JFloat(r, "valor");
  return true;
}

int64_t TCommandTEF::FindByTransactionId(const std::string& transactionId) {
  const TSqlQueryResult q = SafeExecuteQuery(kSqlBuscarPorTransacao, {"emp", CurrentCompanyID, "txn", transactionId});
  if (!q.Success) {
    Logger().Warning("[TEF] Busca por transaction_id falhou: " + q.ErrorMessage);
    return 0;
  }
  return q.Data.empty() ? 0 : JInt(q.Data[0].as_object(), "cod");
}

int64_t TCommandTEF::InsertTefTransacao(const std::string& key, const std::string& terminal,
                                        const std::string& operation, const std::string& paymentType,
                                        int64_t amountCents, int32_t installments) {
  // A second request with the same key loses here on the unique index, also
  // when both missed the row in FindByIdempotency at the same moment.
  const TSqlQueryResult q =
      SafeExecuteQuery(kSqlInserirTransacao, {"emp", CurrentCompanyID, "chave", key, "terminal", terminal, "operacao",
                                              operation, "forma", paymentType, "valor", TefAmountText(amountCents),
                                              "parcelas", installments});
  if (!q.Success) {
    Logger().Error("[TEF] InsertTefTransacao falhou: " + q.ErrorMessage);
    return 0;
  }
  return q.Data.empty() ? 0 : JInt(q.Data[0].as_object(), "cod");
}

void TCommandTEF::UpdateTefStatus(int64_t cod, const std::string& status, const std::string& transactionId,
                                  const std::string& errorMessage, bool requiresRecovery,
                                  TUpdateTimestampKind stamp) {
  if (cod <= 0) return;
  std::string sql = kSqlAtualizarStatus;
  if (const char* column = StampColumn(stamp)) sql += fmt::format(", {}=CURRENT_TIMESTAMP", column);
  sql += kSqlAtualizarStatusOnde;
  const TSqlCommandResult r =
      SafeExecuteCommand(sql, {"status", status, "txn", transactionId, "erro", errorMessage, "recuperar",
                               requiresRecovery, "cod", cod, "emp", CurrentCompanyID});
  if (!r.Success) Logger().Error(fmt::format("[TEF] UpdateTefStatus cod={} falhou: {}", cod, r.ErrorMessage));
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

  if (TTefRow row; FindByIdempotency(in.IdempotencyKey, row)) {
    if (IsPending(row.Status)) {
      Logger().Warning(fmt::format(
          "[TEF] BLOQUEIO idempotência: key={} cod={} status={} — transação pendente, não inicia nova cobrança",
          LogValue(in.IdempotencyKey), row.Cod, row.Status));
      json::object data;
      data["code"] = kPendente;
      data["transaction_id"] = row.TransactionID;
      data["status"] = row.Status;
      data["valor"] = row.Valor;
      data["requires_recovery"] = row.Status == "unknown";
      return Reply(TRequestStatus::rsError, kPendente, std::move(data));
    }
    Logger().Info(fmt::format("[TEF] Idempotência (final): key={} cod={} status={}", LogValue(in.IdempotencyKey),
                              row.Cod, row.Status));
    json::object data;
    data["transaction_id"] = row.TransactionID;
    data["transaction_status"] = row.Status;
    data["idempotent"] = true;
    return Ok("Transação já registrada (idempotência)", std::move(data));
  }

  // The record exists before the proxy is asked to charge.
  const int64_t cod = InsertTefTransacao(in.IdempotencyKey, in.Tenant.TerminalID, in.Operation, in.PaymentType,
                                         in.AmountCents, in.Installments);
  if (cod <= 0) return Refusal(kMsgRegistroIndisponivel);

  Logger().Info(fmt::format("[TEF] Iniciando | terminal={} | valor={}.{:02} | key={} | cod={}",
                            LogValue(in.Tenant.TerminalID), in.AmountCents / 100, in.AmountCents % 100,
                            LogValue(in.IdempotencyKey), cod));
  TTefProxyResult r = Proxy(params).IniciarTransacao(in);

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
  TTefProxyResult r = Proxy(params).ConsultarTransacao(txn);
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

  TTefProxyResult r;
  switch (a.Kind) {
    case TFinishAction::Confirm:
      Logger().Info("[TEF] Confirmando | txn=" + LogValue(txn));
      r = Proxy(params).ConfirmarTransacao(txn, tenant);
      break;
    case TFinishAction::Reverse:
      Logger().Warning("[TEF] Desfazendo | txn=" + LogValue(txn) + " | motivo=" + LogValue(reason));
      r = Proxy(params).DesfazerTransacao(txn, reason);
      break;
    case TFinishAction::Cancel:
      Logger().Info("[TEF] Cancelando | txn=" + LogValue(txn));
      r = Proxy(params).CancelarTransacao(txn, reason);
      break;
  }

  // Whatever the row's status was: the proxy decides, the row records it.
  // Only a confirmation keeps an undetermined outcome for recovery.
  const int64_t cod = FindByTransactionId(txn);
  if (r.RequiresRecovery && a.Kind == TFinishAction::Confirm)
    UpdateTefStatus(cod, "unknown", txn, r.Message, true, TUpdateTimestampKind::utkNone);
  else if (r.Success && !r.RequiresRecovery)
    UpdateTefStatus(cod, a.SuccessStatus, txn, "", false, a.Stamp);
  else
    UpdateTefStatus(cod, "error", txn, r.Message, false, TUpdateTimestampKind::utkNone);
  return ProxyResultToResponse(std::move(r));
}

// ---- administrative, health, recovery -----------------------------------------------

TServerResponsePtr TCommandTEF::HandleAdministrativo(const json::object& params) {
  const std::string operation = JStr(params, "operation");
  if (Blank(operation)) return Refusal("tef.administrativo: operation obrigatório");
  const TTefTenant tenant = ExtractTenantContext(params);
  Logger().Info("[TEF] Administrativo | op=" + LogValue(operation) + " | terminal=" + LogValue(tenant.TerminalID));
  return ProxyResultToResponse(Proxy(params).Administrativo(operation, tenant));
}

TServerResponsePtr TCommandTEF::HandleHealth(const json::object& params) {
  return ProxyResultToResponse(Proxy(params).Health());
}

TServerResponsePtr TCommandTEF::HandleRecuperar(const json::object& params) {
  const int64_t cod = ParamInt64(params, "cod");
  if (cod <= 0) return Refusal("tef.recuperar: cod obrigatório");
  // Not caught: a failing read reaches the router.
  const json::array rows = ExecuteQuery(kSqlLerParaRecuperar, {"emp", CurrentCompanyID, "cod", cod});
  if (rows.empty()) return Refusal(fmt::format("tef.recuperar: transação não encontrada (cod={})", cod));
  const std::string txn = JStr(rows[0].as_object(), "transaction_id");
  const std::string statusBanco = JStr(rows[0].as_object(), "status");

  json::object data;
  data["cod"] = cod;
  if (txn.empty()) {
    // The proxy never accepted it: there is nothing to ask.
    data["status_banco"] = statusBanco;
    data["status_fenzor"] = "";
    data["sincronizado"] = false;
    data["pode_confirmar"] = false;
    data["pode_desfazer"] = false;
    return Ok("Transação não chegou ao Fenzor — status: " + statusBanco, std::move(data));
  }

  Logger().Info(fmt::format("[TEF] Recuperando | cod={} | txn={} | banco={}", cod, LogValue(txn), statusBanco));
  const TTefProxyResult r = Proxy(params).ConsultarTransacao(txn);
  std::string statusFenzor;
  bool sincronizado = false;
  bool autorizada = false;
  if (r.RequiresRecovery) {
    statusFenzor = "unknown";
    UpdateTefStatus(cod, "unknown", txn, r.Message, true, TUpdateTimestampKind::utkNone);
    sincronizado = true;
  } else if (r.Success) {
    statusFenzor = ToLower(r.TransactionStatus);
    autorizada = statusFenzor == "authorized";
    if (statusFenzor != statusBanco) {
      UpdateTefStatus(cod, statusFenzor, txn, "", false, StampFor(statusFenzor));
      Logger().Info(fmt::format("[TEF] Recuperar: banco {} → {}", statusBanco, statusFenzor));
    } else {
      Logger().Info("[TEF] Recuperar: banco já atualizado (" + statusFenzor + ")");
    }
    sincronizado = true;
  } else {
    statusFenzor = "not_found_in_fenzor";
  }

  data["transaction_id"] = txn;
  data["status_banco"] = statusBanco;
  data["status_fenzor"] = statusFenzor;
  data["sincronizado"] = sincronizado;
  data["pode_confirmar"] = autorizada;
  data["pode_desfazer"] = autorizada;
  return Ok("Recuperação concluída", std::move(data));
}

}  // namespace velmar
