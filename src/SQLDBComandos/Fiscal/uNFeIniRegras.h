#pragma once
// Value rules of the NF-e/NFC-e INI description, kept apart from the queries
// so that each can be checked on its own: number formatting, the item's
// GTIN, the referenced key, the internal EAN-13, the Simples Nacional CSOSN and the numeric code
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

// What an item without a GTIN writes as cEAN and cEANTrib.
inline constexpr std::string_view kSemGtin = "SEM GTIN";

// The GTIN written for an item: the trimmed bar code, with the product's
// check digit appended to a 12-character code; used only when it is a
// GTIN-8, -12, -13 or -14 whose check digit is right, else "SEM GTIN".
std::string GtinDoItem(std::string_view codbarras, std::string_view digbrras);

// The command's error for a referenced key of 44 digits that is no NF-e or
// NFC-e key (wrong check digit, another model), naming the key; nothing
// when it is one.
std::optional<std::string> ErroChaveReferenciada(std::string_view chave);

// The CSOSN a Simples Nacional issuer writes for item `item`: throws
// std::runtime_error with the user's message when `cst` is not one of the
// allowed codes; with a recipient that is not a taxpayer (`indiedest` 9),
// 101, 201, 202 and 203 are written as 102.
int CsosnDoItem(int item, int64_t cst, int64_t indiedest);

// The numeric code inside an access key (its digits 36 to 43), or nothing
// when `chave` has not the key's shape (ConferirChaveNFe: 44 digits, letters
// only in the issuer's CNPJ).
std::optional<int64_t> CnfDaChave(std::string_view chave);

}  // namespace velmar
