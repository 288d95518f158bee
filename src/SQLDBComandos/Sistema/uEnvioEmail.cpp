/*
 * Builds the e-mail messages and sends them by running curl as a child process. A caller composes
 * the text with MensagemCobranca or MensagemTeste, stores it in a TArquivoMensagem and passes that
 * file's path to EnviarArquivoSmtp, which returns curl's exit code and output. The
 * TArquivoMensagem object has to live until the send returns, because its destructor deletes the
 * file curl reads. Values bound for header lines lose their line breaks on the way, and the login
 * and password reach curl through its standard input.
 */
#include "SQLDBComandos/Sistema/uEnvioEmail.h"

#include "Core/uPlatform.h"
#include "Core/uProcessRunner.h"
#include "SQLDBComandos/uEventoNaTransacao.h"

#include <arpa/inet.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

namespace velmar {

namespace {

// The DNS limits for a whole name and for one label between dots.
constexpr size_t kMaxHostBytes = 253;
constexpr size_t kMaxLabelBytes = 63;

bool LetraOuDigito(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// "smtp-1" passes; an empty label, "-smtp", "smtp-" and "smtp_1" do not.
bool RotuloValido(std::string_view r) {
  if (r.empty() || r.size() > kMaxLabelBytes || r.front() == '-' || r.back() == '-') return false;
  for (char c : r)
    if (!LetraOuDigito(c) && c != '-') return false;
  return true;
}

// The IPv6 literal inside optional brackets; empty when `host` is none.
std::string Ipv6(std::string_view host) {
  // Brackets come off only as a pair, so "[::1]" and "::1" both give "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find(':') == std::string_view::npos) return "";
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string h(host);
  in6_addr addr{};
  return ::inet_pton(AF_INET6, h.c_str(), &addr) == 1 ? h : "";
}

// A value inside a double-quoted curl config string.
std::string AspasCurl(std::string_view v) {
  // Escaping keeps the value inside its quotes: a bare quote would end it, and a bare line break
  // would let the rest be read as another curl option.
  std::string out = "\"";
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace

// Keeps a value on its own header line: "Oi\r\nBcc: x" becomes "OiBcc: x", part of the same header
// instead of a new one.
std::string ValorCabecalho(std::string_view valor) {
  std::string out;
  out.reserve(valor.size());
  for (char c : valor)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

bool HostSmtpValido(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostBytes) return false;
  if (!Ipv6(host).empty()) return true;
  size_t start = 0;
  // Each pass checks one label. "a..b" fails on the empty label in the middle, and "a.b." on the
  // one after the last dot.
  for (;;) {
    const size_t dot = host.find('.', start);
    if (!RotuloValido(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string EnderecoSmtp(const TConfigSMTP& cfg) {
  if (!HostSmtpValido(cfg.Host)) throw std::runtime_error(kMsgServidorSmtpInvalido);
  const std::string v6 = Ipv6(cfg.Host);
  const std::string host = v6.empty() ? cfg.Host : "[" + v6 + "]";
  // Port 465 speaks TLS from the first byte, hence smtps. Other ports start in plain text, and
  // --ssl-reqd makes curl upgrade or give up.
  if (cfg.Porta == 465) return "smtps://" + host + ":465";
  return fmt::format("smtp://{}:{}", host, cfg.Porta);
}

// "--config -" makes curl read further options from standard input, which keeps the password out
// of the argument list that other processes can see.
std::vector<std::string> ArgumentosCurl(const std::string& endereco, const std::string& remetente,
                                        const std::string& destino, const std::string& arquivo) {
  // clang-format off
  return {"curl",
          "--url",
          endereco,
          "--config",
          "-",
          "--mail-from",
          ValorCabecalho(remetente),
          "--mail-rcpt",
          ValorCabecalho(destino),
          "--upload-file",
          arquivo,
          "--ssl-reqd",
          "--silent",
          "--show-error",
          "--connect-timeout",
          std::to_string(kCurlConnectTimeoutSeg),
          "--max-time",
          std::to_string(kCurlMaxTimeSeg)};
  // clang-format on
}

// curl splits at the first colon, so the password may contain colons itself.
std::string ConfigCurlUsuario(const std::string& usuario, const std::string& senha) {
  return "user = " + AspasCurl(usuario + ":" + senha) + "\n";
}

namespace {

// The lines every message starts with: From, To (`para` as written there),
// Subject and MIME-Version.
std::string Cabecalhos(const TConfigSMTP& cfg, const std::string& para, std::string_view assunto) {
  std::string m;
  m += "From: " + ValorCabecalho(cfg.RemetNome) + " <" + ValorCabecalho(cfg.RemetEmail) + ">\r\n";
  m += "To: " + para + "\r\n";
  m += "Subject: " + ValorCabecalho(assunto) + "\r\n";
  m += "MIME-Version: 1.0\r\n";
  return m;
}

}  // namespace

std::string MensagemCobranca(const TConfigSMTP& cfg, const std::string& nomeDestino, const std::string& emailDestino,
                             const std::string& assunto, const std::string& html) {
  std::string m = Cabecalhos(cfg, ValorCabecalho(nomeDestino) + " <" + ValorCabecalho(emailDestino) + ">", assunto);
  m += "Content-Type: text/html; charset=utf-8\r\n";
  m += "Content-Transfer-Encoding: 8bit\r\n";
  m += "X-Mailer: Velmar-AppServer\r\n";
  // The empty line ends the headers; a header added after it would show up as body text.
  m += "\r\n";
  m += html + "\r\n";
  return m;
}

std::string MensagemTeste(const TConfigSMTP& cfg, const std::string& emailDestino) {
  std::string m = Cabecalhos(cfg, ValorCabecalho(emailDestino), "Teste de Email - Velmar");
  m += "Content-Type: text/plain; charset=utf-8\r\n";
  m += "\r\n";
  m += "Este é um email de teste enviado pelo Velmar.\r\n";
  m += "Se você recebeu este email, a configuração SMTP está correta!\r\n";
  return m;
}

TArquivoMensagem::TArquivoMensagem(std::string_view prefixo, std::string_view conteudo) {
  const std::string suffix = ".eml";
  // mkstemps needs the six X's right before the suffix and overwrites them in place, so modelo
  // holds the real path afterwards.
  std::string modelo = (std::filesystem::temp_directory_path() / (std::string(prefixo) + "_XXXXXX" + suffix)).string();
  // mkstemps creates the file exclusively, readable by the server's user only.
  const int fd = ::mkstemps(modelo.data(), static_cast<int>(suffix.size()));
  if (fd < 0)
    throw std::runtime_error(std::string("não foi possível criar o arquivo da mensagem: ") + std::strerror(errno));
  FCaminho = modelo;
  size_t escrito = 0;
  // write may store only part of the data or be interrupted by a signal, so the loop continues
  // from what was actually written.
  while (escrito < conteudo.size()) {
    const ssize_t n = ::write(fd, conteudo.data() + escrito, conteudo.size() - escrito);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first because close and unlink can overwrite errno. The file is removed here since a
      // constructor that throws never has its destructor run.
      const int err = errno;
      ::close(fd);
      ::unlink(FCaminho.c_str());
      throw std::runtime_error(std::string("não foi possível gravar o arquivo da mensagem: ") + std::strerror(err));
    }
    escrito += static_cast<size_t>(n);
  }
  // Some write errors surface only at close, so a failure here also discards the file.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(FCaminho.c_str());
    throw std::runtime_error(std::string("não foi possível gravar o arquivo da mensagem: ") + std::strerror(err));
  }
}

TArquivoMensagem::~TArquivoMensagem() { ::unlink(FCaminho.c_str()); }

TResultadoCurl EnviarArquivoSmtp(const TConfigSMTP& cfg, const std::string& destino, const std::string& arquivo) {
  TProcessOptions opt;
  // Feeds the "--config -" in the argument list; the two must change together.
  opt.Input = ConfigCurlUsuario(cfg.Usuario, cfg.Senha);
  opt.TimeLimitMs = kCurlLimiteMs;
  TEventoNaTransacao::EnvioSaindo();
  const TProcessResult r = RunProcess(ArgumentosCurl(EnderecoSmtp(cfg), cfg.RemetEmail, destino, arquivo), opt);
  // Only a curl that did not start or ran out of time raises. A failed delivery comes back as a
  // nonzero exit code with curl's message, and the caller has to check it.
  if (!r.Started) throw std::runtime_error(r.Error);
  if (r.TimedOut)
    throw std::runtime_error(fmt::format("curl não terminou em {} segundos e foi encerrado", kCurlLimiteMs / 1000));
  return {r.ExitCode, Trim(r.Output)};
}

}  // namespace velmar
