// Stock entry and exit documents: prepared while open without touching the
// stock, finalised in one transaction that posts one ledger movement per
// item and stamps the protocol, undone by the database's own function.

#include "SQLDBComandos/Estoque/uCommandEstoque.h"
#include "SQLDBComandos/uLimiteLista.h"

#include "SQLDBComandos/Estoque/uEstoqueApoio.h"
#include "SQLDBComandos/uRowChanges.h"

namespace velmar {

namespace {

// Shares the alias `a` with the listing below, so ProcessDocListar can append one filter text to
// both. It has no joins, so a condition in that filter may name only columns of `entsdaprd`.
const char* const kSqlContarDocumentos = "SELECT COUNT(*) as total FROM estoque.entsdaprd a";
// The joins are LEFT so that a document without a document type, standard history or employee is
// still listed, with '' for the missing name. The employee is matched by code and company
// together, so an equal code in another company does not lend its name.
const char* const kSqlListarDocumentos =
    "SELECT a.cod, a.codemp, a.staentsda, a.staabrfch, a.dtacad, a.hrscad, a.codlcstq,"
    " COALESCE(l.nome, '') AS locnome, a.coduser, a.cmphist, COALESCE(a.numdoc, '') AS numdoc,"
    " COALESCE(a.vlrtot, 0) AS vlrtot, COALESCE(t.nome, '') AS nometpdoc,"
    " COALESCE(h.nome, '') AS nomehistp, COALESCE(f.nome, '') AS nomefun"
    " FROM estoque.entsdaprd a"
    " LEFT JOIN estoque.locstq l ON l.cod = a.codlcstq"
    " LEFT JOIN geral.tpodoc t ON t.cod = a.codtpdoc"
    " LEFT JOIN contabilidade.histpad h ON h.cod = a.codhstpad"
    " LEFT JOIN geral.funcnr f ON f.cod = a.codfun AND f.codemp = a.codemp";
// Optional references arrive as 0 and optional texts as '', and NULLIF stores both as NULL. An
// empty `dtacad` becomes the current day. A new document starts in status 'A', which finalising
// and item changes require.
const char* const kSqlCriarDocumento =
    "INSERT INTO estoque.entsdaprd (codemp, codtpdoc, codlcstq, codhstpad, coduser, numdoc, dtacad,"
    " staentsda, staabrfch, cmphist, hrscad, codfun, idsetor)"
    " VALUES (:codemp, NULLIF(:codtpdoc, 0), :codlcstq, NULLIF(:codhstpad, 0), :coduser, NULLIF(:numdoc, ''),"
    " COALESCE(NULLIF(:dtacad, '')::date, CURRENT_DATE), :staentsda, 'A', NULLIF(:cmphist, ''), NOW(),"
    " NULLIF(:codfun, 0), NULLIF(:idsetor, 0))"
    " RETURNING cod";
// The status is tested inside the DELETE, so check and removal are one statement. A finalised
// document matches no row and the caller sees a count of 0.
const char* const kSqlExcluirDocumento =
    "DELETE FROM estoque.entsdaprd"
    " WHERE cod = :cod"
    " AND staabrfch = 'A'";
// One movement per item, in item order, on the document's side of the ledger.
const char* const kSqlLancarItensDocumento =
    "INSERT INTO estoque.mvprd (codemp, codprd, codhstpd, codlcstq, codentsdaprd, dtacad, hrscad,"
    " qtdent, qtdesda, histcmp, idsetor, dtaent, coduser)"
    " SELECT :codemp, a.codprd, NULLIF(b.codhstpad, 0), b.codlcstq, b.cod, CURRENT_DATE, NOW(),"
    " CASE WHEN b.staentsda = 'E' THEN a.qtde ELSE 0 END,"
    " CASE WHEN b.staentsda = 'E' THEN 0 ELSE a.qtde END,"
    " '', NULLIF(b.idsetor, 0), CURRENT_DATE, :coduser"
    " FROM estoque.entsdaprditens a"
    " INNER JOIN estoque.entsdaprd b ON b.cod = a.codentsdaprd"
    " WHERE b.staabrfch = 'A'"
    " AND b.cod = :cod"
    " AND b.codemp = :codemp"
    " ORDER BY a.cod"
    " RETURNING cod";
// Carries no status condition of its own: it relies on the caller having locked the header and
// found it at 'A' in the same transaction.
const char* const kSqlFecharDocumento =
    "UPDATE estoque.entsdaprd SET staabrfch = 'F', protocolo = :protocolo, coduser = :coduser"
    " WHERE cod = :cod";
const char* const kSqlLimparProtocolo =
    "UPDATE estoque.entsdaprd SET protocolo = NULL"
    " WHERE cod = :cod"
    " AND staabrfch = 'F'";
const char* const kSqlDesfazerFinalizacao = "SELECT estoque.desfazfin_entsda(:ids, :iduser)";
const char* const kSqlItensDocumento =
    "SELECT a.cod, a.codentsdaprd, a.codprd, p.nome, COALESCE(u.nome, '') AS und, a.qtde,"
    " COALESCE(a.vlrunit, 0) AS vlrunit, COALESCE(a.vlrtot, 0) AS vlrtot,"
    " COALESCE(a.lote, '') AS lote, COALESCE(p.codbrras, '') AS codbrras"
    " FROM estoque.entsdaprditens a"
    " INNER JOIN estoque.prdto p ON p.cod = a.codprd"
    " LEFT JOIN estoque.und u ON u.cod = p.codund"
    " WHERE a.codentsdaprd = :cod"
    " ORDER BY a.cod";
// Should a product already appear twice in a document, the item with the lowest code is the one
// taken.
const char* const kSqlItemDoProduto =
    "SELECT cod"
    " FROM estoque.entsdaprditens"
    " WHERE codentsdaprd = :doc"
    " AND codprd = :prd"
    " ORDER BY cod"
    " LIMIT 1";
// Replaces the quantity and does not add to it: an item of 5 saved again with 3 holds 3, not 8.
// Its `lote` stays as it was.
const char* const kSqlTrocarQuantidadeItem = "UPDATE estoque.entsdaprditens SET qtde = :qtde WHERE cod = :cod";
const char* const kSqlInserirItem =
    "INSERT INTO estoque.entsdaprditens (codentsdaprd, codprd, qtde, lote)"
    " VALUES (:doc, :prd, :qtde, NULLIF(:lote, ''))"
    " RETURNING cod";
const char* const kSqlDocumentoDoItem =
    "SELECT a.codentsdaprd, b.codemp"
    " FROM estoque.entsdaprditens a"
    " INNER JOIN estoque.entsdaprd b ON b.cod = a.codentsdaprd"
    " WHERE a.cod = :cod";
// The document condition ties the delete to the header the caller has locked, so an item cannot be
// removed through the lock of a different document.
const char* const kSqlExcluirItem =
    "DELETE FROM estoque.entsdaprditens"
    " WHERE cod = :cod"
    " AND codentsdaprd = :doc";

// One text covers several causes: no such document in that company, a status other than 'A', or no
// items to post. The item methods also answer with it when the header is not open.
const char* const kMsgDocNaoFinalizavel = "Documento não encontrado, já finalizado ou sem itens";
const char* const kMsgDocNaoEncontrado = "Documento não encontrado";
const char* const kMsgItemNaoEncontrado = "Item não encontrado";

// Holds the header of document `doc` of company `codemp` until the caller's
// scope ends, the lock finalisation takes: its items change only while it is
// open, and a finalisation waits for the change (or the change for it).
bool DocumentoAberto(TCommandBase& cmd, int32_t doc, int32_t codemp) {
  const auto header = TravarCabecalho(cmd, TCabecalhoEstoque::Documento, doc, codemp);
  // The status is judged from the row read under the lock, so it cannot change between this answer
  // and the caller's write. Call this only inside an open TTransactionScope.
  return header && JStr(*header, "staabrfch") == "A";
}

}  // namespace

// Builds the filter and its parameters side by side, counts all matches, then fetches one page of
// them.
TServerResponsePtr TCommandEstoque::ProcessDocListar(const json::object& params) {
  auto reply = std::make_unique<TServerResponse>();
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", *reply, codemp)) return reply;
  const std::string staentsda = EstoqueText(params, "staentsda");
  const std::string staabrfch = EstoqueText(params, "staabrfch");
  const std::string dtaini = EstoqueText(params, "dtaini");
  const std::string dtafim = EstoqueText(params, "dtafim");
  const int32_t codlcstq = EstoqueInt(params, "codlcstq");

  // An empty text or 0 leaves its condition out.
  std::string filtro = " WHERE a.codemp = :codemp";
  // Each condition below adds its text to `filtro` and its name and value to `p` in the same
  // block. Values travel as parameters and are never joined into the SQL text.
  TSqlParams p{"codemp", codemp};
  if (!staentsda.empty()) {
    filtro += " AND a.staentsda = :staentsda";
    p.insert(p.end(), {"staentsda", staentsda});
  }
  if (!staabrfch.empty()) {
    filtro += " AND a.staabrfch = :staabrfch";
    p.insert(p.end(), {"staabrfch", staabrfch});
  }
  // Both date bounds are inclusive, so the same day in `dtaini` and `dtafim` lists that day's
  // documents. Either bound may be given alone.
  if (!dtaini.empty()) {
    filtro += " AND a.dtacad >= :dtaini::date";
    p.insert(p.end(), {"dtaini", dtaini});
  }
  if (!dtafim.empty()) {
    filtro += " AND a.dtacad <= :dtafim::date";
    p.insert(p.end(), {"dtafim", dtafim});
  }
  if (codlcstq != 0) {
    filtro += " AND a.codlcstq = :codlcstq";
    p.insert(p.end(), {"codlcstq", codlcstq});
  }
  // Counted before the page parameters join `p`, because the count statement names neither
  // `:limite` nor `:offset`.
  const int64_t total = ExecuteScalar(kSqlContarDocumentos + filtro, p).AsInt64();
  p.insert(p.end(),
           {"limite", LimiteLista(EstoqueInt(params, "limite", 100)), "offset", EstoqueInt(params, "offset", 0)});
  TRowListPtr items = ExecuteRows(
      kSqlListarDocumentos + filtro + " ORDER BY a.dtacad DESC, a.hrscad DESC LIMIT :limite OFFSET :offset", p);
  // The message counts the page while `total` counts all matches: with 250 matches and a page of
  // 100 from offset 200, the message says 50 and `total` is 250. The count must be read before
  // `items` is moved into the reply.
  auto r = Ok(EstoqueFormat("%d documento(s)", static_cast<int64_t>(items->Count())));
  r->AddWireMember("items", std::move(items));
  JAdd(r->Data, "total", total);
  return r;
}

TServerResponsePtr TCommandEstoque::ProcessDocCriar(const json::object& params) {
  auto reply = std::make_unique<TServerResponse>();
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", *reply, codemp)) return reply;
  std::string staentsda = EstoqueText(params, "staentsda");
  // Any text other than exactly 'E' or 'S', including an empty one, creates an entry. When the
  // document is finalised, 'E' posts to `qtdent` and 'S' to `qtdesda`.
  if (staentsda != "E" && staentsda != "S") staentsda = "E";
  const int32_t codlcstq = EstoqueInt(params, "codlcstq");
  // The location is required here because each movement posted at finalisation takes its
  // `codlcstq` from the document header.
  if (codlcstq <= 0) return Refusal("Local de estoque é obrigatório");
  // clang-format off
  const int32_t cod = ExecuteScalar(
      kSqlCriarDocumento,
      {"codemp", codemp, "codtpdoc", EstoqueInt(params, "codtpdoc"), "codlcstq", codlcstq, "codhstpad",
       EstoqueInt(params, "codhstpad"), "coduser", CurrentUserID, "numdoc", EstoqueText(params, "numdoc"), "dtacad",
       EstoqueText(params, "dtacad"), "staentsda", staentsda, "cmphist", EstoqueText(params, "cmphist"), "codfun",
       EstoqueInt(params, "codfun"), "idsetor", EstoqueInt(params, "idsetor")})
                          // clang-format on
                          .AsInt();
  if (cod <= 0) return Refusal("Falha ao criar documento");
  LogAudit("estoque.doccriar", params);
  return Ok("Documento criado com sucesso", {{"cod", cod}});
}

TServerResponsePtr TCommandEstoque::ProcessDocExcluir(const json::object& params) {
  const int32_t cod = EstoqueInt(params, "cod");
  if (cod <= 0) return Refusal("Código do documento é obrigatório");
  int32_t company = 0;
  // The order matters: the company is looked up, then checked against the caller's access, and the
  // DELETE runs only when both succeed. All failures share one answer, so a caller cannot learn
  // that another company's document exists.
  if (!DocumentCompany(cod, company) || !MayReach(company) || ExecuteCommand(kSqlExcluirDocumento, {"cod", cod}) == 0)
    return Refusal("Documento não encontrado ou já finalizado");
  LogAudit("estoque.docexcluir", params);
  return Ok("Documento excluído", {{"cod", cod}});
}

TServerResponsePtr TCommandEstoque::ProcessDocFinalizar(const json::object& params) {
  auto reply = std::make_unique<TServerResponse>();
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", *reply, codemp)) return reply;
  const int32_t cod = EstoqueInt(params, "cod");
  if (cod <= 0) return Refusal("Código do documento é obrigatório");

  // Movements and the closing stamp are written together or not at all.
  TTransactionScope scope(*this);
  // A second finalisation waits for the header and then finds the document finalised.
  const auto header = TravarCabecalho(*this, TCabecalhoEstoque::Documento, cod, codemp);
  // The header is sought by code and company, so a document of another company is refused like a
  // missing one. Returning here leaves the scope without a commit.
  if (!header || JStr(*header, "staabrfch") != "A") return Refusal(kMsgDocNaoFinalizavel);
  // Must run before the closing update, since the INSERT selects only documents still at 'A'. It
  // returns one row per item: a document with three items yields three movements.
  const json::array posted =
      ExecuteQuery(kSqlLancarItensDocumento, {"codemp", codemp, "coduser", CurrentUserID, "cod", cod});
  // The header is already known to be open and locked, so an empty result means the document has
  // no items. It stays open and gets no protocol.
  if (posted.empty()) return Refusal(kMsgDocNaoFinalizavel);
  // The user who finalises replaces the one stored when the document was created.
  ExecuteCommand(kSqlFecharDocumento,
                 {"protocolo", ProtocoloFinalizacao(CurrentUserID), "coduser", CurrentUserID, "cod", cod});
  scope.Commit();
  // Written after the commit, so a refused finalisation leaves no audit entry.
  LogAudit("estoque.docfinalizar", params);
  return Ok("Documento finalizado com sucesso", {{"cod", cod}});
}

TServerResponsePtr TCommandEstoque::ProcessDocDesfin(const json::object& params) {
  const int32_t cod = EstoqueInt(params, "cod");
  if (cod <= 0) return Refusal("Código do documento é obrigatório");
  // Another company's document is left as it is, answered as one that is not there.
  int32_t company = 0;
  // Only a document that exists and lies outside the caller's companies is refused here. A code
  // with no document goes on to the database function.
  if (DocumentCompany(cod, company) && !MayReach(company)) return Refusal("Documento não encontrado");

  // A refusal of the database function leaves the protocol in place.
  TTransactionScope scope(*this);
  // Runs before the function because this update matches only status 'F'. Once the document had
  // left that status, the protocol would no longer be cleared.
  ExecuteCommand(kSqlLimparProtocolo, {"cod", cod});
  // The function takes a list of codes, passed as a PostgreSQL array literal: document 12 becomes
  // "{12}".
  ExecuteQuery(kSqlDesfazerFinalizacao, {"ids", "{" + std::to_string(cod) + "}", "iduser", CurrentUserID});
  scope.Commit();
  LogAudit("estoque.docdesfin", params);
  return Ok("Finalização desfeita com sucesso", {{"cod", cod}});
}

TServerResponsePtr TCommandEstoque::ProcessDocItensObter(const json::object& params) {
  const int32_t cod = EstoqueInt(params, "cod");
  if (cod <= 0) return Refusal("Código do documento é obrigatório");
  int32_t company = 0;
  // Another company's document answers as one without items.
  if (DocumentCompany(cod, company) && !MayReach(company)) return Ok("0 item(ns)", {{"items", json::array()}});
  // A document without items, or a code with no document, gives an empty list and not a refusal.
  TRowListPtr items = ExecuteRows(kSqlItensDocumento, {"cod", cod});
  auto r = Ok(EstoqueFormat("%d item(ns)", static_cast<int64_t>(items->Count())));
  r->AddWireMember("items", std::move(items));
  return r;
}

TServerResponsePtr TCommandEstoque::ProcessDocItemAdd(const json::object& params) {
  const int32_t doc = EstoqueInt(params, "codentsdaprd");
  const int32_t prd = EstoqueInt(params, "codprd");
  const double qtde = EstoqueNum(params, "qtde");
  if (doc <= 0) return Refusal("Código do documento é obrigatório");
  if (prd <= 0) return Refusal("Produto é obrigatório");
  // Written as a negated comparison so that NaN is refused too; `qtde <= 0` would be false for NaN
  // and let it through.
  if (!(qtde > 0)) return Refusal("Quantidade deve ser maior que zero");
  int32_t company = 0;
  if (!DocumentCompany(doc, company) || !MayReach(company)) return Refusal(kMsgDocNaoEncontrado);

  // One item per product, on an open document: the look-up and the write
  // hold the document's header.
  TTransactionScope scope(*this);
  // The company check above ran without a lock, so the document may have been finalised or deleted
  // since. Asking again under the lock settles it before anything is written.
  if (!DocumentoAberto(*this, doc, company)) return Refusal(kMsgDocNaoFinalizavel);
  // Searching under the header lock keeps two simultaneous additions of one product from both
  // inserting: the second waits, then finds the first one's item and replaces its quantity.
  const json::array existing = ExecuteQuery(kSqlItemDoProduto, {"doc", doc, "prd", prd});
  int32_t cod = 0;
  if (!existing.empty()) {
    cod = static_cast<int32_t>(JInt(existing.front().as_object(), "cod", 0));
    ExecuteCommand(kSqlTrocarQuantidadeItem, {"qtde", qtde, "cod", cod});
  } else {
    cod = ExecuteScalar(kSqlInserirItem, {"doc", doc, "prd", prd, "qtde", qtde, "lote", EstoqueText(params, "lote")})
              .AsInt();
  }
  scope.Commit();
  // The answer carries the item's code in both cases, but does not say whether the item was new or
  // already there.
  return Ok("Item salvo", {{"cod", cod}});
}

TServerResponsePtr TCommandEstoque::ProcessDocItemDel(const json::object& params) {
  const int32_t cod = EstoqueInt(params, "cod");
  if (cod <= 0) return Refusal("Código do item é obrigatório");
  // The request names only the item, so its document and company are read from the database: the
  // company for the access check, the document for the lock.
  const json::array owner = ExecuteQuery(kSqlDocumentoDoItem, {"cod", cod});
  // An item of another company's document stays, answered as one that is not there.
  if (owner.empty()) return Refusal(kMsgItemNaoEncontrado);
  const json::object& o = owner.front().as_object();
  const auto doc = static_cast<int32_t>(JInt(o, "codentsdaprd", 0));
  const auto company = static_cast<int32_t>(JInt(o, "codemp", 0));
  if (!MayReach(company)) return Refusal(kMsgItemNaoEncontrado);

  TTransactionScope scope(*this);
  if (!DocumentoAberto(*this, doc, company)) return Refusal(kMsgDocNaoFinalizavel);
  // Another request may have removed the item between the look-up and the lock, so this delete
  // carries its own not-found message.
  ExecuteChange(*this, kSqlExcluirItem, {"cod", cod, "doc", doc}, kMsgItemNaoEncontrado);
  scope.Commit();
  return Ok("Item removido", {{"cod", cod}});
}

}  // namespace velmar
