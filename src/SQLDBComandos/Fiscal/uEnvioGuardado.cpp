/*
 * Keeps the text of fiscal documents sent to the authority and later tells whether a document's
 * present content is what the authority holds. GuardarEnvio stores the text with its digest, and
 * EnvioSemEfeito marks a row so that later lookups skip it. ConferirEnvio reads the remaining rows
 * of the same kind, document and key, picks one by the authority's digest or else the oldest, and
 * compares its text with the current one. For a mismatch, ConteudoAConferir builds the error
 * reply. The table is the only state shared between calls.
 */
#include "SQLDBComandos/Fiscal/uEnvioGuardado.h"

#include "SQLDBComandos/Sistema/uStorageService.h"
#include "uLogger.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <string_view>

namespace velmar {

// Visible to other source files only because the header declares it extern first; a const at
// namespace scope is otherwise local to its file.
const char* const kConteudoAConferir = "registrado na SEFAZ com conteúdo a conferir";

namespace {

const char* const kSqlGuardarEnvio =
    "INSERT INTO fiscal.envio_guardado (tipo, id_documento, chave, texto, digest)"
    " VALUES (:tipo, :id, :chave, :texto, :digest)"
    " RETURNING id";

// The row is marked, not deleted, so the trace of the send stays while kSqlEnviosGuardados skips
// it.
const char* const kSqlEnvioSemEfeito = "UPDATE fiscal.envio_guardado SET sem_efeito = true WHERE id = :id";

// ORDER BY id puts the first send in front, which ConferirEnvio relies on when it has no digest to
// go by.
const char* const kSqlEnviosGuardados =
    "SELECT texto, digest"
    " FROM fiscal.envio_guardado"
    " WHERE tipo = :tipo AND id_documento = :id AND chave = :chave"
    " AND NOT sem_efeito"
    " ORDER BY id";

// The text between <tag> (any namespace prefix) and its closing tag, from
// `de` on; "" when there is none.
std::string TextoDaTag(std::string_view xml, std::string_view tag) {
  size_t at = 0;
  while ((at = xml.find(tag, at)) != std::string_view::npos) {
    const size_t abre = xml.rfind('<', at);
    const size_t depois = at + tag.size();
    // Accepts an opening tag only. In `<ds:DigestValue>` the text between `<` and the name is
    // `ds:`, which passes; in `</ds:DigestValue>` the slash rejects it. A tag with attributes is
    // passed over, since `>` must follow the name directly.
    const bool nome = abre != std::string_view::npos && depois < xml.size() && xml[depois] == '>' &&
                      xml.substr(abre + 1, at - abre - 1).find_first_of("/ \t\r\n\"'<>") == std::string_view::npos;
    if (nome) {
      // The value ends at the next `<`, whichever tag that begins; text cut off before one gives
      // an empty result.
      const size_t fim = xml.find('<', depois + 1);
      if (fim == std::string_view::npos) return {};
      std::string valor(xml.substr(depois + 1, fim - depois - 1));
      const size_t i = valor.find_first_not_of(" \t\r\n");
      const size_t f = valor.find_last_not_of(" \t\r\n");
      return i == std::string::npos ? std::string() : valor.substr(i, f - i + 1);
    }
    at = depois;
  }
  return {};
}

std::string Sha256Base64(std::string_view texto) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(texto.data(), texto.size(), md, &n, EVP_sha256(), nullptr);
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(md), n));
}

}  // namespace

// These names are stored in the tipo column and also used to look rows up: changing one would
// leave the rows kept under the old name unfound.
const char* TipoEnvioName(TTipoEnvio tipo) {
  switch (tipo) {
    case TTipoEnvio::NFe: return "NFe";
    case TTipoEnvio::CTe: return "CTe";
    case TTipoEnvio::MDFe: return "MDFe";
    case TTipoEnvio::NFSe: return "NFSe";
  }
  return "";
}

std::string DigestDoEnvio(const std::string& texto, const std::string& xmlAssinado) {
  if (std::string digest = TextoDaTag(xmlAssinado, "DigestValue"); !digest.empty()) return digest;
  if (std::string digest = TextoDaTag(texto, "DigestValue"); !digest.empty()) return digest;
  return Sha256Base64(texto);
}

std::string DigestDaAutoridade(const json::object& data) {
  // An absent, empty or non-text digVal falls through to the scan below, which takes the first
  // digest found in the top-level text members.
  if (const json::value* v = data.if_contains("digVal"); v && v->is_string() && !v->get_string().empty())
    return std::string(v->get_string());
  for (const auto& m : data)
    if (m.value().is_string())
      if (std::string digest = TextoDaTag(m.value().get_string(), "digVal"); !digest.empty()) return digest;
  return {};
}

int64_t GuardarEnvio(TCommandBase& cmd, TTipoEnvio tipo, int64_t id, const std::string& chave, const std::string& texto,
                     const std::string& xmlAssinado) {
  return cmd
      .ExecuteScalar(kSqlGuardarEnvio, {"tipo", TipoEnvioName(tipo), "id", id, "chave", chave, "texto", texto, "digest",
                                        DigestDoEnvio(texto, xmlAssinado)})
      .AsInt64();
}

void EnvioSemEfeito(TCommandBase& cmd, int64_t envio) {
  if (envio <= 0) return;
  try {
    cmd.ExecuteCommand(kSqlEnvioSemEfeito, {"id", envio});
  } catch (const std::exception& e) {
    Logger().Error(fmt::format("[Fiscal] envio guardado {} não marcado sem efeito: {}", envio, e.what()));
  }
}

int64_t EnviosGuardados(TCommandBase& cmd, TTipoEnvio tipo, int64_t id, const std::string& chave) {
  return static_cast<int64_t>(
      cmd.ExecuteQuery(kSqlEnviosGuardados, {"tipo", TipoEnvioName(tipo), "id", id, "chave", chave}).size());
}

TConferenciaEnvio ConferirEnvio(TCommandBase& cmd, TTipoEnvio tipo, int64_t id, const std::string& chave,
                                const TTextoDoDocumento& agora, const std::string& digestAutoridade,
                                const TTextoComparavel& comparavel) {
  TConferenciaEnvio c;
  const json::array envios =
      cmd.ExecuteQuery(kSqlEnviosGuardados, {"tipo", TipoEnvioName(tipo), "id", id, "chave", chave});
  if (envios.empty()) return c;
  const json::object* guardado = &envios.front().as_object();
  // With a digest, the oldest send is no longer assumed: if A and then B were kept and the
  // authority reports B's digest, B's text is compared. guardado points into envios, which must
  // stay alive and unchanged.
  if (!digestAutoridade.empty()) {
    guardado = nullptr;
    for (const auto& e : envios)
      if (JStr(e.as_object(), "digest") == digestAutoridade) {
        guardado = &e.as_object();
        break;
      }
    if (!guardado) {
      c.Resultado = TConferencia::Difere;
      c.Detalhe =
          fmt::format("a SEFAZ guarda sob a chave {} um conteúdo (digVal {}) que nenhum envio deste servidor levou",
                      chave, digestAutoridade);
      return c;
    }
  }
  const std::string enviado = JStr(*guardado, "texto");
  // Not reached when no kept digest matches, so the text is built only when there is something to
  // compare. A matching digest alone does not settle it: the document may have changed since that
  // send.
  const std::string atual = agora();
  if (comparavel ? comparavel(enviado) == comparavel(atual) : enviado == atual) {
    c.Resultado = TConferencia::Confere;
    return c;
  }
  c.Resultado = TConferencia::Difere;
  c.Detalhe = fmt::format("o conteúdo atual difere do que foi enviado primeiro sob a chave {}", chave);
  return c;
}

std::string MsgConteudoAConferir(const char* rotulo, const std::string& detalhe) {
  return fmt::format(
      "{} {}: {}; nada foi registrado como autorizado e o documento continua bloqueado para "
      "alterações até o conteúdo ser conferido",
      rotulo, kConteudoAConferir, detalhe);
}

// Changes the reply it is given, which must not be null: Status and Message are replaced, and two
// members are set in Data.
TServerResponsePtr ConteudoAConferir(TServerResponsePtr reply, const char* rotulo, const std::string& detalhe,
                                     const char* membroId, int64_t id) {
  reply->Status = TRequestStatus::rsError;
  reply->Message = MsgConteudoAConferir(rotulo, detalhe);
  reply->Data[membroId] = id;
  reply->Data["resultado"] = "desconhecido";
  return reply;
}

}  // namespace velmar
