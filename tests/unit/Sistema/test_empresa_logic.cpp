// Pure rules of the company commands: the size shown for a stored Base64
// file, the search pattern and the masking of the company's secrets.

#include "SQLDBComandos/Sistema/uCommandEmpresa.h"

#include <gtest/gtest.h>

namespace velmar {
namespace {

TEST(EmpresaLogic, TamanhoKbBase64RoundsToNearestWithHalvesToEven) {
  struct Case {
    size_t length;
    int64_t expected;
  };
  const Case cases[] = {
      {0, 0},          {682, 0},   // 0.4995
      {683, 1},                    // 0.5002
      {2048, 2},                   // 1.5: even neighbour
      {4096, 3},       {6144, 4},  // 4.5: even neighbour
      {8874, 6},                   // 6.4995
      {10240, 8},                  // 7.5: even neighbour
      {1398102, 1024},             // ~1 MB certificate
  };
  for (const auto& c : cases) EXPECT_EQ(TamanhoKbBase64(c.length), c.expected) << c.length;
}

TEST(EmpresaLogic, PadraoBuscaUpperCasesAsciiLettersOnly) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"filial", "%FILIAL%"},
      {"São joão", "%SãO JOãO%"},  // accented letters are left as typed
      {"11.222/0001-81", "%11.222/0001-81%"},
      {"", "%%"},
      {"a_z%", "%A_Z%%"},
  };
  for (const auto& c : cases) EXPECT_EQ(PadraoBuscaMaiusculo(c.input), c.expected) << c.input;
}

TEST(EmpresaLogic, MascararSegredosKeepsKeysAndEmptiesSecretsOnly) {
  json::object row{{"cod", 1},         {"pwdcert", "p"},    {"email_smtppasswd", "s"}, {"nfse_senha", nullptr},
                   {"csc", "CSC"},     {"idcsc", "000001"}, {"cert_base64", "MII"},    {"email_smtpuser", "u"},
                   {"nfse_login", "l"}};
  MascararSegredosEmpresa(row);
  const json::object expected{
      {"cod", 1},          {"pwdcert", ""},     {"email_smtppasswd", ""}, {"nfse_senha", ""}, {"csc", ""},
      {"idcsc", "000001"}, {"cert_base64", ""}, {"email_smtpuser", "u"},  {"nfse_login", "l"}};
  EXPECT_EQ(row, expected);

  json::object semSegredos{{"cod", 2}, {"nome", "X"}};
  MascararSegredosEmpresa(semSegredos);
  EXPECT_EQ(semSegredos, (json::object{{"cod", 2}, {"nome", "X"}}));  // no key is added
}

}  // namespace
}  // namespace velmar
