#pragma once
// How a call that sends a document or an event to the tax authority ended,
// judged from what the HTTP client knows of it. Three outcomes, not two:
//
//   not sent   the request never left: no connection (refused, no route,
//              connect time-out), nothing written, or refused before
//              sending (the service's share of calls was full).
//   answered   the fiscal service's JSON answer was read whole, with an HTTP
//              status below 500, and it carries the authority's code (cStat
//              above 0): authorised, refused, a duplicate, whatever code.
//   unknown    the request left and no code of the authority came back,
//              whatever the transport said: the connection closed or reset
//              after the request was written, the call's time-out after
//              sending, an HTTP 5xx (the service's or a gateway's page, with
//              any body), an empty, unreadable or non-object body (also with
//              status 200), or a readable answer without a code (the service
//              speaking for itself: it may have reached the authority first).
//
// Only the first two give back the document's claim (its transmission mark,
// claim row or pending letter): on an unknown outcome the claim stays, so no
// change lands on a document the authority may hold, and the status query
// (or the next emission, which asks first) settles it with the authority's
// answer.
//
//   TFiscalChamada chamada;
//   TServerResponsePtr reply = client.Post("/cte/enviar", body, &chamada);
//   switch (FiscalOutcome(chamada, cStat)) { ... }

#include <cstdint>

namespace velmar {

// What the HTTP client knows of one call.
struct TFiscalChamada {
  bool Enviada = false;     // the request may have reached the service
  bool Respondida = false;  // an HTTP answer came back whole
  bool Lida = false;        // and its body was the service's JSON object
  long HttpStatus = 0;
};

enum class TFiscalOutcome { NaoEnviado, Respondido, Desconhecido };

// `cStat` is the authority's code read from the answer, 0 when it has none.
TFiscalOutcome FiscalOutcome(const TFiscalChamada& chamada, int32_t cStat);

const char* FiscalOutcomeName(TFiscalOutcome outcome);

// What a code of the authority says of the document it answers about. A
// status query settles a claim left by an unknown outcome only with a code
// that tells a final situation, recorded in the same transaction; any other
// code leaves the outcome unknown and the claim lapsed. An emission acts on
// its code when the service says ok; when the service says it failed and
// still carries a code, only a code that decides the document is acted on.
//
//   code                     meaning          status query      emission, service error
//   100, 150                 Autorizado       settles           settled from the authority
//   101, 151, 155            Cancelado        settles           unknown
//   132                      Encerrado        settles           unknown
//   135                      Evento           a manifest's      unknown
//                                             closing only
//   110, 205, 301, 302, 303  Denegado         settles (denied)  recorded denied
//   204                      Duplicidade      kept              the authority holds it
//   217                      NaoConsta        kept (*)          unknown
//   103, 104, 105            EmProcessamento  kept              unknown (also when ok)
//   108, 109, 656, 678, 999, SemSituacao      kept              unknown
//   any other below 200
//   any other, 200 to 998    Rejeicao         kept              refused
//   none (0), out of range   Nenhum           kept              unknown
//
// (*) "not there" does not settle a send whose outcome is unknown: it may
// still land. The next emission sends the same content again instead.
// A denial is recorded as such, by the status query as by the emission, and
// the claim goes with it: the authority holds the document under its number
// for good, and its recorded situation refuses every change and every send.
enum class TCodigoAutoridade {
  Nenhum,
  Autorizado,
  Cancelado,
  Encerrado,
  Evento,
  Denegado,
  Duplicidade,
  NaoConsta,
  EmProcessamento,
  SemSituacao,
  Rejeicao,
};

TCodigoAutoridade CodigoAutoridade(int32_t cStat);

// A status answer that settles a claim: authorised, cancelled, closed or
// denied.
bool CodigoAssentaSituacao(TCodigoAutoridade codigo);

// An emission answer whose service says it failed: its code is acted on
// (authorised, already held, refused, denied); otherwise the outcome is
// unknown.
bool CodigoDecideEnvio(TCodigoAutoridade codigo);

const char* CodigoAutoridadeName(TCodigoAutoridade codigo);

}  // namespace velmar
