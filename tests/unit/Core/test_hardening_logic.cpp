#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Core/uJson.h"
#include "SQLDBComandos/Sistema/uLimiteLogin.h"
#include "uLogger.h"

namespace velmar {
namespace {

TEST(JsonHoldsNul, FindsTheCharacterInAnyStringOrKey) {
  struct Case {
    const char* name;
    const char* line;
    bool nul;
  };
  const Case cases[] = {
      {"value", R"({"a":"x\u0000y"})", true},
      {"key", R"({"a\u0000":1})", true},
      {"nested in an array", R"({"a":[1,{"b":["\u0000"]}]})", true},
      {"escaped backslash then u0000", R"({"a":"x\\u0000"})", false},
      {"other control character", R"({"a":"\u0001"})", false},
      {"plain", R"({"command":"und.novo","data":{"nome":"KG"}})", false},
  };
  for (const Case& c : cases) {
    const json::value v = JsonParse(c.line);
    EXPECT_EQ(JsonHoldsNul(v, c.line), c.nul) << c.name;
  }
}

TEST(LogValue, CutsLongValuesAndSaysHowLongTheyWere) {
  EXPECT_EQ(LogValue("curto"), "curto");
  EXPECT_EQ(LogValue(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(LogValue(std::string(201, 'a')), std::string(200, 'a') + "…(201 bytes)");
  // counted in characters, never cut inside one
  std::string accents;
  for (int i = 0; i < 250; ++i) accents += "ç";
  std::string kept;
  for (int i = 0; i < 200; ++i) kept += "ç";
  EXPECT_EQ(LogValue(accents), kept + "…(500 bytes)");
  // control characters written out, the cut taken on the value as sent
  EXPECT_EQ(LogValue("a\nb\r\tc\x01\x7f"), "a\\nb\\r\\tc\\x01\\x7f");
  const std::string forged = "x\n[2026-01-01 00:00:00] [CRITICAL] y" + std::string(300, 'z');
  EXPECT_EQ(LogValue(forged), "x\\n" + forged.substr(2, 198) + "…(336 bytes)");
}

constexpr TAmbitoLogin kUsuario = TAmbitoLogin::alUsuario;

struct Limite : ::testing::Test {
  TLimiteLogin limite{TLimitesLogin{3, 5, std::chrono::seconds(900), std::chrono::seconds(300)}};
  TLimiteLogin::TClock::time_point t0 = TLimiteLogin::TClock::now();
  void At(int seconds) { limite.SetNow(t0 + std::chrono::seconds(seconds)); }
};

TEST_F(Limite, BlocksALoginAfterItsFailuresThenLetsItIn) {
  At(0);
  for (int i = 0; i < 2; ++i) limite.Falha(kUsuario, "db", "Admin", "1.1.1.1");
  EXPECT_FALSE(limite.Bloqueado(kUsuario, "db", "admin", "1.1.1.1"));
  limite.Falha(kUsuario, "db", " ADMIN ", "1.1.1.1");
  EXPECT_TRUE(limite.Bloqueado(kUsuario, "db", "admin", "2.2.2.2")) << "the login, whatever the address";
  EXPECT_FALSE(limite.Bloqueado(kUsuario, "outro_db", "admin", "2.2.2.2")) << "another database";
  EXPECT_FALSE(limite.Bloqueado(kUsuario, "db", "outro", "2.2.2.2"));
  At(299);
  EXPECT_TRUE(limite.Bloqueado(kUsuario, "db", "admin", "2.2.2.2"));
  At(300);
  EXPECT_FALSE(limite.Bloqueado(kUsuario, "db", "admin", "2.2.2.2"));
  // the count started afresh
  limite.Falha(kUsuario, "db", "admin", "2.2.2.2");
  EXPECT_FALSE(limite.Bloqueado(kUsuario, "db", "admin", "2.2.2.2"));
}

TEST_F(Limite, FailuresOutsideTheWindowAndSuccessesDoNotCount) {
  At(0);
  limite.Falha(kUsuario, "db", "u", "");
  limite.Falha(kUsuario, "db", "u", "");
  At(900);  // both fell out of the window
  limite.Falha(kUsuario, "db", "u", "");
  EXPECT_FALSE(limite.Bloqueado(kUsuario, "db", "u", ""));
  limite.Falha(kUsuario, "db", "u", "");
  limite.Sucesso(kUsuario, "db", "u", "");
  limite.Falha(kUsuario, "db", "u", "");
  EXPECT_FALSE(limite.Bloqueado(kUsuario, "db", "u", ""));
}

TEST_F(Limite, BlocksAnAddressAcrossLogins) {
  At(0);
  for (int i = 0; i < 5; ++i) limite.Falha(kUsuario, "db", "user" + std::to_string(i), "9.9.9.9");
  EXPECT_TRUE(limite.Bloqueado(kUsuario, "db", "admin", "9.9.9.9"));
  EXPECT_FALSE(limite.Bloqueado(kUsuario, "db", "admin", "8.8.8.8"));
  // a success clears the login, not the address
  limite.Sucesso(kUsuario, "db", "user0", "");
  EXPECT_TRUE(limite.Bloqueado(kUsuario, "db", "user0", "9.9.9.9"));
  // A relay fronts many tenants from one address: the others still sign in.
  EXPECT_FALSE(limite.Bloqueado(kUsuario, "outro_db", "admin", "9.9.9.9"));
  EXPECT_FALSE(limite.Bloqueado(kUsuario, "outro_db", "user0", "9.9.9.9"));
}

// Each kind of sign-in counts what its own client spends.
TEST_F(Limite, RolesCountPerAddressAndThePortalApartFromTheStaff) {
  constexpr TAmbitoLogin kPapel = TAmbitoLogin::alPapel;
  constexpr TAmbitoLogin kPortal = TAmbitoLogin::alPortal;
  At(0);
  for (int i = 0; i < 3; ++i) limite.Falha(kPapel, "db", "velmar", "9.9.9.9");
  EXPECT_TRUE(limite.Bloqueado(kPapel, "db", "velmar", "9.9.9.9"));
  EXPECT_FALSE(limite.Bloqueado(kPapel, "db", "velmar", "8.8.8.8")) << "the role from another address";
  EXPECT_FALSE(limite.Bloqueado(kUsuario, "db", "velmar", "8.8.8.8")) << "a user of the same name";
  EXPECT_FALSE(TTentativaLogin(limite, kPapel, "db", "velmar", "8.8.8.8").Bloqueada());

  // The portal's web server guesses from one address: its address is
  // blocked only after ten times the login's limit, and the staff there
  // still sign in.
  for (int i = 0; i < 29; ++i) limite.Falha(kPortal, "db", "loja\n" + std::to_string(i), "7.7.7.7");
  EXPECT_FALSE(limite.EnderecoBloqueado(kPortal, "db", "7.7.7.7")) << "beyond the staff's limit, under the portal's";
  limite.Falha(kPortal, "db", "loja\n29", "7.7.7.7");
  EXPECT_TRUE(limite.EnderecoBloqueado(kPortal, "db", "7.7.7.7"));
  EXPECT_TRUE(TTentativaLogin(limite, kPortal, "db", "loja\noutro", "7.7.7.7").Bloqueada());
  EXPECT_FALSE(limite.EnderecoBloqueado(kUsuario, "db", "7.7.7.7"));
  EXPECT_FALSE(TTentativaLogin(limite, kUsuario, "db", "admin", "7.7.7.7").Bloqueada());
  EXPECT_FALSE(TTentativaLogin(limite, kPapel, "db", "velmar", "7.7.7.7").Bloqueada());

  // Users and roles are the staff: their failures share one count per address.
  for (int i = 0; i < 3; ++i) limite.Falha(kPapel, "db", "velmar", "6.6.6.6");
  for (int i = 0; i < 2; ++i) limite.Falha(kUsuario, "db", "u" + std::to_string(i), "6.6.6.6");
  EXPECT_TRUE(limite.EnderecoBloqueado(kUsuario, "db", "6.6.6.6"));
  EXPECT_FALSE(limite.EnderecoBloqueado(kPortal, "db", "6.6.6.6"));
}

// A role guessed from many addresses: once the role's own count is spent,
// each address that failed gets one more try at a time, and an address that
// never failed is still served.
TEST_F(Limite, ARoleGuessedFromManyAddressesGivesEachOneMoreTry) {
  constexpr TAmbitoLogin kPapel = TAmbitoLogin::alPapel;
  TLimiteLogin papel{TLimitesLogin{10, 1000, std::chrono::seconds(900), std::chrono::seconds(300), 6}};
  papel.SetNow(t0);
  const auto tentar = [&](const char* endereco, bool falha) {
    TTentativaLogin t(papel, kPapel, "db", "velmar", endereco);
    if (t.Bloqueada()) return false;
    if (falha) t.Falhou();
    return true;
  };
  for (const char* e : {"10.0.0.1", "10.0.0.2", "10.0.0.3"})
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(tentar(e, true)) << e << " try " << i;
  // Six failures: the role's count is spent.
  EXPECT_FALSE(papel.Bloqueado(kPapel, "db", "velmar", "10.0.0.1")) << "one more try is left";
  {
    TTentativaLogin uma(papel, kPapel, "db", "velmar", "10.0.0.1");
    EXPECT_FALSE(uma.Bloqueada());
    EXPECT_TRUE(TTentativaLogin(papel, kPapel, "db", "velmar", "10.0.0.1").Bloqueada()) << "one at a time";
    uma.Falhou();
  }
  EXPECT_TRUE(papel.Bloqueado(kPapel, "db", "velmar", "10.0.0.1")) << "its failure blocks the address";
  EXPECT_TRUE(tentar("10.0.0.2", false)) << "a success is no failure";
  EXPECT_TRUE(tentar("10.0.0.2", true));
  EXPECT_FALSE(tentar("10.0.0.2", true));
  // An address that never failed is served, and so is the role in another database.
  EXPECT_TRUE(tentar("10.0.0.9", false));
  EXPECT_TRUE(tentar("10.0.0.9", false));
  EXPECT_FALSE(TTentativaLogin(papel, kPapel, "outro_db", "velmar", "10.0.0.1").Bloqueada());
  // Once the window passed, every address has its full count again.
  papel.SetNow(t0 + std::chrono::seconds(900));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(tentar("10.0.0.3", true)) << i;
}

// A database found to be none is remembered for a minute; each sign-in that
// named one counts against its address, towards every database.
TEST_F(Limite, MadeUpDatabasesAreRememberedAndCountAgainstTheAddress) {
  At(0);
  EXPECT_FALSE(limite.NaoTenantLembrado("inventado"));
  limite.FalhaSemBanco("inventado", "9.9.9.9", true);
  EXPECT_TRUE(limite.NaoTenantLembrado("inventado"));
  EXPECT_FALSE(limite.NaoTenantLembrado("outro"));
  for (int i = 1; i < 4; ++i) limite.FalhaSemBanco("x" + std::to_string(i), "9.9.9.9", false);
  EXPECT_FALSE(limite.SemBancoBloqueado("9.9.9.9"));
  EXPECT_FALSE(limite.NaoTenantLembrado("x1")) << "only what was found to be none is remembered";
  limite.FalhaSemBanco("x4", "9.9.9.9", false);
  EXPECT_TRUE(limite.SemBancoBloqueado("9.9.9.9")) << "five, the address limit";
  EXPECT_FALSE(limite.SemBancoBloqueado("8.8.8.8"));
  EXPECT_FALSE(limite.SemBancoBloqueado(""));
  At(59);
  EXPECT_TRUE(limite.NaoTenantLembrado("inventado"));
  At(60);
  EXPECT_FALSE(limite.NaoTenantLembrado("inventado"));
  EXPECT_TRUE(limite.SemBancoBloqueado("9.9.9.9")) << "blocked for the block time";
  At(300);
  EXPECT_FALSE(limite.SemBancoBloqueado("9.9.9.9"));
}

TEST(BancoInexistente, ToldByTheDriversText) {
  EXPECT_TRUE(BancoInexistente(
      "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  database \"inventado\" does not exist"));
  EXPECT_FALSE(BancoInexistente("connection to server failed: FATAL:  role \"ninguem\" does not exist"));
  EXPECT_FALSE(BancoInexistente("FATAL:  password authentication failed for user \"velmar\""));
}

// Attempts let through count from that moment: sign-ins running at the same
// time never pass the limit together.
TEST_F(Limite, RunningAttemptsCountAgainstTheLimit) {
  At(0);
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

  At(300);  // the block ended
  {
    TTentativaLogin a(limite, kUsuario, "db", "admin", "1.1.1.1"), b(limite, kUsuario, "db", "admin", "1.1.1.1");
    ASSERT_FALSE(a.Bloqueada());
    ASSERT_FALSE(b.Bloqueada());
    a.Conferiu();  // a success clears the failures, not the attempt still running
    EXPECT_FALSE(TTentativaLogin(limite, kUsuario, "db", "admin", "1.1.1.1").Bloqueada());
    b.Falhou();
  }
  // Attempts given up without an outcome (the database unreachable) no longer count.
  for (int i = 0; i < 5; ++i)
    EXPECT_FALSE(TTentativaLogin(limite, kUsuario, "db", "u" + std::to_string(i), "3.3.3.3").Bloqueada());
  TTentativaLogin x(limite, kUsuario, "db", "x", "3.3.3.3");
  EXPECT_FALSE(x.Bloqueada());
}

// The address limit counts running attempts per database too.
TEST_F(Limite, RunningAttemptsOfAnAddressPerDatabase) {
  At(0);
  std::vector<std::unique_ptr<TTentativaLogin>> correndo;
  for (int i = 0; i < 5; ++i)
    correndo.push_back(std::make_unique<TTentativaLogin>(limite, kUsuario, "db", "u" + std::to_string(i), "9.9.9.9"));
  EXPECT_TRUE(TTentativaLogin(limite, kUsuario, "db", "outro", "9.9.9.9").Bloqueada());
  EXPECT_FALSE(TTentativaLogin(limite, kUsuario, "outro_db", "outro", "9.9.9.9").Bloqueada());
  EXPECT_FALSE(TTentativaLogin(limite, kUsuario, "db", "outro", "8.8.8.8").Bloqueada());
}

}  // namespace
}  // namespace velmar
