// NF-e and NFC-e drafts from a sales order or from service orders of one
// customer ("pedido.gerarnfe", PrepararDocumentosOS): a header in nfe.nfe,
// one nfe.nfeprod row per item with its taxes from the product's tax rule,
// the order's instalments in nfe.nfeduplicatas and an entry in the fiscal
// document index. The draft stays "Em Digitação" for the NF-e commands to
// sign and transmit; while it does, a new request for the same origin gets
// it back instead of a second draft.
//
// The draft is written in one transaction, numbered under the same advisory
// lock as the NF-e module's own drafts ("nfe.numero.<company>.<model>.<series>"),
// so both share one sequence without duplicates. Taxes are worked out in SQL
// numeric from the rule's own values, never rounded.

#include "SQLDBComandos/Comercial/uCommandPedidoVenda.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Cadastros/uDocumentoCliente.h"
#include "SQLDBComandos/Fiscal/uFiscalDocumentoIndex.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmar {

namespace {

// ProcessGerarNFe hands one of these two texts to RunAction. The choice depends only on whether
// the request has a positive "idos", so a request carrying both numbers takes the service order
// wording.
const char* const kPrefixoPedido = "Erro ao gerar NF-e do pedido: ";
const char* const kPrefixoOS = "Não foi possível preparar a NF-e da OS: ";

// ---- Reuse -----------------------------------------------------------------------

const char* const kSqlColunasReuso =
    "SELECT n.id, COALESCE(n.nnf, 0) AS nnf, COALESCE(n.serie, 1) AS serie, COALESCE(n.situacao, '') AS situacao,"
    " (SELECT COUNT(*) FROM nfe.nfeprod p WHERE p.idnfe = n.id) AS itens"
    " FROM nfe.nfe n"
    " WHERE n.idemp = :codemp"
    " AND COALESCE(n.status, 'A') <> 'L'"
    " AND n.situacao IN ('Em Digitação', 'Em Edição')";

// Newest matching draft by id. The model is part of the match, so an NFC-e draft of the order is
// not handed to a request for an NF-e, and the other way round. The char constants these strings
// start from need no run-time initialisation, so they are ready when the strings are built at
// start-up.
const std::string kSqlReusoPedido = std::string(kSqlColunasReuso) +
                                    " AND n.idvnd = :codvnd"
                                    " AND n.mod = CAST(:mod AS varchar)"
                                    " ORDER BY n.id DESC"
                                    " LIMIT 1";

// Any overlap with the requested list is a match, either through the header's own idos or through
// the links that kSqlVincularOS writes. For a draft grouping orders 10, 11 and 12, a request for
// 12 alone finds it through nfe_os although the header names only one of them.
const std::string kSqlReusoOS = std::string(kSqlColunasReuso) +
                                " AND (n.idos = ANY (CAST(:lista AS integer[]))"
                                " OR EXISTS (SELECT 1 FROM nfe.nfe_os o"
                                " WHERE o.idnfe = n.id AND o.idos = ANY (CAST(:lista AS integer[]))))"
                                " ORDER BY n.id DESC"
                                " LIMIT 1";

// ---- Origin, customer, company ---------------------------------------------------

const char* const kSqlCabecalhoPedido =
    "SELECT cod, COALESCE(stavnd, '') AS status, COALESCE(codcli, 0) AS codcli"
    " FROM vendas.vnd"
    " WHERE cod = :codvnd AND codemp = :codemp";

// The one named by idos first.
const char* const kSqlCabecalhoOS =
    "SELECT cod, COALESCE(staos, '') AS status, codcli"
    " FROM servico.os"
    " WHERE codemp = :codemp AND cod = ANY (CAST(:lista AS integer[]))"
    " ORDER BY (cod = :idos) DESC, cod";

// The municipality code: the register's row of the customer's state and
// name, else the code on the customer.
const char* const kSqlCliente =
    "SELECT c.cod, COALESCE(c.nome, '') AS nome, COALESCE(c.nomefnt, c.nome, '') AS nomefnt,"
    " COALESCE(c.cpf, '') AS cpf, COALESCE(c.cgc, '') AS cgc, COALESCE(c.ine, '') AS ine,"
    " COALESCE(c.endrco, '') AS endrco, COALESCE(c.bairro, '') AS bairro, COALESCE(c.cep, '') AS cep,"
    " COALESCE(c.nomemun, '') AS nomemun, COALESCE(c.uf, '') AS uf,"
    " CAST(COALESCE((SELECT m.cod FROM geral.muncp m"
    " WHERE m.codest = TRIM(c.uf) AND UPPER(TRIM(m.nome)) = UPPER(TRIM(c.nomemun))"
    " ORDER BY m.id LIMIT 1), c.codmun) AS integer) AS codcidade,"
    " COALESCE(c.consumidorfinal, false) AS consumidorfinal,"
    " (COALESCE(c.subtrib, false) AND COALESCE(c.prcsubtrib, 0) > 0) AS substituicao,"
    " CAST(COALESCE(c.prcsubtrib, 0) AS text) AS prcsubtrib, CAST(COALESCE(c.prcmarg, 0) AS text) AS prcmarg"
    " FROM geral.clientes c"
    " WHERE c.cod = :codcli";

// A missing regime or series reads as 1. The producao column is true only when operacional holds
// exactly the text 'true'; null or other text gives false, and GerarNFe then defaults tpamb to 2.
const char* const kSqlEmpresa =
    "SELECT TRIM(COALESCE(uf, '')) AS uf, CAST(COALESCE(regime, 1) AS integer) AS regime,"
    " CAST(COALESCE(serie, 1) AS integer) AS serie, CAST(COALESCE(nfe_serie, 1) AS integer) AS nfe_serie,"
    " (COALESCE(operacional, '') = 'true') AS producao"
    " FROM empresa"
    " WHERE cod = :codemp";

// ---- Items and instalments -------------------------------------------------------

// Amounts travel as the numeric's own text: the taxes are worked out from them in SQL.
const char* const kSqlColunasItem =
    "SELECT i.codprod, (COALESCE(i.qtde, 0) > 0) AS qtdeok,"
    " CAST(COALESCE(i.qtde, 0) AS text) AS qtde, CAST(COALESCE(i.vlrunit, 0) AS text) AS vlrunit,"
    " CAST(COALESCE(i.vlrdsc, 0) AS text) AS vlrdsc, CAST(COALESCE(i.vlrtot, 0) AS text) AS vlrtot,"
    " COALESCE(u.nome, 'UN') AS und,";
// The lateral subquery yields at most one product per item, so an item stays one row even when the
// company's own product and a shared one have the same code; a plain join would bill that item
// twice. The unit on the item wins over the product's, and the column list falls back to 'UN' when
// neither is found. Queries using this fragment must bind :codemp.
const char* const kSqlUnidadeItem =
    " LEFT JOIN LATERAL (SELECT p.codund FROM estoque.prdto p"
    " WHERE p.cod = i.codprod AND (p.codemp = :codemp OR p.multemp = 'T')"
    " ORDER BY (p.codemp = :codemp) DESC LIMIT 1) p ON true"
    " LEFT JOIN estoque.und u ON u.cod = COALESCE(i.codund, p.codund)";

// The shared column list ends in a comma, so the text joined to it has to begin with further
// columns. Only the order number filters the items: that the order belongs to the company is
// established beforehand by LerOrigem.
const std::string kSqlItensPedido = std::string(kSqlColunasItem) +
                                    " COALESCE(i.xped, '') AS xped, COALESCE(i.nitemped, '') AS nitemped"
                                    " FROM vendas.vnditns i" +
                                    kSqlUnidadeItem +
                                    " WHERE i.codvnd = :codvnd"
                                    " ORDER BY i.cod";

// Supplies its own xped and nitemped columns so that both item queries return the same shape and
// InserirItemRascunho can read either. Items of grouped service orders come out order by order, by
// item code within each.
const std::string kSqlItensOS = std::string(kSqlColunasItem) +
                                " '' AS xped, '' AS nitemped"
                                " FROM servico.ositens i" +
                                kSqlUnidadeItem +
                                " WHERE i.idos = ANY (CAST(:lista AS integer[]))"
                                " ORDER BY i.idos, i.cod";

// Like the copy in kSqlInserirDuplicatas, this has no company condition and relies on LerOrigem
// having found the order in the company first.
const char* const kSqlContarParcelas = "SELECT COUNT(*) FROM vendas.extrcxfrmpgto WHERE codvnd = :codvnd";

// ---- Writing the draft -----------------------------------------------------------

const char* const kSqlProximoNumero =
    "SELECT COALESCE(MAX(nnf), 0) + 1"
    " FROM nfe.nfe"
    " WHERE idemp = :codemp AND mod = CAST(:mod AS varchar) AND serie = :serie";

// Exactly one of :idvnd and :idos arrives above zero; NULLIF stores the other as NULL, so a draft
// points at one kind of origin. The situation written here must stay among those kSqlColunasReuso
// accepts, otherwise a repeated request would no longer find its draft.
const char* const kSqlInserirCabecalho =
    "INSERT INTO nfe.nfe (idemp, idvnd, idos, tpamb, finnfe, serie, nnf, tpemis, indpag, tpag, indpres, mod,"
    " demi, dsaient, natop, tpnf, regime, cli_nome, cli_nomefnt, cli_cnpjcpf, cli_tipdoc, cli_inscst,"
    " cli_end, cli_bairro, cli_cep, cli_codcidade, cli_nomecidade, cli_uf, cli_pais, cli_nomepais,"
    " cli_consumidorfinal, indiedest, trans_frete, situacao, cstat, msnstat, status)"
    " VALUES (:codemp, NULLIF(:idvnd, 0), NULLIF(:idos, 0), :tpamb, 1, :serie, :nnf, 1, :indpag, 0, :indpres,"
    " CAST(:mod AS varchar), CURRENT_DATE, CURRENT_DATE, :natop, 1, :regime, :cli_nome, :cli_nomefnt,"
    " :cli_cnpjcpf, :cli_tipdoc, :cli_inscst, :cli_end, :cli_bairro, :cli_cep, :cli_codcidade,"
    " :cli_nomecidade, :cli_uf, 1058, 'Brasil', :cli_consumidorfinal, :indiedest, 9, 'Em Digitação', 0, '', 'A')"
    " RETURNING id";

// The header has room for one service order, so the whole group is recorded here, including the
// one in the header. Reading the numbers from servico.os limits the links to orders of the
// company, and a pair already present is skipped instead of failing the transaction.
const char* const kSqlVincularOS =
    "INSERT INTO nfe.nfe_os (idnfe, idos, idemp)"
    " SELECT :idnfe, o.cod, :codemp"
    " FROM servico.os o"
    " WHERE o.codemp = :codemp AND o.cod = ANY (CAST(:lista AS integer[]))"
    " ON CONFLICT DO NOTHING";

// One timeline note per service order, under the company's first message;
// none when the company has no message.
const char* const kSqlNotasOS =
    "INSERT INTO servico.tbupdmsn (idemp, idos, iduser, idmsn, dtacd, obs)"
    " SELECT :codemp, o.cod, :iduser, m.id, now(), :obs"
    " FROM unnest(CAST(:lista AS integer[])) AS o (cod)"
    " CROSS JOIN (SELECT MIN(id) AS id FROM vendas.vndmsn WHERE idemp = :codemp) m"
    " WHERE m.id IS NOT NULL";

// One row per instalment, inserted by due date and then code. A payment form of 0 is stored as
// NULL, and an order without instalments simply adds no rows.
const char* const kSqlInserirDuplicatas =
    "INSERT INTO nfe.nfeduplicatas (idnfe, idtipdoc, dtavnc, vlrprc)"
    " SELECT :idnfe, NULLIF(codfrmpgto, 0), dtavnc, vlrtot"
    " FROM vendas.extrcxfrmpgto"
    " WHERE codvnd = :codvnd"
    " ORDER BY dtavnc, cod";

// The company's own product first, else a shared one.
const char* const kSqlProduto =
    "SELECT cod, COALESCE(nome, '') AS nome, COALESCE(codbrras, '') AS codbrras,"
    " COALESCE(digbrras, '') AS digbrras, COALESCE(ncm, '') AS ncm, COALESCE(codtrib, 0) AS codtrib"
    " FROM estoque.prdto"
    " WHERE cod = :codprod AND (codemp = :codemp OR multemp = 'T')"
    " ORDER BY (codemp = :codemp) DESC"
    " LIMIT 1";

// Reads only the codes of the rule; its rates are read by kSqlInserirItem from the same row. A
// missing CFOP becomes 0, which InserirItemRascunho refuses, while the other codes get a default
// and let the item through.
const char* const kSqlTributacao =
    "SELECT CAST(COALESCE(cfop, 0) AS integer) AS cfop, CAST(COALESCE(cfop_f, 0) AS integer) AS cfop_f,"
    " CAST(COALESCE(orig, 0) AS integer) AS orig, COALESCE(tribicms, '0') AS tribicms,"
    " COALESCE(cstipi, '99') AS cstipi, COALESCE(cstpis, '07') AS cstpis, COALESCE(cstcofins, '07') AS cstcofins"
    " FROM tributacao.trib"
    " WHERE id = :codtrib";

// The ICMS base is the rule's percentage of the item total (the whole total
// without one); IPI, PIS and COFINS only for a positive rate; substitution
// only for a customer under it.
const char* const kSqlInserirItem =
    "INSERT INTO nfe.nfeprod (idnfe, idprod, nomeprd, codbarras, ncm, cst, cstipi, cstpis, cstcofins, cfop, und,"
    " qtda, vunit, vtot, vtotb, vdsc, aliqicms, aliqipi, vicms, vipi, vpis, vcofins, bsicmsst, vicmsst, orig,"
    " xped, nitemped)"
    " SELECT :idnfe, :idprod, :nomeprd, :codbarras, :ncm, :cst, :cstipi, :cstpis, :cstcofins, :cfop, :und,"
    " v.q, v.u, v.t, v.u * v.q, v.d, r.icms, r.ipi, r.icms / 100 * b.b,"
    " CASE WHEN r.ipi > 0 THEN r.ipi / 100 * v.t ELSE 0 END,"
    " CASE WHEN r.pis > 0 THEN r.pis / 100 * v.t ELSE 0 END,"
    " CASE WHEN r.cofins > 0 THEN r.cofins / 100 * v.t ELSE 0 END,"
    " CASE WHEN :st THEN b.b ELSE 0 END,"
    " CASE WHEN :st THEN (CAST(:prcmarg AS numeric) * v.t / 100) * (CAST(:prcsubtrib AS numeric) / 100) ELSE 0 END,"
    " :orig, :xped, :nitemped"
    " FROM (SELECT CAST(:qtde AS numeric) AS q, CAST(:vlrunit AS numeric) AS u, CAST(:vlrtot AS numeric) AS t,"
    " CAST(:vlrdsc AS numeric) AS d) v"
    " CROSS JOIN (SELECT COALESCE(icms, 0) AS icms, COALESCE(bcicms, 0) AS bcicms, COALESCE(ipi, 0) AS ipi,"
    " COALESCE(pis, 0) AS pis, COALESCE(cofins, 0) AS cofins"
    " FROM tributacao.trib WHERE id = :codtrib) r"
    " CROSS JOIN LATERAL (SELECT CASE WHEN r.bcicms > 0 THEN v.t * r.bcicms / 100 ELSE v.t END AS b) b";

// Read back after the insert because the date was set by the database. The header insert does not
// fill vl_doc, so the total reads as 0 for as long as the column is NULL.
const char* const kSqlLerRascunho =
    "SELECT CAST(COALESCE(vl_doc, 0) AS float8) AS vl_doc, CAST(demi AS text) AS demi"
    " FROM nfe.nfe"
    " WHERE id = :id";

// ---- Helpers ---------------------------------------------------------------------

// The service orders of a request: the positive whole numbers of
// "idos_list", else `idos` alone.
std::vector<int32_t> ListaOS(const json::object& params, int32_t idos) {
  std::vector<int32_t> lista;
  if (const json::array* arr = JArr(params, "idos_list")) {
    for (const json::value& v : *arr) {
      // Stays 0 for entries that are not whole numbers, such as text or fractions, so the range
      // test below drops them without refusing the request.
      int64_t n = 0;
      if (v.is_int64())
        n = v.get_int64();
      else if (v.is_uint64())
        n = v.get_uint64() > INT32_MAX ? 0 : static_cast<int64_t>(v.get_uint64());
      // Keeps what fits an int32_t and is above zero. For [12, "13", -1, 4294967296] the list
      // becomes just 12: the text leaves n at 0, and the other two fall outside the range.
      if (n > 0 && n <= INT32_MAX) lista.push_back(static_cast<int32_t>(n));
    }
  }
  // GerarNFe calls this only with a positive `idos`, so the result has at least one valid number
  // and the ANY conditions built from it are never empty.
  if (lista.empty()) lista.push_back(idos);
  return lista;
}

// A PostgreSQL array literal of whole numbers, bound as one value.
std::string ArrayLiteral(const std::vector<int32_t>& lista) {
  // The numbers 12 and 15 give {12,15}, and an empty list gives {}. Elements need no quoting or
  // escaping because they are integers; do not reuse this for text.
  std::string s = "{";
  for (size_t i = 0; i < lista.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(lista[i]);
  }
  return s + "}";
}

// Tests the ASCII range directly, so the locale has no influence. A postal code "12345-678"
// becomes "12345678".
std::string SoDigitos(std::string_view s) {
  std::string out;
  for (char ch : s)
    if (ch >= '0' && ch <= '9') out += ch;
  return out;
}

// The trimmed text read as a whole number; 0 when it is none.
int32_t InteiroOuZero(const std::string& texto) {
  // from_chars does not skip blanks, hence the trim. Requiring the end pointer to reach the end of
  // the text rejects partial numbers: " 060 " gives 60, while "12a", empty text and a value too
  // large for int32_t all give 0.
  const std::string t = Trim(texto);
  int32_t n = 0;
  const char* fim = t.data() + t.size();
  const auto r = std::from_chars(t.data(), fim, n);
  return r.ec == std::errc() && r.ptr == fim ? n : 0;
}

// A missing key and a JSON null count the same. Callers need this where a plain JInt could not
// tell "no value" from a stored 0.
bool Nulo(const json::object& row, std::string_view key) {
  auto it = row.find(key);
  return it == row.end() || it->value().is_null();
}

// The initial values are what a draft without a customer is written with: LerCliente overwrites
// them only when the origin has one. Cod above 0 therefore means that a registration was found.
struct TClienteNFe {
  int32_t Cod = 0;
  std::string Nome, NomeFnt, Documento, TipoDoc, Ine, Endereco, Bairro, Cep, NomeCidade, Uf;
  TSqlValue CodCidade;  // NULL without a customer
  bool ConsumidorFinal = true;
  bool Substituicao = false;
  // Kept as the text of the database numeric and cast back in kSqlInserirItem, so the percentages
  // never pass through floating point.
  std::string PrcSubTrib = "0", PrcMarg = "0";
};

// Common part of the reply for a new and for a reused draft. EmitirDocumentoFiscal reads nfe_id,
// nnf and serie from it to go on to signing, so these keys must be the same in both cases.
json::object DadosRascunho(int64_t id, int64_t nnf, int64_t serie, int64_t itens) {
  json::object data;
  JAdd(data, "nfe_id", id);
  JAdd(data, "nnf", nnf);
  JAdd(data, "serie", serie);
  JAdd(data, "itens", itens);
  return data;
}

// The customer of the order, or of the service orders grouped in `listaSql`
// (all of them the same one); 0 when none. A refusal when the origin cannot
// be invoiced.
TServerResponsePtr LerOrigem(TCommandBase& cmd, int32_t codemp, int32_t codvnd, int32_t idos,
                             const std::string& listaSql, int32_t qtdOS, int32_t& codcli) {
  const bool os = idos > 0;
  codcli = 0;
  if (os) {
    // The query puts the service order named by `idos` first; the trash check and the customer
    // taken further down rely on that position.
    json::array rows = cmd.ExecuteQuery(kSqlCabecalhoOS, {"codemp", codemp, "lista", listaSql, "idos", idos});
    if (rows.empty()) return Refusal("OS não encontrada");
    // The query returns only orders of this company, so fewer rows than requested numbers means
    // that some do not exist there. The whole group is refused rather than invoiced in part.
    if (static_cast<int32_t>(rows.size()) < qtdOS) return Refusal("Uma ou mais OS selecionadas não foram encontradas");
    std::vector<int64_t> clientes;
    for (const json::value& v : rows) {
      const json::object& r = v.as_object();
      // A service order without a customer adds nothing to the list of distinct customers.
      if (Nulo(r, "codcli")) continue;
      const int64_t c = JInt(r, "codcli");
      if (std::find(clientes.begin(), clientes.end(), c) == clientes.end()) clientes.push_back(c);
    }
    // Orders of customers 7 and 7 leave one entry and pass; 7 and 9 leave two and are refused. A
    // single order without a customer leaves none and gets the same refusal.
    if (clientes.size() != 1) return Refusal("Todas as OS agrupadas devem pertencer ao mesmo cliente");
    const json::object& primeira = rows.front().as_object();
    if (JStr(primeira, "status") == "L") return Refusal("Pedido está na lixeira");
    codcli = Nulo(primeira, "codcli") ? 0 : static_cast<int32_t>(JInt(primeira, "codcli"));
  } else {
    // The company is part of the lookup, so an order of another company is answered as not found.
    // The later queries that use only codvnd depend on this check.
    json::array rows = cmd.ExecuteQuery(kSqlCabecalhoPedido, {"codvnd", codvnd, "codemp", codemp});
    if (rows.empty()) return Refusal("Pedido não encontrado");
    const json::object& r = rows.front().as_object();
    if (JStr(r, "status") == "L") return Refusal("Pedido está na lixeira");
    // The query already turns a missing customer into 0, so no null test is needed here, unlike
    // for service orders.
    codcli = static_cast<int32_t>(JInt(r, "codcli"));
  }
  // Null means the origin can be invoiced, not that something failed; the caller goes on with
  // `codcli`.
  return nullptr;
}

// The customer's registration as the draft copies it; a refusal when the
// model needs what it lacks.
TServerResponsePtr LerCliente(TCommandBase& cmd, int32_t codcli, int32_t modelo, TClienteNFe& cli) {
  json::array rows = cmd.ExecuteQuery(kSqlCliente, {"codcli", codcli});
  if (rows.empty()) return Refusal("Cliente do pedido não encontrado");
  const json::object& r = rows.front().as_object();
  // Set only once the row exists, since GerarNFe takes a positive Cod as proof that the other
  // members are filled.
  cli.Cod = codcli;
  cli.Nome = JStr(r, "nome");
  cli.NomeFnt = JStr(r, "nomefnt");
  cli.Ine = Trim(JStr(r, "ine"));
  cli.Endereco = JStr(r, "endrco");
  cli.Bairro = JStr(r, "bairro");
  cli.Cep = SoDigitos(JStr(r, "cep"));
  cli.NomeCidade = JStr(r, "nomemun");
  cli.Uf = Trim(JStr(r, "uf"));
  // An unknown municipality stays NULL in the header instead of turning into code 0, which JInt
  // would give.
  cli.CodCidade = Nulo(r, "codcidade") ? TSqlValue() : TSqlValue(JInt(r, "codcidade"));
  cli.ConsumidorFinal = JBool(r, "consumidorfinal");
  cli.Substituicao = JBool(r, "substituicao");
  cli.PrcSubTrib = JStr(r, "prcsubtrib", "0");
  cli.PrcMarg = JStr(r, "prcmarg", "0");
  // Model 65 skips the address checks, so a consumer's incomplete registration does not stop an
  // NFC-e. The postal code is measured after SoDigitos, so punctuation in the register does no
  // harm.
  if (modelo != 65) {
    if (cli.Cep.size() != 8) return Refusal("CEP do cliente inválido (esperado 8 dígitos): \"" + cli.Cep + "\"");
    if (Utf8Length(cli.Uf) != 2) return Refusal("UF do cliente inválida");
    if (Trim(cli.Endereco).empty()) return Refusal("Endereço do cliente não cadastrado");
  }
  std::string erro;
  // Fills Documento and TipoDoc from the two registered numbers, or `erro` with the text of the
  // refusal. The flag is true for model 55 only.
  if (!ResolverDocumentoCliente(JStr(r, "cpf"), JStr(r, "cgc"), modelo == 55, cli.Documento, cli.TipoDoc, erro))
    return Refusal(erro);
  return nullptr;
}

// One order item into the draft, with the product's fiscal registration;
// raises when the product cannot be invoiced.
void InserirItemRascunho(TCommandBase& cmd, int32_t nfeId, int32_t codemp, const json::object& item, bool interestadual,
                         const TClienteNFe& cli) {
  // Problems are raised, not returned, because this runs inside the open transaction of GerarNFe:
  // the exception leaves before the commit, so one bad item keeps the whole draft from being
  // stored. Every check comes before the insert, and the messages name the product for the user to
  // correct.
  const int32_t codprod = static_cast<int32_t>(JInt(item, "codprod"));
  json::array prod = cmd.ExecuteQuery(kSqlProduto, {"codprod", codprod, "codemp", codemp});
  if (prod.empty()) throw std::runtime_error(fmt::format("Produto {} do pedido não encontrado", codprod));
  const json::object& p = prod.front().as_object();
  const std::string nome = JStr(p, "nome");

  std::string codbarras = Trim(JStr(p, "codbrras"));
  const std::string digito = Trim(JStr(p, "digbrras"));
  // The register may keep the check digit apart from the code. Twelve characters plus a
  // one-character digit make the full thirteen; a code of another length, or without a digit, is
  // copied as it is.
  if (codbarras.size() == 12 && Utf8Length(digito) == 1) codbarras += digito;

  const std::string ncm = Trim(JStr(p, "ncm"));
  if (Utf8Length(ncm) != 8)
    throw std::runtime_error(
        fmt::format("Produto \"{}\" (cod {}): NCM ausente ou inválido — cadastre o NCM com 8 dígitos", nome, codprod));
  const int32_t codtrib = static_cast<int32_t>(JInt(p, "codtrib"));
  // The query turns a missing rule number into 0, so this covers both a NULL and a stored 0.
  if (codtrib < 1)
    throw std::runtime_error(
        fmt::format("Produto \"{}\" (cod {}): sem tributação cadastrada (codtrib)", nome, codprod));
  json::array regra = cmd.ExecuteQuery(kSqlTributacao, {"codtrib", codtrib});
  if (regra.empty())
    throw std::runtime_error(fmt::format("Produto \"{}\": tributação {} não encontrada", nome, codtrib));
  const json::object& t = regra.front().as_object();

  // The rule holds two CFOPs: cfop_f for a sale to another state and cfop for one within the
  // state. There is no fallback from one to the other, so a rule missing the one needed is refused
  // even if the other is set.
  const int32_t cfop = static_cast<int32_t>(JInt(t, interestadual ? "cfop_f" : "cfop"));
  if (cfop <= 0)
    throw std::runtime_error(interestadual
                                 ? fmt::format("Produto \"{}\": CFOP interestadual não configurado na tributação", nome)
                                 : fmt::format("Produto \"{}\": CFOP interno não configurado na tributação", nome));
  // The quantity travels as text, so its sign was tested in SQL and only the result is looked at
  // here. Zero, negative and NULL quantities are refused.
  if (!JBool(item, "qtdeok")) throw std::runtime_error(fmt::format("Produto \"{}\": quantidade inválida", nome));

  // clang-format off
  cmd.ExecuteCommand(kSqlInserirItem, {"idnfe",      nfeId,
                                       "idprod",     codprod,
                                       "nomeprd",    nome,
                                       "codbarras",  codbarras,
                                       "ncm",        ncm,
                                       "cst",        InteiroOuZero(JStr(t, "tribicms")),
                                       "cstipi",     JStr(t, "cstipi"),
                                       "cstpis",     JStr(t, "cstpis"),
                                       "cstcofins",  JStr(t, "cstcofins"),
                                       "cfop",       cfop,
                                       "und",        JStr(item, "und"),
                                       "qtde",       JStr(item, "qtde"),
                                       "vlrunit",    JStr(item, "vlrunit"),
                                       "vlrtot",     JStr(item, "vlrtot"),
                                       "vlrdsc",     JStr(item, "vlrdsc"),
                                       "st",         cli.Substituicao,
                                       "prcmarg",    cli.PrcMarg,
                                       "prcsubtrib", cli.PrcSubTrib,
                                       "orig",       static_cast<int32_t>(JInt(t, "orig")),
                                       "xped",       JStr(item, "xped"),
                                       "nitemped",   JStr(item, "nitemped"),
                                       "codtrib",    codtrib});
  // clang-format on
}

// An editable draft of the same origin (the service orders of `listaSql`
// when `os`, else the order) is given back as it is; nullptr when none.
TServerResponsePtr RascunhoExistente(TCommandBase& cmd, bool os, int32_t codemp, int32_t codvnd,
                                     const std::string& listaSql, const std::string& mod) {
  // Runs twice per request, before the transaction and again under the number lock, so it must
  // stay a pure read.
  json::array rows = os ? cmd.ExecuteQuery(kSqlReusoOS, {"codemp", codemp, "lista", listaSql})
                        : cmd.ExecuteQuery(kSqlReusoPedido, {"codemp", codemp, "codvnd", codvnd, "mod", mod});
  if (rows.empty()) return nullptr;
  const json::object& r = rows.front().as_object();
  json::object data = DadosRascunho(JInt(r, "id"), JInt(r, "nnf"), JInt(r, "serie", 1), JInt(r, "itens"));
  // Sent only for a reused draft, which lets a client tell it from a new one. The status is
  // success in both cases, so the staged emission continues with the old draft.
  JAdd(data, "existente", true);
  JAdd(data, "situacao", json::string(JStr(r, "situacao")));
  return Ok(os ? "Esta OS já possui uma NF-e; o documento existente foi aberto"
               : "Esta venda já possui um documento fiscal em preparação; o documento existente será reutilizado",
            std::move(data));
}

// The customer's members of the draft header.
void AcrescentarCliente(TSqlParams& args, const TClienteNFe& cli) {
  // clang-format off
  args.insert(args.end(), {
          "cli_nome",            cli.Nome,
          "cli_nomefnt",         cli.NomeFnt,
          "cli_cnpjcpf",         cli.Documento,
          "cli_tipdoc",          cli.TipoDoc,
          "cli_inscst",          cli.Ine,
          "cli_end",             cli.Endereco,
          "cli_bairro",          cli.Bairro,
          "cli_cep",             cli.Cep,
          "cli_codcidade",       cli.CodCidade,
          "cli_nomecidade",      cli.NomeCidade,
          "cli_uf",              cli.Uf,
          "cli_consumidorfinal", cli.ConsumidorFinal});
  // clang-format on
}

// The draft into the fiscal document index. The index never fails the
// draft, which is committed by now.
void IndexarRascunho(TCommandBase& cmd, int32_t codemp, int32_t modelo, int32_t nfeId, int32_t nnf, int32_t serie,
                     int32_t tpamb, const TClienteNFe& cli) {
  // The handler covers the read as well as the insert: an exception escaping here would report
  // failure for a draft that is already stored.
  try {
    TFiscalDocParams doc;
    doc.Empresa = codemp;
    doc.Tipo = modelo == 65 ? TD_NFCE : TD_NFE;
    doc.Modelo = static_cast<int16_t>(modelo);
    doc.IdDocumento = nfeId;
    doc.Numero = nnf;
    doc.Serie = serie;
    doc.ClienteId = cli.Cod;
    doc.NomeCliente = cli.Nome;
    doc.CpfCnpj = cli.Documento;
    json::array lido = cmd.ExecuteQuery(kSqlLerRascunho, {"id", nfeId});
    // If the row cannot be read back, the entry is still written, with the default date and total
    // of TFiscalDocParams.
    if (!lido.empty()) {
      doc.DataEmissao = JStr(lido.front().as_object(), "demi");
      doc.ValorTotal = JFloat(lido.front().as_object(), "vl_doc");
    }
    doc.StatusFiscal = SF_RASCUNHO;
    doc.Ambiente = static_cast<int16_t>(tpamb);
    doc.Origem = TFiscalOrigem::foERP;
    TFiscalDocumentoIndex(cmd).Inserir(doc);
  } catch (const std::exception& e) {
    Logger().Warning(fmt::format("pedido.gerarnfe | índice fiscal da NF-e {} não gravado: {}", nfeId, e.what()));
  }
}

}  // namespace

TServerResponsePtr TCommandPedidoVenda::PrepararDocumentosOS(const json::object& params) {
  // The positive "idos" in the request is what selects the service order path; without it the
  // request would be handled as one for a sales order.
  return ProcessGerarNFe(params);
}

TServerResponsePtr TCommandPedidoVenda::ProcessGerarNFe(const json::object& params) {
  // Decides the error wording here, before the action starts; GerarNFe derives the same flag again
  // from the same parameter, so the two tests must agree.
  const bool os = ParamInt(params, "idos") > 0;
  return RunAction("pedido.gerarnfe", os ? kPrefixoOS : kPrefixoPedido, [&]() -> TServerResponsePtr {
    const int32_t numero = os ? ParamInt(params, "idos") : ParamInt(params, "codvnd");
    if (numero < 1) return Refusal("codvnd ou idos é obrigatório");
    int32_t codemp = 0;
    // Empresa both fills `codemp` and checks it against the caller, so GerarNFe can use the number
    // without asking again.
    if (!Empresa(params, codemp)) return CompanyAccessRefused();
    return GerarNFe(params, codemp);
  });
}

// Reads and refusals come first and the transaction last, so the number lock is held only while
// writing. Inside the lock the order is fixed: look for a draft again, take the number, insert the
// header, then the rows that need its id.
TServerResponsePtr TCommandPedidoVenda::GerarNFe(const json::object& params, int32_t codemp) {
  const int32_t idos = ParamInt(params, "idos");
  const bool os = idos > 0;
  // Zeroed for service orders even if the request also names an order, so the header never carries
  // both origins.
  const int32_t codvnd = os ? 0 : ParamInt(params, "codvnd");
  const std::vector<int32_t> lista = os ? ListaOS(params, idos) : std::vector<int32_t>{};
  const std::string listaSql = ArrayLiteral(lista);
  const int32_t qtdOS = static_cast<int32_t>(lista.size());
  const int32_t modelo = ParamInt(params, "modelo", 55);
  const std::string mod = std::to_string(modelo);

  const auto reuso = [&] { return RascunhoExistente(*this, os, codemp, codvnd, listaSql, mod); };
  // This first look needs no lock and spares a repeated request the checks and the wait. It also
  // means an existing draft is returned before the origin or customer is examined again.
  if (TServerResponsePtr existente = reuso()) return existente;

  // ---- Origin
  int32_t codcli = 0;
  if (TServerResponsePtr recusa = LerOrigem(*this, codemp, codvnd, idos, listaSql, qtdOS, codcli)) return recusa;

  // ---- Customer
  TClienteNFe cli;
  if (codcli < 1) {
    // Other models go on without a customer, and the header is then written with the defaults of
    // TClienteNFe.
    if (modelo == 55) return Refusal("Pedido sem cliente vinculado — obrigatório para emissão de NF-e");
  } else if (TServerResponsePtr recusa = LerCliente(*this, codcli, modelo, cli)) {
    return recusa;
  }
  // Without a registration number the value stays 9; "ISENTO" in any letter case gives 2, and any
  // other text gives 1. The request can still override it through "indiedest".
  int32_t indiedestPadrao = 9;
  if (cli.Cod > 0 && !cli.Ine.empty()) indiedestPadrao = ToUpper(cli.Ine) == "ISENTO" ? 2 : 1;

  // ---- Company
  json::array empresa = ExecuteQuery(kSqlEmpresa, {"codemp", codemp});
  if (empresa.empty()) return Refusal("Empresa não encontrada");
  const json::object& emp = empresa.front().as_object();
  const std::string ufEmpresa = JStr(emp, "uf");
  // An unknown state on either side counts as a sale within the state, so a draft without a
  // customer uses the rule's cfop column.
  const bool interestadual = !ufEmpresa.empty() && !cli.Uf.empty() && ufEmpresa != cli.Uf;

  // ---- Items
  json::array itens = os ? ExecuteQuery(kSqlItensOS, {"codemp", codemp, "lista", listaSql})
                         : ExecuteQuery(kSqlItensPedido, {"codemp", codemp, "codvnd", codvnd});
  if (itens.empty()) return Refusal("Pedido sem itens");

  // ---- Header values
  int32_t serie = ParamInt(params, "serie");
  // A series below 1, or none in the request, falls back to the company's: nfe_serie for model 65
  // and serie for the others. It must be settled before the lock, whose key contains it.
  if (serie < 1) serie = static_cast<int32_t>(JInt(emp, modelo == 65 ? "nfe_serie" : "serie", 1));
  const int32_t tpamb = ParamInt(params, "tpamb", JBool(emp, "producao") ? 1 : 2);
  const int32_t indpres = ParamInt(params, "indpres", 1);
  const int32_t indiedest = ParamInt(params, "indiedest", indiedestPadrao);
  std::string natop = ParamText(params, "natop");
  if (natop.empty()) natop = modelo == 65 ? "VENDA AO CONSUMIDOR" : "VENDA DE MERCADORIA";
  // Two or more instalments give 1; none or one gives 0. Service orders always give 0, and the
  // count is not even queried for them.
  const int32_t indpag = !os && ExecuteScalar(kSqlContarParcelas, {"codvnd", codvnd}).AsInt64() >= 2 ? 1 : 0;

  // Nothing written from here on is kept unless Commit is reached, including when an item raises
  // halfway through the list.
  TTransactionScope scope(*this);
  // The key has the same company, model and series that kSqlProximoNumero filters by, for example
  // "nfe.numero.1.55.1". Taking the lock after reading the highest number would let two requests
  // compute the same next one.
  LockKey(fmt::format("nfe.numero.{}.{}.{}", codemp, mod, serie));
  // Looked up again under the lock: a second request for the same origin
  // that waited here finds the draft the first one has just committed.
  if (TServerResponsePtr existente = reuso()) return existente;
  // With 41 as the highest number the draft gets 42, and the first of a series gets 1. The maximum
  // includes rows with status 'L', so a discarded draft's number is not handed out again.
  const int32_t nnf = ExecuteScalar(kSqlProximoNumero, {"codemp", codemp, "mod", mod, "serie", serie}).AsInt(1);
  // clang-format off
  TSqlParams cabecalho{"codemp",         codemp,
                       "idvnd",          codvnd,
                       "idos",           os ? idos : 0,
                       "tpamb",          tpamb,
                       "serie",          serie,
                       "nnf",            nnf,
                       "indpag",         indpag,
                       "indpres",        indpres,
                       "mod",            mod,
                       "natop",          natop,
                       "regime",         static_cast<int32_t>(JInt(emp, "regime", 1)),
                       "indiedest",      indiedest};
  // clang-format on
  AcrescentarCliente(cabecalho, cli);
  // The links, instalments and items below all refer to this id, so the header has to be inserted
  // first.
  const int32_t nfeId = ExecuteScalar(kSqlInserirCabecalho, cabecalho).AsInt(0);
  if (os) {
    ExecuteCommand(kSqlVincularOS, {"idnfe", nfeId, "codemp", codemp, "lista", listaSql});
    // clang-format off
    ExecuteCommand(kSqlNotasOS, {"codemp", codemp, "iduser", CurrentUserID, "lista", listaSql, "obs",
                                 fmt::format("NF-e nº {}, série {}, preparada em rascunho a partir desta OS ({} OS "
                                             "agrupadas). Ainda não autorizada pela SEFAZ.",
                                             nnf, serie, qtdOS)});
    // clang-format on
  } else {
    // Instalments are copied for a sales order only; a draft from service orders gets links and
    // timeline notes instead.
    ExecuteCommand(kSqlInserirDuplicatas, {"idnfe", nfeId, "codvnd", codvnd});
  }

  for (const json::value& v : itens) {
    InserirItemRascunho(*this, nfeId, codemp, v.as_object(), interestadual, cli);
  }
  // Makes the draft visible to a request waiting on the lock, whose second lookup then returns it.
  scope.Commit();

  const int64_t qtdItens = static_cast<int64_t>(itens.size());
  auto reply =
      Ok(os ? fmt::format("NF-e gerada a partir de {} OS somente com produtos (nfe_id={}, {} item(ns))", qtdOS, nfeId,
                          qtdItens)
            : fmt::format("NF-e gerada a partir do pedido {} (nfe_id={}, {} item(ns))", codvnd, nfeId, qtdItens),
         DadosRascunho(nfeId, nnf, serie, qtdItens));
  LogAudit("pedido.gerarnfe", params);

  // Kept outside the transaction because in PostgreSQL a failed statement aborts everything done
  // in its transaction, and catching the exception would not bring the draft back.
  IndexarRascunho(*this, codemp, modelo, nfeId, nnf, serie, tpamb, cli);
  return reply;
}

}  // namespace velmar
