#pragma once
// Limits on sign-in guessing. Failed sign-ins are counted per login of one
// tenant database and per peer address of one tenant database (a web server
// or relay fronts many tenants from one address); a key that reaches its
// limit within the window is refused for the block time, without a password
// check. A successful sign-in clears its login's count.
//
// Each kind of sign-in counts only what its own client spends:
// - a user's sign-in by the login the database resolves it to (the caller
//   passes the database's own fold of the login, so every spelling of one
//   user is one count);
// - the legacy "auth" by database role and peer address together, so a
//   guesser locks the role for its own address only;
// - the customer portal by portal login, and by peer address apart from the
//   staff: the portal's web server guessing never blocks the staff's
//   sign-ins from that address.
// Staff sign-ins (users and roles) share one count per peer address.
//
// An attempt is counted from the moment it is let through: the check and the
// count are one step, so sign-ins running at the same time never pass the
// limit together.
//
//   TTentativaLogin tentativa(LimiteLogin(), TAmbitoLogin::alUsuario, banco, login, RequestPeerAddress);
//   if (tentativa.Bloqueada()) return refusal;
//   ... check the password ...
//   ok ? tentativa.Conferiu() : tentativa.Falhou();

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velmar {

inline constexpr const char* kMsgMuitasTentativasLogin =
    "Muitas tentativas de login; tente novamente em alguns minutos";

struct TLimitesLogin {
  int MaxFalhasLogin = 10;
  int MaxFalhasEndereco = 30;
  std::chrono::seconds Janela{15 * 60};
  std::chrono::seconds Bloqueio{5 * 60};
};

// Who signs in: decides the login's key and which address count applies.
enum class TAmbitoLogin { alUsuario, alPapel, alPortal };

class TTentativaLogin;

class TLimiteLogin {
 public:
  using TClock = std::chrono::steady_clock;

  explicit TLimiteLogin(TLimitesLogin limites) : FLimites(limites) {}

  // True while the login (of that database) or the address (towards that
  // database) is blocked.
  bool Bloqueado(TAmbitoLogin ambito, const std::string& banco, const std::string& login, const std::string& endereco);
  // True while the address alone is blocked: checked before any database
  // work that the login's key needs.
  bool EnderecoBloqueado(TAmbitoLogin ambito, const std::string& banco, const std::string& endereco);
  void Falha(TAmbitoLogin ambito, const std::string& banco, const std::string& login, const std::string& endereco);
  void Sucesso(TAmbitoLogin ambito, const std::string& banco, const std::string& login, const std::string& endereco);

  // Test hook: the clock every decision reads.
  void SetNow(TClock::time_point now) { FNowForTest = now; }

 private:
  friend class TTentativaLogin;
  enum class TDesfecho { Falhou, Conferiu, Desistiu };

  struct TContagem {
    std::deque<TClock::time_point> Falhas;  // within the window, oldest first
    TClock::time_point BloqueadoAte{};
    int EmCurso = 0;  // attempts let through and not yet settled; they count against the limit
  };

  // Lets an attempt through and counts it as running, or answers false (blocked).
  bool Reservar(const std::string& chaveLogin, const std::string& chaveEndereco);
  void Encerrar(const std::string& chaveLogin, const std::string& chaveEndereco, TDesfecho desfecho);

  TClock::time_point Agora() const;
  static std::string ChaveLogin(TAmbitoLogin ambito, const std::string& banco, const std::string& login,
                                const std::string& endereco);
  // Empty when the address is unknown: nothing is counted for it.
  static std::string ChaveEndereco(TAmbitoLogin ambito, const std::string& banco, const std::string& endereco);
  bool EstaBloqueado(const std::unordered_map<std::string, TContagem>& mapa, const std::string& chave,
                     TClock::time_point agora) const;
  bool Esgotado(std::unordered_map<std::string, TContagem>& mapa, const std::string& chave, int limite,
                TClock::time_point agora);
  void Contar(std::unordered_map<std::string, TContagem>& mapa, const std::string& chave, int limite,
              TClock::time_point agora);
  void Limpar(const std::string& chaveLogin);
  void Podar(TClock::time_point agora);

  const TLimitesLogin FLimites;  // fixed after construction
  TClock::time_point FNowForTest{};

  std::mutex FLock;  // guards both maps and FOperacoes
  std::unordered_map<std::string, TContagem> FPorLogin;
  std::unordered_map<std::string, TContagem> FPorEndereco;
  size_t FOperacoes = 0;
};

// One sign-in attempt: let through (and counted) or blocked on construction;
// settled by Falhou or Conferiu. An attempt left unsettled (the database
// could not be reached) stops counting when it goes out of scope.
class TTentativaLogin {
 public:
  TTentativaLogin(TLimiteLogin& limite, TAmbitoLogin ambito, const std::string& banco, const std::string& login,
                  const std::string& endereco);
  ~TTentativaLogin();
  TTentativaLogin(const TTentativaLogin&) = delete;
  TTentativaLogin& operator=(const TTentativaLogin&) = delete;

  bool Bloqueada() const { return FBloqueada; }
  void Falhou() { Encerrar(TLimiteLogin::TDesfecho::Falhou); }
  void Conferiu() { Encerrar(TLimiteLogin::TDesfecho::Conferiu); }

 private:
  void Encerrar(TLimiteLogin::TDesfecho desfecho);

  TLimiteLogin& FLimite;
  const std::string FChaveLogin;
  const std::string FChaveEndereco;
  const bool FBloqueada;
  bool FEmCurso;  // let through and not yet settled
};

// The process-wide limits, built on first use from the [Seguranca] settings.
TLimiteLogin& LimiteLogin();

}  // namespace velmar
