#pragma once
// Bank-statement reconciliation: module "conciliacao". The client reads the
// bank's statement file and sends its transactions ("dtposted", "trnamt",
// "memo", ...); the server compares them with the ledger entries of one
// account, imports them as confirmed entries and confirms entries chosen by
// the client.

#include "SQLDBComandos/uCommandBase.h"

#include <string>

namespace velmar {

class TCommandConciliacao : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  TServerResponsePtr ProcessComparar(const json::object& params);
  TServerResponsePtr ProcessImportar(const json::object& params);
  TServerResponsePtr ProcessConciliar(const json::object& params);
};

// The greedy one-to-one matching of statement transactions with ledger
// entries (rows with "dtalnc", "vlr", "tiplnc"), in the order given: a
// transaction takes the first unused entry of the same day (the first ten
// characters of the entry's date equal "dtposted"), the same direction ("C"
// for an amount of 0 or more) and an amount within 0.005. Elements that are
// not objects take no part.
struct TConciliacaoResultado {
  json::array Matches, SomenteBanco, SomenteSistema;
};
TConciliacaoResultado CompararExtrato(const json::array& transacoes, const json::array& lancamentos);

}  // namespace velmar
