#pragma once
// E-mail sent through the curl program: the company's PIX receiver data and
// SMTP account as the charge module and the settings test read them, the
// message files, and the one curl call that delivers a file to the SMTP
// server. The server holds no SMTP library: it writes the whole message as
// a file of its own (created exclusively, mode 0600, deleted on every path)
// and curl sends it with TLS demanded. The SMTP password reaches curl on its
// standard input, never on its command line, where every program of the
// machine could read it.
//
//   TArquivoMensagem arquivo("doravaver_", MensagemCobranca(smtp, nome, email, assunto, html));
//   const TResultadoCurl r = EnviarArquivoSmtp(smtp, email, arquivo.Caminho());
//   if (r.Codigo == 0) ...  // accepted by the SMTP server

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmar {

// The PIX receiver of a company (config.pix_configuracao).
struct TConfigPix {
  std::string ChavePix;
  std::string NomeTitular;
  std::string Cidade;
};

// The SMTP account of a company (config.pix_configuracao). `SSL` is kept
// but not used: TLS is always demanded.
struct TConfigSMTP {
  std::string Host;
  int32_t Porta = 587;
  std::string Usuario;
  std::string Senha;
  bool SSL = true;
  std::string RemetNome = "Velmar";
  std::string RemetEmail;
};

inline constexpr const char* kMsgServidorSmtpInvalido = "Servidor SMTP inválido";

// curl's own limits, and ours: past this the program is killed.
inline constexpr int kCurlConnectTimeoutSeg = 10;
inline constexpr int kCurlMaxTimeSeg = 60;
inline constexpr int64_t kCurlLimiteMs = (kCurlMaxTimeSeg + 10) * 1000;

// A header value as written into a message: CR and LF removed, so that a
// name or an address cannot add headers of its own.
std::string ValorCabecalho(std::string_view valor);

// A host name (letters, digits and hyphens in dot-separated labels) or an
// IP literal (IPv6 with or without brackets). Nothing else reaches curl's
// address.
bool HostSmtpValido(std::string_view host);

// "smtps://host:465" for port 465, else "smtp://host:<port>"; an IPv6 host
// in brackets. Raises "Servidor SMTP inválido" for a host that fails the
// test above.
std::string EnderecoSmtp(const TConfigSMTP& cfg);

// The curl command line of one send, in order; the password is not on it.
// The addresses lose CR and LF as header values do: they become SMTP
// commands.
std::vector<std::string> ArgumentosCurl(const std::string& endereco, const std::string& remetente,
                                        const std::string& destino, const std::string& arquivo);
// What curl reads on its standard input: one quoted "user" line.
std::string ConfigCurlUsuario(const std::string& usuario, const std::string& senha);

// The charge message: headers in order, one HTML line; lines end in CR LF.
std::string MensagemCobranca(const TConfigSMTP& cfg, const std::string& nomeDestino, const std::string& emailDestino,
                             const std::string& assunto, const std::string& html);
// The settings test message (plain text, no display name for the recipient).
std::string MensagemTeste(const TConfigSMTP& cfg, const std::string& emailDestino);

// A message file in the system's temporary folder: "<prefixo><unique>.eml",
// created exclusively with mode 0600; deleted by the destructor, whatever
// happened in between. Raises when it cannot be written.
class TArquivoMensagem {
 public:
  TArquivoMensagem(std::string_view prefixo, std::string_view conteudo);
  ~TArquivoMensagem();
  TArquivoMensagem(const TArquivoMensagem&) = delete;
  TArquivoMensagem& operator=(const TArquivoMensagem&) = delete;

  const std::string& Caminho() const { return FCaminho; }

 private:
  std::string FCaminho;
};

struct TResultadoCurl {
  int Codigo = -1;    // curl's exit code
  std::string Saida;  // what curl printed, trimmed
};

// Runs curl to deliver `arquivo` to `destino`. Raises for a host that is not
// one (before curl starts), for a curl that could not be started and for one
// killed at the time limit; curl's own failures come back as its exit code.
TResultadoCurl EnviarArquivoSmtp(const TConfigSMTP& cfg, const std::string& destino, const std::string& arquivo);

}  // namespace velmar
