/*
 * Keeps, behind one mutex, a due flag and a list of unwritten replies for each database name. A
 * name seen for the first time gets an entry with Acertado false, so its first Tomar answers true.
 * Tomar hands the list over and clears the flag; a caller whose settling fails must give back what
 * is left through Devolver.
 */
#include "SQLDBComandos/uEventosSemDesfecho.h"

#include <utility>

namespace velmar {

TEventosSemDesfecho& TEventosSemDesfecho::Instancia() {
  static TEventosSemDesfecho instancia;
  return instancia;
}

void TEventosSemDesfecho::ConclusaoFalhou(const std::string& banco, TResposta r) {
  std::lock_guard<std::mutex> lock(FLock);
  TBanco& b = FBancos[banco];
  b.Acertado = false;
  // A full list drops the reply, yet the database is already marked due.
  if (b.Respostas.size() < kMaxRespostas) b.Respostas.push_back(std::move(r));
}

void TEventosSemDesfecho::CommitSemDesfecho(const std::string& banco) {
  std::lock_guard<std::mutex> lock(FLock);
  FBancos[banco].Acertado = false;
}

bool TEventosSemDesfecho::Tomar(const std::string& banco, std::vector<TResposta>& respostas) {
  std::lock_guard<std::mutex> lock(FLock);
  TBanco& b = FBancos[banco];
  if (b.Acertado) return false;
  b.Acertado = true;
  respostas = std::move(b.Respostas);
  b.Respostas.clear();
  return true;
}

size_t TEventosSemDesfecho::Devolver(const std::string& banco, std::vector<TResposta> respostas) {
  std::lock_guard<std::mutex> lock(FLock);
  TBanco& b = FBancos[banco];
  b.Acertado = false;
  size_t largados = 0;
  for (TResposta& r : respostas) {
    // Tentativas is compared here but not raised: 2 is kept, 3 is let go. Replies that arrived
    // since Tomar take up room too, and one that finds none also counts in the result.
    if (r.Tentativas >= kMaxTentativas || b.Respostas.size() >= kMaxRespostas) {
      ++largados;
      continue;
    }
    b.Respostas.push_back(std::move(r));
  }
  return largados;
}

}  // namespace velmar
