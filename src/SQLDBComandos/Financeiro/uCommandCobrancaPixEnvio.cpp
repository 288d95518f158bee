// Module "cobrancapix": the monthly run, the send history and its resends,
// the company's PIX and SMTP settings as the sends read them, and the send
// of one charge e-mail through curl.

#include "SQLDBComandos/Financeiro/uCommandCobrancaPix.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "uLogger.h"

#include <charconv>
#include <ctime>

#include <fmt/format.h>

namespace velmar {

namespace {

const char* const kSqlLerConfigPix =
    "SELECT pix_chave, pix_nome_titular, pix_cidade"
    " FROM config.pix_configuracao"
    " WHERE idemp = :idemp"
    " LIMIT 1";
const char* const kSqlLerConfigSmtp =
    "SELECT smtp_host, smtp_porta, smtp_usuario, smtp_senha, smtp_ssl, smtp_remet_nome, smtp_remet_email"
    " FROM config.pix_configuracao"
    " WHERE idemp = :idemp"
    " LIMIT 1";

// Active programmes of the company not yet sent for the month.
const char* const kSqlProgramasPendentes =
    "SELECT p.id, COALESCE(p.idfav, '') AS idfav, ROUND(COALESCE(p.vlr, 0) * 10000)::bigint AS vlr4, p.diavnc,"
    " COALESCE(NULLIF(c.nome, ''), c.nomefnt) AS nome, TRIM(COALESCE(c.email, '')) AS email"
    " FROM financeiro.tb_cobranca_prog p"
    " LEFT JOIN geral.clientes c ON c.cod = (CASE WHEN p.idfav ~ '^[0-9]{1,9}$' THEN p.idfav::integer END)"
    " WHERE p.idemp = :idemp"
    " AND p.ativo = 'S'"
    " AND NOT EXISTS (SELECT 1 FROM financeiro.tb_cobranca_pix h"
    " WHERE h.id_prog = p.id AND h.mesref = :mesref AND h.pix_enviado = 'S')"
    " ORDER BY p.id";

// The row is stored as an error with an empty address and pix_enviado 'N', so the programme stays
// pending and a later run can send it once the customer has an e-mail. A row already there for the
// month is left untouched, so repeated runs neither duplicate nor overwrite it.
const char* const kSqlRegistrarSemEmail =
    "INSERT INTO financeiro.tb_cobranca_pix"
    " (id_prog, mesref, vlr, dtavnc, pix_txid, email_dest, pix_enviado, status, obs_erro)"
    " VALUES (:id_prog, :mesref, CAST(:vlr AS bigint) / 10000.0, :dtavnc, :pix_txid, '', 'N', 'E',"
    " 'Cliente sem email cadastrado')"
    " ON CONFLICT (id_prog, mesref) DO NOTHING";

// A row of an earlier attempt keeps what it recorded; only a row that had
// no address (the customer had no e-mail then) takes the one sent to now.
const char* const kSqlPrepararEnvio =
    "INSERT INTO financeiro.tb_cobranca_pix"
    " (id_prog, mesref, vlr, dtavnc, pix_txid, email_dest, pix_enviado, status)"
    " VALUES (:id_prog, :mesref, CAST(:vlr AS bigint) / 10000.0, :dtavnc, :pix_txid, :email_dest, 'N', 'N')"
    " ON CONFLICT (id_prog, mesref) DO UPDATE"
    " SET pix_enviado = 'N', status = 'N',"
    " email_dest = COALESCE(NULLIF(financeiro.tb_cobranca_pix.email_dest, ''), EXCLUDED.email_dest)"
    " RETURNING id";

// Setting pix_enviado to 'S' is what takes the programme out of kSqlProgramasPendentes for that
// month.
const char* const kSqlMarcarEnviado =
    "UPDATE financeiro.tb_cobranca_pix"
    " SET pix_enviado = 'S', pix_dtenvio = now(), status = 'S'"
    " WHERE id = :id";
// Also clears obs_erro, so the error of an earlier attempt does not remain on a row that a resend
// has completed.
const char* const kSqlMarcarReenviado =
    "UPDATE financeiro.tb_cobranca_pix"
    " SET pix_enviado = 'S', pix_dtenvio = now(), status = 'S', obs_erro = NULL"
    " WHERE id = :id";
// Leaves pix_enviado alone on purpose of both callers: after a failed first send it is still 'N'
// and the next run tries again, while a failed resend of a delivered charge keeps 'S' and is not
// picked up by the run.
const char* const kSqlMarcarFalha =
    "UPDATE financeiro.tb_cobranca_pix"
    " SET status = 'E', obs_erro = :obs_erro"
    " WHERE id = :id";

// An id_prog of 0 or less, which is also what a request without one gives, lists the month for all
// programmes of the company.
const char* const kSqlHistorico =
    "SELECT h.id, h.id_prog, h.mesref, h.vlr, h.dtavnc, h.pix_txid, h.pix_enviado, h.pix_dtenvio, h.email_dest,"
    " h.status, h.obs_erro, COALESCE(NULLIF(c.nome, ''), c.nomefnt) AS nome_cliente"
    " FROM financeiro.tb_cobranca_pix h"
    " JOIN financeiro.tb_cobranca_prog p ON p.id = h.id_prog"
    " LEFT JOIN geral.clientes c ON c.cod = (CASE WHEN p.idfav ~ '^[0-9]{1,9}$' THEN p.idfav::integer END)"
    " WHERE p.idemp = :idemp"
    " AND h.mesref = :mesref"
    " AND (CAST(:id_prog AS integer) <= 0 OR h.id_prog = :id_prog)"
    " ORDER BY nome_cliente, h.id";

// The amount comes back as whole ten-thousandths, so 12.50 is read as 125000 and needs no floating
// point. Null texts become empty and a customer without any name becomes "Cliente".
const char* const kSqlLerEnvio =
    "SELECT h.id, COALESCE(h.mesref, '') AS mesref, ROUND(COALESCE(h.vlr, 0) * 10000)::bigint AS vlr4,"
    " COALESCE(h.dtavnc, '') AS dtavnc, COALESCE(h.pix_txid, '') AS pix_txid,"
    " TRIM(COALESCE(h.email_dest, '')) AS email_dest,"
    " COALESCE(NULLIF(c.nome, ''), NULLIF(c.nomefnt, ''), 'Cliente') AS nome"
    " FROM financeiro.tb_cobranca_pix h"
    " JOIN financeiro.tb_cobranca_prog p ON p.id = h.id_prog"
    " LEFT JOIN geral.clientes c ON c.cod = (CASE WHEN p.idfav ~ '^[0-9]{1,9}$' THEN p.idfav::integer END)"
    " WHERE h.id = :id"
    " AND p.idemp = :idemp";

// The history row carries no company, so the programme is joined in to check it.
const char* const kSqlExcluirHistorico =
    "DELETE FROM financeiro.tb_cobranca_pix h"
    " USING financeiro.tb_cobranca_prog p"
    " WHERE h.id = :id"
    " AND p.id = h.id_prog"
    " AND p.idemp = :idemp";

// The integer of a text, or `def` when it holds none.
int32_t InteiroOu(std::string_view s, int32_t def) {
  // The whole text has to be a number: "03" gives 3, while "3a", " 3" and an empty text give the
  // default. from_chars skips no spaces and raises nothing.
  int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return (ec == std::errc() && end == s.data() + s.size() && !s.empty()) ? v : def;
}

// The reference month "mmyyyy" of a request: the current month when empty.
std::string MesReferencia(const json::object& params) {
  // The text is returned as given. It is the month's key in the history, so the same month has to
  // be written the same way each time.
  std::string mesref = ParamText(params, "mesref");
  return mesref.empty() ? FormatNow("mmyyyy") : mesref;
}

}  // namespace

// ---- settings ------------------------------------------------------------------

TConfigPix TCommandCobrancaPix::ObterConfigPix(int32_t idemp) {
  TConfigPix cfg;
  const TSqlQueryResult q = SafeExecuteQuery(kSqlLerConfigPix, {"idemp", idemp});
  // A failed read is only logged and returns the defaults, so the caller's own checks on the
  // settings decide whether anything can be sent.
  if (!q.Success) {
    Logger().Warning("Não foi possível carregar config PIX: " + q.ErrorMessage);
    return cfg;
  }
  if (q.Data.empty()) return cfg;
  const json::object& row = q.Data[0].as_object();
  cfg.ChavePix = JStr(row, "pix_chave");
  cfg.NomeTitular = JStr(row, "pix_nome_titular");
  cfg.Cidade = JStr(row, "pix_cidade");
  return cfg;
}

TConfigSMTP TCommandCobrancaPix::ObterConfigSMTP(int32_t idemp) {
  TConfigSMTP cfg;
  const TSqlQueryResult q = SafeExecuteQuery(kSqlLerConfigSmtp, {"idemp", idemp});
  if (!q.Success) {
    Logger().Warning("Não foi possível carregar config SMTP: " + q.ErrorMessage);
    return cfg;
  }
  if (q.Data.empty()) return cfg;
  const json::object& row = q.Data[0].as_object();
  cfg.Host = JStr(row, "smtp_host");
  // A missing port becomes 587, the usual mail submission port, and the next line does the same
  // for a stored 0 or negative number.
  cfg.Porta = GetIntField(row, "smtp_porta", 587);
  if (cfg.Porta <= 0) cfg.Porta = 587;
  cfg.Usuario = JStr(row, "smtp_usuario");
  cfg.Senha = JStr(row, "smtp_senha");
  // Without a stored value the connection uses SSL; it has to be switched off explicitly.
  cfg.SSL = JBool(row, "smtp_ssl", true);
  cfg.RemetNome = JStr(row, "smtp_remet_nome");
  if (cfg.RemetNome.empty()) cfg.RemetNome = "Velmar";
  cfg.RemetEmail = JStr(row, "smtp_remet_email");
  return cfg;
}

// ---- one e-mail ----------------------------------------------------------------------

bool TCommandCobrancaPix::EnviarEmail(const std::string& destino, const std::string& nomeDestino,
                                      const std::string& assunto, const std::string& html, const TConfigSMTP& smtp) {
  // Everything that can raise, from writing the message to running curl, is inside the try, so
  // callers only have to handle true or false and can record the failure on the history row.
  try {
    // The message object stays in scope until after curl has returned, since curl is given only
    // its path.
    const TArquivoMensagem arquivo(fmt::format("doravaver_{}", static_cast<int64_t>(std::time(nullptr))),
                                   MensagemCobranca(smtp, nomeDestino, destino, assunto, html));
    const TResultadoCurl r = EnviarArquivoSmtp(smtp, destino, arquivo.Caminho());
    // Exit code 0 means that curl handed the message to the mail server. It does not show that the
    // customer received it.
    if (r.Codigo == 0) {
      Logger().Info("Email enviado via curl para: " + LogValue(destino));
      return true;
    }
    Logger().Error(fmt::format("curl falhou (código {}) para {} | {}", r.Codigo, LogValue(destino), r.Saida));
    return false;
  } catch (const std::exception& e) {
    Logger().Error("Exceção ao enviar email para " + LogValue(destino) + ": " + e.what());
    return false;
  }
}

// ---- the monthly run -------------------------------------------------------------------

TServerResponsePtr TCommandCobrancaPix::Processar(const json::object& params) {
  const std::string mesref = MesReferencia(params);
  // "032025" gives month 3 and year 2025. A part that is not a number falls back to today's month
  // or year for the texts only; the history is still keyed by mesref as it was given.
  const int32_t mes = InteiroOu(std::string_view(mesref).substr(0, 2), InteiroOu(FormatNow("mm"), 1));
  const int32_t ano =
      InteiroOu(mesref.size() > 2 ? std::string_view(mesref).substr(2, 4) : "", InteiroOu(FormatNow("yyyy"), 1970));

  // Both settings are read once and used for the whole run. They are checked before any programme
  // is loaded, so a company with incomplete settings gets one clear refusal and no history rows.
  const TConfigPix pix = ObterConfigPix(CurrentCompanyID);
  const TConfigSMTP smtp = ObterConfigSMTP(CurrentCompanyID);
  if (Trim(pix.ChavePix).empty()) return Refusal("Chave PIX não configurada. Configure em config.pix_configuracao.");
  // A plain test for empty would let a name made only of symbols through, and GerarPixPayload
  // would then raise for every programme in turn.
  if (SemTextoEmv(pix.NomeTitular, kMaxNomeEmv)) return Refusal(kMsgNomeTitularNaoConfigurado);
  if (SemTextoEmv(pix.Cidade, kMaxCidadeEmv)) return Refusal(kMsgCidadeNaoConfigurada);
  if (Trim(smtp.Host).empty()) return Refusal("SMTP não configurado. Configure em config.pix_configuracao.");

  // Programmes whose earlier send failed are in this list again, so running the same month a
  // second time retries the failures and leaves the delivered ones alone.
  const json::array pendentes = ExecuteQuery(kSqlProgramasPendentes, {"idemp", CurrentCompanyID, "mesref", mesref});
  Logger().Info(fmt::format("cobrancapix.processar | {} cobrança(s) pendente(s)", pendentes.size()));

  const std::string mesTexto = fmt::format("{:02d}/{:04d}", mes, ano);
  int32_t enviados = 0, erros = 0;
  for (const json::value& v : pendentes) {
    const json::object& row = v.as_object();
    const int32_t idProg = GetIntField(row, "id", 0);
    const std::string idfav = JStr(row, "idfav");
    const TValor4 vlr = TSqlValue(row.at("vlr4")).AsInt64();
    const int32_t dia = GetIntField(row, "diavnc", 1);
    std::string nome = JStr(row, "nome");
    if (nome.empty()) nome = "Cliente";
    const std::string email = JStr(row, "email");
    // Day 5 of month 3 in 2025 gives "05/03/2025". This text is stored in the history, and a
    // resend prints it again unchanged.
    const std::string vencimento = fmt::format("{:02d}/{:02d}/{:04d}", dia, mes, ano);
    // Built only from customer, programme and month, so a retry in the same month arrives at the
    // same identifier as long as the customer code is unchanged.
    const std::string txid = MontarTxid(idfav, idProg, mesref);

    // A missing address counts as an error in the totals, and the run goes on with the next
    // programme.
    if (email.empty()) {
      Logger().Warning(fmt::format("cobrancapix.processar | id_prog={} sem email, pulando", idProg));
      // clang-format off
      ExecuteCommand(kSqlRegistrarSemEmail, {"id_prog", idProg, "mesref", mesref, "vlr", vlr, "dtavnc", vencimento,
                                             "pix_txid", txid});
      // clang-format on
      ++erros;
      continue;
    }

    // One try per programme, so a charge that cannot be built or recorded does not stop the
    // others. The payload comes first: if it raises, no history row has been written or reset for
    // this attempt.
    try {
      const std::string payload = GerarPixPayload(pix.ChavePix, pix.NomeTitular, pix.Cidade, vlr, txid);
      const std::string valorTexto = ValorTexto(vlr);
      const std::string html = MontarEmailHTML(nome, valorTexto, vencimento, payload, txid, mesTexto);
      const std::string assunto = fmt::format("Cobrança PIX - {:02d}/{:04d} - R$ {}", mes, ano, valorTexto);
      // clang-format off
      const int32_t idEnvio = ExecuteScalar(kSqlPrepararEnvio, {"id_prog", idProg, "mesref", mesref, "vlr", vlr,
                                                                "dtavnc", vencimento, "pix_txid", txid,
                                                                "email_dest", email})
              // clang-format on
              .AsInt();
      // The history row exists with pix_enviado 'N' before curl starts, so an interrupted send
      // leaves a trace. Its id comes back from RETURNING for a new row and for one reused from an
      // earlier attempt. Only a successful send turns it into 'S'.
      if (EnviarEmail(email, nome, assunto, html, smtp)) {
        ExecuteCommand(kSqlMarcarEnviado, {"id", idEnvio});
        ++enviados;
        Logger().Info(fmt::format("cobrancapix.processar | PIX enviado para {} ({})", LogValue(nome), LogValue(email)));
      } else {
        ExecuteCommand(kSqlMarcarFalha, {"obs_erro", "Falha no envio do email", "id", idEnvio});
        ++erros;
        Logger().Warning("cobrancapix.processar | Falha ao enviar para " + LogValue(email));
      }
    } catch (const std::exception& e) {
      // Only counted and logged: the exception may have come before there was a history row to
      // write on.
      ++erros;
      Logger().Error(fmt::format("cobrancapix.processar | Erro no id_prog={}: {}", idProg, e.what()));
    }
  }

  Logger().Info(fmt::format("cobrancapix.processar | Concluído: {} enviados, {} erros", enviados, erros));
  json::object data;
  JAdd(data, "mesref", json::string(mesref));
  JAdd(data, "total_enviados", enviados);
  JAdd(data, "total_erros", erros);
  // The reply is a success even when some sends failed, so a client has to look at total_erros to
  // know whether all charges went out.
  return Ok(CountText("Processamento concluído: %d enviado(s), %d erro(s)", enviados, erros), std::move(data));
}

// ---- history ---------------------------------------------------------------------------

TServerResponsePtr TCommandCobrancaPix::Historico(const json::object& params) {
  const std::string mesref = MesReferencia(params);
  TRowListPtr rows =
      ExecuteRows(kSqlHistorico, {"idemp", CurrentCompanyID, "mesref", mesref, "id_prog", ParamInt(params, "id_prog")});
  const int64_t total = RowCount(rows);
  auto reply = ListReply(fmt::format("{} registro(s) no histórico de {}", total, mesref), std::move(rows));
  // Returned because the request may have left the month empty, and the client then learns which
  // one was used.
  JAdd(reply->Data, "mesref", json::string(mesref));
  return reply;
}

// Repeats a recorded charge whether or not it was delivered before. Amount, due date, txid and
// address come from the history row, so later changes to the programme have no effect; the PIX
// key, receiver and mail account are today's settings.
TServerResponsePtr TCommandCobrancaPix::Reenviar(const json::object& params) {
  const int32_t id = ParamInt(params, "id");
  if (id <= 0) return Refusal("ID do envio é obrigatório");
  const json::array rows = ExecuteQuery(kSqlLerEnvio, {"id", id, "idemp", CurrentCompanyID});
  if (rows.empty()) return Refusal("Registro de envio não encontrado");
  const json::object& row = rows[0].as_object();
  const std::string mesref = JStr(row, "mesref");
  const TValor4 vlr = TSqlValue(row.at("vlr4")).AsInt64();
  const std::string txid = JStr(row, "pix_txid");
  const std::string email = JStr(row, "email_dest");
  const std::string nome = JStr(row, "nome", "Cliente");
  const std::string mes = mesref.substr(0, 2);
  // substr raises when the start lies beyond the end of the text, so a mesref shorter than that
  // gives an empty year instead.
  const std::string ano = mesref.size() > 2 ? mesref.substr(2, 4) : "";

  const TConfigPix pix = ObterConfigPix(CurrentCompanyID);
  // Settings emptied since the first send: refused before the history changes.
  if (SemTextoEmv(pix.NomeTitular, kMaxNomeEmv)) return Refusal(kMsgNomeTitularNaoConfigurado);
  if (SemTextoEmv(pix.Cidade, kMaxCidadeEmv)) return Refusal(kMsgCidadeNaoConfigurada);
  const TConfigSMTP smtp = ObterConfigSMTP(CurrentCompanyID);
  // Built before anything is sent or written, so an amount or txid that the payload refuses leaves
  // the history row as it was.
  const std::string payload = GerarPixPayload(pix.ChavePix, pix.NomeTitular, pix.Cidade, vlr, txid);
  const std::string valorTexto = ValorTexto(vlr);
  const std::string html = MontarEmailHTML(nome, valorTexto, JStr(row, "dtavnc"), payload, txid, mes + "/" + ano);
  const std::string assunto = fmt::format("[REENVIO] Cobrança PIX - {}/{} - R$ {}", mes, ano, valorTexto);

  // The row is marked as an error, but a charge delivered earlier keeps its sent flag and its
  // sending time.
  if (!EnviarEmail(email, nome, assunto, html, smtp)) {
    ExecuteCommand(kSqlMarcarFalha, {"obs_erro", "Falha no reenvio", "id", id});
    return Refusal("Falha ao reenviar email para " + email);
  }
  ExecuteCommand(kSqlMarcarReenviado, {"id", id});
  LogAudit("cobrancapix.reenviar", params);
  Logger().Info(fmt::format("cobrancapix.reenviar | id={} reenviado para {}", id, LogValue(email)));
  return Ok("PIX reenviado com sucesso para " + email);
}

// Removing a delivered row makes its programme pending again for that month, so another run of the
// month sends the charge once more if the programme is active. Removing the last row also allows
// the programme itself to be deleted.
TServerResponsePtr TCommandCobrancaPix::ExcluirHistorico(const json::object& params) {
  const int32_t id = ParamInt(params, "id");
  if (id <= 0) return Refusal("ID do histórico é obrigatório");
  // No deleted row means that the id does not exist or belongs to another company's programme;
  // both get the same answer.
  if (ExecuteCommand(kSqlExcluirHistorico, {"id", id, "idemp", CurrentCompanyID}) == 0)
    return Refusal("Registro não encontrado");
  LogAudit("cobrancapix.excluirhistorico", params);
  return Ok("Registro excluído do histórico com sucesso");
}

}  // namespace velmar
