#pragma once
// Module "pixconfig": per company (config.pix_configuracao, one row per
// company), the PIX receiver placed in the static PIX codes of the monthly
// charges and the SMTP account they are e-mailed through, and a test e-mail
// that checks that account.
//
// The SMTP password is a secret: it is never answered ("pixconfig.obter"
// gives it empty), and saving an empty or masked password keeps the stored
// one. Saving needs the settings right: the PIX key decides where customers
// pay. The test runs curl (uEnvioEmail), so the module runs on the
// outside-call pool.

#include "SQLDBComandos/uCommandBase.h"

#include <string>
#include <string_view>

namespace velmar {

class TCommandPixConfig : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  // A password field as a settings screen sends it back unchanged: empty,
  // or only mask characters ("*", "•").
  static bool SenhaMascarada(std::string_view senha);

 private:
  TServerResponsePtr Obter(const json::object& params);
  TServerResponsePtr Salvar(const json::object& params);
  TServerResponsePtr Testar(const json::object& params);
};

}  // namespace velmar
