#pragma once
// The sign-in policy: what a failed sign-in counts and what a count refuses.
// It does no I/O: the caller decides what was tried and how it ended, and
// acts on the answers (refuses, or waits the time given, then checks).
//
// What is a tenant database is the server's own knowledge, never told by a
// reply that carried the client's input. A sign-in naming a database that is
// none is refused before any password is compared and before any connect,
// the same way whatever password it gave; it counts only towards a rate of
// such refusals of its address (NaoTenant), which never touches sign-ins
// naming a real tenant database.
//
// A failure counts against exactly what it tried, and no count spans tenant
// databases:
// - the login of that database across addresses: a user's login (the
//   database's fold of it, so every spelling of one user is one count) or a
//   portal login is blocked after MaxFalhasLogin failures; a database role
//   (every station of a tenant shares it) is never blocked: after
//   MaxFalhasPapel failures its further attempts are slowed, given turns one
//   at a time, Passo apart. An address with no failure on that database
//   waits its turn and is never refused; an address that failed there is
//   refused when its turn would be more than EsperaMaxima away;
// - the address with that database: the staff's sign-ins (users and roles
//   together) after MaxFalhasEndereco failures, the portal's apart after ten
//   times MaxFalhasLogin (its web server fronts every customer). An address
//   that has not failed there is never refused by it.
// A blocked key stays blocked for Bloqueio, and only failures within Janela
// count. A user's or portal login's success clears that login's count;
// nothing else is cleared by a success.
//
// An attempt is counted from the moment it is let through: the check and the
// count are one step, so sign-ins running at the same time never pass a
// limit together.
//
//   TTentativaLogin tentativa(LimiteLogin(), TAmbitoLogin::alPapel, banco, papel, RequestPeerAddress);
//   if (tentativa.Bloqueada()) return refusal;
//   wait tentativa.Espera(), then check the password;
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
  int MaxFalhasLogin = 10;     // a user's or portal login's failures on one database, before it is blocked
  int MaxFalhasEndereco = 30;  // staff failures from one address on one database, before it is blocked there;
                               // also the refusals of names that are no tenant database per address
  std::chrono::seconds Janela{15 * 60};
  std::chrono::seconds Bloqueio{5 * 60};
  int MaxFalhasPapel = 30;                // a role's failures on one database from every address, before it is slowed
  std::chrono::milliseconds Passo{1000};  // a slowed role's attempts start this far apart
  std::chrono::milliseconds EsperaMaxima{5000};  // the longest turn given to an address that failed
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
  // True while the address alone is blocked towards that database: checked
  // before any database work that the login's key needs.
  bool EnderecoBloqueado(TAmbitoLogin ambito, const std::string& banco, const std::string& endereco);
  void Falha(TAmbitoLogin ambito, const std::string& banco, const std::string& login, const std::string& endereco);
  void Sucesso(TAmbitoLogin ambito, const std::string& banco, const std::string& login, const std::string& endereco);

  // A sign-in from `endereco` named a database that is no tenant database:
  // counted for the address; true when the address is past its rate of such
  // refusals (it is then answered kMsgMuitasTentativasLogin).
  bool NaoTenant(const std::string& endereco);

  // Test hook: the clock every decision reads.
  void SetNow(TClock::time_point now) { FNowForTest = now; }

 private:
  friend class TTentativaLogin;
  enum class TDesfecho { Falhou, Conferiu, Desistiu };

  struct TContagem {
    std::deque<TClock::time_point> Falhas;  // within the window, oldest first
    TClock::time_point BloqueadoAte{};
    int EmCurso = 0;                  // attempts let through and not yet settled
    TClock::time_point ProximaVez{};  // a slowed role: when the next attempt may start
  };

  struct TChaves {
    TAmbitoLogin Ambito;
    std::string Login;
    std::string Endereco;  // empty when the address is unknown: nothing is counted for it
  };

  // Lets an attempt through (counted as running, after `espera`), or answers
  // false (refused).
  bool Reservar(const TChaves& chaves, TClock::duration& espera);
  void Encerrar(const TChaves& chaves, TDesfecho desfecho);

  TClock::time_point Agora() const;
  static TChaves Chaves(TAmbitoLogin ambito, const std::string& banco, const std::string& login,
                        const std::string& endereco);
  int LimiteEndereco(TAmbitoLogin ambito) const;
  // The role's turn once its count is spent; false when the address is refused.
  bool VezDoPapel(TContagem& papel, const TChaves& chaves, TClock::time_point agora, TClock::duration& espera);
  void ContarFalha(const TChaves& chaves, TClock::time_point agora);
  // The failures of `c` still within the window.
  int Recentes(TContagem& c, TClock::time_point agora) const;
  bool EstaBloqueado(const std::unordered_map<std::string, TContagem>& mapa, const std::string& chave,
                     TClock::time_point agora) const;
  bool Esgotado(std::unordered_map<std::string, TContagem>& mapa, const std::string& chave, int limite,
                TClock::time_point agora, bool soComFalhas);
  void Contar(std::unordered_map<std::string, TContagem>& mapa, const std::string& chave, int limite,
              TClock::time_point agora);
  void Limpar(const std::string& chaveLogin);
  void Podar(TClock::time_point agora);

  const TLimitesLogin FLimites;  // fixed after construction
  TClock::time_point FNowForTest{};

  std::mutex FLock;  // guards the maps and FOperacoes
  std::unordered_map<std::string, TContagem> FPorLogin;
  std::unordered_map<std::string, TContagem> FPorEndereco;
  std::unordered_map<std::string, TContagem> FNaoTenant;  // per address: names that were no tenant database
  size_t FOperacoes = 0;
};

// One sign-in attempt: let through (and counted) or refused on construction;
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
  // How long the caller waits before checking the password (a slowed role).
  TLimiteLogin::TClock::duration Espera() const { return FEspera; }
  void Falhou() { Encerrar(TLimiteLogin::TDesfecho::Falhou); }
  void Conferiu() { Encerrar(TLimiteLogin::TDesfecho::Conferiu); }

 private:
  void Encerrar(TLimiteLogin::TDesfecho desfecho);

  TLimiteLogin& FLimite;
  const TLimiteLogin::TChaves FChaves;
  TLimiteLogin::TClock::duration FEspera{};
  const bool FBloqueada;
  bool FEmCurso;  // let through and not yet settled
};

// The process-wide policy, built on first use from the [Seguranca] settings.
TLimiteLogin& LimiteLogin();

// A refused or blocked sign-in's log line, at most one per period of each
// kind with the count of those left out.
void LogLoginRecusado(const std::string& linha);
void LogLoginBloqueado(const std::string& linha);

}  // namespace velmar
