#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/uVagas.h"
#include "SQLDBComandos/Sistema/uConferenciaLogin.h"
#include "uRequestScheduler.h"

namespace velmar {
namespace {

// One key holds at most its share; another key is never refused for it, and
// a place given back is the next one's.
TEST(Vagas, OneKeyHoldsAtMostItsShare) {
  struct Passo {
    char op;  // 't' take, 'd' give back
    const char* key;
    bool tomada;  // for 't': whether it was taken
  };
  struct Caso {
    const char* nome;
    int limit;
    std::vector<Passo> passos;
  };
  const Caso casos[] = {
      {"a share of two: the third waits", 2, {{'t', "a", true}, {'t', "a", true}, {'t', "a", false}}},
      {"a full key refuses no other",
       2,
       {{'t', "a", true}, {'t', "a", true}, {'t', "b", true}, {'t', "b", true}, {'t', "a", false}, {'t', "c", true}}},
      {"a place given back is taken again",
       1,
       {{'t', "a", true}, {'t', "a", false}, {'d', "a", false}, {'t', "a", true}}},
      {"a give-back of a key holding none changes nothing",
       1,
       {{'d', "a", false}, {'t', "a", true}, {'t', "a", false}}},
      {"a limit below one counts as one", 0, {{'t', "a", true}, {'t', "a", false}}},
  };
  for (const Caso& c : casos) {
    TVagas vagas(c.limit);
    int passo = 0;
    for (const Passo& p : c.passos) {
      if (p.op == 't')
        EXPECT_EQ(vagas.Tomar(p.key), p.tomada) << c.nome << ", step " << passo;
      else
        vagas.Devolver(p.key);
      ++passo;
    }
  }
}

TEST(Vagas, APlaceGoesBackWithItsGuardAndKeysHoldingNoneAreForgotten) {
  TVagas vagas(1);
  {
    TVaga a(vagas, "a");
    TVaga b(vagas, "a");
    EXPECT_TRUE(a.Tomada());
    EXPECT_FALSE(b.Tomada());  // its going gives back nothing
    EXPECT_EQ(vagas.Tomadas("a"), 1);
  }
  EXPECT_EQ(vagas.Tomadas("a"), 0);
  EXPECT_EQ(vagas.Chaves(), 0u);
}

// The sign-in lane's share of one database leaves most of its threads to
// the others: three databases at their share still leave one a quarter.
TEST(Vagas, OneDatabaseHoldsAQuarterOfTheSignInLane) {
  EXPECT_LE(kSignInPorBanco * 4, kSignInWorkers);
  EXPECT_GE(kSignInPorBanco, kSignInPerAddress);  // a NAT shop's terminals of one address run together
  EXPECT_LT(kConferenciasPorBanco, kSignInPorBanco);
}

}  // namespace
}  // namespace velmar
