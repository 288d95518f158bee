#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Core/uVagas.h"
#include "SQLDBComandos/Sistema/uConferenciaLogin.h"
#include "uRequestScheduler.h"

namespace velmar {
namespace {

// A line of a table: its kind, the turn it holds and whether it was woken.
struct Linha {
  bool conhecido = false;
  uint64_t vez = 0;
  int acordada = 0;
  bool foi = false;  // its client left: its wake says it waits no more
};

// Steps on one key "a" (and "b" where named): 't' a line asks for a place,
// 'd' a line gives its place back, 'x' a line's client leaves (Desistir),
// 'g' a line's client goes without a word (its wake answers false).
struct Passo {
  char op;
  int linha;
  bool tomada = false;  // for 't': whether it took the place
  const char* key = "a";
};

struct Caso {
  const char* nome;
  int limit, strangers;
  std::map<int, bool> conhecidos;  // line -> known peer (else a stranger)
  std::vector<Passo> passos;
  std::vector<int> acordadas;  // lines woken, once each, at the end
};

TEST(Vagas, StrangersTakeAShareAndLinesWaitTheirTurnInOrder) {
  const Caso casos[] = {
      {"a known line finds the place strangers may not take",
       3,
       2,
       {{3, true}},
       {{'t', 1, true}, {'t', 2, true}, {'t', 4, false}, {'t', 3, true}},
       {}},
      {"a full key refuses no other key", 1, 1, {}, {{'t', 1, true}, {'t', 2, true, "b"}, {'t', 3, false}}, {}},
      {"a place given back passes to the first waiter, not to a newcomer",
       1,
       1,
       {},
       {{'t', 1, true}, {'t', 2, false}, {'t', 3, false}, {'d', 1}, {'t', 4, false}, {'t', 3, false}, {'t', 2, true}},
       {2}},
      {"known lines waiting go before strangers waiting",
       2,
       1,
       {{3, true}, {4, true}},
       {{'t', 1, true}, {'t', 3, true}, {'t', 2, false}, {'t', 4, false}, {'d', 3}, {'t', 4, true}},
       {4}},
      {"a stranger's line waits while strangers hold their share, though a place is free",
       3,
       1,
       {},
       {{'t', 1, true}, {'t', 2, false}, {'d', 1}, {'t', 2, true}},
       {2}},
      {"a waiter whose client left is passed over",
       1,
       1,
       {},
       {{'t', 1, true}, {'t', 2, false}, {'t', 3, false}, {'g', 2}, {'d', 1}, {'t', 3, true}},
       {3}},
      {"a place passed to a line that then leaves goes to the next",
       1,
       1,
       {},
       {{'t', 1, true}, {'t', 2, false}, {'t', 3, false}, {'d', 1}, {'x', 2}, {'t', 3, true}},
       {2, 3}},
      {"a waiter that leaves keeps nobody waiting",
       1,
       1,
       {},
       {{'t', 1, true}, {'t', 2, false}, {'x', 2}, {'d', 1}, {'t', 3, true}},
       {}},
      {"a limit of one is the strangers' too: a new shop signs in", 1, 0, {}, {{'t', 1, true}}, {}},
      {"strangers always leave a known line one place",
       2,
       2,
       {{2, true}},
       {{'t', 1, true}, {'t', 3, false}, {'t', 2, true}},
       {}},
  };
  for (const Caso& c : casos) {
    TVagas vagas(c.limit, c.strangers);
    std::map<int, Linha> linhas;
    for (const auto& [n, k] : c.conhecidos) linhas[n].conhecido = k;
    int passo = 0;
    for (const Passo& p : c.passos) {
      Linha& l = linhas[p.linha];
      switch (p.op) {
        case 't': {
          const bool tomada = vagas.Tomar(p.key, l.conhecido, l.vez, [&l] {
            ++l.acordada;
            return !l.foi;
          });
          EXPECT_EQ(tomada, p.tomada) << c.nome << ", step " << passo;
          break;
        }
        case 'd': vagas.Devolver(p.key, l.conhecido); break;
        case 'x': vagas.Desistir(p.key, l.vez); break;
        case 'g': l.foi = true; break;
      }
      ++passo;
    }
    std::vector<int> acordadas;
    for (const auto& [n, l] : linhas) {
      if (l.foi) continue;
      EXPECT_LE(l.acordada, 1) << c.nome << ", line " << n;
      if (l.acordada > 0) acordadas.push_back(n);
    }
    EXPECT_EQ(acordadas, c.acordadas) << c.nome;
  }
}

TEST(Vagas, APlaceGoesBackWithItsGuardAndKeysHoldingNoneAreForgotten) {
  TVagas vagas(1, 1);
  VezDaLinha = TVezDaLinha{};
  {
    TVaga a(vagas, "a");
    TVaga b(vagas, "a");
    EXPECT_TRUE(a.Tomada());
    EXPECT_FALSE(b.Tomada());  // its going gives back nothing; its line waits its turn
    ASSERT_EQ(VezDaLinha.Turnos.size(), 1u);
    EXPECT_EQ(VezDaLinha.Turnos[0].Vagas, &vagas);
    EXPECT_TRUE(VezDaLinha.EsperaVaga);
    EXPECT_EQ(vagas.Tomadas("a"), 1);
    EXPECT_EQ(vagas.Esperando("a"), 1u);
  }
  // The waiting line's turn, given up, leaves nothing behind.
  VezDaLinha.Desistir();
  VezDaLinha = TVezDaLinha{};
  EXPECT_EQ(vagas.Tomadas("a"), 0);
  EXPECT_EQ(vagas.Chaves(), 0u);
}

// A stranger's line waits; its station signs in meanwhile (its peer is known
// now). The place passed to it counts as a stranger's and goes back as one:
// the strangers' share is whole again and the next stranger takes it.
TEST(Vagas, APlacePassedToAStrangerGoesBackAsAStrangersWhenItsPeerBecameKnown) {
  TVagas vagas(2, 1);
  VezDaLinha = TVezDaLinha{};
  VezDaLinha.Despertar = [] { return true; };
  bool estranha = false;
  uint64_t outra = 0;
  ASSERT_TRUE(vagas.Tomar("banco", estranha, outra, nullptr));  // the strangers' share, held
  { EXPECT_FALSE(TVaga(vagas, "banco").Tomada()); }             // a stranger's line waits
  vagas.Devolver("banco", false);                               // ... the place passes to it
  VezDaLinha.Conhecido = true;                                  // its peer is known now
  {
    TVaga v(vagas, "banco");
    EXPECT_TRUE(v.Tomada());
  }
  EXPECT_EQ(vagas.Tomadas("banco"), 0);
  estranha = false;
  uint64_t nova = 0;
  EXPECT_TRUE(vagas.Tomar("banco", estranha, nova, nullptr));  // a stranger finds the share free
  vagas.Devolver("banco", estranha);
  EXPECT_EQ(vagas.Chaves(), 0u);
  VezDaLinha = TVezDaLinha{};
}

// The sign-in lane's share of one database leaves most of its threads to
// the others: three databases at their share still leave one a quarter.
// A line holds one turn of each set of places: a check passed to it stays
// its own while it waits its turn for a sign-in place, and it takes both.
TEST(Vagas, ACheckPassedToALineStaysItsOwnWhileItWaitsForAPlace) {
  TVagas lugares(1, 1), conferencias(1, 1);
  VezDaLinha = TVezDaLinha{};
  VezDaLinha.Despertar = [] { return true; };
  uint64_t outra = 0;
  bool estranha = false;
  ASSERT_TRUE(conferencias.Tomar("papel", estranha, outra, nullptr));  // another line's check
  { EXPECT_FALSE(TVaga(conferencias, "papel").Tomada()); }             // this line waits for one
  conferencias.Devolver("papel", false);                               // ... passed to it
  uint64_t lugar = 0;
  ASSERT_TRUE(lugares.Tomar("banco", estranha, lugar, nullptr));  // another line's place
  VezDaLinha.EsperaVaga = false;
  { EXPECT_FALSE(TVaga(lugares, "banco").Tomada()); }  // it waits for a place, its check kept
  EXPECT_EQ(VezDaLinha.Turnos.size(), 2u);
  EXPECT_EQ(conferencias.Tomadas("papel"), 1);
  lugares.Devolver("banco", false);  // the place passes to it too
  {
    TVaga l(lugares, "banco");
    TVaga c(conferencias, "papel");
    EXPECT_TRUE(l.Tomada());
    EXPECT_TRUE(c.Tomada());
  }
  EXPECT_TRUE(VezDaLinha.Turnos.empty());
  EXPECT_EQ(lugares.Chaves() + conferencias.Chaves(), 0u);
  VezDaLinha = TVezDaLinha{};
}

TEST(Vagas, OneDatabaseHoldsAQuarterOfTheSignInLane) {
  EXPECT_LE(kSignInPorBanco * 4, kSignInWorkers);
  EXPECT_GE(kSignInPorBanco, kSignInPerAddress);  // a NAT shop's terminals of one address run together
  EXPECT_LT(kConferenciasPorBanco, kSignInPorBanco);
}

}  // namespace
}  // namespace velmar
