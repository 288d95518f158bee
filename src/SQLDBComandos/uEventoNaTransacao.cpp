#include "SQLDBComandos/uEventoNaTransacao.h"

#include "Core/uPgConnection.h"
#include "SQLDBComandos/uRowChanges.h"
#include "uLogger.h"

#include <utility>

namespace velmar {

namespace {
thread_local TEventoNaTransacao* tAtual = nullptr;
}  // namespace

TEventoNaTransacao::TEventoNaTransacao(TGravar gravar)
    : FGravar(std::move(gravar)), FAnterior(tAtual), FEscritasAntes(RowsWrittenOnThisThread()) {
  tAtual = this;
}

TEventoNaTransacao::~TEventoNaTransacao() { tAtual = FAnterior; }

bool TEventoNaTransacao::Pendente() { return tAtual && tAtual->FGravar; }

TEventoNaTransacao::TNoCommit::TNoCommit(TCommandBase& owner, TPgConnection& conn) {
  TEventoNaTransacao* e = tAtual;
  if (!e || !e->FGravar || RowsWrittenOnThisThread() == e->FEscritasAntes) return;
  // Taken before it runs: the event's own statements must not write it again.
  FGravar = std::move(e->FGravar);
  e->FGravar = nullptr;
  try {
    conn.Exec("SAVEPOINT velmar_evento");
    e->FNaTransacao = FGravar(owner);
  } catch (const std::exception& ex) {
    // The change commits without it; the router records the event after the
    // reply, as it records a command that wrote nothing.
    Logger().Error("[AUDITORIA] evento fora da transação da alteração", ex);
    e->FNaTransacao = 0;
    try {
      conn.Exec("ROLLBACK TO SAVEPOINT velmar_evento");
    } catch (...) {
      // A connection lost here fails the COMMIT too: nothing of the change is written.
    }
  }
  if (e->FNaTransacao != 0) FEvento = e;
}

TEventoNaTransacao::TNoCommit::~TNoCommit() {
  if (!FEvento) return;
  // COMMIT did not go through: neither the change nor its event is written,
  // and the command's next change carries the event.
  FEvento->FNaTransacao = 0;
  FEvento->FGravar = std::move(FGravar);
}

void TEventoNaTransacao::TNoCommit::Confirmar() {
  if (!FEvento) return;
  FEvento->FGravado = FEvento->FNaTransacao;
  FEvento->FNaTransacao = 0;
  FEvento = nullptr;
}

}  // namespace velmar
