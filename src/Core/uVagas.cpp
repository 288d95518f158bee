#include "Core/uVagas.h"

namespace velmar {

TVagas::TVagas(int limit) : FLimit(limit < 1 ? 1 : limit) {}

bool TVagas::Tomar(const std::string& key) {
  std::lock_guard<std::mutex> g(FLock);
  int& n = FTomadas[key];
  if (n >= FLimit) return false;
  ++n;
  return true;
}

void TVagas::Devolver(const std::string& key) {
  std::lock_guard<std::mutex> g(FLock);
  auto it = FTomadas.find(key);
  if (it == FTomadas.end()) return;
  if (--it->second <= 0) FTomadas.erase(it);
}

int TVagas::Tomadas(const std::string& key) {
  std::lock_guard<std::mutex> g(FLock);
  auto it = FTomadas.find(key);
  return it == FTomadas.end() ? 0 : it->second;
}

size_t TVagas::Chaves() {
  std::lock_guard<std::mutex> g(FLock);
  return FTomadas.size();
}

TVaga::TVaga(TVagas& vagas, std::string key) : FVagas(vagas), FKey(std::move(key)), FTomada(FVagas.Tomar(FKey)) {}

TVaga::~TVaga() {
  if (FTomada) FVagas.Devolver(FKey);
}

}  // namespace velmar
