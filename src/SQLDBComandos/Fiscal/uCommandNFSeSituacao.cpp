// Module "nfse": the cancellation and the status query of an NFS-e through
// the fiscal service, and what the status query settles of a call whose
// answer was lost (the emission is in uCommandNFSeEmissao.cpp).

#include "Core/uFiscalOutcome.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Fiscal/uCommandNFSe.h"
#include "SQLDBComandos/Fiscal/uEnvioGuardado.h"
#include "SQLDBComandos/Fiscal/uFiscalDocumentoIndex.h"
#include "SQLDBComandos/Fiscal/uFiscalIni.h"
#include "SQLDBComandos/Fiscal/uFiscalReaders.h"
#include "SQLDBComandos/Fiscal/uMarcaTransmissao.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <string>

namespace velmar {

namespace {

const char* const kSqlConteudoAConferir = "UPDATE nfse.nfse SET motivo = :msg WHERE id = :id AND idemp = :idemp";

const char* const kMsgIdObrigatorio = "Parâmetro id obrigatório";
const char* const kMsgNaoEncontrada = "NFS-e não encontrada";
const char* const kMotivoPadrao = "Cancelamento solicitado pelo prestador";

// The issued NFS-e's number, its status and its mark; for an emission whose
// outcome is unknown, the RPS that was sent. `travar`: held while a
// cancellation takes the mark.
std::string SqlLerEmitida(bool travar) {
  return "SELECT COALESCE(n.numero_nfse, '') AS numero_nfse, COALESCE(n.status, '') AS status, " +
         SqlEstadoMarca(kMarcaNFSe, "n") +
         ", COALESCE(n.rps_enviado, '') AS rps_enviado, COALESCE(n.numero, 0) AS numero,"
         " COALESCE(n.serie, 1) AS serie, COALESCE(n.tipo, 1) AS tipo"
         " FROM nfse.nfse n"
         " JOIN public.empresa e ON e.cod = n.idemp"
         " WHERE n.id = :id AND n.idemp = :idemp" +
         std::string(travar ? " FOR UPDATE OF n" : "");
}

const std::string& SqlLerEmitida() {
  static const std::string sql = SqlLerEmitida(false);
  return sql;
}

const std::string& SqlTravarEmitida() {
  static const std::string sql = SqlLerEmitida(true);
  return sql;
}

// The authorised NFS-e's protocol, code, key and XML stay: they are the
// document the cancellation refers to.
const char* const kSqlRegistrarCancelamento =
    "UPDATE nfse.nfse"
    " SET status = 'CANCELADO', atualizado_em = CURRENT_TIMESTAMP"
    " WHERE id = :id AND idemp = :idemp";

// The municipality's code in the service's "error" object, upper-cased;
// empty without one.
std::string CodigoDaPrefeitura(const TServerResponse& answer) {
  const json::value* error = answer.Data.if_contains("error");
  return error && error->is_object() ? ToUpper(Trim(GetStr(error->get_object(), "codigo"))) : std::string();
}

// ABRASF's E4, "RPS não encontrado na base de dados": the municipality has
// nothing under the RPS asked about.
bool RpsNaoConsta(const TServerResponse& answer) { return CodigoDaPrefeitura(answer) == "E4"; }

// ABRASF's E79, "NFS-e já cancelada".
bool NFSeJaCancelada(const TServerResponse& answer) { return CodigoDaPrefeitura(answer) == "E79"; }

// The municipality's word on a cancellation: done (the service's success) or
// refused (its "error" object with the municipality's code).
bool PalavraNoCancelamento(const TServerResponse& answer) {
  return answer.Status == TRequestStatus::rsSuccess || !CodigoDaPrefeitura(answer).empty();
}

}  // namespace

std::string TCommandNFSe::IniPorNumero(const char* section, const std::string& numeroNFSe, const std::string* motivo) {
  CarregarEmpresa();
  TFiscalIni ini;
  ini.Section(section);
  ini.Value("CpfCnpj", FEmpresa.CNPJ);
  ini.Value("InscricaoMunicipal", "");
  ini.Value("CodigoMunicipio", FCodMunicipio);
  ini.Value("NumeroNFSe", numeroNFSe);
  if (motivo) {
    ini.Value("CodigoCancelamento", 1);
    ini.Value("Motivo", *motivo);
  }
  return ini.Text();
}

TServerResponsePtr TCommandNFSe::PerguntarSituacao(const json::object& params, const std::string& numeroNFSe,
                                                   TSituacaoNaPrefeitura& situacao) {
  json::object body = params;
  JAdd(body, "ini_consulta", json::string(IniPorNumero("ConsultaNFSe", numeroNFSe, nullptr)));
  TServerResponsePtr answer = ProxyTordix("/nfse/consultar", body);
  // The municipality's word is its "situacao" of the NFS-e: cancelled, or
  // normal (issued and in force). Anything else tells nothing, and so does
  // an answer that names another NFS-e's number.
  situacao = TSituacaoNaPrefeitura::Indefinida;
  const std::string numero = Trim(GetStr(answer->Data, "numero"));
  if (!numero.empty() && numero != Trim(numeroNFSe)) {
    Logger().Warning(
        fmt::format("[NFSe] consultar | resposta da NFS-e {} ignorada: a consultada é a {}", numero, numeroNFSe));
    return answer;
  }
  if (answer->Status == TRequestStatus::rsSuccess) {
    const std::string texto = ToLower(Trim(GetStr(answer->Data, "situacao")));
    if (texto.starts_with("cancelad"))
      situacao = TSituacaoNaPrefeitura::Cancelada;
    else if (texto == "normal" || texto == "autorizada" || texto == "emitida" || texto == "ativa")
      situacao = TSituacaoNaPrefeitura::Normal;
  }
  return answer;
}

void TCommandNFSe::RegistrarCancelamento(int32_t id) {
  TTransactionScope scope(*this);
  ExecuteCommand(kSqlRegistrarCancelamento, {"id", id, "idemp", CurrentCompanyID});
  TFiscalDocumentoIndex index(*this);
  if (const int64_t indexId = index.BuscarId(TD_NFSE, id, CurrentCompanyID); indexId > 0)
    index.AtualizarStatus(indexId, SF_CANCELADO, "");
  scope.Commit();
}

// The cancellation the municipality holds, recorded and the mark (kept by
// the caller) handed over with it. A write that fails, or whose COMMIT's
// reply is lost, raises the outcome for the action frame: cancelled at the
// municipality, not (or perhaps not) recorded; the mark's guard lapses it
// for the status query.
void TCommandNFSe::GravarCancelamento(TMarcaTransmissao& marca, int32_t id, TServerResponse& reply) {
  try {
    TTransactionScope scope(*this);
    RegistrarCancelamento(id);
    marca.Entregar();
    scope.Commit();
  } catch (const std::exception& e) {
    throw EventoNaoGravado(reply, "NFS-e cancelada na prefeitura", "nfse.consultar", id, e);
  }
}

// A cancellation goes under the NFS-e's transmission mark, like its
// emission: one call at a time, and an answer that never came back (the
// request left, no word of the municipality) keeps the mark, lapsed, for the
// status query, which records the cancellation when the municipality reports
// it. A refusal after such an unknown outcome, or "already cancelled", is
// checked by the status query too: the first request may be the one that
// cancelled it.
TServerResponsePtr TCommandNFSe::ProcessCancelar(const json::object& params) {
  return RunAction("nfse.cancelar", "Erro ao cancelar NFS-e: ", [&]() -> TServerResponsePtr {
    const int32_t id = GetIntField(params, "id", 0);
    if (id < 1) return Refusal(kMsgIdObrigatorio);
    TMarcaTransmissao marca(*this, kMarcaNFSe, id, CurrentCompanyID);
    std::string numeroNFSe;
    bool retomada = false;
    PagarCaducidade(*this, kMarcaNFSe, id, CurrentCompanyID);
    {
      TTransactionScope scope(*this);
      json::array rows = ExecuteQuery(SqlTravarEmitida(), {"id", id, "idemp", CurrentCompanyID});
      if (rows.empty()) return Refusal(kMsgNaoEncontrada);
      const json::object& r = rows.front().as_object();
      numeroNFSe = Trim(JStr(r, "numero_nfse"));
      if (numeroNFSe.empty()) return Refusal("NFS-e ainda não foi emitida (número NFS-e não encontrado)");
      const std::string estado = JStr(r, "transmissao");
      if (estado == "viva") return Refusal("NFS-e em transmissão na prefeitura; aguarde o resultado antes de cancelar");
      retomada = !estado.empty();
      marca.Tomar(retomada);
      scope.Commit();
    }

    std::string motivo = ParamText(params, "motivo");
    if (motivo.empty()) motivo = kMotivoPadrao;
    json::object body = params;
    JAdd(body, "ini_cancelamento", json::string(IniPorNumero("Cancelamento", numeroNFSe, &motivo)));
    TTordixChamada chamada;
    TServerResponsePtr answer = ProxyTordix("/nfse/cancelar", body, &chamada);
    auto reply = Ok("");
    switch (FiscalOutcome(chamada, PalavraNoCancelamento(*answer) ? 1 : 0)) {
      case TFiscalOutcome::NaoEnviado:
        // Nothing left: the mark goes back, unless it was taken over.
        CopiarFalha(*answer, *reply);
        return marca.NaoEnviado(std::move(reply));
      case TFiscalOutcome::Desconhecido: {
        marca.Caducar();
        const std::string detalhe =
            answer->Message.empty() ? std::string("resposta sem a palavra da prefeitura") : answer->Message;
        Logger().Warning(fmt::format("[NFSe] cancelar | id={} | resultado desconhecido: {}", id, detalhe));
        reply->Status = TRequestStatus::rsError;
        reply->Message = fmt::format(
            "Resultado desconhecido: o cancelamento da NFS-e pode ter chegado à prefeitura sem que a resposta "
            "voltasse ({}). Consulte a situação da NFS-e (nfse.consultar) antes de cancelar novamente: a consulta "
            "registra o cancelamento que a prefeitura tiver",
            detalhe);
        reply->Data["id"] = id;
        reply->Data["resultado"] = "desconhecido";
        return reply;
      }
      case TFiscalOutcome::Respondido: break;
    }
    // An answer that names another NFS-e's number says nothing of this one,
    // as on the status query: the mark lapses for the status query.
    if (const std::string numero = Trim(GetStr(answer->Data, "numero")); !numero.empty() && numero != numeroNFSe) {
      marca.Caducar();
      Logger().Warning(fmt::format("[NFSe] cancelar | id={} | resposta da NFS-e {} ignorada: a cancelada é a {}", id,
                                   numero, numeroNFSe));
      reply->Status = TRequestStatus::rsError;
      reply->Message = fmt::format(
          "A prefeitura respondeu sobre outra NFS-e ({}), não a {}: nada foi registrado. Consulte a situação da "
          "NFS-e (nfse.consultar) antes de cancelar novamente",
          numero, numeroNFSe);
      reply->Data["id"] = id;
      reply->Data["resultado"] = "desconhecido";
      return reply;
    }
    if (answer->Status != TRequestStatus::rsSuccess) {
      if (retomada || NFSeJaCancelada(*answer)) return CancelamentoConferido(id, numeroNFSe, *answer, marca);
      CopiarFalha(*answer, *reply);
      return reply;  // refused by the municipality: the mark goes back
    }
    marca.Manter();
    GravarCancelamento(marca, id, *reply);
    reply->Message = "NFS-e cancelada com sucesso";
    return reply;
  });
}

TServerResponsePtr TCommandNFSe::CancelamentoConferido(int32_t id, const std::string& numeroNFSe,
                                                       const TServerResponse& recusa, TMarcaTransmissao& marca) {
  marca.Manter();
  json::object consulta;
  consulta["id"] = id;
  TSituacaoNaPrefeitura situacao{};
  TServerResponsePtr consultado = PerguntarSituacao(consulta, numeroNFSe, situacao);
  auto reply = Ok("");
  CopiarFalha(recusa, *reply);
  if (situacao == TSituacaoNaPrefeitura::Indefinida) {
    marca.Caducar();
    reply->Message = fmt::format(
        "A prefeitura recusou o cancelamento ({}) e a situação da NFS-e não pôde ser conferida ({}): um "
        "cancelamento anterior pode ter sido registrado. Consulte a situação da NFS-e (nfse.consultar)",
        recusa.Message, consultado->Message);
    reply->Data["id"] = id;
    reply->Data["resultado"] = "desconhecido";
    return reply;
  }
  if (situacao == TSituacaoNaPrefeitura::Normal) {
    marca.Entregar();
    return reply;  // in force at the municipality: its refusal stands
  }
  GravarCancelamento(marca, id, *reply);
  Logger().Info(fmt::format("[NFSe] cancelar | id={} | cancelada na prefeitura, conferido pela consulta", id));
  return Ok(fmt::format("NFS-e já cancelada na prefeitura ({}); cancelamento registrado pela consulta da situação",
                        recusa.Message.empty() ? std::string("cancelamento recusado") : recusa.Message));
}

// The status query of an issued NFS-e records what the municipality reports
// of it: a cancellation (also one whose answer was lost) is recorded, and its
// word on the NFS-e (cancelled, or in force) settles a lapsed mark. Without
// an NFS-e number, an emission whose outcome is unknown is asked for by the
// RPS it sent.
TServerResponsePtr TCommandNFSe::ProcessConsultar(const json::object& params) {
  return RunAction("nfse.consultar", "Erro ao consultar NFS-e: ", [&]() -> TServerResponsePtr {
    const int32_t id = GetIntField(params, "id", 0);
    if (id < 1) return Refusal(kMsgIdObrigatorio);
    PagarCaducidade(*this, kMarcaNFSe, id, CurrentCompanyID);
    json::array rows = ExecuteQuery(SqlLerEmitida(), {"id", id, "idemp", CurrentCompanyID});
    if (rows.empty()) return Refusal(kMsgNaoEncontrada);
    const json::object& r = rows.front().as_object();
    const std::string numeroNFSe = Trim(JStr(r, "numero_nfse"));
    const std::string estado = JStr(r, "transmissao");
    if (numeroNFSe.empty()) {
      if (estado == "caducada") return ConsultarRpsEnviado(params, id, r);
      if (estado == "viva")
        return Refusal("NFS-e em transmissão na prefeitura; aguarde o resultado antes de consultar");
      return Refusal("NFS-e ainda não foi emitida");
    }

    TSituacaoNaPrefeitura situacao{};
    TServerResponsePtr answer = PerguntarSituacao(params, numeroNFSe, situacao);
    auto reply = Reply(answer->Status, answer->Message);
    if (!answer->Data.empty()) reply->Data["consulta"] = answer->Data;
    const bool cancelar = situacao == TSituacaoNaPrefeitura::Cancelada && JStr(r, "status") != SF_CANCELADO;
    if (cancelar || (!estado.empty() && situacao != TSituacaoNaPrefeitura::Indefinida)) {
      try {
        TTransactionScope scope(*this);
        if (cancelar) RegistrarCancelamento(id);
        SoltarMarcaCaducada(*this, kMarcaNFSe, id, CurrentCompanyID);
        scope.Commit();
      } catch (const std::exception& e) {
        throw EventoNaoGravado(*reply, cancelar ? "NFS-e cancelada na prefeitura" : "Situação da NFS-e consultada",
                               "nfse.consultar", id, e);
      }
      if (cancelar) reply->Message = "NFS-e cancelada na prefeitura; cancelamento registrado: " + reply->Message;
      return reply;
    }
    if (estado == "caducada") {
      reply->Status = TRequestStatus::rsError;
      reply->Message = fmt::format(
          "Resultado ainda desconhecido: a prefeitura não informou a situação da NFS-e ({}); consulte novamente "
          "antes de cancelar de novo",
          answer->Message.empty() ? std::string("resposta sem a situação") : answer->Message);
      reply->Data["id"] = id;
      reply->Data["resultado"] = "desconhecido";
    }
    return reply;
  });
}

TServerResponsePtr TCommandNFSe::ConsultarRpsEnviado(const json::object& params, int32_t id,
                                                     const json::object& linha) {
  // The RPS stored with the mark is the one sent; a row of an older server
  // keeps none, and nothing could change it while the mark stood.
  std::string rps = JStr(linha, "rps_enviado");
  if (rps.empty()) rps = BuildRpsINI(id);
  CarregarEmpresa();
  TFiscalIni ini;
  ini.Section("ConsultaRPS");
  ini.Value("CpfCnpj", FEmpresa.CNPJ);
  ini.Value("InscricaoMunicipal", "");
  ini.Value("CodigoMunicipio", FCodMunicipio);
  ini.Value("Numero", JInt(linha, "numero", 0));
  ini.Value("Serie", JInt(linha, "serie", 1));
  ini.Value("Tipo", JInt(linha, "tipo", 1));
  json::object body = params;
  JAdd(body, "ini_consulta", json::string(ini.Text()));
  JAdd(body, "ini_rps", json::string(rps));
  TServerResponsePtr answer = ProxyTordix("/nfse/consultar", body);
  auto reply = Reply(answer->Status, answer->Message);
  if (!answer->Data.empty()) reply->Data["consulta"] = answer->Data;
  reply->Data["id"] = id;

  const json::object emitida =
      answer->Status == TRequestStatus::rsSuccess ? DadosDaNFSeEmitida(*answer) : json::object();
  if (!emitida.empty()) {
    // Recorded only when the RPS the NFS-e holds now is the one sent first
    // under its number and series.
    const TConferenciaEnvio c = ConferirEnvio(
        *this, TTipoEnvio::NFSe, id, fmt::format("{}/{}", JInt(linha, "numero", 0), JInt(linha, "serie", 1)),
        [&] { return rps; }, DigestDaAutoridade(answer->Data));
    if (c.Resultado == TConferencia::Difere) {
      Logger().Warning(fmt::format("[NFSe] consultar | id={} | emissão não registrada: {}", id, c.Detalhe));
      ExecuteCommand(kSqlConteudoAConferir, {"msg", kConteudoAConferir, "id", id, "idemp", CurrentCompanyID});
      return ConteudoAConferir(std::move(reply), "NFS-e", c.Detalhe, "id", id);
    }
    // Issued from the RPS sent: recorded, and the mark goes with it.
    const std::string numeroNFSe = GetStr(emitida, "numero_nfse");
    try {
      TTransactionScope scope(*this);
      RegistrarAutorizacao(id, emitida);
      SoltarMarcaCaducada(*this, kMarcaNFSe, id, CurrentCompanyID);
      scope.Commit();
    } catch (const std::exception& e) {
      throw EventoNaoGravado(*reply, "NFS-e emitida pela prefeitura (número " + numeroNFSe + ")", "nfse.consultar", id,
                             e);
    }
    Logger().Info(fmt::format("[NFSe] consultar | id={} | emitida no envio anterior: {}", id, numeroNFSe));
    reply->Status = TRequestStatus::rsSuccess;
    reply->Message = "NFS-e emitida pela prefeitura no envio anterior; emissão registrada. Número: " + numeroNFSe;
    reply->Data["numero_nfse"] = numeroNFSe;
    reply->Data["protocolo"] = GetStr(emitida, "protocolo");
    reply->Data["codigo_verificacao"] = GetStr(emitida, "codigo_verificacao");
    return reply;
  }
  // Not issued, or not said: the mark stays lapsed and changes stay refused;
  // the next emission sends the same RPS, whose answer settles it.
  reply->Status = TRequestStatus::rsError;
  reply->Data["resultado"] = "desconhecido";
  if (RpsNaoConsta(*answer))
    reply->Message = fmt::format(
        "NFS-e ainda não consta na prefeitura ({}), mas o envio anterior ainda pode chegar: a NFS-e continua "
        "bloqueada para alterações. Envie a NFS-e novamente (o mesmo RPS) ou consulte mais tarde",
        answer->Message.empty() ? std::string("RPS não encontrado") : answer->Message);
  else
    reply->Message = fmt::format(
        "Resultado ainda desconhecido: a prefeitura não informou a situação do RPS enviado ({}); a NFS-e continua "
        "bloqueada para alterações até a situação ser conferida: consulte novamente ou envie a NFS-e novamente (o "
        "mesmo RPS)",
        answer->Message.empty() ? std::string("resposta sem o número da NFS-e") : answer->Message);
  return reply;
}

}  // namespace velmar
