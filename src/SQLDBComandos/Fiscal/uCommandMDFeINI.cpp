// The INI description of one manifest, from which the fiscal service builds
// and signs the MDF-e XML. Built fresh from the manifest, its child lists and
// the company row on every call; nothing of it is stored.
//
// Values keep the form the rows give them: whole numbers as digits, other
// numeric columns in the scientific form the service has always read
// (1.5005000000000000E+003), texts trimmed, date-times as the database
// writes them. A value never breaks a line (FiscalIniValue); unlike the
// other descriptions, sections follow each other without an empty line.

#include "SQLDBComandos/Fiscal/uCommandMDFe.h"

#include "Core/uDocumentosBR.h"
#include "Core/uIniFile.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Fiscal/uFiscalIni.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <stdexcept>
#include <unordered_set>

namespace velmar {

namespace {

// The municipality of the company: same UF, and the same name once trimmed,
// upper-cased and stripped of accents on both sides.
const char* const kSqlCabecalhoINI =
    "SELECT COALESCE(m.ide_cuf, 51) AS cuf, COALESCE(m.ide_serie, 1) AS serie,"
    " COALESCE(m.ide_nmdf, 0) AS numero, COALESCE(m.ide_cmdf, 0) AS cmdfe,"
    " COALESCE(m.ide_modal, 1) AS modal, COALESCE(m.ide_tpemit, 1) AS tpemit, m.ide_dhemi AS dhemi,"
    " COALESCE(m.ide_ufini, '') AS ufini, COALESCE(m.ide_uffim, '') AS uffim,"
    " m.rodo_rntrc AS rntrc, m.rodo_ciot AS ciot,"
    " COALESCE(m.rodo_veictracao_cint, '') AS cint, COALESCE(m.rodo_veictracao_placa, '') AS placa,"
    " COALESCE(m.rodo_veictracao_renavam, '') AS renavam,"
    " COALESCE(m.rodo_veictracao_tara, 0) AS tara, COALESCE(m.rodo_veictracao_capkg, 0) AS capkg,"
    " COALESCE(m.rodo_veictracao_capm3, 0) AS capm3,"
    " COALESCE(m.rodo_veictracao_tprod, 2) AS tprod, COALESCE(m.rodo_veictracao_tpcar, 2) AS tpcar,"
    " COALESCE(m.rodo_veictracao_uf, '') AS uf, COALESCE(m.prodpred_xprod, '') AS xprod,"
    " COALESCE(m.prodpred_tpcarga, '05') AS tpcarga, COALESCE(m.prodpred_ncm, '') AS ncm,"
    " m.crg_cmun AS codmuncarrega, m.crg_xmun AS nommuncarrega,"
    " (SELECT COUNT(*) FROM mdfe.mdfe_cte c WHERE c.idmdfe = m.id) AS qcte,"
    " (SELECT COUNT(*) FROM mdfe.mdfe_nfe n WHERE n.idmdfe = m.id) AS qnfe,"
    " COALESCE(m.tot_vcarga, 0) AS vcarga, COALESCE(m.tot_cunid, 1) AS cunid,"
    " COALESCE(m.tot_qcarga, 0) AS qcarga, COALESCE(m.infcpl, '') AS infcpl,"
    " COALESCE(m.rodo_cpfcnpj, '') AS cpfcnpj,"
    " e.cnpj AS emit_cnpj, e.insc_estadual AS emit_ie, e.nome AS emit_xnome, e.fantazia AS emit_xfant,"
    " e.ender AS emit_xlgr, e.numero AS emit_nro, e.bairro AS emit_xbairro, e.cep AS emit_cep,"
    " e.uf AS emit_uf, e.tel AS emit_fone,"
    " COALESCE(mun.cod, e.codmuncp, 0) AS emit_codmun, COALESCE(mun.nome, e.cidade) AS emit_xmun"
    " FROM mdfe.mdfe m"
    " JOIN empresa e ON e.cod = m.idemp"
    " LEFT JOIN LATERAL (SELECT g.cod, g.nome FROM geral.muncp g"
    " WHERE g.codest = e.uf"
    " AND TRANSLATE(UPPER(TRIM(g.nome)), 'ÀÁÂÃÄÈÉÊËÌÍÎÏÒÓÔÕÖÙÚÛÜÇ', 'AAAAAEEEEIIIIOOOOOUUUUC')"
    " = TRANSLATE(UPPER(TRIM(e.cidade)), 'ÀÁÂÃÄÈÉÊËÌÍÎÏÒÓÔÕÖÙÚÛÜÇ', 'AAAAAEEEEIIIIOOOOOUUUUC')"
    " ORDER BY g.id LIMIT 1) mun ON true"
    " WHERE m.id = :id AND m.idemp = :idemp";

// The child queries from here on bind just the manifest id. The company filter sits in
// kSqlCabecalhoINI, so that query has to run, and find its row, before these are used.
const char* const kSqlCondutoresINI = "SELECT nome, cpf FROM mdfe.mdfe_condutor WHERE idmdfe = :id ORDER BY id";
const char* const kSqlReboquesINI =
    "SELECT cint, placa, renavam, tara, capkg, capm3, tpcar, uf"
    " FROM mdfe.mdfe_veic_reboque"
    " WHERE idmdfe = :id"
    " ORDER BY id";
const char* const kSqlPercursoINI = "SELECT nome FROM mdfe.mdfe_percurso WHERE idmdfe = :id ORDER BY id";
// Sorting by codmun first is a requirement of the unloading pass in BuildMDFeINI, which notices a
// new municipality by comparing each row with the one before. The alias "chave" lets that pass
// read CT-e and NF-e rows with the same code.
const char* const kSqlCTeINI =
    "SELECT chcte AS chave, segcodbarra, codmun, nomemun"
    " FROM mdfe.mdfe_cte"
    " WHERE idmdfe = :id"
    " ORDER BY codmun, id";
const char* const kSqlNFeINI =
    "SELECT chnfe AS chave, segcodbarra, codmun, nomemun"
    " FROM mdfe.mdfe_nfe"
    " WHERE idmdfe = :id"
    " ORDER BY codmun, id";
// Payer name, payer document and indpag come from the manifest row, so they repeat on every
// instalment; of the instalment itself only its value is read.
const char* const kSqlParcelasINI =
    "SELECT m.infpag_xnome, m.infpag_cnpjcpf, p.vparcela, m.infpag_indpag"
    " FROM mdfe.mdfe_parcela p"
    " JOIN mdfe.mdfe m ON m.id = p.idmdfe"
    " WHERE p.idmdfe = :id"
    " ORDER BY p.nparcela";
const char* const kSqlComponentesINI =
    "SELECT tpcomp, vcomp, xcomp FROM mdfe.mdfe_componente WHERE idmdfe = :id ORDER BY id";

// One value of a row: the default when missing or null, digits for a whole
// number, the scientific form for any other number, else the trimmed text.
std::string F(const json::object& row, std::string_view key, std::string_view def = "") {
  const json::value* v = row.if_contains(key);
  // The default stands in for a missing or null member only. An empty or blank text comes back as
  // an empty string, which the callers use to decide whether to leave a section out.
  if (!v || v->is_null()) return std::string(def);
  if (v->is_int64()) return std::to_string(v->get_int64());
  if (v->is_uint64()) return std::to_string(v->get_uint64());
  // Integers were taken by the two tests above, so a whole 1500 stays "1500", while a double
  // 1500.5 becomes "1.5005000000000000E+003".
  if (v->is_double()) return MDFeIniFloat(v->get_double());
  if (v->is_bool()) return v->get_bool() ? "true" : "false";
  if (v->is_string()) return Trim(v->get_string());
  return Trim(JsonToCompact(*v));
}

// A whole JSON number in at least two digits; anything else (a text, too)
// gives the default.
std::string FI(const json::object& row, std::string_view key, int64_t def) {
  const json::value* v = row.if_contains(key);
  int64_t n = def;
  if (v && v->is_int64()) n = v->get_int64();
  // Two digits is a minimum width, not a limit: 2 gives "02" and 12 stays "12". The default is
  // padded in the same way.
  return fmt::format("{:02d}", n);
}

// The moment of a manifest without an emission time, in the service's
// local-time form.
std::string AgoraComFuso() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's own tm, so simultaneous calls do not share a static buffer as
  // they would with localtime. The formatted text takes 19 characters plus the terminator, well
  // inside buf.
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf) + "-03:00";
}

// The lines of the text, joined with CR LF at the end.
class TLinhasINI {
 public:
  void Secao(const std::string& nome) {
    FTexto += '[';
    FTexto += nome;
    FTexto += "]\r\n";
  }
  void Valor(std::string_view chave, std::string_view valor) {
    FTexto += chave;
    FTexto += '=';
    // The key is written as given; only the value passes through FiscalIniValue, which keeps it on
    // one line. Text from rows therefore belongs in the value, never in the key.
    FTexto += FiscalIniValue(valor);
    FTexto += "\r\n";
  }
  // Searches the text written so far for the exact form Secao writes, brackets and CR LF included,
  // so "DESC001" does not match a longer name such as "DESC0010". A change to the header format in
  // Secao must be made here as well.
  bool TemSecao(const std::string& nome) const { return FTexto.find("[" + nome + "]\r\n") != std::string::npos; }
  // Hands out a mutable reference so that BuildMDFeINI can move the finished text out instead of
  // copying it.
  std::string& Texto() { return FTexto; }

 private:
  std::string FTexto;
};

// [Ide] and, when the loading municipality is known, [CARR001].
void EscreverIde(TLinhasINI& ini, const json::object& h, int32_t ambiente) {
  ini.Secao("Ide");
  ini.Valor("cUF", F(h, "cuf", "51"));
  ini.Valor("tpAmb", std::to_string(ambiente));
  ini.Valor("tpEmit", F(h, "tpemit", "1"));
  ini.Valor("tpTransp", "0");
  ini.Valor("mod", "58");
  ini.Valor("serie", F(h, "serie", "1"));
  ini.Valor("nMDF", F(h, "numero", "0"));
  ini.Valor("cMDF", F(h, "cmdfe", "0"));
  ini.Valor("modal", F(h, "modal", "1"));
  // dhemi is selected without COALESCE, so a null reaches this point and the current time takes
  // its place. MDFeChaveDaDescricao later reads year and month back from this value.
  const json::value* dhemi = h.if_contains("dhemi");
  ini.Valor("dhEmi", dhemi && !dhemi->is_null() ? F(h, "dhemi") : AgoraComFuso());
  ini.Valor("tpEmis", "1");
  ini.Valor("procEmi", "0");
  ini.Valor("verProc", "Quenoa 1.0");
  ini.Valor("UFIni", F(h, "ufini"));
  ini.Valor("UFFim", F(h, "uffim"));

  const json::value* carrega = h.if_contains("codmuncarrega");
  // The test is for null, not for blank: a municipality code stored as an empty text still opens
  // [CARR001].
  if (carrega && !carrega->is_null()) {
    ini.Secao("CARR001");
    ini.Valor("cMunCarrega", F(h, "codmuncarrega"));
    ini.Valor("xMunCarrega", F(h, "nommuncarrega"));
  }
}

void EscreverEmitente(TLinhasINI& ini, const json::object& h) {
  ini.Secao("Emit");
  // MDFeChaveDaDescricao reads this value back and accepts 11 or 14 characters only, so a document
  // still carrying its punctuation would leave the manifest without a key.
  ini.Valor("CNPJCPF", DocumentoSemMascara(F(h, "emit_cnpj")));
  ini.Valor("IE", F(h, "emit_ie"));
  ini.Valor("xNome", F(h, "emit_xnome"));
  ini.Valor("xFant", F(h, "emit_xfant"));
  ini.Valor("xLgr", F(h, "emit_xlgr"));
  ini.Valor("nro", F(h, "emit_nro"));
  ini.Valor("xBairro", F(h, "emit_xbairro"));
  ini.Valor("cMun", F(h, "emit_codmun", "0"));
  ini.Valor("xMun", F(h, "emit_xmun"));
  ini.Valor("CEP", F(h, "emit_cep"));
  ini.Valor("UF", F(h, "emit_uf"));
  ini.Valor("fone", F(h, "emit_fone"));
}

// [Rodo] and its groups, for the road modal only.
void EscreverRodoviario(TLinhasINI& ini, const json::object& h) {
  // All the sections below hang on this test, [ProdPred] included; with another modal none of them
  // is written.
  if (F(h, "modal", "1") == "1") {
    ini.Secao("Rodo");
    // ciot and rntrc come without COALESCE, but F turns null into an empty string, so null and
    // blank both leave their section out.
    if (!F(h, "ciot").empty()) {
      ini.Secao("infCIOT001");
      ini.Valor("CIOT", F(h, "ciot"));
      ini.Valor("CNPJCPF", DocumentoSemMascara(F(h, "cpfcnpj")));
    }
    ini.Secao("veicTracao");
    ini.Valor("cInt", F(h, "cint"));
    ini.Valor("placa", F(h, "placa"));
    ini.Valor("RENAVAM", F(h, "renavam"));
    ini.Valor("tara", F(h, "tara", "0"));
    ini.Valor("capKG", F(h, "capkg", "0"));
    ini.Valor("capM3", F(h, "capm3", "0"));
    ini.Valor("tpRod", FI(h, "tprod", 2));
    ini.Valor("tpCar", FI(h, "tpcar", 2));
    ini.Valor("UF", F(h, "uf"));
    if (!F(h, "rntrc").empty()) {
      ini.Secao("infANTT");
      ini.Valor("RNTRC", F(h, "rntrc"));
    }
    if (!F(h, "xprod").empty()) {
      ini.Secao("ProdPred");
      ini.Valor("tpCarga", FI(h, "tpcarga", 5));
      ini.Valor("xProd", F(h, "xprod"));
      ini.Valor("cEAN", "");
      ini.Valor("NCM", F(h, "ncm"));
    }
  }
}

// [Tot] and, with a complementary text, [infAdic].
void EscreverTotais(TLinhasINI& ini, const json::object& h) {
  ini.Secao("Tot");
  // The two counts are taken from the same tables that feed the infCTe and infNFe sections, so
  // they should match the number of those sections.
  ini.Valor("qCTe", F(h, "qcte", "0"));
  ini.Valor("qNFe", F(h, "qnfe", "0"));
  ini.Valor("qNF", "0");  // paper invoices are not described
  ini.Valor("vCarga", F(h, "vcarga", "0"));
  ini.Valor("cUnid", FI(h, "cunid", 1));
  ini.Valor("qCarga", F(h, "qcarga", "0"));

  if (!F(h, "infcpl").empty()) {
    ini.Secao("infAdic");
    ini.Valor("infCpl", F(h, "infcpl"));
    ini.Valor("infAdFisco", "");
  }
}

// Digits only, at most `n` of them, left-padded with zeros to `n`; empty
// otherwise.
std::string Digitos(const std::string& v, size_t n) {
  // The empty result is the failure signal that MDFeChaveDaDescricao tests for. With n = 3, "7"
  // gives "007" and "0" gives "000", while "1234", "1a" and an empty text give an empty result.
  if (v.empty() || v.size() > n || v.find_first_not_of("0123456789") != std::string::npos) return {};
  return std::string(n - v.size(), '0') + v;
}

}  // namespace

// Derives the access key from the finished description rather than from the database, so the key
// agrees with what the description says. An empty result means that some field was missing or
// malformed; no exception is thrown here for that.
std::string MDFeChaveDaDescricao(const std::string& ini) {
  const TIniFile c = TIniFile::FromText(ini);
  // Takes "Section.Key" and splits it at the first dot, so the section name itself may not contain
  // one.
  auto campo = [&c](std::string_view nome) {
    const size_t ponto = nome.find('.');
    return c.ReadString(nome.substr(0, ponto), nome.substr(ponto + 1));
  };
  const std::string dh = campo("Ide.dhEmi");
  // Takes the last two digits of the year and the two of the month, so a text starting yyyy-mm
  // gives yymm. The dash at index 4 confirms that the year comes first; Digitos then refuses
  // anything but digits.
  const std::string aamm = dh.size() >= 7 && dh[4] == '-' ? Digitos(dh.substr(2, 2) + dh.substr(5, 2), 4) : "";
  std::string emitente = ToUpper(campo("Emit.CNPJCPF"));
  // An 11-digit document fills the 14-character field with three leading zeros: 12345678901
  // becomes 00012345678901. If it holds a letter, Digitos empties it and the length test below
  // refuses it.
  if (emitente.size() == 11) emitente = Digitos(emitente, 14);
  // Letters are accepted beside digits for an alphanumeric CNPJ; the upper-casing above lets
  // lower-case input pass too.
  const bool emitenteValido =
      emitente.size() == 14 && emitente.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos;
  // The order and widths here are the layout of the key: 2 + 4 + 14 + 2 + 3 + 9 + 1 + 8 = 43
  // characters, to which the check digit is added at the end.
  const std::string partes[] = {Digitos(campo("Ide.cUF"), 2),    aamm,
                                emitenteValido ? emitente : "",  Digitos(campo("Ide.mod"), 2),
                                Digitos(campo("Ide.serie"), 3),  Digitos(campo("Ide.nMDF"), 9),
                                Digitos(campo("Ide.tpEmis"), 1), Digitos(campo("Ide.cMDF"), 8)};
  std::string chave;
  for (const std::string& p : partes) {
    // One bad part voids the whole key; skipping it would shift the parts after it and still yield
    // a check digit.
    if (p.empty()) return {};
    chave += p;
  }
  return chave + DigitoChaveAcesso(chave);
}

std::string MDFeIniFloat(double value) {
  char buf[64];
  // Sixteen decimals give 17 significant digits, enough to read the same double back. The price is
  // visible binary rounding: 0.1 comes out as 1.0000000000000001E-001.
  std::snprintf(buf, sizeof buf, "%.16E", value);
  std::string s(buf);
  // printf writes at least two exponent digits; the form has three.
  const size_t e = s.find('E');
  // Infinity and NaN print without an E and are returned as they are.
  if (e == std::string::npos || e + 2 > s.size()) return s;
  // Skips the E and its sign, leaving the exponent digits: "03" is padded to "003", and "100"
  // needs nothing.
  std::string exp = s.substr(e + 2);
  while (exp.size() < 3) exp.insert(exp.begin(), '0');
  return s.substr(0, e + 2) + exp;
}

std::string TCommandMDFe::BuildMDFeINI(int32_t id) {
  // Serves as the ownership check too: a manifest of another company gives no row, and the
  // exception below stops the method before any child list is read.
  json::array header = ExecuteQuery(kSqlCabecalhoINI, {"id", id, "idemp", CurrentCompanyID});
  if (header.empty()) throw std::runtime_error(fmt::format("MDF-e id={} não encontrado", id));
  // h refers into header, which must stay alive and unchanged until the last of the Escrever
  // calls.
  const json::object& h = header.front().as_object();

  TLinhasINI ini;
  EscreverIde(ini, h, FAmbiente);
  EscreverEmitente(ini, h);
  EscreverRodoviario(ini, h);
  EscreverTotais(ini, h);

  const TSqlParams porId = {"id", id};
  int n = 0;
  for (const json::value& r : ExecuteQuery(kSqlCondutoresINI, porId)) {
    const json::object& o = r.as_object();
    ini.Secao(fmt::format("moto{:03d}", ++n));
    ini.Valor("xNome", F(o, "nome"));
    ini.Valor("CPF", F(o, "cpf"));
  }
  n = 0;
  for (const json::value& r : ExecuteQuery(kSqlReboquesINI, porId)) {
    const json::object& o = r.as_object();
    ini.Secao(fmt::format("reboque{:02d}", ++n));
    ini.Valor("cInt", F(o, "cint"));
    ini.Valor("placa", F(o, "placa"));
    ini.Valor("RENAVAM", F(o, "renavam"));
    ini.Valor("tara", F(o, "tara", "0"));
    ini.Valor("capKG", F(o, "capkg", "0"));
    ini.Valor("capM3", F(o, "capm3", "0"));
    ini.Valor("tpCar", FI(o, "tpcar", 2));
    ini.Valor("UF", F(o, "uf"));
  }
  n = 0;
  for (const json::value& r : ExecuteQuery(kSqlPercursoINI, porId)) {
    ini.Secao(fmt::format("perc{:03d}", ++n));
    ini.Valor("UFPer", F(r.as_object(), "nome"));
  }

  // Unloading municipalities: one list of codes shared by both passes; a
  // municipality keeps the [DESCnnn] of its first appearance.
  std::vector<std::string> municipios;
  // Writes one document list grouped by municipality. Say the CT-e rows are in A, A, B: they give
  // DESC001 with infCTe001001 and infCTe001002, then DESC002 with infCTe002001. NF-e rows in B, C
  // then give infNFe002001 under the existing DESC002, and a new DESC003 with infNFe003001.
  const auto descarga = [&](const char* sql, const char* grupo, const char* chave, bool reusa) {
    std::string atual;
    int nnn = 0;
    int mmm = 0;
    for (const json::value& r : ExecuteQuery(sql, porId)) {
      const json::object& o = r.as_object();
      const std::string codigo = F(o, "codmun");
      if (codigo != atual) {
        nnn = 0;
        if (reusa) {
          for (size_t i = 0; i < municipios.size(); ++i)
            if (municipios[i] == codigo) nnn = static_cast<int>(i) + 1;
        }
        if (nnn == 0) {
          municipios.push_back(codigo);
          // The number is the code's position in municipios counted from 1, which is why entries
          // may be appended but not removed or reordered between the passes.
          nnn = static_cast<int>(municipios.size());
        }
        mmm = 0;
        atual = codigo;
        const std::string desc = fmt::format("DESC{:03d}", nnn);
        // A municipality already opened by the CT-e pass has its header, and a second one of the
        // same name must not be written.
        if (!ini.TemSecao(desc)) {
          ini.Secao(desc);
          ini.Valor("cMunDescarga", codigo);
          ini.Valor("xMunDescarga", F(o, "nomemun"));
        }
      }
      ini.Secao(fmt::format("{}{:03d}{:03d}", grupo, nnn, ++mmm));
      ini.Valor(chave, F(o, "chave"));
      ini.Valor("SegCodBarra", F(o, "segcodbarra"));
    }
  };
  // The CT-e pass must come first. It does not look codes up, relying on an empty list and sorted
  // rows; run after the NF-e pass, it would give a shared municipality a second DESC number.
  descarga(kSqlCTeINI, "infCTe", "chCTe", false);
  descarga(kSqlNFeINI, "infNFe", "chNFe", true);

  json::array parcelas = ExecuteQuery(kSqlParcelasINI, porId);
  n = 0;
  for (const json::value& r : parcelas) {
    const json::object& o = r.as_object();
    ++n;
    ini.Secao(fmt::format("infPag{:03d}", n));
    ini.Valor("xNome", F(o, "infpag_xnome"));
    ini.Valor("CNPJCPF", DocumentoSemMascara(F(o, "infpag_cnpjcpf")));
    ini.Valor("vContrato", F(o, "vparcela", "0.00"));
    ini.Valor("indPag", F(o, "infpag_indpag", "0"));
    // Every component of the manifest goes under every instalment.
    int j = 0;
    // The same rows are read again for each instalment and j restarts, so three instalments and
    // two components give six sections, Comp001001 to Comp003002.
    for (const json::value& c : ExecuteQuery(kSqlComponentesINI, porId)) {
      const json::object& k = c.as_object();
      ini.Secao(fmt::format("Comp{:03d}{:03d}", n, ++j));
      ini.Valor("tpComp", F(k, "tpcomp"));
      ini.Valor("vComp", F(k, "vcomp", "0.00"));
      ini.Valor("xComp", F(k, "xcomp"));
    }
  }
  return std::move(ini.Texto());
}

}  // namespace velmar
