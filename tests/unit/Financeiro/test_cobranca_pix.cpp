// The static PIX BR Code payload, the amount texts and the charge e-mail body
// of module "cobrancapix"; the message files and curl command line of the
// e-mail sends; the password rule of "pixconfig".

#include "SQLDBComandos/Financeiro/uCommandCobrancaPix.h"
#include "SQLDBComandos/Financeiro/uCommandPixConfig.h"
#include "SQLDBComandos/Sistema/uEnvioEmail.h"
#include "SQLDBComandos/uCommandRegistry.h"
#include "test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace velmar {
namespace {

using Pix = TCommandCobrancaPix;
namespace fs = std::filesystem;

// The TLV fields of a payload (or of a template's value), in order.
std::vector<std::pair<std::string, std::string>> Campos(const std::string& s) {
  // Walks the text as two characters of id, two decimal digits of length, then the value:
  // "0503ABC" gives id 05, length 3, value ABC, and i moves on by 7. Nested templates such as
  // field 26 are read by calling this again on their value.
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i < s.size()) {
    EXPECT_LE(i + 4, s.size()) << s;
    const std::string id = s.substr(i, 2);
    const size_t len = std::stoul(s.substr(i + 2, 2));
    out.emplace_back(id, s.substr(i + 4, len));
    i += 4 + len;
  }
  // substr clips a value that runs past the end without complaint, so a length that is too long
  // shows up only here, as i overshooting the size.
  EXPECT_EQ(i, s.size()) << s;
  return out;
}

// A repeated id keeps its last value, so order and duplicates have to be checked through Campos
// instead.
std::map<std::string, std::string> Mapa(const std::string& s) {
  std::map<std::string, std::string> m;
  for (auto& [id, v] : Campos(s)) m[id] = v;
  return m;
}

// The message a call raises; "" when it raises nothing.
template <class F>
std::string Raised(F f) {
  // Only exceptions derived from std::exception are turned into text; another type passes through
  // and fails the test. An exception with an empty message would look the same as none.
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// ---- BR Code -------------------------------------------------------------------

TEST(PixBrCode, BuildTLVCountsBytes) {
  // The length is two decimal digits, so 99 bytes is the longest value a field can hold. An empty
  // value still produces its id and "00".
  struct Case {
    const char* id;
    std::string value;
    std::string expected;
  } cases[] = {
      {"05", "ABC", "0503ABC"},
      {"05", "", "0500"},
      {"59", "José", "5905José"},  // "é" is two bytes
      {"26", std::string(99, 'x'), "2699" + std::string(99, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(Pix::BuildTLV(c.id, c.value), c.expected) << c.value;
}

// The initial register is 0xFFFF, which is why empty text returns 0xFFFF. The manual's text ends
// in "6304" because the checksum also covers the id and length of its own field.
TEST(PixBrCode, Crc16CcittFalse) {
  struct Case {
    std::string text;
    uint16_t crc;
  } cases[] = {
      {"123456789", 0x29B1},
      {"", 0xFFFF},
      // The static example of the central bank's BR Code manual, closed by 1D3D.
      {"00020126580014br.gov.bcb.pix0136123e4567-e12b-12d1-a456-4266554400005204000053039865802BR5913Fulano de "
       "Tal6008BRASILIA62070503***6304",
       0x1D3D},
  };
  for (const Case& c : cases) EXPECT_EQ(Pix::CalcularCRC16(c.text), c.crc) << c.text;
}

// The amount is in ten-thousandths, so 12345000 is written as 1234.50. Field 26 declares 65 bytes:
// 18 for the fixed domain, 4 + 24 for the key and 4 + 15 for the txid.
TEST(PixBrCode, PayloadMatchesReference) {
  // Built field by field by a separate implementation.
  EXPECT_EQ(Pix::GerarPixPayload("financeiro@velmar.com.br", "Velmar Demonstracao Ltda", "Sao Paulo", 12345000,
                                 "PIX123C45032026"),
            "00020126650014br.gov.bcb.pix0124financeiro@velmar.com.br0215PIX123C450320265204000053039865407"
            "1234.505802BR5924Velmar Demonstracao Ltda6009Sao Paulo62190515PIX123C4503202663044F20");
}

TEST(PixBrCode, FieldsOrderCutsAndOwnCrc) {
  // Inputs come first, then the values expected in fields 59, 60, 54 and 26/02. The amount counts
  // ten-thousandths: 125000 is 12.50, and 10050 (1.005) rounds half up to 1.01.
  struct Case {
    const char* name;
    std::string chave, nome, cidade;
    TValor4 valor;
    std::string txid;
    // Name and city are reduced to plain characters before the cut to 25 and 15: "™" and the tab
    // vanish, "º" becomes "o", and the space left at the end of "Brasília ☀" is trimmed. In the
    // long-key row field 26 would need 18 + 53 + 29 = 100 bytes, so 26/02 loses one character.
    std::string nome59, cidade60, valor54, txid2602;
  } cases[] = {
      {"plain cuts", "chave@x.com", std::string(30, 'N'), std::string(20, 'C'), 125000, "PIX1C2032026",
       std::string(25, 'N'), std::string(15, 'C'), "12.50", "PIX1C2032026"},
      {"half a cent rounds up", "k", "Nome", "Cidade", 50, "T", "Nome", "Cidade", "0.01", "T"},
      {"rounded half up", "k", "Nome", "Cidade", 10050, "T", "Nome", "Cidade", "1.01", "T"},
      // Accents become their ASCII letters, then the cut counts characters.
      {"accented name and city", "k", "José da Conceição Comércio Ltda", "São João d'Aliança", 10000, "T",
       "Jose da Conceicao Comerci", "Sao Joao d'Alia", "1.00", "T"},
      {"outside the EMV set", "k", "Ação™ Ñandú\tº1", "Brasília ☀", 10000, "T", "Acao Nanduo1", "Brasilia", "1.00",
       "T"},
      // Only letters and digits stay in the txid, at most 25 of them.
      {"txid of a free-text reference", "k", "N", "C", 10000, "PIX12/3C4-03/2026 ref. ação 99999", "N", "C", "1.00",
       "PIX123C4032026refao99999"},
      // A 49-byte key and a 25-character id would make field 26 100 bytes long.
      {"long key shortens 26/02", std::string(49, 'k'), "N", "C", 10000, std::string(25, 't'), "N", "C", "1.00",
       std::string(25 - 1, 't')},
  };
  for (const Case& c : cases) {
    const std::string p = Pix::GerarPixPayload(c.chave, c.nome, c.cidade, c.valor, c.txid);
    // Fatal on purpose: the two subtractions of 4 below would wrap around on a shorter payload.
    ASSERT_GE(p.size(), 8u) << c.name;
    // Everything but the four checksum digits. It still ends in "6304", the id and length of the
    // checksum field, and the checksum is taken over those too.
    const std::string corpo = p.substr(0, p.size() - 4);
    EXPECT_EQ(corpo.substr(corpo.size() - 4), "6304") << c.name;
    // The checksum is four uppercase hex digits with leading zeros, so the field keeps its
    // declared length of 4 even for a small value.
    EXPECT_EQ(p.substr(p.size() - 4), fmt::format("{:04X}", Pix::CalcularCRC16(corpo))) << c.name;

    std::vector<std::string> ids;
    for (auto& [id, v] : Campos(p)) ids.push_back(id);
    // Compares the whole list, so a missing, extra, repeated or moved field fails here before the
    // values are looked at.
    EXPECT_EQ(ids, (std::vector<std::string>{"00", "26", "52", "53", "54", "58", "59", "60", "62", "63"})) << c.name;
    // Not const because operator[] is used below; an absent id reads as "" and fails its
    // comparison instead of throwing.
    auto m = Mapa(p);
    EXPECT_EQ(m["00"], "01");
    EXPECT_EQ(m["52"], "0000");
    EXPECT_EQ(m["53"], "986");
    EXPECT_EQ(m["58"], "BR");
    EXPECT_EQ(m["54"], c.valor54) << c.name;
    EXPECT_EQ(m["59"], c.nome59) << c.name;
    EXPECT_EQ(m["60"], c.cidade60) << c.name;
    EXPECT_LE(m["26"].size(), 99u) << c.name;
    // Field 26 is a template whose value is again a run of fields: the fixed domain in 00, the key
    // in 01 and the txid in 02.
    auto conta = Mapa(m["26"]);
    EXPECT_EQ(conta["00"], "br.gov.bcb.pix");
    EXPECT_EQ(conta["01"], c.chave) << c.name;
    EXPECT_EQ(conta["02"], c.txid2602) << c.name;
    // The txid is filtered, not transliterated: with the default C locale the bytes of "ç" and "ã"
    // are not alphanumeric, so "ação" leaves "ao", whereas in a name it would give "acao".
    std::string txid62;
    for (char ch : c.txid)
      if (std::isalnum(static_cast<unsigned char>(ch))) txid62 += ch;
    // Field 62/05 carries up to 25 characters whatever the key's length. With the 49-byte key it
    // keeps all 25 while 26/02 has 24, so the two ids may differ.
    EXPECT_EQ(Mapa(m["62"])["05"], txid62.substr(0, 25)) << c.name;
  }
}

TEST(PixBrCode, KeyLimit) {
  // 77 bytes fill field 26 to 99 bytes: 26/02 has no room and is left out.
  const std::string p = Pix::GerarPixPayload(std::string(77, 'k'), "N", "C", 10000, "PIX1C1032026");
  // The fixed domain takes 4 + 14 bytes and the key 4 + 77, which makes exactly 99. A 78-byte key
  // would need 100, and since a key cannot be shortened the call throws.
  const auto conta = Campos(Mapa(p)["26"]);
  ASSERT_EQ(conta.size(), 2u);
  EXPECT_EQ(Mapa(p)["26"].size(), 99u);
  EXPECT_THROW(Pix::GerarPixPayload(std::string(78, 'k'), "N", "C", 10000, "T"), std::runtime_error);
}

TEST(PixBrCode, RefusesWhatNoBankPays) {
  // Amounts are refused by their rounded value: 49 is 0.0049 and rounds to 0.00, while 50 is the
  // smallest amount that yields 0.01.
  for (TValor4 valor : {TValor4{0}, TValor4{40}, TValor4{49}, TValor4{-10000}})
    EXPECT_EQ(Raised([&] { Pix::GerarPixPayload("k", "N", "C", valor, "T"); }),
              "Valor da cobrança deve ser maior que zero")
        << valor;
  EXPECT_EQ(Raised([] { Pix::GerarPixPayload("k", "N", "C", 10000, "/-/ çã"); }),
            "Identificador da cobrança (txid) sem letras ou dígitos");
  // Fields 59 and 60 are mandatory: a name or city without a letter or digit makes no code.
  for (const char* vazio : {"", "   ", "\U0001F600\U0001F389", "- . -", "\u2122\u2600"}) {
    // The check applies to what is left after the text is reduced, so blanks, emoji, punctuation
    // and "™" count as empty just like "". The name and the city each have their own message.
    EXPECT_EQ(Raised([&] { Pix::GerarPixPayload("k", vazio, "C", 10000, "T"); }), kMsgNomeTitularNaoConfigurado)
        << vazio;
    EXPECT_EQ(Raised([&] { Pix::GerarPixPayload("k", "N", vazio, 10000, "T"); }), kMsgCidadeNaoConfigurada) << vazio;
  }
}

TEST(PixBrCode, KeyCheckedByItsKind) {
  // The stored form is returned even when an error is reported, as with "52998224724". Punctuation
  // is dropped from CPF, CNPJ and telephone, a CNPJ's letters become uppercase and a random key's
  // lowercase. A blank key gives "" and no error.
  struct Case {
    const char* chave;
    const char* stored;
    const char* erro;
  } cases[] = {
      {"529.982.247-25", "52998224725", ""},
      {"52998224724", "52998224724", "Chave PIX inválida: CPF com dígito verificador incorreto"},
      {"11.222.333/0001-81", "11222333000181", ""},
      {"12.ABC.345/01DE-35", "12ABC34501DE35", ""},
      {"12.abc.345/01de-35", "12ABC34501DE35", ""},
      {"11222333000182", "11222333000182", "Chave PIX inválida: CNPJ com dígito verificador incorreto"},
      {" financeiro@velmar.com.br ", "financeiro@velmar.com.br", ""},
      {"financeiro@velmar", "financeiro@velmar", "Chave PIX inválida: e-mail mal formado"},
      {"a@b@c.com", "a@b@c.com", "Chave PIX inválida: e-mail mal formado"},
      {"+55 (11) 98765-4321", "+5511987654321", ""},
      {"+551133334444", "+551133334444", ""},
      {"+5411987654321", "+5411987654321",
       "Chave PIX inválida: telefone deve ser +55 com DDD e número (ex.: +5511987654321)"},
      {"+55119876", "+55119876", "Chave PIX inválida: telefone deve ser +55 com DDD e número (ex.: +5511987654321)"},
      {"123E4567-E89B-12D3-A456-426614174000", "123e4567-e89b-12d3-a456-426614174000", ""},
      {"123e4567-e89b-12d3-a456-42661417400g", "123e4567-e89b-12d3-a456-42661417400g",
       "Chave PIX inválida: chave aleatória mal formada"},
      {"11987654321x", "11987654321x",
       "Chave PIX inválida: informe CPF, CNPJ, e-mail, telefone (+55) ou chave aleatória"},
      {"  ", "", ""},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that a message from one key cannot be read as the result of the
    // next.
    std::string erro;
    EXPECT_EQ(Pix::NormalizarChavePix(c.chave, erro), c.stored) << c.chave;
    EXPECT_EQ(erro, c.erro) << c.chave;
  }
}

TEST(PixBrCode, TransactionId) {
  // The id is "PIX", idfav, "C", prog and mesref joined, with separators dropped and an empty
  // idfav written as 0. The total is cut at 25 characters: in the third row 3 + 13 + 1 + 6 leaves
  // room for two more, so "032026" is reduced to "03".
  struct Case {
    std::string idfav;
    int32_t prog;
    std::string mesref, expected;
  } cases[] = {
      {"123", 45, "032026", "PIX123C45032026"},
      {"", 7, "122025", "PIX0C7122025"},
      {"1234567890123", 987654, "032026", "PIX1234567890123C98765403"},
      {"12/3", 4, "03/2026", "PIX123C4032026"},
  };
  for (const Case& c : cases) EXPECT_EQ(Pix::MontarTxid(c.idfav, c.prog, c.mesref), c.expected) << c.idfav;
}

// ---- amounts and e-mail body -------------------------------------------------------

TEST(PixEmail, AmountTexts) {
  // Both texts round to cents in the same way and differ only in the thousands commas, which the
  // payload must not have. 9999950 is 999.995, so it rounds up to 1000.00 and is shown as
  // 1,000.00. Zero and negative amounts are formatted here, though GerarPixPayload refuses them.
  struct Case {
    TValor4 valor;
    const char* payload;
    const char* texto;
  } cases[] = {
      {0, "0.00", "0.00"},
      {125000, "12.50", "12.50"},
      {49, "0.00", "0.00"},
      {50, "0.01", "0.01"},
      {9999950, "1000.00", "1,000.00"},
      {12345678912, "1234567.89", "1,234,567.89"},
      {-12345000, "-1234.50", "-1,234.50"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Pix::ValorPayload(c.valor), c.payload) << c.valor;
    EXPECT_EQ(Pix::ValorTexto(c.valor), c.texto) << c.valor;
  }
}

TEST(PixEmail, QrAddressEncodesPayload) {
  // Letters, digits and "-._~" stay as they are and every other byte is percent-encoded: a space
  // is %20, not "+", and "é" becomes two escapes, one for each UTF-8 byte.
  const std::string url = Pix::GerarQRCodeURL("a b*c-._~Z9/é");
  EXPECT_EQ(url, "https://api.qrserver.com/v1/create-qr-code/?size=250x250&data=a%20b%2Ac-._~Z9%2F%C3%A9");
}

TEST(PixEmail, BodyEscapesValuesAndIsOneLine) {
  const std::string html =
      Pix::MontarEmailHTML("Ana <b>\"&\r\nCia", "1,234.50", "10/03/2026", "000201&x", "PIX1C2032026", "03/2026");
  // Line breaks inside values are replaced, not removed: the CR and the LF in the name become one
  // space each, hence the two spaces before "Cia" below.
  EXPECT_EQ(html.find('\n'), std::string::npos);
  EXPECT_EQ(html.find('\r'), std::string::npos);
  EXPECT_NE(html.find("Olá, <strong>Ana &lt;b&gt;&quot;&amp;  Cia</strong>!"), std::string::npos) << html;
  // This holds only while the template itself uses <strong> and not <b>.
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  // The payload appears twice with different escaping. Inside the image address its "&" is %26
  // while the address's own separator is &amp;, and in the copyable text it is &amp;.
  for (const char* part :
       {"<!DOCTYPE html>", "lang=\"pt-BR\"", "<title>Cobrança PIX</title>", "Velmar", "Daskel T.I.",
        "Sua cobrança referente ao mês <strong>03/2026</strong> está disponível para pagamento via PIX.",
        "Valor a pagar", "R$ 1,234.50", "Vencimento", "10/03/2026", "Escaneie o QR Code para pagar",
        "alt=\"QR Code PIX\"", "size=250x250&amp;data=000201%26x", "Ou use o código copia e cola:", "000201&amp;x",
        "Referência: PIX1C2032026",
        "ℹ Como pagar:", "Abra o app do seu banco → PIX → Ler QR Code ou Copia e Cola → Cole o código acima.",
        "Este é um email automático gerado pelo sistema Velmar · Daskel T.I.<br/>Dúvidas? Entre em contato com seu "
        "atendente."})
    EXPECT_NE(html.find(part), std::string::npos) << part;
}

// ---- message files and the curl command line ----------------------------------------------

TEST(EnvioEmail, ChargeMessageHeadersInOrder) {
  TConfigSMTP cfg;
  // A line break inside a header value would begin a new header. CR and LF are therefore dropped
  // and the rest is kept, so "Bcc:" ends up as part of the display name on the same line.
  cfg.RemetNome = "Velmar\r\nBcc: x@y";
  cfg.RemetEmail = "cobranca@velmar.demo";
  const std::string m = MensagemCobranca(cfg, "Ana\r\nBcc: evil@x <b>", "ana@x.com",
                                         "Cobrança PIX - 03/2026 - R$ 10.00", "<html>corpo</html>");
  EXPECT_EQ(m,
            "From: VelmarBcc: x@y <cobranca@velmar.demo>\r\n"
            "To: AnaBcc: evil@x <b> <ana@x.com>\r\n"
            "Subject: Cobrança PIX - 03/2026 - R$ 10.00\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "X-Mailer: Velmar-AppServer\r\n"
            "\r\n"
            "<html>corpo</html>\r\n");
}

TEST(EnvioEmail, TestMessage) {
  // RemetNome is left at its default, and the From line then shows Velmar. The recipient has no
  // display name, so the address stands without angle brackets.
  TConfigSMTP cfg;
  cfg.RemetEmail = "a@b.c";
  EXPECT_EQ(MensagemTeste(cfg, "dest@x.com"),
            "From: Velmar <a@b.c>\r\n"
            "To: dest@x.com\r\n"
            "Subject: Teste de Email - Velmar\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n"
            "Este é um email de teste enviado pelo Velmar.\r\n"
            "Se você recebeu este email, a configuração SMTP está correta!\r\n");
}

// Points the temporary folder at a private one for the test's life.
class TPastaTemporaria {
 public:
  TPastaTemporaria() {
    // The text is copied right away, because the setenv below may invalidate the pointer getenv
    // returned. A null pointer must not reach std::string, hence the test.
    const char* old = std::getenv("TMPDIR");
    FOld = old ? old : "";
    // Kept apart from FOld because a variable set to "" and one not set at all have to be restored
    // differently.
    FHad = old != nullptr;
    // Must be computed before TMPDIR changes, as temp_directory_path reads that variable. The
    // process id keeps test processes running at the same time in separate folders.
    FDir = fs::temp_directory_path() / ("velmar_eml_" + std::to_string(::getpid()));
    fs::create_directories(FDir);
    ::setenv("TMPDIR", FDir.c_str(), 1);
  }
  ~TPastaTemporaria() {
    if (FHad)
      ::setenv("TMPDIR", FOld.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    // Also clears whatever a failed test left behind, so later runs start with an empty folder.
    fs::remove_all(FDir);
  }
  const fs::path& Dir() const { return FDir; }
  // Opens a new iterator on each call, so the count reflects the folder at that moment.
  size_t Count() const { return static_cast<size_t>(std::distance(fs::directory_iterator(FDir), {})); }

 private:
  fs::path FDir;
  std::string FOld;
  bool FHad = false;
};

TEST(EnvioEmail, MessageFileIsPrivateUniqueAndRemoved) {
  // Declared before the message files, so TMPDIR already points here when they are created, and
  // the folder outlives them.
  TPastaTemporaria tmp;
  {
    // Both files get the same prefix, as two sends in the same second might; the names must still
    // differ or one message would overwrite the other.
    TArquivoMensagem a("doravaver_1700000000", "conteúdo A");
    TArquivoMensagem b("doravaver_1700000000", "conteúdo B");
    EXPECT_NE(a.Caminho(), b.Caminho());
    EXPECT_EQ(fs::path(a.Caminho()).parent_path(), tmp.Dir());
    EXPECT_TRUE(fs::path(a.Caminho()).filename().string().starts_with("doravaver_1700000000"));
    EXPECT_EQ(fs::path(a.Caminho()).extension(), ".eml");
    EXPECT_EQ(test::ReadAll(a.Caminho()), "conteúdo A");
    EXPECT_EQ(test::ReadAll(b.Caminho()), "conteúdo B");
    struct stat st {};
    ASSERT_EQ(::stat(a.Caminho().c_str(), &st), 0);
    // The mask removes the file type bits from st_mode. What remains must be read and write for
    // the owner alone, since the file holds the message text.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(tmp.Count(), 2u);
  }
  EXPECT_EQ(tmp.Count(), 0u);
}

TEST(EnvioEmail, SendFailureLeavesNoFile) {
  TPastaTemporaria tmp;
  TConfigSMTP cfg;
  cfg.Host = "bad host;rm -rf";
  {
    // The file belongs to this object and not to the send, so the throw does not remove it; the
    // end of the block does.
    TArquivoMensagem a("doravaver_1", "x");
    EXPECT_THROW(EnviarArquivoSmtp(cfg, "a@b.c", a.Caminho()), std::runtime_error);
  }
  EXPECT_EQ(tmp.Count(), 0u);
}

TEST(EnvioEmail, SmtpHostAndAddress) {
  // Port 465 selects smtps and the other ports here smtp. A bare IPv6 address gains brackets, and
  // one that has them is not wrapped twice. The last row fails on its 64-character label, as DNS
  // allows 63.
  struct Case {
    std::string host;
    int32_t porta;
    const char* endereco;  // nullptr: refused
  } cases[] = {
      {"smtp.example.com", 465, "smtps://smtp.example.com:465"},
      {"smtp.example.com", 587, "smtp://smtp.example.com:587"},
      {"mail", 25, "smtp://mail:25"},
      {"127.0.0.1", 2525, "smtp://127.0.0.1:2525"},
      {"::1", 587, "smtp://[::1]:587"},
      {"[2001:db8::1]", 465, "smtps://[2001:db8::1]:465"},
      {"", 587, nullptr},
      {"smtp.example.com/evil", 587, nullptr},
      {"smtp.example.com:25", 587, nullptr},
      {"user@smtp.example.com", 587, nullptr},
      {"-smtp.example.com", 587, nullptr},
      {"smtp..example.com", 587, nullptr},
      {"smtp.example.com\r\n", 587, nullptr},
      {"smtp example.com", 587, nullptr},
      {std::string(64, 'a') + ".com", 587, nullptr},
  };
  for (const Case& c : cases) {
    TConfigSMTP cfg;
    cfg.Host = c.host;
    cfg.Porta = c.porta;
    if (c.endereco) {
      // HostSmtpValido and EnderecoSmtp are checked on the same host because they must agree on
      // what is acceptable.
      EXPECT_TRUE(HostSmtpValido(c.host)) << c.host;
      EXPECT_EQ(EnderecoSmtp(cfg), c.endereco) << c.host;
    } else {
      EXPECT_FALSE(HostSmtpValido(c.host)) << c.host;
      try {
        EnderecoSmtp(cfg);
        // Reached only when no exception came. It records a failure without throwing, so the
        // handler below cannot swallow it.
        ADD_FAILURE() << c.host;
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Servidor SMTP inválido");
      }
    }
  }
}

// "--config -" makes curl read its options from standard input, which is where the login line
// goes, since other processes can list a command line. Line breaks in the recipient are dropped,
// so "RSET" cannot become an SMTP command of its own.
TEST(EnvioEmail, CurlCommandLineHoldsNoPassword) {
  // clang-format off
  EXPECT_EQ(ArgumentosCurl("smtp://h:587", "de@x.com", "para@y.com\r\nRSET", "/tmp/doravaver_1_abc.eml"),
            (std::vector<std::string>{"curl", "--url", "smtp://h:587", "--config", "-", "--mail-from", "de@x.com",
                                      "--mail-rcpt", "para@y.comRSET", "--upload-file", "/tmp/doravaver_1_abc.eml",
                                      "--ssl-reqd", "--silent", "--show-error", "--connect-timeout", "10",
                                      "--max-time", "60"}));
  // clang-format on
  EXPECT_EQ(ConfigCurlUsuario("login", "s3nh@"), "user = \"login:s3nh@\"\n");
  // Inside curl's quoted value a quote and a backslash each get a backslash, and a line break is
  // written as the two characters \n, so the option stays on one line.
  EXPECT_EQ(ConfigCurlUsuario("lo\"g", "a\\b\nc"), "user = \"lo\\\"g:a\\\\b\\nc\"\n");
}

TEST(PixConfig, SendingModulesRunOnTheOutsideCallPool) {
  EXPECT_TRUE(ModuleCallsOutside("cobrancapix"));
  EXPECT_TRUE(ModuleCallsOutside("pixconfig"));
}

TEST(PixConfig, MaskedPasswordKeepsStoredOne) {
  // A password counts as masked when it is empty or made up solely of "*" and "•", mixed or not.
  // One other character, even a space, makes it a real password. "•" is three bytes in UTF-8, so a
  // check on single bytes would not do.
  struct Case {
    const char* senha;
    bool mascarada;
  } cases[] = {{"", true},    {"*", true},        {"********", true}, {"••••", true},
               {"*•*", true}, {"segredo", false}, {"**a**", false},   {" ", false}};
  for (const Case& c : cases) EXPECT_EQ(TCommandPixConfig::SenhaMascarada(c.senha), c.mascarada) << c.senha;
}

}  // namespace
}  // namespace velmar
