/*
 * Checks how portal passwords are digested, generated and compared, through static functions of
 * TCommandPortal that need no instance. A digest depends on the exact bytes of salt and password,
 * so braces, blanks and accents all count. New salts and temporary passwords are tested for their
 * form and for not repeating, and digests must match over their full length.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "SQLDBComandos/Portal/uCommandPortal.h"

namespace velmar {
namespace {

// The stored accesses hold MD5 digests of salt, ":" and password: the rule
// cannot change without locking every customer out.
TEST(PortalSenha, DigestOfSaltColonPassword) {
  struct Case {
    const char* name;
    const char* salt;
    const char* password;
    const char* digest;
  };
  const Case cases[] = {
      {"plain", "{0123456789ABCDEF0123456789ABCDEF}", "segredo", "6ecf46f6f8a7e09d9f3ee54d877e8054"},
      {"empty password", "s", "", "2d0a55dd634b3a6bbc7247f90b1a5217"},
      {"trailing blank kept", "s", "a ", "6fe6a53d984c7e06364dc532bdc52015"},
      {"UTF-8 bytes as they are", "sal", "Senha \u00c7", "72e73fb30b9b1aec04fa1c598f1b0147"},
  };
  for (const Case& c : cases) EXPECT_EQ(TCommandPortal::PasswordHash(c.salt, c.password), c.digest) << c.name;
}

TEST(PortalSenha, SaltsAndTemporaryPasswordsAreFreshAndWellFormed) {
  std::set<std::string> salts, senhas;
  // A repeated value would leave its set with fewer than 50 entries. Ten hexadecimal digits allow
  // 16^10, about 1.1 trillion, passwords, so a chance repeat is negligible.
  for (int i = 0; i < 50; ++i) {
    const std::string salt = TCommandPortal::NewSalt();
    EXPECT_TRUE(std::regex_match(salt, std::regex(R"(\{[0-9A-F]{32}\})"))) << salt;
    const std::string senha = TCommandPortal::NewTemporaryPassword();
    EXPECT_TRUE(std::regex_match(senha, std::regex("[0-9A-F]{10}"))) << senha;
    salts.insert(salt);
    senhas.insert(senha);
  }
  EXPECT_EQ(salts.size(), 50u);
  EXPECT_EQ(senhas.size(), 50u);
}

TEST(PortalSenha, DigestComparison) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // A prefix is not a match: "abc" and "ab" differ.
  const Case cases[] = {
      {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false}, {"", "", true}, {"", "x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(TCommandPortal::DigestsIguais(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace velmar
