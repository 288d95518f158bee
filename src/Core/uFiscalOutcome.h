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

// The kinds of call that read an authority's answer, where they differ in
// what a code decides.
//
//   Emissao        the send of a document (NF-e, NFC-e, CT-e, MDF-e, NFS-e)
//   Retomada       a resend after taking over the lapsed claim of an
//                  unknown outcome: the earlier send may still land, so a
//                  request that never left keeps the claim, lapsed
//   Consulta       the status query of a document
//   Cancelamento   the cancellation of a document
//   Encerramento   the closing of a manifest (MDF-e)
//   Carta          a correction letter (NF-e, CT-e)
//   Inutilizacao   the voiding of a range of numbers
//   Manifestacao   the recipient's manifestation of an incoming NF-e
enum class TChamadaFiscal {
  Emissao,
  Retomada,
  Consulta,
  Cancelamento,
  Encerramento,
  Carta,
  Inutilizacao,
  Manifestacao,
};

// What one answer (or its absence) decides of the document, the event or
// the range it was about. Desconhecida and NaoConsta keep a claim until the
// authority is asked; every other decision gives it back, with its record.
enum class TDecisaoFiscal {
  NaoEnviada,    // the request never left: nothing to settle
  Desconhecida,  // no code, or one that decides nothing: the outcome stays unknown
  Autorizada,    // the document is authorised
  Denegada,      // the document is denied, for good, under its number
  Duplicada,     // the authority already holds a request of this kind: what it was sent first
  Recusada,      // the authority refused the request: nothing recorded
  Registrada,    // the event is registered (cancellation, closing, letter, manifestation)
  Cancelada,     // a status query: the document is cancelled
  Encerrada,     // a status query: the manifest is closed
  Inutilizada,   // the range is voided
  NaoConsta,     // a status query: the authority holds nothing under the key
};

// The one table every call reads: what code `cStat` decides for a call of
// kind `chamada` whose answer was read whole. The wrapper around the code
// (the service's "ok" or "error") never changes it. "-" is Desconhecida.
//
// clang-format off
//   code              Emissao    Retomada   Consulta   Cancelam.  Encerram.  Carta      Inutiliz.  Manifest.
//   100, 150          Autorizada Autorizada Autorizada -          -          -          -          -
//   101, 151, 155     -          -          Cancelada  Registrada -          -          -          -
//   102               -          -          -          -          -          -          Inutiliz.  -
//   110               Denegada   Denegada   Denegada   -          -          -          -          -
//   132               -          -          Encerrada  -          Registrada -          -          -
//   135               -          -          Registrada Registrada Registrada Registrada -          Registrada
//   136               -          -          -          -          -          Registrada -          Registrada
//   204               Duplicada  Duplicada  -          Recusada   Recusada   Recusada   Recusada   Recusada
//   205, 301-303      Denegada   Denegada   Denegada   Recusada   Recusada   Recusada   Recusada   Recusada
//   217               -          -          NaoConsta  -          -          -          -          -
//   539               Recusada   Duplicada  -          Recusada   Recusada   Recusada   Recusada   Recusada
//   563               Recusada   Recusada   -          Recusada   Recusada   Recusada   Duplicada  Recusada
//   573               Recusada   Recusada   -          Duplicada  Duplicada  Duplicada  Recusada   Duplicada
//   656, 678, 999     -          -          -          -          -          -          -          -
//   other below 200   -          -          -          -          -          -          -          -
//   other, 200-998    Recusada   Recusada   -          Recusada   Recusada   Recusada   Recusada   Recusada
//   none (0), 1000 up -          -          -          -          -          -          -          -
// clang-format on
//
// A code below 200 tells a state, never a refusal of the request: only the
// kind's own codes decide with it (103-105 in process, 108-109 paused, ...).
// A status query answering 135 names an event of the document (the
// manifest's closing); 217 keeps the claim and lets the same content go
// again, and is no refusal anywhere: a send still in flight may change it.
// 539 (the number held under another key) is the authority holding the
// earlier send only after a takeover; 563 and 573 are its duplicate of a
// voiding or an event it already holds, as a resend after a lost answer
// gets.
TDecisaoFiscal DecisaoFiscal(TChamadaFiscal chamada, int32_t cStat);

// The same, from the whole call: a request that never left is NaoEnviada
// (a Retomada's is Desconhecida: the send it took over may still land), an
// unknown outcome (FiscalOutcome above) Desconhecida, an answer its code's
// decision.
TDecisaoFiscal DecisaoFiscal(TChamadaFiscal chamada, const TFiscalChamada& transporte, int32_t cStat);

// The same for a resend of any kind that took over an earlier request's
// lapsed claim (`retomada`: a voiding's hold, an event's pending sequence):
// one that never left is Desconhecida, the earlier request may still land.
TDecisaoFiscal DecisaoFiscal(TChamadaFiscal chamada, const TFiscalChamada& transporte, int32_t cStat, bool retomada);

// Whether the decision leaves the outcome unknown, keeping the claim:
// Desconhecida, and a status query's NaoConsta.
bool DecisaoMantemMarca(TDecisaoFiscal decisao);

const char* ChamadaFiscalName(TChamadaFiscal chamada);
const char* DecisaoFiscalName(TDecisaoFiscal decisao);

}  // namespace velmar
