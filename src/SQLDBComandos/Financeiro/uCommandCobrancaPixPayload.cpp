// Module "cobrancapix": the static BR Code payload, the amount texts and the
// HTML body of a charge e-mail. Pure functions: no database, no state.

#include "SQLDBComandos/Financeiro/uCommandCobrancaPix.h"

#include "Core/uDocumentosBR.h"
#include "Core/uHttpClient.h"
#include "Core/uPlatform.h"
#include "uServerConfig.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

namespace velmar {

namespace {

// A TLV value holds at most 99 bytes (two-digit length).
constexpr size_t kMaxCampo = 99;
// Widths of fields 59 and 60. GerarPixPayload uses the same limit for its emptiness test and for
// the field itself, so a name that passes the test cannot end up without a letter or digit after
// the cut.
constexpr size_t kMaxNome = TCommandCobrancaPix::kMaxNomeEmv;
constexpr size_t kMaxCidade = TCommandCobrancaPix::kMaxCidadeEmv;
constexpr size_t kMaxTxid = 25;
// Its 14 bytes are counted by hand in kMaxChaveBytes, so a change to this text must change that
// sum too.
constexpr const char* kGui = "br.gov.bcb.pix";
// Field 26 holds the GUI (4 + 14 bytes) and the key (4 + key): the key may
// take what is left of the 99 bytes.
constexpr size_t kMaxChaveBytes = kMaxCampo - (4 + 14) - 4;

// ASCII base of the Latin-1 letters U+00C0 to U+00FF.
constexpr std::string_view kBaseLatin1 = "AAAAAAACEEEEIIIIDNOOOOOxOUUUUYTsaaaaaaaceeeeiiiidnooooo/ouuuuyty";

// The txid of the BR Code: letters and digits only.
std::string TxidAlfanumerico(std::string_view txid) {
  // Explicit ASCII ranges keep the result independent of the locale and drop each byte of an
  // accented letter.
  std::string r;
  for (char c : txid)
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) r += c;
  // The cut comes after the filter, so that dropped punctuation does not use up any of the 25
  // places.
  return r.substr(0, kMaxTxid);
}

bool Hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool EmailValido(std::string_view e) {
  const size_t arroba = e.find('@');
  if (e.size() > 77 || arroba == 0 || arroba == std::string_view::npos || e.find('@', arroba + 1) != e.npos)
    return false;
  for (char c : e.substr(0, arroba))
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("._%+-").find(c) == std::string_view::npos)
      return false;
  const std::string_view dominio = e.substr(arroba + 1);
  if (dominio.find('.') == std::string_view::npos) return false;
  // Length of the label being read; it restarts at each dot, so a leading dot or two dots in a row
  // are caught as an empty label.
  size_t rotulo = 0;
  for (char c : dominio) {
    if (c == '.') {
      if (rotulo == 0) return false;
      rotulo = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') {
      ++rotulo;
    } else {
      return false;
    }
  }
  // After the loop this is the length of the last label. A domain ending in a dot leaves 0 and is
  // refused.
  return rotulo >= 2;
}

// Escapes in a single pass, so the '&' of an entity just written is not escaped again. Quotes are
// covered because MontarEmailHTML also puts the result inside a double-quoted attribute.
std::string EscaparHtml(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      // The body is one line.
      case '\r':
      // Each of the two characters gives its own space, so a CR LF pair becomes two spaces.
      case '\n': out += ' '; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// Turns ten-thousandths into cents, rounding halves away from zero: 12349 gives 123, 12350 gives
// 124 and -12350 gives -124. The negative case is mirrored because integer division truncates
// towards zero.
int64_t TCommandCobrancaPix::Centavos(TValor4 valor) {
  return valor >= 0 ? (valor + 50) / 100 : -((-valor + 50) / 100);
}

// Reduces UTF-8 text to printable ASCII: accented Latin letters become one base letter and what
// has no counterpart is dropped, so "São Paulo" gives "Sao Paulo". Since the result is ASCII,
// maxChars is also its limit in bytes, which is what BuildTLV counts.
std::string TCommandCobrancaPix::TextoEmv(std::string_view text, size_t maxChars) {
  std::string r;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the sequence. A stray continuation byte counts as 1 and is
    // then dropped, being above the printable range.
    size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text is taken as one byte, which keeps the read of
    // text[i + 1] within bounds.
    if (i + n > text.size()) n = 1;
    if (n == 1) {
      if (b >= 0x20 && b < 0x7F) r += static_cast<char>(b);
    } else if (n == 2) {
      // Joins five bits of the lead byte with six of the next: "ã" is C3 A3, giving 0xE3, and
      // entry 0x23 of the table is 'a'.
      const unsigned cp = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      if (cp >= 0xC0 && cp <= 0xFF)
        r += kBaseLatin1[cp - 0xC0];
      else if (cp == 0xAA)
        r += 'a';  // ª
      else if (cp == 0xBA)
        r += 'o';  // º
    }
    // Three- and four-byte characters match no branch above, so this step skips them whole.
    i += n;
  }
  return Trim(r).substr(0, maxChars);
}

// Judges the text as the payload would carry it, after conversion and cut. A name of only dashes
// or only emoji therefore counts as having no text, as does an empty one.
bool TCommandCobrancaPix::SemTextoEmv(std::string_view text, size_t maxChars) {
  const std::string emv = TextoEmv(text, maxChars);
  return std::none_of(emv.begin(), emv.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Recognises the kind of key by its shape and returns it in the form the payload carries. A key is
// returned even when it is refused, so the caller must look at erro and not at the result. An
// empty key comes back empty with no error.
std::string TCommandCobrancaPix::NormalizarChavePix(const std::string& chave, std::string& erro) {
  erro.clear();
  const std::string k = Trim(chave);
  if (k.empty()) return k;
  // No other kind of key contains '@', so this test can come first and settles the matter.
  if (k.find('@') != std::string::npos) {
    if (!EmailValido(k)) erro = "Chave PIX inválida: e-mail mal formado";
    return k;
  }
  // Only the leading '+' marks a telephone; a number typed without it goes on to the CPF and CNPJ
  // tests.
  if (k.front() == '+') {
    std::string tel;
    for (char c : k)
      if (c != ' ' && c != '(' && c != ')' && c != '-') tel += c;
    // The search starts after the '+', and the size test refuses a lone '+'. In the condition
    // below the length is tested before tel[3] is read.
    const bool digitos = tel.size() > 1 && tel.find_first_not_of("0123456789", 1) == std::string::npos;
    // +55, an area code 11 to 99 and a number of 8 or 9 digits.
    if (!digitos || tel.compare(0, 3, "+55") != 0 || (tel.size() != 13 && tel.size() != 14) || tel[3] == '0')
      erro = "Chave PIX inválida: telefone deve ser +55 com DDD e número (ex.: +5511987654321)";
    // "+55 (11) 98765-4321" comes back as "+5511987654321", 14 characters; an eight-digit number
    // gives 13.
    return tel;
  }
  // The length is tested first so that the four hyphen positions exist.
  if (k.size() == 36 && k[8] == '-' && k[13] == '-' && k[18] == '-' && k[23] == '-') {
    std::string uuid = ToLower(k);
    for (size_t i = 0; i < uuid.size(); ++i)
      if (i != 8 && i != 13 && i != 18 && i != 23 && !Hex(uuid[i]))
        erro = "Chave PIX inválida: chave aleatória mal formada";
    return uuid;
  }
  // A non-empty result settles the kind before the check digits are tested, so a mistyped CPF gets
  // its own message instead of the general one at the end. The CNPJ branch works the same way.
  if (const std::string cpf = CpfSemMascara(k); !cpf.empty()) {
    if (!CpfValido(cpf)) erro = "Chave PIX inválida: CPF com dígito verificador incorreto";
    return cpf;
  }
  if (const std::string cnpj = CnpjDigitado(k); !cnpj.empty()) {
    if (!CnpjValido(cnpj)) erro = "Chave PIX inválida: CNPJ com dígito verificador incorreto";
    return cnpj;
  }
  erro = "Chave PIX inválida: informe CPF, CNPJ, e-mail, telefone (+55) ou chave aleatória";
  return k;
}

// Writes id, two-digit length and value: "58" with "BR" gives "5802BR". The length is in bytes and
// the format only sets a minimum width, so a value above 99 bytes would print three digits and
// shift everything after it; callers must keep within kMaxCampo.
std::string TCommandCobrancaPix::BuildTLV(std::string_view id, std::string_view value) {
  return fmt::format("{}{:02d}{}", id, value.size(), value);
}

// CRC-16 with polynomial 0x1021 and initial value 0xFFFF, highest bit first and no final
// inversion. The usual test text "123456789" gives 0x29B1.
uint16_t TCommandCobrancaPix::CalcularCRC16(std::string_view text) {
  uint16_t crc = 0xFFFF;
  for (unsigned char b : text) {
    crc ^= static_cast<uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i)
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

std::string TCommandCobrancaPix::ValorPayload(TValor4 valor) {
  const int64_t c = Centavos(valor);
  // The sign is split off before dividing, because -50 / 100 is 0 and would lose it: -50 cents
  // must give "-0.50".
  const int64_t a = c < 0 ? -c : c;
  return fmt::format("{}{}.{:02d}", c < 0 ? "-" : "", a / 100, a % 100);
}

std::string TCommandCobrancaPix::ValorTexto(TValor4 valor) {
  const int64_t c = Centavos(valor);
  const int64_t a = c < 0 ? -c : c;
  const std::string digitos = std::to_string(a / 100);
  std::string inteiro;
  for (size_t i = 0; i < digitos.size(); ++i) {
    // A separator goes in wherever the digits still to come are a multiple of three: "1234567"
    // gets one before the 2 and one before the 5.
    if (i > 0 && (digitos.size() - i) % 3 == 0) inteiro += ',';
    inteiro += digitos[i];
  }
  return fmt::format("{}{}.{:02d}", c < 0 ? "-" : "", inteiro, a % 100);
}

// Favoured id "12", program 7 and month "05/2024" give "PIX12C7052024": the slash is filtered out.
// If the text exceeds 25 characters, the end of the month part is lost first.
std::string TCommandCobrancaPix::MontarTxid(const std::string& idfav, int32_t idProg, const std::string& mesref) {
  return TxidAlfanumerico(fmt::format("PIX{}C{}{}", idfav.empty() ? "0" : idfav, idProg, mesref));
}

// Checks every input that can be refused before building anything, and reports a refusal by
// throwing. The key is written as given, so it must already have the form NormalizarChavePix
// returns.
std::string TCommandCobrancaPix::GerarPixPayload(const std::string& chave, const std::string& nome,
                                                 const std::string& cidade, TValor4 valor, const std::string& txid) {
  // This bound also keeps the unsigned subtraction for livre from wrapping: a key of 77 bytes
  // fills field 26 to exactly 99.
  if (chave.size() > kMaxChaveBytes)
    throw std::runtime_error(fmt::format("Chave PIX com mais de {} bytes não cabe no código PIX", kMaxChaveBytes));
  // A payer's bank refuses a code of 0.00: what rounds to no cent is no charge.
  if (Centavos(valor) <= 0) throw std::runtime_error("Valor da cobrança deve ser maior que zero");
  // A result of MontarTxid passes through unchanged; any other text is filtered here, so the
  // emptiness test must follow.
  const std::string id = TxidAlfanumerico(txid);
  if (id.empty()) throw std::runtime_error("Identificador da cobrança (txid) sem letras ou dígitos");
  // Fields 59 and 60 are mandatory: an empty one makes the whole code unreadable.
  if (SemTextoEmv(nome, kMaxNome)) throw std::runtime_error(kMsgNomeTitularNaoConfigurado);
  if (SemTextoEmv(cidade, kMaxCidade)) throw std::runtime_error(kMsgCidadeNaoConfigurada);

  // Field 26/02 (free text) gets what field 26 has left; left out when
  // nothing of it fits.
  std::string conta = BuildTLV("00", kGui) + BuildTLV("01", chave);
  const size_t livre = kMaxCampo - conta.size();
  // The 4 is the id and length of 02 itself. With a 36-byte random key, conta has 58 bytes and
  // livre is 41, so 37 remain and the whole txid fits.
  if (livre >= 4) conta += BuildTLV("02", std::string_view(id).substr(0, livre - 4));
  const std::string adicional = BuildTLV("05", id);

  std::string p;
  p += BuildTLV("00", "01");
  p += BuildTLV("26", conta);
  p += BuildTLV("52", "0000");
  // 986 is the ISO 4217 number of the Brazilian real.
  p += BuildTLV("53", "986");
  p += BuildTLV("54", ValorPayload(valor));
  p += BuildTLV("58", "BR");
  p += BuildTLV("59", TextoEmv(nome, kMaxNome));
  p += BuildTLV("60", TextoEmv(cidade, kMaxCidade));
  p += BuildTLV("62", adicional);
  // The checksum covers its own id and length, so "6304" must be appended before it is calculated.
  p += "6304";
  // Four digits with leading zeros, because the length just written promises four: 0xA3F becomes
  // "0A3F".
  return p + fmt::format("{:04X}", CalcularCRC16(p));
}

// Only builds the address; the image is fetched by whoever opens it. The encoding matters because
// names hold spaces and a telephone key starts with '+', which a query string may read as a space.
std::string TCommandCobrancaPix::GerarQRCodeURL(const std::string& payload) {
  return TrimBaseUrl(ServicosQRCodeURL) + "/v1/create-qr-code/?size=250x250&data=" + UrlEncode(payload);
}

std::string TCommandCobrancaPix::MontarEmailHTML(const std::string& nomeCliente, const std::string& valorTexto,
                                                 const std::string& vencimento, const std::string& payload,
                                                 const std::string& txid, const std::string& mesTexto) {
  std::string h;
  // The payload appears twice: once in the image address, where encoding can triple it, and once
  // as plain text, hence four times its size.
  h.reserve(4096 + payload.size() * 4);
  h += "<!DOCTYPE html><html lang=\"pt-BR\"><head><meta charset=\"UTF-8\">"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">"
       "<title>Cobrança PIX</title></head>"
       "<body style=\"margin:0;padding:0;background:#f4f4f4;font-family:Arial,Helvetica,sans-serif;\">"
       "<div style=\"max-width:560px;width:560px;margin:24px auto;background:#ffffff;border-radius:8px;"
       "overflow:hidden;border:1px solid #e0e0e0;\">";
  // Header band.
  h += "<div style=\"background:#1a4d8f;color:#ffffff;padding:24px;text-align:center;\">"
       "<h1 style=\"margin:0;font-size:24px;\">Velmar</h1>"
       "<div style=\"font-size:13px;margin-top:4px;\">Daskel T.I.</div></div>";
  // This block stays open until just before the footer; sections added in between share its
  // padding.
  h += "<div style=\"padding:24px;color:#333333;font-size:15px;line-height:1.5;\">";
  h += "<p>Olá, <strong>" + EscaparHtml(nomeCliente) + "</strong>!</p>";
  h += "<p>Sua cobrança referente ao mês <strong>" + EscaparHtml(mesTexto) +
       "</strong> está disponível para pagamento via PIX.</p>";
  // Amount and due date.
  h += "<table role=\"presentation\" cellpadding=\"12\" cellspacing=\"0\" style=\"width:100%;background:#e8f5e9;"
       "border:1px solid #66bb6a;border-radius:6px;margin:16px 0;\"><tr>"
       "<td style=\"text-align:center;\"><div style=\"font-size:12px;color:#2e7d32;\">Valor a pagar</div>"
       "<div style=\"font-size:22px;font-weight:bold;color:#1b5e20;\">R$ " +
       EscaparHtml(valorTexto) +
       "</div></td>"
       "<td style=\"text-align:center;\"><div style=\"font-size:12px;color:#2e7d32;\">Vencimento</div>"
       "<div style=\"font-size:22px;font-weight:bold;color:#1b5e20;\">" +
       EscaparHtml(vencimento) + "</div></td></tr></table>";
  // QR image.
  h += "<p style=\"text-align:center;font-weight:bold;\">Escaneie o QR Code para pagar</p>"
       "<div style=\"text-align:center;\"><img src=\"" +
       EscaparHtml(GerarQRCodeURL(payload)) +
       "\" alt=\"QR Code PIX\" width=\"220\" height=\"220\" style=\"width:220px;height:220px;\"/></div>";
  // Copy and paste.
  h += "<p style=\"margin-top:20px;\">Ou use o código copia e cola:</p>"
       "<div style=\"background:#f0f0f0;border:1px solid #dddddd;border-radius:4px;padding:12px;"
       "font-family:'Courier New',Courier,monospace;font-size:12px;word-break:break-all;\">" +
       EscaparHtml(payload) + "</div>";
  h += "<p style=\"font-size:12px;color:#777777;\">Referência: " + EscaparHtml(txid) + "</p>";
  // How to pay.
  h += "<div style=\"background:#fff8e1;border:1px solid #ffca28;border-radius:6px;padding:12px;font-size:13px;"
       "margin-top:16px;\"><strong>ℹ Como pagar:</strong><br/>"
       "Abra o app do seu banco → PIX → Ler QR Code ou Copia e Cola → Cole o código acima.</div>";
  h += "</div>";
  // Footer.
  h += "<div style=\"background:#fafafa;padding:16px;text-align:center;font-size:11px;color:#999999;\">"
       "Este é um email automático gerado pelo sistema Velmar · Daskel T.I.<br/>"
       "Dúvidas? Entre em contato com seu atendente.</div>";
  // Closes the outer card opened at the top, then the document.
  h += "</div></body></html>";
  return h;
}

}  // namespace velmar
