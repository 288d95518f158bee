// Module "nfse": emission through the fiscal service, the RPS batch
// description and the month's tax settings applied before an emission (the
// drafts are in uCommandNFSe.cpp, the cancellation and the status query in
// uCommandNFSeSituacao.cpp).

#include "Core/uDocumentosBR.h"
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

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

namespace velmar {

namespace {

const char* const kMsgIdObrigatorio = "Parâmetro id obrigatório";

const char* const kSqlSituacao =
    "SELECT COALESCE(status, '') AS status"
    " FROM nfse.nfse"
    " WHERE id = :id AND idemp = :idemp";

// The NFS-e's row, held while its transmission mark is taken, with the RPS
// text its last emission sent and the rate that text carries.
const std::string& SqlTravarMarca() {
  static const std::string sql = "SELECT " + SqlEstadoMarca(kMarcaNFSe) +
                                 ", COALESCE(rps_enviado, '') AS rps_enviado,"
                                 " to_char(dtamss, 'YYYY-MM') AS competencia, COALESCE(aliquota, 0) AS aliquota"
                                 " FROM nfse.nfse"
                                 " WHERE id = :id AND idemp = :idemp"
                                 " FOR UPDATE";
  return sql;
}

const char* const kSqlConteudoAConferir = "UPDATE nfse.nfse SET motivo = :msg WHERE id = :id AND idemp = :idemp";

// The key an RPS is filed under at the municipality: its number and series
// ("12/1"), as the description of [RPS001] gives them.
std::string ChaveDoRps(const std::string& ini) {
  const size_t rps = ini.find("[RPS001]\r\n");
  if (rps == std::string::npos) return {};
  const size_t fimSecao = ini.find("\r\n[", rps + 1);
  auto valor = [&](const std::string& nome) {
    const std::string chave = "\r\n" + nome + "=";
    const size_t at = ini.find(chave, rps);
    if (at == std::string::npos || (fimSecao != std::string::npos && at > fimSecao)) return std::string();
    const size_t inicio = at + chave.size();
    return ini.substr(inicio, ini.find("\r\n", inicio) - inicio);
  };
  return valor("Numero") + "/" + valor("Serie");
}

const char* const kSqlGuardarRpsEnviado =
    "UPDATE nfse.nfse"
    " SET rps_enviado = :rps"
    " WHERE id = :id AND idemp = :idemp";

// The month's settings of the NFS-e's company, valid on its date, written
// into the NFS-e in the same statement that finds them.
const char* const kSqlAplicarTributacao =
    "UPDATE nfse.nfse n"
    " SET aliquota = c.percentual_iss,"
    " valoriss = ROUND(COALESCE(n.basecalculo, 0) * c.percentual_iss / 100, 2),"
    " valorissretido = CASE WHEN c.regime_retencao <> 'NAO_RETER'"
    " THEN ROUND(COALESCE(n.basecalculo, 0) * c.percentual_iss / 100, 2) ELSE 0 END,"
    " resp_retencao = CASE WHEN c.regime_retencao <> 'NAO_RETER' THEN 1 ELSE 0 END,"
    " atualizado_em = CURRENT_TIMESTAMP"
    " FROM fiscal.config_tributaria_mensal c"
    " WHERE n.id = :id AND n.idemp = :idemp"
    " AND c.idemp = n.idemp"
    " AND c.competencia = CAST(date_trunc('month', n.dtamss) AS date)"
    " AND CAST(n.dtamss AS date) BETWEEN c.validade_inicial AND c.validade_final"
    " RETURNING to_char(c.competencia, 'YYYY-MM') AS competencia, c.percentual_iss";

const char* const kSqlNumerarNaEmissao =
    "UPDATE nfse.nfse"
    " SET numero = (SELECT COALESCE(MAX(numero), 0) + 1 FROM nfse.nfse"
    " WHERE idemp = :idemp AND lixeira = FALSE),"
    " atualizado_em = CURRENT_TIMESTAMP"
    " WHERE id = :id AND idemp = :idemp AND COALESCE(numero, 0) = 0";

const char* const kSqlDadosRps =
    "SELECT COALESCE(n.numero, 0) AS numero, COALESCE(n.serie, 1) AS serie, COALESCE(n.tipo, 1) AS tipo,"
    " to_char(COALESCE(n.dtamss, CURRENT_TIMESTAMP), 'DD/MM/YYYY') AS data_emissao,"
    " COALESCE(e.cnpj, '') AS cnpj, COALESCE(e.fantazia, e.nome, '') AS razao,"
    " COALESCE(e.ender, '') AS ender, COALESCE(CAST(e.numero AS text), '') AS numero_end,"
    " COALESCE(e.bairro, '') AS bairro, COALESCE(CAST(e.codmuncp AS text), '') AS codmuncp,"
    " COALESCE(e.uf, '') AS uf, COALESCE(e.cep, '') AS cep, COALESCE(e.nfse_regime, 1) AS nfse_regime,"
    " COALESCE(NULLIF(TRIM(n.tomador_cnpj), ''), n.tomador_cpf, '') AS tomador_doc,"
    " COALESCE(n.tomador_razao, '') AS tomador_razao, COALESCE(n.tomador_inscst, '') AS tomador_inscst,"
    " COALESCE(n.tomador_end, '') AS tomador_end, COALESCE(n.tomador_num, '') AS tomador_num,"
    " COALESCE(n.tomador_bairro, '') AS tomador_bairro, COALESCE(n.tomador_codmuncp, '') AS tomador_codmuncp,"
    " COALESCE(n.tomador_uf, '') AS tomador_uf, COALESCE(n.tomador_cep, '') AS tomador_cep,"
    " COALESCE(n.tomador_contato, '') AS tomador_contato, COALESCE(n.tomador_email, '') AS tomador_email,"
    " COALESCE(n.srv_codigocnae, '') AS srv_codigocnae, COALESCE(n.srv_discriminacao, '') AS srv_discriminacao,"
    " COALESCE(n.exigibilidadeiss, 0) AS exigibilidadeiss,"
    " COALESCE(n.valorservicos, 0) AS valorservicos, COALESCE(n.valordeducoes, 0) AS valordeducoes,"
    " COALESCE(n.valorpis, 0) AS valorpis, COALESCE(n.valorcofins, 0) AS valorcofins,"
    " COALESCE(n.valorinss, 0) AS valorinss, COALESCE(n.valorir, 0) AS valorir,"
    " COALESCE(n.valorcsll, 0) AS valorcsll, COALESCE(n.valoriss, 0) AS valoriss,"
    " COALESCE(n.valorissretido, 0) AS valorissretido, COALESCE(n.outrasretencoes, 0) AS outrasretencoes,"
    " COALESCE(n.basecalculo, 0) AS basecalculo, COALESCE(n.aliquota, 0) AS aliquota,"
    " COALESCE(n.valorliquidonfse, 0) AS valorliquidonfse,"
    " COALESCE(n.dscincondicionado, 0) AS dscincondicionado, COALESCE(n.dsccondicionado, 0) AS dsccondicionado"
    " FROM nfse.nfse n"
    " JOIN public.empresa e ON e.cod = n.idemp"
    " WHERE n.id = :id AND n.idemp = :idemp";

const char* const kSqlRegistrarAutorizacao =
    "UPDATE nfse.nfse"
    " SET numero_nfse = NULLIF(:numero_nfse, ''), protocolo = NULLIF(:protocolo, ''),"
    " codigo_verificacao = NULLIF(:codigo_verificacao, ''), chave_nfse = NULLIF(:chave_nfse, ''),"
    " xml_nfse = NULLIF(:xml_nfse, ''), status = 'AUTORIZADO', atualizado_em = CURRENT_TIMESTAMP"
    " WHERE id = :id AND idemp = :idemp"
    " RETURNING numero, serie, tomador_razao, tomador_cpfcnpj, COALESCE(valorservicos, 0) AS valorservicos";

// The municipality's word in the service's answer: the issued NFS-e's
// number, or the municipality's refusal (the "error" object with its code,
// "codigo"). Anything else read — the service's own failure ("Tempo esgotado
// aguardando a prefeitura"), a success without a number — says nothing of
// what the municipality holds: the RPS may have reached it.
bool PalavraDaPrefeitura(const TServerResponse& answer) {
  if (answer.Status == TRequestStatus::rsSuccess) return !Trim(GetStr(answer.Data, "numero_nfse")).empty();
  const json::value* error = answer.Data.if_contains("error");
  return error && error->is_object() && !Trim(GetStr(error->get_object(), "codigo")).empty();
}

// The municipality's answer that it already holds an RPS under this number
// (ABRASF's E10, "RPS já informado"). After a send whose outcome is unknown it
// means the RPS sent then reached it: the NFS-e was issued, not refused.
bool RpsJaInformado(const TServerResponse& answer) {
  const json::value* error = answer.Data.if_contains("error");
  return error && error->is_object() && ToUpper(Trim(GetStr(error->get_object(), "codigo"))) == "E10";
}

// An emission whose outcome is unknown: nothing is recorded and the mark
// stays, lapsed at once: changes stay refused, and the next emission sends
// the same RPS, whose answer settles it.
TServerResponsePtr EnvioSemResultado(int32_t id, const TServerResponse& answer, TMarcaTransmissao& marca,
                                     TServerResponsePtr reply) {
  marca.Caducar();
  std::string detalhe = answer.Message;
  if (answer.Status == TRequestStatus::rsSuccess)
    detalhe = detalhe.empty() ? "resposta sem o número da NFS-e" : detalhe + "; resposta sem o número da NFS-e";
  Logger().Warning(fmt::format("[NFSe] enviar | id={} | resultado desconhecido: {}", id, detalhe));
  reply->Status = TRequestStatus::rsError;
  reply->Message = MsgResultadoDesconhecido(kMarcaNFSe, detalhe);
  reply->Data["id"] = id;
  reply->Data["resultado"] = "desconhecido";
  return reply;
}

// A resend answered "RPS já informado" without the NFS-e's number: the
// municipality holds the RPS sent before, so nothing is recorded, the mark
// stays lapsed and changes stay refused; no refusal gives the NFS-e back.
TServerResponsePtr RpsRetidoPelaPrefeitura(int32_t id, const TServerResponse& answer, TMarcaTransmissao& marca,
                                           TServerResponsePtr reply) {
  marca.Caducar();
  Logger().Warning(
      fmt::format("[NFSe] enviar | id={} | RPS já informado após envio sem resultado: {}", id, answer.Message));
  TCommandNFSe::CopiarFalha(answer, *reply);
  reply->Message = fmt::format(
      "A prefeitura já tem o RPS desta NFS-e ({}), enviado antes sem que a resposta voltasse, mas não informou o "
      "número da NFS-e: nada foi registrado e a NFS-e continua bloqueada para alterações até a situação ser "
      "conferida na prefeitura",
      answer.Message.empty() ? std::string("RPS já informado") : answer.Message);
  reply->Data["id"] = id;
  reply->Data["resultado"] = "desconhecido";
  return reply;
}

// The emissions running in this process, one per tenant database and
// NFS-e: a second "nfse.enviar" of the same NFS-e (a double click) waits for
// the first one and then finds it authorised, so the service is never asked
// twice for one invoice.
class TEmissoesEmCurso {
 public:
  class TVez {
   public:
    TVez(TEmissoesEmCurso& owner, std::string key) : FOwner(owner), FKey(std::move(key)) {
      std::unique_lock lock(FOwner.FLock);
      FOwner.FLivre.wait(lock, [&] { return !FOwner.FChaves.contains(FKey); });
      FOwner.FChaves.insert(FKey);
    }
    ~TVez() {
      {
        std::lock_guard lock(FOwner.FLock);
        FOwner.FChaves.erase(FKey);
      }
      FOwner.FLivre.notify_all();
    }
    TVez(const TVez&) = delete;
    TVez& operator=(const TVez&) = delete;

   private:
    TEmissoesEmCurso& FOwner;
    const std::string FKey;
  };

 private:
  std::mutex FLock;  // guards FChaves
  std::condition_variable FLivre;
  std::set<std::string> FChaves;  // "<database>:<NFS-e id>" being emitted
};

TEmissoesEmCurso& EmissoesEmCurso() {
  static TEmissoesEmCurso emissoes;
  return emissoes;
}

// One key of the RPS description and the column of the RPS row it comes
// from; a key without a column is written empty.
struct TCampoRps {
  const char* Chave;
  const char* Coluna;
  int Casas = 2;  // decimals of an amount
};

void Textos(TFiscalIni& ini, const json::object& r, std::initializer_list<TCampoRps> campos) {
  for (const TCampoRps& c : campos) ini.Value(c.Chave, c.Coluna ? JStr(r, c.Coluna) : std::string());
}

void Decimais(TFiscalIni& ini, const json::object& r, std::initializer_list<TCampoRps> campos) {
  for (const TCampoRps& c : campos) ini.Decimal(c.Chave, JFloat(r, c.Coluna, 0), c.Casas);
}

}  // namespace

// The service's reply with its "error" object (when the call failed and
// the service sent one) added to `reply`.
void TCommandNFSe::CopiarFalha(const TServerResponse& answer, TServerResponse& reply) {
  reply.Status = TRequestStatus::rsError;
  reply.Message = answer.Message;
  if (const json::value* error = answer.Data.if_contains("error"); error && error->is_object())
    reply.Data["error"] = *error;
}

// The issued NFS-e's number when an answer carries it: in its data, or in
// the municipality's "error" object beside "RPS já informado".
json::object TCommandNFSe::DadosDaNFSeEmitida(const TServerResponse& answer) {
  if (!Trim(GetStr(answer.Data, "numero_nfse")).empty()) return answer.Data;
  if (const json::value* error = answer.Data.if_contains("error"); error && error->is_object())
    if (!Trim(GetStr(error->get_object(), "numero_nfse")).empty()) return error->get_object();
  return {};
}

bool TCommandNFSe::AplicarConfiguracaoTributaria(int32_t id, TServerResponse& reply) {
  json::array rows = ExecuteQuery(kSqlAplicarTributacao, {"id", id, "idemp", CurrentCompanyID});
  if (rows.empty()) {
    reply.Status = TRequestStatus::rsError;
    reply.Code = "NFSE_TRIBUTACAO_MENSAL_DESATUALIZADA";
    reply.Message = "Emissão bloqueada: informe a configuração tributária da competência antes de emitir a NFS-e";
    reply.Data = {{"bloqueado", true}};
    return false;
  }
  const json::object& r = rows.front().as_object();
  reply.Data["competencia_tributaria"] = JStr(r, "competencia");
  reply.Data["aliquota_iss_aplicada"] = JFloat(r, "percentual_iss", 0);
  return true;
}

std::string TCommandNFSe::BuildRpsINI(int32_t id) {
  json::array rows = ExecuteQuery(kSqlDadosRps, {"id", id, "idemp", CurrentCompanyID});
  if (rows.empty()) return {};
  const json::object& r = rows.front().as_object();
  auto texto = [&](const char* col) { return JStr(r, col); };
  auto inteiro = [&](const char* col, int64_t def) { return JInt(r, col, def); };
  auto valor = [&](const char* col) { return JFloat(r, col, 0); };
  const std::string data = texto("data_emissao");

  TFiscalIni ini;
  ini.Section("Lote");
  ini.Value("NumeroLote", 1);
  ini.Value("CpfCnpj", DocumentoSemMascara(texto("cnpj")));
  ini.Value("InscricaoMunicipal", "");
  ini.Value("QuantidadeRps", 1);

  ini.Section("RPS001");
  ini.Value("Numero", inteiro("numero", 0));
  ini.Value("Serie", inteiro("serie", 1));
  ini.Value("Tipo", inteiro("tipo", 1));
  ini.Value("DataEmissao", data);
  ini.Value("NaturezaOperacao", 1);
  ini.Value("RegimeEspecialTributacao", inteiro("nfse_regime", 1));
  ini.Value("OptanteSimplesNacional", 1);
  ini.Value("IncentivadorCultural", 2);
  ini.Value("Status", 1);
  ini.Value("Competencia", data);

  ini.Section("Prestador");
  ini.Value("CpfCnpj", DocumentoSemMascara(texto("cnpj")));
  Textos(ini, r,
         {{"InscricaoMunicipal", nullptr},
          {"RazaoSocial", "razao"},
          {"Endereco", "ender"},
          {"EnderecoNumero", "numero_end"},
          {"Bairro", "bairro"},
          {"CodigoMunicipio", "codmuncp"},
          {"UF", "uf"},
          {"CEP", "cep"}});

  ini.Section("Tomador");
  ini.Value("CpfCnpj", DocumentoSemMascara(texto("tomador_doc")));
  Textos(ini, r,
         {{"RazaoSocial", "tomador_razao"},
          {"InscricaoEstadual", "tomador_inscst"},
          {"Endereco", "tomador_end"},
          {"EnderecoNumero", "tomador_num"},
          {"Bairro", "tomador_bairro"},
          {"CodigoMunicipio", "tomador_codmuncp"},
          {"UF", "tomador_uf"},
          {"CEP", "tomador_cep"},
          {"Contato", "tomador_contato"},
          {"Email", "tomador_email"}});

  ini.Section("Servico");
  Textos(ini, r,
         {{"ItemListaServico", "srv_codigocnae"},
          {"CodigoTributacaoMunicipio", nullptr},
          {"Discriminacao", "srv_discriminacao"},
          {"CodigoMunicipio", "codmuncp"}});
  ini.Value("ExigibilidadeISS", inteiro("exigibilidadeiss", 0));

  ini.Section("Valores");
  Decimais(ini, r,
           {{"ValorServicos", "valorservicos"},
            {"ValorDeducoes", "valordeducoes"},
            {"ValorPis", "valorpis"},
            {"ValorCofins", "valorcofins"},
            {"ValorInss", "valorinss"},
            {"ValorIr", "valorir"},
            {"ValorCsll", "valorcsll"}});
  ini.Value("IssRetido", valor("valorissretido") > 0 ? 1 : 2);
  Decimais(ini, r,
           {{"ValorIss", "valoriss"},
            {"ValorIssRetido", "valorissretido"},
            {"OutrasRetencoes", "outrasretencoes"},
            {"BaseCalculo", "basecalculo"},
            {"Aliquota", "aliquota", 4},
            {"ValorLiquidoNfse", "valorliquidonfse"},
            {"DescontoIncondicionado", "dscincondicionado"},
            {"DescontoCondicionado", "dsccondicionado"}});
  return ini.Text();
}

void TCommandNFSe::RegistrarAutorizacao(int32_t id, const json::object& answer) {
  const std::string chave = GetStr(answer, "chave_nfse");
  const std::string protocolo = GetStr(answer, "protocolo");
  const std::string xml = GetStr(answer, "xml_nfse");
  TTransactionScope scope(*this);
  // clang-format off
  json::array rows =
      ExecuteQuery(kSqlRegistrarAutorizacao, {"numero_nfse", GetStr(answer, "numero_nfse"), "protocolo", protocolo,
                                              "codigo_verificacao", GetStr(answer, "codigo_verificacao"), "chave_nfse",
                                              chave, "xml_nfse", xml, "id", id, "idemp", CurrentCompanyID});
  // clang-format on
  TFiscalDocumentoIndex index(*this);
  const int64_t indexId = index.BuscarId(TD_NFSE, id, CurrentCompanyID);
  if (indexId > 0 && !rows.empty()) {
    // The row's own number, series, taker and amount: the index keeps
    // showing who the invoice is for once it is authorised.
    const json::object& r = rows.front().as_object();
    TFiscalDocParams p;
    p.Numero = static_cast<int32_t>(JInt(r, "numero", 0));
    p.Serie = static_cast<int32_t>(JInt(r, "serie", 0));
    p.Chave = chave;
    p.Protocolo = protocolo;
    p.NomeCliente = JStr(r, "tomador_razao");
    p.CpfCnpj = DocumentoSemMascara(JStr(r, "tomador_cpfcnpj"));
    p.ValorTotal = JFloat(r, "valorservicos", 0);
    p.StatusFiscal = SF_AUTORIZADO;
    index.Atualizar(indexId, p);
    index.AtualizarXML(indexId, !xml.empty());
  }
  scope.Commit();
}

// The municipality answered with no issued NFS-e. "RPS já informado" after an
// earlier send under this RPS means it holds what it was sent first (`emitida`
// then holds the NFS-e it names and nothing is returned); on a first send it
// is the municipality's refusal, answered.
TServerResponsePtr TCommandNFSe::RpsNaoEmitido(int32_t id, const std::string& ini, bool reenvio, int64_t guardado,
                                               TServerResponse& answer, TMarcaTransmissao& marca,
                                               TServerResponsePtr& reply, json::object& emitida) {
  const std::string chaveRps = ChaveDoRps(ini);
  const bool duplicado =
      RpsJaInformado(answer) && (reenvio || EnviosGuardados(*this, TTipoEnvio::NFSe, id, chaveRps) > 1);
  if (!duplicado) {
    EnvioSemEfeito(*this, guardado);
    CopiarFalha(answer, *reply);
    return std::move(reply);  // refused by the municipality: the mark goes back
  }
  // Recorded only when the RPS sent now is the one sent first.
  const TConferenciaEnvio c = ConferirEnvio(
      *this, TTipoEnvio::NFSe, id, chaveRps, [&] { return ini; }, DigestDaAutoridade(answer.Data));
  if (c.Resultado == TConferencia::Difere) {
    marca.Caducar();
    Logger().Warning(fmt::format("[NFSe] enviar | id={} | RPS já informado, conteúdo a conferir: {}", id, c.Detalhe));
    ExecuteCommand(kSqlConteudoAConferir, {"msg", kConteudoAConferir, "id", id, "idemp", CurrentCompanyID});
    CopiarFalha(answer, *reply);
    return ConteudoAConferir(std::move(reply), "NFS-e", c.Detalhe, "id", id);
  }
  emitida = DadosDaNFSeEmitida(answer);
  if (emitida.empty()) return RpsRetidoPelaPrefeitura(id, answer, marca, std::move(reply));
  return nullptr;
}

TServerResponsePtr TCommandNFSe::ProcessEnviar(const json::object& params) {
  return RunAction("nfse.enviar", "Erro ao enviar NFS-e: ", [&]() -> TServerResponsePtr {
    const int32_t id = GetIntField(params, "id", 0);
    if (id < 1) return Refusal(kMsgIdObrigatorio);
    const TEmissoesEmCurso::TVez vez(EmissoesEmCurso(), fmt::format("{}:{}", CurrentDatabaseName(), id));
    // An issued NFS-e is never sent again: the service would invoice the
    // same service a second time.
    json::array atual = ExecuteQuery(kSqlSituacao, {"id", id, "idemp", CurrentCompanyID});
    if (!atual.empty()) {
      const std::string status = JStr(atual.front().as_object(), "status");
      if (status == SF_AUTORIZADO || status == SF_CANCELADO)
        return Refusal("NFS-e já emitida (situação atual: " + status + ")");
    }

    auto reply = Ok("");
    // The NFS-e is marked in transmission, and the RPS text it sends stored,
    // before the call. A lapsed mark (a call whose outcome is unknown, a
    // server that died during it) is taken over and the stored text goes
    // again as it is: the municipality may hold it under this RPS number, and
    // its answer settles it. The month's settings are applied only to a
    // first send.
    TMarcaTransmissao marca(*this, kMarcaNFSe, id, CurrentCompanyID);
    std::string ini;
    bool reenvio = false;
    int64_t guardado = 0;  // the send kept (fiscal.envio_guardado)
    PagarCaducidade(*this, kMarcaNFSe, id, CurrentCompanyID);
    {
      TTransactionScope scope(*this);
      json::array marcada = ExecuteQuery(SqlTravarMarca(), {"id", id, "idemp", CurrentCompanyID});
      const std::string estado = marcada.empty() ? "" : JStr(marcada.front().as_object(), "transmissao");
      if (estado == "viva")
        return Refusal("NFS-e em transmissão na prefeitura; aguarde o resultado antes de enviar novamente");
      reenvio = !estado.empty();
      if (reenvio) {
        const json::object& linha = marcada.front().as_object();
        ini = JStr(linha, "rps_enviado");
        reply->Data["competencia_tributaria"] = JStr(linha, "competencia");
        reply->Data["aliquota_iss_aplicada"] = JFloat(linha, "aliquota", 0);
      } else {
        if (!AplicarConfiguracaoTributaria(id, *reply)) return reply;
        // The number is fixed before the call and kept whatever the service
        // answers, so a second attempt sends the same RPS.
        LockKey(fmt::format("nfse.numero.{}", CurrentCompanyID));
        ExecuteCommand(kSqlNumerarNaEmissao, {"id", id, "idemp", CurrentCompanyID});
      }
      if (ini.empty()) {
        ini = BuildRpsINI(id);
        if (ini.empty()) return Refusal("Falha ao gerar INI do RPS");
        ExecuteCommand(kSqlGuardarRpsEnviado, {"rps", ini, "id", id, "idemp", CurrentCompanyID});
      }
      if (!marcada.empty()) marca.Tomar(reenvio);
      guardado = GuardarEnvio(*this, TTipoEnvio::NFSe, id, ChaveDoRps(ini), ini);
      scope.Commit();
    }

    json::object body = params;
    JAdd(body, "ini_rps", json::string(ini));
    TTordixChamada chamada;
    TServerResponsePtr answer = ProxyTordix("/nfse/enviar-lote", body, &chamada);
    // The municipality's answer carries no authority code: its word is an
    // issued number or its refusal, and nothing else settles the NFS-e.
    switch (FiscalOutcome(chamada, PalavraDaPrefeitura(*answer) ? 1 : 0)) {
      case TFiscalOutcome::NaoEnviado:
        // Nothing left: the mark goes back, unless it was taken over.
        CopiarFalha(*answer, *reply);
        EnvioSemEfeito(*this, guardado);
        return marca.NaoEnviado(std::move(reply));
      case TFiscalOutcome::Desconhecido: return EnvioSemResultado(id, *answer, marca, std::move(reply));
      case TFiscalOutcome::Respondido: break;
    }
    json::object emitida = answer->Status == TRequestStatus::rsSuccess ? answer->Data : json::object();
    if (answer->Status != TRequestStatus::rsSuccess)
      if (TServerResponsePtr fim = RpsNaoEmitido(id, ini, reenvio, guardado, *answer, marca, reply, emitida))
        return fim;

    marca.Manter();  // the municipality answered: the mark goes with the outcome
    {
      TTransactionScope scope(*this);
      RegistrarAutorizacao(id, emitida);
      marca.Entregar();
      scope.Commit();
    }
    const std::string numeroNFSe = GetStr(emitida, "numero_nfse");
    reply->Message = "NFS-e emitida com sucesso. Número: " + numeroNFSe;
    reply->Data["numero_nfse"] = numeroNFSe;
    reply->Data["protocolo"] = GetStr(emitida, "protocolo");
    reply->Data["codigo_verificacao"] = GetStr(emitida, "codigo_verificacao");
    return reply;
  });
}

}  // namespace velmar
