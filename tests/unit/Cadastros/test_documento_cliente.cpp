// Customer documents: what users type in the CPF and CNPJ fields, reduced to
// one document of digits, and where the register stores it.

#include "SQLDBComandos/Cadastros/uDocumentoCliente.h"

#include <gtest/gtest.h>

#include <string>

using namespace velmar;

namespace {

const std::string kCaracteresCliente = "CPF/CNPJ do cliente contém caracteres inválidos. Confira o cadastro.";
const std::string kDiferentes =
    "Cliente com documentos diferentes nos campos CPF e CNPJ. Confira o cadastro antes de emitir.";
const std::string kNaoInformado = "CPF/CNPJ do cliente não informado. Cadastre o documento para gerar a NF-e.";
const std::string kTamanho =
    "CPF/CNPJ do cliente com tamanho inválido: informe CPF com 11 dígitos ou CNPJ com 14 dígitos.";
const std::string kTipoPessoa = "Tipo de pessoa inválido. Selecione Pessoa Física ou Jurídica.";
const std::string kCaracteres = "CPF/CNPJ contém caracteres inválidos.";
const std::string kIncompativel =
    "Documento incompatível com o tipo de pessoa selecionado. Pessoa Física usa CPF; Jurídica usa CNPJ.";

}  // namespace

TEST(DocumentoCliente, NormalizarKeepsDigitsAndRefusesOtherBytes) {
  struct Case {
    std::string input;
    bool ok;
    std::string digits;  // only checked when ok
  };
  const Case cases[] = {
      {"", true, ""},
      {"123.456.789-09", true, "12345678909"},
      {"12.345.678/0001-95", true, "12345678000195"},
      {" 123\t456\r\n789 09 ", true, "12345678909"},
      {"-./", true, ""},
      // a CNPJ may hold letters (the alphanumeric CNPJ), kept in capitals
      {"12.ABC.345/01DE-35", true, "12ABC34501DE35"},
      {"12abc34501de35", true, "12ABC34501DE35"},
      {"12ABC34501DE3A", false, ""},
      {"12ABC34501DE", false, ""},
      {"123.456.789-0X", false, ""},
      {"123,456", false, ""},
      {"12345678909\xC3\xA9", false, ""},  // é
      {"\xEF\xBC\x91", false, ""},         // fullwidth digit one
      {"123_456", false, ""},
  };
  for (const auto& c : cases) {
    std::string digits = "stale";
    EXPECT_EQ(Normalizar(c.input, digits), c.ok) << c.input;
    if (c.ok) {
      EXPECT_EQ(digits, c.digits) << c.input;
    }
  }
}

TEST(DocumentoCliente, ResolverAppliesTheRulesInOrder) {
  struct Case {
    std::string cpf, cgc;
    bool obrigatorio;
    bool ok;
    std::string documento, tipo, erro;
  };
  const Case cases[] = {
      // kind by length alone, from whichever column; no check digits computed
      {"123.456.789-09", "", false, true, "12345678909", "CPF", ""},
      {"111.111.111-11", "", true, true, "11111111111", "CPF", ""},
      {"12.345.678/0001-95", "", false, true, "12345678000195", "CNPJ", ""},
      {"", "12345678909", false, true, "12345678909", "CPF", ""},
      {"", "12.345.678/0001-95", true, true, "12345678000195", "CNPJ", ""},
      // the same digits in both fields are one document
      {"123.456.789-09", "12345678909", true, true, "12345678909", "CPF", ""},
      // different documents, even of the two valid lengths
      {"12345678909", "12345678000195", false, false, "", "", kDiferentes},
      {"12345678909", "12345678900", false, false, "", "", kDiferentes},
      // nothing given
      {"", "", false, true, "", "", ""},
      {" - . ", "", false, true, "", "", ""},
      {"", "", true, false, "", "", kNaoInformado},
      // lengths other than 11 and 14, also when punctuation hides a missing digit
      {"123456789012", "", false, false, "", "", kTamanho},
      {"123.456.789-0", "", true, false, "", "", kTamanho},
      {"1234567800019", "", false, false, "", "", kTamanho},
      // invalid characters win over everything else, CPF looked at first
      {"123.456.789-0X", "", false, false, "", "", kCaracteresCliente},
      {"", "12,345", false, false, "", "", kCaracteresCliente},
      {"12345678909", "Jos\xC3\xA9", false, false, "", "", kCaracteresCliente},
      {"abc", "", true, false, "", "", kCaracteresCliente},
  };
  for (const auto& c : cases) {
    std::string documento = "x", tipo = "x", erro = "x";
    EXPECT_EQ(ResolverDocumentoCliente(c.cpf, c.cgc, c.obrigatorio, documento, tipo, erro), c.ok)
        << c.cpf << " | " << c.cgc;
    EXPECT_EQ(documento, c.documento) << c.cpf << " | " << c.cgc;
    EXPECT_EQ(tipo, c.tipo) << c.cpf << " | " << c.cgc;
    EXPECT_EQ(erro, c.erro) << c.cpf << " | " << c.cgc;
  }
}

TEST(DocumentoCliente, PrepararPlacesTheDocumentByPersonType) {
  struct Case {
    std::string cpf, cgc, tipoPessoa;
    bool ok;
    std::string outCpf, outCgc, outTipo, erro;
  };
  const Case cases[] = {
      {"123.456.789-09", "", "", true, "12345678909", "", "F", ""},
      // a CNPJ typed in the CPF field moves to cgc and makes a company
      {"12.345.678/0001-95", "", "", true, "", "12345678000195", "J", ""},
      {"", "123.456.789-09", "", true, "12345678909", "", "F", ""},
      {"12345678909", "123.456.789-09", "f", true, "12345678909", "", "F", ""},
      {"", "12345678000195", " j ", true, "", "12345678000195", "J", ""},
      // an alphanumeric CNPJ, typed in either field and either case
      {"", "12.abc.345/01de-35", "", true, "", "12ABC34501DE35", "J", ""},
      {"12ABC34501DE35", "", "J", true, "", "12ABC34501DE35", "J", ""},
      // no document at all is accepted; the type stays as chosen, else "F"
      {"", "", "", true, "", "", "F", ""},
      {"", "", "J", true, "", "", "J", ""},
      {" ", "\t", "f", true, "", "", "F", ""},
      // type before anything else
      {"123.456.789-0X", "", "PF", false, "123.456.789-0X", "", "PF", kTipoPessoa},
      {"", "", "X", false, "", "", "X", kTipoPessoa},
      // the shorter wording for bad characters
      {"123.456.789-0X", "", "F", false, "123.456.789-0X", "", "F", kCaracteres},
      {"", "1,2", "", false, "", "1,2", "", kCaracteres},
      // the resolver's own messages pass through unchanged
      {"12345678909", "12345678000195", "", false, "12345678909", "12345678000195", "", kDiferentes},
      {"123456789012", "", "F", false, "123456789012", "", "F", kTamanho},
      // type and document must agree
      {"12345678909", "", "J", false, "12345678909", "", "J", kIncompativel},
      {"12.345.678/0001-95", "", "F", false, "12.345.678/0001-95", "", "F", kIncompativel},
  };
  for (const auto& c : cases) {
    std::string cpf = c.cpf, cgc = c.cgc, tipo = c.tipoPessoa, erro = "x";
    EXPECT_EQ(PrepararCadastroPessoa(cpf, cgc, tipo, erro), c.ok) << c.cpf << " | " << c.cgc << " | " << c.tipoPessoa;
    EXPECT_EQ(cpf, c.outCpf) << c.cpf << " | " << c.cgc << " | " << c.tipoPessoa;
    EXPECT_EQ(cgc, c.outCgc) << c.cpf << " | " << c.cgc << " | " << c.tipoPessoa;
    EXPECT_EQ(tipo, c.outTipo) << c.cpf << " | " << c.cgc << " | " << c.tipoPessoa;
    EXPECT_EQ(erro, c.erro) << c.cpf << " | " << c.cgc << " | " << c.tipoPessoa;
  }
}
