#pragma once
// Stateless queries that registration screens use while the user types:
// a postal code (CEP), a CNPJ's check digits and a vehicle plate at the
// paid plate service with the server's own account.

#include "SQLDBComandos/uCommandBase.h"

#include <string>
#include <string_view>

namespace velmar {

// The digits of the text, in order.
std::string LimparNumeros(std::string_view text);

class TCommandGeral : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;
  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

 private:
  TServerResponsePtr ProcessConsultarCep(const json::object& params);
  TServerResponsePtr ProcessValidarCnpj(const json::object& params);
  TServerResponsePtr ProcessConsultarPlaca(const json::object& params);
};

}  // namespace velmar
