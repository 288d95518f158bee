/*
 * Remembers which internal product a supplier's item code stands for, and works the product out
 * when the code is not linked yet. Execute sends a command through kAcoes to its Process method,
 * and the statements are bound to CurrentCompanyID. ProcessResolver goes from the surest key to
 * the loosest: supplier code, GTIN, internal code, then a scored list from PontuarCandidatos that
 * awaits confirmation. A GTIN match writes a link, so the next item with that code can stop at the
 * first look-up. TServicoResolverProduto runs the same matcher inside another command's
 * transaction.
 */
#include "SQLDBComandos/Compras/uCommandProdutoFornecedores.h"

#include "Core/uPlatform.h"
#include "SQLDBComandos/Cadastros/uCommandVeiculo.h"
#include "SQLDBComandos/uRowChanges.h"
#include "uLogger.h"

#include <algorithm>
#include <stdexcept>

namespace velmar {

namespace {

// A link's product is kept under the company that owns it; rows written
// before that column existed name it under the link's company.
const char* const kSqlListarVinculos =
    "SELECT l.id, l.codemp, l.codprd, l.codfrn, l.cod_frn, l.desc_frn, l.und_frn,"
    " COALESCE(l.fator, 1) AS fator, l.ativo, l.dtacd,"
    " COALESCE(p.nome, '') AS nome_produto,"
    " COALESCE(u.nome, p.codund::text, '') AS und_produto,"
    " COALESCE(NULLIF(f.nomefnt, ''), NULLIF(f.nome, ''), '') AS nome_fornecedor"
    " FROM estoque.produto_fornecedores l"
    " LEFT JOIN estoque.prdto p ON p.codemp = COALESCE(l.codemp_produto, l.codemp) AND p.cod = l.codprd"
    " LEFT JOIN estoque.und u ON u.cod = p.codund"
    " LEFT JOIN geral.frndor f ON f.cod = l.codfrn"
    " WHERE l.codemp = :codemp AND l.ativo"
    " AND (CAST(:codprd AS integer) <= 0 OR l.codprd = :codprd)"
    " AND (CAST(:codfrn AS integer) <= 0 OR l.codfrn = :codfrn)"
    " ORDER BY l.codfrn, l.cod_frn";

// One row per company, supplier and supplier code, so linking a code again moves that row to the
// new product, unit and factor instead of adding a second one. It also sets ativo back to TRUE,
// which revives a link removed earlier. RETURNING yields the id on insert and on update.
const char* const kSqlVincular =
    "INSERT INTO estoque.produto_fornecedores (codemp, codprd, codfrn, cod_frn, desc_frn, und_frn, fator, ativo, dtacd)"
    " VALUES (:codemp, :codprd, :codfrn, :cod_frn, :desc_frn, :und_frn, :fator, TRUE, NOW())"
    " ON CONFLICT (codemp, codfrn, cod_frn) DO UPDATE SET codprd = EXCLUDED.codprd,"
    " desc_frn = EXCLUDED.desc_frn, und_frn = EXCLUDED.und_frn, fator = EXCLUDED.fator,"
    " ativo = TRUE, dtaalt = NOW()"
    " RETURNING id";

// The row is kept and merely switched off, so it still holds its key: kSqlVincular can revive it,
// while the DO NOTHING of kSqlVinculoPorGtin leaves it off. A GTIN match therefore does not bring
// back a link that was removed.
const char* const kSqlDesvincular =
    "UPDATE estoque.produto_fornecedores SET ativo = FALSE, dtaalt = NOW()"
    " WHERE id = :id AND codemp = :codemp";

// Each exact look-up reads two rows at most: enough to tell one from many.
const char* const kSqlPorCodigoFornecedor =
    "SELECT l.id AS vinculo_id, l.codprd, COALESCE(l.fator, 1) AS fator, l.und_frn, p.nome AS nome_produto,"
    " COALESCE(p.codbrras, '') AS gtin, COALESCE(p.ncm, '') AS ncm"
    " FROM estoque.produto_fornecedores l"
    " JOIN estoque.prdto p ON p.codemp = COALESCE(l.codemp_produto, l.codemp) AND p.cod = l.codprd"
    " WHERE l.codemp = :codemp AND l.codfrn = :codfrn AND l.cod_frn = :cod_frn AND l.ativo"
    " AND (p.codemp = :codemp OR p.multemp = 'T')"
    " LIMIT 2";

// Sees active products that are the company's own or shared (multemp 'T'). If one of each carries
// the same GTIN, two rows come back and ProcessResolver takes neither.
const char* const kSqlPorGtin =
    "SELECT p.cod AS codprd, p.nome AS nome_produto, COALESCE(p.codbrras, '') AS gtin, COALESCE(p.ncm, '') AS ncm"
    " FROM estoque.prdto p"
    " WHERE p.staprod AND (p.codemp = :codemp OR p.multemp = 'T') AND p.codbrras = :gtin"
    " LIMIT 2";

const char* const kSqlPorCodigoInterno =
    "SELECT p.cod AS codprd, p.nome AS nome_produto, COALESCE(p.codbrras, '') AS gtin, COALESCE(p.ncm, '') AS ncm"
    " FROM estoque.prdto p"
    " WHERE p.staprod AND (p.codemp = :codemp OR p.multemp = 'T') AND p.codint = :cod_int"
    " LIMIT 2";

// Written when a GTIN identified the item, so the next receipt matches by
// the supplier's code.
const char* const kSqlVinculoPorGtin =
    "INSERT INTO estoque.produto_fornecedores (codemp, codprd, codfrn, cod_frn, desc_frn, fator, ativo, dtacd)"
    " VALUES (:codemp, :codprd, :codfrn, :cod_frn, :desc_frn, 1, TRUE, NOW())"
    " ON CONFLICT (codemp, codfrn, cod_frn) DO NOTHING";

// The matcher and its GTIN link inside a caller's transaction.
const char* const kSqlSavepointResolver = "SAVEPOINT produto_fornecedores_resolver";
const char* const kSqlReleaseResolver = "RELEASE SAVEPOINT produto_fornecedores_resolver";
const char* const kSqlRollbackResolver = "ROLLBACK TO SAVEPOINT produto_fornecedores_resolver";
// Inner savepoint. When the matcher runs behind produto_fornecedores_resolver, going back to this
// one undoes the link insert alone and leaves the outer savepoint usable.
const char* const kSqlSavepointVinculo = "SAVEPOINT produto_fornecedores_vinculo";
const char* const kSqlReleaseVinculo = "RELEASE SAVEPOINT produto_fornecedores_vinculo";
const char* const kSqlRollbackVinculo = "ROLLBACK TO SAVEPOINT produto_fornecedores_vinculo";

// Names are lower-cased A to Z only, as the descriptions that reach the
// matcher are. The description and the NCM are bound values; "%" and "_" in
// them keep their LIKE meaning.
const char* const kSqlCandidatos =
    "SELECT p.cod AS codprd, p.nome AS nome_produto, COALESCE(p.codbrras, '') AS gtin, COALESCE(p.ncm, '') AS ncm,"
    " COALESCE(u.nome, '') AS und_nome"
    " FROM estoque.prdto p"
    " LEFT JOIN estoque.und u ON u.cod = p.codund"
    " WHERE p.staprod AND (p.codemp = :codemp OR p.multemp = 'T')"
    " AND (CASE WHEN CAST(:desc AS text) <> ''"
    " THEN (CAST(:ncm AS text) <> '' AND p.ncm = :ncm)"
    " OR TRANSLATE(p.nome, 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz') LIKE '%' || :desc || '%'"
    " ELSE p.ncm = :ncm END)"
    " ORDER BY p.codemp, p.cod"
    " LIMIT 50";

constexpr TCommandBase::TAction<TCommandProdutoFornecedores> kAcoes[] = {
    {"produto.fornecedores.listar", &TCommandProdutoFornecedores::ProcessListar, "", false, true},
    {"produto.fornecedores.vincular", &TCommandProdutoFornecedores::ProcessVincular, "Erro ao vincular: ", false,
     false},
    {"produto.fornecedores.desvincular", &TCommandProdutoFornecedores::ProcessDesvincular,
     "Erro ao desvincular: ", false, false},
    {"produto.fornecedores.resolver", &TCommandProdutoFornecedores::ProcessResolver, "Erro no resolver: ", false, true},
};

// At least `n` UTF-8 characters.
bool TemCaracteres(const std::string& s, size_t n) { return n == 0 || Utf8Prefix(s, n - 1).size() < s.size(); }

// Base of the matcher's three answers, with status and confidence in fixed pairs: MATCH_EXACT with
// exact, CANDIDATES with candidate, NOT_FOUND with none. A null matchedBy becomes a JSON null, so
// the matched_by member is there in each of them.
json::object Resolucao(const char* status, const char* matchedBy, const char* confidence) {
  json::object d;
  d["status"] = status;
  d["matched_by"] = matchedBy ? json::value(matchedBy) : json::value(nullptr);
  d["confidence"] = confidence;
  return d;
}

TServerResponsePtr Identificado(const char* matchedBy, json::object produto, const char* message) {
  json::object d = Resolucao("MATCH_EXACT", matchedBy, "exact");
  d["produto"] = std::move(produto);
  return Ok(message, std::move(d));
}

// The product member of a GTIN or internal-code match.
json::object ProdutoSemVinculo(const json::object& row) {
  json::object p;
  p["codprd"] = row.at("codprd");
  p["nome_produto"] = row.at("nome_produto");
  p["gtin"] = row.at("gtin");
  p["ncm"] = row.at("ncm");
  // There is no link to take a conversion from, so the item counts one to one and its supplier
  // unit stays blank. A supplier-code match brings the link's own fator and und_frn instead.
  p["fator"] = 1;
  p["und_frn"] = "";
  return p;
}

}  // namespace

// Adds 20 for the NCM, 30 for the whole description or 15 for its beginning, and 10 for the unit,
// so 60 is the ceiling. For the item "parafuso sextavado" with equal NCM and unit, "Parafuso
// Sextavado 8mm" gets 60 and "Parafuso Francês" gets 20 + 15 + 10 = 45. The results point into
// produtos, which must outlive them and stay unchanged.
std::vector<TCandidatoPontuado> PontuarCandidatos(const std::vector<TProdutoCandidato>& produtos,
                                                  const TItemFornecedor& item, size_t max) {
  // Beginning of the description for the weaker test: "parafuso" gives "parafu", "cabo" gives
  // itself, and "fio", under four characters, gives nothing, since so short a text can turn up in
  // unrelated names.
  const std::string parcial = TemCaracteres(item.Descricao, 4) ? Utf8Prefix(item.Descricao, 6) : std::string();
  std::vector<TCandidatoPontuado> out;
  for (const auto& p : produtos) {
    TCandidatoPontuado c;
    c.Produto = &p;
    const std::string nome = ToLower(p.Nome);
    if (!item.Ncm.empty() && item.Ncm == p.Ncm) {
      c.Score += 20;
      c.Matches.emplace_back("NCM");
    }
    // The two description tests exclude each other, so a full match is worth 30 and not 45.
    // item.Descricao has to arrive lower-cased, because nome is.
    if (!item.Descricao.empty() && nome.find(item.Descricao) != std::string::npos) {
      c.Score += 30;
      c.Matches.emplace_back("DESCRICAO_EXATA");
    } else if (!parcial.empty() && nome.find(parcial) != std::string::npos) {
      c.Score += 15;
      c.Matches.emplace_back("DESCRICAO_PARCIAL");
    }
    if (!item.Unidade.empty() && ToLower(Trim(p.Unidade)) == item.Unidade) {
      c.Score += 10;
      c.Matches.emplace_back("UNIDADE");
    }
    // A row chosen by kSqlCandidatos can still score 0: a "%" or "_" in the description is a
    // wildcard there, but find() takes it literally.
    if (c.Score > 0) out.push_back(std::move(c));
  }
  // Stable, so that equal scores keep the query's order by company and code when the list is cut
  // to max.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Score > b.Score; });
  if (out.size() > max) out.resize(max);
  return out;
}

TServerResponsePtr TCommandProdutoFornecedores::Execute(const std::string& command, const json::object& params) {
  Logger().Debug("CommandProdutoFornecedores: " + LogValue(command));
  if (TServerResponsePtr r = Dispatch(command, params, kAcoes)) return r;
  return Reply(TRequestStatus::rsInvalidCommand, "Comando desconhecido: " + command);
}

TServerResponsePtr TCommandProdutoFornecedores::ProcessListar(const json::object& params) {
  auto r = Ok("Vínculos carregados");
  // clang-format off
  r->AddWireMember("vinculos", ExecuteRows(kSqlListarVinculos,
                                           {"codemp", CurrentCompanyID, "codprd", GetIntField(params, "codprd", 0),
                                            "codfrn", GetIntField(params, "codfrn", 0)}));
  // clang-format on
  return r;
}

TServerResponsePtr TCommandProdutoFornecedores::ProcessVincular(const json::object& params) {
  const int32_t codprd = GetIntField(params, "codprd", 0);
  const int32_t codfrn = GetIntField(params, "codfrn", 0);
  const std::string codFrn = ParamText(params, "cod_frn");
  if (codprd == 0) return Refusal("Erro ao vincular: codprd é obrigatório");
  if (codfrn == 0) return Refusal("Erro ao vincular: codfrn é obrigatório");
  if (codFrn.empty()) return Refusal("Erro ao vincular: cod_frn é obrigatório");
  double fator = JFloat(params, "fator", 1);
  // Written as a negation so that NaN falls back to 1 too, along with zero and negative factors.
  if (!(fator > 0)) fator = 1;
  // clang-format off
  const json::array rows = ExecuteQuery(
      kSqlVincular, {"codemp", CurrentCompanyID, "codprd", codprd, "codfrn", codfrn, "cod_frn", codFrn, "desc_frn",
                     ParamText(params, "desc_frn"), "und_frn", ParamText(params, "und_frn"), "fator", fator});
  // clang-format on
  json::object d;
  d["id"] = rows.empty() ? json::value(nullptr) : rows.front().as_object().at("id");
  return Ok("Vínculo salvo", std::move(d));
}

TServerResponsePtr TCommandProdutoFornecedores::ProcessDesvincular(const json::object& params) {
  const int32_t id = GetIntField(params, "id", 0);
  if (id < 1) return Refusal("Erro ao desvincular: id é obrigatório");
  // A link of another company is left as it is, answered as one that is not there.
  ExecuteChange(*this, kSqlDesvincular, {"id", id, "codemp", CurrentCompanyID}, "Vínculo não encontrado");
  return Ok("Vínculo removido");
}

TServerResponsePtr TCommandProdutoFornecedores::ProcessResolver(const json::object& params) {
  const int32_t codfrn = GetIntField(params, "codfrn", 0);
  if (codfrn == 0) throw std::runtime_error("codfrn é obrigatório");
  const std::string codFrn = ParamText(params, "cod_frn");
  const std::string gtin = ParamText(params, "gtin");
  const std::string codInt = ParamText(params, "cod_int");
  TItemFornecedor item;
  item.Ncm = ParamText(params, "ncm");
  item.Descricao = ToLower(ParamText(params, "desc_frn"));
  item.Unidade = ToLower(ParamText(params, "und_frn"));
  const int32_t codemp = CurrentCompanyID;

  if (!codFrn.empty()) {
    const json::array rows =
        ExecuteQuery(kSqlPorCodigoFornecedor, {"codemp", codemp, "codfrn", codfrn, "cod_frn", codFrn});
    // Exactly one row decides. None or two settle nothing, and the next look-up gets its turn.
    if (rows.size() == 1)
      return Identificado("FORNECEDOR_CODIGO", rows.front().as_object(),
                          "Produto identificado pelo código do fornecedor");
  }

  if (!gtin.empty()) {
    const json::array rows = ExecuteQuery(kSqlPorGtin, {"codemp", codemp, "gtin", gtin});
    // A link is found again by its supplier code, so an item without one is identified but leaves
    // no link behind. The new link has factor 1, as the answer does.
    if (rows.size() == 1) {
      const json::object& row = rows.front().as_object();
      // clang-format off
      if (!codFrn.empty())
        VincularPorGtin({"codemp", codemp, "codprd", row.at("codprd"), "codfrn", codfrn, "cod_frn", codFrn,
                         "desc_frn", JStr(params, "desc_frn")});
      // clang-format on
      return Identificado("GTIN", ProdutoSemVinculo(row), "Produto identificado pelo GTIN/código de barras");
    }
  }

  // A match by internal code writes no link, so the same item comes down to this step again until
  // a link settles it earlier.
  if (!codInt.empty()) {
    const json::array rows = ExecuteQuery(kSqlPorCodigoInterno, {"codemp", codemp, "cod_int", codInt});
    if (rows.size() == 1)
      return Identificado("CODIGO_INTERNO", ProdutoSemVinculo(rows.front().as_object()),
                          "Produto identificado pelo código interno");
  }

  // With both texts empty the query would take its NCM branch with an empty value and could list
  // products that merely have a blank NCM.
  if (!item.Ncm.empty() || !item.Descricao.empty()) {
    const json::array rows =
        ExecuteQuery(kSqlCandidatos, {"codemp", codemp, "ncm", item.Ncm, "desc", Utf8Prefix(item.Descricao, 40)});
    std::vector<TProdutoCandidato> produtos;
    produtos.reserve(rows.size());
    for (const auto& v : rows) {
      const json::object& row = v.as_object();
      produtos.push_back({JInt(row, "codprd", 0), JStr(row, "nome_produto"), JStr(row, "gtin"), JStr(row, "ncm"),
                          JStr(row, "und_nome")});
    }
    // pontuados holds pointers into produtos, so nothing may be added to that vector until the
    // loop below has copied the fields out.
    const auto pontuados = PontuarCandidatos(produtos, item);
    if (!pontuados.empty()) {
      json::array candidatos;
      for (const auto& c : pontuados) {
        json::object o;
        o["codprd"] = c.Produto->Codprd;
        o["nome_produto"] = c.Produto->Nome;
        o["gtin"] = c.Produto->Gtin;
        o["ncm"] = c.Produto->Ncm;
        o["score"] = c.Score;
        json::array matches;
        for (const auto& m : c.Matches) matches.emplace_back(m);
        o["matches"] = std::move(matches);
        candidatos.emplace_back(std::move(o));
      }
      json::object d = Resolucao("CANDIDATES", nullptr, "candidate");
      const int64_t n = static_cast<int64_t>(candidatos.size());
      d["candidatos"] = std::move(candidatos);
      return Ok(CountText("%d candidato(s) encontrado(s) — aguardando confirmação", n), std::move(d));
    }
  }

  return Ok("Produto não identificado — necessário criar ou vincular", Resolucao("NOT_FOUND", nullptr, "none"));
}

void TCommandProdutoFornecedores::VincularPorGtin(const TSqlParams& args) {
  // The match stands whether or not the link could be written.
  if (!InTransaction()) {
    (void)SafeExecuteCommand(kSqlVinculoPorGtin, args);
    return;
  }
  // Here a failed insert would also spoil the caller's transaction, and the exact match with it,
  // so it gets a savepoint of its own. Outside a transaction there is nothing to restore and the
  // result is simply dropped.
  ExecuteCommand(kSqlSavepointVinculo);
  ExecuteCommand(SafeExecuteCommand(kSqlVinculoPorGtin, args).Success ? kSqlReleaseVinculo : kSqlRollbackVinculo);
}

TServicoResolverProduto::TServicoResolverProduto(TCommandBase& caller)
    : FCmd(caller.SessionManager(), caller.DatabaseManager(), caller.CurrentToken()) {
  // Has to come before Resolver is called, which asks InTransaction whether the caller has a
  // transaction open.
  FCmd.JoinCaller(caller);
}

// RunAction turns an exception of ProcessResolver into a failure reply, so the code after it can
// still settle the savepoint. CANDIDATES and NOT_FOUND are successful replies and release it.
TServerResponsePtr TServicoResolverProduto::Resolver(const json::object& item) {
  const auto resolver = [&] {
    return FCmd.RunAction("produto.fornecedores.resolver",
                          "Erro no resolver: ", [&] { return FCmd.ProcessResolver(item); });
  };
  // PostgreSQL accepts SAVEPOINT only within a transaction block, so without one the matcher runs
  // bare.
  if (!FCmd.InTransaction()) return resolver();
  FCmd.ExecuteCommand(kSqlSavepointResolver);
  TServerResponsePtr r = resolver();
  // A failed statement leaves the transaction aborted until it is rolled back to the savepoint.
  FCmd.ExecuteCommand(r->Status == TRequestStatus::rsSuccess ? kSqlReleaseResolver : kSqlRollbackResolver);
  return r;
}

}  // namespace velmar
