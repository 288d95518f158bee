#include "SQLDBComandos/Fiscal/uMarcaTransmissao.h"

#include "Core/uFiscalOutcome.h"
#include "Core/uJson.h"
#include "Core/uPgConnection.h"
#include "Core/uPlatform.h"
#include "Core/uXml.h"
#include "SQLDBComandos/Fiscal/uTordixClient.h"
#include "SQLDBComandos/uCommandBase.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

namespace velmar {

const TDocumentoMarcado kMarcaCTe{"cte.cte", "CT-e", "SEFAZ", false, &TordixProfileCTe, "chave_acesso"};
const TDocumentoMarcado kMarcaMDFe{"mdfe.mdfe", "MDF-e", "SEFAZ", false, &TordixProfileMDFe, nullptr};
const TDocumentoMarcado kMarcaNFSe{"nfse.nfse", "NFS-e", "prefeitura", true, &TordixProfileNFSe, nullptr};

namespace {

const char* const kSqlTomarMarca =
    "UPDATE {tabela}"
    " SET transmissao_desde = now(), transmissao_dono = :dono"
    " WHERE id = :id AND idemp = :idemp";

const char* const kSqlSoltarMarca =
    "UPDATE {tabela}"
    " SET transmissao_desde = NULL, transmissao_dono = NULL"
    " WHERE id = :id AND idemp = :idemp AND transmissao_dono = :dono";

// Kept for the status query: older than any lapse.
const char* const kSqlCaducarMarca =
    "UPDATE {tabela}"
    " SET transmissao_desde = '-infinity'"
    " WHERE id = :id AND idemp = :idemp AND transmissao_dono = :dono";

const char* const kSqlSoltarMarcaCaducada =
    "UPDATE {tabela}"
    " SET transmissao_desde = NULL, transmissao_dono = NULL"
    " WHERE id = :id AND idemp = :idemp"
    " AND transmissao_desde <= now() - CAST(:lapso AS integer) * interval '1 second'";

std::string ComTabela(const char* sql, const TDocumentoMarcado& doc) {
  return fmt::format(fmt::runtime(sql), fmt::arg("tabela", doc.Tabela));
}

// What is kept of a lapse owed: longer than any mark's lapse, after which
// the mark has lapsed by its age anyway.
constexpr auto kCaducidadeDevidaValidade = std::chrono::minutes(10);

struct TCaducidadeDevida {
  std::string Sql;
  std::string Dono;
  std::chrono::steady_clock::time_point Desde;
};

// The lapses owed, by "database|table|company|id". Written when a lapse
// fails, read by the status query and the emission.
struct TCaducidadesDevidas {
  std::mutex Lock;  // guards Devidas
  std::map<std::string, TCaducidadeDevida> Devidas;
};

TCaducidadesDevidas& CaducidadesDevidas() {
  static TCaducidadesDevidas devidas;
  return devidas;
}

std::string ChaveDevida(const std::string& database, std::string_view tabela, int64_t id, int32_t idemp) {
  return fmt::format("{}|{}|{}|{}", database, tabela, idemp, id);
}

}  // namespace

void DeverCaducidade(const std::string& database, std::string_view tabela, std::string sql, int64_t id, int32_t idemp,
                     const std::string& dono) {
  if (database.empty() || dono.empty()) return;
  TCaducidadesDevidas& d = CaducidadesDevidas();
  const auto agora = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(d.Lock);
  std::erase_if(d.Devidas, [&](const auto& e) { return agora - e.second.Desde > kCaducidadeDevidaValidade; });
  d.Devidas[ChaveDevida(database, tabela, id, idemp)] = TCaducidadeDevida{std::move(sql), dono, agora};
}

void PagarCaducidade(TCommandBase& cmd, std::string_view tabela, int64_t id, int32_t idemp) {
  TCaducidadesDevidas& d = CaducidadesDevidas();
  const std::string chave = ChaveDevida(cmd.CurrentDatabaseName(), tabela, id, idemp);
  TCaducidadeDevida devida;
  {
    std::lock_guard<std::mutex> lock(d.Lock);
    auto it = d.Devidas.find(chave);
    if (it == d.Devidas.end()) return;
    devida = it->second;
  }
  try {
    cmd.RunCommand(devida.Sql, {"dono", devida.Dono, "id", id, "idemp", idemp});
  } catch (const std::exception& e) {
    Logger().Warning(fmt::format("[Fiscal] {} {} | marca ainda não caducada: {}", tabela, id, e.what()));
    return;
  }
  Logger().Info(fmt::format("[Fiscal] {} {} | marca caducada após a volta do banco de dados", tabela, id));
  std::lock_guard<std::mutex> lock(d.Lock);
  auto it = d.Devidas.find(chave);
  if (it != d.Devidas.end() && it->second.Dono == devida.Dono) d.Devidas.erase(it);
}

bool EnvioJaNaAutoridade(const TDocumentoMarcado& doc, int32_t cStat, bool retomada) {
  constexpr int32_t kDuplicidadeComOutraChave = 539;
  return CodigoAutoridade(cStat) == TCodigoAutoridade::Duplicidade ||
         (retomada && !doc.ColunaChave && cStat == kDuplicidadeComOutraChave);
}

TServerResponsePtr IniciarEnvio(const TMarcarParaEnvio& marcar, const TConsultarAntes& consultarAntes, bool& retomada) {
  bool consultar = false;
  retomada = false;
  if (TServerResponsePtr recusa = marcar(false, consultar)) return recusa;
  if (!consultar) return nullptr;
  TCodigoAutoridade codigo = TCodigoAutoridade::Nenhum;
  TServerResponsePtr consultado = consultarAntes(codigo);
  if (codigo != TCodigoAutoridade::NaoConsta) return consultado;
  retomada = true;
  return marcar(true, consultar);
}

int32_t LapsoMarca(const TDocumentoMarcado& doc) {
  const TTordixProfile& p = doc.Perfil();
  return static_cast<int32_t>((p.ConnectTimeoutMs + p.ReadTimeoutMs) / 1000 + 10);
}

std::string SqlEstadoMarca(const TDocumentoMarcado& doc, const char* alias) {
  const std::string a = alias && *alias ? std::string(alias) + "." : "";
  // A lapsed mark of a document whose key goes in before any send, and
  // without a key: its emission stopped before sending.
  const std::string semEnvio =
      doc.ColunaChave ? fmt::format(" WHEN COALESCE({}{}, '') = '' THEN 'caducada_sem_envio'", a, doc.ColunaChave) : "";
  return fmt::format(
      "CASE WHEN {0}transmissao_desde IS NULL THEN ''"
      " WHEN {0}transmissao_desde > now() - {1} * interval '1 second' THEN 'viva'{2}"
      " ELSE 'caducada' END AS transmissao",
      a, LapsoMarca(doc), semEnvio);
}

std::string MsgDocumentoNaSefaz(const TDocumentoMarcado& doc, const std::string& estado) {
  const char* g = doc.Feminino ? "a" : "o";
  if (estado == "caducada_sem_envio")
    return fmt::format(
        "{0} com emissão interrompida antes do envio à {2} (nada foi enviado): não pode ser alterad{1} antes de "
        "ser enviad{1} novamente (envie {1} {0} novamente)",
        doc.Rotulo, g, doc.Autoridade);
  if (estado == "caducada")
    return fmt::format(
        "{0} enviad{1} à {2} sem resultado registrado: não pode ser alterad{1} antes de a situação ser consultada "
        "(consulte ou envie {1} {0} novamente)",
        doc.Rotulo, g, doc.Autoridade);
  return fmt::format("{} em transmissão na {}: não pode ser alterad{} até o resultado ser registrado", doc.Rotulo,
                     doc.Autoridade, g);
}

std::string MsgResultadoDesconhecido(const TDocumentoMarcado& doc, const std::string& detalhe) {
  const char* g = doc.Feminino ? "a" : "o";
  return fmt::format(
      "Resultado desconhecido: {1} {0} pode ter chegado à {2} sem que a resposta voltasse ({3}). {4} {0} fica "
      "bloquead{1} para alterações até a situação ser conferida na {2}: consulte a situação ou envie {1} {0} "
      "novamente (o novo envio confere antes)",
      doc.Rotulo, g, doc.Autoridade, detalhe.empty() ? std::string("resposta sem o código da autoridade") : detalhe,
      doc.Feminino ? "A" : "O");
}

std::string DetalheSemDecisao(const TServerResponse& reply, int32_t cStat) {
  const std::string motivo = JStr(reply.Data, "xMotivo", reply.Message);
  return fmt::format("cStat {}, que não decide o documento{}{}", cStat, motivo.empty() ? "" : ": ", motivo);
}

std::string MsgRetomadaNaoEnviada(const TDocumentoMarcado& doc, const std::string& detalhe) {
  const char* g = doc.Feminino ? "a" : "o";
  return fmt::format(
      "Nada foi enviado agora ({3}), mas o envio anterior d{1} {0} continua sem resultado conhecido e ainda pode "
      "chegar à {2}: {1} {0} continua bloquead{1} para alterações até a situação ser conferida (consulte a situação "
      "ou envie {1} {0} novamente)",
      doc.Rotulo, g, doc.Autoridade, detalhe.empty() ? std::string("falha ao contatar o serviço fiscal") : detalhe);
}

TServerResponsePtr SituacaoNaoDefinida(const TDocumentoMarcado& doc, TServerResponsePtr reply, int64_t id,
                                       int32_t cStat) {
  const char* g = doc.Feminino ? "a" : "o";
  const std::string motivo = JStr(reply->Data, "xMotivo", reply->Message);
  const std::string codigo = cStat > 0 ? fmt::format("cStat {}", cStat) : std::string("sem o código da autoridade");
  if (CodigoAutoridade(cStat) == TCodigoAutoridade::NaoConsta)
    reply->Message = fmt::format(
        "{0} ainda não consta na {2} ({3}: {4}), mas o envio anterior ainda pode chegar: {1} {0} continua "
        "bloquead{1} para alterações. Envie {1} {0} novamente (o mesmo conteúdo, sob a mesma chave) ou consulte "
        "mais tarde",
        doc.Rotulo, g, doc.Autoridade, codigo, motivo);
  else
    reply->Message = fmt::format(
        "Resultado ainda desconhecido: a {2} respondeu {3} ({4}), que não diz a situação d{1} {0}; {1} {0} "
        "continua bloquead{1} para alterações até a situação ser conferida: consulte novamente ou envie {1} {0} "
        "novamente (o novo envio confere antes)",
        doc.Rotulo, g, doc.Autoridade, codigo, motivo);
  reply->Status = TRequestStatus::rsError;
  reply->Data["id"] = id;
  reply->Data["resultado"] = "desconhecido";
  return reply;
}

bool GravacaoIncerta(const std::exception& e) { return dynamic_cast<const EOutcomeUncertain*>(&e) != nullptr; }

std::string MsgResultadoNaoGravado(bool incerto, const std::string& consulta) {
  if (incerto)
    return fmt::format(
        ", mas o resultado pode não ter sido registrado (a confirmação do banco de dados não chegou); execute {} "
        "para conferir e registrá-lo",
        consulta);
  return fmt::format(", mas o resultado não foi registrado; execute {} para registrá-lo", consulta);
}

const char* ResultadoNaoGravado(bool incerto) { return incerto ? "registro_incerto" : "nao_registrado"; }

EResultadoNaoGravado::EResultadoNaoGravado(const TServerResponse& reply, std::string causa)
    : EWholeReply(reply.Message, reply.Data, std::move(causa)) {}

EResultadoNaoGravado EmissaoNaoGravada(const TDocumentoMarcado& doc, int64_t id, int32_t cStat,
                                       const std::exception& causa, std::string_view prefixo) {
  const bool incerto = GravacaoIncerta(causa);
  const char* g = doc.Feminino ? "a" : "o";
  TServerResponse r;
  r.Message = fmt::format(
      "{}{} respondid{} pela {} (cStat {}), mas o resultado {}; {} {} fica bloquead{} para alterações até a consulta "
      "da situação registrá-lo",
      prefixo, doc.Rotulo, g, doc.Autoridade, cStat,
      incerto ? "pode não ter sido registrado (a confirmação do banco de dados não chegou)" : "não foi registrado", g,
      doc.Rotulo, g);
  r.Data["id"] = id;
  r.Data["resultado"] = ResultadoNaoGravado(incerto);
  return EResultadoNaoGravado(r, causa.what());
}

EResultadoNaoGravado EventoNaoGravado(TServerResponse& reply, const std::string& palavra, const std::string& consulta,
                                      int64_t id, const std::exception& causa) {
  const bool incerto = GravacaoIncerta(causa);
  reply.Message = palavra + MsgResultadoNaoGravado(incerto, consulta);
  reply.Data["id"] = id;
  reply.Data["resultado"] = ResultadoNaoGravado(incerto);
  return EResultadoNaoGravado(reply, causa.what());
}

namespace {

// The element whose Id names the document a key member stands for, and the
// Id's prefix.
struct TIdDoDocumento {
  std::string_view Membro;
  std::string_view Elemento;
  std::string_view Prefixo;
};
constexpr TIdDoDocumento kIdsDosDocumentos[] = {
    {"chNFe", "infNFe", "NFe"}, {"chCTe", "infCte", "CTe"}, {"chMDFe", "infMDFe", "MDFe"}};

// The keys one XML text of an answer names of the document kind `membro`.
void ChavesNoXml(std::string_view texto, std::string_view membro, std::vector<std::string>& chaves) {
  const TXmlDoc doc(texto, TXmlOrigemTexto::Unicode);
  if (!doc.WellFormed()) return;  // never stored nor read as the document's
  for (const TIdDoDocumento& d : kIdsDosDocumentos) {
    if (d.Membro != membro) continue;
    for (const TXmlNode& n : doc.FindAll(d.Elemento)) {
      std::string idDoc = Trim(n.Attribute("Id"));
      if (idDoc.starts_with(d.Prefixo)) idDoc.erase(0, d.Prefixo.size());
      chaves.push_back(std::move(idDoc));
    }
  }
  for (std::string_view grupo : {"infProt", "infEvento"})
    for (const TXmlNode& n : doc.FindAll(grupo)) chaves.push_back(Trim(n.Text(membro)));
}

}  // namespace

std::string OutraChaveNomeada(const json::object& data, std::string_view membro, const std::string& chave) {
  std::vector<std::string> chaves{Trim(JStr(data, membro))};
  for (const auto& membroDaResposta : data) {
    const json::value& valor = membroDaResposta.value();
    if (!valor.is_string()) continue;
    const std::string_view texto = valor.get_string();
    const size_t inicio = texto.find_first_not_of(" \t\r\n\xEF\xBB\xBF");
    if (inicio == std::string_view::npos || texto[inicio] != '<') continue;
    ChavesNoXml(texto, membro, chaves);
  }
  for (const std::string& c : chaves)
    if (!c.empty() && c != chave) return c;
  return {};
}

TServerResponsePtr RespostaDeOutraChave(TServerResponsePtr& reply, std::string_view membro, const std::string& chave,
                                        std::string_view documento, std::string_view idMembro, int64_t id) {
  return RespostaNomeandoOutraChave(reply, OutraChaveNomeada(reply->Data, membro, chave), chave, documento, idMembro,
                                    id);
}

TServerResponsePtr RespostaNomeandoOutraChave(TServerResponsePtr& reply, const std::string& outra,
                                              const std::string& chave, std::string_view documento,
                                              std::string_view idMembro, int64_t id) {
  if (outra.empty() || outra == chave) return nullptr;
  Logger().Warning(fmt::format("[Fiscal] resposta | {}={} | resposta da chave {} ignorada: a chave do documento é {}",
                               idMembro, id, outra, chave));
  reply->Status = TRequestStatus::rsError;
  reply->Data[idMembro] = id;
  reply->Data["resultado"] = "desconhecido";
  reply->Message =
      fmt::format("A SEFAZ respondeu sobre outra chave ({}), não a {} ({}): nada foi registrado; consulte novamente",
                  outra, documento, chave);
  return std::move(reply);
}

TServerResponsePtr SemPalavraDaAutoridade(TServerResponsePtr reply, const TFiscalChamada& chamada, int32_t cStat,
                                          TChamadaFiscal tipo) {
  const TDecisaoFiscal decisao = DecisaoFiscal(tipo, chamada, cStat);
  // A cancellation or a closing the authority holds already (573) may be
  // this one or another: its status query tells.
  const bool jaNaAutoridade = decisao == TDecisaoFiscal::Duplicada &&
                              (tipo == TChamadaFiscal::Cancelamento || tipo == TChamadaFiscal::Encerramento);
  if (DecisaoMantemMarca(decisao) || jaNaAutoridade) reply->Data["resultado"] = "desconhecido";
  return reply;
}

TServerResponsePtr ConsultaSemPalavra(TServerResponsePtr reply, const TFiscalChamada& chamada, int32_t cStat) {
  if (FiscalOutcome(chamada, cStat) != TFiscalOutcome::NaoEnviado) reply->Data["resultado"] = "desconhecido";
  return reply;
}

TServerResponsePtr RecusaSeEmTransmissao(const TDocumentoMarcado& doc, const json::object& linha) {
  const std::string estado = JStr(linha, "transmissao");
  if (estado.empty()) return nullptr;
  return Refusal(MsgDocumentoNaSefaz(doc, estado));
}

TServerResponsePtr RecusaSeFaixaEmTransmissao(TCommandBase& cmd, const TNumeracaoReivindicada& doc, int32_t idemp,
                                              const TFaixaNumeros& faixa) {
  json::array emVoo = cmd.RunQuery(doc.SqlPrimeiroNaFaixa, {"idemp", idemp, "mod", faixa.Modelo, "serie", faixa.Serie,
                                                            "ini", faixa.Inicio, "fin", faixa.Fim});
  if (emVoo.empty()) return nullptr;
  const char* g = doc.Feminino ? "a" : "o";
  return Refusal(fmt::format(
      "A faixa inclui {1} {0} {2}, em transmissão ou enviad{1} à SEFAZ sem resultado registrado: consulte a "
      "situação d{1} {0} antes de inutilizar",
      doc.Rotulo, g, JInt(emVoo.front().as_object(), "numero", 0)));
}

void SoltarMarcaCaducada(TCommandBase& cmd, const TDocumentoMarcado& doc, int64_t id, int32_t idemp) {
  cmd.RunCommand(ComTabela(kSqlSoltarMarcaCaducada, doc), {"id", id, "idemp", idemp, "lapso", LapsoMarca(doc)});
}

TMarcaTransmissao::TMarcaTransmissao(TCommandBase& cmd, const TDocumentoMarcado& doc, int64_t id, int32_t idemp)
    : FCmd(cmd), FDoc(doc), FId(id), FIdemp(idemp), FExcecoes(std::uncaught_exceptions()) {}

TMarcaTransmissao::~TMarcaTransmissao() {
  // Handed over in a scope that committed: nothing left to do. A scope that
  // raised after the hand-over rolled it back (or its fate is unknown).
  if (FEntregue && std::uncaught_exceptions() <= FExcecoes) return;
  if (FSaida == TSaida::Caducar) {
    Caducar();
    return;
  }
  if (FSaida != TSaida::Devolver) return;
  // A taken-over mark is the earlier send's claim too: it stays, lapsed.
  if (FRetomada) {
    Caducar();
    return;
  }
  try {
    Soltar();
  } catch (const std::exception& e) {
    // The mark then lapses, and the next emission asks the authority first.
    Logger().Error(fmt::format("[Fiscal] {} {} | marca de transmissão não devolvida: {}", FDoc.Rotulo, FId, e.what()));
    DeverCaducidade(FCmd.CurrentDatabaseName(), FDoc.Tabela, ComTabela(kSqlCaducarMarca, FDoc), FId, FIdemp, FDono);
  }
}

void TMarcaTransmissao::Tomar(bool retomada) {
  FDono = NewGuidText();
  FCmd.RunCommand(ComTabela(kSqlTomarMarca, FDoc), {"dono", FDono, "id", FId, "idemp", FIdemp});
  FSaida = TSaida::Devolver;
  FEntregue = false;
  FRetomada = retomada;
}

TServerResponsePtr TMarcaTransmissao::NaoEnviado(TServerResponsePtr reply) {
  if (!FRetomada) return reply;  // nothing left: the guard gives the mark back
  Caducar();
  Logger().Warning(fmt::format("[Fiscal] {} {} | retomada não enviada: envio anterior ainda sem resultado ({})",
                               FDoc.Rotulo, FId, reply->Message));
  reply->Status = TRequestStatus::rsError;
  reply->Message = MsgRetomadaNaoEnviada(FDoc, reply->Message);
  reply->Data["id"] = FId;
  reply->Data["resultado"] = "desconhecido";
  return reply;
}

void TMarcaTransmissao::Manter() {
  if (FSaida == TSaida::Devolver) FSaida = TSaida::Caducar;
}

void TMarcaTransmissao::Entregar() {
  if (FDono.empty()) return;
  Soltar();
  FEntregue = true;
}

void TMarcaTransmissao::Caducar() {
  FSaida = TSaida::Nada;
  if (FDono.empty()) return;
  try {
    FCmd.RunCommand(ComTabela(kSqlCaducarMarca, FDoc), {"dono", FDono, "id", FId, "idemp", FIdemp});
  } catch (const std::exception& e) {
    Logger().Error(fmt::format("[Fiscal] {} {} | marca mantida até caducar: {}", FDoc.Rotulo, FId, e.what()));
    DeverCaducidade(FCmd.CurrentDatabaseName(), FDoc.Tabela, ComTabela(kSqlCaducarMarca, FDoc), FId, FIdemp, FDono);
  }
}

TServerResponsePtr TMarcaTransmissao::SemResultado(std::string_view contexto, const std::string& detalhe) {
  Caducar();
  Logger().Warning(fmt::format("{} | id={} | resultado desconhecido: {}", contexto, FId, detalhe));
  auto r = Reply(TRequestStatus::rsError, MsgResultadoDesconhecido(FDoc, detalhe));
  r->Data["id"] = FId;
  r->Data["resultado"] = "desconhecido";
  return r;
}

void TMarcaTransmissao::Soltar() {
  FCmd.RunCommand(ComTabela(kSqlSoltarMarca, FDoc), {"id", FId, "idemp", FIdemp, "dono", FDono});
}

}  // namespace velmar
