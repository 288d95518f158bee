/*
 * Keeps each company's PIX receiving data and mail account in one row of config.pix_configuracao,
 * and sends a test message through that account. Execute picks Obter, Salvar or Testar from a
 * table. Obter returns the password blank, so Salvar has to tell a blank or masked password from a
 * new one and keep the stored value in the first case. Testar works from the stored row rather
 * than from the request, so settings must be saved before they can be tested. Salvar and Testar
 * ask for administration rights; Obter checks only the company.
 */
#include "SQLDBComandos/Financeiro/uCommandPixConfig.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Financeiro/uCommandCobrancaPix.h"
#include "SQLDBComandos/Sistema/uEnvioEmail.h"
#include "SQLDBComandos/uPermissaoConfig.h"
#include "uLogger.h"

#include <stdexcept>

#include <fmt/format.h>

namespace velmar {

namespace {

const char* const kMsgComandoNaoReconhecido = "Comando não reconhecido: ";
const char* const kMsgNomeTitularSemTexto = "Nome do titular PIX deve conter letras ou números";
const char* const kMsgCidadeSemTexto = "Cidade do PIX deve conter letras ou números";

// The limits come from the class that handles the PIX charges, so the text stored here and the
// text checked for the code are cut to the same lengths.
constexpr size_t kMaxNomeTitular = TCommandCobrancaPix::kMaxNomeEmv;
constexpr size_t kMaxCidade = TCommandCobrancaPix::kMaxCidadeEmv;
// The usual mail submission port, taken when the port is absent, zero or negative, both on saving
// and on testing.
constexpr int32_t kPortaPadrao = 587;

// The whole row, the password always empty.
const char* const kSqlObterConfig =
    "SELECT id, idemp, pix_chave, pix_nome_titular, pix_cidade, smtp_host, smtp_porta, smtp_usuario,"
    " CAST('' AS text) AS smtp_senha, smtp_ssl, smtp_remet_nome, smtp_remet_email"
    " FROM config.pix_configuracao"
    " WHERE idemp = :idemp"
    " LIMIT 1";
// Two first reads at the same moment may both get here; DO NOTHING lets the second pass without an
// error. It depends on a unique constraint on idemp, as does the upsert below.
const char* const kSqlCriarConfig =
    "INSERT INTO config.pix_configuracao (idemp) VALUES (:idemp)"
    " ON CONFLICT (idemp) DO NOTHING";

// `manter_senha` keeps the stored password (a new row gets an empty one).
const char* const kSqlSalvarConfig =
    "INSERT INTO config.pix_configuracao"
    " (idemp, pix_chave, pix_nome_titular, pix_cidade, smtp_host, smtp_porta, smtp_usuario, smtp_senha, smtp_ssl,"
    " smtp_remet_nome, smtp_remet_email)"
    " VALUES (:idemp, :pix_chave, :pix_nome_titular, :pix_cidade, :smtp_host, :smtp_porta, :smtp_usuario,"
    " :smtp_senha, :smtp_ssl, :smtp_remet_nome, :smtp_remet_email)"
    " ON CONFLICT (idemp) DO UPDATE SET"
    " pix_chave = EXCLUDED.pix_chave, pix_nome_titular = EXCLUDED.pix_nome_titular,"
    " pix_cidade = EXCLUDED.pix_cidade, smtp_host = EXCLUDED.smtp_host, smtp_porta = EXCLUDED.smtp_porta,"
    " smtp_usuario = EXCLUDED.smtp_usuario,"
    " smtp_senha = CASE WHEN CAST(:manter_senha AS boolean) THEN config.pix_configuracao.smtp_senha"
    " ELSE EXCLUDED.smtp_senha END,"
    " smtp_ssl = EXCLUDED.smtp_ssl, smtp_remet_nome = EXCLUDED.smtp_remet_nome,"
    " smtp_remet_email = EXCLUDED.smtp_remet_email";

// Unlike kSqlObterConfig, this returns the real password, so its row is for sending mail and must
// not be copied into a reply.
const char* const kSqlLerSmtp =
    "SELECT smtp_host, smtp_porta, smtp_usuario, smtp_senha, smtp_remet_nome, smtp_remet_email"
    " FROM config.pix_configuracao"
    " WHERE idemp = :idemp"
    " LIMIT 1";

}  // namespace

// Tells whether a password field holds no new password. Masks are stripped from the front one by
// one: "***" is used up and gives true, while "**a" stops at the a and gives false. Empty counts
// as masked because Obter delivers the password empty, and a form sent back untouched must not
// wipe it.
bool TCommandPixConfig::SenhaMascarada(std::string_view senha) {
  if (senha.empty()) return true;
  static constexpr std::string_view kPonto = "•";
  while (!senha.empty()) {
    if (senha.front() == '*')
      senha.remove_prefix(1);
    else if (senha.starts_with(kPonto))
      senha.remove_prefix(kPonto.size());
    else
      return false;
  }
  return true;
}

TServerResponsePtr TCommandPixConfig::Execute(const std::string& command, const json::object& params) {
  Logger().Debug("TCommandPixConfig.Execute: " + LogValue(command));
  static constexpr TAction<TCommandPixConfig> kAcoes[] = {
      {"pixconfig.obter", &TCommandPixConfig::Obter, "Erro ao obter configuração PIX: "},
      {"pixconfig.salvar", &TCommandPixConfig::Salvar, "Erro ao salvar configuração PIX: "},
      {"pixconfig.testar", &TCommandPixConfig::Testar, "Erro ao testar configuração: "},
  };
  // A null result means that no entry of the table matched, and only then is the command reported
  // as unknown.
  if (TServerResponsePtr r = Dispatch(command, params, kAcoes)) return r;

  Logger().Warning("Comando inválido em pixconfig: " + LogValue(command));
  return Reply(TRequestStatus::rsInvalidCommand, kMsgComandoNaoReconhecido + command);
}

TServerResponsePtr TCommandPixConfig::Obter(const json::object& params) {
  // The reply exists before the company check because RequestCompany writes its refusal into it;
  // the early return then delivers that refusal instead of the success text.
  auto reply = Ok("Configuração obtida com sucesso");
  int32_t idemp = 0;
  if (!RequestCompany(params, "idemp", *reply, idemp)) return reply;
  Logger().Debug(fmt::format("pixconfig.obter | idemp={}", idemp));
  json::array rows = ExecuteQuery(kSqlObterConfig, {"idemp", idemp});
  // A company without a row gets one on its first read. The second query is needed to pick up the
  // id and the column defaults the database filled in.
  if (rows.empty()) {
    ExecuteCommand(kSqlCriarConfig, {"idemp", idemp});
    rows = ExecuteQuery(kSqlObterConfig, {"idemp", idemp});
  }
  if (rows.empty()) return Refusal("Não foi possível criar/obter configuração");
  // The row can go out whole, because the query has already replaced the password with an empty
  // text.
  JAdd(reply->Data, "config", std::move(rows[0]));
  Logger().Debug("pixconfig.obter concluído");
  return reply;
}

TServerResponsePtr TCommandPixConfig::Salvar(const json::object& params) {
  if (!SessaoPodeAdministrar(*this, CurrentUserID)) return Refusal(kMsgSemPermissaoOperacao);
  auto reply = Ok("Configuração salva com sucesso");
  int32_t idemp = 0;
  if (!RequestCompany(params, "idemp", *reply, idemp)) return reply;

  std::string erroChave;
  // A rejected key is reported through erroChave, so that has to be tested before the returned key
  // is used.
  const std::string chave = TCommandCobrancaPix::NormalizarChavePix(ParamText(params, "pix_chave"), erroChave);
  if (!erroChave.empty()) return Refusal(erroChave);
  // Name and city go into the PIX code as ASCII; one that leaves nothing
  // (blank, emoji only) would give the code an empty field payers' apps refuse.
  const std::string nome(Utf8Left(ParamText(params, "pix_nome_titular"), kMaxNomeTitular));
  const std::string cidade(Utf8Left(ParamText(params, "pix_cidade"), kMaxCidade));
  // Without a key, an empty name or city is accepted, so a company can store its mail account
  // alone. Once a key is present both are checked, and a value that was filled in is checked even
  // without one: a name of emoji only is refused in either case.
  const auto semTexto = [&](const std::string& v, size_t max) {
    return (!chave.empty() || !v.empty()) && TCommandCobrancaPix::SemTextoEmv(v, max);
  };
  if (semTexto(nome, kMaxNomeTitular)) return Refusal(kMsgNomeTitularSemTexto);
  if (semTexto(cidade, kMaxCidade)) return Refusal(kMsgCidadeSemTexto);
  const std::string host = ParamText(params, "smtp_host");
  int32_t porta = GetIntField(params, "smtp_porta", kPortaPadrao);
  if (porta <= 0) porta = kPortaPadrao;
  const std::string senha = ParamText(params, "smtp_senha");
  // Decides two bound values that must agree: when true, smtp_senha goes in empty and manter_senha
  // makes the update keep the stored one. Passing the mask itself would store it as the password
  // of a new row.
  const bool manterSenha = SenhaMascarada(senha);
  Logger().Debug(
      fmt::format("pixconfig.salvar | idemp={} | smtp_host={} | pix_chave={}", idemp, LogValue(host), LogValue(chave)));

  // clang-format off
  const int32_t afetados = ExecuteCommand(
      kSqlSalvarConfig,
      {"idemp", idemp, "pix_chave", chave, "pix_nome_titular", nome, "pix_cidade", cidade, "smtp_host", host,
       "smtp_porta", porta,
       "smtp_usuario", ParamText(params, "smtp_usuario"), "smtp_senha", manterSenha ? std::string() : senha,
       "smtp_ssl", JBool(params, "smtp_ssl", true), "smtp_remet_nome", ParamText(params, "smtp_remet_nome"),
       "smtp_remet_email", ParamText(params, "smtp_remet_email"), "manter_senha", manterSenha});
  // clang-format on
  LogAudit("pixconfig.salvar", params);
  Logger().Info(fmt::format("pixconfig.salvar | idemp={} | smtp_host={}", idemp, LogValue(host)));
  // The upsert touches one row whether it inserts or updates, so 1 does not tell the two apart.
  JAdd(reply->Data, "afetados", afetados);
  return reply;
}

TServerResponsePtr TCommandPixConfig::Testar(const json::object& params) {
  // A message through the company's mail account, to any address.
  if (!SessaoPodeAdministrar(*this, CurrentUserID)) return Refusal(kMsgSemPermissaoOperacao);
  // Read before the reply is built, because the success text contains the address.
  const std::string destino = ParamText(params, "email_destino");
  if (destino.empty()) return Refusal("Informe o email de destino para o teste");
  auto reply = Ok("Email de teste enviado com sucesso para " + destino);
  int32_t idemp = 0;
  if (!RequestCompany(params, "idemp", *reply, idemp)) return reply;
  Logger().Debug(fmt::format("pixconfig.testar | idemp={} | dest={}", idemp, LogValue(destino)));

  // Values typed in the form but not yet saved play no part in the test.
  const json::array rows = ExecuteQuery(kSqlLerSmtp, {"idemp", idemp});
  if (rows.empty()) return Refusal("Configuração SMTP não encontrada. Salve primeiro.");
  const json::object& row = rows[0].as_object();
  TConfigSMTP smtp;
  smtp.Host = JStr(row, "smtp_host");
  smtp.Porta = GetIntField(row, "smtp_porta", kPortaPadrao);
  // A stored port of zero or less is replaced here too, so the test does not rely on Salvar having
  // corrected it.
  if (smtp.Porta <= 0) smtp.Porta = kPortaPadrao;
  smtp.Usuario = JStr(row, "smtp_usuario");
  smtp.Senha = JStr(row, "smtp_senha");
  smtp.RemetNome = JStr(row, "smtp_remet_nome");
  if (smtp.RemetNome.empty()) smtp.RemetNome = "Velmar";
  smtp.RemetEmail = JStr(row, "smtp_remet_email");
  if (smtp.Host.empty()) return Refusal("Servidor SMTP não configurado");
  // Checked before the host is handed to the sending step. An empty host is an ordinary refusal
  // above, while a malformed one leaves by exception.
  if (!HostSmtpValido(smtp.Host)) throw std::runtime_error(kMsgServidorSmtpInvalido);

  // The tick count keeps the files of separate tests apart. The object must stay in scope until
  // the send returns, since the next call works from its path.
  const TArquivoMensagem arquivo(fmt::format("doravaver_test_{}", TickMs()), MensagemTeste(smtp, destino));
  const TResultadoCurl r = EnviarArquivoSmtp(smtp, destino, arquivo.Caminho());
  // Zero is success; other values are shown as curl's code, for example 7 when it cannot connect.
  // The output goes to both the log and the user, so the cause can be seen on screen.
  if (r.Codigo != 0) {
    Logger().Warning("pixconfig.testar | curl falhou: " + r.Saida);
    return Refusal(fmt::format("Falha no envio (curl código {}): {}", r.Codigo, r.Saida));
  }
  // Reaching this point means the mail server took the message, not that it arrived in the
  // mailbox.
  Logger().Info("pixconfig.testar | email enviado para " + LogValue(destino));
  return reply;
}

}  // namespace velmar
