#pragma once
// What a sign-in may hold while it is checked, so that no tenant database
// and no kind of failing sign-in fills the sign-in lane, no stranger takes
// a known station's turn, and no failure leaves database connections behind:
//
//   what                                     at most, at once            beyond it
//   sign-ins of one database, as the server  LoginVagasPorBanco (16);    the line waits its turn, in the
//   resolved it (every name it could not     strangers' lines at most    order it came (known peers' lines
//   resolve together: one key)               LoginParteEstranhos (75 %)  first), on its connection's timer,
//                                            of them, one fewer than     holding no thread: the place
//                                            all                         given back passes to it and wakes it
//   checks on a role's own connection        LoginConferenciasPorPapel   likewise
//   to one database                          (2), strangers' likewise
//
// A made-up login takes neither: the login list (uListaLogins) refuses it
// before any place or check.
//
// The role's check connections are the server's own: one pool key per role
// and database, whatever client id or login a sign-in sends, so a made-up
// login or a wrong password opens none of its own. They are kept open for
// the next sign-ins (the pool's idle rule closes them once sign-ins stop).
//
// The keys are the server's own (the database as its list resolved it, the
// role named for it); the waits are never counted as the address's own
// delay (AtrasoDaLinha.DoServidor), but they are the client's time in its
// token-less life.
//
//   TVagaLogin vaga(banco);                      // for the whole sign-in
//   if (!vaga.Tomada()) throw ELoginAdiado();    // the line waits its turn and runs again
//   auto r = ConferirComPapel(pool, banco, papel, sql, params);
//   if (!r) throw ELoginAdiado();                // the role's checks there are all taken

#include "Core/uPgConnection.h"
#include "Core/uVagas.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmar {

class TDatabaseManager;

// The defaults of [Seguranca] LoginVagasPorBanco and LoginConferenciasPorPapel.
inline constexpr int kSignInPorBanco = 16;
inline constexpr int kConferenciasPorBanco = 2;
inline constexpr std::chrono::milliseconds kEsperaVaga{50};
// A line waiting its turn for a place is woken by the place passed to it;
// past this it asks again all the same.
inline constexpr std::chrono::milliseconds kEsperaVagaMaxima{1000};

// The server's own connections of a role for the checks of its sign-ins and
// the reads of its database's logins.
inline constexpr const char* kClienteConferencia = "__conferencia_papel__";

// The key of a database the server's list could not resolve.
inline constexpr const char* kBancoNaoResolvido = "\x1f?";

// A place of the sign-in lane for one database; when none is free it sets
// the line's wait (AtrasoDaLinha) and Tomada() is false.
class TVagaLogin {
 public:
  explicit TVagaLogin(const std::string& banco);
  bool Tomada() const { return FVaga.Tomada(); }

 private:
  TVaga FVaga;
};

// Runs `sql` on the role's own check connection to `banco` (a statement
// that only reads: run again once on a new connection when the pooled one
// died); nothing, with the line's wait set, when the role's checks there
// are at their cap. Raises what the connect or the statement raise.
std::optional<TPgResult> ConferirComPapel(TDatabaseManager& pool, const std::string& banco, const std::string& papel,
                                          const std::string& sql, const std::vector<TPgParam>& params = {});
// The same check place and connection for several statements (`ler` may run
// twice: again on a new connection when the pooled one died); false, with
// the line's wait set, when no check place is free for it.
bool ComConexaoDoPapel(TDatabaseManager& pool, const std::string& banco, const std::string& papel,
                       const std::function<void(TPgConnection&)>& ler);

// The server's wait of a sign-in line: it runs again after `espera`, twice
// as long for each such wait in a row, up to 16 times.
void AdiarLinha(std::chrono::milliseconds espera);

}  // namespace velmar
