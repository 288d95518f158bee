#pragma once
// Limits on sign-in guessing. Failed sign-ins are counted per login of one
// tenant database and per peer address; a key that reaches its limit within
// the window is refused for the block time, without a password check and
// without any database work. A successful sign-in clears its login's count.
//
//   if (LimiteLogin().Bloqueado(banco, login, RequestPeerAddress)) return refusal;
//   ... check the password ...
//   ok ? LimiteLogin().Sucesso(banco, login) : LimiteLogin().Falha(banco, login, RequestPeerAddress);

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velmar {

inline constexpr const char* kMsgMuitasTentativasLogin =
    "Muitas tentativas de login; tente novamente em alguns minutos";

struct TLimitesLogin {
  int MaxFalhasLogin = 10;
  int MaxFalhasEndereco = 30;
  std::chrono::seconds Janela{15 * 60};
  std::chrono::seconds Bloqueio{5 * 60};
};

class TLimiteLogin {
 public:
  using TClock = std::chrono::steady_clock;

  explicit TLimiteLogin(TLimitesLogin limites) : FLimites(limites) {}

  // True while the login (of that database) or the address is blocked.
  bool Bloqueado(const std::string& banco, const std::string& login, const std::string& endereco);
  void Falha(const std::string& banco, const std::string& login, const std::string& endereco);
  void Sucesso(const std::string& banco, const std::string& login);

  // Test hook: the clock every decision reads.
  void SetNow(TClock::time_point now) { FNowForTest = now; }

 private:
  struct TContagem {
    std::deque<TClock::time_point> Falhas;  // within the window, oldest first
    TClock::time_point BloqueadoAte{};
  };

  TClock::time_point Agora() const;
  static std::string ChaveLogin(const std::string& banco, const std::string& login);
  bool EstaBloqueado(const std::unordered_map<std::string, TContagem>& mapa, const std::string& chave,
                     TClock::time_point agora) const;
  void Contar(std::unordered_map<std::string, TContagem>& mapa, const std::string& chave, int limite,
              TClock::time_point agora);
  void Podar(TClock::time_point agora);

  const TLimitesLogin FLimites;  // fixed after construction
  TClock::time_point FNowForTest{};

  std::mutex FLock;  // guards both maps and FOperacoes
  std::unordered_map<std::string, TContagem> FPorLogin;
  std::unordered_map<std::string, TContagem> FPorEndereco;
  size_t FOperacoes = 0;
};

// The process-wide limits, built on first use from the [Seguranca] settings.
TLimiteLogin& LimiteLogin();

}  // namespace velmar
