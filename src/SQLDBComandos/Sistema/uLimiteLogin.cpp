#include "SQLDBComandos/Sistema/uLimiteLogin.h"

#include "Core/uPlatform.h"
#include "uServerConfig.h"

namespace velmar {

namespace {
// Entries are pruned every so many operations, so that made-up logins
// cannot grow the maps without bound.
constexpr size_t kPodarACada = 256;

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
  return Esgotado(FPorEndereco, chaveEndereco, FLimites.MaxFalhasEndereco, agora);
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

void TLimiteLogin::Falha(TAmbitoLogin ambito, const std::string& banco, const std::string& login,
                         const std::string& endereco) {
  const auto agora = Agora();
  const std::string chaveEndereco = ChaveEndereco(ambito, banco, endereco);
  std::lock_guard<std::mutex> g(FLock);
  Contar(FPorLogin, ChaveLogin(ambito, banco, login, endereco), FLimites.MaxFalhasLogin, agora);
  if (!chaveEndereco.empty()) Contar(FPorEndereco, chaveEndereco, FLimites.MaxFalhasEndereco, agora);
  if (++FOperacoes % kPodarACada == 0) Podar(agora);
}

void TLimiteLogin::Sucesso(TAmbitoLogin ambito, const std::string& banco, const std::string& login,
                           const std::string& endereco) {
  std::lock_guard<std::mutex> g(FLock);
  Limpar(ChaveLogin(ambito, banco, login, endereco));
}

bool TLimiteLogin::Reservar(const std::string& chaveLogin, const std::string& chaveEndereco) {
  const auto agora = Agora();
  std::lock_guard<std::mutex> g(FLock);
  if (Esgotado(FPorLogin, chaveLogin, FLimites.MaxFalhasLogin, agora)) return false;
  if (!chaveEndereco.empty() && Esgotado(FPorEndereco, chaveEndereco, FLimites.MaxFalhasEndereco, agora)) return false;
  ++FPorLogin[chaveLogin].EmCurso;
  if (!chaveEndereco.empty()) ++FPorEndereco[chaveEndereco].EmCurso;
  return true;
}

void TLimiteLogin::Encerrar(const std::string& chaveLogin, const std::string& chaveEndereco, TDesfecho desfecho) {
  const auto agora = Agora();
  std::lock_guard<std::mutex> g(FLock);
  // Entries with running attempts are never pruned: both are still there.
  --FPorLogin[chaveLogin].EmCurso;
  if (!chaveEndereco.empty()) --FPorEndereco[chaveEndereco].EmCurso;
  if (desfecho == TDesfecho::Falhou) {
    Contar(FPorLogin, chaveLogin, FLimites.MaxFalhasLogin, agora);
    if (!chaveEndereco.empty()) Contar(FPorEndereco, chaveEndereco, FLimites.MaxFalhasEndereco, agora);
  } else if (desfecho == TDesfecho::Conferiu) {
    Limpar(chaveLogin);
  }
  if (++FOperacoes % kPodarACada == 0) Podar(agora);
}

TTentativaLogin::TTentativaLogin(TLimiteLogin& limite, TAmbitoLogin ambito, const std::string& banco,
                                 const std::string& login, const std::string& endereco)
    : FLimite(limite),
      FChaveLogin(TLimiteLogin::ChaveLogin(ambito, banco, login, endereco)),
      FChaveEndereco(TLimiteLogin::ChaveEndereco(ambito, banco, endereco)),
      FBloqueada(!FLimite.Reservar(FChaveLogin, FChaveEndereco)),
      FEmCurso(!FBloqueada) {}

TTentativaLogin::~TTentativaLogin() { Encerrar(TLimiteLogin::TDesfecho::Desistiu); }

void TTentativaLogin::Encerrar(TLimiteLogin::TDesfecho desfecho) {
  if (!FEmCurso) return;
  FEmCurso = false;
  FLimite.Encerrar(FChaveLogin, FChaveEndereco, desfecho);
}

TLimiteLogin& LimiteLogin() {
  static TLimiteLogin instance(TLimitesLogin{SegurancaLoginMaxFalhas, SegurancaLoginMaxFalhasEndereco,
                                             std::chrono::seconds(SegurancaLoginJanelaSegundos),
                                             std::chrono::seconds(SegurancaLoginBloqueioSegundos)});
  return instance;
}

}  // namespace velmar
