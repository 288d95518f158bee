/*
 * Keeps one list of product columns and derives from it both the SQL that writes them and the way
 * a request field becomes a stored value. Each statement is built on first use by walking
 * ColunasProduto, and LerColunaProduto turns one request member into the value for the parameter
 * of the same name. A column added to the list therefore enters the insert and the update
 * together, and the caller has to bind it for both.
 */
#include "SQLDBComandos/Cadastros/uProdutoColunas.h"

#include "Core/uPlatform.h"
#include "SQLDBComandos/uCommandBase.h"

namespace velmar {

const std::vector<TColunaProduto>& ColunasProduto() {
  using T = TTipoColuna;
  static const std::vector<TColunaProduto> colunas = {
      {"nome", T::Texto, ""},
      {"tipitns", T::Texto, "0", "P"},
      {"codbrras", T::Texto, ""},
      {"codint", T::Texto, ""},
      {"numprodfab", T::Texto, ""},
      {"codundent", T::InteiroOuNulo, nullptr},
      {"undcnv", T::Numero, 1.0},
      {"codctaprd", T::InteiroOuNulo, nullptr},
      {"codfbrcant", T::InteiroOuNulo, nullptr},
      {"codtrib", T::InteiroOuNulo, nullptr},
      {"vlrvnd", T::Numero, 0.0},
      {"vlrcustounit", T::Numero, 0.0},
      {"vlrmaxdesc", T::Numero, 0.0},
      {"trvvlrvnd", T::Logico, false},
      {"peso", T::Numero, 0.0},
      {"ncm", T::Texto, ""},
      {"cest", T::Texto, ""},
      {"cbenef", T::Texto, ""},
      {"codnfse", T::Texto, ""},
      {"aliqnfse", T::Numero, 0.0},
      {"obs", T::Texto, ""},
      {"localz", T::Texto, ""},
      {"modelo", T::Texto, ""},
      {"abnt", T::Texto, ""},
      {"staprod", T::Logico, true},
      {"stactrlsldo", T::Logico, false},
      {"lotectrl", T::Logico, false},
      {"ctrlstq", T::Logico, true},
      {"stqngtv", T::Texto, "N", "N"},
      {"calcpeso", T::Logico, false},
      {"calcst", T::Logico, false},
      {"multemp", T::Texto, "T", "T"},
      {"estmin", T::Numero, 0.0},
  };
  return colunas;
}

TSqlValue LerColunaProduto(const json::object& p, const TColunaProduto& c) {
  auto it = p.find(c.Nome);
  if (it == p.end()) return c.Padrao;
  const json::value& v = it->value();
  switch (c.Tipo) {
    case TTipoColuna::Texto: {
      if (!v.is_string()) return c.Padrao;
      std::string s = Trim(v.get_string());
      // The two defaults differ: for `tipitns` a missing member stores "0", while one sent as
      // blanks stores "P".
      if (s.empty() && c.SeVazio) s = c.SeVazio;
      return s;
    }
    case TTipoColuna::InteiroOuNulo: {
      // A number sent as text or as a floating value, such as "5" or 5.0, is not a JSON integer
      // and yields the default.
      if (!v.is_int64() && !v.is_uint64()) return c.Padrao;
      const int32_t i = ParamInt(p, c.Nome, 0);
      return i == 0 ? TSqlValue() : TSqlValue(i);
    }
    case TTipoColuna::Numero: return v.is_number() ? TSqlValue(v.to_number<double>()) : c.Padrao;
    case TTipoColuna::Logico: return v.is_bool() ? TSqlValue(v.get_bool()) : c.Padrao;
  }
  return c.Padrao;
}

// Built once from the column list above: only our own names reach the text.
const std::string& SqlInserirProduto() {
  static const std::string sql = [] {
    std::string cols = "codemp, codund", vals = ":codemp, :codund";
    // Names and placeholders grow in the same loop, so a column and its value keep the same
    // position in both lists.
    for (const auto& c : ColunasProduto()) {
      cols += std::string(", ") + c.Nome;
      vals += std::string(", :") + c.Nome;
    }
    return "INSERT INTO estoque.prdto (" + cols + ", dtacad)" + " VALUES (" + vals + ", NOW())" + " RETURNING cod";
  }();
  return sql;
}

// One statement, so the unit never changes apart from the other columns.
const std::string& SqlAlterarProduto() {
  static const std::string sql = [] {
    std::string set;
    // Each pair ends with a comma, so the text depends on the `codund` assignment that follows the
    // loop.
    for (const auto& c : ColunasProduto()) set += std::string(c.Nome) + " = :" + c.Nome + ", ";
    // The company in the WHERE means that a product of another company matches no row.
    return "UPDATE estoque.prdto SET " + set +
           "codund = CASE WHEN CAST(:codund AS integer) > 0 THEN CAST(:codund AS integer) ELSE codund END,"
           " dtaultalt = NOW()"
           " WHERE cod = :cod AND codemp = :codemp";
  }();
  return sql;
}

}  // namespace velmar
