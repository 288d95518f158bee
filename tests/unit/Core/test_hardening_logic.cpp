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

  // The portal's web server guesses from one address: the staff there still sign in.
  for (int i = 0; i < 5; ++i) limite.Falha(kPortal, "db", "loja\n" + std::to_string(i), "7.7.7.7");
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
