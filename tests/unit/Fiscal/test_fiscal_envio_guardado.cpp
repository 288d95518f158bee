// The digests a kept send and an authority's answer are compared by.
#include "SQLDBComandos/Fiscal/uEnvioGuardado.h"

#include <gtest/gtest.h>

#include <string>

namespace velmar {
namespace {

// The signed XML is searched first, then the text itself, and only when neither holds a
// DigestValue is the text hashed. Namespace prefixes are accepted and blanks around the value are
// trimmed, while the tag name must match whole: DigestValueX falls through to the hash of "abc".
TEST(DigestDoEnvio, TheSignedXmlsDigestValueElseTheTextsSha256) {
  const struct {
    const char* Nome;
    const char* Texto;
    const char* Assinado;
    const char* Digest;
  } cases[] = {
      {"assinado", "[Ide]\r\n", "<CTe><Signature><DigestValue>abc=</DigestValue></Signature></CTe>", "abc="},
      {"prefixo ds e brancos", "", "<ds:DigestValue>\n  xyz=\n</ds:DigestValue>", "xyz="},
      {"o proprio texto assinado", "<NFe><DigestValue>n1=</DigestValue></NFe>", "", "n1="},
      // base64 of SHA-256("abc")
      {"sem assinatura", "abc", "", "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="},
      {"tag parecida nao conta", "abc", "<DigestValueX>no</DigestValueX>",
       "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="},
  };
  for (const auto& c : cases) EXPECT_EQ(DigestDoEnvio(c.Texto, c.Assinado), c.Digest) << c.Nome;
}

// An empty digVal member counts as missing, so the search goes on to the protocol XML, found here
// under xmlCompleto or xmlProt. With neither, the result is empty text and not an error.
TEST(DigestDaAutoridade, ItsMemberOrTheProtocolsDigVal) {
  const struct {
    const char* Nome;
    json::object Data;
    const char* Digest;
  } cases[] = {
      {"membro", {{"cStat", 204}, {"digVal", "d1="}}, "d1="},
      {"protocolo",
       {{"xmlCompleto", "<nfeProc><protNFe><infProt><digVal>d2=</digVal></infProt></protNFe></nfeProc>"}},
       "d2="},
      {"membro vazio, protocolo", {{"digVal", ""}, {"xmlProt", "<infProt><digVal>d3=</digVal></infProt>"}}, "d3="},
      {"nenhum", {{"cStat", 204}, {"xMotivo", "Duplicidade"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DigestDaAutoridade(c.Data), c.Digest) << c.Nome;
}

}  // namespace
}  // namespace velmar
