// A manifest's fiscal life through the Tordix fiscal service: sending for
// authorisation, querying, cancelling, closing the trip, fetching the XML
// and DAMDFE and mailing them, and two plain queries (open manifests,
// service status). Each answer is recorded by AtualizarStatusMDFe; a failed
// call records nothing. No lock is held across a call: the manifest sent is
// marked in transmission before its content is read (uMarcaTransmissao).

#include "SQLDBComandos/Fiscal/uCommandMDFe.h"

#include "Core/uFiscalOutcome.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Fiscal/uEnvioGuardado.h"
#include "SQLDBComandos/Fiscal/uMarcaTransmissao.h"
#include "SQLDBComandos/Sistema/uStorageService.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <charconv>

namespace velmar {

namespace {

// The manifest's row, held while its transmission mark is taken.
const std::string& SqlTravarParaEnviar() {
  static const std::string sql = std::string("SELECT ") + kSqlMDFeSituacaoTexto +
                                 " AS situacao, status, COALESCE(chavemdfe, '') AS chave, " +
                                 SqlEstadoMarca(kMarcaMDFe) +
                                 " FROM mdfe.mdfe"
                                 " WHERE id = :id AND idemp = :idemp"
                                 " FOR UPDATE";
  return sql;
}

const char* const kSqlChaveMDFe =
    "SELECT COALESCE(chavemdfe, '') AS chave, COALESCE(protocolo, '') AS protocolo,"
    " COALESCE(status, '') AS status"
    " FROM mdfe.mdfe"
    " WHERE id = :id AND idemp = :idemp";

// The key the status query asks with, the manifest's status and the mark an
// emission left.
const std::string& SqlChaveConsulta() {
  static const std::string sql =
      "SELECT COALESCE(chavemdfe, '') AS chave, COALESCE(status, '') AS status,"
      " COALESCE(situacao, '') AS situacao, " +
      SqlEstadoMarca(kMarcaMDFe) +
      " FROM mdfe.mdfe"
      " WHERE id = :id AND idemp = :idemp";
  return sql;
}

// The closing municipality when the request names none: that of the CT-e
// key added last, else of the NF-e key added last.
const char* const kSqlDadosEncerramento =
    "SELECT COALESCE(m.chavemdfe, '') AS chave, COALESCE(m.protocolo, '') AS protocolo,"
    " COALESCE(m.status, '') AS status, COALESCE(e.cnpj, '') AS cnpj,"
    " COALESCE((SELECT CAST(c.codmun AS text) FROM mdfe.mdfe_cte c WHERE c.idmdfe = m.id ORDER BY c.id DESC LIMIT 1),"
    " (SELECT CAST(n.codmun AS text) FROM mdfe.mdfe_nfe n WHERE n.idmdfe = m.id ORDER BY n.id DESC LIMIT 1),"
    " '') AS cmun"
    " FROM mdfe.mdfe m"
    " JOIN empresa e ON e.cod = m.idemp"
    " WHERE m.id = :id AND m.idemp = :idemp";

// What the status query asks with, written before the manifest is sent
// (NULL when its description gives no key), and the emission moment the
// description gave a manifest without one: a later send describes the same
// moment, so its key is the same (its offset is dropped, as the column keeps
// none). Returns whether the moment was only described.
const char* const kSqlGravarChaveAntesDoEnvio =
    "UPDATE mdfe.mdfe m"
    " SET chavemdfe = NULLIF(:chave, ''),"
    " ide_dhemi = COALESCE(m.ide_dhemi, CAST(NULLIF(:dhemi, '') AS timestamp))"
    " FROM (SELECT id, ide_dhemi IS NULL AS descrito FROM mdfe.mdfe WHERE id = :id AND idemp = :idemp) antes"
    " WHERE m.id = antes.id"
    " RETURNING antes.descrito";

// A send the authority refused, or one that never left, left nothing under
// its key: a moment the manifest had only as described goes, and the next
// send describes its own.
const char* const kSqlEsquecerMomentoDescrito =
    "UPDATE mdfe.mdfe"
    " SET ide_dhemi = NULL"
    " WHERE id = :id AND idemp = :idemp";

// The value of `nome` in the description's section [Ide]; empty without one.
std::string IdeDaDescricao(const std::string& ini, const std::string& nome) {
  const size_t ide = ini.find("[Ide]\r\n");
  if (ide == std::string::npos) return {};
  const std::string chave = "\r\n" + nome + "=";
  const size_t at = ini.find(chave, ide);
  const size_t fimSecao = ini.find("\r\n[", ide + 1);
  if (at == std::string::npos || (fimSecao != std::string::npos && at > fimSecao)) return {};
  const size_t inicio = at + chave.size();
  return ini.substr(inicio, ini.find("\r\n", inicio) - inicio);
}

// The description read for a comparison of content: the emission moment as
// the database keeps it ("2026-03-05 14:07:09"), whether it was described
// with its offset on a first send or read back from the row.
std::string DescricaoComparavel(const std::string& ini) {
  const std::string dh = IdeDaDescricao(ini, "dhEmi");
  if (dh.empty()) return ini;
  std::string lida = dh.substr(0, 19);
  if (lida.size() > 10 && lida[10] == 'T') lida[10] = ' ';
  std::string texto = ini;
  const size_t at = texto.find("\r\ndhEmi=" + dh + "\r\n");
  if (at != std::string::npos) texto.replace(at + 8, dh.size(), lida);
  return texto;
}

const char* const kSqlConteudoAConferir = "UPDATE mdfe.mdfe SET xmotivo = :msg WHERE id = :id AND idemp = :idemp";

const char* const kSqlSmtpEmpresa =
    "SELECT nome, email_smtp, email_smtpport, email_smtpuser, email_smtppasswd, email_smtpssl"
    " FROM empresa"
    " WHERE cod = :cod";

int32_t CStat(const TServerResponse& reply, int32_t def) {
  return static_cast<int32_t>(JInt(reply.Data, "cStat", def));
}

// The SMTP port as the company stored it (a text); 587 unless it is a
// whole number.
int64_t PortaSmtp(const json::object& empresa) {
  const json::value* v = empresa.if_contains("email_smtpport");
  if (!v || !v->is_string()) return 587;
  const std::string t = Trim(v->get_string());
  int64_t porta = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), porta);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return 587;
  return porta;
}

}  // namespace

// One emission of a manifest: what is sent and under which key.
struct TCommandMDFe::TEnvio {
  int32_t Id = 0;
  std::string Ini;
  std::string Chave;             // the key the description gives, written before the send
  bool MomentoDescrito = false;  // the manifest had no emission moment: the description's was written
  int64_t Guardado = 0;          // the kept send (fiscal.envio_guardado)
};

TServerResponsePtr TCommandMDFe::ProcessEnviar(const json::object& params) {
  return RunAction("[MDFe] enviar", "mdfe.enviar: ", [&]() -> TServerResponsePtr {
    TEnvio envio;
    envio.Id = ParamInt(params, "id");
    const int32_t id = envio.Id;
    if (id == 0) return Falha("enviar", "mdfe.enviar: ", "\"id\" obrigatório");

    TMarcaTransmissao marca(*this, kMarcaMDFe, id, CurrentCompanyID);
    bool retomada = false;
    if (TServerResponsePtr fim = IniciarEnvio(
            [&](bool reenviar, bool& consultar) { return MarcarParaEnvio(marca, id, reenviar, consultar); },
            [&](TCodigoAutoridade& codigo) { return ConsultarEnvioAnterior(id, codigo); }, retomada))
      return fim;
    if (TServerResponsePtr falha = DescreverEnvio(envio)) return falha;

    json::object request;
    request["ini_mdfe"] = envio.Ini;
    request["mdfe_id"] = id;
    TTordixChamada chamada;
    TServerResponsePtr reply = ProxyTordix("/mdfe/enviar", request, &chamada);
    return DesfechoDoEnvio(marca, envio, std::move(reply), chamada, retomada);
  });
}

// The description sent, and the key it goes under written before the send:
// whatever becomes of the call, the status query asks the authority under
// the key sent, never under one an earlier answer left or a later
// description gives. A manifest without an emission moment keeps the one
// sent.
TServerResponsePtr TCommandMDFe::DescreverEnvio(TEnvio& envio) {
  envio.Ini = BuildMDFeINI(envio.Id);
  if (envio.Ini.empty()) return Falha("enviar", "mdfe.enviar: ", "Falha ao gerar INI do MDF-e");
  Logger().Info(fmt::format("[MDFe] enviar | id={} | INI={} chars", envio.Id, envio.Ini.size()));
  envio.Chave = MDFeChaveDaDescricao(envio.Ini);
  TTransactionScope scope(*this);
  const json::array antes = ExecuteQuery(
      kSqlGravarChaveAntesDoEnvio,
      {"chave", envio.Chave, "dhemi", IdeDaDescricao(envio.Ini, "dhEmi"), "id", envio.Id, "idemp", CurrentCompanyID});
  envio.Guardado = GuardarEnvio(*this, TTipoEnvio::MDFe, envio.Id, envio.Chave, envio.Ini);
  scope.Commit();
  envio.MomentoDescrito = !antes.empty() && JBool(antes.front().as_object(), "descrito", false);
  return nullptr;
}

TServerResponsePtr TCommandMDFe::DesfechoDoEnvio(TMarcaTransmissao& marca, const TEnvio& envio,
                                                 TServerResponsePtr reply, const TTordixChamada& chamada,
                                                 bool retomada) {
  const int32_t id = envio.Id;
  const int32_t cStat = CStat(*reply, 0);
  const TCodigoAutoridade codigo = CodigoAutoridade(cStat);
  const bool sucesso = reply->Status == TRequestStatus::rsSuccess;
  switch (FiscalOutcome(chamada, cStat)) {
    case TFiscalOutcome::NaoEnviado:
      // Nothing reached the authority: the moment only described goes, and
      // the guard gives the mark back (a taken-over one stays, lapsed).
      EsquecerMomentoDescrito(envio);
      EnvioSemEfeito(*this, envio.Guardado);
      return marca.NaoEnviado(std::move(reply));
    case TFiscalOutcome::Desconhecido: return marca.SemResultado("[MDFe] enviar", reply->Message);
    case TFiscalOutcome::Respondido: break;
  }
  // Received and not decided yet, or a code that does not decide the
  // manifest, whether the service says ok or error around it: the authority
  // may still register it.
  if (DecisaoMantemMarca(DecisaoFiscal(retomada ? TChamadaFiscal::Retomada : TChamadaFiscal::Emissao, cStat)))
    return marca.SemResultado("[MDFe] enviar", DetalheSemDecisao(*reply, cStat));
  // An answer that would settle the manifest naming another key says
  // nothing of this one: the mark stays, lapsed, for the status query.
  if (codigo == TCodigoAutoridade::Autorizado || codigo == TCodigoAutoridade::Duplicidade ||
      codigo == TCodigoAutoridade::Denegado) {
    if (TServerResponsePtr outra = RespostaDeOutraChave(reply, "chMDFe", envio.Chave, "deste MDF-e", "id", id)) {
      marca.Caducar();
      return outra;
    }
  }
  marca.Manter();  // the authority answered: the mark goes with the outcome
  // The authority holds this manifest already (an earlier send whose answer
  // never came back), or authorised it while the service failed around it:
  // never a rejection; its status query records what it holds.
  const bool duplicidade = EnvioJaNaAutoridade(kMarcaMDFe, cStat, retomada);
  if (duplicidade || (!sucesso && codigo == TCodigoAutoridade::Autorizado)) {
    marca.Caducar();
    std::string motivo;
    if (codigo == TCodigoAutoridade::Duplicidade)
      motivo = "MDF-e já registrado na SEFAZ (duplicidade): ";
    else if (duplicidade)
      motivo = fmt::format("MDF-e já registrado na SEFAZ ({}): ", JStr(reply->Data, "xMotivo", reply->Message));
    else
      motivo = fmt::format("MDF-e autorizado pela SEFAZ (cStat {}), mas o serviço fiscal falhou ({}): ", cStat,
                           reply->Message);
    TCodigoAutoridade consultado{};
    TServerResponsePtr r = ConsultarEnvioAnterior(id, consultado);
    r->Message = motivo + r->Message;
    return r;
  }
  // Refused by the authority's code. A denial is recorded like an answer
  // the service took: the manifest is the authority's for good.
  const bool denegado = codigo == TCodigoAutoridade::Denegado;
  if (codigo == TCodigoAutoridade::Rejeicao) EnvioSemEfeito(*this, envio.Guardado);
  if (!sucesso && !denegado) {
    try {
      TTransactionScope scope(*this);
      if (envio.MomentoDescrito) ExecuteCommand(kSqlEsquecerMomentoDescrito, {"id", id, "idemp", CurrentCompanyID});
      marca.Entregar();
      scope.Commit();
    } catch (const std::exception& e) {
      // The refusal stands; the mark lapses, for the next send to ask first.
      Logger().Error(fmt::format("[MDFe] enviar | id={} | recusa cStat={} não registrada: {}", id, cStat, e.what()));
      marca.Caducar();
    }
    return reply;
  }
  RegistrarEnvio(marca, id, *reply, cStat, envio.MomentoDescrito);
  if (denegado) {
    reply->Status = TRequestStatus::rsError;
    reply->Message =
        fmt::format("MDF-e denegado pela SEFAZ: [{}] {}", cStat, JStr(reply->Data, "xMotivo", reply->Message));
  } else if (codigo != TCodigoAutoridade::Autorizado) {
    // A refusal the service answered "ok" is still a refusal.
    reply->Status = TRequestStatus::rsError;
    reply->Message = fmt::format("mdfe.enviar: SEFAZ rejeitou o MDF-e (cStat {}): {}", cStat,
                                 JStr(reply->Data, "xMotivo", reply->Message));
  }
  return reply;
}

// A send that never left: the mark still stands, so nothing changed the
// manifest since the moment was written. A failure leaves the moment (the
// next send goes under it) and is only logged: the mark goes back anyway.
void TCommandMDFe::EsquecerMomentoDescrito(const TEnvio& envio) {
  if (!envio.MomentoDescrito) return;
  try {
    ExecuteCommand(kSqlEsquecerMomentoDescrito, {"id", envio.Id, "idemp", CurrentCompanyID});
  } catch (const std::exception& e) {
    Logger().Error(fmt::format("[MDFe] enviar | id={} | momento descrito mantido: {}", envio.Id, e.what()));
  }
}

// An authorised, cancelled, closed or denied manifest is not sent again: a rejection
// would turn it back into a draft that can be trashed. The manifest is marked
// in transmission before what is sent is read. A mark left by a call whose
// outcome is unknown (no answer, a crash) makes the authority be asked first
// (`consultar`): the status query asks under the key written before that
// send. With `reenviar` (it has nothing under the key) the lapsed mark is
// taken over.
TServerResponsePtr TCommandMDFe::MarcarParaEnvio(TMarcaTransmissao& marca, int32_t id, bool reenviar, bool& consultar) {
  consultar = false;
  PagarCaducidade(*this, kMarcaMDFe, id, CurrentCompanyID);
  TTransactionScope scope(*this);
  json::array atual = ExecuteQuery(SqlTravarParaEnviar(), {"id", id, "idemp", CurrentCompanyID});
  if (!atual.empty()) {
    const json::object& r = atual.front().as_object();
    const std::string status = Trim(JStr(r, "status"));
    if (status == "A" || status == "F" || status == "D")
      return Falha("enviar", "mdfe.enviar: ",
                   "Somente MDF-e em Rascunho pode ser enviado (situação atual: " + JStr(r, "situacao") + ")");
    const std::string estado = JStr(r, "transmissao");
    if (estado == "viva")
      return Falha("enviar",
                   "mdfe.enviar: ", "MDF-e em transmissão na SEFAZ; aguarde o resultado antes de enviar novamente");
    consultar = !reenviar && estado == "caducada";
    if (!consultar) marca.Tomar(reenviar && estado == "caducada");
  }
  scope.Commit();
  return nullptr;
}

// The authority's answer and the mark's removal, written together. When
// the write fails (the database away, or its COMMIT's reply lost) it raises
// EResultadoNaoGravado; the mark's guard lapses the mark, and the status
// query records the answer.
void TCommandMDFe::RegistrarEnvio(TMarcaTransmissao& marca, int32_t id, const TServerResponse& reply, int32_t cStat,
                                  bool momentoDescrito) {
  try {
    TTransactionScope scope(*this);
    // 150 (authorised out of time) authorises as 100 does.
    const TCodigoAutoridade codigo = CodigoAutoridade(cStat);
    const char* situacao = codigo == TCodigoAutoridade::Autorizado ? "AUTORIZADO"
                           : codigo == TCodigoAutoridade::Denegado ? "DENEGADO"
                                                                   : "REJEITADO";
    // A refusal keeps the key the manifest was sent under: the one it names
    // may be another manifest's (539), and the status query asks under the
    // key sent.
    const bool recusado = std::string_view(situacao) == "REJEITADO";
    GravarStatusMDFe(id, recusado ? std::string() : JStr(reply.Data, "chMDFe"), JStr(reply.Data, "nProt"), situacao,
                     JStr(reply.Data, "xMotivo", reply.Message), cStat);
    if (momentoDescrito && recusado) ExecuteCommand(kSqlEsquecerMomentoDescrito, {"id", id, "idemp", CurrentCompanyID});
    marca.Entregar();
    scope.Commit();
  } catch (const std::exception& e) {
    throw EmissaoNaoGravada(kMarcaMDFe, id, cStat, e, "mdfe.enviar: ");
  }
}

TServerResponsePtr TCommandMDFe::ProcessConsultar(const json::object& params) {
  TCodigoAutoridade codigo{};
  return ConsultarSituacao(params, codigo);
}

TServerResponsePtr TCommandMDFe::ConsultarSituacao(const json::object& params, TCodigoAutoridade& codigo) {
  codigo = TCodigoAutoridade::Nenhum;
  return RunAction("[MDFe] consultar", "mdfe.consultar: ", [&]() -> TServerResponsePtr {
    const int32_t id = ParamInt(params, "id");
    if (id == 0) return Falha("consultar", "mdfe.consultar: ", "\"id\" obrigatório");
    PagarCaducidade(*this, kMarcaMDFe, id, CurrentCompanyID);
    json::array rows = ExecuteQuery(SqlChaveConsulta(), {"id", id, "idemp", CurrentCompanyID});
    if (rows.empty()) return Falha("consultar", "mdfe.consultar: ", "MDF-e não encontrado");
    const bool marcada = JStr(rows.front().as_object(), "transmissao") == "caducada";
    const std::string status = Trim(JStr(rows.front().as_object(), "status"));
    const std::string chave = JStr(rows.front().as_object(), "chave");
    const std::string situacaoAtual = Trim(JStr(rows.front().as_object(), "situacao"));

    json::object request;
    request["chave"] = chave;
    request["mdfe_id"] = id;
    request["ini_mdfe"] = BuildMDFeINI(id);
    TTordixChamada chamada;
    TServerResponsePtr reply = ProxyTordix("/mdfe/consultar", request, &chamada);
    const int32_t cStat = CStat(*reply, 0);
    // The authority's word on the manifest's situation (authorised,
    // cancelled, closed, denied) decides it whatever the service says around
    // it, as on its emission; anything else the service failed around tells
    // nothing.
    const TDecisaoFiscal decisao = DecisaoFiscal(TChamadaFiscal::Consulta, chamada, cStat);
    const bool denegado = decisao == TDecisaoFiscal::Denegada;
    const bool sucesso = reply->Status == TRequestStatus::rsSuccess;
    const bool assenta = denegado || decisao == TDecisaoFiscal::Autorizada || decisao == TDecisaoFiscal::Cancelada ||
                         decisao == TDecisaoFiscal::Encerrada || decisao == TDecisaoFiscal::Registrada;
    if (!sucesso && !assenta) return ConsultaSemPalavra(std::move(reply), chamada, cStat);
    // The key written before the send is the one the authority files the
    // manifest under; an answer about another tells nothing of this one. A
    // manifest without a key (sent before keys were written) takes the
    // answer's.
    if (!chave.empty())
      if (TServerResponsePtr outra = RespostaDeOutraChave(reply, "chMDFe", chave, "deste MDF-e", "id", id))
        return outra;
    // A denied manifest takes nothing but a denial.
    if (status == "D" && !denegado) {
      Logger().Warning(fmt::format("[MDFe] consultar | id={} | MDF-e denegado mantido | consulta cStat={}", id, cStat));
      reply->Message = fmt::format("MDF-e denegado pela SEFAZ; situação mantida — a consulta respondeu cStat {}: {}",
                                   cStat, JStr(reply->Data, "xMotivo", reply->Message));
      return reply;
    }
    codigo = CodigoAutoridade(cStat);
    // The closing of the trip is registered as its event (135) as well. A
    // denial is recorded as its emission records it, never over an authorised
    // or closed manifest.
    const TDecisaoFiscal lida = DecisaoFiscal(TChamadaFiscal::Consulta, cStat);
    const char* situacao = lida == TDecisaoFiscal::Autorizada                                        ? "AUTORIZADO"
                           : lida == TDecisaoFiscal::Cancelada                                       ? "CANCELADO"
                           : lida == TDecisaoFiscal::Encerrada || lida == TDecisaoFiscal::Registrada ? "ENCERRADO"
                           : denegado && status != "A" && status != "F"                              ? "DENEGADO"
                                                                                                     : nullptr;
    // The authority's word the service failed around changes only what the
    // manifest does not hold yet: a situation it has keeps its stored text.
    if (!sucesso && situacao && situacaoAtual == situacao) situacao = nullptr;
    {
      TTransactionScope scope(*this);
      // An authorisation is recorded only with the content the authority was
      // sent under the key: a manifest changed since (another system, a
      // claim given back) keeps its claim and says so.
      if (lida == TDecisaoFiscal::Autorizada && status != "A" && status != "F") {
        const TConferenciaEnvio c = ConferirEnvio(
            *this, TTipoEnvio::MDFe, id, chave, [&] { return JStr(request, "ini_mdfe"); },
            DigestDaAutoridade(reply->Data), DescricaoComparavel);
        if (c.Resultado == TConferencia::Difere) {
          Logger().Warning(fmt::format("[MDFe] consultar | id={} | autorização não registrada: {}", id, c.Detalhe));
          ExecuteCommand(kSqlConteudoAConferir, {"msg", kConteudoAConferir, "id", id, "idemp", CurrentCompanyID});
          scope.Commit();
          codigo = TCodigoAutoridade::Nenhum;
          return ConteudoAConferir(std::move(reply), "MDF-e", c.Detalhe, "id", id);
        }
      }
      if (situacao)
        AtualizarStatusMDFe(id, JStr(reply->Data, "chMDFe"), JStr(reply->Data, "nProt"), situacao,
                            denegado || !sucesso ? JStr(reply->Data, "xMotivo", reply->Message) : reply->Message,
                            cStat);
      // Only what the authority holds, recorded, settles an emission whose
      // outcome was unknown.
      if (situacao) SoltarMarcaCaducada(*this, kMarcaMDFe, id, CurrentCompanyID);
      scope.Commit();
    }
    if (marcada && !situacao) return SituacaoNaoDefinida(kMarcaMDFe, std::move(reply), id, cStat);
    if (!sucesso && situacao && !denegado) {
      reply->Status = TRequestStatus::rsSuccess;
      reply->Message = fmt::format("Situação do MDF-e registrada (cStat {}), apesar da falha do serviço fiscal: {}",
                                   cStat, reply->Message);
    }
    return reply;
  });
}

// An emission left its mark and no outcome (no answer, its server died
// during the call): nothing is sent before the status query has asked the
// authority. An answer that settles the manifest removes the mark; "not
// there" (`codigo` NaoConsta) lets the caller send the same content again.
TServerResponsePtr TCommandMDFe::ConsultarEnvioAnterior(int32_t id, TCodigoAutoridade& codigo) {
  json::object consulta;
  consulta["id"] = id;
  TServerResponsePtr reply = ConsultarSituacao(consulta, codigo);
  reply->Message = "MDF-e enviado antes sem resultado registrado; situação consultada na SEFAZ e nada foi enviado: " +
                   reply->Message;
  return reply;
}

namespace {

// The authority registered the event though the service failed around it:
// its word is recorded all the same, and the reply is its success.
void ApesarDaFalha(TServerResponse& reply, const char* evento, int32_t cStat) {
  reply.Status = TRequestStatus::rsSuccess;
  reply.Message = fmt::format("MDF-e {} pela SEFAZ (cStat {}), apesar da falha do serviço fiscal: {}", evento, cStat,
                              reply.Message);
}

}  // namespace

TServerResponsePtr TCommandMDFe::ProcessCancelar(const json::object& params) {
  return RunAction("[MDFe] cancelar", "mdfe.cancelar: ", [&]() -> TServerResponsePtr {
    const int32_t id = ParamInt(params, "id");
    if (id == 0) return Falha("cancelar", "mdfe.cancelar: ", "\"id\" obrigatório");
    json::array rows = ExecuteQuery(kSqlChaveMDFe, {"id", id, "idemp", CurrentCompanyID});
    if (rows.empty()) return Falha("cancelar", "mdfe.cancelar: ", "MDF-e não encontrado");
    const json::object& m = rows.front().as_object();
    // A cancelled manifest keeps "A" and may be cancelled again.
    if (Trim(JStr(m, "status")) != "A")
      return Falha("cancelar", "mdfe.cancelar: ", "Somente MDF-e autorizado pode ser cancelado");

    json::object request;
    request["ch_mdfe"] = JStr(m, "chave");
    request["n_prot"] = JStr(m, "protocolo");
    request["x_just"] = JStr(params, "justificativa");
    request["mdfe_id"] = id;
    TTordixChamada chamada;
    TServerResponsePtr reply = ProxyTordix("/mdfe/cancelar", request, &chamada);
    const bool sucesso = reply->Status == TRequestStatus::rsSuccess;
    // A success without a code is the service's word that the event was
    // registered. A code is the authority's, whatever the service's wrapper:
    // only a cancellation's (101, 151, 155) or a registered event's (135)
    // cancels; its refusal is answered as such, and a code that decides
    // nothing (108, 656, 999, ...) leaves the manifest as it is, for the
    // status query to settle.
    const int32_t cStat = CStat(*reply, sucesso ? 101 : 0);
    const TDecisaoFiscal decisao = DecisaoFiscal(TChamadaFiscal::Cancelamento, chamada, cStat);
    if (!sucesso && decisao != TDecisaoFiscal::Registrada)
      return SemPalavraDaAutoridade(std::move(reply), chamada, cStat, TChamadaFiscal::Cancelamento);
    if (decisao == TDecisaoFiscal::Registrada) {
      // An answer about another manifest says nothing of this one.
      if (TServerResponsePtr outra =
              RespostaDeOutraChave(reply, "chMDFe", Trim(JStr(m, "chave")), "deste MDF-e", "id", id))
        return outra;
      if (!sucesso) ApesarDaFalha(*reply, "cancelado", cStat);
      return RegistrarEvento(std::move(reply), id, "CANCELADO", "cancelamento", "mdfe.cancelar: ", cStat);
    }
    reply->Status = TRequestStatus::rsError;
    if (decisao == TDecisaoFiscal::Recusada) {
      reply->Message =
          fmt::format("mdfe.cancelar: SEFAZ rejeitou o cancelamento (cStat {}): {}", cStat, reply->Message);
    } else {
      reply->Data["resultado"] = "desconhecido";
      reply->Message = fmt::format(
          "mdfe.cancelar: cancelamento não confirmado pela SEFAZ (cStat {}): o MDF-e não foi registrado como "
          "cancelado. Consulte a situação (mdfe.consultar) antes de tentar novamente: {}",
          cStat, reply->Message);
    }
    return reply;
  });
}

TServerResponsePtr TCommandMDFe::ProcessEncerrar(const json::object& params) {
  return RunAction("[MDFe] encerrar", "mdfe.encerrar: ", [&]() -> TServerResponsePtr {
    const int32_t id = ParamInt(params, "id");
    if (id == 0) return Falha("encerrar", "mdfe.encerrar: ", "\"id\" obrigatório");
    json::array rows = ExecuteQuery(kSqlDadosEncerramento, {"id", id, "idemp", CurrentCompanyID});
    if (rows.empty()) return Falha("encerrar", "mdfe.encerrar: ", "MDF-e não encontrado");
    const json::object& m = rows.front().as_object();
    if (Trim(JStr(m, "status")) != "A")
      return Falha("encerrar", "mdfe.encerrar: ", "Somente MDF-e autorizado pode ser encerrado");
    const std::string chave = Trim(JStr(m, "chave"));
    const std::string protocolo = Trim(JStr(m, "protocolo"));
    if (chave.empty())
      return Falha("encerrar", "mdfe.encerrar: ", "MDF-e sem chave de acesso — autorize antes de encerrar");
    if (protocolo.empty())
      return Falha("encerrar", "mdfe.encerrar: ", "MDF-e sem protocolo de autorização — consulte o status na SEFAZ");

    std::string cMun = ParamText(params, "c_mun");
    if (cMun.empty()) cMun = Trim(JStr(m, "cmun"));
    Logger().Info(
        fmt::format("[MDFe] encerrar id={} ch={}... prot={} cmun={}", id, chave.substr(0, 10), protocolo, cMun));

    json::object request;
    request["ch_mdfe"] = JStr(m, "chave");
    request["n_prot"] = JStr(m, "protocolo");
    request["c_mun"] = cMun;
    request["cnpj_enc"] = JStr(m, "cnpj");
    request["dt_enc"] = JStr(params, "dt_enc");
    request["mdfe_id"] = id;
    TTordixChamada chamada;
    TServerResponsePtr reply = ProxyTordix("/mdfe/encerrar", request, &chamada);
    const int32_t cStat = CStat(*reply, 0);
    const bool sucesso = reply->Status == TRequestStatus::rsSuccess;
    // Only the closing's code (132) or a registered event's (135) closes the
    // trip (the outcome table), whatever the service's wrapper; the
    // authority's refusal (631 duplicate event, 609, ...) is answered as such,
    // and a code that decides nothing, or none, leaves the manifest as it is,
    // for the status query to settle.
    const TDecisaoFiscal decisao = DecisaoFiscal(TChamadaFiscal::Encerramento, chamada, cStat);
    if (!sucesso && decisao != TDecisaoFiscal::Registrada)
      return SemPalavraDaAutoridade(std::move(reply), chamada, cStat, TChamadaFiscal::Encerramento);
    if (decisao == TDecisaoFiscal::Registrada) {
      // An answer about another manifest says nothing of this one.
      if (TServerResponsePtr outra = RespostaDeOutraChave(reply, "chMDFe", chave, "deste MDF-e", "id", id))
        return outra;
      if (!sucesso) ApesarDaFalha(*reply, "encerrado", cStat);
      return RegistrarEvento(std::move(reply), id, "ENCERRADO", "encerramento", "mdfe.encerrar: ", cStat);
    }
    std::string motivo = JStr(reply->Data, "xMotivo");
    if (motivo.empty()) motivo = reply->Message;
    reply->Status = TRequestStatus::rsError;
    if (decisao == TDecisaoFiscal::Recusada) {
      reply->Message = fmt::format("mdfe.encerrar: SEFAZ rejeitou o encerramento (cStat {}): {}", cStat, motivo);
    } else {
      reply->Data["resultado"] = "desconhecido";
      reply->Message = fmt::format(
          "mdfe.encerrar: encerramento não confirmado pela SEFAZ (cStat {}): o MDF-e não foi registrado como "
          "encerrado. Consulte a situação (mdfe.consultar) antes de tentar novamente: {}",
          cStat, motivo);
    }
    return reply;
  });
}

TServerResponsePtr TCommandMDFe::RegistrarEvento(TServerResponsePtr reply, int32_t id, const std::string& situacao,
                                                 const char* evento, const char* prefixo, int32_t cStat) {
  try {
    GravarStatusMDFe(id, "", "", situacao, reply->Message, cStat);
  } catch (const std::exception& e) {
    throw EventoNaoGravado(*reply,
                           fmt::format("{}{} do MDF-e registrado pela SEFAZ (cStat {})", prefixo, evento, cStat),
                           "mdfe.consultar", id, e);
  }
  return reply;
}

TServerResponsePtr TCommandMDFe::ProcessDocumentos(const json::object& params, bool email) {
  return RunAction("", "", [&]() -> TServerResponsePtr {
    const int32_t id = ParamInt(params, "id");
    json::array rows = ExecuteQuery(kSqlChaveMDFe, {"id", id, "idemp", CurrentCompanyID});
    if (rows.empty()) return Refusal("MDF-e não encontrado");
    const json::object& m = rows.front().as_object();
    const std::string status = JStr(m, "status");
    if (status != "A" && status != "F") return Refusal("Arquivos disponíveis após autorização do MDF-e");
    const std::string destinatario = ParamText(params, "email");
    if (email && (destinatario.empty() || destinatario.find('@') == std::string::npos))
      return Refusal("Informe o e-mail do destinatário");

    const std::string chave = JStr(m, "chave");
    json::object request;
    request["mdfe_id"] = id;
    request["chave"] = chave;
    request["pdf"] = email || JBool(params, "pdf", false);
    TServerResponsePtr arquivos = ProxyTordix("/mdfe/documentos", request);
    if (!email) return arquivos;

    if (arquivos->Status != TRequestStatus::rsSuccess) return Refusal(arquivos->Message);
    const std::string xml = JStr(arquivos->Data, "xml");
    const std::string pdf = JStr(arquivos->Data, "pdf_base64");
    if (xml.empty() || pdf.empty()) return Refusal("XML e PDF obrigatórios para enviar o e-mail");

    json::array empresa = ExecuteQuery(kSqlSmtpEmpresa, {"cod", CurrentCompanyID});
    if (empresa.empty()) return Refusal("Empresa não encontrada");
    const json::object& e = empresa.front().as_object();
    if (Trim(JStr(e, "email_smtp")).empty()) return Refusal("Configure o SMTP nos dados da empresa");

    // The SMTP password travels only in this request to the fiscal service.
    json::object mail;
    mail["smtp_host"] = JStr(e, "email_smtp");
    mail["smtp_port"] = PortaSmtp(e);
    mail["smtp_user"] = JStr(e, "email_smtpuser");
    mail["smtp_passwd"] = JStr(e, "email_smtppasswd");
    mail["smtp_ssl"] = JBool(e, "email_smtpssl", true);
    mail["destinatario"] = destinatario;
    mail["assunto"] = "MDF-e - XML e DAMDFE";
    mail["corpo"] = "Seguem anexos o XML autorizado e o DAMDFE.";
    mail["remetente_nome"] = JStr(e, "nome");
    json::array anexos;
    anexos.push_back(json::object{{"filename", chave + ".xml"}, {"content_base64", Base64Encode(xml)}});
    anexos.push_back(json::object{{"filename", chave + ".pdf"}, {"content_base64", pdf}});
    mail["anexos"] = std::move(anexos);
    return ProxyTordix("/nfe/email", mail);
  });
}

TServerResponsePtr TCommandMDFe::ProcessConsultarNaoEncerrado(const json::object& params) {
  json::object request = params;
  return ProxyTordix("/mdfe/consultar-nao-encerrado", request);
}

}  // namespace velmar
