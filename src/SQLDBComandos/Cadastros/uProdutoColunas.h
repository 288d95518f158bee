#pragma once
// The product columns that a client's fields write, with what is stored when
// a field is missing, and the insert and change statements built from them.
// The register and the goods receipt read a product's fields the same way.

#include "Core/uJson.h"
#include "Core/uSqlParams.h"

#include <string>
#include <vector>

namespace velmar {

enum class TTipoColuna { Texto, InteiroOuNulo, Numero, Logico };

// A column written from the request member of the same name. `Padrao` is
// stored when the member is missing or of another JSON type; `SeVazio`, when
// set, replaces an empty text after trimming. Integers of 0 are stored as
// NULL (InteiroOuNulo).
struct TColunaProduto {
  const char* Nome;
  TTipoColuna Tipo;
  TSqlValue Padrao;
  const char* SeVazio = nullptr;
};

// Every column except the code, the owner and the sale unit.
const std::vector<TColunaProduto>& ColunasProduto();

TSqlValue LerColunaProduto(const json::object& params, const TColunaProduto& c);

// Binds :codemp, :codund and every column; returns the new `cod`.
const std::string& SqlInserirProduto();
// Binds :cod, :codemp, :codund (0 or less keeps the stored unit) and every
// column; sets `dtaultalt`.
const std::string& SqlAlterarProduto();

}  // namespace velmar
