/*
 * Turns stored values into the texts and codes of a fiscal document. The functions share no state
 * and can be called in any order; check-digit and key-shape tests are left to the Core document
 * helpers. Unusable input ends differently in each: a non-finite number or negative id counts as
 * zero, a bad GTIN becomes a fixed text, a bad referenced key a returned message, a malformed
 * access key an empty optional, and an unknown CSOSN an exception.
 */
#include "SQLDBComandos/Fiscal/uNFeIniRegras.h"

#include "Core/uDocumentosBR.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace velmar {

namespace {

// The result is a view into the argument's characters, so it must not outlive them.
std::string_view Aparado(std::string_view s) {
  const auto inicio = s.find_first_not_of(" \t\r\n");
  if (inicio == std::string_view::npos) return {};
  const auto fim = s.find_last_not_of(" \t\r\n");
  return s.substr(inicio, fim - inicio + 1);
}

}  // namespace

std::string DecFmt(double value, int decimals) {
  if (decimals < 0) decimals = 0;
  // NaN and infinity have no digits to split and round, so they are written as zero.
  if (!std::isfinite(value)) value = 0;
  // The shortest fixed-point text that reads back as the same double.
  std::array<char, 400> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  std::string_view texto(buf.data(), static_cast<size_t>(res.ptr - buf.data()));
  const bool negativo = !texto.empty() && texto.front() == '-';
  if (negativo) texto.remove_prefix(1);
  const auto ponto = texto.find('.');
  std::string inteiro(texto.substr(0, ponto));
  std::string fracao = ponto == std::string_view::npos ? std::string() : std::string(texto.substr(ponto + 1));
  bool sobe = false;
  // Rounding looks only at the first dropped digit of the decimal text, which avoids binary error
  // from scaling the double.
  if (fracao.size() > static_cast<size_t>(decimals)) {
    sobe = fracao[static_cast<size_t>(decimals)] >= '5';
    fracao.resize(static_cast<size_t>(decimals));
  }
  // The fraction is at most `decimals` long by now, so the unsigned subtraction cannot wrap.
  fracao.append(static_cast<size_t>(decimals) - fracao.size(), '0');
  // Joined without the point so that a carry can pass from the fraction into the integer part:
  // 9.996 with 2 decimals goes "999", "000", "1000", then "10.00".
  std::string digitos = inteiro + fracao;
  if (sobe) {
    size_t i = digitos.size();
    while (i > 0) {
      --i;
      if (digitos[i] == '9') {
        digitos[i] = '0';
      } else {
        ++digitos[i];
        break;
      }
      if (i == 0) digitos.insert(digitos.begin(), '1');
    }
  }
  // Counted from the right, since a carry may have added a leading digit.
  const size_t tamInteiro = digitos.size() - static_cast<size_t>(decimals);
  std::string out = digitos.substr(0, tamInteiro);
  if (decimals > 0) out += '.' + digitos.substr(tamInteiro);
  const bool zero = digitos.find_first_not_of('0') == std::string::npos;
  // A negative value that rounds to nothing loses its sign: -0.004 with 2 decimals gives "0.00".
  if (negativo && !zero) out.insert(out.begin(), '-');
  return out;
}

std::string GerarEANInterno(int64_t idprod) {
  if (idprod < 0) idprod = 0;
  std::string codigo = fmt::format("{:012d}", idprod);
  int soma = 0;
  for (size_t i = 0; i < codigo.size(); ++i) soma += (codigo[i] - '0') * (i % 2 == 0 ? 1 : 3);
  // The outer % 10 turns 10 into 0 when the sum is already a multiple of ten.
  codigo += static_cast<char>('0' + (10 - soma % 10) % 10);
  return codigo;
}

std::string GtinDoItem(std::string_view codbarras, std::string_view digbrras) {
  std::string gtin(Aparado(codbarras));
  const std::string_view digito = Aparado(digbrras);
  // Joined before validation, so a wrong check digit rejects the whole code.
  if (gtin.size() == 12 && digito.size() == 1) gtin += digito;
  return GtinValido(gtin) ? gtin : std::string(kSemGtin);
}

std::optional<std::string> ErroChaveReferenciada(std::string_view chave) {
  switch (ConferirChaveNFe(chave)) {
    case TChaveNFe::Valida: return std::nullopt;
    case TChaveNFe::Modelo:
      return fmt::format("Chave da NF-e referenciada inválida: {} (modelo {}, esperado 55 ou 65)", chave,
                         chave.substr(20, 2));
    case TChaveNFe::Digito:
    case TChaveNFe::Formato: break;
  }
  return fmt::format("Chave da NF-e referenciada inválida: {} (dígito verificador incorreto)", chave);
}

int CsosnDoItem(int item, int64_t cst, int64_t indiedest) {
  switch (cst) {
    case 101:
    case 201:
    case 202:
    // `cst` is narrowed only after matching a listed code, so the cast loses nothing.
    case 203: return indiedest == 9 ? 102 : static_cast<int>(cst);
    case 102:
    case 103:
    case 300:
    case 400:
    case 500:
    case 900: return static_cast<int>(cst);
    default:
      throw std::runtime_error(
          fmt::format("Item {}: CSOSN {} inválido para emitente do Simples Nacional. "
                      "Informe 101, 102, 103, 201, 202, 203, 300, 400, 500 ou 900.",
                      item, cst));
  }
}

std::optional<int64_t> CnfDaChave(std::string_view chave) {
  // Only the shape matters here: a key with a wrong check digit or another model still yields its
  // code.
  if (ConferirChaveNFe(chave) == TChaveNFe::Formato) return std::nullopt;
  int64_t cnf = 0;
  // Offset 35 is the 36th character; leading zeros vanish, so "00001234" gives 1234.
  for (char c : chave.substr(35, 8)) cnf = cnf * 10 + (c - '0');
  return cnf;
}

}  // namespace velmar
