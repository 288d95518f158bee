// Pure logic of the fiscal command base: the strict request readers, the
// per-model rules, the XML and INI helpers and the fiscal context checks.

#include "SQLDBComandos/Fiscal/uCommandFiscal.h"
#include "SQLDBComandos/Fiscal/uFiscalDocumentoIndex.h"
#include "SQLDBComandos/Fiscal/uFiscalReaders.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>

using namespace velmar;

namespace {

// Throws when the text is not a JSON object, so a mistyped case fails loudly.
json::object Obj(const char* text) { return JsonParse(text).as_object(); }

// The message a call raises; "" when it raises nothing.
template <class F>
std::string Raised(F f) {
  // Only exceptions derived from std::exception are caught. Since "" stands for no exception, a
  // test can compare success and failure in the same way.
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

// Two readers must agree on each case. Text has to be a plain integer, with blanks and a sign
// allowed, so "6.0" and "1e3" fall back; a JSON number is rounded instead, 2.5 to 2 and 3.5 to 4.
// Values beyond 32 bits, such as 3000000000, give the default and do not wrap.
TEST(FiscalReaders, IntegerReaders) {
  struct Case {
    const char* json;
    int32_t expected;
  } cases[] = {
      {R"({"v": 65})", 65},    {R"({"v": "65"})", 65},       {R"({"v": " 65 "})", 65},       {R"({"v": "+7"})", 7},
      {R"({"v": "-3"})", -3},  {R"({"v": 2.5})", 2},  // half to even
      {R"({"v": 3.5})", 4},    {R"({"v": "abc"})", 55},      {R"({"v": ""})", 55},           {R"({"v": "6.0"})", 55},
      {R"({"v": "1e3"})", 55}, {R"({"v": true})", 55},       {R"({"v": null})", 55},         {R"({"v": [1]})", 55},
      {R"({})", 55},           {R"({"v": 3000000000})", 55}, {R"({"v": "3000000000"})", 55},
  };
  // The default 55 is not the proper value of any case, so a fallback cannot be mistaken for a
  // successful read.
  for (const auto& c : cases) {
    EXPECT_EQ(FiscalSafeInt(Obj(c.json), "v", 55), c.expected) << c.json;
    EXPECT_EQ(SafeInt(Obj(c.json), "v", 55), c.expected) << c.json;
  }
}

TEST(FiscalReaders, DecimalReadersIgnoreTheProcessLocale) {
  // A process whose number format uses a decimal comma must not change a thing.
  const char* saved = std::setlocale(LC_NUMERIC, nullptr);
  // Copied because the pointer returned by setlocale may be invalid after the next call, and the
  // name is needed again at the end.
  const std::string restore = saved ? saved : "C";
  std::setlocale(LC_NUMERIC, "pt_BR.UTF-8");
  struct Case {
    const char* json;
    double safeFloat;
    double getFloat;
  } cases[] = {
      {R"({"v": 1.5})", 1.5, 1.5},
      {R"({"v": "1,5"})", 1.5, 1.5},
      {R"({"v": " 2.25 "})", 2.25, 2.25},
      {R"({"v": "1.234,56"})", -1, 1234.56},  // SafeFloat takes no thousands
      {R"({"v": "x"})", -1, -1},
      {R"({"v": true})", -1, -1},
      {R"({})", -1, -1},
      {R"({"v": "nan"})", -1, -1},
  };
  // Both readers take "1,5" as 1.5. For "1.234,56" GetFloat drops the dot and reads 1234.56, while
  // SafeFloat gives up and returns -1, the default. Text "nan" counts as unreadable, so no NaN
  // gets into a calculation.
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(SafeFloat(Obj(c.json), "v", -1), c.safeFloat) << c.json;
    EXPECT_DOUBLE_EQ(GetFloat(Obj(c.json), "v", -1), c.getFloat) << c.json;
  }
  // Checked while the comma locale is still requested, so the point in the result does not come
  // from the process setting.
  EXPECT_EQ(FormatDecimal(1234.5, 2), "1234.50");
  std::setlocale(LC_NUMERIC, restore.c_str());
}

TEST(FiscalReaders, GetStrGivesEveryScalarAsText) {
  // Null, an array and a missing member all give empty text, so a caller cannot tell them apart by
  // this reader.
  const json::object o = Obj(R"({"s": "a b", "i": 12, "d": 1.5, "b": true, "n": null, "a": [1]})");
  EXPECT_EQ(GetStr(o, "s"), "a b");
  EXPECT_EQ(GetStr(o, "i"), "12");
  EXPECT_EQ(GetStr(o, "d"), "1.5");
  EXPECT_EQ(GetStr(o, "b"), "true");
  EXPECT_EQ(GetStr(o, "n"), "");
  EXPECT_EQ(GetStr(o, "a"), "");
  EXPECT_EQ(GetStr(o, "missing"), "");
}

// These readers raise where the lenient ones fall back. Blank text, null and a missing member
// still mean the default, here 7; anything else unreadable is an error naming the member. The
// integer reader tests the value and not its spelling: "12.0" passes as 12, "1,5" is a number but
// not whole, and 3000000000 does not fit 32 bits.
TEST(FiscalReaders, StrictManifestReaders) {
  struct Case {
    const char* json;
    double number;             // NAN: raises
    const char* integerError;  // nullptr: reads as (int) number
  } cases[] = {
      {R"({"v": "1,5"})", 1.5, "Informe um número inteiro para v."},
      {R"({"v": "   "})", 7, nullptr},
      {R"({"v": null})", 7, nullptr},
      {R"({})", 7, nullptr},
      {R"({"v": "12.0"})", 12, nullptr},
      {R"({"v": 2.5})", 2.5, "Informe um número inteiro para v."},
      {R"({"v": "3000000000"})", 3e9, "Informe um número inteiro para v."},
      {R"({"v": true})", NAN, "Valor numérico inválido para v."},
      {R"({"v": "1.234,5"})", NAN, "Valor numérico inválido para v."},
      {R"({"v": "abc"})", NAN, "Valor numérico inválido para v."},
      {R"({"v": [1]})", NAN, "Valor numérico inválido para v."},
  };
  for (const auto& c : cases) {
    const json::object o = Obj(c.json);
    // NaN marks the cases that raise. It needs isnan, because NaN compares unequal even to itself.
    if (std::isnan(c.number))
      EXPECT_EQ(Raised([&] { MDFeNumber(o, "v", 7); }), "Valor numérico inválido para v.") << c.json;
    else
      EXPECT_DOUBLE_EQ(MDFeNumber(o, "v", 7), c.number) << c.json;
    if (c.integerError)
      EXPECT_EQ(Raised([&] { MDFeInteger(o, "v", 7); }), c.integerError) << c.json;
    else
      EXPECT_EQ(MDFeInteger(o, "v", 7), static_cast<int32_t>(c.number)) << c.json;
  }
}

TEST(FiscalSupport, DocumentProfiles) {
  const TDocFiscalProfile nfe = GetDocFiscalProfile(55);
  const TDocFiscalProfile nfce = GetDocFiscalProfile(65);
  EXPECT_EQ(nfe.Nome, "NF-e");
  EXPECT_EQ(nfce.Nome, "NFC-e");
  // Each row pairs one flag of model 55 with the same flag of model 65, negated wherever the flag
  // must be off. Both entries are therefore true exactly when the profiles are right, and a
  // failure reports the row index.
  const bool rows[][2] = {
      {nfe.GeraDanfe, !nfce.GeraDanfe},
      {!nfe.ImpressaoTermica, nfce.ImpressaoTermica},
      {!nfe.UsaQRCode, nfce.UsaQRCode},
      {!nfe.UsaCSC, nfce.UsaCSC},
      {nfe.ExigeDestinatario, !nfce.ExigeDestinatario},
      {nfe.PermiteTransportador, !nfce.PermiteTransportador},
      {nfe.PermiteFrete, !nfce.PermiteFrete},
      {nfe.PermiteIEDestinatario, !nfce.PermiteIEDestinatario},
      {!nfe.ExigeConsumidorFinal, nfce.ExigeConsumidorFinal},
      {!nfe.ExigeOperacaoPresencial, nfce.ExigeOperacaoPresencial},
      {nfe.PermiteCancelamento, nfce.PermiteCancelamento},
      {nfe.PermiteCCe, !nfce.PermiteCCe},
      {nfe.PermiteInutilizacao, nfce.PermiteInutilizacao},
  };
  for (size_t i = 0; i < std::size(rows); ++i) EXPECT_TRUE(rows[i][0] && rows[i][1]) << "row " << i;
  // Model 57 has no profile here and raises an error instead of receiving some default rules.
  EXPECT_EQ(Raised([] { GetDocFiscalProfile(57); }), "GetDocFiscalProfile: modelo 57 não suportado");
}

TEST(FiscalSupport, XmlHelpers) {
  const std::string key = "35240111222333000181550010000001231000001234";
  // The cStat of 1 ahead of protNFe is a decoy: a reader that took the first match in the document
  // would return 1 instead of 100.
  const std::string xml = "<nfeProc><NFe><infNFe Id=\"NFe" + key +
                          "\"><cStat>1</cStat></infNFe></NFe><protNFe><infProt><chNFe>" + key +
                          "</chNFe><cStat>100</cStat><nProt>135240000000001</nProt></infProt></protNFe></nfeProc>";
  EXPECT_EQ(FiscalExtrairChaveDoXML(xml), key);
  std::string withLetter = xml;
  // The marker Id="NFe is 7 characters long, so offset 10 hits the fourth digit of the key. The
  // length stays 44, which shows that the digits are checked as well as the count.
  withLetter[withLetter.find("Id=\"NFe") + 10] = 'A';
  EXPECT_EQ(FiscalExtrairChaveDoXML(withLetter), "");
  EXPECT_EQ(FiscalExtrairChaveDoXML("<x Id=\"NFe1234\"/>"), "");
  EXPECT_EQ(FiscalExtrairChaveDoXML("<x/>"), "");

  // The authorisation is read inside protNFe; without one, from the whole document.
  const TProtocoloNFe p = FiscalProtocoloDoXml(xml);
  EXPECT_EQ(p.Chave, key);
  EXPECT_EQ(p.NProt, "135240000000001");
  EXPECT_EQ(p.CStat, 100);
  // This answer has no protNFe, so the status is taken from the whole text.
  EXPECT_EQ(FiscalProtocoloDoXml("<retConsSitNFe><cStat>217</cStat></retConsSitNFe>").CStat, 217);
  // An element that is never closed is not read, so the status stays 0.
  EXPECT_EQ(FiscalProtocoloDoXml("<cStat>100").CStat, 0);
  // The same document with a prefix on its elements: the helpers must match local names, whatever
  // prefix the sender chose.
  const std::string prefixed = "<n:nfeProc xmlns:n=\"http://www.portalfiscal.inf.br/nfe\"><n:NFe><n:infNFe Id=\"NFe" +
                               key + "\"/></n:NFe><n:protNFe><n:infProt><n:chNFe>" + key +
                               "</n:chNFe><n:nProt>135240000000001</n:nProt></n:infProt></n:protNFe></n:nfeProc>";
  EXPECT_EQ(FiscalProtocoloDoXml(prefixed).NProt, "135240000000001");
  EXPECT_EQ(FiscalExtrairChaveDoXML(prefixed), key);

  EXPECT_TRUE(FiscalXmlPareceCompleto(xml));
  EXPECT_TRUE(FiscalXmlPareceCompleto(prefixed));
  // A UTF-8 byte order mark before the root must not make the document look incomplete.
  EXPECT_TRUE(FiscalXmlPareceCompleto("\xEF\xBB\xBF<NFe xmlns=\"x\"/>"));
  EXPECT_FALSE(FiscalXmlPareceCompleto("<NFe xmlns=\"x\">"));  // cut short
  // Closed properly but still refused: a protocol alone is not a document, and the lowercase nfe
  // inside it does not count as one.
  EXPECT_FALSE(FiscalXmlPareceCompleto("<protNFe><nfe/></protNFe>"));
}

// The first tpAmb line decides, with blanks around name and value ignored. An unreadable value,
// another letter case or an empty text gives 2.
TEST(FiscalSupport, EnvironmentOfAnIniText) {
  struct Case {
    const char* ini;
    int32_t expected;
  } cases[] = {
      {"[ide]\r\ncUF=35\r\n  tpAmb= 1 \r\n", 1},
      {"[ide]\ntpAmb=2\ntpAmb=1\n", 2},
      {"[ide]\ntpamb=1\n", 2},  // exact case
      {"tpAmb=x", 2},
      {"", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtrairTpAmbDoINI(c.ini), c.expected) << c.ini;
}

TEST(FiscalContext, ValidationOrder) {
  // A complete model 65 context, the model with the most requirements. The cases below start from
  // copies of it, so it has to validate without error first.
  TFiscalContext ok;
  ok.TpAmb = 2;
  ok.Modelo = 65;
  ok.CertBase64 = "C";
  ok.UF = "SP";
  ok.CSCId = "1";
  ok.CSCToken = "T";
  EXPECT_EQ(Raised([&] { ValidarContextoFiscal(ok); }), "");

  // Most cases break two things at once, so the message shows which check runs first: environment,
  // model, certificate, state, then the CSC id and its token. For example, model 58 without a
  // certificate reports the model.
  struct Case {
    void (*breakIt)(TFiscalContext&);
    const char* message;
  } cases[] = {
      // Everything broken: the environment is named first.
      {[](TFiscalContext& c) { c = TFiscalContext{}; },
       "[FiscalContext] tpAmb inválido: 0 (esperado 1=Produção ou 2=Homologação)"},
      {[](TFiscalContext& c) { c.Modelo = 58, c.CertBase64.clear(); }, "[FiscalContext] Modelo inválido: 58"},
      {[](TFiscalContext& c) { c.CertBase64.clear(), c.UF.clear(); },
       "[FiscalContext] Certificado digital não encontrado para esta empresa"},
      {[](TFiscalContext& c) { c.UF.clear(), c.CSCId.clear(); }, "[FiscalContext] UF não configurada na empresa"},
      {[](TFiscalContext& c) { c.CSCId.clear(), c.CSCToken.clear(); },
       "[FiscalContext] NFC-e requer IdCSC (idcsc) preenchido na empresa"},
      {[](TFiscalContext& c) { c.CSCToken.clear(); }, "[FiscalContext] NFC-e requer CSC token preenchido na empresa"},
      {[](TFiscalContext& c) { c.Modelo = 55, c.CSCId.clear(), c.CSCToken.clear(); }, ""},  // NF-e needs no CSC
  };
  for (const auto& c : cases) {
    // A fresh copy each time, so damage from one case does not carry over into the next.
    TFiscalContext ctx = ok;
    c.breakIt(ctx);
    EXPECT_EQ(Raised([&] { ValidarContextoFiscal(ctx); }), c.message);
  }
}

TEST(FiscalContext, AppliedToARequest) {
  TFiscalContext ctx;
  ctx.TpAmb = 1;
  ctx.CertBase64 = "C";
  ctx.CertSenha = "";
  ctx.UF = "SP";
  ctx.CNPJ = "1";
  // The request disagrees with the context on purpose. Its own uf, RJ, is kept, but the
  // environment is forced to the context's 1 and the tpamb member is removed, so a request cannot
  // choose its environment. The empty password is still written, while the empty CSC fields are
  // left out.
  json::object p = Obj(R"({"uf": "RJ", "ambiente": 2, "tpamb": 2, "x": 1})");
  AplicarContextoEmParams(ctx, p);
  EXPECT_EQ(p, Obj(R"({"uf":"RJ","x":1,"cert_base64":"C","cert_senha":"","cnpj":"1","ambiente":1})"));
  ctx.CSCId = "9";
  ctx.CSCToken = "T";
  // Starting from an empty request, the state now comes from the context, and the CSC members
  // appear because both are filled.
  json::object q;
  AplicarContextoEmParams(ctx, q);
  EXPECT_EQ(q, Obj(R"({"cert_base64":"C","cert_senha":"","uf":"SP","cnpj":"1","csc_id":"9","csc_token":"T",
                      "ambiente":1})"));
}

// These texts are what the index stores in its origem column, so changing one would no longer
// match rows already written.
TEST(FiscalIndex, OriginTexts) {
  EXPECT_EQ(TFiscalDocumentoIndex::OrigemToStr(TFiscalOrigem::foERP), "ERP");
  EXPECT_EQ(TFiscalDocumentoIndex::OrigemToStr(TFiscalOrigem::foPDV), "PDV");
  EXPECT_EQ(TFiscalDocumentoIndex::OrigemToStr(TFiscalOrigem::foImportado), "IMPORTADO");
  EXPECT_EQ(TFiscalDocumentoIndex::OrigemToStr(TFiscalOrigem::foMigrado), "MIGRADO");
  EXPECT_EQ(TFiscalDocumentoIndex::OrigemToStr(TFiscalOrigem::foAPI), "API");
}
