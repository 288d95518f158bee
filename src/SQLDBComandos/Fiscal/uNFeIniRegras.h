#pragma once
// Value rules of the NF-e/NFC-e INI description, kept apart from the queries
// so that each can be checked on its own: number formatting, the item's
// GTIN, the internal EAN-13, the Simples Nacional CSOSN and the numeric code
// of the access key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmar {

// `value` with exactly `decimals` decimals and "." as the point, whatever the
// process's number formatting. Rounds half away from zero on the shortest
// decimal form of the value, so 2.125 gives "2.13" and 1.005 gives "1.01".
std::string DecFmt(double value, int decimals);

// "%.12d" of the id followed by its EAN-13 check digit (weights 1 and 3 from
// the left): 123 gives "0000000001236". A negative id counts as 0.
std::string GerarEANInterno(int64_t idprod);

// The GTIN written for an item: the trimmed bar code, with the product's
// check digit appended to a 12-character code; used when it has 8, 12, 13 or
// 14 digits, else the internal code of the product id.
std::string GtinDoItem(std::string_view codbarras, std::string_view digbrras, int64_t idprod);

// The CSOSN a Simples Nacional issuer writes for item `item`: throws
// std::runtime_error with the user's message when `cst` is not one of the
// allowed codes; with a recipient that is not a taxpayer (`indiedest` 9),
// 101, 201, 202 and 203 are written as 102.
int CsosnDoItem(int item, int64_t cst, int64_t indiedest);

// The numeric code inside a 44-digit access key (its digits 36 to 43), or
// nothing when `chave` is not exactly 44 digits.
std::optional<int64_t> CnfDaChave(std::string_view chave);

}  // namespace velmar
