#pragma once
// Reading of an NF-e XML as the incoming NF-e and the goods receipt import
// use it, on the parsed document of Core/uXml: a value is the text of the
// first element of that name in document order (namespace prefix ignored),
// empty when absent.

#include "Core/uXml.h"

#include <string>
#include <string_view>
#include <vector>

namespace velmar::nfexml {

// The value of `name` inside the first `grupo` element ("emit", "ICMSTot",
// "pag"); a document without that group (a summary) is read whole.
std::string TagDoGrupo(const TXmlDoc& doc, std::string_view grupo, std::string_view name);
double NumeroDoGrupo(const TXmlDoc& doc, std::string_view grupo, std::string_view name);
// A decimal text with "." read without the locale; `ok` false when the
// whole text is not a number.
double LerDecimal(std::string_view text, bool* ok = nullptr);
// The text itself when it is such a decimal (without a leading "+"), else
// "0": the form the database reads exactly.
std::string DecimalExato(const std::string& text);

// The entry side of a supplier's exit CFOP: 5 → 1, 6 → 2, 7 → 3 in the
// first digit; anything else (not 4 characters, another first digit) unchanged.
std::string CfopEntrada(const std::string& cfop);

// The 44 characters after "NFe" in the Id of the first infNFe; empty when
// there is no such Id.
std::string ChaveDoXml(const TXmlDoc& doc);

// The <prod> of every <det> that has one, in document order.
std::vector<TXmlNode> Produtos(const TXmlDoc& doc);
// Every <dup> inside the first <cobr>.
std::vector<TXmlNode> Duplicatas(const TXmlDoc& doc);

}  // namespace velmar::nfexml
