#pragma once
// Check digits of the Brazilian identifiers other systems read: CNPJ (the
// alphanumeric one included), CPF, GTIN and the NF-e/NFC-e access key. One
// rule each, shared by the commands that take, store or send them; the
// database's integracao.doc_cnpj_valido applies the same CNPJ rule.

#include <string>
#include <string_view>

namespace velmar {

// The CNPJ written without ".", "/", "-" and blanks, or empty when any other
// character is left or the result does not have the CNPJ's shape: 12
// characters [0-9A-Z] then two digits. Lower-case letters are refused.
std::string CnpjSemMascara(std::string_view text);
// CnpjSemMascara() not empty, not fourteen equal digits, and both check
// digits right: each character counts as its ASCII code minus 48, weights 2
// to 9 from the right, a remainder below 2 gives 0.
bool CnpjValido(std::string_view text);
// A CNPJ as a person types it: lower-case letters count as their capitals,
// then CnpjSemMascara(). What the registers store and the checks compare.
std::string CnpjDigitado(std::string_view text);
// A CNPJ field as the registers store it: CnpjDigitado() when the text has
// the CNPJ's shape, else the text as typed (a CPF, or what older data holds).
std::string CnpjParaCadastro(std::string_view text);
// The CPF or CNPJ as a document the server writes (INI, request to the fiscal
// service) carries it: a CNPJ as its 14 characters without mask, letters kept
// in capitals; a CPF as its 11 digits; any other text unchanged.
std::string DocumentoSemMascara(std::string_view text);

// The CPF without ".", "-" and blanks: 11 digits, else empty.
std::string CpfSemMascara(std::string_view text);
// Eleven digits, not all equal, both check digits right.
bool CpfValido(std::string_view text);

// GTIN-8, -12, -13 or -14: only digits, that many, not all zero, and the
// GS1 check digit (weights 3 and 1 from the right) right.
bool GtinValido(std::string_view gtin);

// The document families an access key names, by its model (21st and 22nd
// characters).
enum class TFamiliaChave {
  NFe,   // 55 NF-e, 65 NFC-e
  CTe,   // 57 CT-e, 67 CT-e OS
  MDFe,  // 58
};

// What is wrong with an access key, if anything.
enum class TChaveNFe {
  Valida,
  Formato,  // not 44 characters: digits, with the issuer's CNPJ part (7th to 20th) [0-9A-Z]
  Digito,   // the mod-11 check digit (the last) is wrong
  Modelo,   // the model (21st and 22nd) is not one of the family's
};
// The one rule for a key as stored and sent: its 44 characters, the check
// digit, the model of `familia`.
TChaveNFe ConferirChaveAcesso(std::string_view chave, TFamiliaChave familia);
// ConferirChaveAcesso() of an NF-e or NFC-e key.
TChaveNFe ConferirChaveNFe(std::string_view chave);
// A key as a person types it or reads it off a DANFE (a blank every four
// characters): blanks and tabs removed, lower-case letters as their capitals.
// What every command that takes a key checks, stores and sends.
std::string ChaveAcessoDigitada(std::string_view text);
// Why the key typed as `text` (ChaveAcessoDigitada) is refused for `familia`,
// in the words the client reads; empty when it is a valid key.
std::string ChaveAcessoRecusada(std::string_view text, TFamiliaChave familia);

// The check digit of an access key (NF-e, CT-e, MDF-e) whose first 43
// characters are `primeiros43`: mod 11 as every key's last digit.
char DigitoChaveAcesso(std::string_view primeiros43);

}  // namespace velmar
