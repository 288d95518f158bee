#pragma once
// The CPF/CNPJ of a customer: users type it with punctuation and sometimes in
// the wrong column, so these functions reduce whatever was typed to one
// document without mask and decide its kind by length alone (no check digits).
// A CNPJ may hold letters (the alphanumeric CNPJ): they are kept in capitals.
// Stateless; safe on any thread. Failures come back as false plus a message,
// never as an exception.

#include <string>
#include <string_view>

namespace velmar {

// True when the text has the shape of a CNPJ (CnpjDigitado: letters in the
// first twelve places, either case) or every byte is an ASCII digit or one of
// TAB, LF, CR, space, '-', '.', '/'; `digitos` then holds the CNPJ without
// mask, or the digits in order. On false `digitos` holds the digits met
// before the offending byte and is to be ignored.
bool Normalizar(std::string_view valor, std::string& digitos);

// The single document of a customer from its `cpf` and `cgc` values. On true
// `documento` is the document without mask (empty when none was given and none is required)
// and `tipo` is "CPF" (11 digits), "CNPJ" (14 digits) or empty; on false
// `erro` holds the message and the other two are empty.
bool ResolverDocumentoCliente(std::string_view cpf, std::string_view cgc, bool obrigatorio, std::string& documento,
                              std::string& tipo, std::string& erro);

// Validates and places what a customer record stores: `tipoPessoa` becomes
// "F" or "J", the document goes to `cpf` for "F" and to `cgc` for "J", the
// other column is emptied. On false `erro` holds the message, `cpf` and `cgc`
// are unchanged and nothing is to be stored.
bool PrepararCadastroPessoa(std::string& cpf, std::string& cgc, std::string& tipoPessoa, std::string& erro);

}  // namespace velmar
