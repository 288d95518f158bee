// The INI description of an NF-e (model 55) or NFC-e (model 65) draft: the
// whole contract with the fiscal service, which builds, signs and transmits
// the NF-e 4.00 XML from it. Written fresh from the draft header, its items
// and the issuing company on every call (signing, the DANFE preview, the
// rebuild of a lost XML); nothing of it is stored.
//
// Sections, keys, their order and number formats are fixed by the service.
// Every section ends with an empty line; lines end with CR LF. A value never
// breaks its line (FiscalIniValue): a stored text with line breaks cannot add
// a key or a section. Amounts are written with "." and rounded once; the
// totals are summed by the database over the unrounded item values.

#include "SQLDBComandos/Fiscal/uCommandNFe.h"

#include "Core/uDocumentosBR.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Fiscal/uFiscalIni.h"
#include "SQLDBComandos/Fiscal/uNFeIniRegras.h"
#include "uFiscalClock.h"

#include <fmt/format.h>

#include <stdexcept>

namespace velmar {

namespace {

// A municipality name as compared: trimmed, upper-cased, without accents
// (lower-case accents are taken off first, whatever the database's
// letter-case rules).
#define NOME_MUNICIPIO(coluna)                                                        \
  " TRANSLATE(UPPER(TRANSLATE(TRIM(" coluna                                           \
  "), 'àáâãäèéêëìíîïòóôõöùúûüç', 'aaaaaeeeeiiiiooooouuuuc'))," \
  " 'ÀÁÂÃÄÈÉÊËÌÍÎÏÒÓÔÕÖÙÚÛÜÇ', 'AAAAAEEEEIIIIOOOOOUUUUC')"

// Municipality codes are found by state and by name. A missing `cnf` is
// drawn at random on every call and not stored.
const char* const kSqlCabecalhoINI =
    "SELECT n.id, n.nnf, n.serie, n.tpamb, n.tpemis, n.tpnf, n.finnfe, n.indpres, n.mod::text AS mod, n.natop,"
    " n.tpag, n.indpag, n.regime, n.refnfe, n.idnfe,"
    " TO_CHAR(n.demi, 'DD/MM/YYYY HH24:MI:SS') AS demi_iso, TO_CHAR(n.dsaient, 'DD/MM/YYYY') AS dsaient,"
    " COALESCE(n.cnf, FLOOR(RANDOM() * 89999999 + 10000000)::integer) AS cnf,"
    " n.cli_nome, n.cli_cnpjcpf, n.cli_end, n.cli_bairro, n.cli_cep, n.cli_nomecidade, n.cli_uf,"
    " n.cli_inscst, n.cli_fone, n.cli_email, n.cli_tipdoc, n.cli_num,"
    " COALESCE(mcli.cod, n.cli_codcidade) AS cli_codcidade, n.cli_pais, n.cli_nomepais,"
    " n.cli_consumidorfinal, n.indiedest, n.trans_frete,"
    " n.trans_nome, n.trans_cnpjcpf, n.trans_inscst, n.trans_end, n.trans_cidade, n.trans_ufend,"
    " n.trans_placa, n.trans_ufplc, n.trans_especie, n.trans_marca, n.infcpl, n.adicionais,"
    " n.trans_qtde, n.trans_num, n.trans_pesob, n.trans_pesol, n.vl_doc, n.prcmarg, n.aliqst,"
    " e.nome AS emp_nome, e.fantazia AS emp_fant, e.cnpj AS emp_cnpj, e.ender AS emp_end,"
    " e.bairro AS emp_bairro, e.cep AS emp_cep, e.cidade AS emp_cidade, e.uf AS emp_uf, e.tel AS emp_tel,"
    " e.insc_estadual AS emp_ie, e.regime AS emp_crt, e.numero AS emp_num,"
    " COALESCE(memp.cod, e.codmuncp) AS emp_codmuncp"
    " FROM nfe.nfe n"
    " JOIN empresa e ON e.cod = n.idemp"
    " LEFT JOIN LATERAL (SELECT m.cod FROM geral.muncp m"
    " WHERE m.codest = e.uf"
    " AND" NOME_MUNICIPIO("m.nome") " =" NOME_MUNICIPIO("e.cidade")
    " ORDER BY m.id LIMIT 1) memp ON true"
    " LEFT JOIN LATERAL (SELECT m.cod FROM geral.muncp m"
    " WHERE m.codest = n.cli_uf"
    " AND" NOME_MUNICIPIO("m.nome") " =" NOME_MUNICIPIO("n.cli_nomecidade")
    " ORDER BY m.id LIMIT 1) mcli ON true"
    " WHERE n.id = :id AND n.idemp = :idemp";

#undef NOME_MUNICIPIO

// The check digit of the bar code comes from one product row per item: the
// product with that code visible to the company, its own first. The t_
// columns are the document's sums over the unrounded item values, the same
// on every row.
const char* const kSqlItensINI =
    "SELECT i.idprod, i.nomeprd, i.codbarras, p.digbrras, i.ncm, i.cst, i.cstipi, i.cstpis, i.cstcofins,"
    " i.cfop, i.und, i.qtda, i.vunit, i.vtot, i.vdsc, i.orig, i.aliqicms, i.vicms, i.bsicms,"
    " i.aliqipi, i.vipi, i.aliqpis, i.vpis, i.aliqcofins, i.vcofins, i.bsicmsst, i.vicmsst,"
    " i.xped, i.nitemped,"
    " SUM(COALESCE(i.bsicms, 0)) OVER () AS t_bsicms, SUM(COALESCE(i.vicms, 0)) OVER () AS t_vicms,"
    " SUM(COALESCE(i.vipi, 0)) OVER () AS t_vipi, SUM(COALESCE(i.vpis, 0)) OVER () AS t_vpis,"
    " SUM(COALESCE(i.vcofins, 0)) OVER () AS t_vcofins, SUM(COALESCE(i.vtot, 0)) OVER () AS t_vtot,"
    " SUM(COALESCE(i.vdsc, 0)) OVER () AS t_vdsc, SUM(COALESCE(i.bsicmsst, 0)) OVER () AS t_bsicmsst,"
    " SUM(COALESCE(i.vicmsst, 0)) OVER () AS t_vicmsst,"
    " SUM(COALESCE(i.vtot, 0) - COALESCE(i.vdsc, 0)) OVER () AS t_liquido,"
    " SUM(COALESCE(i.vtot, 0) - COALESCE(i.vdsc, 0) + COALESCE(i.vicmsst, 0) + COALESCE(i.vipi, 0))"
    " OVER () AS t_vnf"
    " FROM nfe.nfeprod i"
    " LEFT JOIN LATERAL (SELECT pr.digbrras FROM estoque.prdto pr"
    " WHERE pr.cod = i.idprod AND (pr.codemp = :idemp OR pr.multemp = 'T')"
    " ORDER BY (pr.codemp = :idemp) DESC, pr.codemp LIMIT 1) p ON true"
    " WHERE i.idnfe = :id"
    " ORDER BY i.id";

// A key missing from the row and a column that is SQL NULL count the same. The pointer is tested
// first because if_contains gives a null pointer for a missing key. It serves where having no
// value must be told apart from a stored zero or an empty text, as with vl_doc and natop.
bool IsNull(const json::object& row, std::string_view key) {
  const json::value* v = row.if_contains(key);
  return !v || v->is_null();
}

// The width is a minimum, not a limit: Pad(7, 3) gives "007", while Pad(1234, 3) gives "1234" and
// cuts nothing.
std::string Pad(int64_t value, int width) { return fmt::format("{:0{}d}", value, width); }

// The nine sums of [Total] and the two derived ones, read from the first item.
struct TTotaisINI {
  // The order of these fields is the order of the list in TotaisDe. Liquido is products less
  // discounts; Nota adds ST and IPI to it. With products 100.00, discount 10.00, ST 5.00 and IPI
  // 2.00, Liquido is 90.00 and Nota 97.00.
  double BaseIcms, Icms, Ipi, Pis, Cofins, Produtos, Descontos, BaseSt, St, Liquido, Nota;
};

// The values are matched to the fields by position, and all are doubles, so two names swapped here
// would compile and put one tax under another's key. Any item would do, since the window sums
// repeat on each row.
TTotaisINI TotaisDe(const json::object& item) {
  return {JFloat(item, "t_bsicms"),  JFloat(item, "t_vicms"),   JFloat(item, "t_vipi"), JFloat(item, "t_vpis"),
          JFloat(item, "t_vcofins"), JFloat(item, "t_vtot"),    JFloat(item, "t_vdsc"), JFloat(item, "t_bsicmsst"),
          JFloat(item, "t_vicmsst"), JFloat(item, "t_liquido"), JFloat(item, "t_vnf")};
}

// What the header gives every section, checked before anything is written.
struct TCabecalhoINI {
  // Kept as stored, with its mask if it has one: LerCabecalho tests that it is not blank and
  // EscreverEmitente strips it when writing.
  std::string EmpCnpj;
  int64_t Serie = 0;
  int64_t NNF = 0;
  std::string DhEmi;
  std::string DhSaiEnt;
  std::string RefNFe;  // the referenced NF-e's key, empty when none
  int64_t CNF = 0;
  // The IBGE code of the issuer's city, whose first two digits are the state: cUF, cMunFG and the
  // issuer's cMun are all taken from it.
  int64_t EmpCodMun = 0;
  int64_t EmpCrt = 1;  // 1: Simples Nacional
  // 9 is a recipient who is not an ICMS taxpayer, and the default. It also makes the sale one to a
  // final consumer and takes part in the choice of each item's CSOSN.
  int64_t IndIEDest = 9;
  std::string EmpUf;
  std::string CliUf;
};

// Checks run in sequence and the first that fails throws, so the user sees one problem at a time.
// Nothing is written to the database here; the result is a plain copy of what the writers need.
TCabecalhoINI LerCabecalho(const json::object& h, int32_t modelo) {
  TCabecalhoINI c;
  // The caller's model picks the profile and the model number written, so a header stored under
  // the other model must stop here. A header without a model is accepted as the caller's. The
  // query gives mod as text, so both sides are compared as text, "55" with "55".
  if (!IsNull(h, "mod")) {
    const std::string modBanco = Trim(JStr(h, "mod"));
    if (modBanco != std::to_string(modelo))
      throw std::runtime_error(
          fmt::format("GerarINI: modelo no banco ({}) difere do modelo da operação ({})", modBanco, modelo));
  }
  c.EmpCnpj = JStr(h, "emp_cnpj");
  if (Trim(c.EmpCnpj).empty()) throw std::runtime_error("GerarINI: CNPJ do emitente ausente");
  // The default 1 passes the test below, while the default 0 of nnf fails its own: a draft may
  // lack a series but not a number. Stored zeros and negatives are refused for both.
  c.Serie = JInt(h, "serie", 1);
  if (c.Serie <= 0) throw std::runtime_error("GerarINI: série inválida");
  c.NNF = JInt(h, "nnf", 0);
  if (c.NNF <= 0) throw std::runtime_error("GerarINI: número da NF-e inválido");

  // A reference to the field itself: both branches below fill c.DhEmi through it.
  std::string& dhEmi = c.DhEmi;
  // An NFC-e takes its emission time from the fiscal clock at the moment of the call and ignores
  // the stored demi, so two calls for the same draft can give different times. An NF-e keeps the
  // time of its header, the same on every call.
  if (modelo == 65) {
    if (!FiscalClock) throw std::runtime_error("GerarINI: relógio fiscal não inicializado");
    dhEmi = FiscalClock->GetEmissionTimeStr();
  } else {
    dhEmi = JStr(h, "demi_iso");
  }
  if (dhEmi.empty()) throw std::runtime_error("GerarINI: data de emissão (demi) ausente");
  const std::string dsaient = JStr(h, "dsaient");
  // The departure is stored as a day, so midnight is added to give it the same DD/MM/YYYY
  // HH24:MI:SS shape as demi_iso. Without a departure day, the goods leave at the moment of
  // emission.
  c.DhSaiEnt = dsaient.empty() ? dhEmi : dsaient + " 00:00:00";

  // A key typed in lower case counts as its capitals (the issuer's CNPJ may hold letters).
  c.RefNFe = ToUpper(Trim(JStr(h, "refnfe")));
  const std::string& refNFe = c.RefNFe;
  // Counted in characters, not bytes, so the number in the message is what the user typed even
  // when an accented letter slipped in: 43 digits and one "ç" count as 44 here and are left to the
  // format test that follows.
  const size_t tamRef = Utf8Length(refNFe);
  if (!refNFe.empty() && tamRef != 44)
    throw std::runtime_error(
        fmt::format("Chave da NF-e referenciada inválida: informe exatamente 44 dígitos (recebidos {})", tamRef));
  // The access-key rule of the import: letters only in the issuer's CNPJ (7th to 20th).
  if (!refNFe.empty() && ConferirChaveNFe(refNFe) == TChaveNFe::Formato)
    throw std::runtime_error("Chave da NF-e referenciada inválida: use somente números");
  // Runs last because it takes a key already known to have the right length and format. It answers
  // with the message to throw, or with nothing when the key may be referenced. No key at all is
  // valid and skips the three tests.
  if (!refNFe.empty())
    if (const auto erro = ErroChaveReferenciada(refNFe)) throw std::runtime_error(*erro);

  // A document whose access key is known keeps the numeric code inside it.
  c.CNF = JInt(h, "cnf", 0);
  // The code is eight of the 44 digits of the access key. The query may have drawn a random one,
  // and with it the rebuild of a lost XML would come out under a different key. Without a code in
  // idnfe, the value of the query stands.
  if (const auto daChave = CnfDaChave(Trim(JStr(h, "idnfe")))) c.CNF = *daChave;

  c.EmpCodMun = JInt(h, "emp_codmuncp", 0);
  c.EmpCrt = JInt(h, "emp_crt", 1);
  c.IndIEDest = JInt(h, "indiedest", 9);
  c.EmpUf = JStr(h, "emp_uf");
  c.CliUf = JStr(h, "cli_uf");
  return c;
}

// The rules of the profile win over what the draft stores: for final consumer and presence, the
// stored value counts only when the profile does not impose one.
void EscreverIdentificacao(TFiscalIni& ini, const json::object& h, const TCabecalhoINI& c,
                           const TDocFiscalProfile& perfil, int32_t modelo) {
  ini.Section("infNFe");
  ini.Value("Versao", "4.00");

  ini.Section("Identificacao");
  // Integer division drops the last five of the seven digits: 3550308 / 100000 = 35.
  ini.Value("cUF", c.EmpCodMun / 100000);
  // A drawn code has eight digits already, from 10000000 to 99999998. One that is stored or read
  // from a key can be smaller, and 123 must go out as "00000123".
  ini.Value("cNF", Pad(c.CNF, 8));
  // VENDA replaces a null only; an operation stored as empty text is written as it is.
  ini.Value("natOp", IsNull(h, "natop") ? std::string("VENDA") : JStr(h, "natop"));
  ini.Value("Modelo", modelo);
  ini.Value("Serie", c.Serie);
  ini.Value("nNF", c.NNF);
  ini.Value("dhEmi", c.DhEmi);
  ini.Value("dhSaiEnt", c.DhSaiEnt);
  ini.Value("tpNF", JInt(h, "tpnf", 1));
  // 1 is an operation within the state and 2 one between states: SP to SP gives 1, SP to RJ gives
  // 2.
  ini.Value("idDest", c.EmpUf == c.CliUf ? 1 : 2);
  ini.Value("cMunFG", c.EmpCodMun);
  ini.Value("tpImp", perfil.ImpressaoTermica ? 4 : 1);
  ini.Value("tpEmi", JInt(h, "tpemis", 1));
  ini.Value("finNFe", JInt(h, "finnfe", 1));
  // Either sign is enough: a draft not marked as final consumer, but with indiedest 9, still gives
  // indFinal 1. The profile's requirement, tested on the next line, is a third way to the same 1.
  const bool consumidorFinal = JBool(h, "cli_consumidorfinal", false) || c.IndIEDest == 9;
  ini.Value("indFinal", perfil.ExigeConsumidorFinal || consumidorFinal ? 1 : 0);
  ini.Value("indPres", perfil.ExigeOperacaoPresencial ? 1 : JInt(h, "indpres", 1));
  ini.Value("procEmi", 0);
  ini.Value("verProc", "Quenoa-1.00");
  // A draft that does not say its environment falls to 2, homologation, so it cannot go out as a
  // production document by omission.
  ini.Value("tpAmb", JInt(h, "tpamb", 2));

  // The key has passed the checks of LerCabecalho by now. A draft holds one reference at most,
  // hence the fixed 001.
  if (!c.RefNFe.empty()) {
    ini.Section("NFRef001");
    ini.Value("Tipo", "NFE");
    ini.Value("refNFe", c.RefNFe);
  }
}

// The company's data come from its current record through the join, not from a copy in the draft:
// a changed address shows in the next INI of an old draft too.
void EscreverEmitente(TFiscalIni& ini, const json::object& h, const TCabecalhoINI& c) {
  ini.Section("Emitente");
  ini.Value("CNPJCPF", DocumentoSemMascara(c.EmpCnpj));
  ini.Value("xNome", JStr(h, "emp_nome"));
  ini.Value("xFant", JStr(h, "emp_fant"));
  ini.Value("IE", JStr(h, "emp_ie"));
  ini.Value("CRT", c.EmpCrt);
  ini.Value("xLgr", JStr(h, "emp_end"));
  ini.Value("nro", JInt(h, "emp_num", 0));
  ini.Value("xBairro", JStr(h, "emp_bairro"));
  ini.Value("cMun", c.EmpCodMun);
  ini.Value("xMun", JStr(h, "emp_cidade"));
  ini.Value("UF", c.EmpUf);
  ini.Value("CEP", JStr(h, "emp_cep"));
  // 1058 is the country code of Brazil in the NF-e tables and goes with the name on the next line.
  // An issuer is taken to be Brazilian, while the recipient's country is read from the draft.
  ini.Value("cPais", 1058);
  ini.Value("xPais", "Brasil");
  ini.Value("fone", JStr(h, "emp_tel"));
}

void EscreverDestinatario(TFiscalIni& ini, const json::object& h, const TCabecalhoINI& c,
                          const TDocFiscalProfile& perfil) {
  const std::string cliDoc = JStr(h, "cli_cnpjcpf");
  // Where the profile does not demand a recipient, the document decides: with a blank one the
  // whole section is left out, and a name or e-mail in the draft is not written.
  if (perfil.ExigeDestinatario || !Trim(cliDoc).empty()) {
    ini.Section("Destinatario");
    ini.Value("CNPJCPF", DocumentoSemMascara(cliDoc));
    ini.Value("xNome", JStr(h, "cli_nome"));
    // These two keys change together: a profile that allows no state registration sends an empty
    // IE and 9, whatever the draft holds. c.IndIEDest itself stays as read, and indFinal and the
    // CSOSN are worked out from it.
    ini.Value("IE", perfil.PermiteIEDestinatario ? JStr(h, "cli_inscst") : std::string());
    ini.Value("indIEDest", perfil.PermiteIEDestinatario ? c.IndIEDest : 9);
    ini.Value("email", JStr(h, "cli_email"));
    // The street alone decides for the whole address, so the block goes out complete or not at
    // all. The phone is outside it and is written either way, after the address because the key
    // order is fixed.
    if (perfil.ExigeDestinatario || !Trim(JStr(h, "cli_end")).empty()) {
      ini.Value("xLgr", JStr(h, "cli_end"));
      ini.Value("nro", JInt(h, "cli_num", 0));
      ini.Value("xBairro", JStr(h, "cli_bairro"));
      ini.Value("cMun", JInt(h, "cli_codcidade", 0));
      ini.Value("xMun", JStr(h, "cli_nomecidade"));
      ini.Value("UF", c.CliUf);
      ini.Value("CEP", JStr(h, "cli_cep"));
      ini.Value("cPais", JInt(h, "cli_pais", 1058));
      ini.Value("xPais", JStr(h, "cli_nomepais", "Brasil"));
    }
    ini.Value("fone", JStr(h, "cli_fone"));
  }
}

// [ProdutoNNN], [ICMSNNN], [IPINNN] when taxed, [PISNNN] and [COFINSNNN] of item `n`.
void EscreverItem(TFiscalIni& ini, int n, const json::object& it, const json::object& h, const TCabecalhoINI& c) {
  // The suffix ties together the sections of one item: item 1 writes Produto001, ICMS001, PIS001
  // and COFINS001.
  const std::string sufixo = Pad(n, 3);
  const int64_t idprod = JInt(it, "idprod", 0);
  // One code, one unit, one quantity and one price serve both the commercial and the taxable keys.
  // A change to one side, such as another taxable unit, needs its own quantity and price on that
  // side.
  const std::string gtin = GtinDoItem(JStr(it, "codbarras"), JStr(it, "digbrras"));
  const std::string und = JStr(it, "und", "UN");
  const double vtot = JFloat(it, "vtot");

  ini.Section("Produto" + sufixo);
  ini.Value("nItem", n);
  ini.Value("cProd", idprod);
  ini.Value("cEAN", gtin);
  ini.Value("xProd", JStr(it, "nomeprd"));
  ini.Value("NCM", JStr(it, "ncm", "00000000"));
  ini.Value("CFOP", JInt(it, "cfop", 5102));
  ini.Value("uCom", und);
  ini.Value("qCom", DecFmt(JFloat(it, "qtda"), 4));
  ini.Value("vUnCom", DecFmt(JFloat(it, "vunit"), 4));
  // vProd is the stored total before the discount, which goes apart in vDesc. It is not worked out
  // again from the rounded quantity and price above.
  ini.Value("vProd", DecFmt(vtot, 2));
  ini.Value("cEANTrib", gtin);
  ini.Value("uTrib", und);
  ini.Value("qTrib", DecFmt(JFloat(it, "qtda"), 4));
  ini.Value("vUnTrib", DecFmt(JFloat(it, "vunit"), 4));
  const double vdsc = JFloat(it, "vdsc");
  // An item with no discount has no vDesc key. The small margin stands in for a comparison of a
  // double with zero.
  if (vdsc > 0.001) ini.Value("vDesc", DecFmt(vdsc, 2));
  ini.Value("indTot", 1);
  ini.Value("vTotTrib", "0.00");

  ini.Section("ICMS" + sufixo);
  ini.Value("orig", JInt(it, "orig", 0));
  // Regime 1 is classified by a three-digit CSOSN and any other regime by a two-digit CST: a
  // stored cst of 0 goes out as "00" under the second. The regime is the one in the company's
  // record, not the one in the draft.
  if (c.EmpCrt == 1)
    ini.Value("CSOSN", Pad(CsosnDoItem(n, JInt(it, "cst", 0), c.IndIEDest), 3));
  else
    ini.Value("CST", Pad(JInt(it, "cst", 0), 2));
  ini.Value("modBC", 3);
  ini.Value("pICMS", DecFmt(JFloat(it, "aliqicms"), 2));
  ini.Value("vBC", DecFmt(JFloat(it, "bsicms"), 2));
  ini.Value("vICMS", DecFmt(JFloat(it, "vicms"), 2));
  const double vicmsst = JFloat(it, "vicmsst");
  // The ST group hangs on the tax amount. Its base and amount belong to the item, but margin and
  // rate exist once per document, in the header, which is why `h` comes down to this function.
  if (vicmsst > 0.001) {
    ini.Value("modBCST", 4);
    ini.Value("pMVAST", DecFmt(JFloat(h, "prcmarg"), 2));
    ini.Value("pICMSST", DecFmt(JFloat(h, "aliqst"), 2));
    ini.Value("vBCST", DecFmt(JFloat(it, "bsicmsst"), 2));
    ini.Value("vICMSST", DecFmt(vicmsst, 2));
  }

  const double aliqipi = JFloat(it, "aliqipi");
  // The rate decides here, not the amount: with a rate of 0 the section is left out, while PIS and
  // COFINS below are written for every item, with zeros when untaxed.
  if (aliqipi > 0.001) {
    ini.Section("IPI" + sufixo);
    ini.Value("CST", JStr(it, "cstipi", "99"));
    ini.Value("vBC", DecFmt(vtot, 2));
    ini.Value("pIPI", DecFmt(aliqipi, 2));
    ini.Value("vIPI", DecFmt(JFloat(it, "vipi"), 2));
  }

  ini.Section("PIS" + sufixo);
  ini.Value("CST", JStr(it, "cstpis", "07"));
  ini.Value("vBC", DecFmt(vtot, 2));
  ini.Value("pPIS", DecFmt(JFloat(it, "aliqpis"), 2));
  ini.Value("vPIS", DecFmt(JFloat(it, "vpis"), 2));

  ini.Section("COFINS" + sufixo);
  ini.Value("CST", JStr(it, "cstcofins", "07"));
  ini.Value("vBC", DecFmt(vtot, 2));
  ini.Value("pCOFINS", DecFmt(JFloat(it, "aliqcofins"), 2));
  ini.Value("vCOFINS", DecFmt(JFloat(it, "vcofins"), 2));
  const std::string xped = JStr(it, "xped");
  if (!xped.empty()) {
    ini.Value("xPed", xped);
    ini.Value("nItemPed", JStr(it, "nitemped"));
  }
}

// [Total] and [Pag001].
void EscreverTotais(TFiscalIni& ini, const json::object& h, const json::array& itens) {
  // Needs at least one item, since front() of an empty array is undefined; GerarINI has refused a
  // draft without items before this point.
  const TTotaisINI t = TotaisDe(itens.front().as_object());
  // A stored total of zero is a total and is written as 0.00. Only a missing one makes the sums of
  // the items take its place. When stored, the same number goes to vNF and vPag.
  const bool temTotal = !IsNull(h, "vl_doc");
  const double vlDoc = JFloat(h, "vl_doc");

  ini.Section("Total");
  ini.Value("vBC", DecFmt(t.BaseIcms, 2));
  ini.Value("vICMS", DecFmt(t.Icms, 2));
  ini.Value("vICMSDeson", "0.00");
  ini.Value("vBCST", DecFmt(t.BaseSt, 2));
  ini.Value("vST", DecFmt(t.St, 2));
  ini.Value("vProd", DecFmt(t.Produtos, 2));
  // No column of the draft is read for the amounts fixed at "0.00", and the note total summed by
  // the query leaves them out as well. Giving one of them a value means adding it to t_vnf too, or
  // vNF would no longer match its parts.
  ini.Value("vFrete", "0.00");
  ini.Value("vSeg", "0.00");
  ini.Value("vDesc", DecFmt(t.Descontos, 2));
  ini.Value("vII", "0.00");
  ini.Value("vIPI", DecFmt(t.Ipi, 2));
  ini.Value("vIPIDevol", "0.00");
  ini.Value("vPIS", DecFmt(t.Pis, 2));
  ini.Value("vCOFINS", DecFmt(t.Cofins, 2));
  ini.Value("vOutro", "0.00");
  ini.Value("vNF", DecFmt(temTotal ? vlDoc : t.Nota, 2));

  const int64_t tpag = JInt(h, "tpag", 99);
  ini.Section("Pag001");
  ini.Value("tPag", Pad(tpag, 2));
  ini.Value("vPag", DecFmt(temTotal ? vlDoc : t.Liquido, 2));
  ini.Value("indPag", 0);
  // 3 and 4 are credit and debit card, the two methods that carry card details here; method 1, for
  // instance, writes "01" and none of them.
  if (tpag == 3 || tpag == 4) {
    ini.Value("tpIntegra", 2);
    ini.Value("tBand", 99);
    ini.Value("cAut", "000000");
  }
}

void EscreverTransportador(TFiscalIni& ini, const json::object& h, const TDocFiscalProfile& perfil) {
  ini.Section("Transportador");
  // The section itself is written in both cases. Under a profile without transport it holds just
  // modFrete 9, no freight, and carrier data left in the draft are ignored.
  if (!perfil.PermiteTransportador) {
    ini.Value("modFrete", 9);
  } else {
    ini.Value("modFrete", JInt(h, "trans_frete", 9));
    const std::string transNome = JStr(h, "trans_nome");
    const std::string transDoc = JStr(h, "trans_cnpjcpf");
    // A document without a name is not written, as the rest of the carrier's data also depend on
    // the name. The document is normalised first and loses its mask after.
    if (!transNome.empty() && !transDoc.empty())
      ini.Value("CNPJCPF", DocumentoSemMascara(NormalizarDocumentoTransporte(transDoc)));
    if (!transNome.empty()) {
      ini.Value("xNome", transNome);
      ini.Value("IE", JStr(h, "trans_inscst"));
      ini.Value("xEnder", JStr(h, "trans_end"));
      ini.Value("xMun", JStr(h, "trans_cidade"));
      ini.Value("UF", JStr(h, "trans_ufend"));
    }
    // The vehicle does not depend on the carrier: a plate is written even when no carrier is
    // named.
    const std::string placa = JStr(h, "trans_placa");
    if (!placa.empty()) {
      ini.Value("placa", placa);
      ini.Value("UF_veiculo", JStr(h, "trans_ufplc"));
    }
    // The count of volumes decides for the group, so weights stored with a count of 0 are left
    // out. The counts are integers, turned to double just for DecFmt, and go out with no decimals;
    // the weights have three.
    if (JInt(h, "trans_qtde", 0) > 0) {
      ini.Value("qVol", DecFmt(static_cast<double>(JInt(h, "trans_qtde", 0)), 0));
      ini.Value("esp", JStr(h, "trans_especie"));
      ini.Value("marca", JStr(h, "trans_marca"));
      ini.Value("nVol", DecFmt(static_cast<double>(JInt(h, "trans_num", 0)), 0));
      ini.Value("pesoB", DecFmt(JFloat(h, "trans_pesob"), 3));
      ini.Value("pesoL", DecFmt(JFloat(h, "trans_pesol"), 3));
    }
  }
}

void EscreverInfAdic(TFiscalIni& ini, const json::object& h) {
  // Both texts go through the writer like every value: their line breaks
  // become "|", so a stored text cannot start a key or a section.
  const std::string infCpl = JStr(h, "infcpl");
  const std::string adicionais = JStr(h, "adicionais");
  // The section opens when at least one text exists, and each key is then written on its own, so
  // neither an empty section nor an empty key appears.
  if (!infCpl.empty() || !adicionais.empty()) {
    ini.Section("infAdic");
    if (!infCpl.empty()) ini.Value("infCpl", infCpl);
    if (!adicionais.empty()) ini.Value("infAdFisco", adicionais);
  }
}

}  // namespace

std::string TCommandNFe::GerarINIDocumento(int32_t docId, int32_t modelo) { return GerarINI(docId, modelo); }

// Reads, checks, then writes: both queries and LerCabecalho finish before the first section.
// Problems leave as exceptions with the message for the user, so a caller gets a complete text or
// none.
std::string TCommandNFe::GerarINI(int32_t docId, int32_t modelo) {
  const json::array cabecalho = ExecuteQuery(kSqlCabecalhoINI, {"id", docId, "idemp", CurrentCompanyID});
  if (cabecalho.empty()) throw std::runtime_error(fmt::format("NF-e não encontrada: {}", docId));
  const json::object& h = cabecalho.front().as_object();

  // The item query filters by document and not by company; the company in it concerns the product
  // row. The header found above is what proves that these items may be read, so this query must
  // stay after that test.
  const json::array itens = ExecuteQuery(kSqlItensINI, {"id", docId, "idemp", CurrentCompanyID});
  if (itens.empty()) throw std::runtime_error(fmt::format("NF-e sem itens: {}", docId));

  const TDocFiscalProfile perfil = GetDocFiscalProfile(modelo);
  const TCabecalhoINI c = LerCabecalho(h, modelo);

  TFiscalIni ini;
  EscreverIdentificacao(ini, h, c, perfil, modelo);
  EscreverEmitente(ini, h, c);
  EscreverDestinatario(ini, h, c, perfil);
  int n = 0;
  // Numbers follow the order of the rows and start at 1, whatever their ids: rows 40 and 57 become
  // items 1 and 2. Deleting the first makes the other item 1 in the next INI.
  for (const json::value& linha : itens) EscreverItem(ini, ++n, linha.as_object(), h, c);
  EscreverTotais(ini, h, itens);
  EscreverTransportador(ini, h, perfil);
  EscreverInfAdic(ini, h);
  return ini.ClosedText();
}

}  // namespace velmar
