#pragma once
// What a sign-in may hold while it is checked, so that no tenant database
// and no kind of failing sign-in fills the sign-in lane, and no failure
// leaves database connections behind:
//
//   what                                     at most, at once         beyond it
//   sign-ins of one database, as the server  kSignInPorBanco: a       the line waits kEsperaVaga on
//   resolved it (every name it could not     quarter of the lane's    its connection's timer and runs
//   resolve together: one key)               threads                  again, holding no thread
//   checks on a role's own connection        kConferenciasPorBanco    likewise
//   to one database
//
// Each such wait in a row is twice as long, up to 16 times kEsperaVaga: a
// line kept waiting behind a stalled check asks a few times a second.
//
// The role's check connections are the server's own: one pool key per role
// and database, whatever client id or login a sign-in sends, so a made-up
// login or a wrong password opens none of its own. Given back, all but one
// idle are closed at once; that one goes by the pool's idle rule.
//
// The keys are the server's own (the database as its list resolved it, the
// role named for it); the waits are the server's, never counted as the
// address's own delay (AtrasoDaLinha.DoServidor).
//
//   TVagaLogin vaga(banco);                      // for the whole sign-in
//   if (!vaga.Tomada()) throw ELoginAdiado();    // the line waits and runs again
//   auto r = ConferirComPapel(pool, banco, papel, sql, params);
//   if (!r) throw ELoginAdiado();                // the role's checks there are at their cap

#include "Core/uPgConnection.h"
#include "Core/uVagas.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velmar {

class TDatabaseManager;

inline constexpr int kSignInPorBanco = 16;
inline constexpr int kConferenciasPorBanco = 2;
inline constexpr std::chrono::milliseconds kEsperaVaga{50};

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

// The server's wait of a sign-in line: it runs again after `espera`, twice
// as long for each such wait in a row, up to 16 times.
void AdiarLinha(std::chrono::milliseconds espera);

}  // namespace velmar
