#pragma once
// Module "cobrancapix": recurring monthly charges of customers
// (financeiro.tb_cobranca_prog) sent by e-mail with a static PIX
// copy-and-paste code and the address of its QR image. A run sends each
// active programme's charge of a reference month once; a history row per
// programme and month (financeiro.tb_cobranca_pix) records what was sent or
// why not, and one history row can be sent again on demand. The server
// never learns whether a charge was paid.
//
// Every command works on the programmes of the session company (history
// rows through their programme); a run sends with that company's PIX key
// and SMTP account. Sends run curl (uEnvioEmail), so the module runs on the
// outside-call pool.
//
// The PIX code is a static BR Code built here, without any payment
// provider: TLV fields ("id" + two-digit byte length + value), nested in
// fields 26 and 62, closed by field 63 holding a CRC-16/CCITT-FALSE.

#include "SQLDBComandos/Sistema/uEnvioEmail.h"
#include "SQLDBComandos/uCommandBase.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmar {

// Money with four decimals, in ten-thousandths (12.5 is 125000).
using TValor4 = int64_t;

// A charge's refusal while the settings give the code no name or city.
inline constexpr const char* kMsgNomeTitularNaoConfigurado =
    "Nome do titular PIX não configurado. Configure em config.pix_configuracao.";
inline constexpr const char* kMsgCidadeNaoConfigurada =
    "Cidade do PIX não configurada. Configure em config.pix_configuracao.";

class TCommandCobrancaPix : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  // ---- BR Code (pure) --------------------------------------------------------
  // Most characters of the receiver's name (field 59) and city (field 60).
  static constexpr size_t kMaxNomeEmv = 25;
  static constexpr size_t kMaxCidadeEmv = 15;
  // id + byte length of the value ("%2.2d") + value.
  static std::string BuildTLV(std::string_view id, std::string_view value);
  // The complete static payload. Name and city are written in the EMV
  // character set (accents transliterated to ASCII, other characters
  // dropped) and cut to 25 and 15 characters; the txid keeps its letters and
  // digits, at most 25; field 26/02 is cut (or left out) so that field 26
  // stays within 99 bytes. Raises for an amount that rounds to no cent, a
  // txid without letters or digits, a key over 77 bytes and a name or city
  // without letters or digits.
  static std::string GerarPixPayload(const std::string& chave, const std::string& nome, const std::string& cidade,
                                     TValor4 valor, const std::string& txid);
  // Printable ASCII of `text` (accented Latin letters by their base letter),
  // trimmed and cut to `maxChars`.
  static std::string TextoEmv(std::string_view text, size_t maxChars);
  // True when TextoEmv(text, maxChars) holds no letter or digit (blank, emoji
  // or symbols only): a name or city payers' apps refuse.
  static bool SemTextoEmv(std::string_view text, size_t maxChars);
  // The PIX key as it is stored and sent: a CPF or CNPJ without its mask, an
  // e-mail, a telephone "+55" with area code and number, or a random key
  // (UUID, lower case). Empty `erro` when the key is one of them; an empty
  // key is accepted as "not configured".
  static std::string NormalizarChavePix(const std::string& chave, std::string& erro);
  // Cents of an amount, rounded half away from zero.
  static int64_t Centavos(TValor4 valor);
  static uint16_t CalcularCRC16(std::string_view text);

  // ---- Charge e-mail (pure) ----------------------------------------------------
  // Address of a QR image of the payload at the configured image service.
  static std::string GerarQRCodeURL(const std::string& payload);
  // One-line HTML document; every inserted value is HTML-escaped.
  static std::string MontarEmailHTML(const std::string& nomeCliente, const std::string& valorTexto,
                                     const std::string& vencimento, const std::string& payload, const std::string& txid,
                                     const std::string& mesTexto);
  // "0.00" (payload) and "#,##0.00" (texts): "." decimal, "," thousands,
  // rounded half away from zero to cents.
  static std::string ValorPayload(TValor4 valor);
  static std::string ValorTexto(TValor4 valor);
  // "PIX" + customer + "C" + programme + reference month, letters and digits
  // only, cut to 25 characters.
  static std::string MontarTxid(const std::string& idfav, int32_t idProg, const std::string& mesref);

 private:
  // Programmes (uCommandCobrancaPix.cpp).
  TServerResponsePtr Listar(const json::object& params);
  TServerResponsePtr Obter(const json::object& params);
  TServerResponsePtr Novo(const json::object& params);
  TServerResponsePtr Alterar(const json::object& params);
  TServerResponsePtr Ativar(const json::object& params);
  TServerResponsePtr Desativar(const json::object& params);
  TServerResponsePtr MudarAtivo(const json::object& params, bool ativo);

  TServerResponsePtr Excluir(const json::object& params);
  TServerResponsePtr BuscarCliente(const json::object& params);
  // Runs, history and resends (uCommandCobrancaPixEnvio.cpp).
  TServerResponsePtr Processar(const json::object& params);
  TServerResponsePtr Historico(const json::object& params);
  TServerResponsePtr Reenviar(const json::object& params);
  TServerResponsePtr ExcluirHistorico(const json::object& params);

  // The settings of a company; a failing read is logged and gives the
  // defaults.
  TConfigPix ObterConfigPix(int32_t idemp);
  TConfigSMTP ObterConfigSMTP(int32_t idemp);
  // Writes the message file and runs curl; true when curl ended with 0.
  // Never raises.
  bool EnviarEmail(const std::string& destino, const std::string& nomeDestino, const std::string& assunto,
                   const std::string& html, const TConfigSMTP& smtp);
};

}  // namespace velmar
