#include "SQLDBComandos/Sistema/uLimiteLogin.h"

#include "Core/uLogThrottle.h"
#include "Core/uPlatform.h"
#include "uLogger.h"
#include "uServerConfig.h"

#include <algorithm>
#include <limits>

namespace velmar {

namespace {
// Entries are pruned every so many operations, so that made-up logins
// cannot grow the maps without bound.
constexpr size_t kPodarACada = 256;
// A count that never blocks by itself.
constexpr int kSemLimite = std::numeric_limits<int>::max();
// The portal's web server fronts every customer: its address is blocked only
// after this many times the login's limit.
constexpr int kVezesLoginPortal = 10;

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

TLimiteLogin::TChaves TLimiteLogin::Chaves(TAmbitoLogin ambito, const std::string& banco, const std::string& login,
                                           const std::string& endereco) {
  // Folding only ever joins spellings: the caller's fold (the database's for
  // a user) decides which logins are one.
  TChaves c{ambito, std::string(Ambito(ambito)) + '\n' + banco + '\n' + ToLower(Trim(login)), {}};
  // Users and roles are the staff's sign-ins; the portal counts apart.
  if (!endereco.empty())
    c.Endereco = std::string(ambito == TAmbitoLogin::alPortal ? "portal" : "equipe") + '\n' + banco + '\n' + endereco;
  return c;
}

int TLimiteLogin::LimiteEndereco(TAmbitoLogin ambito) const {
  return ambito == TAmbitoLogin::alPortal ? kVezesLoginPortal * FLimites.MaxFalhasLogin : FLimites.MaxFalhasEndereco;
}

int TLimiteLogin::Recentes(TContagem& c, TClock::time_point agora) const {
  while (!c.Falhas.empty() && agora - c.Falhas.front() >= FLimites.Janela) c.Falhas.pop_front();
  return static_cast<int>(c.Falhas.size());
}

bool TLimiteLogin::VezDoPapel(TContagem& papel, const TChaves& chaves, TClock::time_point agora,
                              TClock::duration& espera) {
  const auto vez = std::max(agora, papel.ProximaVez);
  espera = vez - agora;
  if (espera > FLimites.EsperaMaxima) {
    // An address that failed there waits no longer: only an address that
    // has not failed (a shop's stations starting together) queues however
    // long the queue is.
    auto it = FPorEndereco.find(chaves.Endereco);
    const bool falhou = chaves.Endereco.empty() || (it != FPorEndereco.end() && Recentes(it->second, agora) > 0);
    if (falhou) return false;
  }
  papel.ProximaVez = vez + FLimites.Passo;
  return true;
}

void TLimiteLogin::ContarFalha(const TChaves& chaves, TClock::time_point agora) {
  Contar(FPorLogin, chaves.Login, chaves.Ambito == TAmbitoLogin::alPapel ? kSemLimite : FLimites.MaxFalhasLogin, agora);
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
  const TChaves chaves = Chaves(ambito, banco, login, endereco);
  std::lock_guard<std::mutex> g(FLock);
  return EstaBloqueado(FPorLogin, chaves.Login, agora) ||
         (!chaves.Endereco.empty() && EstaBloqueado(FPorEndereco, chaves.Endereco, agora));
}

bool TLimiteLogin::EnderecoBloqueado(TAmbitoLogin ambito, const std::string& banco, const std::string& endereco) {
  const auto agora = Agora();
  const TChaves chaves = Chaves(ambito, banco, {}, endereco);
  if (chaves.Endereco.empty()) return false;
  std::lock_guard<std::mutex> g(FLock);
  return Esgotado(FPorEndereco, chaves.Endereco, LimiteEndereco(ambito), agora, true);
}

bool TLimiteLogin::NaoTenant(const std::string& endereco) {
  if (endereco.empty()) return false;
  const auto agora = Agora();
  std::lock_guard<std::mutex> g(FLock);
  TContagem& c = FNaoTenant[endereco];
  // Past the rate, further names are not even counted: the count stays
  // small however long the flood.
  if (Recentes(c, agora) >= FLimites.MaxFalhasEndereco) return true;
  c.Falhas.push_back(agora);
  if (++FOperacoes % kPodarACada == 0) Podar(agora);
  return false;
}

// Blocked, or the failures within the window plus the attempts still running
// already reach the limit. With `soComFalhas` (an address) a key that has not
// failed is never refused by its running attempts: a shop's stations start
// together.
bool TLimiteLogin::Esgotado(std::unordered_map<std::string, TContagem>& mapa, const std::string& chave, int limite,
                            TClock::time_point agora, bool soComFalhas) {
  auto it = mapa.find(chave);
  if (it == mapa.end()) return false;
  TContagem& c = it->second;
  if (agora < c.BloqueadoAte) return true;
  const int falhas = Recentes(c, agora);
  if (soComFalhas && falhas == 0) return false;
  return falhas + c.EmCurso >= limite;
}

void TLimiteLogin::Contar(std::unordered_map<std::string, TContagem>& mapa, const std::string& chave, int limite,
                          TClock::time_point agora) {
  TContagem& c = mapa[chave];
  Recentes(c, agora);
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
  for (auto* mapa : {&FPorLogin, &FPorEndereco, &FNaoTenant})
    for (auto it = mapa->begin(); it != mapa->end();) {
      const TContagem& c = it->second;
      const bool vencido = c.Falhas.empty() || agora - c.Falhas.back() >= FLimites.Janela;
      if (vencido && agora >= c.BloqueadoAte && agora >= c.ProximaVez && c.EmCurso == 0)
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
  if (ambito == TAmbitoLogin::alPapel) return;
  const TChaves chaves = Chaves(ambito, banco, login, endereco);
  std::lock_guard<std::mutex> g(FLock);
  Limpar(chaves.Login);
}

bool TLimiteLogin::Reservar(const TChaves& chaves, TClock::duration& espera) {
  const auto agora = Agora();
  const bool papel = chaves.Ambito == TAmbitoLogin::alPapel;
  std::lock_guard<std::mutex> g(FLock);
  if (!papel && Esgotado(FPorLogin, chaves.Login, FLimites.MaxFalhasLogin, agora, false)) return false;
  if (!chaves.Endereco.empty() && Esgotado(FPorEndereco, chaves.Endereco, LimiteEndereco(chaves.Ambito), agora, true))
    return false;
  TContagem& login = FPorLogin[chaves.Login];
  if (papel && Recentes(login, agora) + login.EmCurso >= FLimites.MaxFalhasPapel &&
      !VezDoPapel(login, chaves, agora, espera))
    return false;
  ++login.EmCurso;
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
    if (desfecho == TDesfecho::Conferiu && chaves.Ambito != TAmbitoLogin::alPapel) Limpar(chaves.Login);
    if (++FOperacoes % kPodarACada == 0) Podar(agora);
  }
}

TTentativaLogin::TTentativaLogin(TLimiteLogin& limite, TAmbitoLogin ambito, const std::string& banco,
                                 const std::string& login, const std::string& endereco)
    : FLimite(limite),
      FChaves(TLimiteLogin::Chaves(ambito, banco, login, endereco)),
      FBloqueada(!FLimite.Reservar(FChaves, FEspera)),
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
      std::chrono::seconds(SegurancaLoginBloqueioSegundos), SegurancaLoginMaxFalhasPapel,
      std::chrono::milliseconds(SegurancaLoginPassoPapelMs), std::chrono::milliseconds(5000)});
  return instance;
}

void LogLoginRecusado(const std::string& linha) {
  static TLogThrottle throttle;
  if (std::string l = throttle.Note(TickMs(), linha); !l.empty()) Logger().Warning(l);
}

void LogLoginBloqueado(const std::string& linha) {
  static TLogThrottle throttle;
  if (std::string l = throttle.Note(TickMs(), linha); !l.empty()) Logger().Warning(l);
}

}  // namespace velmar
