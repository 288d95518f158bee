/*
 * Reads, lists and saves a company's tax settings for one month. Execute looks the command name up
 * in a table and runs the matching Process method; an unknown name gets a refusal. Obter and
 * Salvar first turn the request's month into date text through CompetenciaDaRequisicao; Salvar
 * then derives the month's last day, checks the values and writes both tables in one statement.
 * The queries are bound to CurrentCompanyID, not to a company named in params. Bad input raises
 * std::runtime_error with a message meant for the user.
 */
#include "SQLDBComandos/Fiscal/uCommandTributacaoMensal.h"

#include "Core/uPlatform.h"
#include "Core/uValueConverter.h"

#include <fmt/format.h>

#include <charconv>
#include <stdexcept>

namespace velmar {

namespace {

const char* const kMsgCompetenciaInvalida = "Competência inválida. Informe no formato AAAA-MM";

// The WHERE compares a whole date, so the parameter must be full `yyyy-mm-dd` text: the cast
// rejects a bare `yyyy-mm`.
const char* const kSqlObterConfiguracao =
    "SELECT id, idemp, to_char(competencia, 'YYYY-MM') AS competencia,"
    " aliquota_efetiva_simples, percentual_iss, regime_retencao,"
    " to_char(validade_inicial, 'YYYY-MM-DD') AS validade_inicial,"
    " to_char(validade_final, 'YYYY-MM-DD') AS validade_final,"
    " fonte, observacao, criado_por,"
    " to_char(criado_em, 'YYYY-MM-DD HH24:MI:SS') AS criado_em, atualizado_por,"
    " to_char(atualizado_em, 'YYYY-MM-DD HH24:MI:SS') AS atualizado_em"
    " FROM fiscal.config_tributaria_mensal"
    " WHERE idemp = :idemp AND competencia = CAST(:competencia AS date)";

// The newest 36 rows of one company. PostgreSQL sorts by the output name competencia, which is
// `YYYY-MM` text here; with the year first, text order is also date order.
const char* const kSqlListarConfiguracoes =
    "SELECT id, to_char(competencia, 'YYYY-MM') AS competencia,"
    " aliquota_efetiva_simples, percentual_iss, regime_retencao,"
    " to_char(validade_inicial, 'YYYY-MM-DD') AS validade_inicial,"
    " to_char(validade_final, 'YYYY-MM-DD') AS validade_final,"
    " fonte, observacao,"
    " to_char(atualizado_em, 'YYYY-MM-DD HH24:MI:SS') AS atualizado_em"
    " FROM fiscal.config_tributaria_mensal"
    " WHERE idemp = :idemp"
    " ORDER BY competencia DESC"
    " LIMIT 36";

// The month's row and its history row in one statement: a save is never
// stored without its trace.
const char* const kSqlSalvarConfiguracao =
    "WITH salvo AS ("
    " INSERT INTO fiscal.config_tributaria_mensal"
    " (idemp, competencia, aliquota_efetiva_simples, percentual_iss, regime_retencao,"
    " validade_inicial, validade_final, fonte, observacao, criado_por, atualizado_por)"
    " VALUES (:idemp, CAST(:competencia AS date), :simples, :iss, :regime,"
    " CAST(:validade_inicial AS date), CAST(:validade_final AS date), :fonte, :observacao, :usuario, :usuario)"
    " ON CONFLICT (idemp, competencia) DO UPDATE"
    " SET aliquota_efetiva_simples = EXCLUDED.aliquota_efetiva_simples,"
    " percentual_iss = EXCLUDED.percentual_iss,"
    " regime_retencao = EXCLUDED.regime_retencao,"
    " validade_inicial = EXCLUDED.validade_inicial,"
    " validade_final = EXCLUDED.validade_final,"
    " fonte = EXCLUDED.fonte,"
    " observacao = EXCLUDED.observacao,"
    " atualizado_por = EXCLUDED.atualizado_por,"
    " atualizado_em = CURRENT_TIMESTAMP"
    " RETURNING id, idemp, competencia, aliquota_efetiva_simples, percentual_iss, regime_retencao,"
    " validade_inicial, validade_final, fonte, observacao)"
    " INSERT INTO fiscal.config_tributaria_mensal_historico"
    " (config_id, idemp, competencia, aliquota_efetiva_simples, percentual_iss, regime_retencao,"
    " validade_inicial, validade_final, fonte, observacao, alterado_por)"
    " SELECT id, idemp, competencia, aliquota_efetiva_simples, percentual_iss, regime_retencao,"
    " validade_inicial, validade_final, fonte, observacao, :usuario"
    " FROM salvo";

// Kept in upper case because ProcessSalvar upper-cases the request's text before the check. A new
// regime must be added here, or saves that use it are refused.
const char* const kRegimes[] = {"NAO_RETER", "RETER_TOMADOR", "RETER_INTERMEDIARIO"};

int NumeroDaCompetencia(std::string_view text) {
  int out = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars stops at the first character that is no digit and still reports success, so the end
  // pointer is checked too: `0a` parses as 0 but leaves p before the `a` and is refused.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size())
    throw std::runtime_error(fmt::format("'{}' não é um número válido na competência", text));
  return out;
}

bool RegimeValido(const std::string& regime) {
  for (const char* r : kRegimes)
    if (regime == r) return true;
  return false;
}

// The session's user, or NULL for a session without one.
TSqlValue UsuarioOuNulo(int32_t user) { return user > 0 ? TSqlValue(user) : TSqlValue(); }

}  // namespace

std::string CompetenciaDaRequisicao(const json::object& params) {
  std::string c = ParamText(params, "competencia");
  if (c.empty()) c = FormatNow("yyyy-mm");
  // A bare month becomes its first day: `2024-05` has 7 characters and turns into `2024-05-01`.
  if (c.size() == 7) c += "-01";
  // The size test comes first, so indexes 4 and 7 lie within the text. Only the shape is checked
  // here; digits and month range are left to UltimoDiaDaCompetencia when saving and to the
  // database's cast when reading.
  if (c.size() != 10 || c[4] != '-' || c[7] != '-') throw std::runtime_error(kMsgCompetenciaInvalida);
  return c;
}

// Expects text shaped by CompetenciaDaRequisicao, as it reads the year at offset 0 and the month
// at offset 5. The day part plays no role in the result.
std::string UltimoDiaDaCompetencia(const std::string& competencia) {
  const int ano = NumeroDaCompetencia(std::string_view(competencia).substr(0, 4));
  const int mes = NumeroDaCompetencia(std::string_view(competencia).substr(5, 2));
  // Must come before the table lookup, where mes - 1 is the index: month 13 would read past the
  // twelve entries and month 0 before them.
  if (mes < 1 || mes > 12) throw std::runtime_error(fmt::format("Mês inválido na competência: {}", mes));
  static const int kDias[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2024 divides by 4 and not by 100, so its February has 29 days; 1900 divides by 100 but not by
  // 400 and has 28; 2000 divides by 400 and has 29.
  const bool bissexto = (ano % 4 == 0 && ano % 100 != 0) || ano % 400 == 0;
  const int dia = mes == 2 && bissexto ? 29 : kDias[mes - 1];
  return fmt::format("{:04d}-{:02d}-{:02d}", ano, mes, dia);
}

TServerResponsePtr TCommandTributacaoMensal::Execute(const std::string& command, const json::object& params) {
  static constexpr TAction<TCommandTributacaoMensal> kAcoes[] = {
      {"tributacaomensal.obter", &TCommandTributacaoMensal::ProcessObter},
      {"tributacaomensal.listar", &TCommandTributacaoMensal::ProcessListar},
      {"tributacaomensal.salvar", &TCommandTributacaoMensal::ProcessSalvar},
  };
  // A failure reaches the command processor, which answers it.
  if (const auto* a = FindAction(kAcoes, command)) return (this->*a->Body)(params);
  return Refusal("Comando não reconhecido: " + command, TRequestStatus::rsInvalidCommand);
}

TServerResponsePtr TCommandTributacaoMensal::ProcessObter(const json::object& params) {
  const std::string competencia = CompetenciaDaRequisicao(params);
  json::array rows = ExecuteQuery(kSqlObterConfiguracao, {"idemp", CurrentCompanyID, "competencia", competencia});
  // A month without a row is a normal answer, not an error; the client tells the two cases apart
  // by status_config.
  if (rows.empty())
    return Ok("Configuração tributária não informada para esta competência", {{"status_config", "DESATUALIZADA"},
                                                                              {"competencia", competencia.substr(0, 7)},
                                                                              {"primeira_nfse_pendente", true}});
  // The save's ON CONFLICT needs a unique key on company and competencia, so at most one row can
  // match and front() is the whole result.
  return Ok("Configuração tributária encontrada", {{"config", rows.front()}, {"status_config", "ATUALIZADA"}});
}

TServerResponsePtr TCommandTributacaoMensal::ProcessListar(const json::object& /*params*/) {
  auto reply = Ok("Histórico mensal carregado");
  reply->AddWireMember("items", ExecuteRows(kSqlListarConfiguracoes, {"idemp", CurrentCompanyID}));
  return reply;
}

// Fills in what the request leaves out, checks the values, then writes. Saving the same date again
// updates its row but keeps criado_por, which the SET list leaves out, and adds one more history
// row copied from what was stored.
TServerResponsePtr TCommandTributacaoMensal::ProcessSalvar(const json::object& params) {
  const std::string competencia = CompetenciaDaRequisicao(params);
  // Computed even when validade_final is sent, because this call also refuses a month such as 13
  // before anything is written.
  const std::string ultimoDia = UltimoDiaDaCompetencia(competencia);
  std::string validadeInicial = ParamText(params, "validade_inicial");
  // Without dates in the request the settings cover the entire month: for `2024-02`, from
  // 2024-02-01 to 2024-02-29.
  if (validadeInicial.empty()) validadeInicial = competencia;
  std::string validadeFinal = ParamText(params, "validade_final");
  if (validadeFinal.empty()) validadeFinal = ultimoDia;
  const std::string regime = ToUpper(ParamText(params, "regime_retencao", "NAO_RETER"));
  const std::string fonte = ParamText(params, "fonte");
  const std::string observacao = ParamText(params, "observacao");
  // The fallback -1 lies outside the accepted 0 to 100, so a rate that falls back to it is refused
  // instead of being stored as zero. A rate sent as 0 passes.
  const double simples = TValueConverter::JsonToFloat(params.if_contains("aliquota_efetiva_simples"), -1);
  const double iss = TValueConverter::JsonToFloat(params.if_contains("percentual_iss"), -1);

  if (simples < 0 || simples > 100) throw std::runtime_error("Alíquota efetiva do Simples inválida");
  if (iss < 0 || iss > 100) throw std::runtime_error("Percentual de ISS inválido");
  if (fonte.empty()) throw std::runtime_error("Informe a fonte da configuração, por exemplo: Contabilidade");
  if (!RegimeValido(regime)) throw std::runtime_error("Regime de retenção inválido");

  // clang-format off
  const TSqlParams values{"idemp", CurrentCompanyID, "competencia", competencia, "simples", simples, "iss", iss,
                          "regime", regime, "validade_inicial", validadeInicial, "validade_final", validadeFinal,
                          "fonte", fonte, "observacao", observacao, "usuario", UsuarioOuNulo(CurrentUserID)};
  // clang-format on
  ExecuteCommand(kSqlSalvarConfiguracao, values);
  return Ok("Configuração tributária mensal salva", {{"competencia", competencia.substr(0, 7)}});
}

}  // namespace velmar
