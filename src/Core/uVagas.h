#pragma once
// Places per key, taken without waiting: one key (a tenant database, a role
// on a database) holds at most `limit` at once; one more is refused, and its
// caller waits on a timer of its own (a sign-in line on its connection's)
// and asks again, holding no thread meanwhile. Other keys are never refused
// for it.
//
//   TVagas vagas(16);
//   TVaga vaga(vagas, "velmar_demo");
//   if (!vaga.Tomada()) return adiar();  // the line waits, then runs again
//   ...                                  // given back when `vaga` goes

#include <mutex>
#include <string>
#include <unordered_map>

namespace velmar {

class TVagas {
 public:
  // `limit` is at least 1.
  explicit TVagas(int limit);
  TVagas(const TVagas&) = delete;
  TVagas& operator=(const TVagas&) = delete;

  // True: a place of `key` is the caller's until Devolver.
  bool Tomar(const std::string& key);
  void Devolver(const std::string& key);

  int Limit() const { return FLimit; }
  int Tomadas(const std::string& key);
  size_t Chaves();  // keys holding a place

 private:
  const int FLimit;                               // fixed after construction
  std::mutex FLock;                               // guards FTomadas
  std::unordered_map<std::string, int> FTomadas;  // keys with a place taken only
};

// One place, given back on destruction when it was taken.
class TVaga {
 public:
  TVaga(TVagas& vagas, std::string key);
  ~TVaga();
  TVaga(const TVaga&) = delete;
  TVaga& operator=(const TVaga&) = delete;
  bool Tomada() const { return FTomada; }

 private:
  TVagas& FVagas;
  const std::string FKey;
  const bool FTomada;
};

}  // namespace velmar
