// What an emission's answer says of a document whose mark it holds: whether
// the authority may hold the document already, so the mark lapses for the
// status query instead of going back with a refusal.

#include "SQLDBComandos/Fiscal/uMarcaTransmissao.h"

#include <gtest/gtest.h>

using namespace velmar;

TEST(MarcaTransmissao, AnswersThatTheAuthorityMayHoldTheSend) {
  const struct {
    const TDocumentoMarcado& Doc;
    int32_t cStat;
    bool retomada;  // a resend after a send whose outcome was unknown
    bool naAutoridade;
  } cases[] = {
      // clang-format off
      {kMarcaMDFe, 204, false, true},   // a duplicate, whenever it comes
      {kMarcaMDFe, 204, true,  true},
      {kMarcaCTe,  204, false, true},
      {kMarcaMDFe, 539, true,  true},   // the number under another key: maybe the first send's
      {kMarcaMDFe, 539, false, false},  // on a first send, the number is another document's
      {kMarcaCTe,  539, true,  false},  // resent under the first send's key: another document's
      {kMarcaMDFe, 215, true,  false},
      {kMarcaMDFe, 301, true,  false},
      {kMarcaMDFe, 217, true,  false},
      {kMarcaMDFe, 100, true,  false},
      {kMarcaMDFe, 0,   true,  false},
      // clang-format on
  };
  for (const auto& c : cases)
    EXPECT_EQ(EnvioJaNaAutoridade(c.Doc, c.cStat, c.retomada), c.naAutoridade)
        << c.Doc.Rotulo << " " << c.cStat << " retomada=" << c.retomada;
}
