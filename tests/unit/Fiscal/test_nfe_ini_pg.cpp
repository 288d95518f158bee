// The NF-e/NFC-e INI description against a real tenant database: whole texts
// of representative drafts compared byte for byte, the refusals in their
// order, and stored texts that try to add keys or sections of their own.

#include "Core/uPlatform.h"
#include "SQLDBComandos/Fiscal/uCommandFiscal.h"
#include "SQLDBComandos/Fiscal/uCommandNFe.h"
#include "test_tenant.h"
#include "uFiscalClock.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace velmar {
namespace {

// Inserts drafts into a tenant database, has GerarINIDocumento describe them and checks the
// returned text or the message of the refusal. The fixture seeds the companies, municipalities and
// product 500 once per process; each test then adds its own drafts and addresses them by the id
// the insert returns. Gerar takes the company of the session separately from the draft, so a test
// can also ask for a draft as another company. Descriptions of model 65 read the process-wide
// FiscalClock, so a TRelogioFiscal has to be alive before one is generated.
constexpr int32_t kNormal = 2201;   // regime normal, municipality found by name
constexpr int32_t kSimples = 2202;  // Simples Nacional, municipality code stored
constexpr int32_t kSemCnpj = 2203;
constexpr int32_t kOutra = 2299;  // shares product 500

// A golden text written with LF line ends, as the service receives it: CR LF.
std::string Crlf(std::string_view texto) {
  // Puts a CR before each LF, so "a\nb" becomes "a\r\nb". The input must hold bare LF only: a CR
  // LF already there would come out as CR CR LF and no longer match.
  std::string out;
  for (char c : texto) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The process-wide fiscal clock, replaced while this lives by one fixed at
// `agora` whose offset from the reference time is `offsetMs`.
class TRelogioFiscal {
 public:
  // FAnterior takes the current pointer in the initialiser list, before the body overwrites it.
  // The lambdas capture by value because the clock keeps calling them after the constructor's
  // arguments are gone.
  explicit TRelogioFiscal(TDateTime agora, int64_t offsetMs = 0)
      : FAnterior(FiscalClock),
        FRelogio(
            Logger(), 120, [offsetMs] { return offsetMs; }, [agora] { return agora; }) {
    FiscalClock = &FRelogio;
  }
  // Puts back the pointer found at construction, so nested replacements must end in reverse order
  // of their creation. Local objects in a test do this by themselves, also when an exception
  // leaves the scope.
  ~TRelogioFiscal() { FiscalClock = FAnterior; }
  // FiscalClock holds the address of this object's own member. A copy would restore the previous
  // clock a second time, and at its own moment, so copying is ruled out.
  TRelogioFiscal(const TRelogioFiscal&) = delete;
  TRelogioFiscal& operator=(const TRelogioFiscal&) = delete;

 private:
  // Not owned: only remembered so that the destructor can return it.
  TFiscalClock* FAnterior;
  TFiscalClock FRelogio;
};

// Drafts are written through the fixture's own command, Cmd, with the company named in the row,
// while Nfe builds a new command for the company a test asks for. That split lets one test store a
// draft for one company and describe it as another.
class NFeIniPg : public test::TenantTest {
 protected:
  void SetUp() override {
    test::TenantTest::SetUp();
    // A skip raised in the base SetUp ends only that function, so it has to be asked for here
    // before Cmd is used.
    if (IsSkipped()) return;
    // The seeded rows outlast a single test, and running the inserts again would double them. The
    // flag is set before the inserts, so if one of them throws, later tests do not try the seeding
    // again.
    static bool feito = false;
    if (feito) return;
    feito = true;
    // The rows carry the edge cases of the issuer. Company 2201 has municipality code 0 and a city
    // in lower case, without accent and with outer blanks, so its code must be found by name,
    // while xMun still prints the stored spelling. Company 2202 has its code stored, and its city
    // is not among the municipalities seeded below. The CNPJ of 2203 is three blanks, which must
    // count as absent.
    Cmd->ExecuteCommand(
        "INSERT INTO empresa (cod, nome, fantazia, cnpj, insc_estadual, ender, numero, bairro, cep, cidade, uf,"
        " tel, codmuncp, regime) VALUES"
        " (2201, 'Velmar Distribuidora Ltda', 'Velmar', '11222333000181', '582123456110', 'Rua Amador Bueno',"
        " 410, 'Centro', '14010070', ' ribeirao preto ', 'SP', '1633334444', 0, 3),"
        " (2202, 'Loja Simples ME', NULL, '22333444000155', '111222333444', 'Rua Augusta', NULL, 'Consolação',"
        " '01305000', 'Sao Paulo', 'SP', '', 3550308, 1),"
        " (2203, 'Sem Documento', NULL, '   ', NULL, NULL, NULL, NULL, NULL, NULL, 'SP', NULL, 3550308, 3),"
        " (2299, 'Outra', NULL, '99888777000166', NULL, NULL, NULL, NULL, NULL, NULL, 'SP', NULL, 3550308, 3)");
    // The state has to be part of the search by name: 'Ribeirão Preto' exists under SP as 3543402
    // and under MG as 3509502. A search by name alone could give company 2201 the second code, and
    // the golden text expects 3543402.
    Cmd->ExecuteCommand(
        "INSERT INTO geral.muncp (cod, codest, nome) VALUES"
        " (3543402, 'SP', 'Ribeirão Preto'), (3509502, 'SP', 'Campinas'), (3509502, 'MG', 'Ribeirão Preto')");
    // Product 500 exists in the company (check digit 4, a valid GTIN-13) and,
    // shared, in another (3, a wrong digit: sent as "SEM GTIN").
    Cmd->ExecuteCommand(
        "INSERT INTO estoque.prdto (cod, codemp, digbrras, multemp) VALUES"
        " (500, 2201, '4', 'F'), (500, 2299, '3', 'T')");
  }

  std::unique_ptr<TCommandNFe> Nfe(int32_t company) {
    return Env->Command<TCommandNFe>(test::ScratchTenant(), 1, company);
  }

  // Appends the RETURNING clause itself, so the argument must be a single INSERT without a closing
  // semicolon or a RETURNING of its own.
  int32_t Inserir(const std::string& sql) { return Cmd->ExecuteScalar(sql + " RETURNING id").AsInt(); }

  std::string Gerar(int32_t company, int32_t id, int32_t modelo) { return Nfe(company)->GerarINIDocumento(id, modelo); }

  // A draft that describes cleanly, with one plain item.
  int32_t RascunhoValido(int32_t company, const std::string& mod = "55") {
    // The values pass every check for both a regime-normal and a Simples issuer, so a test can
    // spoil one field and know the refusal comes from it. Calls repeat number 900; drafts are told
    // apart by id only.
    const int32_t id = Inserir(
        "INSERT INTO nfe.nfe (idemp, mod, serie, nnf, tpamb, demi, cnf, cli_nome, cli_cnpjcpf, indiedest) VALUES (" +
        std::to_string(company) + ", '" + mod +
        "', 1, 900, 2, DATE '2025-03-05', 10000001, 'Cliente', '12345678909', 9)");
    Item(id, "102");
    return id;
  }
  // The code is pasted into the SQL without quotes, so it must be a valid SQL literal as it
  // stands, such as 102.
  void Item(int32_t nfe, const std::string& cst) {
    Cmd->ExecuteCommand("INSERT INTO nfe.nfeprod (idnfe, idprod, nomeprd, cst, qtda, vunit, vtot) VALUES (" +
                        std::to_string(nfe) + ", 1, 'Item', " + cst + ", 1, 10, 10)");
  }
};

// Both items feed the totals unrounded: vProd is 125 + 10.004 = 135.004, printed 135.00, and vDesc
// is 5 + 0.001. vNF is 135.004 - 5.001 + 8.64 of ST + 6.25 of IPI = 144.893, printed 144.89. vPag
// leaves out ST and IPI: 135.004 - 5.001 = 130.003, printed 130.00.
TEST_F(NFeIniPg, NFeOfARegimeNormalIssuer) {
  const int32_t id = Inserir(
      "INSERT INTO nfe.nfe (idemp, mod, serie, nnf, tpamb, tpemis, tpnf, finnfe, indpres, natop, tpag, refnfe,"
      " demi, cnf, cli_nome, cli_cnpjcpf, cli_end, cli_num, cli_bairro, cli_cep, cli_nomecidade, cli_uf,"
      " cli_inscst, cli_fone, cli_email, cli_codcidade, cli_pais, cli_nomepais, cli_consumidorfinal, indiedest,"
      " trans_frete, trans_nome, trans_cnpjcpf, trans_inscst, trans_end, trans_cidade, trans_ufend, trans_placa,"
      " trans_ufplc, trans_qtde, trans_especie, trans_marca, trans_num, trans_pesob, trans_pesol, prcmarg,"
      " aliqst, infcpl, adicionais) VALUES"
      " (2201, '55', 1, 157, 2, 1, 1, 1, 1, 'VENDA DE MERCADORIA', 15,"
      " ' 35250311222333000181550010000001501000001501 ', DATE '2025-03-05', 12345678,"
      " 'Comercial Campinas Ltda', '44555666000172', 'Av. Brasil', 1200, 'Jardim', '13070000', 'CAMPINAS ', 'SP',"
      " '244111222333', '1932325555', 'compras@campinas.com.br', 0, 1058, 'Brasil', false, 1,"
      " 0, 'Transportes Rápidos Ltda', ' 12.345.678/0001-95 ', '111222333444', 'Rod. Anhanguera km 300',"
      " 'Ribeirão Preto', 'SP', 'ABC1D23', 'SP', 3, 'CAIXA', 'VELMAR', 1, 45.5, 42.25, 40, 18,"
      " E'Pedido 991\\r\\nEntrega em horário comercial', E'Base de cálculo do ICMS-ST\\nreduzida conforme RICMS')");
  // The first barcode has twelve digits after trimming and gets its thirteenth from the product
  // row: the weighted sum of 789100000001 is 46, so 4 completes it to 50 and cEAN is
  // 7891000000014. 'ABC123' is no GTIN and becomes SEM GTIN. The second item has no IPI code and
  // so no [IPI002], and its discount of 0.001 rounds to zero, so it gets no vDesc line.
  Cmd->ExecuteCommand(
      "INSERT INTO nfe.nfeprod (idnfe, idprod, nomeprd, codbarras, ncm, cst, cstipi, cstpis, cstcofins, cfop,"
      " und, qtda, vunit, vtot, vdsc, orig, aliqicms, bsicms, vicms, aliqipi, vipi, aliqpis, vpis, aliqcofins,"
      " vcofins, bsicmsst, vicmsst, xped, nitemped) VALUES"
      " (" +
      std::to_string(id) +
      ", 500, 'Parafuso sextavado M8', ' 789100000001', '73181500', 10, '50', '01', '01',"
      " 5401, 'CX', 10, 12.5, 125, 5, 0, 18, 120, 21.6, 5, 6.25, 1.65, 1.98, 7.6, 9.12, 168, 8.64, 'PC-4471', '1'),"
      " (" +
      std::to_string(id) +
      ", 123, 'Arruela lisa', 'ABC123', '73182200', 0, NULL, '01', '01',"
      " 5102, 'UN', 3, 3.3347, 10.004, 0.001, 0, 18, 10.004, 1.80072, 0, 0, 1.65, 0.165066, 7.6, 0.760304, 0, 0,"
      " NULL, NULL)");

  // Several stored values change on their way here: the referenced key loses its outer blanks, the
  // carrier's CNPJ its punctuation, and line breaks in the notes become a bar. The ICMS base is
  // the stored 120, whereas IPI, PIS and COFINS print the item value of 125 as theirs.
  const std::string esperado = Crlf(R"([infNFe]
Versao=4.00

[Identificacao]
cUF=35
cNF=12345678
natOp=VENDA DE MERCADORIA
Modelo=55
Serie=1
nNF=157
dhEmi=05/03/2025 00:00:00
dhSaiEnt=05/03/2025 00:00:00
tpNF=1
idDest=1
cMunFG=3543402
tpImp=1
tpEmi=1
finNFe=1
indFinal=0
indPres=1
procEmi=0
verProc=Quenoa-1.00
tpAmb=2

[NFRef001]
Tipo=NFE
refNFe=35250311222333000181550010000001501000001501

[Emitente]
CNPJCPF=11222333000181
xNome=Velmar Distribuidora Ltda
xFant=Velmar
IE=582123456110
CRT=3
xLgr=Rua Amador Bueno
nro=410
xBairro=Centro
cMun=3543402
xMun= ribeirao preto 
UF=SP
CEP=14010070
cPais=1058
xPais=Brasil
fone=1633334444

[Destinatario]
CNPJCPF=44555666000172
xNome=Comercial Campinas Ltda
IE=244111222333
indIEDest=1
email=compras@campinas.com.br
xLgr=Av. Brasil
nro=1200
xBairro=Jardim
cMun=3509502
xMun=CAMPINAS 
UF=SP
CEP=13070000
cPais=1058
xPais=Brasil
fone=1932325555

[Produto001]
nItem=1
cProd=500
cEAN=7891000000014
xProd=Parafuso sextavado M8
NCM=73181500
CFOP=5401
uCom=CX
qCom=10.0000
vUnCom=12.5000
vProd=125.00
cEANTrib=7891000000014
uTrib=CX
qTrib=10.0000
vUnTrib=12.5000
vDesc=5.00
indTot=1
vTotTrib=0.00

[ICMS001]
orig=0
CST=10
modBC=3
pICMS=18.00
vBC=120.00
vICMS=21.60
modBCST=4
pMVAST=40.00
pICMSST=18.00
vBCST=168.00
vICMSST=8.64

[IPI001]
CST=50
vBC=125.00
pIPI=5.00
vIPI=6.25

[PIS001]
CST=01
vBC=125.00
pPIS=1.65
vPIS=1.98

[COFINS001]
CST=01
vBC=125.00
pCOFINS=7.60
vCOFINS=9.12
xPed=PC-4471
nItemPed=1

[Produto002]
nItem=2
cProd=123
cEAN=SEM GTIN
xProd=Arruela lisa
NCM=73182200
CFOP=5102
uCom=UN
qCom=3.0000
vUnCom=3.3347
vProd=10.00
cEANTrib=SEM GTIN
uTrib=UN
qTrib=3.0000
vUnTrib=3.3347
indTot=1
vTotTrib=0.00

[ICMS002]
orig=0
CST=00
modBC=3
pICMS=18.00
vBC=10.00
vICMS=1.80

[PIS002]
CST=01
vBC=10.00
pPIS=1.65
vPIS=0.17

[COFINS002]
CST=01
vBC=10.00
pCOFINS=7.60
vCOFINS=0.76

[Total]
vBC=130.00
vICMS=23.40
vICMSDeson=0.00
vBCST=168.00
vST=8.64
vProd=135.00
vFrete=0.00
vSeg=0.00
vDesc=5.00
vII=0.00
vIPI=6.25
vIPIDevol=0.00
vPIS=2.15
vCOFINS=9.88
vOutro=0.00
vNF=144.89

[Pag001]
tPag=15
vPag=130.00
indPag=0

[Transportador]
modFrete=0
CNPJCPF=12345678000195
xNome=Transportes Rápidos Ltda
IE=111222333444
xEnder=Rod. Anhanguera km 300
xMun=Ribeirão Preto
UF=SP
placa=ABC1D23
UF_veiculo=SP
qVol=3
esp=CAIXA
marca=VELMAR
nVol=1
pesoB=45.500
pesoL=42.250

[infAdic]
infCpl=Pedido 991|Entrega em horário comercial
infAdFisco=Base de cálculo do ICMS-ST|reduzida conforme RICMS

)");
  EXPECT_EQ(Gerar(kNormal, id, 55), esperado);
}

// A keyed document of a Simples issuer: cNF comes from the key, CSOSN 101
// becomes 102 for a recipient that is not a taxpayer, the recipient without
// address still gets the address keys, a card payment its integration keys.
TEST_F(NFeIniPg, KeyedNFeOfASimplesIssuer) {
  // The numeric code is characters 36 to 43 of the 44, here 87654321, which wins over the stored
  // 11111111. The series still comes from the draft: the text expects 2 although the key carries
  // 001.
  const std::string chave =
      "3525032233344400015555001000000042187654321"
      "6";
  // Many columns are left out, so the expected text also fixes what a sparse draft yields, such as
  // natOp=VENDA and modFrete=9. The exit date is stored here and differs from the emission date;
  // the regime-normal draft has none, and there dhSaiEnt repeats dhEmi.
  const int32_t id = Inserir(
      "INSERT INTO nfe.nfe (idemp, mod, serie, nnf, tpamb, tpag, demi, dsaient, cnf, idnfe, cli_nome,"
      " cli_cnpjcpf, indiedest, vl_doc) VALUES"
      " (2202, '55', 2, 42, 1, 3, DATE '2025-03-05', DATE '2025-03-06', 11111111, '" +
      chave +
      "',"
      " 'Maria Souza', '12345678909', 9, 50)");
  // The second item's CSOSN 500 must stay as it is, which shows that the change to 102 is not
  // applied to whatever code an item has.
  Cmd->ExecuteCommand(
      "INSERT INTO nfe.nfeprod (idnfe, idprod, nomeprd, codbarras, cst, qtda, vunit, vtot) VALUES"
      " (" +
      std::to_string(id) +
      ", 7, 'Caneca', '7891234567895', 101, 2, 15, 30),"
      " (" +
      std::to_string(id) + ", 8, 'Pires', NULL, 500, 1, 20, 20)");

  const std::string esperado = Crlf(R"([infNFe]
Versao=4.00

[Identificacao]
cUF=35
cNF=87654321
natOp=VENDA
Modelo=55
Serie=2
nNF=42
dhEmi=05/03/2025 00:00:00
dhSaiEnt=06/03/2025 00:00:00
tpNF=1
idDest=2
cMunFG=3550308
tpImp=1
tpEmi=1
finNFe=1
indFinal=1
indPres=1
procEmi=0
verProc=Quenoa-1.00
tpAmb=1

[Emitente]
CNPJCPF=22333444000155
xNome=Loja Simples ME
xFant=
IE=111222333444
CRT=1
xLgr=Rua Augusta
nro=0
xBairro=Consolação
cMun=3550308
xMun=Sao Paulo
UF=SP
CEP=01305000
cPais=1058
xPais=Brasil
fone=

[Destinatario]
CNPJCPF=12345678909
xNome=Maria Souza
IE=
indIEDest=9
email=
xLgr=
nro=0
xBairro=
cMun=0
xMun=
UF=
CEP=
cPais=1058
xPais=Brasil
fone=

[Produto001]
nItem=1
cProd=7
cEAN=7891234567895
xProd=Caneca
NCM=00000000
CFOP=5102
uCom=UN
qCom=2.0000
vUnCom=15.0000
vProd=30.00
cEANTrib=7891234567895
uTrib=UN
qTrib=2.0000
vUnTrib=15.0000
indTot=1
vTotTrib=0.00

[ICMS001]
orig=0
CSOSN=102
modBC=3
pICMS=0.00
vBC=0.00
vICMS=0.00

[PIS001]
CST=07
vBC=30.00
pPIS=0.00
vPIS=0.00

[COFINS001]
CST=07
vBC=30.00
pCOFINS=0.00
vCOFINS=0.00

[Produto002]
nItem=2
cProd=8
cEAN=SEM GTIN
xProd=Pires
NCM=00000000
CFOP=5102
uCom=UN
qCom=1.0000
vUnCom=20.0000
vProd=20.00
cEANTrib=SEM GTIN
uTrib=UN
qTrib=1.0000
vUnTrib=20.0000
indTot=1
vTotTrib=0.00

[ICMS002]
orig=0
CSOSN=500
modBC=3
pICMS=0.00
vBC=0.00
vICMS=0.00

[PIS002]
CST=07
vBC=20.00
pPIS=0.00
vPIS=0.00

[COFINS002]
CST=07
vBC=20.00
pCOFINS=0.00
vCOFINS=0.00

[Total]
vBC=0.00
vICMS=0.00
vICMSDeson=0.00
vBCST=0.00
vST=0.00
vProd=50.00
vFrete=0.00
vSeg=0.00
vDesc=0.00
vII=0.00
vIPI=0.00
vIPIDevol=0.00
vPIS=0.00
vCOFINS=0.00
vOutro=0.00
vNF=50.00

[Pag001]
tPag=03
vPag=50.00
indPag=0
tpIntegra=2
tBand=99
cAut=000000

[Transportador]
modFrete=9

)");
  EXPECT_EQ(Gerar(kSimples, id, 55), esperado);
}

// Without a customer document an NFC-e has no recipient; its times come from
// the fiscal clock and its carrier section holds only modFrete 9, whatever
// the draft says.
TEST_F(NFeIniPg, NFCeWithoutCustomer) {
  // The emission date is in 2020 and the clock stands in 2025, so the two cannot be mistaken for
  // each other in the text. The customer document is two blanks, which counts as none even though
  // an address is stored. Code 555 is padded to 00000555, and presence indicator 0 comes out as 1.
  const int32_t id = Inserir(
      "INSERT INTO nfe.nfe (idemp, mod, serie, nnf, tpamb, indpres, tpag, demi, cnf, cli_cnpjcpf, cli_end,"
      " indiedest, trans_frete, trans_nome, trans_qtde) VALUES"
      " (2202, '65', 1, 7, 2, 0, 1, DATE '2020-01-01', 555, '  ', 'Rua X', 1, 0, 'Carrier', 2)");
  Cmd->ExecuteCommand("INSERT INTO nfe.nfeprod (idnfe, idprod, nomeprd, cst, qtda, vunit, vtot, vdsc) VALUES (" +
                      std::to_string(id) + ", 9, 'Café', 102, 1, 4.5, 4.5, 0.5)");

  const std::string esperado = Crlf(R"([infNFe]
Versao=4.00

[Identificacao]
cUF=35
cNF=00000555
natOp=VENDA
Modelo=65
Serie=1
nNF=7
dhEmi=05/03/2025 14:30:15
dhSaiEnt=05/03/2025 14:30:15
tpNF=1
idDest=2
cMunFG=3550308
tpImp=4
tpEmi=1
finNFe=1
indFinal=1
indPres=1
procEmi=0
verProc=Quenoa-1.00
tpAmb=2

[Emitente]
CNPJCPF=22333444000155
xNome=Loja Simples ME
xFant=
IE=111222333444
CRT=1
xLgr=Rua Augusta
nro=0
xBairro=Consolação
cMun=3550308
xMun=Sao Paulo
UF=SP
CEP=01305000
cPais=1058
xPais=Brasil
fone=

[Produto001]
nItem=1
cProd=9
cEAN=SEM GTIN
xProd=Café
NCM=00000000
CFOP=5102
uCom=UN
qCom=1.0000
vUnCom=4.5000
vProd=4.50
cEANTrib=SEM GTIN
uTrib=UN
qTrib=1.0000
vUnTrib=4.5000
vDesc=0.50
indTot=1
vTotTrib=0.00

[ICMS001]
orig=0
CSOSN=102
modBC=3
pICMS=0.00
vBC=0.00
vICMS=0.00

[PIS001]
CST=07
vBC=4.50
pPIS=0.00
vPIS=0.00

[COFINS001]
CST=07
vBC=4.50
pCOFINS=0.00
vCOFINS=0.00

[Total]
vBC=0.00
vICMS=0.00
vICMSDeson=0.00
vBCST=0.00
vST=0.00
vProd=4.50
vFrete=0.00
vSeg=0.00
vDesc=0.50
vII=0.00
vIPI=0.00
vIPIDevol=0.00
vPIS=0.00
vCOFINS=0.00
vOutro=0.00
vNF=4.00

[Pag001]
tPag=01
vPag=4.00
indPag=0

[Transportador]
modFrete=9

)");
  {
    // The inner block ends this clock and restores the previous one before the out-of-sync clock
    // below is installed.
    TRelogioFiscal relogio(test::LocalTime(2025, 3, 5, 14, 30, 15));
    EXPECT_EQ(Gerar(kSimples, id, 65), esperado);
  }

  // A clock out of sync refuses the NFC-e; an NF-e takes its date from the
  // draft and does not ask the clock.
  TRelogioFiscal foraDeSincronia(test::LocalTime(2025, 3, 5, 14, 30, 15), 200000);
  // The clock's moment is the same as before, so only the offset of 200000 ms can cause the
  // refusal. An exception of another type is not caught here and fails the test.
  try {
    Gerar(kSimples, id, 65);
    ADD_FAILURE() << "no refusal";
  } catch (const EFiscalClockError& e) {
    // rfind with position 0 matches only at the start of the message, so the wording after this
    // prefix is left open.
    EXPECT_EQ(std::string(e.what()).rfind("[FiscalClock] Relógio do servidor fora de sincronismo", 0), 0u) << e.what();
  }
  // The out-of-sync clock is still installed here, which is what gives the successful NF-e its
  // meaning.
  const int32_t nfe = RascunhoValido(kSimples);
  EXPECT_NE(Gerar(kSimples, nfe, 55).find("\r\ndhEmi=05/03/2025 00:00:00\r\n"), std::string::npos);
}

// An NFC-e with a customer document has a recipient without IE (indicator 9)
// and, unless an address is stored, without address keys.
TEST_F(NFeIniPg, NFCeRecipient) {
  TRelogioFiscal relogio(test::LocalTime(2025, 3, 5, 14, 30, 15));
  const int32_t id = RascunhoValido(kSimples, "65");
  // The stored IE and indicator 1 contradict what the text must show, so an empty IE and a 9 prove
  // that they are overridden for this model.
  Cmd->ExecuteCommand(
      "UPDATE nfe.nfe SET cli_nome = 'João', cli_inscst = '123', indiedest = 1, cli_email = 'j@x.com',"
      " cli_fone = '11999990000' WHERE id = " +
      std::to_string(id));
  std::string texto = Gerar(kSimples, id, 65);
  // The fragment runs from the section's name to the blank line that closes it, with fone directly
  // after email. An address key anywhere in the section would break the match.
  EXPECT_NE(texto.find(Crlf(R"(
[Destinatario]
CNPJCPF=12345678909
xNome=João
IE=
indIEDest=9
email=j@x.com
fone=11999990000

)")),
            std::string::npos)
      << texto;
  EXPECT_NE(texto.find("\r\nindFinal=1\r\n"), std::string::npos);

  // Storing the street alone brings in the address keys, the unset ones empty or 0.
  Cmd->ExecuteCommand("UPDATE nfe.nfe SET cli_end = 'Rua A' WHERE id = " + std::to_string(id));
  texto = Gerar(kSimples, id, 65);
  EXPECT_NE(texto.find("\r\nemail=j@x.com\r\nxLgr=Rua A\r\nnro=0\r\nxBairro=\r\ncMun=0\r\n"), std::string::npos)
      << texto;
}

// Cases that spoil two fields expect the message of the earlier check: serie = 0 together with nnf
// = 0 must complain about the series. Moving a check in the generator therefore shows up here even
// if each refusal still works by itself.
TEST_F(NFeIniPg, RefusalsInTheirOrder) {
  struct Caso {
    const char* nome;
    int32_t empresa;      // of the draft and of the session
    std::string mudanca;  // UPDATE ... SET of the valid draft; empty: none
    int32_t modelo;
    std::string esperado;  // %d: the draft's id
  };
  // A referenced key is trimmed, then measured, then checked for digits. 'Nº ação' takes 10 bytes
  // in UTF-8 but must be reported as 7 characters, and as a matter of length although it also
  // holds letters. The key ending in X has 44 characters and so gets as far as the digit check.
  const std::vector<Caso> casos = {
      {"model 57", kNormal, "", 57, "GetDocFiscalProfile: modelo 57 não suportado"},
      {"stored model differs", kNormal, "mod = '65', serie = 0", 55,
       "GerarINI: modelo no banco (65) difere do modelo da operação (55)"},
      {"no issuer CNPJ", kSemCnpj, "serie = 0", 55, "GerarINI: CNPJ do emitente ausente"},
      {"series", kNormal, "serie = 0, nnf = 0", 55, "GerarINI: série inválida"},
      {"number", kNormal, "nnf = NULL, demi = NULL", 55, "GerarINI: número da NF-e inválido"},
      {"emission date", kNormal, "demi = NULL, refnfe = '1'", 55, "GerarINI: data de emissão (demi) ausente"},
      {"referenced key length", kNormal, "refnfe = ' 3525031122233300018155001000000150100000150 '", 55,
       "Chave da NF-e referenciada inválida: informe exatamente 44 dígitos (recebidos 43)"},
      {"referenced key length in characters", kNormal, "refnfe = 'Nº ação'", 55,
       "Chave da NF-e referenciada inválida: informe exatamente 44 dígitos (recebidos 7)"},
      {"referenced key digits", kNormal, "refnfe = '3525031122233300018155001000000150100000150X'", 55,
       "Chave da NF-e referenciada inválida: use somente números"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    // A new draft for each case keeps one case's UPDATE from spoiling the next.
    const int32_t id = RascunhoValido(c.empresa);
    if (!c.mudanca.empty())
      Cmd->ExecuteCommand("UPDATE nfe.nfe SET " + c.mudanca + " WHERE id = " + std::to_string(id));
    try {
      Gerar(c.empresa, id, c.modelo);
      ADD_FAILURE() << "no refusal";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.esperado);
    }
  }
}

TEST_F(NFeIniPg, MissingDraftItemsOrCsosn) {
  // Turns the outcome into text, so that a missing refusal appears as a plain mismatch with "no
  // refusal" in the comparison.
  auto recusa = [&](int32_t empresa, int32_t id, int32_t modelo) -> std::string {
    try {
      Gerar(empresa, id, modelo);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no refusal";
  };
  // Model 57 would be refused too, so this message shows that the draft is looked up before the
  // model is checked.
  EXPECT_EQ(recusa(kNormal, 987654, 57), "NF-e não encontrada: 987654");
  // Another company's draft is not found.
  const int32_t alheio = RascunhoValido(kSimples);
  EXPECT_EQ(recusa(kNormal, alheio, 55), "NF-e não encontrada: " + std::to_string(alheio));
  // The same draft is described for its own company, so the refusal above is due to the session's
  // company and not to the draft.
  EXPECT_NO_THROW(Gerar(kSimples, alheio, 55));

  // Series, number and model are all unacceptable as well; the check for items must come before
  // them.
  const int32_t semItens =
      Inserir("INSERT INTO nfe.nfe (idemp, mod, serie, nnf, demi) VALUES (2201, '55', 0, 0, DATE '2025-03-05')");
  EXPECT_EQ(recusa(kNormal, semItens, 57), "NF-e sem itens: " + std::to_string(semItens));

  // Simples: the second item has no valid CSOSN (a NULL reads 0); the
  // document's other checks come first.
  const int32_t simples = RascunhoValido(kSimples);
  Cmd->ExecuteCommand("INSERT INTO nfe.nfeprod (idnfe, idprod, nomeprd, qtda, vunit, vtot) VALUES (" +
                      std::to_string(simples) + ", 2, 'Sem CSOSN', 1, 1, 1)");
  EXPECT_EQ(recusa(kSimples, simples, 55),
            "Item 2: CSOSN 0 inválido para emitente do Simples Nacional. "
            "Informe 101, 102, 103, 201, 202, 203, 300, 400, 500 ou 900.");
  // The item without a CSOSN is still there, so the message about the number shows that the header
  // is checked before the items.
  Cmd->ExecuteCommand("UPDATE nfe.nfe SET nnf = 0 WHERE id = " + std::to_string(simples));
  EXPECT_EQ(recusa(kSimples, simples, 55), "GerarINI: número da NF-e inválido");
  // A regime-normal issuer writes the same code as CST.
  const int32_t normal = RascunhoValido(kNormal);
  Item(normal, "0");
  EXPECT_NE(Gerar(kNormal, normal, 55).find("[ICMS002]\r\norig=0\r\nCST=00\r\n"), std::string::npos);
}

// Stored texts with line breaks and control characters stay inside their
// own value: no second tpAmb, no extra section, the environment read back
// is the document's.
TEST_F(NFeIniPg, StoredTextsCannotAddKeysOrSections) {
  const int32_t id = RascunhoValido(kNormal);
  // The doubled backslashes reach PostgreSQL as escapes inside E'' strings, so the columns hold
  // real CR, LF, tab and control characters, not the letters of an escape.
  Cmd->ExecuteCommand(
      "UPDATE nfe.nfe SET"
      " infcpl = E'Obs\\r\\n[Emitente]\\r\\nCNPJCPF=00000000000000',"
      " adicionais = E'Fisco\\ntpAmb=1\\r[Destinatario]\\x01\\tfim',"
      " cli_nome = E'Cliente\\r\\ntpAmb=1',"
      " natop = E'VENDA\\n[infNFe]'"
      " WHERE id = " +
      std::to_string(id));
  const std::string texto = Gerar(kNormal, id, 55);

  // Counts whole lines, each needing a line end on both sides, so the first line of the text is
  // never counted. The search moves on by one character because neighbouring lines share a CR LF;
  // skipping the whole match would miss a repeated line directly below.
  auto conta = [&](const std::string& linha) {
    size_t n = 0;
    for (size_t p = texto.find("\r\n" + linha + "\r\n"); p != std::string::npos;
         p = texto.find("\r\n" + linha + "\r\n", p + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(conta("tpAmb=2"), 1u);
  EXPECT_EQ(conta("[Emitente]"), 1u);
  EXPECT_EQ(conta("[Destinatario]"), 1u);
  EXPECT_EQ(texto.find("\r\ntpAmb=1"), std::string::npos);
  EXPECT_EQ(ExtrairTpAmbDoINI(texto), 2);
  EXPECT_NE(texto.find("\r\ninfCpl=Obs|[Emitente]|CNPJCPF=00000000000000\r\n"), std::string::npos);
  // A lone LF and a lone CR each become a bar, while \x01 and the tab disappear, which joins
  // "[Destinatario]" and "fim".
  EXPECT_NE(texto.find("\r\ninfAdFisco=Fisco|tpAmb=1|[Destinatario]fim\r\n"), std::string::npos);
  EXPECT_NE(texto.find("\r\nxNome=Cliente|tpAmb=1\r\n"), std::string::npos);
  EXPECT_NE(texto.find("\r\nnatOp=VENDA|[infNFe]\r\n"), std::string::npos);
  // No bare line break anywhere but at the end of a line.
  for (size_t p = 0; p < texto.size(); ++p) {
    // If the CR were the last character, index p + 1 would equal size(), where std::string yields
    // a null character, so the check fails without reading out of range.
    if (texto[p] == '\r') {
      EXPECT_EQ(texto[p + 1], '\n') << p;
    }
    if (texto[p] == '\n') {
      EXPECT_EQ(texto[p - 1], '\r') << p;
    }
  }
}

// The numeric code: from the key when there is one, else the stored one,
// else a fresh random one on every call.
TEST_F(NFeIniPg, NumericCodeOfTheKey) {
  auto cnf = [&](int32_t id) {
    std::smatch m;
    // The match results point into this string, so it needs a name and must live until the group
    // is copied out. Without a match the expectation is recorded, the lambda goes on, and the size
    // check returns an empty string.
    const std::string texto = Gerar(kNormal, id, 55);
    EXPECT_TRUE(std::regex_search(texto, m, std::regex("\r\ncNF=([0-9]{8})\r\n")));
    return m.size() > 1 ? m[1].str() : std::string();
  };
  const int32_t id = RascunhoValido(kNormal);
  Cmd->ExecuteCommand("UPDATE nfe.nfe SET cnf = NULL WHERE id = " + std::to_string(id));
  const std::string a = cnf(id), b = cnf(id);
  // Two descriptions of one draft differ, so the random code is not stored in the draft for the
  // next call.
  EXPECT_NE(a, b);
  // This compares strings, which agrees with numeric order because the pattern admits exactly
  // eight digits. An empty result from a failed match fails here too.
  EXPECT_GE(a, "10000000");
  // Not a whole key (43 digits, a letter): still random.
  Cmd->ExecuteCommand("UPDATE nfe.nfe SET idnfe = '3525031122233300018155001000000150100000150' WHERE id = " +
                      std::to_string(id));
  EXPECT_NE(cnf(id), cnf(id));
  // Now the key is whole: its characters 36 to 43 are 12345678, and they win over the stored 999
  // on both calls.
  Cmd->ExecuteCommand(
      "UPDATE nfe.nfe SET idnfe = '35250311222333000181550010000009001123456780', cnf = 999 WHERE id = " +
      std::to_string(id));
  EXPECT_EQ(cnf(id), "12345678");
  EXPECT_EQ(cnf(id), "12345678");
}

// Totals add the unrounded item values and round once; the product's check
// digit comes from the company's own product row, and a code shared with
// another company does not repeat the item.
TEST_F(NFeIniPg, TotalsRoundOnceAndItemsDoNotRepeat) {
  const int32_t id = Inserir(
      "INSERT INTO nfe.nfe (idemp, mod, serie, nnf, demi, cli_cnpjcpf) VALUES"
      " (2201, '55', 1, 901, DATE '2025-03-05', '1')");
  // Each item prints 10.00, but the sum is 10.004 + 10.004 = 20.008, printed 20.01. Adding the
  // rounded values would give 20.00 and fail the checks of vProd, vNF and vPag.
  for (int i = 0; i < 2; ++i)
    Cmd->ExecuteCommand("INSERT INTO nfe.nfeprod (idnfe, idprod, codbarras, cst, qtda, vunit, vtot) VALUES (" +
                        std::to_string(id) + ", 500, '789100000001', 0, 1, 10.004, 10.004)");
  const std::string texto = Gerar(kNormal, id, 55);
  EXPECT_NE(texto.find("\r\nvProd=10.00\r\n"), std::string::npos);
  // The fragment starts at [Total] because vProd is a key of the item sections as well.
  EXPECT_NE(texto.find("[Total]\r\nvBC=0.00\r\nvICMS=0.00\r\nvICMSDeson=0.00\r\nvBCST=0.00\r\nvST=0.00\r\n"
                       "vProd=20.01\r\n"),
            std::string::npos);
  EXPECT_NE(texto.find("\r\nvNF=20.01\r\n"), std::string::npos);
  EXPECT_NE(texto.find("\r\nvPag=20.01\r\n"), std::string::npos);
  // Product 500 has a row in two companies, so a join on the code alone would turn the two items
  // into four.
  EXPECT_EQ(texto.find("[Produto003]"), std::string::npos);
  EXPECT_NE(texto.find("[Produto002]\r\nnItem=2\r\ncProd=500\r\ncEAN=7891000000014\r\n"), std::string::npos);
  // Seen from the other company, product 500 is its shared row.
  Cmd->ExecuteCommand("UPDATE nfe.nfe SET idemp = 2299 WHERE id = " + std::to_string(id));
  // Company 2299 stores check digit 3, and 7891000000013 is no valid GTIN-13, so the same item now
  // goes out as SEM GTIN.
  EXPECT_NE(Gerar(kOutra, id, 55).find("\r\ncProd=500\r\ncEAN=SEM GTIN\r\n"), std::string::npos);
}

}  // namespace
}  // namespace velmar
