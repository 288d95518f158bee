/*
 * Answers whether a database or a login role exists on the server, from lists a background thread
 * keeps in memory, so a sign-in needs no connection of its own to find out. The free functions
 * reach the live catalog through a global pointer; it judges the name against the shared state
 * under one lock. When the lists are too old to deny a name, the judgement asks for a read, which
 * wakes the thread, and the caller is told to wait. The thread queries without the lock and
 * publishes both lists together.
 */
#include "SQLDBComandos/Sistema/uCatalogoBancos.h"

#include "Core/uLogThrottle.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Cadastros/uCommandVeiculo.h"
#include "uDatabaseManager.h"
#include "uLogger.h"
#include "uServerTypes.h"

#include <atomic>

namespace velmar {

namespace {

using TClock = TEstadoLista::TClock;

constexpr const char* kClienteCatalogo = "__catalogo__";

// The server's catalog while it lives; sign-ins read it through ConsultarBanco.
std::atomic<TCatalogoBancos*> GCatalogo{nullptr};

// The roles that may log in: a sign-in naming another role is refused before any connect.
const char* const kSqlListarPapeis =
    "SELECT rolname"
    " FROM pg_catalog.pg_roles"
    " WHERE rolcanlogin";

// Reads the lists without the lock.
bool Ler(TDatabaseManager& pool, std::set<std::string>& bancos, std::set<std::string>& papeis, std::string& falha) {
  // A failure in either query fails the whole read, even with the first set already filled, so the
  // caller must use the sets only on true.
  try {
    TPooledConnection conn(pool, kClienteCatalogo, CACHE_SHARED_DB, CACHE_SHARED_USER, "");
    const TPgResult r = conn.Conn()->Exec(kSqlListarBancosTenant);
    for (int i = 0; i < r.Rows(); ++i) bancos.emplace(r.Value(i, 0));
    const TPgResult p = conn.Conn()->Exec(kSqlListarPapeis);
    for (int i = 0; i < p.Rows(); ++i) papeis.emplace(p.Value(i, 0));
    return true;
  } catch (const EDatabaseUnavailable& e) {
    falha = e.Detail();
  } catch (const std::exception& e) {
    falha = e.what();
  }
  return false;
}

}  // namespace

TJulgamentoBanco JulgarBanco(const TEstadoLista& e, const std::string& nome, TClock::time_point agora) {
  // Presence is accepted from a list of any age, while absence counts only within kListaFresca of
  // the last successful read. The order of the tests matters: a known name is still answered
  // during a read or after a failed one.
  if (e.Bancos && e.Bancos->count(nome) > 0) return {TBancoNomeado::bnListado};
  if (e.Bancos && agora - e.LidaEm < kListaFresca) return {TBancoNomeado::bnNenhum};
  // A read asked for: it tells, unless it outlasts what a sign-in waits for it.
  if (e.Lendo)
    return {agora - e.LendoDesde < kEsperaMaximaLista ? TBancoNomeado::bnAguarde : TBancoNomeado::bnDesconhecido};
  // A failed read also moves UltimaLeitura, so new requests are held back for kListaFresca instead
  // of retrying at every sign-in.
  if (!e.JaLeu || agora - e.UltimaLeitura >= kListaFresca) return {TBancoNomeado::bnAguarde, true};
  // The last read, begun a moment ago, failed.
  return {TBancoNomeado::bnDesconhecido};
}

TCatalogoBancos::TCatalogoBancos(TDatabaseManager& pool) : FPool(pool) {
  // Marked as reading before the thread starts, so its first pass skips the wait and early callers
  // get bnAguarde.
  FEstado.Lendo = true;
  FEstado.LendoDesde = TClock::now();
  FThread = std::thread([this] { Ciclo(); });
  GCatalogo.store(this);
}

TCatalogoBancos::~TCatalogoBancos() {
  TCatalogoBancos* self = this;
  // Clears the pointer only if it still names this instance; a catalog registered later stays in
  // place.
  GCatalogo.compare_exchange_strong(self, nullptr);
  {
    std::lock_guard<std::mutex> g(FLock);
    FParar = true;
  }
  FAcordar.notify_all();
  if (FThread.joinable()) FThread.join();
}

TBancoNomeado TCatalogoBancos::Consultar(const std::string& nome) { return Julgar(nome, false); }

TBancoNomeado TCatalogoBancos::ConsultarPapel(const std::string& papel) { return Julgar(papel, true); }

TBancoNomeado TCatalogoBancos::Julgar(const std::string& nome, bool papel) {
  const TClock::time_point agora = TClock::now();
  std::lock_guard<std::mutex> g(FLock);
  TEstadoLista estado = FEstado;
  // Swaps the pointer in the local copy only. Both lists come from the same read, so LidaEm holds
  // for roles too; before the first success the pointer stays null.
  if (papel && estado.Bancos) estado.Bancos = &FPapeis;
  const TJulgamentoBanco j = JulgarBanco(estado, nome, agora);
  if (j.PedirLeitura) {
    // Set under the same lock as the judgement, so later callers find a read pending and don't ask
    // again.
    FEstado.Lendo = true;
    FEstado.LendoDesde = agora;
    FAcordar.notify_one();
  }
  return j.Resposta;
}

void TCatalogoBancos::Ciclo() {
  TLogThrottle falhas;
  std::unique_lock<std::mutex> g(FLock);
  while (!FParar) {
    // Read when asked, and on the server's own schedule.
    if (!FEstado.Lendo) {
      const TClock::time_point proxima = FEstado.UltimaLeitura + kPeriodoLista;
      FAcordar.wait_until(g, proxima, [&] { return FParar || FEstado.Lendo; });
      if (FParar) break;
      if (!FEstado.Lendo) {
        if (TClock::now() < proxima) continue;
        FEstado.Lendo = true;
        FEstado.LendoDesde = TClock::now();
      }
    }
    FEstado.JaLeu = true;
    // Taken before the read, so the period runs from start to start, whatever the outcome.
    FEstado.UltimaLeitura = TClock::now();
    g.unlock();
    std::set<std::string> bancos, papeis;
    std::string falha;
    const bool lido = Ler(FPool, bancos, papeis, falha);
    // The driver's text names the host: the log only.
    if (!lido)
      if (std::string l = falhas.Note(TickMs(), "Lista de bancos ilegível: " + falha); !l.empty()) Logger().Error(l);
    g.lock();
    FEstado.Lendo = false;
    // After a failure the previous lists and LidaEm stay: known names are still found, but absence
    // stops being certain once the list ages.
    if (lido) {
      FBancos = std::move(bancos);
      FPapeis = std::move(papeis);
      FEstado.Bancos = &FBancos;
      FEstado.LidaEm = TClock::now();
    }
  }
}

TBancoNomeado ConsultarBanco(const std::string& nome) {
  TCatalogoBancos* c = GCatalogo.load();
  if (!c) return TBancoNomeado::bnDesconhecido;
  const TBancoNomeado r = c->Consultar(nome);
  if (r == TBancoNomeado::bnAguarde) {
    // Only bnAguarde leaves a delay request for the line, marked as coming from the server.
    AtrasoDaLinha.Pedido = kPassoEsperaLista;
    AtrasoDaLinha.DoServidor = true;
  }
  return r;
}

TBancoNomeado ConsultarPapel(const std::string& papel) {
  TCatalogoBancos* c = GCatalogo.load();
  if (!c) return TBancoNomeado::bnDesconhecido;
  const TBancoNomeado r = c->ConsultarPapel(papel);
  if (r == TBancoNomeado::bnAguarde) {
    AtrasoDaLinha.Pedido = kPassoEsperaLista;
    AtrasoDaLinha.DoServidor = true;
  }
  return r;
}

}  // namespace velmar
