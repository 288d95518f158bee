#include "SQLDBComandos/Sistema/uLimiteLogin.h"

#include "Core/uKnownPeers.h"
#include "Core/uLogThrottle.h"
#include "Core/uPlatform.h"
#include "uLogger.h"
#include "uServerConfig.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace velmar {

namespace {
// Entries are pruned every so many operations, so that made-up logins
// cannot grow the maps without bound.
constexpr size_t kPodarACada = 256;
// The portal's web server fronts every customer: its address is refused
// portal sign-ins only after this many times the login's limit.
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
                                           const std::string& endereco, bool existe) {
  TChaves c{ambito, {}, {}};
  // Folding only ever joins spellings: the caller's fold (the database's for
  // a user) decides which logins are one. A role has no count of its own.
  if (ambito != TAmbitoLogin::alPapel) {
    c.Login = std::string(Ambito(ambito)) + '\n' + banco + '\n' + ToLower(Trim(login));
    // A known peer's failures count apart from strangers': a login's name
    // guessed from anywhere blocks it for strangers only, never for the
    // shop whose stations sign in with it.
    if (!endereco.empty() && KnownPeers().IsKnown(endereco, TickMs())) c.Login += "\nconhecido";
  }
  // The staff's sign-ins are delayed per address, each kind apart: made-up
  // logins, known users, roles. The portal's count apart.
  if (!endereco.empty()) {
    const char* tipo = ambito == TAmbitoLogin::alPortal  ? "portal"
                       : ambito == TAmbitoLogin::alPapel ? "papel"
                       : existe                          ? "usuario"
                                                         : "inexistente";
    c.Endereco = std::string(tipo) + '\n' + banco + '\n' + endereco;
  }
  return c;
}

int TLimiteLogin::LimitePortal() const { return kVezesLoginPortal * FLimites.MaxFalhasLogin; }

int TLimiteLogin::Recentes(TContagem& c, TClock::time_point agora) const {
  while (!c.Falhas.empty() && agora - c.Falhas.front() >= FLimites.Janela) c.Falhas.pop_front();
  return static_cast<int>(c.Falhas.size());
}

// Grows with the address's recent failures and with its delays still being
// waited (attempts started together), up to the cap; none for an address
// that has not failed.
TLimiteLogin::TClock::duration TLimiteLogin::AtrasoDe(const std::string& endereco, TClock::time_point agora) {
  if (endereco.empty()) return {};
  auto it = FPorEndereco.find(endereco);
  if (it == FPorEndereco.end()) return {};
  TContagem& c = it->second;
  const int falhas = Recentes(c, agora);
  if (falhas == 0) return {};
  std::erase_if(c.Atrasos, [&](TClock::time_point fim) { return fim <= agora; });
  const auto passos = static_cast<int64_t>(falhas) + static_cast<int64_t>(c.Atrasos.size());
  return std::min<TClock::duration>(FLimites.PassoAtraso * passos, FLimites.AtrasoMaximo);
}

void TLimiteLogin::ContarFalha(const TChaves& chaves, TClock::time_point agora) {
  if (!chaves.Login.empty()) {
    TContagem& c = Entrada(FPorLogin, chaves.Login, agora);
    Recentes(c, agora);
    c.Falhas.push_back(agora);
    if (static_cast<int>(c.Falhas.size()) >= FLimites.MaxFalhasLogin) {
      // The count starts afresh once the block ends.
      c.BloqueadoAte = agora + FLimites.Bloqueio;
      c.Falhas.clear();
    }
  }
  if (!chaves.Endereco.empty()) {
    TContagem& c = Entrada(FPorEndereco, chaves.Endereco, agora);
    Recentes(c, agora);
    c.Falhas.push_back(agora);
    if (chaves.Ambito == TAmbitoLogin::alPortal && static_cast<int>(c.Falhas.size()) >= LimitePortal()) {
      c.BloqueadoAte = agora + FLimites.Bloqueio;
      c.Falhas.clear();
    }
  }
  if (++FOperacoes % kPodarACada == 0) Podar(agora);
}

bool TLimiteLogin::Bloqueado(TAmbitoLogin ambito, const std::string& banco, const std::string& login) {
  const auto agora = Agora();
  const TChaves chaves = Chaves(ambito, banco, login, {}, true);
  if (chaves.Login.empty()) return false;
  std::lock_guard<std::mutex> g(FLock);
  auto it = FPorLogin.find(chaves.Login);
  return it != FPorLogin.end() && agora < it->second.BloqueadoAte;
}

TLimiteLogin::TClock::duration TLimiteLogin::Atraso(TAmbitoLogin ambito, const std::string& banco,
                                                    const std::string& endereco, bool existe) {
  const auto agora = Agora();
  const TChaves chaves = Chaves(ambito, banco, {}, endereco, existe);
  if (ambito == TAmbitoLogin::alPortal) return {};
  std::lock_guard<std::mutex> g(FLock);
  return AtrasoDe(chaves.Endereco, agora);
}

bool TLimiteLogin::Vez(const TChaves& chaves, bool& tomou) {
  tomou = false;
  const auto agora = Agora();
  std::lock_guard<std::mutex> g(FLock);
  if (AtrasoDe(chaves.Endereco, agora) == TClock::duration::zero()) return true;
  if (FConferindo >= kConferenciasDeQuemFalhou) return false;
  ++FConferindo;
  tomou = true;
  return true;
}

void TLimiteLogin::DevolverVez() {
  std::lock_guard<std::mutex> g(FLock);
  --FConferindo;
}

bool TLimiteLogin::NaoTenant(const std::string& endereco) {
  if (endereco.empty()) return false;
  const auto agora = Agora();
  std::lock_guard<std::mutex> g(FLock);
  TContagem& c = Entrada(FNaoTenant, endereco, agora);
  // Past the rate, further names are not even counted: the count stays
  // small however long the flood.
  if (Recentes(c, agora) >= FLimites.MaxFalhasEndereco) return true;
  c.Falhas.push_back(agora);
  if (++FOperacoes % kPodarACada == 0) Podar(agora);
  return false;
}

// Blocked, or the failures within the window plus the attempts still running
// already reach the limit.
bool TLimiteLogin::Esgotado(const std::string& chave, TClock::time_point agora) {
  auto it = FPorLogin.find(chave);
  if (it == FPorLogin.end()) return false;
  TContagem& c = it->second;
  if (agora < c.BloqueadoAte) return true;
  return Recentes(c, agora) + c.EmCurso >= FLimites.MaxFalhasLogin;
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

bool TLimiteLogin::Quieta(const TContagem& c, TClock::time_point agora) const {
  const bool semAtraso = std::all_of(c.Atrasos.begin(), c.Atrasos.end(), [&](auto fim) { return fim <= agora; });
  return semAtraso && agora >= c.BloqueadoAte && c.EmCurso == 0;
}

void TLimiteLogin::Podar(TClock::time_point agora) {
  for (auto* mapa : {&FPorLogin, &FPorEndereco, &FNaoTenant})
    for (auto it = mapa->begin(); it != mapa->end();) {
      const TContagem& c = it->second;
      const bool vencido = c.Falhas.empty() || agora - c.Falhas.back() >= FLimites.Janela;
      if (vencido && Quieta(c, agora))
        it = mapa->erase(it);
      else
        ++it;
    }
}

TLimiteLogin::TContagem& TLimiteLogin::Entrada(TMapa& mapa, const std::string& chave, TClock::time_point agora) {
  if (auto it = mapa.find(chave); it != mapa.end()) return it->second;
  if (mapa.size() >= FLimites.MaxEntradas) {
    Podar(agora);
    if (mapa.size() >= FLimites.MaxEntradas) {
      // The oldest quiet entries go, a tenth of the count at once, so a
      // flood of new keys sorts the map once per so many of them.
      std::vector<std::pair<TClock::time_point, TMapa::iterator>> quietas;
      for (auto it = mapa.begin(); it != mapa.end(); ++it)
        if (Quieta(it->second, agora))
          quietas.emplace_back(it->second.Falhas.empty() ? TClock::time_point{} : it->second.Falhas.back(), it);
      const size_t sair = std::min(quietas.size(), std::max<size_t>(1, FLimites.MaxEntradas / 10));
      std::nth_element(quietas.begin(), quietas.begin() + static_cast<std::ptrdiff_t>(sair), quietas.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (size_t i = 0; i < sair; ++i) mapa.erase(quietas[i].second);
    }
  }
  return mapa[chave];
}

size_t TLimiteLogin::Entradas() {
  std::lock_guard<std::mutex> g(FLock);
  return FPorLogin.size() + FPorEndereco.size() + FNaoTenant.size();
}

void TLimiteLogin::Falha(TAmbitoLogin ambito, const std::string& banco, const std::string& login,
                         const std::string& endereco, bool existe) {
  const auto agora = Agora();
  const TChaves chaves = Chaves(ambito, banco, login, endereco, existe);
  std::lock_guard<std::mutex> g(FLock);
  ContarFalha(chaves, agora);
}

void TLimiteLogin::Sucesso(TAmbitoLogin ambito, const std::string& banco, const std::string& login) {
  const TChaves chaves = Chaves(ambito, banco, login, {}, true);
  if (chaves.Login.empty()) return;
  std::lock_guard<std::mutex> g(FLock);
  Limpar(chaves.Login);
}

TLimiteLogin::TReserva TLimiteLogin::Reservar(const TChaves& chaves, bool podeAdiar, TClock::duration& espera) {
  const auto agora = Agora();
  std::lock_guard<std::mutex> g(FLock);
  if (!chaves.Login.empty() && Esgotado(chaves.Login, agora)) return TReserva::Bloqueada;
  if (chaves.Ambito == TAmbitoLogin::alPortal) {
    auto it = FPorEndereco.find(chaves.Endereco);
    if (it != FPorEndereco.end() && agora < it->second.BloqueadoAte) return TReserva::Bloqueada;
  } else if (podeAdiar) {
    espera = AtrasoDe(chaves.Endereco, agora);
    if (espera > TClock::duration::zero()) {
      Entrada(FPorEndereco, chaves.Endereco, agora).Atrasos.push_back(agora + espera);
      return TReserva::Adiada;
    }
  }
  if (!chaves.Login.empty()) ++Entrada(FPorLogin, chaves.Login, agora).EmCurso;
  return TReserva::Livre;
}

void TLimiteLogin::Encerrar(const TChaves& chaves, TDesfecho desfecho) {
  const auto agora = Agora();
  std::lock_guard<std::mutex> g(FLock);
  // An entry with running attempts is never pruned: it is still there.
  if (!chaves.Login.empty()) --FPorLogin[chaves.Login].EmCurso;
  if (desfecho == TDesfecho::Falhou) {
    ContarFalha(chaves, agora);
  } else {
    if (desfecho == TDesfecho::Conferiu && !chaves.Login.empty()) Limpar(chaves.Login);
    if (++FOperacoes % kPodarACada == 0) Podar(agora);
  }
}

TTentativaLogin::TTentativaLogin(TLimiteLogin& limite, TAmbitoLogin ambito, const std::string& banco,
                                 const std::string& login, const std::string& endereco, bool existe)
    : FLimite(limite),
      FChaves(TLimiteLogin::Chaves(ambito, banco, login, endereco, existe)),
      FReserva(FLimite.Reservar(FChaves, !AtrasoDaLinha.Esperou, FEspera)),
      FEmCurso(FReserva == TLimiteLogin::TReserva::Livre) {
  if (FReserva == TLimiteLogin::TReserva::Adiada)
    AtrasoDaLinha.Pedido = std::chrono::ceil<std::chrono::milliseconds>(FEspera);
}

TTentativaLogin::~TTentativaLogin() { Encerrar(TLimiteLogin::TDesfecho::Desistiu); }

bool TTentativaLogin::VezDeConferir() {
  if (FVez) return true;
  if (FLimite.Vez(FChaves, FVez)) return true;
  AtrasoDaLinha.Pedido = kEsperaVez;
  return false;
}

void TTentativaLogin::Encerrar(TLimiteLogin::TDesfecho desfecho) {
  if (FVez) {
    FVez = false;
    FLimite.DevolverVez();
  }
  if (!FEmCurso) return;
  FEmCurso = false;
  FLimite.Encerrar(FChaves, desfecho);
}

TLimiteLogin& LimiteLogin() {
  static TLimiteLogin instance(TLimitesLogin{
      SegurancaLoginMaxFalhas, SegurancaLoginMaxFalhasEndereco, std::chrono::seconds(SegurancaLoginJanelaSegundos),
      std::chrono::seconds(SegurancaLoginBloqueioSegundos), std::chrono::milliseconds(SegurancaLoginAtrasoPassoMs),
      std::chrono::seconds(SegurancaLoginAtrasoMaximoSegundos), static_cast<size_t>(SegurancaLoginMaxEntradas)});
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
