/*
 * Reduces the two document columns of a customer to one unmasked document, first cleaning each
 * text, then choosing between them, then checking length. Saving a record runs the same resolution
 * with the document optional and adds the match against the person type. The caller's columns are
 * rewritten only after the last check has passed.
 */
#include "SQLDBComandos/Cadastros/uDocumentoCliente.h"

#include "Core/uDocumentosBR.h"
#include "Core/uPlatform.h"

namespace velmar {

namespace {

constexpr const char* kErroCaracteresCliente = "CPF/CNPJ do cliente contém caracteres inválidos. Confira o cadastro.";
constexpr const char* kErroDocumentosDiferentes =
    "Cliente com documentos diferentes nos campos CPF e CNPJ. Confira o cadastro antes de emitir.";
constexpr const char* kErroNaoInformado = "CPF/CNPJ do cliente não informado. Cadastre o documento para gerar a NF-e.";
constexpr const char* kErroTamanho =
    "CPF/CNPJ do cliente com tamanho inválido: informe CPF com 11 dígitos ou CNPJ com 14 dígitos.";
constexpr const char* kErroTipoPessoa = "Tipo de pessoa inválido. Selecione Pessoa Física ou Jurídica.";
constexpr const char* kErroCaracteres = "CPF/CNPJ contém caracteres inválidos.";
constexpr const char* kErroIncompativel =
    "Documento incompatível com o tipo de pessoa selecionado. Pessoa Física usa CPF; Jurídica usa CNPJ.";

bool IsSeparator(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '-' || c == '.' || c == '/'; }

}  // namespace

// The CNPJ reading goes first because the digit loop rejects letters. Empty text succeeds with
// empty `digitos`, so callers test for emptiness themselves; "123.456.789-09" gives "12345678909".
bool Normalizar(std::string_view valor, std::string& digitos) {
  digitos = CnpjDigitado(valor);
  if (!digitos.empty()) return true;
  for (char c : valor) {
    if (c >= '0' && c <= '9') {
      digitos.push_back(c);
    } else if (!IsSeparator(c)) {
      return false;
    }
  }
  return true;
}

// `cpf` and `cgc` must not view the output strings, which are cleared before the inputs are read.
bool ResolverDocumentoCliente(std::string_view cpf, std::string_view cgc, bool obrigatorio, std::string& documento,
                              std::string& tipo, std::string& erro) {
  documento.clear();
  tipo.clear();
  erro.clear();

  std::string cpfDigitos, cgcDigitos;
  if (!Normalizar(cpf, cpfDigitos) || !Normalizar(cgc, cgcDigitos)) {
    erro = kErroCaracteresCliente;
    return false;
  }
  if (!cpfDigitos.empty() && !cgcDigitos.empty() && cpfDigitos != cgcDigitos) {
    erro = kErroDocumentosDiferentes;
    return false;
  }
  // When both are filled they are equal here, so the choice matters only if one is empty.
  const std::string& doc = cpfDigitos.empty() ? cgcDigitos : cpfDigitos;
  if (doc.empty()) {
    if (!obrigatorio) return true;
    erro = kErroNaoInformado;
    return false;
  }
  if (doc.size() == 11) {
    tipo = "CPF";
  } else if (doc.size() == 14) {
    tipo = "CNPJ";
  } else {
    erro = kErroTamanho;
    return false;
  }
  documento = doc;
  return true;
}

bool PrepararCadastroPessoa(std::string& cpf, std::string& cgc, std::string& tipoPessoa, std::string& erro) {
  erro.clear();
  // Changes the caller's value even if a later check fails.
  tipoPessoa = ToUpper(Trim(tipoPessoa));
  if (!tipoPessoa.empty() && tipoPessoa != "F" && tipoPessoa != "J") {
    erro = kErroTipoPessoa;
    return false;
  }

  std::string cpfDigitos, cgcDigitos;
  if (!Normalizar(cpf, cpfDigitos) || !Normalizar(cgc, cgcDigitos)) {
    erro = kErroCaracteres;
    return false;
  }

  std::string documento, tipo;
  if (!ResolverDocumentoCliente(cpfDigitos, cgcDigitos, false, documento, tipo, erro)) return false;

  // With no document `tipo` is empty, so the person type falls to "F".
  if (tipoPessoa.empty()) tipoPessoa.assign(1, tipo == "CNPJ" ? 'J' : 'F');

  if (!documento.empty() && ((tipoPessoa == "F" && tipo != "CPF") || (tipoPessoa == "J" && tipo != "CNPJ"))) {
    erro = kErroIncompativel;
    return false;
  }

  // `documento` is a separate copy, so emptying both columns first loses nothing.
  cpf.clear();
  cgc.clear();
  (tipoPessoa == "F" ? cpf : cgc) = documento;
  return true;
}

}  // namespace velmar
