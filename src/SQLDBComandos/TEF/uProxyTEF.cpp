/*
 * Turns each card-terminal operation into a JSON body and a path, sends it through DoPost or
 * DoGet, and folds the outcome into one TTefProxyResult. DoPost hands the reply to ParseResponse
 * whatever the HTTP status, while DoGet parses a 200 as the answer and a 404 just to look for
 * "not_found". The two differ most on failure: a decisive POST with no readable answer becomes
 * undetermined, whereas a failed GET stays a plain failure because asking changes nothing. The
 * object holds just the base URL and the long read time-out, so calls share no changing state.
 */
#include "SQLDBComandos/TEF/uProxyTEF.h"

#include "Core/uHttpClient.h"
#include "Core/uJsonBounded.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/TEF/uTefAmount.h"
#include "SQLDBComandos/uEventoNaTransacao.h"
#include "uLogger.h"

#include <fmt/format.h>

namespace velmar {

namespace {

// The same constant feeds StartDeadlineMs, so the real connect wait and the deadline callers
// compute stay in step.
constexpr long kPostConnectTimeoutMs = TEF_POST_CONNECT_TIMEOUT_MS;
constexpr long kGetConnectTimeoutMs = 5000;
constexpr long kHealthTimeoutMs = 5000;
constexpr size_t kLogOkChars = 300;
constexpr size_t kLogErrorChars = 500;

const char* const kPathTransacoes = "/api/v1/tef/transactions";
const char* const kPathAdministrativo = "/api/v1/tef/administrative";
const char* const kPathHealth = "/health";

// The cast to unsigned char matters: bytes of accented text are negative where char is signed and
// would otherwise compare below 33 and be cut.
std::string CutBase(std::string_view url) {
  while (!url.empty() && static_cast<unsigned char>(url.back()) < 33) url.remove_suffix(1);
  return url.empty() ? std::string(kFenzorDefaultBase) : std::string(url);
}

// Start and administrative calls nest this object under "tenant", while confirm uses it as the
// body itself, so its keys appear at two different levels.
json::object TenantObject(const TTefTenant& t) {
  json::object o;
  o["tenant_id"] = t.TenantID;
  o["estabelecimento_id"] = t.EstabelecimentoID;
  o["terminal_id"] = t.TerminalID;
  return o;
}

const char* const kMsgSemConexao = "Fenzor indisponível: sem conexão com o proxy TEF";
const char* const kMsgSemResposta = "Fenzor sem resposta: resultado desconhecido";
const char* const kMsgConsultaSemResposta = "Fenzor indisponível: sem resposta do proxy TEF";

// An outcome that may have happened: the proxy got the request (or may have)
// and no readable answer came back.
void Undetermined(TTefProxyResult& r, std::string message) {
  // Status and TransactionID are left as they were, so after a transport failure Status is empty;
  // the outcome shows in RequiresRecovery and TransactionStatus.
  r.Success = false;
  r.RequiresRecovery = true;
  r.TransactionStatus = "unknown";
  r.Message = std::move(message);
}

// A call the proxy never saw: refused by the proxy's share of the
// outside-call pool (named as it is), else no connection.
std::string BusyOr(const EHttpNotSent& e, const char* otherwise) {
  return dynamic_cast<const EHttpBusy*>(&e) ? e.what() : otherwise;
}

// With the defaults a start gets 10000 + 120000 = 130000 ms in total, the same figure as
// StartDeadlineMs, and a confirm gets 10000 + 15000 = 25000 ms.
THttpOptions Options(long connectMs, long readMs) {
  THttpOptions opt;
  opt.ConnectTimeoutMs = connectMs;
  // The read time-out starts once connected; the total covers both.
  opt.TotalTimeoutMs = connectMs + readMs;
  // A redirect comes back as an ordinary response instead of sending the request on to another
  // address.
  opt.FollowRedirects = false;
  return opt;
}

}  // namespace

// Zero or a negative time-out falls back to 120000 ms, so the total computed in Options stays
// above the connect time alone.
TProxyTEF::TProxyTEF(std::string_view fenzorUrl, long longReadTimeoutMs)
    : FFenzorURL(CutBase(fenzorUrl)), FLongReadTimeoutMs(longReadTimeoutMs > 0 ? longReadTimeoutMs : TEF_TIMEOUT_MS) {}

std::string TProxyTEF::TransactionPath(const std::string& transactionId, std::string_view suffix) {
  // One path segment: an id holding "/", "?" or ".." cannot reach another
  // path of the proxy. Dots are escaped as well: the HTTP client would
  // otherwise resolve an id that is exactly "." or ".." as a dot segment.
  std::string path = std::string(kPathTransacoes) + "/";
  // Dots are replaced after UrlEncode, since escaping first would turn the "%" of "%2E" into
  // "%25". An id of ".." with suffix "/confirm" ends in "/%2E%2E/confirm".
  for (char ch : UrlEncode(transactionId)) {
    if (ch == '.')
      path += "%2E";
    else
      path += ch;
  }
  // The suffix goes in unescaped, because its "/" has to remain a path separator.
  path.append(suffix);
  return path;
}

std::string TProxyTEF::InicioBody(const TTefInicio& in) {
  json::object payment;
  payment["type"] = in.PaymentType;
  payment["installments"] = in.Installments;
  json::object body;
  body["idempotency_key"] = in.IdempotencyKey;
  body["operation"] = in.Operation;
  // 1050 cents become the number 10.5; TefJsonText then writes it without an exponent, which holds
  // for large amounts such as 100000.0 too.
  body["amount"] = TefAmountJSON(in.AmountCents);
  body["reference"] = in.Reference;
  body["payment"] = std::move(payment);
  body["tenant"] = TenantObject(in.Tenant);
  return TefJsonText(body);
}

// Uses the long read time-out and is decisive: a lost reply leaves the charge unknown, to be
// looked up by the idempotency key, since no transaction id has come back yet.
TTefProxyResult TProxyTEF::IniciarTransacao(const TTefInicio& inicio) {
  return DoPost(kPathTransacoes, InicioBody(inicio), FLongReadTimeoutMs, true);
}

TTefProxyResult TProxyTEF::ConsultarTransacao(const std::string& transactionId) {
  return DoGet(TransactionPath(transactionId), TEF_TIMEOUT_RAPIDO_MS);
}

TTefProxyResult TProxyTEF::ConsultarPorIdempotencia(const std::string& idempotencyKey, const std::string& reference) {
  // Both values are escaped so that a "&" or "=" inside them stays part of the value and cannot
  // start another parameter.
  const std::string path = std::string(kPathTransacoes) + "?idempotency_key=" + UrlEncode(idempotencyKey) +
                           "&reference=" + UrlEncode(reference);
  return DoGet(path, TEF_TIMEOUT_RAPIDO_MS);
}

TTefProxyResult TProxyTEF::ConfirmarTransacao(const std::string& transactionId, const TTefTenant& tenant) {
  json::object body = TenantObject(tenant);
  // Sent as an empty object, "{}", not as null.
  body["pdc_config"] = json::object();
  return DoPost(TransactionPath(transactionId, "/confirm"), TefJsonText(body), TEF_TIMEOUT_RAPIDO_MS, true);
}

TTefProxyResult TProxyTEF::DesfazerTransacao(const std::string& transactionId, const std::string& reason) {
  json::object body;
  body["transaction_id"] = transactionId;
  body["reason"] = reason;
  // Reverse waits as long as a start does, unlike confirm and cancel, which use the quick
  // time-out.
  return DoPost(TransactionPath(transactionId, "/reverse"), TefJsonText(body), FLongReadTimeoutMs, true);
}

TTefProxyResult TProxyTEF::CancelarTransacao(const std::string& transactionId, const std::string& reason) {
  json::object body;
  body["transaction_id"] = transactionId;
  body["reason"] = reason;
  return DoPost(TransactionPath(transactionId, "/cancel"), TefJsonText(body), TEF_TIMEOUT_RAPIDO_MS, true);
}

TTefProxyResult TProxyTEF::Administrativo(const std::string& operation, const TTefTenant& tenant) {
  json::object body;
  body["operation"] = operation;
  body["tenant"] = TenantObject(tenant);
  // Not decisive, so a lost or unreadable reply is a plain failure; RequiresRecovery is set here
  // just when the proxy itself answers "unknown".
  return DoPost(kPathAdministrativo, TefJsonText(body), TEF_TIMEOUT_RAPIDO_MS, false);
}

// Success needs HTTP 200 and a JSON object whose status is "ok"; a bare 200 with an empty body
// counts as failure.
TTefProxyResult TProxyTEF::Health() { return DoGet(kPathHealth, kHealthTimeoutMs); }

// Once the request may have left, anything thrown inside the try block, even by logging or
// parsing, lands in the general handler and makes a decisive call undetermined.
TTefProxyResult TProxyTEF::DoPost(const std::string& path, const std::string& body, long readTimeoutMs, bool decisive) {
  TTefProxyResult r;
  const std::string url = FFenzorURL + path;
  Logger().Info("[TEF] Proxy POST → " + LogValue(url));
  try {
    THttpOptions opt = Options(kPostConnectTimeoutMs, readTimeoutMs);
    opt.Headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    TEventoNaTransacao::EnvioSaindo();
    const THttpResponse resp = HttpPost(url, body, opt);
    if (resp.Status >= 400)
      Logger().Error(fmt::format("[TEF] HTTP ERRO {} | url={} | body={}", resp.Status, LogValue(url),
                                 Utf8Prefix(resp.Body, kLogErrorChars)));
    else
      Logger().Info(fmt::format("[TEF] HTTP OK {} | url={} | body={}", resp.Status, LogValue(url),
                                Utf8Prefix(resp.Body, kLogOkChars)));
    // Error statuses are parsed too. HTTP 500 with an HTML page leaves Status empty and turns
    // undetermined below, while HTTP 400 with {"status":"error"} is the proxy's own refusal and
    // stays a failure.
    r = ParseResponse(resp.Body, resp.Status);
    // No status read means no readable answer (empty, not JSON, not an
    // object): the proxy may have done what it was asked.
    if (decisive && !r.Success && !r.RequiresRecovery && r.Status.empty()) {
      Logger().Warning("[TEF] Resposta ilegível do Fenzor — resultado desconhecido: " + r.Message);
      // The message is passed by value, so the parse error text is copied before the result is
      // changed.
      Undetermined(r, r.Message);
    }
  } catch (const EHttpNotSent& e) {
    // Handled ahead of std::exception so that an unsent request fails plainly and may be tried
    // again, instead of being reported as unknown.
    r = TTefProxyResult{};
    r.Message = BusyOr(e, kMsgSemConexao);
    if (!IsBusyRefusal(e))
      Logger().Error("[TEF] HTTP FALHOU (não enviado) | url=" + LogValue(url) + " | erro=" + e.what());
  } catch (const std::exception& e) {
    // Starting from a blank result drops whatever was set before the exception, so no earlier
    // Success can survive.
    r = TTefProxyResult{};
    // An answer stopped at the reply budget names the ceiling that stopped it.
    std::string message = kMsgSemResposta;
    if (dynamic_cast<const EHttpBodyCut*>(&e)) message += std::string(" (") + e.what() + ")";
    if (decisive)
      Undetermined(r, message);
    else
      r.Message = message;
    Logger().Error("[TEF] HTTP FALHOU | url=" + LogValue(url) + " | erro=" + e.what());
  }
  Logger().Info("[TEF] Proxy POST FIM | path=" + LogValue(path) + " | ok=" + (r.Success ? "TRUE" : "FALSE") +
                " | txn=" + LogValue(r.TransactionID) + " | txn_status=" + LogValue(r.TransactionStatus));
  return r;
}

TTefProxyResult TProxyTEF::DoGet(const std::string& path, long readTimeoutMs) {
  const std::string url = FFenzorURL + path;
  Logger().Info("[TEF] Proxy GET → " + LogValue(url));
  TTefProxyResult r;
  try {
    THttpOptions opt = Options(kGetConnectTimeoutMs, readTimeoutMs);
    opt.Headers = {{"Accept", "application/json"}};
    const THttpResponse resp = HttpGet(url, opt);
    // Any other status, including 201 or 204, is reported as unavailable without its body being
    // interpreted.
    if (resp.Status == 200) return ParseResponse(resp.Body, 200);
    Logger().Error(fmt::format("[TEF] GET HTTP {} | url={} | body={}", resp.Status, LogValue(url),
                               Utf8Prefix(resp.Body, kLogErrorChars)));
    r.Message = fmt::format("Fenzor indisponível: HTTP {}", resp.Status);
    if (resp.Status == 404) {
      // Only the proxy's own word counts: a 404 of another server (or of a
      // proxy without this query) says nothing about the transaction.
      const TTefProxyResult answer = ParseResponse(resp.Body, 200);
      // {"status":"not_found"} sets NotFound, while {"detail":"Not Found"} has no status, reads as
      // "error" and stays a plain failure. Only NotFound and the message change; Status remains
      // empty in the returned result.
      if (answer.Status == "not_found") {
        r.NotFound = true;
        r.Message = "Transação não encontrada no Fenzor";
      }
    }
  } catch (const EHttpNotSent& e) {
    if (!IsBusyRefusal(e))
      Logger().Error("[TEF] GET FALHOU (não enviado) | url=" + LogValue(url) + " | erro=" + e.what());
    r.Message = BusyOr(e, kMsgSemConexao);
  } catch (const std::exception& e) {
    Logger().Error("[TEF] GET FALHOU | url=" + LogValue(url) + " | erro=" + e.what());
    // RequiresRecovery stays false: the failed query gives no verdict on the transaction, and what
    // the caller knew before still holds.
    r.Message = kMsgConsultaSemResposta;
    if (dynamic_cast<const EHttpBodyCut*>(&e)) r.Message += std::string(" (") + e.what() + ")";
  }
  return r;
}

TTefProxyResult TProxyTEF::ParseResponse(const std::string& body, long httpStatus) {
  TTefProxyResult r;
  if (Trim(body).empty()) {
    r.Message = fmt::format("Fenzor retornou body vazio (HTTP {})", httpStatus);
    return r;
  }
  try {
    TCountedJson counted;  // the parse counts with the line's reads
    const json::value parsed = counted.Parse(body);
    const json::object* reply = parsed.if_object();
    if (!reply) {
      r.Message = "Resposta inválida do Fenzor (não é JSON object)";
      return r;
    }
    // The default "error" gives an object without a status a non-empty Status, which DoPost takes
    // as a readable answer and so as a refusal, not as undetermined.
    r.Status = JStr(*reply, "status", "error");
    r.Message = JStr(*reply, "message");
    if (r.Message.empty()) r.Message = JStr(*reply, "detail");

    // Tested before the HTTP status, so a 500 carrying "unknown" is not mistaken for a failure.
    // This branch goes on to the data block, keeping the transaction id needed for a later query;
    // the refusals return before it.
    if (r.Status == "unknown") {
      // Whatever the HTTP status: the charge may or may not have happened.
      r.RequiresRecovery = JBool(*reply, "requires_recovery", true);
      r.TransactionStatus = "unknown";
      Logger().Warning("[TEF] Proxy: estado UNKNOWN recebido — requer recuperação");
    } else if (httpStatus == 423) {
      r.Message = "Terminal ocupado: " + r.Message;
      return r;
    } else if (httpStatus >= 400) {
      r.Message = fmt::format("Fenzor HTTP {}: {}", httpStatus, r.Message);
      return r;
    } else if (r.Status == "ok") {
      r.Success = true;
    } else {
      r.Message = "Fenzor retornou status=" + r.Status + ": " + r.Message;
      return r;
    }

    if (const json::object* data = JObj(*reply, "data")) {
      r.Data = *data;
      if (JHas(*data, "transaction_id")) r.TransactionID = JStr(*data, "transaction_id");
      // A status inside data replaces the "unknown" set above, though RequiresRecovery keeps its
      // value. The JHas test leaves "unknown" in place when data has no status.
      if (JHas(*data, "status")) r.TransactionStatus = JStr(*data, "status");
    }
  } catch (const std::exception& e) {
    // A fresh result is returned because r may already be half filled, even with Success true; its
    // empty Status is what DoPost recognises as unreadable.
    TTefProxyResult failed;
    failed.Message = std::string("Erro ao parsear resposta do Fenzor: ") + e.what();
    return failed;
  }
  return r;
}

}  // namespace velmar
