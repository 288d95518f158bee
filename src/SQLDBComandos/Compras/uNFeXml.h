#pragma once
// Plain-text reading of an NF-e XML, as the incoming NF-e and the goods
// receipt import use it: tags are found by their exact written form
// ("<vNF>"), without a parser, so a tag with attributes or a namespace
// prefix does not match and "cEAN" never matches "cEANTrib".

#include <string>
#include <string_view>
#include <vector>

namespace velmar::nfexml {

// The written form of a tag: Marca("<", "vNF") is "<vNF>", Marca("</", "vNF") "</vNF>".
std::string Marca(std::string_view abre, std::string_view name);
// Text between the first "<name>" and the first "</name>" after it,
// trimmed; empty when either is missing.
std::string Tag(std::string_view xml, std::string_view name);
// The same text untrimmed, as a view into `xml`; empty when missing.
std::string_view Bloco(std::string_view xml, std::string_view name);
// Tag() read as a decimal with "." whatever the process's number formatting;
// 0 when empty or unreadable.
double TagNumero(std::string_view xml, std::string_view name);
// The value of `name` inside the first `grupo` block ("emit", "ICMSTot",
// "pag"); a document without that group (a summary) is read whole.
std::string TagDoGrupo(std::string_view xml, std::string_view grupo, std::string_view name);
double NumeroDoGrupo(std::string_view xml, std::string_view grupo, std::string_view name);
// A decimal text with "." read without the locale; `ok` false when the
// whole text is not a number.
double LerDecimal(std::string_view text, bool* ok = nullptr);

// The entry side of a supplier's exit CFOP: 5 → 1, 6 → 2, 7 → 3 in the
// first digit; anything else (not 4 characters, another first digit) unchanged.
std::string CfopEntrada(const std::string& cfop);

// The key after the first Id="NFe in the document (44 characters), empty
// when that text is absent.
std::string ChaveDoXml(std::string_view xml);

// Every "<det " … "</det>" block, in document order.
std::vector<std::string_view> BlocosDet(std::string_view xml);
// Every "<dup>" … "</dup>" block inside the first "<cobr>" … "</cobr>".
std::vector<std::string_view> Duplicatas(std::string_view xml);

}  // namespace velmar::nfexml
