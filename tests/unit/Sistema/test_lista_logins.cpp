#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "SQLDBComandos/Sistema/uCatalogoBancos.h"
#include "SQLDBComandos/Sistema/uListaLogins.h"

namespace velmar {
namespace {

using namespace std::chrono_literals;
using TClock = TEstadoLogins::TClock;

// The database's folding of the letters a read asks it to fold, as a tenant
// in a UTF-8 locale answers it: ASCII and Latin-1 capitals to their small
// letters, everything else as it is.
std::string DobraDoBanco() {
  std::string out;
  const std::string letras = LetrasParaDobrar();
  for (size_t i = 0; i < letras.size();) {
    const auto b = static_cast<unsigned char>(letras[i]);
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : static_cast<char>(b);
      ++i;
      continue;
    }
    // Two bytes of Latin-1: C3 80..9E are the capitals (but for ×, C3 97).
    unsigned char c = static_cast<unsigned char>(letras[i + 1]);
    if (b == 0xC3 && c >= 0x80 && c <= 0x9E && c != 0x97) c = static_cast<unsigned char>(c + 0x20);
    out += static_cast<char>(b);
    out += static_cast<char>(c);
    i += 2;
  }
  return out;
}

TEST(ListaLogins, FoldsALoginAsTheDatabaseDoesOrLeavesItToTheCheck) {
  TLoginsLidos lidos;
  lidos.Dobra = AprenderDobra(DobraDoBanco());
  ASSERT_FALSE(lidos.Dobra.empty());
  struct Caso {
    const char* login;
    const char* dobrado;  // nullptr: the list cannot tell
  };
  const Caso casos[] = {
      {"ADMIN", "admin"},      {"Caixa.01", "caixa.01"}, {"JOÃO", "joão"},
      {"joão", "joão"},        {"inventado一", nullptr},  // a letter beyond the folding learned
      {"admİn", nullptr},                                 // folds to "admin" in some databases: the check decides
      {"\xC3", nullptr},                                  // no UTF-8
      {"tab\tlogin", nullptr},
  };
  for (const Caso& c : casos) {
    const std::optional<std::string> d = DobrarLogin(lidos, c.login);
    if (c.dobrado)
      EXPECT_EQ(d.value_or("(nada)"), c.dobrado) << c.login;
    else
      EXPECT_FALSE(d.has_value()) << c.login;
  }
  // A database that folds one letter into two teaches nothing.
  EXPECT_TRUE(AprenderDobra(DobraDoBanco() + "x").empty());
}

// The answer a login gets from what the server knows of its database's list,
// and when a read is asked for: no sign-in waits on a thread, and a flood of
// made-up logins asks for one read per kListaFresca at most.
TEST(ListaLogins, AnswersFromTheListOrWaitsForAReadOnItsTimer) {
  auto tenant = std::make_shared<TLoginsLidos>();
  tenant->Tenant = true;
  tenant->Dobra = AprenderDobra(DobraDoBanco());
  tenant->Logins = {"admin", "caixa1"};
  auto alheio = std::make_shared<TLoginsLidos>();  // a database that is not the role's
  const TClock::time_point t0 = TClock::now();
  struct Caso {
    const char* nome;
    std::shared_ptr<TLoginsLidos> lidos;  // read, ending at t0
    bool lendo;                           // a read asked for at t0 + lendoEm
    std::chrono::milliseconds lendoEm;
    bool jaLeu;  // a read began at t0 + ultimaEm
    std::chrono::milliseconds ultimaEm;
    const char* login;
    std::chrono::milliseconds agora;
    TLoginNaLista resposta;
    bool pedir;
  };
  const Caso casos[] = {
      {"listed, however old", tenant, false, 0ms, true, -10ms, "ADMIN", 3600s, TLoginNaLista::lnExiste, false},
      {"missing from a fresh list: refused at once", tenant, false, 0ms, true, -10ms, "inventado", 999ms,
       TLoginNaLista::lnNenhum, false},
      {"missing from an older list: a read, the line waits", tenant, false, 0ms, true, -10ms, "caixa_novo", 1000ms,
       TLoginNaLista::lnAguarde, true},
      {"a read asked for: wait, ask no other", tenant, true, 1500ms, true, -10ms, "caixa_novo", 1600ms,
       TLoginNaLista::lnAguarde, false},
      {"a read outlasting the wait: the check decides", tenant, true, 1500ms, true, 1500ms, "caixa_novo", 3500ms,
       TLoginNaLista::lnTalvez, false},
      {"the last read failed a moment ago: the check decides", tenant, false, 0ms, true, 2000ms, "caixa_novo", 2500ms,
       TLoginNaLista::lnTalvez, false},
      {"a letter the list cannot fold: the check decides", tenant, false, 0ms, true, -10ms, "inventado一", 10ms,
       TLoginNaLista::lnTalvez, false},
      {"not the role's database, fresh: refused at once", alheio, false, 0ms, true, -10ms, "admin", 10ms,
       TLoginNaLista::lnNaoTenant, false},
      {"not the role's database, older: read again", alheio, false, 0ms, true, -10ms, "admin", 1000ms,
       TLoginNaLista::lnAguarde, true},
      {"never read, nothing under way", nullptr, false, 0ms, false, 0ms, "admin", 0ms, TLoginNaLista::lnAguarde, true},
      {"never read, the first read hanging", nullptr, true, 0ms, true, 0ms, "admin", 2000ms, TLoginNaLista::lnTalvez,
       false},
  };
  for (const Caso& c : casos) {
    TEstadoLogins e;
    if (c.lidos) {
      e.Lidos = c.lidos;
      e.LidaEm = t0;
    }
    e.Lendo = c.lendo;
    e.LendoDesde = t0 + c.lendoEm;
    e.JaLeu = c.jaLeu;
    e.UltimaLeitura = t0 + c.ultimaEm;
    const TJulgamentoLogin j = JulgarLogin(e, c.login, t0 + c.agora);
    EXPECT_EQ(j.Resposta, c.resposta) << c.nome;
    EXPECT_EQ(j.PedirLeitura, c.pedir) << c.nome;
  }
}

}  // namespace
}  // namespace velmar
