// CT-e emission and fiscal events: "cte.enviar" numbers, checks, describes
// and sends a draft and records what the authority answered; the query,
// cancellation, correction letter, voiding, DACTE and the hand-registered
// authorisation; and the e-mail of the XML and DACTE to the recipient.
//
// Members the commands add to the client's request are added with JAdd: a
// request that holds one already fails with the duplicate-member message.
// Only "ambiente" and "chave" of the query and of a cancellation naming the
// CT-e by id replace what the client sent.

#include "SQLDBComandos/Fiscal/uCommandCTe.h"

#include "Core/uDocumentosBR.h"
#include "Core/uFiscalOutcome.h"
#include "Core/uPlatform.h"
#include "Core/uXml.h"
#include "SQLDBComandos/Fiscal/uCommandCTeApoio.h"
#include "SQLDBComandos/Fiscal/uEnvioGuardado.h"
#include "SQLDBComandos/Fiscal/uFaixaInutilizacao.h"
#include "SQLDBComandos/Fiscal/uFiscalReaders.h"
#include "SQLDBComandos/Fiscal/uMarcaTransmissao.h"
#include "SQLDBComandos/Sistema/uStorageService.h"
#include "SQLDBComandos/uActionOwnLog.h"
#include "SQLDBComandos/uPermissaoConfig.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>

namespace velmar {

namespace {

// The CT-e's row, held while its number, its transmission mark or its
// outcome is written.
const std::string& SqlTravarParaEmissao() {
  static const std::string sql = "SELECT situacao, COALESCE(chave_acesso, '') AS chave_acesso, " +
                                 SqlEstadoMarca(kMarcaCTe) +
                                 " FROM cte.cte"
                                 " WHERE id = :id AND idemp = :idemp"
                                 " FOR UPDATE";
  return sql;
}

// One more than the company's highest number of the CT-e's series, the
// trash ("L") left out; the series compared as integers, like every reading
// of it ("1" and "01" are one series).
const char* const kSqlNumerarEmissao =
    "UPDATE cte.cte c"
    " SET numero = (SELECT COALESCE(MAX(n.numero), 0) + 1 FROM cte.cte n"
    " WHERE n.idemp = c.idemp AND COALESCE(n.status, '') <> 'L'"
    " AND {serie_n} IS NOT DISTINCT FROM {serie_c})"
    " WHERE c.id = :id AND c.idemp = :idemp AND COALESCE(c.numero, 0) = 0";

const std::string& SqlNumerarEmissao() {
  static const std::string sql = [] {
    auto serie = [](const char* a) {
      return fmt::format(
          "CASE WHEN btrim(CAST({0}.serie AS text)) ~ '^[+]?[0-9]{{1,9}}$'"
          " THEN CAST(btrim(CAST({0}.serie AS text)) AS integer) END",
          a);
    };
    return fmt::format(fmt::runtime(kSqlNumerarEmissao), fmt::arg("serie_n", serie("n")),
                       fmt::arg("serie_c", serie("c")));
  }();
  return sql;
}

const char* const kSqlLerParaEmissao =
    "SELECT COALESCE(CAST(cfop AS text), '') AS cfop, COALESCE(rntrc, '') AS rntrc,"
    " COALESCE(CAST(serie AS text), '') AS serie, COALESCE(numero, 0) AS numero,"
    " COALESCE(CAST(valor_total AS text), '') AS valor_total,"
    " COALESCE(remetente_razao_social, '') AS remetente_razao_social,"
    " COALESCE(remetente_cpf_cnpj, '') AS remetente_cpf_cnpj,"
    " COALESCE(destinatario_razao_social, '') AS destinatario_razao_social,"
    " COALESCE(destinatario_cpf_cnpj, '') AS destinatario_cpf_cnpj,"
    " COALESCE(natureza_carga, '') AS natureza_carga, COALESCE(CAST(data_emissao AS text), '') AS data_emissao,"
    " COALESCE(xmun_ini, '') AS xmun_ini, COALESCE(uf_ini, '') AS uf_ini,"
    " COALESCE(xmun_fim, '') AS xmun_fim, COALESCE(uf_fim, '') AS uf_fim,"
    " COALESCE(ambiente, 2) AS ambiente"
    " FROM cte.cte"
    " WHERE id = :id AND idemp = :idemp";

const char* const kSqlLerDocumentosEmissao =
    "SELECT COALESCE(chave, '') AS chave, COALESCE(CAST(numero AS text), '') AS numero"
    " FROM cte.cte_documento"
    " WHERE id_cte = :id"
    " ORDER BY id";

// The key the status query and a cancellation ask with, and the mark an
// emission left.
const std::string& SqlLerChaveConsulta() {
  static const std::string sql =
      "SELECT COALESCE(chave_acesso, '') AS chave_acesso, COALESCE(ambiente, 2) AS ambiente, " +
      SqlEstadoMarca(kMarcaCTe) +
      " FROM cte.cte"
      " WHERE id = :id AND idemp = :idemp";
  return sql;
}

const char* const kSqlLerXmlOriginal =
    "SELECT COALESCE(xml_cte_original, '') FROM cte.cte WHERE id = :id AND idemp = :idemp";

const char* const kSqlLerXmlAutorizado =
    "SELECT COALESCE(xml_autorizado, '') FROM cte.cte WHERE id = :id AND idemp = :idemp";

const char* const kSqlLerChave = "SELECT COALESCE(chave_acesso, '') FROM cte.cte WHERE id = :id AND idemp = :idemp";

const char* const kSqlGravarXmlOriginal =
    "UPDATE cte.cte SET xml_cte_original = :xml WHERE id = :id AND idemp = :idemp";

// What the status query asks with, written before the CT-e is sent.
const char* const kSqlGravarChaveAntesDoEnvio =
    "UPDATE cte.cte"
    " SET chave_acesso = :chave, xml_cte_original = COALESCE(NULLIF(:xml, ''), xml_cte_original)"
    " WHERE id = :id AND idemp = :idemp";

const char* const kSqlGravarXmlAutorizado =
    "UPDATE cte.cte SET xml_autorizado = :xml WHERE id = :id AND idemp = :idemp";

const char* const kSqlConteudoAConferir = "UPDATE cte.cte SET msnstat = :msg WHERE id = :id AND idemp = :idemp";

const char* const kSqlLerParaEmail =
    "SELECT COALESCE(CAST(numero AS text), '') AS numero, COALESCE(destinatario_email, '') AS email,"
    " COALESCE(xml_autorizado, '') AS xml"
    " FROM cte.cte"
    " WHERE id = :id AND idemp = :idemp";

const char* const kSqlContarEmail =
    "UPDATE cte.cte SET enviar_email = COALESCE(enviar_email, 0) + 1 WHERE id = :id AND idemp = :idemp";

// The first CT-e of a voiding's range whose transmission mark stands; the
// series compared as integers, a series or model 0 standing for any.
const char* const kSqlCTeMarcadoNaFaixa =
    "SELECT c.numero"
    " FROM cte.cte c"
    " WHERE c.idemp = :idemp AND c.transmissao_desde IS NOT NULL"
    " AND (CAST(:mod AS integer) = 0 OR btrim(CAST(c.modelo AS text)) = CAST(:mod AS text))"
    " AND (CAST(:serie AS integer) = 0 OR CASE WHEN btrim(CAST(c.serie AS text)) ~ '^[+]?[0-9]{1,9}$'"
    " THEN CAST(btrim(CAST(c.serie AS text)) AS integer) END = :serie)"
    " AND c.numero BETWEEN :ini AND :fin"
    " ORDER BY c.numero"
    " LIMIT 1";
const TNumeracaoReivindicada kCTeReivindicado{kSqlCTeMarcadoNaFaixa, "CT-e", false};

// The series and number a send of the CT-e goes under.
const char* const kSqlNumeroDoCTe =
    "SELECT btrim(COALESCE(CAST(serie AS text), '')) AS serie, COALESCE(numero, 0) AS numero"
    " FROM cte.cte"
    " WHERE id = :id AND idemp = :idemp";

// The numbers a CT-e voiding names, under the members the fiscal service
// reads ("nIni", "nFim") or their long names. The request goes to the
// service as it came, so a bound it does not give is left open: the whole
// series is checked rather than a CT-e at the authority missed.
TFaixaNumeros FaixaDoPedidoCTe(const json::object& params) {
  auto primeiro = [&params](std::initializer_list<const char*> nomes) {
    for (const char* nome : nomes)
      if (const int32_t v = FiscalSafeInt(params, nome, 0); v > 0) return v;
    return 0;
  };
  TFaixaNumeros f;
  f.Modelo = primeiro({"modelo", "mod"});
  f.Serie = primeiro({"serie"});
  f.Inicio = primeiro({"nIni", "numero_inicial", "num_inicial"});
  f.Fim = primeiro({"nFim", "numero_final", "num_final"});
  if (f.Fim <= 0) f.Fim = INT32_MAX;
  return f;
}

// The status code of the service's data, read as the NF-e's: a JSON text
// holding an integer or a number (the service writes either); else 0.
int32_t CStat(const json::object& data) { return FiscalSafeInt(data, "cStat", 0); }

bool Sucesso(const TServerResponse& r) { return r.Status == TRequestStatus::rsSuccess; }

// The CT-e key of a signed XML: the 44 digits after Id="CTe; empty when
// there are none.
std::string ChaveDoXmlCTe(const std::string& xml) {
  static const std::string kId = "Id=\"CTe";
  const size_t at = xml.find(kId);
  if (at == std::string::npos || xml.size() < at + kId.size() + 44) return {};
  const std::string chave = xml.substr(at + kId.size(), 44);
  return chave.find_first_not_of("0123456789") == std::string::npos ? chave : std::string();
}

// Replaces a member of the request: the client's value goes, the command's
// is added last; the other members keep their order.
void Substituir(json::object& o, std::string_view chave, json::value valor) {
  json::object copia;
  copia.reserve(o.size() + 1);
  for (auto& m : o)
    if (m.key() != chave) copia.emplace(m.key(), std::move(m.value()));
  copia.emplace(chave, std::move(valor));
  o = std::move(copia);
}

// The key a request without id names goes to the service as its 44
// characters, checked by the one rule; why it is refused, empty when it goes
// (a request without a key goes as it came).
std::string ConferirChaveDoPedido(json::object& req) {
  const json::value* v = req.if_contains("chave");
  if (!v || !v->is_string()) return {};
  const std::string chave = ChaveAcessoDigitada(Trim(std::string(v->get_string())));
  if (std::string recusa = ChaveAcessoRecusada(chave, TFamiliaChave::CTe); !recusa.empty()) return recusa;
  req["chave"] = json::string(chave);
  return {};
}

// What the CT-e and its referenced documents lack for an emission, in the
// order the verification message lists it.
std::vector<std::string> FalhasParaEmissao(const json::object& r, const json::array& documentos) {
  auto vazio = [&r](const char* coluna) { return Trim(JStr(r, coluna)).empty(); };

  std::vector<std::string> falhas;
  if (CTeTextoInteiro(Trim(JStr(r, "cfop"))).value_or(0) == 0) falhas.emplace_back("CFOP não informado");
  if (vazio("rntrc")) falhas.emplace_back("RNTC do transportador não informado");
  if (CTeTextoInteiro(Trim(JStr(r, "serie"))).value_or(0) == 0) falhas.emplace_back("Série não informada");
  if (JInt(r, "numero", 0) == 0) falhas.emplace_back("Número não informado");
  if (CTeTextoDecimal(Trim(JStr(r, "valor_total"))).value_or(0) <= 0)
    falhas.emplace_back("Valor total deve ser maior que zero");
  static const std::pair<const char*, const char*> kObrigatorios[] = {
      {"remetente_razao_social", "Razão social do remetente não informada"},
      {"remetente_cpf_cnpj", "CPF/CNPJ do remetente não informado"},
      {"destinatario_razao_social", "Razão social do destinatário não informada"},
      {"destinatario_cpf_cnpj", "CPF/CNPJ do destinatário não informado"},
      {"natureza_carga", "Natureza da carga não informada"},
      {"data_emissao", "Data de emissão não informada"},
      {"xmun_ini", "Município de início (origem) não informado"},
      {"uf_ini", "UF de início (origem) não informada"},
      {"xmun_fim", "Município de fim (destino) não informado"},
      {"uf_fim", "UF de fim (destino) não informada"},
  };
  for (const auto& [coluna, mensagem] : kObrigatorios)
    if (vazio(coluna)) falhas.emplace_back(mensagem);

  if (documentos.empty()) falhas.emplace_back("Nenhum documento referenciado (NF-e ou outro) informado");
  for (size_t i = 0; i < documentos.size(); ++i) {
    const json::object& d = documentos[i].as_object();
    const size_t tamanho = Utf8Length(Trim(JStr(d, "chave")));
    if ((tamanho >= 1 && tamanho <= 43) || tamanho > 44)
      falhas.emplace_back(
          fmt::format("Documento {}: chave de acesso inválida ({} dígitos, esperado 44)", i + 1, tamanho));
    if (CTeTextoDecimal(Trim(JStr(d, "numero")), true).value_or(0) == 0)
      falhas.emplace_back(fmt::format("Documento {}: número da NF-e não informado", i + 1));
  }
  return falhas;
}

// The description read for a comparison of content: without its numeric
// code ("cCT="), drawn for a first send and read from the stored key later;
// the key it goes under carries it anyway.
std::string DescricaoComparavel(const std::string& ini) {
  static const std::string kCodigo = "\r\ncCT=";
  std::string texto = ini;
  const size_t at = texto.find(kCodigo);
  if (at != std::string::npos) texto.erase(at, texto.find("\r\n", at + kCodigo.size()) - at);
  return texto;
}

// A document the fiscal service answered is stored only when it is one
// well-formed XML document; the outcome it came with is recorded anyway.
bool XmlParaGuardar(const std::string& xml) {
  if (xml.empty()) return false;
  if (TXmlDoc(xml, TXmlOrigemTexto::Unicode).WellFormed()) return true;
  Logger().Warning("[CTe] XML do serviço fiscal mal formado — não gravado");
  return false;
}

}  // namespace

// ---------------------------------------------------------------- emission

TServerResponsePtr TCommandCTe::ProcessEnviar(const json::object& params) {
  return RunAction("cte.enviar", "Erro ao enviar CT-e: ", [&]() -> TServerResponsePtr {
    const int64_t id = CTeNumeroJson(params, "id", 0);
    if (id < 1) return Refusal("Parâmetro id obrigatório");

    TMarcaTransmissao marca(*this, kMarcaCTe, id, CurrentCompanyID);
    // A send that takes an earlier one over goes under the key that one
    // carried: the CT-e's numeric code comes from the stored key.
    bool retomada = false;
    if (TServerResponsePtr fim = IniciarEnvio(
            [&](bool reenviar, bool& consultar) { return MarcarParaEnvio(marca, id, reenviar, consultar); },
            [&](TCodigoAutoridade& codigo) { return ConsultarEnvioAnterior(id, codigo); }, retomada))
      return fim;

    json::array rows = ExecuteQuery(kSqlLerParaEmissao, {"id", id, "idemp", CurrentCompanyID});
    if (rows.empty()) return Refusal("CT-e não encontrado");
    const json::object& r = rows.front().as_object();
    const json::array documentos = ExecuteQuery(kSqlLerDocumentosEmissao, {"id", id});
    const std::vector<std::string> falhas = FalhasParaEmissao(r, documentos);
    if (!falhas.empty()) return Refusal(CTeMensagemVerificacao(falhas));

    const std::string ini = BuildCTeINI(id);
    if (ini.empty()) return Refusal("Falha ao gerar INI do CT-e");

    const int64_t ambiente = JInt(r, "ambiente", 2);
    std::string falha;
    const std::string anterior =
        retomada ? ExecuteScalar(kSqlLerChave, {"id", id, "idemp", CurrentCompanyID}).AsString() : std::string();
    int64_t guardado = 0;
    const std::string enviada = GravarChaveAntesDoEnvio(id, ini, ambiente, anterior, falha, guardado);
    if (enviada.empty()) {
      // The earlier send may still land under its key: the CT-e stays held.
      if (!anterior.empty()) marca.Caducar();
      return Refusal("Falha ao gerar o XML do CT-e; nada foi enviado à SEFAZ: " + falha);
    }
    json::object req = params;
    JAdd(req, "cte_id", id);
    JAdd(req, "ini_cte", json::string(ini));
    JAdd(req, "ambiente", ambiente);

    TTordixChamada chamada;
    TServerResponsePtr reply = ProxyTordix("/cte/enviar", req, &chamada);
    const json::object& data = reply->Data;
    const int32_t cstat = CStat(data);
    const TCodigoAutoridade codigo = CodigoAutoridade(cstat);
    switch (FiscalOutcome(chamada, cstat)) {
      case TFiscalOutcome::NaoEnviado: EnvioSemEfeito(*this, guardado); return marca.NaoEnviado(std::move(reply));
      case TFiscalOutcome::Desconhecido: return marca.SemResultado("[CTe] enviar", reply->Message);
      case TFiscalOutcome::Respondido: break;
    }
    // Received and not decided yet, or a code that does not decide the CT-e,
    // whether the service says ok or error around it: the authority may
    // still register it.
    if (DecisaoMantemMarca(DecisaoFiscal(retomada ? TChamadaFiscal::Retomada : TChamadaFiscal::Emissao, cstat)))
      return marca.SemResultado("[CTe] enviar", DetalheSemDecisao(*reply, cstat));
    // An answer that would settle the CT-e naming another key says nothing
    // of this one: the mark stays, lapsed, for the status query. A refusal
    // may name the key the authority holds the number under (539).
    if (codigo == TCodigoAutoridade::Autorizado || codigo == TCodigoAutoridade::Duplicidade ||
        codigo == TCodigoAutoridade::Denegado) {
      if (TServerResponsePtr outra = RespostaDeOutraChave(reply, "chCTe", enviada, "deste CT-e", "id", id)) {
        marca.Caducar();
        return outra;
      }
    }
    marca.Manter();
    // Refused with its code: the authority holds nothing of this text.
    if (codigo == TCodigoAutoridade::Rejeicao && !EnvioJaNaAutoridade(kMarcaCTe, cstat, retomada))
      EnvioSemEfeito(*this, guardado);
    // The authority holds this CT-e already (an earlier send whose answer
    // never came back): its status query records what it holds.
    if (EnvioJaNaAutoridade(kMarcaCTe, cstat, retomada))
      return DuplicidadeConsultada(
          marca, id, fmt::format("CT-e já registrado na SEFAZ ({})", JStr(data, "xMotivo", reply->Message)));
    // Authorised, and the service failed around it (the authorised XML not
    // kept, say): the status query records the authorisation and its XML.
    if (!Sucesso(*reply) && codigo == TCodigoAutoridade::Autorizado)
      return DuplicidadeConsultada(
          marca, id,
          fmt::format("CT-e autorizado pela SEFAZ (cStat {}), mas o serviço fiscal falhou ({})", cstat,
                      reply->Message));
    // Refused by the authority's code. A denial is recorded like an answer
    // the service took: the CT-e is the authority's for good.
    if (!Sucesso(*reply) && codigo != TCodigoAutoridade::Denegado) {
      marca.Entregar();
      return reply;
    }

    RegistrarEnvio(marca, id, data, cstat);
    const std::string motivo = JStr(data, "xMotivo");
    if (codigo != TCodigoAutoridade::Autorizado) {
      reply->Status = TRequestStatus::rsError;
      reply->Message = fmt::format("[{}] {}", cstat, motivo.empty() ? "Rejeição SEFAZ" : motivo);
    }
    return reply;
  });
}

// An authorised or cancelled CT-e is never sent again: a second answer could
// only turn it into a rejection. The number is given under the lock creation
// takes and stays, also when the checks fail. The mark is taken in the same
// short transaction, before anything that is sent is read: its lists and
// header stay as sent. A mark left by a call whose outcome is unknown (no
// answer, a crash) makes the authority be asked first (`consultar`); with
// `reenviar` (it has nothing under the key) the lapsed mark is taken over.
TServerResponsePtr TCommandCTe::MarcarParaEnvio(TMarcaTransmissao& marca, int64_t id, bool reenviar, bool& consultar) {
  consultar = false;
  PagarCaducidade(*this, kMarcaCTe, id, CurrentCompanyID);
  PagarDevolucoesDeFaixa(*this, CurrentCompanyID);
  TTransactionScope scope(*this);
  LockKey(fmt::format("cte.numero.{}", CurrentCompanyID));
  json::array atual = ExecuteQuery(SqlTravarParaEmissao(), {"id", id, "idemp", CurrentCompanyID});
  if (!atual.empty()) {
    const json::object& a = atual.front().as_object();
    const int64_t situacao = JInt(a, "situacao", 0);
    if (situacao == 4) return Refusal("CT-e denegado pela SEFAZ não pode ser enviado novamente");
    if (CTeFechado(situacao)) return Refusal("CT-e já autorizado ou cancelado não pode ser enviado novamente");
    const std::string estado = JStr(a, "transmissao");
    if (estado == "viva") return Refusal("CT-e em transmissão na SEFAZ; aguarde o resultado antes de enviar novamente");
    // The key is written before any send, so a CT-e without one never
    // reached the authority.
    consultar = !reenviar && estado == "caducada" && !Trim(JStr(a, "chave_acesso")).empty();
    if (!consultar) marca.Tomar(reenviar && estado == "caducada");
  }
  if (!consultar) {
    ExecuteCommand(SqlNumerarEmissao(), {"id", id, "idemp", CurrentCompanyID});
    // Its number held by a voiding at the authority, or whose outcome is
    // unknown: nothing is taken nor sent.
    json::array numero = ExecuteQuery(kSqlNumeroDoCTe, {"id", id, "idemp", CurrentCompanyID});
    if (!numero.empty()) {
      const json::object& n = numero.front().as_object();
      // Described as model 57, whatever its row says.
      if (TServerResponsePtr recusa = RecusaSeNumeroEmInutilizacao(
              *this, kTravaInutilizacaoCTe, CurrentCompanyID, 57, FiscalSafeInt(n, "serie", 0),
              FiscalSafeInt(n, "numero", 0), LapsoMarca(kMarcaCTe), "o CT-e não pode ser enviado"))
        return recusa;
    }
  }
  scope.Commit();
  return nullptr;
}

// The key goes in before the CT-e is sent: whatever becomes of the call (no
// answer, a crash, the database away while the outcome is written), the
// status query can ask the authority for it. The service signs the same
// description it is sent, so the key is the one it transmits. Empty: no key,
// nothing is sent; `falha` says why.
std::string TCommandCTe::GravarChaveAntesDoEnvio(int64_t id, const std::string& ini, int64_t ambiente,
                                                 const std::string& anterior, std::string& falha, int64_t& guardado) {
  json::object gerar;
  gerar["cte_id"] = id;
  gerar["ini_cte"] = json::string(ini);
  gerar["ambiente"] = ambiente;
  TServerResponsePtr gerado = ProxyTordix("/cte/gerar-xml", gerar);
  const std::string assinado = Sucesso(*gerado) ? JStr(gerado->Data, "xmlAssinado") : "";
  const std::string chave = ChaveDoXmlCTe(assinado);
  if (chave.empty()) {
    falha = Sucesso(*gerado) ? std::string("chave de acesso não encontrada no XML") : gerado->Message;
    return chave;
  }
  // A resend goes only under the key the send it takes over went under: the
  // description of the same CT-e under another key (the emitter's data
  // changed since) would be a second document for one number.
  if (!anterior.empty() && chave != anterior) {
    falha = fmt::format(
        "a descrição atual dá a chave {}, mas o envio anterior, sem resultado registrado, foi sob a chave {} (dados "
        "do emitente alterados desde então); o CT-e continua bloqueado até a situação ser conferida na SEFAZ",
        chave, anterior);
    return {};
  }
  const std::string xml = XmlParaGuardar(assinado) ? assinado : std::string();
  TTransactionScope scope(*this);
  ExecuteCommand(kSqlGravarChaveAntesDoEnvio, {"chave", chave, "xml", xml, "id", id, "idemp", CurrentCompanyID});
  guardado = GuardarEnvio(*this, TTipoEnvio::CTe, id, chave, ini, assinado);
  scope.Commit();
  return chave;
}

// The authority's answer, written whole or not at all; "cte.consultar"
// records it again when this fails. A CT-e the authority decided while the
// service answered (another emission, a registration) keeps that state: a
// rejection (a duplicate with another key) is not written over it, nor an
// authorisation over a cancellation. An authorisation or a denial whose
// answer lacks the key is recorded under the key written before the send, never left
// unrecorded. When the write fails it raises EResultadoNaoGravado: not
// written (the database away) or perhaps written (its COMMIT's reply lost,
// its fate unread); the mark's guard lapses the mark, and the status query
// records the answer.
void TCommandCTe::RegistrarEnvio(TMarcaTransmissao& marca, int64_t id, const json::object& data, int32_t cstat) {
  std::string chave = JStr(data, "chCTe");
  const std::string assinado = JStr(data, "xmlAssinado");
  const std::string completo = JStr(data, "xmlCompleto");
  // 150 (authorised out of time) authorises as 100 does.
  const bool autorizado = CodigoAutoridade(cstat) == TCodigoAutoridade::Autorizado;
  const bool denegado = CodigoAutoridade(cstat) == TCodigoAutoridade::Denegado;
  const char* status = autorizado ? "Autorizado" : denegado ? "Denegado" : "Rejeitado";
  try {
    TTransactionScope scope(*this);
    json::array atual = ExecuteQuery(SqlTravarParaEmissao(), {"id", id, "idemp", CurrentCompanyID});
    const int64_t situacao = atual.empty() ? 0 : JInt(atual.front().as_object(), "situacao", 0);
    if (chave.empty() && (autorizado || denegado) && !atual.empty())
      chave = JStr(atual.front().as_object(), "chave_acesso");
    // A refusal keeps the key the CT-e was sent under: the one it names may
    // be another CT-e's (539), and the status query asks under the key sent.
    if (!autorizado && !denegado && !atual.empty()) chave = JStr(atual.front().as_object(), "chave_acesso");
    if (situacao != 3 && (autorizado || !CTeFechado(situacao))) {
      if (!chave.empty()) AtualizarStatusCTe(id, chave, JStr(data, "nProt"), status, JStr(data, "xMotivo"), cstat);
      if (XmlParaGuardar(assinado))
        ExecuteCommand(kSqlGravarXmlOriginal, {"xml", assinado, "id", id, "idemp", CurrentCompanyID});
      if (autorizado && XmlParaGuardar(completo))
        ExecuteCommand(kSqlGravarXmlAutorizado, {"xml", completo, "id", id, "idemp", CurrentCompanyID});
    }
    marca.Entregar();
    scope.Commit();
  } catch (const std::exception& e) {
    throw EmissaoNaoGravada(kMarcaCTe, id, cstat, e);
  }
}

// An answer that says the authority holds the CT-e without what it holds (a
// duplicate, or an authorisation the service failed around): never a
// rejection. The mark lapses and the status query records the authority's
// registration, removing the mark with it.
TServerResponsePtr TCommandCTe::DuplicidadeConsultada(TMarcaTransmissao& marca, int64_t id, const std::string& motivo) {
  marca.Caducar();
  Logger().Warning(fmt::format("[CTe] enviar | id={} | {}: situação consultada", id, motivo));
  json::object consulta;
  consulta["id"] = id;
  TServerResponsePtr consultado = ProcessConsultar(consulta);
  consultado->Message = fmt::format("{}; situação consultada e nada mais foi enviado: {}", motivo, consultado->Message);
  return consultado;
}

// An emission left its mark and no outcome (no answer, its server died
// during the call): nothing is sent before the status query has asked the
// authority. An answer that settles the CT-e removes the mark; "not there"
// (`codigo` NaoConsta) lets the caller send the same content again.
TServerResponsePtr TCommandCTe::ConsultarEnvioAnterior(int64_t id, TCodigoAutoridade& codigo) {
  json::object consulta;
  consulta["id"] = id;
  TServerResponsePtr reply = ConsultarSituacao(consulta, codigo);
  reply->Message =
      "CT-e enviado antes sem resultado registrado; situação consultada na SEFAZ e nada foi enviado: " + reply->Message;
  return reply;
}

// ---------------------------------------------------------------- events

// A CT-e named by id is cancelled under its own recorded key, never one the
// client names, and not while an emission's mark stands (the call at the
// authority, or its outcome unknown): the emission's answer would come after
// the cancellation. A request without id goes to the service as it came and
// records nothing. A cancellation the authority registered and the database
// could not record is never answered as success: the status query records it.
TServerResponsePtr TCommandCTe::ProcessCancelar(const json::object& params) {
  return RunAction("cte.cancelar", "Erro ao cancelar CT-e: ", [&]() -> TServerResponsePtr {
    const int64_t id = CTeNumeroJson(params, "id", 0);
    json::object req = params;
    std::string chave;
    if (id > 0) {
      JAdd(req, "cte_id", id);
      json::array rows = ExecuteQuery(SqlLerChaveConsulta(), {"id", id, "idemp", CurrentCompanyID});
      int64_t ambiente = 2;
      if (!rows.empty()) {
        const json::object& r = rows.front().as_object();
        if (TServerResponsePtr recusa = RecusaSeEmTransmissao(kMarcaCTe, r)) return recusa;
        chave = Trim(JStr(r, "chave_acesso"));
        ambiente = JInt(r, "ambiente", 2);
      }
      if (chave.empty()) return Refusal("CT-e não possui chave de acesso — emita primeiro.");
      Substituir(req, "chave", json::string(chave));
      Substituir(req, "ambiente", ambiente);
    } else if (std::string recusa = ConferirChaveDoPedido(req); !recusa.empty()) {
      return Refusal(recusa);
    }
    TTordixChamada chamada;
    TServerResponsePtr reply = ProxyTordix("/cte/cancelar", req, &chamada);
    const int32_t cstat = CStat(reply->Data);
    const bool sucesso = Sucesso(*reply);
    // What the code decides is the outcome table's, whatever the service's
    // wrapper: a cancellation's code (101, 151, 155) or the event registered
    // (135) cancels, the authority's refusal is no success, and a code that
    // decides nothing of the cancellation (or the authority holding one
    // already, 573) leaves it unknown. A success without a code is the
    // service's own word that it cancelled.
    TDecisaoFiscal decisao = DecisaoFiscal(TChamadaFiscal::Cancelamento, chamada, cstat);
    if (sucesso && cstat == 0) decisao = TDecisaoFiscal::Registrada;
    if (!sucesso && (id < 1 || decisao != TDecisaoFiscal::Registrada))
      return SemPalavraDaAutoridade(std::move(reply), chamada, cstat, TChamadaFiscal::Cancelamento);
    if (id < 1) return reply;
    // An answer about another CT-e says nothing of this one's cancellation.
    if (decisao != TDecisaoFiscal::Recusada)
      if (TServerResponsePtr outra = RespostaDeOutraChave(reply, "chCTe", chave, "deste CT-e", "id", id)) return outra;
    if (decisao == TDecisaoFiscal::Recusada) {
      reply->Status = TRequestStatus::rsError;
      reply->Message =
          fmt::format("SEFAZ rejeitou o cancelamento (cStat {}): {}", cstat,
                      JStr(reply->Data, "xMotivo").empty() ? reply->Message : JStr(reply->Data, "xMotivo"));
      return reply;
    }
    if (decisao != TDecisaoFiscal::Registrada) {
      reply->Status = TRequestStatus::rsError;
      reply->Data["resultado"] = "desconhecido";
      reply->Message = fmt::format(
          "Cancelamento não confirmado pela SEFAZ (cStat {}): o CT-e não foi registrado como cancelado. Consulte a "
          "situação (cte.consultar) antes de tentar novamente",
          cstat);
      return reply;
    }
    if (!sucesso) {
      reply->Status = TRequestStatus::rsSuccess;
      reply->Message = fmt::format("CT-e cancelado pela SEFAZ (cStat {}), apesar da falha do serviço fiscal: {}", cstat,
                                   reply->Message);
    }
    try {
      // The row keeps its key: the one sent.
      GravarStatusCTe(id, "", JStr(reply->Data, "nProt"), "Cancelado", JStr(reply->Data, "xMotivo"),
                      cstat > 0 ? cstat : 101);
    } catch (const std::exception& e) {
      throw EventoNaoGravado(*reply, fmt::format("CT-e cancelado na SEFAZ (cStat {})", cstat), "cte.consultar", id, e);
    }
    return reply;
  });
}

TServerResponsePtr TCommandCTe::ProcessConsultar(const json::object& params) {
  TCodigoAutoridade codigo{};
  return ConsultarSituacao(params, codigo);
}

TServerResponsePtr TCommandCTe::ConsultarSituacao(const json::object& params, TCodigoAutoridade& codigo) {
  codigo = TCodigoAutoridade::Nenhum;
  return RunAction("cte.consultar", "Erro ao consultar CT-e: ", [&]() -> TServerResponsePtr {
    const int64_t id = CTeNumeroJson(params, "id", 0);
    json::object req = params;
    std::string assinado;
    bool marcada = false;
    if (id > 0) {
      JAdd(req, "cte_id", id);
      PagarCaducidade(*this, kMarcaCTe, id, CurrentCompanyID);
      json::array rows = ExecuteQuery(SqlLerChaveConsulta(), {"id", id, "idemp", CurrentCompanyID});
      const std::string chave = rows.empty() ? "" : JStr(rows.front().as_object(), "chave_acesso");
      const int64_t ambiente = rows.empty() ? 2 : JInt(rows.front().as_object(), "ambiente", 2);
      marcada = !rows.empty() && JStr(rows.front().as_object(), "transmissao").starts_with("caducada");
      try {
        assinado = ExecuteScalar(kSqlLerXmlOriginal, {"id", id, "idemp", CurrentCompanyID}).AsString();
      } catch (const std::exception&) {
        assinado.clear();  // an unreadable signed XML is generated again below
      }
      if (chave.empty()) return Refusal("CT-e não possui chave de acesso — emita primeiro.");
      Substituir(req, "chave", json::string(chave));
      Substituir(req, "ambiente", ambiente);

      if (assinado.empty()) {
        // The query goes on without it when this fails.
        try {
          const std::string ini = BuildCTeINI(id);
          if (!ini.empty()) {
            json::object gerar;
            gerar["cte_id"] = id;
            gerar["ini_cte"] = json::string(ini);
            gerar["ambiente"] = ambiente;
            TServerResponsePtr xml = ProxyTordix("/cte/gerar-xml", gerar);
            const std::string gerado = Sucesso(*xml) ? JStr(xml->Data, "xmlAssinado") : "";
            if (!gerado.empty()) {
              assinado = gerado;
              ExecuteCommand(kSqlGravarXmlOriginal, {"xml", assinado, "id", id, "idemp", CurrentCompanyID});
            }
          }
        } catch (const std::exception& e) {
          Logger().Warning(std::string("[CTe] ProcessConsultar | XML assinado não gerado: ") + e.what());
        }
      }
      if (!assinado.empty()) JAdd(req, "xml_cte_original", json::string(assinado));
    } else if (std::string recusa = ConferirChaveDoPedido(req); !recusa.empty()) {
      return Refusal(recusa);
    }

    TTordixChamada chamada;
    TServerResponsePtr reply = ProxyTordix("/cte/consultar", req, &chamada);
    const int32_t cstat = CStat(reply->Data);
    // The authority's word on the CT-e's situation (authorised, cancelled,
    // denied) decides it whatever the service says around it, as on its
    // emission; anything else the service failed around tells nothing.
    const TDecisaoFiscal lida = DecisaoFiscal(TChamadaFiscal::Consulta, chamada, cstat);
    const bool assenta =
        lida == TDecisaoFiscal::Autorizada || lida == TDecisaoFiscal::Cancelada || lida == TDecisaoFiscal::Denegada;
    if (!Sucesso(*reply) && (!assenta || id < 1)) return ConsultaSemPalavra(std::move(reply), chamada, cstat);
    if (id < 1) return reply;
    const std::string chave = JStr(req, "chave");
    if (TServerResponsePtr outra = RespostaDeOutraChave(reply, "chCTe", chave, "deste CT-e", "id", id)) return outra;
    codigo = CodigoAutoridade(cstat);
    bool mantido = false;
    std::string conferir;
    const bool assentada = RegistrarConsulta(id, chave, !assinado.empty(), reply->Data, mantido, conferir);
    if (!conferir.empty()) {
      codigo = TCodigoAutoridade::Nenhum;
      return ConteudoAConferir(std::move(reply), "CT-e", conferir, "id", id);
    }
    if (mantido) {
      reply->Status = TRequestStatus::rsSuccess;
      reply->Message = fmt::format("CT-e denegado pela SEFAZ; situação mantida — a consulta respondeu cStat {}: {}",
                                   cstat, JStr(reply->Data, "xMotivo"));
      return reply;
    }
    // A lapsed mark stays until an answer tells what the authority holds.
    if (marcada && !assentada) return SituacaoNaoDefinida(kMarcaCTe, std::move(reply), id, cstat);
    if (!Sucesso(*reply) && lida != TDecisaoFiscal::Denegada) {
      reply->Status = TRequestStatus::rsSuccess;
      reply->Message = fmt::format("Situação do CT-e registrada (cStat {}), apesar da falha do serviço fiscal: {}",
                                   cstat, reply->Message);
    }
    return reply;
  });
}

// The status answer, written whole. The authority's own word on the CT-e
// (authorised, cancelled, denied) settles an emission whose outcome was
// unknown and removes its lapsed mark; true then. A denial is recorded as its
// emission records it ("Denegado", situation 4), never over an authorised or
// cancelled CT-e; a denied CT-e takes nothing but a denial.
bool TCommandCTe::RegistrarConsulta(int64_t id, const std::string& chave, bool assinadoConhecido,
                                    const json::object& data, bool& mantido, std::string& conferir) {
  const int32_t cstat = CStat(data);
  const TDecisaoFiscal decisao = DecisaoFiscal(TChamadaFiscal::Consulta, cstat);
  const char* status = decisao == TDecisaoFiscal::Autorizada  ? "Autorizado"
                       : decisao == TDecisaoFiscal::Cancelada ? "Cancelado"
                       : decisao == TDecisaoFiscal::Denegada  ? "Denegado"
                                                              : "";
  const std::string completo = JStr(data, "xmlCompleto");
  const std::string novoAssinado = JStr(data, "xmlAssinado");
  TTransactionScope scope(*this);
  json::array atual = ExecuteQuery(SqlTravarParaEmissao(), {"id", id, "idemp", CurrentCompanyID});
  const int64_t situacao = atual.empty() ? 0 : JInt(atual.front().as_object(), "situacao", 0);
  mantido = situacao == 4 && decisao != TDecisaoFiscal::Denegada;
  if (mantido) {
    Logger().Warning(fmt::format("[CTe] consultar | id={} | CT-e denegado mantido | consulta cStat={}", id, cstat));
    return false;
  }
  if (decisao == TDecisaoFiscal::Denegada && (situacao == 2 || situacao == 3)) status = "";
  // An authorisation is recorded only with the content the authority was
  // sent under the key: a CT-e changed since (another system, a claim given
  // back) keeps its claim and says so.
  if (decisao == TDecisaoFiscal::Autorizada && situacao != 2) {
    const TConferenciaEnvio c = ConferirEnvio(
        *this, TTipoEnvio::CTe, id, chave, [&] { return BuildCTeINI(id); }, DigestDaAutoridade(data),
        DescricaoComparavel);
    if (c.Resultado == TConferencia::Difere) {
      Logger().Warning(fmt::format("[CTe] consultar | id={} | autorização não registrada: {}", id, c.Detalhe));
      ExecuteCommand(kSqlConteudoAConferir, {"msg", kConteudoAConferir, "id", id, "idemp", CurrentCompanyID});
      scope.Commit();
      conferir = c.Detalhe;
      return false;
    }
  }
  AtualizarStatusCTe(id, chave, JStr(data, "nProt"), status, JStr(data, "xMotivo"), cstat);
  // Only what the authority holds settles the claim: every status set here.
  const bool assentada = *status;
  if (assentada) SoltarMarcaCaducada(*this, kMarcaCTe, id, CurrentCompanyID);
  if (decisao == TDecisaoFiscal::Autorizada && XmlParaGuardar(completo))
    ExecuteCommand(kSqlGravarXmlAutorizado, {"xml", completo, "id", id, "idemp", CurrentCompanyID});
  if (!assinadoConhecido && XmlParaGuardar(novoAssinado))
    ExecuteCommand(kSqlGravarXmlOriginal, {"xml", novoAssinado, "id", id, "idemp", CurrentCompanyID});
  scope.Commit();
  return assentada;
}

TServerResponsePtr TCommandCTe::ProcessRegistrarAutorizacao(const json::object& params) {
  return RunAction("cte.registrar_autorizacao", "Erro ao registrar autorização: ", [&]() -> TServerResponsePtr {
    const int32_t id = GetIntField(params, "id", 0);
    const std::string chave = ChaveAcessoDigitada(Trim(JStr(params, "chave")));
    const std::string nprot = Trim(JStr(params, "nprot"));
    if (id <= 0) return Refusal("id do CT-e é obrigatório");
    if (chave.empty()) return Refusal("chave de acesso é obrigatória");
    if (nprot.empty()) return Refusal("protocolo de autorização é obrigatório");
    // Held while the authorisation is written: an emission that starts
    // meanwhile finds the CT-e authorised.
    TTransactionScope scope(*this);
    json::array atual = ExecuteQuery(SqlTravarParaEmissao(), {"id", id, "idemp", CurrentCompanyID});
    if (atual.empty()) return Refusal("CT-e não encontrado");
    const json::object& a = atual.front().as_object();
    const std::string estado = JStr(a, "transmissao");
    // A call has it at the authority: its outcome is recorded by the call.
    if (estado == "viva") return Refusal(MsgDocumentoNaSefaz(kMarcaCTe, estado));
    // Sent without a recorded outcome: the authority can have authorised only
    // the key that was sent.
    const std::string enviada = Trim(JStr(a, "chave_acesso"));
    // Decided for good (cancelled, denied, or authorised under its key): the
    // same authorisation again is no change, anything else undoes the
    // authority's word.
    const int64_t situacao = JInt(a, "situacao", 0);
    if (CTeFechado(situacao) && (situacao != 2 || chave != enviada))
      return Refusal(situacao == 2 ? fmt::format("CT-e já autorizado sob a chave {}: outra autorização não pode ser "
                                                 "registrada",
                                                 enviada)
                                   : CTeMsgFechado(situacao));
    if (estado == "caducada" && chave != enviada)
      return Refusal(fmt::format(
          "CT-e enviado à SEFAZ sob a chave {} sem resultado registrado: só a autorização dessa chave pode ser "
          "registrada (ou consulte a situação do CT-e)",
          enviada));
    if (std::string recusa = ChaveAcessoRecusada(chave, TFamiliaChave::CTe); !recusa.empty()) return Refusal(recusa);
    // A failed write fails the command: the scope gives everything back.
    GravarStatusCTe(id, chave, nprot, "Autorizado", "Autorizado o uso do CT-e", 100);
    SoltarMarcaCaducada(*this, kMarcaCTe, id, CurrentCompanyID);
    scope.Commit();
    return Ok("CT-e registrado como Autorizado (protocolo " + nprot + ")",
              {{"id", id}, {"nprot", nprot}, {"chave", chave}, {"cstat", 100}});
  });
}

TServerResponsePtr TCommandCTe::ProcessCCe(const json::object& params) {
  return RunAction("cte.cce", "Erro ao enviar CC-e CT-e: ", [&]() -> TServerResponsePtr {
    const int64_t id = CTeNumeroJson(params, "id", 0);
    json::object req = params;
    if (id > 0) JAdd(req, "cte_id", id);
    return EventoSemPalavra("/cte/cce", req);
  });
}

// A letter or a voiding goes to the service as it came and records nothing;
// what its code decides is the outcome table's (Core/uFiscalOutcome), under
// either wrapper of the service. A failure after the request left, with no
// code of the authority, is an unknown outcome, never a plain failure: the
// authority may hold it.
TServerResponsePtr TCommandCTe::EventoSemPalavra(const std::string& path, const json::object& req,
                                                 TFaixaEmInutilizacao* faixa) {
  const char* evento = faixa ? "a inutilização" : "a CC-e";
  TTordixChamada chamada;
  TServerResponsePtr reply = ProxyTordix(path, req, &chamada);
  const int32_t cstat = CStat(reply->Data);
  const TChamadaFiscal tipo = faixa ? TChamadaFiscal::Inutilizacao : TChamadaFiscal::Carta;
  TDecisaoFiscal decisao = DecisaoFiscal(tipo, chamada, cstat, faixa && faixa->Retomada());
  // The service's ok without a code is its word that the event was registered.
  if (Sucesso(*reply) && cstat == 0) decisao = faixa ? TDecisaoFiscal::Inutilizada : TDecisaoFiscal::Registrada;
  // The same voiding held already (563) voids the numbers as 102 does; a
  // letter's 573 is the authority holding another letter under the sequence.
  if (decisao == TDecisaoFiscal::Duplicada && !faixa) decisao = TDecisaoFiscal::Recusada;
  const std::string motivo = JStr(reply->Data, "xMotivo", reply->Message);
  switch (decisao) {
    case TDecisaoFiscal::NaoEnviada:
      if (faixa) faixa->SoltarNaoRespondida();
      return SemPalavraDaAutoridade(std::move(reply), chamada, cstat, tipo);
    case TDecisaoFiscal::Inutilizada:
    case TDecisaoFiscal::Duplicada:
    case TDecisaoFiscal::Registrada:
      // The authority's word is known, and it refuses any CT-e of voided
      // numbers itself.
      if (faixa) faixa->Devolver();
      if (decisao == TDecisaoFiscal::Duplicada) {
        reply->Status = TRequestStatus::rsSuccess;
        reply->Message = fmt::format("Números já inutilizados na SEFAZ (cStat {}): {}", cstat, motivo);
      } else if (!Sucesso(*reply)) {
        reply->Status = TRequestStatus::rsSuccess;
        reply->Message = fmt::format("{} pela SEFAZ (cStat {}), apesar da falha do serviço fiscal: {}",
                                     faixa ? "Números inutilizados" : "CC-e registrada", cstat, reply->Message);
      }
      return reply;
    case TDecisaoFiscal::Recusada:
      if (faixa) faixa->Devolver();
      if (!Sucesso(*reply)) return SemPalavraDaAutoridade(std::move(reply), chamada, cstat, tipo);
      reply->Status = TRequestStatus::rsError;
      reply->Message = fmt::format("SEFAZ rejeitou {} (cStat {}): {}", evento, cstat, motivo);
      return reply;
    default: break;
  }
  // The request itself not served (or not yet), or no answer of the
  // authority: the event may or may not be the authority's.
  if (faixa) faixa->Caducar();
  if (!Sucesso(*reply)) return SemPalavraDaAutoridade(std::move(reply), chamada, cstat, tipo);
  reply->Status = TRequestStatus::rsError;
  reply->Data["resultado"] = "desconhecido";
  reply->Message = fmt::format(
      "Resultado desconhecido: a SEFAZ respondeu cStat {} ({}), que não diz se {} foi registrada; consulte a "
      "situação na SEFAZ antes de repetir",
      cstat, motivo, evento);
  return reply;
}

namespace {

// What a CT-e voiding asks, as the request sent carries it: its numbers,
// and the year, CNPJ and authority it names, else the current year and the
// company's (`empresa`).
TPedidoInutilizacao PedidoInutilizacaoCTe(const json::object& params, const TTordixEmpresa& empresa) {
  TPedidoInutilizacao p;
  p.Faixa = FaixaDoPedidoCTe(params);
  // A voiding that names no model goes as the CT-e's.
  if (p.Faixa.Modelo == 0) p.Faixa.Modelo = 57;
  p.Ano = FiscalSafeInt(params, "ano", 0);
  if (p.Ano <= 0) p.Ano = std::stoi(FormatNow("yyyy"));
  const std::string cnpj = MembroEnviado(params, "cnpj");
  p.Cnpj = DocumentoSemMascara(cnpj.empty() ? empresa.CNPJ : cnpj);
  p.Destino = DestinoInutilizacao(params, empresa.UF, empresa.AmbienteDB > 0 ? empresa.AmbienteDB : 2, false);
  return p;
}

}  // namespace

TServerResponsePtr TCommandCTe::ProcessInutilizar(const json::object& params) {
  return RunAction("cte.inutilizar", "Erro ao inutilizar CT-e: ", [&]() -> TServerResponsePtr {
    // Voiding numbers can never be undone: it needs the right to change settings.
    if (!SessaoPodeAdministrar(*this, CurrentUserID)) return Refusal(kMsgSemPermissaoOperacao);
    // The range is held while the voiding is at the authority: no CT-e of
    // it goes out meanwhile.
    if (!FaixasInstaladas(*this))
      return Refusal(
          "Controle de inutilização indisponível. Inutilização não enviada; atualize o banco deste cliente "
          "(schema.atualizar).");
    // A CT-e's numbers only (57, or 67 of the CT-e OS), named as a whole
    // number or not at all: an NF-e's are voided by "nfe.inutilizar", which
    // holds them under its own lock.
    for (const char* membro : {"modelo", "mod"}) {
      const std::string nomeado = MembroEnviado(params, membro);
      const int32_t modelo = FiscalSafeInt(params, membro, -1);
      if (!nomeado.empty() && modelo != 0 && modelo != 57 && modelo != 67)
        return Refusal(
            fmt::format("Modelo {} não é de CT-e (57) nem de CT-e OS (67): inutilização não enviada", nomeado));
    }
    CarregarEmpresa();
    TFaixaEmInutilizacao faixa(*this, kTravaInutilizacaoCTe, CurrentCompanyID, LapsoMarca(kMarcaCTe));
    PagarDevolucoesDeFaixa(*this, CurrentCompanyID);
    {
      TTransactionScope scope(*this);
      faixa.Travar();
      // A number the authority may be deciding on is not voided under it;
      // every CT-e is described as model 57, whatever its row says.
      TFaixaNumeros emVoo = FaixaDoPedidoCTe(params);
      emVoo.Modelo = 0;
      if (TServerResponsePtr recusa = RecusaSeFaixaEmTransmissao(*this, kCTeReivindicado, CurrentCompanyID, emVoo))
        return recusa;
      if (TServerResponsePtr outra = faixa.Tomar(PedidoInutilizacaoCTe(params, EmpresaFiscal()))) return outra;
      try {
        scope.Commit();
      } catch (...) {
        // Perhaps committed: nothing is sent, so the hold goes as a
        // request's that never left (owed while the database is away).
        faixa.SoltarNaoRespondida();
        throw;
      }
    }
    return EventoSemPalavra("/cte/inutilizar", params, &faixa);
  });
}

TServerResponsePtr TCommandCTe::ProcessDacte(const json::object& params) {
  return RunAction("cte.dacte", "Erro ao gerar DACTE: ", [&]() -> TServerResponsePtr {
    const int64_t id = CTeNumeroJson(params, "id", 0);
    if (id < 1) return Refusal("Parâmetro id obrigatório para DACTE");
    json::object req = params;
    if (const std::string ini = BuildCTeINI(id); !ini.empty()) JAdd(req, "ini_cte", json::string(ini));
    if (JStr(params, "xml_cte").empty()) {
      const std::string xml = ExecuteScalar(kSqlLerXmlAutorizado, {"id", id, "idemp", CurrentCompanyID}).AsString();
      if (!xml.empty()) JAdd(req, "xml_cte", json::string(xml));
    }
    JAdd(req, "cte_id", id);
    return ProxyTordix("/cte/dacte", req);
  });
}

// ---------------------------------------------------------------- e-mail

TServerResponsePtr TCommandCTe::ProcessEnviarEmail(const json::object& params) {
  const auto logar = [](const std::exception& e) {
    Logger().Error(std::string("[CTe] ProcessEnviarEmail | ") + e.what());
  };
  return RunActionOwnLog(*this, "Erro ao enviar e-mail: ", logar, [&]() -> TServerResponsePtr {
    const int32_t id = GetIntField(params, "id", 0);
    if (id < 1) return Refusal("Parâmetro id obrigatório");
    json::array rows = ExecuteQuery(kSqlLerParaEmail, {"id", id, "idemp", CurrentCompanyID});
    if (rows.empty()) return Refusal("CT-e não encontrado: " + std::to_string(id));
    const json::object& r = rows.front().as_object();
    const std::string numero = JStr(r, "numero");
    const std::string xml = JStr(r, "xml");

    // A blank address in the request is taken as given: the stored one is
    // not used then.
    const json::value* pedido = params.if_contains("email");
    const bool informado = pedido && pedido->is_string() && !pedido->get_string().empty();
    const std::string destino = informado ? Trim(pedido->get_string()) : JStr(r, "email");
    if (destino.empty())
      return Refusal("Nenhum e-mail de destino informado e o destinatário não tem e-mail cadastrado");
    if (xml.empty()) return Refusal("XML do CT-e não disponível — emita o CT-e antes de enviar por e-mail");
    CarregarEmpresa();
    if (FEmailSmtp.empty()) return Refusal("Servidor SMTP não configurado (Setup > Dados da Empresa)");

    json::object dacteReq;
    dacteReq["xml_cte"] = json::string(xml);
    dacteReq["cte_id"] = id;
    dacteReq["ini_cte"] = json::string(BuildCTeINI(id));
    TServerResponsePtr dacte = ProxyTordix("/cte/dacte", dacteReq);
    if (!Sucesso(*dacte)) return Refusal("Falha ao gerar DACTE: " + dacte->Message);
    const std::string pdf = JStr(dacte->Data, "pdf_base64");

    json::array anexos;
    anexos.push_back(
        json::object{{"filename", fmt::format("CTe_{}.xml", numero)}, {"content_base64", Base64Encode(xml)}});
    if (!pdf.empty())
      anexos.push_back(json::object{{"filename", fmt::format("DACTE_{}.pdf", numero)}, {"content_base64", pdf}});

    json::object email;
    email["smtp_host"] = json::string(FEmailSmtp);
    email["smtp_port"] = FEmailSmtpPort;
    email["smtp_user"] = json::string(FEmailSmtpUser);
    email["smtp_passwd"] = json::string(FEmailSmtpPasswd);
    email["smtp_ssl"] = FEmailSmtpSsl;
    email["destinatario"] = json::string(destino);
    email["assunto"] = json::string(fmt::format("CT-e nº {} — {}", numero, FEmpresaNome));
    email["corpo"] = json::string(fmt::format(
        "Olá,\n\nSegue em anexo o Conhecimento de Transporte Eletrônico nº {}, com o XML e o DACTE (PDF).\n\n{}",
        numero, FEmpresaNome));
    email["remetente_nome"] = json::string(FEmpresaNome);
    email["anexos"] = std::move(anexos);

    TServerResponsePtr reply = ProxyTordix("/nfe/email", email);
    if (Sucesso(*reply)) {
      // Counted after the e-mail left: a failure here is still answered as one.
      ExecuteCommand(kSqlContarEmail, {"id", id, "idemp", CurrentCompanyID});
      reply->Message = "E-mail enviado para " + destino;
      if (!reply->Data.contains("id")) reply->Data["id"] = id;
    }
    return reply;
  });
}

}  // namespace velmar
