/*
 * Shares out a limited number of places per key, with a lower cap for strangers than for known
 * callers. A TVaga asks Tomar for a place when built and returns it through Devolver when
 * destroyed; if none is free, its turn is queued and noted in the thread's VezDaLinha. A returned
 * place goes to a waiter in Passar, which wakes it and holds the place in Passadas until Tomar is
 * called again with that turn. FLock guards the state of all keys.
 */
#include "Core/uVagas.h"

#include <algorithm>

namespace velmar {

thread_local TVezDaLinha VezDaLinha;

namespace {

// With a limit of 2 or more, one place stays out of strangers' reach: limit 4 and strangers 9 give
// 3, strangers 0 gives 1.
int StrangersOf(int limit, int strangers) {
  if (limit < 2) return limit;
  return std::clamp(strangers, 1, limit - 1);
}

}  // namespace

TVagas::TVagas(int limit, int strangers)
    : FLimit(std::max(1, limit)), FStrangers(StrangersOf(std::max(1, limit), strangers)) {}

// With limit 10 and 7 for strangers, an eighth stranger waits while a known caller still gets in.
bool TVagas::Livre(const TChave& c, bool conhecido) const {
  if (c.Conhecidos + c.Estranhos >= FLimit) return false;
  return conhecido || c.Estranhos < FStrangers;
}

// Hands out places until none is free or nobody eligible waits, known callers first. Needs FLock
// held, and Despertar runs under it, so that callback must not call back into this TVagas.
void TVagas::Passar(TChave& c) {
  for (;;) {
    std::deque<TEspera>* fila = nullptr;
    bool conhecido = false;
    if (!c.FilaConhecidos.empty() && Livre(c, true)) {
      fila = &c.FilaConhecidos;
      conhecido = true;
    } else if (!c.FilaEstranhos.empty() && Livre(c, false)) {
      fila = &c.FilaEstranhos;
    } else {
      return;
    }
    TEspera e = std::move(fila->front());
    fila->pop_front();
    // A waiter that went meanwhile is passed over.
    if (!e.Despertar || !e.Despertar()) continue;
    (conhecido ? c.Conhecidos : c.Estranhos) += 1;
    // Counted before it is claimed, so a newcomer cannot take the place while the woken waiter is
    // on its way.
    c.Passadas.emplace(e.Vez, conhecido);
  }
}

// Call it last: it may erase the entry the caller's reference points to. Passadas needs no test,
// since places in it are still counted.
void TVagas::Esquecer(const std::string& key) {
  auto it = FChaves.find(key);
  if (it == FChaves.end()) return;
  const TChave& c = it->second;
  if (c.Conhecidos + c.Estranhos == 0 && c.FilaConhecidos.empty() && c.FilaEstranhos.empty()) FChaves.erase(it);
}

bool TVagas::Tomar(const std::string& key, bool& conhecido, uint64_t& vez, TDespertar despertar) {
  std::lock_guard<std::mutex> g(FLock);
  TChave& c = FChaves[key];
  if (vez != 0) {
    // A place passed to this turn is taken now; it is counted already, as
    // the kind it was passed to, and goes back as that kind.
    if (auto p = c.Passadas.find(vez); p != c.Passadas.end()) {
      conhecido = p->second;
      c.Passadas.erase(p);
      vez = 0;
      return true;
    }
    // Still waiting its turn: it keeps it.
    for (auto* fila : {&c.FilaConhecidos, &c.FilaEstranhos})
      for (TEspera& e : *fila)
        if (e.Vez == vez) {
          e.Despertar = std::move(despertar);
          return false;
        }
    vez = 0;  // a turn this key no longer knows: the line comes anew
  }
  // A newcomer takes a place directly only if its own kind has no queue, so it cannot overtake
  // earlier waiters of that kind.
  auto& fila = conhecido ? c.FilaConhecidos : c.FilaEstranhos;
  if (fila.empty() && Livre(c, conhecido)) {
    (conhecido ? c.Conhecidos : c.Estranhos) += 1;
    return true;
  }
  vez = ++FProxima;
  fila.push_back({vez, std::move(despertar)});
  return false;
}

void TVagas::Devolver(const std::string& key, bool conhecido) {
  std::lock_guard<std::mutex> g(FLock);
  auto it = FChaves.find(key);
  if (it == FChaves.end()) return;
  TChave& c = it->second;
  // conhecido must be the kind the place was counted as, or the wrong counter drops.
  int& n = conhecido ? c.Conhecidos : c.Estranhos;
  if (n > 0) --n;
  Passar(c);
  Esquecer(key);
}

void TVagas::Desistir(const std::string& key, uint64_t vez) {
  if (vez == 0) return;
  std::lock_guard<std::mutex> g(FLock);
  auto it = FChaves.find(key);
  if (it == FChaves.end()) return;
  TChave& c = it->second;
  // The turn was already given a place: uncount it and offer it to the next waiter. A turn still
  // queued holds no place, so removing it frees nothing.
  if (auto p = c.Passadas.find(vez); p != c.Passadas.end()) {
    int& n = p->second ? c.Conhecidos : c.Estranhos;
    if (n > 0) --n;
    c.Passadas.erase(p);
    Passar(c);
  } else {
    for (auto* fila : {&c.FilaConhecidos, &c.FilaEstranhos})
      fila->erase(std::remove_if(fila->begin(), fila->end(), [&](const TEspera& e) { return e.Vez == vez; }),
                  fila->end());
  }
  Esquecer(key);
}

// Includes places passed to a waiter but not yet claimed.
int TVagas::Tomadas(const std::string& key) {
  std::lock_guard<std::mutex> g(FLock);
  auto it = FChaves.find(key);
  return it == FChaves.end() ? 0 : it->second.Conhecidos + it->second.Estranhos;
}

size_t TVagas::Esperando(const std::string& key) {
  std::lock_guard<std::mutex> g(FLock);
  auto it = FChaves.find(key);
  return it == FChaves.end() ? 0 : it->second.FilaConhecidos.size() + it->second.FilaEstranhos.size();
}

size_t TVagas::Chaves() {
  std::lock_guard<std::mutex> g(FLock);
  return FChaves.size();
}

// Turns hold the address of their TVagas, which must therefore outlive them.
void TVezDaLinha::Desistir() {
  for (const TTurno& t : Turnos)
    if (t.Vagas) t.Vagas->Desistir(t.Chave, t.Vez);
  Turnos.clear();
}

TVaga::TVaga(TVagas& vagas, std::string key) : FVagas(vagas), FKey(std::move(key)), FConhecido(VezDaLinha.Conhecido) {
  auto& turnos = VezDaLinha.Turnos;
  uint64_t vez = 0;
  for (auto it = turnos.begin(); it != turnos.end();) {
    if (it->Vagas != &FVagas) {
      ++it;
    } else if (it->Chave == FKey) {
      vez = it->Vez;
      it = turnos.erase(it);
    } else {
      // The line waited for another key of these places and took another road: that turn goes.
      FVagas.Desistir(it->Chave, it->Vez);
      it = turnos.erase(it);
    }
  }
  // Tomar may change FConhecido to the kind the place was passed as; the destructor returns it as
  // that kind.
  FTomada = FVagas.Tomar(FKey, FConhecido, vez, VezDaLinha.Despertar);
  if (!FTomada) {
    turnos.push_back({&FVagas, FKey, vez});
    VezDaLinha.EsperaVaga = true;
  }
}

TVaga::~TVaga() {
  if (FTomada) FVagas.Devolver(FKey, FConhecido);
}

}  // namespace velmar
