/*
 * Lists, reads and changes the cash and bank entries of financeiro.tb004. Execute picks the method
 * from a table, and each method runs in a frame of its own with its own error prefix. Listing and
 * creating work in one company taken from the request, reading by id checks the company of the row
 * found, and changes by id carry the list of enterable companies into their WHERE. The status
 * drives the rest: "A" is pending, "F" settled, "L" in the bin and "C" cancelled, and each UPDATE
 * states from which of them it may start.
 */
#include "SQLDBComandos/Financeiro/uCommandExtrato.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Cadastros/uCommandRegisterEngine.h"
#include "SQLDBComandos/Financeiro/uFinanceiroApoio.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <algorithm>

namespace velmar {

namespace {

const char* const kMsgComandoNaoReconhecido = "Comando não reconhecido: ";

// " AND idemp = ANY(...)": only entries of companies the caller may enter.
constexpr auto kSqlExtEmps = JoinSql<" AND", kSqlFinEmpsLista>();

// Shared by the list and the single read. Their columns and the search text use the aliases b, e,
// f, g, i, j and n, which must come from the two shared fragments; only h is joined here. The LEFT
// JOIN keeps entries without a payment method.
constexpr auto kSqlExtJoins =
    JoinSql<kSqlFinJoinsClassificacao, " LEFT JOIN financeiro.tb003 h ON h.id = a.idfrmpgto", kSqlFinJoinsFavorecido>();

// A settled entry reads RECEBIDO for kind "C" and PAGO for kind "D". A status not listed is shown
// as its own code.
constexpr TSqlFragment kSqlExtStatusMsg =
    "CASE a.status WHEN 'A' THEN 'PENDENTE'"
    " WHEN 'F' THEN CASE WHEN a.tiplnc = 'C' THEN 'RECEBIDO' WHEN a.tiplnc = 'D' THEN 'PAGO' ELSE a.status END"
    " WHEN 'L' THEN 'LIXEIRA' WHEN 'C' THEN 'CANCELADO' ELSE a.status END AS status_msg";

// Splits one amount into a credit and a debit column by kind, not by sign: kind "D" with -150
// gives vlrc 0 and vlrd 150. A null amount counts as 0.
constexpr TSqlFragment kSqlExtVlrc = "CASE WHEN a.tiplnc = 'C' THEN ABS(COALESCE(a.vlr, 0)) ELSE 0 END";
constexpr TSqlFragment kSqlExtVlrd = "CASE WHEN a.tiplnc = 'D' THEN ABS(COALESCE(a.vlr, 0)) ELSE 0 END";

// The window functions run after the WHERE but before LIMIT, so every row carries the count and
// sums of all entries found, not just of its page. The text ends inside the WHERE so that
// ProcessListar can append more conditions.
const char* const kSqlListar =
    SqlJoin<"SELECT a.idemp, a.id, a.tiplnc, a.status, ", kSqlExtStatusMsg,
            ","
            " a.idcnt, COALESCE(b.nome, '') AS nomecnt, a.idhistp, COALESCE(g.nome, '') AS nomehistp,"
            " a.idfrmpgto, COALESCE(h.nome, '') AS nomefrmpgto, COALESCE(h.abv, '') AS abv,"
            " a.idccusto, COALESCE(e.nome, '') AS nomeccusto, a.idsetor, COALESCE(f.nome, '') AS nomesetor,"
            " a.dtacd, a.dtalnc, a.vlr, ",
            kSqlExtVlrc, " AS vlrc, ", kSqlExtVlrd,
            " AS vlrd,"
            " COALESCE(a.histcmp, '') AS histcmp, COALESCE(a.ndoc, '') AS ndoc, COALESCE(a.obs, '') AS obs,"
            " a.tipfav, a.idfav, ",
            kSqlFinNomeFav,
            " AS nomefav,"
            " COUNT(*) OVER () AS row_total, SUM(",
            kSqlExtVlrc, ") OVER () AS tot_vlrc, SUM(", kSqlExtVlrd,
            ") OVER () AS tot_vlrd"
            " FROM financeiro.tb004 a",
            kSqlExtJoins, " WHERE a.idemp = :codemp">;
// One bound value serves all the comparisons. The id is matched as text, so a search for 12 also
// finds 112 and 120. It needs the aliases of kSqlExtJoins.
const char* const kSqlListarBusca =
    " AND (LOWER(COALESCE(i.nome, '')) LIKE LOWER(:busca) OR LOWER(COALESCE(j.nome, '')) LIKE LOWER(:busca)"
    " OR LOWER(COALESCE(n.nome, '')) LIKE LOWER(:busca) OR LOWER(COALESCE(b.nome, '')) LIKE LOWER(:busca)"
    " OR LOWER(COALESCE(g.nome, '')) LIKE LOWER(:busca) OR LOWER(COALESCE(h.nome, '')) LIKE LOWER(:busca)"
    " OR LOWER(COALESCE(a.histcmp, '')) LIKE LOWER(:busca) OR CAST(a.id AS text) LIKE :busca)";
// The id breaks ties between entries of the same date; without it, rows could repeat or go missing
// from one page to the next.
const char* const kSqlListarOrdem = " ORDER BY a.dtalnc DESC, a.id DESC LIMIT :limite OFFSET :offset";

// Filters by id only. It returns idemp so that ProcessObter can decide whether the caller may see
// the row.
const char* const kSqlObter =
    SqlJoin<"SELECT a.idemp, a.id, a.tiplnc, a.status, ", kSqlExtStatusMsg,
            ","
            " a.idcnt, COALESCE(b.nome, '') AS nomecnt, a.idhistp, COALESCE(g.nome, '') AS nomehistp,"
            " a.idfrmpgto, COALESCE(h.nome, '') AS nomefrmpgto,"
            " a.idccusto, COALESCE(e.nome, '') AS nomeccusto, a.idsetor, COALESCE(f.nome, '') AS nomesetor,"
            " a.dtacd, a.dtalnc, a.vlr, COALESCE(a.histcmp, '') AS histcmp, COALESCE(a.ndoc, '') AS ndoc,"
            " COALESCE(a.obs, '') AS obs, a.tipfav, a.idfav, ",
            kSqlFinNomeFav,
            " AS nomefav"
            " FROM financeiro.tb004 a",
            kSqlExtJoins, " WHERE a.id = :id">;

// The two accounts are copied from the standard history at the time of writing; a history not
// found leaves both null. Cost centre and sector are optional, so their 0 becomes null, while
// ProcessNovo refuses a 0 in the other references.
const char* const kSqlInserir =
    "INSERT INTO financeiro.tb004 (idemp, iduser, tiplnc, status, idcnt, idplc_c, idplc_d, idccusto, idsetor,"
    " idhistp, idfrmpgto, dtacd, dtalnc, vlr, histcmp, ndoc, obs, tipfav, idfav, rat)"
    " VALUES (:codemp, :iduser, :tiplnc, :status, :idcnt,"
    " (SELECT idplc_c FROM contabilidade.histpad WHERE cod = :idhistp),"
    " (SELECT idplc_d FROM contabilidade.histpad WHERE cod = :idhistp),"
    " NULLIF(CAST(:idccusto AS integer), 0), NULLIF(CAST(:idsetor AS integer), 0), :idhistp, :idfrmpgto,"
    " CURRENT_DATE, CAST(:dtalnc AS date), CAST(:vlr AS numeric), :histcmp, :ndoc, :obs, :tipfav, :idfav, 'N')"
    " RETURNING id";

// Entries in the bin or cancelled cannot be edited, as only "A" and "F" match. The accounts are
// read again because the history may have changed. The company is not in the SET list, so an entry
// stays where it was created.
const char* const kSqlAlterar = SqlJoin<
    "UPDATE financeiro.tb004 SET iduserupd = :iduser, tiplnc = :tiplnc, status = :status, idcnt = :idcnt,"
    " idplc_c = (SELECT idplc_c FROM contabilidade.histpad WHERE cod = :idhistp),"
    " idplc_d = (SELECT idplc_d FROM contabilidade.histpad WHERE cod = :idhistp),"
    " idccusto = NULLIF(CAST(:idccusto AS integer), 0), idsetor = NULLIF(CAST(:idsetor AS integer), 0),"
    " idhistp = :idhistp, idfrmpgto = :idfrmpgto, dtalnc = CAST(:dtalnc AS date), vlr = CAST(:vlr AS numeric),"
    " histcmp = :histcmp, ndoc = :ndoc, obs = :obs, tipfav = :tipfav, idfav = :idfav, dtaupd = CURRENT_TIMESTAMP"
    " WHERE id = :id AND status IN ('A', 'F')",
    kSqlExtEmps>;

// Only pending entries are settled, so repeating the call neither changes the user nor adds a
// second log line. COALESCE is needed because a null log would make the whole concatenation null.
const char* const kSqlConciliar = SqlJoin<
    "UPDATE financeiro.tb004 a SET status = 'F', iduserbx = :iduser,"
    " log = COALESCE(log, '') || ' ' || CAST(CURRENT_TIMESTAMP AS text) || ' Conciliado pelo usuário '"
    " || CAST(:iduser AS text)"
    " WHERE",
    kSqlFinIdsLista<"a.">, " AND status = 'A'", kSqlExtEmps>;
// Reopens whatever is not pending, so it also brings entries back from the bin and from cancelled.
// IS DISTINCT FROM lets a null status match, which a plain <> would not.
const char* const kSqlDesfazer = SqlJoin<
    "UPDATE financeiro.tb004 a SET status = 'A', iduserupd = :iduser"
    " WHERE",
    kSqlFinIdsLista<"a.">, " AND status IS DISTINCT FROM 'A'", kSqlExtEmps>;
// The row stays in the table and only moves to the bin. A settled entry does not match and has to
// be reopened first.
const char* const kSqlExcluir = SqlJoin<
    "UPDATE financeiro.tb004 a SET status = 'L', iduserdel = :iduser"
    " WHERE",
    kSqlFinIdsLista<"a.">, " AND status = 'A'", kSqlExtEmps>;

// The values every write sends: kind and counterparty kind upper-cased,
// references as integers (0 when missing), texts trimmed.
TSqlParams LerLancamento(const json::object& params, const std::string& status, const std::string& dtalnc,
                         const std::string& vlr) {
  // clang-format off
  return {"tiplnc",    ToUpper(ParamText(params, "tiplnc", "C")),
          "tipfav",    ToUpper(ParamText(params, "tipfav", "C")),
          "idfav",     RegisterReadInt(params, "idfav", 0),
          "idhistp",   RegisterReadInt(params, "idhistp", 0),
          "idfrmpgto", RegisterReadInt(params, "idfrmpgto", 0),
          "idcnt",     RegisterReadInt(params, "idcnt", 0),
          "idccusto",  RegisterReadInt(params, "idccusto", 0),
          "idsetor",   RegisterReadInt(params, "idsetor", 0),
          "ndoc",      ParamText(params, "ndoc"),
          "histcmp",   ParamText(params, "histcmp"),
          "obs",       ParamText(params, "obs"),
          "dtalnc",    dtalnc,
          "vlr",       vlr,
          "status",    status};
  // clang-format on
}

}  // namespace

TServerResponsePtr TCommandExtrato::Execute(const std::string& command, const json::object& params) {
  return RunAction(command, "", [&]() -> TServerResponsePtr {
    Logger().Debug("TCommandExtrato.Execute: " + LogValue(command));
    // Each row pairs a command name with its method; a new command needs its entry here to be
    // reachable.
    static constexpr TAction<TCommandExtrato> kAcoes[] = {
        {"extrato.listar", &TCommandExtrato::ProcessListar},
        {"extrato.obter", &TCommandExtrato::ProcessObter},
        {"extrato.novo", &TCommandExtrato::ProcessNovo},
        {"extrato.alterar", &TCommandExtrato::ProcessAlterar},
        {"extrato.conciliar", &TCommandExtrato::ProcessConciliar},
        {"extrato.desfazer", &TCommandExtrato::ProcessDesfazer},
        {"extrato.excluir", &TCommandExtrato::ProcessExcluir},
    };
    if (const auto* a = FindAction(kAcoes, command)) return (this->*a->Body)(params);
    Logger().Warning("Comando inválido em extrato: " + LogValue(command));
    return Reply(TRequestStatus::rsInvalidCommand, kMsgComandoNaoReconhecido + command);
  });
}

TServerResponsePtr TCommandExtrato::ProcessListar(const json::object& params) {
  return RunAction("extrato.listar", "Erro ao listar extrato: ", [&]() -> TServerResponsePtr {
    TServerResponse check;
    int32_t codemp = 0;
    if (!RequestCompany(params, "codemp", check, codemp)) return CompanyAccessRefused();
    const std::string status = ToUpper(ParamText(params, "status"));
    const std::string busca = ParamText(params, "busca");
    const std::string dtaini = ParamText(params, "dtaini");
    const std::string dtafim = ParamText(params, "dtafim");
    const int32_t idcnt = RegisterReadInt(params, "idcnt", 0);
    // A page of 0 or less is read as page 1, which keeps the offset below from turning negative
    // through the page number.
    const int32_t pagina = std::max(RegisterReadInt(params, "pagina", 1), 1);
    // The page size defaults to 50 and is cut to 200 when more is asked for.
    const int32_t limite = std::min(RegisterReadInt(params, "limite", 50), 200);

    std::string sql = kSqlListar;
    TSqlParams values = {"codemp", codemp};
    // The parameters are a flat list of name, value, name, value, so each condition must add both,
    // right where its text is appended. A name in the text without its pair here would stay
    // unbound.
    auto bind = [&values](const char* name, TSqlValue v) {
      values.emplace_back(name);
      values.push_back(std::move(v));
    };
    if (!status.empty()) {
      sql += " AND a.status = :status";
      bind("status", status);
    } else {
      // The bin is hidden unless the request asks for status "L" by name.
      sql += " AND a.status <> 'L'";
    }
    if (idcnt > 0) {
      sql += " AND a.idcnt = :idcnt";
      bind("idcnt", idcnt);
    }
    // Both ends are needed: with only one date the period is not applied. BETWEEN includes both
    // days.
    if (!dtaini.empty() && !dtafim.empty()) {
      sql += " AND a.dtalnc BETWEEN CAST(:dtaini AS date) AND CAST(:dtafim AS date)";
      bind("dtaini", dtaini);
      bind("dtafim", dtafim);
    }
    if (!busca.empty()) {
      sql += kSqlListarBusca;
      bind("busca", "%" + busca + "%");
    }
    sql += kSqlListarOrdem;
    bind("limite", limite);
    // Page 3 with 50 rows skips 100. The cast comes before the product, because page 20000000 with
    // 200 rows would not fit in 32 bits.
    bind("offset", static_cast<int64_t>(pagina - 1) * limite);
    TRowListPtr rows = ExecuteRows(sql, values);

    // Totals and count are taken from the rows before these are moved into the reply below.
    const TTotaisPagina totais = TotaisDaPagina(*rows);
    const int64_t n = static_cast<int64_t>(rows->Count());
    // Used for the text and the log only; the reply's "total" carries the value as it was read.
    const int64_t t = totais.Total.is_int64() ? totais.Total.as_int64() : 0;
    Logger().Debug(fmt::format("extrato.listar | {} de {}", n, t));
    auto reply = Ok(CountText("%d de %d registro(s)", n, t));
    reply->AddWireMember("items", std::move(rows));
    JAdd(reply->Data, "total", totais.Total);
    JAdd(reply->Data, "tot_vlrc", totais.Creditos);
    JAdd(reply->Data, "tot_vlrd", totais.Debitos);
    return reply;
  });
}

// The row is fetched first and its company checked afterwards, so a missing entry and one of
// another company get the same answer.
TServerResponsePtr TCommandExtrato::ProcessObter(const json::object& params) {
  return RunAction("extrato.obter", "Erro ao obter extrato: ", [&]() -> TServerResponsePtr {
    const int32_t id = RegisterReadInt(params, "id", 0);
    if (id <= 0) return Refusal("Id é obrigatório");
    json::array rows = ExecuteQuery(kSqlObter, {"id", id});
    // Another company's entry reads as missing.
    if (rows.empty() || !CanEnterCompany(TSqlValue(rows.front().as_object().at("idemp")).AsInt()))
      return Refusal("Registro não encontrado");
    auto reply = Ok("Registro obtido com sucesso");
    JAdd(reply->Data, "item", std::move(rows.front()));
    return reply;
  });
}

TServerResponsePtr TCommandExtrato::ProcessNovo(const json::object& params) {
  return RunAction("extrato.novo", "Erro ao cadastrar lançamento: ", [&]() -> TServerResponsePtr {
    TServerResponse check;
    int32_t codemp = 0;
    if (!RequestCompany(params, "codemp", check, codemp)) return CompanyAccessRefused();
    const std::string vlr = ReadAmount(params, "vlr");
    // The checks run in this order and the first that fails is answered, so the user sees one
    // message at a time.
    if (RegisterReadInt(params, "idfav", 0) <= 0) return Refusal("Favorecido é obrigatório");
    if (RegisterReadInt(params, "idhistp", 0) <= 0) return Refusal("Histórico padrão é obrigatório");
    if (RegisterReadInt(params, "idfrmpgto", 0) <= 0) return Refusal("Forma de pagamento é obrigatória");
    if (RegisterReadInt(params, "idcnt", 0) <= 0) return Refusal("Conta caixa/banco é obrigatória");
    if (!AmountPositive(vlr)) return Refusal("Valor deve ser maior que zero");
    std::string dtalnc = ParamText(params, "dtalnc");
    // An entry sent without a date is dated today.
    if (dtalnc.empty()) dtalnc = HojeIso();
    // A new entry can only start pending or settled: a request with "L" or "C" is stored as "A".
    const std::string status = ToUpper(ParamText(params, "status", "A")) == "F" ? "F" : "A";

    TSqlParams values = LerLancamento(params, status, dtalnc, vlr);
    // The company is the one accepted above, not the raw request value, and the user comes from
    // the session.
    values.insert(values.end(), {"codemp", codemp, "iduser", CurrentUserID});
    // The INSERT returns the new id; no usable id is treated as a failure.
    const int32_t id = ExecuteScalar(kSqlInserir, values).AsInt(0);
    if (id <= 0) return Refusal("Falha ao cadastrar lançamento");
    Logger().Info(fmt::format("extrato.novo | id={} | codemp={}", id, codemp));
    // Logged only once the entry exists, so refused requests leave no audit record.
    LogAudit("extrato.novo", params);
    auto reply = Ok("Lançamento cadastrado com sucesso");
    JAdd(reply->Data, "id", id);
    return reply;
  });
}

TServerResponsePtr TCommandExtrato::ProcessAlterar(const json::object& params) {
  return RunAction("extrato.alterar", "Erro ao alterar lançamento: ", [&]() -> TServerResponsePtr {
    const int32_t id = RegisterReadInt(params, "id", 0);
    const std::string vlr = ReadAmount(params, "vlr");
    if (id <= 0) return Refusal("Id é obrigatório");
    if (RegisterReadInt(params, "idfav", 0) <= 0) return Refusal("Favorecido é obrigatório");
    if (!AmountPositive(vlr)) return Refusal("Valor deve ser maior que zero");
    const std::string ids = std::to_string(id);
    // The companies are looked up from the entry itself and not taken from the request, so a sent
    // "codemp" has no influence on which entry can be changed.
    const std::string emps = EnterableCompanies(kSqlEmpresasDosLancamentos, {"ids", ids});
    // The status is written as sent (the edit is how an entry is moved by hand).
    TSqlParams values =
        LerLancamento(params, ToUpper(ParamText(params, "status", "A")), ParamText(params, "dtalnc"), vlr);
    values.insert(values.end(), {"id", id, "iduser", CurrentUserID, "emps", emps});
    // No row changed stands for an unknown id, a status other than "A" or "F", or a company the
    // caller may not enter; the reply does not tell which.
    if (ExecuteCommand(kSqlAlterar, values) == 0) return Refusal("Registro não encontrado ou não pode ser alterado");
    LogAudit("extrato.alterar", params);
    auto reply = Ok("Lançamento alterado com sucesso");
    JAdd(reply->Data, "id", id);
    return reply;
  });
}

// Common path of settling, reopening and deleting. The caller's SQL must use the parameters ids,
// iduser and emps and carry its own status condition, and msgContagem must hold one %d for the
// count.
TServerResponsePtr TCommandExtrato::MudarStatus(const json::object& params, const char* command, const char* sql,
                                                const char* msgVazia, const char* msgContagem) {
  const std::string ids = ParamText(params, "ids");
  if (ids.empty()) return Refusal(msgVazia);
  // The list is checked before it reaches either of the two statements that use it.
  if (!IdsValidos(ids)) return Refusal(kMsgListaIdsInvalida);
  const std::string emps = EnterableCompanies(kSqlEmpresasDosLancamentos, {"ids", ids});
  // Entries whose status or company does not match are skipped without an error. Of three pending
  // or settled ids with one already "F", settling changes two, and the reply says 2.
  const int32_t afetados = ExecuteCommand(sql, {"ids", ids, "iduser", CurrentUserID, "emps", emps});
  // Written even when the count is 0, unlike in ProcessAlterar, where that case is refused first.
  LogAudit(command, params);
  auto reply = Ok(CountText(msgContagem, afetados));
  JAdd(reply->Data, "afetados", afetados);
  return reply;
}

TServerResponsePtr TCommandExtrato::ProcessConciliar(const json::object& params) {
  return RunAction("extrato.conciliar", "Erro ao conciliar: ", [&] {
    return MudarStatus(params, "extrato.conciliar", kSqlConciliar, "Informe os ids para conciliar",
                       "%d registro(s) conciliado(s)");
  });
}

// Takes the same path as settling; what may be reopened is decided by the condition in
// kSqlDesfazer alone.
TServerResponsePtr TCommandExtrato::ProcessDesfazer(const json::object& params) {
  return RunAction("extrato.desfazer", "Erro ao desfazer: ", [&] {
    return MudarStatus(params, "extrato.desfazer", kSqlDesfazer, "Informe os ids para desfazer",
                       "%d registro(s) reaberto(s)");
  });
}

// Deletion is a status change here, so ProcessDesfazer can take it back.
TServerResponsePtr TCommandExtrato::ProcessExcluir(const json::object& params) {
  return RunAction("extrato.excluir", "Erro ao excluir: ", [&] {
    return MudarStatus(params, "extrato.excluir", kSqlExcluir, "Informe os ids para excluir",
                       "%d registro(s) excluído(s)");
  });
}

}  // namespace velmar
