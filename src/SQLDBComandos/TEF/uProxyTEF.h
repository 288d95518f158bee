#pragma once
// The client of the Fenzor TEF proxy, the service on the shop's machine that
// drives the card terminals. The server asks it to start, query, confirm,
// reverse or cancel a card transaction, to run an administrative operation
// or to report its health; every operation is one HTTP request (a new
// connection each time, fixed connect and read time-outs, no redirects) and
// comes back as one TTefProxyResult. No operation raises: a transport
// failure, an unreadable reply or a refusal is a result with Success false
// and a message.
//
// Start, confirm, reverse and cancel move money: when their request may have
// reached the proxy but no readable answer came back (time-out, connection
// reset, empty or broken reply) the outcome is undetermined, never a
// failure. Only a request that provably never left, or the proxy's own
// refusal, fails. Messages never name the proxy's address.
//
//   TProxyTEF proxy(base);
//   TTefProxyResult r = proxy.ConsultarTransacao(transactionId);
//   if (r.RequiresRecovery) ...  // outcome unknown: query again later
//
// Request bodies hold no secret, so they and the proxy's replies (cut short)
// are logged. A transaction id is sent as one escaped path segment.

#include "Core/uJson.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmar {

inline constexpr const char* kFenzorDefaultBase = "http://127.0.0.1:8002";

// Read time-outs of the long operations (start, reverse) and the quick ones.
inline constexpr long TEF_TIMEOUT_MS = 120000;
inline constexpr long TEF_TIMEOUT_RAPIDO_MS = 15000;
// Connect time-out of the requests sent with POST (those that move money,
// the administrative ones).
inline constexpr long TEF_POST_CONNECT_TIMEOUT_MS = 10000;

struct TTefProxyResult {
  bool Success = false;
  std::string Status;  // the reply's top-level "status"
  std::string Message;
  std::string TransactionID;         // data's "transaction_id"
  std::string TransactionStatus;     // data's "status", or "unknown"
  bool RequiresRecovery = false;     // outcome undetermined: query it later
  bool NotFound = false;             // the proxy answered that it knows no such transaction
  std::optional<json::object> Data;  // a copy of the reply's "data" object
};

// The tenant values the proxy keys its work by.
struct TTefTenant {
  std::string TenantID;
  std::string EstabelecimentoID;
  std::string TerminalID;
};

struct TTefInicio {
  std::string IdempotencyKey;
  TTefTenant Tenant;
  std::string Operation;
  std::string PaymentType;
  int64_t AmountCents = 0;
  int32_t Installments = 1;
  std::string Reference;
};

class TProxyTEF {
 public:
  // Trailing blanks and control characters are cut; nothing left gives the
  // proxy at port 8002 of the loopback interface. A trailing "/" stays.
  // `longReadTimeoutMs` is the read time-out of start and reverse.
  explicit TProxyTEF(std::string_view fenzorUrl, long longReadTimeoutMs = TEF_TIMEOUT_MS);

  const std::string& BaseUrl() const { return FFenzorURL; }
  // How long after it was sent a start may still be charged: the connect
  // time-out and the longer of `readTimeoutMs` and the proxy's own bound for
  // a start (TEF_TIMEOUT_MS). A client that gives up sooner does not make
  // the proxy stop: a customer at the pinpad may still approve.
  static constexpr long StartDeadlineMs(long readTimeoutMs) {
    return TEF_POST_CONNECT_TIMEOUT_MS + std::max(readTimeoutMs, TEF_TIMEOUT_MS);
  }
  // The same for this client's read time-out.
  long StartDeadlineMs() const { return StartDeadlineMs(FLongReadTimeoutMs); }

  TTefProxyResult IniciarTransacao(const TTefInicio& inicio);
  TTefProxyResult ConsultarTransacao(const std::string& transactionId);
  // The transaction the proxy started for a start request, found by the
  // idempotency key and reference that request carried. NotFound only when
  // the proxy says so (HTTP 404 with status "not_found").
  TTefProxyResult ConsultarPorIdempotencia(const std::string& idempotencyKey, const std::string& reference);
  TTefProxyResult ConfirmarTransacao(const std::string& transactionId, const TTefTenant& tenant);
  TTefProxyResult DesfazerTransacao(const std::string& transactionId, const std::string& reason);
  TTefProxyResult CancelarTransacao(const std::string& transactionId, const std::string& reason);
  TTefProxyResult Administrativo(const std::string& operation, const TTefTenant& tenant);
  TTefProxyResult Health();

  // Reads one reply of the proxy (exposed for tests).
  static TTefProxyResult ParseResponse(const std::string& body, long httpStatus);
  // The start request's body text (exposed for tests).
  static std::string InicioBody(const TTefInicio& inicio);
  // "/api/v1/tef/transactions/" + the escaped id + suffix.
  static std::string TransactionPath(const std::string& transactionId, std::string_view suffix = "");

 private:
  // `decisive`: the request moves money (see the top of this header).
  TTefProxyResult DoPost(const std::string& path, const std::string& body, long readTimeoutMs, bool decisive);
  TTefProxyResult DoGet(const std::string& path, long readTimeoutMs);

  // Fixed at construction.
  const std::string FFenzorURL;
  const long FLongReadTimeoutMs;
};

}  // namespace velmar
