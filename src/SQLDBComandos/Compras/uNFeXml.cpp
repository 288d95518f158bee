/*
 * Reads the values of an NF-e out of a parsed XML: fields by group, decimals, the access key, the
 * item and instalment nodes, and the entry-side CFOP. The number readers build on one another:
 * NumeroDoGrupo takes its text from TagDoGrupo and hands it to LerDecimal, which DecimalExato uses
 * as a check.
 */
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

}  // namespace

std::string TagDoGrupo(const TXmlDoc& doc, std::string_view grupo, std::string_view name) {
  const TXmlNode g = doc.Find(grupo);
  // A group that exists but lacks the field gives empty text; the rest of the document is not
  // searched.
  return g.Empty() ? doc.Text(name) : g.Text(name);
}

double NumeroDoGrupo(const TXmlDoc& doc, std::string_view grupo, std::string_view name) {
  return LerDecimal(TagDoGrupo(doc, grupo, name));
}

double LerDecimal(std::string_view text, bool* ok) {
  text = Aparado(text);
  // Digits, one sign and a point only: no exponent, "inf" or "nan".
  const bool plano = text.find_first_not_of("0123456789.+-") == std::string_view::npos;
  double v = 0;
  const char* ini = text.data();
  // from_chars does not accept a leading plus, so it is stepped over.
  if (!text.empty() && text.front() == '+') ++ini;
  const auto [end, ec] = std::from_chars(ini, text.data() + text.size(), v, std::chars_format::fixed);
  const bool lido = plano && !text.empty() && ec == std::errc() && end == text.data() + text.size();
  if (ok) *ok = lido;
  return lido ? v : 0;
}

std::string DecimalExato(const std::string& text) {
  bool ok = false;
  LerDecimal(text, &ok);
  // The text goes on unconverted, so no digit is lost in a double: "+12.50" gives "12.50", while
  // "1e3" gives "0".
  return ok ? (text.front() == '+' ? text.substr(1) : text) : "0";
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

std::string ChaveDoXml(const TXmlDoc& doc) {
  const std::string id = doc.Find("infNFe").Attribute("Id");
  if (id.compare(0, 3, "NFe") != 0) return {};
  return id.substr(3, 44);
}

std::vector<TXmlNode> Produtos(const TXmlDoc& doc) {
  std::vector<TXmlNode> r;
  // A det without prod leaves no gap, so a position in the result need not be the item's number.
  for (const TXmlNode& det : doc.FindAll("det"))
    if (const TXmlNode prod = det.Find("prod"); !prod.Empty()) r.push_back(prod);
  return r;
}

std::vector<TXmlNode> Duplicatas(const TXmlDoc& doc) { return doc.Find("cobr").FindAll("dup"); }

}  // namespace velmar::nfexml
