#include "SQLDBComandos/Sistema/uLimiteLogin.h"

#include "Core/uPlatform.h"
#include "uServerConfig.h"

#include <utility>

namespace velmar {

namespace {
// Entries are pruned every so many operations, so that made-up logins
// cannot grow the maps without bound.
constexpr size_t kPodarACada = 256;
}  // namespace

TLimiteLogin::TClock::time_point TLimiteLogin::Agora() const {
  return FNowForTest == TClock::time_point{} ? TClock::now() : FNowForTest;
}

std::string TLimiteLogin::ChaveLogin(const std::string& banco, const std::string& login) {
  // Logins are matched without regard to letter case, as sign-in does.
  return banco + '\n' + ToLower(Trim(login));
}

std::string TLimiteLogin::ChaveEndereco(const std::string& banco, const std::string& endereco) {
  return banco + '\n' + endereco;
}

bool TLimiteLogin::EstaBloqueado(const std::unordered_map<std::string, TContagem>& mapa, const std::string& chave,
                                 TClock::time_point agora) const {
  auto it = mapa.find(chave);
  return it != mapa.end() && agora < it->second.BloqueadoAte;
}

bool TLimiteLogin::Bloqueado(const std::string& banco, const std::string& login, const std::string& endereco) {
  const auto agora = Agora();
  std::lock_guard<std::mutex> g(FLock);
  return EstaBloqueado(FPorLogin, ChaveLogin(banco, login), agora) ||
         (!endereco.empty() && EstaBloqueado(FPorEndereco, ChaveEndereco(banco, endereco), agora));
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
  for (auto* mapa : {&FPorLogin, &FPorEndereco})
    for (auto it = mapa->begin(); it != mapa->end();) {
      const TContagem& c = it->second;
      const bool vencido = c.Falhas.empty() || agora - c.Falhas.back() >= FLimites.Janela;
      if (vencido && agora >= c.BloqueadoAte && c.EmCurso == 0)
        it = mapa->erase(it);
      else
        ++it;
    }
}

void TLimiteLogin::Falha(const std::string& banco, const std::string& login, const std::string& endereco) {
  const auto agora = Agora();
  std::lock_guard<std::mutex> g(FLock);
  Contar(FPorLogin, ChaveLogin(banco, login), FLimites.MaxFalhasLogin, agora);
  if (!endereco.empty()) Contar(FPorEndereco, ChaveEndereco(banco, endereco), FLimites.MaxFalhasEndereco, agora);
  if (++FOperacoes % kPodarACada == 0) Podar(agora);
}

void TLimiteLogin::Sucesso(const std::string& banco, const std::string& login) {
  std::lock_guard<std::mutex> g(FLock);
  Limpar(ChaveLogin(banco, login));
}

bool TLimiteLogin::Reservar(const std::string& banco, const std::string& login, const std::string& endereco) {
  const auto agora = Agora();
  const std::string chaveLogin = ChaveLogin(banco, login);
  const std::string chaveEndereco = ChaveEndereco(banco, endereco);
  std::lock_guard<std::mutex> g(FLock);
  if (Esgotado(FPorLogin, chaveLogin, FLimites.MaxFalhasLogin, agora)) return false;
  if (!endereco.empty() && Esgotado(FPorEndereco, chaveEndereco, FLimites.MaxFalhasEndereco, agora)) return false;
  ++FPorLogin[chaveLogin].EmCurso;
  if (!endereco.empty()) ++FPorEndereco[chaveEndereco].EmCurso;
  return true;
}

void TLimiteLogin::Encerrar(const std::string& banco, const std::string& login, const std::string& endereco,
                            TDesfecho desfecho) {
  const auto agora = Agora();
  const std::string chaveLogin = ChaveLogin(banco, login);
  const std::string chaveEndereco = ChaveEndereco(banco, endereco);
  std::lock_guard<std::mutex> g(FLock);
  // Entries with running attempts are never pruned: both are still there.
  --FPorLogin[chaveLogin].EmCurso;
  if (!endereco.empty()) --FPorEndereco[chaveEndereco].EmCurso;
  if (desfecho == TDesfecho::Falhou) {
    Contar(FPorLogin, chaveLogin, FLimites.MaxFalhasLogin, agora);
    if (!endereco.empty()) Contar(FPorEndereco, chaveEndereco, FLimites.MaxFalhasEndereco, agora);
  } else if (desfecho == TDesfecho::Conferiu) {
    Limpar(chaveLogin);
  }
  if (++FOperacoes % kPodarACada == 0) Podar(agora);
}

TTentativaLogin::TTentativaLogin(TLimiteLogin& limite, std::string banco, std::string login, std::string endereco)
    : FLimite(limite),
      FBanco(std::move(banco)),
      FLogin(std::move(login)),
      FEndereco(std::move(endereco)),
      FBloqueada(!FLimite.Reservar(FBanco, FLogin, FEndereco)),
      FEmCurso(!FBloqueada) {}

TTentativaLogin::~TTentativaLogin() { Encerrar(TLimiteLogin::TDesfecho::Desistiu); }

void TTentativaLogin::Encerrar(TLimiteLogin::TDesfecho desfecho) {
  if (!FEmCurso) return;
  FEmCurso = false;
  FLimite.Encerrar(FBanco, FLogin, FEndereco, desfecho);
}

TLimiteLogin& LimiteLogin() {
  static TLimiteLogin instance(TLimitesLogin{SegurancaLoginMaxFalhas, SegurancaLoginMaxFalhasEndereco,
                                             std::chrono::seconds(SegurancaLoginJanelaSegundos),
                                             std::chrono::seconds(SegurancaLoginBloqueioSegundos)});
  return instance;
}

}  // namespace velmar
