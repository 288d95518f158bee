#pragma once
// Module "tef": card payments through the Fenzor TEF proxy. Every card
// transaction of the company has a row in financeiro.tef_transacao written
// before the proxy is asked to charge, so a repeated "tef.iniciar" with the
// same idempotency key never starts a second charge; each answer of the
// proxy is written back, and an outcome the proxy cannot tell is kept as
// "unknown" with requires_recovery set until "tef.recuperar" settles it.
// The module also keeps the company's TEF settings (financeiro.tef_config)
// and a diagnostic that joins them with the proxy's health report.
//
// The company is always the session's. The proxy's address is the
// company's saved one ("tef.config", default the loopback proxy); a
// request's "fenzor_url" is used only when it is that address, the loopback
// default or one of [TEF] FenzorPermitidos, and never with user information,
// "?" or "#". The saved address must be the loopback default or on that
// list too, when saved and when used.
// Health and diagnostics answer the proxy's known fields only, and any
// failure to reach it as the one "Fenzor indisponível". Every proxy call may
// wait long: the module runs on the outside-call pool.
//
// A charge is never asked for twice. The row is marked requires_recovery
// before any request that moves money leaves; an answer that never came is
// "unknown". A row without a transaction id is recovered by asking the proxy
// for the start request's idempotency key and reference, and a repeated
// "tef.iniciar" of a key whose outcome is open runs that recovery instead of
// starting anything. The proxy knows a start only once it answers it: its
// "not found" settles a row only once the deadline stored with the start has
// passed by the database's clock; until then the charge is in progress. The
// deadline is fixed when the start is recorded and is never shorter than the
// proxy's own bound for a start (TProxyTEF::StartDeadlineMs), whatever the
// company's read time-out then or later.
// A repeated start of a key that failed answers an error, never a success.

#include "SQLDBComandos/TEF/uProxyTEF.h"
#include "SQLDBComandos/uCommandBase.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmar {

// The proxy base of a request, or the refusal (naming no address) of one
// that may not be used: the request's address when it is the saved one, the
// loopback default or a permitted one; else the saved one (blank: the
// loopback default). Neither may carry user information, "?", "#", a
// backslash or blanks, and while `permitted` is not empty the saved one too
// must be the default or one of them.
struct TFenzorAddress {
  std::string Base;
  std::string RefusalText;
};
TFenzorAddress ResolveFenzorAddress(std::string_view requested, std::string_view saved,
                                    const std::vector<std::string>& permitted);
// Whether "tef.config.salvar" may save `url` (already a plain base): any
// address while `permitted` is empty, else the loopback default or one of
// `permitted`. Blank saves the default.
bool FenzorAddressMayBeSaved(std::string_view url, const std::vector<std::string>& permitted);

// Which timestamp a status update stamps.
enum class TUpdateTimestampKind { utkNone, utkAutorizacao, utkConfirmacao, utkCancelamento, utkDesfazimento };

class TCommandTEF : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  // The reply of one proxy result (exposed for tests).
  static TServerResponsePtr ProxyResultToResponse(TTefProxyResult result);
  // Tenant keys at the top level, the empty ones taken from "tenant".
  static TTefTenant ExtractTenantContext(const json::object& params);

 private:
  // Transactions (uCommandTEF.cpp).
  TServerResponsePtr HandleIniciar(const json::object& params);
  TServerResponsePtr HandleStatus(const json::object& params);
  TServerResponsePtr HandleConfirmar(const json::object& params);
  TServerResponsePtr HandleDesfazer(const json::object& params);
  TServerResponsePtr HandleCancelar(const json::object& params);
  TServerResponsePtr HandleAdministrativo(const json::object& params);
  TServerResponsePtr HandleRecuperar(const json::object& params);
  // History, settings, health and diagnostics (uCommandTEFConfig.cpp).
  TServerResponsePtr HandleHealth(const json::object& params);
  TServerResponsePtr HandleHistorico(const json::object& params);
  TServerResponsePtr HandleConfigObter(const json::object& params);
  TServerResponsePtr HandleConfigSalvar(const json::object& params);
  TServerResponsePtr HandleDiagnostico(const json::object& params);

  // Makes the proxy client of this request (see the top of this header);
  // nullptr, or the refusal of an address that may not be used.
  TServerResponsePtr OpenProxy(const json::object& params);
  TProxyTEF& Proxy() { return *FProxy; }

  struct TTefRow {
    int64_t Cod = 0;
    std::string Status;
    std::string TransactionID;
    std::string IdempotencyKey;
    std::string Reference;
    bool RequiresRecovery = false;
    double Valor = 0;
    int64_t DeadlineLeftMs = 0;  // until the start's stored deadline, by the database's clock
  };
  // What asking the proxy about a stored row gave.
  struct TRecovery {
    bool Settled = false;     // the proxy told the outcome (the row now records it)
    bool NotFound = false;    // the proxy never got the start request
    bool InProgress = false;  // not known yet, and the start's time-out has not passed
    std::string ProxyStatus;  // "unknown" when undetermined
    std::string TransactionID;
  };
  static void ReadRow(const json::object& r, TTefRow& row);
  // Never raise: a failing statement is logged and reads as not found
  // (FindByTransactionId: -1).
  bool FindByIdempotency(const std::string& key, TTefRow& row);
  // Raises when the read fails.
  bool FindByCod(int64_t cod, TTefRow& row);
  int64_t FindByTransactionId(const std::string& transactionId);
  int64_t InsertTefTransacao(const TTefInicio& inicio);
  // False when the mark could not be written.
  bool MarkRequiresRecovery(int64_t cod);
  void UpdateTefStatus(int64_t cod, const std::string& status, const std::string& transactionId,
                       const std::string& errorMessage, bool requiresRecovery, TUpdateTimestampKind stamp);
  // Asks the proxy about a row (by transaction id, else by idempotency key
  // and reference) and records what it tells.
  TRecovery Recover(const TTefRow& row);
  // The key of a start running in this process: "<database>:<company>:<key>".
  std::string StartKey(const std::string& idempotencyKey) const;

  // Confirm, reverse and cancel differ only in these.
  struct TFinishAction;
  TServerResponsePtr FinishTransaction(const TFinishAction& action, const json::object& params);

  std::unique_ptr<TProxyTEF> FProxy;
};

}  // namespace velmar
