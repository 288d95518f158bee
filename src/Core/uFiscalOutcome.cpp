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

TCodigoAutoridade CodigoAutoridade(int32_t cStat) {
  using C = TCodigoAutoridade;
  switch (cStat) {
    case 100:
    case 150: return C::Autorizado;
    case 101:
    case 151:
    case 155: return C::Cancelado;
    case 132: return C::Encerrado;
    case 135: return C::Evento;
    case 110:
    case 205:
    case 301:
    case 302:
    case 303: return C::Denegado;
    case 204: return C::Duplicidade;
    case 217: return C::NaoConsta;
    case 103:
    case 104:
    case 105: return C::EmProcessamento;
    case 108:
    case 109:
    case 656:
    case 678:
    case 999: return C::SemSituacao;
    default: break;
  }
  if (cStat <= 0 || cStat > 999) return C::Nenhum;
  return cStat < 200 ? C::SemSituacao : C::Rejeicao;
}

bool CodigoAssentaSituacao(TCodigoAutoridade codigo) {
  return codigo == TCodigoAutoridade::Autorizado || codigo == TCodigoAutoridade::Cancelado ||
         codigo == TCodigoAutoridade::Encerrado || codigo == TCodigoAutoridade::Denegado;
}

bool CodigoDecideEnvio(TCodigoAutoridade codigo) {
  using C = TCodigoAutoridade;
  return codigo == C::Autorizado || codigo == C::Duplicidade || codigo == C::Denegado || codigo == C::Rejeicao;
}

const char* CodigoAutoridadeName(TCodigoAutoridade codigo) {
  switch (codigo) {
    case TCodigoAutoridade::Nenhum: return "nenhum";
    case TCodigoAutoridade::Autorizado: return "autorizado";
    case TCodigoAutoridade::Cancelado: return "cancelado";
    case TCodigoAutoridade::Encerrado: return "encerrado";
    case TCodigoAutoridade::Evento: return "evento";
    case TCodigoAutoridade::Denegado: return "denegado";
    case TCodigoAutoridade::Duplicidade: return "duplicidade";
    case TCodigoAutoridade::NaoConsta: return "não consta";
    case TCodigoAutoridade::EmProcessamento: return "em processamento";
    case TCodigoAutoridade::SemSituacao: return "sem situação";
    case TCodigoAutoridade::Rejeicao: return "rejeição";
  }
  return "?";
}

}  // namespace velmar
