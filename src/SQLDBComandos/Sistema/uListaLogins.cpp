#include "SQLDBComandos/Sistema/uListaLogins.h"

#include "Core/uPlatform.h"
#include "SQLDBComandos/Sistema/uCatalogoBancos.h"
#include "SQLDBComandos/Sistema/uConferenciaLogin.h"
#include "uDatabaseManager.h"
#include "uLogger.h"
#include "uServerTypes.h"

#include <stdexcept>
#include <vector>

namespace velmar {

namespace {

using TClock = TEstadoLogins::TClock;

// The code points of `s`; nothing when it is no UTF-8.
std::optional<std::vector<uint32_t>> Letras(const std::string& s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    int n = 0;
    uint32_t cp = 0;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      n = 1;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3;
      cp = b & 0x07;
    } else {
      return std::nullopt;
    }
    for (int k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return std::nullopt;
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3F);
    }
    out.push_back(cp);
    i += n + 1;
  }
  return out;
}

std::string Utf8(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// The letters a read asks the database to fold: printable ASCII and Latin-1,
// which every tenant encoding holds.
std::vector<uint32_t> LetrasDobradas() {
  std::vector<uint32_t> v;
  for (uint32_t c = 0x20; c <= 0x7E; ++c) v.push_back(c);
  for (uint32_t c = 0xA0; c <= 0xFF; ++c) v.push_back(c);
  return v;
}

// Whether the database is the role's tenant database, how it folds letters,
// and its users' logins so folded; read on the role's own check connection.
const std::string& SqlConferirBancoEDobra() {
  static const std::string s =
      std::string("SELECT ") + kSqlEhBancoTenantDoPapel + " AS tenant, LOWER(CAST($1 AS text)) AS dobra";
  return s;
}

const char* const kSqlListarLogins =
    "SELECT DISTINCT LOWER(login)"
    " FROM usuario.\"user\""
    " WHERE login IS NOT NULL"
    " LIMIT 100001";

// SQLSTATEs of a role reading a database that is not its own: no privilege
// on the schema, or no such schema or table there.
bool SemAcessoAoBanco(const EDatabaseError& e) {
  const std::string& estado = e.SqlState();
  return estado == "42501" || estado == "3F000" || estado == "42P01";
}

// One read on the role's check connection; nothing when no check place is
// free (the line waits its turn). Raises what the database raises.
std::optional<std::shared_ptr<TLoginsLidos>> Ler(TDatabaseManager& pool, const std::string& banco,
                                                 const std::string& papel) {
  auto lidos = std::make_shared<TLoginsLidos>();
  const bool leu = ComConexaoDoPapel(pool, banco, papel, [&](TPgConnection& c) {
    *lidos = TLoginsLidos{};
    const TPgResult r = c.ExecParams(SqlConferirBancoEDobra(), {TPgParam::Text(LetrasParaDobrar())});
    if (r.Rows() != 1 || std::string_view(r.Value(0, 0)) != "t") return;
    lidos->Tenant = true;
    lidos->Dobra = AprenderDobra(r.Value(0, 1));
    const TPgResult u = c.Exec(kSqlListarLogins);
    if (static_cast<size_t>(u.Rows()) > kMaxLogins) throw std::runtime_error("usuários demais para a lista de logins");
    for (int i = 0; i < u.Rows(); ++i) lidos->Logins.emplace(u.Value(i, 0));
  });
  if (!leu) return std::nullopt;
  return lidos;
}

TListaLogins& Listas() {
  static TListaLogins l;
  return l;
}

}  // namespace

std::string LetrasParaDobrar() {
  std::string s;
  for (uint32_t c : LetrasDobradas()) s += Utf8(c);
  return s;
}

std::unordered_map<uint32_t, std::string> AprenderDobra(const std::string& dobradas) {
  std::unordered_map<uint32_t, std::string> dobra;
  const std::vector<uint32_t> de = LetrasDobradas();
  const std::optional<std::vector<uint32_t>> para = Letras(dobradas);
  if (!para || para->size() != de.size()) return dobra;
  for (size_t i = 0; i < de.size(); ++i) dobra.emplace(de[i], Utf8((*para)[i]));
  return dobra;
}

std::optional<std::string> DobrarLogin(const TLoginsLidos& lidos, const std::string& login) {
  const std::optional<std::vector<uint32_t>> letras = Letras(login);
  if (!letras) return std::nullopt;
  std::string out;
  for (uint32_t c : *letras) {
    auto it = lidos.Dobra.find(c);
    if (it == lidos.Dobra.end()) return std::nullopt;
    out += it->second;
  }
  return out;
}

namespace {

TJulgamentoLogin Julgado(TLoginNaLista resposta, bool pedir = false, std::string chave = {}) {
  TJulgamentoLogin j;
  j.Resposta = resposta;
  j.PedirLeitura = pedir;
  j.Chave = std::move(chave);
  return j;
}

}  // namespace

TJulgamentoLogin JulgarLogin(const TEstadoLogins& e, const std::string& login, TClock::time_point agora) {
  const bool fresca = e.Lidos && agora - e.LidaEm < kListaFresca;
  if (e.Lidos) {
    if (!e.Lidos->Tenant) {
      if (fresca) return Julgado(TLoginNaLista::lnNaoTenant);
    } else {
      const std::optional<std::string> chave = DobrarLogin(*e.Lidos, login);
      if (!chave) return Julgado(TLoginNaLista::lnTalvez);
      if (e.Lidos->Logins.count(*chave) > 0) return Julgado(TLoginNaLista::lnExiste, false, *chave);
      if (fresca) return Julgado(TLoginNaLista::lnNenhum, false, *chave);
    }
  }
  // A read asked for tells, unless it outlasts what a sign-in waits for it.
  if (e.Lendo)
    return Julgado(agora - e.LendoDesde < kEsperaMaximaLista ? TLoginNaLista::lnAguarde : TLoginNaLista::lnTalvez);
  if (!e.JaLeu || agora - e.UltimaLeitura >= kListaFresca) return Julgado(TLoginNaLista::lnAguarde, true);
  // The last read, begun a moment ago, failed.
  return Julgado(TLoginNaLista::lnTalvez);
}

void TListaLogins::AbrirEspaco() {
  while (FListas.size() >= kMaxListas) {
    auto velha = FListas.end();
    for (auto it = FListas.begin(); it != FListas.end(); ++it)
      if (!it->second.Lendo && (velha == FListas.end() || it->second.UsadaEm < velha->second.UsadaEm)) velha = it;
    if (velha == FListas.end()) return;  // every one being read: one more for a moment
    FListas.erase(velha);
  }
}

TJulgamentoLogin TListaLogins::Consultar(const std::string& banco, const std::string& papel, const std::string& login,
                                         TClock::time_point agora) {
  std::lock_guard<std::mutex> g(FLock);
  TChave chave{banco, papel};
  auto it = FListas.find(chave);
  if (it == FListas.end()) {
    AbrirEspaco();
    it = FListas.emplace(std::move(chave), TEstadoLogins{}).first;
  }
  TEstadoLogins& e = it->second;
  e.UsadaEm = agora;
  TJulgamentoLogin j = JulgarLogin(e, login, agora);
  if (j.PedirLeitura) {
    e.Lendo = true;
    e.LendoDesde = agora;
    e.JaLeu = true;
    e.UltimaLeitura = agora;
  }
  return j;
}

void TListaLogins::Lida(const std::string& banco, const std::string& papel, std::shared_ptr<const TLoginsLidos> lidos,
                        TClock::time_point agora, bool semVez) {
  std::lock_guard<std::mutex> g(FLock);
  auto it = FListas.find(TChave{banco, papel});
  if (it == FListas.end()) return;
  TEstadoLogins& e = it->second;
  e.Lendo = false;
  if (semVez) {
    // Nothing was read: the next sign-in asks again at once.
    e.JaLeu = e.Lidos != nullptr;
    e.UltimaLeitura = TClock::time_point{};
    return;
  }
  if (lidos) {
    e.Lidos = std::move(lidos);
    e.LidaEm = agora;
  }
}

size_t TListaLogins::Listas() {
  std::lock_guard<std::mutex> g(FLock);
  return FListas.size();
}

TJulgamentoLogin ConsultarLogin(TDatabaseManager& pool, const std::string& banco, const std::string& papel,
                                const std::string& login) {
  TListaLogins& listas = Listas();
  TJulgamentoLogin j = listas.Consultar(banco, papel, login, TClock::now());
  if (j.PedirLeitura) {
    std::shared_ptr<TLoginsLidos> lidos;
    bool semVez = false;
    // Whatever ends the read, the list is told, so the next sign-in asks again.
    try {
      std::optional<std::shared_ptr<TLoginsLidos>> r = Ler(pool, banco, papel);
      if (r)
        lidos = std::move(*r);
      else
        semVez = true;
    } catch (const EDatabaseUnavailable& e) {
      // A role the database server refuses has no tenant database.
      if (!IsLoginRefusal(e.Detail())) {
        listas.Lida(banco, papel, nullptr, TClock::now());
        throw;
      }
      lidos = std::make_shared<TLoginsLidos>();
    } catch (const EDatabaseError& e) {
      if (!SemAcessoAoBanco(e)) {
        listas.Lida(banco, papel, nullptr, TClock::now());
        throw;
      }
      lidos = std::make_shared<TLoginsLidos>();
    } catch (...) {
      listas.Lida(banco, papel, nullptr, TClock::now());
      throw;
    }
    listas.Lida(banco, papel, lidos, TClock::now(), semVez);
    if (semVez) return Julgado(TLoginNaLista::lnAguarde);  // its turn for a check place: VezDaLinha, AtrasoDaLinha set
    j = listas.Consultar(banco, papel, login, TClock::now());
    if (j.Resposta == TLoginNaLista::lnAguarde) j = Julgado(TLoginNaLista::lnTalvez);
  }
  if (j.Resposta == TLoginNaLista::lnAguarde) {
    AtrasoDaLinha.Pedido = kPassoEsperaLista;
    AtrasoDaLinha.DoServidor = true;
  }
  return j;
}

}  // namespace velmar
