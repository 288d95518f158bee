// Events of an authorised NF-e (cancellation, correction letter), voiding of
// unused numbers, the DANFE and the e-mail to the customer, all through the
// fiscal service; and the NF-e commands that read, repair or complete the
// XML outside the signing road ("nfe.obterxml", "nfe.importarxml",
// "nfe.removerassinatura") and list the correction letters.

#include "Core/uDocumentosBR.h"
#include "Core/uPgConnection.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Fiscal/uCommandFiscal.h"
#include "SQLDBComandos/Fiscal/uCommandNFe.h"
#include "SQLDBComandos/Fiscal/uFiscalReaders.h"
#include "SQLDBComandos/Sistema/uStorageService.h"
#include "SQLDBComandos/uNumeracao.h"
#include "SQLDBComandos/uPermissaoConfig.h"
#include "SQLDBComandos/uPrimeiroUso.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <optional>
#include <string>

namespace velmar {

namespace {

const int32_t kTimeoutMs = 90000;
const size_t kMinTextoEvento = 15;  // bytes of UTF-8 text

const char* const kSqlChaveProtocolo =
    "SELECT COALESCE(idnfe, '') AS idnfe, COALESCE(nprot, '') AS nprot"
    " FROM nfe.nfe"
    " WHERE id = :id AND idemp = :idemp";

const char* const kSqlCancelarNFe =
    "UPDATE nfe.nfe"
    " SET situacao = 'Cancelada', cstat = 135, msnstat = 'Evento registrado e vinculado a NF-e',"
    " dtaaut = CURRENT_TIMESTAMP"
    " WHERE id = :id AND idemp = :idemp";

const char* const kSqlCancelarNoIndice =
    "UPDATE fiscal.documento"
    " SET status_fiscal = 'CANCELADO'"
    " WHERE tipo IN ('NFE', 'NFCE') AND id_documento = :id AND empresa = :empresa";

// Every letter keeps its sequence by a row of its own ('PENDENTE'), taken
// under the lock "nfe.cce.<NF-e id>" and committed before the call: a letter
// sent without a sequence takes the NF-e's next one, so letters at once get
// distinct sequences with no transaction open while the service answers.
//
// Only the authority's answer for that sequence settles a letter: 135 or 136
// completes the row, 573 (the authority holds that sequence already) too when
// the letter was sent before, and any other code of the authority removes it
// and gives the sequence back. The service's own failure without the
// authority's code (no answer, an unreadable one, an HTTP error or an error
// status) says nothing of the letter: its row stays pending, is listed as
// such, and the next letter of the NF-e first sends it again and, still
// without the authority's code, looks for it among the NF-e's events; a
// letter the service never received gives its sequence back at once.
//
// While its call may still run, a pending row holds in `dhevento` the time
// (UTC) it was sent; NULL once its outcome is known to be unknown.
const char* const kStatusCCeReservada = "PENDENTE";

// What a pending letter answered 573 when sent again is recorded with.
const char* const kCCeJaRegistrada = "Evento registrado (a SEFAZ já tinha esta sequência: cStat 573)";

// The longest a letter's call can last (the fiscal client's 10 s connect
// time-out plus the read time-out) and a margin for recording its outcome.
const int32_t kLapsoCCeSegundos = (10000 + kTimeoutMs) / 1000 + 10;

const char* const kSqlReservarCCe =
    "INSERT INTO nfe.cce (idnfe, dhevento, tpevento, xcorrecao, status, num_evento)"
    " SELECT :idnfe, now() AT TIME ZONE 'UTC', 110110, :xcorrecao, :reservada,"
    " GREATEST(COALESCE(MAX(num_evento), 0), 0) + 1"
    " FROM nfe.cce"
    " WHERE idnfe = :idnfe"
    " RETURNING num_evento";

// A sequence the client chose, kept only when the NF-e has no row of it.
const char* const kSqlReservarCCeNumero =
    "INSERT INTO nfe.cce (idnfe, dhevento, tpevento, xcorrecao, status, num_evento)"
    " SELECT :idnfe, now() AT TIME ZONE 'UTC', 110110, :xcorrecao, :reservada, :num_evento"
    " WHERE NOT EXISTS (SELECT 1 FROM nfe.cce WHERE idnfe = :idnfe AND num_evento = :num_evento)"
    " RETURNING num_evento";

// Pending letters whose call can no longer be running.
const char* const kSqlCCePendentesSemResultado =
    "SELECT num_evento, COALESCE(xcorrecao, '') AS xcorrecao"
    " FROM nfe.cce"
    " WHERE idnfe = :idnfe AND status = :reservada"
    " AND (dhevento IS NULL OR dhevento <= now() AT TIME ZONE 'UTC' - CAST(:lapso AS integer) * interval '1 second')"
    " ORDER BY num_evento";

// A pending letter sent (again) now.
const char* const kSqlCCeEnviada =
    "UPDATE nfe.cce"
    " SET dhevento = now() AT TIME ZONE 'UTC'"
    " WHERE idnfe = :idnfe AND num_evento = :num_evento AND status = :reservada";

// A pending letter whose outcome is unknown: the next letter settles it.
const char* const kSqlCCeSemResultado =
    "UPDATE nfe.cce"
    " SET dhevento = NULL"
    " WHERE idnfe = :idnfe AND num_evento = :num_evento AND status = :reservada";

const char* const kSqlDescartarCCe =
    "DELETE FROM nfe.cce"
    " WHERE idnfe = :idnfe AND num_evento = :num_evento AND status = :reservada";

const char* const kSqlRegistrarCCeReservada =
    "UPDATE nfe.cce"
    " SET dhevento = COALESCE(CAST(TO_TIMESTAMP(NULLIF(:dhevento, ''), 'DD/MM/YYYY HH24:MI:SS') AS timestamp),"
    " NOW()), status = :status, xretorno = :xretorno"
    " WHERE idnfe = :idnfe AND num_evento = :num_evento AND status = :reservada";

const char* const kSqlInserirCCe =
    "INSERT INTO nfe.cce (idnfe, dhevento, tpevento, xcorrecao, status, xretorno, num_evento)"
    " VALUES (:idnfe,"
    " COALESCE(CAST(TO_TIMESTAMP(NULLIF(:dhevento, ''), 'DD/MM/YYYY HH24:MI:SS') AS timestamp), NOW()),"
    " 110110, :xcorrecao, :status, :xretorno, :num_evento)";

const char* const kSqlCriarInutilizacao =
    "CREATE TABLE IF NOT EXISTS nfe.inutilizacao ("
    " id SERIAL PRIMARY KEY,"
    " idemp INTEGER,"
    " serie INTEGER,"
    " num_ini INTEGER,"
    " num_fin INTEGER,"
    " ano INTEGER,"
    " motivo TEXT,"
    " cstat INTEGER,"
    " xmotivo VARCHAR(255),"
    " nprot VARCHAR(20),"
    " dhretorno TIMESTAMP,"
    " criado_em TIMESTAMP DEFAULT CURRENT_TIMESTAMP)";

const char* const kSqlInserirInutilizacao =
    "INSERT INTO nfe.inutilizacao (idemp, serie, num_ini, num_fin, ano, motivo, cstat, xmotivo, nprot, dhretorno)"
    " VALUES (:idemp, :serie, :num_ini, :num_fin, :ano, :motivo, :cstat, :xmotivo, :nprot, NOW())";

const char* const kSqlLogoDanfe =
    "SELECT COALESCE(danfe_logo, '') AS danfe_logo"
    " FROM public.cfg_impressora"
    " WHERE idemp = :idemp";

const char* const kSqlDadosEmail =
    "SELECT COALESCE(CAST(nnf AS text), '') AS nnf, COALESCE(cli_email, '') AS cli_email"
    " FROM nfe.nfe"
    " WHERE id = :id AND idemp = :idemp";

const char* const kSqlContarEmail =
    "UPDATE nfe.nfe"
    " SET emailsend = COALESCE(emailsend, 0) + 1"
    " WHERE id = :id AND idemp = :idemp";

const char* const kSqlTpAmbNFe =
    "SELECT COALESCE(tpamb, 2) AS tpamb"
    " FROM nfe.nfe"
    " WHERE id = :id AND idemp = :idemp";

const char* const kSqlSituacaoNFe =
    "SELECT COALESCE(situacao, '') AS situacao, COALESCE(idnfe, '') AS idnfe, COALESCE(nprot, '') AS nprot"
    " FROM nfe.nfe"
    " WHERE id = :id AND idemp = :idemp";

// Number, model and index row stay: the document is signed again as it was.
const char* const kSqlRemoverAssinatura =
    "UPDATE nfe.nfe"
    " SET xml_assinado = NULL, cstat = NULL, msnstat = NULL, nprot = NULL, idnfe = NULL,"
    " situacao = 'Em Digitação'"
    " WHERE id = :id AND idemp = :idemp";

// Pending letters too, without an event time until the authority gives one.
const char* const kSqlListarCCe =
    "SELECT num_evento,"
    " COALESCE(TO_CHAR(CASE WHEN status = :reservada THEN NULL ELSE dhevento END, 'YYYY-MM-DD\"T\"HH24:MI:SS'), '')"
    " AS dhevento,"
    " COALESCE(xcorrecao, '') AS xcorrecao, COALESCE(status, '') AS status,"
    " COALESCE(xretorno, '') AS xretorno"
    " FROM nfe.cce"
    " WHERE idnfe = :idnfe"
    " ORDER BY num_evento";

bool Sucesso(const TServerResponse& r) { return r.Status == TRequestStatus::rsSuccess; }

// "modelo" only where the client sent none.
void ModeloSeAusente(json::object& req, int32_t modelo) {
  if (!req.contains("modelo")) req["modelo"] = modelo;
}

// A member of the reply data, replacing what the service may have sent.
void Definir(json::object& data, std::string_view key, json::value v) { data[key] = std::move(v); }

// What the authority said of one correction letter, by its code; no code
// (0) is the service speaking for itself.
enum class TDesfechoCCe { Registrada, JaRegistrada, Recusada, SemResposta };

TDesfechoCCe DesfechoCCe(int32_t cStat) {
  if (cStat == 135 || cStat == 136) return TDesfechoCCe::Registrada;
  if (cStat == 573) return TDesfechoCCe::JaRegistrada;
  return cStat > 0 ? TDesfechoCCe::Recusada : TDesfechoCCe::SemResposta;
}

std::string RecusaSefaz(int32_t cStat, const std::string& xMotivo) {
  return fmt::format("SEFAZ rejeitou a CC-e (cStat {}): {}", cStat,
                     xMotivo.empty() ? std::string("SEFAZ rejeitou o evento") : xMotivo);
}

}  // namespace

// What the authority answered of one correction letter: the reply to the
// letter or its entry in the NF-e's event list.
struct TEventoCCe {
  int32_t CStat = 0;  // 0: no answer of the authority
  std::string XMotivo;
  std::string DhEvento;  // 'DD/MM/YYYY HH24:MI:SS'
  explicit TEventoCCe(const json::object& o)
      : CStat(FiscalSafeInt(o, "cStat", 0)), XMotivo(GetStr(o, "xMotivo")), DhEvento(GetStr(o, "dhEvento")) {}
};

// ---------------------------------------------------------------- cancellation

TServerResponsePtr TCommandFiscal::ProcessFiscalCancelar(const json::object& params, int32_t modelo) {
  json::object req = params;
  int32_t nfeId = 0;
  {
    TServerResponsePtr recusa =
        RunAction("fiscal.cancelar", "Erro ao preparar cancelar: ", [&]() -> TServerResponsePtr {
          nfeId = FiscalSafeInt(params, "nfe_id", 0);
          const std::string motivo = JStr(params, "motivo");
          if (nfeId <= 0) return Refusal("Parâmetro nfe_id obrigatório");
          if (motivo.size() < kMinTextoEvento) return Refusal("Motivo deve ter pelo menos 15 caracteres");
          json::array rows = ExecuteQuery(kSqlChaveProtocolo, {"id", nfeId, "idemp", CurrentCompanyID});
          if (rows.empty()) return Refusal("Documento não encontrado: " + std::to_string(nfeId));
          const json::object& r = rows.front().as_object();
          const std::string chave = JStr(r, "idnfe");
          const std::string nprot = JStr(r, "nprot");
          if (chave.empty()) return Refusal("Chave não disponível. Documento precisa estar Autorizado.");
          if (nprot.empty()) return Refusal("Protocolo não disponível. Documento precisa estar Autorizado.");
          req["chave"] = chave;
          req["nprot"] = nprot;
          req["motivo"] = motivo;
          ModeloSeAusente(req, modelo);
          const TFiscalContext ctx = CriarContextoFiscal(nfeId, modelo);
          LogContextoFiscal(ctx);
          AplicarContextoEmParams(ctx, req);
          return nullptr;
        });
    if (recusa) return recusa;
  }

  TServerResponsePtr reply = ProxyFiscal("/nfe/cancelar", req, kTimeoutMs);
  if (!Sucesso(*reply)) return reply;
  // Whatever code the authority returned: the service decides what an accepted cancellation is.
  try {
    TTransactionScope scope(*this);
    ExecuteCommand(kSqlCancelarNFe, {"id", nfeId, "idemp", CurrentCompanyID});
    ExecuteCommand(kSqlCancelarNoIndice, {"id", nfeId, "empresa", CurrentCompanyID});
    scope.Commit();
  } catch (const std::exception& e) {
    Logger().Error(std::string("[Fiscal] Erro ao atualizar situacao cancelar: ") + e.what());
  }
  Definir(reply->Data, "nfe_id", nfeId);
  return reply;
}

// ---------------------------------------------------------------- correction letter

TServerResponsePtr TCommandFiscal::ProcessFiscalCCe(const json::object& params, int32_t modelo) {
  json::object req = params;
  int32_t nfeId = 0;
  int32_t sequencia = 1;
  bool reservada = false;
  std::string correcao;
  std::string chave;
  {
    TServerResponsePtr recusa = RunAction("fiscal.cce", "Erro ao preparar CC-e: ", [&]() -> TServerResponsePtr {
      nfeId = FiscalSafeInt(params, "nfe_id", 0);
      correcao = JStr(params, "correcao");
      sequencia = FiscalSafeInt(params, "nseq_evento", 1);
      if (nfeId <= 0) return Refusal("nfe_id obrigatório");
      if (correcao.size() < kMinTextoEvento) return Refusal("Correção deve ter pelo menos 15 caracteres");
      json::array rows = ExecuteQuery(kSqlChaveProtocolo, {"id", nfeId, "idemp", CurrentCompanyID});
      if (rows.empty()) return Refusal("Documento não encontrado");
      chave = JStr(rows.front().as_object(), "idnfe");
      if (chave.empty()) return Refusal("Chave não disponível. Documento precisa estar Autorizado.");
      return nullptr;
    });
    if (recusa) return recusa;
  }
  // A letter whose outcome is unknown is settled before the next one goes out.
  {
    TServerResponsePtr pendente = RunAction(
        "fiscal.cce", "Erro ao conferir CC-e pendente: ", [&]() { return ConferirCCePendentes(nfeId, chave, modelo); });
    if (pendente) return pendente;
  }
  {
    TServerResponsePtr recusa = RunAction("fiscal.cce", "Erro ao preparar CC-e: ", [&]() -> TServerResponsePtr {
      const TSqlParams reserva{"idnfe", nfeId, "xcorrecao", correcao, "reservada", kStatusCCeReservada};
      TTransactionScope scope(*this);
      if (sequencia <= 0) {
        sequencia = NextNumber(*this, fmt::format("nfe.cce.{}", nfeId), kSqlReservarCCe, reserva);
        reservada = true;
      } else {
        LockKey(fmt::format("nfe.cce.{}", nfeId));
        TSqlParams p = reserva;
        p.insert(p.end(), {"num_evento", sequencia});
        reservada = !ExecuteQuery(kSqlReservarCCeNumero, p).empty();
      }
      scope.Commit();
      req["chave"] = chave;
      req["correcao"] = correcao;
      req["nseq_evento"] = sequencia;
      ModeloSeAusente(req, modelo);
      return nullptr;
    });
    if (recusa) return recusa;
  }

  TTordixChamada chamada;
  TServerResponsePtr reply = ProxyFiscal("/nfe/cce", req, kTimeoutMs, &chamada);
  const TEventoCCe evento(reply->Data);
  const TDesfechoCCe desfecho = DesfechoCCe(evento.CStat);
  // The service may have had the letter registered and not said so.
  if (desfecho == TDesfechoCCe::SemResposta && reservada && chamada.Enviada)
    return CCeSemResultado(std::move(reply), nfeId, sequencia);
  if (desfecho != TDesfechoCCe::Registrada) {
    // Refused by the authority, or never received by the service: the
    // reserved sequence is given back.
    if (reservada) DescartarCCe(nfeId, sequencia);
    if (desfecho == TDesfechoCCe::SemResposta) return reply;
    reply->Status = TRequestStatus::rsError;
    reply->Message = RecusaSefaz(evento.CStat, evento.XMotivo);
    return reply;
  }
  // SEFAZ holds the correction already: a failure to record it here is
  // answered with SEFAZ's reply, marked as an error.
  try {
    RegistrarCCe(nfeId, sequencia, reservada, correcao, evento);
  } catch (const std::exception& e) {
    Logger().Error(std::string("[Fiscal] Erro ao salvar CC-e no banco: ") + e.what());
    reply->Status = TRequestStatus::rsError;
    reply->Message = std::string("CC-e aceita pela SEFAZ, mas falhou ao salvar no banco: ") + e.what();
    return reply;
  }
  Definir(reply->Data, "nfe_id", nfeId);
  Definir(reply->Data, "num_evento", sequencia);
  return reply;
}

// The letter's sequence stays pending: the next letter of the NF-e settles it.
TServerResponsePtr TCommandFiscal::CCeSemResultado(TServerResponsePtr reply, int32_t nfeId, int32_t sequencia) {
  try {
    ExecuteCommand(kSqlCCeSemResultado, {"idnfe", nfeId, "num_evento", sequencia, "reservada", kStatusCCeReservada});
  } catch (const std::exception& e) {
    // Still pending, and settled once its call can no longer be running.
    Logger().Error(std::string("[Fiscal] Erro ao marcar CC-e sem resultado: ") + e.what());
  }
  Logger().Warning(
      fmt::format("[Fiscal] CC-e sem resultado | nfe_id={} | sequência={} | {}", nfeId, sequencia, reply->Message));
  reply->Status = TRequestStatus::rsError;
  reply->Message = fmt::format(
      "CC-e sem resultado da SEFAZ ({}): a sequência {} fica pendente e será conferida antes da próxima CC-e "
      "desta NF-e",
      reply->Message, sequencia);
  Definir(reply->Data, "nfe_id", nfeId);
  Definir(reply->Data, "num_evento", sequencia);
  Definir(reply->Data, "pendente", true);
  return reply;
}

void TCommandFiscal::DescartarCCe(int32_t nfeId, int32_t sequencia) {
  try {
    ExecuteCommand(kSqlDescartarCCe, {"idnfe", nfeId, "num_evento", sequencia, "reservada", kStatusCCeReservada});
  } catch (const std::exception& e) {
    Logger().Error(std::string("[Fiscal] Erro ao liberar sequência da CC-e: ") + e.what());
  }
}

// The reserved row completed, or a new one when the letter had none; a 573
// is recorded as the registration it reports.
void TCommandFiscal::RegistrarCCe(int32_t nfeId, int32_t sequencia, bool reservada, const std::string& correcao,
                                  const TEventoCCe& evento) {
  const bool jaRegistrada = DesfechoCCe(evento.CStat) == TDesfechoCCe::JaRegistrada;
  const std::string status = jaRegistrada ? "135" : std::to_string(evento.CStat);
  const std::string xretorno = jaRegistrada ? std::string(kCCeJaRegistrada) : Utf8Prefix(evento.XMotivo, 150);
  const std::string dhEvento = jaRegistrada ? std::string() : evento.DhEvento;
  // clang-format off
  const TSqlParams p{"idnfe", nfeId, "dhevento", dhEvento, "status", status, "xretorno", xretorno,
                     "num_evento", sequencia};
  // clang-format on
  TSqlParams completar = p;
  completar.insert(completar.end(), {"reservada", kStatusCCeReservada});
  TSqlParams inserir = p;
  inserir.insert(inserir.end(), {"xcorrecao", correcao});
  if (!reservada || ExecuteCommand(kSqlRegistrarCCeReservada, completar) == 0) ExecuteCommand(kSqlInserirCCe, inserir);
}

// Each pending letter of the NF-e whose call can no longer be running is
// settled (ConferirCCePendente). One whose outcome is still unknown stays
// pending, with those after it, and nothing else is sent: the reply says so.
TServerResponsePtr TCommandFiscal::ConferirCCePendentes(int32_t nfeId, const std::string& chave, int32_t modelo) {
  auto sequenciaDe = [](const json::value& v) { return FiscalSafeInt(v.as_object(), "num_evento", 0); };
  json::array pendentes;
  {
    TTransactionScope scope(*this);
    LockKey(fmt::format("nfe.cce.{}", nfeId));
    pendentes = ExecuteQuery(kSqlCCePendentesSemResultado,
                             {"idnfe", nfeId, "reservada", kStatusCCeReservada, "lapso", kLapsoCCeSegundos});
    // Taken by this letter: a letter at once does not send them too.
    for (const json::value& v : pendentes)
      ExecuteCommand(kSqlCCeEnviada, {"idnfe", nfeId, "num_evento", sequenciaDe(v), "reservada", kStatusCCeReservada});
    scope.Commit();
  }
  for (size_t i = 0; i < pendentes.size(); ++i) {
    const int32_t sequencia = sequenciaDe(pendentes[i]);
    const std::string semResultado =
        ConferirCCePendente(nfeId, chave, modelo, sequencia, JStr(pendentes[i].as_object(), "xcorrecao"));
    if (semResultado.empty()) continue;
    // This one and those not sent yet: settled by the next letter.
    for (size_t j = i; j < pendentes.size(); ++j)
      ExecuteCommand(kSqlCCeSemResultado,
                     {"idnfe", nfeId, "num_evento", sequenciaDe(pendentes[j]), "reservada", kStatusCCeReservada});
    Logger().Warning(fmt::format("[Fiscal] CC-e pendente sem resultado | nfe_id={} | sequência={} | {}", nfeId,
                                 sequencia, semResultado));
    return Refusal(fmt::format(
        "A CC-e de sequência {} desta NF-e continua sem resultado da SEFAZ; nada foi enviado, tente novamente: {}",
        sequencia, semResultado));
  }
  return nullptr;
}

// One pending letter sent again, as it was: registered now (135, 136) or
// already (573), it is recorded as registered; rejected by the authority, its
// sequence is given back. Without the authority's answer it is looked for
// among the NF-e's events. Empty when settled, else the service's text.
std::string TCommandFiscal::ConferirCCePendente(int32_t nfeId, const std::string& chave, int32_t modelo,
                                                int32_t sequencia, const std::string& correcao) {
  json::object req;
  req["nfe_id"] = nfeId;
  req["chave"] = chave;
  req["modelo"] = modelo;
  json::object cce = req;
  cce["correcao"] = correcao;
  cce["nseq_evento"] = sequencia;
  TServerResponsePtr reply = ProxyFiscal("/nfe/cce", cce, kTimeoutMs);
  std::optional<TEventoCCe> evento(std::in_place, reply->Data);
  if (DesfechoCCe(evento->CStat) == TDesfechoCCe::SemResposta) {
    evento = CCeNosEventos(req, sequencia);
    if (!evento) return reply->Message.empty() ? std::string("sem resposta da SEFAZ") : reply->Message;
  }
  if (DesfechoCCe(evento->CStat) == TDesfechoCCe::Recusada) {
    ExecuteCommand(kSqlDescartarCCe, {"idnfe", nfeId, "num_evento", sequencia, "reservada", kStatusCCeReservada});
    Logger().Warning(
        fmt::format("[Fiscal] CC-e pendente recusada pela SEFAZ, sequência liberada | nfe_id={} | "
                    "sequência={} | cStat={} | {}",
                    nfeId, sequencia, evento->CStat, evento->XMotivo));
  } else {
    RegistrarCCe(nfeId, sequencia, true, correcao, *evento);
  }
  Logger().Info(fmt::format("[Fiscal] CC-e pendente conferida | nfe_id={} | sequência={} | cStat={}", nfeId, sequencia,
                            evento->CStat));
  return {};
}

// The NF-e's events as the authority lists them ("/nfe/consultar", member
// "eventos": objects with "tpEvento", "nSeqEvento", "cStat", "xMotivo",
// "dhEvento"): the correction letter of that sequence when it is listed
// registered. A list without it settles nothing: the letter may still reach
// the authority.
std::optional<TEventoCCe> TCommandFiscal::CCeNosEventos(const json::object& req, int32_t sequencia) {
  TServerResponsePtr reply = ProxyFiscal("/nfe/consultar", req, kTimeoutMs);
  const json::value* eventos = reply->Data.if_contains("eventos");
  if (!eventos || !eventos->is_array()) return std::nullopt;
  for (const json::value& v : eventos->get_array()) {
    const json::object* e = v.if_object();
    if (!e || FiscalSafeInt(*e, "tpEvento", 0) != 110110 || FiscalSafeInt(*e, "nSeqEvento", 0) != sequencia) continue;
    TEventoCCe evento(*e);
    if (DesfechoCCe(evento.CStat) == TDesfechoCCe::Registrada) return evento;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- voiding

TServerResponsePtr TCommandFiscal::ProcessFiscalInutilizar(const json::object& params, int32_t modelo) {
  json::object req = params;
  int32_t numIni = 0, numFin = 0, serie = 0, ano = 0;
  std::string motivo;
  {
    TServerResponsePtr recusa =
        RunAction("fiscal.inutilizar", "Erro ao preparar inutilizar: ", [&]() -> TServerResponsePtr {
          // Voiding numbers can never be undone: it needs the right to change settings.
          if (!SessaoPodeAdministrar(*this, CurrentUserID)) return Refusal(kMsgSemPermissaoOperacao);
          CarregarEmpresa();
          numIni = FiscalSafeInt(params, "num_inicial", 0);
          numFin = FiscalSafeInt(params, "num_final", 0);
          serie = FiscalSafeInt(params, "serie", 0);
          ano = FiscalSafeInt(params, "ano", 0);
          motivo = JStr(params, "motivo");
          std::string cnpj = JStr(params, "cnpj");
          if (numIni <= 0) return Refusal("num_inicial obrigatório");
          if (numFin <= 0) numFin = numIni;
          if (numFin < numIni) return Refusal("num_final deve ser >= num_inicial");
          if (serie <= 0) return Refusal("serie obrigatório");
          if (motivo.size() < kMinTextoEvento) return Refusal("Motivo deve ter pelo menos 15 caracteres");
          if (ano <= 0) ano = std::stoi(FormatNow("yyyy"));
          if (cnpj.empty()) cnpj = FEmpresa.CNPJ;
          if (cnpj.empty()) return Refusal("CNPJ da empresa não disponível");
          GarantirDdlPrimeiroUso(*this, "nfe.inutilizacao", {kSqlCriarInutilizacao});
          req["cnpj"] = DocumentoSemMascara(cnpj);
          req["ano"] = ano;
          req["num_inicial"] = numIni;
          req["num_final"] = numFin;
          ModeloSeAusente(req, modelo);
          return nullptr;
        });
    if (recusa) return recusa;
  }

  TServerResponsePtr reply = ProxyFiscal("/nfe/inutilizar", req, kTimeoutMs);
  if (!Sucesso(*reply)) return reply;
  try {
    // clang-format off
    ExecuteCommand(kSqlInserirInutilizacao,
                   {"idemp", CurrentCompanyID, "serie", serie, "num_ini", numIni, "num_fin", numFin, "ano", ano,
                    "motivo", motivo, "cstat", FiscalSafeInt(reply->Data, "cStat", 0), "xmotivo",
                    Utf8Prefix(GetStr(reply->Data, "xMotivo"), 255), "nprot", GetStr(reply->Data, "nProt")});
    // clang-format on
  } catch (const std::exception& e) {
    Logger().Error(std::string("[Fiscal] Erro ao salvar inutilização no banco: ") + e.what());
  }
  Definir(reply->Data, "serie", serie);
  Definir(reply->Data, "num_inicial", numIni);
  Definir(reply->Data, "num_final", numFin);
  return reply;
}

// ---------------------------------------------------------------- DANFE

void TCommandFiscal::AdicionarLogoDanfe(json::object& params) {
  if (params.contains("logo_base64")) return;
  try {
    const std::string logo = ExecuteScalar(kSqlLogoDanfe, {"idemp", CurrentCompanyID}).AsString();
    if (logo.empty()) return;
    params["logo_base64"] = logo;
    Logger().Info(
        fmt::format("[Fiscal] Logotipo DANFE anexado | empresa={} | chars={}", CurrentCompanyID, logo.size()));
  } catch (const std::exception& e) {
    // The print settings create their table on first use; before that there is no logo.
    Logger().Warning(std::string("[Fiscal] DANFE seguirá sem logo: ") + e.what());
  }
}

TServerResponsePtr TCommandFiscal::ProcessFiscalDanfe(const json::object& params, int32_t modelo) {
  const json::value* previa = params.if_contains("previa");
  if (previa && previa->is_bool() && previa->get_bool()) {
    const int32_t nfeId = FiscalSafeInt(params, "nfe_id", 0);
    if (nfeId <= 0) return Refusal("Salve a nota antes de visualizar a previa");
    json::object req;
    req["modelo"] = modelo;
    req["nfexml"] = GerarINIDocumento(nfeId, modelo);
    AdicionarLogoDanfe(req);
    return ProxyFiscal("/nfe/danfe", req, kTimeoutMs);
  }
  json::object req = params;
  ModeloSeAusente(req, modelo);
  AdicionarLogoDanfe(req);
  return ProxyFiscal("/nfe/danfe", req, kTimeoutMs);
}

// ---------------------------------------------------------------- e-mail

TServerResponsePtr TCommandFiscal::ProcessFiscalEmail(const json::object& params, int32_t modelo) {
  return RunAction("fiscal.email", "Erro ao enviar e-mail: ", [&]() -> TServerResponsePtr {
    const int32_t nfeId = FiscalSafeInt(params, "nfe_id", 0);
    if (nfeId <= 0) return Refusal("Parâmetro nfe_id obrigatório");
    json::array rows = ExecuteQuery(kSqlDadosEmail, {"id", nfeId, "idemp", CurrentCompanyID});
    if (rows.empty()) return Refusal("Documento não encontrado: " + std::to_string(nfeId));
    const std::string numero = JStr(rows.front().as_object(), "nnf");
    std::string destinatario = Trim(JStr(params, "destinatario"));
    if (destinatario.empty()) destinatario = Trim(JStr(rows.front().as_object(), "cli_email"));
    if (destinatario.empty())
      return Refusal("Nenhum e-mail de destino informado e o cliente não tem e-mail cadastrado");

    CarregarEmpresa();
    if (FEmailSmtp.empty()) return Refusal("Servidor SMTP não configurado (Setup > Dados da Empresa)");

    const TResolvedFiscalDocument doc = ResolveDocumentoFiscal(nfeId, "autorizado", "");
    if (doc.Xml.empty())
      return Refusal("XML completo não disponível — verifique o status da NF-e antes de enviar por e-mail");

    json::object danfe;
    danfe["nfexml"] = doc.Xml;
    danfe["formato"] = "A4";
    if (modelo != 55) danfe["modelo"] = modelo;
    AdicionarLogoDanfe(danfe);
    TServerResponsePtr pdf = ProxyFiscal("/nfe/danfe", danfe, kTimeoutMs);
    if (!Sucesso(*pdf)) return Refusal("Falha ao gerar DANFE: " + pdf->Message);

    // The SMTP password travels to the fiscal service, which sends the
    // message; request bodies are never logged or audited.
    json::object email;
    email["smtp_host"] = FEmailSmtp;
    email["smtp_port"] = FEmailSmtpPort;
    email["smtp_user"] = FEmailSmtpUser;
    email["smtp_passwd"] = FEmailSmtpPasswd;
    email["smtp_ssl"] = FEmailSmtpSsl;
    email["destinatario"] = destinatario;
    email["assunto"] = fmt::format("NF-e {} — {}", numero, FEmpresaNome);
    email["corpo"] =
        fmt::format("Olá,\n\nSegue em anexo a Nota Fiscal Eletrônica nº {}, com o XML e o DANFE (PDF).\n\n{}", numero,
                    FEmpresaNome);
    email["remetente_nome"] = FEmpresaNome;
    json::array anexos;
    anexos.push_back(json::object{{"filename", "NFe_" + numero + ".xml"}, {"content_base64", Base64Encode(doc.Xml)}});
    anexos.push_back(
        json::object{{"filename", "DANFE_" + numero + ".pdf"}, {"content_base64", GetStr(pdf->Data, "pdf_base64")}});
    email["anexos"] = std::move(anexos);

    TServerResponsePtr reply = ProxyFiscal("/nfe/email", email, kTimeoutMs);
    if (!Sucesso(*reply)) return Refusal("Erro ao enviar e-mail: " + reply->Message);
    ExecuteCommand(kSqlContarEmail, {"id", nfeId, "idemp", CurrentCompanyID});
    if (!reply->Data.contains("nfe_id")) reply->Data["nfe_id"] = nfeId;
    if (!reply->Data.contains("destinatario")) reply->Data["destinatario"] = destinatario;
    reply->Message = "E-mail enviado para " + destinatario;
    return reply;
  });
}

// ---------------------------------------------------------------- NF-e XML commands

TServerResponsePtr TCommandNFe::ProcessObterXml(const json::object& params) {
  // The database's own text goes to the log only: the client reads what failed.
  const auto falha = [this](const std::exception& e) -> TServerResponsePtr {
    LogError("nfe.obterxml", e);
    const bool doBanco = dynamic_cast<const EDatabaseError*>(&e) && !dynamic_cast<const EConnectionLost*>(&e) &&
                         !dynamic_cast<const EOutcomeUncertain*>(&e);
    return Reply(TRequestStatus::rsError,
                 std::string("Erro ao obter XML: ") +
                     (doBanco ? "o banco de dados recusou a operação (detalhes no log do servidor)" : e.what()));
  };
  return RunActionAnswering(
      [&]() -> TServerResponsePtr {
        const int32_t nfeId = NfeIdDe(params);
        if (nfeId < 1) return Refusal("Parâmetro nfe_id obrigatório");
        const std::string tipo = JStr(params, "tipo", "autorizado");
        const TResolvedFiscalDocument doc = ResolveDocumentoFiscal(nfeId, tipo, JStr(params, "disco_dir"));
        if (!doc.Success) {
          if (!doc.ErrMsg.empty()) return Refusal(doc.ErrMsg);
          return Refusal("Não foi possível obter o XML (tipo: " + tipo +
                         "). A NF-e precisa estar autorizada com chave e protocolo.");
        }
        json::object data;
        JAdd(data, "xml", json::string(doc.Xml));
        JAdd(data, "tipo", json::string(tipo));
        JAdd(data, "origem", json::string(doc.OrigemStr));
        JAdd(data, "recuperado", doc.Recuperado);
        JAdd(data, "salvo", doc.SalvoNoBanco);
        return Ok("XML obtido com sucesso", std::move(data));
      },
      falha);
}

TServerResponsePtr TCommandNFe::ProcessImportarXml(const json::object& params) {
  return RunAction("nfe.importarxml", "Erro ao importar XML: ", [&]() -> TServerResponsePtr {
    const int32_t nfeId = NfeIdDe(params);
    if (nfeId < 1) return Refusal("Parâmetro nfe_id obrigatório");
    const std::string xml = JStr(params, "xml");
    if (xml.empty()) return Refusal("Parâmetro xml obrigatório");
    if (!FiscalXmlPareceCompleto(xml))
      return Refusal("XML inválido — deve ser um nfeProc completo (com <NFe> e <protNFe>)");
    json::array rows = ExecuteQuery(kSqlTpAmbNFe, {"id", nfeId, "idemp", CurrentCompanyID});
    if (rows.empty()) return Refusal("NF-e não encontrada: " + std::to_string(nfeId));
    const int32_t tpamb = static_cast<int32_t>(JInt(rows.front().as_object(), "tpamb", 2));
    bool salvo = false;
    SalvarXmlCompletoRecuperado(nfeId, CurrentCompanyID, tpamb, xml, OrigemStr(TXmlOrigem::xoDisco), salvo);
    GravarHistoricoDocumento(nfeId, CurrentCompanyID, "XML_IMPORTADO",
                             std::string("origem=DiscoCliente salvo=") + (salvo ? "True" : "False"));
    json::object data;
    JAdd(data, "nfe_id", nfeId);
    JAdd(data, "salvo", salvo);
    JAdd(data, "origem", "Disco");
    Logger().Info(fmt::format("[NFe] ImportarXml | doc_id={} | salvo={} | {} chars", nfeId, salvo ? "True" : "False",
                              xml.size()));
    return Ok("XML importado e salvo com sucesso", std::move(data));
  });
}

TServerResponsePtr TCommandNFe::ProcessRemoverAssinatura(const json::object& params) {
  return RunAction("nfe.removerassinatura", "Erro ao remover assinatura: ", [&]() -> TServerResponsePtr {
    const int32_t nfeId = NfeIdDe(params);
    if (nfeId < 1) return Refusal("Parâmetro nfe_id obrigatório");
    GarantirColunaXmlAssinado(*this);
    json::array rows = ExecuteQuery(kSqlSituacaoNFe, {"id", nfeId, "idemp", CurrentCompanyID});
    if (rows.empty()) return Refusal("NF-e não encontrada");
    const json::object& r = rows.front().as_object();
    const std::string situacao = JStr(r, "situacao");
    if (situacao == "Autorizada" && !JStr(r, "idnfe").empty() && !JStr(r, "nprot").empty())
      return Refusal(
          "NF-e realmente autorizada pela SEFAZ (chave e protocolo preenchidos) — use Cancelar, não é possível "
          "remover a assinatura.");
    if (situacao != "Assinada" && situacao != "Autorizada" && situacao != "Rejeitada")
      return Refusal("Só é possível preparar novamente uma NF-e assinada ou rejeitada (situação atual: \"" + situacao +
                     "\").");
    if (ExecuteCommand(kSqlRemoverAssinatura, {"id", nfeId, "idemp", CurrentCompanyID}) == 0)
      return Refusal("NF-e não encontrada");
    LogAudit("nfe.removerassinatura", params);
    return Ok("Assinatura removida — NF-e voltou para \"Em Digitação\"");
  });
}

TServerResponsePtr TCommandNFe::ProcessCceListar(const json::object& params) {
  return RunAction("nfe.cce_listar", "Erro ao listar cartas de correção: ", [&]() -> TServerResponsePtr {
    const int32_t nfeId = NfeIdDe(params);
    if (nfeId < 1) return Refusal("nfe_id obrigatório");
    TRowListPtr rows = ExecuteRows(kSqlListarCCe, {"idnfe", nfeId, "reservada", kStatusCCeReservada});
    auto reply = Ok(CountText("%d carta(s) de correção", static_cast<int64_t>(rows->Count())));
    reply->AddWireMember("cartas", std::move(rows));
    return reply;
  });
}

}  // namespace velmar
