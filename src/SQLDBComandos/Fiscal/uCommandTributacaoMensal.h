#pragma once
// Module "tributacaomensal": a company's tax settings per competence month
// (effective Simples Nacional rate, ISS percentage, ISS withholding and the
// period they are valid in), with one history row per save. No NFS-e is
// emitted for a month without them (TCommandNFSe::AplicarConfiguracaoTributaria).
//
// Failures are not caught here: a refused value, a bad competence or a
// database error reaches the client through the router's frame.

#include "SQLDBComandos/uCommandBase.h"

#include <string>

namespace velmar {

// The competence month of a request ("yyyy-mm" or "yyyy-mm-dd" as sent;
// default the current month) as the date text stored ("yyyy-mm-01" for
// "yyyy-mm"). Raises "Competência inválida. Informe no formato AAAA-MM"
// when the text is not 10 characters with "-" at the 5th and 8th.
std::string CompetenciaDaRequisicao(const json::object& params);
// "yyyy-mm-dd" of the last day of the competence's month; raises when the
// year or the month is no number or the month is not 1 to 12.
std::string UltimoDiaDaCompetencia(const std::string& competencia);

class TCommandTributacaoMensal : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  TServerResponsePtr ProcessObter(const json::object& params);
  TServerResponsePtr ProcessListar(const json::object& params);
  TServerResponsePtr ProcessSalvar(const json::object& params);
};

}  // namespace velmar
