// Service orders, the money side: replacing parts and services, closing an
// order into the books or as warranty, and its NF-e draft.

#include "SQLDBComandos/Servicos/uCommandOS.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Comercial/uCommandPedidoVenda.h"
#include "uAgendaSync.h"
#include "uLogger.h"

#include <fmt/format.h>

namespace velmar {

namespace {

// Line total = quantity × unit price less the percentage discount, in numeric.
#define VELMAR_OS_TOTAL_LINHA \
  "CAST(:qtde AS numeric) * CAST(:vlrunit AS numeric) * (1 - CAST(:vlrdsc AS numeric) / 100)"

// Keyed by the order alone, with no company condition, so SalvarLinhas has to read the order
// through LerOrdem before running it.
const char* const kSqlExcluirPecas = "DELETE FROM servico.ositens WHERE idos = :idos";
const char* const kSqlExcluirServicos = "DELETE FROM servico.ossrv WHERE idos = :idos";

// The database works out the line total, so it does not depend on a total sent by the caller: 3
// units at 10.00 with 5 percent off give 3 × 10 × 0.95 = 28.50. A codund of 0 means no unit and is
// stored as NULL.
const char* const kSqlInserirPeca =
    "INSERT INTO servico.ositens (idos, codprod, qtde, vlrunit, vlrdsc, vlrtot, codund, hist, staitem)"
    " VALUES (:idos, :codprod, CAST(:qtde AS numeric), CAST(:vlrunit AS numeric), CAST(:vlrdsc AS numeric),"
    " " VELMAR_OS_TOTAL_LINHA ", NULLIF(:codund, 0), :hist, :staitem)";

// Same as the insert for parts but without staitem, which is why SalvarLinhas binds that parameter
// for parts alone.
const char* const kSqlInserirServico =
    "INSERT INTO servico.ossrv (idos, codprod, qtde, vlrunit, vlrdsc, vlrtot, codund, hist)"
    " VALUES (:idos, :codprod, CAST(:qtde AS numeric), CAST(:vlrunit AS numeric), CAST(:vlrdsc AS numeric),"
    " " VELMAR_OS_TOTAL_LINHA ", NULLIF(:codund, 0), :hist)";

const char* const kSqlAtualizarTotal = "SELECT servico.os_atualiza_total(:idos)";

// ---- Closing --------------------------------------------------------------------

// The row lock serialises two closings of one order: the second one sees "F".
const char* const kSqlTravarOS =
    "SELECT COALESCE(staos, '') AS staos FROM servico.os WHERE cod = :idos AND codemp = :codemp FOR UPDATE";

// An empty dtabx becomes the database's current date. The result is text in a fixed format, which
// the later statements cast back to a date.
const char* const kSqlDataFechamento =
    "SELECT to_char(COALESCE(CAST(NULLIF(:dtabx, '') AS date), CURRENT_DATE), 'YYYY-MM-DD')";

const char* const kSqlGravarTotais =
    "UPDATE servico.os o SET vlrtotbrt = t.brt, vlrtotliq = GREATEST(t.liq - COALESCE(o.dsctotvlr, 0), 0)"
    " FROM (SELECT COALESCE(SUM(qtde * vlrunit), 0) AS brt, COALESCE(SUM(vlrtot), 0) AS liq"
    " FROM (SELECT qtde, vlrunit, vlrtot FROM servico.ositens WHERE idos = :idos"
    " UNION ALL SELECT qtde, vlrunit, vlrtot FROM servico.ossrv WHERE idos = :idos) l) t"
    " WHERE o.cod = :idos AND o.codemp = :codemp";

// Two decimals, as the timeline shows the value.
const char* const kSqlValorFechamento =
    "SELECT to_char(COALESCE(vlrtotliq, 0), 'FM999999999999990.00') FROM servico.os"
    " WHERE cod = :idos AND codemp = :codemp";

const char* const kSqlBaixaGarantia =
    "UPDATE servico.os SET staos = 'F', dtafch = CAST(:data AS date) WHERE cod = :idos AND codemp = :codemp";

// Rows whose codextr is filled stay; only those without one are replaced by the forms of the
// request.
const char* const kSqlExcluirFormasAbertas =
    "DELETE FROM servico.extrcxfrmpgto"
    " WHERE codos = :idos AND codextr IS NULL";

const char* const kSqlProximaForma = "SELECT nextval('servico.extrcxfrmpgto_cod_seq')";

const char* const kSqlInserirForma =
    "INSERT INTO servico.extrcxfrmpgto (cod, codos, codfrmpgto, vlrtot, dtavnc, ndoc)"
    " VALUES (:cod, :idos, :codfrmpgto, CAST(:vlrtot AS numeric), CAST(:dtavnc AS date), :ndoc)";

const char* const kSqlFecharOS =
    "SELECT CAST(vendas.f_fnlos(:codemp, :coduser, :idos, :idcxvnd, CAST(:data AS date), '') AS text)";

// No company condition is needed here: kSqlTravarOS has already found and locked this order under
// the session company in the same transaction.
const char* const kSqlStatusOS = "SELECT COALESCE(staos, '') FROM servico.os WHERE cod = :idos";

}  // namespace

// Parts and services share SalvarLinhas; the flag selects the request array, the tables and the
// reply texts.
TServerResponsePtr TCommandOS::ProcessItensSalvar(const json::object& params) {
  return RunAction("os.itens.salvar", "Erro ao salvar peças: ", [&]() { return SalvarLinhas(params, false); });
}

TServerResponsePtr TCommandOS::ProcessServicosSalvar(const json::object& params) {
  return RunAction("os.servicos.salvar", "Erro ao salvar serviços: ", [&]() { return SalvarLinhas(params, true); });
}

// Replaces the lines rather than merging them: whatever the request leaves out is gone afterwards.
// An absent array clears the list just as an empty one does; only the reply text differs.
TServerResponsePtr TCommandOS::SalvarLinhas(const json::object& params, bool servicos) {
  const int32_t idos = GetIntField(params, "idos", 0);
  if (idos < 1) return Refusal("idos é obrigatório");
  const json::array* linhas = JArr(params, servicos ? "servicos" : "itens");
  // The whole replacement and the stored totals stand or fall together.
  TTransactionScope scope(*this);
  TOrdem ordem;
  // Comes before the delete, so an order that cannot be read loses nothing.
  if (!LerOrdem(idos, ordem, true)) return Refusal("OS não encontrada");
  ExecuteCommand(servicos ? kSqlExcluirServicos : kSqlExcluirPecas, {"idos", idos});
  if (linhas != nullptr) {
    for (const json::value& v : *linhas) {
      if (!v.is_object()) continue;
      const json::object& l = v.as_object();
      // clang-format off
      TSqlParams p{"idos",    idos,
                   "codprod", ParamInt(l, "codprod"),
                   "qtde",    JFloat(l, "qtde", 1.0),
                   "vlrunit", JFloat(l, "vlrunit", 0.0),
                   "vlrdsc",  JFloat(l, "vlrdsc", 0.0),
                   "codund",  ParamInt(l, "codund"),
                   "hist",    ParamText(l, "hist")};
      // clang-format on
      if (!servicos) {
        // An empty staitem starts the part as "pendente".
        const std::string staitem = ParamText(l, "staitem");
        p.insert(p.end(), {"staitem", staitem.empty() ? std::string("pendente") : staitem});
      }
      ExecuteCommand(servicos ? kSqlInserirServico : kSqlInserirPeca, p);
    }
  }
  // Has to follow the last insert and precede the commit, so that the stored total reflects the
  // new lines and is undone with them on failure.
  ExecuteQuery(kSqlAtualizarTotal, {"idos", idos});
  scope.Commit();
  if (linhas == nullptr) return Ok(servicos ? "Serviços limpos" : "Peças limpas");
  const int64_t n = static_cast<int64_t>(linhas->size());
  return Ok(CountText(servicos ? "%d serviço(s) salvo(s)" : "%d peça(s) salva(s)", n));
}

// Both ways of closing share the first steps: lock the order, refuse it if already "F", fix the
// date, store the totals. Then sem_financeiro either marks the order closed directly or leaves
// that to the database's closing function. A refusal after the transaction has opened returns
// before Commit and keeps none of the changes.
TServerResponsePtr TCommandOS::ProcessFinalizar(const json::object& params) {
  return RunAction("os.finalizar", "Erro ao finalizar OS: ", [&]() -> TServerResponsePtr {
    const int32_t idos = GetIntField(params, "idos", 0);
    if (idos < 1) return Refusal("idos é obrigatório");
    const bool semFinanceiro = JBool(params, "sem_financeiro", false);
    const int32_t idcxvnd = GetIntField(params, "idcxvnd", 0);
    // A cash register is demanded only when the closing reaches the books; a warranty closing goes
    // through without one.
    if (!semFinanceiro && idcxvnd < 1) return Refusal("Selecione o caixa");
    const int32_t codemp = CurrentCompanyID;
    const TSqlParams chave{"idos", idos, "codemp", codemp};

    TTransactionScope scope(*this);
    // Must be the first statement of the transaction: the lock lasts until the transaction ends,
    // so the status read here cannot change under the steps that follow. An order of another
    // company returns no row.
    json::array trava = ExecuteQuery(kSqlTravarOS, chave);
    if (trava.empty() || !trava.front().is_object()) return Refusal("OS não encontrada");
    if (JStr(trava.front().as_object(), "staos") == "F") return Refusal("OS já está faturada");
    // Resolved once and reused as the closing date and as the default due date, so the two agree
    // even if midnight passes during the closing.
    const std::string data = ExecuteScalar(kSqlDataFechamento, {"dtabx", ParamText(params, "dtabx")}).AsString();
    ExecuteCommand(kSqlGravarTotais, chave);
    // Read after kSqlGravarTotais, so the timeline shows the total just computed and not an
    // earlier one.
    const std::string valor = ExecuteScalar(kSqlValorFechamento, chave).AsString();
    const int32_t idmsn = PrimeiraMensagem(codemp);

    if (semFinanceiro) {
      ExecuteCommand(kSqlBaixaGarantia, {"data", data, "idos", idos, "codemp", codemp});
      if (idmsn > 0) RegistrarTimeline(codemp, idos, idmsn, "OS finalizada sem financeiro. Valor: R$ " + valor);
      // Registered before Commit so that the agenda is synchronised only once the closing is
      // permanent. The ids are captured by value because the callback runs after these steps are
      // done.
      scope.AfterCommit([this, codemp, idos] { SincronizarAgendaOS(*this, codemp, idos); });
      scope.Commit();
      json::object out;
      JAdd(out, "staos", "F");
      JAdd(out, "sem_financeiro", true);
      return Ok("OS em garantia baixada sem gerar financeiro", std::move(out));
    }

    const json::array* formas = JArr(params, "formas");
    // Without forms in the request, the payment rows already stored for the order are left as they
    // are and the closing function runs with them.
    if (formas != nullptr && !formas->empty()) {
      ExecuteCommand(kSqlExcluirFormasAbertas, {"idos", idos});
      for (const json::value& v : *formas) {
        if (!v.is_object()) continue;
        const json::object& f = v.as_object();
        const int32_t codfrmpgto = ParamInt(f, "codfrmpgto");
        // Entries without a valid payment form are passed over without failing the closing.
        if (codfrmpgto <= 0) continue;
        const std::string dtavnc = ParamText(f, "dtavnc");
        // The key is drawn first and bound explicitly. The document number written with it derives
        // from the order: order 1234 gives "000.1234", the same for all its forms. An empty due
        // date falls back to the closing date.
        const int64_t cod = ExecuteScalar(kSqlProximaForma).AsInt64();
        // clang-format off
        ExecuteCommand(kSqlInserirForma, {"cod", cod, "idos", idos, "codfrmpgto", codfrmpgto, "vlrtot",
                                          JFloat(f, "vlrtot", 0.0), "dtavnc", dtavnc.empty() ? data : dtavnc,
                                          "ndoc", fmt::format("000.{}", idos)});
        // clang-format on
      }
    }
    // clang-format off
    ExecuteQuery(kSqlFecharOS, {"codemp", codemp, "coduser", CurrentUserID, "idos", idos, "idcxvnd", idcxvnd,
                                "data", data});
    // clang-format on
    // The closing function is trusted only for what it leaves behind.
    if (ExecuteScalar(kSqlStatusOS, {"idos", idos}).AsString() != "F")
      return Refusal("OS não foi finalizada — verifique o caixa e tente novamente");
    // Written only after the status check, so a closing that did not take effect leaves no entry.
    // Without a message id the entry is skipped and the order still closes.
    if (idmsn > 0)
      RegistrarTimeline(codemp, idos, idmsn,
                        "OS faturada no financeiro. Valor: R$ " + valor + ". Isto não significa NF-e autorizada.");
    scope.AfterCommit([this, codemp, idos] { SincronizarAgendaOS(*this, codemp, idos); });
    scope.Commit();
    json::object out;
    JAdd(out, "staos", "F");
    return Ok("OS finalizada com sucesso", std::move(out));
  });
}

// The order may come as idos or, when that is 0, as cod. The fallback serves only the check here,
// since params are passed on as received. JoinCaller comes before the call so that the sales
// command works as part of this one.
TServerResponsePtr TCommandOS::ProcessGerarNFe(const json::object& params) {
  int32_t idos = ParamInt(params, "idos");
  if (idos == 0) idos = ParamInt(params, "cod");
  const int32_t modelo = ParamInt(params, "modelo", 55);
  if (idos <= 0) return Refusal("idos é obrigatório");
  if (modelo != 55) return Refusal("Ordem de Serviço permite emissão de NF-e modelo 55");
  TCommandPedidoVenda pedido(FSessionManager, FDatabaseManager, FToken);
  pedido.JoinCaller(*this);
  return pedido.PrepararDocumentosOS(params);
}

}  // namespace velmar
