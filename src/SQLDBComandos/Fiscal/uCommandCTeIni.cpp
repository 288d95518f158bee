// The INI description of a CT-e: the text the fiscal service builds, signs
// and transmits the XML from. The service reads it by section and key, so
// names, order and formats are its interface. Every line ends with CR LF;
// amounts are the database's own text (decimal point), never a float
// printed back.

#include "SQLDBComandos/Fiscal/uCommandCTe.h"

#include "Core/uDocumentosBR.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Fiscal/uCommandCTeApoio.h"
#include "SQLDBComandos/Fiscal/uFiscalIni.h"

#include <fmt/format.h>

namespace velmar {

namespace {

// Numbers read from text columns (series, types) are converted in C++, so a
// text "1" is 1 whatever the column's type.
const char* const kSqlLerCTeIni =
    "SELECT COALESCE(e.cnpj, '') AS emit_cnpj, COALESCE(e.nome, '') AS emit_nome,"
    " COALESCE(e.insc_estadual, '') AS emit_ie, COALESCE(CAST(e.cep AS text), '') AS emit_cep,"
    " COALESCE(e.ender, '') AS emit_ender, COALESCE(e.bairro, '') AS emit_bairro,"
    " COALESCE(e.cidade, '') AS emit_cidade, COALESCE(CAST(e.numero AS text), '') AS emit_numero,"
    " COALESCE(CAST(e.codmuncp AS text), '') AS emit_cmun, COALESCE(e.uf, '') AS emit_uf,"
    " COALESCE(CAST(e.regime AS text), '') AS emit_regime,"
    " COALESCE(CAST(c.serie AS text), '') AS serie, COALESCE(CAST(c.numero AS text), '') AS numero,"
    " COALESCE(CAST(c.cfop AS text), '0') AS cfop, COALESCE(c.natureza_carga, '') AS natureza_carga,"
    " COALESCE(to_char(c.data_emissao, 'YYYY-MM-DD\"T\"HH24:MI:SS'), '') AS dh_emi,"
    " COALESCE(CAST(c.tipo_emissao AS text), '') AS tipo_emissao, COALESCE(CAST(c.tipo_cte AS text), '') AS tipo_cte,"
    " COALESCE(c.ambiente, 2) AS ambiente, COALESCE(c.chave_acesso, '') AS chave_acesso,"
    " COALESCE(CAST(c.valor_total AS text), '0') AS valor_total,"
    " COALESCE(CAST(c.valor_receber AS text), '0') AS valor_receber,"
    " COALESCE(c.icms_situacao_tributaria, '00') AS icms_cst,"
    " COALESCE(CAST(c.icms_aliquota AS text), '0') AS icms_aliquota,"
    " COALESCE(CAST(c.icms_valor AS text), '0') AS icms_valor,"
    " COALESCE(c.produto_predominante, '') AS produto_predominante,"
    " COALESCE(CAST(c.quantidade AS text), '1') AS quantidade, COALESCE(c.und_quantidade, '01') AS und_quantidade,"
    " COALESCE(CAST(c.cmun_ini AS text), '') AS cmun_ini, COALESCE(c.xmun_ini, '') AS xmun_ini,"
    " COALESCE(c.uf_ini, '') AS uf_ini, COALESCE(CAST(c.cmun_fim AS text), '') AS cmun_fim,"
    " COALESCE(c.xmun_fim, '') AS xmun_fim, COALESCE(c.uf_fim, '') AS uf_fim, COALESCE(c.rntrc, '') AS rntrc,"
    " {partes}"
    " FROM cte.cte c"
    " JOIN empresa e ON e.cod = c.idemp"
    " WHERE c.id = :id AND c.idemp = :idemp";

// The id order fixes the numbering of the items (Documento001, Documento002 and so on), so the
// same rows give the same text on each build. The company isn't filtered here: BuildCTeINI has
// already read the CT-e by id and idemp and returned early if it found none, so that read must
// come first.
const char* const kSqlLerDocumentosIni =
    "SELECT COALESCE(CAST(tipo AS text), '') AS tipo, COALESCE(chave, '') AS chave,"
    " COALESCE(CAST(serie AS text), '') AS serie, COALESCE(CAST(numero AS text), '') AS numero"
    " FROM cte.cte_documento"
    " WHERE id_cte = :id"
    " ORDER BY id";

// The column proprietario_rntrc comes back under the alias rntrc, the name under which the item
// writer reads it for the RNTC key.
const char* const kSqlLerVeiculosIni =
    "SELECT COALESCE(placa, '') AS placa, COALESCE(proprietario_rntrc, '') AS rntrc, COALESCE(uf, '') AS uf"
    " FROM cte.cte_veiculo"
    " WHERE id_cte = :id"
    " ORDER BY id";

// Two decimals with a point, computed by the database.
const char* const kSqlLerComponentesIni =
    "SELECT COALESCE(nome, '') AS nome, CAST(ROUND(CAST(COALESCE(valor, 0) AS numeric), 2) AS text) AS valor"
    " FROM cte.cte_componente_valor"
    " WHERE id_cte = :id"
    " ORDER BY id";

// The ten keys of the sender and the recipient, in the order written.
// clang-format off
const char* const kSufixosParte[] = {"razao_social", "cpf_cnpj", "ie",  "endereco", "numero",
                                     "bairro",       "cod_municipio", "municipio", "cep", "uf"};
// clang-format on
const char* const kChavesParte[] = {"xNome", "CNPJ", "IE", "xLgr", "nro", "xBairro", "cMun", "xMun", "CEP", "UF"};

// Builds the statement on the first call and keeps it for the life of the process. The party
// columns are generated from kSufixosParte, so the names selected here and the names BuildCTeINI
// reads back come from one list. For "remetente_" and "cep" the piece is
// COALESCE(CAST(c.remetente_cep AS text), '') AS remetente_cep, which turns NULL into an empty
// text.
const std::string& SqlLerCTeIni() {
  static const std::string sql = [] {
    std::string partes;
    for (const char* prefixo : {"remetente_", "destinatario_"})
      for (const char* sufixo : kSufixosParte)
        partes += fmt::format("{}COALESCE(CAST(c.{}{} AS text), '') AS {}{}", partes.empty() ? "" : ", ", prefixo,
                              sufixo, prefixo, sufixo);
    // The template goes through fmt, so a literal brace added to kSqlLerCTeIni would have to be
    // doubled. The :id and :idemp markers pass through untouched and are bound at execution.
    return fmt::format(fmt::runtime(kSqlLerCTeIni), fmt::arg("partes", partes));
  }();
  return sql;
}

// Keeps the ASCII digits in their order and drops the rest: "12345-678" gives "12345678", and a
// text without digits gives an empty one.
std::string SoDigitos(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

// Trims before converting; `def` stands in whenever CTeTextoInteiro yields no value, so the caller
// chooses what a missing number is written as.
int64_t Inteiro(const std::string& texto, int64_t def) { return CTeTextoInteiro(Trim(texto)).value_or(def); }

// Lines of the description, each ended by CR LF. A value passes the fiscal
// INI rule (FiscalIniValue): a stored text never starts a key or a section
// of its own. The layout (an empty line after every section, item sections
// straight after their count) is the CT-e's own.
class TIniCTe {
 public:
  void Secao(std::string_view nome) { Linha(fmt::format("[{}]", nome)); }
  void Valor(std::string_view chave, std::string_view valor) {
    FTexto.append(chave).append("=").append(FiscalIniValue(valor)).append("\r\n");
  }
  // Goes through the text overload, so numbers and texts share one line format.
  void Valor(std::string_view chave, int64_t valor) { Valor(chave, std::to_string(valor)); }
  void Linha(std::string_view linha) { FTexto.append(linha).append("\r\n"); }
  void Vazia() { FTexto.append("\r\n"); }
  // Gives a mutable reference so that BuildCTeINI can move the finished text out; the writer isn't
  // to be used after that.
  std::string& Texto() { return FTexto; }

 private:
  // Grows by appending only, so the order of the calls is the order of the sections and keys in
  // the result.
  std::string FTexto;
};

// [CTe001]: the issuer.
void EscreverEmitente(TIniCTe& ini, const json::object& r) {
  auto s = [&r](const char* coluna) { return JStr(r, coluna); };
  const std::string uf = s("emit_uf");
  std::string nro = s("emit_numero");
  // A number that is empty or only spaces is written as "S/N"; any other is written as stored,
  // without trimming.
  if (Trim(nro).empty()) nro = "S/N";
  ini.Secao("CTe001");
  ini.Valor("cUF", uf);
  const std::string cnpj = CnpjDigitado(s("emit_cnpj"));
  // When CnpjDigitado gives an empty text, the digits of the stored value are written instead.
  ini.Valor("CNPJ", cnpj.empty() ? SoDigitos(s("emit_cnpj")) : cnpj);
  ini.Valor("IE", s("emit_ie"));
  ini.Valor("xNome", s("emit_nome"));
  ini.Valor("CEP", SoDigitos(s("emit_cep")));
  ini.Valor("xLgr", s("emit_ender"));
  ini.Valor("nro", nro);
  ini.Valor("xBairro", s("emit_bairro"));
  ini.Valor("cMun", s("emit_cmun"));
  ini.Valor("xMun", s("emit_cidade"));
  ini.Valor("UF", uf);
  // An issuer whose regime is empty or unreadable as an integer is written with CRT=3.
  ini.Valor("CRT", Inteiro(s("emit_regime"), 3));
  ini.Vazia();
}

// [ICMS<cst>] or [ICMSSN].
void EscreverIcms(TIniCTe& ini, const json::object& r, const std::string& total) {
  auto s = [&r](const char* coluna) { return JStr(r, coluna); };
  // An empty situation is "45"; only the capital letters "SN" are the
  // Simples Nacional form.
  std::string cst = Trim(s("icms_cst"));
  // The query already turns a NULL situation into "00", so this default is reached only by a
  // stored text that is empty or blank.
  if (cst.empty()) cst = "45";
  if (cst == "SN") {
    ini.Secao("ICMSSN");
    ini.Linha("CST=90");
    ini.Linha("indSN=1");
  } else {
    ini.Secao("ICMS" + cst);
    ini.Valor("CST", cst);
    // Only these situations carry amounts. With "00", a total of 1500.00, a rate of 12.00 and a
    // tax of 180.00, the section is [ICMS00] with CST=00, vBC=1500.00, pICMS=12.00 and
    // vICMS=180.00; with "45" it is [ICMS45] with CST=45 alone.
    if (cst == "00" || cst == "20" || cst == "90") {
      ini.Valor("vBC", Trim(total));
      ini.Valor("pICMS", Trim(s("icms_aliquota")));
      ini.Valor("vICMS", Trim(s("icms_valor")));
    }
  }
  ini.Vazia();
}

// [infCTeNorm], [infCarga], [infQ001] and [ModalRod].
void EscreverCarga(TIniCTe& ini, const json::object& r, const std::string& total) {
  auto s = [&r](const char* coluna) { return JStr(r, coluna); };
  // This section has no keys: its header is followed directly by the empty line.
  ini.Secao("infCTeNorm");
  ini.Vazia();
  ini.Secao("infCarga");
  ini.Valor("vCarga", total);
  ini.Valor("proPred", s("produto_predominante"));
  ini.Vazia();
  const std::string unidade = s("und_quantidade");
  ini.Secao("infQ001");
  ini.Valor("cUnid", unidade);
  // The measure is derived from the same unit code written as cUnid, so the two keys can't come
  // from different columns.
  ini.Valor("tpMed", CTeMedidaUnidade(unidade));
  ini.Valor("qCarga", s("quantidade"));
  ini.Vazia();
  ini.Secao("ModalRod");
  ini.Valor("RNTC", Trim(s("rntrc")));
  ini.Vazia();
}

}  // namespace

// Writes the sections in a fixed order: issuer, identification, parties, values, ICMS, cargo, then
// the lists. The result is empty when the id names no CT-e of the session company, so a caller has
// to test for that before using the text. Nothing is stored here.
std::string TCommandCTe::BuildCTeINI(int64_t id) {
  json::array rows = ExecuteQuery(SqlLerCTeIni(), {"id", id, "idemp", CurrentCompanyID});
  if (rows.empty()) return {};
  const json::object& r = rows.front().as_object();
  auto s = [&r](const char* coluna) { return JStr(r, coluna); };

  TIniCTe ini;
  const std::string uf = s("emit_uf");
  EscreverEmitente(ini, r);

  // Route codes: the stored ones, else looked up by name (the row stays).
  auto codigoRota = [&](const char* cmun, const char* xmun, const char* ufRota) {
    // Both an empty code and "0" count as missing. A stored "3550308" is returned as it is, while
    // "0" sends the municipality name and its state to LookupCodMunicipio, and the number found is
    // written as text.
    const std::string guardado = Trim(s(cmun));
    if (!guardado.empty() && guardado != "0") return guardado;
    return std::to_string(LookupCodMunicipio(s(xmun), s(ufRota)));
  };
  ini.Secao("Identificacao");
  ini.Valor("cUF", uf);
  ini.Valor("cCT", CTeCodigoNumerico(s("chave_acesso"), TickMs()));
  ini.Valor("CFOP", s("cfop"));
  ini.Valor("natOp", s("natureza_carga"));
  ini.Linha("mod=57");
  // An empty series or number is written as 0, not left blank.
  ini.Valor("serie", Inteiro(s("serie"), 0));
  ini.Valor("nCT", Inteiro(s("numero"), 0));
  ini.Valor("dhEmi", s("dh_emi"));
  ini.Linha("tpImp=1");
  ini.Valor("tpEmis", Inteiro(s("tipo_emissao"), 1));
  ini.Valor("tpAmb", JInt(r, "ambiente", 2));
  // The stored type counts from 1 and the written one from 0: "1" gives 0 and "4" gives 3. An
  // empty type takes the default 1 and so also gives 0.
  ini.Valor("tpCTe", Inteiro(s("tipo_cte"), 1) - 1);
  ini.Linha("tpModal=1");
  ini.Linha("cDV=0");
  ini.Valor("cMunIni", codigoRota("cmun_ini", "xmun_ini", "uf_ini"));
  ini.Valor("xMunIni", s("xmun_ini"));
  ini.Valor("UFIni", s("uf_ini"));
  ini.Valor("cMunFim", codigoRota("cmun_fim", "xmun_fim", "uf_fim"));
  ini.Valor("xMunFim", s("xmun_fim"));
  ini.Valor("UFFim", s("uf_fim"));
  ini.Vazia();

  for (const auto& [secao, prefixo] :
       {std::pair{"Remetente", "remetente_"}, std::pair{"Destinatario", "destinatario_"}}) {
    ini.Secao(secao);
    // kSufixosParte and kChavesParte are read with the same index, so they must keep the same
    // length and order; a suffix added without its key would shift the pairs or read past the end
    // of the keys.
    for (size_t i = 0; i < std::size(kSufixosParte); ++i) {
      const std::string valor = s((std::string(prefixo) + kSufixosParte[i]).c_str());
      // Held as a string_view so that the comparisons below look at the characters; comparing the
      // bare pointers with literals would compare addresses.
      const std::string_view sufixo = kSufixosParte[i];
      // The postal code is reduced to its digits and the CPF or CNPJ goes through
      // DocumentoSemMascara; the other fields are written as stored.
      ini.Valor(kChavesParte[i], sufixo == "cep"        ? SoDigitos(valor)
                                 : sufixo == "cpf_cnpj" ? DocumentoSemMascara(valor)
                                                        : valor);
    }
    ini.Vazia();
  }

  const std::string total = s("valor_total");
  ini.Secao("Valores");
  ini.Valor("vTPrest", total);
  ini.Valor("vRec", s("valor_receber"));
  ini.Vazia();

  EscreverIcms(ini, r, total);
  EscreverCarga(ini, r, total);

  // The list sections: a count, then each item straight after it.
  auto lista = [&](const char* secao, const char* item, const json::array& itens, auto&& escrever) {
    // An empty list leaves out its section altogether; no qtde=0 is written.
    if (itens.empty()) return;
    ini.Secao(secao);
    ini.Valor("qtde", static_cast<int64_t>(itens.size()));
    for (size_t i = 0; i < itens.size(); ++i) {
      // Items are numbered from 1 and padded to three digits: index 0 gives Documento001 and index
      // 11 gives Documento012. Beyond 999 the number simply grows wider.
      ini.Secao(fmt::format("{}{:03d}", item, i + 1));
      escrever(itens[i].as_object());
      ini.Vazia();
    }
  };
  // The three list queries bind the same single parameter, the CT-e's id.
  const TSqlParams porCTe{"id", id};
  lista("Documentos", "Documento", ExecuteQuery(kSqlLerDocumentosIni, porCTe), [&](const json::object& d) {
    // A document without a readable type is written with tpDoc=0.
    ini.Valor("tpDoc", Inteiro(JStr(d, "tipo"), 0));
    ini.Valor("chave", JStr(d, "chave"));
    ini.Valor("serie", JStr(d, "serie"));
    ini.Valor("numero", JStr(d, "numero"));
  });
  lista("Veiculos", "Veiculo", ExecuteQuery(kSqlLerVeiculosIni, porCTe), [&](const json::object& v) {
    ini.Valor("placa", JStr(v, "placa"));
    ini.Valor("RNTC", JStr(v, "rntrc"));
    ini.Valor("UF", JStr(v, "uf"));
  });
  // The amount arrives already rounded as text, so a stored 12.5 is written as vComp=12.50 and a
  // missing one as vComp=0.00.
  lista("Componentes", "Componente", ExecuteQuery(kSqlLerComponentesIni, porCTe), [&](const json::object& c) {
    ini.Valor("xNome", JStr(c, "nome"));
    ini.Valor("vComp", JStr(c, "valor"));
  });
  // Texto returns a reference, so without the move the whole text would be copied; the writer is
  // local and ends here, so emptying it harms nothing.
  return std::move(ini.Texto());
}

}  // namespace velmar
