#pragma once
// What the fiscal XML resolver (TCommandFiscal::ResolveDocumentoFiscal,
// uFiscalXmlResolver.cpp) answers, and its disk source.
//
// The resolver looks for the complete XML of an NF-e (signed document plus
// the authority's protocol) from the cheapest source to the dearest: the
// process-wide cache, the database, the fiscal service by key, a folder of
// XML files, the authority's distribution, the stored signed XML completed by
// the service, and a rebuild from the INI description. What it brings in
// from outside is stored in nfe.nfe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmar {

enum class TXmlOrigem { xoCache, xoBanco, xoTordix, xoDisco, xoDistribuicao, xoReconstruido };

// 'Cache', 'Banco', 'Tordix', 'Disco', 'Distribuicao', 'Reconstruido'.
extern const char* const ORIGEM_STR[6];
inline const char* OrigemStr(TXmlOrigem o) { return ORIGEM_STR[static_cast<int>(o)]; }

struct TResolvedFiscalDocument {
  bool Success = false;
  TXmlOrigem Origem = TXmlOrigem::xoCache;
  std::string OrigemStr;
  std::string Xml;
  std::string Chave;          // stored access key
  std::string Protocolo;      // stored protocol
  bool Recuperado = false;    // found outside cache and database
  bool SalvoNoBanco = false;  // what was found outside was stored
  std::string ErrMsg;
};

// The folder of one tenant database's XML files under the configured root
// ([Fiscal] XmlDir): "<raiz>/<database>", so no tenant searches another's
// files. Empty (no disk search) for an empty root, or a database name that
// is not one plain path segment.
std::string PastaXmlDoTenant(std::string_view raiz, std::string_view database);

// The folder a request may search: `relativo` under `raiz` (the configured
// [Fiscal] XmlDir). Nothing for an empty root, an absolute name, one holding
// "..", NUL or "\", or one that resolves (links followed) outside the root.
std::optional<std::filesystem::path> PastaXmlPermitida(std::string_view raiz, std::string_view relativo);

// The text of the first "*.xml" file of `pasta` (no subfolders, in the order
// the system lists them), read as lines joined without their line ends, that
// contains `chave`; empty unless the key has 44 characters. A file's bytes
// are decoded by their byte-order mark or declaration (XmlBytesParaUtf8), so
// the text is UTF-8 whatever the file was written in; a file that is no text
// of its encoding, or holds a NUL, is logged and skipped, and so are files
// whose real place is outside the folder.
std::string BuscarXmlNoDisco(const std::filesystem::path& pasta, std::string_view chave);

}  // namespace velmar
