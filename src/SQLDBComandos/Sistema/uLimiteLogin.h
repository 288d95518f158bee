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
//   guesser locks the role for its own address only; once the role has
//   MaxFalhasPapel failures within the window (from any addresses), each
//   address gets one more try at a time, and its next failure blocks it:
//   many addresses no longer multiply the guesses, and an address that
//   never failed is still served;
// - the customer portal by portal login, and by peer address apart from the
//   staff and only after ten times the login's limit: the web server fronts
//   every customer, so its address is blocked only by a crowd of guesses,
//   never by one customer's.
// Staff sign-ins (users and roles) share one count per peer address.
//
// Sign-ins naming a database that turns out to be no tenant database (none
// of that name, or none holding the tenant schema) remember that name for a
// minute, so the next one costs no PostgreSQL connection; each such sign-in
// counts as a failure of its address towards every database, and an address
// that reaches MaxFalhasEndereco of them is refused every sign-in naming a
// database, before any connection, for the block time.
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
  int MaxFalhasPapel = 30;  // a role's failures from every address, before each address gets one try
};

// How long a database name found to be no tenant database is remembered.
inline constexpr std::chrono::seconds kLembrarBancoNaoTenant{60};

// The driver's text of a connect refused because the database does not exist.
bool BancoInexistente(const std::string& driverText);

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

  // Databases that are no tenant database, and the addresses that name them.
  // True while `banco` is remembered as none.
  bool NaoTenantLembrado(const std::string& banco);
  // True while the address is refused sign-ins that name a database.
  bool SemBancoBloqueado(const std::string& endereco);
  // A sign-in from `endereco` named a database that is none (or was refused
  // before its database could tell): counted for the address; `lembrar`
  // remembers `banco` as none.
  void FalhaSemBanco(const std::string& banco, const std::string& endereco, bool lembrar);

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

  // The keys of one attempt; Papel is empty but for a role's sign-in.
  struct TChaves {
    TAmbitoLogin Ambito;
    std::string Login;
    std::string Endereco;
    std::string Papel;
  };

  // Lets an attempt through and counts it as running, or answers false (blocked).
  bool Reservar(const TChaves& chaves);
  void Encerrar(const TChaves& chaves, TDesfecho desfecho);

  TClock::time_point Agora() const;
  static std::string ChaveLogin(TAmbitoLogin ambito, const std::string& banco, const std::string& login,
                                const std::string& endereco);
  // Empty when the address is unknown: nothing is counted for it.
  static std::string ChaveEndereco(TAmbitoLogin ambito, const std::string& banco, const std::string& endereco);
  static TChaves Chaves(TAmbitoLogin ambito, const std::string& banco, const std::string& login,
                        const std::string& endereco);
  int LimiteEndereco(TAmbitoLogin ambito) const;
  // The failures a role's address may reach: one more than it has once the
  // role's own count is spent.
  int LimiteDoLogin(const TChaves& chaves, TClock::time_point agora);
  // Counts a failure of the attempt's keys.
  void ContarFalha(const TChaves& chaves, TClock::time_point agora);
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

  std::mutex FLock;  // guards the maps and FOperacoes
  std::unordered_map<std::string, TContagem> FPorLogin;
  std::unordered_map<std::string, TContagem> FPorEndereco;
  std::unordered_map<std::string, TContagem> FPorPapel;            // a role's failures from every address; never blocks
  std::unordered_map<std::string, TClock::time_point> FNaoTenant;  // database -> remembered until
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
  const TLimiteLogin::TChaves FChaves;
  const bool FBloqueada;
  bool FEmCurso;  // let through and not yet settled
};

// The process-wide limits, built on first use from the [Seguranca] settings.
TLimiteLogin& LimiteLogin();

}  // namespace velmar
