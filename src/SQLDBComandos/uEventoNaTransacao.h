#pragma once
// The audit event that commits with the change it records.
//
// While the router runs a command that may be audited, a TEventoNaTransacao
// stands on its thread. The first transaction of the command that wrote rows
// (by a writing verb, or through a function: its transaction got an id)
// writes the event before its COMMIT (a write outside a scope then runs in a
// transaction scope of its own), so a crash between the change and its event
// cannot keep one without the other. The reply's outcome is known only after
// the command answered: the event says so until the router completes it. A
// command that wrote nothing is recorded after its reply, as before.
//
// A request that may change something outside the server (a document sent to
// the authority, a card charge, an e-mail) is announced before it leaves
// (EnvioSaindo, by the service's client): the event says from then on that
// the call's outcome is not known, so a server that dies during the call
// leaves a row that says so, and one that dies before it a row that says
// nothing was sent (TCommandAuditoria::AcertarSemDesfecho).

#include "Core/uSqlParams.h"

#include <cstdint>
#include <functional>
#include <string>

namespace velmar {

class TCommandBase;
class TPgConnection;

// Statements run on this thread so far that may write without a writing
// verb (a read that calls a tenant's function, takes a lock or a sequence
// value): whether their transaction wrote is known by its transaction id
// before its COMMIT (command base).
int64_t StatementsThatMayWriteOnThisThread();
// Counts, in RowsWrittenOnThisThread() (uRowChanges), a write such a
// statement made.
void CountWriteThroughFunction();

// What came back for an audit event sent with its change
// (TEventoNaTransacao::Antecipar).
struct TEventoAntecipado {
  bool Enviado = false;  // it went out with the change, which ran
  int64_t Evento = 0;    // its id; 0 when it was refused (and taken back to its savepoint)
};

class TEventoNaTransacao {
 public:
  // The savepoint an event goes behind (a refused event never costs the
  // change), and the way back to it.
  static constexpr const char* kSavepoint = "SAVEPOINT velmar_evento";
  static constexpr const char* kVoltar = "ROLLBACK TO SAVEPOINT velmar_evento";

  // Writes the event through a command joined to `owner`, whose scope is
  // open, and returns its id (0 when the command records none); may raise.
  using TGravar = std::function<int64_t(TCommandBase& owner)>;
  // Writes, on the committed event `evento`, that a request left; may raise.
  using TMarcarEnvio = std::function<void(int64_t evento)>;
  // Gives the event as one statement (RETURNING its id) and its parameters
  // instead of writing it; false when it cannot go so (see TGravar).
  using TPreparar = std::function<bool(TCommandBase& owner, std::string& sql, TSqlParams& params)>;

  explicit TEventoNaTransacao(TGravar gravar, TMarcarEnvio marcarEnvio = {}, TPreparar preparar = {});
  ~TEventoNaTransacao();
  TEventoNaTransacao(const TEventoNaTransacao&) = delete;
  TEventoNaTransacao& operator=(const TEventoNaTransacao&) = delete;

  // The event committed with a change of the command; 0 when none was.
  int64_t Gravado() const { return FGravado; }

  // For the command base: whether a change on this thread must still carry
  // the event of its command.
  static bool Pendente();
  // For the command base, for a change that runs in a transaction scope of
  // its own: the pending event as one statement, to be sent in the change's
  // round trip, behind the savepoint, right after the change and the read
  // of the transaction's id; false when it cannot go so.
  static bool Antecipar(TCommandBase& owner, std::string& sql, TSqlParams& params);

  // For the clients of outside services, right before a request that may
  // change something outside leaves: the events of the commands running on
  // this thread say their call's outcome is unknown (a committed one is
  // marked now, one still to be written is written so). Never raises.
  static void EnvioSaindo();
  // For the event's writer: whether such a request left during the command.
  static bool EnvioFeito();

  // Stands in the outermost scope's Commit: before COMMIT on `conn` it
  // writes the event when the command has written rows (after a statement
  // that may write through a function: `comId`, the transaction has an id)
  // and none was written yet, behind a savepoint: a failed event never costs
  // the change. The event counts as written only once Confirmar() says
  // COMMIT went through. An event sent with the change (`antecipado`) is
  // kept when the change wrote; otherwise the savepoint takes it back.
  class TNoCommit {
   public:
    TNoCommit(TCommandBase& owner, TPgConnection& conn, bool comId, const TEventoAntecipado& antecipado = {});
    ~TNoCommit();
    TNoCommit(const TNoCommit&) = delete;
    TNoCommit& operator=(const TNoCommit&) = delete;
    void Confirmar();

   private:
    TEventoNaTransacao* FEvento = nullptr;  // the thread's event, while this commit carries it
    TGravar FGravar;                        // its writer, given back when COMMIT fails
    std::string FBanco;                     // the database the event was written in
  };

 private:
  TGravar FGravar;
  TMarcarEnvio FMarcarEnvio;
  TPreparar FPreparar;
  TEventoNaTransacao* FAnterior;  // the event this one stands over (a command run by a command)
  int64_t FEscritasAntes;         // RowsWrittenOnThisThread() when the command began
  int64_t FTalvezAntes;           // StatementsThatMayWriteOnThisThread() when the command began
  int64_t FNaTransacao = 0;       // written in the transaction now committing
  int64_t FGravado = 0;
  bool FEnviou = false;        // a request that may change something outside left
  bool FEnvioMarcado = false;  // and the committed event says so
};

}  // namespace velmar
