#pragma once
// The sign-in policy: what a failed sign-in counts, and what a count refuses
// or delays. It does no I/O: the caller decides what was tried and how it
// ended, and acts on the answers (refuses, or has its connection wait the
// delay on a timer and then checks the password).
//
// A failure costs only the one who failed:
//
//   what failed                        counts for                     and then
//   a user's or portal login           that login on that database,   blocked after MaxFalhasLogin, for Bloqueio,
//                                      known peers apart from         for the same side only
//                                      strangers
//   a staff sign-in (a user, a role)   its address on that database,  that address's further staff sign-ins of
//                                      apart for logins that do not   the same kind wait a delay there (below);
//                                      exist there                    nothing is refused for it
//   a portal sign-in                   the web server's address on    its portal sign-ins blocked after ten
//                                      that database                  times MaxFalhasLogin (never delayed)
//   a name that is no tenant database  its address                    past MaxFalhasEndereco, such names from
//                                                                     it are answered "Muitas tentativas…"
//
// - Nothing of the staff's is ever blocked, queued or slowed for others: a
//   database role, shared by every station of a tenant, has no count of its
//   own; guessing it is bounded by the delay of the address that guesses.
// - The delay of an address grows by PassoAtraso for each of its recent
//   failures of that kind on that database (and for each of its delays
//   still being waited, so attempts started together do not all wait the
//   least), up to AtrasoMaximo. An address that has not failed is never
//   delayed. Made-up logins count apart from known users and from roles, so
//   they never delay a known user's right password from that address.
// - A delay is waited by the connection on a timer of its own before the
//   password is checked (no thread waits; the time is the server's, not the
//   client's 15 s), and is waited once per sign-in line.
// - A password that only PostgreSQL can check (a role without password-file
//   lines) costs it a backend, and the server a key derivation, per try:
//   the tries of addresses that failed there run at most
//   kConferenciasDeQuemFalhou at once, server-wide; one more waits its turn
//   with no timer and no thread, woken when a sign-in line ends (the
//   server's watch also gives one waiter a try now and then). Addresses that have
//   not failed never take a turn, so a guesser from many addresses slows
//   only its own tries, not PostgreSQL for everyone.
// - Only failures within Janela count. A user's or portal login's success
//   clears that login's count; nothing else is cleared by a success.
// - No count spans tenant databases, and the keys are the server's own: the
//   database as resolved, the login as the database folds it, the peer
//   address.
// - Each count holds at most MaxEntradas entries, whatever the number of
//   addresses or made-up logins: a new one past it first drops the entries
//   out of the window, then the oldest quiet ones (no attempt running, no
//   delay being waited, not blocked), a tenth of the count at a time. An
//   entry that is not quiet is never dropped, so a block or a delay holds.
//
// An attempt is counted from the moment it is let through: the check and the
// count are one step, so sign-ins running at the same time never pass a
// login's limit together.
//
//   TTentativaLogin tentativa(LimiteLogin(), TAmbitoLogin::alUsuario, banco, chave, RequestPeerAddress, existe);
//   if (tentativa.Bloqueada()) return refusal;
//   if (tentativa.Adiada()) throw ELoginAdiado();  // the connection waits, then runs the line again
//   if (!tentativa.VezDeConferir()) throw ELoginAdiado();  // before a check only PostgreSQL makes
//   ok ? tentativa.Conferiu() : tentativa.Falhou();

#include "uServerTypes.h"  // AtrasoDaLinha

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace velmar {

inline constexpr const char* kMsgMuitasTentativasLogin =
    "Muitas tentativas de login; tente novamente em alguns minutos";

// Checks with PostgreSQL of addresses that failed, at once, server-wide; and
// the wait asked of one more (its connection, having waited its delay,
// waits for a turn instead).
inline constexpr int kConferenciasDeQuemFalhou = 4;
inline constexpr std::chrono::milliseconds kEsperaVez{100};

struct TLimitesLogin {
  int MaxFalhasLogin = 10;     // a user's or portal login's failures on one database, before it is blocked
  int MaxFalhasEndereco = 30;  // the names of no tenant database one address may send within the window
  std::chrono::seconds Janela{15 * 60};
  std::chrono::seconds Bloqueio{5 * 60};
  std::chrono::milliseconds PassoAtraso{500};     // an address's delay grows by this per recent failure
  std::chrono::milliseconds AtrasoMaximo{15000};  // and is never longer than this
  size_t MaxEntradas = 20000;  // entries of each count (per login, per address, per address's made-up names)
};

// Who signs in: decides the login's key and whether an address delay applies.
enum class TAmbitoLogin { alUsuario, alPapel, alPortal };

// Thrown by a sign-in whose attempt was delayed (TTentativaLogin::Adiada):
// nothing was checked, and the line is run again after the delay.
class ELoginAdiado : public std::runtime_error {
 public:
  ELoginAdiado() : std::runtime_error("login adiado") {}
};

class TTentativaLogin;

class TLimiteLogin {
 public:
  using TClock = std::chrono::steady_clock;

  explicit TLimiteLogin(TLimitesLogin limites) : FLimites(limites) {}

  // True while the login (of that database) is blocked.
  bool Bloqueado(TAmbitoLogin ambito, const std::string& banco, const std::string& login);
  // A failure or success settled outside an attempt; `existe`: the login is
  // a known one of that database.
  void Falha(TAmbitoLogin ambito, const std::string& banco, const std::string& login, const std::string& endereco,
             bool existe = true);
  void Sucesso(TAmbitoLogin ambito, const std::string& banco, const std::string& login);
  // The delay a staff sign-in of that kind from `endereco` would wait on that
  // database now (none recorded).
  TClock::duration Atraso(TAmbitoLogin ambito, const std::string& banco, const std::string& endereco,
                          bool existe = true);

  // A sign-in from `endereco` named a database that is no tenant database:
  // counted for the address; true when the address is past its rate of such
  // refusals (it is then answered kMsgMuitasTentativasLogin).
  bool NaoTenant(const std::string& endereco);

  // Test hook: the clock every decision reads.
  void SetNow(TClock::time_point now) { FNowForTest = now; }
  // Entries of the three counts together.
  size_t Entradas();

 private:
  friend class TTentativaLogin;
  enum class TDesfecho { Falhou, Conferiu, Desistiu };
  enum class TReserva { Livre, Adiada, Bloqueada };

  struct TContagem {
    std::deque<TClock::time_point> Falhas;   // within the window, oldest first
    std::deque<TClock::time_point> Atrasos;  // an address: when the delays it was given end
    TClock::time_point BloqueadoAte{};
    int EmCurso = 0;  // a login: attempts let through and not yet settled
  };

  struct TChaves {
    TAmbitoLogin Ambito;
    std::string Login;     // empty for a role: a role has no count of its own
    std::string Endereco;  // empty when no delay applies (the portal, an unknown address)
  };

  // Lets an attempt through (counted as running), delays it (when the line
  // `podeAdiar`: `espera` gets the delay, recorded for the address) or
  // refuses it (its login is blocked).
  TReserva Reservar(const TChaves& chaves, bool podeAdiar, TClock::duration& espera);
  void Encerrar(const TChaves& chaves, TDesfecho desfecho);
  // A turn for a check with PostgreSQL: none needed (true, `tomou` false)
  // when the address has not failed there; else true while fewer than
  // kConferenciasDeQuemFalhou run (`tomou` true, given back by DevolverVez).
  bool Vez(const TChaves& chaves, bool& tomou);
  void DevolverVez();

  TClock::time_point Agora() const;
  int LimitePortal() const;
  static TChaves Chaves(TAmbitoLogin ambito, const std::string& banco, const std::string& login,
                        const std::string& endereco, bool existe);
  TClock::duration AtrasoDe(const std::string& endereco, TClock::time_point agora);
  void ContarFalha(const TChaves& chaves, TClock::time_point agora);
  // The failures of `c` still within the window.
  int Recentes(TContagem& c, TClock::time_point agora) const;
  bool Esgotado(const std::string& chave, TClock::time_point agora);
  void Limpar(const std::string& chaveLogin);
  void Podar(TClock::time_point agora);
  using TMapa = std::unordered_map<std::string, TContagem>;
  // The entry of `chave`, made room for within MaxEntradas when new.
  TContagem& Entrada(TMapa& mapa, const std::string& chave, TClock::time_point agora);
  bool Quieta(const TContagem& c, TClock::time_point agora) const;

  const TLimitesLogin FLimites;  // fixed after construction
  TClock::time_point FNowForTest{};

  std::mutex FLock;  // guards the maps and FOperacoes
  std::unordered_map<std::string, TContagem> FPorLogin;
  std::unordered_map<std::string, TContagem> FPorEndereco;  // per address, database and kind of sign-in
  std::unordered_map<std::string, TContagem> FNaoTenant;    // per address: names that were no tenant database
  size_t FOperacoes = 0;
  int FConferindo = 0;  // checks with PostgreSQL of addresses that failed, running
};

// One sign-in attempt: let through (and counted), delayed or refused on
// construction; settled by Falhou or Conferiu. An attempt left unsettled
// (the database could not be reached, the attempt was delayed) stops
// counting when it goes out of scope. `existe`: the login is a known user of
// that database (a role counts as known).
class TTentativaLogin {
 public:
  TTentativaLogin(TLimiteLogin& limite, TAmbitoLogin ambito, const std::string& banco, const std::string& login,
                  const std::string& endereco, bool existe = true);
  ~TTentativaLogin();
  TTentativaLogin(const TTentativaLogin&) = delete;
  TTentativaLogin& operator=(const TTentativaLogin&) = delete;

  bool Bloqueada() const { return FReserva == TLimiteLogin::TReserva::Bloqueada; }
  // The line has not waited yet and must wait Espera() first: the attempt is
  // asked of the line's connection (AtrasoDaLinha) and checks nothing.
  bool Adiada() const { return FReserva == TLimiteLogin::TReserva::Adiada; }
  TLimiteLogin::TClock::duration Espera() const { return FEspera; }
  void Falhou() { Encerrar(TLimiteLogin::TDesfecho::Falhou); }
  void Conferiu() { Encerrar(TLimiteLogin::TDesfecho::Conferiu); }
  // Before a check only PostgreSQL can make: false when the address failed
  // here and kConferenciasDeQuemFalhou such checks run; the attempt is then
  // asked of the line's connection (AtrasoDaLinha), which waits for a turn,
  // and checks nothing. The turn is held until the attempt is settled.
  bool VezDeConferir();

 private:
  void Encerrar(TLimiteLogin::TDesfecho desfecho);

  TLimiteLogin& FLimite;
  const TLimiteLogin::TChaves FChaves;
  TLimiteLogin::TClock::duration FEspera{};
  const TLimiteLogin::TReserva FReserva;
  bool FEmCurso;      // let through and not yet settled
  bool FVez = false;  // holds a turn of the checks of addresses that failed
};

// The process-wide policy, built on first use from the [Seguranca] settings.
TLimiteLogin& LimiteLogin();

// A refused or blocked sign-in's log line, at most one per period of each
// kind with the count of those left out.
void LogLoginRecusado(const std::string& linha);
void LogLoginBloqueado(const std::string& linha);

}  // namespace velmar
