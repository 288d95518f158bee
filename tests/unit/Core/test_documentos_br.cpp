// Check digits of CNPJ, CPF, GTIN and the NF-e access key. The CNPJ cases
// come from the table the database's doc_cnpj_valido is tested with too.

#include "Core/uDocumentosBR.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace velmar {
namespace {

// Each data line is an input, a tab and a flag, where exactly "1" means valid and anything else
// invalid. Blank lines and those starting with "#" are skipped.
TEST(DocumentosBR, CnpjAgreesWithTheSharedTable) {
  std::ifstream in(std::string(VELMAR_SOURCE_DIR) + "/tests/wire/data/cnpj_casos.tsv");
  ASSERT_TRUE(in) << "tests/wire/data/cnpj_casos.tsv";
  std::string line;
  int casos = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The last tab is the separator, so an input may itself contain tabs.
    const size_t tab = line.rfind('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string entrada = line.substr(0, tab);
    EXPECT_EQ(CnpjValido(entrada), line.substr(tab + 1) == "1") << "[" << entrada << "]";
    ++casos;
  }
  // Keeps an emptied or cut-off table from passing without having tested anything.
  EXPECT_GE(casos, 10);
  EXPECT_EQ(CnpjSemMascara("12.ABC.345/01DE-35"), "12ABC34501DE35");
  // Lower-case letters are refused with an empty result here, not turned into capitals.
  EXPECT_EQ(CnpjSemMascara("12.abc.345/01de-35"), "");
}

// What a person types into a register, and what a document the server writes
// carries: the CNPJ without mask, lower-case letters as their capitals.
TEST(DocumentosBR, CnpjTypedStoredAndWritten) {
  // The three functions differ in what they do with text that has no CNPJ shape. CnpjDigitado
  // returns an empty string, CnpjParaCadastro returns the text as typed, and DocumentoSemMascara
  // still strips the mask of a CPF. The shape needs digits in the last two places, so "DE3a"
  // fails, and a letter such as É is not accepted.
  const struct {
    const char* In;
    const char* Digitado;   // CnpjDigitado
    const char* Cadastro;   // CnpjParaCadastro
    const char* Documento;  // DocumentoSemMascara
  } cases[] = {
      {"12.abc.345/01de-35", "12ABC34501DE35", "12ABC34501DE35", "12ABC34501DE35"},
      {"12abc34501de35", "12ABC34501DE35", "12ABC34501DE35", "12ABC34501DE35"},
      {"12ABC34501DE35", "12ABC34501DE35", "12ABC34501DE35", "12ABC34501DE35"},
      {"11.222.333/0001-81", "11222333000181", "11222333000181", "11222333000181"},
      {"12ABC34501DE36", "12ABC34501DE36", "12ABC34501DE36", "12ABC34501DE36"},  // shape only
      {"529.982.247-25", "", "529.982.247-25", "52998224725"},
      {"12ABC34501DE3a", "", "12ABC34501DE3a", "12ABC34501DE3a"},
      {"12ABC34501DÉ35", "", "12ABC34501DÉ35", "12ABC34501DÉ35"},
      {"33", "", "33", "33"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CnpjDigitado(c.In), c.Digitado) << c.In;
    EXPECT_EQ(CnpjParaCadastro(c.In), c.Cadastro) << c.In;
    EXPECT_EQ(DocumentoSemMascara(c.In), c.Documento) << c.In;
  }
  // Typed text has to pass through CnpjDigitado before it is validated, as that is where the
  // letters become capitals.
  EXPECT_TRUE(CnpjValido(CnpjDigitado("12.abc.345/01de-35")));
  EXPECT_FALSE(CnpjValido("12abc34501de35"));  // the machine rule keeps refusing lower case
}

// For 529982247 the weights 10 to 2 give 295, and 2950 mod 11 is 2; with that digit added, weights
// 11 to 2 give 347, and 3470 mod 11 is 5, hence the ending 25. The endings 24 and 15 each break
// one of the two digits. Eleven ones would satisfy the arithmetic and must be refused separately.
TEST(DocumentosBR, Cpf) {
  const struct {
    const char* In;
    bool Valid;
  } cases[] = {
      {"52998224725", true},
      {"529.982.247-25", true},
      {"111.444.777-35", true},
      {"52998224724", false},
      {"52998224715", false},
      {"11111111111", false},
      {"5299822472", false},
      {"529982247250", false},
      {"529/982/247-25", false},
      {"52998224A25", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CpfValido(c.In), c.Valid) << c.In;
  EXPECT_EQ(CpfSemMascara("529.982.247-25"), "52998224725");
}

// Weights 3 and 1 alternate from the right: 9638507 gives 86, and 4 is missing to 90, so 96385074
// is valid and 96385075 is not. Thirteen zeros would satisfy the sum but are refused. Surrounding
// spaces are not trimmed.
TEST(DocumentosBR, Gtin) {
  const struct {
    const char* In;
    bool Valid;
  } cases[] = {
      {"96385074", true},
      {"012345678905", true},
      {"7891000315507", true},
      {"17891000315504", true},
      {"7891000315508", false},
      {"96385075", false},
      {"0000000000000", false},
      {"789100031550", false},
      {"78910003155071", false},
      {"789100031550X", false},
      {"SEM GTIN", false},
      {" 7891000315507", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(GtinValido(c.In), c.Valid) << c.In;
}

// The first key's 43 leading digits, weighted 2 to 9 from the right, add up to 372, which leaves 9
// modulo 11, so the check digit is 11 - 9 = 2; ending in 5 it yields Digito. Wrong length, lower
// case or a letter outside the CNPJ is Formato. The CT-e key has a correct check digit, so its
// model alone refuses it.
TEST(DocumentosBR, AccessKey) {
  const struct {
    const char* In;
    TChaveNFe Expected;
  } cases[] = {
      {"35260111222333000181550010000012341000012342", TChaveNFe::Valida},
      {"35260111222333000181650010000000771000000772", TChaveNFe::Valida},  // NFC-e
      {"35260112ABC34501DE35550010000000421000000422", TChaveNFe::Valida},  // alphanumeric CNPJ
      {"35260111222333000181550010000012341000012345", TChaveNFe::Digito},
      {"35260111222333000181570010000000111000000015", TChaveNFe::Modelo},  // a CT-e
      {"3526011122233300018155001000001234100001234", TChaveNFe::Formato},
      {"352601112223330001815500100000123410000123420", TChaveNFe::Formato},
      {"3526011122233300018155001000001234100001234A", TChaveNFe::Formato},
      {"35260112abc34501de35550010000000421000000422", TChaveNFe::Formato},
      {"352601112223330001815A0010000012341000012342", TChaveNFe::Formato},  // letter outside the CNPJ
      {"", TChaveNFe::Formato},
  };
  for (const auto& c : cases) EXPECT_EQ(ConferirChaveNFe(c.In), c.Expected) << c.In;
}

// Models 57 and 67 belong to CTe and 58 to MDFe. The keys are well formed with correct check
// digits, so the same key turns from Valida to Modelo purely through the family asked for.
TEST(DocumentosBR, AccessKeyOfEachFamily) {
  const std::string cte = "35260111222333000181570010000000111000000015";
  const std::string cteOs = "35260111222333000181670010000000111000000018";
  const std::string mdfe = "35260111222333000181580010000000111000000019";
  const struct {
    std::string In;
    TFamiliaChave Familia;
    TChaveNFe Expected;
  } cases[] = {
      {cte, TFamiliaChave::CTe, TChaveNFe::Valida},
      {cteOs, TFamiliaChave::CTe, TChaveNFe::Valida},
      {mdfe, TFamiliaChave::MDFe, TChaveNFe::Valida},
      {cte, TFamiliaChave::NFe, TChaveNFe::Modelo},
      {cte, TFamiliaChave::MDFe, TChaveNFe::Modelo},
      {mdfe, TFamiliaChave::CTe, TChaveNFe::Modelo},
      {"35260111222333000181550010000012341000012342", TFamiliaChave::CTe, TChaveNFe::Modelo},
      {"35260111222333000181550010000012341000012342", TFamiliaChave::MDFe, TChaveNFe::Modelo},
  };
  for (const auto& c : cases) EXPECT_EQ(ConferirChaveAcesso(c.In, c.Familia), c.Expected) << c.In;
}

// Typing tolerance covers spaces, tabs and lower case, but not dots: the dotted key keeps its 10
// dots and is reported as 44 + 10 = 54 characters. Length is therefore judged before the kind of
// characters. An empty refusal means the key is accepted.
TEST(DocumentosBR, AccessKeyAsTyped) {
  const std::string valida = "35260112ABC34501DE35550010000000421000000422";
  const struct {
    std::string In;
    std::string Typed;
    std::string Refusal;
  } cases[] = {
      {valida, valida, ""},
      {" ", "", "Chave de acesso é obrigatória"},
      {"3526 0112 abc3 4501 de35 5500 1000 0000 4210 0000 0422", valida, ""},
      {"\t3526011 2ABC34501DE35550010000000421000000422 ", valida, ""},
      {"3526011122233300018155001000001234100001234", "3526011122233300018155001000001234100001234",
       "Chave de acesso inválida: são 44 caracteres, foram informados 43"},
      {"3526011122233300018155001000001234100001234X", "3526011122233300018155001000001234100001234X",
       "Chave de acesso inválida: só algarismos, com letras apenas no CNPJ do emitente"},
      {"3526.0111.2223.3300.0181.5500.1000.0012.3410.0001.2342",
       "3526.0111.2223.3300.0181.5500.1000.0012.3410.0001.2342",
       "Chave de acesso inválida: são 44 caracteres, foram informados 54"},
      {"35260111222333000181550010000012341000012345", "35260111222333000181550010000012341000012345",
       "Chave de acesso inválida: o dígito verificador não confere"},
      {"35260111222333000181570010000000111000000015", "35260111222333000181570010000000111000000015",
       "Chave de acesso inválida: o modelo 57 não é de NF-e ou NFC-e (55 ou 65)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChaveAcessoDigitada(c.In), c.Typed) << c.In;
    // The refusal is asked for with the raw input, not with the cleaned key, so it has to do the
    // same clean-up itself; otherwise the spaced key would be refused for its length.
    EXPECT_EQ(ChaveAcessoRecusada(c.In, TFamiliaChave::NFe), c.Refusal) << c.In;
  }
}

}  // namespace
}  // namespace velmar
