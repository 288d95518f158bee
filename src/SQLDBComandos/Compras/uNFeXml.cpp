#include "SQLDBComandos/Compras/uNFeXml.h"

#include <charconv>

namespace velmar::nfexml {

namespace {

std::string_view Aparado(std::string_view s) {
  const auto espaco = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && espaco(s.front())) s.remove_prefix(1);
  while (!s.empty() && espaco(s.back())) s.remove_suffix(1);
  return s;
}

// The text between `abre` and the first `fecha` after it, from `de`;
// `fim` receives the position after `fecha`. False when either is missing.
bool Entre(std::string_view xml, std::string_view abre, std::string_view fecha, size_t de, std::string_view& texto,
           size_t& fim) {
  const size_t a = xml.find(abre, de);
  if (a == std::string_view::npos) return false;
  const size_t ini = a + abre.size();
  const size_t f = xml.find(fecha, ini);
  if (f == std::string_view::npos) return false;
  texto = xml.substr(ini, f - ini);
  fim = f + fecha.size();
  return true;
}

}  // namespace

std::string Marca(std::string_view abre, std::string_view name) {
  std::string marca;
  marca.reserve(abre.size() + name.size() + 1);
  marca.append(abre).append(name).append(">");
  return marca;
}

std::string_view Bloco(std::string_view xml, std::string_view name) {
  const std::string abre = Marca("<", name);
  const std::string fecha = Marca("</", name);
  std::string_view texto;
  size_t fim = 0;
  if (!Entre(xml, abre, fecha, 0, texto, fim)) return {};
  return texto;
}

std::string Tag(std::string_view xml, std::string_view name) { return std::string(Aparado(Bloco(xml, name))); }

double LerDecimal(std::string_view text, bool* ok) {
  text = Aparado(text);
  // Digits, one sign and a point only: no exponent, "inf" or "nan".
  const bool plano = text.find_first_not_of("0123456789.+-") == std::string_view::npos;
  double v = 0;
  const char* ini = text.data();
  if (!text.empty() && text.front() == '+') ++ini;
  const auto [end, ec] = std::from_chars(ini, text.data() + text.size(), v, std::chars_format::fixed);
  const bool lido = plano && !text.empty() && ec == std::errc() && end == text.data() + text.size();
  if (ok) *ok = lido;
  return lido ? v : 0;
}

double TagNumero(std::string_view xml, std::string_view name) { return LerDecimal(Tag(xml, name)); }

std::string TagDoGrupo(std::string_view xml, std::string_view grupo, std::string_view name) {
  const std::string abre = Marca("<", grupo);
  if (xml.find(abre) == std::string_view::npos) return Tag(xml, name);
  return Tag(Bloco(xml, grupo), name);
}

double NumeroDoGrupo(std::string_view xml, std::string_view grupo, std::string_view name) {
  return LerDecimal(TagDoGrupo(xml, grupo, name));
}

std::string CfopEntrada(const std::string& cfop) {
  if (cfop.size() != 4) return cfop;
  std::string r = cfop;
  switch (cfop[0]) {
    case '5': r[0] = '1'; break;
    case '6': r[0] = '2'; break;
    case '7': r[0] = '3'; break;
    default: break;
  }
  return r;
}

std::string ChaveDoXml(std::string_view xml) {
  static constexpr std::string_view kMarca = "Id=\"NFe";
  const size_t p = xml.find(kMarca);
  if (p == std::string_view::npos) return {};
  return std::string(xml.substr(p + kMarca.size(), 44));
}

std::vector<std::string_view> BlocosDet(std::string_view xml) {
  std::vector<std::string_view> r;
  size_t de = 0;
  std::string_view texto;
  size_t fim = 0;
  while (Entre(xml, "<det ", "</det>", de, texto, fim)) {
    r.push_back(texto);
    de = fim;
  }
  return r;
}

std::vector<std::string_view> Duplicatas(std::string_view xml) {
  std::vector<std::string_view> r;
  const std::string_view cobr = Bloco(xml, "cobr");
  size_t de = 0;
  std::string_view texto;
  size_t fim = 0;
  while (Entre(cobr, "<dup>", "</dup>", de, texto, fim)) {
    r.push_back(texto);
    de = fim;
  }
  return r;
}

}  // namespace velmar::nfexml
