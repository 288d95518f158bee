#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "SQLDBComandos/Sistema/uLimiteLogin.h"

namespace velmar {
namespace {

using namespace std::chrono_literals;

constexpr TAmbitoLogin kUsuario = TAmbitoLogin::alUsuario;
constexpr TAmbitoLogin kPapel = TAmbitoLogin::alPapel;
constexpr TAmbitoLogin kPortal = TAmbitoLogin::alPortal;

// A user's login 3, an address 5 per database, a role slowed after 4.
TLimitesLogin Limites() { return TLimitesLogin{3, 5, 900s, 300s, 4, 1000ms, 2500ms}; }

struct Limite : ::testing::Test {
  TLimiteLogin limite{Limites()};
  TLimiteLogin::TClock::time_point t0 = TLimiteLogin::TClock::now();
  void At(std::chrono::milliseconds t) { limite.SetNow(t0 + t); }
};

struct TTentativa {
  TAmbitoLogin Ambito;
  std::string Banco, Login, Endereco;
};

// `Vezes` failures of one kind; each of another login or another address
// (the text followed by its number) when told so.
enum class TVariar { Nada, Login, Endereco };
struct TFalhas {
  TTentativa Quem;
  int Vezes;
  TVariar Variar = TVariar::Nada;
};

// What a run of failures counts, told by what it then refuses.
TEST_F(Limite, WhatAFailureCountsAndWhatItRefuses) {
  struct Caso {
    const char* nome;
    std::vector<TFalhas> antes;
    TTentativa prova;
    bool recusada;
  };
  const Caso casos[] = {
      {"a user's failures below the limit",
       {{{kUsuario, "db", "admin", "1.1.1.1"}, 2}},
       {kUsuario, "db", "admin", "2.2.2.2"},
       false},
      {"a user's login, across addresses and spellings",
       {{{kUsuario, "db", "Admin", "1.1.1."}, 3, TVariar::Endereco}},
       {kUsuario, "db", " ADMIN ", "2.2.2.2"},
       true},
      {"a user's login: not on another database",
       {{{kUsuario, "db", "admin", "1.1.1."}, 3, TVariar::Endereco}},
       {kUsuario, "outro_db", "admin", "1.1.1.1"},
       false},
      {"an address on one database",
       {{{kUsuario, "db", "u", "9.9.9.9"}, 5}},
       {kUsuario, "db", "outro", "9.9.9.9"},
       true},
      {"an address: the roles too (the staff share it)",
       {{{kUsuario, "db", "u", "9.9.9.9"}, 5}},
       {kPapel, "db", "velmar", "9.9.9.9"},
       true},
      {"an address: not another address",
       {{{kUsuario, "db", "u", "9.9.9.9"}, 5}},
       {kUsuario, "db", "u2", "8.8.8.8"},
       false},
      {"an address: no count spans databases",
       {{{kPapel, "t1", "velmar", "9.9.9.9"}, 5},
        {{kPapel, "t2", "velmar", "9.9.9.9"}, 5},
        {{kPapel, "t3", "velmar", "9.9.9.9"}, 5}},
       {kPapel, "t4", "velmar", "9.9.9.9"},
       false},
      {"a role is never blocked by its own count",
       {{{kPapel, "db", "velmar", "1.1.1."}, 40, TVariar::Endereco}},
       {kPapel, "db", "velmar", "2.2.2.2"},
       false},
      {"a role below its address's limit",
       {{{kPapel, "db", "velmar", "9.9.9.9"}, 4}},
       {kPapel, "db", "velmar", "9.9.9.9"},
       false},
      {"a role: not the user of that name",
       {{{kPapel, "db", "admin", "1.1.1."}, 40, TVariar::Endereco}},
       {kUsuario, "db", "admin", "2.2.2.2"},
       false},
      {"the portal's address after ten times the login's limit",
       {{{kPortal, "db", "loja\n", "7.7.7.7"}, 29, TVariar::Login}, {{kPortal, "db", "outra", "7.7.7.7"}, 1}},
       {kPortal, "db", "loja\nnova", "7.7.7.7"},
       true},
      {"the portal's failures: not the staff's",
       {{{kPortal, "db", "loja\n", "7.7.7.7"}, 30, TVariar::Login}},
       {kUsuario, "db", "admin", "7.7.7.7"},
       false},
      {"the staff's failures: not the portal's",
       {{{kUsuario, "db", "u", "7.7.7.7"}, 5}},
       {kPortal, "db", "loja\nx", "7.7.7.7"},
       false},
  };
  for (const Caso& c : casos) {
    TLimiteLogin l{Limites()};
    l.SetNow(t0);
    for (const TFalhas& f : c.antes)
      for (int i = 0; i < f.Vezes; ++i) {
        const std::string n = std::to_string(i);
        l.Falha(f.Quem.Ambito, f.Quem.Banco, f.Quem.Login + (f.Variar == TVariar::Login ? n : ""),
                f.Quem.Endereco + (f.Variar == TVariar::Endereco ? n : ""));
      }
    TTentativaLogin t(l, c.prova.Ambito, c.prova.Banco, c.prova.Login, c.prova.Endereco);
    EXPECT_EQ(t.Bloqueada(), c.recusada) << c.nome;
  }
}

TEST_F(Limite, ABlockLastsItsTimeAndOnlyRecentFailuresCount) {
  At(0ms);
  for (int i = 0; i < 3; ++i) limite.Falha(kUsuario, "db", "admin", "1.1.1.1");
  At(299s);
  EXPECT_TRUE(limite.Bloqueado(kUsuario, "db", "admin", "2.2.2.2"));
  At(300s);
  EXPECT_FALSE(limite.Bloqueado(kUsuario, "db", "admin", "2.2.2.2"));
  limite.Falha(kUsuario, "db", "u", "");
  limite.Falha(kUsuario, "db", "u", "");
  At(1200s);  // both fell out of the window
  limite.Falha(kUsuario, "db", "u", "");
  limite.Falha(kUsuario, "db", "u", "");
  EXPECT_FALSE(limite.Bloqueado(kUsuario, "db", "u", ""));
  // A user's success clears the login, never the address.
  for (int i = 0; i < 4; ++i) limite.Falha(kUsuario, "db", "v", "6.6.6.6");
  limite.Sucesso(kUsuario, "db", "v", "6.6.6.6");
  limite.Falha(kUsuario, "db", "v", "6.6.6.6");
  EXPECT_FALSE(limite.Bloqueado(kUsuario, "db", "v", "5.5.5.5"));
  EXPECT_TRUE(limite.EnderecoBloqueado(kUsuario, "db", "6.6.6.6"));
}

// Past its count a role is slowed, not blocked: its attempts take turns a
// step apart. A newcomer always waits its turn; an address that failed there
// is refused a turn too far away.
TEST_F(Limite, ARoleGuessedPastItsCountTakesTurns) {
  At(0ms);
  for (int i = 0; i < 4; ++i) limite.Falha(kPapel, "db", "velmar", "10.0.0." + std::to_string(i));
  std::vector<std::unique_ptr<TTentativaLogin>> estacoes;
  for (int i = 0; i < 4; ++i) {
    estacoes.push_back(std::make_unique<TTentativaLogin>(limite, kPapel, "db", "velmar", "192.168.0.9"));
    ASSERT_FALSE(estacoes.back()->Bloqueada()) << "desktop " << i << " of a fresh address";
    EXPECT_EQ(estacoes.back()->Espera(), std::chrono::seconds(i)) << i;
  }
  for (auto& e : estacoes) e->Conferiu();
  // The queue reaches 4 s: an address that failed is refused, a newcomer waits.
  EXPECT_TRUE(TTentativaLogin(limite, kPapel, "db", "velmar", "10.0.0.1").Bloqueada());
  TTentativaLogin novo(limite, kPapel, "db", "velmar", "172.16.0.1");
  ASSERT_FALSE(novo.Bloqueada());
  EXPECT_EQ(novo.Espera(), 4s);
  // Another database's role is not slowed.
  EXPECT_EQ(TTentativaLogin(limite, kPapel, "outro_db", "velmar", "10.0.0.1").Espera(), 0s);
  At(10s);
  TTentativaLogin depois(limite, kPapel, "db", "velmar", "10.0.0.1");
  ASSERT_FALSE(depois.Bloqueada());
  EXPECT_EQ(depois.Espera(), 0s) << "the queue emptied";
}

// Attempts let through count from that moment: sign-ins running at the same
// time never pass the limit together.
TEST_F(Limite, RunningAttemptsCountAgainstTheLimit) {
  At(0ms);
  {
    std::vector<std::unique_ptr<TTentativaLogin>> correndo;
    for (int i = 0; i < 3; ++i) {
      correndo.push_back(std::make_unique<TTentativaLogin>(limite, kUsuario, "db", "admin", "1.1.1.1"));
      EXPECT_FALSE(correndo.back()->Bloqueada()) << i;
    }
    EXPECT_TRUE(TTentativaLogin(limite, kUsuario, "db", "ADMIN", "2.2.2.2").Bloqueada())
        << "the fourth, while three run";
    EXPECT_FALSE(TTentativaLogin(limite, kUsuario, "db", "outro", "2.2.2.2").Bloqueada());
    for (auto& t : correndo) t->Falhou();
  }
  EXPECT_TRUE(limite.Bloqueado(kUsuario, "db", "admin", "")) << "three failures block the login";

  // An address that has not failed is never refused for its running
  // attempts (a shop's stations start together); one that failed is.
  std::vector<std::unique_ptr<TTentativaLogin>> loja;
  for (int i = 0; i < 8; ++i) {
    loja.push_back(std::make_unique<TTentativaLogin>(limite, kUsuario, "db", "u" + std::to_string(i), "3.3.3.3"));
    EXPECT_FALSE(loja.back()->Bloqueada()) << i;
  }
  limite.Falha(kUsuario, "db", "z", "3.3.3.3");
  EXPECT_TRUE(TTentativaLogin(limite, kUsuario, "db", "w", "3.3.3.3").Bloqueada());
}

// Names that are no tenant database count only towards their address's rate
// of such refusals, never towards a real tenant's sign-ins.
TEST_F(Limite, NamesOfNoTenantDatabaseHaveARatePerAddress) {
  At(0ms);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limite.NaoTenant("9.9.9.9")) << i;
  EXPECT_TRUE(limite.NaoTenant("9.9.9.9"));
  EXPECT_FALSE(limite.NaoTenant("8.8.8.8"));
  EXPECT_FALSE(limite.NaoTenant(""));
  EXPECT_FALSE(TTentativaLogin(limite, kPapel, "db", "velmar", "9.9.9.9").Bloqueada());
  EXPECT_FALSE(TTentativaLogin(limite, kUsuario, "db", "admin", "9.9.9.9").Bloqueada());
  At(900s);
  EXPECT_FALSE(limite.NaoTenant("9.9.9.9")) << "the window moved on";
}

}  // namespace
}  // namespace velmar
