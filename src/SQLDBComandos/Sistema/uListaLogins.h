#pragma once
// The logins of a tenant database as the server itself knows them, so that a
// login that does not exist is refused from what the server knows, taking
// no check of the role and no sign-in place. One list per database and role
// a sign-in names ("dbname", "dbuser" of "auth.pdvlogin" and of "auth.login"
// without a token): whether the database is that role's tenant database,
// and the users' logins there, as the database folds them (LOWER), read on
// the role's own check connection (within a check place) by the sign-in that
// asks for a login the list lacks, at most every kListaFresca per list (the
// list of databases is kept fresh by the same rule, uCatalogoBancos). No
// other sign-in waits on a thread for it:
//
//   the login asked                          the answer
//   in the list (of any age)                 lnExiste: the password is checked as before
//   not in a list read < kListaFresca ago    lnNenhum: refused at once, "Usuário não encontrado",
//                                            after the address's delay like any failure
//   the database not the role's, by a list   lnNaoTenant: refused at once, "Credenciais inválidas"
//   read < kListaFresca ago
//   not in an older list                     lnAguarde: a read is asked for (one per list at a time,
//                                            at most every kListaFresca) and the line waits on its
//                                            connection's timer
//   a read under way for kEsperaMaximaLista, lnTalvez: the role's check decides, as before
//   the last read failed, or a letter the
//   list cannot fold
//
// A user created a moment ago signs in once the list is a second old, and a
// flood of made-up logins costs the tenant one read of its users per second,
// whatever its size. The folding is the database's own: each read asks it to
// fold the letters the server folds (ASCII and Latin-1), so "ADMIN" and
// "Admin" find "admin" as the database would; a login with another letter is
// left to the role's check. A list holds at most kMaxLogins logins (a larger
// users' table is never listed: its sign-ins are checked as before), and the
// server keeps at most kMaxListas lists, the longest unused going first.
//
//   switch (ConsultarLogin(pool, banco, papel, login).Resposta) { ... }  // on a sign-in thread

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace velmar {

class TDatabaseManager;

enum class TLoginNaLista { lnExiste, lnNenhum, lnNaoTenant, lnAguarde, lnTalvez };

inline constexpr size_t kMaxLogins = 100000;
inline constexpr size_t kMaxListas = 1000;

// What one read of a database's users gave.
struct TLoginsLidos {
  bool Tenant = false;                              // the database is a tenant database of the role
  std::unordered_set<std::string> Logins;           // as the database folds them
  std::unordered_map<uint32_t, std::string> Dobra;  // letter -> its folding, as the database folds it
};

// A login as the database would fold it, from what a read learned of its
// folding; nothing when a letter of it is one the read did not fold (or the
// text is no UTF-8).
std::optional<std::string> DobrarLogin(const TLoginsLidos& lidos, const std::string& login);

// The letters a read asks the database to fold, as UTF-8.
std::string LetrasParaDobrar();
// What the database's folding of LetrasParaDobrar() teaches; empty when it
// does not fold them one letter to one letter.
std::unordered_map<uint32_t, std::string> AprenderDobra(const std::string& dobradas);

// What the server knows of one list at one moment (no I/O, no clock of its own).
struct TEstadoLogins {
  using TClock = std::chrono::steady_clock;
  std::shared_ptr<const TLoginsLidos> Lidos;  // the last read; null before the first
  TClock::time_point LidaEm{};                // when the read that gave Lidos ended
  bool Lendo = false;                         // a read asked for or under way
  TClock::time_point LendoDesde{};
  bool JaLeu = false;                  // a read began at least once
  TClock::time_point UltimaLeitura{};  // when the last read, read or failed, began
  TClock::time_point UsadaEm{};        // when a sign-in last asked it
};

struct TJulgamentoLogin {
  TLoginNaLista Resposta = TLoginNaLista::lnTalvez;
  bool PedirLeitura = false;  // the caller asks for a read now
  std::string Chave;          // the login as the database folds it (lnExiste, lnNenhum)
};

TJulgamentoLogin JulgarLogin(const TEstadoLogins& estado, const std::string& login,
                             TEstadoLogins::TClock::time_point agora);

// The lists of the server, by database and role. Consultar judges; a
// sign-in told to read (PedirLeitura) reads the list itself, on the role's
// check connection within a check place, and hands the outcome to Lida.
class TListaLogins {
 public:
  TListaLogins() = default;
  TListaLogins(const TListaLogins&) = delete;
  TListaLogins& operator=(const TListaLogins&) = delete;

  TJulgamentoLogin Consultar(const std::string& banco, const std::string& papel, const std::string& login,
                             TEstadoLogins::TClock::time_point agora);
  // The read asked for ended: `lidos` what it gave; null when it failed, or
  // never ran (`semVez`: no check place was free; the next sign-in asks again).
  void Lida(const std::string& banco, const std::string& papel, std::shared_ptr<const TLoginsLidos> lidos,
            TEstadoLogins::TClock::time_point agora, bool semVez = false);
  size_t Listas();

 private:
  using TChave = std::pair<std::string, std::string>;  // database, role
  void AbrirEspaco();                                  // under FLock: a new list fits within kMaxListas

  std::mutex FLock;  // guards FListas; never held while a list is read
  std::map<TChave, TEstadoLogins> FListas;
};

// The answer of the server's lists for a sign-in on a thread of the sign-in
// lane: reads the list on the role's check connection when it must.
// lnAguarde has set AtrasoDaLinha for the line (a read under way, or no
// check place free: then the line waits its turn, VezDaLinha). Raises what
// the read raises but a role the database refuses or that may not read
// the users' table (its answer is lnNaoTenant).
TJulgamentoLogin ConsultarLogin(TDatabaseManager& pool, const std::string& banco, const std::string& papel,
                                const std::string& login);

}  // namespace velmar
