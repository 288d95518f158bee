/*
 * Answers the two read-only quotation commands: a filtered, paged list, and one quotation with its
 * items and their offers. Execute picks the handler from an action table. The list grows one
 * condition text together with its values and uses both for the count and for the page, so the
 * total and the rows follow the same filter. The lookup reads header, items and offers in turn,
 * stops when the header is not found, and hangs the offers under their items in memory.
 */
#include "SQLDBComandos/Compras/uCommandCotacao.h"

#include "Core/uPlatform.h"
#include "SQLDBComandos/uFiltroSql.h"
#include "uLogger.h"

#include <map>

namespace velmar {

namespace {

// A code outside the three falls to ELSE and is shown as itself; a null status stays null here,
// and the COALESCE around the macro turns it into an empty text.
#define STATUS_DESCRICAO \
  "CASE c.status WHEN 'A' THEN 'Aberta' WHEN 'F' THEN 'Finalizada' WHEN 'C' THEN 'Cancelada' ELSE c.status END"
// A subquery instead of a join, so a quotation whose user is not found still keeps its row, with
// an empty name.
#define RESPONSAVEL "COALESCE((SELECT u.nome FROM usuario.\"user\" u WHERE u.cod = c.idresp), '')"

// WHERE TRUE lets each filter be appended starting with AND. The alias c must match the one in the
// list statement, since both receive the same filter text.
const char* const kSqlContarCotacoes =
    "SELECT COUNT(*)"
    " FROM compras.cotcao c"
    " WHERE TRUE";

const char* const kSqlListarCotacoes =
    "SELECT c.id, COALESCE(c.status, '') AS status, COALESCE(" STATUS_DESCRICAO
    ", '') AS status_descricao,"
    " c.dtacd, c.dtabx, COALESCE(c.protocolo, '') AS protocolo, COALESCE(c.obs, '') AS obs,"
    " " RESPONSAVEL
    " AS responsavel,"
    " (SELECT COUNT(*) FROM compras.cotcaoitens i WHERE i.idcotcao = c.id) AS qtd_itens,"
    " (SELECT COUNT(DISTINCT o.idfrn) FROM compras.cotcaoofertas o WHERE o.idcotcao = c.id) AS qtd_fornecedores"
    " FROM compras.cotcao c"
    " WHERE TRUE";

// The id breaks ties between quotations of the same date; without it a row could repeat or vanish
// between pages.
const char* const kSqlOrdemCotacoes =
    " ORDER BY c.dtacd DESC NULLS LAST, c.id DESC"
    " LIMIT :limite OFFSET :offset";

const char* const kSqlBuscarCotacao =
    "SELECT c.id, c.idemp, COALESCE(c.status, '') AS status, COALESCE(" STATUS_DESCRICAO
    ", '') AS status_descricao,"
    " c.dtacd, c.dtabx, COALESCE(c.protocolo, '') AS protocolo, COALESCE(c.obs, '') AS obs,"
    " COALESCE(c.obsreturn, '') AS obsreturn, " RESPONSAVEL
    " AS responsavel"
    " FROM compras.cotcao c"
    " WHERE c.id = :id AND c.idemp = :idemp";

// The product's name as the session's company sees it: its own product first.
const char* const kSqlItensCotacao =
    "SELECT i.id, i.idprod,"
    " COALESCE(NULLIF(TRIM(i.nomeprod), ''),"
    " (SELECT p.nome FROM estoque.prdto p WHERE p.cod = i.idprod AND (p.codemp = :idemp OR p.multemp = 'T')"
    " ORDER BY (p.codemp = :idemp) DESC LIMIT 1), 'SEM NOME') AS nomeprod,"
    " i.qtde, COALESCE((SELECT u.nome FROM estoque.und u WHERE u.cod = i.idund), CAST(i.idund AS text), '') AS und,"
    " i.obs"
    " FROM compras.cotcaoitens i"
    " WHERE i.idcotcao = :id"
    " ORDER BY i.id";

// The sort uses the raw column, not the COALESCE result, so an offer without a price reads 0 yet
// comes after the priced offers of its item.
const char* const kSqlOfertasCotacao =
    "SELECT o.id, o.idcotcaoitens, o.idfrn, COALESCE(o.nomefrn, '') AS nomefrn,"
    " COALESCE(o.contatofrn, '') AS contatofrn, COALESCE(o.fonefrn, '') AS fonefrn,"
    " COALESCE(o.codicaopgto, '') AS codicaopgto, COALESCE(o.vlrunit, 0) AS vlrunit, o.dtaent"
    " FROM compras.cotcaoofertas o"
    " WHERE o.idcotcao = :id"
    " ORDER BY o.idcotcaoitens, o.vlrunit, o.id";

#undef STATUS_DESCRICAO
#undef RESPONSAVEL

}  // namespace

TServerResponsePtr TCommandCotacao::Execute(const std::string& command, const json::object& params) {
  Logger().Debug("TCommandCotacao: " + LogValue(command));
  static constexpr TAction<TCommandCotacao> kAcoes[] = {
      {"cotacao.listar", &TCommandCotacao::ProcessListar, "Erro ao listar cotações: "},
      {"cotacao.buscar", &TCommandCotacao::ProcessBuscar, "Erro ao buscar cotação: "},
  };
  if (TServerResponsePtr r = Dispatch(command, params, kAcoes)) return r;
  return Reply(TRequestStatus::rsInvalidCommand, "Comando não reconhecido: " + command);
}

TServerResponsePtr TCommandCotacao::ProcessListar(const json::object& params) {
  auto refused = std::make_unique<TServerResponse>();
  int32_t codemp = 0;
  // On refusal the reply to send is already in refused; codemp counts only after a true result.
  if (!RequestCompany(params, "codemp", *refused, codemp)) return refused;
  int32_t limite = GetIntField(params, "limite", 20);
  // A limit of 0 or -5 becomes 20, and 500 becomes 200.
  if (limite < 1) limite = 20;
  if (limite > 200) limite = 200;
  const int32_t offset = GetIntField(params, "offset", 0);

  std::string filtro;
  TSqlParams values;
  TFiltroSql condicoes(filtro, values);
  condicoes.Equal("c.idemp", codemp);
  condicoes.Str("c.status", params, "status");
  const std::string busca = ParamText(params, "busca");
  // strpos looks for the text literally, so % and _ are no wildcards. The placeholder appears
  // twice but takes a single value.
  if (!busca.empty()) {
    // Lower-cased by the database, accents included.
    filtro +=
        " AND (strpos(LOWER(COALESCE(c.protocolo, '')), LOWER(:busca)) > 0"
        " OR strpos(LOWER(COALESCE(c.obs, '')), LOWER(:busca)) > 0)";
    values.insert(values.end(), {"busca", busca});
  }

  // The count runs before limite and offset join the values, because its statement has neither
  // placeholder.
  const int64_t total = ExecuteScalar(kSqlContarCotacoes + filtro, values).AsInt64();
  values.insert(values.end(), {"limite", limite, "offset", offset});
  TRowListPtr rows = ExecuteRows(kSqlListarCotacoes + filtro + kSqlOrdemCotacoes, values);
  // With 57 matches and a limit of 20, the first page says "20 de 57". The row count is read here
  // because the next statement moves the rows away.
  auto r = Ok(CountText("%d de %d cotação(ões)", static_cast<int64_t>(rows->Count()), total));
  r->AddWireMember("cotacoes", std::move(rows));
  r->Data["total"] = total;
  return r;
}

TServerResponsePtr TCommandCotacao::ProcessBuscar(const json::object& params) {
  const int32_t id = GetIntField(params, "id", 0);
  if (id <= 0) return Refusal("id é obrigatório");
  json::array header = ExecuteQuery(kSqlBuscarCotacao, {"id", id, "idemp", CurrentCompanyID});
  if (header.empty()) return Refusal("Cotação não encontrada");
  json::array itens = ExecuteQuery(kSqlItensCotacao, {"id", id, "idemp", CurrentCompanyID});
  // No company condition is needed here: the header query has already tied this id to the
  // session's company.
  json::array ofertas = ExecuteQuery(kSqlOfertasCotacao, {"id", id});

  // Offers arrive ordered by item, cheapest first; each keeps that order
  // under its item. An offer of an item outside the quotation stays out.
  std::map<int64_t, json::array> porItem;
  for (json::value& o : ofertas) {
    const json::value* item = o.as_object().if_contains("idcotcaoitens");
    if (!item || item->is_null()) continue;
    const int64_t idItem = JInt(o.as_object(), "idcotcaoitens");
    porItem[idItem].push_back(std::move(o));
  }
  for (json::value& v : itens) {
    json::object& item = v.as_object();
    // An item without offers gets an empty array, so the key is present on each item.
    auto it = porItem.find(JInt(item, "id"));
    item["ofertas"] = it == porItem.end() ? json::array() : std::move(it->second);
  }
  // Taken before the items are moved into the reply object.
  const int64_t qtdItens = static_cast<int64_t>(itens.size());
  json::object cotacao = std::move(header.front().as_object());
  cotacao["itens"] = std::move(itens);
  json::object d;
  d["cotacao"] = std::move(cotacao);
  return Ok(CountText("Cotação #%d com %d item(ns)", id, qtdItens), std::move(d));
}

}  // namespace velmar
