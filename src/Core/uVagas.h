#pragma once
// Places per key (a tenant database's sign-in places, a role's checks on
// one database), taken without waiting a thread. One key holds at most
// `limit` at once; of them, lines of strangers (peers whose station never
// signed in lately) hold at most `strangers`, so a line of a known peer
// always finds one free or is next. A line that finds none waits its turn
// in the key's line, in the order it came: known peers' lines first, then
// strangers'. A place given back passes straight to the first waiter it
// may go to (still counted, held for it) and wakes it; the waiter then
// takes it with its turn. Other keys are never refused for it.
//
//   what                                   a known peer's line       a stranger's line
//   a place free, nobody of its kind       takes it                  takes it while strangers hold
//   waiting before it                                                fewer than `strangers`
//   otherwise                              waits, first of all       waits behind every known line
//
// The waiter holds no thread: its connection waits on its own timer, woken
// by the place passed to it (TDespertar), and runs the line again. A line
// that goes (its client closed, it took another road) gives its turn up
// with Desistir, and a place passed to it goes on to the next.
//
//   uint64_t vez = 0;                                        // kept across the line's runs
//   if (!vagas.Tomar("velmar_demo", conhecido, vez, acordar)) return adiar();
//   ...
//   vagas.Devolver("velmar_demo", conhecido);

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmar {

class TVagas {
 public:
  // Wakes the line of a turn a place passed to; false: it waits no more.
  using TDespertar = std::function<bool()>;

  // `limit` is at least 1; strangers hold at most `strangers` of them, at
  // least 1 and, from a limit of 2, at most limit - 1.
  TVagas(int limit, int strangers);
  TVagas(const TVagas&) = delete;
  TVagas& operator=(const TVagas&) = delete;

  // True: a place of `key` is the caller's until Devolver. False: the line
  // waits its turn `vez` (set when it had none) and `despertar` runs once a
  // place passes to it. Asked again with that turn, it takes the place
  // passed to it, or keeps waiting in its turn. `conhecido` comes back as
  // the kind the place counts for: a place passed to a stranger's line
  // stays a stranger's when its peer became known meanwhile (its station
  // signed in), and goes back as one.
  bool Tomar(const std::string& key, bool& conhecido, uint64_t& vez, TDespertar despertar);
  void Devolver(const std::string& key, bool conhecido);
  // The line of turn `vez` goes: out of the key's line, or the place passed
  // to it passes on.
  void Desistir(const std::string& key, uint64_t vez);

  int Limit() const { return FLimit; }
  int Strangers() const { return FStrangers; }
  int Tomadas(const std::string& key);
  size_t Esperando(const std::string& key);
  size_t Chaves();  // keys holding a place or a waiter

 private:
  struct TEspera {
    uint64_t Vez;
    TDespertar Despertar;
  };
  struct TChave {
    int Conhecidos = 0;  // places held by known peers' lines (passed ones included)
    int Estranhos = 0;   // by strangers'
    std::deque<TEspera> FilaConhecidos, FilaEstranhos;
    std::unordered_map<uint64_t, bool> Passadas;  // turn -> known: a place passed to it, not taken yet
  };
  bool Livre(const TChave& c, bool conhecido) const;
  void Passar(TChave& c);  // places free pass to the waiters they may go to
  void Esquecer(const std::string& key);

  // Fixed after construction.
  const int FLimit;
  const int FStrangers;

  std::mutex FLock;                                 // guards FChaves and FProxima
  std::unordered_map<std::string, TChave> FChaves;  // keys with a place held or a waiter only
  uint64_t FProxima = 0;                            // the last turn given
};

// The turns a sign-in line holds (waiting in a key's line, or a place passed
// to it), kept across its runs by its connection (AtrasoDaLinha holds the
// wait itself): a turn is added when the line is put in a key's line, and
// goes when the line takes the place. A line may hold one turn of each set
// of places (its tenant's sign-in places, its role's checks): a check passed
// to it stays its own while it waits for a sign-in place, so two lines never
// take each other's turns in a loop.
struct TVezDaLinha {
  struct TTurno {
    TVagas* Vagas = nullptr;
    std::string Chave;
    uint64_t Vez = 0;
  };
  std::vector<TTurno> Turnos;
  // Given by the connection for the run: wakes it when a place passes to it.
  TVagas::TDespertar Despertar;
  // The peer of the line signed in lately (a known peer) or not (a stranger).
  bool Conhecido = false;
  // This run found no place: the line waits for its turn.
  bool EsperaVaga = false;

  // Every turn given up: the places passed to them go on.
  void Desistir();
};
extern thread_local TVezDaLinha VezDaLinha;

// One place, given back on destruction when it was taken. Not taken: the
// line is in the key's line (VezDaLinha set), and the caller has it wait.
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
  bool FConhecido;  // the kind its place counts for
  bool FTomada = false;
};

}  // namespace velmar
