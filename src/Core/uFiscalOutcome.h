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

}  // namespace velmar
