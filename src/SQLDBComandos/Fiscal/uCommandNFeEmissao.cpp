// NF-e and NFC-e to the tax authority through the fiscal service: whether
// the authority's service is up, signing the document's INI description,
// transmitting the signed XML and querying the document's status, each
// recording what came back in nfe.nfe and, through AtualizarStatus, in the
// fiscal document index.
//
// Situations: 'Em Digitação' → 'Assinada' (signing; also after a rejected
// transmission) → 'Autorizada' (transmission answered 100, 150 or 204, or a
// status query); 'Cancelada' from a status query; 'Denegada' when the
// transmission or a status query is answered with a denial (110, 205, 301,
// 302, 303): the authority holds the number for good, so a denied NF-e is
// neither changed, signed nor sent again. A document the authority has authorised keeps its key and protocol
// whatever a later transmission answers (a rejection, or a duplicate answer
// without them).
//
// Nothing is stored when the service refuses or cannot be reached. A failure
// while recording what the service answered is logged and the reply says the
// outcome was not recorded; a later status query repairs the document.
//
// No transaction stays open while the fiscal service works. One transmission
// of a document at a time is kept by a claim row (nfe.transmissao_vez) taken
// in a short transaction before the call and removed in the one that records
// the outcome, or at once when the request never left (Core/uFiscalOutcome).
// When the outcome is unknown (the request left and no code of the authority
// came back), or the answer could not be written, the claim stays, lapsed at
// once; one left by a server that died during the call lapses once the call
// could no longer be running. A lapsed claim still refuses changes; the status
// query removes it with an answer telling the document's situation (authorised,
// cancelled or denied, recorded with it), and the transmission that finds it asks the
// authority for the document's status before sending again ("not there": the
// same signed XML goes again).
//
// A status answer never takes an authorised or cancelled document back: the
// row, read under its lock in the transaction that writes, keeps its
// situation, code and protocol, and the reply tells them.

#include "SQLDBComandos/Fiscal/uCommandFiscal.h"

#include "Core/uFiscalOutcome.h"
#include "Core/uPlatform.h"
#include "Core/uXml.h"
#include "SQLDBComandos/Fiscal/uEnvioGuardado.h"
#include "SQLDBComandos/Fiscal/uFaixaInutilizacao.h"
#include "SQLDBComandos/Fiscal/uFiscalReaders.h"
#include "SQLDBComandos/Fiscal/uMarcaTransmissao.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace velmar {

namespace {

const int32_t kTimeoutNFeMs = 90000;
// How long a transmission's claim holds: the longest its call can last (the
// fiscal client's 10 s connect time-out plus the read time-out) and a margin
// for recording the outcome.
const int32_t kValidadeVezSegundos = (10000 + kTimeoutNFeMs) / 1000 + 10;

// A claim row that is still there was left by a transmission that never
// recorded its outcome: live while its call may still be running, lapsed after.
const char* const kSqlLerVez =
    "SELECT desde > now() - CAST(:validade AS integer) * interval '1 second' AS viva"
    " FROM nfe.transmissao_vez"
    " WHERE idemp = :idemp AND idnfe = :id";

const char* const kSqlTomarVez =
    "INSERT INTO nfe.transmissao_vez (idemp, idnfe, dono, desde)"
    " VALUES (:idemp, :id, :dono, now())"
    " ON CONFLICT (idemp, idnfe) DO UPDATE"
    " SET dono = EXCLUDED.dono, desde = EXCLUDED.desde";

// A lapsed claim, settled by the status answer recorded with its removal.
const char* const kSqlSoltarVezCaducada =
    "DELETE FROM nfe.transmissao_vez"
    " WHERE idemp = :idemp AND idnfe = :id"
    " AND desde <= now() - CAST(:validade AS integer) * interval '1 second'";

const char* const kSqlLiberarVez =
    "DELETE FROM nfe.transmissao_vez"
    " WHERE idemp = :idemp AND idnfe = :id AND dono = :dono";

// The table of the claims, as the lapses owed name it (PagarCaducidade).
const char* const kTabelaVez = "nfe.transmissao_vez";

const char* const kSqlConteudoAConferir = "UPDATE nfe.nfe SET msnstat = :msg WHERE id = :id AND idemp = :idemp";

// The claim kept, as lapsed: the next transmission asks the authority first.
const char* const kSqlCaducarVez =
    "UPDATE nfe.transmissao_vez"
    " SET desde = timestamptz '-infinity'"
    " WHERE idemp = :idemp AND idnfe = :id AND dono = :dono";

const char* const kSqlLerAssinatura =
    "SELECT COALESCE(situacao, '') AS situacao, COALESCE(xml_assinado, '') AS xml_assinado"
    " FROM nfe.nfe"
    " WHERE id = :id AND idemp = :idemp";

// The version of the NF-e's row a signing starts from: every change to the
// NF-e writes the row (AlterarNFe), so a row still at this version holds
// the content that was signed.
const char* const kSqlVersaoParaAssinar =
    "SELECT CAST(xmin AS text) AS versao"
    " FROM nfe.nfe"
    " WHERE id = :id AND idemp = :idemp";

const char* const kSqlGravarAssinatura =
    "UPDATE nfe.nfe"
    " SET xml_assinado = :xml, situacao = 'Assinada'"
    " WHERE id = :id AND idemp = :idemp AND COALESCE(situacao, '') <> 'Denegada'"
    " AND CAST(xmin AS text) = :versao";

const char* const kMsgAlteradaNaAssinatura =
    "NF-e alterada enquanto era assinada: a assinatura não foi gravada; assine a NF-e novamente";

const char* const kMsgNFeDenegada = "NF-e denegada pela SEFAZ: não pode ser assinada nem transmitida novamente";

// Held until the outcome of a rejected transmission is written.
const char* const kSqlTravarProtocolo =
    "SELECT COALESCE(nprot, '')"
    " FROM nfe.nfe"
    " WHERE id = :id AND idemp = :idemp"
    " FOR UPDATE";

const char* const kSqlLerChaveProtocolo =
    "SELECT COALESCE(idnfe, '') AS idnfe, COALESCE(nprot, '') AS nprot"
    " FROM nfe.nfe"
    " WHERE id = :id AND idemp = :idemp";

const char* const kSqlGravarXmlCompleto =
    "UPDATE nfe.nfe"
    " SET nfexml = :xml, xml_assinado = :xml"
    " WHERE id = :id AND idemp = :idemp";

const char* const kSqlGravarNfeXml =
    "UPDATE nfe.nfe"
    " SET nfexml = :xml"
    " WHERE id = :id AND idemp = :idemp";

const char* const kSqlGravarCodigoStatus =
    "UPDATE nfe.nfe"
    " SET cstat = :cstat, msnstat = :msnstat"
    " WHERE id = :id AND idemp = :idemp";

const char* const kSqlLerChave =
    "SELECT COALESCE(idnfe, '') AS idnfe, COALESCE(tpamb, 2) AS tpamb"
    " FROM nfe.nfe"
    " WHERE id = :id AND idemp = :idemp";

const char* const kSqlLerSituacaoGravada =
    "SELECT COALESCE(situacao, '') AS situacao, COALESCE(cstat, 0) AS cstat"
    " FROM nfe.nfe"
    " WHERE id = :id AND idemp = :idemp";

// Held until a status answer is written: a transmission recorded meanwhile
// is seen here.
const char* const kSqlTravarSituacao =
    "SELECT COALESCE(situacao, '') AS situacao, COALESCE(cstat, 0) AS cstat,"
    " COALESCE(nprot, '') AS nprot, COALESCE(msnstat, '') AS msnstat"
    " FROM nfe.nfe"
    " WHERE id = :id AND idemp = :idemp"
    " FOR UPDATE";

bool DebugFiscal() { return GetEnv("FISCAL_DEBUG_LOG") == "1"; }

const char* RotuloAmbiente(int32_t amb) { return amb == 1 ? "Produção" : amb == 2 ? "Homologação" : "INVÁLIDO"; }

bool Sucesso(const TServerResponse& r) { return r.Status == TRequestStatus::rsSuccess; }

// The first non-empty text among `names` of the service's data.
std::string PrimeiroTexto(const json::object& data, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (std::string v = JStr(data, name); !v.empty()) return v;
  return {};
}

// The authority's status code: a number, or a text holding one; else 0.
int32_t CStatDe(const json::object& data) { return FiscalSafeInt(data, "cStat", 0); }

void DefinirSeAusente(json::object& o, std::string_view key, json::value v) {
  if (!o.contains(key)) o[key] = std::move(v);
}

// An authorised, cancelled or denied document is final: a status answer that
// would take it back (any code but the authorisation's or the cancellation's
// for an authorised one, any but the cancellation's for a cancelled one, any
// but the denial's for a denied one) changes nothing of it, and the reply
// tells what the document is, with the authority's answer beside it.
// nullptr, and `reply` untouched, when the answer may be recorded.
TServerResponsePtr SituacaoFinalMantida(TServerResponsePtr& reply, int32_t nfeId, const json::object& gravada,
                                        const std::string& situacaoResposta, int32_t cStat, const std::string& motivo) {
  const std::string situacao = JStr(gravada, "situacao");
  const bool final = situacao == "Autorizada" || situacao == "Cancelada" || situacao == "Denegada";
  if (!final || situacaoResposta == situacao) return nullptr;
  if (situacaoResposta == "Cancelada" && situacao != "Denegada") return nullptr;
  const std::string palavra = situacao == "Autorizada"  ? "autorizada"
                              : situacao == "Cancelada" ? "cancelada"
                                                        : "denegada";
  const int64_t cStatGravado = JInt(gravada, "cstat", 0);
  const std::string nProt = JStr(gravada, "nprot");
  Logger().Warning(fmt::format("[Fiscal] atualizar_status | NF-e {} mantida | doc_id={} | consulta cStat={}", palavra,
                               nfeId, cStat));
  json::object& data = reply->Data;
  data["cStat_consulta"] = cStat;
  data["xMotivo_consulta"] = json::string(motivo);
  data["nfe_id"] = nfeId;
  data["situacao"] = json::string(situacao);
  data["cStat"] = cStatGravado;
  data["nProt"] = json::string(nProt);
  data["xMotivo"] = json::string(JStr(gravada, "msnstat"));
  reply->Status = TRequestStatus::rsSuccess;
  reply->Message =
      fmt::format("NF-e já {} (cStat {}, protocolo {}); situação mantida — a consulta respondeu cStat {}: {}", palavra,
                  cStatGravado, nProt.empty() ? "não informado" : nProt, cStat, motivo);
  return std::move(reply);
}

// A status answer that leaves a lapsed claim in place (a code about the
// request itself, or "not there" while the earlier transmission may still
// land): the outcome is still unknown.
TServerResponsePtr SituacaoNaoDefinida(TServerResponsePtr reply, int32_t cStat, const std::string& motivo) {
  const std::string codigo = cStat > 0 ? fmt::format("cStat {}", cStat) : std::string("sem o código da SEFAZ");
  if (CodigoAutoridade(cStat) == TCodigoAutoridade::NaoConsta)
    reply->Message = fmt::format(
        "NF-e ainda não consta na SEFAZ ({}: {}), mas a transmissão anterior ainda pode chegar: a NF-e continua "
        "bloqueada para alterações. Transmita novamente (o mesmo XML assinado) ou consulte mais tarde",
        codigo, motivo);
  else
    reply->Message = fmt::format(
        "Resultado ainda desconhecido: a SEFAZ respondeu {} ({}), que não diz a situação da NF-e; a NF-e continua "
        "bloqueada para alterações até a situação ser conferida: execute nfe.atualizar_status novamente ou "
        "transmita novamente (a nova transmissão consulta antes)",
        codigo, motivo);
  reply->Status = TRequestStatus::rsError;
  reply->Data["resultado"] = "desconhecido";
  return reply;
}

// The context's first broken rule, answered as it reads and not logged;
// nullptr when the context holds.
TServerResponsePtr RecusaDoContexto(TCommandBase& cmd, const TFiscalContext& ctx) {
  return cmd.RunAction("", "", [&]() -> TServerResponsePtr {
    ValidarContextoFiscal(ctx);
    return nullptr;
  });
}

}  // namespace

int32_t ValidadeVezTransmissaoNFe() { return kValidadeVezSegundos; }

// ---------------------------------------------------------------- service check

TServerResponsePtr TCommandFiscal::ProcessFiscalVerificarServico(const json::object& params, int32_t modelo) {
  json::object req = params;
  DefinirSeAusente(req, "modelo", modelo);
  return ProxyFiscal("/nfe/verificar-servico", req, kTimeoutNFeMs);
}

// ---------------------------------------------------------------- signing

TServerResponsePtr TCommandFiscal::ProcessFiscalAssinar(const json::object& params, int32_t modelo) {
  const int32_t nfeId = FiscalSafeInt(params, "nfe_id", 0);
  json::object req;
  std::string versao;
  TServerResponsePtr pronta = RunAction("fiscal.assinar", "Erro ao preparar assinar: ", [&]() -> TServerResponsePtr {
    if (nfeId <= 0) return Refusal("Parâmetro nfe_id obrigatório");

    json::array rows = ExecuteQuery(kSqlLerAssinatura, {"id", nfeId, "idemp", CurrentCompanyID});
    if (!rows.empty()) {
      const json::object& r = rows.front().as_object();
      if (JStr(r, "situacao") == "Denegada") return Refusal(kMsgNFeDenegada);
      std::string xml = JStr(r, "xml_assinado");
      if (JStr(r, "situacao") == "Assinada" && !xml.empty()) {
        Logger().Info(
            fmt::format("[Fiscal] ProcessFiscalAssinar | idempotente — reutilizando xml_assinado | doc_id={}", nfeId));
        json::object data;
        JAdd(data, "xml_assinado", json::string(xml));
        JAdd(data, "nfe_id", nfeId);
        return Ok("", std::move(data));
      }
    }

    const TFiscalContext ctx = CriarContextoFiscal(nfeId, modelo);
    if (TServerResponsePtr recusa = RecusaDoContexto(*this, ctx)) return recusa;
    LogContextoFiscal(ctx);

    // Read before the content: a change that lands after it is never taken
    // for the content signed.
    json::array v = ExecuteQuery(kSqlVersaoParaAssinar, {"id", nfeId, "idemp", CurrentCompanyID});
    if (!v.empty()) versao = JStr(v.front().as_object(), "versao");
    std::string ini;
    TServerResponsePtr falhaIni =
        RunAction("fiscal.assinar[gerarini]", "Erro ao gerar INI: ", [&]() -> TServerResponsePtr {
          ini = GerarINIDocumento(nfeId, modelo);
          return nullptr;
        });
    if (falhaIni) return falhaIni;
    if (DebugFiscal()) Logger().Info(fmt::format("[FISCAL_DEBUG] doc_id={} INI completo:\r\n{}", nfeId, ini));

    // The INI must describe the document in the environment it will be
    // sent to: a production key for a homologation document (or the
    // reverse) is never signed.
    const int32_t iniAmb = ExtrairTpAmbDoINI(ini);
    const bool igual = iniAmb == ctx.TpAmb;
    Logger().Info(fmt::format(
        "========== XML VALIDATION ==========\r\n"
        "Documento: {}\r\nModelo: {}\r\nContexto.tpAmb: {} ({})\r\nINI.tpAmb: {} ({})\r\nResultado: {}\r\n{}",
        nfeId, modelo, ctx.TpAmb, RotuloAmbiente(ctx.TpAmb), iniAmb, RotuloAmbiente(iniAmb),
        igual ? "OK" : "DIVERGÊNCIA", std::string(36, '=')));
    if (!igual)
      throw std::runtime_error(fmt::format(
          "XML inconsistente: Contexto.tpAmb={} ({}) mas INI.tpAmb={} ({}). Verifique GerarINIDocumento para "
          "doc_id={}.",
          ctx.TpAmb, RotuloAmbiente(ctx.TpAmb), iniAmb, RotuloAmbiente(iniAmb), nfeId));

    req = params;
    req["xml"] = json::string(ini);
    DefinirSeAusente(req, "modelo", modelo);
    AplicarContextoEmParams(ctx, req);
    return nullptr;
  });
  if (pronta) return pronta;

  TServerResponsePtr reply = ProxyFiscal("/fiscal/assinar", req, kTimeoutNFeMs);
  if (!Sucesso(*reply)) return reply;

  const std::string xml = JStr(reply->Data, "xml_assinado");
  if (DebugFiscal()) Logger().Info(fmt::format("[FISCAL_DEBUG] doc_id={} XML assinado:\r\n{}", nfeId, xml));
  if (xml.empty()) return reply;
  // Stored only over the content it was made from: a change that landed
  // while the service signed leaves the NF-e unsigned, to be signed again.
  TServerResponsePtr recusa =
      RunAction("fiscal.assinar", "Assinatura da NF-e não gravada: ", [&]() -> TServerResponsePtr {
        if (ExecuteCommand(kSqlGravarAssinatura,
                           {"xml", xml, "id", nfeId, "idemp", CurrentCompanyID, "versao", versao}) > 0)
          return nullptr;
        Logger().Warning(
            fmt::format("[Fiscal] xml_assinado não salvo: NF-e alterada durante a assinatura | doc_id={}", nfeId));
        return Refusal(kMsgAlteradaNaAssinatura);
      });
  if (recusa) return recusa;
  reply->Data["nfe_id"] = nfeId;
  Logger().Info(fmt::format("[Fiscal] xml_assinado salvo | doc_id={}", nfeId));
  return reply;
}

// ---------------------------------------------------------------- transmission

// One transmission of a document, from the check to the recorded outcome.
// What the authority answered and could not be recorded (or, `incerto`, may
// not have been): never a success, and the status query (which reads the key
// of the signed XML) repairs it.
TServerResponsePtr NaoRegistrado(TServerResponsePtr reply, int32_t nfeId, const std::string& situacao, bool incerto) {
  const std::string reparo = MsgResultadoNaoGravado(incerto, "nfe.atualizar_status");
  reply->Status = TRequestStatus::rsError;
  if (situacao == "Autorizada")
    reply->Message = "NF-e autorizada pela SEFAZ" + reparo;
  else if (situacao == "Denegada")
    reply->Message = "NF-e denegada pela SEFAZ" + reparo;
  else if (situacao == "Cancelada")
    reply->Message = "NF-e cancelada na SEFAZ" + reparo;
  else
    reply->Message = "Situação da NF-e consultada na SEFAZ" + reparo;
  reply->Data["nfe_id"] = nfeId;
  if (incerto)
    reply->Data["resultado"] = ResultadoNaoGravado(true);
  else
    reply->Data["registrado"] = false;
  return reply;
}

struct TCommandFiscal::TTransmissao {
  int32_t NfeId = 0;
  TFiscalContext Ctx;
  std::string XmlAssinado;
  json::object Req;
  // This transmission's claim on the document (nfe.transmissao_vez), taken
  // after the check and given back with the recorded outcome: one
  // transmission of a document at a time, so a double click (or ten) makes
  // one call.
  std::string Dono;
  // The claim taken over one that lapsed: an earlier transmission never
  // recorded its outcome, and the authority may have authorised it.
  bool VezCaducada = false;
  // The send kept (fiscal.envio_guardado) with the claim.
  int64_t Guardado = 0;
  // What the authority answered.
  TServerResponsePtr Reply;
  std::string Chave;
  std::string Protocolo;
  int32_t CStat = 0;
  std::string Motivo;
  std::string XmlCompleto;
  // The outcome's write failed after its COMMIT went out: it may be recorded.
  bool RegistroIncerto = false;
  std::string FalhaRegistro;  // why the outcome's write failed, for the log
};

TServerResponsePtr TCommandFiscal::ProcessFiscalTransmitir(const json::object& params, int32_t modelo) {
  TTransmissao t;
  t.NfeId = FiscalSafeInt(params, "nfe_id", 0);
  const int32_t nfeId = t.NfeId;
  TServerResponsePtr pronta = RunAction("fiscal.transmitir", "Erro ao preparar transmitir: ",
                                        [&]() -> TServerResponsePtr { return PrepararTransmissao(t, params, modelo); });
  if (pronta) return pronta;
  if (t.VezCaducada)
    if (TServerResponsePtr r = ConsultarTransmissaoAnterior(t)) {
      EnvioSemEfeito(*this, t.Guardado);  // nothing sent
      return r;
    }

  TTordixChamada chamada;
  try {
    t.Reply = ProxyFiscal("/fiscal/transmitir", t.Req, kTimeoutNFeMs, &chamada);
  } catch (...) {
    DevolverVez(t);
    throw;
  }
  if (DebugFiscal())
    Logger().Info(fmt::format("[FISCAL_DEBUG] doc_id={} retorno transmitir | status={} | data={}", nfeId,
                              StatusToString(t.Reply->Status), JsonToCompact(t.Reply->Data)));
  const json::object& data = t.Reply->Data;
  t.CStat = CStatDe(data);
  switch (FiscalOutcome(chamada, t.CStat)) {
    case TFiscalOutcome::NaoEnviado: EnvioSemEfeito(*this, t.Guardado); return TransmissaoNaoEnviada(t);
    case TFiscalOutcome::Desconhecido: return TransmissaoSemResultado(t);
    case TFiscalOutcome::Respondido: break;
  }
  // Received and not decided yet, or a code that does not decide the
  // document, whether the service says ok or error around it: the authority
  // may still authorise it.
  const TCodigoAutoridade codigo = CodigoAutoridade(t.CStat);
  if (TServerResponsePtr outra = TransmissaoDeOutraChave(t, codigo)) return outra;
  const bool sucesso = Sucesso(*t.Reply);
  if (DecisaoMantemMarca(DecisaoFiscal(t.VezCaducada ? TChamadaFiscal::Retomada : TChamadaFiscal::Emissao, t.CStat)))
    return TransmissaoSemResultado(t);
  // The authority holds the document (authorised, known already or denied)
  // though the service failed around it: its code is recorded all the same.
  const bool conhecida = codigo == TCodigoAutoridade::Duplicidade;
  const bool denegada = codigo == TCodigoAutoridade::Denegado;
  // Refused with its code: the authority holds nothing of this text.
  if (codigo == TCodigoAutoridade::Rejeicao) EnvioSemEfeito(*this, t.Guardado);
  if (!sucesso && !conhecida && !denegada && codigo != TCodigoAutoridade::Autorizado) {
    LiberarVez(t);  // refused with the authority's code
    return std::move(t.Reply);
  }

  t.Chave = JStr(data, "chNFe");
  t.Protocolo = JStr(data, "nProt");
  t.Motivo = JStr(data, "xMotivo");
  t.XmlCompleto = PrimeiroTexto(data, {"xmlCompleto", "nfexml", "XML", "xml"});
  if (t.Chave.empty() && !t.XmlCompleto.empty()) t.Chave = FiscalExtrairChaveDoXML(t.XmlCompleto);
  if (denegada) return TransmissaoDenegada(t);
  if (!sucesso) {
    if (t.Chave.empty()) t.Chave = FiscalExtrairChaveDoXML(t.XmlAssinado);
    t.Reply->Status = TRequestStatus::rsSuccess;
    t.Reply->Message = fmt::format("NF-e {} pela SEFAZ (cStat {}), apesar da falha do serviço fiscal: {}",
                                   conhecida ? "já registrada" : "autorizada", t.CStat, t.Reply->Message);
  }

  if (conhecida) return TransmissaoJaAutorizada(t);
  if (codigo == TCodigoAutoridade::Autorizado) return TransmissaoAutorizada(t);
  return TransmissaoRejeitada(t);
}

TServerResponsePtr TCommandFiscal::PrepararTransmissao(TTransmissao& t, const json::object& params, int32_t modelo) {
  const int32_t nfeId = t.NfeId;
  if (nfeId <= 0) return Refusal("Parâmetro nfe_id obrigatório");
  t.Ctx = CriarContextoFiscal(nfeId, modelo);
  if (TServerResponsePtr recusa = RecusaDoContexto(*this, t.Ctx)) return recusa;
  LogContextoFiscal(t.Ctx);

  PagarCaducidade(*this, kTabelaVez, nfeId, CurrentCompanyID);
  PagarDevolucoesDeFaixa(*this, CurrentCompanyID);
  TTransactionScope scope(*this);
  LockKey(fmt::format("nfe.transmitir.{}.{}", CurrentCompanyID, nfeId));
  json::array atual = ExecuteQuery(kSqlLerAssinatura, {"id", nfeId, "idemp", CurrentCompanyID});
  if (atual.empty()) return Refusal("XML assinado não encontrado. Execute assinar primeiro.");
  const json::object& linha = atual.front().as_object();
  // The authority would only answer a duplicate, or reject it over an
  // authorisation the document already has.
  const std::string situacao = JStr(linha, "situacao");
  if (situacao == "Autorizada" || situacao == "Cancelada")
    return Refusal("NF-e já autorizada ou cancelada não pode ser transmitida novamente");
  if (situacao == "Denegada") return Refusal(kMsgNFeDenegada);
  t.XmlAssinado = JStr(linha, "xml_assinado");
  if (t.XmlAssinado.empty()) return Refusal("XML assinado não encontrado. Execute assinar primeiro.");
  json::array vez =
      ExecuteQuery(kSqlLerVez, {"idemp", CurrentCompanyID, "id", nfeId, "validade", kValidadeVezSegundos});
  if (!vez.empty() && JBool(vez.front().as_object(), "viva", false))
    return Refusal("NF-e em transmissão; aguarde o resultado antes de transmitir novamente");
  if (TServerResponsePtr recusa = RecusaSeNumeroEmInutilizacao(nfeId, t.XmlAssinado)) return recusa;
  const std::string dono = NewGuidText();
  ExecuteCommand(kSqlTomarVez, {"idemp", CurrentCompanyID, "id", nfeId, "dono", dono});
  t.Guardado =
      GuardarEnvio(*this, TTipoEnvio::NFe, nfeId, FiscalExtrairChaveDoXML(t.XmlAssinado), t.XmlAssinado, t.XmlAssinado);
  scope.Commit();
  t.Dono = dono;
  t.VezCaducada = !vez.empty();

  t.Req = params;
  t.Req["xml_assinado"] = json::string(t.XmlAssinado);
  DefinirSeAusente(t.Req, "modelo", modelo);
  AplicarContextoEmParams(t.Ctx, t.Req);
  return nullptr;
}

// Writes what the authority answered and gives the claim back, in one short
// transaction: first with the session, then (the session ended meanwhile, or
// the write failed) once more with the credentials the request started with.
// False when neither could; the claim is then given back on its own if it can
// be, else it lapses.
bool TCommandFiscal::RegistrarTransmissao(TTransmissao& t, const std::function<void()>& gravar) {
  auto registrar = [&] {
    TTransactionScope scope(*this);
    LockKey(fmt::format("nfe.transmitir.{}.{}", CurrentCompanyID, t.NfeId));
    gravar();
    ExecuteCommand(kSqlLiberarVez, {"idemp", CurrentCompanyID, "id", t.NfeId, "dono", t.Dono});
    scope.Commit();
  };
  try {
    registrar();
    return true;
  } catch (const std::exception& e) {
    Logger().Error(std::string("[Fiscal] Erro ao salvar resultado transmitir: ") + e.what());
    // Its COMMIT went out: never written again, the status query settles it.
    t.RegistroIncerto = GravacaoIncerta(e);
    t.FalhaRegistro = e.what();
  }
  if (!t.RegistroIncerto && !FCredenciaisInicio.Database.empty()) {
    try {
      SetDirectCredentials(FCredenciaisInicio.ClientID, FCredenciaisInicio.Database, FCredenciaisInicio.User);
      registrar();
      ClearDirectCredentials();
      return true;
    } catch (const std::exception& e) {
      ClearDirectCredentials();
      Logger().Error(std::string("[Fiscal] Erro ao salvar resultado transmitir (nova conexão): ") + e.what());
      t.RegistroIncerto = GravacaoIncerta(e);
      t.FalhaRegistro = e.what();
    }
  }
  // Answered and not written: the claim stays, lapsed, and the status query
  // records the authority's answer.
  CaducarVez(t);
  return false;
}

// The request never left: nothing reached the authority, so the claim goes
// back, unless it was taken over from a transmission whose outcome is
// unknown. That one may still land: the claim stays, lapsed, and the reply
// says its outcome is still unknown.
TServerResponsePtr TCommandFiscal::TransmissaoNaoEnviada(TTransmissao& t) {
  if (!t.VezCaducada) {
    LiberarVez(t);
    return std::move(t.Reply);
  }
  CaducarVez(t);
  Logger().Warning(
      fmt::format("[Fiscal] ProcessFiscalTransmitir | retomada não enviada: transmissão anterior ainda sem resultado | "
                  "doc_id={} | {}",
                  t.NfeId, t.Reply->Message));
  auto r = Reply(TRequestStatus::rsError,
                 fmt::format("Nada foi enviado agora ({}), mas a transmissão anterior da NF-e continua sem resultado "
                             "conhecido e ainda pode chegar à SEFAZ: a NF-e continua bloqueada para alterações até a "
                             "situação ser conferida (execute nfe.atualizar_status ou transmita novamente)",
                             t.Reply->Message.empty() ? "falha ao contatar o serviço fiscal" : t.Reply->Message));
  r->Data["nfe_id"] = t.NfeId;
  r->Data["resultado"] = "desconhecido";
  return r;
}

// The claim goes as a request that never left leaves it: back, or lapsed
// when it was taken over (TransmissaoNaoEnviada).
void TCommandFiscal::DevolverVez(TTransmissao& t) {
  if (t.VezCaducada)
    CaducarVez(t);
  else
    LiberarVez(t);
}

// Gives the claim back without recording anything: the service refused or
// could not be reached, or the outcome could not be written.
void TCommandFiscal::LiberarVez(TTransmissao& t) {
  auto liberar = [&] { ExecuteCommand(kSqlLiberarVez, {"idemp", CurrentCompanyID, "id", t.NfeId, "dono", t.Dono}); };
  try {
    liberar();
    return;
  } catch (const std::exception& e) {
    Logger().Error(std::string("[Fiscal] Erro ao liberar a transmissão: ") + e.what());
  }
  if (FCredenciaisInicio.Database.empty()) {
    DeverCaducidade(CurrentDatabaseName(), kTabelaVez, kSqlCaducarVez, t.NfeId, CurrentCompanyID, t.Dono);
    return;
  }
  try {
    SetDirectCredentials(FCredenciaisInicio.ClientID, FCredenciaisInicio.Database, FCredenciaisInicio.User);
    liberar();
  } catch (const std::exception& e) {
    Logger().Error(std::string("[Fiscal] Erro ao liberar a transmissão (nova conexão): ") + e.what());
    // Lapsed when the database is back: the next transmission asks first.
    DeverCaducidade(FCredenciaisInicio.Database, kTabelaVez, kSqlCaducarVez, t.NfeId, CurrentCompanyID, t.Dono);
  }
  ClearDirectCredentials();
}

// Keeps the claim, lapsed at once: changes stay refused and the status query
// (or the next transmission, which asks first) settles the document. When the
// database cannot be reached the lapse is owed, and written as the next status
// query or transmission of the document on this server starts (else the claim
// lapses by its age).
void TCommandFiscal::CaducarVez(TTransmissao& t) {
  auto caducar = [&] { ExecuteCommand(kSqlCaducarVez, {"idemp", CurrentCompanyID, "id", t.NfeId, "dono", t.Dono}); };
  try {
    caducar();
    return;
  } catch (const std::exception& e) {
    Logger().Error(std::string("[Fiscal] Erro ao manter a transmissão pendente de consulta: ") + e.what());
  }
  if (FCredenciaisInicio.Database.empty()) {
    DeverCaducidade(CurrentDatabaseName(), kTabelaVez, kSqlCaducarVez, t.NfeId, CurrentCompanyID, t.Dono);
    return;
  }
  try {
    SetDirectCredentials(FCredenciaisInicio.ClientID, FCredenciaisInicio.Database, FCredenciaisInicio.User);
    caducar();
  } catch (const std::exception& e) {
    Logger().Error(std::string("[Fiscal] Erro ao manter a transmissão pendente de consulta (nova conexão): ") +
                   e.what());
    DeverCaducidade(FCredenciaisInicio.Database, kTabelaVez, kSqlCaducarVez, t.NfeId, CurrentCompanyID, t.Dono);
  }
  ClearDirectCredentials();
}

// The request left and no code of the authority came back: the document
// may be authorised. Nothing is recorded; the claim stays for the status
// query.
TServerResponsePtr TCommandFiscal::TransmissaoSemResultado(TTransmissao& t) {
  CaducarVez(t);
  Logger().Warning(fmt::format("[Fiscal] ProcessFiscalTransmitir | resultado desconhecido | doc_id={} | {}", t.NfeId,
                               t.Reply->Message));
  auto r = Reply(TRequestStatus::rsError,
                 fmt::format("Resultado desconhecido: a NF-e pode ter chegado à SEFAZ sem que a resposta voltasse "
                             "({}). A NF-e fica bloqueada para alterações até a situação ser conferida na SEFAZ: "
                             "execute nfe.atualizar_status ou transmita novamente (a nova transmissão consulta antes)",
                             t.Reply->Message.empty() ? "resposta sem o código da SEFAZ" : t.Reply->Message));
  r->Data["nfe_id"] = t.NfeId;
  r->Data["resultado"] = "desconhecido";
  return r;
}

// An answer that would settle the NF-e (authorised, known already, denied)
// naming another key than the signed XML's (its "chNFe", or its complete
// XML's Id or protocol) says nothing of this NF-e: nothing is recorded and the claim stays,
// lapsed, for the status query. A refusal may name the key the authority
// holds the number under (539); it records no key. nullptr when it is this
// NF-e's.
TServerResponsePtr TCommandFiscal::TransmissaoDeOutraChave(TTransmissao& t, TCodigoAutoridade codigo) {
  if (codigo != TCodigoAutoridade::Autorizado && codigo != TCodigoAutoridade::Duplicidade &&
      codigo != TCodigoAutoridade::Denegado)
    return nullptr;
  const std::string enviada = FiscalExtrairChaveDoXML(t.XmlAssinado);
  if (enviada.empty()) return nullptr;
  TServerResponsePtr r = RespostaDeOutraChave(t.Reply, "chNFe", enviada, "desta NF-e", "nfe_id", t.NfeId);
  if (r) CaducarVez(t);
  return r;
}

// An earlier transmission of the document left its claim and no outcome (its
// server died during the call). Before sending the document again the
// authority is asked for its status, with the key of the signed XML, as the
// status query asks: an authorisation (or cancellation, or denial) found is
// recorded and answered, and nothing is sent. nullptr when the authority does
// not have the document: then it is sent. When the question cannot be
// answered nothing is sent and the claim stays lapsed, so the next
// transmission asks again.
TServerResponsePtr TCommandFiscal::ConsultarTransmissaoAnterior(TTransmissao& t) {
  const int32_t nfeId = t.NfeId;
  const std::string chave = FiscalExtrairChaveDoXML(t.XmlAssinado);
  if (chave.empty()) return nullptr;  // without a key the authority cannot be asked; its duplicate answer protects
  Logger().Info(
      fmt::format("[Fiscal] ProcessFiscalTransmitir | transmissão anterior sem resultado — consultando | "
                  "doc_id={} | chNFe={}",
                  nfeId, chave.substr(0, 10)));
  json::object req;
  req["nfe_id"] = nfeId;
  req["chave"] = chave;
  req["modelo"] = t.Req.contains("modelo") ? t.Req.at("modelo") : json::value(55);
  req["tpamb"] = t.Ctx.TpAmb;
  TServerResponsePtr reply;
  try {
    reply = ProxyFiscal("/nfe/consultar", req, kTimeoutNFeMs);
  } catch (...) {
    CaducarVez(t);
    throw;
  }
  // Only the authority's word on the document settles the earlier
  // transmission; "not there" sends the same signed XML again.
  const int32_t cStat = Sucesso(*reply) ? CStatDe(reply->Data) : 0;
  const TCodigoAutoridade codigo = CodigoAutoridade(cStat);
  // An answer about another key says nothing of this NF-e, not even that
  // the authority lacks it: nothing is sent and the claim stays lapsed.
  if (cStat > 0)
    if (TServerResponsePtr outra = RespostaDeOutraChave(reply, "chNFe", chave, "desta NF-e", "nfe_id", nfeId)) {
      CaducarVez(t);
      return outra;
    }
  if (codigo == TCodigoAutoridade::NaoConsta) return nullptr;
  if (codigo != TCodigoAutoridade::Autorizado && codigo != TCodigoAutoridade::Cancelado &&
      codigo != TCodigoAutoridade::Denegado) {
    CaducarVez(t);
    reply->Status = TRequestStatus::rsError;
    reply->Message =
        cStat > 0 ? fmt::format(
                        "Transmissão anterior desta NF-e sem resultado e a resposta da SEFAZ (cStat {}) não diz "
                        "a situação da NF-e; nada foi enviado, tente novamente: {}",
                        cStat, JStr(reply->Data, "xMotivo", reply->Message))
                  : "Transmissão anterior desta NF-e sem resultado e a consulta à SEFAZ falhou; nada foi enviado, "
                    "tente novamente: " +
                        reply->Message;
    return reply;
  }

  const json::object& data = reply->Data;
  t.Reply = std::move(reply);
  t.Chave = chave;
  t.Protocolo = JStr(data, "nProt");
  t.CStat = cStat;
  t.Motivo = JStr(data, "xMotivo");
  t.XmlCompleto = PrimeiroTexto(data, {"xmlCompleto", "xml_completo"});
  if (t.Protocolo.empty() && !t.XmlCompleto.empty()) t.Protocolo = FiscalProtocoloDoXml(t.XmlCompleto).NProt;
  if (!t.Reply->Data.contains("chNFe")) t.Reply->Data["chNFe"] = json::string(chave);
  if (codigo == TCodigoAutoridade::Denegado) return TransmissaoDenegada(t);
  if (codigo == TCodigoAutoridade::Cancelado) {
    t.Reply->Data["nfe_id"] = nfeId;
    const bool gravou = RegistrarTransmissao(t, [&] {
      AtualizarStatus(nfeId, CurrentCompanyID, chave, t.Protocolo, "Cancelada", t.Motivo, "", cStat, t.Ctx.TpAmb);
    });
    if (!gravou) TransmissaoNaoRegistrada(t, "Cancelada");
    t.Reply->Status = TRequestStatus::rsError;
    t.Reply->Message = "NF-e cancelada na SEFAZ; não será transmitida";
    return std::move(t.Reply);
  }
  // Recorded only with the content the authority was sent under the key.
  const TConferenciaEnvio c = ConferirEnvio(
      *this, TTipoEnvio::NFe, nfeId, chave, [&] { return t.XmlAssinado; }, DigestDaAutoridade(t.Reply->Data));
  if (c.Resultado == TConferencia::Difere) return TransmissaoAConferir(t, c, "autorização anterior não registrada");
  t.Reply->Message = "NF-e autorizada pela SEFAZ na transmissão anterior; autorização registrada sem novo envio";
  return TransmissaoAutorizada(t);
}

// The authority holds a text under the key that is not what the NF-e sends
// now: nothing is recorded as authorised, the claim stays lapsed and the row
// says the content is to be checked.
TServerResponsePtr TCommandFiscal::TransmissaoAConferir(TTransmissao& t, const TConferenciaEnvio& c,
                                                        std::string_view oQue) {
  const int32_t nfeId = t.NfeId;
  Logger().Warning(fmt::format("[Fiscal] ProcessFiscalTransmitir | {} | doc_id={} | {}", oQue, nfeId, c.Detalhe));
  CaducarVez(t);
  try {
    ExecuteCommand(kSqlConteudoAConferir, {"msg", kConteudoAConferir, "id", nfeId, "idemp", CurrentCompanyID});
  } catch (const std::exception& e) {
    Logger().Error(std::string("[Fiscal] Erro ao registrar conteúdo a conferir: ") + e.what());
  }
  return ConteudoAConferir(std::move(t.Reply), "NF-e", c.Detalhe, "nfe_id", nfeId);
}

// Decided by the authority (`situacao`) and not recorded: the client must
// know; the action frame answers it.
void TCommandFiscal::TransmissaoNaoRegistrada(TTransmissao& t, const std::string& situacao) {
  throw EResultadoNaoGravado(*NaoRegistrado(std::move(t.Reply), t.NfeId, situacao, t.RegistroIncerto), t.FalhaRegistro);
}

// The authority knows the document already: an earlier transmission was
// authorised.
TServerResponsePtr TCommandFiscal::TransmissaoJaAutorizada(TTransmissao& t) {
  const int32_t nfeId = t.NfeId;
  Logger().Info(fmt::format("[Fiscal] ProcessFiscalTransmitir | cStat={} (já autorizada) | doc_id={}", t.CStat, nfeId));
  if (t.Chave.empty()) t.Chave = FiscalExtrairChaveDoXML(t.XmlAssinado);
  // The authority holds what it was sent first under the key: recorded
  // authorised only when that is what the NF-e sends now.
  const TConferenciaEnvio c = ConferirEnvio(
      *this, TTipoEnvio::NFe, nfeId, FiscalExtrairChaveDoXML(t.XmlAssinado), [&] { return t.XmlAssinado; },
      DigestDaAutoridade(t.Reply->Data));
  if (c.Resultado == TConferencia::Difere) return TransmissaoAConferir(t, c, "duplicidade não registrada");
  t.Reply->Data["cStat"] = 100;
  t.Reply->Data["nfe_id"] = nfeId;
  const bool gravou = RegistrarTransmissao(t, [&] {
    // The duplicate answer seldom repeats the protocol: the one recorded
    // at the first authorisation stays.
    std::string protocoloFinal = t.Protocolo;
    std::string chaveFinal = t.Chave;
    if (protocoloFinal.empty() || chaveFinal.empty()) {
      json::array rows = ExecuteQuery(kSqlLerChaveProtocolo, {"id", nfeId, "idemp", CurrentCompanyID});
      if (!rows.empty()) {
        const json::object& r = rows.front().as_object();
        if (protocoloFinal.empty()) protocoloFinal = JStr(r, "nprot");
        if (chaveFinal.empty()) chaveFinal = JStr(r, "idnfe");
      }
    }
    AtualizarStatus(nfeId, CurrentCompanyID, chaveFinal, protocoloFinal, "Autorizada",
                    t.Motivo.empty() ? "NF-e já autorizada pela SEFAZ" : t.Motivo, "", 100, t.Ctx.TpAmb);
  });
  if (!gravou) TransmissaoNaoRegistrada(t, "Autorizada");
  Logger().Info(
      fmt::format("[Fiscal] ProcessFiscalTransmitir | AUTORIZADA (por autorização prévia) | doc_id={} | "
                  "chNFe={}",
                  nfeId, t.Chave.substr(0, 10)));
  return std::move(t.Reply);
}

TServerResponsePtr TCommandFiscal::TransmissaoAutorizada(TTransmissao& t) {
  const int32_t nfeId = t.NfeId;
  t.Reply->Data["nfe_id"] = nfeId;
  // Status, key and XML together: an authorised document never lacks its XML.
  const bool gravou = RegistrarTransmissao(t, [&] {
    AtualizarStatus(nfeId, CurrentCompanyID, t.Chave, t.Protocolo, "Autorizada",
                    t.Motivo.empty() ? "Autorizado o uso da NF-e" : t.Motivo, "", t.CStat, t.Ctx.TpAmb);
    // Only one well-formed document is kept; the authorisation is recorded anyway.
    if (!t.XmlCompleto.empty() && TXmlDoc(t.XmlCompleto, TXmlOrigemTexto::Unicode).WellFormed())
      ExecuteCommand(FiscalXmlPareceCompleto(t.XmlCompleto) ? kSqlGravarXmlCompleto : kSqlGravarNfeXml,
                     {"xml", t.XmlCompleto, "id", nfeId, "idemp", CurrentCompanyID});
  });
  if (!gravou) TransmissaoNaoRegistrada(t, "Autorizada");
  Logger().Info(fmt::format("[Fiscal] ProcessFiscalTransmitir | AUTORIZADA | doc_id={} | chNFe={}", nfeId,
                            t.Chave.substr(0, 10)));
  return std::move(t.Reply);
}

// Rejected (a success without a code counts as code 0). A document that
// already carries a protocol is authorised at the authority: only the code
// and text of this answer are kept, never its key and protocol.
TServerResponsePtr TCommandFiscal::TransmissaoRejeitada(TTransmissao& t) {
  const int32_t nfeId = t.NfeId;
  const int32_t cStat = t.CStat;
  const std::string texto = t.Motivo.empty() ? "Rejeitado pela SEFAZ" : t.Motivo;
  RegistrarTransmissao(t, [&] {
    const std::string protocoloAtual =
        ExecuteScalar(kSqlTravarProtocolo, {"id", nfeId, "idemp", CurrentCompanyID}).AsString();
    if (protocoloAtual.empty())
      AtualizarStatus(nfeId, CurrentCompanyID, "", "", "Assinada", texto, "", cStat, t.Ctx.TpAmb);
    else
      ExecuteCommand(kSqlGravarCodigoStatus,
                     {"cstat", cStat, "msnstat", texto, "id", nfeId, "idemp", CurrentCompanyID});
  });
  Logger().Info(fmt::format("[Fiscal] ProcessFiscalTransmitir | REJEITADA | doc_id={} | cStat={}", nfeId, cStat));
  t.Reply->Status = TRequestStatus::rsError;
  t.Reply->Message = fmt::format("SEFAZ rejeitou (cStat {}): {}", cStat, texto);
  return std::move(t.Reply);
}

// Denied: the authority holds the document under its number for good. It is
// recorded 'Denegada' with the authority's code, key and protocol, and the
// claim goes with it: the situation refuses changes, signing and sending
// from then on.
TServerResponsePtr TCommandFiscal::TransmissaoDenegada(TTransmissao& t) {
  const int32_t nfeId = t.NfeId;
  if (t.Chave.empty()) t.Chave = FiscalExtrairChaveDoXML(t.XmlAssinado);
  const std::string texto = t.Motivo.empty() ? "Uso Denegado" : t.Motivo;
  const bool gravou = RegistrarTransmissao(
      t, [&] { GravarDenegacao(nfeId, CurrentCompanyID, t.Chave, t.Protocolo, t.CStat, texto, t.Ctx.TpAmb); });
  if (!gravou) TransmissaoNaoRegistrada(t, "Denegada");
  Logger().Info(fmt::format("[Fiscal] ProcessFiscalTransmitir | DENEGADA | doc_id={} | cStat={}", nfeId, t.CStat));
  t.Reply->Status = TRequestStatus::rsError;
  t.Reply->Message = fmt::format("NF-e denegada pela SEFAZ (cStat {}): {}", t.CStat, texto);
  return std::move(t.Reply);
}

void TCommandFiscal::GravarDenegacao(int32_t nfeId, int32_t empId, const std::string& chave,
                                     const std::string& protocolo, int32_t cStat, const std::string& motivo,
                                     int32_t tpAmb) {
  AtualizarStatus(nfeId, empId, chave, protocolo, "Denegada", motivo.empty() ? "Uso Denegado" : motivo, "", cStat,
                  tpAmb);
}

// ---------------------------------------------------------------- status query

TServerResponsePtr TCommandFiscal::ProcessFiscalAtualizarStatus(const json::object& params, int32_t modelo) {
  const int32_t nfeId = FiscalSafeInt(params, "nfe_id", 0);
  std::string chave;
  int32_t tpAmb = 2;
  json::object req;
  TServerResponsePtr pronta =
      RunAction("fiscal.atualizar_status", "Erro ao preparar atualizar_status: ", [&]() -> TServerResponsePtr {
        if (nfeId <= 0) return Refusal("nfe_id obrigatório");
        PagarCaducidade(*this, kTabelaVez, nfeId, CurrentCompanyID);
        json::array rows = ExecuteQuery(kSqlLerChave, {"id", nfeId, "idemp", CurrentCompanyID});
        if (rows.empty()) return Refusal("Documento não encontrado");
        const json::object& r = rows.front().as_object();
        chave = JStr(r, "idnfe");
        tpAmb = static_cast<int32_t>(JInt(r, "tpamb", 2));
        if (chave.empty()) {
          // An authorisation whose answer could not be recorded left only
          // the signed XML: its key finds the document at the authority.
          json::array assinatura = ExecuteQuery(kSqlLerAssinatura, {"id", nfeId, "idemp", CurrentCompanyID});
          if (!assinatura.empty())
            chave = FiscalExtrairChaveDoXML(JStr(assinatura.front().as_object(), "xml_assinado"));
        }
        if (chave.empty()) return Refusal("Chave não disponível");

        req = params;
        req["chave"] = json::string(chave);
        DefinirSeAusente(req, "modelo", modelo);
        DefinirSeAusente(req, "tpamb", tpAmb);
        return nullptr;
      });
  if (pronta) return pronta;

  TTordixChamada chamada;
  TServerResponsePtr reply = ProxyFiscal("/nfe/consultar", req, kTimeoutNFeMs, &chamada);
  const int32_t cStat = CStatDe(reply->Data);
  const TDecisaoFiscal decisao = DecisaoFiscal(TChamadaFiscal::Consulta, cStat);
  // The authority's word on the NF-e's situation (authorised, cancelled,
  // denied) decides it whatever the service says around it, as on its
  // transmission; anything else the service failed around tells nothing.
  const TDecisaoFiscal lida = DecisaoFiscal(TChamadaFiscal::Consulta, chamada, cStat);
  const bool denegada = lida == TDecisaoFiscal::Denegada;
  const bool sucesso = Sucesso(*reply);
  if (!sucesso && !denegada && lida != TDecisaoFiscal::Autorizada && lida != TDecisaoFiscal::Cancelada)
    return ConsultaSemPalavra(std::move(reply), chamada, cStat);
  if (sucesso) AssentarCCePendentesDaConsulta(nfeId, reply->Data);

  std::string situacao = "Pendente";
  if (decisao == TDecisaoFiscal::Autorizada)
    situacao = "Autorizada";
  else if (decisao == TDecisaoFiscal::Cancelada)
    situacao = "Cancelada";
  else if (denegada)
    situacao = "Denegada";
  bool vezCaducada = false;
  if (TServerResponsePtr fim = GravarSituacaoConsultada(reply, nfeId, chave, tpAmb, situacao, vezCaducada)) return fim;

  const std::string motivo = JStr(reply->Data, "xMotivo");
  reply->Status = TRequestStatus::rsSuccess;
  reply->Data["nfe_id"] = nfeId;
  reply->Data["situacao"] = json::string(situacao);
  reply->Message = fmt::format("Status atualizado: {} — {}", situacao, motivo);
  if (vezCaducada) return SituacaoNaoDefinida(std::move(reply), cStat, motivo);
  return reply;
}

TServerResponsePtr TCommandFiscal::GravarSituacaoConsultada(TServerResponsePtr& reply, int32_t nfeId,
                                                            const std::string& chave, int32_t tpAmb,
                                                            const std::string& situacao, bool& vezCaducada) {
  const json::object& data = reply->Data;
  const int32_t cStat = CStatDe(data);
  const std::string motivo = JStr(data, "xMotivo");
  const std::string protocolo = JStr(data, "nProt");
  const std::string xmlCompleto = PrimeiroTexto(data, {"xmlCompleto", "xml_completo"});
  vezCaducada = false;
  if (TServerResponsePtr outra = RespostaDeOutraChave(reply, "chNFe", chave, "desta NF-e", "nfe_id", nfeId))
    return outra;
  // All or nothing, and read back before the commit: "Status atualizado" is
  // answered only when the row says what the authority said.
  try {
    TTransactionScope scope(*this);
    json::array gravada = ExecuteQuery(kSqlTravarSituacao, {"id", nfeId, "idemp", CurrentCompanyID});
    if (gravada.empty()) throw std::runtime_error("documento não encontrado ao gravar");
    const json::object& g = gravada.front().as_object();
    if (TServerResponsePtr mantida = SituacaoFinalMantida(reply, nfeId, g, situacao, cStat, motivo)) return mantida;
    // An authorisation is recorded only with the content the authority was
    // sent under the key: an NF-e signed again since keeps its claim.
    if (situacao == "Autorizada" && JStr(g, "situacao") != "Autorizada") {
      const TConferenciaEnvio c = ConferirEnvio(
          *this, TTipoEnvio::NFe, nfeId, chave,
          [&] {
            json::array a = ExecuteQuery(kSqlLerAssinatura, {"id", nfeId, "idemp", CurrentCompanyID});
            return a.empty() ? std::string() : JStr(a.front().as_object(), "xml_assinado");
          },
          DigestDaAutoridade(data));
      if (c.Resultado == TConferencia::Difere) {
        Logger().Warning(
            fmt::format("[Fiscal] atualizar_status | autorização não registrada | doc_id={} | {}", nfeId, c.Detalhe));
        ExecuteCommand(kSqlConteudoAConferir, {"msg", kConteudoAConferir, "id", nfeId, "idemp", CurrentCompanyID});
        scope.Commit();
        return ConteudoAConferir(std::move(reply), "NF-e", c.Detalhe, "nfe_id", nfeId);
      }
    }
    // An answer without protocol keeps the one the document has.
    const std::string protocoloFinal = protocolo.empty() ? JStr(g, "nprot") : protocolo;
    if (situacao == "Pendente")
      ExecuteCommand(kSqlGravarCodigoStatus,
                     {"cstat", cStat, "msnstat", motivo, "id", nfeId, "idemp", CurrentCompanyID});
    else if (situacao == "Denegada")
      GravarDenegacao(nfeId, CurrentCompanyID, chave, protocoloFinal, cStat, motivo, tpAmb);
    else
      AtualizarStatus(nfeId, CurrentCompanyID, chave, protocoloFinal, situacao, motivo, "", cStat, tpAmb);
    if (!xmlCompleto.empty()) SalvarXmlCompletoObtido(nfeId, CurrentCompanyID, tpAmb, xmlCompleto);
    // Only the authority's word on the document (authorised, cancelled,
    // denied), recorded, settles a transmission whose outcome was unknown;
    // any other code keeps its lapsed claim.
    if (situacao != "Pendente")
      ExecuteCommand(kSqlSoltarVezCaducada, {"idemp", CurrentCompanyID, "id", nfeId, "validade", kValidadeVezSegundos});
    json::array vez =
        ExecuteQuery(kSqlLerVez, {"idemp", CurrentCompanyID, "id", nfeId, "validade", kValidadeVezSegundos});
    vezCaducada = !vez.empty() && !JBool(vez.front().as_object(), "viva", false);
    json::array rows = ExecuteQuery(kSqlLerSituacaoGravada, {"id", nfeId, "idemp", CurrentCompanyID});
    if (rows.empty()) throw std::runtime_error("documento não encontrado ao gravar");
    const json::object& r = rows.front().as_object();
    const bool confere = situacao == "Pendente" ? JInt(r, "cstat", 0) == cStat : JStr(r, "situacao") == situacao;
    if (!confere)
      throw std::runtime_error(fmt::format("documento ficou '{}' (cStat {}) e não '{}'", JStr(r, "situacao"),
                                           JInt(r, "cstat", 0), situacao));
    scope.Commit();
  } catch (const std::exception& e) {
    Logger().Error(std::string("[Fiscal] Erro ao salvar resultado atualizar_status: ") + e.what());
    return NaoRegistrado(std::move(reply), nfeId, situacao, GravacaoIncerta(e));
  }
  return nullptr;
}

TServerResponsePtr TCommandFiscal::RegistrarDenegacaoConsultada(TServerResponsePtr reply, int32_t nfeId,
                                                                const std::string& chave) {
  bool vezCaducada = false;
  if (TServerResponsePtr fim =
          GravarSituacaoConsultada(reply, nfeId, chave, ObterTpAmbDocumento(nfeId), "Denegada", vezCaducada))
    return fim;
  Logger().Info(fmt::format("[Fiscal] consultar | DENEGADA | doc_id={} | cStat={}", nfeId, CStatDe(reply->Data)));
  reply->Status = TRequestStatus::rsSuccess;
  reply->Data["nfe_id"] = nfeId;
  reply->Data["situacao"] = "Denegada";
  return reply;
}

}  // namespace velmar
