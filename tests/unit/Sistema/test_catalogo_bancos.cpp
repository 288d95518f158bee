#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "SQLDBComandos/Sistema/uCatalogoBancos.h"

namespace velmar {
namespace {

using namespace std::chrono_literals;
using TClock = TEstadoLista::TClock;

// The answer a name gets from what the server knows of its list, and when a
// read is asked for: no sign-in ever waits on a thread, a flood of made-up
// names asks for one read per kListaFresca at most.
TEST(CatalogoBancos, AnswersFromTheListOrWaitsForAReadOnItsTimer) {
  const std::set<std::string> lista{"velmar_a", "velmar_b"};
  const TClock::time_point t0 = TClock::now();
  struct Caso {
    const char* nome;
    bool lida;   // a list was read, ending at t0
    bool lendo;  // a read asked for at t0 + lendoEm
    std::chrono::milliseconds lendoEm;
    bool jaLeu;  // a read began at t0 + ultimaEm
    std::chrono::milliseconds ultimaEm;
    const char* banco;
    std::chrono::milliseconds agora;
    TBancoNomeado resposta;
    bool pedir;
  };
  const Caso casos[] = {
      {"listed, fresh", true, false, 0ms, true, -10ms, "velmar_a", 100ms, TBancoNomeado::bnListado, false},
      {"listed, however old", true, false, 0ms, true, -10ms, "velmar_b", 3600s, TBancoNomeado::bnListado, false},
      {"listed while read again", true, true, 5000ms, true, -10ms, "velmar_a", 5001ms, TBancoNomeado::bnListado, false},
      {"missing from a fresh list: refused at once", true, false, 0ms, true, -10ms, "inventado", 999ms,
       TBancoNomeado::bnNenhum, false},
      {"missing from a list read after the ask", true, false, 0ms, true, -10ms, "inventado", -5ms,
       TBancoNomeado::bnNenhum, false},
      {"missing from an older list: a read, the line waits", true, false, 0ms, true, -10ms, "velmar_novo", 1000ms,
       TBancoNomeado::bnAguarde, true},
      {"a read asked for: wait, ask no other", true, true, 1500ms, true, -10ms, "velmar_novo", 1600ms,
       TBancoNomeado::bnAguarde, false},
      {"a read outlasting the wait: the role's connect decides", true, true, 1500ms, true, 1500ms, "velmar_novo",
       3500ms, TBancoNomeado::bnDesconhecido, false},
      {"the last read failed a moment ago", true, false, 0ms, true, 2000ms, "velmar_novo", 2500ms,
       TBancoNomeado::bnDesconhecido, false},
      {"the last read failed long ago: read again", true, false, 0ms, true, 2000ms, "velmar_novo", 3000ms,
       TBancoNomeado::bnAguarde, true},
      {"never read, the first read under way", false, true, 0ms, false, 0ms, "velmar_a", 100ms,
       TBancoNomeado::bnAguarde, false},
      {"never read, the first read hanging", false, true, 0ms, true, 0ms, "velmar_a", 2000ms,
       TBancoNomeado::bnDesconhecido, false},
      {"never read, the first read failed a moment ago", false, false, 0ms, true, 0ms, "velmar_a", 500ms,
       TBancoNomeado::bnDesconhecido, false},
      {"never read, nothing under way", false, false, 0ms, false, 0ms, "velmar_a", 0ms, TBancoNomeado::bnAguarde, true},
  };
  for (const Caso& c : casos) {
    TEstadoLista e;
    if (c.lida) {
      e.Bancos = &lista;
      e.LidaEm = t0;
    }
    e.Lendo = c.lendo;
    e.LendoDesde = t0 + c.lendoEm;
    e.JaLeu = c.jaLeu;
    e.UltimaLeitura = t0 + c.ultimaEm;
    const TJulgamentoBanco j = JulgarBanco(e, c.banco, t0 + c.agora);
    EXPECT_EQ(j.Resposta, c.resposta) << c.nome;
    EXPECT_EQ(j.PedirLeitura, c.pedir) << c.nome;
  }
}

// Whatever the names asked, the reads asked for are one per kListaFresca.
TEST(CatalogoBancos, AFloodOfMadeUpNamesAsksOneReadPerFreshPeriod) {
  const std::set<std::string> lista{"velmar_a"};
  const TClock::time_point t0 = TClock::now();
  TEstadoLista e;
  e.Bancos = &lista;
  e.LidaEm = t0;
  e.JaLeu = true;
  e.UltimaLeitura = t0 - 5ms;
  int leituras = 0;
  // A name every millisecond for ten seconds; each read takes 20 ms.
  for (int ms = 0; ms < 10000; ++ms) {
    const TClock::time_point agora = t0 + std::chrono::milliseconds(ms);
    if (e.Lendo && agora - e.LendoDesde >= 20ms) {
      e.Lendo = false;
      e.LidaEm = agora;
    }
    const TJulgamentoBanco j = JulgarBanco(e, "inventado_" + std::to_string(ms), agora);
    EXPECT_NE(j.Resposta, TBancoNomeado::bnListado);
    if (j.PedirLeitura) {
      ++leituras;
      e.Lendo = true;
      e.LendoDesde = e.UltimaLeitura = agora;
    }
  }
  EXPECT_LE(leituras, 10);
  EXPECT_GE(leituras, 9);
}

}  // namespace
}  // namespace velmar
