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

// A login blocked after 3; 5 names of no tenant database per address; an
// address's delay 500 ms per failure, at most 15 s.
TLimitesLogin Limites() { return TLimitesLogin{3, 5, 900s, 300s, 500ms, 15000ms}; }

struct Limite : ::testing::Test {
  TLimiteLogin limite{Limites()};
  TLimiteLogin::TClock::time_point t0 = TLimiteLogin::TClock::now();
  void SetUp() override { AtrasoDaLinha = {}; }
  void TearDown() override { AtrasoDaLinha = {}; }
  void At(std::chrono::milliseconds t) { limite.SetNow(t0 + t); }
};

struct TTentativa {
  TAmbitoLogin Ambito;
  std::string Banco, Login, Endereco;
  bool Existe = true;
};

// `Vezes` failures of one kind; each of another login or another address
// (the text followed by its number) when told so.
enum class TVariar { Nada, Login, Endereco };
struct TFalhas {
  TTentativa Quem;
  int Vezes;
  TVariar Variar = TVariar::Nada;
};

void Falhar(TLimiteLogin& l, const std::vector<TFalhas>& falhas) {
  for (const TFalhas& f : falhas)
    for (int i = 0; i < f.Vezes; ++i) {
      const std::string n = std::to_string(i);
      l.Falha(f.Quem.Ambito, f.Quem.Banco, f.Quem.Login + (f.Variar == TVariar::Login ? n : ""),
              f.Quem.Endereco + (f.Variar == TVariar::Endereco ? n : ""), f.Quem.Existe);
    }
}

// What a run of failures blocks: a user's or portal login, and nothing else.
TEST_F(Limite, OnlyAUsersOrPortalLoginIsEverBlocked) {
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
      {"a portal login",
       {{{kPortal, "db", "loja\nana", "7.7.7."}, 3, TVariar::Endereco}},
       {kPortal, "db", "loja\nana", "8.8.8.8"},
       true},
      {"an address is never blocked: 100 failures of others' logins there",
       {{{kUsuario, "db", "u", "9.9.9.9"}, 100, TVariar::Login}},
       {kUsuario, "db", "outro", "9.9.9.9"},
       false},
      {"an address is never blocked: made-up logins",
       {{{kUsuario, "db", "x", "9.9.9.9", false}, 100, TVariar::Login}},
       {kUsuario, "db", "admin", "9.9.9.9"},
       false},
      {"a role is never blocked: 40 failures from 40 addresses",
       {{{kPapel, "db", "velmar", "1.1.1."}, 40, TVariar::Endereco}},
       {kPapel, "db", "velmar", "2.2.2.2"},
       false},
      {"a role's failures: not the user of that name",
       {{{kPapel, "db", "admin", "1.1.1."}, 40, TVariar::Endereco}},
       {kUsuario, "db", "admin", "2.2.2.2"},
       false},
      {"the portal's address after ten times the login's limit",
       {{{kPortal, "db", "loja\n", "7.7.7.7"}, 29, TVariar::Login}, {{kPortal, "db", "outra", "7.7.7.7"}, 1}},
       {kPortal, "db", "loja\nnova", "7.7.7.7"},
       true},
      {"the portal's address: below that",
       {{{kPortal, "db", "loja\n", "7.7.7.7"}, 29, TVariar::Login}},
       {kPortal, "db", "loja\nnova", "7.7.7.7"},
       false},
      {"the portal's failures never block the staff",
       {{{kPortal, "db", "loja\n", "7.7.7.7"}, 100, TVariar::Login}},
       {kUsuario, "db", "admin", "7.7.7.7"},
       false},
  };
  for (const Caso& c : casos) {
    TLimiteLogin l{Limites()};
    l.SetNow(t0);
    Falhar(l, c.antes);
    TTentativaLogin t(l, c.prova.Ambito, c.prova.Banco, c.prova.Login, c.prova.Endereco, c.prova.Existe);
    EXPECT_EQ(t.Bloqueada(), c.recusada) << c.nome;
  }
}

// What a run of failures delays: the next staff sign-in of the same kind
// from that address on that database, by a delay that grows with the
// failures and is capped; nobody else.
TEST_F(Limite, AnAddressThatFailedWaitsACappedDelayThereOnly) {
  struct Caso {
    const char* nome;
    std::vector<TFalhas> antes;
    TTentativa prova;
    std::chrono::milliseconds espera;
  };
  const Caso casos[] = {
      {"an address that has not failed", {}, {kPapel, "db", "velmar", "1.1.1.1"}, 0ms},
      {"an address that has not failed, while others did",
       {{{kPapel, "db", "velmar", "9.9.9."}, 30, TVariar::Endereco}},
       {kPapel, "db", "velmar", "1.1.1.1"},
       0ms},
      {"one failure", {{{kPapel, "db", "velmar", "9.9.9.9"}, 1}}, {kPapel, "db", "velmar", "9.9.9.9"}, 500ms},
      {"grows with the failures",
       {{{kUsuario, "db", "u", "9.9.9.9"}, 2, TVariar::Login}},
       {kUsuario, "db", "admin", "9.9.9.9"},
       1000ms},
      {"capped: 30 wrong role passwords",
       {{{kPapel, "db", "velmar", "9.9.9.9"}, 30}},
       {kPapel, "db", "velmar", "9.9.9.9"},
       15000ms},
      {"only on that database",
       {{{kPapel, "db", "velmar", "9.9.9.9"}, 30}},
       {kPapel, "outro_db", "velmar", "9.9.9.9"},
       0ms},
      {"made-up logins never delay a known user",
       {{{kUsuario, "db", "x", "9.9.9.9", false}, 30, TVariar::Login}},
       {kUsuario, "db", "admin", "9.9.9.9"},
       0ms},
      {"made-up logins delay made-up logins",
       {{{kUsuario, "db", "x", "9.9.9.9", false}, 30, TVariar::Login}},
       {kUsuario, "db", "y", "9.9.9.9", false},
       15000ms},
      {"a role's failures never delay a user's sign-in",
       {{{kPapel, "db", "velmar", "9.9.9.9"}, 30}},
       {kUsuario, "db", "admin", "9.9.9.9"},
       0ms},
      {"a user's failures never delay the role",
       {{{kUsuario, "db", "admin", "9.9.9.9"}, 2}},
       {kPapel, "db", "velmar", "9.9.9.9"},
       0ms},
      {"the portal is never delayed (its address fronts every customer)",
       {{{kPortal, "db", "loja\n", "7.7.7.7"}, 20, TVariar::Login}},
       {kPortal, "db", "loja\nana", "7.7.7.7"},
       0ms},
      {"the portal's failures never delay the staff",
       {{{kPortal, "db", "loja\n", "7.7.7.7"}, 100, TVariar::Login}},
       {kUsuario, "db", "admin", "7.7.7.7"},
       0ms},
  };
  for (const Caso& c : casos) {
    TLimiteLogin l{Limites()};
    l.SetNow(t0);
    Falhar(l, c.antes);
    EXPECT_EQ(l.Atraso(c.prova.Ambito, c.prova.Banco, c.prova.Endereco, c.prova.Existe), c.espera) << c.nome;
    AtrasoDaLinha = {};
    TTentativaLogin t(l, c.prova.Ambito, c.prova.Banco, c.prova.Login, c.prova.Endereco, c.prova.Existe);
    EXPECT_FALSE(t.Bloqueada()) << c.nome;
    EXPECT_EQ(t.Adiada(), c.espera > 0ms) << c.nome;
    EXPECT_EQ(AtrasoDaLinha.Pedido, c.espera) << c.nome << ": asked of the line's connection";
  }
}

// A delayed attempt checks nothing and is asked of its line; the line, run
// again after its delay, is let through however many failed meanwhile.
// Attempts started together do not all wait the least.
TEST_F(Limite, ADelayIsWaitedOnceAndAttemptsTogetherWaitMore) {
  At(0ms);
  for (int i = 0; i < 2; ++i) limite.Falha(kPapel, "db", "velmar", "9.9.9.9");
  std::vector<std::chrono::milliseconds> esperas;
  for (int i = 0; i < 3; ++i) {
    AtrasoDaLinha = {};
    TTentativaLogin t(limite, kPapel, "db", "velmar", "9.9.9.9");
    ASSERT_TRUE(t.Adiada()) << i;
    esperas.push_back(AtrasoDaLinha.Pedido);
  }
  EXPECT_EQ(esperas, (std::vector<std::chrono::milliseconds>{1000ms, 1500ms, 2000ms}));
  At(2s);  // the delays given are over; the failures stand
  AtrasoDaLinha = {true, {}};
  TTentativaLogin depois(limite, kPapel, "db", "velmar", "9.9.9.9");
  EXPECT_FALSE(depois.Adiada()) << "the line waited already";
  EXPECT_FALSE(depois.Bloqueada());
  EXPECT_EQ(AtrasoDaLinha.Pedido, 0ms);
  EXPECT_EQ(limite.Atraso(kPapel, "db", "9.9.9.9"), 1000ms);
  At(15min);
  EXPECT_EQ(limite.Atraso(kPapel, "db", "9.9.9.9"), 0ms) << "the failures fell out of the window";
}

// Checks only PostgreSQL can make: addresses that failed take a turn among
// a few, server-wide; addresses that have not failed never wait for one.
TEST_F(Limite, AddressesThatFailedTakeTurnsToBeCheckedByPostgres) {
  At(0ms);
  std::vector<std::unique_ptr<TTentativaLogin>> conferindo;
  for (int i = 0; i < kConferenciasDeQuemFalhou + 1; ++i) {
    const std::string endereco = "9.9.9." + std::to_string(i);
    limite.Falha(kPapel, "db", "velmar", endereco);
    AtrasoDaLinha = {true, {}};  // each waited its delay already
    conferindo.push_back(std::make_unique<TTentativaLogin>(limite, kPapel, "db", "velmar", endereco));
    ASSERT_FALSE(conferindo.back()->Adiada()) << i;
  }
  for (int i = 0; i < kConferenciasDeQuemFalhou; ++i) EXPECT_TRUE(conferindo[i]->VezDeConferir()) << i;
  AtrasoDaLinha = {true, {}};
  EXPECT_FALSE(conferindo.back()->VezDeConferir()) << "one more waits its turn";
  EXPECT_EQ(AtrasoDaLinha.Pedido, kEsperaVez);
  for (const char* limpo : {"8.8.8.8", "9.9.9.0"}) {  // never failed; failed on another database only
    AtrasoDaLinha = {true, {}};
    TTentativaLogin outro(limite, kPapel, std::string(limpo) == "8.8.8.8" ? "db" : "outro", "velmar", limpo);
    EXPECT_TRUE(outro.VezDeConferir()) << limpo;
    EXPECT_EQ(AtrasoDaLinha.Pedido, 0ms) << limpo;
  }
  conferindo[0]->Falhou();  // a settled check gives its turn back
  EXPECT_TRUE(conferindo.back()->VezDeConferir());
  conferindo[1].reset();  // and so does one given up
  AtrasoDaLinha = {true, {}};
  TTentativaLogin outra(limite, kPapel, "db", "velmar", "9.9.9.2");
  EXPECT_TRUE(outra.VezDeConferir());
  TTentativaLogin mais(limite, kPapel, "db", "velmar", "9.9.9.3");
  EXPECT_FALSE(mais.VezDeConferir()) << "four run again";
  conferindo.clear();
  EXPECT_TRUE(mais.VezDeConferir());
}

TEST_F(Limite, ABlockLastsItsTimeAndOnlyRecentFailuresCount) {
  At(0ms);
  for (int i = 0; i < 3; ++i) limite.Falha(kUsuario, "db", "admin", "1.1.1.1");
  At(299s);
  EXPECT_TRUE(limite.Bloqueado(kUsuario, "db", "admin"));
  At(300s);
  EXPECT_FALSE(limite.Bloqueado(kUsuario, "db", "admin"));
  limite.Falha(kUsuario, "db", "u", "");
  limite.Falha(kUsuario, "db", "u", "");
  At(1200s);  // both fell out of the window
  limite.Falha(kUsuario, "db", "u", "");
  limite.Falha(kUsuario, "db", "u", "");
  EXPECT_FALSE(limite.Bloqueado(kUsuario, "db", "u"));
  // A user's success clears the login, never the address's delay.
  for (int i = 0; i < 2; ++i) limite.Falha(kUsuario, "db", "v", "6.6.6.6");
  limite.Sucesso(kUsuario, "db", "v");
  for (int i = 0; i < 2; ++i) limite.Falha(kUsuario, "db", "v", "6.6.6.6");
  EXPECT_FALSE(limite.Bloqueado(kUsuario, "db", "v"));
  EXPECT_EQ(limite.Atraso(kUsuario, "db", "6.6.6.6"), 2000ms);
}

// Attempts let through count from that moment: sign-ins running at the same
// time never pass a login's limit together.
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
  EXPECT_TRUE(limite.Bloqueado(kUsuario, "db", "admin")) << "three failures block the login";

  // A shop's stations start together: nothing of theirs counts until one fails.
  std::vector<std::unique_ptr<TTentativaLogin>> loja;
  for (int i = 0; i < 30; ++i) {
    loja.push_back(std::make_unique<TTentativaLogin>(limite, kPapel, "db", "velmar", "3.3.3.3"));
    EXPECT_FALSE(loja.back()->Bloqueada() || loja.back()->Adiada()) << i;
  }
}

// Names that are no tenant database count only towards their address's rate
// of such refusals, never towards a real tenant's sign-ins.
TEST_F(Limite, NamesOfNoTenantDatabaseHaveARatePerAddress) {
  At(0ms);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limite.NaoTenant("9.9.9.9")) << i;
  EXPECT_TRUE(limite.NaoTenant("9.9.9.9"));
  EXPECT_FALSE(limite.NaoTenant("8.8.8.8"));
  EXPECT_FALSE(limite.NaoTenant(""));
  EXPECT_EQ(limite.Atraso(kPapel, "db", "9.9.9.9"), 0ms);
  EXPECT_FALSE(TTentativaLogin(limite, kUsuario, "db", "admin", "9.9.9.9").Bloqueada());
  At(900s);
  EXPECT_FALSE(limite.NaoTenant("9.9.9.9")) << "the window moved on";
}

// However many addresses and made-up logins, each count keeps at most
// MaxEntradas entries: the oldest quiet ones go, never a block or a delay
// being waited.
TEST(LimiteEntradas, EachCountIsBoundedAndKeepsWhatIsNotQuiet) {
  const auto t0 = TLimiteLogin::TClock::now();
  struct Caso {
    const char* nome;
    // `antes` runs first, at t0; `depois` must hold after the flood.
    void (*antes)(TLimiteLogin&);
    bool (*depois)(TLimiteLogin&);
  };
  const Caso casos[] = {
      {"the newest address keeps its delay", [](TLimiteLogin&) {},
       [](TLimiteLogin& l) { return l.Atraso(kPapel, "db", "flood.49") > 0ms; }},
      {"the oldest address is forgotten first", [](TLimiteLogin& l) { l.Falha(kPapel, "db", "velmar", "antigo"); },
       [](TLimiteLogin& l) { return l.Atraso(kPapel, "db", "antigo") == 0ms; }},
      {"a blocked login stays blocked",
       [](TLimiteLogin& l) {
         for (int i = 0; i < 3; ++i) l.Falha(kUsuario, "db", "admin", "1.1.1." + std::to_string(i));
       },
       [](TLimiteLogin& l) { return l.Bloqueado(kUsuario, "db", "admin"); }},
  };
  for (const Caso& c : casos) {
    TLimitesLogin limites = Limites();
    limites.MaxEntradas = 10;
    TLimiteLogin l{limites};
    l.SetNow(t0);
    c.antes(l);
    // Fifty fresh addresses, each a made-up login and a wrong role password,
    // one a second; and one naming a made-up database.
    for (int i = 0; i < 50; ++i) {
      l.SetNow(t0 + std::chrono::seconds(i + 1));
      const std::string a = "flood." + std::to_string(i);
      l.Falha(kUsuario, "db", "inventado" + std::to_string(i), a, false);
      l.Falha(kPapel, "db", "velmar", a);
      l.NaoTenant(a);
    }
    EXPECT_LE(l.Entradas(), 3u * 10u + 2u) << c.nome;
    EXPECT_TRUE(c.depois(l)) << c.nome;
  }
}

// An address that waits its delay is not quiet: a flood of fresh addresses
// never forgets it while the delay lasts.
TEST(LimiteEntradas, AnAddressWaitingItsDelayIsKept) {
  const auto t0 = TLimiteLogin::TClock::now();
  TLimitesLogin limites = Limites();
  limites.MaxEntradas = 10;
  TLimiteLogin l{limites};
  l.SetNow(t0);
  AtrasoDaLinha = {};
  for (int i = 0; i < 30; ++i) l.Falha(kPapel, "db", "velmar", "paciente");
  {
    TTentativaLogin t(l, kPapel, "db", "velmar", "paciente");
    ASSERT_TRUE(t.Adiada());  // 15 s to wait
  }
  AtrasoDaLinha = {};
  for (int i = 0; i < 50; ++i) {
    l.SetNow(t0 + std::chrono::milliseconds(100 * (i + 1)));
    l.Falha(kPapel, "db", "velmar", "flood." + std::to_string(i));
  }
  EXPECT_LE(l.Entradas(), 11u);
  EXPECT_EQ(l.Atraso(kPapel, "db", "paciente"), 15000ms);
}

}  // namespace
}  // namespace velmar
