#include "Core/uFiscalOutcome.h"

namespace velmar {

TFiscalOutcome FiscalOutcome(const TFiscalChamada& chamada, int32_t cStat) {
  if (!chamada.Enviada) return TFiscalOutcome::NaoEnviado;
  // A gateway's or the service's own failure: the authority may have been
  // reached before it, whatever the page says.
  if (!chamada.Respondida || chamada.HttpStatus >= 500 || !chamada.Lida) return TFiscalOutcome::Desconhecido;
  return cStat > 0 ? TFiscalOutcome::Respondido : TFiscalOutcome::Desconhecido;
}

const char* FiscalOutcomeName(TFiscalOutcome outcome) {
  switch (outcome) {
    case TFiscalOutcome::NaoEnviado: return "não enviado";
    case TFiscalOutcome::Respondido: return "respondido";
    case TFiscalOutcome::Desconhecido: return "desconhecido";
  }
  return "?";
}

}  // namespace velmar
