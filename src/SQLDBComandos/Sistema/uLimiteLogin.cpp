#include "SQLDBComandos/Sistema/uLimiteLogin.h"

#include "Core/uPlatform.h"
#include "uServerConfig.h"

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

bool TLimiteLogin::EstaBloqueado(const std::unordered_map<std::string, TContagem>& mapa, const std::string& chave,
                                 TClock::time_point agora) const {
  auto it = mapa.find(chave);
  return it != mapa.end() && agora < it->second.BloqueadoAte;
}

bool TLimiteLogin::Bloqueado(const std::string& banco, const std::string& login, const std::string& endereco) {
  const auto agora = Agora();
  std::lock_guard<std::mutex> g(FLock);
  return EstaBloqueado(FPorLogin, ChaveLogin(banco, login), agora) ||
         (!endereco.empty() && EstaBloqueado(FPorEndereco, endereco, agora));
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

void TLimiteLogin::Podar(TClock::time_point agora) {
  for (auto* mapa : {&FPorLogin, &FPorEndereco})
    for (auto it = mapa->begin(); it != mapa->end();) {
      const TContagem& c = it->second;
      const bool vencido = c.Falhas.empty() || agora - c.Falhas.back() >= FLimites.Janela;
      if (vencido && agora >= c.BloqueadoAte)
        it = mapa->erase(it);
      else
        ++it;
    }
}

void TLimiteLogin::Falha(const std::string& banco, const std::string& login, const std::string& endereco) {
  const auto agora = Agora();
  std::lock_guard<std::mutex> g(FLock);
  Contar(FPorLogin, ChaveLogin(banco, login), FLimites.MaxFalhasLogin, agora);
  if (!endereco.empty()) Contar(FPorEndereco, endereco, FLimites.MaxFalhasEndereco, agora);
  if (++FOperacoes % kPodarACada == 0) Podar(agora);
}

void TLimiteLogin::Sucesso(const std::string& banco, const std::string& login) {
  std::lock_guard<std::mutex> g(FLock);
  FPorLogin.erase(ChaveLogin(banco, login));
}

TLimiteLogin& LimiteLogin() {
  static TLimiteLogin instance(TLimitesLogin{SegurancaLoginMaxFalhas, SegurancaLoginMaxFalhasEndereco,
                                             std::chrono::seconds(SegurancaLoginJanelaSegundos),
                                             std::chrono::seconds(SegurancaLoginBloqueioSegundos)});
  return instance;
}

}  // namespace velmar
