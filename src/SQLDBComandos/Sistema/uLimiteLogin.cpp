#include "SQLDBComandos/Sistema/uLimiteLogin.h"

#include "Core/uPlatform.h"
#include "uServerConfig.h"

#include <limits>

namespace velmar {

namespace {
// Entries are pruned every so many operations, so that made-up logins
// cannot grow the maps without bound.
constexpr size_t kPodarACada = 256;
// Made-up database names remembered at most; beyond it the expired go, then all.
constexpr size_t kMaxBancosLembrados = 100000;
// A count that never blocks by itself.
constexpr int kSemLimite = std::numeric_limits<int>::max();
// The portal's web server fronts every customer: its address is blocked only
// after this many times the login's limit.
constexpr int kVezesLoginPortal = 10;

std::string ChaveSemBanco(const std::string& endereco) { return "sem-banco\n" + endereco; }

const char* Ambito(TAmbitoLogin ambito) {
  switch (ambito) {
    case TAmbitoLogin::alUsuario: return "usuario";
    case TAmbitoLogin::alPapel: return "papel";
    case TAmbitoLogin::alPortal: return "portal";
  }
  return "";
}
}  // namespace

TLimiteLogin::TClock::time_point TLimiteLogin::Agora() const {
  return FNowForTest == TClock::time_point{} ? TClock::now() : FNowForTest;
}

std::string TLimiteLogin::ChaveLogin(TAmbitoLogin ambito, const std::string& banco, const std::string& login,
                                     const std::string& endereco) {
  // Folding only ever joins spellings: the caller's fold (the database's for
  // a user) decides which logins are one.
  std::string chave = std::string(Ambito(ambito)) + '\n' + banco + '\n' + ToLower(Trim(login));
  // A role's password is guessed from an address: only that address is locked out.
  if (ambito == TAmbitoLogin::alPapel) chave += '\n' + endereco;
  return chave;
}

std::string TLimiteLogin::ChaveEndereco(TAmbitoLogin ambito, const std::string& banco, const std::string& endereco) {
  if (endereco.empty()) return {};
  // Users and roles are the staff's sign-ins; the portal counts apart.
  return std::string(ambito == TAmbitoLogin::alPortal ? "portal" : "equipe") + '\n' + banco + '\n' + endereco;
}

bool BancoInexistente(const std::string& driverText) {
  return driverText.find("3D000") != std::string::npos || (driverText.find("database \"") != std::string::npos &&
                                                           driverText.find("does not exist") != std::string::npos);
}

TLimiteLogin::TChaves TLimiteLogin::Chaves(TAmbitoLogin ambito, const std::string& banco, const std::string& login,
                                           const std::string& endereco) {
  TChaves c{ambito, ChaveLogin(ambito, banco, login, endereco), ChaveEndereco(ambito, banco, endereco), {}};
  if (ambito == TAmbitoLogin::alPapel) c.Papel = "papel\n" + banco + '\n' + ToLower(Trim(login));
  return c;
}

int TLimiteLogin::LimiteEndereco(TAmbitoLogin ambito) const {
  return ambito == TAmbitoLogin::alPortal ? kVezesLoginPortal * FLimites.MaxFalhasLogin : FLimites.MaxFalhasEndereco;
}

int TLimiteLogin::LimiteDoLogin(const TChaves& chaves, TClock::time_point agora) {
  if (chaves.Papel.empty()) return FLimites.MaxFalhasLogin;
  auto papel = FPorPapel.find(chaves.Papel);
  if (papel == FPorPapel.end()) return FLimites.MaxFalhasLogin;
  auto& falhas = papel->second.Falhas;
  while (!falhas.empty() && agora - falhas.front() >= FLimites.Janela) falhas.pop_front();
  if (static_cast<int>(falhas.size()) < FLimites.MaxFalhasPapel) return FLimites.MaxFalhasLogin;
  auto it = FPorLogin.find(chaves.Login);
  if (it == FPorLogin.end()) return 1;
  auto& minhas = it->second.Falhas;
  while (!minhas.empty() && agora - minhas.front() >= FLimites.Janela) minhas.pop_front();
  return std::min(FLimites.MaxFalhasLogin, static_cast<int>(minhas.size()) + 1);
}

void TLimiteLogin::ContarFalha(const TChaves& chaves, TClock::time_point agora) {
  int limiteLogin = FLimites.MaxFalhasLogin;
  if (!chaves.Papel.empty()) {
    Contar(FPorPapel, chaves.Papel, kSemLimite, agora);
    // The role's count is spent: this address's failure blocks it.
    if (static_cast<int>(FPorPapel[chaves.Papel].Falhas.size()) >= FLimites.MaxFalhasPapel) limiteLogin = 1;
  }
  Contar(FPorLogin, chaves.Login, limiteLogin, agora);
  if (!chaves.Endereco.empty()) Contar(FPorEndereco, chaves.Endereco, LimiteEndereco(chaves.Ambito), agora);
  if (++FOperacoes % kPodarACada == 0) Podar(agora);
}

bool TLimiteLogin::EstaBloqueado(const std::unordered_map<std::string, TContagem>& mapa, const std::string& chave,
                                 TClock::time_point agora) const {
  auto it = mapa.find(chave);
  return it != mapa.end() && agora < it->second.BloqueadoAte;
}

bool TLimiteLogin::Bloqueado(TAmbitoLogin ambito, const std::string& banco, const std::string& login,
                             const std::string& endereco) {
  const auto agora = Agora();
  const std::string chaveEndereco = ChaveEndereco(ambito, banco, endereco);
  std::lock_guard<std::mutex> g(FLock);
  return EstaBloqueado(FPorLogin, ChaveLogin(ambito, banco, login, endereco), agora) ||
         (!chaveEndereco.empty() && EstaBloqueado(FPorEndereco, chaveEndereco, agora));
}

bool TLimiteLogin::EnderecoBloqueado(TAmbitoLogin ambito, const std::string& banco, const std::string& endereco) {
  const auto agora = Agora();
  const std::string chaveEndereco = ChaveEndereco(ambito, banco, endereco);
  if (chaveEndereco.empty()) return false;
  std::lock_guard<std::mutex> g(FLock);
  return Esgotado(FPorEndereco, chaveEndereco, LimiteEndereco(ambito), agora);
}

bool TLimiteLogin::NaoTenantLembrado(const std::string& banco) {
  const auto agora = Agora();
  std::lock_guard<std::mutex> g(FLock);
  auto it = FNaoTenant.find(banco);
  return it != FNaoTenant.end() && agora < it->second;
}

bool TLimiteLogin::SemBancoBloqueado(const std::string& endereco) {
  if (endereco.empty()) return false;
  const auto agora = Agora();
  std::lock_guard<std::mutex> g(FLock);
  return Esgotado(FPorEndereco, ChaveSemBanco(endereco), FLimites.MaxFalhasEndereco, agora);
}

void TLimiteLogin::FalhaSemBanco(const std::string& banco, const std::string& endereco, bool lembrar) {
  const auto agora = Agora();
  std::lock_guard<std::mutex> g(FLock);
  if (lembrar) {
    if (FNaoTenant.size() >= kMaxBancosLembrados)
      std::erase_if(FNaoTenant, [&](const auto& e) { return agora >= e.second; });
    if (FNaoTenant.size() >= kMaxBancosLembrados) FNaoTenant.clear();
    FNaoTenant[banco] = agora + kLembrarBancoNaoTenant;
  }
  if (!endereco.empty()) Contar(FPorEndereco, ChaveSemBanco(endereco), FLimites.MaxFalhasEndereco, agora);
  if (++FOperacoes % kPodarACada == 0) Podar(agora);
}

// Blocked, or the failures within the window plus the attempts still running
// already reach the limit.
bool TLimiteLogin::Esgotado(std::unordered_map<std::string, TContagem>& mapa, const std::string& chave, int limite,
                            TClock::time_point agora) {
  auto it = mapa.find(chave);
  if (it == mapa.end()) return false;
  TContagem& c = it->second;
  if (agora < c.BloqueadoAte) return true;
  while (!c.Falhas.empty() && agora - c.Falhas.front() >= FLimites.Janela) c.Falhas.pop_front();
  return static_cast<int>(c.Falhas.size()) + c.EmCurso >= limite;
}

void TLimiteLogin::Contar(std::unordered_map<std::string, TContagem>& mapa, const std::string& chave, int limite,
                          TClock::time_point agora) {
  TContagem& c = mapa[chave];
  while (!c.Falhas.empty() && agora - c.Falhas.front() >= FLimites.Janela) c.Falhas.pop_front();
  c.Falhas.push_back(agora);
  if (static_cast<int>(c.Falhas.size()) >= limite) {
    // The count starts afresh once the block ends.
    c.BloqueadoAte = agora + FLimites.Bloqueio;
    c.Falhas.clear();
  }
}

void TLimiteLogin::Limpar(const std::string& chaveLogin) {
  auto it = FPorLogin.find(chaveLogin);
  if (it == FPorLogin.end()) return;
  // Attempts still running keep their entry, so they can settle on it.
  if (it->second.EmCurso > 0) {
    it->second.Falhas.clear();
    it->second.BloqueadoAte = {};
  } else {
    FPorLogin.erase(it);
  }
}

void TLimiteLogin::Podar(TClock::time_point agora) {
  std::erase_if(FNaoTenant, [&](const auto& e) { return agora >= e.second; });
  for (auto* mapa : {&FPorLogin, &FPorEndereco, &FPorPapel})
    for (auto it = mapa->begin(); it != mapa->end();) {
      const TContagem& c = it->second;
      const bool vencido = c.Falhas.empty() || agora - c.Falhas.back() >= FLimites.Janela;
      if (vencido && agora >= c.BloqueadoAte && c.EmCurso == 0)
        it = mapa->erase(it);
      else
        ++it;
    }
}

void TLimiteLogin::Falha(TAmbitoLogin ambito, const std::string& banco, const std::string& login,
                         const std::string& endereco) {
  const auto agora = Agora();
  const TChaves chaves = Chaves(ambito, banco, login, endereco);
  std::lock_guard<std::mutex> g(FLock);
  ContarFalha(chaves, agora);
}

void TLimiteLogin::Sucesso(TAmbitoLogin ambito, const std::string& banco, const std::string& login,
                           const std::string& endereco) {
  std::lock_guard<std::mutex> g(FLock);
  Limpar(ChaveLogin(ambito, banco, login, endereco));
}

bool TLimiteLogin::Reservar(const TChaves& chaves) {
  const auto agora = Agora();
  std::lock_guard<std::mutex> g(FLock);
  if (Esgotado(FPorLogin, chaves.Login, LimiteDoLogin(chaves, agora), agora)) return false;
  if (!chaves.Endereco.empty() && Esgotado(FPorEndereco, chaves.Endereco, LimiteEndereco(chaves.Ambito), agora))
    return false;
  ++FPorLogin[chaves.Login].EmCurso;
  if (!chaves.Endereco.empty()) ++FPorEndereco[chaves.Endereco].EmCurso;
  return true;
}

void TLimiteLogin::Encerrar(const TChaves& chaves, TDesfecho desfecho) {
  const auto agora = Agora();
  std::lock_guard<std::mutex> g(FLock);
  // Entries with running attempts are never pruned: both are still there.
  --FPorLogin[chaves.Login].EmCurso;
  if (!chaves.Endereco.empty()) --FPorEndereco[chaves.Endereco].EmCurso;
  if (desfecho == TDesfecho::Falhou) {
    ContarFalha(chaves, agora);
  } else {
    if (desfecho == TDesfecho::Conferiu) Limpar(chaves.Login);
    if (++FOperacoes % kPodarACada == 0) Podar(agora);
  }
}

TTentativaLogin::TTentativaLogin(TLimiteLogin& limite, TAmbitoLogin ambito, const std::string& banco,
                                 const std::string& login, const std::string& endereco)
    : FLimite(limite),
      FChaves(TLimiteLogin::Chaves(ambito, banco, login, endereco)),
      FBloqueada(!FLimite.Reservar(FChaves)),
      FEmCurso(!FBloqueada) {}

TTentativaLogin::~TTentativaLogin() { Encerrar(TLimiteLogin::TDesfecho::Desistiu); }

void TTentativaLogin::Encerrar(TLimiteLogin::TDesfecho desfecho) {
  if (!FEmCurso) return;
  FEmCurso = false;
  FLimite.Encerrar(FChaves, desfecho);
}

TLimiteLogin& LimiteLogin() {
  static TLimiteLogin instance(TLimitesLogin{
      SegurancaLoginMaxFalhas, SegurancaLoginMaxFalhasEndereco, std::chrono::seconds(SegurancaLoginJanelaSegundos),
      std::chrono::seconds(SegurancaLoginBloqueioSegundos), SegurancaLoginMaxFalhasPapel});
  return instance;
}

}  // namespace velmar
