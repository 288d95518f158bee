// Module "cobrancapix": the command table, the programmes and the customer
// search.

#include "SQLDBComandos/Financeiro/uCommandCobrancaPix.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "uLogger.h"

#include <cmath>

#include <fmt/format.h>

namespace velmar {

namespace {

const char* const kMsgComandoNaoReconhecido = "Comando não reconhecido: ";
const char* const kMsgIdObrigatorio = "ID da cobrança é obrigatório";
const char* const kMsgDiaInvalido = "Dia de vencimento deve ser entre 1 e 28";
// An amount that rounds to no cent cannot be paid through a PIX code.
const char* const kMsgValorSemCentavos = "Valor da cobrança deve ser maior que zero";

// Day 28 exists in every month, February included, so the due date a run builds from the stored
// day is always a real date. Novo and Alterar both check against it.
constexpr int32_t kDiaMaximo = 28;
// Bound as the LIMIT of the customer search. The count in the reply is taken from the rows
// returned, so it stops at 30 even when more customers match.
constexpr int32_t kMaxClientesBusca = 30;

// The customer of a programme: `idfav` holds its code as text; a text that
// is no code matches nobody instead of failing the statement.
const char* const kSqlColunasProgramas =
    "SELECT p.id, p.idfav, p.tipfav, p.vlr, p.diavnc, p.ativo, p.idhistp, p.idccusto, p.idsetor, p.idcnt,"
    " p.obs, p.dtcad,"
    " COALESCE(NULLIF(c.nome, ''), c.nomefnt) AS nome_cliente, COALESCE(c.email, '') AS email"
    " FROM financeiro.tb_cobranca_prog p"
    " LEFT JOIN geral.clientes c ON c.cod = (CASE WHEN p.idfav ~ '^[0-9]{1,9}$' THEN p.idfav::integer END)";

// The three WHERE tails are appended to kSqlColunasProgramas, so each has to start with a space.
// The id settles the order of programmes whose customers share a name or have none.
const char* const kSqlListarTodos =
    " WHERE p.idemp = :idemp"
    " ORDER BY nome_cliente, p.id";
const char* const kSqlListarPorAtivo =
    " WHERE p.idemp = :idemp"
    " AND p.ativo = :ativo"
    " ORDER BY nome_cliente, p.id";
// With the company in the condition, an id of another company finds no row and is answered like
// one that does not exist.
const char* const kSqlObterPrograma =
    " WHERE p.idemp = :idemp"
    " AND p.id = :id";

// The amount is bound as a whole number of ten-thousandths and divided here, so 12.5 travels as
// 125000 and no floating-point value is bound. A new programme starts active.
const char* const kSqlInserirPrograma =
    "INSERT INTO financeiro.tb_cobranca_prog"
    " (idemp, idfav, tipfav, vlr, diavnc, idhistp, idccusto, idsetor, idcnt, obs, ativo)"
    " VALUES (:idemp, :idfav, :tipfav, CAST(:vlr AS bigint) / 10000.0, :diavnc, :idhistp, :idccusto, :idsetor,"
    " :idcnt, :obs, 'S')"
    " RETURNING id";

// A value that is not given (0 or less, empty text) keeps the stored one.
const char* const kSqlAlterarPrograma =
    "UPDATE financeiro.tb_cobranca_prog SET"
    " vlr = CASE WHEN CAST(:vlr AS bigint) > 0 THEN CAST(:vlr AS bigint) / 10000.0 ELSE vlr END,"
    " diavnc = CASE WHEN CAST(:diavnc AS integer) > 0 THEN CAST(:diavnc AS integer) ELSE diavnc END,"
    " idhistp = COALESCE(NULLIF(CAST(:idhistp AS text), ''), idhistp),"
    " idccusto = COALESCE(NULLIF(CAST(:idccusto AS text), ''), idccusto),"
    " idsetor = COALESCE(NULLIF(CAST(:idsetor AS text), ''), idsetor),"
    " idcnt = COALESCE(NULLIF(CAST(:idcnt AS text), ''), idcnt),"
    " obs = COALESCE(NULLIF(CAST(:obs AS text), ''), obs)"
    " WHERE id = :id"
    " AND idemp = :idemp";

// PostgreSQL counts matched rows, not changed ones, so activating a programme that is already
// active still counts 1 and succeeds.
const char* const kSqlMudarAtivo =
    "UPDATE financeiro.tb_cobranca_prog SET ativo = :ativo"
    " WHERE id = :id"
    " AND idemp = :idemp";

// The company is checked through the programme. For another company's programme the count is 0 and
// the delete that follows matches nothing, so Excluir answers "not found" and does not reveal that
// a history exists.
const char* const kSqlContarHistoricoPrograma =
    "SELECT COUNT(*)"
    " FROM financeiro.tb_cobranca_pix h"
    " JOIN financeiro.tb_cobranca_prog p ON p.id = h.id_prog"
    " WHERE h.id_prog = :id"
    " AND p.idemp = :idemp";

// History written between the count and the delete keeps the programme.
const char* const kSqlExcluirPrograma =
    "DELETE FROM financeiro.tb_cobranca_prog p"
    " WHERE p.id = :id"
    " AND p.idemp = :idemp"
    " AND NOT EXISTS (SELECT 1 FROM financeiro.tb_cobranca_pix h WHERE h.id_prog = p.id)";

// Customers of the session company and the shared ones, as the customer
// register shows them.
const char* const kSqlBuscarClientes =
    "SELECT cod AS id, stafisjrd AS tipfav, COALESCE(NULLIF(nome, ''), nomefnt) AS nome,"
    " COALESCE(email, '') AS email"
    " FROM geral.clientes"
    " WHERE ativo = TRUE"
    " AND (codemp = :idemp OR cmpemp = TRUE)"
    " AND (CAST(:busca AS text) = '' OR nome ILIKE :padrao OR nomefnt ILIKE :padrao)"
    " ORDER BY 3, cod"
    " LIMIT :limite";

// "vlr" as a JSON number in ten-thousandths; anything else is 0.
TValor4 ParamValor(const json::object& params) {
  // 12.5 gives 125000, and 0.00004 gives 0 because only four decimals are kept. Novo refuses a
  // result of 0 or less, while Alterar takes it as "keep the stored amount".
  const double v = JFloat(params, "vlr", 0.0);
  // NaN and infinity have no defined result in llround, so they leave before the rounding.
  if (!std::isfinite(v)) return 0;
  // Far beyond what the column holds: the database refuses it.
  constexpr double kLimite = 1e14;
  // The clamp has to come before the multiplication: 1e14 * 10000 is 1e18, which still fits in 64
  // bits (about 9.2e18). A larger product would be out of llround's range.
  return std::llround(std::fmax(-kLimite, std::fmin(kLimite, v)) * 10000.0);
}

}  // namespace

// Looks the command up in a fixed table and runs its handler. A new command needs a row here and a
// member function with the same signature as the others.
TServerResponsePtr TCommandCobrancaPix::Execute(const std::string& command, const json::object& params) {
  Logger().Debug("TCommandCobrancaPix.Execute: " + LogValue(command));
  using T = TCommandCobrancaPix;
  // Each row joins the full command name, its handler and the opening of the text for a failure.
  // The table sits inside the member function because the handlers are private.
  static constexpr TAction<T> kAcoes[] = {
      {"cobrancapix.listar", &T::Listar, "Erro ao listar cobranças: "},
      {"cobrancapix.obter", &T::Obter, "Erro ao obter cobrança: "},
      {"cobrancapix.novo", &T::Novo, "Erro ao cadastrar cobrança: "},
      {"cobrancapix.alterar", &T::Alterar, "Erro ao alterar cobrança: "},
      {"cobrancapix.ativar", &T::Ativar, "Erro ao ativar cobrança: "},
      {"cobrancapix.desativar", &T::Desativar, "Erro ao desativar cobrança: "},
      {"cobrancapix.excluir", &T::Excluir, "Erro ao excluir cobrança: "},
      {"cobrancapix.processar", &T::Processar, "Erro ao processar cobranças: "},
      {"cobrancapix.historico", &T::Historico, "Erro ao consultar histórico: "},
      {"cobrancapix.reenviar", &T::Reenviar, "Erro ao reenviar: "},
      {"cobrancapix.excluirhistorico", &T::ExcluirHistorico, "Erro ao excluir histórico: "},
      {"cobrancapix.buscarcliente", &T::BuscarCliente, "Erro ao buscar clientes: "},
  };
  // A null answer means that no row matched, so only then is the command reported as invalid. A
  // handler's own refusal is not null and is returned as it is.
  if (TServerResponsePtr r = Dispatch(command, params, kAcoes)) return r;
  Logger().Warning("Comando inválido em cobrancapix: " + LogValue(command));
  return Reply(TRequestStatus::rsInvalidCommand, kMsgComandoNaoReconhecido + command);
}

TServerResponsePtr TCommandCobrancaPix::Listar(const json::object& params) {
  // "T" all, "S" active, any other value starting with N, S or T paused.
  std::string ativo = ToUpper(ParamText(params, "ativo"));
  // Only the first letter is tested. An empty or unknown value such as "X" becomes "S", while
  // "NAO" stays as it is and ends in the paused list, since it equals neither "T" nor "S".
  if (ativo.empty() || (ativo[0] != 'N' && ativo[0] != 'S' && ativo[0] != 'T')) ativo.assign(1, 'S');
  TRowListPtr rows;
  if (ativo == "T") {
    rows = ExecuteRows(std::string(kSqlColunasProgramas) + kSqlListarTodos, {"idemp", CurrentCompanyID});
  } else {
    rows = ExecuteRows(std::string(kSqlColunasProgramas) + kSqlListarPorAtivo,
                       {"idemp", CurrentCompanyID, "ativo", ativo == "S" ? "S" : "N"});
  }
  // Counted in a statement of its own: the order in which arguments are evaluated is not fixed, so
  // counting inside the call could read rows that were already moved away.
  const int64_t total = RowCount(rows);
  return ListReply(CountText("%d cobrança(s) encontrada(s)", total), std::move(rows));
}

TServerResponsePtr TCommandCobrancaPix::Obter(const json::object& params) {
  const int32_t id = ParamInt(params, "id");
  if (id <= 0) return Refusal(kMsgIdObrigatorio);
  json::array rows =
      ExecuteQuery(std::string(kSqlColunasProgramas) + kSqlObterPrograma, {"idemp", CurrentCompanyID, "id", id});
  if (rows.empty()) return Refusal("Configuração de cobrança não encontrada");
  json::object data;
  JAdd(data, "cobranca", std::move(rows[0]));
  return Ok("Cobrança obtida com sucesso", std::move(data));
}

TServerResponsePtr TCommandCobrancaPix::Novo(const json::object& params) {
  TServerResponse refused(TRequestStatus::rsError, "");
  int32_t idemp = 0;
  // Novo takes the company from the request through RequestCompany, unlike the other handlers
  // here, which use CurrentCompanyID. On failure only the message is carried over into a new
  // refusal.
  if (!RequestCompany(params, "idemp", refused, idemp)) return Refusal(refused.Message);
  const std::string idfav = ParamText(params, "idfav");
  const std::string tipfav = ParamText(params, "tipfav");
  // Nothing is returned to test here, so the handler relies on ValidateRequired raising to stop
  // the insert when the customer or its type is blank.
  ValidateRequired(idfav, "ID do Cliente (idfav)");
  ValidateRequired(tipfav, "Tipo do favorecido (tipfav)");
  const TValor4 vlr = ParamValor(params);
  const int32_t diavnc = ParamInt(params, "diavnc");
  if (vlr <= 0) return Refusal("Valor deve ser maior que zero");
  // The amount has four decimals but is paid in cents. 0.004 is 40 ten-thousandths, passes the
  // test above and rounds to 0 cents, so it is refused here; 0.005 rounds up to 1 cent and is
  // accepted.
  if (Centavos(vlr) <= 0) return Refusal(kMsgValorSemCentavos);
  if (diavnc < 1 || diavnc > kDiaMaximo) return Refusal(kMsgDiaInvalido);

  // clang-format off
  const int32_t id = ExecuteScalar(kSqlInserirPrograma,
                                   {"idemp", idemp, "idfav", idfav, "tipfav", tipfav, "vlr", vlr, "diavnc", diavnc,
                                    "idhistp", ParamText(params, "idhistp"), "idccusto", ParamText(params, "idccusto"),
                                    "idsetor", ParamText(params, "idsetor"), "idcnt", ParamText(params, "idcnt"),
                                    "obs", ParamText(params, "obs")})
                         // clang-format on
                         .AsInt();
  // The id comes from the RETURNING clause. The audit entry is written after this test, so a
  // failed insert leaves none.
  if (id <= 0) return Refusal("Falha ao cadastrar configuração de cobrança");
  LogAudit("cobrancapix.novo", params);
  json::object data;
  JAdd(data, "id", id);
  return Ok("Cobrança cadastrada com sucesso", std::move(data));
}

// A partial update: fields left out of the request reach the statement as 0 or empty text and keep
// their stored values. It follows that a text such as obs can be replaced here but not emptied.
TServerResponsePtr TCommandCobrancaPix::Alterar(const json::object& params) {
  const int32_t id = ParamInt(params, "id");
  if (id <= 0) return Refusal(kMsgIdObrigatorio);
  const int32_t diavnc = ParamInt(params, "diavnc");
  // Only the upper limit is tested, because 0 or less means that no day was given. Novo has to
  // test both ends, as it has no stored day to fall back on.
  if (diavnc > kDiaMaximo) return Refusal(kMsgDiaInvalido);
  const TValor4 vlr = ParamValor(params);
  // An amount of 0 or less passes and keeps the stored one. A positive one below half a cent would
  // overwrite it with something no PIX code can charge, so it is refused.
  if (vlr > 0 && Centavos(vlr) <= 0) return Refusal(kMsgValorSemCentavos);
  // clang-format off
  const int32_t n = ExecuteCommand(
      kSqlAlterarPrograma,
      {"vlr", vlr, "diavnc", diavnc, "idhistp", ParamText(params, "idhistp"), "idccusto",
       ParamText(params, "idccusto"), "idsetor", ParamText(params, "idsetor"), "idcnt", ParamText(params, "idcnt"),
       "obs", ParamText(params, "obs"), "id", id, "idemp", CurrentCompanyID});
  // clang-format on
  if (n == 0) return Refusal("Cobrança não encontrada para alteração");
  LogAudit("cobrancapix.alterar", params);
  json::object data;
  JAdd(data, "id", id);
  return Ok("Cobrança alterada com sucesso", std::move(data));
}

TServerResponsePtr TCommandCobrancaPix::Ativar(const json::object& params) { return MudarAtivo(params, true); }

TServerResponsePtr TCommandCobrancaPix::Desativar(const json::object& params) { return MudarAtivo(params, false); }

// Shared body of Ativar and Desativar; the flag selects the stored letter, the audit name and the
// reply. Pausing takes the programme out of later runs but keeps its history.
TServerResponsePtr TCommandCobrancaPix::MudarAtivo(const json::object& params, bool ativo) {
  const char* const acao = ativo ? "cobrancapix.ativar" : "cobrancapix.desativar";
  const int32_t id = ParamInt(params, "id");
  if (id <= 0) return Refusal(kMsgIdObrigatorio);
  const int32_t n = ExecuteCommand(kSqlMudarAtivo, {"ativo", ativo ? "S" : "N", "id", id, "idemp", CurrentCompanyID});
  if (n == 0) return Refusal("Cobrança não encontrada");
  LogAudit(acao, params);
  return Ok(ativo ? "Cobrança ativada com sucesso" : "Cobrança desativada com sucesso");
}

TServerResponsePtr TCommandCobrancaPix::Excluir(const json::object& params) {
  const int32_t id = ParamInt(params, "id");
  if (id <= 0) return Refusal(kMsgIdObrigatorio);
  // Counted first so that the user learns how many sends block the deletion and is pointed to
  // pausing instead. The delete repeats the condition and is what actually protects the history.
  const int64_t envios = ExecuteScalar(kSqlContarHistoricoPrograma, {"id", id, "idemp", CurrentCompanyID}).AsInt64();
  if (envios > 0)
    return Refusal(CountText(
        "Não é possível excluir: existem %d envio(s) no histórico. Use cobrancapix.desativar para pausar.", envios));
  // No deleted row means that the id is not one of this company's programmes, or that a send was
  // recorded after the count.
  if (ExecuteCommand(kSqlExcluirPrograma, {"id", id, "idemp", CurrentCompanyID}) == 0)
    return Refusal("Cobrança não encontrada para exclusão");
  LogAudit("cobrancapix.excluir", params);
  return Ok("Cobrança excluída com sucesso");
}

TServerResponsePtr TCommandCobrancaPix::BuscarCliente(const json::object& params) {
  // The text is bound twice: as typed, so that the statement can tell an empty search and skip the
  // name filter, and between "%" signs to match any part of either name.
  const std::string busca = ParamText(params, "busca");
  // clang-format off
  TRowListPtr rows = ExecuteRows(kSqlBuscarClientes, {"idemp", CurrentCompanyID, "busca", busca, "padrao",
                                                      "%" + busca + "%", "limite", kMaxClientesBusca});
  // clang-format on
  const int64_t total = RowCount(rows);
  return ListReply(CountText("%d cliente(s) encontrado(s)", total), std::move(rows));
}

}  // namespace velmar
