#include "SQLDBComandos/Sistema/uCatalogoBancos.h"

#include "Core/uLogThrottle.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Cadastros/uCommandVeiculo.h"
#include "uDatabaseManager.h"
#include "uLogger.h"

#include <chrono>
#include <mutex>
#include <set>

namespace velmar {

namespace {

using TClock = std::chrono::steady_clock;

// How long the list is trusted; a name not in it reads the list again when
// it is older than kReler, so a database created a moment ago is found while
// a flood of made-up names reads it a few times a second at most. Once read,
// a list that cannot be read again stays.
constexpr auto kValidade = std::chrono::seconds(5);
constexpr auto kReler = std::chrono::milliseconds(200);
constexpr const char* kClienteCatalogo = "__catalogo__";

struct TCatalogo {
  std::mutex Lock;  // guards the fields below; never held while the list is read
  std::set<std::string> Bancos;
  TClock::time_point LidoEm{};
  TClock::time_point TentadoEm{};
  bool Lido = false;
  bool Lendo = false;  // one sign-in reads the list; the others use the last one meanwhile
  TLogThrottle Falhas;
};

TCatalogo& Catalogo() {
  static TCatalogo c;
  return c;
}

// Reads the list without the lock.
bool Ler(TDatabaseManager& pool, std::set<std::string>& bancos, std::string& falha) {
  try {
    TPooledConnection conn(pool, kClienteCatalogo, CACHE_SHARED_DB, CACHE_SHARED_USER, "");
    const TPgResult r = conn.Conn()->Exec(kSqlListarBancosTenant);
    for (int i = 0; i < r.Rows(); ++i) bancos.emplace(r.Value(i, 0));
    return true;
  } catch (const EDatabaseUnavailable& e) {
    falha = e.Detail();
  } catch (const std::exception& e) {
    falha = e.what();
  }
  return false;
}

TBancoNomeado Procurar(const TCatalogo& c, const std::string& nome) {
  if (!c.Lido) return TBancoNomeado::bnDesconhecido;
  return c.Bancos.count(nome) > 0 ? TBancoNomeado::bnListado : TBancoNomeado::bnNenhum;
}

}  // namespace

TBancoNomeado ConsultarBanco(TDatabaseManager& pool, const std::string& nome) {
  TCatalogo& c = Catalogo();
  {
    std::lock_guard<std::mutex> g(c.Lock);
    const auto agora = TClock::now();
    const bool listado = c.Lido && c.Bancos.count(nome) > 0;
    const bool reler = !c.Lido || agora - c.LidoEm >= kValidade || (!listado && agora - c.LidoEm >= kReler);
    // A server that cannot be read is tried again only so often.
    if (!reler || c.Lendo || agora - c.TentadoEm < kReler) return Procurar(c, nome);
    c.Lendo = true;
    c.TentadoEm = agora;
  }
  std::set<std::string> bancos;
  std::string falha;
  const bool lido = Ler(pool, bancos, falha);
  std::lock_guard<std::mutex> g(c.Lock);
  c.Lendo = false;
  if (lido) {
    c.Bancos = std::move(bancos);
    c.LidoEm = TClock::now();
    c.Lido = true;
  } else {
    // The driver's text names the host: the log only.
    if (std::string l = c.Falhas.Note(TickMs(), "Lista de bancos ilegível: " + falha); !l.empty()) Logger().Error(l);
  }
  return Procurar(c, nome);
}

}  // namespace velmar
