// Events of an authorised NF-e (cancellation, correction letter), voiding of
// unused numbers, the DANFE and the e-mail to the customer, all through the
// fiscal service; and the NF-e commands that read, repair or complete the
// XML outside the signing road ("nfe.obterxml", "nfe.importarxml",
// "nfe.removerassinatura") and list the correction letters.

#include "Core/uDocumentosBR.h"
#include "Core/uFiscalOutcome.h"
#include "Core/uJson.h"
#include "Core/uPgConnection.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Fiscal/uCommandFiscal.h"
#include "SQLDBComandos/Fiscal/uCommandNFe.h"
#include "SQLDBComandos/Fiscal/uFaixaInutilizacao.h"
#include "SQLDBComandos/Fiscal/uFiscalReaders.h"
#include "SQLDBComandos/Fiscal/uMarcaTransmissao.h"
#include "SQLDBComandos/Sistema/uStorageService.h"
#include "SQLDBComandos/uPermissaoConfig.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <set>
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
// under the lock "nfe.cce.<NF-e id>" and committed before the call; the
// unique index on (NF-e, sequence) backs the lock. One letter of an NF-e is
// at the authority at a time: while a pending row's call may still run (its
// `dhevento`, UTC, is recent) every other letter of the NF-e is refused, and
// a sequence the NF-e already has a row of is refused before any call,
// whoever asks for it.
//
// The authority's answer for the sequence settles a letter, as the outcome
// table (Core/uFiscalOutcome) says of a letter: 135 or 136 completes the
// row, a refusal removes it and gives the sequence back. A code that decides
// nothing (in process, paused, 999, ...) and the service's own failure
// without the authority's code (no answer, an unreadable one, an HTTP error)
// leave the row pending with its outcome unknown (`dhevento` NULL). A 573 to
// the first send of a sequence is a letter the authority held before (sent
// by another system): the row becomes it, with the text the status query
// names, and the letter goes again under the next free sequence. Such a letter holds the next one back only until
// the authority settles it: the next letter goes with the pending sequence
// and its own text, and the answer settles both. 135: the pending letter never
// reached the authority and the new one takes its place; 573: the pending
// one is registered, and the new one is sent again with the next sequence.
// So a service that refuses to send a text again cannot block the NF-e. The
// NF-e's status answers ("nfe.consultar", "nfe.atualizar_status") settle a
// pending letter they list registered.
//
// The row keeps every text sent under its sequence whose answer did not come
// back (`correcoes_enviadas`): the authority holds one of them. A 573, or a
// status answer that lists the sequence without its text, names no text, so
// it records one only when one text was sent; after two or more the row is
// the authority's with its text unconfirmed ('INCERTA', no text) until a
// status answer names it ("xCorrecao"). A row never holds a text the
// authority may not hold.
const char* const kStatusCCeReservada = "PENDENTE";
const char* const kStatusCCeTextoIncerto = "INCERTA";

// What a pending letter answered 573 is recorded with.
const char* const kCCeJaRegistrada = "Evento registrado (a SEFAZ já tinha esta sequência: cStat 573)";
const char* const kCCeTextoIncerto =
    "Evento registrado na SEFAZ com um dos textos enviados nesta sequência; o texto será confirmado pela consulta "
    "da NF-e";

// The longest a letter's or a voiding's call can last (the fiscal client's
// 10 s connect time-out plus the read time-out) and a margin for recording
// its outcome: a letter's pending sequence and a voiding's range are held
// that long before they lapse.
const int32_t kLapsoEventoSegundos = (10000 + kTimeoutMs) / 1000 + 10;

const char* const kSqlReservarCCe =
    "INSERT INTO nfe.cce (idnfe, dhevento, tpevento, xcorrecao, status, num_evento, correcoes_enviadas)"
    " SELECT :idnfe, now() AT TIME ZONE 'UTC', 110110, :xcorrecao, :reservada,"
    " GREATEST(COALESCE(MAX(num_evento), 0), 0) + 1, ARRAY[CAST(:xcorrecao AS text)]"
    " FROM nfe.cce"
    " WHERE idnfe = :idnfe"
    " RETURNING num_evento";

const char* const kSqlReservarCCeNumero =
    "INSERT INTO nfe.cce (idnfe, dhevento, tpevento, xcorrecao, status, num_evento, correcoes_enviadas)"
    " VALUES (:idnfe, now() AT TIME ZONE 'UTC', 110110, :xcorrecao, :reservada, :num_evento,"
    " ARRAY[CAST(:xcorrecao AS text)])";

const char* const kSqlCCeDaSequencia =
    "SELECT COALESCE(status, '') AS status"
    " FROM nfe.cce"
    " WHERE idnfe = :idnfe AND num_evento = :num_evento";

// The NF-e's pending letters: live while their call may still be running;
// `enviadas` the texts sent under the sequence as a JSON array (a row of an
// older server: its one text). A pending copy of a sequence another row of
// the NF-e holds settled (old duplicates the unique index leaves aside) is no
// letter of the authority's and is left out.
const char* const kSqlCCePendentes =
    "SELECT c.num_evento, COALESCE(c.xcorrecao, '') AS xcorrecao,"
    " COALESCE(c.dhevento > now() AT TIME ZONE 'UTC' - CAST(:lapso AS integer) * interval '1 second', false)"
    " AS viva,"
    " CAST(array_to_json(COALESCE(c.correcoes_enviadas, ARRAY[c.xcorrecao])) AS text) AS enviadas"
    " FROM nfe.cce c"
    " WHERE c.idnfe = :idnfe AND c.status = :reservada"
    " AND NOT EXISTS (SELECT 1 FROM nfe.cce o"
    " WHERE o.idnfe = c.idnfe AND o.num_evento = c.num_evento AND COALESCE(o.status, '') <> :reservada)"
    " ORDER BY c.num_evento";

// What a status answer may settle: the pending letters whose call can no
// longer be running, and the sequences the authority holds with their text
// unconfirmed.
const char* const kSqlCCeAConferir =
    "SELECT c.num_evento, c.status,"
    " CAST(array_to_json(COALESCE(c.correcoes_enviadas, ARRAY[c.xcorrecao])) AS text) AS enviadas"
    " FROM nfe.cce c"
    " WHERE c.idnfe = :idnfe"
    " AND (c.status = :incerta OR (c.status = :reservada AND (c.dhevento IS NULL"
    " OR c.dhevento <= now() AT TIME ZONE 'UTC' - CAST(:lapso AS integer) * interval '1 second')))"
    " AND NOT EXISTS (SELECT 1 FROM nfe.cce o"
    " WHERE o.idnfe = c.idnfe AND o.num_evento = c.num_evento AND o.ctid <> c.ctid"
    " AND COALESCE(o.status, '') NOT IN (:reservada, :incerta))"
    " ORDER BY c.num_evento";

// A pending letter's sequence taken by the letter sent now: the row holds
// the text sent last, the one the authority registers unless it holds the
// sequence already (573: one of the texts sent before), and adds it to the
// texts sent.
const char* const kSqlCCeEnviada =
    "UPDATE nfe.cce"
    " SET dhevento = now() AT TIME ZONE 'UTC', xcorrecao = :xcorrecao,"
    " correcoes_enviadas = COALESCE(correcoes_enviadas, ARRAY[xcorrecao]) || CAST(:xcorrecao AS text)"
    " WHERE idnfe = :idnfe AND num_evento = :num_evento AND status = :reservada";

// The letter sent under a pending sequence never left, or the authority
// refused it: the row is pending again with the text and the texts sent it
// held.
const char* const kSqlCCeDevolverPendente =
    "UPDATE nfe.cce"
    " SET dhevento = NULL, xcorrecao = :xcorrecao,"
    " correcoes_enviadas = ARRAY(SELECT json_array_elements_text(CAST(:enviadas AS json)))"
    " WHERE idnfe = :idnfe AND num_evento = :num_evento AND status = :reservada";

// A pending letter whose outcome is unknown: the next letter settles it.
const char* const kSqlCCeSemResultado =
    "UPDATE nfe.cce"
    " SET dhevento = NULL"
    " WHERE idnfe = :idnfe AND num_evento = :num_evento AND status = :reservada";

const char* const kSqlDescartarCCe =
    "DELETE FROM nfe.cce"
    " WHERE idnfe = :idnfe AND num_evento = :num_evento AND status = :reservada";

// The pending row (or one whose text was unconfirmed) completed with the
// letter the authority registered.
const char* const kSqlRegistrarCCeReservada =
    "UPDATE nfe.cce"
    " SET dhevento = COALESCE(CAST(TO_TIMESTAMP(NULLIF(:dhevento, ''), 'DD/MM/YYYY HH24:MI:SS') AS timestamp),"
    " NOW()), status = :status, xretorno = :xretorno, xcorrecao = :xcorrecao"
    " WHERE idnfe = :idnfe AND num_evento = :num_evento AND status IN (:reservada, :incerta)";

// The authority holds the pending sequence with one of `enviadas` and has not
// said which: no text is recorded until an answer names it.
const char* const kSqlCCeTextoIncerto =
    "UPDATE nfe.cce"
    " SET dhevento = COALESCE(CAST(TO_TIMESTAMP(NULLIF(:dhevento, ''), 'DD/MM/YYYY HH24:MI:SS') AS timestamp),"
    " NOW()), status = :incerta, xretorno = :xretorno, xcorrecao = NULL,"
    " correcoes_enviadas = ARRAY(SELECT json_array_elements_text(CAST(:enviadas AS json)))"
    " WHERE idnfe = :idnfe AND num_evento = :num_evento AND status = :reservada";

// A sequence the authority answered 573 to the first send of: it held a
// letter under it before (sent by another system, or recorded nowhere
// here). The reserved row becomes the authority's letter, its text
// unconfirmed until a status answer names it; none of this server's texts
// went under it.
const char* const kSqlCCeDeOutroEnvio =
    "UPDATE nfe.cce"
    " SET dhevento = NOW(), status = :incerta, xretorno = :xretorno, xcorrecao = NULL,"
    " correcoes_enviadas = CAST('{}' AS text[])"
    " WHERE idnfe = :idnfe AND num_evento = :num_evento AND status = :reservada";

// A letter the authority lists registered under a sequence the NF-e has no
// row of (registered by another system): recorded as the authority's, with
// its text when the list names it, else unconfirmed.
const char* const kSqlCCeListadaPelaSefaz =
    "INSERT INTO nfe.cce (idnfe, dhevento, tpevento, xcorrecao, status, xretorno, num_evento, correcoes_enviadas)"
    " SELECT :idnfe,"
    " COALESCE(CAST(TO_TIMESTAMP(NULLIF(:dhevento, ''), 'DD/MM/YYYY HH24:MI:SS') AS timestamp), NOW()),"
    " 110110, NULLIF(:xcorrecao, ''), :status, :xretorno, :num_evento, CAST('{}' AS text[])"
    " WHERE NOT EXISTS (SELECT 1 FROM nfe.cce WHERE idnfe = :idnfe AND num_evento = :num_evento)";

const char* const kCCeDeOutroEnvio =
    "Evento registrado na SEFAZ antes desta CC-e (cStat 573); o texto será confirmado pela consulta da NF-e";

// How many times one letter goes again under the next sequence after the
// authority answered that it held the one sent.
const int32_t kMaxReenviosCCe = 3;

// The voided ranges' record (migration step 23) and the holds of voidings at
// the authority (uFaixaInutilizacao): a voiding is never sent when it could
// not be recorded nor held.
const char* const kSqlInutilizacaoInstalada =
    "SELECT to_regclass('nfe.inutilizacao') IS NOT NULL AND to_regclass('nfe.faixa_em_inutilizacao') IS NOT NULL";
// The first NF-e of the range whose transmission claim stands: at the
// authority, or sent with its outcome unknown.
// A row that does not say its model, series or number (NULL, 0, '') may be
// any of them; its signed XML goes out all the same, and the key it carries
// names them too.
const char* const kSqlNFeReivindicadaNaFaixa =
    "SELECT COALESCE(NULLIF(n.nnf, 0), CAST(substr(k.chave, 26, 9) AS integer), 0) AS numero"
    " FROM nfe.nfe n"
    " JOIN nfe.transmissao_vez v ON v.idemp = n.idemp AND v.idnfe = n.id"
    " CROSS JOIN LATERAL (SELECT substring(n.xml_assinado FROM 'Id=\"NFe([0-9]{6}[0-9A-Z]{14}[0-9]{24})\"')"
    " AS chave) k"
    " WHERE n.idemp = :idemp"
    " AND ((COALESCE(btrim(n.mod), '') IN ('', '0') OR n.mod = CAST(:mod AS varchar))"
    " AND (COALESCE(n.serie, 0) = 0 OR n.serie = :serie)"
    " AND (COALESCE(n.nnf, 0) = 0 OR n.nnf BETWEEN :ini AND :fin)"
    " OR CAST(substr(k.chave, 21, 2) AS integer) = :mod AND CAST(substr(k.chave, 23, 3) AS integer) = :serie"
    " AND CAST(substr(k.chave, 26, 9) AS integer) BETWEEN :ini AND :fin)"
    " ORDER BY 1"
    " LIMIT 1";
const TNumeracaoReivindicada kNFeReivindicada{kSqlNFeReivindicadaNaFaixa, "NF-e", true};
const char* const kMsgInutilizacaoIndisponivel =
    "Registro de inutilização indisponível. Inutilização não enviada; atualize o banco deste cliente"
    " (schema.atualizar).";

// The model, series and number a transmission of the NF-e goes under.
const char* const kSqlNumeroDaNFe =
    "SELECT COALESCE(mod, '') AS mod, COALESCE(serie, 0) AS serie, COALESCE(nnf, 0) AS nnf"
    " FROM nfe.nfe"
    " WHERE id = :id AND idemp = :idemp";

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

// What the authority's code decides of one correction letter (the outcome
// table, Core/uFiscalOutcome): registered (135, 136), the sequence already
// held (573), refused, or nothing.
TDecisaoFiscal DesfechoCCe(int32_t cStat) { return DecisaoFiscal(TChamadaFiscal::Carta, cStat); }

// The distinct texts of a JSON array of the texts sent under one sequence.
std::set<std::string> TextosDistintos(const std::string& enviadas) {
  std::set<std::string> textos;
  const json::value v = JsonParse(enviadas.empty() ? std::string_view("[]") : std::string_view(enviadas));
  if (const json::array* a = v.if_array())
    for (const json::value& t : *a)
      if (t.is_string()) textos.emplace(t.get_string());
  return textos;
}

// The entry of the NF-e's event list registering letter `sequencia` under
// `chave`, or nullptr.
const json::object* CCeRegistradaNaLista(const json::array& eventos, int32_t sequencia, const std::string& chave) {
  for (const json::value& ev : eventos) {
    const json::object* e = ev.if_object();
    if (!e || FiscalSafeInt(*e, "tpEvento", 0) != 110110 || FiscalSafeInt(*e, "nSeqEvento", 0) != sequencia) continue;
    if (!OutraChaveNomeada(*e, "chNFe", chave).empty()) continue;  // another NF-e's letter
    if (DesfechoCCe(FiscalSafeInt(*e, "cStat", 0)) == TDecisaoFiscal::Registrada) return e;
  }
  return nullptr;
}

// Numbers the authority voided whose record could not be written (or whose
// COMMIT's reply was lost): the voiding is the authority's for good, so the
// reply says so, with "resultado" "nao_registrado" or "registro_incerto".
EResultadoNaoGravado InutilizacaoNaoGravada(TServerResponse& reply, int32_t numIni, int32_t numFin, int32_t serie,
                                            const std::exception& causa) {
  const bool incerto = GravacaoIncerta(causa);
  reply.Data["resultado"] = ResultadoNaoGravado(incerto);
  reply.Message =
      fmt::format("Números {} a {} da série {} inutilizados pela SEFAZ (protocolo {}), mas a inutilização {}", numIni,
                  numFin, serie, GetStr(reply.Data, "nProt"),
                  incerto ? "pode não ter sido registrada (a confirmação do banco de dados não chegou)"
                          : "não foi registrada neste banco");
  return EResultadoNaoGravado(reply, causa.what());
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

  TTordixChamada chamada;
  TServerResponsePtr reply = ProxyFiscal("/nfe/cancelar", req, kTimeoutMs, &chamada);
  // Only the authority's word cancels (the outcome table): the event
  // registered (135) or a code naming the cancellation (101, 151, 155), also
  // when the service failed around it. Its refusal is answered as such; a
  // code that decides nothing (the request itself refused or not served:
  // 108, 656, 999, ...) or a cancellation it holds already (573) leaves the
  // NF-e as it is, with the outcome unknown until its status is asked.
  const int32_t cStat = FiscalSafeInt(reply->Data, "cStat", 0);
  const TDecisaoFiscal decisao = DecisaoFiscal(TChamadaFiscal::Cancelamento, cStat);
  if (decisao != TDecisaoFiscal::Registrada) {
    if (!Sucesso(*reply)) return SemPalavraDaAutoridade(std::move(reply), chamada, cStat, TChamadaFiscal::Cancelamento);
    const std::string motivo = GetStr(reply->Data, "xMotivo");
    reply->Status = TRequestStatus::rsError;
    Definir(reply->Data, "nfe_id", nfeId);
    if (decisao == TDecisaoFiscal::Recusada) {
      reply->Message = fmt::format("SEFAZ rejeitou o cancelamento (cStat {}): {}", cStat,
                                   motivo.empty() ? std::string("SEFAZ rejeitou o evento") : motivo);
    } else {
      Definir(reply->Data, "resultado", "desconhecido");
      reply->Message = fmt::format(
          "Cancelamento não confirmado pela SEFAZ ({}{}): a NF-e não foi registrada como cancelada. Consulte a "
          "situação (nfe.atualizar_status) antes de tentar novamente",
          cStat > 0 ? fmt::format("cStat {}", cStat) : std::string("resposta sem o código da SEFAZ"),
          motivo.empty() ? std::string() : ": " + motivo);
    }
    return reply;
  }
  // An answer about another NF-e says nothing of this one.
  if (TServerResponsePtr outra =
          RespostaDeOutraChave(reply, "chNFe", JStr(req, "chave"), "desta NF-e", "nfe_id", nfeId))
    return outra;
  if (!Sucesso(*reply)) {
    reply->Status = TRequestStatus::rsSuccess;
    reply->Message = fmt::format("NF-e cancelada pela SEFAZ (cStat {}), apesar da falha do serviço fiscal: {}", cStat,
                                 reply->Message);
  }
  // Cancelled at the authority and not recorded: never answered as success.
  try {
    TTransactionScope scope(*this);
    ExecuteCommand(kSqlCancelarNFe, {"id", nfeId, "idemp", CurrentCompanyID});
    ExecuteCommand(kSqlCancelarNoIndice, {"id", nfeId, "empresa", CurrentCompanyID});
    scope.Commit();
  } catch (const std::exception& e) {
    throw EResultadoNaoGravado(*NaoRegistrado(std::move(reply), nfeId, "Cancelada", GravacaoIncerta(e)), e.what());
  }
  Definir(reply->Data, "nfe_id", nfeId);
  return reply;
}

// ---------------------------------------------------------------- correction letter

// One correction letter from its reservation to its recorded outcome.
struct TCommandFiscal::TCartaCorrecao {
  int32_t NfeId = 0;
  std::string Chave;
  std::string Correcao;
  int32_t Sequencia = 1;  // asked for, then reserved
  // The sequence is a pending letter's whose outcome is unknown; its text
  // and the texts sent under it before (a JSON array).
  bool ComPendente = false;
  std::string TextoPendente;
  std::string EnviadasPendente;
  int32_t Reenvios = 0;  // sent again under the next sequence after a 573
};

TServerResponsePtr TCommandFiscal::ProcessFiscalCCe(const json::object& params, int32_t modelo) {
  TCartaCorrecao c;
  TServerResponsePtr recusa = RunAction("fiscal.cce", "Erro ao preparar CC-e: ", [&]() -> TServerResponsePtr {
    c.NfeId = FiscalSafeInt(params, "nfe_id", 0);
    c.Correcao = JStr(params, "correcao");
    c.Sequencia = FiscalSafeInt(params, "nseq_evento", 1);
    if (c.NfeId <= 0) return Refusal("nfe_id obrigatório");
    if (c.Correcao.size() < kMinTextoEvento) return Refusal("Correção deve ter pelo menos 15 caracteres");
    json::array rows = ExecuteQuery(kSqlChaveProtocolo, {"id", c.NfeId, "idemp", CurrentCompanyID});
    if (rows.empty()) return Refusal("Documento não encontrado");
    c.Chave = JStr(rows.front().as_object(), "idnfe");
    if (c.Chave.empty()) return Refusal("Chave não disponível. Documento precisa estar Autorizado.");
    return ReservarCCe(c);
  });
  if (recusa) return recusa;
  return EnviarCCe(c, params, modelo);
}

// The letter's sequence, under the NF-e's letter lock, committed before the
// call: a pending letter's whose outcome is unknown, else the one asked for
// (the next free one for 0 or less). nullptr when reserved, else the refusal.
TServerResponsePtr TCommandFiscal::ReservarCCe(TCartaCorrecao& c) {
  const int32_t nfeId = c.NfeId;
  TTransactionScope scope(*this);
  LockKey(fmt::format("nfe.cce.{}", nfeId));
  const json::array pendentes =
      ExecuteQuery(kSqlCCePendentes, {"idnfe", nfeId, "reservada", kStatusCCeReservada, "lapso", kLapsoEventoSegundos});
  for (const json::value& v : pendentes)
    if (JBool(v.as_object(), "viva", false))
      return Refusal(
          fmt::format("A CC-e de sequência {} desta NF-e está na SEFAZ; aguarde o resultado antes de enviar outra CC-e",
                      FiscalSafeInt(v.as_object(), "num_evento", 0)));
  if (!pendentes.empty()) {
    const json::object& p = pendentes.front().as_object();
    c.Sequencia = FiscalSafeInt(p, "num_evento", 0);
    c.ComPendente = true;
    c.TextoPendente = JStr(p, "xcorrecao");
    c.EnviadasPendente = JStr(p, "enviadas");
    // clang-format off
    ExecuteCommand(kSqlCCeEnviada, {"idnfe", nfeId, "num_evento", c.Sequencia, "reservada", kStatusCCeReservada,
                                    "xcorrecao", c.Correcao});
    // clang-format on
  } else if (c.Sequencia <= 0) {
    const TSqlParams p{"idnfe", nfeId, "xcorrecao", c.Correcao, "reservada", kStatusCCeReservada};
    c.Sequencia = FiscalSafeInt(ExecuteQuery(kSqlReservarCCe, p).front().as_object(), "num_evento", 0);
  } else {
    if (!ExecuteQuery(kSqlCCeDaSequencia, {"idnfe", nfeId, "num_evento", c.Sequencia}).empty())
      return Refusal(fmt::format(
          "A CC-e de sequência {} desta NF-e já existe; envie a correção com a próxima sequência", c.Sequencia));
    // clang-format off
    ExecuteCommand(kSqlReservarCCeNumero, {"idnfe", nfeId, "xcorrecao", c.Correcao, "reservada", kStatusCCeReservada,
                                           "num_evento", c.Sequencia});
    // clang-format on
  }
  scope.Commit();
  return nullptr;
}

// Sends the reserved letter and records what came back. A failure while
// recording is answered with the service's reply, marked as an error.
TServerResponsePtr TCommandFiscal::EnviarCCe(TCartaCorrecao& c, const json::object& params, int32_t modelo) {
  json::object req = params;
  req["chave"] = c.Chave;
  req["correcao"] = c.Correcao;
  req["nseq_evento"] = c.Sequencia;
  ModeloSeAusente(req, modelo);
  TTordixChamada chamada;
  TServerResponsePtr reply;
  bool enviada = false;
  bool aceita = false;
  return RunActionAnswering(
      [&]() -> TServerResponsePtr {
        reply = ProxyFiscal("/nfe/cce", req, kTimeoutMs, &chamada);
        enviada = true;
        const TEventoCCe evento(reply->Data);
        const TDecisaoFiscal desfecho = DecisaoFiscal(TChamadaFiscal::Carta, chamada, evento.CStat);
        aceita = desfecho == TDecisaoFiscal::Registrada || desfecho == TDecisaoFiscal::Duplicada;
        return DesfechoDaCCe(c, reply, evento, chamada, params, modelo);
      },
      [&](const std::exception& e) -> TServerResponsePtr {
        if (!enviada) {
          // Never sent: the sequence goes back as it was.
          DevolverCCe(c);
          throw;
        }
        Logger().Error(std::string("[Fiscal] Erro ao salvar CC-e no banco: ") + e.what());
        if (!aceita) {
          // The call has ended: the letter is no longer in flight, and the
          // next letter or status query settles it at once.
          try {
            ExecuteCommand(kSqlCCeSemResultado,
                           {"idnfe", c.NfeId, "num_evento", c.Sequencia, "reservada", kStatusCCeReservada});
          } catch (const std::exception& e2) {
            Logger().Error(std::string("[Fiscal] CC-e sem resultado não marcada: ") + e2.what());
          }
        }
        if (!reply) reply = Reply(TRequestStatus::rsError, "");
        reply->Status = TRequestStatus::rsError;
        if (aceita) {
          // Registered by the authority and not recorded: never a plain
          // failure, and the cause stays in the log.
          const bool incerto = GravacaoIncerta(e);
          reply->Message = "CC-e aceita pela SEFAZ" + MsgResultadoNaoGravado(incerto, "nfe.atualizar_status");
          Definir(reply->Data, "nfe_id", c.NfeId);
          Definir(reply->Data, "num_evento", c.Sequencia);
          Definir(reply->Data, "resultado", ResultadoNaoGravado(incerto));
        } else {
          reply->Message = "Erro ao registrar o resultado da CC-e: " + TextoParaCliente(e);
        }
        return std::move(reply);
      });
}

// What the authority's answer (or its absence) makes of the letter.
TServerResponsePtr TCommandFiscal::DesfechoDaCCe(TCartaCorrecao& c, TServerResponsePtr& reply, const TEventoCCe& evento,
                                                 const TTordixChamada& chamada, const json::object& params,
                                                 int32_t modelo) {
  const int32_t nfeId = c.NfeId;
  const TDecisaoFiscal desfecho = DecisaoFiscal(TChamadaFiscal::Carta, chamada, evento.CStat);
  switch (desfecho) {
    case TDecisaoFiscal::NaoEnviada: DevolverCCe(c); return std::move(reply);
    case TDecisaoFiscal::Desconhecida:
      // The service may have had the letter registered and not said so, or
      // the authority answered with a code that decides nothing of it (in
      // process, paused, its own failure): the sequence stays the letter's.
      if (evento.CStat > 0)
        reply->Message =
            fmt::format("cStat {}: {}", evento.CStat, evento.XMotivo.empty() ? reply->Message : evento.XMotivo);
      return CCeSemResultado(reply, nfeId, c.Sequencia);
    default: break;
  }
  // A registration naming another NF-e's key (its "chNFe", or its event's
  // XML) says nothing of this letter: it stays pending for the next letter
  // or the status query.
  const bool registro = desfecho == TDecisaoFiscal::Registrada || desfecho == TDecisaoFiscal::Duplicada;
  if (const std::string outra = registro ? OutraChaveNomeada(reply->Data, "chNFe", c.Chave) : std::string();
      !outra.empty()) {
    TServerResponsePtr pendente = CCeSemResultado(reply, nfeId, c.Sequencia);
    return RespostaNomeandoOutraChave(pendente, outra, c.Chave, "desta NF-e", "nfe_id", nfeId);
  }
  switch (desfecho) {
    case TDecisaoFiscal::Registrada:
      // A pending letter of this sequence never reached the authority: this one takes its place.
      if (c.ComPendente)
        Logger().Warning(
            fmt::format("[Fiscal] CC-e pendente não chegou à SEFAZ e foi substituída | nfe_id={} | "
                        "sequência={}",
                        nfeId, c.Sequencia));
      RegistrarCCe(nfeId, c.Sequencia, c.Correcao, evento);
      Definir(reply->Data, "nfe_id", nfeId);
      Definir(reply->Data, "num_evento", c.Sequencia);
      return std::move(reply);
    case TDecisaoFiscal::Duplicada: {
      if (!c.ComPendente) return CCeDeOutroEnvio(c, reply, params, modelo);
      // The authority holds the pending sequence with a text sent before
      // this one; this one goes with the next sequence.
      const std::set<std::string> textos = TextosDistintos(c.EnviadasPendente);
      if (textos.size() == 1)
        RegistrarCCe(nfeId, c.Sequencia, *textos.begin(), evento);
      else
        MarcarCCeTextoIncerto(nfeId, c.Sequencia, c.EnviadasPendente, evento);
      Logger().Info(fmt::format("[Fiscal] CC-e pendente registrada (573) | nfe_id={} | sequência={} | textos={}", nfeId,
                                c.Sequencia, textos.size()));
      c.ComPendente = false;
      c.Sequencia = 0;
      ++c.Reenvios;
      if (TServerResponsePtr recusa = ReservarCCe(c)) return recusa;
      return EnviarCCe(c, params, modelo);
    }
    default: break;
  }
  // Refused by the authority.
  DevolverCCe(c);
  reply->Status = TRequestStatus::rsError;
  reply->Message = RecusaSefaz(evento.CStat, evento.XMotivo);
  return std::move(reply);
}

// The authority answered 573 to the first send of the letter's sequence: it
// holds a letter under it that none of this server's texts is. The row
// becomes that letter (its text unconfirmed), the status query records it
// and every other letter the authority lists, and this letter goes again
// under the next free sequence.
TServerResponsePtr TCommandFiscal::CCeDeOutroEnvio(TCartaCorrecao& c, TServerResponsePtr& reply,
                                                   const json::object& params, int32_t modelo) {
  // clang-format off
  if (ExecuteCommand(kSqlCCeDeOutroEnvio, {"idnfe", c.NfeId, "num_evento", c.Sequencia, "reservada",
                                           kStatusCCeReservada, "incerta", kStatusCCeTextoIncerto, "xretorno",
                                           kCCeDeOutroEnvio}) == 0)
    throw std::runtime_error(fmt::format("a CC-e de sequência {} não está mais pendente", c.Sequencia));
  // clang-format on
  Logger().Warning(fmt::format("[Fiscal] CC-e: a SEFAZ já tinha a sequência (573) | nfe_id={} | sequência={}", c.NfeId,
                               c.Sequencia));
  json::object consulta = params;
  consulta.erase("correcao");
  consulta.erase("nseq_evento");
  consulta["nfe_id"] = c.NfeId;
  ModeloSeAusente(consulta, modelo);
  // The letter is recorded already; the query only names its text.
  try {
    ProcessFiscalConsultar(consulta);
  } catch (const std::exception& e) {
    Logger().Warning(
        fmt::format("[Fiscal] CC-e: consulta da NF-e após 573 falhou | nfe_id={} | {}", c.NfeId, e.what()));
  }
  if (++c.Reenvios > kMaxReenviosCCe) {
    reply->Status = TRequestStatus::rsError;
    reply->Message = fmt::format(
        "A SEFAZ já tinha a CC-e de sequência {} desta NF-e (cStat 573), registrada; envie a correção novamente",
        c.Sequencia);
    Definir(reply->Data, "nfe_id", c.NfeId);
    Definir(reply->Data, "num_evento", c.Sequencia);
    return std::move(reply);
  }
  c.Sequencia = 0;
  if (TServerResponsePtr recusa = ReservarCCe(c)) return recusa;
  return EnviarCCe(c, params, modelo);
}

// The reserved sequence given back: removed, or a pending letter's left
// pending with its outcome unknown.
void TCommandFiscal::DevolverCCe(const TCartaCorrecao& c) {
  if (c.ComPendente) {
    // clang-format off
    ExecuteCommand(kSqlCCeDevolverPendente, {"idnfe", c.NfeId, "num_evento", c.Sequencia, "reservada",
                                             kStatusCCeReservada, "xcorrecao", c.TextoPendente, "enviadas",
                                             c.EnviadasPendente});
    // clang-format on
    return;
  }
  ExecuteCommand(kSqlDescartarCCe, {"idnfe", c.NfeId, "num_evento", c.Sequencia, "reservada", kStatusCCeReservada});
}

// The letter's sequence stays pending: the next letter of the NF-e, or its
// status query, settles it.
TServerResponsePtr TCommandFiscal::CCeSemResultado(TServerResponsePtr& reply, int32_t nfeId, int32_t sequencia) {
  ExecuteCommand(kSqlCCeSemResultado, {"idnfe", nfeId, "num_evento", sequencia, "reservada", kStatusCCeReservada});
  Logger().Warning(
      fmt::format("[Fiscal] CC-e sem resultado | nfe_id={} | sequência={} | {}", nfeId, sequencia, reply->Message));
  reply->Status = TRequestStatus::rsError;
  reply->Message = fmt::format(
      "CC-e sem resultado da SEFAZ ({}): a sequência {} fica pendente e será conferida pela próxima CC-e ou pela "
      "consulta desta NF-e",
      reply->Message, sequencia);
  Definir(reply->Data, "nfe_id", nfeId);
  Definir(reply->Data, "num_evento", sequencia);
  Definir(reply->Data, "pendente", true);
  return std::move(reply);
}

// The pending row completed with the letter `correcao`; a 573 is recorded
// as the registration it reports. Raises when the row is no longer pending.
void TCommandFiscal::RegistrarCCe(int32_t nfeId, int32_t sequencia, const std::string& correcao,
                                  const TEventoCCe& evento) {
  const bool jaRegistrada = DesfechoCCe(evento.CStat) == TDecisaoFiscal::Duplicada;
  const std::string status = jaRegistrada ? "135" : std::to_string(evento.CStat);
  const std::string xretorno = jaRegistrada ? std::string(kCCeJaRegistrada) : Utf8Prefix(evento.XMotivo, 150);
  const std::string dhEvento = jaRegistrada ? std::string() : evento.DhEvento;
  // clang-format off
  const TSqlParams p{"idnfe", nfeId, "dhevento", dhEvento, "status", status, "xretorno", xretorno,
                     "xcorrecao", correcao, "num_evento", sequencia, "reservada", kStatusCCeReservada,
                     "incerta", kStatusCCeTextoIncerto};
  // clang-format on
  if (ExecuteCommand(kSqlRegistrarCCeReservada, p) == 0)
    throw std::runtime_error(fmt::format("a CC-e de sequência {} não está mais pendente", sequencia));
}

// The pending row marked as held by the authority with one of `enviadas`
// (a JSON array), which its answer did not name. Raises when the row is no
// longer pending.
void TCommandFiscal::MarcarCCeTextoIncerto(int32_t nfeId, int32_t sequencia, const std::string& enviadas,
                                           const TEventoCCe& evento) {
  const bool jaRegistrada = DesfechoCCe(evento.CStat) == TDecisaoFiscal::Duplicada;
  // clang-format off
  const TSqlParams p{"idnfe", nfeId, "dhevento", jaRegistrada ? std::string() : evento.DhEvento, "incerta",
                     kStatusCCeTextoIncerto, "xretorno", kCCeTextoIncerto, "enviadas", enviadas, "num_evento",
                     sequencia, "reservada", kStatusCCeReservada};
  // clang-format on
  if (ExecuteCommand(kSqlCCeTextoIncerto, p) == 0)
    throw std::runtime_error(fmt::format("a CC-e de sequência {} não está mais pendente", sequencia));
  Logger().Warning(fmt::format("[Fiscal] CC-e registrada na SEFAZ com texto a confirmar | nfe_id={} | sequência={}",
                               nfeId, sequencia));
}

// The NF-e's events as the authority lists them (member "eventos" of a
// status answer: objects with "tpEvento", "nSeqEvento", "cStat", "xMotivo",
// "dhEvento" and, when the service gives it, "xCorrecao"): each pending
// letter whose call can no longer be running, or sequence whose text is
// unconfirmed, that the list holds registered is recorded. A list without it
// settles nothing: its outcome stays unknown until the next letter.
void TCommandFiscal::AssentarCCePendentes(int32_t nfeId, const json::object& data) {
  const json::value* eventos = data.if_contains("eventos");
  if (nfeId <= 0 || !eventos || !eventos->is_array() || eventos->get_array().empty()) return;
  const json::array nfe = ExecuteQuery(kSqlChaveProtocolo, {"id", nfeId, "idemp", CurrentCompanyID});
  if (nfe.empty()) return;
  // A letter goes under the NF-e's key: an answer about another key lists
  // another NF-e's letters.
  const std::string chave = Trim(JStr(nfe.front().as_object(), "idnfe"));
  if (chave.empty()) return;
  if (const std::string outra = OutraChaveNomeada(data, "chNFe", chave); !outra.empty()) {
    Logger().Warning(
        fmt::format("[Fiscal] CC-e pendentes não conferidas | nfe_id={} | resposta da chave {}", nfeId, outra));
    return;
  }
  TTransactionScope scope(*this);
  LockKey(fmt::format("nfe.cce.{}", nfeId));
  // clang-format off
  const json::array aConferir =
      ExecuteQuery(kSqlCCeAConferir, {"idnfe", nfeId, "reservada", kStatusCCeReservada, "incerta",
                                      kStatusCCeTextoIncerto, "lapso", kLapsoEventoSegundos});
  // clang-format on
  for (const json::value& v : aConferir) {
    const json::object& p = v.as_object();
    const int32_t sequencia = FiscalSafeInt(p, "num_evento", 0);
    const json::object* e = CCeRegistradaNaLista(eventos->get_array(), sequencia, chave);
    if (!e) continue;
    const TEventoCCe evento(*e);
    // The authority's own text of the event settles which of the texts sent
    // for the sequence it holds; without it, only a sequence one text was
    // sent under is settled.
    std::string texto = GetStr(*e, "xCorrecao");
    const std::set<std::string> textos = TextosDistintos(JStr(p, "enviadas"));
    if (texto.empty() && textos.size() == 1) texto = *textos.begin();
    if (!texto.empty())
      RegistrarCCe(nfeId, sequencia, texto, evento);
    else if (JStr(p, "status") == kStatusCCeReservada)
      MarcarCCeTextoIncerto(nfeId, sequencia, JStr(p, "enviadas"), evento);
    else
      continue;
    Logger().Info(
        fmt::format("[Fiscal] CC-e pendente registrada pela consulta | nfe_id={} | sequência={}", nfeId, sequencia));
  }
  // Every other letter the authority lists registered under a sequence
  // without a row here, so the next letter takes the next free sequence.
  for (const json::value& ev : eventos->get_array()) {
    const json::object* e = ev.if_object();
    if (!e || FiscalSafeInt(*e, "tpEvento", 0) != 110110) continue;
    const int32_t sequencia = FiscalSafeInt(*e, "nSeqEvento", 0);
    if (sequencia <= 0 || !OutraChaveNomeada(*e, "chNFe", chave).empty()) continue;
    const TEventoCCe evento(*e);
    if (DesfechoCCe(evento.CStat) != TDecisaoFiscal::Registrada) continue;
    const std::string texto = GetStr(*e, "xCorrecao");
    const std::string status = texto.empty() ? std::string(kStatusCCeTextoIncerto) : std::to_string(evento.CStat);
    const std::string xretorno = texto.empty() ? std::string(kCCeDeOutroEnvio) : Utf8Prefix(evento.XMotivo, 150);
    // clang-format off
    const TSqlParams p{"idnfe", nfeId, "num_evento", sequencia, "dhevento", evento.DhEvento, "xcorrecao", texto,
                       "status", status, "xretorno", xretorno};
    // clang-format on
    if (ExecuteCommand(kSqlCCeListadaPelaSefaz, p) > 0)
      Logger().Info(fmt::format("[Fiscal] CC-e de outro envio gravada pela consulta | nfe_id={} | sequência={}", nfeId,
                                sequencia));
  }
  scope.Commit();
}

// ---------------------------------------------------------------- voiding

struct TCommandFiscal::TInutilizacao {
  TInutilizacao(TCommandFiscal& cmd, int32_t idemp) : Faixa(cmd, kTravaInutilizacaoNFe, idemp, kLapsoEventoSegundos) {
    Faixa.EscreverCom(
        [&cmd, this](const char* sql, const char* seFalhar) { return cmd.EscreverFaixa(Faixa.Dono(), sql, seFalhar); });
  }
  TPedidoInutilizacao Pedido;
  std::string Motivo;
  json::object Req;
  TFaixaEmInutilizacao Faixa;  // this voiding's hold on its range, once taken
};

TServerResponsePtr TCommandFiscal::ProcessFiscalInutilizar(const json::object& params, int32_t modelo) {
  TInutilizacao u(*this, CurrentCompanyID);
  TServerResponsePtr recusa = RunAction(
      "fiscal.inutilizar",
      "Erro ao preparar inutilizar: ", [&]() -> TServerResponsePtr { return PrepararInutilizacao(u, params, modelo); });
  if (recusa) return recusa;

  TTordixChamada chamada;
  TServerResponsePtr reply;
  try {
    reply = ProxyFiscal("/nfe/inutilizar", u.Req, kTimeoutMs, &chamada);
  } catch (...) {
    u.Faixa.SoltarNaoRespondida();
    throw;
  }
  const int32_t cStat = FiscalSafeInt(reply->Data, "cStat", 0);
  // What the code decides of the voiding (the outcome table): 102 voids the
  // numbers, and so does 563, the authority holding this voiding already (a
  // resend after a lost answer); a success without a code is the service's
  // word that it voided them.
  const TDecisaoFiscal decisao = DecisaoFiscal(TChamadaFiscal::Inutilizacao, chamada, cStat, u.Faixa.Retomada());
  const bool inutilizada =
      decisao == TDecisaoFiscal::Inutilizada || decisao == TDecisaoFiscal::Duplicada || (Sucesso(*reply) && cStat == 0);
  if (!Sucesso(*reply)) {
    // The authority's word the service failed around is its word all the
    // same: recorded below. Else the authority may hold it: the range stays
    // held unless a code decided it.
    if (!inutilizada) {
      u.Faixa.AposFalha(chamada, cStat);
      return SemPalavraDaAutoridade(std::move(reply), chamada, cStat, TChamadaFiscal::Inutilizacao);
    }
    reply->Status = TRequestStatus::rsSuccess;
    reply->Message = fmt::format("Números inutilizados pela SEFAZ (cStat {}), apesar da falha do serviço fiscal: {}",
                                 cStat, reply->Message);
  }
  const TFaixaNumeros& faixa = u.Pedido.Faixa;
  const int32_t numIni = faixa.Inicio, numFin = faixa.Fim, serie = faixa.Serie;
  // A code about the request itself tells nothing of it (the range stays
  // held, lapsed); any other code is the authority's refusal. Neither is
  // recorded.
  if (!inutilizada && decisao != TDecisaoFiscal::Recusada) {
    u.Faixa.Caducar();
    reply->Status = TRequestStatus::rsError;
    reply->Data["resultado"] = "desconhecido";
    reply->Message = fmt::format(
        "Resultado desconhecido: a SEFAZ respondeu cStat {} ({}), que não diz se a inutilização foi registrada; "
        "envie a mesma inutilização novamente para conferir o resultado",
        cStat, GetStr(reply->Data, "xMotivo"));
    return reply;
  }
  if (!inutilizada) {
    u.Faixa.Devolver();
    const std::string motivo = GetStr(reply->Data, "xMotivo");
    reply->Status = TRequestStatus::rsError;
    reply->Message = fmt::format("SEFAZ rejeitou a inutilização (cStat {}): {}", cStat,
                                 motivo.empty() ? std::string("SEFAZ rejeitou o pedido") : motivo);
    return reply;
  }
  if (decisao == TDecisaoFiscal::Duplicada)
    reply->Message =
        fmt::format("Números {} a {} da série {} já inutilizados na SEFAZ (cStat {})", numIni, numFin, serie, cStat);
  Definir(reply->Data, "serie", serie);
  Definir(reply->Data, "num_inicial", numIni);
  Definir(reply->Data, "num_final", numFin);
  // Voided at the authority and not recorded here: never answered as
  // success. The hold goes all the same: the authority's word is known and
  // final, and it refuses any NF-e of those numbers itself.
  try {
    TTransactionScope scope(*this);
    // clang-format off
    ExecuteCommand(kSqlInserirInutilizacao,
                   {"idemp", CurrentCompanyID, "serie", serie, "num_ini", numIni, "num_fin", numFin, "ano",
                    u.Pedido.Ano, "motivo", u.Motivo, "cstat", FiscalSafeInt(reply->Data, "cStat", 0), "xmotivo",
                    Utf8Prefix(GetStr(reply->Data, "xMotivo"), 255), "nprot", GetStr(reply->Data, "nProt")});
    // clang-format on
    u.Faixa.Executar(kSqlDevolverFaixa);
    scope.Commit();
  } catch (const std::exception& e) {
    u.Faixa.Devolver();
    throw InutilizacaoNaoGravada(*reply, numIni, numFin, serie, e);
  }
  return reply;
}

// The checks, then the range held in one short transaction: refused while
// an NF-e of it has a transmission claim or another voiding of its numbers
// may be at the authority.
TServerResponsePtr TCommandFiscal::PrepararInutilizacao(TInutilizacao& u, const json::object& params, int32_t modelo) {
  // Voiding numbers can never be undone: it needs the right to change settings.
  if (!SessaoPodeAdministrar(*this, CurrentUserID)) return Refusal(kMsgSemPermissaoOperacao);
  CarregarEmpresa();
  int32_t numIni = FiscalSafeInt(params, "num_inicial", 0);
  int32_t numFin = FiscalSafeInt(params, "num_final", 0);
  const int32_t serie = FiscalSafeInt(params, "serie", 0);
  int32_t ano = FiscalSafeInt(params, "ano", 0);
  u.Motivo = JStr(params, "motivo");
  std::string cnpj = JStr(params, "cnpj");
  if (numIni <= 0) return Refusal("num_inicial obrigatório");
  if (numFin <= 0) numFin = numIni;
  if (numFin < numIni) return Refusal("num_final deve ser >= num_inicial");
  if (serie <= 0) return Refusal("serie obrigatório");
  if (u.Motivo.size() < kMinTextoEvento) return Refusal("Motivo deve ter pelo menos 15 caracteres");
  if (ano <= 0) ano = std::stoi(FormatNow("yyyy"));
  if (cnpj.empty()) cnpj = FEmpresa.CNPJ;
  if (cnpj.empty()) return Refusal("CNPJ da empresa não disponível");
  if (!ExecuteScalar(kSqlInutilizacaoInstalada).AsBool()) return Refusal(kMsgInutilizacaoIndisponivel);
  u.Req = params;
  u.Req["cnpj"] = DocumentoSemMascara(cnpj);
  u.Req["ano"] = ano;
  u.Req["num_inicial"] = numIni;
  u.Req["num_final"] = numFin;
  ModeloSeAusente(u.Req, modelo);
  // The model the voiding goes with is the one whose numbers it holds, an
  // NF-e's or an NFC-e's (a CT-e's numbers are voided by "cte.inutilizar",
  // which holds them under its own lock); the year, CNPJ and authority tell
  // it from another voiding of the same numbers.
  u.Pedido.Faixa = TFaixaNumeros{FiscalSafeInt(u.Req, "modelo", -1), serie, numIni, numFin};
  if (u.Pedido.Faixa.Modelo != 55 && u.Pedido.Faixa.Modelo != 65)
    return Refusal(fmt::format("Modelo {} não é de NF-e (55) nem de NFC-e (65): inutilização não enviada",
                               MembroEnviado(u.Req, "modelo")));
  u.Pedido.Ano = ano;
  u.Pedido.Cnpj = JStr(u.Req, "cnpj");
  u.Pedido.Destino = DestinoInutilizacao(u.Req, FEmpresa.UF, FEmpresa.AmbienteDB, true);

  PagarDevolucoesDeFaixa(*this, CurrentCompanyID);
  TTransactionScope scope(*this);
  u.Faixa.Travar();
  // A number the authority may be deciding on is not voided under it.
  if (TServerResponsePtr emVoo = RecusaSeFaixaEmTransmissao(*this, kNFeReivindicada, CurrentCompanyID, u.Pedido.Faixa))
    return emVoo;
  if (TServerResponsePtr outra = u.Faixa.Tomar(u.Pedido)) return outra;
  try {
    scope.Commit();
  } catch (...) {
    // Perhaps committed: nothing is sent, so the hold goes as a request's
    // that never left (owed while the database is away).
    u.Faixa.SoltarNaoRespondida();
    throw;
  }
  return nullptr;
}

// Written with the session, then (the session ended meanwhile: the client
// hung up during the call) with the credentials the request started with.
bool TCommandFiscal::EscreverFaixa(const std::string& dono, const char* sql, const char* seFalhar) {
  auto escrever = [&] { ExecuteCommand(sql, {"idemp", CurrentCompanyID, "dono", dono}); };
  try {
    escrever();
    return true;
  } catch (const std::exception& e) {
    Logger().Error(fmt::format("[Fiscal] inutilizar | faixa {}: {}", seFalhar, e.what()));
  }
  if (FCredenciaisInicio.Database.empty()) return false;
  bool escrita = false;
  try {
    SetDirectCredentials(FCredenciaisInicio.ClientID, FCredenciaisInicio.Database, FCredenciaisInicio.User);
    escrever();
    escrita = true;
  } catch (const std::exception& e) {
    Logger().Error(fmt::format("[Fiscal] inutilizar | faixa {} (nova conexão): {}", seFalhar, e.what()));
  }
  ClearDirectCredentials();
  return escrita;
}

TServerResponsePtr TCommandFiscal::RecusaSeNumeroEmInutilizacao(int32_t nfeId, const std::string& xmlAssinado) {
  const auto recusa = [this](int32_t mod, int32_t serie, int32_t nnf) {
    return velmar::RecusaSeNumeroEmInutilizacao(*this, kTravaInutilizacaoNFe, CurrentCompanyID, mod > 0 ? mod : 55,
                                                serie, nnf, kLapsoEventoSegundos, "a NF-e não pode ser transmitida");
  };
  // What goes out is the signed XML: its key names the model, series and
  // number the authority reads.
  const std::string chave = FiscalExtrairChaveDoXML(xmlAssinado);
  const auto daChave = [&chave](size_t at, size_t len) {
    const std::string p = chave.size() == 44 ? chave.substr(at, len) : std::string();
    return !p.empty() && p.find_first_not_of("0123456789") == std::string::npos ? std::stoi(p) : 0;
  };
  if (chave.size() == 44)
    if (TServerResponsePtr r = recusa(daChave(20, 2), daChave(22, 3), daChave(25, 9))) return r;
  // And the row's numbering (0 where it does not say: any).
  json::array nfe = ExecuteQuery(kSqlNumeroDaNFe, {"id", nfeId, "idemp", CurrentCompanyID});
  if (nfe.empty()) return nullptr;
  const json::object& n = nfe.front().as_object();
  return recusa(FiscalSafeInt(n, "mod", 0), FiscalSafeInt(n, "serie", 0), FiscalSafeInt(n, "nnf", 0));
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
    // A tenant not yet migrated has no print settings table: there is no logo.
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
    return Reply(TRequestStatus::rsError, std::string("Erro ao obter XML: ") + (doBanco ? kMsgBancoRecusou : e.what()));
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
    if (const std::string outra = ChaveDeOutraNFe(nfeId, CurrentCompanyID, xml); !outra.empty())
      return Refusal("XML de outra NF-e (chave " + outra + "): não é o desta NF-e");
    bool salvo = false;
    // Stored as a change is: never while the NF-e's transmission may be at
    // the authority, whose answer the status query records.
    TServerResponsePtr recusa = AlterarNFe(nfeId, false, [&] {
      SalvarXmlCompletoRecuperado(nfeId, CurrentCompanyID, tpamb, xml, OrigemStr(TXmlOrigem::xoDisco), salvo);
      return Ok("");
    });
    if (recusa->Status != TRequestStatus::rsSuccess) return recusa;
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
    return AlterarNFe(nfeId, false, [&]() -> TServerResponsePtr {
      if (ExecuteCommand(kSqlRemoverAssinatura, {"id", nfeId, "idemp", CurrentCompanyID}) == 0)
        return Refusal("NF-e não encontrada");
      LogAudit("nfe.removerassinatura", params);
      return Ok("Assinatura removida — NF-e voltou para \"Em Digitação\"");
    });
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
