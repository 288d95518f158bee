// Goods receipts from an incoming NF-e: the import of a stored document into
// a receipt (supplier, header, items through the matcher, instalments) and
// the resolution of the items the matcher could not identify.
#include "Core/uDocumentosBR.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Compras/uCommandEntradaCompra.h"
#include "SQLDBComandos/Compras/uNFeXml.h"
#include "uLogger.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <charconv>
#include <optional>
#include <stdexcept>

namespace velmar {

namespace {

// Several stored rows can carry one key, so ORDER BY id with LIMIT 1 fixes which one is read: the
// lowest id. The COALESCE turns a null XML into an empty text, so the single blank test in
// ProcessImportarNfe covers both cases.
const char* const kSqlDocumentoPorChave =
    "SELECT id, COALESCE(xml_descompactado, '') AS xml"
    " FROM nfe.distribuicao_documentos"
    " WHERE idemp = :idemp AND chave = :chave"
    " ORDER BY id LIMIT 1";
// The id alone would identify the row; the idemp condition makes another company's document come
// back as not found.
const char* const kSqlDocumentoPorId =
    "SELECT id, COALESCE(xml_descompactado, '') AS xml"
    " FROM nfe.distribuicao_documentos"
    " WHERE idemp = :idemp AND id = :id";

// The item count is what separates a finished import from an empty shell: EntradaImportada returns
// the receipt when itens is above zero and otherwise considers removing it. With more than one
// receipt for the key, the oldest is the one judged.
const char* const kSqlEntradaDaChave =
    "SELECT e.id, e.status, (SELECT COUNT(*) FROM compras.entrada_itens i WHERE i.identrada = e.id) AS itens"
    " FROM compras.entrada e"
    " WHERE e.idemp = :idemp AND e.chnfe = :chave"
    " ORDER BY e.id LIMIT 1";
// Runs before kSqlExcluirEntradaVazia, which deletes the header row alone, so the instalments of
// the empty receipt go first.
const char* const kSqlExcluirFaturasEntradaVazia =
    "DELETE FROM compras.entrada_faturas WHERE identrada = :id AND idemp = :idemp";
// The status list repeats the test EntradaImportada makes in C++, so the delete itself refuses a
// receipt in another status. Keep the two lists equal.
const char* const kSqlExcluirEntradaVazia =
    "DELETE FROM compras.entrada"
    " WHERE id = :id AND idemp = :idemp AND status IN ('R', 'P', 'A')";

// Suppliers are found by their registered document without its mask (the
// CNPJ may hold letters).
const char* const kSqlFornecedorPorCnpj =
    "SELECT cod FROM geral.frndor"
    " WHERE codemp = :idemp AND UPPER(regexp_replace(COALESCE(cgc, ''), '[^0-9A-Za-z]', '', 'g')) = :doc"
    " ORDER BY cod LIMIT 1";
// A person's CPF may sit in either column of the register, so both are compared. The stored values
// lose their mask in the query and :doc must arrive without one: '123.456.789-09' is stored,
// '12345678909' is asked for.
const char* const kSqlFornecedorPorCpf =
    "SELECT cod FROM geral.frndor"
    " WHERE codemp = :idemp AND (regexp_replace(COALESCE(cpf, ''), '[^0-9]', '', 'g') = :doc"
    " OR UPPER(regexp_replace(COALESCE(cgc, ''), '[^0-9A-Za-z]', '', 'g')) = :doc)"
    " ORDER BY cod LIMIT 1";
// The register's trigger numbers the new supplier.
const char* const kSqlCriarFornecedorCnpj =
    "INSERT INTO geral.frndor (codemp, nome, cgc, dtacad)"
    " VALUES (:idemp, :nome, NULLIF(:doc, ''), CURRENT_DATE)"
    " RETURNING cod";
// Needs a non-empty :doc: unlike the CNPJ statement there is no NULLIF here, and
// FornecedorDoEmitente chooses it only when the CPF holds text.
const char* const kSqlCriarFornecedorCpf =
    "INSERT INTO geral.frndor (codemp, nome, cpf, stafisjrd, dtacad)"
    " VALUES (:idemp, :nome, :doc, 'F', CURRENT_DATE)"
    " RETURNING cod";

// The header starts in status 'R' without a goods total; kSqlFecharImportacao sets both once the
// items are stored. The amounts travel as decimal text and are cast to numeric by the database, so
// they never pass through a binary floating-point value. An empty issue date or key is stored as
// NULL.
const char* const kSqlInserirEntradaNfe =
    "INSERT INTO compras.entrada (idemp, origem, tipo, status, idfrn, nome_frn, ndoc, dtaentrada, dtaemissao, chnfe,"
    " totvlrfrete, totvlrdsc, totvlrnota, obs, dtacd)"
    " VALUES (:idemp, 'NFE', 'COM_NF', 'R', :idfrn, :nome_frn, :ndoc, CURRENT_DATE,"
    " CAST(NULLIF(:dtaemissao, '') AS date), NULLIF(:chnfe, ''), CAST(:vfrete AS numeric), CAST(:vdesc AS numeric),"
    " CAST(:vnf AS numeric), 'Importado de NF-e via DFe', NOW())"
    " RETURNING id";

// A line's value is the NF-e's own vProd; a line without one gets quantity
// times unit value in cents.
const char* const kSqlInserirItemNfe =
    "INSERT INTO compras.entrada_itens (identrada, orig_codigo, orig_desc, orig_gtin, orig_ncm, orig_unidade,"
    " orig_cfop, cfop_entrada, orig_qtde, orig_vlrunit, codprd, resolver_status, resolver_matched_by,"
    " qtde, vlrunit, vlrtot)"
    " VALUES (:identrada, :codigo, :desc, :gtin, :ncm, :unidade, :cfop, :cfop_entrada,"
    " CAST(:qtde AS numeric), CAST(:vlrunit AS numeric), NULLIF(:codprd, 0), :status, NULLIF(:matched_by, ''),"
    " CAST(:qtde AS numeric), CAST(:vlrunit AS numeric),"
    " COALESCE(CAST(NULLIF(:vprod, '') AS numeric), ROUND(CAST(:qtde AS numeric) * CAST(:vlrunit AS numeric), 2)))";

// The goods total is the NF-e's own; without one, the sum of the lines.
const char* const kSqlFecharImportacao =
    "UPDATE compras.entrada e SET status = :status,"
    " totvlrprod = COALESCE(CAST(NULLIF(:vprod, '') AS numeric),"
    " (SELECT SUM(i.vlrtot) FROM compras.entrada_itens i WHERE i.identrada = e.id), 0)"
    " WHERE e.id = :id";

// An instalment without a due date gets NULL rather than a failed cast of an empty text, and an
// empty tpag is stored as NULL too.
const char* const kSqlInserirParcelaNfe =
    "INSERT INTO compras.entrada_faturas (identrada, idemp, ndup, dtavnc, vlr, tipo, tpag)"
    " VALUES (:identrada, :idemp, :ndup, CAST(NULLIF(:dtavnc, '') AS date), CAST(:vlr AS numeric), :tipo,"
    " NULLIF(:tpag, ''))";
// The cash instalment has no duplicate number and falls due on the day of the import, not on the
// issue date of the document.
const char* const kSqlInserirParcelaVista =
    "INSERT INTO compras.entrada_faturas (identrada, idemp, ndup, dtavnc, vlr, tipo, tpag)"
    " VALUES (:identrada, :idemp, '', CURRENT_DATE, CAST(:vlr AS numeric), 'vista', :tpag)";

// ---- Item resolution ----

const char* const kSqlProdutoVisivel =
    "SELECT 1 FROM estoque.prdto WHERE cod = :codprd AND (codemp = :idemp OR multemp = 'T') LIMIT 1";
// LIMIT 2 is enough to tell the three cases ProcessResolverItem needs: no row is an unknown
// product, one row names the owner, two rows mean the code is ambiguous between companies. The
// LEFT JOIN keeps a product whose company has no row of its own; its company name is then empty.
const char* const kSqlProdutoEmQualquerEmpresa =
    "SELECT p.codemp, COALESCE(p.nome, '') AS nome,"
    " COALESCE(NULLIF(e.fantazia, ''), NULLIF(e.nome, ''), '') AS empresa"
    " FROM estoque.prdto p"
    " LEFT JOIN public.empresa e ON e.cod = p.codemp"
    " WHERE p.cod = :codprd"
    " LIMIT 2";
// The owner's codemp belongs in the condition because a product code can exist in more than one
// company; only the row just shown to the user becomes shared.
const char* const kSqlCompartilharProduto =
    "UPDATE estoque.prdto SET multemp = 'T' WHERE cod = :codprd AND codemp = :codemp";

// The item changes only in an open receipt of the company; its supplier
// code then links the supplier's item to the product.
const char* const kSqlConfirmarItem =
    "WITH item AS ("
    " UPDATE compras.entrada_itens i"
    " SET codprd = :codprd, resolver_status = 'MATCH_CONFIRMED', resolver_matched_by = 'USUARIO'"
    " FROM compras.entrada e"
    " WHERE i.id = :id AND e.id = i.identrada AND e.idemp = :idemp AND e.status IN ('R', 'P', 'A')"
    " AND (CAST(:identrada AS integer) = 0 OR i.identrada = :identrada)"
    " RETURNING TRIM(COALESCE(i.orig_codigo, '')) AS codigo, COALESCE(i.orig_desc, '') AS descr, e.idfrn),"
    " vinculo AS ("
    " INSERT INTO estoque.produto_fornecedores (codemp, codprd, codfrn, cod_frn, desc_frn, fator, ativo, dtacd)"
    " SELECT :idemp, :codprd, item.idfrn, LEFT(item.codigo, 60), LEFT(item.descr, 200), 1, TRUE, NOW()"
    " FROM item WHERE item.codigo <> '' AND COALESCE(item.idfrn, 0) > 0"
    " ON CONFLICT (codemp, codfrn, cod_frn) DO UPDATE SET codprd = EXCLUDED.codprd, ativo = TRUE, dtaalt = NOW())"
    " SELECT COUNT(*) FROM item";

// The supplier comes from the header and is repeated on each row, with 0 when the receipt has
// none. Texts are trimmed and nulls become empty, so the matcher receives plain strings.
const char* const kSqlItensPendentes =
    "SELECT i.id, COALESCE(TRIM(i.orig_codigo), '') AS codigo, COALESCE(TRIM(i.orig_desc), '') AS descr,"
    " COALESCE(TRIM(i.orig_gtin), '') AS gtin, COALESCE(TRIM(i.orig_ncm), '') AS ncm,"
    " COALESCE(TRIM(i.orig_unidade), '') AS unidade, COALESCE(e.idfrn, 0) AS idfrn"
    " FROM compras.entrada_itens i"
    " JOIN compras.entrada e ON e.id = i.identrada"
    " WHERE i.identrada = :id AND e.idemp = :idemp AND i.resolver_status = 'PENDING'"
    " ORDER BY i.id";
// The match was computed before the transaction opened, so the statement tests again that the item
// is still pending and the receipt still open. An item the user confirmed in between is left as it
// is, and the update counts zero rows.
const char* const kSqlItemIdentificado =
    "UPDATE compras.entrada_itens i"
    " SET codprd = :codprd, resolver_status = 'MATCH_EXACT', resolver_matched_by = NULLIF(:matched_by, '')"
    " FROM compras.entrada e"
    " WHERE i.id = :id AND i.resolver_status = 'PENDING' AND e.id = i.identrada AND e.idemp = :idemp"
    " AND e.status IN ('R', 'P', 'A')";

const char* const kXmlMalFormado = "XML da NF-e inválido: o documento não é um XML bem formado.";

// A whole decimal number of the request's text ("12"); 0 otherwise.
int32_t IdDeTexto(const json::object& params, std::string_view key) {
  // A JSON number is refused like a missing member: id_doc has to arrive as the text "12", not as
  // 12.
  const json::value* v = params.if_contains(key);
  if (!v || !v->is_string()) return 0;
  const std::string t = ParamText(params, key);
  int32_t r = 0;
  // from_chars reports overflow through ec and stops at the first character it cannot use, so both
  // results are needed: "12a" converts 12 but leaves end before the 'a', "3000000000" exceeds
  // int32_t and sets ec, and "-5" converts but fails the r > 0 test. Each of them gives 0.
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), r);
  return ec == std::errc() && end == t.data() + t.size() && r > 0 ? r : 0;
}

// The decimal of an element as SQL reads it exactly: the text itself when it
// is a number, else "0".
std::string DecimalDaTag(const TXmlNode& node, std::string_view tag) { return nfexml::DecimalExato(node.Text(tag)); }
// The group narrows the search: an item may have a vFrete of its own, and the header needs the one
// inside ICMSTot.
std::string DecimalDoGrupo(const TXmlDoc& doc, std::string_view grupo, std::string_view tag) {
  return nfexml::DecimalExato(nfexml::TagDoGrupo(doc, grupo, tag));
}
// The same, empty when the element is missing or holds no number.
std::string DecimalOuVazio(const std::string& text) {
  // The ok flag separates a real zero from no number: "0" stays a zero, while a text LerDecimal
  // cannot read becomes empty. The SQL relies on this, since an empty vprod turns into NULL and
  // COALESCE then computes the value. With quantity 3 and unit value 1.335 the line gets
  // ROUND(4.005, 2) = 4.01.
  bool ok = false;
  nfexml::LerDecimal(text, &ok);
  return ok ? nfexml::DecimalExato(text) : std::string();
}

// Drops the mask, as in "123.456.789-09" to "12345678909". It suits a CPF only: a CNPJ may hold
// letters, which would be lost here, so that one goes through CnpjSemMascara.
std::string SoDigitos(const std::string& s) {
  std::string r;
  for (char c : s)
    if (c >= '0' && c <= '9') r += c;
  return r;
}

// The supplier by the digits of the issuer's document, registered when
// unknown; 0 when neither could be done.
int64_t FornecedorDoEmitente(TCommandBase& cmd, int32_t idemp, const std::string& cnpj, const std::string& cpf,
                             const std::string& xNome) {
  // The CNPJ wins when both are given. This unmasked form serves the search alone; a new supplier
  // is stored with the document as the XML wrote it.
  const std::string documento = cnpj.empty() ? SoDigitos(cpf) : CnpjSemMascara(cnpj);
  TSqlValue fornecedor;
  if (!documento.empty())
    fornecedor = cmd.ExecuteScalar(cnpj.empty() ? kSqlFornecedorPorCpf : kSqlFornecedorPorCnpj,
                                   {"idemp", idemp, "doc", documento});
  // Reached when the search found nobody and also when there was nothing to search by. An issuer
  // with neither document goes straight to registration, where NULLIF stores its cgc as NULL.
  if (fornecedor.IsNull()) {
    std::string nome = xNome;
    // An issuer without a name still gets a readable one, built from the document it did send.
    if (nome.empty()) nome = cnpj.empty() && !cpf.empty() ? "Fornecedor CPF " + cpf : "Fornecedor CNPJ " + cnpj;
    // The statement and the value must be picked together: the CPF statement only for an issuer
    // that has a CPF and no CNPJ. Both statements take the document under the same parameter name.
    fornecedor = cmd.ExecuteScalar(cnpj.empty() && !cpf.empty() ? kSqlCriarFornecedorCpf : kSqlCriarFornecedorCnpj,
                                   {"idemp", idemp, "nome", nome, "doc", cnpj.empty() ? cpf : cnpj});
  }
  return fornecedor.IsNull() ? 0 : fornecedor.AsInt64();
}

// The instalments of the document's duplicates; without any, one cash
// instalment of the payment group (none for "90", no payment).
void ImportarParcelas(TCommandBase& cmd, int32_t idemp, int32_t identrada, const TXmlDoc& doc) {
  // Counts the stored duplicates, because the cash instalment below is a substitute for them and
  // must not be added on top.
  int parcelas = 0;
  for (const TXmlNode& dup : nfexml::Duplicatas(doc)) {
    // clang-format off
    cmd.ExecuteCommand(kSqlInserirParcelaNfe, {"identrada", identrada,
                                               "idemp",     idemp,
                                               "ndup",      dup.Text("nDup"),
                                               "dtavnc",    dup.Text("dVenc"),
                                               "vlr",       DecimalDaTag(dup, "vDup"),
                                               "tipo",      "prazo",
                                               "tpag",      ""});
    // clang-format on
    ++parcelas;
  }
  // DecimalDoGrupo gives "0" when vPag is missing, so a document without a payment value gets no
  // instalment. For example, no duplicates with vPag 150.00 and tPag "01" store one 'vista'
  // instalment of 150.00, while the same value with tPag "90" stores none.
  if (parcelas == 0) {
    const std::string tPag = nfexml::TagDoGrupo(doc, "pag", "tPag");
    const std::string vPag = DecimalDoGrupo(doc, "pag", "vPag");
    if (nfexml::LerDecimal(vPag) > 0 && tPag != "90")
      cmd.ExecuteCommand(kSqlInserirParcelaVista, {"identrada", identrada, "idemp", idemp, "vlr", vPag, "tpag", tPag});
  }
}

// The receipt an earlier import of `key` left: its id when it has items.
// An empty one still in review, pending or open is removed, so the import
// starts again.
std::optional<int64_t> EntradaImportada(TCommandBase& cmd, int32_t idemp, const std::string& key) {
  // Must run inside the import's transaction and after its LockKey: the answer is acted on at
  // once, by a return or by new inserts, and another import of the key between the two steps would
  // make it stale.
  const json::array existente = cmd.ExecuteQuery(kSqlEntradaDaChave, {"idemp", idemp, "chave", key});
  if (existente.empty()) return std::nullopt;
  const json::object& e = existente.front().as_object();
  const int64_t id = JInt(e, "id");
  // A receipt with items is returned whatever its status, so a closed one also stops a second
  // import.
  if (JInt(e, "itens") > 0) return id;
  const std::string st = JStr(e, "status");
  // An empty receipt in any other status is left where it is. The caller gets nullopt in that case
  // as well and creates a new receipt.
  if (st == "R" || st == "P" || st == "A") {
    cmd.ExecuteCommand(kSqlExcluirFaturasEntradaVazia, {"id", id, "idemp", idemp});
    cmd.ExecuteCommand(kSqlExcluirEntradaVazia, {"id", id, "idemp", idemp});
  }
  return std::nullopt;
}

// Builds the reply of a fresh import; the pending count is derived here and picks the message.
// With total 5 and resolvidos 3 it says 3/5 with 2 pending. fmt's sprintf follows the argument's
// own type, so %d prints an int64_t in full.
TServerResponsePtr EntradaCriada(int32_t identrada, int64_t total, int64_t resolvidos) {
  const int64_t pendentes = total - resolvidos;
  json::object d;
  d["entrada_id"] = identrada;
  d["itens_total"] = total;
  d["itens_resolvidos"] = resolvidos;
  d["itens_pendentes"] = pendentes;
  d["ja_existia"] = false;
  return Ok(pendentes > 0 ? fmt::sprintf("Entrada criada — %d/%d produtos identificados, %d pendentes de resolução",
                                         resolvidos, total, pendentes)
                          : fmt::sprintf("Entrada criada — todos os %d produtos identificados", total),
            std::move(d));
}

}  // namespace

// One product of the document into the receipt, with the product the
// matcher found for it; true for an exact match.
bool TCommandEntradaCompra::ImportarItemNfe(int32_t identrada, int64_t idfrn, const TXmlNode& prod) {
  const std::string codigo = prod.Text("cProd");
  std::string gtin = prod.Text("cEAN");
  // "SEM GTIN" is what the NF-e layout puts in cEAN for a product without a bar code. Passed on as
  // it is, the matcher would take it for a code, so it and a lone "0" become empty.
  if (gtin == "SEM GTIN" || gtin == "0") gtin.clear();
  const std::string desc = prod.Text("xProd");
  const std::string ncm = prod.Text("NCM");
  const std::string unidade = prod.Text("uCom");
  const std::string cfop = prod.Text("CFOP");
  // Quantity and unit value are kept as decimal text from the XML to the cast in the INSERT, so a
  // value with many decimals is stored exactly. A missing one becomes "0".
  const std::string qtde = DecimalDaTag(prod, "qCom");
  const std::string vlrunit = DecimalDaTag(prod, "vUnCom");

  int64_t codprd = 0;
  std::string matchedBy;
  // The matcher answers through codprd and matchedBy. Both are stored even without an exact match,
  // with the item then marked PENDING; a codprd of 0 and an empty matchedBy turn into NULL in the
  // INSERT.
  const bool exato = IdentificarProduto(idfrn, codigo, gtin, ncm, desc, unidade, codprd, matchedBy);
  // clang-format off
  ExecuteCommand(kSqlInserirItemNfe, {"identrada",  identrada,
                                      "codigo",     codigo,
                                      "desc",       desc,
                                      "gtin",       gtin,
                                      "ncm",        ncm,
                                      "unidade",    unidade,
                                      "cfop",       cfop,
                                      "cfop_entrada", nfexml::CfopEntrada(cfop),
                                      "qtde",       qtde,
                                      "vlrunit",    vlrunit,
                                      "vprod",      DecimalOuVazio(prod.Text("vProd")),
                                      "codprd",     codprd,
                                      "status",     exato ? "MATCH_EXACT" : "PENDING",
                                      "matched_by", matchedBy});
  // clang-format on
  return exato;
}

// Everything that can be refused by reading alone (parameters, stored XML, issuer's document) is
// checked before the transaction opens. After that the order matters: lock, earlier receipt,
// supplier, header, items, closing status, instalments, commit.
TServerResponsePtr TCommandEntradaCompra::ProcessImportarNfe(const json::object& params) {
  // Only looked up among the stored documents: typed as a DANFE prints it,
  // the key still finds its document.
  const std::string chave = ChaveAcessoDigitada(ParamText(params, "chave"));
  const int32_t idDoc = IdDeTexto(params, "id_doc");
  if (chave.empty() && idDoc == 0) throw std::runtime_error("Informe \"chave\" (44 dígitos) ou \"id_doc\"");

  // The key takes precedence when both parameters are given; id_doc is then ignored.
  const json::array docs = chave.empty()
                               ? ExecuteQuery(kSqlDocumentoPorId, {"idemp", CurrentCompanyID, "id", idDoc})
                               : ExecuteQuery(kSqlDocumentoPorChave, {"idemp", CurrentCompanyID, "chave", chave});
  if (docs.empty()) throw std::runtime_error("NF-e não encontrada. Importe-a primeiro (Buscar por Chave / XML).");
  const std::string xml = JStr(docs.front().as_object(), "xml");
  if (Trim(xml).empty()) throw std::runtime_error("XML não disponível. Sincronize a NF-e completa antes de importar.");
  // The column holds text that is already decoded, so the encoding named in the XML declaration
  // must not be applied to it again.
  const TXmlDoc doc(xml, TXmlOrigemTexto::Unicode);
  if (!doc.WellFormed()) throw std::runtime_error(kXmlMalFormado);
  // When the document was asked for by id, its key is read from the XML and may be empty. The
  // receipt is then stored with a NULL chnfe and the search for an earlier receipt is skipped.
  const std::string key = chave.empty() ? nfexml::ChaveDoXml(doc) : chave;

  // Issuer, totals and payment from their own groups: a referenced NF or an
  // item's freight never stands in for them.
  const std::string cnpj = nfexml::TagDoGrupo(doc, "emit", "CNPJ");
  // The CPF is read only when there is no CNPJ, so from here on at most one of the two is filled
  // and the tests on cnpj.empty() choose between them.
  const std::string cpf = cnpj.empty() ? nfexml::TagDoGrupo(doc, "emit", "CPF") : std::string();
  // A supplier is never registered with a document whose digits are wrong.
  if (!cnpj.empty() && !CnpjValido(cnpj)) throw std::runtime_error("CNPJ do emitente inválido: " + cnpj);
  if (cnpj.empty() && !cpf.empty() && !CpfValido(cpf)) throw std::runtime_error("CPF do emitente inválido: " + cpf);
  const std::string xNome = nfexml::TagDoGrupo(doc, "emit", "xNome");
  const std::string nNF = nfexml::TagDoGrupo(doc, "ide", "nNF");
  const std::string dhEmi = nfexml::TagDoGrupo(doc, "ide", "dhEmi");
  // The first ten characters of dhEmi are the date: "2024-05-10T08:30:00-04:00" gives
  // "2024-05-10". A shorter text gives an empty date, stored as NULL.
  const std::string dtaemissao = dhEmi.size() >= 10 ? dhEmi.substr(0, 10) : std::string();

  // The whole import is one transaction; two imports of one key meet here
  // and the second finds the first one's receipt.
  TTransactionScope scope(*this);
  // The company is part of the lock name, so two companies importing the same key do not wait for
  // each other. A document without a key is locked by its row id, as in entrada.nfe.7.doc.42.
  LockKey(key.empty() ? fmt::format("entrada.nfe.{}.doc.{}", CurrentCompanyID, JInt(docs.front().as_object(), "id"))
                      : fmt::format("entrada.nfe.{}.{}", CurrentCompanyID, key));

  // Has to follow the lock: searched earlier, two simultaneous imports could both find nothing and
  // both create a receipt.
  if (!key.empty()) {
    if (const std::optional<int64_t> id = EntradaImportada(*this, CurrentCompanyID, key)) {
      scope.Commit();
      json::object d;
      d["entrada_id"] = *id;
      d["ja_existia"] = true;
      return Ok("Esta NF-e já possui uma entrada vinculada.", std::move(d));
    }
  }

  // Called inside the transaction, so a supplier registered for this import disappears again if a
  // later step throws.
  const int64_t idfrn = FornecedorDoEmitente(*this, CurrentCompanyID, cnpj, cpf, xNome);
  if (idfrn <= 0) throw std::runtime_error("Falha ao localizar/criar fornecedor");

  // clang-format off
  const TSqlValue idv = ExecuteScalar(kSqlInserirEntradaNfe, {"idemp",      CurrentCompanyID,
                                                              "idfrn",      idfrn,
                                                              "nome_frn",   xNome,
                                                              "ndoc",       nNF,
                                                              "dtaemissao", dtaemissao,
                                                              "chnfe",      key,
                                                              "vfrete",     DecimalDoGrupo(doc, "ICMSTot", "vFrete"),
                                                              "vdesc",      DecimalDoGrupo(doc, "ICMSTot", "vDesc"),
                                                              "vnf",        DecimalDoGrupo(doc, "ICMSTot", "vNF")});
  // clang-format on
  if (idv.IsNull() || idv.AsInt() <= 0) throw std::runtime_error("Falha ao criar Entrada de Compra");
  const int32_t identrada = idv.AsInt();

  int64_t total = 0;
  int64_t resolvidos = 0;
  // Starts true and is cleared by the first item whose CFOP is neither 5915 nor 6915, so one
  // ordinary line among repair lines is enough to lose the exception below.
  bool conserto = true;
  for (const TXmlNode& prod : nfexml::Produtos(doc)) {
    const std::string cfop = prod.Text("CFOP");
    const bool exato = ImportarItemNfe(identrada, idfrn, prod);
    ++total;
    if (exato) ++resolvidos;
    if (cfop != "5915" && cfop != "6915") conserto = false;
  }
  const int64_t pendentes = total - resolvidos;
  // Without the total > 0 part a document with no items would keep the initial true. A repair
  // receipt opens as 'A' even with unidentified items: four items with one pending give 'P', but
  // if all four carry 5915 the status is 'A'.
  conserto = conserto && total > 0;
  // clang-format off
  ExecuteCommand(kSqlFecharImportacao, {"status", conserto || pendentes == 0 ? "A" : "P", "vprod",
                                        DecimalOuVazio(nfexml::TagDoGrupo(doc, "ICMSTot", "vProd")), "id", identrada});
  // clang-format on

  ImportarParcelas(*this, CurrentCompanyID, identrada, doc);
  // The last step on purpose: an exception anywhere above leaves the scope uncommitted, so no
  // receipt with only part of its items or instalments remains.
  scope.Commit();

  return EntradaCriada(identrada, total, resolvidos);
}

// Ties one receipt item to the product the user chose. If the company cannot see the product,
// sharing it comes first and takes two calls: the first is answered with a request for
// confirmation, the second carries habilitar_multemp.
TServerResponsePtr TCommandEntradaCompra::ProcessResolverItem(const json::object& params) {
  const int32_t id = GetIntField(params, "id", 0);
  if (id == 0) throw std::runtime_error("id é obrigatório");
  const int32_t codprd = GetIntField(params, "codprd", 0);
  if (codprd == 0) throw std::runtime_error("codprd é obrigatório");
  // Optional: with 0 the SQL accepts the item in whichever open receipt of the company holds it,
  // and the status is not derived again below.
  const int32_t identrada = GetIntField(params, "identrada", 0);
  const bool habilitar = JBool(params, "habilitar_multemp", false);

  // Covers the sharing and the item together: if the item turns out to be unavailable, the
  // exception also undoes the multemp change made just before.
  TTransactionScope scope(*this);
  if (ExecuteQuery(kSqlProdutoVisivel, {"codprd", codprd, "idemp", CurrentCompanyID}).empty()) {
    // Another company's product: shared only on the user's confirmation, and
    // only a product of a company the user may enter.
    const json::array donos = ExecuteQuery(kSqlProdutoEmQualquerEmpresa, {"codprd", codprd});
    // An unknown code, an ambiguous one and a product of a company this user may not enter all get
    // the same message, so the reply does not reveal that such a product exists elsewhere.
    if (donos.size() != 1 || !CanEnterCompany(static_cast<int32_t>(JInt(donos.front().as_object(), "codemp"))))
      throw std::runtime_error("Produto não encontrado ou ambíguo entre empresas.");
    const json::object& p = donos.front().as_object();
    const std::string nome = JStr(p, "nome");
    const int64_t dono = JInt(p, "codemp");
    // Nothing has been written at this point, so leaving without a commit loses nothing. The
    // client recognises the case by requer_confirmacao_multemp and shows the names in the reply
    // before sending the request again.
    if (!habilitar) {
      json::object d;
      d["requer_confirmacao_multemp"] = true;
      d["produto_nome"] = nome;
      d["produto_empresa"] = JStr(p, "empresa");
      return Reply(TRequestStatus::rsError,
                   fmt::sprintf("Produto \"%s\" pertence à empresa \"%s\" e não está habilitado para múltiplas "
                                "empresas.",
                                nome, JStr(p, "empresa")),
                   std::move(d));
    }
    ExecuteCommand(kSqlCompartilharProduto, {"codprd", codprd, "codemp", dono});
    // Logged only after the commit, so the log never reports a sharing that was rolled back. The
    // values are captured by copy because the function runs later than this block.
    scope.AfterCommit([codprd, nome, dono, emp = CurrentCompanyID] {
      Logger().Info(fmt::sprintf(
          "Multiempresa habilitada para produto %d (%s, empresa dona %d) por confirmação do usuário na empresa %d",
          codprd, nome, dono, emp));
    });
  }
  // The scalar counts the updated item, 1 or 0, and not the supplier link: an item without a
  // supplier code is still confirmed, although no link is written for it.
  const int64_t alterados =
      ExecuteScalar(kSqlConfirmarItem, {"codprd", codprd, "id", id, "idemp", CurrentCompanyID, "identrada", identrada})
          .AsInt64();
  if (alterados == 0) throw std::runtime_error("Item indisponivel nesta empresa ou entrada ja finalizada.");
  // Runs before the commit, so the item and the status derived from it become visible together.
  if (identrada > 0) RederivarStatus(identrada);
  scope.Commit();
  return Ok("Item identificado — vínculo gravado");
}

// Each pending item goes through the matcher as a newly added one does; the
// exact matches are stored on their items.
TServerResponsePtr TCommandEntradaCompra::ProcessResolverTodos(const json::object& params) {
  const int32_t identrada = GetIntField(params, "id", 0);
  if (identrada < 1) throw std::runtime_error("id é obrigatório");

  // Carries a match from the reading loop to the writing loop, since the two are separated by the
  // start of the transaction.
  struct TIdentificado {
    int64_t Item;
    int64_t Codprd;
    std::string MatchedBy;
  };
  std::vector<TIdentificado> identificados;
  int64_t pendentes = 0;
  // All matching happens before the transaction opens, which keeps the transaction down to the
  // updates. What may change meanwhile is covered by the conditions of kSqlItemIdentificado.
  for (const auto& v : ExecuteQuery(kSqlItensPendentes, {"id", identrada, "idemp", CurrentCompanyID})) {
    const json::object& it = v.as_object();
    int64_t codprd = 0;
    std::string matchedBy;
    if (IdentificarProduto(JInt(it, "idfrn"), JStr(it, "codigo"), JStr(it, "gtin"), JStr(it, "ncm"), JStr(it, "descr"),
                           JStr(it, "unidade"), codprd, matchedBy))
      identificados.push_back({JInt(it, "id"), codprd, matchedBy});
    else
      ++pendentes;
  }

  TTransactionScope scope(*this);
  int64_t resolvidos = 0;
  // An update that touches no row means the item or its receipt changed since the reading, and it
  // moves to the pending count. With five pending items, three matched and one of those changed
  // meanwhile, the reply says 2 resolved and 3 pending.
  for (const auto& i : identificados) {
    // clang-format off
    if (ExecuteCommand(kSqlItemIdentificado, {"codprd", i.Codprd, "matched_by", i.MatchedBy, "id", i.Item, "idemp",
                                              CurrentCompanyID}) > 0)
      // clang-format on
      ++resolvidos;
    else
      ++pendentes;
  }
  RederivarStatus(identrada);
  scope.Commit();

  json::object d;
  d["resolvidos"] = resolvidos;
  d["pendentes"] = pendentes;
  return Ok(CountText("%d resolvido(s), %d pendente(s)", resolvidos, pendentes), std::move(d));
}

}  // namespace velmar
