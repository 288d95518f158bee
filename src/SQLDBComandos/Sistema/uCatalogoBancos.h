#pragma once
// Which databases of the cluster may be a tenant's, and which roles may log
// in, as the server itself knows them: the cluster's lists (pg_database,
// pg_roles), read over a connection of the
// server's own (the shared database's role) by a thread of its own, every
// kPeriodoLista and, at most every kListaFresca, when a sign-in names a
// database the list lacks. No sign-in ever waits on a thread for it:
//
//   the name asked                          the answer
//   in the list (of any age)                bnListado
//   not in a list read < kListaFresca ago   bnNenhum: refused at once (the age of a
//                                           list counts from the end of its read)
//   not in an older list                    bnAguarde: a read is asked for (one at a
//                                           time, at most every kListaFresca) and
//                                           the line waits on its connection's timer
//   a read under way for kEsperaMaxima      bnDesconhecido: the role's own
//   or the last read failed                 connect decides, as before any read
//
// So a database created a moment ago is found once it is kListaFresca old
// (and the read then under way has ended) at most, and a flood of made-up names costs the shared database one read
// per kListaFresca, whatever its size. A sign-in naming no listed database is
// refused before any password is compared and before any connect; the
// tenant-database rule then decides, on the role's own connection, whether a
// listed database is that role's. A server whose own login is refused (no
// shared database role in this cluster) logs it and lets the role's own
// connect decide, so sign-ins still work there.
//
//   TCatalogoBancos catalogo(pool);        // the server's one, for its life
//   switch (ConsultarBanco(nome)) { ... }  // on a sign-in thread

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace velmar {

class TDatabaseManager;

enum class TBancoNomeado {
  bnListado,       // a database that may be a tenant's
  bnNenhum,        // no such database, or one that is never a tenant's
  bnDesconhecido,  // the list unreadable (the database server unreachable, the server's own login refused):
                   // the role's own connect decides, as for a listed one
  bnAguarde        // only a read under way can tell: the line waits AtrasoDaLinha.Pedido on its
                   // connection's timer and is run again, holding no thread meanwhile
};

inline constexpr std::chrono::seconds kPeriodoLista{30};
inline constexpr std::chrono::seconds kListaFresca{1};
inline constexpr std::chrono::seconds kEsperaMaximaLista{2};
inline constexpr std::chrono::milliseconds kPassoEsperaLista{50};

// What the server knows of its list at one moment, and the rule that
// answers a name from it (no I/O, no clock of its own).
struct TEstadoLista {
  using TClock = std::chrono::steady_clock;
  const std::set<std::string>* Bancos = nullptr;  // the last list read; null before the first
  TClock::time_point LidaEm{};                    // when the read that gave Bancos ended
  bool Lendo = false;                             // a read asked for or under way
  TClock::time_point LendoDesde{};                // when it was asked for
  bool JaLeu = false;                             // a read began at least once
  TClock::time_point UltimaLeitura{};             // when the last read, read or failed, began
};

struct TJulgamentoBanco {
  TBancoNomeado Resposta;
  bool PedirLeitura = false;  // the caller asks for a read now
};

TJulgamentoBanco JulgarBanco(const TEstadoLista& estado, const std::string& nome,
                             TEstadoLista::TClock::time_point agora);

class TCatalogoBancos {
 public:
  // Starts the thread that reads the list; the first read begins at once.
  explicit TCatalogoBancos(TDatabaseManager& pool);
  // Stops the thread (a read under way ends on its own time-out first).
  ~TCatalogoBancos();
  TCatalogoBancos(const TCatalogoBancos&) = delete;
  TCatalogoBancos& operator=(const TCatalogoBancos&) = delete;

  TBancoNomeado Consultar(const std::string& nome);
  // A role, by the same rule: bnListado when it may log in to the cluster.
  TBancoNomeado ConsultarPapel(const std::string& papel);

 private:
  TBancoNomeado Julgar(const std::string& nome, bool papel);
  void Ciclo();

  TDatabaseManager& FPool;  // fixed after construction

  std::mutex FLock;  // guards the fields below; never held while the list is read
  std::condition_variable FAcordar;
  std::set<std::string> FBancos;
  std::set<std::string> FPapeis;  // the roles that may log in, read with FBancos
  TEstadoLista FEstado;           // FEstado.Bancos points to FBancos once read
  bool FParar = false;
  std::thread FThread;  // started last
};

// The answer of the server's catalog (the one alive); bnDesconhecido when
// there is none. bnAguarde has set AtrasoDaLinha for the line.
TBancoNomeado ConsultarBanco(const std::string& nome);
// Likewise for a role a sign-in names (the legacy "auth"'s "username", the
// "dbuser" of the others): bnNenhum for a role that cannot log in.
TBancoNomeado ConsultarPapel(const std::string& papel);

}  // namespace velmar
