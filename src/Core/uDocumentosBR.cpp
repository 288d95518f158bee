/*
 * Strips masks from Brazilian document numbers and checks their form and check digits.
 * CnpjSemMascara and CpfSemMascara return an empty string for a wrong form, and the validators and
 * fallbacks build on that. CNPJ and access keys share Mod11, which takes letters as well as
 * digits; CPF and GTIN compute their own sums. Access keys are tested in ConferirChaveAcesso,
 * whose result ChaveAcessoRecusada turns into a message.
 */
#include "Core/uDocumentosBR.h"

#include "Core/uPlatform.h"

namespace velmar {

namespace {

bool Digito(char c) { return c >= '0' && c <= '9'; }
bool Separador(char c) { return c == '.' || c == '/' || c == '-' || c == ' ' || c == '\t'; }

// Mod-11 digit over `s` (values ASCII code − 48), weights 2 to 9 from the
// right; a remainder below 2 gives 0.
int Mod11(std::string_view s) {
  int soma = 0;
  int peso = 2;
  for (auto it = s.rbegin(); it != s.rend(); ++it) {
    // For 1A, the A counts 17: 17 * 2 + 1 * 3 = 37, remainder 4, digit 7.
    soma += (*it - '0') * peso;
    peso = peso == 9 ? 2 : peso + 1;
  }
  const int r = soma % 11;
  return r < 2 ? 0 : 11 - r;
}

// Needs a non-empty text for front(); the callers test that first. All zeros would otherwise pass,
// since a sum of 0 gives digit 0.
bool TodosIguais(std::string_view s) { return s.find_first_not_of(s.front()) == std::string_view::npos; }

}  // namespace

// Lower-case letters are refused here, so CnpjDigitado raises them first. The check digits are not
// compared.
std::string CnpjSemMascara(std::string_view text) {
  std::string d;
  for (char c : text) {
    if (Separador(c)) continue;
    d += c;
  }
  if (d.size() != 14) return {};
  for (size_t i = 0; i < 12; ++i)
    if (!Digito(d[i]) && !(d[i] >= 'A' && d[i] <= 'Z')) return {};
  if (!Digito(d[12]) || !Digito(d[13])) return {};
  return d;
}

bool CnpjValido(std::string_view text) {
  const std::string d = CnpjSemMascara(text);
  if (d.empty() || TodosIguais(d)) return false;
  const std::string_view v(d);
  return Mod11(v.substr(0, 12)) == d[12] - '0' && Mod11(v.substr(0, 13)) == d[13] - '0';
}

std::string CnpjDigitado(std::string_view text) { return CnpjSemMascara(ToUpper(text)); }

std::string CnpjParaCadastro(std::string_view text) {
  std::string cnpj = CnpjDigitado(text);
  return cnpj.empty() ? std::string(text) : cnpj;
}

// A CNPJ has 14 characters and a CPF 11, so a text matches one form at most; with neither, it
// comes back unchanged.
std::string DocumentoSemMascara(std::string_view text) {
  if (std::string cnpj = CnpjDigitado(text); !cnpj.empty()) return cnpj;
  if (std::string cpf = CpfSemMascara(text); !cpf.empty()) return cpf;
  return std::string(text);
}

std::string CpfSemMascara(std::string_view text) {
  std::string d;
  for (char c : text) {
    // A slash belongs to the CNPJ mask, so here it fails the digit test and empties the result.
    if (Separador(c) && c != '/') continue;
    if (!Digito(c)) return {};
    d += c;
  }
  return d.size() == 11 ? d : std::string();
}

// Weights 10 to 2 over the first nine digits, 11 to 2 over the first ten.
bool CpfValido(std::string_view text) {
  const std::string d = CpfSemMascara(text);
  if (d.empty() || TodosIguais(d)) return false;
  const auto digito = [&](size_t n) {
    int soma = 0;
    // With n = 9, 123456789 gives 1 * 10 + 2 * 9 and so on to 9 * 2, 210 in all: remainder 1,
    // digit 0.
    for (size_t i = 0; i < n; ++i) soma += (d[i] - '0') * static_cast<int>(n + 1 - i);
    const int r = soma % 11;
    return r < 2 ? 0 : 11 - r;
  };
  return digito(9) == d[9] - '0' && digito(10) == d[10] - '0';
}

bool GtinValido(std::string_view gtin) {
  const size_t n = gtin.size();
  if (n != 8 && n != 12 && n != 13 && n != 14) return false;
  for (char c : gtin)
    if (!Digito(c)) return false;
  // Zeros sum to 0 and would match their own check digit.
  if (gtin.find_first_not_of('0') == std::string_view::npos) return false;
  int soma = 0;
  // Weight 3 falls on the digit next to the check digit, then 1 and 3 alternate: 96385074 sums to
  // 86, and 10 - 6 gives 4.
  for (size_t i = 0; i + 1 < n; ++i) soma += (gtin[n - 2 - i] - '0') * (i % 2 == 0 ? 3 : 1);
  return (10 - soma % 10) % 10 == gtin[n - 1] - '0';
}

// The length is not checked: the caller has to pass exactly the first 43 characters.
char DigitoChaveAcesso(std::string_view primeiros43) { return static_cast<char>('0' + Mod11(primeiros43)); }

namespace {

bool ModeloDaFamilia(std::string_view modelo, TFamiliaChave familia) {
  switch (familia) {
    case TFamiliaChave::NFe: return modelo == "55" || modelo == "65";
    case TFamiliaChave::CTe: return modelo == "57" || modelo == "67";
    case TFamiliaChave::MDFe: return modelo == "58";
  }
  return false;
}

const char* NomeDaFamilia(TFamiliaChave familia) {
  switch (familia) {
    case TFamiliaChave::NFe: return "NF-e ou NFC-e (55 ou 65)";
    case TFamiliaChave::CTe: return "CT-e (57 ou 67)";
    case TFamiliaChave::MDFe: return "MDF-e (58)";
  }
  return "";
}

}  // namespace

TChaveNFe ConferirChaveAcesso(std::string_view chave, TFamiliaChave familia) {
  if (chave.size() != 44) return TChaveNFe::Formato;
  for (size_t i = 0; i < 44; ++i) {
    const char c = chave[i];
    const bool cnpj = i >= 6 && i < 20;
    if (!Digito(c) && !(cnpj && c >= 'A' && c <= 'Z')) return TChaveNFe::Formato;
  }
  // Tested before the model, so a mistyped model normally shows as a wrong check digit.
  if (Mod11(chave.substr(0, 43)) != chave[43] - '0') return TChaveNFe::Digito;
  if (!ModeloDaFamilia(chave.substr(20, 2), familia)) return TChaveNFe::Modelo;
  return TChaveNFe::Valida;
}

TChaveNFe ConferirChaveNFe(std::string_view chave) { return ConferirChaveAcesso(chave, TFamiliaChave::NFe); }

std::string ChaveAcessoDigitada(std::string_view text) {
  std::string chave;
  for (char c : text) {
    // Other separators stay in and make the key fail as Formato.
    if (c == ' ' || c == '\t') continue;
    chave += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return chave;
}

std::string ChaveAcessoRecusada(std::string_view text, TFamiliaChave familia) {
  const std::string chave = ChaveAcessoDigitada(text);
  if (chave.empty()) return "Chave de acesso é obrigatória";
  switch (ConferirChaveAcesso(chave, familia)) {
    case TChaveNFe::Valida: return {};
    case TChaveNFe::Formato:
      // The form check counts bytes, this message characters: 44 characters with an accented one
      // exceed 44 bytes and get the next message.
      if (Utf8Length(chave) != 44)
        return "Chave de acesso inválida: são 44 caracteres, foram informados " + std::to_string(Utf8Length(chave));
      return "Chave de acesso inválida: só algarismos, com letras apenas no CNPJ do emitente";
    case TChaveNFe::Digito: return "Chave de acesso inválida: o dígito verificador não confere";
    case TChaveNFe::Modelo:
      return "Chave de acesso inválida: o modelo " + chave.substr(20, 2) + " não é de " + NomeDaFamilia(familia);
  }
  return {};
}

}  // namespace velmar
