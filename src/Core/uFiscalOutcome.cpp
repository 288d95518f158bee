/*
 * Turns the authority's numeric code and the transport's facts into one decision per kind of call.
 * CodigoAutoridade groups the codes, DecisaoDoTipo applies what is particular to a kind, and the
 * two-argument DecisaoFiscal adds the shared refusal rule for what that leaves open. The longer
 * overloads judge the transport first through FiscalOutcome and reach the code only when an answer
 * was read. Nothing here keeps state, so a result depends on the arguments alone.
 */
#include "Core/uFiscalOutcome.h"

namespace velmar {

TFiscalOutcome FiscalOutcome(const TFiscalChamada& chamada, int32_t cStat) {
  // Tested first: when nothing left, the other fields and cStat are not looked at.
  if (!chamada.Enviada) return TFiscalOutcome::NaoEnviado;
  // A gateway's or the service's own failure: the authority may have been
  // reached before it, whatever the page says.
  if (!chamada.Respondida || chamada.HttpStatus >= 500 || !chamada.Lida) return TFiscalOutcome::Desconhecido;
  // The HTTP status alone proves nothing: a 400 with a code counts as answered, a 200 with cStat 0
  // does not.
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

// Codes listed by number win over the range rule at the end, so 204 is Duplicidade and not
// Rejeicao, and 999 is SemSituacao.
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
  // Codes such as 102 and 136 land in SemSituacao, and 539, 563 and 573 in Rejeicao. DecisaoDoTipo
  // therefore has to compare those by number, as their group does not tell them apart.
  return cStat < 200 ? C::SemSituacao : C::Rejeicao;
}

// Evento is left out, so 135 does not pass here even though DecisaoFiscal gives Registrada for it
// on a Consulta.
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

namespace {

// The codes a kind of call decides with, before the rule shared by all:
// a refusal from 200 up, nothing below.
bool DecisaoDoTipo(TChamadaFiscal chamada, int32_t cStat, TDecisaoFiscal& decisao) {
  using D = TDecisaoFiscal;
  using C = TCodigoAutoridade;
  // Returning false leaves decisao untouched and hands the code to the shared rule in
  // DecisaoFiscal; returning true makes the decision final.
  const C codigo = CodigoAutoridade(cStat);
  switch (chamada) {
    // Code 539 counts as a duplicate only for Retomada; for Emissao it returns false and ends as
    // Recusada.
    case TChamadaFiscal::Emissao:
    case TChamadaFiscal::Retomada:
      if (codigo == C::Autorizado)
        decisao = D::Autorizada;
      else if (codigo == C::Denegado)
        decisao = D::Denegada;
      else if (codigo == C::Duplicidade)
        decisao = D::Duplicada;
      else if (cStat == 539 && chamada == TChamadaFiscal::Retomada)
        decisao = D::Duplicada;
      else
        return false;
      return true;
    case TChamadaFiscal::Consulta:
      // This case returns true on every path, so the shared refusal rule never applies to a query:
      // 204 gives Desconhecida here, but Recusada for a Carta.
      switch (codigo) {
        case C::Autorizado: decisao = D::Autorizada; return true;
        case C::Cancelado: decisao = D::Cancelada; return true;
        case C::Encerrado: decisao = D::Encerrada; return true;
        case C::Evento: decisao = D::Registrada; return true;
        case C::Denegado: decisao = D::Denegada; return true;
        case C::NaoConsta: decisao = D::NaoConsta; return true;
        default: break;
      }
      // A query the authority refused says nothing of the document.
      decisao = D::Desconhecida;
      return true;
    case TChamadaFiscal::Cancelamento:
      if (codigo == C::Evento || codigo == C::Cancelado)
        decisao = D::Registrada;
      else if (cStat == 573)
        decisao = D::Duplicada;
      else
        return false;
      return true;
    // A code of another kind's state is no success here: 101 returns false and, being below 200,
    // ends as Desconhecida.
    case TChamadaFiscal::Encerramento:
      if (codigo == C::Evento || codigo == C::Encerrado)
        decisao = D::Registrada;
      else if (cStat == 573)
        decisao = D::Duplicada;
      else
        return false;
      return true;
    case TChamadaFiscal::Carta:
    case TChamadaFiscal::Manifestacao:
      if (cStat == 135 || cStat == 136)
        decisao = D::Registrada;
      else if (cStat == 573)
        decisao = D::Duplicada;
      else
        return false;
      return true;
    // Code 573 has no meaning of its own for this kind and falls through to Recusada, just as 563
    // does for the other sending kinds.
    case TChamadaFiscal::Inutilizacao:
      if (cStat == 102)
        decisao = D::Inutilizada;
      else if (cStat == 563)
        decisao = D::Duplicada;
      else
        return false;
      return true;
  }
  return false;
}

}  // namespace

TDecisaoFiscal DecisaoFiscal(TChamadaFiscal chamada, int32_t cStat) {
  TDecisaoFiscal decisao = TDecisaoFiscal::Desconhecida;
  if (DecisaoDoTipo(chamada, cStat, decisao)) return decisao;
  // From 200 up a code refuses the request, but for the service's own
  // failures in that range (656, 678, 999) and "not there" (217), which a
  // send still in flight may yet change; below 200 a code tells a state.
  using C = TCodigoAutoridade;
  const C codigo = CodigoAutoridade(cStat);
  // For an Emissao, 539 is Rejeicao and so refused, while 656 and 1000 stay Desconhecida. For a
  // Cancelamento, 204 and 205 are refused too, since their groups are not excluded here.
  const bool recusa = cStat >= 200 && codigo != C::SemSituacao && codigo != C::NaoConsta && codigo != C::Nenhum;
  return recusa ? TDecisaoFiscal::Recusada : TDecisaoFiscal::Desconhecida;
}

// The transport is judged before the code, so a code carried by an HTTP 503 answer decides
// nothing.
TDecisaoFiscal DecisaoFiscal(TChamadaFiscal chamada, const TFiscalChamada& transporte, int32_t cStat) {
  switch (FiscalOutcome(transporte, cStat)) {
    case TFiscalOutcome::NaoEnviado:
      return chamada == TChamadaFiscal::Retomada ? TDecisaoFiscal::Desconhecida : TDecisaoFiscal::NaoEnviada;
    case TFiscalOutcome::Desconhecido: return TDecisaoFiscal::Desconhecida;
    case TFiscalOutcome::Respondido: break;
  }
  return DecisaoFiscal(chamada, cStat);
}

TDecisaoFiscal DecisaoFiscal(TChamadaFiscal chamada, const TFiscalChamada& transporte, int32_t cStat, bool retomada) {
  const TDecisaoFiscal decisao = DecisaoFiscal(chamada, transporte, cStat);
  // Only NaoEnviada is changed; a decision drawn from an answer passes through as it is. For the
  // kind Retomada the flag makes no difference, as the inner call has already given Desconhecida.
  return retomada && decisao == TDecisaoFiscal::NaoEnviada ? TDecisaoFiscal::Desconhecida : decisao;
}

// Of the kinds of call, only Consulta can produce NaoConsta; 217 on the others is already
// Desconhecida.
bool DecisaoMantemMarca(TDecisaoFiscal decisao) {
  return decisao == TDecisaoFiscal::Desconhecida || decisao == TDecisaoFiscal::NaoConsta;
}

const char* ChamadaFiscalName(TChamadaFiscal chamada) {
  switch (chamada) {
    case TChamadaFiscal::Emissao: return "emissão";
    case TChamadaFiscal::Retomada: return "retomada";
    case TChamadaFiscal::Consulta: return "consulta";
    case TChamadaFiscal::Cancelamento: return "cancelamento";
    case TChamadaFiscal::Encerramento: return "encerramento";
    case TChamadaFiscal::Carta: return "carta de correção";
    case TChamadaFiscal::Inutilizacao: return "inutilização";
    case TChamadaFiscal::Manifestacao: return "manifestação";
  }
  return "?";
}

const char* DecisaoFiscalName(TDecisaoFiscal decisao) {
  switch (decisao) {
    case TDecisaoFiscal::NaoEnviada: return "não enviada";
    case TDecisaoFiscal::Desconhecida: return "desconhecida";
    case TDecisaoFiscal::Autorizada: return "autorizada";
    case TDecisaoFiscal::Denegada: return "denegada";
    case TDecisaoFiscal::Duplicada: return "duplicada";
    case TDecisaoFiscal::Recusada: return "recusada";
    case TDecisaoFiscal::Registrada: return "registrada";
    case TDecisaoFiscal::Cancelada: return "cancelada";
    case TDecisaoFiscal::Encerrada: return "encerrada";
    case TDecisaoFiscal::Inutilizada: return "inutilizada";
    case TDecisaoFiscal::NaoConsta: return "não consta";
  }
  // Reached only by a value that is none of the enumerators, as each of them returns above.
  return "?";
}

}  // namespace velmar
