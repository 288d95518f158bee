#include "SQLDBComandos/Sistema/uCatalogoBancos.h"

#include "Core/uLogThrottle.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Cadastros/uCommandVeiculo.h"
#include "uDatabaseManager.h"
#include "uLogger.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>

namespace velmar {

namespace {

using TClock = std::chrono::steady_clock;

// A listed name is trusted from a list up to kValidade old, or while the
// list is read again. A name not in the list is refused only by a list whose
// read began after the name was asked: a database created a moment ago, or
// while another sign-in's read was under way, is found. One read runs at a
// time; the names asked meanwhile are answered by the next one, so a flood of
// made-up names keeps at most one query running. A server whose list cannot
// be read is tried again only every kReler; meanwhile, as before the first
// read, as while it is under way, and when the reads an asker waits for take
// longer than kEsperaMaxima, a listed name stays listed and any other is left
// to the role's own connect.
constexpr auto kValidade = std::chrono::seconds(5);
constexpr auto kReler = std::chrono::milliseconds(200);
constexpr auto kEsperaMaxima = std::chrono::seconds(5);
constexpr const char* kClienteCatalogo = "__catalogo__";

struct TCatalogo {
  std::mutex Lock;  // guards the fields below; never held while the list is read
  std::condition_variable Lida;
  std::set<std::string> Bancos;
  TClock::time_point IniciadaEm{};  // when the read that gave `Bancos` began
  TClock::time_point FalhouEm{};
  uint64_t Leituras = 0;  // reads ended, read or failed
  bool Lido = false;
  bool Lendo = false;
  bool Falhou = false;  // the last read failed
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

// Under the lock: the answer the list gives for `nome` asked at `pedido`, or
// nothing while only a newer read can tell.
std::optional<TBancoNomeado> Responder(const TCatalogo& c, const std::string& nome, TClock::time_point pedido) {
  const bool listado = c.Lido && c.Bancos.count(nome) > 0;
  // Listed: while the list is read again, the last one answers.
  if (listado && (pedido - c.IniciadaEm < kValidade || c.Lendo)) return TBancoNomeado::bnListado;
  if (c.Lido && !listado && c.IniciadaEm >= pedido) return TBancoNomeado::bnNenhum;
  if (!c.Lido && c.Lendo) return TBancoNomeado::bnDesconhecido;
  if (c.Falhou && !c.Lendo && pedido - c.FalhouEm < kReler)
    return listado ? TBancoNomeado::bnListado : TBancoNomeado::bnDesconhecido;
  return std::nullopt;
}

// Reads the list with the lock released meanwhile; the waiting askers wake.
void Reler(TCatalogo& c, TDatabaseManager& pool, std::unique_lock<std::mutex>& g) {
  c.Lendo = true;
  const TClock::time_point inicio = TClock::now();
  g.unlock();
  std::set<std::string> bancos;
  std::string falha;
  const bool lido = Ler(pool, bancos, falha);
  g.lock();
  c.Lendo = false;
  ++c.Leituras;
  c.Falhou = !lido;
  if (lido) {
    c.Bancos = std::move(bancos);
    c.IniciadaEm = inicio;
    c.Lido = true;
  } else {
    c.FalhouEm = TClock::now();
    // The driver's text names the host: the log only.
    if (std::string l = c.Falhas.Note(TickMs(), "Lista de bancos ilegível: " + falha); !l.empty()) Logger().Error(l);
  }
  c.Lida.notify_all();
}

}  // namespace

TBancoNomeado ConsultarBanco(TDatabaseManager& pool, const std::string& nome) {
  TCatalogo& c = Catalogo();
  const TClock::time_point pedido = TClock::now();
  std::unique_lock<std::mutex> g(c.Lock);
  for (;;) {
    if (const auto resposta = Responder(c, nome, pedido)) return *resposta;
    if (!c.Lendo) {
      Reler(c, pool, g);
      continue;
    }
    // A read under way: it answers if it began after the ask, else the next one does.
    const uint64_t vista = c.Leituras;
    if (!c.Lida.wait_until(g, pedido + kEsperaMaxima, [&] { return c.Leituras != vista; }))
      return TBancoNomeado::bnDesconhecido;  // a name this list held was answered above
  }
}

}  // namespace velmar
