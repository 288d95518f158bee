#include "SQLDBComandos/uEventoNaTransacao.h"

#include "Core/uPgConnection.h"
#include "SQLDBComandos/uCommandBase.h"
#include "SQLDBComandos/uEventosSemDesfecho.h"
#include "SQLDBComandos/uRowChanges.h"
#include "uLogger.h"

#include <string>
#include <utility>

namespace velmar {

namespace {
thread_local TEventoNaTransacao* tAtual = nullptr;

// Back to the event's savepoint. A connection lost here fails the COMMIT
// too: nothing of the change is written.
void VoltarAoEvento(TPgConnection& conn) {
  try {
    conn.Exec(TEventoNaTransacao::kVoltar);
  } catch (...) {
  }
}

// Whether the transaction committing wrote rows for the command whose event
// is pending: by its statements' verbs, or, when a statement called
// something that may write (a function), by the transaction's id.
bool Escreveu(int64_t escritasAntes, int64_t talvezAntes, bool comId) {
  if (RowsWrittenOnThisThread() != escritasAntes) return true;
  if (StatementsThatMayWriteOnThisThread() == talvezAntes || !comId) return false;
  CountWriteThroughFunction();
  return true;
}
}  // namespace

TEventoNaTransacao::TEventoNaTransacao(TGravar gravar, TMarcarEnvio marcarEnvio, TPreparar preparar)
    : FGravar(std::move(gravar)),
      FMarcarEnvio(std::move(marcarEnvio)),
      FPreparar(std::move(preparar)),
      FAnterior(tAtual),
      FEscritasAntes(RowsWrittenOnThisThread()),
      FTalvezAntes(StatementsThatMayWriteOnThisThread()) {
  tAtual = this;
}

TEventoNaTransacao::~TEventoNaTransacao() { tAtual = FAnterior; }

bool TEventoNaTransacao::Pendente() { return tAtual && tAtual->FGravar; }

bool TEventoNaTransacao::Antecipar(TCommandBase& owner, std::string& sql, TSqlParams& params) {
  TEventoNaTransacao* e = tAtual;
  if (!e || !e->FGravar || !e->FPreparar) return false;
  try {
    return e->FPreparar(owner, sql, params);
  } catch (const std::exception& ex) {
    // Written before COMMIT as usual instead.
    Logger().Warning(std::string("[AUDITORIA] evento não antecipado: ") + ex.what());
    return false;
  }
}

void TEventoNaTransacao::EnvioSaindo() {
  // A command run by a command: the outer one's call is this one too.
  for (TEventoNaTransacao* e = tAtual; e; e = e->FAnterior) {
    e->FEnviou = true;
    if (e->FGravado == 0 || e->FEnvioMarcado || !e->FMarcarEnvio) continue;
    e->FEnvioMarcado = true;
    try {
      e->FMarcarEnvio(e->FGravado);
    } catch (const std::exception& ex) {
      // The request goes all the same: the command's reply completes the
      // event; a server that dies first leaves it saying no request was
      // recorded as sent, which is all the trail then knows.
      Logger().Warning(std::string("[AUDITORIA] evento não marcado com a chamada externa: ") + ex.what());
    }
  }
}

bool TEventoNaTransacao::EnvioFeito() { return tAtual && tAtual->FEnviou; }

TEventoNaTransacao::TNoCommit::TNoCommit(TCommandBase& owner, TPgConnection& conn, bool comId,
                                         const TEventoAntecipado& antecipado) {
  TEventoNaTransacao* e = tAtual;
  if (antecipado.Enviado && e && e->FGravar) {
    const bool escreveu = Escreveu(e->FEscritasAntes, e->FTalvezAntes, comId);
    if (escreveu && antecipado.Evento != 0) {
      FGravar = std::move(e->FGravar);
      e->FGravar = nullptr;
      e->FNaTransacao = antecipado.Evento;
      CountWriteThroughFunction();  // the event's row, as when it is written here
      FEvento = e;
      FBanco = owner.CurrentDatabaseName();
      return;
    }
    // The change wrote nothing: the savepoint takes the event back. One
    // refused was taken back where it came back, and is not tried again in
    // this transaction: the router records it after the reply.
    if (antecipado.Evento != 0) VoltarAoEvento(conn);
    if (escreveu) {
      e->FGravar = nullptr;
      return;
    }
  }
  if (!e || !e->FGravar || !Escreveu(e->FEscritasAntes, e->FTalvezAntes, comId)) return;
  // Behind the savepoint: a failed event never costs the change. It goes out
  // with the event's first statement, in its round trip.
  bool aFrente = false;
  try {
    aFrente = owner.SendWithNextStatement(kSavepoint);
    if (!aFrente) conn.Exec(kSavepoint);
    // Taken before it runs: the event's own statements must not write it again.
    FGravar = std::move(e->FGravar);
    e->FGravar = nullptr;
    e->FNaTransacao = FGravar(owner);
    // An event that ran no statement needs no savepoint.
    if (aFrente) owner.TakeBackUnsent(kSavepoint);
  } catch (const std::exception& ex) {
    // The change commits without it; the router records the event after the
    // reply, as it records a command that wrote nothing.
    Logger().Error("[AUDITORIA] evento fora da transação da alteração", ex);
    e->FNaTransacao = 0;
    // A savepoint that never went out has nothing to roll back to.
    if (!(aFrente && owner.TakeBackUnsent(kSavepoint))) VoltarAoEvento(conn);
  }
  if (e->FNaTransacao != 0) {
    FEvento = e;
    FBanco = owner.CurrentDatabaseName();
  }
}

TEventoNaTransacao::TNoCommit::~TNoCommit() {
  if (!FEvento) return;
  // COMMIT did not go through, or its outcome could not be read: the
  // command's next change carries the event. A COMMIT that did go through
  // left the event unknown; the next audit of the database settles it.
  FEvento->FNaTransacao = 0;
  FEvento->FGravar = std::move(FGravar);
  if (!FBanco.empty()) TEventosSemDesfecho::Instancia().CommitSemDesfecho(FBanco);
}

void TEventoNaTransacao::TNoCommit::Confirmar() {
  if (!FEvento) return;
  FEvento->FGravado = FEvento->FNaTransacao;
  FEvento->FNaTransacao = 0;
  FEvento = nullptr;
}

}  // namespace velmar
