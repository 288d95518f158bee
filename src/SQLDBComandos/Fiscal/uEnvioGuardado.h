#pragma once
// The text each send of a fiscal document carried, kept per send and per
// key (`fiscal.envio_guardado`): what the server sent the authority under a
// key, whatever the document's row holds later. A duplicate answer (the
// authority holds a document under this key already) means the authority
// holds what it was sent first, so the document is recorded authorised only
// when what it holds now is that text: compared with the authority's digest
// where its answer carries one (digVal), else with the first text kept under
// the key. Another system's change, an operator's, a claim given back on a
// code the authority did not in fact decide: none of them lands as
// authorised content the authority never saw.
//
//   { TTransactionScope s(cmd); ...key, mark...; GuardarEnvio(cmd, TTipoEnvio::CTe, id, chave, ini, xml); s.Commit(); }
//   ...send, duplicate answered, status query says authorised...
//   TConferenciaEnvio c = ConferirEnvio(cmd, TTipoEnvio::CTe, id, chave, BuildCTeINI(id), DigestDaAutoridade(data));
//   if (c.Resultado == TConferencia::Difere) { ...nothing recorded, the claim kept, MsgConteudoAConferir... }
//
// A send is kept in the scope that records it, before the request leaves,
// and never written again. Each row names the tenant database it was
// written in; it is read by document, kind and key only, so a database
// restored under another name keeps its sends.

#include "Core/uJson.h"
#include "SQLDBComandos/uCommandBase.h"

#include <cstdint>
#include <functional>
#include <string>

namespace velmar {

// The document kinds whose sends are kept, as the table names them.
enum class TTipoEnvio { NFe, CTe, MDFe, NFSe };

const char* TipoEnvioName(TTipoEnvio tipo);

// What the row and the reply of a document whose held content cannot be
// confirmed say.
extern const char* const kConteudoAConferir;  // "registrado na SEFAZ com conteúdo a conferir"

// The digest of a text sent: the signed XML's DigestValue (base64 SHA-1 of
// its signed part, the authority's digVal) where `xmlAssinado` has one, else
// the base64 SHA-256 of `texto`.
std::string DigestDoEnvio(const std::string& texto, const std::string& xmlAssinado);

// The authority's digest of the document it holds, "" when its answer
// carries none: the member "digVal", or the first <digVal> in any text the
// answer carries (a protocol, a complete document).
std::string DigestDaAutoridade(const json::object& data);

// Keeps one send of document `id` under `chave` (an access key; the NFS-e's
// RPS number and series), in the caller's scope. `xmlAssinado` is the signed
// XML of the text, when there is one, for its digest.
// Returns the kept send's id.
int64_t GuardarEnvio(TCommandBase& cmd, TTipoEnvio tipo, int64_t id, const std::string& chave, const std::string& texto,
                     const std::string& xmlAssinado = "");

// The kept send `envio` (0: none) left the authority holding nothing of it:
// its request never left, or the authority refused it with its code. It is
// no longer a text the authority may hold. A failure is only logged: the
// send then still counts, which can only keep a document claimed.
void EnvioSemEfeito(TCommandBase& cmd, int64_t envio);

// How many sends of document `id` are kept under `chave`.
int64_t EnviosGuardados(TCommandBase& cmd, TTipoEnvio tipo, int64_t id, const std::string& chave);

enum class TConferencia {
  SemEnvio,  // no send kept under the key (sent before sends were kept): nothing to compare with
  Confere,   // the authority holds what the document holds now
  Difere,    // it holds another text, or one that cannot be told
};

struct TConferenciaEnvio {
  TConferencia Resultado = TConferencia::SemEnvio;
  std::string Detalhe;  // why it differs, for the reply
};

// Whether the authority holds what the document gives now (`agora`, asked
// only when a send is kept) under `chave`: the kept send whose digest is
// `digestAutoridade` when the answer carried one (none of them: Difere),
// else the first send kept under the key, compared with it. `comparavel`,
// when given, reads both texts alike first (a moment written in another
// form, say).
using TTextoDoDocumento = std::function<std::string()>;
using TTextoComparavel = std::function<std::string(const std::string&)>;
TConferenciaEnvio ConferirEnvio(TCommandBase& cmd, TTipoEnvio tipo, int64_t id, const std::string& chave,
                                const TTextoDoDocumento& agora, const std::string& digestAutoridade,
                                const TTextoComparavel& comparavel = nullptr);

// The reply's message for a document left claimed: `rotulo` ("CT-e") and
// why.
std::string MsgConteudoAConferir(const char* rotulo, const std::string& detalhe);

// The reply of such a document: an error with `membroId` = `id` and
// "resultado" = "desconhecido", keeping the answer's data.
TServerResponsePtr ConteudoAConferir(TServerResponsePtr reply, const char* rotulo, const std::string& detalhe,
                                     const char* membroId, int64_t id);

}  // namespace velmar
