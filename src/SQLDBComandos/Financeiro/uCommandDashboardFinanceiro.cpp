#include "SQLDBComandos/Financeiro/uCommandDashboardFinanceiro.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/uCommandRegisterEngine.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace velmar {

namespace {

const char* const kMsgComandoNaoReconhecido = "Comando não reconhecido: ";

#define FORMAS_PAGAMENTO_COLUNAS                                              \
  "SELECT id, COALESCE(nome, '') AS nome, COALESCE(abv, '') AS abv,"          \
  " CASE WHEN boleto THEN 1 ELSE 0 END AS boleto,"                            \
  " CASE WHEN gerafinvnd THEN 1 ELSE 0 END AS gerafinvnd,"                    \
  " COALESCE(tipolnc, 'L') AS tipolnc,"                                       \
  " CASE WHEN pdv IS FALSE THEN 0 ELSE 1 END AS pdv,"                         \
  " COALESCE(tpag, '') AS tpag"                                               \
  " FROM financeiro.tb003"

const char* const kSqlListarFormasPagamento = FORMAS_PAGAMENTO_COLUNAS " ORDER BY nome";
const char* const kSqlListarFormasPagamentoTermo =
    FORMAS_PAGAMENTO_COLUNAS
    " WHERE UPPER(nome) LIKE UPPER(:termo) OR UPPER(abv) LIKE UPPER(:termo)"
    " ORDER BY nome";
#undef FORMAS_PAGAMENTO_COLUNAS

const char* const kSqlInserirFormaPagamento =
    "INSERT INTO financeiro.tb003 (nome, abv, tipolnc, boleto, gerafinvnd, pdv, tpag)"
    " VALUES (:nome, :abv, :tipolnc, :boleto, :gerafinvnd, :pdv, :tpag)"
    " RETURNING id";
const char* const kSqlAlterarFormaPagamento =
    "UPDATE financeiro.tb003 SET nome = :nome, abv = :abv, tipolnc = :tipolnc, boleto = :boleto,"
    " gerafinvnd = :gerafinvnd, pdv = :pdv, tpag = :tpag"
    " WHERE id = :id";
const char* const kSqlExisteFormaPagamento = "SELECT id FROM financeiro.tb003 WHERE id = :id";
const char* const kSqlExcluirFormaPagamento = "DELETE FROM financeiro.tb003 WHERE id = :id";

bool HasText(const json::object& params, const char* name) { return !JStr(params, name).empty(); }

}  // namespace

void TCommandDashboardFinanceiro::ApplyDefaultDateFilter(json::object& params) {
  if (HasText(params, "dataini") || HasText(params, "datafim")) return;
  if (RegisterReadInt(params, "ano", 0) > 0 || RegisterReadInt(params, "mes", 0) >= 1) return;
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  const int ano = local.tm_year + 1900;
  const int mes = local.tm_mon + 1;
  // A member sent as text or as 0 is replaced.
  params["ano"] = ano;
  params["mes"] = mes;
  Logger().Debug(fmt::format("Data padrão aplicada: {}/{}", mes, ano));
}

TServerResponsePtr TCommandDashboardFinanceiro::Execute(const std::string& command, const json::object& params) {
  return RunAction(command, "", [&]() -> TServerResponsePtr {
    Logger().Debug("TCommandDashboardFinanceiro.Execute: " + command);
    for (const auto& member : params)
      Logger().Debug(fmt::format("  {} = {}", std::string(member.key()), JsonToCompact(member.value())));
    json::object request = params;
    ApplyDefaultDateFilter(request);

    const std::string cmd = ToLower(command);
    if (cmd == "financeiro.frmpgtolistar") return ProcessFrmPgtoListar(request);
    if (cmd == "financeiro.frmpgtosalvar") return ProcessFrmPgtoSalvar(request);
    if (cmd == "financeiro.frmpgtoexcluir") return ProcessFrmPgtoExcluir(request);
    return Reply(TRequestStatus::rsInvalidCommand, kMsgComandoNaoReconhecido + command);
  });
}

TServerResponsePtr TCommandDashboardFinanceiro::ProcessFrmPgtoListar(const json::object& params) {
  return RunAction("financeiro.frmpgtolistar",
                   "Erro ao listar formas de pagamento: ", [&] { return DoFrmPgtoListar(params); });
}

TServerResponsePtr TCommandDashboardFinanceiro::ProcessFrmPgtoSalvar(const json::object& params) {
  return RunAction("financeiro.frmpgtosalvar",
                   "Erro ao salvar forma de pagamento: ", [&] { return DoFrmPgtoSalvar(params); });
}

TServerResponsePtr TCommandDashboardFinanceiro::ProcessFrmPgtoExcluir(const json::object& params) {
  return RunAction("financeiro.frmpgtoexcluir",
                   "Erro ao excluir forma de pagamento: ", [&] { return DoFrmPgtoExcluir(params); });
}

TServerResponsePtr TCommandDashboardFinanceiro::DoFrmPgtoListar(const json::object& params) {
  const std::string termo = ParamText(params, "termo");
  json::array rows = termo.empty()
                         ? ExecuteQuery(kSqlListarFormasPagamento)
                         : ExecuteQuery(kSqlListarFormasPagamentoTermo, {"termo", "%" + termo + "%"});
  const int64_t total = static_cast<int64_t>(rows.size());
  auto reply = Reply(TRequestStatus::rsSuccess, CountText("%d forma(s) de pagamento encontrada(s)", total));
  JAdd(reply->Data, "formas", std::move(rows));
  JAdd(reply->Data, "total", total);
  return reply;
}

TServerResponsePtr TCommandDashboardFinanceiro::DoFrmPgtoSalvar(const json::object& params) {
  const std::string nome = ParamText(params, "nome");
  const std::string abv = ParamText(params, "abv");
  if (nome.empty()) return Refusal("Nome é obrigatório");
  if (abv.empty()) return Refusal("Sigla (abv) é obrigatória");
  std::string tipolnc = ParamText(params, "tipolnc");
  if (tipolnc.empty()) tipolnc = "L";
  const std::string tpag = ParamText(params, "tpag");
  // Flags travel as integers; a JSON boolean is not one and reads as the default.
  const bool boleto = RegisterReadInt(params, "boleto", 0) != 0;
  const bool gerafinvnd = RegisterReadInt(params, "gerafinvnd", 1) != 0;
  const bool pdv = RegisterReadInt(params, "pdv", 1) != 0;
  const int32_t id = RegisterReadInt(params, "id", 0);

  TSqlParams values = {"nome",       nome,       "abv", abv, "tipolnc", tipolnc, "boleto", boleto,
                       "gerafinvnd", gerafinvnd, "pdv", pdv, "tpag",    tpag.empty() ? TSqlValue() : TSqlValue(tpag)};
  if (id > 0) {
    values.emplace_back("id");
    values.emplace_back(id);
    const int32_t affected = ExecuteCommand(kSqlAlterarFormaPagamento, values);
    if (affected == 0) return Refusal("Forma de pagamento não encontrada");
    auto reply = Reply(TRequestStatus::rsSuccess, "Forma de pagamento alterada com sucesso");
    JAdd(reply->Data, "id", id);
    JAdd(reply->Data, "afetados", affected);
    LogAudit("financeiro.frmpgtosalvar", params);
    return reply;
  }
  const TSqlValue novo = ExecuteScalar(kSqlInserirFormaPagamento, values);
  const int32_t novoId = novo.IsNull() ? 0 : novo.AsInt();
  if (novoId <= 0) return Refusal("Falha ao cadastrar forma de pagamento");
  auto reply = Reply(TRequestStatus::rsSuccess, "Forma de pagamento cadastrada com sucesso");
  JAdd(reply->Data, "id", novoId);
  LogAudit("financeiro.frmpgtosalvar", params);
  return reply;
}

TServerResponsePtr TCommandDashboardFinanceiro::DoFrmPgtoExcluir(const json::object& params) {
  const int32_t id = RegisterReadInt(params, "id", 0);
  if (id <= 0) return Refusal("ID é obrigatório");
  if (ExecuteQuery(kSqlExisteFormaPagamento, {"id", id}).empty()) return Refusal("Forma de pagamento não encontrada");
  // Titles and sales that still name the method are left to the database's keys.
  if (ExecuteCommand(kSqlExcluirFormaPagamento, {"id", id}) == 0)
    return Refusal("Forma de pagamento não encontrada para exclusão");
  auto reply = Reply(TRequestStatus::rsSuccess, "Forma de pagamento excluída com sucesso");
  JAdd(reply->Data, "id", id);
  LogAudit("financeiro.frmpgtoexcluir", params);
  return reply;
}

}  // namespace velmar
