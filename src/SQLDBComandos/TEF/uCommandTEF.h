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
// request's "fenzor_url" (each terminal names its own proxy), else the
// loopback default. Every proxy call may wait long: the module runs on the
// outside-call pool.

#include "SQLDBComandos/TEF/uProxyTEF.h"
#include "SQLDBComandos/uCommandBase.h"

#include <cstdint>
#include <memory>
#include <string>

namespace velmar {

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
  TServerResponsePtr HandleHealth(const json::object& params);
  TServerResponsePtr HandleRecuperar(const json::object& params);
  // History, settings and diagnostics (uCommandTEFConfig.cpp).
  TServerResponsePtr HandleHistorico(const json::object& params);
  TServerResponsePtr HandleConfigObter(const json::object& params);
  TServerResponsePtr HandleConfigSalvar(const json::object& params);
  TServerResponsePtr HandleDiagnostico(const json::object& params);

  // The proxy of this request, made on first use with the request's address.
  TProxyTEF& Proxy(const json::object& params);

  struct TTefRow {
    int64_t Cod = 0;
    std::string Status;
    std::string TransactionID;
    double Valor = 0;
  };
  // Never raise: a failing statement is logged and reads as not found / 0.
  bool FindByIdempotency(const std::string& key, TTefRow& row);
  int64_t FindByTransactionId(const std::string& transactionId);
  int64_t InsertTefTransacao(const std::string& key, const std::string& terminal, const std::string& operation,
                             const std::string& paymentType, int64_t amountCents, int32_t installments);
  void UpdateTefStatus(int64_t cod, const std::string& status, const std::string& transactionId,
                       const std::string& errorMessage, bool requiresRecovery, TUpdateTimestampKind stamp);

  // Confirm, reverse and cancel differ only in these.
  struct TFinishAction;
  TServerResponsePtr FinishTransaction(const TFinishAction& action, const json::object& params);

  std::unique_ptr<TProxyTEF> FProxy;
};

}  // namespace velmar
