// Staged fiscal emission of an order ("pedido.gerardocumento"): the NF-e or
// NFC-e draft (ProcessGerarNFe, an editable draft of the order reused), then
// signing and transmission by the NF-e service, each stage recorded in
// the emission queue nfe.documento_fiscal_fila that the NF-e console reads.
// The reply carries the outcome and the stages passed, also on failure.
//
// The queue is best effort: a row that cannot be written or updated is only
// logged, and the emission goes on without it. The request runs on the
// outside-call pool (the module table lists the command): signing and
// transmitting wait for the fiscal service.

#include "SQLDBComandos/Comercial/uCommandPedidoVenda.h"

#include "Core/uJson.h"
#include "SQLDBComandos/Fiscal/uServicoNFe.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace velmar {

namespace {

const char* const kSqlCriarEntradaFila =
    "INSERT INTO nfe.documento_fiscal_fila (idemp, idpedido, modelo, status, inicio, tentativas)"
    " VALUES (:idemp, :idpedido, :modelo, 'PENDENTE', now(), 0)"
    " RETURNING id";

// Every update counts one attempt; the end time only with a final status;
// document, key, protocol and status code only when known.
const char* const kSqlAtualizarFila =
    "UPDATE nfe.documento_fiscal_fila"
    " SET status = CAST(:status AS varchar), mensagem = :mensagem, tentativas = COALESCE(tentativas, 0) + 1,"
    " fim = CASE WHEN CAST(:status AS varchar) IN ('AUTORIZADO', 'ERRO') THEN now() ELSE fim END,"
    " iddocumento = CASE WHEN :iddocumento > 0 THEN :iddocumento ELSE iddocumento END,"
    " chave = COALESCE(NULLIF(CAST(:chave AS varchar), ''), chave),"
    " protocolo = COALESCE(NULLIF(CAST(:protocolo AS text), ''), protocolo),"
    " cstat = CASE WHEN :cstat > 0 THEN :cstat ELSE cstat END"
    " WHERE id = :id";

// An order that already has an authorised document of the model is not emitted again.
const char* const kSqlDocumentoAutorizado =
    "SELECT COUNT(*)"
    " FROM nfe.nfe"
    " WHERE idemp = :idemp AND idvnd = :codvnd AND mod = CAST(:mod AS varchar)"
    " AND COALESCE(status, 'A') <> 'L' AND situacao = 'Autorizada'";

// What the reply tells of one emission, whatever stage it reached.
struct TEmissao {
  int32_t Modelo = 0;
  int32_t IdDocumento = 0;
  int32_t Numero = 0;
  int32_t Serie = 0;
  std::string Chave;
  std::string Protocolo;
  std::string StatusDoc = "EM_DIGITACAO";
  int32_t CStat = 0;
  std::string Mensagem;
  int32_t IdFila = 0;
  json::array Etapas;

  void AddEtapa(const char* etapa, const char* status, const std::string& mensagem) {
    json::object e;
    JAdd(e, "etapa", etapa);
    JAdd(e, "status", status);
    JAdd(e, "mensagem", json::string(mensagem));
    Etapas.push_back(std::move(e));
  }

  TServerResponsePtr FinalizarResultado(TRequestStatus status, std::string message, bool success) {
    json::object data;
    JAdd(data, "success", success);
    JAdd(data, "modelo", Modelo);
    JAdd(data, "iddocumento", IdDocumento);
    JAdd(data, "numero", Numero);
    JAdd(data, "serie", Serie);
    JAdd(data, "chave", json::string(Chave));
    JAdd(data, "protocolo", json::string(Protocolo));
    JAdd(data, "status_doc", json::string(StatusDoc));
    JAdd(data, "cstat", CStat);
    JAdd(data, "mensagem", json::string(Mensagem));
    JAdd(data, "id_fila", IdFila);
    JAdd(data, "etapas", std::move(Etapas));
    return Reply(status, std::move(message), std::move(data));
  }
};

}  // namespace

TServerResponsePtr TCommandPedidoVenda::ProcessGerarDocumento(const json::object& params) {
  return RunAction("pedido.gerardocumento", "Erro ao gerar documento fiscal: ", [&]() -> TServerResponsePtr {
    const int32_t codvnd = ParamInt(params, "codvnd");
    if (codvnd <= 0) return Refusal("codvnd é obrigatório");
    const int32_t modelo = ParamInt(params, "modelo", 55);
    if (modelo != 55 && modelo != 65)
      return Refusal(fmt::format("Modelo {} não suportado — use 55 (NF-e) ou 65 (NFC-e)", modelo));
    // A second click would otherwise issue a second invoice for the same sale.
    if (ExecuteScalar(kSqlDocumentoAutorizado,
                      {"idemp", CurrentCompanyID, "codvnd", codvnd, "mod", std::to_string(modelo)})
            .AsInt64() > 0)
      return Refusal(modelo == 65 ? "Este pedido já possui NFC-e autorizada pela SEFAZ"
                                  : "Este pedido já possui NF-e autorizada pela SEFAZ");
    return EmitirDocumentoFiscal(codvnd, modelo, 0);
  });
}

TServerResponsePtr TCommandPedidoVenda::EmitirDocumentoFiscal(int32_t codvnd, int32_t modelo, int32_t codos) {
  TEmissao em;
  em.Modelo = modelo;
  em.IdFila = CriarEntradaFila(codvnd, modelo);
  Logger().Info(fmt::format("[Motor] Emissão iniciada | pedido={} modelo={} fila={}", codvnd, modelo, em.IdFila));
  return RunActionAnswering(
      [&]() -> TServerResponsePtr {
        AtualizarFila(em.IdFila, "GERANDO_XML", "Gerando documento a partir do pedido");

        json::object preparo;
        if (codos > 0)
          JAdd(preparo, "idos", codos);
        else
          JAdd(preparo, "codvnd", codvnd);
        JAdd(preparo, "modelo", modelo);
        TServerResponsePtr rascunho = ProcessGerarNFe(preparo);
        if (rascunho->Status != TRequestStatus::rsSuccess) {
          AtualizarFila(em.IdFila, "ERRO", rascunho->Message);
          em.AddEtapa("GERANDO_XML", "erro", rascunho->Message);
          em.Mensagem = rascunho->Message;
          return em.FinalizarResultado(TRequestStatus::rsError, rascunho->Message, false);
        }
        em.IdDocumento = static_cast<int32_t>(JInt(rascunho->Data, "nfe_id"));
        em.Numero = static_cast<int32_t>(JInt(rascunho->Data, "nnf"));
        em.Serie = static_cast<int32_t>(JInt(rascunho->Data, "serie", 1));
        AtualizarFila(em.IdFila, "GERANDO_XML", rascunho->Message, em.IdDocumento);
        em.AddEtapa("GERANDO_XML", "ok", rascunho->Message);

        TServicoNFe nfe(*this);

        AtualizarFila(em.IdFila, "ASSINANDO", "Assinando documento com certificado digital");
        em.AddEtapa("ASSINANDO", "em_andamento", "Assinando...");
        TServerResponsePtr assinatura = nfe.Assinar(em.IdDocumento, modelo);
        if (assinatura->Status != TRequestStatus::rsSuccess) {
          AtualizarFila(em.IdFila, "ERRO", "Assinatura falhou: " + assinatura->Message, em.IdDocumento);
          em.AddEtapa("ASSINANDO", "erro", assinatura->Message);
          em.Mensagem = assinatura->Message;
          return em.FinalizarResultado(TRequestStatus::rsError, assinatura->Message, false);
        }
        em.AddEtapa("ASSINANDO", "ok", "Documento assinado com sucesso");

        AtualizarFila(em.IdFila, "TRANSMITINDO", "Transmitindo à SEFAZ");
        em.AddEtapa("TRANSMITINDO", "em_andamento", "Enviando à SEFAZ...");
        TServerResponsePtr envio = nfe.Transmitir(em.IdDocumento, modelo);
        em.CStat = GetIntField(envio->Data, "cStat", 0);
        em.Chave = JStr(envio->Data, "chNFe");
        em.Protocolo = JStr(envio->Data, "nProt");
        const std::string motivo = JHas(envio->Data, "xMotivo") ? JStr(envio->Data, "xMotivo") : envio->Message;
        em.Mensagem = motivo;

        TServerResponsePtr reply;
        if (envio->Status != TRequestStatus::rsSuccess) {
          AtualizarFila(em.IdFila, "ERRO", "Transmissão falhou: " + motivo, em.IdDocumento, em.Chave, em.Protocolo,
                        em.CStat);
          em.AddEtapa("TRANSMITINDO", "erro", motivo);
          return em.FinalizarResultado(TRequestStatus::rsError, motivo, false);
        }
        em.AddEtapa("TRANSMITINDO", "ok", "Transmitido à SEFAZ");
        if (em.CStat == 100 || em.CStat == 150) {
          em.StatusDoc = "AUTORIZADA";
          AtualizarFila(em.IdFila, "AUTORIZADO", fmt::format("Autorizado | nProt={} cStat={}", em.Protocolo, em.CStat),
                        em.IdDocumento, em.Chave, em.Protocolo, em.CStat);
          em.AddEtapa("AUTORIZADO", "ok", motivo);
          reply = em.FinalizarResultado(
              TRequestStatus::rsSuccess,
              fmt::format("Documento {} autorizado | nro {}", modelo == 65 ? "NFC-e" : "NF-e", em.Numero), true);
        } else {
          em.StatusDoc = "REJEITADA";
          AtualizarFila(em.IdFila, "ERRO", fmt::format("Rejeitado | cStat={} | {}", em.CStat, motivo), em.IdDocumento,
                        em.Chave, em.Protocolo, em.CStat);
          em.AddEtapa("REJEITADO", "erro", motivo);
          reply = em.FinalizarResultado(TRequestStatus::rsError, fmt::format("[cStat={}] {}", em.CStat, motivo), false);
        }
        LogAudit("pedido.gerardocumento", json::object());
        return reply;
      },
      // A fault ends the emission as a failed result: its stages and queue row say where it stopped.
      [&](const std::exception& e) -> TServerResponsePtr {
        // The queue row and the stages are read by clients: the driver's text stays in the log.
        const std::string texto = TextoParaCliente(e);
        AtualizarFila(em.IdFila, "ERRO", texto, em.IdDocumento);
        em.AddEtapa("ERRO", "erro", texto);
        em.Mensagem = texto;
        LogError("pedido.gerardocumento", e);
        return em.FinalizarResultado(TRequestStatus::rsError, "Erro no motor fiscal: " + texto, false);
      });
}

int32_t TCommandPedidoVenda::CriarEntradaFila(int32_t codvnd, int32_t modelo) {
  try {
    return ExecuteScalar(kSqlCriarEntradaFila, {"idemp", CurrentCompanyID, "idpedido", codvnd, "modelo", modelo})
        .AsInt(0);
  } catch (const std::exception& e) {
    Logger().Warning(fmt::format("[Fila] Falha ao criar entrada | pedido={} | {}", codvnd, e.what()));
    return 0;
  }
}

void TCommandPedidoVenda::AtualizarFila(int32_t idFila, const std::string& status, const std::string& mensagem,
                                        int32_t idDocumento, const std::string& chave, const std::string& protocolo,
                                        int32_t cstat) {
  if (idFila <= 0) return;
  try {
    // clang-format off
    ExecuteCommand(kSqlAtualizarFila, {"status", status, "mensagem", mensagem, "iddocumento", idDocumento, "chave",
                                       chave, "protocolo", protocolo, "cstat", cstat, "id", idFila});
    // clang-format on
  } catch (const std::exception& e) {
    Logger().Warning(fmt::format("[Fila] Falha ao atualizar id={} | {}", idFila, e.what()));
  }
}

}  // namespace velmar
